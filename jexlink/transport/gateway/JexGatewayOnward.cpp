// Gateway onward step: the answering side's connection to the next gateway and its answers.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "jexlink/transport/JexNetIO.h"
#include "jexlink/transport/gateway/JexGateway.h"
#include "jexlink/transport/gateway/JexGatewayHandshake.h"
#include "jexlink/transport/gateway/JexGatewayItems.h"
#include "platform/base/Posix.h"
#include "platform/kernel/DeadlineWatch.h"

using jex_gateway::ItemShort;
using jex_gateway::ItemText;
using jex_gateway::SetItemText;
using jex_gateway::SetItemTime;

namespace {
using jex_gateway::HandshakeArgs;
using jex_gateway::kHandshakeLabel;

// How often a wait on the next gateway looks whether the caller has gone.
constexpr auto kCallerCheck = std::chrono::milliseconds(500);
// How long PROGRESS records for the caller may be held while the next
// gateway is waited for, so that those that come within it (on a fast
// network, all of them up to the HIT) reach the caller in one write.
constexpr auto kProgressHold = std::chrono::milliseconds(10);

// Whether the peer of `caller` has closed or reset its connection.
bool CallerLeft(JexTransport* caller) {
    JexNetIO* io = caller ? caller->Endpoint() : nullptr;
    return io && platform::PeerStateOf(io->Handle()) != platform::PeerState::kOpen;
}

// Ends a wait on the next gateway from the process's deadline watch: the
// onward connect, or the read of the next gateway's answer. Each waits in the
// kernel for the onward leg alone (a next hop that drops connection attempts
// holds the connect, one that stops in the middle of a record holds the
// read): the watch looks every kCallerCheck whether the caller has gone, and
// ends the leg then or at `end`, whichever comes first.
class OnwardWatch {
public:
    enum Ended : int { kRunning = 0, kCallerGone = 1, kTimedOut = 2 };

    OnwardWatch(JexTransport* caller, JexTransport& next, JexGateway::Deadline end)
        : caller_(caller), next_(next), end_(end) {}
    OnwardWatch(const OnwardWatch&) = delete;
    OnwardWatch& operator=(const OnwardWatch&) = delete;

    // False when the watch thread cannot start.
    bool Start() {
        std::lock_guard<std::mutex> hold(mutex_);
        return ArmLocked();
    }
    // Disarms the watch (waiting for a look in progress); how it ended the wait.
    int Stop() {
        uint64_t ticket = 0;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            over_ = true;
            ticket = ticket_;
        }
        platform::DeadlineWatch::Disarm(ticket);
        return ended_.load();
    }

private:
    bool ArmLocked() {
        const auto left = end_ - std::chrono::steady_clock::now();
        const auto wait =
            std::max(std::chrono::steady_clock::duration::zero(),
                     std::min<std::chrono::steady_clock::duration>(kCallerCheck, left));
        ticket_ = platform::DeadlineWatch::Arm(&Ring, this, wait);
        return ticket_ != 0;
    }
    bool CallerGone() const { return CallerLeft(caller_); }
    // A look that ends the read leaves its ticket in place, so that Stop
    // waits until the leg is ended.
    static void Ring(void* self) {
        auto& watch = *static_cast<OnwardWatch*>(self);
        {
            std::lock_guard<std::mutex> hold(watch.mutex_);
            if (watch.over_) return;
            if (std::chrono::steady_clock::now() >= watch.end_)
                watch.ended_ = kTimedOut;
            else if (watch.CallerGone())
                watch.ended_ = kCallerGone;
            else if (watch.ArmLocked())
                return;
            else
                watch.ended_ = kTimedOut;  // no more looks can be had: the wait ends now
        }
        // Nothing of the leg is worth a linger: its next record would not
        // be read. An Abort during the connect ends the connect.
        watch.next_.Abort();
    }

    JexTransport* caller_;
    JexTransport& next_;
    const JexGateway::Deadline end_;
    std::mutex mutex_;
    bool over_ = false;
    uint64_t ticket_ = 0;
    std::atomic<int> ended_{kRunning};
};

}  // namespace

void JexGateway::SetOnwardTimeout(int seconds) { onwardTimeout = seconds > 0 ? seconds : 1; }

void JexGateway::SetOnwardLegTimeout(int seconds) { onwardLegTimeout = seconds > 0 ? seconds : 0; }

bool JexGateway::TakeOnwardPlace(Handshake& h) {
    if (!acceptedBy_) return true;
    std::string hop = platform::AsciiLower(h.address.Text());
    int bound = 0;
    const JexGatewayListener::OnwardRefusal refusal = acceptedBy_->TakeOnwardPlace(hop, bound);
    if (refusal == JexGatewayListener::OnwardRefusal::kNone) {
        h.placeOf = acceptedBy_;
        h.placeHop = std::move(hop);
        return true;
    }
    ++h.legsRefused;
    const std::string text =
        refusal == JexGatewayListener::OnwardRefusal::kPerHop
            ? "JexGatewayListener::MAXONWARDPERHOP, " + std::to_string(bound) +
                  " relayed connections wait on the next gateway at " + hop +
                  " already: no more are sent to it now"
            : "JexGatewayListener::MAXONWARDNOTANSWERING, " + std::to_string(bound) +
                  " relayed connections wait on next gateways that give no answer already: "
                  "no more are sent to " +
                  hop + " now";
    JexProtocol why;
    why.SetSuppress(1);
    why.SetExternalMessage(JexString(text.c_str()));
    why.ExcSet(kExternalMessage, HandshakeArgs());
    SetError(FAILURE, HandshakeArgs(), &why);
    return false;
}

int JexGateway::OpenOnwardLeg(Handshake& h) {
    // A leg opened after a redirect waits on another next gateway.
    h.ReleasePlace();
    h.legBy = kNoDeadline;
    const auto now = std::chrono::steady_clock::now();
    if (now >= h.onwardBy) {
        h.timedOut = true;
        return SetError(TIMEOUT, HandshakeArgs());
    }
    if (!TakeOnwardPlace(h)) return FAILURE;
    if (onwardLegTimeout > 0) h.legBy = now + std::chrono::seconds(onwardLegTimeout);
    if (legOpener_) return OpenLeg(1, routeEntry.address);
    // A next gateway that never answers the connection holds it no longer
    // than the step or the leg's own bound (nor than a read, when the node
    // bounds its reads).
    int seconds = static_cast<int>(
        std::chrono::ceil<std::chrono::seconds>(std::min(h.onwardBy, h.legBy) - now).count());
    if (readTimeout > 0) seconds = std::min(seconds, readTimeout);
    AttachTransport(1, std::make_unique<JexTransport>());
    transports_[1]->SetConnectTimeout(seconds);
    // A next hop that drops connection attempts holds the connect until
    // its bound: a caller that leaves meanwhile ends it, and the step, so
    // that the leg holds nothing of the node past its caller. The connect
    // itself waits on the caller's socket too, and ends as the caller
    // leaves; the watch looks at it while the next gateway's name is
    // looked up.
    JexNetIO* callerIo = transports_[0] ? transports_[0]->Endpoint() : nullptr;
    if (callerIo) transports_[1]->SetConnectWatch(callerIo->Handle());
    OnwardWatch watch(transports_[0].get(), *transports_[1], kNoDeadline);
    if (!watch.Start()) {
        transports_[1]->Abort();
        return SetError(FAILURE, HandshakeArgs());
    }
    const int connected = transports_[1]->Connect(routeEntry.address);
    if (watch.Stop() == OnwardWatch::kCallerGone ||
        (connected != 0 && CallerLeft(transports_[0].get()))) {
        h.callerGone = true;
        JexNetStats* leg = transports_[0]->Stats(1);
        return SetError(TRANSPORTERR, JexExcArgs(kHandshakeLabel, leg->caller, leg->callee));
    }
    if (connected != 0) {
        h.timedOut = std::chrono::steady_clock::now() >= h.onwardBy;
        return TRANSPORTERR;
    }
    SetError(OK, HandshakeArgs());
    return OK;
}

void JexGateway::OnwardTimeOutCause(const std::string& what, JexProtocol& why) {
    // The leg's own failure (a read or a connect cut off at the deadline)
    // is the cause of the time-out.
    std::unique_ptr<JexException> leg;
    {
        JexMutexLock hold(relayLock_);
        leg.reset(CopyChain());
    }
    JexString address;
    routeEntry.address.Format(address);
    why.SetSuppress(1);
    why.SetExternalMessage(
        JexString(("the next gateway at " + std::string(address.Text()) + " " + what).c_str()));
    why.ExcSet(kExternalMessage, HandshakeArgs(), leg.get());
}

void JexGateway::OnwardLegTimedOut() {
    JexProtocol why;
    OnwardTimeOutCause("gave no answer to CONNECT within the leg bound of " +
                           std::to_string(onwardLegTimeout) + " s: the next route is tried",
                       why);
    SetError(TIMEOUT, HandshakeArgs(), &why);
}

void JexGateway::OnwardLegFailed(Handshake& h) {
    if (h.legBy != kNoDeadline && std::chrono::steady_clock::now() >= h.legBy) OnwardLegTimedOut();
    // Why this leg failed is kept for the NOPATH the caller gets when no
    // route is left.
    KeepFailedLeg();
    ++h.legsFailed;
    SetItemText(h.answer['s'], state_name());
    SendAnswer(h, kProgress);
    ReleaseTransport(1);
    h.ReleasePlace();
    h.legBy = kNoDeadline;
    h.sideFailed[1] = 0;
    NextRoute(h);
    set_state(CONNMSG);
}

void JexGateway::OnwardTimedOut(Handshake& h) {
    JexProtocol why;
    OnwardTimeOutCause("gave no HIT within " + std::to_string(onwardTimeout) +
                           " s of the relay's first onward connect (" + std::to_string(h.progress) +
                           " PROGRESS records passed back)",
                       why);
    // The next gateway is given up on: its leg is reset, not closed with a
    // linger for a peer that may not read.
    if (transports_[1]) transports_[1]->Abort();
    ReleaseTransport(1);
    set_state(ERROR);
    SetError(TIMEOUT, HandshakeArgs(), &why);
    SetItemTime(h.answer['t']);
    SetItemText(h.answer['s'], state_name());
    SendAnswer(h, kReject);
}

int JexGateway::AwaitOnward(Deadline deadline, Deadline reportBy) {
    JexTransport* caller = transports_[0].get();
    JexTransport* next = transports_[1].get();
    const int callerFd = caller && caller->Endpoint() ? caller->Endpoint()->Handle() : -1;
    const int nextFd = next && next->Endpoint() ? next->Endpoint()->Handle() : -1;
    if (callerFd < 0 || nextFd < 0) return OK;  // the read alone decides
    bool ready = readers_[1].Buffered() > 0;    // the answer may be in already
    for (;;) {
        // Whatever woke the wait, an answer that is ready only at or after
        // the deadline is not taken: the caller is owed the time-out.
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            next->Abort();
            return SetError(TIMEOUT, JexExcArgs(Label()));
        }
        // Records held for the caller are written once their time is up,
        // however many more keep coming.
        auto holdLeft = std::chrono::steady_clock::duration::max();
        if (held_[0].records > 0) {
            holdLeft = held_[0].since + kProgressHold - std::chrono::steady_clock::now();
            if (holdLeft <= std::chrono::steady_clock::duration::zero()) {
                if (FlushHeld(0, reportBy) != OK) return TRANSPORTERR;
                continue;
            }
        }
        if (ready) return OK;
        // Rounded up: the wait never ends short of the deadline.
        const int64_t leftMs = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        int waitMs = deadline == kNoDeadline || leftMs > INT32_MAX ? -1 : static_cast<int>(leftMs);
        if (held_[0].records > 0) {
            const int holdMs =
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(holdLeft).count());
            if (waitMs < 0 || holdMs < waitMs) waitMs = holdMs;
        }
        // The caller's data is not watched (it waits for the answer), only
        // its end: a pending byte never wakes this wait.
        platform::DescriptorWait waits[2] = {{.fd = nextFd}, {.fd = callerFd, .endOnly = true}};
        const int n = platform::WaitReady(waits, waitMs);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return OK;
        if (waits[1].woke) {
            JexNetStats* leg = caller->Stats(1);
            return SetError(TRANSPORTERR, JexExcArgs(Label(), leg->caller, leg->callee));
        }
        ready = waits[0].woke;
    }
}

void JexGateway::RecvOnward(Handshake& h) {
    // While the next gateway thinks, the caller may give up: its close ends
    // the wait at once, and the handshake then ends both legs.
    const Deadline end = OnwardWaitEnd(h);
    const int waited = AwaitOnward(end, ReportBy(h));
    if (waited == TRANSPORTERR) {
        h.sideFailed[0] = 1;
        return;
    }
    if (waited != OK) {
        h.sideFailed[1] = 1;
        h.timedOut = std::chrono::steady_clock::now() >= h.onwardBy;
        return;
    }
    // The rest of a record may be slow to come: what is held goes first.
    if (!readers_[1].HoldsFrame(*transports_[1]) && FlushHeld(0, ReportBy(h)) != OK) {
        h.sideFailed[0] = 1;
        return;
    }
    const int rc = RecvOnwardRecord(h, end);
    if (h.sideFailed[0]) return;
    // An answer read at or after the step's deadline is not passed on,
    // however much of it came in time: the caller has the REJECT for the
    // time-out instead.
    if (std::chrono::steady_clock::now() >= h.onwardBy) {
        h.sideFailed[1] = 1;
        h.timedOut = true;
        if (rc == OK) SetError(TIMEOUT, HandshakeArgs());
        return;
    }
    // A reply that is not a complete record is the next gateway's
    // protocol error, not a failure of the link.
    if (rc != OK && rc != PROTOCOL) h.sideFailed[1] = 1;
    if (rc == PROTOCOL) h.onward.Clear();
}

int JexGateway::RecvOnwardRecord(Handshake& h, Deadline end) {
    // Its first bytes are in. A whole record is read unwatched; else the rest
    // may never come and the caller may go meanwhile, either of which the watch ends.
    JexFrameReader& reader = readers_[1];
    if (reader.FillReady(*transports_[1]) && reader.HoldsFrame()) return recv_record(1, h.onward);
    OnwardWatch watch(transports_[0].get(), *transports_[1], end);
    if (!watch.Start()) {
        transports_[1]->Abort();
        return SetError(FAILURE, HandshakeArgs());
    }
    const int rc = recv_record(1, h.onward);
    switch (watch.Stop()) {
        case OnwardWatch::kCallerGone: {
            h.sideFailed[0] = 1;
            JexNetStats* leg = transports_[0]->Stats(1);
            return SetError(TRANSPORTERR, JexExcArgs(kHandshakeLabel, leg->caller, leg->callee));
        }
        case OnwardWatch::kTimedOut:
            h.timedOut = std::chrono::steady_clock::now() >= h.onwardBy;
            return SetError(TIMEOUT, HandshakeArgs());
        default: return rc;
    }
}

void JexGateway::GconnHit(Handshake& h) {
    hop_count = static_cast<uint16_t>(ItemShort(h.request, 'h'));
    redirectCount = static_cast<uint16_t>(ItemShort(h.request, 'r'));
    // The path went out as the list holds it: parsed again only when not.
    const JexBuffer& sent = static_cast<const JexNetMsg&>(h.request)['P'];
    if (!path.WouldParseTo(sent.Data(), sent.Length())) path.Parse(ItemText(h.request, 'P'));
    TakeApplication(h.requested);
    // Held: the relay writes it with what came whole behind it, in one write.
    const Deadline answerBy = ReportBy(h);
    if (HoldRecord(0, h.onward) != OK) h.sideFailed[0] = 1;
    readers_[1].Narrow();  // the relayed connection waits with a small buffer
    // What the end of the relay reports is taken now: the records of the
    // handshake are not kept while the connection is relayed.
    JexExcArgs forwarded = RouteArgs(h.request, h.address);
    for (JexNetMsg* record : {&h.request, &h.answer, &h.onward}) record->Clear();
    h.receivedPath.Free();
    set_state(GATEWAY);
    // A connection relayed no longer waits on its next gateway.
    h.ReleasePlace();
    const int rc = relay(answerBy);
    SetLabel(kHandshakeLabel);
    if (rc != OK) {
        set_state(ERROR);
        return;
    }
    set_state(DONE);
    SetError(FORWARDED, std::move(forwarded));
}

void JexGateway::GconnRedirect(Handshake& h) {
    ReleaseTransport(1);
    const int count = redirectCount + 1;
    redirectCount = static_cast<uint16_t>(count);
    h.onward.Type(kProgress);
    if (count >= maxRedirects) {
        set_state(ERROR);
        SetError(TULIPS, HandshakeArgs());
        if (send_record(0, h.onward, ReportBy(h)) != OK) h.sideFailed[0] = 1;
        return;
    }
    if (send_record(0, h.onward, ReportBy(h)) != OK) h.sideFailed[0] = 1;
    redirected = 1;
    routeEntry.address.Parse(ItemText(h.onward, 'a'));
    routeEntry.address.Format(h.address);
    set_state(GCONNWAIT);
    h.legStatus = OpenOnwardLeg(h);
    h.sideFailed[1] = h.legStatus != OK;
}

int JexGateway::HandshakeGconn(Handshake& h) {
    if (h.sideFailed[0]) {
        JexNetMsg netfail;
        make_netfail(netfail, transports_[0].get());
        (void)send_record(1, netfail, ReportBy(h));
        set_state(ERROR);
        return OK;
    }
    if (h.sideFailed[1] && h.timedOut) {
        OnwardTimedOut(h);
        return OK;
    }
    if (h.sideFailed[1]) {
        OnwardLegFailed(h);
        return OK;
    }
    if (check_reply(h.onward) != OK || !jex_gateway::ReplyWithin(h.onward)) {
        (void)FlushHeld(0, ReportBy(h));  // what came before it is passed back
        set_state(ERROR);
        return Fail(PROTOCOL, HandshakeArgs());
    }
    dump_reply(h.onward);
    // The next gateway has answered: from here the onward bound alone holds.
    h.legBy = kNoDeadline;
    h.NoteAnswer();
    switch (h.onward.Type()) {
        case kHit: GconnHit(h); return OK;
        case kProgress: {
            ++h.progress;
            // Passed back with what follows it: each write wakes the caller
            // (and every node before it).
            const int rc = held_[0].frames.Length() < kMaxHeldBytes
                               ? HoldRecord(0, h.onward)
                               : send_record(0, h.onward, ReportBy(h));
            if (rc != OK) h.sideFailed[0] = 1;
            if (!h.sideFailed[0]) RecvOnward(h);
            return OK;
        }
        case kRedirect: GconnRedirect(h); return OK;
        case kReject: {
            if (send_record(0, h.onward, ReportBy(h)) != OK) h.sideFailed[0] = 1;
            set_state(ERROR);
            const std::unique_ptr<JexException> remote =
                RemoteChain(h.onward, "JexGateway::incoming_handshake/remote error");
            SetError(REJECTED, HandshakeArgs(), remote.get());
            return OK;
        }
        default:
            (void)FlushHeld(0, ReportBy(h));
            set_state(ERROR);
            return Fail(PROTOCOL, HandshakeArgs());
    }
}
