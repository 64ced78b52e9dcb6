// Tests of threads, recursive mutexes, conditions and sleeping.
#include "jexlink/core/JexThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "jexlink/core/JexThreadPool.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the whole milliseconds since `since`, truncated by duration_cast, so 201.5 ms reads as
// 201; the lower bounds below allow for this.
int64_t ElapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Waits up to 20 s for a condition that another thread makes true.
template <typename Predicate>
bool Eventually(Predicate predicate) {
    // Polls every 2 ms. It returns false only once the deadline has passed with the predicate
    // still false, and a predicate already true returns at once without sleeping.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!predicate()) {
        if (Clock::now() > deadline) return false;
        JexSleepSeconds(0.002);
    }
    return true;
}

// The start function receives its own object and the argument, and its result (42) becomes the
// exit code.
TEST(JexThread, RunsStartFunctionWithObjectAndArgument) {
    struct Seen {
        JexThread* thread = nullptr;
        int id = 0;
    } seen;
    int result = 0;
    {
        JexThread thread(
            [](JexThread* self, void* argument) {
                auto* s = static_cast<Seen*>(argument);
                s->thread = self;
                s->id = JexThreadId();
                return 42;
            },
            &seen);
        ASSERT_TRUE(thread.Started());
        EXPECT_EQ(thread.Join(), 0);
        EXPECT_EQ(thread.Join(), 0);  // a second join returns at once
        EXPECT_EQ(seen.thread, &thread);
        EXPECT_EQ(seen.id, thread.Id());
        EXPECT_NE(thread.Id(), JexThreadId());
        // The exit code is read here because the object goes at the end of this block.
        result = thread.ExitCode();
    }
    EXPECT_EQ(result, 42);
}

TEST(JexThread, DestructorWaitsForTheThread) {
    std::atomic<bool> finished{false};
    {
        JexThread thread(
            [](JexThread*, void* argument) {
                // The thread is still asleep when the block below ends, so `finished` is true
                // afterwards only if the destructor waited for the run.
                JexSleepSeconds(0.1);
                static_cast<std::atomic<bool>*>(argument)->store(true);
                return 0;
            },
            &finished);
    }
    EXPECT_TRUE(finished.load());
}

// Every Join of a run, from any thread, returns once the run has ended,
// with its exit code there; the object may go at once (the run's end
// touches it no more), on a thread of its own as on a pool's.
TEST(JexThread, JoinsReturnOnceTheRunEndedAndTheObjectMayGoAtOnce) {
    JexThreadPool pool(4);
    for (JexThreadPool* runsOn : {static_cast<JexThreadPool*>(nullptr), &pool}) {
        SCOPED_TRACE(runsOn ? "a pool's thread" : "a thread of its own");
        for (int round = 0; round < 40; ++round) {
            // Starts at round % 3, so the run sleeps 0, 1 or 2 ms before it stores -1 (round 4
            // gives 1 ms). The two joins thus meet runs that end before, during and after they
            // begin waiting.
            std::atomic<int> finished{round % 3};
            auto thread = std::make_unique<JexThread>(
                [](JexThread*, void* argument) {
                    auto* done = static_cast<std::atomic<int>*>(argument);
                    if (done->load() > 0) JexSleepSeconds(0.001 * done->load());
                    done->store(-1);
                    return 7;
                },
                &finished, runsOn);
            ASSERT_TRUE(thread->Started());
            std::atomic<int> seenByOther{0};
            // A second joiner on another thread. Both joins must return only after the run stored
            // -1.
            std::thread other([&] {
                thread->Join();
                seenByOther = finished.load();
            });
            EXPECT_EQ(thread->Join(), 0);
            EXPECT_EQ(finished.load(), -1);
            EXPECT_EQ(thread->ExitCode(), 7);
            other.join();
            EXPECT_EQ(seenByOther.load(), -1);
            // The object goes right after the joins, while a pooled run's thread may still be on
            // its way back to the pool.
            thread.reset();
        }
    }
}

TEST(JexThread, FourArgumentFormLowersPriority) {
    // Priority -1 and flags 0 go to the four-argument constructor. The stored priority is what
    // GetPriority reports after the join.
    JexThread thread([](JexThread*, void*) { return 7; }, nullptr, -1, 0);
    thread.Join();
    EXPECT_EQ(thread.GetPriority(), -1);
    EXPECT_EQ(thread.ExitCode(), 7);
}

TEST(JexThread, AlertMakesExitCodeZero) {
    std::atomic<bool> release{false};
    JexThread thread(
        [](JexThread*, void* argument) {
            auto* r = static_cast<std::atomic<bool>*>(argument);
            while (!r->load()) JexSleepSeconds(0.001);
            return 5;
        },
        &release);
    // The run is held by `release`, so the exit code is still -1 here.
    EXPECT_EQ(thread.ExitCode(), -1);  // still running
    // Alert does not stop the loop. The run still returns 5 after `release` is set, yet the exit
    // code reads 0.
    EXPECT_EQ(thread.Alert(), 1);
    release = true;
    thread.Join();
    EXPECT_EQ(thread.ExitCode(), 0);
}

TEST(JexMutex, IsRecursiveAndExcludesOtherThreads) {
    JexMutex mutex;
    EXPECT_EQ(mutex.Lock(), 0);
    // The owner's TryLock succeeds and adds a second level, so two Unlocks are needed before
    // another thread can take the mutex.
    EXPECT_EQ(mutex.TryLock(), 1);  // the owner again
    std::atomic<int> other{-1};
    struct Probe {
        JexMutex* mutex;
        std::atomic<int>* result;
    } probe{&mutex, &other};
    // Each probe runs TryLock on a new thread and unlocks at once if it got the mutex, so the
    // probe leaves the mutex as it found it.
    auto tryFromOther = [&] {
        JexThread thread(
            [](JexThread*, void* argument) {
                auto* p = static_cast<Probe*>(argument);
                const int got = p->mutex->TryLock();
                if (got) p->mutex->Unlock();
                p->result->store(got);
                return 0;
            },
            &probe);
        thread.Join();
    };
    tryFromOther();
    EXPECT_EQ(other.load(), 0);
    mutex.Unlock();
    tryFromOther();
    EXPECT_EQ(other.load(), 0);  // still held once
    mutex.Unlock();
    tryFromOther();
    EXPECT_EQ(other.load(), 1);
}

TEST(JexMutex, OwnerThreadEndingHoldingItGivesAbandoned) {
    JexMutex mutex;
    {
        JexThread thread(
            [](JexThread*, void* argument) {
                // The thread returns without unlocking. The main thread's next Lock reports
                // kJexMutexAbandoned once, and the Lock after an Unlock returns 0.
                static_cast<JexMutex*>(argument)->Lock();
                return 0;  // ends holding it
            },
            &mutex);
    }
    EXPECT_EQ(mutex.Lock(), kJexMutexAbandoned);
    mutex.Unlock();
    EXPECT_EQ(mutex.Lock(), 0);
    mutex.Unlock();
}

// Every mutex a thread still holds when it ends, however often it locked
// it, goes to the next Lock as abandoned, once; one it destroyed while
// holding it is not touched by its end.
TEST(JexMutex, EachMutexHeldAtTheThreadsEndIsAbandonedOnce) {
    // `twice` is held at depth 2 and `once` at depth 1, both at the thread's end. `released` is
    // unlocked before the end. A fourth mutex is destroyed while held, and the thread's end must
    // not touch it.
    struct Held {
        JexMutex twice;
        JexMutex once;
        JexMutex released;
    } held;
    {
        JexThread thread(
            [](JexThread*, void* argument) {
                auto* h = static_cast<Held*>(argument);
                h->twice.Lock();
                h->twice.Lock();
                h->once.Lock();
                h->released.Lock();
                h->released.Unlock();
                auto gone = std::make_unique<JexMutex>();
                gone->Lock();
                gone.reset();  // destroyed while held
                return 0;
            },
            &held);
    }
    // Each mutex still held is abandoned once, whatever its depth. A second Lock after the Unlock
    // returns 0.
    for (JexMutex* mutex : {&held.twice, &held.once}) {
        EXPECT_EQ(mutex->Lock(), kJexMutexAbandoned);
        mutex->Unlock();
        EXPECT_EQ(mutex->Lock(), 0);
        mutex->Unlock();
    }
    EXPECT_EQ(held.released.Lock(), 0);
    held.released.Unlock();
}

TEST(JexGlobalLock, SerialisesThreads) {
    // The counter is static so that the capture-free lambda, converted to a StartFunction, can
    // reach it. It is reset in case the test runs more than once.
    static int counter = 0;
    counter = 0;
    auto body = [](JexThread*, void*) {
        for (int i = 0; i < 10000; ++i) {
            JexGlobalLock hold;
            // A read and write guarded only by the global lock. Three threads of 10000 steps must
            // give 30000; a lost update would show as less.
            counter = counter + 1;
        }
        return 0;
    };
    { JexThread a(body, nullptr), b(body, nullptr), c(body, nullptr); }
    EXPECT_EQ(counter, 30000);
}

// --- Conditions -------------------------------------------------------------

struct Waiter {
    JexCondition* condition;
    double seconds;  // < 0: Wait without limit
    // Stays -1 until the wait returns; then 0 when signalled, 1 when timed out.
    std::atomic<int> result{-1};
    std::atomic<bool> entered{false};
};

int WaitBody(JexThread*, void* argument) {
    auto* w = static_cast<Waiter*>(argument);
    JexMutexLock hold(w->condition);
    // Set with the mutex held but before the wait begins, so the tests sleep 50 ms after seeing it
    // before they signal.
    w->entered = true;
    if (w->seconds < 0) {
        w->condition->Wait();
        w->result = 0;
    } else {
        w->result = w->condition->TimedWait(w->seconds);
    }
    return 0;
}

TEST(JexCondition, SignalBeforeTheWaitIsNotLost) {
    JexCondition condition;
    // With no waiter present, the signal is remembered and releases the following TimedWait at
    // once, well under its 5 s.
    condition.Signal();
    JexMutexLock hold(condition);
    const auto start = Clock::now();
    EXPECT_EQ(condition.TimedWait(5.0), 0);
    EXPECT_LT(ElapsedMs(start), 1000);
    // The signal was used up by that wait.
    EXPECT_EQ(condition.TimedWait(0.05), 1);
}

TEST(JexCondition, SignalWakesOneWaiter) {
    JexCondition condition;
    // `a` waits 1.5 s and `b` 0.5 s. One signal releases exactly one of them, so the results sum
    // to 1. Waking both would give 0, and waking none would give 2.
    Waiter a{&condition, 1.5}, b{&condition, 0.5};
    JexThread ta(WaitBody, &a);
    ASSERT_TRUE(Eventually([&] { return a.entered.load(); }));
    JexThread tb(WaitBody, &b);
    ASSERT_TRUE(Eventually([&] { return b.entered.load(); }));
    JexSleepSeconds(0.05);  // both are waiting
    condition.Signal();
    ta.Join();
    tb.Join();
    // One was released by the signal, the other timed out.
    EXPECT_EQ(a.result + b.result, 1);
}

TEST(JexCondition, BroadcastWakesCurrentWaitersAndNoLaterOne) {
    JexCondition condition;
    std::vector<std::unique_ptr<Waiter>> waiters;
    std::vector<std::unique_ptr<JexThread>> threads;
    for (int i = 0; i < 4; ++i) {
        waiters.push_back(std::make_unique<Waiter>());
        waiters.back()->condition = &condition;
        waiters.back()->seconds = 10.0;
        threads.push_back(std::make_unique<JexThread>(WaitBody, waiters.back().get()));
        // Each waiter is seen entering before the next is started.
        ASSERT_TRUE(Eventually([&] { return waiters.back()->entered.load(); }));
    }
    JexSleepSeconds(0.05);
    const auto start = Clock::now();
    condition.Broadcast();
    threads.clear();  // joins all four
    // All four are released by the one Broadcast, well before their 10 s run out.
    EXPECT_LT(ElapsedMs(start), 5000);
    for (auto& w : waiters) EXPECT_EQ(w->result.load(), 0);

    // Nothing is left behind for a later waiter.
    JexMutexLock hold(condition);
    // The broadcast leaves nothing remembered, so a later wait times out.
    EXPECT_EQ(condition.TimedWait(0.1), 1);
}

TEST(JexCondition, BroadcastWithNoWaiterLeavesNoSignal) {
    JexCondition condition;
    // A Broadcast with no waiter is not remembered, unlike a Signal.
    condition.Broadcast();
    JexMutexLock hold(condition);
    EXPECT_EQ(condition.TimedWait(0.05), 1);
}

TEST(JexCondition, BroadcastAfterSignalReleasesEveryWaiterOnce) {
    JexCondition condition;
    Waiter a{&condition, 5.0}, b{&condition, 5.0};
    JexThread ta(WaitBody, &a);
    JexThread tb(WaitBody, &b);
    ASSERT_TRUE(Eventually([&] { return a.entered.load() && b.entered.load(); }));
    JexSleepSeconds(0.05);
    // The Signal releases one waiter and the Broadcast releases the other. Neither leaves a
    // release behind for the later wait.
    condition.Signal();
    condition.Broadcast();
    ta.Join();
    tb.Join();
    EXPECT_EQ(a.result.load(), 0);
    EXPECT_EQ(b.result.load(), 0);
    JexMutexLock hold(condition);
    EXPECT_EQ(condition.TimedWait(0.05), 1);  // no stray release
}

TEST(JexCondition, TimedWaitLimits) {
    JexCondition condition;
    JexMutexLock hold(condition);
    struct Case {
        double seconds;
        // The elapsed time must fall within [minMs, max_ms]. A timeout of 0.12 s needs at least
        // 110 ms.
        int64_t minMs, max_ms;
    } cases[] = {
        // At once: well below a second, with room for a loaded machine.
        {0.0, 0, 500},      // returns at once
        {0.0004, 0, 500},   // below one millisecond
        {-3.0, 0, 500},     // negative
        {0.12, 110, 2000},  // waits
    };
    for (const Case& c : cases) {
        const auto start = Clock::now();
        EXPECT_EQ(condition.TimedWait(c.seconds), 1) << c.seconds;
        const int64_t elapsed = ElapsedMs(start);
        EXPECT_GE(elapsed, c.minMs) << c.seconds;
        EXPECT_LE(elapsed, c.max_ms) << c.seconds;
    }
}

TEST(JexCondition, WaitReturnsWithTheMutexHeld) {
    JexCondition condition;
    Waiter w{&condition, -1.0};
    JexThread thread(WaitBody, &w);
    ASSERT_TRUE(Eventually([&] { return w.entered.load(); }));
    // The waiter gave the mutex up while it waits.
    ASSERT_TRUE(Eventually([&] {
        // Succeeds only once the waiter has given up the mutex inside Wait.
        if (!condition.TryLock()) return false;
        condition.Unlock();
        return true;
    }));
    condition.Lock();
    condition.Signal();
    JexSleepSeconds(0.05);
    // The signal has released the waiter, but it cannot return while this thread holds the mutex,
    // so its result stays -1.
    EXPECT_EQ(w.result.load(), -1);  // it needs the mutex back to return
    condition.Unlock();
    thread.Join();
    EXPECT_EQ(w.result.load(), 0);
}

TEST(JexSleepSeconds, WholeMilliseconds) {
    auto start = Clock::now();
    // Below one millisecond: no sleep at all.
    JexSleepSeconds(0.0004);
    EXPECT_LT(ElapsedMs(start), 500);  // no second, with room for a loaded machine
    start = Clock::now();
    // 0.2015 s sleeps whole milliseconds, at least 201 ms as measured by ElapsedMs.
    JexSleepSeconds(0.2015);
    EXPECT_GE(ElapsedMs(start), 201);
    JexSleep();
}

// --- Trace and failures -----------------------------------------------------

class JexThreadTrace : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The switch is read once at load, so each case runs in a fresh process
// (threadsafe death tests re-run the program) with the variable set.
void CreateThreadAndMutex() {
    {
        JexMutex mutex;
        JexThread thread([](JexThread*, void*) { return 0; }, nullptr);
    }
    // _Exit does not flush stdio, so the trace lines written to standard error are flushed here
    // first. Exit code 0 is what ExitedWithCode expects.
    std::fflush(stderr);
    std::_Exit(0);
}

TEST_F(JexThreadTrace, SwitchSelectsLines) {
    // "t" gives exactly the creation and deletion lines of the thread. "*" adds the mutex lines
    // around them. "x", a letter with no trace bit, gives no output at all.
    struct Case {
        const char* value;
        const char* pattern;
    } cases[] = {
        {"t",
         "^JexThread::JexThread\\(\\): Created thread [0-9]+ \\(0x[^)]*\\)\n"
         "JexThread::~JexThread\\(\\): Deleting thread [0-9]+ \\(0x[^)]*\\)\n$"},
        {"*",
         "JexMutex::JexMutex\\(\\): Created mutex \\(0x.*Created thread.*Deleting thread"
         ".*JexMutex::~JexMutex\\(\\): Deleting mutex"},
        {"x", "^$"},
    };
    for (const Case& c : cases) {
        // Set in this process before each death test. The re-run child inherits it and reads it at
        // its start.
        setenv("JEXTHREAD_TRACE", c.value, 1);
        EXPECT_EXIT(CreateThreadAndMutex(), testing::ExitedWithCode(0), c.pattern) << c.value;
    }
    // Unset so that later tests run without trace lines.
    unsetenv("JEXTHREAD_TRACE");
}

TEST(JexThreadFailure, PrintsSiteAndErrorAndAborts) {
    // The message carries the site, then kJexThreadFailure as the exception code and the error
    // number.
    EXPECT_DEATH(JexThreadFailure("JexMutex::Unlock: ReleaseMutex failure", 1),
                 "JexMutex::Unlock: ReleaseMutex failure \\(exception 0xEACEBAD1, error 1\\)");
}

TEST(JexThreadFailure, UnlockOfAMutexNotHeldAborts) {
#if defined(TAVRO_SANITIZE_THREAD)
    GTEST_SKIP() << "ThreadSanitizer reports the misuse itself before the library sees it";
#endif
    JexMutex mutex;
    // Unlocking a mutex this thread never locked ends the process through JexThreadFailure with
    // the Unlock site.
    EXPECT_DEATH(mutex.Unlock(), "JexMutex::Unlock: ReleaseMutex failure");
}

}  // namespace
