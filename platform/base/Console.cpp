// Console control handlers over POSIX signals, input typed without echo, and answers on standard
// output that must reach it.
#include "platform/base/Console.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>

#include "platform/base/Posix.h"
#include "platform/base/ThreadStart.h"
#include "platform/wincon.h"
#include "platform/winerror.h"

namespace {

constexpr int kMaxRoutines = 16;

struct Signal {
    int number;
    DWORD event;
    struct sigaction previous;
    bool installed;
};

// What the signal handler hands the event thread: the signal as it came.
struct Delivery {
    int number;
    siginfo_t info;
};
static_assert(sizeof(Delivery) <= PIPE_BUF, "one delivery is one atomic pipe write");

std::mutex g_lock;  // guards changes of the list, the installation and the event thread
std::atomic<PHANDLER_ROUTINE> g_routines[kMaxRoutines];
std::atomic<bool> g_ignoreCtrlC{false};
Signal g_signals[] = {{SIGINT, CTRL_C_EVENT, {}, false},
                      {SIGHUP, CTRL_CLOSE_EVENT, {}, false},
                      {SIGTERM, CTRL_SHUTDOWN_EVENT, {}, false}};
// The write end of the pipe to the event thread; -1 while there is no
// thread (before the first routine, and in a child after fork until its
// first routine), when a signal takes its usual course in the handler.
std::atomic<int> g_toThread{-1};
int g_fromSignals = -1;  // the read end, the event thread's
bool g_forkHandlerSet = false;

Signal* Find(int number) {
    for (Signal& signal : g_signals) {
        if (signal.number == number) return &signal;
    }
    return nullptr;
}

// The signal's course without the routines: its earlier handler, or its
// default action, which ends the process. From the handler, `context` is
// the signal's; from the event thread it is null (the handlers of these
// signals do not read it).
void PassOn(Signal& signal, siginfo_t* info, void* context) {
    const struct sigaction& previous = signal.previous;
    if (previous.sa_flags & SA_SIGINFO) {
        previous.sa_sigaction(signal.number, info, context);
        return;
    }
    if (previous.sa_handler == SIG_IGN) return;
    if (previous.sa_handler != SIG_DFL) {
        previous.sa_handler(signal.number);
        return;
    }
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    sigemptyset(&deflt.sa_mask);
    sigaction(signal.number, &deflt, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal.number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal.number);
}

// Offers the event to the routines, the last added first; true when one
// answered TRUE.
bool Offer(DWORD event) {
    for (int i = kMaxRoutines - 1; i >= 0; --i) {
        PHANDLER_ROUTINE routine = g_routines[i].load();
        if (routine && routine(event)) return true;
    }
    return false;
}

// One event's routines, on a thread of the event's own, not in signal
// context, so that a routine may stop a service, log and wait for it (and
// a later event is not held up behind it). A shutdown request (SIGTERM)
// ends the process once its routines have run, as on the platform this
// layer stands in for: it takes its usual course whatever they answered,
// so a process can always be ended by one.
void* HandleEvent(void* argument) {
    std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(argument));
    Signal* signal = Find(delivery->number);
    if (!signal) return nullptr;
    const bool answered = Offer(signal->event);
    if (!answered || signal->event == CTRL_SHUTDOWN_EVENT)
        PassOn(*signal, &delivery->info, nullptr);
    return nullptr;
}

// Starts a detached thread running `routine` on `argument`; false, with
// the last error set, when the system has none to give.
bool StartDetached(void* (*routine)(void*), void* argument) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = platform::CreatePosixThread(&thread, &attributes, routine, argument);
    pthread_attr_destroy(&attributes);
    return rc == 0;
}

// The event thread: takes each signal from the handler's pipe and hands it
// to a thread of its own (to itself when no thread can be had).
void* DeliverEvents(void* fd) {
    const int from = static_cast<int>(reinterpret_cast<intptr_t>(fd));
    for (;;) {
        auto delivery = std::make_unique<Delivery>();
        ssize_t n =
            platform::RetryOnEintr([&] { return read(from, delivery.get(), sizeof(Delivery)); });
        if (n != static_cast<ssize_t>(sizeof(Delivery))) return nullptr;
        Delivery* handed = delivery.release();
        if (!StartDetached(HandleEvent, handed)) HandleEvent(handed);
    }
}

void OnSignal(int number, siginfo_t* info, void* context) {
    Signal* signal = Find(number);
    if (!signal) return;
    if (signal->event == CTRL_C_EVENT && g_ignoreCtrlC.load()) return;
    const int saved = errno;
    const int to = g_toThread.load();
    Delivery delivery{number, info ? *info : siginfo_t{}};
    // A pipe that is full already holds events enough to act on.
    if (to < 0 || write(to, &delivery, sizeof delivery) < 0) {
        if (to < 0) PassOn(*signal, info, context);
    }
    errno = saved;
}

// In a child made by fork the event thread does not exist: the signals
// take their usual course there until the child adds a routine of its own,
// which starts a thread (and a pipe) of the child's.
void ForgetThreadInChild() {
    const int to = g_toThread.exchange(-1);
    if (to >= 0) close(to);
    if (g_fromSignals >= 0) close(g_fromSignals);
    g_fromSignals = -1;
}

// Starts the event thread once per process; false, with the last error
// set, when it cannot be had (the signals then keep their usual course).
bool StartEventThread() {
    if (g_toThread.load() >= 0) return true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        platform::SetLastErrorFromErrno();
        return false;
    }
    // The handler never blocks on a full pipe.
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    if (!StartDetached(DeliverEvents, reinterpret_cast<void*>(static_cast<intptr_t>(fds[0])))) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (!g_forkHandlerSet)
        g_forkHandlerSet = pthread_atfork(nullptr, nullptr, ForgetThreadInChild) == 0;
    g_fromSignals = fds[0];
    g_toThread = fds[1];
    return true;
}

void InstallHandlers() {
    for (Signal& signal : g_signals) {
        if (signal.installed) continue;
        struct sigaction action {};
        action.sa_sigaction = OnSignal;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        if (sigaction(signal.number, &action, &signal.previous) == 0) signal.installed = true;
    }
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add) {
    std::lock_guard guard(g_lock);
    if (!routine) {
        g_ignoreCtrlC = add != FALSE;
        if (add) InstallHandlers();
        return TRUE;
    }
    int free = -1;
    for (int i = 0; i < kMaxRoutines; ++i) {
        PHANDLER_ROUTINE current = g_routines[i].load();
        if (current == routine) {
            if (!add) {
                g_routines[i] = nullptr;
                return TRUE;
            }
            // A routine a child made by fork inherited has no thread yet.
            return StartEventThread() ? TRUE : FALSE;
        }
        if (!current && free < 0) free = i;
    }
    if (!add) {
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    }
    if (free < 0) {
        return platform::FailWith(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (!StartEventThread()) return FALSE;
    g_routines[free] = routine;
    InstallHandlers();
    return TRUE;
}

namespace platform {

QuietConsoleInput::QuietConsoleInput() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ICANON));
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
}

QuietConsoleInput::~QuietConsoleInput() {
    if (active_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
}

bool StandardOutputWritten() {
    std::cout.flush();
    const bool flushed = std::fflush(stdout) == 0;
    return flushed && !std::ferror(stdout) && std::cout.good();
}

int StatusAfterAnswer(const char* program, int status) {
    if (status != 0 || StandardOutputWritten()) return status;
    std::fprintf(stderr, "%s: standard output cannot be written\n", program);
    return 1;
}

}  // namespace platform
