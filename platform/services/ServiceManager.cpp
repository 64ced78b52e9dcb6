// The resident service manager: its socket and the calls that go through it, the supervision of
// the services, their recovery actions, and the manager's start and stop.
#include "platform/services/ServiceManager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/PlatformState.h"
#include "platform/base/Files.h"
#include "platform/base/Posix.h"
#include "platform/base/Sockets.h"
#include "platform/base/ThreadStart.h"
#include "platform/services/ServiceRecords.h"

namespace platform::services {
namespace {

using Clock = std::chrono::steady_clock;

// How often the services are looked at.
constexpr int kTickMs = 250;
// How long a service's process that let go of its life lock is given to
// end, so that how it ended is known.
constexpr int kEndRecordMs = 5000;
// The least time between a failure and the restart it calls for, whatever
// the action's delay: a service that fails at once is never restarted in a
// tight loop.
constexpr DWORD kLeastRestartMs = 1000;
// Requests (and the boot, restart and shutdown work) served at once; a
// connection beyond them is answered ERROR_BUSY.
constexpr size_t kMaxWorkers = 32;
// How long a connected client may take to send its whole request.
constexpr int kRequestMs = 5000;
// The bounds of the direct calls the manager makes for a client (the
// start's, with the end of a program that failed; the control's), and the
// margin a client gives the manager beyond them.
constexpr int kStartCallMs = kStartTimeoutMs + 5000;
constexpr int kControlCallMs = 30000;
constexpr int kAnswerMarginMs = 15000;
// How long the manager's stop waits for the services it sent SIGTERM.
constexpr int kLeftServicesMs = 10000;
constexpr uint32_t kMaxNameBytes = 256;
constexpr uint32_t kMaxArgsBytes = 65536;

enum : uint32_t { kOpStart = 1, kOpControl = 2 };

struct RequestHead {
    uint32_t op;
    uint32_t control;
    uint32_t nameBytes;
    uint32_t argsBytes;
};

struct Answer {
    uint32_t result;
    SERVICE_STATUS status;
};

// Set in the process that runs the manager: its own calls take the direct
// path.
std::atomic<bool> g_isManager{false};

class Manager;
// The manager of this process, while it runs, for the starts made here.
std::mutex g_managerLock;
Manager* g_manager = nullptr;

// How a connection to the manager went.
struct Connection {
    ScopedFd fd;
    // Set when a manager is there but the connection failed (it did not
    // take it in time): the request fails with it rather than go around it.
    DWORD failure = ERROR_SUCCESS;
};

// A connection to the manager of this platform state; an empty descriptor
// and no failure when none serves it: no socket, one that is not a
// private socket of this user, or one nothing listens on.
Connection ConnectManager() {
    Connection connection;
    if (g_isManager) return connection;
    sockaddr_un address;
    ScopedFd dir;
    const DWORD saved = GetLastError();
    if (!ManagerAddress(address, dir)) {
        SetLastError(saved);
        return connection;
    }
    // Only a socket this user made, private, in the private state
    // directory: anything else there is no manager.
    const std::optional<FileStatus> file = LinkStatusOf(address.sun_path);
    if (!file || !file->Socket() || file->owner != geteuid() || (file->mode & 077) != 0)
        return connection;
    ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        connection.failure = Win32FromErrno(errno);
        return connection;
    }
    // A manager too busy to take the connection at once is waited for by
    // the send's bound below, never without one.
    timeval bound{kRequestMs / 1000, 0};
    setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if (RetryOnEintr([&] {
            return connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        }) != 0) {
        // A socket gone meanwhile, or one nothing listens on (a manager that
        // ended without removing it), is no manager; one whose manager does
        // not take the connection within the bound is a manager that does
        // not answer.
        if (errno != ENOENT && errno != ECONNREFUSED)
            connection.failure = errno == EAGAIN || errno == ETIMEDOUT || errno == EINPROGRESS
                                     ? ERROR_SERVICE_REQUEST_TIMEOUT
                                     : Win32FromErrno(errno);
        return connection;
    }
    connection.fd = std::move(fd);
    return connection;
}

std::optional<BOOL> Refused(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// The failure of a request whose bytes did not all go or come: the
// manager's bound ran out, or it let the connection go.
DWORD LostRequest(int error) {
    return error == ETIMEDOUT || error == EAGAIN ? ERROR_SERVICE_REQUEST_TIMEOUT
                                                 : ERROR_SERVICE_NOT_ACTIVE;
}

// Sends one request and waits for its answer; nullopt when no manager
// serves the state (the caller takes the direct path).
std::optional<BOOL> CallManager(uint32_t op, const std::string& name, DWORD control,
                                const std::string& args, int boundMs, LPSERVICE_STATUS status) {
    Connection connection = ConnectManager();
    if (connection.failure != ERROR_SUCCESS) return Refused(connection.failure);
    if (!connection.fd) return std::nullopt;
    const int fd = connection.fd.Get();
    if (name.size() > kMaxNameBytes || args.size() > kMaxArgsBytes)
        return Refused(ERROR_INVALID_PARAMETER);
    const RequestHead head{op, control, static_cast<uint32_t>(name.size()),
                           static_cast<uint32_t>(args.size())};
    std::string request(reinterpret_cast<const char*>(&head), sizeof head);
    request += name;
    request += args;
    if (!SendFull(fd, request.data(), request.size())) return Refused(LostRequest(errno));
    Answer answer{};
    const auto deadline = Clock::now() + std::chrono::milliseconds(boundMs + kAnswerMarginMs);
    if (!ReadFull(fd, &answer, sizeof answer, deadline)) return Refused(LostRequest(errno));
    if (status) *status = answer.status;
    if (answer.result != ERROR_SUCCESS) return Refused(answer.result);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

std::optional<BOOL> StartThroughManager(const std::string& name, DWORD argc, LPCSTR* args) {
    return CallManager(kOpStart, name, 0, EncodeArgs(argc, args), kStartCallMs, nullptr);
}

std::optional<BOOL> ControlThroughManager(const std::string& name, DWORD control,
                                          LPSERVICE_STATUS status) {
    return CallManager(kOpControl, name, control, {}, kControlCallMs, status);
}

namespace {

struct HandleCloser {
    void operator()(ServiceControlHandle* handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<ServiceControlHandle, HandleCloser>;

// The service `name` opened for every call; empty with the last error set
// when it cannot be.
ServiceHandle OpenNamedService(const std::string& name) {
    ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return {};
    return ServiceHandle(OpenServiceA(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
}

// What the manager knows of one service.
struct Watch {
    std::string name;  // as the record spells it
    // Its process runs (seen holding the life lock past its start).
    bool alive = false;
    uint64_t token = 0;  // of the start that runs
    int32_t pid = 0;
    // Where its output stood when the start `markToken` names began.
    OutputMark mark;
    uint64_t markToken = 0;
    // A start by the manager is under way: the start's own result counts.
    bool starting = false;
    // A stop or shutdown control was sent through the manager.
    bool stopAsked = false;
    DWORD failures = 0;
    Clock::time_point lastFailure;
    bool restartPending = false;
    Clock::time_point restartAt;
    // When its process was first seen without its life lock, not reaped
    // yet; zero when it was not.
    Clock::time_point lockGoneAt;
};

// A thread of the manager's work, joined once it is done.
struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
};

// How a process ended, as a clause.
std::string EndClause(bool signalled, int number) {
    if (!signalled) return ": it exited with status " + std::to_string(number);
    const char* text = strsignal(number);
    return ": it was killed by signal " + std::to_string(number) +
           (text ? std::string(" (") + text + ")" : std::string());
}

// How process `pid` ended, as a clause; empty when not known. A status
// reaped before is used once: a later process of the same id never reads
// it.
std::string HowEnded(std::map<pid_t, int>& ended, int32_t pid) {
    const auto found = ended.find(pid);
    if (pid <= 0 || found == ended.end()) return {};
    const int status = found->second;
    ended.erase(found);
    if (WIFSIGNALED(status)) return EndClause(true, WTERMSIG(status));
    if (WIFEXITED(status)) return EndClause(false, WEXITSTATUS(status));
    return {};
}

// Whether `pid` is a child of this process that has not ended yet.
bool ChildRuns(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

class Manager {
public:
    explicit Manager(const ManagerOptions& options) : options_(options) {}
    ~Manager() { JoinWorkers(true); }

    int Run();
    // A start made in this process (the boot's, a client's, a restart)
    // has run the service's program: it is supervised from now on, however
    // soon it ends.
    void Started(const std::string& name);

private:
    void EndLeftServices();
    bool TakeSignals();
    void ReadSignals();
    bool Advance();
    void Shutdown();
    bool StartUnderWay() const;
    bool Open();
    bool StartWorker(std::function<void()> body);
    void JoinWorkers(bool all);
    void AcceptClients();
    void Serve(int client);
    DWORD ServeStart(const std::string& name, const std::vector<std::string>& args);
    void Tick();
    void Reap();
    void Judge(const std::string& name);
    void Follow(Watch& watch, const StatusRecord& record);
    bool EndPending(Watch& watch);
    void BeginDueRestarts();
    void Ended(Watch& watch, const StatusRecord& record);
    void Failed(Watch& watch, const std::string& why, const FailureActions& actions);
    void Restart(const std::string& name);
    void Notify(const std::string& text);
    Watch& WatchOf(const std::string& name);

    const ManagerOptions& options_;
    ScopedFd lockFile_;
    ScopedFd listener_;
    ScopedFd signals_;
    std::string notifySocket_;
    std::list<std::unique_ptr<Worker>> workers_;  // the main thread's alone

    std::mutex lock_;                       // guards what follows
    std::map<std::string, Watch> watches_;  // by lower-case name
    std::map<pid_t, int> ended_;            // wait statuses of reaped processes
    std::string unreadWhy_;                 // why the services were last not read
    bool stopping_ = false;
    bool bootBegun_ = false;
    bool bootDone_ = false;
    bool readySaid_ = false;
    bool shutdownBegun_ = false;
    std::string bootLine_;
    bool shutdownDone_ = false;
    int shutdownStatus_ = 0;
};

void Manager::Started(const std::string& name) {
    const StatusRecord record = ReadRecord(name);
    std::lock_guard<std::mutex> lock(lock_);
    Watch& watch = WatchOf(name);
    watch.alive = true;
    watch.lockGoneAt = {};
    watch.token = record.token;
    watch.pid = record.pid;
    watch.stopAsked = false;
    if (watch.markToken != record.token && !watch.starting) watch.mark = MarkOutput(name);
    watch.markToken = record.token;
}

Watch& Manager::WatchOf(const std::string& name) {
    Watch& watch = watches_[AsciiLower(name)];
    if (watch.name.empty()) watch.name = name;
    return watch;
}

// Takes the manager lock and opens the socket; false once it has said why.
bool Manager::Open() {
    const std::filesystem::path services = StateSubdir("services");
    if (services.empty()) {
        std::cerr << options_.steps.program
                  << ": the platform state cannot be used: " << Reason(GetLastError()) << std::endl;
        return false;
    }
    lockFile_.Reset(OpenStateFile(services / "manager.lock", O_RDWR));
    if (!lockFile_ || flock(lockFile_.Get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        std::cerr << options_.steps.program << ": "
                  << (error == EWOULDBLOCK
                          ? "another service manager serves " + platform::StateDirText() +
                                " already"
                          : std::string("the manager lock: ") + std::strerror(error))
                  << std::endl;
        return false;
    }
    sockaddr_un address;
    ScopedFd dir;
    if (!ManagerAddress(address, dir)) {
        std::cerr << options_.steps.program << ": the manager's socket: " << Reason(GetLastError())
                  << std::endl;
        return false;
    }
    // Published over the socket of a manager that ended without removing
    // it (the lock held now says none serves it), private and serving
    // before a client can see it.
    listener_.Reset(PublishLocalListener(address.sun_path, 64));
    if (!listener_) {
        std::cerr << options_.steps.program << ": the manager's socket: " << std::strerror(errno)
                  << std::endl;
        return false;
    }
    return true;
}

// Starts `body` on a worker; false, with the last error set, when none can
// be had. The worker is listed before its thread starts, so that no started
// thread is left without an owner to join it.
bool Manager::StartWorker(std::function<void()> body) {
    if (workers_.size() >= kMaxWorkers) {
        SetLastError(ERROR_BUSY);
        return false;
    }
    try {
        workers_.push_back(std::make_unique<Worker>());
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    Worker* own = workers_.back().get();
    if (platform::StartThread(own->thread, [own, body = std::move(body)] {
            body();
            own->done = true;
        }) == 0)
        return true;
    workers_.pop_back();
    return false;
}

void Manager::JoinWorkers(bool all) {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (!all && !(*it)->done) {
            ++it;
            continue;
        }
        if ((*it)->thread.joinable()) (*it)->thread.join();
        it = workers_.erase(it);
    }
}

void Manager::AcceptClients() {
    for (;;) {
        ScopedFd client(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) return;
        ucred peer{};
        socklen_t size = sizeof peer;
        if (getsockopt(client.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            (peer.uid != geteuid() && peer.uid != 0))
            continue;
        const int fd = client.Release();
        if (StartWorker([this, fd] { Serve(fd); })) continue;
        const Answer busy{ERROR_BUSY, {}};
        [[maybe_unused]] const bool sent = SendFull(fd, &busy, sizeof busy);
        close(fd);
    }
}

// Reads one request, carries it out with the direct calls and answers.
void Manager::Serve(int client) {
    ScopedFd fd(client);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRequestMs);
    RequestHead head{};
    if (!ReadFull(fd.Get(), &head, sizeof head, deadline) || head.nameBytes > kMaxNameBytes ||
        head.argsBytes > kMaxArgsBytes)
        return;
    std::string name(head.nameBytes, '\0');
    std::string args(head.argsBytes, '\0');
    if (!ReadFull(fd.Get(), name.data(), name.size(), deadline) ||
        !ReadFull(fd.Get(), args.data(), args.size(), deadline))
        return;
    Answer answer{ERROR_SUCCESS, {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0}};
    // A name no service can have names no file of the state either.
    if (name.empty() || name.find_first_of("/\\", 0) != std::string::npos ||
        name.find('\0') != std::string::npos) {
        answer.result = ERROR_INVALID_NAME;
    } else if (head.op == kOpStart) {
        answer.result = ServeStart(name, DecodeArgs(args.c_str()));
        answer.status = CurrentRecord(name).status;
    } else if (head.op == kOpControl) {
        const ServiceHandle service = OpenNamedService(name);
        if (!service) {
            answer.result = GetLastError();
        } else if (!ControlService(service.get(), head.control, &answer.status)) {
            answer.result = GetLastError();
        }
        // A stop asked for is never recovered, nor one still waiting for
        // its restart started.
        if (service &&
            (head.control == SERVICE_CONTROL_STOP || head.control == SERVICE_CONTROL_SHUTDOWN)) {
            std::lock_guard<std::mutex> lock(lock_);
            Watch& watch = WatchOf(name);
            watch.restartPending = false;
            if (answer.result == ERROR_SUCCESS) watch.stopAsked = true;
        }
    } else {
        answer.result = ERROR_INVALID_PARAMETER;
    }
    [[maybe_unused]] const bool sent = SendFull(fd.Get(), &answer, sizeof answer);
}

// A start a client asked for; ERROR_SUCCESS or why not.
DWORD Manager::ServeStart(const std::string& name, const std::vector<std::string>& args) {
    const ServiceHandle service = OpenNamedService(name);
    if (!service) return GetLastError();
    Watch* watch;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (stopping_) return ERROR_SHUTDOWN_IN_PROGRESS;
        watch = &WatchOf(name);
        if (watch->starting) return ERROR_SERVICE_ALREADY_RUNNING;
        watch->starting = true;
        watch->restartPending = false;
        watch->mark = MarkOutput(name);
    }
    std::vector<LPCSTR> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    const BOOL started = StartServiceA(service.get(), static_cast<DWORD>(argv.size()), argv.data());
    const DWORD error = started ? ERROR_SUCCESS : GetLastError();
    std::lock_guard<std::mutex> lock(lock_);
    watch->starting = false;
    return error;
}

void Manager::Reap() {
    int status = 0;
    for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
        if (ended_.size() >= 1024) ended_.clear();
        ended_[pid] = status;
    }
}

// Looks at every service once, in its steps: the services are read, what
// has ended is reaped, each service is judged, and due restarts are begun.
void Manager::Tick() {
    std::vector<InstalledService> services;
    std::string why;
    const bool read = ReadInstalledServices(services, why);
    std::lock_guard<std::mutex> lock(lock_);
    // What has ended is reaped whatever else fails: no zombie is left.
    Reap();
    if (!read) {
        // Said once for each reason, not at every look.
        if (why != unreadWhy_)
            std::cerr << options_.steps.program << ": the services cannot be read: " << why
                      << "; they are not supervised until they can" << std::endl;
        unreadWhy_ = why;
        return;
    }
    unreadWhy_.clear();
    for (const InstalledService& service : services) Judge(service.name);
    BeginDueRestarts();
}

// One service's look, with lock_ held: one found running is supervised
// from then on, one whose process has ended is judged.
void Manager::Judge(const std::string& name) {
    Watch& watch = WatchOf(name);
    watch.name = name;  // as the record spells it
    if (watch.starting) return;
    const StatusRecord record = ReadRecord(name);
    if (LifeLockHeld(name)) {
        Follow(watch, record);
        return;
    }
    if (!watch.alive || EndPending(watch)) return;
    watch.lockGoneAt = {};
    watch.alive = false;
    Ended(watch, record);
}

// A service whose process holds its life lock, with lock_ held.
void Manager::Follow(Watch& watch, const StatusRecord& record) {
    watch.lockGoneAt = {};
    // A start under way is followed by its starter, which says how it ends.
    if (!watch.alive && record.status.dwCurrentState == SERVICE_START_PENDING) return;
    if (!watch.alive || record.token != watch.token) {
        watch.alive = true;
        watch.token = record.token;
        watch.stopAsked = false;
    }
    if (watch.markToken != record.token) {
        watch.mark = MarkOutput(watch.name);
        watch.markToken = record.token;
    }
    // A process that runs now under an id an ended one had: the status
    // reaped then is not its own.
    if (record.pid > 0 && record.pid != watch.pid) ended_.erase(record.pid);
    if (record.pid > 0) watch.pid = record.pid;
}

// Whether the end of a service's process that let go of its life lock is
// still to be reaped, with lock_ held. A process lets go of the lock a
// while before its end can be reaped (longer when it ends with many
// threads on a busy machine): a child of the manager is given that while,
// within a bound, so that its failure says how it ended.
bool Manager::EndPending(Watch& watch) {
    if (watch.pid <= 0 || ended_.count(watch.pid) != 0) return false;
    Reap();
    const auto now = Clock::now();
    if (ended_.count(watch.pid) != 0 || !ChildRuns(watch.pid)) return false;
    if (watch.lockGoneAt == Clock::time_point{}) watch.lockGoneAt = now;
    return now - watch.lockGoneAt < std::chrono::milliseconds(kEndRecordMs);
}

// Begins each restart that is due, on a worker, with lock_ held.
void Manager::BeginDueRestarts() {
    const auto now = Clock::now();
    for (auto& [key, watch] : watches_) {
        if (!watch.restartPending || now < watch.restartAt || stopping_) continue;
        watch.restartPending = false;
        watch.starting = true;
        watch.mark = MarkOutput(watch.name);
        const std::string name = watch.name;
        if (StartWorker([this, name] { Restart(name); })) continue;
        // No thread for it now: the next look tries again.
        watch.starting = false;
        watch.restartPending = true;
        watch.restartAt = now + std::chrono::milliseconds(kLeastRestartMs);
    }
}

// The process of a supervised service has ended: a failure, or a stop.
void Manager::Ended(Watch& watch, const StatusRecord& record) {
    // Another start began meanwhile and its starter has its result; while
    // the manager stops, every service is meant to end.
    if (record.token != watch.token || stopping_) return;
    const FailureActions actions = ReadFailureActions(watch.name);
    std::string why;
    if (record.status.dwCurrentState != SERVICE_STOPPED) {
        why = "its process ended without reporting that it stopped" + HowEnded(ended_, watch.pid);
    } else if (record.status.dwWin32ExitCode != ERROR_SUCCESS && actions.onNonCrashFailures) {
        why = StoppedReason(record.status);
    } else {
        return;  // a stop
    }
    const std::string wrote = OutputSince(watch.name, watch.mark);
    if (!wrote.empty()) why += "; it wrote: " + wrote;
    Failed(watch, why, actions);
}

// Counts a failure, writes its event and applies the action it calls for.
void Manager::Failed(Watch& watch, const std::string& why, const FailureActions& actions) {
    const auto now = Clock::now();
    if (watch.failures > 0 && actions.resetSeconds != INFINITE &&
        now - watch.lastFailure >= std::chrono::seconds(actions.resetSeconds))
        watch.failures = 0;
    ++watch.failures;
    watch.lastFailure = now;
    SC_ACTION action{SC_ACTION_NONE, 0};
    if (!actions.actions.empty())
        action = actions.actions[std::min<size_t>(watch.failures, actions.actions.size()) - 1];
    if (watch.stopAsked || stopping_) action = {SC_ACTION_NONE, 0};
    const std::string count = std::to_string(watch.failures);
    const std::string& program = options_.steps.program;
    std::string line = watch.name + " terminated unexpectedly (" + count + " time(s)): " + why;
    if (action.Type == SC_ACTION_RESTART) {
        const DWORD delay = std::max(action.Delay, kLeastRestartMs);
        watch.restartPending = true;
        watch.restartAt = now + std::chrono::milliseconds(delay);
        WriteManagerEvent(kEventRestarting, {watch.name, count, std::to_string(delay), why},
                          program);
        line += "; it is restarted in " + std::to_string(delay) + " ms";
    } else {
        WriteManagerEvent(kEventNoAction, {watch.name, count, why}, program);
        line += "; no corrective action follows";
    }
    std::cerr << program << ": " << line << std::endl;
    Notify("STATUS=" + (bootLine_.empty() ? std::string() : bootLine_ + "; ") + line);
}

// Starts a service again after a failure, on a worker.
void Manager::Restart(const std::string& name) {
    const ServiceHandle service = OpenNamedService(name);
    const BOOL started = service && StartServiceA(service.get(), 0, nullptr);
    const DWORD error = started ? ERROR_SUCCESS : GetLastError();
    std::lock_guard<std::mutex> lock(lock_);
    Watch& watch = WatchOf(name);
    watch.starting = false;
    const std::string& program = options_.steps.program;
    if (started) {
        std::cerr << program << ": " << name << ": restarted" << std::endl;
        return;
    }
    // Started by someone else meanwhile: supervised as it is found.
    if (error == ERROR_SERVICE_ALREADY_RUNNING) return;
    if (error == ERROR_SERVICE_DOES_NOT_EXIST || error == ERROR_SERVICE_MARKED_FOR_DELETE ||
        error == ERROR_SERVICE_DISABLED) {
        std::cerr << program << ": " << name << ": not restarted: " << Reason(error) << std::endl;
        return;
    }
    std::string why = "its restart failed: " + Reason(error);
    const std::string wrote = OutputSince(name, watch.mark);
    if (!wrote.empty()) why += "; it wrote: " + wrote;
    Failed(watch, why, ReadFailureActions(name));
}

// One message to systemd, when it asked for them.
void Manager::Notify(const std::string& text) {
    if (notifySocket_.empty()) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (notifySocket_.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, notifySocket_.data(), notifySocket_.size());
    // "@name" is an abstract address: its first byte is 0 and its length
    // counts no terminator.
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + notifySocket_.size() +
                                            (address.sun_path[0] != '@'));
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    ScopedFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    [[maybe_unused]] const ssize_t sent = sendto(fd.Get(), text.data(), text.size(), MSG_NOSIGNAL,
                                                 reinterpret_cast<sockaddr*>(&address), size);
}

// Sends SIGTERM (which the service host takes as a shutdown) to the
// process of each service the shutdown control left running, and waits a
// while for them to end: the manager's stop leaves nothing behind, as no
// one else signals them.
void Manager::EndLeftServices() {
    std::vector<InstalledService> services;
    std::string why;
    if (!ReadInstalledServices(services, why)) return;
    std::vector<std::string> signalled;
    for (const InstalledService& service : services) {
        const StatusRecord record = CurrentRecord(service.name);
        if (record.status.dwCurrentState == SERVICE_STOPPED || record.pid <= 0) continue;
        if (kill(record.pid, SIGTERM) != 0) continue;
        std::cerr << options_.steps.program << ": " << service.name
                  << ": sent SIGTERM, as it did not stop" << std::endl;
        signalled.push_back(service.name);
    }
    const auto until = Clock::now() + std::chrono::milliseconds(kLeftServicesMs);
    for (const std::string& name : signalled) {
        while (LifeLockHeld(name) && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (LifeLockHeld(name))
            std::cerr << options_.steps.program << ": " << name << ": still running" << std::endl;
    }
}

// Reads its stop signals on a descriptor (blocked on every thread, the
// services' programs set them back) and becomes the reaper of the
// services' processes; false once it has said why not.
bool Manager::TakeSignals() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signal);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    signals_.Reset(signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
    if (const char* socketPath = std::getenv("NOTIFY_SOCKET")) notifySocket_ = socketPath;
    // The services it starts talk to no systemd of their own.
    unsetenv("NOTIFY_SOCKET");
    if (signals_) return true;
    std::cerr << options_.steps.program << ": " << std::strerror(errno) << std::endl;
    return false;
}

void Manager::ReadSignals() {
    signalfd_siginfo info{};
    while (read(signals_.Get(), &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGHUP) continue;  // no terminal of its own to lose
        std::lock_guard<std::mutex> lock(lock_);
        if (!stopping_) Notify("STOPPING=1\nSTATUS=stopping the services");
        stopping_ = true;
    }
}

// Whether a start by the manager (a client's, a restart) is under way; with
// lock_ held. Once the manager stops, no other begins.
bool Manager::StartUnderWay() const {
    return std::any_of(watches_.begin(), watches_.end(),
                       [](const auto& entry) { return entry.second.starting; });
}

// Moves the manager's own steps on: the boot first, READY once it is done,
// the shutdown once a stop signal came and the boot and every start under
// way are done (a service whose start ends after the shutdown looked would
// be left running). False once
// the shutdown is done. A stop signal that comes while no thread can be had
// for the boot skips it; a shutdown that gets no thread of its own runs on
// this one, so that the manager still ends by its stop.
bool Manager::Advance() {
    bool stopping = false;
    {
        std::lock_guard<std::mutex> lock(lock_);
        stopping = stopping_;
        if (!bootBegun_ && stopping) bootBegun_ = bootDone_ = true;
    }
    if (!bootBegun_) {
        bootBegun_ = StartWorker([this] {
            BootSummary summary;
            BootServices(options_.steps, &summary);
            std::lock_guard<std::mutex> lock(lock_);
            bootDone_ = true;
            bootLine_ = summary.Line();
        });
    }
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (bootDone_ && !readySaid_) {
            readySaid_ = true;
            Notify("READY=1\nSTATUS=" + (options_.boot ? bootLine_ : "supervising"));
        }
        if (shutdownDone_) return false;
        if (!stopping_ || !bootDone_ || shutdownBegun_ || StartUnderWay()) return true;
        shutdownBegun_ = StartWorker([this] { Shutdown(); });
        if (shutdownBegun_) return true;
        shutdownBegun_ = true;
    }
    std::cerr << options_.steps.program << ": no thread for the shutdown ("
              << Reason(GetLastError()) << "): it runs on the manager's own" << std::endl;
    Shutdown();
    return false;
}

// The shutdown step, and the end of what it left running.
void Manager::Shutdown() {
    const int status = ShutdownServices(options_.steps);
    if (status == kServiceLeftStatus) EndLeftServices();
    std::lock_guard<std::mutex> lock(lock_);
    shutdownDone_ = true;
    shutdownStatus_ = status;
}

int Manager::Run() {
    if (!TakeSignals() || !Open()) return 1;
    g_isManager = true;
    {
        std::lock_guard<std::mutex> lock(g_managerLock);
        g_manager = this;
    }
    bootBegun_ = !options_.boot;
    bootDone_ = !options_.boot;
    // The services found running are supervised before anything else
    // happens, so that one ending at once is noticed too.
    Tick();
    auto nextTick = Clock::now() + std::chrono::milliseconds(kTickMs);
    while (Advance()) {
        pollfd fds[2] = {{listener_.Get(), POLLIN, 0}, {signals_.Get(), POLLIN, 0}};
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextTick - Clock::now());
        if (poll(fds, 2, static_cast<int>(std::max<int64_t>(0, wait.count()))) < 0 &&
            errno != EINTR) {
            std::cerr << options_.steps.program << ": " << std::strerror(errno) << std::endl;
            std::lock_guard<std::mutex> lock(lock_);
            shutdownStatus_ = 1;
            break;
        }
        if (fds[1].revents & POLLIN) ReadSignals();
        if (fds[0].revents & POLLIN) AcceptClients();
        JoinWorkers(false);
        if (Clock::now() >= nextTick) {
            Tick();
            nextTick = Clock::now() + std::chrono::milliseconds(kTickMs);
        }
    }
    // From here on calls take the direct path.
    sockaddr_un address;
    ScopedFd dir;
    listener_.Reset();
    if (ManagerAddress(address, dir)) unlink(address.sun_path);
    JoinWorkers(true);
    g_isManager = false;
    {
        std::lock_guard<std::mutex> lock(g_managerLock);
        g_manager = nullptr;
    }
    std::lock_guard<std::mutex> lock(lock_);
    return shutdownStatus_;
}

}  // namespace

int RunServiceManager(const ManagerOptions& options) { return Manager(options).Run(); }

void NoteStarted(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_managerLock);
    if (g_manager) g_manager->Started(name);
}

}  // namespace platform::services
