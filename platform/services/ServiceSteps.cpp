// The service manager's steps at the machine's start and stop: the automatic services started,
// the running ones sent the shutdown control.
//
// What the manager does for its services when the machine starts (the
// automatic services, dependencies first) and when it stops (the shutdown
// control): run by the resident manager (ServiceManager.h) as it starts
// and stops, or on their own by `tavroctl boot` and `tavroctl shutdown`.
#include "platform/services/ServiceSteps.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/PlatformState.h"
#include "platform/base/Posix.h"
#include "platform/services/RecoveryRecord.h"
#include "platform/services/ServiceRecords.h"
#include "platform/winbase.h"
#include "platform/winerror.h"
#include "platform/winevt.h"
#include "platform/winsvc.h"

namespace platform::services {

std::string Reason(DWORD code) {
    const char* text = platform::Win32ErrorText(code);
    return text ? text : "error " + std::to_string(code);
}

std::string StoppedReason(const SERVICE_STATUS& status) {
    std::string why = "it stopped";
    if (status.dwWin32ExitCode != ERROR_SUCCESS)
        why += " with exit code " + std::to_string(status.dwWin32ExitCode) + " (" +
               Reason(status.dwWin32ExitCode) + ")";
    if (status.dwServiceSpecificExitCode != 0)
        why += ", its own exit code " + std::to_string(status.dwServiceSpecificExitCode);
    return why;
}

namespace {

using Clock = std::chrono::steady_clock;

// How often a pending service is looked at.
constexpr DWORD kPollMs = 100;
// The least time a start or a stop may go without progress, whatever wait
// hint the service gave (none at all before its first report).
constexpr DWORD kLeastProgressMs = 10000;

// The manager's events, under its name as their source.
constexpr const char* kEventSource = "Service Control Manager";
const platform::MessageTableEntry kMessages[] = {
    {kEventNotStarted, "The %1 service did not start at boot: %2"},
    {kEventRestarting,
     "The %1 service terminated unexpectedly. It has done this %2 time(s). The following "
     "corrective action will be taken in %3: Restart the service. Reason: %4"},
    {kEventNoAction,
     "The %1 service terminated unexpectedly. It has done this %2 time(s). Reason: %3"},
};

struct HandleCloser {
    void operator()(ServiceControlHandle* handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<ServiceControlHandle, HandleCloser>;

using Service = InstalledService;

bool IsAutomatic(DWORD start) { return start <= SERVICE_AUTO_START; }

const char* StartTypeName(DWORD start) {
    switch (start) {
        case SERVICE_DEMAND_START: return "demand";
        case SERVICE_DISABLED: return "disabled";
        default: return "unknown";
    }
}

// Follows a service while `waiting` holds for its state: it makes progress
// while its state or checkpoint changes within its wait hint (at least
// kLeastProgressMs), and is waited for until `until` at the latest.
class PendingWatch {
public:
    PendingWatch(ServiceHandle handle, bool (*waiting)(DWORD state),
                 Clock::time_point until = Clock::time_point::max())
        : handle_(std::move(handle)), waiting_(waiting), until_(until) {
        Query();
        progress_ = Clock::now();
    }

    // Looks at the service once; whether it is still to be waited for.
    bool Waiting() {
        if (!Waiting(status_)) return false;
        const SERVICE_STATUS before = status_;
        if (!Query()) return false;
        if (Clock::now() >= until_) {
            outOfTime_ = Waiting(status_);
            return false;
        }
        if (status_.dwCurrentState != before.dwCurrentState ||
            status_.dwCheckPoint != before.dwCheckPoint) {
            progress_ = Clock::now();
            return Waiting(status_);
        }
        return Waiting(status_) && !Stalled();
    }

    const SERVICE_STATUS& Status() const { return status_; }
    // Why the watch ended without the service leaving its wait: the query
    // failed, the bound of the whole wait ran out (`boundMs`), or the
    // service made no progress within its wait hint.
    std::string WhyStuck(DWORD boundMs) const {
        if (queryError_ != ERROR_SUCCESS) return Reason(queryError_);
        const std::string where = "(state " + std::to_string(status_.dwCurrentState) +
                                  ", checkpoint " + std::to_string(status_.dwCheckPoint) +
                                  ", wait hint " + std::to_string(status_.dwWaitHint) + " ms)";
        if (outOfTime_)
            return "it was still pending when its bound of " + std::to_string(boundMs / 1000) +
                   " s ran out " + where;
        return "it made no progress for more than " + std::to_string(Bound()) + " ms " + where;
    }

private:
    bool Waiting(const SERVICE_STATUS& status) const {
        return queryError_ == ERROR_SUCCESS && waiting_(status.dwCurrentState);
    }
    bool Query() {
        if (QueryServiceStatus(handle_.get(), &status_)) return true;
        queryError_ = GetLastError();
        return false;
    }
    DWORD Bound() const { return std::max(status_.dwWaitHint, kLeastProgressMs); }
    bool Stalled() const { return Clock::now() - progress_ > std::chrono::milliseconds(Bound()); }

    ServiceHandle handle_;
    bool (*waiting_)(DWORD state);
    Clock::time_point until_;
    SERVICE_STATUS status_{};
    DWORD queryError_ = ERROR_SUCCESS;
    Clock::time_point progress_;
    bool outOfTime_ = false;
};

bool Starting(DWORD state) { return state == SERVICE_START_PENDING; }
bool NotStopped(DWORD state) { return state != SERVICE_STOPPED; }

// `why`, with what the service's program wrote since `mark` when it wrote
// anything.
std::string WithOutput(std::string why, const std::string& name, const OutputMark& mark) {
    const std::string wrote = OutputSince(name, mark);
    if (!wrote.empty()) why += "; it wrote: " + wrote;
    return why;
}

// Waits, until `until`, for a service whose status says it has stopped or
// is stopping while its process still holds the life lock: the end of a
// previous run, which a start must wait out.
void AwaitPreviousEnd(SC_HANDLE service, const std::string& name, Clock::time_point until) {
    for (;;) {
        SERVICE_STATUS status{};
        if (!QueryServiceStatus(service, &status)) return;
        const bool ending = status.dwCurrentState == SERVICE_STOPPED ||
                            status.dwCurrentState == SERVICE_STOP_PENDING;
        if (!ending || !LifeLockHeld(name) || Clock::now() >= until) return;
        Sleep(kPollMs / 4);
    }
}

// The boot step over the services read: each automatic service started
// once its automatic dependencies run, depth first in the registry's order.
class Boot {
public:
    Boot(SC_HANDLE manager, std::vector<Service> services, const StepOptions& options)
        : manager_(manager),
          services_(std::move(services)),
          options_(options),
          state_(services_.size()) {
        for (size_t i = 0; i < services_.size(); ++i)
            index_.emplace(platform::AsciiLower(services_[i].name), i);
    }

    // Starts them all; whether every one runs.
    bool Run(BootSummary& summary) {
        for (size_t i = 0; i < services_.size(); ++i) {
            if (IsAutomatic(services_[i].start)) ++summary.automatic;
        }
        std::cout << "the platform state " << platform::StateDirText() << ": " << summary.automatic
                  << " automatic service(s)" << std::endl;
        for (size_t i = 0; i < services_.size(); ++i) {
            if (IsAutomatic(services_[i].start) && state_[i] == State::kNew) Visit(i);
        }
        for (size_t i = 0; i < services_.size(); ++i) {
            if (state_[i] == State::kRunning) ++summary.running;
        }
        summary.notRunning = notRunning_;
        return !failed_;
    }

private:
    enum class State { kNew, kVisiting, kRunning, kNotStarted };

    // Starts service `i` after its dependencies.
    void Visit(size_t i) {
        state_[i] = State::kVisiting;
        path_.push_back(i);
        std::vector<std::string> skipped;
        for (const std::string& dependency : services_[i].dependsOn) {
            const auto found = index_.find(platform::AsciiLower(dependency));
            if (found == index_.end()) {
                skipped.push_back(dependency);
                continue;
            }
            const size_t j = found->second;
            if (!IsAutomatic(services_[j].start)) {
                if (Runs(services_[j].name)) continue;
                NotStarted(i, "it depends on the " + services_[j].name +
                                  " service, which is not running: its start type is " +
                                  StartTypeName(services_[j].start) + " (" +
                                  std::to_string(services_[j].start) +
                                  "), and boot starts only automatic services");
                break;
            }
            if (state_[j] == State::kVisiting) {
                RefuseCycle(j);
                break;
            }
            if (state_[j] == State::kNew) Visit(j);
            if (state_[i] != State::kVisiting) break;  // refused within a cycle
            if (state_[j] == State::kNotStarted) {
                NotStarted(
                    i, "it depends on the " + services_[j].name + " service, which did not start");
                break;
            }
        }
        if (state_[i] == State::kVisiting) Start(i, skipped);
        path_.pop_back();
    }

    // Refuses every service of the cycle that the path closes at `j`.
    void RefuseCycle(size_t j) {
        const auto from = std::find(path_.begin(), path_.end(), j);
        std::string names;
        for (auto it = from; it != path_.end(); ++it) names += services_[*it].name + " -> ";
        names += services_[j].name;
        for (auto it = from; it != path_.end(); ++it)
            NotStarted(*it, "its dependencies form a cycle: " + names);
    }

    bool Runs(const std::string& name) {
        ServiceHandle service(OpenServiceA(manager_, name.c_str(), SERVICE_QUERY_STATUS));
        SERVICE_STATUS status{};
        return service && QueryServiceStatus(service.get(), &status) &&
               status.dwCurrentState == SERVICE_RUNNING;
    }

    void Start(size_t i, const std::vector<std::string>& skipped) {
        const std::string& name = services_[i].name;
        const std::string left = options_.leave ? options_.leave(name) : WhyLeftAsRecorded(name);
        if (!left.empty()) {
            state_[i] = State::kNotStarted;
            std::cout << name << ": left as it is: " << left << std::endl;
            return;
        }
        const Clock::time_point until =
            Clock::now() + std::chrono::milliseconds(options_.startBoundMs);
        ServiceHandle service(
            OpenServiceA(manager_, name.c_str(), SERVICE_START | SERVICE_QUERY_STATUS));
        if (!service) return NotStarted(i, Reason(GetLastError()));
        // A previous run that is still ending (just stopped, or stopping)
        // is waited out, as a start by hand does.
        AwaitPreviousEnd(service.get(), name, until);
        const OutputMark mark = MarkOutput(name);
        bool already = false;
        if (!StartServiceA(service.get(), 0, nullptr)) {
            const DWORD error = GetLastError();
            if (error != ERROR_SERVICE_ALREADY_RUNNING) {
                SERVICE_STATUS status{};
                std::string why = Reason(error);
                if (QueryServiceStatus(service.get(), &status) &&
                    status.dwCurrentState == SERVICE_STOPPED &&
                    status.dwWin32ExitCode != ERROR_SUCCESS && status.dwWin32ExitCode != error)
                    why += "; " + StoppedReason(status);
                return NotStarted(i, WithOutput(why, name, mark));
            }
            already = true;
        }
        PendingWatch watch(std::move(service), Starting, until);
        while (watch.Waiting()) Sleep(kPollMs);
        const SERVICE_STATUS& status = watch.Status();
        if (status.dwCurrentState == SERVICE_STOPPED)
            return NotStarted(i, WithOutput(StoppedReason(status), name, mark));
        if (status.dwCurrentState != SERVICE_RUNNING)
            return NotStarted(
                i, "it did not report that it runs: " + watch.WhyStuck(options_.startBoundMs));
        state_[i] = State::kRunning;
        std::string line = name + (already ? ": running already" : ": started");
        if (!skipped.empty()) {
            line += "; skipped, as no services of this platform:";
            for (const std::string& dependency : skipped) line += " " + dependency;
        }
        std::cout << line << std::endl;
    }

    // Records that service `i` did not start: on standard error and in the
    // event log.
    void NotStarted(size_t i, const std::string& why) {
        state_[i] = State::kNotStarted;
        failed_ = true;
        const std::string& name = services_[i].name;
        if (IsAutomatic(services_[i].start)) notRunning_.push_back(name + " did not start: " + why);
        std::cerr << options_.program << ": " << name << ": not started: " << why << std::endl;
        WriteManagerEvent(kEventNotStarted, {name, why}, options_.program);
    }

    SC_HANDLE manager_;
    std::vector<Service> services_;
    const StepOptions& options_;
    std::vector<State> state_;
    std::map<std::string, size_t> index_;  // by lower-case name
    std::vector<size_t> path_;             // the services being visited
    std::vector<std::string> notRunning_;
    bool failed_ = false;
};

// Opens the services database and reads the services; 0, or the status of
// the failure it has named.
int OpenServices(ServiceHandle& manager, std::vector<Service>& services,
                 const StepOptions& options) {
    manager.reset(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    std::string why;
    if (!manager) why = Reason(GetLastError());
    if (manager && ReadInstalledServices(services, why)) return 0;
    std::cerr << options.program << ": the services database: " << why << std::endl;
    return 1;
}

// Whether the service's record holds a restart due in this boot of the
// machine: a stopped service waiting in its recovery's delay, which the
// manager starts again unless the shutdown control cancels it.
bool RestartPending(const std::string& name) {
    const std::optional<RecoveryRecord> kept = ReadRecovery(name);
    return kept && kept->Holds(CurrentBootId()) && kept->restartDueMs != 0;
}

}  // namespace

void WriteManagerEvent(DWORD id, const std::vector<std::string>& inserts,
                       const std::string& program) {
    platform::RegisterMessageTable(kMessages, std::size(kMessages));
    std::vector<const char*> strings;
    for (const std::string& insert : inserts) strings.push_back(insert.c_str());
    HANDLE log = RegisterEventSourceA(nullptr, kEventSource);
    if (!log || !ReportEventA(log, EVENTLOG_ERROR_TYPE, 0, id, nullptr,
                              static_cast<WORD>(strings.size()), 0, strings.data(), nullptr))
        std::cerr << program << ": the event log: " << Reason(GetLastError()) << std::endl;
    if (log) DeregisterEventSource(log);
}

std::string BootSummary::Line() const {
    std::string line = std::to_string(running) + " of " + std::to_string(automatic) +
                       " automatic services running";
    if (!notRunning.empty()) {
        line += "; " + notRunning.front();
        if (notRunning.size() > 1)
            line += " (and " + std::to_string(notRunning.size() - 1) + " more)";
    }
    return line;
}

int BootServices(const StepOptions& options, BootSummary* summary) {
    ServiceHandle manager;
    std::vector<Service> services;
    BootSummary own;
    BootSummary& found = summary ? *summary : own;
    if (const int status = OpenServices(manager, services, options)) {
        found.notRunning.push_back("the services database cannot be read");
        return status;
    }
    return Boot(manager.get(), std::move(services), options).Run(found) ? 0 : kServiceLeftStatus;
}

int ShutdownServices(const StepOptions& options) {
    ServiceHandle manager;
    std::vector<Service> services;
    if (const int status = OpenServices(manager, services, options)) return status;
    bool left = false;
    auto notStopped = [&](const std::string& name, const std::string& why) {
        std::cerr << options.program << ": " << name << ": not stopped: " << why << std::endl;
        left = true;
    };
    // Every running service is sent the control first, then all are waited
    // for together.
    std::vector<std::pair<std::string, PendingWatch>> stopping;
    for (const Service& record : services) {
        ServiceHandle service(
            OpenServiceA(manager.get(), record.name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
        SERVICE_STATUS status{};
        if (!service || !QueryServiceStatus(service.get(), &status)) {
            notStopped(record.name, Reason(GetLastError()));
            continue;
        }
        // A stopped service takes the control only while its restart is
        // due: the manager then cancels the restart.
        const bool stopped = status.dwCurrentState == SERVICE_STOPPED;
        if (stopped && !RestartPending(record.name)) continue;
        if (status.dwCurrentState != SERVICE_STOP_PENDING &&
            !ControlService(service.get(), SERVICE_CONTROL_SHUTDOWN, &status)) {
            const DWORD error = GetLastError();
            if (error != ERROR_SERVICE_NOT_ACTIVE) {
                notStopped(record.name, "the shutdown control: " + Reason(error));
                continue;
            }
            if (stopped) continue;
        }
        stopping.emplace_back(record.name, PendingWatch(std::move(service), NotStopped));
    }
    while (!stopping.empty()) {
        Sleep(kPollMs);
        for (auto it = stopping.begin(); it != stopping.end();) {
            PendingWatch& watch = it->second;
            if (watch.Waiting()) {
                ++it;
                continue;
            }
            if (watch.Status().dwCurrentState == SERVICE_STOPPED)
                std::cout << it->first << ": stopped" << std::endl;
            else
                notStopped(it->first, watch.WhyStuck(0));
            it = stopping.erase(it);
        }
    }
    return left ? kServiceLeftStatus : 0;
}

}  // namespace platform::services
