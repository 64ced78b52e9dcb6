// Thread starts the system cannot have: every call that starts a thread
// fails with the system's reason, the process lives on, and the same call
// succeeds once threads can be had again.
//
// The platform keeps some of its threads for the process once started (the
// console's event thread, the deadline thread): the case that refuses them
// runs in a fresh copy of the test program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Hostsys/NTSystemError.h"
#include "WindowsService/NTService.h"
#include "WindowsService/basesocket.h"
#include "jexlink/core/JexThread.h"
#include "jexlink/transport/endpoints/JexTcpIO.h"
#include "platform/PlatformState.h"
#include "platform/RegKey.h"
#include "platform/base/ThreadStart.h"
#include "platform/kernel/DeadlineWatch.h"
#include "platform/wincon.h"
#include "platform/winsock2.h"
#include "platform/winsvc.h"
#include "testing/support/ChildLimits.h"
#include "testing/support/ChildProcesses.h"
#include "testing/support/FreshProcess.h"
#include "testing/support/InstallTree.h"
#include "testing/support/KernelTestSupport.h"
#include "testing/support/ShellDirector.h"
#include "testing/support/Sockets.h"
#include "testing/support/TempDir.h"
#include "wizard/PageListener.h"

namespace {

namespace fs = std::filesystem;
using tavro::testing::ChildGuard;
using tavro::testing::ReadFile;
using tavro::testing::WaitFor;
using ::testing::HasSubstr;

constexpr char kNoThread[] = "No more threads can be created in the system.";
// A bound against a hang of one program's run, for a loaded machine.
constexpr int kRunMs = 120000;

// What one try of a call came to: whether it succeeded, and why not.
struct Outcome {
    bool ok = false;
    std::string why;
};

std::string TextOf(DWORD code) { return CNTService::CauseOf(CNTSystemError(code)); }
Outcome LastError(bool ok) { return {ok, ok ? std::string() : TextOf(GetLastError())}; }

DWORD WINAPI Nothing(LPVOID) { return 0; }
BOOL WINAPI NoEvent(DWORD) { return FALSE; }
DWORD WINAPI NoConnection(LPVOID) { return 0; }
int EndAtOnce(JexThread*, void*) { return 0; }
void NoAction(void*) {}

// The service manager starts a service whose program refuses every thread
// start while the file "nothreads" is in the platform state directory (the
// program's own switch of the seam): its dispatcher then cannot start the
// service's main thread.
class RefusingService {
public:
    RefusingService() {
        manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        const std::string image = "\"" SERVICE_TESTAPP "\" refuse-threads-on-file";
        service_ = manager_
                       ? CreateServiceA(manager_, "Refusing_Service", "Refusing_Service",
                                        SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                        SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(),
                                        nullptr, nullptr, nullptr, nullptr, nullptr)
                       : nullptr;
    }
    ~RefusingService() {
        if (service_) {
            SERVICE_STATUS status{};
            ControlService(service_, SERVICE_CONTROL_STOP, &status);
            WaitFor([&] { return State() == SERVICE_STOPPED; });
            DeleteService(service_);
            CloseServiceHandle(service_);
        }
        if (manager_) CloseServiceHandle(manager_);
        for (pid_t child : ChildGuard::Children()) ChildGuard::WaitChild(child, kRunMs);
    }
    RefusingService(const RefusingService&) = delete;
    RefusingService& operator=(const RefusingService&) = delete;

    // Starts it and waits until it runs, then stops it. A start that fails
    // has waited for the service's program to end, which wrote its
    // dispatcher's outcome to "dispatcher" of the state directory: the
    // program lived to say why itself.
    Outcome Start() {
        const fs::path dispatcher = platform::StateDir() / "dispatcher";
        fs::remove(dispatcher);
        if (!service_ || !StartServiceA(service_, 0, nullptr)) {
            const DWORD code = GetLastError();
            const std::string said = ReadFile(dispatcher);
            if (said != "failed " + std::to_string(code) + "\n")
                return {false,
                        "the start failed with " + TextOf(code) + ", the program said " + said};
            return {false, TextOf(code)};
        }
        const bool running = WaitFor([&] { return State() == SERVICE_RUNNING; });
        SERVICE_STATUS status{};
        ControlService(service_, SERVICE_CONTROL_STOP, &status);
        WaitFor([&] { return State() == SERVICE_STOPPED; });
        return {running, running ? "" : "the service did not run"};
    }

private:
    DWORD State() {
        SERVICE_STATUS status{};
        QueryServiceStatus(service_, &status);
        return status.dwCurrentState;
    }
    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
};

class ThreadStartFailuresTest : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(0x0202, &data), 0);
    }
    void TearDown() override {
        platform::RefuseThreadStartsForTest(0);
        WSACleanup();
    }

    tavro::testing::FreshState state_;
    ChildGuard guard_;
};

// One row for each call of the system that starts a thread. The console's
// event thread and the deadline thread start once a process, and stay: the
// rows run in a fresh copy of the test program, where none has started yet.
TEST_F(ThreadStartFailuresTest, EveryThreadStartFailsItsCallWithTheReason) {
    tavro::testing::InFreshProcess([] {
        struct Row {
            const char* call;
            std::function<Outcome()> attempt;
            std::string reason = kNoThread;
            std::function<void(bool refused)> prepare = nullptr;
        };
        RefusingService service;
        const Row rows[] = {
            {"CreateThread",
             [] {
                 HANDLE thread = CreateThread(nullptr, 0, Nothing, nullptr, 0, nullptr);
                 const Outcome outcome = LastError(thread != nullptr);
                 if (thread) {
                     WaitForSingleObject(thread, INFINITE);
                     CloseHandle(thread);
                 }
                 return outcome;
             }},
            {"WSAEventSelect (the socket-event thread)",
             [] {
                 SOCKET s = WSASocketA(AF_INET, SOCK_STREAM, 0, nullptr, 0, 0);
                 WSAEVENT event = WSACreateEvent();
                 const bool ok = WSAEventSelect(s, event, FD_ACCEPT | FD_CLOSE) == 0;
                 const Outcome outcome{ok, ok ? "" : TextOf(static_cast<DWORD>(WSAGetLastError()))};
                 closesocket(s);
                 WSACloseEvent(event);
                 return outcome;
             }},
            {"basesocket::ServerSetup (the service's link listener)",
             [] {
                 HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
                 basesocket server;
                 bool ok = server.CreateSocket() &&
                           server.Resolve("127.0.0.1", tavro::testing::ClosedLoopbackPort());
                 ok = ok && server.ServerSetup(stop, NoConnection);
                 const Outcome outcome = LastError(ok);
                 SetEvent(stop);
                 WaitFor([&] { return !server.ServerRunning(); });
                 CloseHandle(stop);
                 return outcome;
             }},
            {"SetConsoleCtrlHandler (the console event thread)",
             [] {
                 const Outcome outcome = LastError(SetConsoleCtrlHandler(NoEvent, TRUE) != FALSE);
                 SetConsoleCtrlHandler(NoEvent, FALSE);
                 return outcome;
             }},
            {"DeadlineWatch::Arm (the deadline thread)",
             [] {
                 const uint64_t ticket =
                     platform::DeadlineWatch::Arm(NoAction, nullptr, std::chrono::hours(1));
                 const Outcome outcome = LastError(ticket != 0);
                 if (ticket) platform::DeadlineWatch::Disarm(ticket);
                 return outcome;
             }},
            {"JexThread",
             [] {
                 JexThread thread(EndAtOnce, nullptr);
                 return LastError(thread.Started());
             }},
            // A name the hosts file does not hold (one it holds needs no worker):
            // with a worker it is looked up, found or not, and the connect ends
            // for another reason than the thread.
            {"JexTcpIO::Connect (the look-up of the host's name)",
             [] {
                 int port = 0;
                 const int listener = tavro::testing::ListenLoopback(port);
                 JexTcpIO io;
                 io.SetSuppress(1);
                 const int rc = io.Connect(
                     JexNetAddr(("T/connect-thread.invalid/" + std::to_string(port)).c_str(), '/'));
                 const std::string why = rc == 0 || !io.Cause()
                                             ? std::string()
                                             : TextOf(static_cast<DWORD>(io.Cause()->Code()));
                 const Outcome outcome{why != kNoThread, why};
                 io.Disconnect();
                 if (listener >= 0) ::close(listener);
                 return outcome;
             }},
            {"JexTcpIO::CreateListener (the look-up of its host's name)",
             [] {
                 JexTcpIO io;
                 io.SetSuppress(1);
                 const int rc = io.CreateListener(JexNetAddr("T/listener-thread.invalid/0", '/'));
                 const Outcome outcome{rc == 0,
                                       rc == 0 || !io.Cause()
                                           ? std::string()
                                           : TextOf(static_cast<DWORD>(io.Cause()->Code()))};
                 io.Disconnect();
                 return outcome;
             }},
            {"PageListener::Start (the page's accept thread)",
             [] {
                 wizard::PageListener listener(wizard::PageBounds{}, nullptr);
                 const bool ok = listener.Start(0);
                 return Outcome{ok, ok ? "" : std::strerror(errno)};
             },
             std::strerror(EAGAIN)},
            {"StartServiceCtrlDispatcherA (the service's main thread)",
             [&] { return service.Start(); }, kNoThread,
             [](bool refused) {
                 const fs::path flag = platform::StateDir() / "nothreads";
                 if (refused)
                     tavro::testing::WriteFile(flag, "");
                 else
                     fs::remove(flag);
             }},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.call);
            for (const bool refused : {true, false}) {
                if (row.prepare)
                    row.prepare(refused);
                else
                    platform::RefuseThreadStartsForTest(refused ? EAGAIN : 0);
                const Outcome outcome = row.attempt();
                platform::RefuseThreadStartsForTest(0);
                if (refused) {
                    EXPECT_FALSE(outcome.ok);
                    EXPECT_EQ(outcome.why, row.reason);
                } else {
                    EXPECT_TRUE(outcome.ok) << outcome.why;
                }
            }
        }
    });
}

// The programs, in a group of tasks that holds no thread beyond their
// first: each says why on standard error and ends with its status, never
// by a signal.
TEST_F(ThreadStartFailuresTest, ProgramsWithoutThreadsSayWhyAndEnd) {
    tavro::testing::PidsLimit limit(1);
    if (!limit.Why().empty()) GTEST_SKIP() << limit.Why();
    const fs::path home = platform::StateDir() / "tree" / "vantrix";
    using namespace tavro::testing;
    InstallTree(home)
        .Directories({kBinDir, kDataDir, kServiceLogDir, kConfigDir, kDirectorLogDir, kShareDir})
        .File("common/jars/director.jar")
        .Program("bin/TavroService", TAVRO_SERVICE);
    WriteShellDirector(home);
    const std::string program = (home / "bin/TavroService").string();
    ASSERT_EQ(RunChild({program, "-i"}, {}, kRunMs).exitStatus, 0);

    // LeakSanitizer's end-of-run check needs a thread of its own, which the
    // limit does not give: a sanitizer build leaves it out of these runs.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string options = sanitizer ? sanitizer : "";
    setenv("ASAN_OPTIONS", (options + (options.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
    const int port = ClosedLoopbackPort();
    struct Row {
        std::vector<std::string> command;
        int status;
        std::string line;
    } const rows[] = {
        {{program, "-Interactive"},
         43,
         "TavroService: the director did not start: the thread that watches the director could "
         "not start: " +
             std::string(kNoThread) + "\n"},
        {{NORBANEW, "--port", std::to_string(port), "--idle", "1"},
         2,
         "NorbaNew: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
             std::strerror(EAGAIN) + "\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command.front());
        const ChildStreams run =
            RunChildStreams(row.command, {}, kRunMs, [&] { return limit.EnterInChild(); });
        EXPECT_EQ(run.exitStatus, row.status) << run.err;
        EXPECT_THAT(run.err, HasSubstr(row.line));
    }

    // The service the service manager starts, in the group (through a
    // script that enters it): -start fails with the reason the service
    // could not run, which the service's log holds too.
    const fs::path entering = home / "bin/limited.sh";
    WriteFile(entering,
              "#!/bin/sh\necho 0 >'" + limit.Procs() + "'\nexec '" + program + "' \"$@\"\n");
    fs::permissions(entering, fs::perms::owner_all);
    platform::RegKey service;
    ASSERT_EQ(service.Open("SYSTEM\\CurrentControlSet\\Services\\Tavro_Service", KEY_WRITE),
              ERROR_SUCCESS);
    ASSERT_EQ(service.SetString("ImagePath", entering.string(), REG_EXPAND_SZ), ERROR_SUCCESS);
    const ChildStreams start = RunChildStreams({program, "-start"}, {}, kRunMs);
    EXPECT_NE(start.exitStatus, 0);
    EXPECT_THAT(start.err,
                HasSubstr("TavroService: -start failed: " + std::string(kNoThread) + "\n"));
    EXPECT_THAT(
        ReadFile(home / "specific/tavro/logs/tavroService.log"),
        HasSubstr("Error: NTServApp the service could not run: " + std::string(kNoThread) + "\n"));
    if (sanitizer)
        setenv("ASAN_OPTIONS", options.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
}

}  // namespace
