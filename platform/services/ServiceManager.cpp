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
#include <condition_variable>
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
#include "platform/services/ManagerCore.h"
#include "platform/services/ManagerReload.h"
#include "platform/services/RecoveryRecord.h"
#include "platform/services/ServiceRecords.h"

namespace platform::services {

using namespace manager_core;

namespace {

// Set in the process that runs the manager: its own calls take the direct
// path.
std::atomic<bool> g_isManager{false};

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

namespace manager_core {

// Takes the manager lock and opens the socket; false once it has said why.
bool Manager::Open() {
    const std::filesystem::path services = StateSubdir("services");
    if (services.empty()) {
        std::cerr << options_.steps.program
                  << ": the platform state cannot be used: " << Reason(GetLastError()) << std::endl;
        return false;
    }
    lockFile_.Reset(OpenStateFile(services / "manager.lock", O_RDWR));
    // A manager that just ended (killed, and started again at once) may
    // leave its lock held a moment by a process it was starting: a forked
    // process shares the lock until it executes the service's program. The
    // lock is tried for a while, and only a refusal waits it out: the id
    // the lock file names would refuse a second manager sooner, but an id
    // taken again by another process would refuse a manager wrongly.
    const auto lockBound = Clock::now() + std::chrono::milliseconds(kLockWaitMs);
    while (lockFile_ && flock(lockFile_.Get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK &&
           Clock::now() < lockBound)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
    NoteManagerPid(lockFile_.Get());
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
bool Manager::StartWorker(std::function<void()> body, bool client) {
    const size_t held = static_cast<size_t>(std::count_if(
        workers_.begin(), workers_.end(), [client](const auto& w) { return w->client == client; }));
    if (held >= (client ? kMaxClientWorkers : kMaxWorkers)) {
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
    own->client = client;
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
        pending_.Add(std::move(client));
    }
}

// Carries out, each on a client's worker, the requests that have all come
// on the connections `fds` shows readable.
void Manager::ServeRequests(const std::vector<pollfd>& fds) {
    std::vector<ManagerRequest> complete;
    pending_.Read(fds, 2, complete);
    for (ManagerRequest& request : complete) {
        std::shared_ptr<ManagerRequest> shared;
        try {
            shared = std::make_shared<ManagerRequest>(std::move(request));
        } catch (const std::bad_alloc&) {
            continue;  // closed unanswered: its client sees the connection let go
        }
        if (StartWorker([this, shared] { Serve(std::move(*shared)); }, true)) continue;
        const Answer busy{ERROR_BUSY, {}};
        [[maybe_unused]] const bool sent = SendFull(shared->client.Get(), &busy, sizeof busy);
    }
}

// Carries out one request with the direct calls and answers it.
void Manager::Serve(ManagerRequest request) {
    const ScopedFd fd = std::move(request.client);
    const RequestHead& head = request.head;
    const std::string& name = request.name;
    const std::string& args = request.args;
    Answer answer{ERROR_SUCCESS, {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0}};
    // A name no service can have names no file of the state either.
    if (name.empty() || name.find_first_of("/\\", 0) != std::string::npos ||
        name.find('\0') != std::string::npos) {
        answer.result = ERROR_INVALID_NAME;
    } else if (head.op == kOpStart) {
        answer.result = ServeStart(name, DecodeArgs(args.c_str()));
        answer.status = CurrentRecord(name).status;
    } else if (head.op == kOpControl &&
               (head.control == SERVICE_CONTROL_STOP || head.control == SERVICE_CONTROL_SHUTDOWN)) {
        answer.result = ServeStop(name, head.control, answer.status);
    } else if (head.op == kOpControl) {
        const ServiceHandle service = OpenNamedService(name);
        if (!service || !ControlService(service.get(), head.control, &answer.status))
            answer.result = GetLastError();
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
        watch->mark = MarkOutput(name);
        // A start asked for ends what a stop or a given-up recovery left.
        watch->kept.restartDueMs = 0;
        watch->kept.stopAsked = false;
        watch->kept.stopByShutdown = false;
        watch->kept.givenUp = false;
        Keep(*watch);
    }
    std::vector<LPCSTR> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    const BOOL started = StartServiceA(service.get(), static_cast<DWORD>(argv.size()), argv.data());
    const DWORD error = started ? ERROR_SUCCESS : GetLastError();
    std::lock_guard<std::mutex> lock(lock_);
    watch->starting = false;
    startEnded_.notify_all();
    return error;
}

// A stop or shutdown control a client sent; ERROR_SUCCESS or why not. It
// ends recovery in every state: the mark is kept first, a pending restart
// is cancelled (the service stays stopped, and that is the stop's
// success), and a start under way is waited for, then stopped.
DWORD Manager::ServeStop(const std::string& name, DWORD control, SERVICE_STATUS& status) {
    const ServiceHandle service = OpenNamedService(name);
    if (!service) return GetLastError();
    // One bound for the waits on a start, within the client's.
    const auto until = Clock::now() + std::chrono::milliseconds(kStartCallMs);
    bool pending = false;
    bool starting = false;
    {
        std::unique_lock<std::mutex> lock(lock_);
        Watch& watch = WatchOf(name);
        pending = watch.kept.restartDueMs != 0;
        starting = watch.starting;
        watch.kept.restartDueMs = 0;
        watch.kept.throttled = false;
        // The shutdown step's control never undoes an operator's stop.
        watch.kept.stopByShutdown = control == SERVICE_CONTROL_SHUTDOWN &&
                                    (!watch.kept.stopAsked || watch.kept.stopByShutdown);
        watch.kept.stopAsked = true;
        Keep(watch);
        if (!startEnded_.wait_until(lock, until, [&] { return !watch.starting; }))
            return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    // A start that ended with the service still starting is waited out
    // too: its program takes a control once it runs.
    while (CurrentRecord(name).status.dwCurrentState == SERVICE_START_PENDING &&
           Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(kStartPollMs));
    if (ControlService(service.get(), control, &status)) return ERROR_SUCCESS;
    const DWORD error = GetLastError();
    status = CurrentRecord(name).status;
    // Stopped already, with recovery ended here: what the stop asked for.
    if (error != ERROR_SERVICE_NOT_ACTIVE || !(pending || starting)) return error;
    std::cerr << options_.steps.program << ": " << name << ": stopped in its recovery: "
              << (pending ? "the pending restart was cancelled" : "its start had failed")
              << std::endl;
    std::lock_guard<std::mutex> lock(lock_);
    PublishStatus();
    return ERROR_SUCCESS;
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
// process of each service the shutdown control left running, then waits a
// while, one bound for all, until every service's process has ended: a
// service reports STOPPED before its process ends, and the unit's stop
// finds nothing of theirs left only when the manager outlives them. No one
// else signals them.
void Manager::EndServiceProcesses() {
    std::vector<InstalledService> services;
    std::string why;
    if (!ReadInstalledServices(services, why)) return;
    for (const InstalledService& service : services) {
        const StatusRecord record = CurrentRecord(service.name);
        if (record.status.dwCurrentState == SERVICE_STOPPED || record.pid <= 0) continue;
        if (kill(record.pid, SIGTERM) != 0) continue;
        std::cerr << options_.steps.program << ": " << service.name
                  << ": sent SIGTERM, as it did not stop" << std::endl;
    }
    const auto until = Clock::now() + std::chrono::milliseconds(kLeftServicesMs);
    for (const InstalledService& service : services) {
        while (LifeLockHeld(service.name) && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (LifeLockHeld(service.name))
            std::cerr << options_.steps.program << ": " << service.name << ": still running"
                      << std::endl;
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
        std::lock_guard<std::mutex> lock(lock_);
        // The unit's reload: the installed build is taken in.
        if (info.ssi_signo == SIGHUP) {
            reloadAsked_ = !stopping_;
            continue;
        }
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
            StepOptions steps = options_.steps;
            steps.leave = [this](const std::string& name) { return LeaveAtBoot(name); };
            BootServices(steps, &summary);
            std::lock_guard<std::mutex> lock(lock_);
            bootDone_ = true;
            bootNotRunning_ = summary.notRunning;
        });
    }
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (bootDone_ && !readySaid_) {
            readySaid_ = true;
            statusSaid_ = StatusLine();
            Notify("READY=1\nSTATUS=" + statusSaid_);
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

// Takes in the installed build: once every request and start under way has
// ended (new clients wait in the socket's queue), the promises are kept
// already; this process executes the build, which adopts the services.
// One that cannot be executed is said, and this one serves on.
void Manager::Reload() {
    reloadAsked_ = false;
    {
        std::lock_guard<std::mutex> lock(lock_);
        Notify("RELOADING=1\nSTATUS=taking in the installed build");
    }
    JoinWorkers(true);
    // The ends reaped and not judged yet are the new build's to judge.
    EndedStatuses ended;
    {
        std::lock_guard<std::mutex> lock(lock_);
        ended = ended_;
    }
    const std::string why =
        ExecuteInstalledBuild(lockFile_.Get(), listener_.Get(), ended, notifySocket_);
    std::cerr << options_.steps.program << ": the installed build was not taken in: " << why
              << std::endl;
    std::lock_guard<std::mutex> lock(lock_);
    statusSaid_ = StatusLine();
    Notify("READY=1\nSTATUS=" + statusSaid_);
}

// The shutdown step, and the end of what it left running.
void Manager::Shutdown() {
    const int status = ShutdownServices(options_.steps);
    EndServiceProcesses();
    std::lock_guard<std::mutex> lock(lock_);
    shutdownDone_ = true;
    shutdownStatus_ = status;
}

int Manager::Run() {
    std::string why;
    bootId_ = CurrentBootId();
    if (!ReadThrottleSettings(throttle_, why)) {
        std::cerr << options_.steps.program << ": " << why << std::endl;
        return 1;
    }
    const char* handed = std::getenv(kHandoverVar);
    const std::string handover = handed ? handed : "";
    const char* endedText = std::getenv(kEndedVar);
    const std::string endedHanded = endedText ? endedText : "";
    // Neither reaches a service it starts.
    unsetenv(kHandoverVar);
    unsetenv(kEndedVar);
    if (!TakeSignals()) return 1;
    if (handed && !TakeHandover(handover, lockFile_, listener_, why)) {
        std::cerr << options_.steps.program << ": " << why << std::endl;
        return 1;
    }
    if (!handed && !Open()) return 1;
    if (handed) ended_ = TakeEndedStatuses(endedHanded);
    g_isManager = true;
    {
        std::lock_guard<std::mutex> lock(g_managerLock);
        g_manager = this;
    }
    // A reloaded manager adopts what runs, as after a crash, without a boot.
    bootBegun_ = !options_.boot || handed;
    bootDone_ = bootBegun_;
    // The services found running are supervised before anything else
    // happens, so that one ending at once is noticed too.
    Tick();
    auto nextTick = Clock::now() + std::chrono::milliseconds(kTickMs);
    std::vector<pollfd> fds;
    while (Advance()) {
        fds.assign({{listener_.Get(), POLLIN, 0}, {signals_.Get(), POLLIN, 0}});
        pending_.Watch(fds);
        const auto tick = std::chrono::ceil<std::chrono::milliseconds>(nextTick - Clock::now());
        int wait = static_cast<int>(std::max<int64_t>(0, tick.count()));
        if (pending_.NextBoundMs() >= 0) wait = std::min(wait, pending_.NextBoundMs());
        if (poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) {
            std::cerr << options_.steps.program << ": " << std::strerror(errno) << std::endl;
            std::lock_guard<std::mutex> lock(lock_);
            shutdownStatus_ = 1;
            break;
        }
        if (fds[1].revents & POLLIN) ReadSignals();
        ServeRequests(fds);
        if (fds[0].revents & POLLIN) AcceptClients();
        JoinWorkers(false);
        if (reloadAsked_) Reload();
        if (Clock::now() >= nextTick) {
            Tick();
            nextTick = Clock::now() + std::chrono::milliseconds(kTickMs);
        }
    }
    // The ends the shutdown brought are kept, so that the next manager
    // finds them seen.
    Tick();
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

}  // namespace manager_core

int RunServiceManager(const ManagerOptions& options) { return Manager(options).Run(); }

void NoteStarted(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_managerLock);
    if (g_manager) g_manager->Started(name);
}

}  // namespace platform::services
