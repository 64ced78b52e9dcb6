// Session establishment: Connect, Listen, Accept, Reject and Disconnect over the gateway.
#include <algorithm>
#include <initializer_list>

#include "jexlink/core/JexUtilities.h"
#include "jexlink/session/JexSession.h"
#include "jexlink/session/JexSessionItems.h"
#include "jexlink/transport/JexTransport.h"
#include "jexlink/transport/gateway/JexGateway.h"

using jex_session::SetItem;
using jex_session::SigningNames;

namespace {

// out becomes the joined acids, "/" and the joined nodes, followed by the
// texts of rest: how the statistics name a connection's ends.
void SetEndName(JexString& out, const JexFieldedString& acids, const JexFieldedString& nodes,
                std::initializer_list<const char*> rest) {
    // Example: a single acid X, a single node N and rest ":" and "u" give X/N:u. The texts of rest
    // are appended as they stand.
    out = "";
    acids.AppendText(out);
    out += "/";
    nodes.AppendText(out);
    for (const char* text : rest) out += text;
}

// out becomes the text of a list (its fields joined).
void SetToText(JexString& out, const JexFieldedString& list) {
    out = "";
    list.AppendText(out);
}

}  // namespace

int JexSession::GatewayDisconnect() {
    // The disconnect exchange gets the handshake bound as its read timeout. Its deadline is the
    // earlier of the handshake deadline and now plus that bound. The timeout is reset to 0
    // afterwards, so later reads are not held to it.
    gateway_->SetReadTimeout(BoundSeconds());
    const int rc =
        gateway_->Disconnect(std::min(HandshakeDeadline(), DeadlineAfter(BoundSeconds())));
    gateway_->SetReadTimeout(0);
    return rc;
}

void JexSession::DropGateway() {
    const int state = gateway_->State();
    // Only a gateway in RUN or FINISH is disconnected. quietGateway_ is set meanwhile so that
    // disconnect errors are not recorded over the failure being reported.
    if (state != JexGateway::RUN && state != JexGateway::FINISH) return;
    quietGateway_ = true;
    GatewayDisconnect();
    quietGateway_ = false;
}

int JexSession::Connect(const char* application, const char* dstAcids, const char* dstNodes,
                        const JexBuffer& connectData, JexBuffer& replyData) {
    Begin("JexSession::Connect");
    // Both the session and its gateway must be IDLE.
    if (state_ != IDLE || gateway_->State() != JexGateway::IDLE) return WrongState();
    ExcSet(OK);
    // At least one source acid with non-empty text is required.
    if (srcAcids_.Count() == 0 || srcAcids_.FieldText(0)[0] == 0)
        return Fail(NOSRCACID, JexExcArgs(operation_));
    // The signing identity defaults to the source acids and nodes when none was set beforehand.
    if (cryptoSrcAcid_.Text()[0] == 0) SetToText(cryptoSrcAcid_, srcAcids_);
    if (cryptoSrcNode_.Text()[0] == 0) SetToText(cryptoSrcNode_, srcNodes_);
    application_ = application ? application : "";
    dstAcids_.Parse(dstAcids ? dstAcids : "");
    dstNodes_.Parse(dstNodes ? dstNodes : "");
    ResetPeerVersion(serverVersion_);

    // Set-up runs in order: compressor, expander, signing methods, then encryption. It stops at
    // the first failure, whose recorded exception is then raised.
    int rc = setup_compress(compression_);
    if (rc == 0) rc = setup_expand(currentCompression_);
    if (rc == 0) {
        JexFieldedString remoteAcid(',');
        // The remote signing names use only the first destination acid, together with the
        // destination nodes.
        remoteAcid[0] = dstAcids_.Field(0);
        JexFieldedString localNames = SigningNames(srcAcids_, nodeAuth_, srcNodes_);
        JexFieldedString remoteNames = SigningNames(remoteAcid, nodeAuth_, dstNodes_);
        rc = setup_auth(localNames, remoteNames);
    }
    if (rc == 0) rc = setup_encrypt(srcAcids_.Field(0), dstAcids_.Field(0));
    if (rc != 0) return RaiseRecorded();

    srcUser_ = JexGetUserName();
    // The callee name has no user yet; it is set again with dstUser_ once client_handshake
    // succeeds.
    SetEndName(stats_.caller, srcAcids_, srcNodes_, {":", srcUser_.Text()});
    SetEndName(stats_.callee, dstAcids_, dstNodes_, {"/", application_.Text()});

    if (gateway_->SetAttr(JexGateway::ACID, srcAcids_.Text()) != 0) return GATEWAYERR;
    if (gateway_->SetAttr(JexGateway::NODE, srcNodes_.Text()) != 0) return GATEWAYERR;
    // The gateway's CONNECT exchange waits for the far end as the handshake
    // does: at most READ_TIMEOUT seconds (TIMEOUT past it).
    gateway_->SetReadTimeout(BoundSeconds());
    // When opener_ is set, it replaces the gateway's own Connect and receives openerContext_.
    const int connected = opener_ ? opener_(*gateway_, openerContext_)
                                  : gateway_->Connect(dstAcids_, dstNodes_, application_);
    gateway_->SetReadTimeout(0);
    if (connected != 0) {
        // A timeout that is already recorded is returned as it stands.
        if (Code() == TIMEOUT) return TIMEOUT;
        // The far end hung up before it answered: say so below the error.
        for (JexException* cause = Cause(); cause; cause = cause->Cause()) {
            // The cause chain is searched for a transport END, and only the first one found
            // rewrites the text.
            if (cause->ClassName().Compare("JexTransport") == 0 &&
                cause->Code() == JexTransport::END) {
                ExcSetText("JexSession::GATEWAYERR, The connection was closed by the peer",
                           JexExcArgs(operation_));
                break;
            }
        }
        return GATEWAYERR;
    }

    rc = client_handshake(connectData, replyData);
    if (rc != 0) return RaiseRecorded();
    SetEndName(stats_.callee, dstAcids_, dstNodes_,
               {":", dstUser_.Text(), "/", application_.Text()});
    return OK;
}

int JexSession::Listen(const char* application, const char* acids, JexBuffer& connectData) {
    Begin("JexSession::Listen");
    if (state_ != IDLE || gateway_->State() != JexGateway::IDLE) return WrongState();
    ExcSet(OK);
    // While listening, dstAcids_ holds this end's own acids and also gives the default signing
    // identity. The caller's name stays blank until server_handshake succeeds.
    application_ = application ? application : "";
    dstAcids_.Parse(acids ? acids : "");
    if (cryptoSrcAcid_.Text()[0] == 0) SetToText(cryptoSrcAcid_, dstAcids_);
    if (cryptoSrcNode_.Text()[0] == 0) SetToText(cryptoSrcNode_, dstNodes_);
    ResetPeerVersion(clientVersion_);
    dstUser_ = JexGetUserName();
    stats_.caller = "";
    SetEndName(stats_.callee, dstAcids_, dstNodes_,
               {":", dstUser_.Text(), "/", application_.Text()});

    const int status = opener_ ? opener_(*gateway_, openerContext_)
                               : gateway_->Listen(dstAcids_, dstNodes_, application_);
    // A call passed on to another listener ends as NOTFORME, with the gateway as its cause.
    if (status == JexGateway::FORWARDED || status == JexGateway::REDIRECTED) {
        raised_ = false;
        return Fail(NOTFORME, JexExcArgs(operation_), &*gateway_);
    }
    if (status != 0) {
        // A gateway failure not yet recorded as GATEWAYERR is recorded with the gateway as its
        // cause; one already recorded is raised as it stands.
        if (Code() != GATEWAYERR) {
            raised_ = false;
            return Fail(GATEWAYERR, JexExcArgs(operation_), &*gateway_);
        }
        return RaiseRecorded();
    }
    const int rc = server_handshake(connectData);
    if (rc != 0) return RaiseRecorded();
    SetEndName(stats_.caller, srcAcids_, srcNodes_, {":", srcUser_.Text()});
    return OK;
}

// Accept and Reject replies carry the language and the compression name along with the caller's
// data.
int JexSession::SendControl(int type, const JexBuffer& data, bool more) {
    JexNetMsg msg(type);
    SetItem(msg[kItemLanguage], language_);
    SetItem(msg[kItemCompression], jex_code_text(kCompressionNames, compression_));
    SetItem(msg[kItemData], data);
    return send_msg(msg, more);
}

int JexSession::Accept(const JexBuffer& acceptData) {
    Begin("JexSession::Accept");
    if (state_ != STC) return WrongState();
    ExcSet(OK);
    // The acceptance waits in the connection for the LEARN sent right
    // behind it: the relays on the way have both in one read.
    const int rc = SendControl(kCrAccept, acceptData, true);
    if (rc != 0) return rc;
    // If LEARN fails, the acceptance has already gone out but the state stays STC.
    if (gateway_->send_learn() != 0) return GATEWAYERR;
    set_state(RUN);
    return OK;
}

int JexSession::Reject(const JexBuffer& rejectData) {
    Begin("JexSession::Reject");
    if (state_ != STC) return WrongState();
    ExcSet(OK);
    const int rc = SendControl(kCrReject, rejectData);
    if (rc != 0) return rc;
    set_state(REJECTED);
    return OK;
}

int JexSession::Disconnect() {
    Begin("JexSession::Disconnect");
    // Allowed while running, while waiting for data, or after the peer's shutdown (SN).
    if (state_ != RUN && state_ != DATAWAIT && state_ != SN) return WrongState();
    ExcSet(OK);
    // After the peer's shutdown, ours goes out with the gateway's FINISH.
    const bool finishing = state_ == SN && gateway_->State() == JexGateway::RUN;
    JexNetMsg shutdown(kShutdown);
    int rc = send_msg(shutdown, finishing);
    if (rc != 0) return rc;
    // The peer shut down first, so this shutdown completes the exchange: the gateway is
    // disconnected at once and no reply is awaited.
    if (state_ == SN) {
        set_state(IDLE);
        return GatewayDisconnect() != 0 ? GATEWAYERR : OK;
    }
    // This end shut down first, so it waits in SI for the peer's shutdown.
    set_state(SI);
    // One deadline for the wait, however many messages the peer sends first.
    const JexGateway::Deadline deadline = DeadlineAfter(BoundSeconds());
    for (;;) {
        JexNetMsg msg;
        rc = RecvBy(msg, deadline);
        if (rc != 0) return rc;
        switch (msg.Type()) {
            case kData:
            case kDataAck:
            // Data, acknowledgements and synchronous messages still in flight are dropped unread,
            // and a synchronous message gets no acknowledgement.
            case kDataSyn: continue;
            case kShutdown:
                if (GatewayDisconnect() != 0) return GATEWAYERR;
                set_state(IDLE);
                return OK;
            // Any other message type fails the session as a protocol error.
            default: return FailProtocol();
        }
    }
}
