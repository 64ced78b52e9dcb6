// Gateway incoming handshake and onward connection: the answering side's route decision and relay.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "jexlink/core/JexTime.h"
#include "jexlink/core/JexWildcardMatch.h"
#include "jexlink/transport/JexCodeTable.h"
#include "jexlink/transport/JexNetIO.h"
#include "jexlink/transport/gateway/JexGateway.h"
#include "jexlink/transport/gateway/JexGatewayItems.h"
#include "jexlink/transport/routes/JexRouteMap.h"
#include "platform/base/Posix.h"
#include "platform/kernel/DeadlineWatch.h"

using jex_gateway::ItemShort;
using jex_gateway::ItemText;
using jex_gateway::SetItemShort;
using jex_gateway::SetItemText;
using jex_gateway::SetItemTime;

namespace {
using jex_gateway::HandshakeArgs;
using jex_gateway::kHandshakeLabel;

// The caller's texts that the handshake keeps or splits, within bounds.
bool ConnectWithin(const JexNetMsg& record) {
    for (int item : {'A', 'T', 'N', 'z', 'S', 'n', 'y', 'V'})
        if (!jex_gateway::TextWithin(record, item, jex_gateway::kMaxNameText)) return false;
    return jex_gateway::PathWithin(record, 'P');
}

// How often a wait on the next gateway looks whether the caller has gone.
constexpr auto kCallerCheck = std::chrono::milliseconds(500);
// The time a failure report to the caller may take once the onward
// deadline has passed: it is small, and the caller may be waiting for it.
constexpr auto kReportGrace = std::chrono::seconds(1);
// What the first read of the next gateway's answers takes at most.
constexpr int kAnswersReadAhead = 4096;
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

// Makes path the caller's path (its text) and then this node's entry, which
// is written in the field it takes: system, platform, the caller's leg.
void PathWithOwnEntry(JexFieldedString& path, const JexString& received, const JexString& systemId,
                      const JexString& platform, JexTransport* caller) {
    path.Parse(received);
    JexString& entry = path[path.Count()];
    entry = systemId;
    entry += "|";
    entry += platform;
    entry += "|";
    if (caller && caller->Endpoint()) {
        entry += caller->Stats(1)->caller;
        entry += "&";
        entry += caller->Stats(1)->callee;
    }
    entry += "|";
}

}  // namespace

// The working data of one handshake.
struct JexGateway::Handshake {
    int waitStatus;
    JexNetMsg request;       // the CONNECT as received, updated before it goes onward
    JexNetMsg answer;        // this node's reply
    JexNetMsg onward;        // the next gateway's reply
    JexString receivedPath;  // the caller's path text
    bool legInPath = false;  // path's last entry holds an onward leg (Gconnwait)
    JexFieldedString key{'/'};
    JexString requested;
    JexString address;  // routeEntry.address as the answers name it
    int entryTried = 0;
    int mapStatus = 0;
    int readStatus = 0;          // of the CONNECT
    int sideFailed[2] = {0, 0};  // a send or read on the side failed
    bool callerGone = false;     // the caller left while the onward connect ran
    int legStatus = 0;           // of the onward connect
    // The one deadline of the onward step, from the first onward connect
    // to the HIT passed back: nothing the next gateways send moves it.
    Deadline onwardBy = kNoDeadline;
    bool timedOut = false;  // a wait of the onward step ended at onwardBy
    int progress = 0;       // PROGRESS records of next gateways passed back
    // The leg bound of the leg in hand, until the next gateway's first
    // answer; kNoDeadline without one.
    Deadline legBy = kNoDeadline;
    // The place the step holds among those waiting on its next gateway.
    JexGatewayListener* placeOf = nullptr;
    std::string placeHop;
    // Legs that failed before their first answer, and those of them that
    // the listener's onward bounds refused: a NOPATH of such refusals alone
    // is held back from the caller a while.
    int legsFailed = 0;
    int legsRefused = 0;

    Handshake() = default;
    Handshake(const Handshake&) = delete;
    Handshake& operator=(const Handshake&) = delete;
    ~Handshake() { ReleasePlace(); }
    bool placeAnswered = false;  // the next gateway of the place has answered

    void ReleasePlace() {
        if (placeOf) placeOf->ReleaseOnwardPlace(placeHop);
        placeOf = nullptr;
        placeAnswered = false;
    }
    // The next gateway's first answer on this leg: it is one that answers.
    void NoteAnswer() {
        if (!placeOf || placeAnswered) return;
        placeAnswered = true;
        placeOf->OnwardAnswered(placeHop);
    }
};

int JexGateway::check_connect(const JexNetMsg& record) {
    for (int item : {'A', 't', 'T', 'N', 'h', 'H', 'R', 'P', 'z', 'p', 'r', 'S', 'n', 'y', 'V'})
        if (!record.HoldsData(item)) return PROTOCOL;
    return OK;
}

void JexGateway::SendAnswer(Handshake& h, int type) {
    h.answer.Type(type);
    LoadError(h.answer);
    char room[kAnswerRoom];
    if (send_record(0, h.answer, ReportBy(h), room) != OK) h.sideFailed[0] = 1;
}

void JexGateway::SendRefusal(Handshake& h) {
    h.answer.Type(kReject);
    LoadError(h.answer);
    // Every route was refused by the listener's onward bounds: the caller
    // would call straight back, so its REJECT, the bytes it would have had
    // now, is answered later by the listener, and the handshake ends at once.
    // Only an originating caller's: a relay that calls would keep its place
    // on this node meanwhile, which its calls to destinations that answer
    // need.
    if (hop_count <= 1 && h.legsRefused > 0 && h.legsRefused == h.legsFailed &&
        HoldReject(h.answer))
        return;
    char room[kAnswerRoom];
    if (send_record(0, h.answer, ReportBy(h), room) != OK) h.sideFailed[0] = 1;
}

JexGateway::Deadline JexGateway::ReportBy(const Handshake& h) {
    // Before the onward step the answers are the handshake's own, unbounded
    // here as before. Within it a write to the caller ends at its deadline
    // with a short grace: an answer read just before the deadline may begin
    // its write just after, and a write whose time is up as it begins would
    // reset a caller that still waits for its report.
    if (h.onwardBy == kNoDeadline) return kNoDeadline;
    return std::max(h.onwardBy, std::chrono::steady_clock::now() + kReportGrace);
}

JexGateway::Deadline JexGateway::OnwardWaitEnd(const Handshake& h) const {
    const Deadline step = std::min(h.onwardBy, h.legBy);
    if (readTimeout <= 0) return step;
    return std::min(step, std::chrono::steady_clock::now() + std::chrono::seconds(readTimeout));
}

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

void JexGateway::NextRoute(Handshake& h) { h.mapStatus = NextEntry(h.key); }

void JexGateway::FreeRecords(Handshake& h) {
    if (!acceptedBy_) return;
    struct Records {
        JexNetMsg kept[3];
    };
    std::unique_ptr<Records> records(new (std::nothrow) Records);
    if (!records) return;
    records->kept[0].Swap(h.request);
    records->kept[1].Swap(h.answer);
    records->kept[2].Swap(h.onward);
    try {
        std::shared_ptr<void> storage(std::move(records));
        (void)acceptedBy_->FreeLater(storage);  // else freed here
    } catch (const std::bad_alloc&) {
        // No room to hand them over: freed here.
    }
}

int JexGateway::incoming_handshake(int waitStatus) {
    SetLabel(kHandshakeLabel);
    OpenRouteMap();
    failedLegs_.clear();
    // On the stack: a kilobyte and more from the heap, for every
    // connection, costs the allocator more than the handshake's own work.
    Handshake handshake;
    Handshake* h = &handshake;
    h->waitStatus = waitStatus;
    application.ToLower();

    for (;;) {
        switch (state_) {
            case LWAIT: HandshakeLwait(*h); break;
            case LISTEN:
                if (HandshakeListen(*h) != OK) return ReleaseLegs(PROTOCOL);
                break;
            case CONNMSG: HandshakeConnmsg(*h); break;
            case CONNREPLY: HandshakeConnreply(*h); break;
            case GCONNWAIT: HandshakeGconnwait(*h); break;
            case GCONN:
                if (HandshakeGconn(*h) != OK) return ReleaseLegs(PROTOCOL);
                break;
            case RUN:
                activeSide = 0;
                acceptedHere = 1;
                SetError(OK, HandshakeArgs());
                FreeRecords(*h);
                return OK;
            case DONE:
                ReleaseTransport(0);
                ReleaseTransport(1);
                return Code();
            case ERROR:
                ReleaseTransport(0);
                ReleaseTransport(1);
                return RaiseCurrent();
            default: Fail(INCONSTATE, HandshakeArgs()); return ReleaseLegs(INCONSTATE);
        }
    }
}

int JexGateway::ReleaseLegs(int code) {
    // A handshake that failed keeps no connection: the caller's socket and
    // any onward one are closed at once, not when the gateway is destroyed.
    ReleaseTransport(0);
    ReleaseTransport(1);
    return code;
}

int JexGateway::HandshakeListen(Handshake& h) {
    if (h.readStatus != OK) set_state(ERROR);
    if (h.readStatus != OK || h.request.Type() != kConnect || check_connect(h.request) != OK ||
        !ConnectWithin(h.request)) {
        set_state(ERROR);
        return Fail(PROTOCOL, HandshakeArgs());
    }
    const JexNetMsg& r = h.request;
    hop_count = static_cast<uint16_t>(ItemShort(r, 'h') + 1);
    maxHops = static_cast<uint16_t>(ItemShort(r, 'H'));
    maxRedirects = static_cast<uint16_t>(ItemShort(r, 'R'));
    priority = static_cast<uint16_t>(ItemShort(r, 'p'));
    redirectCount = static_cast<uint16_t>(ItemShort(r, 'r'));
    peerVersion.Parse(jex_gateway::ItemChars(r, 'V'));
    srcAcids.Parse(jex_gateway::ItemChars(r, 'S'));
    srcNodes.Parse(jex_gateway::ItemChars(r, 'n'));
    dstAcids.Parse(jex_gateway::ItemChars(r, 'T'));
    dstNodes.Parse(jex_gateway::ItemChars(r, 'N'));
    // Texts held without a NUL (ConnectWithin), copied once.
    h.requested.SetBytes(r['A'].Data(), r['A'].Length());
    h.requested.ToLower();
    h.receivedPath.SetBytes(r['P'].Data(), r['P'].Length());
    stats_.caller = jex_gateway::ItemChars(r, 'y');
    stats_.caller += "|";
    stats_.caller += jex_gateway::ItemChars(r, 'z');

    h.key.Clear();
    h.key[0] = jex_gateway::ItemChars(r, 'T');
    h.key[1] = jex_gateway::ItemChars(r, 'N');
    h.key[2] = h.requested;
    h.key.TextInto(stats_.callee);

    if (TraceFlags() & kTraceConnect)
        std::fprintf(stderr,
                     "JexGateway::incoming_handshake CONNECT\n\tGateway-Source:      %s/%s\n"
                     "\tGateway-Destination: %s/%s\n\tGateway-Application: %s\n"
                     "\tGateway-Whoami:      %s/%s/%s\n",
                     ItemText(r, 'S').Text(), ItemText(r, 'n').Text(), ItemText(r, 'T').Text(),
                     ItemText(r, 'N').Text(), ItemText(r, 'A').Text(), ownAcids.Text().Text(),
                     ownNodes.Text().Text(), application.Text());
    NextRoute(h);
    set_state(CONNMSG);
    return OK;
}

void JexGateway::HandshakeConnmsg(Handshake& h) {
    PathWithOwnEntry(path, h.receivedPath, systemId, platform, transports_[0].get());
    h.legInPath = false;
    h.answer.Clear();
    h.answer.MakeRoomFor({'t', 'h', 'P', 'z', 'r', 's', 'y', 'V', 'a'});
    SetItemTime(h.answer['t']);
    SetItemShort(h.answer['h'], hop_count);
    SetItemText(h.answer['P'], path);
    SetItemText(h.answer['z'], platform);
    SetItemShort(h.answer['r'], redirectCount);
    SetItemText(h.answer['s'], state_name());
    SetItemText(h.answer['y'], systemId);
    SetItemText(h.answer['V'], version);

    if (jex_versions_differ(version.Field(0), peerVersion.Field(0))) {
        set_state(ERROR);
        SetError(BADVERSION, JexExcArgs(kHandshakeLabel, peerVersion.Text(), version.Text()));
        SendAnswer(h, kReject);
        return;
    }
    set_state(CONNREPLY);
}

void JexGateway::HandshakeConnreply(Handshake& h) {
    // Formatted once for the answers, the errors and the onward place.
    routeEntry.address.Format(h.address);
    // The item is there on every pass, empty when the look-up found nothing:
    // every answer after the look-up names the address it was made with.
    jex_gateway::SetItemChars(h.answer['a'], h.address.Text());
    SetItemText(h.answer['s'], state_name());

    if (routeEntry.flags.FindChar('X') >= 0) {
        NextRoute(h);
        return;
    }
    if (h.mapStatus == OK && routeEntry.flags.FindChar('F') >= 0) {
        set_state(DONE);
        SetError(REDIRECTED, RouteArgs(h.request, h.address));
        SendAnswer(h, kRedirect);
        return;
    }
    if (!h.entryTried && jex_lists_match(ownAcids, dstAcids) &&
        jex_lists_match(ownNodes, dstNodes) &&
        JexWildcardMatch(application.LowerCopy(), h.requested.LowerCopy())) {
        TakeApplication(h.requested);
        set_state(RUN);
        SetError(OK, HandshakeArgs());
        SetItemText(h.answer['T'], dstAcids);
        SetItemText(h.answer['N'], dstNodes);
        SetItemText(h.answer['a'], JexString("(None)"));
        SetItemShort(h.answer['p'], priority);
        SendAnswer(h, kHit);
        return;
    }
    if (h.mapStatus != OK) {
        path_failure(h.entryTried, h.key);
        set_state(ERROR);
        SendRefusal(h);
        return;
    }
    h.entryTried = 1;
    if (routeEntry.flags.FindChar('R') >= 0 && transports_[0]) {
        JexString called;
        transports_[0]->GetAttr(JexTransport::kCalled, called);
        if (routeEntry.address == JexNetAddr(called, '/')) {
            set_state(DONE);
            SetError(REDIRECTED, RouteArgs(h.request, h.address));
            SendAnswer(h, kRedirect);
            return;
        }
    }
    if (routeEntry.flags.FindChar('L') >= 0) {
        NextRoute(h);
        return;
    }
    if (hop_count >= maxHops) {
        set_state(ERROR);
        SetError(WEEDS, HandshakeArgs());
        SendAnswer(h, kReject);
        return;
    }
    SetItemText(h.answer['a'], h.address);
    // The onward step starts here, with the caller told where it goes.
    if (h.onwardBy == kNoDeadline)
        h.onwardBy = std::chrono::steady_clock::now() + std::chrono::seconds(onwardTimeout);
    SetError(FORWARDED, RouteArgs(h.request, h.address));
    // Held, to go out with what the connect brings (its PROGRESS or its
    // error): the caller has both records in one write, no later than the
    // second would have come.
    h.answer.Type(kProgress);
    if (HoldRecord(0, h.answer, true) != OK) h.sideFailed[0] = 1;
    h.legStatus = OpenOnwardLeg(h);
    h.sideFailed[1] = h.legStatus != OK;
    set_state(GCONNWAIT);
}

void JexGateway::HandshakeGconnwait(Handshake& h) {
    // The caller left during the connect: nobody is owed an answer, and no
    // other route is tried for it.
    if (h.callerGone) {
        set_state(ERROR);
        return;
    }
    SetItemTime(h.answer['t']);
    SetItemText(h.answer['s'], state_name());
    // A connect that ended at or after the deadline is not used: the
    // caller has the REJECT for the time-out, not a PROGRESS.
    if (h.legStatus == OK && std::chrono::steady_clock::now() >= h.onwardBy) {
        h.timedOut = true;
        SetError(TIMEOUT, HandshakeArgs());
    }
    if (h.timedOut) {
        OnwardTimedOut(h);
        return;
    }
    if (h.legStatus != OK) {
        OnwardLegFailed(h);
        return;
    }
    // The connect set this same success: the PROGRESS carries it.
    SetError(OK, HandshakeArgs());
    // After a redirect the path holds the leg given up on: made again.
    if (h.legInPath)
        PathWithOwnEntry(path, h.receivedPath, systemId, platform, transports_[0].get());
    h.legInPath = true;
    JexNetStats* leg = transports_[1]->Stats(1);
    JexString& last = path[path.Count() - 1];
    last += leg->caller;
    last += "&";
    last += leg->callee;
    SetItemText(h.answer['P'], path);
    h.answer.Type(kProgress);
    if (HoldRecord(0, h.answer, true) != OK) h.sideFailed[0] = 1;

    SetItemShort(h.request['h'], hop_count);
    SetItemShort(h.request['r'], redirectCount);
    SetItemText(h.request['P'], path);
    char room[kAnswerRoom];  // as large as a CONNECT of a few hops
    if (send_record(1, h.request, OnwardWaitEnd(h), room) != OK) {
        h.sideFailed[1] = 1;
        h.timedOut = std::chrono::steady_clock::now() >= h.onwardBy;
    }
    // The next gateway's answers (its own PROGRESS records and those it
    // passes back) often come several at once: they are read together.
    readers_[1].Widen(kAnswersReadAhead);
    if (!h.sideFailed[1]) RecvOnward(h);
    set_state(GCONN);
}

int JexGateway::FirstRecordWait() const {
    if (firstRecordTimeout <= 0) return readTimeout;
    if (readTimeout <= 0) return firstRecordTimeout;
    return readTimeout < firstRecordTimeout ? readTimeout : firstRecordTimeout;
}

void JexGateway::HandshakeLwait(Handshake& h) {
    if (h.waitStatus != OK) {
        set_state(ERROR);
        return;
    }
    const int wait = FirstRecordWait();
    const Deadline bound =
        wait > 0 ? std::chrono::steady_clock::now() + std::chrono::seconds(wait) : kNoDeadline;
    const Deadline by = std::min(bound, stepDeadline_);
    // A caller that sends nothing in time is told before it is dropped; one
    // stopped inside its record is dropped at the bound.
    if (AwaitFirstRecord(by) == TIMEOUT) {
        FirstRecordTimedOut(h, stepDeadline_ < bound);
        return;
    }
    h.readStatus = RecvRecordBy(0, h.request, by);
    set_state(LISTEN);
}

void JexGateway::FirstRecordTimedOut(Handshake& h, bool ofStep) {
    JexProtocol why;
    why.SetSuppress(1);
    const std::string text = ofStep ? std::string("no CONNECT came within the step's deadline")
                                    : "no CONNECT came within the first-record bound of " +
                                          std::to_string(FirstRecordWait()) + " s";
    why.SetExternalMessage(JexString(text.c_str()));
    why.ExcSet(kExternalMessage, HandshakeArgs());
    set_state(ERROR);
    SetError(TIMEOUT, HandshakeArgs(), &why);
    // The caller's path is not known: the REJECT names this node alone, as
    // the refusal of a node at its cap does.
    NodeReject(h.answer, LWAIT);
    // Small, on a connection that has carried nothing: it fits unless the
    // caller's connection is gone, and the write is bounded all the same.
    if (send_record(0, h.answer, std::chrono::steady_clock::now() + kReportGrace) != OK)
        SetError(TIMEOUT, HandshakeArgs(), &why);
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
