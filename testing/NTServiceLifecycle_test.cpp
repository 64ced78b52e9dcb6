// A CNTService-based service through its whole life: install, start from
// another process, controls, stop and removal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/PlatformState.h"
#include "platform/RegKey.h"
#include "platform/winevt.h"
#include "platform/winsvc.h"
#include "testing/support/ChildProcesses.h"
#include "testing/support/KernelTestSupport.h"
#include "testing/support/TempDir.h"

namespace {

using tavro::testing::ChildGuard;
using tavro::testing::ChildResult;
using tavro::testing::ReadFile;
using tavro::testing::WaitFor;
using ::testing::HasSubstr;
using ::testing::Not;

// The name the service is installed under; it forms the three registry paths below and is the
// source field that Events() filters the event log by.
constexpr const char* kName = "Tavro_Test_Service";
const std::string kServiceKey = std::string("SYSTEM\\CurrentControlSet\\Services\\") + kName;
const std::string kParametersKey = kServiceKey + "\\Parameters";
// The event source record: install writes EventMessageFile and TypesSupported here, and removal
// deletes the whole key.
const std::string kSourceKey =
    std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + kName;

// Each test gets a fresh platform state, a step directory it shares with the service, and a
// service-manager handle; m_service is opened only by tests that start the service, so it stays
// null elsewhere.
class NTServiceLifecycleTest : public ::testing::Test {
protected:
    // Each test starts without the service records, keys and step files of
    // the tests before it.
    tavro::testing::FreshState m_state;

    void SetUp() override {
        m_dir = platform::StateDir() / "pace";
        std::filesystem::create_directories(m_dir);
        // Set before any child runs, so every service process the test starts inherits it; the
        // go-<n> and fail files the test writes and the service.log it reads all sit in this
        // directory.
        setenv("TAVRO_TEST_SERVICE_DIR", m_dir.c_str(), 1);
        // The system's own key, which removal updates.
        platform::RegKey control;
        ASSERT_EQ(control.Create("SYSTEM\\CurrentControlSet\\Control"), ERROR_SUCCESS);
        // Held for the whole test; InstallAndStart and the tests open the service through it, and
        // TearDown closes it.
        m_manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(m_manager, nullptr);
    }
    void TearDown() override {
        // Null unless a test opened the service, which the install, remove, account and dispatcher
        // tests never do.
        if (m_service) CloseServiceHandle(m_service);
        CloseServiceHandle(m_manager);
    }

    // Prepends the test service program, so callers pass only switches; an empty list runs it with
    // no arguments.
    static ChildResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), TEST_SERVICE);
        return tavro::testing::RunChild(args);
    }
    // Writes go-<step> holding one newline; InstallAndStart writes go-1 to go-3, each only after
    // the matching start checkpoint has been seen.
    void Go(int step) { std::ofstream(m_dir / ("go-" + std::to_string(step))) << "\n"; }
    std::string ServiceLog() { return ReadFile((m_dir / "service.log").string()); }

    SERVICE_STATUS Query() {
        SERVICE_STATUS status{};
        // EXPECT rather than ASSERT so that a value can be returned; on failure the zeroed status
        // comes back and the message shows the error code.
        EXPECT_TRUE(QueryServiceStatus(m_service, &status)) << GetLastError();
        return status;
    }
    // Waits for the status; on failure, says what was last seen instead.
    ::testing::AssertionResult WaitStatus(DWORD state, DWORD checkpoint = 0, DWORD waitHint = 0) {
        // Kept outside the lambda so the failure message can show the last status polled. State,
        // checkpoint and wait hint must all match at once: a wait for (START_PENDING, 2, 2100)
        // goes on while checkpoint 1 with hint 1100 is still reported.
        SERVICE_STATUS s{};
        if (WaitFor([&] {
                s = Query();
                return s.dwCurrentState == state && s.dwCheckPoint == checkpoint &&
                       s.dwWaitHint == waitHint;
            }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "waited for state " << state << " checkpoint " << checkpoint << " wait hint "
               << waitHint << "; last seen state " << s.dwCurrentState << " checkpoint "
               << s.dwCheckPoint << " wait hint " << s.dwWaitHint << " exit code "
               << s.dwWin32ExitCode;
    }

    // Events of the service, as "<type>\t<id>\t<text>".
    static std::vector<std::string> Events() {
        std::vector<std::string> events;
        std::ifstream in(platform::EventLogFile());
        const std::string prefix = std::string(kName) + "\t";
        for (std::string line; std::getline(in, line);) {
            // Drops the first tab-separated field of each line; for a line without a tab, find
            // returns npos, npos + 1 wraps to 0, and the whole line is tested.
            std::string fields = line.substr(line.find('\t') + 1);
            // A starts-with test: only lines whose next field is this service's name count, and
            // that name and its tab are stripped.
            if (fields.rfind(prefix, 0) == 0) events.push_back(fields.substr(prefix.size()));
        }
        return events;
    }
    static std::optional<DWORD> Dword(const std::string& key, const char* name) {
        platform::RegKey open;
        // A key that cannot be opened gives nullopt, which compares unequal to any number, so a
        // check on a missing key fails instead of reading some value.
        if (open.Open(key) != ERROR_SUCCESS) return std::nullopt;
        return open.GetDword(name);
    }
    static bool KeyExists(const std::string& key) {
        platform::RegKey open;
        return open.Open(key) == ERROR_SUCCESS;
    }
    // Waits for the service's process (our orphaned descendant) to end;
    // its exit status.
    static int ReapService() {
        int status = -1;
        WaitFor([&] {
            // Each round polls every tracked child without waiting and overwrites status, so only
            // the last child listed decides whether the round ends; a child still running leaves
            // -1.
            for (pid_t child : ChildGuard::Children()) status = ChildGuard::WaitChild(child, 0);
            return status != -1;
        });
        // An end by a signal, or no end within WaitFor's bound, gives -1 rather than a status.
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Installs the service and starts it through its start steps to running.
    void InstallAndStart() {
        // Its ASSERTs end only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
        // the test too.
        ASSERT_EQ(Run({"-i"}).exitStatus, 0);
        m_service = OpenServiceA(m_manager, kName, SERVICE_ALL_ACCESS);
        ASSERT_NE(m_service, nullptr);
        ASSERT_TRUE(StartServiceA(m_service, 0, nullptr)) << GetLastError();
        for (int step = 1; step <= 3; ++step) {
            // Checkpoint n comes with a wait hint of 1000 * n + 100 ms, so step 3 waits for
            // checkpoint 3 and hint 3100 before go-3 is written.
            ASSERT_TRUE(WaitStatus(SERVICE_START_PENDING, step, 1000 * step + 100)) << step;
            Go(step);
        }
        // After go-3 the service must report RUNNING with checkpoint and wait hint both 0,
        // WaitStatus's defaults.
        ASSERT_TRUE(WaitStatus(SERVICE_RUNNING));
    }

    // The states the service reported, in order, from its log's
    // "CNTService::SetStatus(<service>, <state>" lines.
    static std::vector<std::string> ReportedStates(const std::string& log) {
        // Indexed by the state's value: 1 STOPPED, 2 START_PENDING, 3 STOP_PENDING, 4 RUNNING;
        // index 0 is never used.
        static const char* const kStateNames[] = {"", "STOPPED", "START_PENDING", "STOP_PENDING",
                                                  "RUNNING"};
        std::vector<std::string> states;
        // Each search starts one past the last match, so every call line is counted once.
        for (size_t at = log.find("CNTService::SetStatus("); at != std::string::npos;
             at = log.find("CNTService::SetStatus(", at + 1)) {
            // The state is the one character two past the first ", " after the match:
            // "CNTService::SetStatus(Tavro_Test_Service, 4" gives '4', RUNNING; only one-digit
            // states decode.
            const char digit = log[log.find(", ", at) + 2];
            const int state = digit - '0';
            // A character outside 1 to 4 is kept as it stands, so an unexpected state shows in the
            // comparison instead of being dropped.
            states.push_back(state >= 1 && state <= 4 ? kStateNames[state] : std::string(1, digit));
        }
        return states;
    }

    // Its Children() list is what ReapService walks to find the service process.
    ChildGuard m_guard;
    std::filesystem::path m_dir;
    SC_HANDLE m_manager = nullptr;
    SC_HANDLE m_service = nullptr;
};

TEST_F(NTServiceLifecycleTest, InstallWritesRecordSourceParametersAndEvent) {
    ChildResult installed = Run({"-i"});
    EXPECT_EQ(installed.exitStatus, 0);
    EXPECT_THAT(installed.output, HasSubstr("Tavro_Test_Service installed\n"));
    {
        platform::RegKey key;
        ASSERT_EQ(key.Open(kServiceKey), ERROR_SUCCESS);
        // ImagePath is the program's path in double quotes; EventMessageFile below holds the same
        // path unquoted.
        EXPECT_EQ(key.GetString("ImagePath"), "\"" TEST_SERVICE "\"");
        EXPECT_EQ(key.GetDword("Type"), SERVICE_WIN32_OWN_PROCESS);
        EXPECT_EQ(key.GetDword("Start"), SERVICE_AUTO_START);
        EXPECT_EQ(key.GetString("ObjectName"), "LocalSystem");
        EXPECT_EQ(key.GetString("Description"), "Tesk, Plov, services");
        ASSERT_EQ(key.Open(kSourceKey), ERROR_SUCCESS);
        EXPECT_EQ(key.GetString("EventMessageFile"), TEST_SERVICE);
        // The mask of the error, warning and information event types, 1 | 2 | 4.
        EXPECT_EQ(key.GetDword("TypesSupported"), 7u);
    }
    // A fresh install stores 0 for each of these Parameters values.
    for (const char* value : {"Status", "Inc", "CtrlAccepted"})
        EXPECT_EQ(Dword(kParametersKey, value), 0u) << value;
    EXPECT_EQ(Events(), std::vector<std::string>{
                            "Information\t100\tThe Tavro_Test_Service service was installed."});
    EXPECT_THAT(Run({"-v"}).output, HasSubstr("Tavro_Test_Service Version 1.0\n"
                                              "The service is currently installed\n"));
    // A second -i finds the record and reports it instead of installing again.
    EXPECT_THAT(Run({"-i"}).output, HasSubstr("Tavro_Test_Service is already installed\n"));
}

TEST_F(NTServiceLifecycleTest, StartReportsCheckpointsWithWaitHintsThenRunning) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    m_service = OpenServiceA(m_manager, kName, SERVICE_ALL_ACCESS);
    ASSERT_NE(m_service, nullptr);
    ASSERT_TRUE(StartServiceA(m_service, 0, nullptr)) << GetLastError();
    for (int step = 1; step <= 3; ++step) {
        ASSERT_TRUE(WaitStatus(SERVICE_START_PENDING, step, 1000 * step + 100)) << step;
        Go(step);
    }
    ASSERT_TRUE(WaitStatus(SERVICE_RUNNING));
    SERVICE_STATUS running = Query();
    // SERVICE_ACCEPT_STOP (1) | SERVICE_ACCEPT_SHUTDOWN (4) is 5, the value expected again in
    // CtrlAccepted below.
    EXPECT_EQ(running.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    EXPECT_EQ(running.dwWin32ExitCode, 0u);
    // Polled with WaitFor rather than read once, so a value written after the RUNNING report still
    // counts.
    EXPECT_TRUE(WaitFor([] { return Dword(kParametersKey, "Status") == SERVICE_RUNNING; }));
    EXPECT_EQ(Dword(kParametersKey, "CtrlAccepted"), 5u);
    EXPECT_EQ(Events().back(), "Information\t105\tThe service was started.");
}

TEST_F(NTServiceLifecycleTest, InterrogateIsAnsweredAndUnsupportedControlsAreRefused) {
    ASSERT_NO_FATAL_FAILURE(InstallAndStart());
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(m_service, SERVICE_CONTROL_INTERROGATE, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    // 128 is the first code of the user-defined range, 128 to 255, as is 200 below.
    EXPECT_TRUE(ControlService(m_service, 128, &status)) << "taken by OnUserControl";
    EXPECT_TRUE(ControlService(m_service, 200, &status));
    // 6 is SERVICE_CONTROL_PARAMCHANGE; it is answered without an error, as the user-defined codes
    // are.
    EXPECT_TRUE(ControlService(m_service, 6, &status));
    // PAUSE is refused outright: the running status accepts only stop and shutdown.
    EXPECT_FALSE(ControlService(m_service, SERVICE_CONTROL_PAUSE, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
    std::vector<std::string> events = Events();
    // Install and start leave events 100 and 105; the two after them are the same
    // unsupported-request error.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2], "Error\t106\tThe service received an unsupported request.");
    EXPECT_EQ(events[3], events[2]);
}

TEST_F(NTServiceLifecycleTest, StopFromAnotherProcessEndsTheService) {
    ASSERT_NO_FATAL_FAILURE(InstallAndStart());
    // Control code 1 is SERVICE_CONTROL_STOP, sent from a process of its own.
    ChildResult stopped = Run({"-control", "1"});
    EXPECT_EQ(stopped.exitStatus, 0);
    ASSERT_TRUE(WaitStatus(SERVICE_STOPPED));
    EXPECT_EQ(Query().dwWin32ExitCode, 0u);
    EXPECT_EQ(ReapService(), 0);
    EXPECT_EQ(Events().back(), "Information\t108\tThe service was stopped.");
    // The Parameters Status is expected to hold STOP_PENDING (3), not STOPPED, once the service
    // has stopped.
    EXPECT_EQ(Dword(kParametersKey, "Status"), SERVICE_STOP_PENDING);
    std::string log = ServiceLog();
    EXPECT_THAT(log, Not(HasSubstr("NTServer.control")));
    EXPECT_THAT(log, HasSubstr("CNTService::Handler(1)"));
    EXPECT_THAT(log, HasSubstr("NTService::ServiceMain exiting\n"));
    EXPECT_THAT(log, HasSubstr("NTService.StartService exiting:"));
}

TEST_F(NTServiceLifecycleTest, LinesOfConcurrentThreadsReachTheLogWhole) {
    ASSERT_NO_FATAL_FAILURE(InstallAndStart());
    // Four threads of the service write 250 lines each at once, beside the
    // handler's own lines.
    SERVICE_STATUS status{};
    // User control 129 starts the writers; the log is read only after the stop and the reap, so
    // every line has been written.
    ASSERT_TRUE(ControlService(m_service, 129, &status)) << GetLastError();
    ASSERT_EQ(Run({"-control", "1"}).exitStatus, 0);
    ASSERT_TRUE(WaitStatus(SERVICE_STOPPED));
    EXPECT_EQ(ReapService(), 0);
    std::istringstream log(ServiceLog());
    std::map<int, int> next;  // per thread, the line expected next
    int chatter = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find("chatter") == std::string::npos) continue;
        int t = -1, i = -1, end = 0;
        // %n is not counted in the return value, so 2 means both numbers were read; end is how
        // many characters the pattern consumed.
        ASSERT_EQ(
            std::sscanf(line.c_str(), "TestService.chatter %d line %d of the log%n", &t, &i, &end),
            2)
            << "a torn or mixed line: " << line;
        // end equal to the line's length means nothing follows "of the log", so two lines run
        // together fail here.
        ASSERT_EQ(static_cast<size_t>(end), line.size()) << "a torn or mixed line: " << line;
        // Lines of one thread must come in order with none missing: after 0, 1 and 2 the next must
        // be 3.
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
        ++chatter;
    }
    // 4 threads times 250 lines; a lost line fails here even when the order held.
    EXPECT_EQ(chatter, 4 * 250);
}

TEST_F(NTServiceLifecycleTest, ReportsEachStateOfItsLifeInOrder) {
    ASSERT_NO_FATAL_FAILURE(InstallAndStart());
    const ChildResult stop = Run({"-control", "1"});
    ASSERT_EQ(stop.exitStatus, 0) << stop.output;
    ASSERT_TRUE(WaitStatus(SERVICE_STOPPED));
    EXPECT_EQ(ReapService(), 0);
    // Four START_PENDING reports before RUNNING, and two STOP_PENDING before STOPPED.
    const std::vector<std::string> expected = {"START_PENDING", "START_PENDING", "START_PENDING",
                                               "START_PENDING", "RUNNING",       "STOP_PENDING",
                                               "STOP_PENDING",  "STOPPED"};
    // On a mismatch the whole log shows which thread reported what.
    const std::string log = ServiceLog();
    EXPECT_EQ(ReportedStates(log), expected) << "the service's log:\n" << log;
}

TEST_F(NTServiceLifecycleTest, RemoveDeletesRecordAndSourceAndSetsTheKillTimeout) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    ChildResult removed = Run({"-u"});
    EXPECT_THAT(removed.output,
                HasSubstr("Tavro_Test_Service removed. (You must delete the file (" TEST_SERVICE
                          ") yourself.)\n"));
    EXPECT_FALSE(KeyExists(kServiceKey));
    EXPECT_FALSE(KeyExists(kSourceKey));
    EXPECT_EQ(Events().back(), "Information\t101\tThe Tavro_Test_Service service was removed.");
    platform::RegKey control;
    ASSERT_EQ(control.Open("SYSTEM\\CurrentControlSet\\Control"), ERROR_SUCCESS);
    // Stored as the string "20000", not a DWORD, in the Control key that SetUp created.
    EXPECT_EQ(control.GetString("WaitToKillServiceTimeout"), "20000");
    // A second removal finds nothing installed and says so.
    EXPECT_THAT(Run({"-u"}).output, HasSubstr("Tavro_Test_Service is not installed\n"));
}

TEST_F(NTServiceLifecycleTest, FailedInitializationStopsWithEventAndExitCode) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    // The fail file must exist before the start for the service to fail its initialization.
    std::ofstream(m_dir / "fail") << "\n";
    m_service = OpenServiceA(m_manager, kName, SERVICE_ALL_ACCESS);
    ASSERT_TRUE(StartServiceA(m_service, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitStatus(SERVICE_STOPPED));
    // The failure reaches the manager as the Win32 exit code and the process's exit status alike.
    EXPECT_EQ(Query().dwWin32ExitCode, ERROR_INVALID_DATA);
    EXPECT_EQ(ReapService(), static_cast<int>(ERROR_INVALID_DATA));
    EXPECT_EQ(Events().back(), "Error\t104\tThe initialization process failed.");
}

TEST_F(NTServiceLifecycleTest, InstallUnderAnAccountAsksForItsPassword) {
    passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    const std::string user = entry->pw_name;
    // The password is given twice on standard input, once for the prompt and once for its check.
    ChildResult installed =
        tavro::testing::RunChild({TEST_SERVICE, "-i", "-a", user}, "Secret-77\nSecret-77\n");
    EXPECT_EQ(installed.exitStatus, 0);
    EXPECT_THAT(installed.output, HasSubstr("password? **********\n Verify password: **********\n"
                                            "passwords match\n"));
    // The typed password is masked on output and never echoed.
    EXPECT_THAT(installed.output, Not(HasSubstr("Secret-77")));
    platform::RegKey key;
    ASSERT_EQ(key.Open(kServiceKey), ERROR_SUCCESS);
    EXPECT_EQ(key.GetString("ObjectName"), user);
    // The password is kept nowhere in the registry.
    for (const std::string& name : key.ValueNames()) {
        EXPECT_NE(key.GetString(name.c_str()).value_or(""), "Secret-77") << name;
    }
}

TEST_F(NTServiceLifecycleTest, OutsideTheServiceManagerTheDispatcherReturnsAtOnce) {
    // With no switches and no service manager driving it, the dispatcher call returns at once and
    // the program exits 0.
    ChildResult result = Run({});
    EXPECT_EQ(result.exitStatus, 0);
    std::string log = ServiceLog();
    EXPECT_THAT(log, HasSubstr("Calling StartServiceCtrlDispatcher()"));
    EXPECT_THAT(log, HasSubstr("NTService.StartService exiting:"));
    EXPECT_THAT(log, HasSubstr("Returned from StartServiceCtrlDispatcher():"));
}

}  // namespace
