// Gateway accepting end: its HIT held to go out with the application's first record in one write.
#include "jexlink/transport/gateway/JexGateway.h"
#include "jexlink/transport/gateway/JexGatewayItems.h"
#include "platform/kernel/DeadlineWatch.h"

int JexGateway::SendHit(JexNetMsg& answer) {
    answer.Type(kHit);
    JexTransport* caller = transports_[0].get();
    // Only where a write that does not wait can end the hold: a socket of its
    // own, nothing held before, an answer a fresh connection always takes.
    if (caller && caller->WaitsOnItsOwn() && held_[0].records == 0) {
        if (HoldRecord(0, answer, true) == OK) {
            if (held_[0].frames.Length() <= kMaxHeldAnswer) {
                answerWatch_ = platform::DeadlineWatch::Arm(&AnswerDue, this, kAnswerHold);
                if (answerWatch_ != 0) return OK;
            }
            return FlushHeld(0, kNoDeadline);
        }
        // No room to hold it: it is sent as ever, with the handshake's result.
        held_[0] = Held{};
        SetError(OK, jex_gateway::HandshakeArgs());
    }
    LoadError(answer);
    char room[kAnswerRoom];
    return send_record(0, answer, kNoDeadline, room);
}

void JexGateway::AnswerDue(void* self) { static_cast<JexGateway*>(self)->WriteHeldAnswer(); }

void JexGateway::StopAnswerWatch() {
    // A write of the watch in progress ends first; one that ran took what
    // was held.
    platform::DeadlineWatch::Disarm(answerWatch_);
    answerWatch_ = 0;
}

void JexGateway::SendAnswerNow() {
    StopAnswerWatch();
    WriteHeldAnswer();
}

void JexGateway::WriteHeldAnswer() {
    Held& held = held_[0];
    JexTransport* caller = transports_[0].get();
    if (held.records == 0 || !caller) {
        held = Held{};
        return;
    }
    const iovec part{held.frames.Data(), static_cast<size_t>(held.frames.Length())};
    const long put = caller->PutReady(&part, 1);
    if (put == held.frames.Length()) {
        JexMutexLock counting(relayLock_);
        stats_.Increment(JexNetStats::kBytesSent, static_cast<uint32_t>(held.bytes));
        stats_.Increment(JexNetStats::kMessagesSent, static_cast<uint32_t>(held.records));
    } else if (put >= 0) {
        // A connection that takes not even the answer's few bytes at once
        // holds part of a record: nothing may follow it, and it is given up on.
        caller->Abort();
    }
    // A failed write is left to the next read or write to meet.
    held = Held{};
}
