// The resident manager's clients beside its own work: connections that send nothing, however
// many, hold none of the workers a due restart or another client's request needs.
#include "platform/services/ManagerRequests.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/PlatformState.h"
#include "platform/services/ServiceRecords.h"
#include "platform/winsvc.h"
#include "testing/support/ChildProcesses.h"
#include "testing/support/KernelTestSupport.h"

namespace {

using tavro::testing::ChildGuard;
using tavro::testing::WaitFor;

// Keeps `count` connections to the manager open that send nothing,
// connecting again each one the manager lets go, until it ends.
class IdleFlood {
public:
    IdleFlood(const sockaddr_un& address, size_t count) : address_(address), count_(count) {
        thread_ = std::thread([this] { Keep(); });
    }
    ~IdleFlood() {
        stop_ = true;
        thread_.join();
    }
    size_t Dropped() const { return dropped_; }

private:
    void Keep() {
        std::vector<platform::ScopedFd> open;
        while (!stop_) {
            while (open.size() < count_) {
                platform::ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
                if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address_),
                            sizeof address_) != 0)
                    break;
                open.push_back(std::move(fd));
            }
            std::vector<pollfd> fds;
            for (const auto& fd : open) fds.push_back({fd.Get(), POLLIN, 0});
            poll(fds.data(), fds.size(), 50);
            for (size_t i = fds.size(); i-- > 0;) {
                if (fds[i].revents == 0) continue;
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
                ++dropped_;
            }
        }
    }

    sockaddr_un address_;
    size_t count_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> dropped_{0};
    std::thread thread_;
};

SC_HANDLE Install(SC_HANDLE manager, const char* name) {
    return CreateServiceA(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "\"" SERVICE_TESTAPP "\"",
                          nullptr, nullptr, nullptr, nullptr, nullptr);
}

DWORD StateOf(SC_HANDLE service, DWORD* pid = nullptr) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                         sizeof status, &needed);
    if (pid) *pid = status.dwProcessId;
    return status.dwCurrentState;
}

// Forty clients that connect and send nothing, connecting again as soon as
// the manager drops them at their read bound, keep up a flood for as long
// as the test runs: a killed service's due restart still comes, and another
// client's start is served, not refused as busy. The idle clients are
// dropped at their bound all the same.
TEST(ManagerRequests, IdleClientFloodHoldsNoWorkerARestartOrARequestNeeds) {
    tavro::testing::FreshState state;
    ChildGuard guard;
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    SC_HANDLE recovered = Install(scm, "Recovered");
    SC_HANDLE asked = Install(scm, "Asked");
    ASSERT_TRUE(recovered && asked) << GetLastError();
    SC_ACTION restart{SC_ACTION_RESTART, 0};
    SERVICE_FAILURE_ACTIONSA actions{3600, nullptr, nullptr, 1, &restart};
    ASSERT_TRUE(ChangeServiceConfig2A(recovered, SERVICE_CONFIG_FAILURE_ACTIONS, &actions));

    tavro::testing::PipedChild manager({TAVROCTL, "manager", "-n"});
    sockaddr_un address;
    platform::ScopedFd dir;
    ASSERT_TRUE(platform::services::ManagerAddress(address, dir));
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(address.sun_path); }));
    ASSERT_TRUE(StartServiceA(recovered, 0, nullptr)) << GetLastError();
    DWORD first = 0;
    ASSERT_TRUE(WaitFor([&] { return StateOf(recovered, &first) == SERVICE_RUNNING; }));

    {
        IdleFlood flood(address, 40);
        ASSERT_EQ(kill(static_cast<pid_t>(first), SIGKILL), 0);
        DWORD again = 0;
        EXPECT_TRUE(WaitFor(
            [&] { return StateOf(recovered, &again) == SERVICE_RUNNING && again != first; }));
        EXPECT_TRUE(StartServiceA(asked, 0, nullptr)) << GetLastError();
        EXPECT_TRUE(WaitFor([&] { return flood.Dropped() >= 40; }));
    }
    for (SC_HANDLE service : {recovered, asked}) {
        SERVICE_STATUS status{};
        WaitFor([&] { return StateOf(service) != SERVICE_START_PENDING; });
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        CloseServiceHandle(service);
    }
    kill(manager.Pid(), SIGTERM);
    manager.Wait();
    CloseServiceHandle(scm);
}

}  // namespace
