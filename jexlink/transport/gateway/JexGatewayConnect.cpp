// Gateway outgoing connection: the route map lookup, CONNECT and the answers of the far gateway.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>

#include "jexlink/core/JexTime.h"
#include "jexlink/transport/gateway/JexGateway.h"
#include "jexlink/transport/gateway/JexGatewayItems.h"
#include "jexlink/transport/routes/JexRouteMap.h"

using jex_gateway::ItemShort;
using jex_gateway::ItemText;
using jex_gateway::SetItemShort;
using jex_gateway::SetItemText;
using jex_gateway::SetItemTime;

// Opens leg `side` (indexed as side & 1) to `address`. If a leg opener is set, its transport is
// used and a null one is TRANSPORTERR. Otherwise a fresh transport connects under a time-out.
// TIMEOUT here means the connect's deadline had already passed, and Connect then stops trying
// entries.
int JexGateway::OpenLeg(int side, const JexNetAddr& address) {
    if (legOpener_) {
        JexTransport* made = legOpener_(address, legOpenerContext_);
        if (!made) return SetError(TRANSPORTERR, JexExcArgs(Label()));
        AttachTransport(side, std::unique_ptr<JexTransport>(made));
    } else {
        // A far host that never answers the connection is bounded like a
        // read, and within Connect by what is left of the connect's time.
        int seconds = readTimeout;
        if (connectDeadline_ != kNoDeadline) {
            const auto left = connectDeadline_ - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
                return SetError(TIMEOUT, JexExcArgs(Label()));
            // Rounded up, so 0.2 s left becomes 1 rather than 0. With readTimeout 10 and 2.3 s
            // left, seconds becomes 3; a readTimeout of 0 or less is replaced by the remainder
            // outright.
            const auto whole = std::chrono::ceil<std::chrono::seconds>(left).count();
            if (seconds <= 0 || whole < seconds) seconds = static_cast<int>(whole);
        }
        AttachTransport(side, std::make_unique<JexTransport>());
        transports_[side & 1]->SetConnectTimeout(seconds);
        // Any failure of the connection is reported as TRANSPORTERR, which Connect treats as a
        // failed leg and moves on to the next route map entry.
        if (transports_[side & 1]->Connect(address) != 0) return TRANSPORTERR;
    }
    SetError(OK, JexExcArgs(Label()));
    return OK;
}

// The exception is unloaded from the record and the chain copied under the same hold of
// relayLock_, so the copy is of exactly what was unloaded; the caller owns it.
std::unique_ptr<JexException> JexGateway::RemoteChain(const JexNetMsg& record, const char* where) {
    JexMutexLock hold(relayLock_);
    UnloadException(record, where);
    return std::unique_ptr<JexException>(CopyChain());
}

// Keeps a copy of the current error chain as one cause for a later NOPATH, at most kMaxFailedLegs
// of them; further legs are not kept.
void JexGateway::KeepFailedLeg() {
    if (failedLegs_.size() >= kMaxFailedLegs) return;
    std::unique_ptr<JexException> leg;
    {
        JexMutexLock hold(relayLock_);
        leg.reset(CopyChain());
    }
    try {
        if (leg) failedLegs_.push_back(std::move(leg));
    } catch (const std::bad_alloc&) {
        // Without room the NOPATH goes without this cause.
    }
}

int JexGateway::RaiseCurrent() {
    // Read before Raise, so the caller gets back the code of the error being raised.
    const int code = Code();
    Raise();
    return code;
}

// Picks the error for a route search that ended. No map object counts as OPENFAIL and gives
// NOROUTEMAP. NOENTRY after at least one leg was tried gives NOPATH, with each kept leg as a
// cause. NOENTRY with none tried gives NOROUTEMAPENTRY. Any other status gives NOROUTEMAPENTRY
// with the map as cause.
int JexGateway::path_failure(int tried, const JexFieldedString& key) {
    const int status = routeMap ? routeMap->Code() : JexRouteMap::OPENFAIL;
    const JexExcArgs args(Label(), key.Text(), ownAcids.Text(), ownNodes.Text(), application);
    if (status == JexRouteMap::NOENTRY && tried) {
        // Where it tried and why each failed, in the order tried.
        SetError(NOPATH, args);
        for (const auto& leg : failedLegs_) AppendCause(*leg);
        return NOPATH;
    }
    if (status == JexRouteMap::NOENTRY) return SetError(NOROUTEMAPENTRY, args);
    if (status == JexRouteMap::OPENFAIL)
        return SetError(NOROUTEMAP, JexExcArgs(Label()), routeMap ? &*routeMap : nullptr);
    return SetError(NOROUTEMAPENTRY, args, routeMap ? &*routeMap : nullptr);
}

// Builds the CONNECT from this gateway's fields; it needs leg 1 already attached, since its stats
// go into 'P'.
JexNetMsg JexGateway::ConnectRequest() {
    JexNetMsg request(kConnect);
    SetItemText(request['A'], application);
    SetItemTime(request['t']);
    SetItemText(request['T'], dstAcids);
    SetItemText(request['N'], dstNodes);
    request['h'].SetLength(1);
    request['h'][0] = 0;
    SetItemShort(request['H'], maxHops);
    SetItemShort(request['R'], maxRedirects);
    JexNetStats* leg = transports_[1]->Stats(1);
    JexString entry = stats_.caller;
    entry += "||";
    entry += leg->caller;
    entry += "&";
    entry += leg->callee;
    // 'P' reads caller||legcaller&legcallee, e.g. "cli/cnode|plat||x&y": four '|' fields with an
    // empty incoming leg, as the first gateway in a path has none.
    SetItemText(request['P'], entry);
    SetItemText(request['z'], platform);
    SetItemShort(request['p'], priority);
    SetItemShort(request['r'], redirectCount);
    SetItemText(request['S'], srcAcids);
    SetItemText(request['n'], srcNodes);
    SetItemText(request['y'], systemId);
    SetItemText(request['V'], version);
    return request;
}

// Replaces the error text with the bound's length, which bound it was, and how many PROGRESS
// answers came before it ran out.
void JexGateway::ConnectTimedOut() {
    ExcSetText(
        "JexGateway::TIMEOUT, No HIT came within the connect's bound of %1$d seconds "
        "(%2$s); the far end sent %3$d PROGRESS answers meanwhile",
        JexExcArgs(
            Label(), connectBound_.seconds,
            connectBound_.ofStep ? "what was left of the step's deadline" : "the read time-out",
            progressCount_));
}

// Reads one answer to the CONNECT and sets the next state. A non-OK return comes only from Fail,
// and Connect returns it at once. A read failure other than PROTOCOL returns OK with state ERROR,
// so Connect's ERROR case aborts the leg and raises.
int JexGateway::TakeConnectReply(JexNetMsg& reply, int& legStatus) {
    // Every answer, however many PROGRESS answers come first, by the one
    // deadline of the connect.
    const int rc =
        RecvRecordBy(1, reply, connectDeadline_ != kNoDeadline ? connectDeadline_ : DeadlineOf(0));
    if (rc != OK && rc != PROTOCOL) {
        set_state(ERROR);
        return OK;
    }
    // A reply that fails check_reply or ReplyWithin is handled as a protocol error, the same as
    // PROTOCOL from the read.
    if (rc == PROTOCOL || check_reply(reply) != OK || !jex_gateway::ReplyWithin(reply)) {
        set_state(ERROR);
        return Fail(PROTOCOL, JexExcArgs(Label()));
    }
    dump_reply(reply);
    switch (reply.Type()) {
        case kHit: set_state(RUN); break;
        case kProgress:
            // Read and dropped: it only says that gateways further on work.
            ++progressCount_;
            // Staying in CONN reads the next answer, still under the same connect deadline.
            set_state(CONN);
            break;
        case kRedirect: {
            ReleaseTransport(1);
            // Counted from this end too, so a peer that keeps
            // answering with a low count cannot redirect forever.
            const int count = std::max(ItemShort(reply, 'r'), int{redirectCount}) + 1;
            // Clamped so the uint16_t field cannot wrap.
            redirectCount = static_cast<uint16_t>(std::min(count, 0xFFFF));
            if (count >= maxRedirects) {
                set_state(ERROR);
                SetError(TULIPS, JexExcArgs(Label()));
                break;
            }
            redirected = 1;
            set_state(CONNWAIT);
            routeEntry.address.Parse(ItemText(reply, 'a'));
            // The new leg's result is judged in the CONNWAIT case, exactly as a leg from the route
            // map is.
            legStatus = OpenLeg(1, routeEntry.address);
            break;
        }
        case kReject: {
            set_state(ERROR);
            const std::unique_ptr<JexException> remote =
                RemoteChain(reply, "JexGateway::Connect/remote error");
            // The far system's id and its own error chain become the cause of REMOTEFAIL.
            SetError(REMOTEFAIL, JexExcArgs(Label(), ItemText(reply, 'y')), remote.get());
            ReleaseTransport(1);
            break;
        }
        default:
            ReleaseTransport(1);
            set_state(ERROR);
            return Fail(PROTOCOL, JexExcArgs(Label()));
    }
    return OK;
}

void JexGateway::OpenRouteMap() {
    // Each Connect starts from a freshly opened map, so entry lookup begins again at the top.
    routeMap.reset();
    routeMap.emplace(routeMapFile);
    routeMap->SetSuppress(1);
}

int JexGateway::NextEntry(const JexFieldedString& key) {
    // A new entry is a new route, not a redirect.
    redirected = 0;
    return routeMap->GetEntry(key, routeEntry);
}

void JexGateway::TakeApplication(const JexString& name) {
    application = name;
    application.SetCaseSensitive(name.CaseSensitive());
}

void JexGateway::NameSystem() {
    // E.g. ownAcids "cli" and ownNodes "cnode" give "cli/cnode"; only the first field of each is
    // used.
    systemId = ownAcids.Field(0);
    systemId += "/";
    systemId += ownNodes.Field(0);
}

// Stores the destination, builds the lookup key (e.g. "srv/snode/echo", keeping the application's
// case sensitivity), sets this end's identity and stats, and clears the failed legs so that NOPATH
// lists only this connect's causes.
JexFieldedString JexGateway::StartConnect(const JexFieldedString& dstAcidList,
                                          const JexFieldedString& dstNodeList,
                                          const JexString& applicationName) {
    dstAcids = dstAcidList;
    dstNodes = dstNodeList;
    TakeApplication(applicationName);
    OpenRouteMap();

    JexFieldedString key('/');
    key[0] = dstAcids.Text();
    key[1] = dstNodes.Text();
    key[2] = application;
    key[2].SetCaseSensitive(application.CaseSensitive());

    NameSystem();
    srcAcids = ownAcids;
    srcNodes = ownNodes;
    stats_.caller = systemId;
    stats_.caller += "|";
    stats_.caller += platform;
    stats_.callee = key.Text();
    failedLegs_.clear();
    return key;
}

// Takes from the HIT the hop count, the path as far as it is known, and the far system's id.
void JexGateway::TakeHit(const JexNetMsg& hit) {
    hop_count = static_cast<uint16_t>(ItemShort(hit, 'h'));
    path.Parse(ItemText(hit, 'P'));
    stats_.callee = ItemText(hit, 'y');
}

void JexGateway::SendConnectRequest() {
    JexNetMsg request = ConnectRequest();
    // CONN is set before the write, so a failed write's ERROR overrides it.
    set_state(CONN);
    if (send_record(1, request, connectDeadline_) != OK) set_state(ERROR);
}

// State machine run from IDLE only: IDLE, then FINDPATH (next entry), CONNWAIT (open leg), CONN
// (answers), then RUN on a HIT, or ERROR, which aborts leg 1 and raises.
int JexGateway::Connect(const JexFieldedString& dstAcidList, const JexFieldedString& dstNodeList,
                        const JexString& applicationName) {
    SetLabel("JexGateway::Connect");
    if (state_ != IDLE) {
        return Fail(WRONGSTATE, JexExcArgs(Label()));
    }
    const JexFieldedString key = StartConnect(dstAcidList, dstNodeList, applicationName);
    // One deadline for the whole connect: the legs tried, the CONNECT's
    // write and every answer up to the HIT.
    const auto start = std::chrono::steady_clock::now();
    connectDeadline_ = DeadlineOf(0);
    // Which bound that is, and how long, for the text of a time-out.
    connectBound_.ofStep = stepDeadline_ != kNoDeadline && connectDeadline_ == stepDeadline_;
    connectBound_.seconds = readTimeout;
    if (connectBound_.ofStep) {
        const auto left = std::chrono::ceil<std::chrono::seconds>(connectDeadline_ - start);
        connectBound_.seconds = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    progressCount_ = 0;
    // Clears connectDeadline_ on every return, so reads after Connect use their own bounds, not
    // this connect's.
    struct Ended {
        Deadline& deadline;
        ~Ended() { deadline = kNoDeadline; }
    } ended{connectDeadline_};
    int tried = 0;
    int legStatus = OK;
    int mapStatus = OK;
    JexNetMsg reply;
    for (;;) {
        switch (state_) {
            case IDLE:
                set_state(FINDPATH);
                mapStatus = NextEntry(key);
                break;
            case FINDPATH:
                if (mapStatus != OK) {
                    path_failure(tried, key);
                    set_state(ERROR);
                    break;
                }
                // Entries whose flags hold 'X' are skipped without a leg being opened.
                if (routeEntry.flags.FindChar('X') >= 0) {
                    set_state(FINDPATH);
                    mapStatus = NextEntry(key);
                    break;
                }
                // After this, running out of entries is reported as NOPATH rather than
                // NOROUTEMAPENTRY.
                tried = 1;
                set_state(CONNWAIT);
                legStatus = OpenLeg(1, routeEntry.address);
                break;
            case CONNWAIT:
                // Later entries are not tried: the deadline they would share has passed.
                if (legStatus == TIMEOUT) {
                    set_state(ERROR);  // the connect's time is spent
                    break;
                }
                if (legStatus != OK) {
                    KeepFailedLeg();
                    set_state(FINDPATH);
                    mapStatus = NextEntry(key);
                    break;
                }
                SendConnectRequest();
                break;
            case CONN:
                if (const int rc = TakeConnectReply(reply, legStatus); rc != OK) return rc;
                break;
            case RUN:
                // The path and the far id come from the HIT left in `reply` by the CONN case.
                TakeHit(reply);
                activeSide = 1;
                return OK;
            case ERROR:
                AbortTransport(1);
                // Only a TIMEOUT gets the text naming the bound and the PROGRESS count.
                if (Code() == TIMEOUT) ConnectTimedOut();
                return RaiseCurrent();
            default: return Fail(INCONSTATE, JexExcArgs(Label()));
        }
    }
}
