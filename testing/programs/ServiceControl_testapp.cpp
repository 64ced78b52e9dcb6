// A small service over the raw service-control calls, for the layer's tests.
//   <app>            runs the dispatcher; the service accepts stop unless
//                    its start arguments include "nostop"; with "fdlimit"
//                    it may open only 16 descriptors
//   <app> nodispatch ends at once without running the dispatcher
//   <app> refuse-threads-on-file
//                    runs the dispatcher; while the file "<state dir>/nothreads"
//                    exists, every thread start of the process is refused
// and, as the image path's words, for the boot and shutdown steps:
//   shutdown   it accepts the shutdown control too, and stops on it
//   slowstart  it stays start-pending for 300 ms, its checkpoint moving
//   failstart  it stops while it starts, with exit code 13, saying why on
//              its standard error first
//   failrun    it runs for 300 ms, then says why on its standard error and
//              stops with exit code 13
//   endless    it stays start-pending for ever, its checkpoint moving
//   slowexit   it runs for 300 ms, then closes every descriptor but the
//              standard three (its life lock with them) and exits with
//              status 3 600 ms later, without reporting that it stopped
//   childfirst before its dispatcher runs it starts a program that
//              outlives it (sleep 60), whose pid it writes to
//              "<state dir>/child"
//   slowload   it waits 1 s before it runs its dispatcher
//   linger     it works 1.5 s after it reports that it stopped, not 200 ms
//   environ    it writes its environment's variables whose names begin
//              with PROBE_, one a line, to "<state dir>/environment"
// It appends every control it gets to "<state dir>/controls", its name to
// "<state dir>/running" once it runs, and, when the dispatcher returns,
// writes "returned <main ended>" to "<state dir>/dispatcher".
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/PlatformState.h"
#include "platform/base/ThreadStart.h"
#include "platform/winsvc.h"

extern char** environ;

namespace {

std::mutex g_lock;
std::condition_variable g_stop;
bool g_stopping = false;
bool g_mainEnded = false;
bool g_takesShutdown = false;
bool g_slowStart = false;
bool g_failStart = false;
bool g_failRun = false;
bool g_endless = false;
bool g_slowExit = false;
bool g_linger = false;
SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};

void Report(DWORD state, DWORD checkpoint, DWORD waitHint) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_status.dwCurrentState = state;
    g_status.dwCheckPoint = checkpoint;
    g_status.dwWaitHint = waitHint;
    SetServiceStatus(g_handle, &g_status);
}

// Appends a line to a file of the state directory, private as every file
// there is (0600), whatever the umask the service was started under.
void AppendLine(const char* file, const std::string& line) {
    const int fd = open((platform::StateDir() / file).c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t written = write(fd, text.data(), text.size());
    close(fd);
}

void Handler(DWORD control) {
    AppendLine("controls", std::to_string(control));
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        Report(SERVICE_STOP_PENDING, 1, 1000);
        std::lock_guard<std::mutex> lock(g_lock);
        g_stopping = true;
        g_stop.notify_all();
        return;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    SetServiceStatus(g_handle, &g_status);
}

void ServiceMain(DWORD argc, LPSTR* argv) {
    bool stoppable = true;
    for (DWORD i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "nostop") == 0) stoppable = false;
        if (std::strcmp(argv[i], "fdlimit") == 0) {
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = 16;
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
        }
    }
    g_handle = RegisterServiceCtrlHandlerA(argv[0], Handler);
    if (!g_handle) return;
    Report(SERVICE_START_PENDING, 1, 500);
    for (DWORD checkpoint = 2; g_slowStart && checkpoint <= 4; ++checkpoint) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Report(SERVICE_START_PENDING, checkpoint, 500);
    }
    for (DWORD checkpoint = 2; g_endless; ++checkpoint) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Report(SERVICE_START_PENDING, checkpoint, 500);
    }
    if (g_failStart) {
        std::fprintf(stderr, "service_testapp: error: the start failed on purpose\n");
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_status.dwWin32ExitCode = ERROR_INVALID_DATA;
        }
        Report(SERVICE_STOPPED, 0, 0);
        return;
    }
    g_status.dwControlsAccepted =
        (stoppable ? SERVICE_ACCEPT_STOP : 0) | (g_takesShutdown ? SERVICE_ACCEPT_SHUTDOWN : 0);
    // Its name first: a test that starts several services reads the file
    // in the order they came to run.
    AppendLine("running", argv[0]);
    Report(SERVICE_RUNNING, 0, 0);
    {
        std::unique_lock<std::mutex> lock(g_lock);
        g_stop.wait_for(lock, std::chrono::milliseconds(300), [] { return g_stopping; });
        if (g_slowExit && !g_stopping) {
            close_range(3, ~0U, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            _exit(3);
        }
        if (g_failRun && !g_stopping) {
            std::fprintf(stderr, "service_testapp: error: the work failed on purpose\n");
            g_status.dwWin32ExitCode = ERROR_INVALID_DATA;
        } else {
            g_stop.wait(lock, [] { return g_stopping; });
        }
    }
    Report(SERVICE_STOPPED, 0, 0);
    // Work after the last report: the dispatcher must wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(g_linger ? 1500 : 200));
    std::lock_guard<std::mutex> lock(g_lock);
    g_mainEnded = true;
}

}  // namespace

// Starts a program that outlives this one, as a service may before its
// dispatcher runs, with every descriptor this process does not close on exec.
void StartChildThatOutlives() {
    char program[] = "/bin/sleep";
    char seconds[] = "60";
    char* childArgs[] = {program, seconds, nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, program, nullptr, nullptr, childArgs, environ) == 0)
        AppendLine("child", std::to_string(child));
}

// Writes the variables a test set for the service to see.
void WriteProbes() {
    std::string probes;
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "PROBE_", 6) == 0) probes += std::string(*entry) + "\n";
    }
    std::ofstream(platform::StateDir() / "environment") << probes;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "nodispatch") == 0) return 3;
    for (int i = 1; i < argc; ++i) {
        g_takesShutdown = g_takesShutdown || std::strcmp(argv[i], "shutdown") == 0;
        g_slowStart = g_slowStart || std::strcmp(argv[i], "slowstart") == 0;
        g_failStart = g_failStart || std::strcmp(argv[i], "failstart") == 0;
        if (std::strcmp(argv[i], "childfirst") == 0) StartChildThatOutlives();
        if (std::strcmp(argv[i], "environ") == 0) WriteProbes();
        if (std::strcmp(argv[i], "slowload") == 0)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        g_failRun = g_failRun || std::strcmp(argv[i], "failrun") == 0;
        g_endless = g_endless || std::strcmp(argv[i], "endless") == 0;
        g_slowExit = g_slowExit || std::strcmp(argv[i], "slowexit") == 0;
        g_linger = g_linger || std::strcmp(argv[i], "linger") == 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "refuse-threads-on-file") == 0 &&
        std::filesystem::exists(platform::StateDir() / "nothreads"))
        platform::RefuseThreadStartsForTest(EAGAIN);
    char name[] = "";
    SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    BOOL ok = StartServiceCtrlDispatcherA(table);
    DWORD error = ok ? 0 : GetLastError();
    bool ended;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        ended = g_mainEnded;
    }
    std::ofstream(platform::StateDir() / "dispatcher")
        << (ok ? "returned " : "failed ") << (ok ? (ended ? 1 : 0) : error) << "\n";
    return ok ? 0 : 1;
}
