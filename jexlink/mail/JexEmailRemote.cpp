// JexEmail::Send_Remote: delivery to the mail application "Jex_Mail" of another system.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "jexlink/core/JexConfig.h"
#include "jexlink/core/JexNetMsg.h"
#include "jexlink/core/JexTrace.h"
#include "jexlink/mail/JexEmail.h"
#include "jexlink/mail/JexLocator.h"
#include "jexlink/mail/JexLocatorExport.h"
#include "jexlink/messages/JexTIE.h"
#include "jexlink/session/JexSession.h"
#include "jexlink/transport/gateway/JexGateway.h"

namespace {

// Message types and items of the mail application's protocol.
constexpr int kHeader = 'C';
constexpr int kLine = 'D';
constexpr int kDone = 'Z';
constexpr int kOk = 'K';
constexpr int kFailed = 'F';
constexpr const char* kProtocolVersion = "V2.0";

// Which side of the completion message a failed delivery fell: the codes
// (PUTMSGERR, GETMSGERR, ...) are the same on both. Until the completion
// is written whole, the server holds no mail.
constexpr const char* kNotDelivered =
    "JexEmail::UNDELIVERED, The delivery failed before its completion message was sent whole: "
    "the server does not hold the mail";
constexpr const char* kMaybeDelivered =
    "JexEmail::MAYBE_DELIVERED, The delivery failed after its completion message was sent: "
    "the server may hold the mail, and sending it again may deliver it twice";

// Seconds a remote delivery may take ("Mail.LocalTimeout").
int DeliveryTimeout() {
    JexConfig config;
    const int timeout = config.Value("Mail.LocalTimeout", 300);
    return timeout > 0 ? timeout : 300;
}

// An item that is present also when its text is empty; false when no
// memory could be had for the text.
bool SetItem(JexNetMsg& msg, int item, const JexString& text) {
    JexBuffer& b = msg[item];
    b = JexBuffer(text);
    if (!b.Data()) b.SetLength(0);
    return b.Data() && b.Length() == static_cast<int64_t>(std::strlen(text.Text()));
}

}  // namespace

int JexEmail::RefuseForward() {
    JexLocator source;
    source.SetAttr(JexLocator::LOC_PARSED_NODE, SrcNode.Text());
    source.SetAttr(JexLocator::LOC_PARSED_ACID, SrcAcid.Text());
    source.SetAttr(JexLocator::LOC_PARSED_METHOD, JexLocMethod::kJex);
    ExcSetViaClone(CANTFORWARD, JexExcArgs("Forwarding is disabled", JexString(source)));
    return CANTFORWARD;
}

void JexEmail::SetUpRemoteSession(JexSession& session, int timeout) {
    session.SetSuppress(1);
    session.SetAttr(JexSession::ENCRYPTION, 0);
    if (Encrypt) session.SetAttr(JexSession::ENCRYPTION, 1);
    session.SetAttr(JexSession::COMPRESSION, 0);
    if (Compress) session.SetAttr(JexSession::COMPRESSION, 1);
    session.SetAttr(JexSession::AUTHENTICATION, 1);
    session.SetAttr(JexSession::CRC, 1);
    session.SetAttr(JexSession::PARADIGM, 1);
    session.SetAttr(JexSession::PRIORITY, 128);
    session.SetAttr(JexSession::SRC_ACID, SrcAcid.Text());
    session.SetAttr(JexSession::SRC_NODE, SrcNode.Text());
    session.SetAttr(JexSession::ROUTE_MAP, RouteMapPath().Text());
    session.SetAttr(JexSession::CRYPTO_PATH, KeyDirectory().Text());
    // A server that never answers fails the delivery in the time a local
    // delivery is given, not hours later.
    session.SetAttr(JexSession::READ_TIMEOUT, timeout);
}

int JexEmail::FailRemote(JexSession& session, const char* address, const RemoteStep& step,
                         JexException* cause, int result) {
    const bool timedOut = session.Code() == JexSession::TIMEOUT;
    ExcSetViaClone(X, JexExcArgs("separator"));
    ExcSetViaClone(REMOTE_SEND_FAIL, JexExcArgs(step.step, address));
    ExcSetViaClone(step.code, JexExcArgs(step.context, address), cause);
    // Reading the session's settings clears its error: only once the error
    // has been taken as the cause.
    if (step.record) History.GetFromSession(session);
    session.Disconnect();
    // Which bound ended the delivery.
    if (timedOut)
        ExcSetText(
            "JexEmail::TIMEOUT, The delivery did not end within Mail.LocalTimeout (%1$d seconds)",
            JexExcArgs(step.step, DeliveryTimeout()));
    if (step.side) ExcSetText(step.side, JexExcArgs(step.step));
    return result;
}

int JexEmail::TakeRemoteReply(JexSession& session, const char* address,
                              const JexBuffer& replyBytes) {
    JexNetMsg reply;
    reply.Decode(replyBytes);
    if (replyBytes.Length() == 0 || reply.Corrupt())
        return FailRemote(
            session, address,
            {"message completion", CORRUPT_MESSAGE, "Server's response", false, kMaybeDelivered},
            nullptr, REMOTE_SEND_FAIL);
    if (reply.Type() == kFailed) {
        ExcSetViaClone(X, JexExcArgs("separator"));
        ExcSetViaClone(REMOTE_SEND_FAIL, JexExcArgs("regular remote failure", address));
        JexTIEUnloadException(reply, *this, 0, 1);
        session.Disconnect();
        return REMOTE_SEND_FAIL;
    }
    if (reply.Type() == kOk) {
        RecordSuccess("Remote send worked OK", address);
        session.Disconnect();
        return OK;
    }
    return FailRemote(session, address,
                      {"regular remote failure", PROTOCOL_ERROR,
                       "invalid response from server at termination", false, kMaybeDelivered},
                      nullptr, REMOTE_SEND_FAIL);
}

int JexEmail::DeliverRemote(const char* address) {
    JexTrace trace("JexEmail", "Send_Remote()", __LINE__);
    Announce(EVT_SENDING_REMOTE, "remote send", address);
    if (TraceRemote) std::fprintf(stderr, "JexEmail::Send_Remote(%s)\n", address);

    if (SecondaryInvoke && !ForwardsAllowed) return RefuseForward();

    JexString prefix(""), nodes(""), acids("");
    int method = 0, scope = 0;
    ParseEMailLocator(address, prefix, nodes, acids, method, scope);

    // One deadline for the whole delivery, which every wait of it ends by:
    // the connect with its PROGRESS answers, the handshake, each line's
    // write, the acknowledgement of the completion, the status reply and
    // the closing exchange. Nothing the peer sends moves it.
    const int timeout = DeliveryTimeout();
    JexSession session;
    SetUpRemoteSession(session, timeout);
    session.Gateway().SetStepDeadline(std::chrono::steady_clock::now() +
                                      std::chrono::seconds(timeout));

    auto fail = [&](const char* step, int code, const char* context, JexException* cause,
                    int result, const char* side = kNotDelivered) {
        return FailRemote(session, address, {step, code, context, false, side}, cause, result);
    };

    // A message that found no memory is never sent without what it lacks.
    JexErrno noMemory(ENOMEM, "malloc");
    JexNetMsg header;
    header.Type(kHeader);
    if (!SetItem(header, 'V', kProtocolVersion) || !SetItem(header, 'a', Sender) ||
        !SetItem(header, 'p', SrcPers) || !SetItem(header, 't', address) ||
        !SetItem(header, 'r', ReplyTo) || !SetItem(header, 's', Subject))
        return fail("message header", PUTMSGERR, "no memory", &noMemory, PUTMSGERR);
    JexBuffer connectData;
    if (header.Encode(connectData) != JexNetMsg::kEncoded)
        return fail("message header", PUTMSGERR, "Encode() refused", nullptr, PUTMSGERR);

    JexBuffer acceptData;
    const int connected =
        session.Connect(kApplication, acids.Text(), nodes.Text(), connectData, acceptData);
    if (connected == JexSession::REJECT) {
        ExcSetViaClone(X, JexExcArgs("separator"));
        ExcSetViaClone(UNAVAILABLE, JexExcArgs("Connect() was rejected"), &session);
        History.GetFromSession(session);
        session.Disconnect();
        return UNAVAILABLE;
    }
    if (connected != 0)
        return FailRemote(session, address,
                          {"initial connection", CONNECT_FAIL, "Connect() failed", true}, &session,
                          REMOTE_SEND_FAIL);
    History.GetFromSession(session);
    // Each record's write is bounded as well as the deadline (which the
    // connect's end left unset).
    session.Gateway().SetReadTimeout(timeout);

    for (int i = 0; i < LineCount; ++i) {
        JexNetMsg line;
        line.Type(kLine);
        if (!SetItem(line, kLine, Body[i]))
            return fail("message delivery", PUTMSGERR, "no memory", &noMemory, PUTMSGERR);
        JexBuffer bytes;
        if (line.Encode(bytes) != JexNetMsg::kEncoded || session.PutMsg(bytes, 0) != 0)
            return fail("message delivery", PUTMSGERR, "PutMsg() failed", &session, PUTMSGERR);
    }

    // A session that left RUN wrote the completion whole and failed awaiting
    // its acknowledgement: the server may have taken it.
    if (session.PutMsg(JexNetMsg(kDone).Encode(), JexSession::kSynchronous) != 0)
        return fail("message completion", PUTMSGERR, "PutMsg(done) failed", &session, PUTMSGERR,
                    session.State() == JexSession::RUN ? kNotDelivered : kMaybeDelivered);

    JexBuffer replyBytes;
    if (session.GetMsg(replyBytes, 0) != 0)
        return fail("read message status", GETMSGERR, "GetMsg() failed", &session, GETMSGERR,
                    kMaybeDelivered);

    return TakeRemoteReply(session, address, replyBytes);
}
