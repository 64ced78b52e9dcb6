// Service records and status: the services database in the registry, the status file and life lock
// of each service, and the database calls.
#include "platform/services/ServiceRecords.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/PlatformState.h"
#include "platform/RegKey.h"
#include "platform/base/Files.h"
#include "platform/base/LiveSet.h"
#include "platform/base/Posix.h"

namespace platform::services {
namespace {

// The trailing backslash lets ServiceKey append a name directly. ReadInstalledServices strips it
// again to open the parent key that lists every service.
constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";
// The longest service file name before its suffix.
constexpr size_t kMaxFileStem = 200;

// Sets or tests the write lock of byte 0 that marks a live service. An open
// file description lock: inherited through fork and exec, dropped when the
// last descriptor of the description closes, and independent of flock.
bool LockLife(int fd, int command, short& type) {
    // The lock covers byte 0 alone (start 0, length 1) from the file's start. The zeroed struct
    // leaves l_pid at 0, which OFD lock commands require.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    if (fcntl(fd, command, &lock) != 0) return false;
    // With F_OFD_GETLK the kernel puts back F_UNLCK when nothing would block the asked lock, or
    // else the conflicting lock's type. The caller reads that through `type`.
    type = lock.l_type;
    return true;
}

}  // namespace

// A fixed-length hash of the name, case ignored.
static uint64_t NameHash(const std::string& name) {
    // Each byte of the lowercased name is XORed in and then multiplied. Names that differ only in
    // ASCII case therefore hash alike, and so share files and control sockets.
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : AsciiLower(name)) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

// Returns an empty path when the services state folder is unavailable, and every caller tests for
// that. For example, "MySvc" with ".status" gives services/mysvc.status, the same file as "MYSVC".
std::filesystem::path ServiceFile(const std::string& name, const char* suffix) {
    std::filesystem::path dir = StateSubdir("services");
    if (dir.empty()) return dir;
    // Names longer than a file name may be keep a prefix and a hash.
    std::string leaf = AsciiLower(name);
    if (leaf.size() > kMaxFileStem) {
        char hash[24];
        std::snprintf(hash, sizeof hash, "~%016llx",
                      static_cast<unsigned long long>(NameHash(name)));
        // Example: a 250-character name keeps its first 183 lowercased characters and appends "~"
        // plus the 16-digit hash, giving 200 characters before the suffix.
        leaf = leaf.substr(0, kMaxFileStem - 17) + hash;
    }
    return dir / (leaf + suffix);
}

std::string ServiceKey(const std::string& name) { return kServicesKey + name; }

}  // namespace platform::services

namespace platform {

// The ".out" file that MarkOutput and OutputSince read to quote a service's latest output.
std::filesystem::path ServiceOutputFile(const std::string& name) {
    return services::ServiceFile(name, ".out");
}

}  // namespace platform

namespace platform::services {

// Blocks until this process holds an exclusive flock on the service's ".lock" file, retrying when
// a signal interrupts. On failure the last error comes from errno, so callers must test Held()
// before going on.
StatusLock::StatusLock(const std::string& name) {
    std::filesystem::path file = ServiceFile(name, ".lock");
    if (file.empty()) return;
    fd_.Reset(OpenStateFile(file, O_RDWR));
    held_ = fd_ && RetryOnEintr([&] { return flock(fd_.Get(), LOCK_EX); }) == 0;
    if (!held_) SetLastErrorFromErrno();
}

// A missing, unreadable or malformed status file all yield a default StatusRecord, so a service
// that never wrote one reads like one never started.
StatusRecord ReadRecord(const std::string& name) {
    StatusRecord record;
    std::filesystem::path file = ServiceFile(name, ".status");
    if (file.empty()) return record;
    // Read whole through a close-on-exec stream, then parsed.
    std::string text;
    if (FILE* stream = OpenStream(file.c_str(), "r")) {
        char chunk[512];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, stream)) > 0;) text.append(chunk, n);
        std::fclose(stream);
    }
    std::istringstream in(text);
    SERVICE_STATUS& s = record.status;
    unsigned long long token = 0;
    // The ten fields must appear in WriteRecord's order; if any one is missing or not a number,
    // the whole record is dropped rather than partly filled.
    if (!(in >> s.dwServiceType >> s.dwCurrentState >> s.dwControlsAccepted >> s.dwWin32ExitCode >>
          s.dwServiceSpecificExitCode >> s.dwCheckPoint >> s.dwWaitHint >> record.pid >>
          record.starter >> token))
        return StatusRecord{};
    record.token = token;
    return record;
}

// Writes the whole line to a temporary file named with this pid, then renames it over the status
// file. Readers therefore see either the old line or the new one, never a partial one, and writers
// in different processes never share a temporary file.
bool WriteRecord(const std::string& name, const StatusRecord& record) {
    const SERVICE_STATUS& s = record.status;
    char line[256];
    int n = std::snprintf(line, sizeof line, "%u %u %u %u %u %u %u %d %d %llu\n", s.dwServiceType,
                          s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                          s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint, record.pid,
                          record.starter, static_cast<unsigned long long>(record.token));
    std::filesystem::path file = ServiceFile(name, ".status");
    if (file.empty()) return false;
    std::filesystem::path temp = file;
    temp += "." + std::to_string(getpid());
    ScopedFd fd(OpenStateFile(temp, O_WRONLY | O_TRUNC));
    if (fd && WriteAll(fd.Get(), line, static_cast<size_t>(n)) &&
        rename(temp.c_str(), file.c_str()) == 0)
        return true;
    // On any failure the temporary file is removed, and the old status file stays as it was.
    SetLastErrorFromErrno();
    unlink(temp.c_str());
    return false;
}

// A record that still says running while no process holds the life lock belongs to a program that
// ended without reporting SERVICE_STOPPED. It is shown as stopped with ERROR_PROCESS_ABORTED. Only
// the returned copy changes, not the file, and pid and token are kept.
StatusRecord CurrentRecord(const std::string& name) {
    StatusRecord record = ReadRecord(name);
    if (record.status.dwCurrentState == SERVICE_STOPPED) return record;
    // The starter takes the lock before it writes the start, and hands it
    // to the program.
    if (LifeLockHeld(name)) return record;
    record.status.dwCurrentState = SERVICE_STOPPED;
    record.status.dwControlsAccepted = 0;
    record.status.dwCheckPoint = 0;
    record.status.dwWaitHint = 0;
    record.status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    return record;
}

// Takes the life lock without waiting and returns the descriptor, which the caller then owns. The
// service counts as live until every copy of that descriptor, including those inherited by the
// program, is closed.
int TakeLifeLock(const std::string& name) {
    std::filesystem::path file = ServiceFile(name, ".live");
    if (file.empty()) return -1;
    ScopedFd fd(OpenStateFile(file, O_RDWR));
    if (!fd) {
        SetLastErrorFromErrno();
        return -1;
    }
    short type = F_WRLCK;
    // F_OFD_SETLK never waits: a lock already held elsewhere fails with EAGAIN or EACCES, which is
    // reported as the service already running.
    if (!LockLife(fd.Get(), F_OFD_SETLK, type)) {
        SetLastError(errno == EAGAIN || errno == EACCES ? ERROR_SERVICE_ALREADY_RUNNING
                                                        : Win32FromErrno(errno));
        return -1;
    }
    return fd.Release();
}

// A fresh read-only open cannot hold a write lock itself, but GETLK still reports any write lock
// held through another open file description, even one in this process. A missing file means no
// lock.
bool LifeLockHeld(const std::string& name) {
    std::filesystem::path file = ServiceFile(name, ".live");
    if (file.empty()) return false;
    ScopedFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    short type = F_WRLCK;
    return fd && LockLife(fd.Get(), F_OFD_GETLK, type) && type != F_UNLCK;
}

// A key without ImagePath counts as missing. Because WriteServiceKey writes ImagePath last, a
// half-written key is never taken for a service.
Record FindRecord(const std::string& name) {
    RegKey key;
    if (key.Open(ServiceKey(name)) != ERROR_SUCCESS || !key.GetString("ImagePath"))
        return Record::kMissing;
    return key.GetDword("DeleteFlag").value_or(0) ? Record::kMarkedForDelete : Record::kPresent;
}

// Errors are ignored throughout. The ".lock", ".live" and ".out" files are left in place.
void RemoveService(const std::string& name) {
    DeleteKeyTree(ServiceKey(name));
    std::filesystem::path status = ServiceFile(name, ".status");
    std::error_code ignored;
    if (!status.empty()) std::filesystem::remove(status, ignored);
    const std::filesystem::path recovery = ServiceFile(name, ".recovery");
    if (!recovery.empty()) std::filesystem::remove(recovery, ignored);
    // The control socket of a process that was killed (a stopped service's
    // own process removes it as it ends).
    sockaddr_un address;
    ScopedFd dir;
    if (ControlAddress(name, address, dir)) unlink(address.sun_path);
}

// Completes a deferred delete: a service marked for deletion whose current state is stopped is
// removed here and reported as missing.
Record SettleRecord(const std::string& name) {
    Record record = FindRecord(name);
    if (record == Record::kMarkedForDelete &&
        CurrentRecord(name).status.dwCurrentState == SERVICE_STOPPED) {
        RemoveService(name);
        return Record::kMissing;
    }
    return record;
}

namespace {

// The address of the socket `leaf` of the services folder, reached through
// the folder's descriptor (kept in `dir`) when the path is too long.
bool SocketAddress(const char* leaf, sockaddr_un& address, ScopedFd& dir) {
    std::filesystem::path services = StateSubdir("services");
    if (services.empty()) return false;
    std::string path = (services / leaf).string();
    if (path.size() >= sizeof address.sun_path) {
        dir.Reset(open(services.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir) {
            SetLastErrorFromErrno();
            return false;
        }
        path = "/proc/self/fd/" + std::to_string(dir.Get()) + "/" + leaf;
    }
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The copy includes the terminating NUL, and memset has already cleared the rest of sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

// The leaf "c-" plus 16 hex digits plus ".sock" is 23 characters, which fits in 32. The socket
// name depends only on the case-blind hash.
bool ControlAddress(const std::string& name, sockaddr_un& address, ScopedFd& dir) {
    // A fixed-length name, whatever the length of the service's name.
    char leaf[32];
    std::snprintf(leaf, sizeof leaf, "c-%016llx.sock",
                  static_cast<unsigned long long>(NameHash(name)));
    return SocketAddress(leaf, address, dir);
}

bool ManagerAddress(sockaddr_un& address, ScopedFd& dir) {
    return SocketAddress("manager.sock", address, dir);
}

// Records the output file's device, inode and size without following a symlink. If the file is
// absent, the mark is left as constructed.
OutputMark MarkOutput(const std::string& name) {
    OutputMark mark;
    const std::filesystem::path file = ServiceOutputFile(name);
    if (file.empty()) return mark;
    if (std::optional<FileStatus> now = LinkStatusOf(file.c_str())) {
        mark.device = now->device;
        mark.inode = now->inode;
        mark.size = now->size;
    }
    return mark;
}

// Returns up to the last three lines written since `mark`, joined with " | ". Reading starts at
// the mark only when the file is the same one (same device and inode) and has not shrunk. A
// replaced or truncated file is read from its start, with at most 16384 bytes taken.
std::string OutputSince(const std::string& name, const OutputMark& mark) {
    constexpr size_t kLines = 3;
    constexpr size_t kLineBytes = 300;
    constexpr size_t kTailBytes = 16384;
    const std::filesystem::path file = ServiceOutputFile(name);
    if (file.empty()) return {};
    ScopedFd in(OpenFile(file.c_str(), O_RDONLY | O_NOFOLLOW));
    if (!in) return {};
    const std::optional<FileStatus> now = StatusOf(in.Get());
    if (!now) return {};
    const bool same = now->device == mark.device && now->inode == mark.inode;
    const int64_t from = same && now->size >= mark.size ? mark.size : 0;
    std::vector<std::string> lines = ShownLines(ReadTail(in.Get(), from, kTailBytes), kLineBytes);
    // Example: if the lines are a, b, c and d, only b, c and d are kept, giving "b | c | d".
    if (lines.size() > kLines) lines.erase(lines.begin(), lines.end() - kLines);
    std::string joined;
    for (const std::string& line : lines) joined += (joined.empty() ? "" : " | ") + line;
    return joined;
}

// Appends to `services` without clearing it first. A missing services key means nothing is
// installed and counts as success. `why` is set only when false is returned.
bool ReadInstalledServices(std::vector<InstalledService>& services, std::string& why) {
    const std::string servicesKey =
        std::string(kServicesKey).substr(0, std::strlen(kServicesKey) - 1);
    RegKey all;
    const LONG rc = all.Open(servicesKey);
    if (rc == ERROR_FILE_NOT_FOUND) return true;  // none installed yet
    if (rc != ERROR_SUCCESS) {
        const char* text = Win32ErrorText(static_cast<DWORD>(rc));
        why = text ? text : "error " + std::to_string(rc);
        return false;
    }
    for (const std::string& name : all.SubkeyNames()) {
        RegKey key;
        // Keys without ImagePath, and keys marked for deletion, are skipped, just as FindRecord
        // treats them.
        if (key.Open(ServiceKey(name)) != ERROR_SUCCESS || !key.GetString("ImagePath") ||
            key.GetDword("DeleteFlag").value_or(0))
            continue;
        InstalledService service;
        service.name = name;
        // A service with no Start value is taken as demand-start.
        service.start = key.GetDword("Start").value_or(SERVICE_DEMAND_START);
        service.dependsOn = key.GetMulti("DependOnService").value_or(std::vector<std::string>{});
        services.push_back(std::move(service));
    }
    return true;
}

// One deadline bounds all the reads together, because the time left is recomputed on each pass.
// Once the deadline has passed, poll is still called with 0 and fails unless data is already
// waiting. A timeout sets ETIMEDOUT, and end of file sets EPIPE.
bool ReadFull(int fd, void* buffer, size_t size, std::chrono::steady_clock::time_point deadline) {
    size_t done = 0;
    while (done < size) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
        // An interrupted poll loops back and recomputes the time left, so signals do not stretch
        // the deadline.
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (ready < 0) return false;
        ssize_t n =
            RetryOnEintr([&] { return read(fd, static_cast<char*>(buffer) + done, size - done); });
        if (n <= 0) {
            if (n == 0) errno = EPIPE;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE. A send that returns 0
// also fails, so the loop cannot spin.
bool SendFull(int fd, const void* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = RetryOnEintr([&] {
            return send(fd, static_cast<const char*>(data) + done, size - done, MSG_NOSIGNAL);
        });
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The message is the tag byte followed by the 4-byte value in host byte order. Its delivery is not
// reported back to the caller.
void PutMessage(int fd, char tag, int32_t value) {
    char msg[kMsgSize];
    msg[0] = tag;
    std::memcpy(msg + 1, &value, sizeof value);
    // A starter that has gone (a manager killed meanwhile) takes the
    // message with EPIPE, never the program with SIGPIPE; a pipe, which an
    // earlier build's starter gives, is written as before.
    ssize_t n = send(fd, msg, sizeof msg, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = write(fd, msg, sizeof msg);
}

// Each argument becomes its byte length, a colon, then its bytes, so arguments may themselves
// contain colons. A null argument encodes as "0:". Example: {"ab", "c:d"} gives "2:ab3:c:d".
std::string EncodeArgs(DWORD argc, LPCSTR* args) {
    std::string out;
    for (DWORD i = 0; args && i < argc; ++i) {
        std::string arg = args[i] ? args[i] : "";
        out += std::to_string(arg.size()) + ":" + arg;
    }
    return out;
}

// Reverses EncodeArgs. Decoding "2:ab3:c:d" takes "ab", moves to offset 4 and then takes "c:d". It
// stops at the first entry with no colon or with a length past the end, keeping the arguments
// decoded before it.
std::vector<std::string> DecodeArgs(const char* text) {
    std::vector<std::string> args;
    std::string in = text ? text : "";
    size_t i = 0;
    while (i < in.size()) {
        size_t colon = in.find(':', i);
        if (colon == std::string::npos) break;
        size_t length = std::strtoul(in.substr(i, colon - i).c_str(), nullptr, 10);
        if (length > in.size() - colon - 1) break;
        args.push_back(in.substr(colon + 1, length));
        i = colon + 1 + length;
    }
    return args;
}

}  // namespace platform::services

// --- Handles and the database calls -----------------------------------------

struct ServiceControlHandle {
    // True for handles from OpenSCManagerA, whose name is empty; false for service handles, which
    // carry the service name as given.
    bool manager;
    std::string name;
};

namespace platform::services {
namespace {

// Allocated once and never destroyed, so no exit-time destructor runs on the handle set.
LiveSet<ServiceControlHandle>& Handles() {
    static auto* handles = new LiveSet<ServiceControlHandle>;
    return *handles;
}

SC_HANDLE NewHandle(bool manager, const std::string& name) {
    return Handles().Add(
        std::make_unique<ServiceControlHandle>(ServiceControlHandle{manager, name}));
}

// Whether `handle` is open and of the wanted kind; sets ERROR_INVALID_HANDLE
// otherwise.
bool CheckHandle(SC_HANDLE handle, bool manager, std::string* name = nullptr) {
    // `wanted` stays false unless the callback ran for an open handle of the wanted kind. A closed
    // handle, an unknown one, or one of the other kind all fail.
    bool wanted = false;
    Handles().With(handle, [&](ServiceControlHandle& open) {
        wanted = open.manager == manager;
        if (wanted && name) *name = open.name;
    });
    if (!wanted) SetLastError(ERROR_INVALID_HANDLE);
    return wanted;
}

// Between 1 and 256 characters, with no slash or backslash. The name then stays a single file name
// in the services folder and a single registry subkey.
bool ValidServiceName(const char* name) {
    if (!name || !*name || std::strlen(name) > 256) return false;
    return !std::strpbrk(name, "/\\");
}

// Whether `account` names the system account or a known user.
bool KnownAccount(const std::string& account) {
    if (AsciiEqualNoCase(account, "LocalSystem") || AsciiEqualNoCase(account, ".\\LocalSystem"))
        return true;
    const char* slash = std::strrchr(account.c_str(), '\\');
    return UserId(slash ? std::string(slash + 1) : account).has_value();
}

// Writes the record's values, the image path last: its presence is what
// makes the record a service.
LONG WriteServiceKey(const std::string& name, LPCSTR displayName, DWORD serviceType,
                     DWORD startType, DWORD errorControl, LPCSTR binaryPathName,
                     LPCSTR loadOrderGroup, LPCSTR dependencies, const std::string& account) {
    // `dependencies` is a list of NUL-terminated strings that ends with an empty one. Writing
    // stops at the first failing value, and the status code is returned so the caller can remove
    // the partly written key.
    RegKey key;
    LONG rc = key.Create(ServiceKey(name));
    std::vector<std::string> depends;
    for (const char* p = dependencies; p && *p; p += std::strlen(p) + 1) depends.push_back(p);
    if (rc == ERROR_SUCCESS) rc = key.SetDword("Type", serviceType);
    if (rc == ERROR_SUCCESS) rc = key.SetDword("Start", startType);
    if (rc == ERROR_SUCCESS) rc = key.SetDword("ErrorControl", errorControl);
    if (rc == ERROR_SUCCESS) rc = key.SetString("DisplayName", displayName ? displayName : name);
    if (rc == ERROR_SUCCESS) rc = key.SetString("ObjectName", account);
    if (rc == ERROR_SUCCESS && loadOrderGroup && *loadOrderGroup)
        rc = key.SetString("Group", loadOrderGroup);
    if (rc == ERROR_SUCCESS && !depends.empty()) rc = key.SetMulti("DependOnService", depends);
    if (rc == ERROR_SUCCESS) rc = key.SetString("ImagePath", binaryPathName, REG_EXPAND_SZ);
    return rc;
}

}  // namespace

// Only service handles pass; a manager handle fails with ERROR_INVALID_HANDLE.
std::optional<std::string> ServiceName(SC_HANDLE service) {
    std::string name;
    if (!CheckHandle(service, false, &name)) return std::nullopt;
    return name;
}

}  // namespace platform::services

using namespace platform::services;
using platform::FailWith;

// Only the local machine is accepted; the database name and the access mask are ignored. Each call
// yields a new handle.
SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR /*databaseName*/, DWORD /*access*/) {
    if (machineName && *machineName) {
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    }
    return NewHandle(true, "");
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR serviceName, LPCSTR displayName,
                         DWORD /*access*/, DWORD serviceType, DWORD startType, DWORD errorControl,
                         LPCSTR binaryPathName, LPCSTR loadOrderGroup, LPDWORD tagId,
                         LPCSTR dependencies, LPCSTR serviceStartName, LPCSTR /*password*/) {
    if (!CheckHandle(manager, true)) return nullptr;
    if (!ValidServiceName(serviceName)) {
        return platform::FailWith(ERROR_INVALID_NAME);
    }
    // The own-process type bit is required, and a tag request (non-null tagId) is refused.
    if (!binaryPathName || !*binaryPathName || (serviceType & SERVICE_WIN32_OWN_PROCESS) == 0 ||
        startType > SERVICE_DISABLED || errorControl > SERVICE_ERROR_CRITICAL || tagId) {
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    }
    // With no account given, the service runs as LocalSystem.
    std::string account = serviceStartName && *serviceStartName ? serviceStartName : "LocalSystem";
    if (!KnownAccount(account)) {
        return platform::FailWith(ERROR_INVALID_SERVICE_ACCOUNT);
    }
    // Under the service's lock, so that of several processes creating one
    // service at once exactly one makes it.
    StatusLock lock(serviceName);
    if (!lock.Held()) return nullptr;
    // A service marked for deletion that has stopped is removed here, so creating it again
    // succeeds. A marked one that is still running blocks the create.
    switch (SettleRecord(serviceName)) {
        case Record::kPresent: SetLastError(ERROR_SERVICE_EXISTS); return nullptr;
        case Record::kMarkedForDelete: return platform::FailWith(ERROR_SERVICE_MARKED_FOR_DELETE);
        case Record::kMissing: break;
    }
    LONG rc = WriteServiceKey(serviceName, displayName, serviceType, startType, errorControl,
                              binaryPathName, loadOrderGroup, dependencies, account);
    if (rc != ERROR_SUCCESS) {
        // Clears whatever part of the key WriteServiceKey managed to write before it failed.
        RemoveService(serviceName);
        return platform::FailWith(static_cast<DWORD>(rc));
    }
    return NewHandle(false, serviceName);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD /*access*/) {
    if (!CheckHandle(manager, true)) return nullptr;
    if (!ValidServiceName(serviceName)) {
        return platform::FailWith(ERROR_INVALID_NAME);
    }
    // A service marked for deletion but still running can still be opened; one that has stopped is
    // removed and reported missing.
    if (SettleRecord(serviceName) == Record::kMissing) {
        return platform::FailWith(ERROR_SERVICE_DOES_NOT_EXIST);
    }
    return NewHandle(false, serviceName);
}

// A stopped service is removed at once. A running one only gets DeleteFlag set, and a later
// SettleRecord removes it once it has stopped. FindRecord is used rather than SettleRecord, so an
// already marked service always reports ERROR_SERVICE_MARKED_FOR_DELETE.
BOOL DeleteService(SC_HANDLE service) {
    std::optional<std::string> name = ServiceName(service);
    if (!name) return FALSE;
    StatusLock lock(*name);
    if (!lock.Held()) return FALSE;
    switch (FindRecord(*name)) {
        case Record::kMissing: return FailWith(ERROR_SERVICE_DOES_NOT_EXIST);
        case Record::kMarkedForDelete: return FailWith(ERROR_SERVICE_MARKED_FOR_DELETE);
        case Record::kPresent: break;
    }
    if (CurrentRecord(*name).status.dwCurrentState == SERVICE_STOPPED) {
        RemoveService(*name);
        return TRUE;
    }
    platform::RegKey key;
    LONG rc = key.Open(ServiceKey(*name), KEY_ALL_ACCESS);
    if (rc == ERROR_SUCCESS) rc = key.SetDword("DeleteFlag", 1);
    return rc == ERROR_SUCCESS ? TRUE : FailWith(static_cast<DWORD>(rc));
}

// Serves both kinds of handle; closing the same handle a second time fails.
BOOL CloseServiceHandle(SC_HANDLE handle) {
    return Handles().Remove(handle) ? TRUE : FailWith(ERROR_INVALID_HANDLE);
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
    std::optional<std::string> name = ServiceName(service);
    if (!name) return FALSE;
    if (!status) return FailWith(ERROR_INVALID_PARAMETER);
    *status = CurrentRecord(*name).status;
    return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE infoLevel, LPBYTE buffer,
                          DWORD bufferSize, LPDWORD bytesNeeded) {
    std::optional<std::string> name = ServiceName(service);
    if (!name) return FALSE;
    if (infoLevel != SC_STATUS_PROCESS_INFO) return FailWith(ERROR_INVALID_LEVEL);
    if (!bytesNeeded) return FailWith(ERROR_INVALID_PARAMETER);
    *bytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
    if (!buffer || bufferSize < sizeof(SERVICE_STATUS_PROCESS))
        return FailWith(ERROR_INSUFFICIENT_BUFFER);
    const StatusRecord record = CurrentRecord(*name);
    const SERVICE_STATUS& s = record.status;
    const bool stopped = s.dwCurrentState == SERVICE_STOPPED;
    // The process id is 0 when the service is stopped or the record holds a negative pid; the
    // service flags are always 0.
    const SERVICE_STATUS_PROCESS status{
        s.dwServiceType,
        s.dwCurrentState,
        s.dwControlsAccepted,
        s.dwWin32ExitCode,
        s.dwServiceSpecificExitCode,
        s.dwCheckPoint,
        s.dwWaitHint,
        stopped || record.pid < 0 ? 0 : static_cast<DWORD>(record.pid),
        0};
    std::memcpy(buffer, &status, sizeof status);
    return TRUE;
}
