// The service manager's steps at the machine's start and stop: `tavroctl boot` and
// `tavroctl shutdown`.
//
// There is no resident manager on this platform: these steps are what the
// manager does for its services when the machine starts (the automatic
// services, dependencies first) and when it stops (the shutdown control),
// run by the system's own boot and shutdown (the installed systemd unit).
#include "platform/tavroctl/ServiceSteps.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/RegKey.h"
#include "platform/base/Posix.h"
#include "platform/winbase.h"
#include "platform/winerror.h"
#include "platform/winevt.h"
#include "platform/winsvc.h"

namespace tavroctl {

std::string Reason(DWORD code) {
    const char* text = platform::Win32ErrorText(code);
    return text ? text : "error " + std::to_string(code);
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
// How often a pending service is looked at.
constexpr DWORD kPollMs = 100;
// The least time a start or a stop may go without progress, whatever wait
// hint the service gave (none at all before its first report).
constexpr DWORD kLeastProgressMs = 10000;

// The boot step's event, under the service manager's name as its source.
constexpr const char* kEventSource = "Service Control Manager";
constexpr DWORD kEventNotStarted = 7000;
const platform::MessageTableEntry kMessages[] = {
    {kEventNotStarted, "The %1 service did not start at boot: %2"},
};

struct HandleCloser {
    void operator()(ServiceControlHandle* handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<ServiceControlHandle, HandleCloser>;

// A service as its record gives it.
struct Service {
    std::string name;  // as the record spells it
    DWORD start = SERVICE_DEMAND_START;
    std::vector<std::string> dependsOn;
};

// The services of the platform state, in the registry's order: the keys
// below the services key that hold an image path and are not marked for
// removal. False with `why` when the key cannot be read.
bool ReadServices(std::vector<Service>& services, std::string& why) {
    platform::RegKey all;
    const LONG rc = all.Open(kServicesKey);
    if (rc == ERROR_FILE_NOT_FOUND) return true;  // none installed yet
    if (rc != ERROR_SUCCESS) {
        why = Reason(static_cast<DWORD>(rc));
        return false;
    }
    for (const std::string& name : all.SubkeyNames()) {
        platform::RegKey key;
        if (key.Open(std::string(kServicesKey) + "\\" + name) != ERROR_SUCCESS ||
            !key.GetString("ImagePath") || key.GetDword("DeleteFlag").value_or(0))
            continue;
        Service service;
        service.name = name;
        service.start = key.GetDword("Start").value_or(SERVICE_DEMAND_START);
        service.dependsOn = key.GetMulti("DependOnService").value_or(std::vector<std::string>{});
        services.push_back(std::move(service));
    }
    return true;
}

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
// kLeastProgressMs).
class PendingWatch {
public:
    PendingWatch(ServiceHandle handle, bool (*waiting)(DWORD state))
        : handle_(std::move(handle)), waiting_(waiting) {
        Query();
        progress_ = Clock::now();
    }

    // Looks at the service once; whether it is still to be waited for.
    bool Waiting() {
        if (!Waiting(status_)) return false;
        const SERVICE_STATUS before = status_;
        if (!Query()) return false;
        if (status_.dwCurrentState != before.dwCurrentState ||
            status_.dwCheckPoint != before.dwCheckPoint) {
            progress_ = Clock::now();
            return Waiting(status_);
        }
        return Waiting(status_) && !Stalled();
    }

    const SERVICE_STATUS& Status() const { return status_; }
    // Why the watch ended without the service leaving its wait: the query
    // failed, or the service made no progress within its bound.
    std::string WhyStuck() const {
        if (queryError_ != ERROR_SUCCESS) return Reason(queryError_);
        return "it made no progress for more than " + std::to_string(Bound()) + " ms (state " +
               std::to_string(status_.dwCurrentState) + ", checkpoint " +
               std::to_string(status_.dwCheckPoint) + ", wait hint " +
               std::to_string(status_.dwWaitHint) + " ms)";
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
    SERVICE_STATUS status_{};
    DWORD queryError_ = ERROR_SUCCESS;
    Clock::time_point progress_;
};

bool Starting(DWORD state) { return state == SERVICE_START_PENDING; }
bool NotStopped(DWORD state) { return state != SERVICE_STOPPED; }

// What a stopped service's status says of why it stopped.
std::string StoppedReason(const SERVICE_STATUS& status) {
    std::string why = "it stopped";
    if (status.dwWin32ExitCode != ERROR_SUCCESS)
        why += " with exit code " + std::to_string(status.dwWin32ExitCode) + " (" +
               Reason(status.dwWin32ExitCode) + ")";
    if (status.dwServiceSpecificExitCode != 0)
        why += ", its own exit code " + std::to_string(status.dwServiceSpecificExitCode);
    return why;
}

// The boot step over the services read: each automatic service started
// once its automatic dependencies run, depth first in the registry's order.
class Boot {
public:
    Boot(SC_HANDLE manager, std::vector<Service> services)
        : manager_(manager), services_(std::move(services)), state_(services_.size()) {
        for (size_t i = 0; i < services_.size(); ++i)
            index_.emplace(platform::AsciiLower(services_[i].name), i);
    }

    // Starts them all; whether every one runs.
    bool Run() {
        platform::RegisterMessageTable(kMessages, std::size(kMessages));
        for (size_t i = 0; i < services_.size(); ++i) {
            if (IsAutomatic(services_[i].start) && state_[i] == State::kNew) Visit(i);
        }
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
        ServiceHandle service(
            OpenServiceA(manager_, name.c_str(), SERVICE_START | SERVICE_QUERY_STATUS));
        if (!service) return NotStarted(i, Reason(GetLastError()));
        bool already = false;
        if (!StartServiceA(service.get(), 0, nullptr)) {
            const DWORD error = GetLastError();
            if (error != ERROR_SERVICE_ALREADY_RUNNING) return NotStarted(i, Reason(error));
            already = true;
        }
        PendingWatch watch(std::move(service), Starting);
        while (watch.Waiting()) Sleep(kPollMs);
        const SERVICE_STATUS& status = watch.Status();
        if (status.dwCurrentState == SERVICE_STOPPED) return NotStarted(i, StoppedReason(status));
        if (status.dwCurrentState != SERVICE_RUNNING)
            return NotStarted(i, "it did not report that it runs: " + watch.WhyStuck());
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
        std::cerr << "tavroctl: " << name << ": not started: " << why << std::endl;
        HANDLE log = RegisterEventSourceA(nullptr, kEventSource);
        const char* inserts[] = {name.c_str(), why.c_str()};
        if (!log || !ReportEventA(log, EVENTLOG_ERROR_TYPE, 0, kEventNotStarted, nullptr, 2, 0,
                                  inserts, nullptr))
            std::cerr << "tavroctl: the event log: " << Reason(GetLastError()) << std::endl;
        if (log) DeregisterEventSource(log);
    }

    SC_HANDLE manager_;
    std::vector<Service> services_;
    std::vector<State> state_;
    std::map<std::string, size_t> index_;  // by lower-case name
    std::vector<size_t> path_;             // the services being visited
    bool failed_ = false;
};

// Opens the services database and reads the services; 0, or the status of
// the failure it has named.
int OpenServices(ServiceHandle& manager, std::vector<Service>& services) {
    manager.reset(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    std::string why;
    if (!manager) why = Reason(GetLastError());
    if (manager && ReadServices(services, why)) return 0;
    std::cerr << "tavroctl: the services database: " << why << std::endl;
    return 1;
}

}  // namespace

int BootServices() {
    ServiceHandle manager;
    std::vector<Service> services;
    if (const int status = OpenServices(manager, services)) return status;
    return Boot(manager.get(), std::move(services)).Run() ? 0 : kServiceLeftStatus;
}

int ShutdownServices() {
    ServiceHandle manager;
    std::vector<Service> services;
    if (const int status = OpenServices(manager, services)) return status;
    bool left = false;
    auto notStopped = [&](const std::string& name, const std::string& why) {
        std::cerr << "tavroctl: " << name << ": not stopped: " << why << std::endl;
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
        if (status.dwCurrentState == SERVICE_STOPPED) continue;
        if (status.dwCurrentState != SERVICE_STOP_PENDING &&
            !ControlService(service.get(), SERVICE_CONTROL_SHUTDOWN, &status) &&
            GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
            notStopped(record.name, "the shutdown control: " + Reason(GetLastError()));
            continue;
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
                notStopped(it->first, watch.WhyStuck());
            it = stopping.erase(it);
        }
    }
    return left ? kServiceLeftStatus : 0;
}

}  // namespace tavroctl
