// JexModemAPI: the connection object, its switches, reason mapping, data transfer and teardown.
#include "jexlink/modem/JexModemAPI.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "jexlink/core/JexAttribute.h"
#include "jexlink/core/JexConfig.h"
#include "jexlink/core/JexTrace.h"
#include "jexlink/core/JexTraceSwitch.h"
#include "jexlink/modem/JexModemAPIItems.h"

using jex_modem_api::Field;
using jex_modem_api::kFile;
using jex_modem_api::kText;
using jex_modem_api::Line;

namespace {

std::atomic<int> g_trace_flags{0};
std::atomic<int> g_testFlags{0};

// Both switches are read once when the library is loaded.
[[maybe_unused]] const bool g_switchesRead = [] {
    // The call runs in the initializer of g_switchesRead, so the switch bits are set during this
    // file's static initialization, and any later change to the environment variables is ignored
    // unless ReadSwitches is called again.
    JexModemAPI::ReadSwitches();
    return true;
}();

// kAllTrace is the value that '*' selects in the trace switch.
constexpr int kAllTrace = JexModemAPI::kTraceHeartbeat | JexModemAPI::kTraceReceived |
                          JexModemAPI::kTraceSent | JexModemAPI::kTraceText;
// Letters in the JEXMODEMAPI_TRACE value select these bits through JexTraceBits, and '*' selects
// all four.
constexpr JexTraceLetter kTraceLetters[] = {
    {'h', JexModemAPI::kTraceHeartbeat},
    {'r', JexModemAPI::kTraceReceived},
    {'s', JexModemAPI::kTraceSent},
    {'t', JexModemAPI::kTraceText},
    {'*', kAllTrace},
};
// Letters in the JEXMODEMAPI_TEST value select these bits in the same way, and '*' sets both test
// bits.
constexpr JexTraceLetter kTestLetters[] = {
    {'g', JexModemAPI::kTestNoGeneration},
    {'e', JexModemAPI::kTestNoEcho},
    {'*', JexModemAPI::kTestNoGeneration | JexModemAPI::kTestNoEcho},
};

// A Modem.* setting; below 1 counts as 1.
int Setting(JexConfig& config, const char* name, int fallback) {
    // For example, a configured 0 or a negative value becomes 1, so every wait and interval read
    // through Setting is at least one.
    const int value = config.Value(name, fallback);
    return value < 1 ? 1 : value;
}

// One row of kReasons holds a {reason, extended reason} pair taken from a DR, the trace line for
// it, the code to record, and the argument for the exception text.
struct ReasonRow {
    int reason;
    int extReason;
    int signExtended;  // the extended reason as a signed byte, or 0
    const char* trace;
    int code;
    const char* argument;
};

// check_reason scans these rows in order, and the first row that matches both numbers wins. A row
// with a nonzero signExtended also matches an extended reason that arrives negative: 0xA2 arriving
// as -94 still maps to APPL_NO_RESPOND.
constexpr ReasonRow kReasons[] = {
    {1, 2, 0, "Local daemon link full\n", JexModem::DAEMON_LINK_FULL, "Local daemon"},
    {1, 4, 0, "Remote daemon link full\n", JexModem::DAEMON_LINK_FULL, "Remote daemon"},
    {1, 8, 0, "Server link full\n", JexModem::SERVER_LINK_FULL, "Server"},
    {2, 4, 0, "Unable to connect to or run Server\n", JexModem::SERVER_NOT_CONNECTED, ""},
    {3, 2, 0, "Daemon not connected to the desired remote address\n", JexModem::DISCONNECTED,
     "Daemon not connected to remote"},
    {3, 4, 0, "Server is not defined or found\n", JexModem::SERVER_NOT_DEFINED, ""},
    {3, 8, 0, "Invoked server is not the right server program\n", JexModem::SERVER_NOT_RIGHT, ""},
    {128, 1, 0, "Disconnect initiated by the Client\n", JexModem::CLIENT_DISCONNECT, "Client"},
    {128, 2, 0, "Disconnect initiated by client daemon\n", JexModem::DAEMON_DISCONNECT,
     "Client daemon"},
    {128, 4, 0, "Disconnect initiated by server daemon\n", JexModem::DAEMON_DISCONNECT,
     "Server daemon"},
    {128, 8, 0, "Disconnect initiated by the Server\n", JexModem::SERVER_DISCONNECT, "Server"},
    {128, 0x82, 0, "Local daemon forced disconnect\n", JexModem::DAEMON_DISCONNECT,
     "Client daemon"},
    {128, 0x84, 0, "Remote daemon forced disconnect\n", JexModem::DAEMON_DISCONNECT,
     "Server daemon"},
    {128, 0xA2, -94, "Application no longer responding\n", JexModem::APPL_NO_RESPOND,
     "Local Daemon"},
    {128, 0xA4, -92, "Application no longer responding\n", JexModem::APPL_NO_RESPOND,
     "Remote Daemon"},
    {128, 0xC2, -62, "Line error\n", JexModem::LINE_FAILURE, "Daemon"},
    {130, 2, 0, "Option not supported by client daemon\n", JexModem::OPTION_NOT_SUPPORTED,
     "Client daemon"},
    {130, 4, 0, "Option not supported by server daemon\n", JexModem::OPTION_NOT_SUPPORTED,
     "Server daemon"},
    {132, 2, 0, "Reference ID error reported by client daemon\n", JexModem::REFERENCE_ID_ERROR,
     "Client daemon"},
    {132, 4, 0, "Reference ID error reported by server daemon\n", JexModem::REFERENCE_ID_ERROR,
     "Server daemon"},
    {133, 0x12, 0, "Link state error reported by client daemon\n", JexModem::LINK_STATE_ERROR,
     "Client daemon"},
    {133, 0x14, 0, "Link state error reported by server daemon\n", JexModem::LINK_STATE_ERROR,
     "Server daemon"},
    {133, 0x21, 0, "Protocol error reported by the Client\n", JexModem::PROTOCOL_ERROR, "Client"},
    {133, 0x22, 0, "Protocol error reported by client daemon\n", JexModem::PROTOCOL_ERROR,
     "Client daemon"},
    {133, 0x24, 0, "Protocol error reported by server daemon\n", JexModem::PROTOCOL_ERROR,
     "Server daemon"},
    {133, 0x28, 0, "Protocol error reporteded by the Server\n", JexModem::PROTOCOL_ERROR, "Server"},
    {136, 0x12, 0, "Operation not allowed by local daemon\n", JexModem::OPERATION_NOT_ALLOWED,
     "Local daemon"},
    {136, 0x14, 0, "Operation not allowed by remote daemon\n", JexModem::OPERATION_NOT_ALLOWED,
     "Remote daemon"},
    {136, 0xB2, -78, "Bad modem dialer script\n", JexModem::SCRIPT_ERROR, ""},
    {136, 0x32, 0, "Modem is not responding\n", JexModem::DIAL_ERROR, ""},
    {136, 0x42, 0, "Call timeout or failure\n", JexModem::CALL_ERROR, "Call timeout or failure"},
    {136, 0x52, 0, "Remote modem does not answer\n", JexModem::NO_ANSWER, ""},
    {136, 0x62, 0, "Remote modem is busy\n", JexModem::LINE_BUSY, ""},
    {136, 0x72, 0, "Callback is not supported yet\n", JexModem::CALL_BACK_ERROR, ""},
    {138, 2, 0, "Bad frame reported by local daemon\n", JexModem::CORRUPT_DATA_FRAME,
     "Local daemon"},
    {138, 4, 0, "Bad frame reporteded by remote daemon\n", JexModem::CORRUPT_DATA_FRAME,
     "Remote daemon"},
    {138, 8, 0, "Bad frame reported by Server\n", JexModem::CORRUPT_DATA_FRAME, "Server"},
};

// These counters are shared by every connection: NextEcho hands out 101..200 and NextBeat hands
// out 1..100.
std::atomic<int> g_echoNumber{101};
std::atomic<int> g_beatNumber{1};

// Uses the counter's value and steps it, back to `low` past `high`.
int Step(std::atomic<int>& counter, int low, int high) {
    // Traced with low 101 and high 200: a counter of 150 returns 150 and stores 151, 200 returns
    // 200 and stores 101, and 250 is out of range so it returns 101 and stores 101.
    int value = counter.load();
    for (;;) {
        const int next = value >= high || value < low ? low : value + 1;
        const int used = value < low || value > high ? low : value;
        // When the exchange fails, compare_exchange_weak reloads value with the counter's current
        // contents, so the loop recomputes next and used from it; a spurious failure simply
        // retries.
        if (counter.compare_exchange_weak(value, next)) return used;
    }
}

}  // namespace

namespace jex_modem_api {
int NextEcho() { return Step(g_echoNumber, 101, 200); }
int NextBeat() { return Step(g_beatNumber, 1, 100); }
}  // namespace jex_modem_api

int JexModemAPI::ParseTraceSwitch(const char* value) {
    return JexTraceBits(value, kTraceLetters, JexTraceSigns::kPlusMinus);
}

int JexModemAPI::ParseTestSwitch(const char* value) {
    return JexTraceBits(value, kTestLetters, JexTraceSigns::kPlusMinus);
}

void JexModemAPI::ReadSwitches() {
    // An unset variable makes getenv return null, and the bits that yields are decided by
    // JexTraceBits.
    g_trace_flags = ParseTraceSwitch(std::getenv("JEXMODEMAPI_TRACE"));
    g_testFlags = ParseTestSwitch(std::getenv("JEXMODEMAPI_TEST"));
}

// The loads are relaxed because the flags are independent bits that order no other data.
int JexModemAPI::TraceFlags() { return g_trace_flags.load(std::memory_order_relaxed); }

int JexModemAPI::TestFlags() { return g_testFlags.load(std::memory_order_relaxed); }

std::unique_ptr<JexModemClient> JexModemAPI::NewClient() { return std::make_unique<JexModemAPI>(); }

namespace {

std::atomic<int>& PollPeriod() {
    // This is a function-local static shared by all connections; it starts at kPollSeconds in
    // milliseconds and is changed through SetPollMs.
    static std::atomic<int> ms{JexModemAPI::kPollSeconds * 1000};
    return ms;
}

long long MonotonicSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<JexModemAPI::SecondsClock>& ConnectClock() {
    // This is the clock behind Now; SetClock swaps it, and the swap is atomic so concurrent
    // readers see either the old function or the new one.
    static std::atomic<JexModemAPI::SecondsClock> clock{&MonotonicSeconds};
    return clock;
}

std::atomic<int>& HeartbeatOverride() {
    static std::atomic<int> ms{0};
    return ms;
}

}  // namespace

// A value of 0 or below means no override. The constructor reads the override once, so a change
// affects only connections built afterwards. The previous value is returned.
int JexModemAPI::SetHeartbeatMs(int ms) { return HeartbeatOverride().exchange(ms); }

int JexModemAPI::PollMs() { return PollPeriod().load(); }

// The value is clamped to at least 1 ms, so SetPollMs(0) stores 1; the previous period is
// returned.
int JexModemAPI::SetPollMs(int ms) { return PollPeriod().exchange(std::max(ms, 1)); }

JexModemAPI::SecondsClock JexModemAPI::SetClock(SecondsClock clock) {
    // Passing null restores the monotonic clock, and the previous clock is returned so the caller
    // can put it back.
    return ConnectClock().exchange(clock ? clock : &MonotonicSeconds);
}

long long JexModemAPI::Now() { return ConnectClock().load()(); }

// Values outside a counter's range are not rejected here; Step hands out the low end next instead,
// so SetHeartbeatNumbers(0, 500) makes the next echo 101 and the next beat 1.
void JexModemAPI::SetHeartbeatNumbers(int echo, int beat) {
    g_echoNumber = echo;
    g_beatNumber = beat;
}

JexModemAPI::JexModemAPI() : JexModem("JexModemAPI") {
    api_combox = std::make_unique<JexIpc>();
    // If the box fails, the failure is recorded and the constructor returns early, so the box
    // name, addresses and Modem settings below keep their defaults.
    if (api_combox->Code() != 0) {
        Fail(API_COMMBOX_ERROR, "new JexIpc()", api_combox.get());
        return;
    }
    // Taken now: once the receiver runs, only it touches the box's status.
    ownBoxName_ = api_combox->Name().Text();
    if (TraceFlags() & kText) Line(kText, "api_combox->Name() = %s\n", ownBoxName_.c_str());
    dna.Parse("m/");
    cna.Parse("m/");
    sna.Parse("m/");
    JexConfig config;
    // All four settings are read from one JexConfig, and each is clamped to at least 1 by Setting.
    receiver_yield = Setting(config, "Modem.ReceiverYield", 3);
    heartbeat_interval = Setting(config, "Modem.HeartbeatInterval", 60);
    const int overrideMs = HeartbeatOverride().load();
    // An override above zero wins. Otherwise, a HeartbeatInterval of 60 gives 60000 ms, and the
    // product is computed in long long and capped at INT_MAX so a huge interval cannot overflow.
    heartbeatMs = overrideMs > 0
                      ? overrideMs
                      : static_cast<int>(std::min<long long>(1000LL * heartbeat_interval, INT_MAX));
    cr_response_wait = Setting(config, "Modem.CRResponseWait", 90);
    dr_response_wait = Setting(config, "Modem.DRResponseWait", 30);
}

JexModemAPI::~JexModemAPI() {
    Line(kText, "JexModemAPI::destructor()\n");
    // Disconnect sets disconnecting itself, so an object that already disconnected, or is in the
    // middle of doing so, does not send a second DR.
    if (!disconnecting) Disconnect();
    // Only on the gender 2 side with a running heartbeat writer: link_broken plus a post wakes the
    // writer so it can leave before the shared stop below.
    if (gender == 2 && heartbeat_thread && !heartbeatEnded) {
        Line(kText, "destructor(): signal heartbeat_writer_task to exit\n");
        link_broken = 1;
        beat_semaphore.Post();
        JexSleep();
    }
    stop_threads = 1;
    // The threads are woken, not left to see stop_threads at the end of
    // their wait: the writer by its semaphore, the receiver by an empty
    // message into its own box, which it drops as a bad frame (a full box
    // leaves it its poll period).
    WakeBoth();
    // An object whose box failed in the constructor has an empty name, so no wake message is sent.
    if (listener_thread && !ownBoxName_.empty()) {
        JexIpc self(ownBoxName_.c_str());
        self.PutMsgWithin(JexBuffer(), 0);
    }
    // The threads are released before the boxes and databases are.
    listener_thread.reset();
    heartbeat_thread.reset();
    if (daemon_combox) {
        Line(kText, "delete daemon_combox\n");
        daemon_combox.reset();
    }
    if (api_combox) {
        Line(kText, "delete api_combox\n");
        api_combox.reset();
    }
    if (line_db) {
        Line(kText, "deleted VLDB\n");
        line_db.reset();
    }
    if (server_db) {
        Line(kText, "deleted VSDB\n");
        server_db.reset();
    }
}

// A recorded failure code is cleared only if one is set, and OK is returned; every successful
// public call ends here.
int JexModemAPI::Succeed() {
    if (Code() != OK) ExcSet(OK);
    return OK;
}

// The frame is encoded first. The result is false if encoding failed or there is no daemon box
// yet, and otherwise true only when PutMsg returns 0.
bool JexModemAPI::SendFrame(JexTp2Frame& frame) {
    const JexBuffer wire = frame.Encode();
    if (frame.Code() != 0 || !daemon_combox) return false;
    return daemon_combox->PutMsg(wire, 0) == 0;
}

int JexModemAPI::check_reason(int reason, int extReason) {
    for (const ReasonRow& row : kReasons) {
        if (row.reason != reason) continue;
        if (row.extReason != extReason && (row.signExtended == 0 || row.signExtended != extReason))
            continue;
        Line(kText, "%s", row.trace);
        ExcSet(row.code, JexExcArgs(row.argument));
        return row.code;
    }
    // An unmatched pair is also written to stderr, since no row supplies a trace line for it.
    std::fprintf(stderr, "Unknown {reason,ext_reason} = {%d,%d}\n", reason, extReason);
    ExcSet(UNKNOWN_REASON, JexExcArgs(""));
    return UNKNOWN_REASON;
}

int JexModemAPI::check_failure() {
    // The overrun comes first: the far side's answer to its DR may follow.
    if (queueOverrun_) {
        Fail(DATA_OVERRUN, "Receive queue full");
        ExcSetText(
            "JexModemAPI::OVERRUN, The far side sent more than the receive queue holds "
            "(%1$s bytes) while the application did not read",
            JexExcArgs("Receive queue full", std::to_string(kMaxQueuedBytes).c_str()));
        return DATA_OVERRUN;
    }
    if (dr_received) {
        const int mapped = check_reason(dr_reason, dr_ext_reason);
        // For example, a DR with {128, 1} maps to CLIENT_DISCONNECT and ends as TERMINATED, while
        // {128, 0xC2} maps to LINE_FAILURE and ends as LINK_ABORT.
        const int code =
            mapped == CLIENT_DISCONNECT || mapped == SERVER_DISCONNECT ? TERMINATED : LINK_ABORT;
        return Fail(code, "DR received", this);
    }
    // The remaining flags are tested in this fixed order, so when several are set only the first
    // one is reported.
    if (heartbeat_stopped) return Fail(LINK_FAILURE, "Heartbeat stopped");
    if (ipc_read_error) return Fail(IPC_READ_ERROR, "");
    if (ipc_write_error) return Fail(IPC_WRITE_ERROR, "");
    if (memory_error) return Fail(MEMORY_ERROR, "");
    return OK;
}

bool JexModemAPI::QueueEmpty() {
    JexMutexLock lock(queue_lock);
    return receive_queue.empty();
}

// The queue is bounded in bytes by QueueCost against kMaxQueuedBytes. A refused or unstorable
// frame is destroyed with wire on return, and queuedBytes_ grows only after push_back succeeds.
JexModemAPI::Queued JexModemAPI::AppendFrame(std::unique_ptr<JexBuffer> wire) {
    JexMutexLock lock(queue_lock);
    const int cost = QueueCost(*wire);
    if (queuedBytes_ + cost > kMaxQueuedBytes) return Queued::kFull;
    try {
        receive_queue.push_back(std::move(wire));
    } catch (const std::bad_alloc&) {
        return Queued::kNoMemory;
    }
    queuedBytes_ += cost;
    return Queued::kQueued;
}

JexModemAPI::Queued JexModemAPI::QueueFrame(JexBuffer& wire) {
    // The nothrow allocation turns a memory shortage into kNoMemory instead of an exception. Swap
    // moves the bytes without a copy and leaves the caller's wire holding the new buffer's empty
    // contents.
    std::unique_ptr<JexBuffer> queued(new (std::nothrow) JexBuffer());
    if (!queued) return Queued::kNoMemory;
    queued->Swap(wire);
    return AppendFrame(std::move(queued));
}

// The frame is popped under queue_lock, and queuedBytes_ is lowered by the same cost AppendFrame
// added. Decoding happens outside the lock. kNone means another reader emptied the queue first;
// kBad means the header did not decode, though the frame is still removed.
JexModemAPI::Take JexModemAPI::TakeFrame(JexTp2Frame& frame, std::unique_ptr<JexBuffer>& wire) {
    {
        JexMutexLock lock(queue_lock);
        if (receive_queue.empty()) return Take::kNone;
        wire = std::move(receive_queue.front());
        receive_queue.pop_front();
        queuedBytes_ -= QueueCost(*wire);
    }
    return frame.DecodeHeader(*wire) > 0 ? Take::kFrame : Take::kBad;
}

// The remaining time is clamped at zero, so a passed deadline reads as 0 rather than a negative
// number.
double JexModemAPI::SecondsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    return std::max(0.0, std::chrono::duration<double>(left).count());
}

// The caller must hold queue_lock on entry, and neither lock is held on return. A nonzero result
// can come only from TimedWait, which callers treat as a timeout; an untimed wait always returns
// 0.
int JexModemAPI::WaitForQueue(bool timed, double seconds) {
    // queue_lock is held: the semaphore's lock is taken before it is
    // released, and kept through the wait.
    read_semaphore.Lock();
    queue_lock.Unlock();
    int result = 0;
    if (timed)
        result = read_semaphore.TimedWait(seconds);
    else
        read_semaphore.Wait();
    read_semaphore.Unlock();
    return result;
}

// Returns the next data frame to the application, with bit 1 of flags bounding the wait by
// seconds. Failures are checked only while the queue is empty, so frames already queued are
// delivered before a broken link is reported.
int JexModemAPI::GetMsg(JexBuffer& out, int flags, int seconds) {
    JexTrace trace(kFile, "GetMsg()", __LINE__);
    if (gender == 0) return Fail(NO_CONNECTION, "Connection not built yet");
    JexTp2Frame frame;
    std::unique_ptr<JexBuffer> wire;
    JexNetMsg message;
    // One deadline for the call: frames that are not data do not move it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        queue_lock.Lock();
        if (receive_queue.empty()) {
            const int failure = check_failure();
            if (failure != 0) {
                queue_lock.Unlock();
                return failure;
            }
            if (flags & 1) {
                Line(kText, "main_task.GetMsg(): read_semaphore.TimedWait(%d)\n", seconds);
                const double left = SecondsLeft(deadline);
                if (left <= 0) {
                    queue_lock.Unlock();
                    return Fail(TIMEOUT, "");
                }
                // WaitForQueue has already released queue_lock, so this timeout returns without
                // unlocking.
                if (WaitForQueue(true, left) != 0) return Fail(TIMEOUT, "");
            } else {
                Line(kText, "main_task.GetMsg(): read_semaphore.Wait(0)\n");
                WaitForQueue(false, 0);
            }
        } else {
            queue_lock.Unlock();
        }
        // After a wake, TakeFrame checks the queue again; if another reader took the frame it
        // finds the queue empty, and the loop waits again.
        const Take took = TakeFrame(frame, wire);
        if (took == Take::kNone) continue;
        if (took == Take::kBad) {
            Line(kText, "main_task.GetMsg(): got a bad frame from queue\n");
            continue;
        }
        if (frame.FrameCode() != JexTp2Frame::kDT) {
            Line(kText, "main_task.GetMsg(): got an unexp frame from queue (%d), ignore\n",
                 static_cast<signed char>(frame.FrameCode()));
            continue;
        }
        Line(kText, "main_task.GetMsg(): got a DT frame from queue\n");
        // The user data is read where it arrived, after the header: a raw
        // message's data moves to the front of its own buffer, which becomes
        // out, so that it is neither copied to new storage nor allocated.
        const int at = Field(frame, JexTp2Frame::LI) + 1;
        const int length = wire->Length() - at;
        if (jex_modem_api::RawData(*wire, at)) {
            // A raw message made only of that byte carries no data, so out is emptied instead.
            if (length > 1) {
                wire->Keep(at + 1, length - 1);
                out.Swap(*wire);
            } else {
                out.Free();
            }
            return Succeed();
        }
        // Data that is not raw is decoded as a JexNetMsg. A corrupt message or one of another type
        // is skipped like a bad frame, and the wait goes on against the same deadline.
        message.Decode(wire->Data() + at, length);
        if (message.Corrupt()) {
            Line(kText, "main_task.GetMsg(): NetMsg field corrupted\n");
            continue;
        }
        if (message.Type() != 'D') {
            Line(kText, "main_task.GetMsg(): NetMsg type unknown - %c\n", message.Type());
            continue;
        }
        out = message['D'];
        return Succeed();
    }
}

// flags is unused. Failures recorded by the receiver are reported before anything is sent.
int JexModemAPI::PutMsg(JexBuffer& data, int /*flags*/) {
    JexTrace trace(kFile, "PutMsg()", __LINE__);
    if (gender == 0) return Fail(NO_CONNECTION, "Connection not built yet");
    const int failure = check_failure();
    if (failure != 0) return failure;
    // The data message's encoding around the data, and the header alone:
    // a frame's bytes are its header and then its user data, so the send
    // gathers the four parts and the data is never copied on this side.
    const JexNetMsg message('D');
    JexBuffer head;
    JexBuffer tail;
    const int encoded = message.EncodeAround('D', data, head, tail);
    JexTp2Frame frame;
    frame.SetFrameCode(JexTp2Frame::kDT);
    frame.SetAttr(JexTp2Frame::DST_REF, dst_ref);
    frame.SetAttr(JexTp2Frame::TPDU_NR, next_tpdu_nr);
    // The numbers run 7 to 8 and 255 back to 1. The number is stepped before the send, so a failed
    // send still uses it up.
    next_tpdu_nr = next_tpdu_nr >= 255 ? 1 : next_tpdu_nr + 1;
    const JexBuffer header = frame.Encode();
    const JexBufferBase* parts[] = {&header, &head, &data, &tail};
    // A message too large to frame is not sent: a write failure.
    const int result = encoded == JexNetMsg::kEncoded && frame.Code() == 0
                           ? daemon_combox->PutParts(parts)
                           : JexIpc::SYSERR;
    Line(kText, "main_task.PutMsg(): send a data frame to daemon\n");
    if (result != 0) {
        Line(kText, "main_task.PutMsg(): daemon_combox->PutMsg() error %d\n", result);
        return Fail(IPC_WRITE_ERROR, "PutMsg()", daemon_combox.get());
    }
    return Succeed();
}

// Sends a DR and waits up to dr_response_wait seconds for the far side's DC or DR.
int JexModemAPI::Disconnect() {
    JexTrace trace(kFile, "Disconnect()", __LINE__);
    Line(kText, "JexModemAPI::Disconnect()\n");
    if (gender == 0) {
        // On a connection never built, a call made after a failure is already recorded returns OK
        // and keeps that code; otherwise it records NO_CONNECTION.
        if (Code() != OK) return OK;
        return Fail(NO_CONNECTION, "Connection not built yet");
    }
    // The databases are released before any of the early returns below, so they go even when no DR
    // is sent.
    if (line_db) {
        Line(kText, "deleted VLDB\n");
        line_db.reset();
    }
    if (server_db) {
        Line(kText, "deleted VSDB\n");
        server_db.reset();
    }
    if (dr_received) {
        Line(kText, "main_task.Disconnect(): already got a DR from remote, done\n");
        return Succeed();
    }
    const int failure = check_failure();
    if (failure != 0) return failure;
    // The flag is set before the send, so the destructor does not call Disconnect again even if
    // the send fails.
    disconnecting = 1;

    JexTp2Frame frame;
    frame.SetFrameCode(JexTp2Frame::kDR);
    frame.SetAttr(JexTp2Frame::SRC_REF, src_ref);
    frame.SetAttr(JexTp2Frame::DST_REF, dst_ref);
    frame.SetAttr(JexTp2Frame::REASON, 128);
    // Gender 1 sends 1 and any other gender sends 8, the extended reasons that kReasons maps under
    // reason 128 to a Client-initiated and a Server-initiated disconnect.
    frame.SetAttr(JexTp2Frame::EXT_REASON, gender == 1 ? 1 : 8);
    Line(kText, "main_task.Disconnect(): send a DR to remote\n");
    const JexBuffer wire = frame.Encode();
    const int sent = daemon_combox->PutMsg(wire, 0);
    if (sent != 0) {
        Line(kText, "main_task.Disconnect(): send DR error - %d\n", sent);
        return Fail(IPC_WRITE_ERROR, "Disconnect()");
    }
    // The frame is traced only after it was sent successfully.
    jex_modem_api::Dump(kTraceSent, "\xABs\xBB send DR to remote:\n", frame);

    std::unique_ptr<JexBuffer> received;
    // One deadline for the confirmation: frames that keep arriving do not
    // move it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(dr_response_wait);
    for (;;) {
        queue_lock.Lock();
        if (receive_queue.empty()) {
            Line(kText, "main_task.Disconnect(): read_semaphore.TimeWait(%d)\n", dr_response_wait);
            const double left = SecondsLeft(deadline);
            // On a passed deadline queue_lock is released here, because WaitForQueue, which would
            // release it, is skipped.
            if (left <= 0) queue_lock.Unlock();
            if (left <= 0 || WaitForQueue(true, left) != 0) {
                Line(kText, "main_task.Disconnect(): timeout waiting for DC\n");
                return Fail(TIMEOUT, "Wait for DC");
            }
            // A DR recorded during the wait counts as the answer and is tested before
            // check_failure, which would report it as a failure.
            if (dr_received) {
                Line(kText, "main_task.Disconnect(): got a DR from remote, done\n");
                return Succeed();
            }
            const int broken = check_failure();
            if (broken != 0) return broken;
        } else {
            queue_lock.Unlock();
        }
        const Take took = TakeFrame(frame, received);
        if (took == Take::kNone) continue;
        if (took == Take::kBad) {
            Line(kText, "main_task.Disconnect(): bad frame from queue\n");
            continue;
        }
        // Either a DC or the far side's own DR ends the exchange, and setting dr_received makes a
        // later Disconnect return at once.
        if (frame.FrameCode() == JexTp2Frame::kDC) {
            Line(kText, "main_task.Disconnect(): got a DC from queue, done\n");
            dr_received = 1;
            return Succeed();
        }
        if (frame.FrameCode() == JexTp2Frame::kDR) {
            Line(kText, "main_task.Disconnect(): got a DR from queue, done\n");
            dr_received = 1;
            return Succeed();
        }
        // Data and other frames that arrive now are dropped, not put back on the queue.
        Line(kText, "main_task.Disconnect(): got a non-DR/DC frame, ignore\n");
    }
}

namespace {

using K = JexAttrKind;
// AttrCheck and AttributeRows both use this table; each id's row gives its name and kind.
constexpr JexAttrRow kAttributes[] = {
    {JexModemAPI::kGender, "GENDER", K::kInt, true},
    {JexModemAPI::kCna, "CNA", K::kText, true},
    {JexModemAPI::kDna, "DNA", K::kText, true},
    {JexModemAPI::kSna, "SNA", K::kText, true},
    {JexModemAPI::kPriority, "PRIORITY", K::kInt, false},
};

}  // namespace

// Attributes. A failure is recorded too, so that the endpoint, which
// judges every call by the code, sees it.
int JexModemAPI::AttrCheck(int attribute, JexAttrKind kind, JexAttrAccess access,
                           const char* label) {
    // kCodes maps JexAttrCheck's outcomes to this class's codes, and any result other than OK is
    // recorded through Fail under the call's label.
    static constexpr JexAttrCodes kCodes{BADATTR, ATTRNOTINT, ATTRNOTSTRING, ATTRREADONLY};
    const int code = JexAttrCheck(kAttributes, attribute, kind, access, kCodes);
    return code == OK ? OK : Fail(code, label);
}

std::span<const JexAttrRow> JexModemAPI::AttributeRows() { return kAttributes; }

int JexModemAPI::GetAttr(int attribute, int& out) {
    JexTrace trace(kFile, "GetAttr(i)", __LINE__);
    if (const int rc = AttrCheck(attribute, K::kInt, JexAttrAccess::kGet, "GetAttr(i)")) return rc;
    // Only kGender and kPriority pass an int check, so any other id reaching this line is the
    // priority.
    out = attribute == kGender ? gender.load() : tp_priority;
    return OK;
}

int JexModemAPI::GetAttr(int attribute, JexString& out) {
    JexTrace trace(kFile, "GetAttr(s)", __LINE__);
    if (const int rc = AttrCheck(attribute, K::kText, JexAttrAccess::kGet, "GetAttr(s)")) return rc;
    // AttrCheck lets only text rows through, so the default case is kSna.
    switch (attribute) {
        case kCna: cna.Format(out); break;
        case kDna: dna.Format(out); break;
        default: sna.Format(out); break;  // kSna
    }
    return OK;
}

int JexModemAPI::SetAttr(int attribute, int value) {
    JexTrace trace(kFile, "SetAttr(i)", __LINE__);
    // The gender is fixed by the side that opened the line.
    if (attribute == kGender) return Fail(FAILURE, "SetAttr(i)");
    if (const int rc = AttrCheck(attribute, K::kInt, JexAttrAccess::kSet, "SetAttr(i)")) return rc;
    // The priority must fit in 0..255; -1 or 256 is refused with BADATTRVALUE and the old value
    // stays.
    if (value < 0 || value > 255) return Fail(BADATTRVALUE, "SetAttr(i)");
    tp_priority = value;
    return OK;
}

// value is never read, so the result is whatever AttrCheck reports for the id.
int JexModemAPI::SetAttr(int attribute, const char* /*value*/) {
    JexTrace trace(kFile, "SetAttr(c)", __LINE__);
    // No attribute is set as a text: the read-only ones say so first.
    return AttrCheck(attribute, K::kText, JexAttrAccess::kSetReadOnlyFirst, "SetAttr(c)");
}

// The text is forwarded to the char form, so this overload gets the same result.
int JexModemAPI::SetAttr(int attribute, const JexString& value) {
    return SetAttr(attribute, value.Text());
}
