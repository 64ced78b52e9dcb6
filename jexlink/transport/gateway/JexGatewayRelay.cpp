// Gateway relay between two connections, the gateway's transport handler, and the gateway listener.
#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "jexlink/core/JexThreadPool.h"
#include "jexlink/core/JexTime.h"
#include "jexlink/transport/JexNetIO.h"
#include "jexlink/transport/NetNames.h"
#include "jexlink/transport/gateway/JexGateway.h"
#include "jexlink/transport/gateway/JexGatewayItems.h"
#include "jexlink/transport/gateway/JexGatewayListener.h"
#include "jexlink/transport/gateway/JexGatewayRelay.h"
#include "platform/base/Posix.h"
#include "platform/base/ThreadStart.h"
#include "platform/kernel/DeadlineWatch.h"

namespace {

// The most a relay direction reads and writes at once when it passes on a
// DATA record as it arrives and its links cannot move the bytes between
// them by themselves. Its buffer is freed after each record: an idle relay
// holds none.
constexpr int kRelayPiece = 128 * 1024;

// How long a relay direction keeps the pipe its DATA records pass through
// while it waits for the next record: records that keep coming reuse it, an
// idle direction gives it back (its size counts against the user's pipe
// limit while it is open).
constexpr int kRelayPipeIdleMs = 50;

// How long a direction may be inside one record (between its head and its
// last byte passed on) before the relay looks at both legs' peers, and how
// often it looks again while it stays there. A direction waiting there does
// not read the leg whose peer may have gone.
constexpr int64_t kStuckRecordMs = 500;

}  // namespace

using jex_relay::NowMs;

bool JexGateway::RelayWatch::ArmIdle(int64_t afterMs) {
    idleTicket = platform::DeadlineWatch::Arm(&RingIdle, this, std::chrono::milliseconds(afterMs));
    return idleTicket != 0;
}

// A deadline that ends the legs leaves its ticket in place: Disarm then
// finds it and waits until the legs are ended, so the relay never goes on
// (and lets its legs go) under a deadline still running.
void JexGateway::RelayWatch::RingIdle(void* self) {
    auto& watch = *static_cast<RelayWatch*>(self);
    {
        std::lock_guard<std::mutex> hold(watch.mutex);
        if (watch.over) return;
        const int64_t left = watch.lastRecordMs.load() + watch.limitMs - NowMs();
        if (left > 0 && watch.ArmIdle(left)) return;
    }
    watch.gateway->EndLegs();
}

void JexGateway::RelayWatch::RingSettle(void* self) {
    auto& watch = *static_cast<RelayWatch*>(self);
    {
        std::lock_guard<std::mutex> hold(watch.mutex);
        if (watch.over) return;
    }
    watch.gateway->EndLegs();
}

void JexGateway::RelayWatch::EnterRecord(int fromSide) {
    inRecordMs[fromSide & 1] = NowMs();
    std::lock_guard<std::mutex> hold(mutex);
    if (stuckTicket != 0 || over) return;
    stuckTicket =
        platform::DeadlineWatch::Arm(&RingStuck, this, std::chrono::milliseconds(kStuckRecordMs));
}

int64_t JexGateway::RelayWatch::LookAtStuckLocked(bool& endNow, bool& settleNow) {
    const int64_t now = NowMs();
    int64_t nextMs = 0;
    for (int from = 0; from < 2; ++from) {
        const int64_t since = inRecordMs[from].load();
        if (since == 0) continue;
        // Looked at once it has been inside for kStuckRecordMs, then every
        // kStuckRecordMs while it stays.
        const int64_t dueMs = since + kStuckRecordMs - now;
        const int64_t againMs = dueMs > 0 ? dueMs : kStuckRecordMs;
        nextMs = nextMs == 0 ? againMs : std::min(nextMs, againMs);
        if (dueMs > 0) continue;
        auto peer = [this](int side) {
            JexTransport* t = gateway->transports_[side].get();
            JexNetIO* io = t ? t->Endpoint() : nullptr;
            return io ? platform::PeerStateOf(io->Handle()) : platform::PeerState::kOpen;
        };
        const platform::PeerState source = peer(from);
        if (source == platform::PeerState::kReset) endNow = true;
        if (source == platform::PeerState::kClosed || peer(1 - from) != platform::PeerState::kOpen)
            settleNow = true;
    }
    return nextMs;
}

void JexGateway::RelayWatch::RingStuck(void* self) {
    auto& watch = *static_cast<RelayWatch*>(self);
    bool endNow = false;
    bool settleNow = false;
    int64_t nextMs = 0;
    {
        std::lock_guard<std::mutex> hold(watch.mutex);
        if (watch.over) return;
        nextMs = watch.LookAtStuckLocked(endNow, settleNow);
        // Nobody inside a record: nothing is armed until one enters the next.
        if (nextMs == 0) {
            watch.stuckTicket = 0;
            return;
        }
    }
    // This look's ticket stays in place while it ends the legs or starts
    // the settle time, so that Disarm waits until it has.
    if (endNow) {
        watch.gateway->EndLegs();
        return;
    }
    if (settleNow) watch.gateway->settle(watch);
    std::lock_guard<std::mutex> hold(watch.mutex);
    if (!watch.over)
        watch.stuckTicket =
            platform::DeadlineWatch::Arm(&RingStuck, &watch, std::chrono::milliseconds(nextMs));
}

void JexGateway::RelayWatch::Disarm() {
    uint64_t tickets[3];
    {
        std::lock_guard<std::mutex> hold(mutex);
        over = true;
        tickets[0] = idleTicket;
        tickets[1] = settleTicket;
        tickets[2] = stuckTicket;
        idleTicket = settleTicket = stuckTicket = 0;
    }
    // A deadline running now has its ticket here, and Disarm waits for it;
    // one that armed another did so before `over`, and that one is here.
    for (const uint64_t ticket : tickets) platform::DeadlineWatch::Disarm(ticket);
}

void JexGateway::EndLegs() {
    // Abort may come from another thread: it ends a read or write waiting
    // on the leg at once, so neither direction outlives the relay, and the
    // close drops what a peer that stopped reading has not taken, rather
    // than linger for it.
    for (const std::unique_ptr<JexTransport>& t : transports_)
        if (t) t->Abort();
}

void JexGateway::EndLeg(int side) {
    if (JexTransport* t = transports_[side & 1].get()) t->Disconnect();
}

int JexGateway::transport_handler(JexException* raised, void* context) {
    auto* t = static_cast<JexTransport*>(raised);
    auto* g = static_cast<JexGateway*>(context);
    JexMutexLock hold(g->relayLock_);
    const int savedSuppress = t->Suppress();
    t->SetSuppress(1);
    const int code = t->Code();
    // The transport's own error is the cause; it keeps it (reading its
    // attributes below may record a result of its own, which is put back).
    std::unique_ptr<JexException> own(t->CopyChain());
    JexString calling;
    JexString called;
    t->GetAttr(JexTransport::kCalling, calling);
    t->GetAttr(JexTransport::kCalled, called);
    JexExcArgs args(g->Label(), calling, called);
    if (t->Code() != code) {
        g->ExcSet(TRANSPORTERR, std::move(args), own.get());
        t->ExcSet(code, own->Args(), own->Cause());
    } else {
        // Nothing to put back: the gateway takes the copy as its cause.
        g->ExcSetTaking(TRANSPORTERR, std::move(args), std::move(own));
    }
    t->SetSuppress(savedSuppress);
    switch (code) {
        case JexTransport::BADNAME:
        case JexTransport::CONNECTERR:
        case JexTransport::END:
        case JexTransport::SYSERR:
        case JexTransport::UNKNOWN:
        case JexTransport::UNSUPPORTED:
            if (TraceFlags() & kTraceTransport) std::fprintf(stderr, "%s\n", g->Describe(1).Text());
            return 0;
        default: g->Raise(); return 1;
    }
}

bool JexGateway::ClaimReport() {
    JexMutexLock hold(relayLock_);
    if (relayFailed_) return false;
    relayFailed_ = 1;
    return true;
}

void JexGateway::settle(RelayWatch& watch) {
    {
        std::lock_guard<std::mutex> hold(watch.mutex);
        if (watch.endByMs != 0 || watch.over) return;
        watch.endByMs = NowMs() + kRelaySettleMs;
        watch.settleTicket = platform::DeadlineWatch::Arm(
            &RelayWatch::RingSettle, &watch, std::chrono::milliseconds(kRelaySettleMs));
        if (watch.settleTicket != 0) return;
    }
    // Without the deadline watch the settle time cannot be kept: the legs
    // end now rather than outlive it.
    EndLegs();
}

void JexGateway::LegFailure(TransferBlock& block, const char* text, int failedSide, int reportSide,
                            bool report) {
    settle(*block.watch);
    // Only the first failure of a relay is reported, by the direction that
    // met it; a later one ends its direction and leaves the legs to that
    // (and copies nothing for a report it does not make).
    if (!ClaimReport()) return;
    JexTransport* failed = transports_[failedSide].get();
    // The transport's error is copied outside the relay lock: a transport
    // holds its own lock while its handler takes the relay lock, so taking
    // them the other way round could leave both threads waiting.
    std::unique_ptr<JexException> cause(failed ? failed->CopyChain() : nullptr);
    JexString caller;
    JexString callee;
    if (failed && failed->Endpoint()) {
        caller = failed->Stats(1)->caller;
        callee = failed->Stats(1)->callee;
    }
    {
        JexMutexLock hold(relayLock_);
        block.result->ExcSet(TRANSPORTERR, JexExcArgs(text, caller, callee), cause.get());
        // The report is made only when it goes out.
        if (report) make_netfail(block.record, failed);
    }
    // Sent outside the relay lock: a transport handler that runs inside
    // this send takes the relay lock itself, and the other direction may
    // hold this side's send lock while its own handler waits for it.
    if (report)
        (void)send_record(reportSide, block.record);
    else
        EndLeg(reportSide);
    // Only the failed leg is ended here. Closing the report side at once
    // could drop the report still on its way (a socket closed with unread
    // bytes resets the connection and discards what it had not sent): the
    // side's own reader ends it when its peer closes, and the watch does
    // once the settle time is over.
    EndLeg(failedSide);
}

bool JexGateway::DrainAfterSendFailure(TransferBlock& block) {
    // The side that could not be written to may have sent why it went away
    // before it closed; the other direction reads and forwards that first.
    // Meanwhile what this side still sends is read and dropped, so that it
    // never stalls on a full window while the report waits behind it.
    settle(*block.watch);
    while (recv_record(block.fromSide, block.record) == OK) {
    }
    JexMutexLock hold(relayLock_);
    return relayFailed_ != 0;
}

int JexGateway::Relaying::Transfer(JexThread*, void* argument) {
    auto& block = *static_cast<TransferBlock*>(argument);
    const int rc = TransferRecords(block);
    block.watch->LeaveRecord(block.fromSide);
    block.ready.reset();
    return rc;
}

void JexGateway::Relaying::StartResult(TransferBlock& block) {
    block.result = std::make_unique<JexProtocol>(kTextTable, "JexGateway");
    block.result->SetSuppress(1);
}

int JexGateway::Relaying::TransferRecords(TransferBlock& block) {
    JexGateway& g = *block.gateway;
    g.SetLabel("JexGateway::transfer()");
    StartResult(block);
    if (!TakeOver(block)) return 0;
    for (;;) {
        // Bytes of the next record buffered already: it has begun.
        if (block.ready && g.readers_[block.fromSide].Buffered() == 0)
            block.ready->ReleasePipeWhenIdle(kRelayPipeIdleMs);
        int length = 0;
        char first = 0;
        int rc = g.RecvHead(block.fromSide, length, first);
        if (rc == OK) block.watch->EnterRecord(block.fromSide);
        // A DATA record goes on as it arrives (unless traced: the trace
        // shows whole records).
        if (rc == OK && first == JexNetMsg::kRawMark && !(TraceFlags() & kTraceData)) {
            const PassResult passed = g.PassData(block, length);
            block.watch->LeaveRecord(block.fromSide);
            block.piece.Free();
            if (passed == kPassFromFailed) {
                g.LegFailure(block, "JexGateway::transfer() from", block.fromSide, block.toSide,
                             false);
                return 0;
            }
            if (passed == kPassToFailed) {
                if (g.DrainAfterSendFailure(block)) return 0;
                g.LegFailure(block, "JexGateway::transfer() to", block.toSide, block.fromSide);
                return 0;
            }
            block.watch->lastRecordMs = NowMs();
            continue;
        }
        if (rc == OK) rc = g.RecvRest(block.fromSide, block.record, length, first);
        if (!AfterReceive(block, rc)) return 0;
        if (!AfterSend(block, g.send_record(block.toSide, block.record))) return 0;
    }
}

bool JexGateway::Relaying::TakeOver(TransferBlock& block) {
    if (block.received) {
        block.received = false;
        if (block.receivedRc == OK) block.watch->EnterRecord(block.fromSide);
        return AfterReceive(block, block.receivedRc) &&
               AfterSend(block, block.gateway->send_record(block.toSide, block.record));
    }
    if (!block.tailPending) return true;
    block.tailPending = false;
    return AfterSend(block, block.tailSent);
}

bool JexGateway::Relaying::AfterReceive(TransferBlock& block, int rc) {
    JexGateway& g = *block.gateway;
    if (rc != OK || block.record.Type() == kNetFail) {
        // A failure report goes out within the settle time, not at the
        // next look at a record that stays inside.
        block.watch->LeaveRecord(block.fromSide);
    }
    if (rc != OK) {
        g.LegFailure(block, "JexGateway::transfer() from", block.fromSide, block.toSide);
        return false;
    }
    if (block.record.Type() == kNetFail) {
        g.PassNetFail(block);
        return false;
    }
    return true;
}

bool JexGateway::Relaying::AfterSend(TransferBlock& block, int sent) {
    JexGateway& g = *block.gateway;
    block.watch->LeaveRecord(block.fromSide);
    if (sent != OK) {
        if (sent == TRANSPORTERR && g.DrainAfterSendFailure(block)) return false;
        g.LegFailure(block, "JexGateway::transfer() to", block.toSide, block.fromSide);
        return false;
    }
    block.watch->lastRecordMs = NowMs();
    const int type = block.record.Type();
    if (type == kLearn && block.fromSide == 1) g.LearnFrom(block.record);
    // Records other than DATA are few: their items are not kept, so that
    // an idle relay holds nothing of what it carried.
    block.record.Clear();
    return type != kFinish;
}

void JexGateway::PassNetFail(TransferBlock& block) {
    // The far side's own failure report: it is the one passed on, and no
    // report of this relay's may overtake it.
    settle(*block.watch);
    if (!ClaimReport()) return;
    {
        JexMutexLock hold(relayLock_);
        JexProtocol remote(kTextTable, "JexGateway");
        remote.SetSuppress(1);
        remote.UnloadException(block.record, nullptr);
        const JexBuffer& y = block.record['y'];
        block.result->ExcSet(
            REMOTEFAIL,
            JexExcArgs("JexGateway::transfer()", JexString::FromBytes(y.Data(), y.Length())),
            &remote);
    }
    (void)send_record(block.toSide, block.record);
    EndLeg(block.fromSide);
}

void JexGateway::LearnFrom(const JexNetMsg& learn) {
    const JexBuffer& z = learn['z'];
    const JexString author = JexString::FromBytes(z.Data(), z.Length());
    learn_back_routes(0, author);
    learn_redirect_routes(author);
}

JexGateway::PassResult JexGateway::PassData(TransferBlock& block, int length) {
    JexTransport* in = transports_[block.fromSide].get();
    JexTransport* out = transports_[block.toSide].get();
    JexFrameReader& reader = readers_[block.fromSide];
    char head[8];
    (void)reader.Read(*in, head, 1);  // the 'd' seen by RecvHead, buffered
    int used = JexFrameHead(head, length);
    head[used++] = static_cast<char>(JexNetMsg::kRawMark);
    // The record goes out whole under the send lock: nothing of the other
    // direction's may come between its pieces.
    JexMutexLock hold(sendLock_[block.toSide]);
    // The head goes out with what of the body the reader holds already.
    // While more of the body follows, the kernel may hold the head back for
    // it: the far side wakes once for both, not for the head and then again.
    const char* buffered = nullptr;
    const int takenEarly = reader.Take(length - 1, buffered);
    int left = length - 1 - takenEarly;
    bool sending = out && out->PutDataParts(head, used, buffered, takenEarly, left > 0) == 0;
    if (!sending && out) TransportFailed(*out);
    // The rest moves from socket to socket inside the system where the
    // links allow it; otherwise it passes through the direction's buffer.
    if (sending && left > 0) {
        if (!block.ready) block.ready = in->ReadyToPass(*out);
        int taken = 0;
        switch (in->Pass(*out, left, taken, block.ready.get())) {
            case JexTransport::PassEnd::kPassed: left = 0; break;
            case JexTransport::PassEnd::kUnsupported: break;
            case JexTransport::PassEnd::kReadFailed:
                TransportFailed(*in);
                EndLeg(block.toSide);
                return kPassFromFailed;
            case JexTransport::PassEnd::kWriteFailed:
                sending = false;
                TransportFailed(*out);
                left -= taken;
                break;
        }
    }
    if (left > 0 && block.piece.Length() != kRelayPiece &&
        !block.piece.SetLengthForOverwrite(kRelayPiece))
        block.piece.Free();
    // Without a buffer of its own the direction reads through a small one
    // (small: the stack of the direction's thread keeps the pages it used).
    char small[512];
    char* piece = block.piece.Length() == kRelayPiece ? block.piece.Data() : small;
    const int pieceSize = piece == small ? static_cast<int>(sizeof small) : kRelayPiece;
    for (; left > 0;) {
        int got = std::min(left, pieceSize);
        if (reader.Read(*in, piece, got) != 0) {
            if (!sending) return kPassToFailed;
            TransportFailed(*in);
            EndLeg(block.toSide);
            return kPassFromFailed;
        }
        // After a failed write the rest of the record is still read, so
        // that the near side's next record starts where it should.
        if (sending && out->PutData(piece, got, 0) != 0) {
            sending = false;
            TransportFailed(*out);
        }
        left -= got;
    }
    if (!sending) return kPassToFailed;
    JexMutexLock counting(relayLock_);
    stats_.Increment(JexNetStats::kBytesReceived, static_cast<uint32_t>(length));
    stats_.Increment(JexNetStats::kMessagesReceived, 1);
    stats_.Increment(JexNetStats::kBytesSent, static_cast<uint32_t>(length));
    stats_.Increment(JexNetStats::kMessagesSent, 1);
    return kPassed;
}

void JexGateway::Relaying::RunDirections(TransferBlock& a, TransferBlock& b) {
    JexGateway& g = *a.gateway;
    if (a.over && b.over) return;
    // One direction is over: the other goes on here, as it would alone.
    if (a.over || b.over) {
        Transfer(nullptr, a.over ? &b : &a);
        return;
    }
    // Each direction on a thread of its own: a relayed connection holds
    // two, and the deadlines are the process's deadline watch's. A
    // direction left with part of a record to write runs here, and writes
    // it under its side's send lock taken before the other starts: nothing
    // of the other's reaches that side first, and the other reads that
    // side's peer meanwhile, so neither peer waits on the other.
    TransferBlock& here = b.tailPending ? b : a;
    TransferBlock& there = &here == &a ? b : a;
    JexMutex* first = here.tailPending ? &g.sendLock_[here.toSide] : nullptr;
    if (first) (void)first->Lock();
    auto thread = std::make_unique<JexThread>(&Transfer, &there, g.threadPool_);
    if (!thread->Started()) g.EndLegs();
    if (first) {
        here.tailSent = SendTail(here);
        first->Unlock();
    }
    Transfer(nullptr, &here);
    thread->Join();
}

int JexGateway::relay(Deadline heldBy) {
    {
        JexMutexLock hold(relayLock_);
        relayFailed_ = 0;
    }
    RelayWatch watch;
    watch.gateway = this;
    watch.limitMs = relayIdleLimit > 0 ? int64_t{relayIdleLimit} * 1000 : 0;
    if (watch.limitMs > 0 && !watch.ArmIdle(watch.limitMs)) {
        // The limit cannot be kept: the relay ends rather than outlive it.
        EndLegs();
    }
    TransferBlock a{.gateway = this, .fromSide = 0, .toSide = 1, .watch = &watch};
    TransferBlock b{.gateway = this, .fromSide = 1, .toSide = 0, .watch = &watch};
    // The relay keeps no storage for held records once they are out.
    const bool passing = held_[0].records == 0 || Relaying::SendHeld(b, heldBy);
    held_[0] = Held{};
    if (passing) Relaying::OnOneThread(a, b);
    Relaying::RunDirections(a, b);
    watch.Disarm();
    ReleaseTransport(0);
    ReleaseTransport(1);
    int result = OK;
    for (TransferBlock* block : {&a, &b}) {
        JexProtocol* r = block->result.get();
        if (!r) {
            // The thread never ran: the system refused it.
            result = FAILURE;
            Fail(FAILURE, JexExcArgs("JexGateway::relay"));
            continue;
        }
        if (r->Code() == OK) continue;
        result = r->Code();
        {
            JexMutexLock hold(relayLock_);
            ExcSet(r->Code(), r->Args(), r->Cause());
        }
        Raise();
    }
    return result;
}

JexGatewayListener::JexGatewayListener(const JexString& app, const JexNetAddr& address) {
    SetLabel("JexGatewayListener::JexGatewayListener");
    application = app;
    stats_.name = "JexGatewayListener";
    JexNetAddr where(address);
    JexString service;
    if (where.Count() < 3 || (where.GetField(2, service), service.Length() == 0))
        where.SetService(app);
    listener_ = std::make_unique<JexTransportListener>(where);
    if (!listener_->Listening()) {
        ExcSet(TRANSPORTERR, JexExcArgs(Label(), JexString(), where.Text()), listener_.get());
        return;
    }
    listener_->Endpoint()->NameConnectionsLater();
    maxConnections_ = std::min(kDefaultMaxConnections, DescriptorBound());
    pool_ = std::make_unique<JexThreadPool>(2 * maxConnections_);
    heldRefusals_.SetHold(std::chrono::milliseconds(kDefaultRefusalHoldMs));
    FitHeldRefusals();
}

void JexGatewayListener::FitHeldRefusals() {
    if (heldRefusalsSet_) return;
    // What the connection cap leaves of the descriptors (DescriptorBound
    // raised the limit), one a held caller.
    const int64_t limit = (int64_t{DescriptorBound()} * kDescriptorsPerConnection);
    const int64_t left = limit - int64_t{maxConnections_} * kDescriptorsPerConnection;
    heldRefusals_.SetCap(static_cast<size_t>(std::clamp<int64_t>(left, 0, kMaxHeldRefusals)));
}

bool JexGateway::HoldReject(const JexNetMsg& reject, size_t discard) {
    if (!acceptedBy_ || !transports_[0] || held_[0].records > 0) return false;
    JexBuffer encoded;
    if (reject.Encode(encoded) != JexNetMsg::kEncoded || encoded.Length() > kJexMaxFrameLength)
        return false;
    // The frame as send_record would write it.
    char head[8];
    const int used = JexFrameHead(head, encoded.Length());
    JexBuffer frame;
    if (!frame.SetLengthForOverwrite(used + encoded.Length())) return false;
    std::memcpy(frame.Data(), head, static_cast<size_t>(used));
    std::memcpy(frame.Data() + used, encoded.Data(), static_cast<size_t>(encoded.Length()));
    if (!acceptedBy_->HoldRefusal(*transports_[0], frame, discard)) return false;
    trace_record(reject, "Held(0)");
    return true;
}

bool JexGatewayListener::HoldRefusal(JexTransport& caller, const JexBuffer& frames,
                                     size_t discard) {
    JexNetIO* io = caller.Endpoint();
    return io &&
           io->HoldReply(heldRefusals_,
                         std::span<const char>(frames.Data(), static_cast<size_t>(frames.Length())),
                         discard);
}

int JexGatewayListener::DescriptorBound() {
    static const uint64_t limit = platform::RaiseOpenFileLimit();
    const uint64_t left = limit > kReservedDescriptors ? limit - kReservedDescriptors : 0;
    return static_cast<int>(std::clamp<uint64_t>(left / kDescriptorsPerConnection, 1, INT_MAX / 2));
}

void JexGatewayListener::SetMaxConnections(int count) {
    maxConnections_ = std::max(count, 1);
    if (pool_) pool_->SetKeep(2 * maxConnections_);
    FitHeldRefusals();
}

JexGatewayListener::~JexGatewayListener() = default;

int JexGatewayListener::DefaultHandler(JexException* raised, void*) {
    std::fprintf(stderr, "%s\n", raised->Describe(1).Text());
    std::fflush(stderr);
    return 1;
}

int JexGatewayListener::Accept(JexGateway& g, Completion callback, void* userData,
                               std::unique_ptr<JexThread>& thread) {
    SetLabel("JexGatewayListener::Accept");
    thread.reset();
    {
        // Before the wait for the next caller.
        std::lock_guard<std::mutex> hold(freeLaterLock_);
        freeLater_.clear();
    }
    if (g.State() != IDLE) {
        return g.Fail(WRONGSTATE, JexExcArgs(Label()));
    }
    g.AttachTransport(0, std::make_unique<JexTransport>());
    g.activeSide = 0;
    g.application = "*";
    JexTransport* t = g.Transport(0);
    if (listener_->Accept(*t) != 0) {
        JexString caller;
        JexString callee;
        if (t->Endpoint()) {
            caller = t->Stats(1)->caller;
            callee = t->Stats(1)->callee;
        }
        return Fail(TRANSPORTERR, JexExcArgs(Label(), caller, callee), t);
    }
    if (running_.load() >= maxConnections_) {
        refuse(g);
        return FAILURE;
    }
    g.set_state(LWAIT);
    g.acceptedBy_ = this;
    auto block = std::make_unique<AcceptBlock>(AcceptBlock{this, &g, callback, userData});
    g.threadPool_ = pool_.get();
    ++running_;
    // Once the thread runs, the block is its own: connection_thread frees it.
    thread = std::make_unique<JexThread>(&connection_thread, block.get(), pool_.get());
    if (!thread->Started()) {
        --running_;
        thread.reset();
        g.ReleaseTransport(0);
        // IDLE as it was: tied to nothing of this listener, which may end
        // before the gateway is used again.
        g.acceptedBy_ = nullptr;
        g.threadPool_ = nullptr;
        g.set_state(IDLE);
        return Fail(FAILURE, JexExcArgs(Label()));
    }
    (void)block.release();
    return OK;
}

int JexGatewayListener::MaxOnwardPerHop() const {
    const int set = maxOnwardPerHop_.load();
    return set > 0 ? set : std::max(maxConnections_ / 8, 1);
}

int JexGatewayListener::MaxOnwardNotAnswering() const {
    const int set = maxOnwardNotAnswering_.load();
    return set > 0 ? set : std::max(maxConnections_ / 2, 1);
}

bool JexGatewayListener::HopWaits::NotAnswering(std::chrono::steady_clock::time_point now) const {
    if (now < silentUntil) return true;
    return waiting > 0 &&
           now - std::max(busySince, answered) >= std::chrono::milliseconds(kNotAnsweringMs);
}

bool JexGatewayListener::HopWaits::Answering(std::chrono::steady_clock::time_point now) const {
    return answered != std::chrono::steady_clock::time_point{} &&
           now - answered < std::chrono::milliseconds(kAnsweringMemoryMs) && !NotAnswering(now);
}

int JexGatewayListener::NotAnsweringWaitsLocked(std::chrono::steady_clock::time_point now) const {
    int waits = 0;
    for (const auto& [hop, entry] : onwardByHop_)
        if (!entry.Answering(now)) waits += entry.waiting;
    return waits;
}

JexGatewayListener::OnwardRefusal JexGatewayListener::TakeOnwardPlace(const std::string& hop,
                                                                      int& bound) {
    const int perHop = MaxOnwardPerHop();
    const int notAnswering = MaxOnwardNotAnswering();
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(onwardLock_);
    bound = perHop;
    if (now >= nextPrune_) {
        // Next gateways none waits on, no longer remembered as silent nor
        // as answering.
        nextPrune_ = now + std::chrono::milliseconds(kNotAnsweringMs);
        std::erase_if(onwardByHop_, [now](const auto& entry) {
            return entry.second.waiting <= 0 && now >= entry.second.silentUntil &&
                   !entry.second.Answering(now);
        });
    }
    try {
        HopWaits& waits = onwardByHop_[hop];
        if (waits.waiting >= perHop) return OnwardRefusal::kPerHop;
        // Next gateways that answer are not held to the bound of the
        // others, new ones included: a healthy destination keeps its room
        // beside any number of next gateways that begin to fail together.
        if (!waits.Answering(now) && NotAnsweringWaitsLocked(now) >= notAnswering) {
            // One none waits on, not known to be silent, may still prove
            // itself with one step beyond the bound; such steps together
            // stay within one next gateway's share.
            if (waits.waiting > 0 || now < waits.silentUntil || probes_ >= perHop) {
                bound = notAnswering;
                return OnwardRefusal::kNotAnswering;
            }
            waits.probing = true;
            ++probes_;
        }
        if (waits.waiting++ == 0) waits.busySince = now;
        return OnwardRefusal::kNone;
    } catch (const std::bad_alloc&) {
        // Without room to count it the step is not taken on.
        return OnwardRefusal::kPerHop;
    }
}

void JexGatewayListener::EndProbeLocked(HopWaits& waits) {
    if (!waits.probing) return;
    waits.probing = false;
    --probes_;
}

bool JexGatewayListener::FreeLater(std::shared_ptr<void>& storage) {
    std::lock_guard<std::mutex> hold(freeLaterLock_);
    if (freeLater_.size() >= kMaxFreedLater) return false;
    try {
        // Room for all at once: no growth frees storage on a connection's thread.
        freeLater_.reserve(kMaxFreedLater);
        freeLater_.push_back(std::move(storage));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void JexGatewayListener::OnwardAnswered(const std::string& hop) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(onwardLock_);
    const auto it = onwardByHop_.find(hop);
    if (it == onwardByHop_.end()) return;
    it->second.answered = now;
    it->second.silentUntil = {};
    EndProbeLocked(it->second);
}

void JexGatewayListener::ReleaseOnwardPlace(const std::string& hop) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(onwardLock_);
    const auto it = onwardByHop_.find(hop);
    if (it == onwardByHop_.end()) return;
    HopWaits& waits = it->second;
    const bool silent = waits.NotAnswering(now);
    if (--waits.waiting > 0) return;
    waits.waiting = 0;
    EndProbeLocked(waits);
    if (!silent) {
        // One that answered stays exempt while remembered so; the prune
        // drops it after.
        if (!waits.Answering(now)) onwardByHop_.erase(it);
        return;
    }
    // Its callers gave up on it: the next ones to come are held to the
    // bound of those that do not answer at once, not after a second of
    // their own.
    waits.silentUntil = now + std::chrono::milliseconds(kNotAnsweringMemoryMs);
}

void JexGatewayListener::refuse(JexGateway& g) {
    JexProtocol why;
    why.SetSuppress(1);
    why.SetExternalMessage(
        JexString(("JexGatewayListener::MAXCONNECTIONS, " + std::to_string(maxConnections_) +
                   " connections running: no more are taken now")
                      .c_str()));
    why.ExcSet(kExternalMessage, JexExcArgs(Label()));
    ExcSet(FAILURE, JexExcArgs(Label()), &why);
    g.SetError(FAILURE, JexExcArgs(Label()), &why);

    JexNetMsg reject(kReject);
    g.NodeReject(reject, LISTEN);
    // Held as the onward bounds' refusals are: a herd of callers beyond the
    // cap that call straight back come back once a hold each, not as fast
    // as they are refused, and leave the accepts to the callers served. Its
    // CONNECT, unread, is read and dropped while it waits.
    constexpr size_t kUnreadConnect = 65536;
    g.acceptedBy_ = this;
    const bool held = g.HoldReject(reject, kUnreadConnect);
    g.acceptedBy_ = nullptr;
    if (!held) (void)g.send_record(0, reject);
    g.ReleaseTransport(0);
}

int JexGatewayListener::connection_thread(JexThread* thread, void* argument) {
    std::unique_ptr<AcceptBlock> block(static_cast<AcceptBlock*>(argument));
    JexGateway* g = block->gateway;
    // The rest of the accept, off the accepting thread: the names of both
    // ends (each a look-up that may wait on a name server) and the line on
    // standard error. Its failure is the transport's, which the gateway's
    // handler has taken: the handshake ends with it.
    JexTransport* t = g->Transport(0);
    int r = OK;
    {
        // Both legs of the connection are named against one reading of the
        // library's services file.
        const jex_net::OneNamingPass pass;
        const int named = t && t->Endpoint() ? t->Endpoint()->NameConnection() : 0;
        r = g->incoming_handshake(named == 0 ? OK : TRANSPORTERR);
    }
    // A handshake that did not end in an application here (refused, failed
    // or relayed to its end) has released both legs: the connection leaves
    // the cap now, before its owner hears of it, so that callers refused
    // and coming straight back take no room from the next caller.
    const bool over = r != OK;
    if (over) --block->listener->running_;
    // A connection for an application here may stay open and idle on this
    // thread for long: the stack its handshake went deep into (the look-ups
    // of the names, the route map) goes back to the system first.
    if (!over) platform::ReleaseStackBelowCaller();
    if (block->callback) block->callback(thread, g, r, block->userData);
    // The connection is over: its descriptors go back now, not when the
    // owner gets round to joining this thread.
    g->ReleaseTransport(0);
    g->ReleaseTransport(1);
    if (!over) --block->listener->running_;
    return 0;
}
