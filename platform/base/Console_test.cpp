// Tests of the console control handlers.
//
// The platform takes the signals once a process and keeps its routines for
// the process: a case that needs a process where neither has happened runs
// its children from a fresh copy of the test program. The last event a
// routine saw is the test program's: each case and child starts it afresh.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "platform/wincon.h"
#include "platform/winerror.h"
#include "testing/support/FreshProcess.h"
#include "testing/support/Wait.h"

namespace {

using tavro::testing::WaitFor;

std::atomic<int> g_lastEvent{-1};

BOOL Keep(DWORD event) {
    g_lastEvent = static_cast<int>(event);
    return TRUE;
}

BOOL PassOn(DWORD) { return FALSE; }

// Runs `body` in a child process; the child's wait status.
template <typename Body>
int InChild(Body body) {
    pid_t pid = fork();
    if (pid == 0) {
        g_lastEvent = -1;  // what the child's own routines see
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// In a child whose signal should end it: waits (bounded) for that end,
// and exits 0 when it does not come.
void AwaitTheEnd() {
    WaitFor([] { return false; }, tavro::testing::kWaitMs);
    _exit(0);
}

bool EndedBy(int status, int signal) { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }

TEST(ConsoleCtrlHandler, AnsweredEventsKeepTheProcessAlive) {
    struct Case {
        int signal;
        DWORD event;
    } cases[] = {{SIGINT, CTRL_C_EVENT}, {SIGHUP, CTRL_CLOSE_EVENT}};
    for (const Case& c : cases) {
        int status = InChild([&] {
            SetConsoleCtrlHandler(Keep, TRUE);
            raise(c.signal);
            const bool seen = WaitFor([&] { return g_lastEvent == static_cast<int>(c.event); });
            _exit(seen ? 0 : 3);
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.signal;
    }
}

TEST(ConsoleCtrlHandler, UnansweredEventTakesItsUsualCourse) {
    int status = InChild([] {
        SetConsoleCtrlHandler(PassOn, TRUE);
        raise(SIGINT);
        AwaitTheEnd();
    });
    EXPECT_TRUE(EndedBy(status, SIGINT)) << status;
}

TEST(ConsoleCtrlHandler, RemovedRoutineIsNoLongerAsked) {
    int status = InChild([] {
        SetConsoleCtrlHandler(Keep, TRUE);
        SetConsoleCtrlHandler(Keep, TRUE);  // one entry
        SetConsoleCtrlHandler(Keep, FALSE);
        raise(SIGINT);
        AwaitTheEnd();
    });
    EXPECT_TRUE(EndedBy(status, SIGINT)) << status;
}

TEST(ConsoleCtrlHandler, RemovingAnUnknownRoutineFails) {
    EXPECT_FALSE(SetConsoleCtrlHandler(PassOn, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

std::atomic<bool> g_interruptedThreadWentOn{false};

// Waits for the thread that the signal interrupted to go on: a routine
// run in signal context on that thread would wait in vain.
BOOL WaitForTheInterruptedThread(DWORD event) {
    if (!WaitFor([] { return g_interruptedThreadWentOn.load(); }, tavro::testing::kWaitMs))
        return FALSE;
    g_lastEvent = static_cast<int>(event);
    return TRUE;
}

TEST(ConsoleCtrlHandler, RoutinesRunOnAThreadOfTheirOwnAndMayWait) {
    int status = InChild([] {
        SetConsoleCtrlHandler(WaitForTheInterruptedThread, TRUE);
        raise(SIGINT);
        g_interruptedThreadWentOn = true;
        _exit(WaitFor([] { return g_lastEvent == static_cast<int>(CTRL_C_EVENT); }) ? 0 : 3);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

std::atomic<int> g_offered{0};

// The first event's routine waits for the second to be offered: events
// handled one after another would keep the second behind it.
BOOL WaitForTheNextEvent(DWORD) {
    if (++g_offered > 1) return TRUE;
    return WaitFor([] { return g_offered.load() > 1; }, tavro::testing::kWaitMs) ? TRUE : FALSE;
}

TEST(ConsoleCtrlHandler, LaterEventIsOfferedWhileAnEarlierRoutineWaits) {
    int status = InChild([] {
        SetConsoleCtrlHandler(WaitForTheNextEvent, TRUE);
        raise(SIGINT);
        if (!WaitFor([] { return g_offered.load() == 1; })) _exit(3);
        raise(SIGHUP);
        _exit(WaitFor([] { return g_offered.load() == 2; }) ? 0 : 4);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The routine's write end of a pipe to the test: it reports that it ran.
int g_ranFd = -1;
BOOL ReportAndKeep(DWORD event) {
    const char byte = static_cast<char>(event);
    [[maybe_unused]] ssize_t n = write(g_ranFd, &byte, 1);
    return TRUE;
}

void ExitSeven(int) { _exit(7); }

// A termination request still ends the process once the routines have run,
// whatever they answered, as the signal would have ended it. The handler
// of its own must come before the platform takes the signals, which it does
// once a process: the cases run in a fresh copy of the test program, whose
// forked children have not inherited the signals taken by an earlier case.
TEST(ConsoleCtrlHandler, ShutdownEventEndsTheProcessAfterItsRoutines) {
    tavro::testing::InFreshProcess([] {
        struct Case {
            const char* what;
            bool ownHandler;  // the process had a handler of its own before
        } cases[] = {{"default action", false}, {"earlier handler", true}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            int ran[2];
            ASSERT_EQ(pipe(ran), 0);
            int status = InChild([&] {
                close(ran[0]);
                g_ranFd = ran[1];
                if (c.ownHandler) signal(SIGTERM, ExitSeven);
                SetConsoleCtrlHandler(ReportAndKeep, TRUE);
                raise(SIGTERM);
                AwaitTheEnd();
            });
            close(ran[1]);
            char event = -1;
            EXPECT_EQ(read(ran[0], &event, 1), 1);
            close(ran[0]);
            EXPECT_EQ(event, static_cast<char>(CTRL_SHUTDOWN_EVENT));
            if (c.ownHandler)
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
            else
                EXPECT_TRUE(EndedBy(status, SIGTERM)) << status;
        }
    });
}

// A child made by fork has no routine thread of its parent's: its signals
// take their usual course, and never reach the parent's routines.
TEST(ConsoleCtrlHandler, ChildOfAForkTakesItsSignalsItself) {
    g_lastEvent = -1;
    ASSERT_TRUE(SetConsoleCtrlHandler(Keep, TRUE));
    int status = InChild([] {
        raise(SIGINT);
        AwaitTheEnd();
    });
    EXPECT_TRUE(EndedBy(status, SIGINT)) << status;
    EXPECT_EQ(g_lastEvent.load(), -1);
    // A child that adds the routine it inherited gets a thread of its own,
    // and its routine answers the child's events.
    status = InChild([] {
        if (!SetConsoleCtrlHandler(Keep, TRUE)) _exit(2);
        raise(SIGINT);
        _exit(WaitFor([] { return g_lastEvent == static_cast<int>(CTRL_C_EVENT); }) ? 0 : 3);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The parent's routine still answers the parent's events.
    raise(SIGINT);
    EXPECT_TRUE(WaitFor([] { return g_lastEvent == static_cast<int>(CTRL_C_EVENT); }));
    SetConsoleCtrlHandler(Keep, FALSE);
}

}  // namespace
