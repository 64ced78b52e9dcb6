// Service records in the registry, the last reported status in the state directory, and the names
// both use.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Posix.h"
#include "platform/winsvc.h"

namespace platform::services {

// Variables by which StartServiceA tells the started program which service
// it runs: "<token>:<name>", the descriptor to report readiness on, and the
// start arguments as "<length>:<bytes>" items.
inline constexpr const char* kStartVar = "TAVRO_SERVICE_START";
inline constexpr const char* kReadyFdVar = "TAVRO_SERVICE_READY_FD";
inline constexpr const char* kArgsVar = "TAVRO_SERVICE_ARGS";
// The descriptor of the life lock the program inherits.
inline constexpr const char* kLifeFdVar = "TAVRO_SERVICE_LIFE_FD";

// How long StartServiceA waits for the program's dispatcher.
inline constexpr int kStartTimeoutMs = 30000;

// The file `<state>/services/<lower-case name><suffix>`; empty (last error
// set) when the state directory is refused.
std::filesystem::path ServiceFile(const std::string& name, const char* suffix);
// The registry key of the service's record, under HKEY_LOCAL_MACHINE.
std::string ServiceKey(const std::string& name);

// The service name of an open service handle; nullopt with
// ERROR_INVALID_HANDLE for any other handle.
std::optional<std::string> ServiceName(SC_HANDLE service);

// --- Last reported status, shared through a file ---------------------------

struct StatusRecord {
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    // The process that runs the service; 0 while its start is under way.
    int32_t pid = 0;
    // The process that is starting it, while `pid` is 0.
    int32_t starter = 0;
    // Matches the started program to this start.
    uint64_t token = 0;
};

// Serialises the read-modify-write of one service's status file (and the
// creation and removal of its record) across processes.
class StatusLock {
public:
    explicit StatusLock(const std::string& name);
    // Whether the file lock is held; when not, the last error says why and
    // the caller must not go on.
    [[nodiscard]] bool Held() const { return held_; }

private:
    ScopedFd fd_;
    bool held_ = false;
};

// The status file as written; a stopped status when there is none.
StatusRecord ReadRecord(const std::string& name);
// Replaces the status file in one step; false with the last error set.
[[nodiscard]] bool WriteRecord(const std::string& name, const StatusRecord& record);
// The service's status as it stands: a service whose process no longer
// holds its life lock, without reporting SERVICE_STOPPED, is stopped with
// ERROR_PROCESS_ABORTED.
StatusRecord CurrentRecord(const std::string& name);

// --- The life lock ---------------------------------------------------------

// The service's process holds a lock on `<name>.live` for as long as it
// lives (the starter takes it and hands it down through fork and exec), so
// that "running" never rests on a process id that may have been reused.
// Takes it; the descriptor, or -1 (last error ERROR_SERVICE_ALREADY_RUNNING
// when another process holds it).
[[nodiscard]] int TakeLifeLock(const std::string& name);
// Whether some process holds the service's life lock.
bool LifeLockHeld(const std::string& name);

// --- Records in the registry -------------------------------------------------

enum class Record { kMissing, kPresent, kMarkedForDelete };

Record FindRecord(const std::string& name);
// Removes the service's record and status.
void RemoveService(const std::string& name);
// A service marked for removal whose process has ended is removed now.
Record SettleRecord(const std::string& name);

// --- What a service wrote ----------------------------------------------------

// Where the service's output file (ServiceOutputFile) ends now: its device,
// inode and size; a file made or replaced later is read whole.
struct OutputMark {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
};
OutputMark MarkOutput(const std::string& name);
// What the service's program wrote there since `mark`: its last few
// non-empty lines (at most 3, each cut at 300 bytes, control bytes shown as
// '?'), joined by " | "; empty when it wrote nothing.
std::string OutputSince(const std::string& name, const OutputMark& mark);

// --- The services of the platform state ---------------------------------------

// A service as its record gives it.
struct InstalledService {
    std::string name;  // as the record spells it
    DWORD start = SERVICE_DEMAND_START;
    std::vector<std::string> dependsOn;
};

// The services of the platform state, in the registry's order: the keys
// below the services key that hold an image path and are not marked for
// removal. False with `why` when the key cannot be read.
bool ReadInstalledServices(std::vector<InstalledService>& services, std::string& why);

// --- The manager's events ----------------------------------------------------------

// A service that did not start at boot: name, why.
inline constexpr DWORD kEventNotStarted = 7000;
// A service that ended unexpectedly and is restarted: name, failures,
// delay ("N milliseconds", with the throttle's reason where it raised it),
// why.
inline constexpr DWORD kEventRestarting = 7031;
// One that ended unexpectedly with no action to follow: name, failures, why.
inline constexpr DWORD kEventNoAction = 7034;

// Writes one of them as an error under the manager's source; a log that
// cannot be written is said on standard error, after `program`.
void WriteManagerEvent(DWORD id, const std::vector<std::string>& inserts,
                       const std::string& program);

// --- Recovery actions --------------------------------------------------------

// The most actions a service may have.
inline constexpr size_t kMaxFailureActions = 64;

// A service's recovery actions as its registry key holds them; none (and
// the flag clear) when the key holds none.
struct FailureActions {
    DWORD resetSeconds = 0;
    std::vector<SC_ACTION> actions;
    bool onNonCrashFailures = false;
    // The key holds an actions value that is no record of them (another
    // type, a bad length or count, an action this platform does not take):
    // no action is taken, and the value is kept as it is until new actions
    // are set.
    bool unreadable = false;
};

FailureActions ReadFailureActions(const std::string& name);
// Stores them in the service's key; ERROR_SUCCESS or why not
// (ERROR_NOT_SUPPORTED for an action other than none and restart).
DWORD WriteFailureActions(const std::string& name, const FailureActions& actions);

// --- The control channel -----------------------------------------------------

// The address of the service's control socket: a short name derived from
// the service name, reached through the directory's descriptor when the
// state directory's path is too long for a socket address. `dir` keeps
// that descriptor open while the address is used. False (last error set)
// when the state directory is refused.
[[nodiscard]] bool ControlAddress(const std::string& name, sockaddr_un& address, ScopedFd& dir);
// The address of the resident manager's socket, as ControlAddress gives it.
[[nodiscard]] bool ManagerAddress(sockaddr_un& address, ScopedFd& dir);

// Reads exactly `size` bytes before the deadline; false on end, error or
// time-out (errno ETIMEDOUT).
[[nodiscard]] bool ReadFull(int fd, void* buffer, size_t size,
                            std::chrono::steady_clock::time_point deadline);
// Sends all of `size` bytes without raising SIGPIPE.
[[nodiscard]] bool SendFull(int fd, const void* data, size_t size);

// Messages on the start pipe: a tag and a 32-bit number.
inline constexpr char kMsgPid = 'P';    // intermediate process: the service's pid
inline constexpr char kMsgExec = 'E';   // exec failed: errno
inline constexpr char kMsgFork = 'F';   // fork failed: errno
inline constexpr char kMsgReady = 'R';  // dispatcher is up
// The dispatcher could not run the service: the Win32 code of why. Its
// program ends by itself.
inline constexpr char kMsgFailed = 'X';
inline constexpr size_t kMsgSize = 5;

// Writes one start-pipe message (async-signal-safe); one whose reader has
// gone is lost, without a signal.
void PutMessage(int fd, char tag, int32_t value);

// The start arguments as one variable's value, and back.
std::string EncodeArgs(DWORD argc, LPCSTR* args);
std::vector<std::string> DecodeArgs(const char* text);

}  // namespace platform::services
