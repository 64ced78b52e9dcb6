// Gateway message exchange: DATA records, the FINISH exchange, Listen and the LEARN record.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>

#include "jexlink/core/JexTime.h"
#include "jexlink/transport/JexNetIO.h"
#include "jexlink/transport/gateway/JexGateway.h"
#include "jexlink/transport/gateway/JexGatewayFrame.h"
#include "jexlink/transport/gateway/JexGatewayItems.h"
#include "platform/base/Posix.h"
#include "platform/base/ThreadStart.h"
#include "platform/kernel/DeadlineWatch.h"

using jex_gateway::ItemText;
using jex_gateway::SetItemShort;
using jex_gateway::SetItemText;
using jex_gateway::SetItemTime;

namespace {

// What the alarm of a bounded read needs: the transport to end. The read
// is given up on, so the connection is aborted: a close never waits on
// what a peer that stopped reading has not taken.
struct ReadAlarm {
    JexTransport* transport;
    std::atomic<bool> fired{false};

    static void Ring(void* self) {
        auto* alarm = static_cast<ReadAlarm*>(self);
        alarm->fired = true;
        alarm->transport->Abort();
    }
};

}  // namespace

void JexGateway::SetReadTimeout(int seconds) { readTimeout = seconds > 0 ? seconds : 0; }

void JexGateway::SetFirstRecordTimeout(int seconds) {
    firstRecordTimeout = seconds > 0 ? seconds : 0;
}

void JexGateway::SetRelayIdleLimit(int seconds) { relayIdleLimit = seconds > 0 ? seconds : 0; }

void JexGateway::LoadError(JexNetMsg& record) {
    JexMutexLock hold(relayLock_);
    ReloadException(record);
}

int JexGateway::RecvRecordWithin(int side, JexNetMsg& record, int seconds, JexBuffer* lead) {
    return RecvRecordBy(side, record, seconds > 0 ? DeadlineOf(seconds) : kNoDeadline, lead);
}

JexGateway::Deadline JexGateway::DeadlineOf(int wait) const {
    const int seconds = wait > 0 ? wait : readTimeout;
    if (seconds <= 0) return stepDeadline_;
    return std::min(stepDeadline_,
                    std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
}

void JexGateway::AbortTransport(int side) {
    if ((side & 1) == 0 && answerWatch_ != 0) SendAnswerNow();
    if (JexTransport* t = transports_[side & 1].get()) t->Abort();
    ReleaseTransport(side);
}

int JexGateway::RecvRecordBy(int side, JexNetMsg& record, Deadline deadline, JexBuffer* lead) {
    if ((side & 1) == 0 && answerWatch_ != 0) SendAnswerNow();  // before the bound and the wait
    JexTransport* t = transports_[side & 1].get();
    deadline = std::min(deadline, stepDeadline_);
    if (deadline == kNoDeadline || !t) return recv_record(side, record, lead);
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
        // The time is up before the read: the connection ends as it would
        // at the alarm.
        t->Abort();
        return SetError(TIMEOUT, JexExcArgs(Label()));
    }
    // A record already buffered is read without a wait: nothing to bound.
    if (readers_[side & 1].HoldsFrame()) return recv_record(side, record, lead);
    // One watch thread of the process bounds every such read: no thread is
    // started per read.
    ReadAlarm alarm{t};
    const uint64_t ticket = platform::DeadlineWatch::Arm(&ReadAlarm::Ring, &alarm, left);
    if (ticket == 0) {
        // Without the watch thread the read could not be bounded: the
        // connection is ended rather than left to a peer that may never speak.
        t->Disconnect();
        return SetError(FAILURE, JexExcArgs(Label()));
    }
    // An endpoint that the alarm cannot wake (the modem's) ends the read at
    // the same deadline by itself.
    t->SetReadDeadline(deadline);
    const int rc = recv_record(side, record, lead);
    t->SetReadDeadline(kNoDeadline);
    platform::DeadlineWatch::Disarm(ticket);
    // Once the alarm rang the connection is closed, whatever the read got.
    if (!alarm.fired) return rc;
    return SetError(TIMEOUT, JexExcArgs(Label()));
}

int JexGateway::PutMsg(const JexBuffer& msg, int wait) {
    const JexBuffer* pieces[1] = {&msg};
    return PutMsg(pieces, 1, wait);
}

int JexGateway::PutMsg(const JexBuffer* const* pieces, int count, int, bool more) {
    return PutMsg(pieces, count, kNoDeadline, more);
}

int JexGateway::PutMsg(const JexBuffer* const* pieces, int count, Deadline deadline, bool more) {
    SetLabel("JexGateway::PutMsg");
    if (state_ != RUN) {
        return Fail(WRONGSTATE, JexExcArgs(Label()));
    }
    int64_t length = 0;
    for (int i = 0; i < count; ++i) length += pieces[i]->Length();
    if (count < 0 || count > kJexFramePieces || length + 1 > kJexMaxFrameLength) {
        // No peer would take the frame: refused before anything is sent,
        // and the connection stays usable.
        return Fail(FAILURE, JexExcArgs(Label(), msg_name(kData)));
    }
    // The payload goes out as it stands: no record is built around a copy.
    const int rc = SendData(activeSide, pieces, count, nullptr, more, deadline);
    if (rc == OK) return OK;
    // Part of the record may wait in the connection: it is dropped, not
    // lingered over.
    AbortTransport(activeSide);
    set_state(ERROR);
    RaiseCurrent();
    return rc;
}

int JexGateway::GetMsg(JexBuffer& msg, int wait) {
    SetLabel("JexGateway::GetMsg");
    return GetData(msg, nullptr, DeadlineOf(wait));
}

int JexGateway::GetMsg(JexNetMsg& msg, int wait) { return GetMsg(msg, DeadlineOf(wait)); }

int JexGateway::GetMsg(JexNetMsg& msg, Deadline deadline) {
    SetLabel("JexGateway::GetMsg");
    JexBuffer lead;
    JexBuffer payload;
    const int rc = GetData(payload, &lead, deadline);
    if (rc != OK) return rc;
    if (lead.Data())
        msg.DecodeTaking(lead, payload);
    else
        msg.Decode(payload);  // a DATA record in the regular form
    return OK;
}

int JexGateway::GetData(JexBuffer& msg, JexBuffer* lead, Deadline deadline) {
    if (state_ != RUN) return FailHere(WRONGSTATE);
    // A connection for an application here may wait in its first read for
    // long, idle: the stack that what came first went deep into (the
    // handshake, the application's first steps, the LEARN it sends with
    // the route map read again) goes back to the system, once.
    if (acceptedHere && !stackGivenBack_) {
        stackGivenBack_ = true;
        platform::ReleaseStackBelowCaller();
    }
    JexNetMsg record;
    // The payload is read into storage kept from an earlier call, else into
    // the caller's buffer, whose bytes it replaces: a caller that reads each
    // message into the buffer it was last given (an echo) then needs one
    // buffer of a message's size, not two, and its second message of a size
    // finds storage as its first did instead of growing another.
    if (!receiveSpare_.Data()) receiveSpare_.Swap(msg);
    record[kData].Swap(receiveSpare_);
    for (;;) {
        const int rc = RecvRecordBy(activeSide, record, deadline, lead);
        if (rc != OK) {
            AbortTransport(activeSide);
            set_state(ERROR);
            RaiseCurrent();
            return rc;
        }
        // The payload moves out of the record rather than being copied; the
        // caller's previous storage is kept for the next payload unless it is
        // far larger than this one.
        msg.Swap(record[kData]);
        switch (record.Type()) {
            case kData: {
                receiveSpare_.Swap(record[kData]);
                const int far = 4 * std::max(msg.Length(), kJexFramePiece);
                if (receiveSpare_.AllocatedLength() > far) receiveSpare_.Free();
                // Storage far larger than the payload (kept from a large
                // message) gives way to storage of the payload's size.
                if (msg.AllocatedLength() > far) {
                    JexBuffer fitted(msg.Data(), msg.Length());
                    msg.Swap(fitted);
                }
                return OK;
            }
            case kFinish: set_state(FINISH); return SHUTDOWN;
            case kLearn:
                if (!acceptedHere) learn_redirect_routes(ItemText(record, 'z'));
                continue;
            case kNetFail: return RemoteFailed(record);
            default: return FailHere(PROTOCOL);
        }
    }
}

int JexGateway::FailHere(int code) { return Fail(code, JexExcArgs(Label())); }

int JexGateway::RemoteFailed(const JexNetMsg& record) {
    set_state(ERROR);
    const std::unique_ptr<JexException> remote =
        RemoteChain(record, "JexGateway::GetMsg/remote error");
    ReleaseTransport(activeSide);
    const JexBuffer& y = record['y'];
    const int limit =
        y.Length() < jex_gateway::kMaxNameText ? y.Length() : jex_gateway::kMaxNameText;
    return Fail(REMOTEFAIL, JexExcArgs(Label(), JexString::FromBytes(y.Data(), limit)),
                remote.get());
}

int JexGateway::Disconnect() { return Disconnect(DeadlineOf(0)); }

int JexGateway::Disconnect(Deadline deadline) {
    SetLabel("JexGateway::Disconnect");
    if (state_ != RUN && state_ != FINISH) {
        return Fail(WRONGSTATE, JexExcArgs(Label()));
    }
    JexNetMsg record(kFinish);
    const int sent = send_record(activeSide, record, deadline);
    if (sent != OK) return sent;
    // One deadline for the write and the wait, however many records the
    // peer sends first.
    while (state_ == RUN) {
        const int rc = RecvRecordBy(activeSide, record, deadline);
        if (rc != OK) {
            RaiseCurrent();
            return rc;
        }
        if (record.Type() == kFinish) set_state(FINISH);
    }
    ReleaseTransport(activeSide);
    set_state(DONE);
    return OK;
}

void JexGateway::Abandon() {
    AbortTransport(activeSide);
    set_state(ERROR);
}

void JexGateway::AnswerFor(const JexFieldedString& acidList, const JexFieldedString& nodeList,
                           const JexString& applicationName) {
    ownAcids = acidList;
    ownNodes = nodeList;
    TakeApplication(applicationName);
    NameSystem();
}

void JexGateway::RunOn(int side) {
    activeSide = side & 1;
    acceptedHere = activeSide == 0 ? 1 : 0;
    set_state(RUN);
}

int JexGateway::Listen(const JexFieldedString& acidList, const JexFieldedString& nodeList,
                       const JexString& applicationName) {
    SetLabel("JexGateway::Listen");
    if (state_ != IDLE) {
        return Fail(WRONGSTATE, JexExcArgs(Label()));
    }
    AnswerFor(acidList, nodeList, applicationName);
    set_state(LWAIT);
    ReleaseTransport(0);
    AttachTransport(0, std::make_unique<JexTransport>());
    int status = TRANSPORTERR;
    if (transports_[0]->Listen() == 0) {
        SetError(OK, JexExcArgs(Label()));
        status = OK;
    } else if (Code() != TRANSPORTERR) {
        // The inherited connection was refused without a transport error
        // reaching the handler; the handshake reports this one.
        SetError(TRANSPORTERR, JexExcArgs(Label()), transports_[0].get());
    }
    return incoming_handshake(status);
}

int JexGateway::send_learn() {
    if (state_ != RUN || !acceptedHere) return SetError(WRONGSTATE, JexExcArgs(Label()));
    learn_back_routes(activeSide, platform);
    JexNetMsg record(kLearn);
    SetItemTime(record['t']);
    SetItemText(record['z'], platform);
    SetItemText(record['y'], systemId);
    SetItemText(record['V'], version);
    if (send_record(activeSide, record) != OK) return RaiseCurrent();
    return OK;
}

int JexGateway::AwaitFirstRecord(Deadline deadline) {
    if (deadline == kNoDeadline) return OK;
    JexTransport* caller = transports_[0].get();
    const int callerFd = caller && caller->Endpoint() ? caller->Endpoint()->Handle() : -1;
    // Bytes already there (the record usually comes with the connection)
    // are read at once, with no wait for them: the read alone decides.
    if (callerFd < 0 || readers_[0].Buffered() > 0 || readers_[0].FillReady(*caller)) return OK;
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return TIMEOUT;
        // Rounded up: the wait never ends short of the deadline.
        const int64_t leftMs = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        const int waitMs = leftMs > INT32_MAX ? INT32_MAX : static_cast<int>(leftMs);
        platform::DescriptorWait waits[1] = {{.fd = callerFd}};
        const int n = platform::WaitReady(waits, waitMs);
        if (n < 0 && errno == EINTR) continue;
        // Bytes, the caller's end or a failure: the read tells which.
        if (n < 0 || waits[0].woke) return OK;
    }
}

void JexGateway::NodeReject(JexNetMsg& reject, int state) {
    JexString entry = systemId;
    entry += "|";
    entry += platform;
    entry += "|";
    reject.Clear();
    reject.Type(kReject);
    SetItemTime(reject['t']);
    SetItemShort(reject['h'], 1);
    SetItemText(reject['P'], entry);
    SetItemText(reject['z'], platform);
    SetItemShort(reject['r'], 0);
    SetItemText(reject['s'], state_name(state));
    SetItemText(reject['y'], systemId);
    SetItemText(reject['V'], version);
    LoadError(reject);
}
