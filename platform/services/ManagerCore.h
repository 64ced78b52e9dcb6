// The resident service manager's own parts, shared by its files: its bounds, what it knows of
// each service, and the class that runs it (ServiceManager.cpp serves its clients and runs its
// steps; ManagerSupervision.cpp watches the services and keeps their recovery).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/Posix.h"
#include "platform/services/ManagerReload.h"
#include "platform/services/ManagerRequests.h"
#include "platform/services/RecoveryRecord.h"
#include "platform/services/ServiceManager.h"
#include "platform/services/ServiceRecords.h"
#include "platform/winsvc.h"

namespace platform::services::manager_core {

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
// The manager's own work (the boot, restarts, the shutdown) done at once,
// on workers clients never hold.
constexpr size_t kMaxWorkers = 32;
// Clients' requests carried out at once; one beyond them is answered
// ERROR_BUSY. A client's connection holds no worker until its whole
// request has come.
constexpr size_t kMaxClientWorkers = 16;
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
// How long the manager lock is tried before another manager is said to
// serve the state.
constexpr int kLockWaitMs = 1000;
// How often a stop asked during a start looks whether the service runs.
constexpr int kStartPollMs = 50;

struct HandleCloser {
    void operator()(ServiceControlHandle* handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<ServiceControlHandle, HandleCloser>;

// The service `name` opened for every call; empty with the last error set
// when it cannot be.
inline ServiceHandle OpenNamedService(const std::string& name) {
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
    // What the manager promised it and saw of it, as its recovery record
    // keeps it, and when its pending restart is due on this clock.
    RecoveryRecord kept;
    Clock::time_point restartAt;
    // Whether it ran, and is automatic, when last looked at.
    bool running = false;
    bool automatic = false;
    // Looked at once by this manager.
    bool looked = false;
    // When its process was first seen without its life lock, not reaped
    // yet; zero when it was not.
    Clock::time_point lockGoneAt;
    // The run whose process was checked to run in the manager's control
    // group (and named when it does not).
    uint64_t outsideSaidToken = 0;
};

// A thread of the manager's work, joined once it is done: the manager's
// own, or a client's request.
struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
    bool client = false;
};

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
    void EndServiceProcesses();
    bool TakeSignals();
    void ReadSignals();
    bool Advance();
    void Shutdown();
    bool StartUnderWay() const;
    bool Open();
    bool StartWorker(std::function<void()> body, bool client = false);
    void JoinWorkers(bool all);
    void AcceptClients();
    void ServeRequests(const std::vector<pollfd>& fds);
    void Serve(ManagerRequest request);
    DWORD ServeStart(const std::string& name, const std::vector<std::string>& args);
    DWORD ServeStop(const std::string& name, DWORD control, SERVICE_STATUS& status);
    void Tick();
    void Reap();
    void Judge(const InstalledService& service);
    void SayIfOutsideTheUnit(Watch& watch);
    void Follow(Watch& watch, const StatusRecord& record);
    bool EndPending(Watch& watch);
    void BeginDueRestarts();
    void Ended(Watch& watch, const StatusRecord& record);
    void Failed(Watch& watch, const std::string& why, const FailureActions& actions);
    void Restart(const std::string& name);
    void Notify(const std::string& text);
    Watch& WatchOf(const std::string& name);
    void Keep(Watch& watch);
    void PublishStatus();
    std::string StatusLine() const;
    std::string LeaveAtBoot(const std::string& name);
    void Reload();
    bool AdoptReloaded(const char* handed);

    const ManagerOptions& options_;
    ScopedFd lockFile_;
    ScopedFd listener_;
    ScopedFd signals_;
    std::string notifySocket_;
    std::list<std::unique_ptr<Worker>> workers_;  // the main thread's alone
    PendingRequests pending_{kRequestMs};         // the main thread's alone

    std::mutex lock_;                     // guards what follows
    std::condition_variable startEnded_;  // a start by the manager ended
    std::string bootId_;
    ThrottleSettings throttle_;
    std::string keepWhy_;     // why a record was last not kept
    std::string statusSaid_;  // the status line systemd has
    std::vector<std::string> bootNotRunning_;
    bool reloadAsked_ = false;
    std::map<std::string, Watch> watches_;  // by lower-case name
    EndedStatuses ended_;                   // wait statuses of reaped processes
    std::string unreadWhy_;                 // why the services were last not read
    bool stopping_ = false;
    bool bootBegun_ = false;
    bool bootDone_ = false;
    bool readySaid_ = false;
    bool shutdownBegun_ = false;
    bool shutdownDone_ = false;
    int shutdownStatus_ = 0;
};

}  // namespace platform::services::manager_core
