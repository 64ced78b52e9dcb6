// Gateway incoming handshake: the answering side's route decision, up to its onward step.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "jexlink/core/JexTime.h"
#include "jexlink/core/JexWildcardMatch.h"
#include "jexlink/transport/JexCodeTable.h"
#include "jexlink/transport/JexNetIO.h"
#include "jexlink/transport/gateway/JexGateway.h"
#include "jexlink/transport/gateway/JexGatewayHandshake.h"
#include "jexlink/transport/gateway/JexGatewayItems.h"
#include "jexlink/transport/routes/JexRouteMap.h"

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

// The time a failure report to the caller may take once the onward
// deadline has passed: it is small, and the caller may be waiting for it.
constexpr auto kReportGrace = std::chrono::seconds(1);
// What the first read of the next gateway's answers takes at most.
constexpr int kAnswersReadAhead = 4096;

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
        if (SendHit(h.answer) != OK) h.sideFailed[0] = 1;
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
