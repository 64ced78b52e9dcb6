// A service's own environment: set and shown by tavroctl, kept by the configuration calls, and laid
// over the starter's environment by every start, through the resident manager or without one.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/PlatformState.h"
#include "platform/winreg.h"
#include "platform/winsvc.h"
#include "testing/support/ChildProcesses.h"
#include "testing/support/KernelTestSupport.h"
#include "testing/support/TempDir.h"

namespace {

using tavro::testing::ChildStreams;
using tavro::testing::ReadFile;
using tavro::testing::WaitFor;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\Svc";

class EnvironmentCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        scm_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(scm_, nullptr);
        const std::string image = "\"" SERVICE_TESTAPP "\" environ";
        SC_HANDLE service = CreateServiceA(
            scm_, "Svc", "Svc", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
            SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(service, nullptr) << GetLastError();
        CloseServiceHandle(service);
    }
    void TearDown() override {
        StopService();
        if (manager_) {
            kill(manager_->Pid(), SIGTERM);
            manager_->Wait();
        }
        CloseServiceHandle(scm_);
        for (const char* name : {"PROBE_BASE", "PROBE_OVER"}) unsetenv(name);
    }

    static ChildStreams Ctl(std::vector<std::string> args) {
        args.insert(args.begin(), TAVROCTL);
        return tavro::testing::RunChildStreams(args, {}, 30000);
    }
    // Runs a command that must succeed and say nothing on standard error.
    static std::string Out(const std::vector<std::string>& args) {
        const ChildStreams run = Ctl(args);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(run.err, "");
        return run.out;
    }
    // Starts `tavroctl manager -n` (or `argv`) with this process's
    // environment as it is now, and waits until it takes requests;
    // `prepare`, when given, runs in the child first (async-signal-safe).
    void StartManager(std::vector<std::string> argv = {TAVROCTL, "manager", "-n"},
                      std::function<bool()> prepare = nullptr) {
        manager_ = std::make_unique<tavro::testing::PipedChild>(argv, prepare);
        const fs::path socket = platform::StateDir() / "services" / "manager.sock";
        ASSERT_TRUE(WaitFor([&] { return fs::exists(socket); }));
    }
    // Starts the service, and the variables its program saw, sorted.
    std::vector<std::string> StartAndRead() {
        fs::remove(platform::StateDir() / "environment");
        SC_HANDLE service = OpenServiceA(scm_, "Svc", SERVICE_ALL_ACCESS);
        const BOOL started = StartServiceA(service, 0, nullptr);
        const DWORD error = GetLastError();
        CloseServiceHandle(service);
        EXPECT_TRUE(started) << error;
        if (!started) return {};
        std::vector<std::string> lines;
        std::istringstream text(ReadFile((platform::StateDir() / "environment").string()));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        StopService();
        return lines;
    }
    // Stops the service and waits until its process has ended (it ends a
    // moment after its stopped report), so that it can start again at once.
    void StopService() {
        SC_HANDLE service = OpenServiceA(scm_, "Svc", SERVICE_ALL_ACCESS);
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        // A start returns once the service reported; it takes a stop once
        // it runs.
        WaitFor([&] {
            QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                 sizeof status, &needed);
            return status.dwCurrentState != SERVICE_START_PENDING;
        });
        const pid_t pid = static_cast<pid_t>(status.dwProcessId);
        SERVICE_STATUS stopped{};
        if (ControlService(service, SERVICE_CONTROL_STOP, &stopped) && pid > 0) {
            WaitFor([&] {
                const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
                const size_t close = stat.rfind(')');
                return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
            });
        }
        CloseServiceHandle(service);
        for (pid_t child : tavro::testing::ChildGuard::Children())
            if (!manager_ || child != manager_->Pid())
                tavro::testing::ChildGuard::WaitChild(child, 20000);
    }

    tavro::testing::FreshState state_;
    tavro::testing::ChildGuard guard_;
    SC_HANDLE scm_ = nullptr;
    std::unique_ptr<tavro::testing::PipedChild> manager_;
};

// The service's entries replace the starter's variables of their names and
// add their own; the starter is the manager where one runs (the environment
// it was started with, not the caller's), the caller where none does.
TEST_F(EnvironmentCommandTest, StartLaysTheServicesEnvironmentOverTheStartersOwn) {
    const std::vector<std::string> own = {"PROBE_OVER=own", "PROBE_NEW=a=b c"};
    setenv("PROBE_BASE", "caller", 1);
    setenv("PROBE_OVER", "caller", 1);
    EXPECT_EQ(StartAndRead(), (std::vector<std::string>{"PROBE_BASE=caller", "PROBE_OVER=caller"}));
    std::vector<std::string> set = {"environment", "Svc"};
    set.insert(set.end(), own.begin(), own.end());
    EXPECT_EQ(Out(set), "");
    EXPECT_EQ(StartAndRead(),
              (std::vector<std::string>{"PROBE_BASE=caller", "PROBE_NEW=a=b c", "PROBE_OVER=own"}));

    setenv("PROBE_BASE", "manager", 1);
    setenv("PROBE_OVER", "manager", 1);
    ASSERT_NO_FATAL_FAILURE(StartManager());
    setenv("PROBE_BASE", "caller", 1);
    setenv("PROBE_OVER", "caller", 1);
    EXPECT_EQ(StartAndRead(), (std::vector<std::string>{"PROBE_BASE=manager", "PROBE_NEW=a=b c",
                                                        "PROBE_OVER=own"}));
    EXPECT_EQ(Out({"environment", "Svc", ""}), "");
    EXPECT_EQ(StartAndRead(),
              (std::vector<std::string>{"PROBE_BASE=manager", "PROBE_OVER=manager"}));
}

// The command shows what it set, one entry a line; the configuration calls
// leave it as it is; an entry a start could not take is refused with
// nothing stored.
TEST_F(EnvironmentCommandTest, SetShownKeptAndRefused) {
    EXPECT_EQ(Out({"environment", "Svc"}), "");
    EXPECT_EQ(Out({"environment", "Svc", "LANG=C.UTF-8", "TAVRO_DIRECTOR_RECORD=/tmp/r"}), "");
    EXPECT_EQ(Out({"failure", "Svc", "reset=", "60", "actions=", "restart/0"}), "");
    EXPECT_EQ(Out({"failureflag", "Svc", "1"}), "");
    const std::string shown = "LANG=C.UTF-8\nTAVRO_DIRECTOR_RECORD=/tmp/r\n";
    EXPECT_EQ(Out({"environment", "Svc"}), shown);
    struct Refusal {
        std::vector<std::string> entries;
        const char* why;
    } refusals[] = {
        {{"LANG"}, "tavroctl: \"LANG\" is not NAME=VALUE\n"},
        {{"=x"}, "tavroctl: \"=x\" has no name before its '='\n"},
        {{"A=1\n2"}, "tavroctl: the entry of A holds a line break\n"},
        {{"TAVRO_SESSION=1"}, "tavroctl: TAVRO_SESSION is set by the service's start itself\n"},
        {{"A=1", "A=2"}, "tavroctl: A is given more than once\n"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.why);
        std::vector<std::string> args = {"environment", "Svc"};
        args.insert(args.end(), refusal.entries.begin(), refusal.entries.end());
        const ChildStreams run = Ctl(args);
        EXPECT_EQ(run.exitStatus, 2);
        EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), refusal.why);
        EXPECT_EQ(Out({"environment", "Svc"}), shown);
    }
    const ChildStreams missing = Ctl({"environment", "Other"});
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_EQ(missing.err, "tavroctl: Other: The service is not installed.\n");
}

// A value the start cannot take (not a multi-string, or an entry written
// past the command) fails the start with its reason, rather than run the
// program without it; the command says what is wrong with it.
TEST_F(EnvironmentCommandTest, UnusableValueFailsTheStart) {
    struct Case {
        std::vector<std::string> set;
        const char* why;
    } cases[] = {
        {{"REG_SZ", "LANG=C"},
         "tavroctl: Svc: its Environment value cannot be used: it is not a "
         "REG_MULTI_SZ\n"},
        {{"REG_MULTI_SZ", "LANG=C", "NOEQUALS"},
         "tavroctl: Svc: its Environment value cannot be used: \"NOEQUALS\" is not NAME=VALUE\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> set = {"set", std::string("HKLM\\") + kServiceKey, "Environment"};
        set.insert(set.end(), c.set.begin(), c.set.end());
        EXPECT_EQ(Out(set), "");
        const ChildStreams shown = Ctl({"environment", "Svc"});
        EXPECT_EQ(shown.exitStatus, 1);
        EXPECT_EQ(shown.err, c.why);
        SC_HANDLE service = OpenServiceA(scm_, "Svc", SERVICE_ALL_ACCESS);
        EXPECT_FALSE(StartServiceA(service, 0, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_ENVIRONMENT));
        CloseServiceHandle(service);
        EXPECT_FALSE(fs::exists(platform::StateDir() / "environment"));
    }
}

// A relative state directory is the one the manager was started in, for
// the services it starts from "/" too; where the current directory cannot
// be told, it is refused with its reason.
TEST_F(EnvironmentCommandTest, RelativeStateDirectoryIsTheSameForTheServices) {
    const fs::path state = platform::StateDir();
    const std::string parent = state.parent_path().string();
    const std::string relative =
        std::string(platform::kStateDirVar) + "=" + state.filename().string();
    ASSERT_NO_FATAL_FAILURE(StartManager({"/usr/bin/env", relative, TAVROCTL, "manager", "-n"},
                                         [parent] { return chdir(parent.c_str()) == 0; }));
    EXPECT_EQ(StartAndRead(), std::vector<std::string>{});
    EXPECT_THAT(ReadFile((state / "running").string()), HasSubstr("Svc\n"));

    const std::string gone = (state / "gone").string();
    ASSERT_TRUE(fs::create_directory(gone));
    const ChildStreams refused = tavro::testing::RunChildStreams(
        {"/usr/bin/env", std::string(platform::kStateDirVar) + "=x", TAVROCTL, "get",
         "HKLM\\SOFTWARE", "V"},
        {}, 30000, [gone] { return chdir(gone.c_str()) == 0 && rmdir(gone.c_str()) == 0; });
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_THAT(refused.err,
                HasSubstr("Platform state directory x cannot be used: it is a relative path, and "
                          "the current directory cannot be told to make it absolute (set "
                          "TAVRO_PLATFORM_DIR to choose another)\n"));
}

}  // namespace
