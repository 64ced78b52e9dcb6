// The gateway beneath every session: attributes, limits, states, transports, records and trace.
#include "jexlink/transport/gateway/JexGateway.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jexlink/core/JexAttribute.h"
#include "jexlink/core/JexEnvironment.h"
#include "jexlink/core/JexPlatform.h"
#include "jexlink/core/JexTime.h"
#include "jexlink/core/JexTraceSwitch.h"
#include "jexlink/transport/JexCodeTable.h"
#include "jexlink/transport/gateway/JexGatewayFrame.h"
#include "jexlink/transport/gateway/JexGatewayItems.h"
#include "jexlink/transport/gateway/JexGatewayRelay.h"
#include "jexlink/transport/routes/JexRouteMap.h"
#include "platform/kernel/DeadlineWatch.h"

#define JEX_TEXT_CLASS JexGateway
const JexTextRow JexGateway::kTextTable[] = JEX_TEXT_TABLE(JEXGATEWAY_TEXTS);
#undef JEX_TEXT_CLASS

using jex_gateway::ItemShort;
using jex_gateway::ItemText;
using jex_gateway::SetItemShort;
using jex_gateway::SetItemText;
using jex_gateway::SetItemTime;

namespace {

std::atomic<int> trace_flags{0};

// Bounds the write of one record, from its first byte to its last, by a
// number of seconds (none for 0) and by a deadline (none for kNoDeadline),
// whichever ends first: past it the transport is aborted, which ends a
// write that waits for room because the peer stopped reading, drops the
// part of the record still unsent (no linger waits on that peer) and
// resets the peer. One deadline covers the whole record, however many
// partial writes it takes. Armed on the process's deadline watch as a
// bounded read is: the write itself makes no call more, and the watch
// thread wakes only for a deadline earlier than those it waits for.
class WriteBound {
public:
    WriteBound(JexTransport& transport, int seconds, JexGateway::Deadline deadline)
        : transport_(&transport) {
        const auto now = std::chrono::steady_clock::now();
        if (seconds > 0) deadline = std::min(deadline, now + std::chrono::seconds(seconds));
        if (deadline == JexGateway::kNoDeadline) return;
        if (deadline <= now) {
            passed_ = true;
            return;
        }
        ticket_ = platform::DeadlineWatch::Arm(&Ring, this, deadline - now);
        unarmed_ = ticket_ == 0;
    }
    ~WriteBound() {
        if (ticket_ != 0) platform::DeadlineWatch::Disarm(ticket_);
    }
    WriteBound(const WriteBound&) = delete;
    WriteBound& operator=(const WriteBound&) = delete;

    // True when a bound was asked for and the watch thread could not start.
    bool Unarmed() const { return unarmed_; }
    // True when the deadline had passed before the write began.
    bool Passed() const { return passed_; }
    // Disarms the bound: true when it ran out first (the transport is closed).
    bool RanOut() {
        if (ticket_ != 0) platform::DeadlineWatch::Disarm(ticket_);
        ticket_ = 0;
        return fired_;
    }

private:
    static void Ring(void* self) {
        auto* bound = static_cast<WriteBound*>(self);
        bound->fired_ = true;
        bound->transport_->Abort();
    }

    JexTransport* transport_;
    uint64_t ticket_ = 0;
    bool unarmed_ = false;
    bool passed_ = false;
    std::atomic<bool> fired_{false};
};

constexpr const char* kDefaultRouteMap =
    "\\Program Files\\Ferrand\\JEXlink\\data\\jex_route_map.dat";

using K = JexAttrKind;
// Numbers with a name but no value give BADATTR as unknown ones do.
constexpr JexAttrRow kAttributes[] = {
    {JexGateway::ACID, "ACID", K::kText, false},
    {JexGateway::APPLICATION, "APPLICATION", K::kText, true},
    {JexGateway::DST_ACID, "DST_ACID", K::kText, true},
    {JexGateway::DST_NODE, "DST_NODE", K::kText, true},
    {JexGateway::DST_PLATFORM, "DST_PLATFORM", K::kText, true},
    {JexGateway::HOP_COUNT, "HOP_COUNT", K::kInt, true},
    {JexGateway::LEARNING, "LEARNING", K::kNone, true},
    {JexGateway::MAX_HOP_COUNT, "MAX_HOP_COUNT", K::kInt, true},
    {JexGateway::MAX_REDIRECT_COUNT, "MAX_REDIRECT_COUNT", K::kInt, true},
    {JexGateway::NODE, "NODE", K::kText, false},
    {JexGateway::PATH, "PATH", K::kText, true},
    {JexGateway::PLATFORM_ID, "PLATFORM_ID", K::kNone, true},
    {JexGateway::PRIORITY, "PRIORITY", K::kInt, true},
    {JexGateway::RAISE_TIMEOUT, "RAISE_TIMEOUT", K::kInt, true},
    {JexGateway::READ_TIMEOUT, "READ_TIMEOUT", K::kInt, true},
    {JexGateway::REDIRECT_COUNT, "REDIRECT_COUNT", K::kNone, true},
    {JexGateway::ROUTE_MAP, "ROUTE_MAP", K::kText, false},
    {JexGateway::SRC_ACID, "SRC_ACID", K::kText, true},
    {JexGateway::SRC_NODE, "SRC_NODE", K::kText, true},
    {JexGateway::SRC_PLATFORM, "SRC_PLATFORM", K::kText, true},
    {JexGateway::STATE, "STATE", K::kBoth, true},
    {JexGateway::SYSTEM_ID, "SYSTEM_ID", K::kNone, true},
    {JexGateway::VERSION, "VERSION", K::kNone, true},
};
constexpr JexAttrCodes kAttrCodes{JexGateway::BADATTR, JexGateway::ATTRNOTINT,
                                  JexGateway::ATTRNOTSTRING, JexGateway::ATTRREADONLY};

// Field 1 of a path entry split at '|'; empty when there is none.
JexString PlatformOfEntry(JexFieldedString& path, int index) {
    if (path.Count() == 0) return JexString();
    JexFieldedString entry(path.Field(index), '|');
    return entry.Count() > 1 ? entry.Field(1) : JexString();
}

}  // namespace

int JexGateway::AddTraceLetters(const char* letters) {
    static constexpr JexTraceLetter kLetters[] = {
        {'c', kTraceConnect},
        {'d', kTraceData},
        {'h', kTraceHandshake},
        {'p', kTracePacket},
        {'s', kTraceState},
        {'t', kTraceTransport},
        {'*', kTraceConnect | kTraceData | kTraceHandshake | kTracePacket | kTraceState |
                  kTraceTransport},
    };
    const int bits = JexTraceBits(letters, kLetters);
    trace_flags.fetch_or(bits);
    return bits;
}

int JexGateway::TraceFlags() { return trace_flags.load(); }

namespace {

// The gateway's settings from the environment, read once per process.
struct GatewaySettings {
    std::string trace;         // JEXGATEWAY_TRACE
    bool routeMapSet = false;  // JEXGATEWAY_ROUTEMAP is set
    std::string routeMap;      // ... to this
    bool systemIdSet = false;  // JEXGATEWAY_SYSTEMID is set
    std::string systemId;      // ... to this
};

GatewaySettings ReadGatewaySettings() {
    GatewaySettings settings;
    if (const char* trace = std::getenv("JEXGATEWAY_TRACE")) settings.trace = trace;
    if (const char* map = std::getenv("JEXGATEWAY_ROUTEMAP")) {
        settings.routeMapSet = true;
        settings.routeMap = map;
    }
    if (const char* id = std::getenv("JEXGATEWAY_SYSTEMID")) {
        settings.systemIdSet = true;
        settings.systemId = id;
    }
    return settings;
}

// What every gateway of the process names its platform and version by,
// and the node it takes until told its own: the platform's fields do not
// change while the process runs. Made once and shared, never written.
struct ProcessNames {
    ProcessNames() { platform = JexPlatform::CurrentText(node); }
    JexString node;
    JexString platform;
    const JexFieldedString version{"2.32 Exp", ' '};
};

const ProcessNames& Names() {
    // Never freed: gateways on other threads read them until the end.
    static const ProcessNames* const names = new ProcessNames;
    return *names;
}

}  // namespace

JexGateway::JexGateway()
    : JexProtocol(kTextTable, "JexGateway"),
      stats_("JexGateway", this, &JexNetStats::DisplaySwitch),
      version(Names().version),
      platform(Names().platform) {
    PushHandler(ownHandler_, this, &inconsistency_handler, this);
    const GatewaySettings& settings =
        JexEnvironmentSettings<GatewaySettings, &ReadGatewaySettings>();
    AddTraceLetters(settings.trace.c_str());
    routeMapFile = settings.routeMapSet ? settings.routeMap.c_str() : kDefaultRouteMap;
    systemId = settings.systemIdSet ? settings.systemId.c_str() : "<None>";
    ownAcids.Parse(systemId);
    ownNodes.Parse(Names().node);
}

JexGateway::~JexGateway() {
    ReleaseTransport(0);
    ReleaseTransport(1);
    PopHandler(ownHandler_);
    routeMap.reset();
}

void JexGateway::AttachTransport(int side, std::unique_ptr<JexTransport> transport) {
    side &= 1;
    ReleaseTransport(side);
    transports_[side] = std::move(transport);  // its reader was reset with the release
    if (!transports_[side]) return;
    JexTransport* attached = transports_[side].get();
    // The end of data is raised too, so that it reaches the transport
    // handler and becomes this gateway's error like any other failure.
    attached->SetAttr(JexTransport::kRaiseEnd, 1);
    handlers_[side].emplace();
    PushHandler(*handlers_[side], attached, &transport_handler, this);
}

void JexGateway::ReleaseTransport(int side) {
    side &= 1;
    if (side == 0 && answerWatch_ != 0) SendAnswerNow();
    readers_[side].Reset();
    held_[side] = Held{};
    receiveSpare_.Free();
    if (handlers_[side]) {
        PopHandler(*handlers_[side]);
        handlers_[side].reset();
    }
    transports_[side].reset();
}

const char* JexGateway::attribute_name(int attribute) {
    return JexAttrName(kAttributes, attribute, "Unknown attribute");
}

std::span<const JexAttrRow> JexGateway::AttributeRows() { return kAttributes; }

JexString JexGateway::state_name(int state) {
    switch (state) {
        case CONN: return "CONN";
        case CONNMSG: return "CONNMSG";
        case CONNREPLY: return "CONNREPLY";
        case CONNWAIT: return "CONNWAIT";
        case DONE: return "DONE";
        case ERROR: return "ERROR";
        case FINDPATH: return "FINDPATH";
        case FINISH: return "FINISH";
        case GATEWAY: return "GATEWAY";
        case GCONN: return "GCONN";
        case GCONNWAIT: return "GCONNWAIT";
        case IDLE: return "IDLE";
        case LISTEN: return "LISTEN";
        case LWAIT: return "LWAIT";
        case RUN: return "RUN";
        default: return "*Invalid State*";
    }
}

const char* JexGateway::msg_name(int type) {
    switch (type) {
        case kConnect: return "CONNECT";
        case kData: return "DATA";
        case kFinish: return "FINISH";
        case kHit: return "HIT";
        case kReject: return "REJECT";
        case kLearn: return "LEARN";
        case kProgress: return "PROGRESS";
        case kQuery: return "QUERY";
        case kResponse: return "RESPONSE";
        case kNetFail: return "NETFAIL";
        case kRedirect: return "REDIRECT";
        default: return "*Invalid Message*";
    }
}

void JexGateway::set_state(int state) {
    const int old = state_;
    state_ = state;
    if (TraceFlags() & kTraceState)
        std::fprintf(stderr, "\nJexGateway State Transition: %s - %s => %s\n", Label(),
                     state_name(old).Text(), state_name(state).Text());
}

int JexGateway::SetError(int code, const JexExcArgs& args, JexException* cause) {
    JexMutexLock hold(relayLock_);
    return ExcSet(code, args, cause);
}

int JexGateway::SetError(int code, JexExcArgs&& args, JexException* cause) {
    JexMutexLock hold(relayLock_);
    return ExcSet(code, std::move(args), cause);
}

int JexGateway::AttrFail(int code, int attribute, const JexString* value) {
    return Fail(code, JexAttrFailure(kAttributes, "Unknown attribute", Label(), attribute, value));
}

int JexGateway::GetAttr(Attribute attribute, int& value) {
    SetLabel("JexGateway::GetAttr(Attribute, int)");
    const int code = JexAttrCheck(kAttributes, attribute, K::kInt, JexAttrAccess::kGet, kAttrCodes);
    if (code != OK) return AttrFail(code, attribute, nullptr);
    switch (attribute) {
        case HOP_COUNT: value = hop_count; break;
        case MAX_HOP_COUNT: value = maxHops; break;
        case MAX_REDIRECT_COUNT: value = maxRedirects; break;
        case PRIORITY: value = priority; break;
        case RAISE_TIMEOUT: value = raiseTimeout; break;
        case READ_TIMEOUT: value = readTimeout; break;
        case STATE: value = state_; break;
        default: break;
    }
    return OK;
}

int JexGateway::GetAttr(Attribute attribute, JexString& value) {
    SetLabel("JexGateway::GetAttr(Attribute, JexString &)");
    const int code =
        JexAttrCheck(kAttributes, attribute, K::kText, JexAttrAccess::kGet, kAttrCodes);
    if (code != OK) return AttrFail(code, attribute, nullptr);
    switch (attribute) {
        case ACID: value = ownAcids.Text(); break;
        case APPLICATION:
            value = application;
            value.SetCaseSensitive(application.CaseSensitive());
            break;
        case DST_ACID: value = dstAcids.Text(); break;
        case DST_NODE: value = dstNodes.Text(); break;
        case DST_PLATFORM: value = PlatformOfEntry(path, path.Count() - 1); break;
        case NODE: value = ownNodes.Text(); break;
        case PATH: value = path.Text(); break;
        case ROUTE_MAP:
            value = routeMapFile;
            value.SetCaseSensitive(routeMapFile.CaseSensitive());
            break;
        case SRC_ACID: value = srcAcids.Text(); break;
        case SRC_NODE: value = srcNodes.Text(); break;
        case SRC_PLATFORM: value = PlatformOfEntry(path, 0); break;
        case STATE: value = state_name(); break;
        default: break;
    }
    return OK;
}

int JexGateway::SetAttr(Attribute attribute, const JexString& value) {
    SetLabel("JexGateway::SetAttr(Attribute, const JexString &)");
    // MAX_REDIRECT_COUNT is not set by text, not even to say it is not one.
    const int code =
        attribute == MAX_REDIRECT_COUNT
            ? BADATTR
            : JexAttrCheck(kAttributes, attribute, K::kText, JexAttrAccess::kSet, kAttrCodes);
    if (code != OK) return AttrFail(code, attribute, &value);
    if (state_ != IDLE) {
        return Fail(WRONGSTATE, JexExcArgs(Label()));
    }
    if (attribute == ACID) ownAcids.Parse(value);
    if (attribute == NODE) ownNodes.Parse(value);
    if (attribute == ROUTE_MAP) {
        routeMapFile = value;
        routeMapFile.SetCaseSensitive(value.CaseSensitive());
    }
    return OK;
}

int JexGateway::check_reply(const JexNetMsg& record) {
    for (int item : {'t', 'h', 'a', 'P', 'r', '/', 'y', 'V'}) {
        // A refusal made before any route was looked at (a version the
        // node does not speak, a destination without a route) names no
        // address; its reason still reaches the caller.
        if (item == 'a' && record.Type() == kReject) continue;
        if (!record.HoldsData(item)) return PROTOCOL;
    }
    return OK;
}

int JexGateway::CheckRecord(const JexNetMsg& record) {
    if (record.Corrupt()) return PROTOCOL;
    switch (record.Type()) {
        case kConnect:
            // Texts that may be empty ('T', 'N', 'P', 'S', 'n') travel as
            // absent items; the rest must be there.
            if (!record.HoldsData('A')) return PROTOCOL;
            for (int item : {'t', 'h', 'H', 'R', 'z', 'p', 'r', 'y', 'V'})
                if (!record.HoldsData(item)) return PROTOCOL;
            return OK;
        case kData: return record.Present(kData) ? OK : PROTOCOL;
        case kHit:
        case kReject:
        case kProgress:
        case kRedirect: return check_reply(record);
        case kLearn:
            for (int item : {'t', 'z', 'y', 'V'})
                if (!record.HoldsData(item)) return PROTOCOL;
            return OK;
        case kNetFail:
            for (int item : {'t', 'h', 'z', 's', 'y', 'V', '/'})
                if (!record.HoldsData(item)) return PROTOCOL;
            return OK;
        default: return OK;
    }
}

void JexGateway::trace_record(const JexNetMsg& record, const char* direction) {
    const int bit = record.Type() == kData ? kTraceData : kTraceHandshake;
    const int flags = TraceFlags();
    if (!(flags & bit)) return;
    std::fprintf(stderr, "\n%s: %s, %s %s\n", Label(), state_name().Text(), direction,
                 msg_name(record.Type()));
    if (flags & kTracePacket) record.Dump(stderr);
}

template <class Write>
int JexGateway::SendFrame(int side, int64_t size, Write write, Deadline deadline, int records) {
    JexTransport* t = transports_[side].get();
    if (!t) return SetError(WRONGSTATE, JexExcArgs(Label()));
    JexMutexLock hold(sendLock_[side]);
    WriteBound bound(*t, readTimeout, std::min(deadline, stepDeadline_));
    if (bound.Unarmed()) {
        // Without the watch thread the write could not be bounded: the
        // connection is ended rather than left to a peer that may never read.
        t->Disconnect();
        return SetError(FAILURE, JexExcArgs(Label()));
    }
    if (bound.Passed()) {
        // The time is up before the write: the connection ends as it would
        // at the bound.
        t->Abort();
        return SetError(TIMEOUT, JexExcArgs(Label()));
    }
    const int rc = write(*t);
    if (bound.RanOut()) return SetError(TIMEOUT, JexExcArgs(Label()));
    if (rc == kJexFrameTooBig)
        return SetError(FAILURE, JexExcArgs(Label(), static_cast<int>(size)));
    if (rc != 0) return TransportFailed(*t);
    JexMutexLock counting(relayLock_);  // both relay threads count here
    stats_.Increment(JexNetStats::kBytesSent, static_cast<uint32_t>(size));
    stats_.Increment(JexNetStats::kMessagesSent, static_cast<uint32_t>(records));
    return OK;
}

int JexGateway::Relaying::SendFramed(JexGateway& g, int side, const JexBuffer& bytes,
                                     int64_t size) {
    return g.SendFrame(
        side & 1, size,
        [&bytes](JexTransport& t) {
            return t.PutData(bytes.Data(), bytes.Length(), 0) == 0 ? kJexFrameOk
                                                                   : kJexFrameTransportError;
        },
        kNoDeadline);
}

int JexGateway::send_record(int side, const JexNetMsg& record, Deadline deadline,
                            std::span<char> room) {
    side &= 1;
    const bool answerHeld = side == 0 && answerWatch_ != 0;
    if (answerHeld) StopAnswerWatch();  // what it holds goes in front
    // A DATA record of its payload alone travels raw: 'd' and the payload.
    if (record.Type() == kData && record[kData].Data() && record.ItemCount() == 1) {
        const JexBuffer* pieces[1] = {&record[kData]};
        return SendData(side, pieces, 1, &record, false, deadline);
    }
    if (held_[side].records > 0) {
        const int before = held_[side].frames.Length();
        const int rc = HoldRecord(side, record);
        if (rc == OK) return FlushHeld(side, deadline);
        // The answer held goes all the same (nothing else would send it
        // now), without what the failed record left behind it; one lost
        // with the storage ends the connection, whose caller waits for it.
        Held& held = held_[side];
        if (answerHeld && held.records > 0 && held.frames.Length() >= before) {
            held.frames.SetLength(before);
            WriteHeldAnswer();
        } else if (answerHeld && transports_[side]) {
            transports_[side]->Abort();
        }
        return rc;
    }
    trace_record(record, side ? "Sending(1)" : "Sending(0)");
    // A record read on one side and passed on as it came (a relay's, a
    // next gateway's answer) goes out as the bytes it came in.
    if (record.HoldsWireForm())
        return record.WriteWireForm([&](const JexBuffer& body) {
            return SendFrame(
                side, body.Length(), [&body](JexTransport& t) { return jex_write_frame(t, body); },
                deadline);
        });
    JexBuffer encoded;
    if (record.Encode(encoded, room.data(), static_cast<int>(room.size())) != JexNetMsg::kEncoded)
        return SetError(FAILURE, JexExcArgs(Label(), msg_name(record.Type())));
    return SendFrame(
        side, encoded.Length(), [&encoded](JexTransport& t) { return jex_write_frame(t, encoded); },
        deadline);
}

namespace {

// The storage held records are encoded in is made with room for this many
// bytes more (a handshake's answers), and grows again when less than half
// of that is left.
constexpr int kHeldRoom = 2048;
// Held bodies are encoded behind room for a short frame head.
constexpr int kShortHead = 3;

// Puts the frame head in front of the n bytes of body that lie behind the
// room for a short head at `at`; false when no memory could be had for a
// long head (frames then without storage).
bool PlaceHead(JexBuffer& frames, int at, int n) {
    char head[8];
    const int used = JexFrameHead(head, n);
    if (!frames.SetLengthForOverwrite(at + used + n)) return false;
    if (used != kShortHead)
        std::memmove(frames.Data() + at + used, frames.Data() + at + kShortHead,
                     static_cast<size_t>(n));
    std::memcpy(frames.Data() + at, head, static_cast<size_t>(used));
    return true;
}

}  // namespace

int JexGateway::HoldRecord(int side, const JexNetMsg& record, bool withError) {
    side &= 1;
    if (side == 0 && answerWatch_ != 0) SendAnswerNow();  // the watch bounds that alone
    // A traced record is shown as it goes, with its error loaded; so is one
    // whose error cannot be encoded from where it lies (a record with items
    // at the error's slots, or one that Encode refuses).
    const auto holdLoaded = [&] {
        JexNetMsg loaded(record);
        loaded.Type(record.Type());
        LoadError(loaded);
        return HoldRecord(side, loaded);
    };
    if (withError && (TraceFlags() & kTraceHandshake)) return holdLoaded();
    Held& held = held_[side];
    const int at = held.frames.Length();
    // The record is encoded where its frame goes, behind room for a short
    // head: the storage is made once with room for a handshake's answers.
    if (held.frames.AllocatedLength() - at < kHeldRoom / 2) {
        if (!held.frames.SetLengthForOverwrite(at + kHeldRoom)) {
            held = Held{};
            return SetError(FAILURE, JexExcArgs(Label(), msg_name(record.Type())));
        }
        held.frames.SetLength(at);
    }
    int n = 0;
    int rc = JexNetMsg::kEncoded;
    if (withError) {
        {
            JexMutexLock hold(relayLock_);
            rc = AppendWithError(record, held.frames, kShortHead);
        }
        if (rc == JexNetMsg::kRefused) return holdLoaded();
        n = held.frames.Length() - at - kShortHead;
    } else {
        trace_record(record, side ? "Sending(1)" : "Sending(0)");
        char* const room = held.frames.Data() + at + kShortHead;
        JexBuffer encoded;
        rc = record.Encode(encoded, room, held.frames.AllocatedLength() - at - kShortHead);
        n = encoded.Length();
        // A record too long for the room is copied in from storage of its
        // own (the room moves as the storage grows).
        if (rc == JexNetMsg::kEncoded && encoded.Data() != room && n <= kJexMaxFrameLength) {
            if (!held.frames.SetLengthForOverwrite(at + kShortHead + n)) rc = JexNetMsg::kNoMemory;
            if (rc == JexNetMsg::kEncoded)
                std::memcpy(held.frames.Data() + at + kShortHead, encoded.Data(),
                            static_cast<size_t>(n));
        }
    }
    if (rc == JexNetMsg::kEncoded && n > kJexMaxFrameLength) {
        held.frames.SetLength(at);
        rc = JexNetMsg::kRefused;
    }
    if (rc != JexNetMsg::kEncoded || !PlaceHead(held.frames, at, n)) {
        // Storage that could not grow took the records held before with it.
        if (!held.frames.Data()) held = Held{};
        return SetError(FAILURE, JexExcArgs(Label(), msg_name(record.Type())));
    }
    if (held.records++ == 0) held.since = std::chrono::steady_clock::now();
    held.bytes += n;
    return OK;
}

int JexGateway::FlushHeld(int side, Deadline deadline) {
    side &= 1;
    if (side == 0 && answerWatch_ != 0) StopAnswerWatch();
    Held& held = held_[side];
    if (held.records == 0) return OK;
    const int rc = SendFrame(
        side, held.bytes,
        [&held](JexTransport& t) {
            return t.PutData(held.frames.Data(), held.frames.Length(), 0) == 0
                       ? kJexFrameOk
                       : kJexFrameTransportError;
        },
        deadline, held.records);
    ClearHeld(held);
    return rc;
}

void JexGateway::ClearHeld(Held& held) {
    // Past the handshake nothing more is held: the storage goes, rather
    // than stay with an idle connection. Before, it stays for the next
    // records held (ReleaseTransport frees it).
    if (state_ == RUN) {
        held = Held{};
        return;
    }
    held.frames.SetLength(0);
    held.records = 0;
    held.bytes = 0;
}

int JexGateway::SendData(int side, const JexBuffer& payload, const JexNetMsg* record) {
    const JexBuffer* pieces[1] = {&payload};
    return SendData(side, pieces, 1, record);
}

int JexGateway::SendData(int side, const JexBuffer* const* pieces, int count,
                         const JexNetMsg* record, bool more, Deadline deadline) {
    side &= 1;
    if (side == 0 && answerWatch_ != 0) StopAnswerWatch();
    int64_t length = 0;
    for (int i = 0; i < count; ++i) length += pieces[i]->Length();
    if (TraceFlags() & kTraceData) {
        if (record) {
            trace_record(*record, side ? "Sending(1)" : "Sending(0)");
        } else {
            JexNetMsg traced(kData);
            traced[kData].SetLength(0);
            for (int i = 0; i < count; ++i) traced[kData] += *pieces[i];
            trace_record(traced, side ? "Sending(1)" : "Sending(0)");
        }
    }
    const char mark = static_cast<char>(JexNetMsg::kRawMark);
    Held& held = held_[side];
    if (held.records == 0)
        return SendFrame(
            side, length + 1,
            [&](JexTransport& t) { return jex_write_frame(t, &mark, 1, pieces, count, more); },
            deadline);
    // The records held for the side go in front of it, in the same write.
    const int rc = SendFrame(
        side, held.bytes + length + 1,
        [&](JexTransport& t) {
            return jex_write_frame(t, &mark, 1, pieces, count, more, &held.frames);
        },
        deadline, held.records + 1);
    ClearHeld(held);
    return rc;
}

int JexGateway::recv_record(int side, JexNetMsg& record, JexBuffer* lead) {
    int length = 0;
    char first = 0;
    const int rc = RecvHead(side, length, first);
    return rc != OK ? rc : RecvRest(side, record, length, first, lead);
}

int JexGateway::RecvHead(int side, int& length, char& first) {
    side &= 1;
    if (side == 0 && answerWatch_ != 0) SendAnswerNow();  // before any wait
    JexTransport* t = transports_[side].get();
    if (!t) return SetErrorHere(WRONGSTATE);
    JexFrameReader::Source source{&readers_[side], t};
    JexBuffer tooBig;
    length = 0;
    first = 0;
    int rc = JexReadFrameHead(&JexFrameReader::Source::Read, &source, tooBig, length);
    if (rc == kJexFrameOk && length > 0) rc = readers_[side].Peek(*t, first);
    if (rc == TRANSPORTERR) return TransportFailed(*t);
    if (rc != 0) return SetErrorHere(rc, &tooBig);
    return OK;
}

int JexGateway::SetErrorHere(int code, const JexBuffer* arg) {
    return SetError(code, JexExcArgs(Label(), arg));
}

int JexGateway::RecvRest(int side, JexNetMsg& record, int length, char first, JexBuffer* lead) {
    side &= 1;
    if (lead) lead->Free();
    JexTransport* t = transports_[side].get();
    if (!t) return SetError(WRONGSTATE, JexExcArgs(Label()));
    JexFrameReader::Source source{&readers_[side], t};
    const JexFrameSource read = &JexFrameReader::Source::Read;
    int rc = OK;
    if (first == JexNetMsg::kRawMark) {
        // A raw DATA record: its payload is read straight into the record's
        // DATA item, whose storage is used again.
        (void)read(&source, &first, 1);  // the byte is buffered already
        JexBuffer payload;
        payload.Swap(record[kData]);
        record.Clear();
        record.Type(kData);
        int rest = length - 1;
        if (lead && rest > 0) {
            // The type byte, then the head of the first item unless the
            // byte is the raw mark: the item's bytes start the payload.
            char bytes[5];
            const int n = rest >= 5 ? 5 : 1;
            rc = read(&source, bytes, 1);
            if (rc == OK && n == 5 && bytes[0] != JexNetMsg::kRawMark)
                rc = read(&source, bytes + 1, 4);
            if (rc != OK) return TransportFailed(*t);
            const int taken = bytes[0] == JexNetMsg::kRawMark ? 1 : n;
            JexBuffer head(bytes, taken);
            lead->Swap(head);  // lead was freed above
            rest -= taken;
        }
        rc = JexReadFrameBody(read, &source, rest, payload, length);
        if (rc == TRANSPORTERR) return TransportFailed(*t);
        if (rc != 0) return SetError(rc, JexExcArgs(Label(), payload));
        record[kData].Swap(payload);
    } else {
        JexBuffer frame;
        rc = JexReadFrameBody(read, &source, length, frame, length);
        if (rc == TRANSPORTERR) return TransportFailed(*t);
        if (rc != 0) return SetError(rc, JexExcArgs(Label(), frame));
        // The items keep their bytes in the frame's storage.
        record.DecodeInPlace(frame);
        if (record.Corrupt()) return SetError(CORRUPTMSG, JexExcArgs(Label()));
    }
    {
        JexMutexLock counting(relayLock_);  // both relay threads count here
        stats_.Increment(JexNetStats::kBytesReceived, static_cast<uint32_t>(length));
        stats_.Increment(JexNetStats::kMessagesReceived, 1);
    }
    trace_record(record, side ? "Received(1)" : "Received(0)");
    if (CheckRecord(record) != OK)
        return SetError(PROTOCOL, JexExcArgs(Label(), msg_name(record.Type())));
    return OK;
}

int JexGateway::TransportFailed(JexTransport& t) {
    JexMutexLock hold(relayLock_);
    if (Code() == TRANSPORTERR) return TRANSPORTERR;  // the transport handler set it
    JexString calling;
    JexString called;
    const int saved = t.Suppress();
    t.SetSuppress(1);
    t.GetAttr(JexTransport::kCalling, calling);
    t.GetAttr(JexTransport::kCalled, called);
    t.SetSuppress(saved);
    return ExcSet(TRANSPORTERR, JexExcArgs(Label(), calling, called));
}

void JexGateway::make_netfail(JexNetMsg& record, JexTransport* failed) {
    record.Clear();
    record.Type(kNetFail);
    SetItemTime(record['t']);
    SetItemShort(record['h'], hop_count);
    if (failed && failed->Endpoint()) SetItemText(record['a'], failed->Stats(1)->callee);
    SetItemText(record['P'], path);
    SetItemText(record['z'], platform);
    SetItemText(record['s'], state_name());
    SetItemText(record['y'], systemId);
    SetItemText(record['V'], version);
    JexMutexLock hold(relayLock_);
    LoadException(record);
}

void JexGateway::dump_reply(const JexNetMsg& record) {
    if (!(TraceFlags() & kTraceConnect)) return;
    std::fprintf(stderr, "\n%s %s:\n", Label(), msg_name(record.Type()));
    std::fprintf(stderr, "\tDate:            %s\n", ItemText(record, 't').Text());
    std::fprintf(stderr, "\tHop Count:       %d\n", ItemShort(record, 'h'));
    std::fprintf(stderr, "\tRedirect Count:  %d\n", ItemShort(record, 'r'));
    std::fprintf(stderr, "\tState:           %s\n", ItemText(record, 's').Text());
    JexString status;
    DescribeMsg(status, record);
    JexFieldedString lines(status, '\n');
    for (int i = 0; i < lines.Count(); ++i)
        std::fprintf(stderr, i == 0 ? "\tStatus:\t\t %s\n" : "\t\t\t %s\n", lines.Field(i).Text());
    std::fprintf(stderr, "\tSystem ID:       %s\n", ItemText(record, 'y').Text());
    std::fprintf(stderr, "\tPlatform ID:     %s\n", ItemText(record, 'z').Text());
    std::fprintf(stderr, "\tVersion:         %s\n", ItemText(record, 'V').Text());
    std::fprintf(stderr, "\tNetwork Address: %s\n", ItemText(record, 'a').Text());
    JexFieldedString entries(ItemText(record, 'P'), '\n');
    for (int i = 0; i < entries.Count(); ++i)
        std::fprintf(stderr, i == 0 ? "\tPath:\t%s\n" : "\t\t%s\n", entries.Field(i).Text());
}

int JexGateway::inconsistency_handler(JexException* raised, void*) {
    if (raised->Code() != INCONSTATE) return 1;
    std::fprintf(stderr, "%s\n", raised->Describe(1).Text());
    std::abort();
}
