// Tests of the thread pool and of library threads run on it.
#include "jexlink/core/JexThreadPool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "jexlink/core/JexThread.h"
#include "platform/base/ThreadStart.h"
#include "platform/winbase.h"
#include "platform/winerror.h"
#include "testing/support/Threads.h"
#include "testing/support/Wait.h"

namespace {

using tavro::testing::WaitFor;

// A gate that pooled work waits at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int waiting = 0;

    void Pass() {
        std::unique_lock<std::mutex> hold(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(hold, [this] { return open; });
    }
    bool AwaitWaiting(int count) {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, std::chrono::seconds(20), [&] { return waiting >= count; });
    }
    void Open() {
        std::lock_guard<std::mutex> hold(mutex);
        open = true;
        changed.notify_all();
    }
};

int PassGate(JexThread*, void* gate) {
    static_cast<Gate*>(gate)->Pass();
    return 0;
}

// Runs one after the other use one thread of the pool, and each run is the
// library thread of its own: its object, its exit code, its join.
TEST(JexThreadPool, RunsOneAfterAnotherReuseOneThread) {
    JexThreadPool pool(4);
    struct Seen {
        JexThread* thread = nullptr;
        int id = 0;
    };
    std::set<int> ids;
    for (int i = 0; i < 20; ++i) {
        Seen seen;
        JexThread thread(
            [](JexThread* self, void* argument) {
                auto* s = static_cast<Seen*>(argument);
                s->thread = self;
                s->id = JexThreadId();
                return 7;
            },
            &seen, &pool);
        ASSERT_TRUE(thread.Started());
        EXPECT_EQ(thread.Join(), 0);
        EXPECT_EQ(thread.ExitCode(), 7);
        EXPECT_EQ(seen.thread, &thread);
        EXPECT_EQ(thread.Id(), seen.id);
        EXPECT_NE(seen.id, JexThreadId());
        ids.insert(seen.id);
        // The thread is back in the pool before the next run asks for one.
        ASSERT_TRUE(WaitFor([&] { return pool.Idle() == 1; }));
    }
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(pool.Threads(), 1);
}

// Runs at once get a thread each; once they end, only `keep` stay idle
// (fewer when the bound is lowered), and with an idle limit none stays.
TEST(JexThreadPool, KeepsAtMostItsBoundIdleAndLetsThemGoWhenIdle) {
    const tavro::testing::ThreadCensus census;
    for (const auto idleLimit :
         {std::chrono::milliseconds(3600000), std::chrono::milliseconds(200)}) {
        SCOPED_TRACE(idleLimit.count());
        JexThreadPool pool(3, idleLimit);
        Gate gate;
        std::vector<std::unique_ptr<JexThread>> runs;
        for (int i = 0; i < 8; ++i) {
            runs.push_back(std::make_unique<JexThread>(&PassGate, &gate, &pool));
            ASSERT_TRUE(runs.back()->Started());
        }
        ASSERT_TRUE(gate.AwaitWaiting(8));
        EXPECT_EQ(pool.Threads(), 8);
        EXPECT_EQ(pool.Idle(), 0);
        gate.Open();
        runs.clear();
        if (idleLimit > std::chrono::seconds(1)) {
            ASSERT_TRUE(WaitFor([&] { return pool.Threads() == 3 && pool.Idle() == 3; }));
            pool.SetKeep(1);
            EXPECT_EQ(pool.Idle(), 1);
            ASSERT_TRUE(WaitFor([&] { return pool.Threads() == 1; }));
        } else {
            ASSERT_TRUE(WaitFor([&] { return pool.Threads() == 0; }));
        }
    }
    EXPECT_TRUE(WaitFor([&] { return census.Started() == 0; }));
}

// Once a burst of work has ended, the idle threads come down to the floor
// within a moment, not after the idle limit: the pool holds the stacks of
// as many threads as the load needs. The burst runs on more threads at once
// than the pool makes the records of its threads at a time.
TEST(JexThreadPool, IdleThreadsFollowTheLoadDown) {
    JexThreadPool pool(256, std::chrono::hours(1));
    Gate gate;
    std::vector<std::unique_ptr<JexThread>> runs;
    constexpr int kBurst = 10 * JexThreadPool::kIdleFloor;
    for (int i = 0; i < kBurst; ++i)
        runs.push_back(std::make_unique<JexThread>(&PassGate, &gate, &pool));
    ASSERT_TRUE(gate.AwaitWaiting(kBurst));
    gate.Open();
    runs.clear();
    ASSERT_TRUE(WaitFor([&] { return pool.Threads() == JexThreadPool::kIdleFloor; }));
    EXPECT_EQ(pool.Idle(), JexThreadPool::kIdleFloor);
}

// Work given from many threads at once, while idle threads reach their
// limit and end, or find themselves beyond the load, and new ones start:
// every piece runs once, none waits for ever, and the pool ends with no
// thread left.
TEST(JexThreadPool, WorkFromManyThreadsRunsOnceWhileThreadsComeAndGo) {
    const tavro::testing::ThreadCensus census;
    constexpr int kGivers = 8;
    constexpr int kEach = 400;
    std::atomic<int> ran{0};
    {
        JexThreadPool pool(4, std::chrono::milliseconds(2));
        std::vector<std::thread> givers;
        std::atomic<int> refused{0};
        for (int g = 0; g < kGivers; ++g)
            givers.emplace_back([&, g] {
                for (int i = 0; i < kEach; ++i) {
                    if (pool.Run([](void* count) { ++*static_cast<std::atomic<int>*>(count); },
                                 &ran) != 0)
                        ++refused;
                    // Now and then a pause, long enough for idle threads to end.
                    if ((i + g) % 50 == 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(3));
                }
            });
        for (std::thread& t : givers) t.join();
        EXPECT_EQ(refused.load(), 0);
        EXPECT_TRUE(WaitFor([&] { return ran.load() == kGivers * kEach; })) << ran.load();
    }
    EXPECT_EQ(ran.load(), kGivers * kEach);
    EXPECT_TRUE(WaitFor([&] { return census.Started() == 0; }));
}

// The destructor ends the idle threads at once, whatever the idle limit.
TEST(JexThreadPool, DestructorEndsItsIdleThreads) {
    const tavro::testing::ThreadCensus census;
    {
        JexThreadPool pool(8, std::chrono::hours(1));
        Gate gate;
        gate.Open();
        std::vector<std::unique_ptr<JexThread>> runs;
        for (int i = 0; i < 4; ++i)
            runs.push_back(std::make_unique<JexThread>(&PassGate, &gate, &pool));
        runs.clear();
        ASSERT_TRUE(WaitFor([&] { return pool.Idle() == pool.Threads(); }));
        EXPECT_GE(pool.Threads(), 1);
    }
    EXPECT_TRUE(WaitFor([&] { return census.Started() == 0; }));
}

// A run may ask its own object what it is as soon as it begins; a
// priority it sets is its own, not that of the pool's thread, which goes
// on to serve other runs.
TEST(JexThreadPool, ARunAsksItsObjectAndLeavesThePoolThreadsPriority) {
    constexpr int kLowest = -2;  // a lower priority needs no right
    JexThreadPool pool(2);
    struct Seen {
        bool started = false;
        int id = 0;
        int ownId = 0;
    };
    auto look = [](JexThread* self, void* argument) {
        auto* s = static_cast<Seen*>(argument);
        s->started = self->Started();
        s->id = self->Id();
        s->ownId = JexThreadId();
        self->Priority(kLowest);
        return 0;
    };
    Seen seen;
    errno = 0;
    const int niceBefore = getpriority(PRIO_PROCESS, 0);
    {
        JexThread run(look, &seen, &pool);
        ASSERT_TRUE(run.Started());
        run.Join();
        EXPECT_EQ(run.GetPriority(), kLowest);
    }
    EXPECT_TRUE(seen.started);
    EXPECT_EQ(seen.id, seen.ownId);
    // The pool's thread (idle now, and still there) kept its priority.
    ASSERT_TRUE(WaitFor([&] { return pool.Idle() == 1; }));
    errno = 0;
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(seen.ownId)), niceBefore);
    EXPECT_EQ(errno, 0);
}

// A thread the system refuses fails the run that needed it, with the
// system's reason; an idle thread of the pool still serves.
TEST(JexThreadPool, ARefusedThreadFailsTheRunAndAnIdleOneStillServes) {
    JexThreadPool pool(2);
    struct Refusal {
        Refusal() { platform::RefuseThreadStartsForTest(EAGAIN); }
        ~Refusal() { platform::RefuseThreadStartsForTest(0); }
    };
    std::atomic<int> ran{0};
    auto count = [](JexThread*, void* n) {
        ++*static_cast<std::atomic<int>*>(n);
        return 0;
    };
    {
        Refusal refusal;
        JexThread refused(count, &ran, &pool);
        EXPECT_FALSE(refused.Started());
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MAX_THRDS_REACHED));
        EXPECT_EQ(refused.Join(), 0);
        EXPECT_EQ(refused.ExitCode(), -1);
    }
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(pool.Threads(), 0);
    {
        JexThread first(count, &ran, &pool);
        ASSERT_TRUE(first.Started());
    }
    ASSERT_TRUE(WaitFor([&] { return pool.Idle() == 1; }));
    Refusal refusal;
    JexThread reused(count, &ran, &pool);
    EXPECT_TRUE(reused.Started());
    reused.Join();
    EXPECT_EQ(ran.load(), 2);
}

}  // namespace
