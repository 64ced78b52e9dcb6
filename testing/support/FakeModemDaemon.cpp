// A fake modem daemon for tests: it keeps the daemon contract of jexlink/modem/README.md,
// scriptable per call.
#include "testing/support/FakeModemDaemon.h"

#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "jexlink/core/JexFieldedString.h"
#include "jexlink/core/JexNetMsg.h"
#include "jexlink/modem/JexModemServDb.h"
#include "jexlink/transport/JexNetAddr.h"
#include "platform/PlatformState.h"

namespace tavro::testing {

// The state of one call being relayed: the originator's and the server's boxes, the server
// reservation held for the call, and the two refs the daemon handed out. Frames are routed by
// their DST_REF through these refs.
struct FakeModemDaemon::Connection {
    std::unique_ptr<JexIpc> originator;
    std::unique_ptr<JexIpc> server;
    std::unique_ptr<JexModemServDb> serverDb;
    // A frame whose DST_REF equals this ref is sent to the originator. The request forwarded to
    // the server carries it as SRC_REF.
    int originatorRef = 0;
    int serverRef = 0;
    FakeModemCall call;
    // Set at the first DR or DC, so that the server is unreserved only once.
    bool ended = false;
    bool drFromOriginator = false;  // DRs relayed, for a DR met by a DR
    bool drFromServer = false;
};

namespace {

int Field(const JexTp2Frame& frame, int id) {
    int value = 0;
    // A missing attribute reads as 0.
    return frame.GetAttr(id, value) == 0 ? value : 0;
}

std::string Bytes(const JexBufferBase& b) {
    // A buffer with no data gives an empty string.
    return b.Data() ? std::string(b.Data(), static_cast<size_t>(b.Length())) : std::string();
}

std::string TextAttr(const JexTp2Frame& frame, int id) {
    JexBuffer value;
    frame.GetAttr(id, value);
    return Bytes(value);
}

bool Send(JexIpc& box, JexTp2Frame& frame) {
    const JexBuffer wire = frame.Encode();
    // True only when the box accepted the whole encoded frame.
    return box.PutMsg(wire, 0) == 0;
}

// A datagram larger than the library takes, written past the box's own
// limit straight to the socket.
void SendOversize(const std::string& boxName) {
    const std::string path = (platform::StateSubdir("commbox") / boxName).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Leaves room for the terminating NUL, which the memcpy below copies.
    if (path.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // The send buffer is raised because it bounds the size of the datagram a Unix datagram socket
    // can send.
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    const std::string bytes(JexIpc::kMaxMessage + 1, 'x');
    // Any failure of the send is ignored.
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
           sizeof address);
    close(fd);
}

void Pause(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// kill reports EPERM for a process that exists but may not be signalled, so that process counts as
// living. Only pid > 0 is tried, because 0 and negative values address process groups.
bool Living(int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Removes the record of the line `name` that a dead process left (a daemon
// killed before it removed its lines), as a starting daemon does: Find of
// the name, then Remove in the same object. A living process's record
// stays, and the registration then fails on it.
void RemoveDeadRecord(const std::string& name) {
    JexModemLineDb db;
    // With no record, Register below goes ahead unhindered.
    if (db.Find(name.c_str()) != JexModemLineDb::OK) return;
    JexString found;
    int32_t pid = 0;
    if (db.GetAttr(JexModemLineDb::LINE_NAME, found) != 0 ||
        db.GetAttr(JexModemLineDb::LINE_PID, pid) != 0)
        return;
    // The record is removed only when its name matches, ignoring case, and its pid is neither this
    // process nor a living one.
    if (strcasecmp(found.Text(), name.c_str()) != 0 || pid == getpid() || Living(pid)) return;
    if (db.Remove() != 0)
        std::fprintf(stderr, "fake modem daemon: line %s: the record of dead process %d: %s\n",
                     name.c_str(), static_cast<int>(pid), db.FormattedText(1).Text());
}

}  // namespace

// By default there is one line, "line1", of type "pots" at speed 9600, with an empty commbox, so
// it names the daemon's own box.
FakeModemDaemon::FakeModemDaemon()
    : FakeModemDaemon(std::vector<Line>{Line{"line1", "pots", "", 9600}}) {}

FakeModemDaemon::FakeModemDaemon(std::vector<Line> lines) : lines_(std::move(lines)) {}

FakeModemDaemon::~FakeModemDaemon() { Stop(); }

bool FakeModemDaemon::Setup() {
    box_ = std::make_unique<JexIpc>();
    if (box_->Code() != 0) {
        std::fprintf(stderr, "fake modem daemon: no box: %s\n", box_->FormattedText(1).Text());
        return false;
    }
    boxName_ = box_->Name().Text();
    for (const Line& line : lines_) {
        // Clears a stale record first, so that Register does not fail on a line left by a killed
        // daemon.
        RemoveDeadRecord(line.name);
        auto db = std::make_unique<JexModemLineDb>();
        if (db->Register(line.name.c_str(), static_cast<int32_t>(getpid())) != 0) {
            std::fprintf(stderr, "fake modem daemon: line %s: Register: %s\n", line.name.c_str(),
                         db->Describe(1).Text());
            return false;
        }
        db->SetAttr(JexModemLineDb::STATE, JexModemLineDb::kIdle);
        db->SetAttr(JexModemLineDb::ALLOWED_MODE, JexModemLineDb::kBoth);
        db->SetAttr(JexModemLineDb::CURRENT_MODE, 1);
        db->SetAttr(JexModemLineDb::MAXIMUM_LINK_COUNT, 4);
        db->SetAttr(JexModemLineDb::SPEED, line.speed);
        db->SetAttr(JexModemLineDb::NODE, "fakenode");
        db->SetAttr(JexModemLineDb::LINE_TYPE, line.type.c_str());
        // An empty commbox points the line at the daemon's own box, where callers' CRs then
        // arrive. A non-empty one sends them elsewhere.
        db->SetAttr(JexModemLineDb::COMMBOX,
                    line.commbox.empty() ? boxName_.c_str() : line.commbox.c_str());
        db->Update();
        if (db->Code() != 0) {
            std::fprintf(stderr, "fake modem daemon: line %s: %s\n", line.name.c_str(),
                         db->FormattedText(1).Text());
            return false;
        }
        // The records are held until Stop clears them.
        registered_.push_back(std::move(db));
    }
    return true;
}

bool FakeModemDaemon::Start() {
    if (!Setup()) return false;
    // Start runs Loop on a thread of its own. Serve runs Loop on the caller's thread.
    thread_ = std::thread([this] { Loop(); });
    return true;
}

bool FakeModemDaemon::Serve() {
    if (!Setup()) return false;
    Loop();
    return true;
}

void FakeModemDaemon::Stop() {
    // stop_ is set before the wake-up message, so the loop sees it as soon as its read returns.
    stop_ = true;
    // Wakes the loop's read at once.
    if (!boxName_.empty()) {
        JexIpc self(boxName_.c_str());
        // Handle skips an empty message, and Loop sees stop_ right after the read in any case.
        self.PutMsg(JexBuffer(), 0);
    }
    // The thread is joined before the state is cleared, so the loop no longer touches the
    // connections or the box.
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.clear();
    registered_.clear();
    box_.reset();
}

void FakeModemDaemon::CloseBox() {
    std::lock_guard<std::mutex> lock(mutex_);
    // CloseBox only sets a flag. The loop resets the box on its own thread between reads, so no
    // read runs on a box that is being destroyed.
    closeRequested_ = true;
}

void FakeModemDaemon::Script(std::vector<FakeModemCall> calls) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each CR takes the front call. A CR that comes once the script is used up gets a default
    // FakeModemCall.
    script_ = std::move(calls);
}

std::vector<FakeModemSeen> FakeModemDaemon::Seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

std::vector<int> FakeModemDaemon::Beats() const { return Heartbeats(false); }

std::vector<int> FakeModemDaemon::Echoes() const { return Heartbeats(true); }

std::vector<int> FakeModemDaemon::Heartbeats(bool echoes) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> numbers;
    // A heartbeat is a DT whose net message has type 'H'. Beats are those sent by the server side,
    // echoes those sent by the originator.
    for (const FakeModemSeen& s : seen_)
        if (s.code == JexTp2Frame::kDT && s.messageType == 'H' && s.fromOriginator == echoes)
            numbers.push_back(s.tpduNr);
    return numbers;
}

int FakeModemDaemon::NextRef() {
    // Refs count up to 0xff00 and then wrap to 0x100. Example: after 0xff00 comes 0x100, then
    // 0x101.
    nextRef_ = nextRef_ >= 0xff00 ? 0x100 : nextRef_ + 1;
    return nextRef_;
}

void FakeModemDaemon::Loop() {
    JexBuffer wire;
    while (!stop_) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // CloseBox takes effect here. From then on the loop idles in 20 ms pauses until it is
            // stopped.
            if (closeRequested_ && box_) box_.reset();
        }
        if (!box_) {
            Pause(20);
            continue;
        }
        const int result = box_->GetMsg(wire, 1, 1);
        // Checking stop_ right after the read keeps Stop's wake-up message from being handled.
        if (stop_) break;
        if (result == JexIpc::TIMEOUT) continue;
        if (result != 0) {
            // After any other read error, the pause keeps the loop from spinning.
            Pause(20);
            continue;
        }
        Handle(wire);
    }
}

void FakeModemDaemon::Record(const JexTp2Frame& frame, bool fromOriginator, bool data) {
    // With keepFrames_ off, nothing is recorded, and Seen, Beats and Echoes come back empty.
    if (!keepFrames_) return;
    FakeModemSeen s;
    s.code = frame.FrameCode();
    s.srcRef = Field(frame, JexTp2Frame::SRC_REF);
    s.dstRef = Field(frame, JexTp2Frame::DST_REF);
    s.tpduNr = Field(frame, JexTp2Frame::TPDU_NR);
    s.reason = Field(frame, JexTp2Frame::REASON);
    s.extReason = Field(frame, JexTp2Frame::EXT_REASON);
    s.callingTsap = TextAttr(frame, JexTp2Frame::CALLING_TSAP);
    s.calledTsap = TextAttr(frame, JexTp2Frame::CALLED_TSAP);
    s.extraParameter = TextAttr(frame, JexTp2Frame::EXTRA_PARAMETER);
    s.fromOriginator = fromOriginator;
    const JexBuffer& userData = frame.UserData();
    // Data frames get type 'D' and no user data, which keeps seen_ small over long runs.
    if (data) {
        s.messageType = 'D';
    } else {
        s.userData = Bytes(userData);
    }
    // Any other DT has its net message decoded, so that its type and its 'h' item are recorded.
    if (s.code == JexTp2Frame::kDT && !data) {
        JexNetMsg message;
        message.Decode(userData);
        s.messageType = message.Type();
        s.item = Bytes(message['h']);
    }
    // The lock is held only for the push. Decoding runs without it.
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(std::move(s));
}

void FakeModemDaemon::Handle(const JexBuffer& wire) {
    if (wire.Length() == 0) return;  // the wake-up of Stop
    // A data frame (its net message in the raw form, "d" and the data) is
    // relayed and recorded without its bytes being copied or kept: the
    // record of a long run stays small. Any other frame is decoded whole.
    JexTp2Frame frame;
    const int at = frame.DecodeHeader(wire);
    // A DT counts as data when the header ends inside the wire and the next byte is 'd'. Example:
    // a 12-byte header with wire[12] == 'd'.
    const bool data = frame.FrameCode() == JexTp2Frame::kDT && at > 0 && at < wire.Length() &&
                      wire.Data()[at] == 'd';
    // Any other frame is decoded whole by assignment. A data frame keeps only its decoded header.
    if (!data) frame = wire;
    if (frame.Code() != 0) {
        // A frame that cannot be decoded is recorded as not from the originator and dropped.
        Record(frame, false);
        return;
    }
    if (frame.FrameCode() == JexTp2Frame::kCR) {
        // A CR is recorded as coming from the originator, and it starts a call.
        Record(frame, true);
        HandleRequest(frame);
        return;
    }
    Relay(frame, wire, data);
}

// Plays one scripted step to a box after its delay. Returns true only when the call may go on to
// its next step.
bool FakeModemDaemon::Answer(JexIpc& box, const FakeModemStep& step, const char* tsap) {
    Pause(step.delayMs);
    JexTp2Frame answer;
    switch (step.kind) {
        case FakeModemStep::Kind::kNormal:
            // With no tsap, a normal step sends nothing and lets the call go on.
            if (!tsap) return true;
            answer.SetFrameCode(JexTp2Frame::kCC);
            answer.SetAttr(JexTp2Frame::DST_REF, 0);
            answer.SetAttr(JexTp2Frame::SRC_REF, 0);
            answer.SetAttr(JexTp2Frame::CLASS, 2);
            answer.SetAttr(JexTp2Frame::OPTIONS, 1);
            // The CC names the answering side in CALLED_TSAP: "Local Daemon", then "Remote
            // Daemon".
            answer.SetAttr(JexTp2Frame::CALLED_TSAP, JexBufferBase(tsap));
            Send(box, answer);
            return true;
        case FakeModemStep::Kind::kDr:
            answer.SetFrameCode(JexTp2Frame::kDR);
            answer.SetAttr(JexTp2Frame::DST_REF, 0);
            answer.SetAttr(JexTp2Frame::SRC_REF, 0);
            answer.SetAttr(JexTp2Frame::REASON, step.reason);
            answer.SetAttr(JexTp2Frame::EXT_REASON, step.extReason);
            Send(box, answer);
            return false;
        case FakeModemStep::Kind::kCorrupt:
            // The scripted bytes go onto the box as they are, unframed.
            box.PutMsg(
                JexBuffer(JexBufferBase(step.bytes.data(), static_cast<int>(step.bytes.size()))),
                0);
            return false;
        case FakeModemStep::Kind::kSilence: return false;
        case FakeModemStep::Kind::kWrongTsap:
            answer.SetFrameCode(JexTp2Frame::kCC);
            answer.SetAttr(JexTp2Frame::DST_REF, 0);
            answer.SetAttr(JexTp2Frame::SRC_REF, 0);
            answer.SetAttr(JexTp2Frame::CLASS, 2);
            answer.SetAttr(JexTp2Frame::OPTIONS, 1);
            answer.SetAttr(JexTp2Frame::CALLED_TSAP, JexBufferBase(step.tsap.c_str()));
            Send(box, answer);
            // A CC with a wrong TSAP lets the call continue when it answers as local or remote
            // daemon, where tsap is given. As the server step, with no tsap, it ends the call.
            return tsap != nullptr;
        // The oversized datagram goes to boxTarget_, the caller's box taken from its last CR,
        // straight through the socket.
        case FakeModemStep::Kind::kOversize: SendOversize(boxTarget_); return false;
        case FakeModemStep::Kind::kOtherFrame:
            answer.SetFrameCode(JexTp2Frame::kDC);
            answer.SetAttr(JexTp2Frame::DST_REF, 0);
            answer.SetAttr(JexTp2Frame::SRC_REF, 0);
            Send(box, answer);
            return false;
    }
    return false;
}

void FakeModemDaemon::HandleRequest(JexTp2Frame& cr) {
    ++calls_;
    FakeModemCall call;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!script_.empty()) {
            call = script_.front();
            script_.erase(script_.begin());
        }
    }
    JexFieldedString calling(TextAttr(cr, JexTp2Frame::CALLING_TSAP).c_str(), '/');
    // The calling TSAP is split on '/', and field 1 names the caller's box. Example:
    // "l/<box>/<pid>" gives "<box>".
    boxTarget_ = calling[1].Text();
    auto originator = std::make_unique<JexIpc>(calling[1].Text());
    if (originator->Code() != 0) return;
    // The local daemon answers first, then the remote one. Either of them can end the call.
    if (!Answer(*originator, call.local, "Local Daemon")) return;
    if (!Answer(*originator, call.remote, "Remote Daemon")) return;
    // A server step other than normal is played as the last answer, with no tsap, and no server is
    // contacted.
    if (call.server.kind != FakeModemStep::Kind::kNormal) {
        Answer(*originator, call.server, nullptr);
        return;
    }
    Pause(call.server.delayMs);

    const std::string dialed = Bytes(cr.UserData());
    // The dialed address is split on '/': field 1 is the type, field 2 the destination and field 4
    // the service name.
    JexNetAddr address(dialed.c_str(), '/');
    JexString type;
    JexString destination;
    JexString name;
    address.GetField(1, type);
    address.GetField(2, destination);
    address.GetField(4, name);
    auto refuse = [&](int reason, int extReason) {
        Answer(*originator, FakeModemStep::Dr(reason, extReason), "");
    };
    auto serverDb = std::make_unique<JexModemServDb>();
    serverDb->Reserve(name.Text(), static_cast<int32_t>(getpid()));
    // If the service cannot be reserved, the call is refused with reasons 3 and 4. If the server's
    // box does not open, it is refused with reasons 2 and 4.
    if (serverDb->Code() != 0) return refuse(3, 4);
    JexString serverBox;
    serverDb->GetAttr(JexModemServDb::COMMBOX, serverBox);
    auto server = std::make_unique<JexIpc>(serverBox.Text());
    if (server->Code() != 0) return refuse(2, 4);

    auto connection = std::make_unique<Connection>();
    // Two fresh refs, one per end. Frames addressed to either of them are found by ByRef.
    connection->originatorRef = NextRef();
    connection->serverRef = NextRef();
    connection->call = call;
    JexTp2Frame request;
    // The request is a copy of the CR, decoded again from its encoding. Its refs, calling TSAP and
    // user data are then rewritten, so the server replies to this daemon with refs it knows.
    request = JexBuffer(cr.Encode());
    request.SetAttr(JexTp2Frame::SRC_REF, connection->originatorRef);
    request.SetAttr(JexTp2Frame::DST_REF, connection->serverRef);
    const std::string tsap = "l/" + boxName_ + "/" + std::to_string(getpid());
    request.SetAttr(JexTp2Frame::CALLING_TSAP, JexBufferBase(tsap.c_str()));
    // Example: dialed "x/555/y/svc" with type "x" and destination "555" gives
    // "x/555/y/svc|M/x.caller/|M/x.555/svc".
    const std::string addresses = dialed + "|M/" + std::string(type.Text()) + ".caller/|M/" +
                                  type.Text() + "." + destination.Text() + "/" + name.Text();
    request.UserData() = JexBuffer(JexBufferBase(addresses.c_str()));
    connection->originator = std::move(originator);
    connection->server = std::move(server);
    connection->serverDb = std::move(serverDb);
    // The pointer is taken before the connection moves into the list, so the send below can run
    // outside the lock.
    JexIpc* serverBoxPtr = connection->server.get();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.push_back(std::move(connection));
    }
    // The request goes out only after the connection is listed, so the server's first reply finds
    // it by its ref.
    Send(*serverBoxPtr, request);
}

FakeModemDaemon::Connection* FakeModemDaemon::ByRef(int ref, bool* toOriginator) {
    // Newest first, so if refs repeat after the wrap, the latest call wins.
    for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
        Connection* c = it->get();
        if (c->originatorRef == ref) {
            *toOriginator = true;
            return c;
        }
        if (c->serverRef == ref) {
            *toOriginator = false;
            return c;
        }
    }
    return nullptr;
}

void FakeModemDaemon::Relay(JexTp2Frame& frame, const JexBuffer& wire, bool data) {
    const int dst = Field(frame, JexTp2Frame::DST_REF);
    const int code = frame.FrameCode();
    std::unique_lock<std::mutex> lock(mutex_);
    bool toOriginator = false;
    // The lookup runs under the lock. Record takes the lock itself, so the lock is released before
    // Record is called.
    Connection* c = ByRef(dst, &toOriginator);
    lock.unlock();
    Record(frame, c ? !toOriginator : false, data);
    // A frame with an unknown ref is recorded as not from the originator and dropped.
    if (!c) return;
    lock.lock();
    JexIpc* target = toOriginator ? c->originator.get() : c->server.get();
    JexIpc* sender = toOriginator ? c->server.get() : c->originator.get();
    // A DC whose DST_REF is in drSentRefs_ answers a DR that SendDr injected under that ref, so it
    // is not passed on.
    const bool daemonsDr =
        code == JexTp2Frame::kDC &&
        std::find(drSentRefs_.begin(), drSentRefs_.end(), dst) != drSentRefs_.end();
    const FakeModemCall call = c->call;
    lock.unlock();
    // The answer to the daemon's own DR: the other end's call goes on
    // until it disconnects.
    if (daemonsDr) return;
    if (code == JexTp2Frame::kDT && !data && call.dropHeartbeats) {
        JexNetMsg message;
        message.Decode(frame.UserData());
        if (message.Type() == 'H') return;
    }
    // With ignoreDisconnect, the DR is swallowed unrecorded by the other end: nothing is
    // confirmed, and the call stays up.
    if (code == JexTp2Frame::kDR && call.ignoreDisconnect) return;
    const bool relayed = target && target->PutMsg(wire, 0) == 0;
    // When a DR cannot be passed on because the target box is missing or refuses it, the daemon
    // answers the sender with a DC itself.
    const bool confirmedHere = code == JexTp2Frame::kDR && !relayed && sender;
    if (confirmedHere) {
        // The other end is gone: the daemon confirms itself.
        JexTp2Frame dc;
        dc.SetFrameCode(JexTp2Frame::kDC);
        // The DC swaps the DR's refs: its source is the DR's destination, its destination the DR's
        // source.
        dc.SetAttr(JexTp2Frame::SRC_REF, dst);
        dc.SetAttr(JexTp2Frame::DST_REF, Field(frame, JexTp2Frame::SRC_REF));
        Send(*sender, dc);
    }
    if (code == JexTp2Frame::kDR || code == JexTp2Frame::kDC) {
        lock.lock();
        // Unreserved once, at the first DR or DC of the call.
        if (!c->ended && c->serverDb) c->serverDb->Unreserve();
        c->ended = true;
        // The disconnect is over once its confirmation went (relayed, or
        // the daemon's own): the call's boxes are let go.
        // Two DRs that crossed are answered by no DC: both relayed end it.
        if (code == JexTp2Frame::kDR) (toOriginator ? c->drFromServer : c->drFromOriginator) = true;
        // When a single DR was relayed, the connection stays, so that the DC answering it can
        // still be routed.
        if (code == JexTp2Frame::kDC || confirmedHere || (c->drFromOriginator && c->drFromServer))
            Release(c);
    }
}

// Called with mutex_ held. Clearing the call's refs from drSentRefs_ keeps a later call that
// reuses them from losing its DCs.
void FakeModemDaemon::Release(Connection* c) {
    const auto it =
        std::find_if(connections_.begin(), connections_.end(),
                     [c](const std::unique_ptr<Connection>& p) { return p.get() == c; });
    if (it == connections_.end()) return;
    for (const int ref : {c->originatorRef, c->serverRef})
        drSentRefs_.erase(std::remove(drSentRefs_.begin(), drSentRefs_.end(), ref),
                          drSentRefs_.end());
    connections_.erase(it);
}

bool FakeModemDaemon::SendDr(End end, int reason, int extReason) {
    std::lock_guard<std::mutex> lock(mutex_);
    // SendDr acts only on the newest connection. With no connection it returns false.
    if (connections_.empty()) return false;
    Connection& c = *connections_.back();
    const bool toOriginator = end == End::kOriginator;
    JexIpc* target = toOriginator ? c.originator.get() : c.server.get();
    const int targetRef = toOriginator ? c.originatorRef : c.serverRef;
    const int otherRef = toOriginator ? c.serverRef : c.originatorRef;
    JexTp2Frame dr;
    dr.SetFrameCode(JexTp2Frame::kDR);
    // The DR looks as if it came from the other end, so the target's DC comes back with DST_REF
    // equal to otherRef, and Relay drops it through drSentRefs_.
    dr.SetAttr(JexTp2Frame::SRC_REF, otherRef);
    dr.SetAttr(JexTp2Frame::DST_REF, targetRef);
    dr.SetAttr(JexTp2Frame::REASON, reason);
    dr.SetAttr(JexTp2Frame::EXT_REASON, extReason);
    drSentRefs_.push_back(otherRef);
    // otherRef stays in drSentRefs_ even when the send fails.
    return target && Send(*target, dr);
}

}  // namespace tavro::testing
