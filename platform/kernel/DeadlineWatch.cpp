// One thread per process that runs an action when its deadline passes, unless it is disarmed first.
#include "platform/kernel/DeadlineWatch.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/ThreadStart.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// The armed tickets live in shards, each with a lock of its own, so that
// the many threads that arm and disarm a deadline around every read (and
// mostly disarm it long before it passes) seldom meet on one lock. A
// thread keeps to one shard; the shard is in the ticket's low bits.
constexpr uint64_t kShards = 16;

struct Armed {
    DeadlineWatch::Action action;
    void* argument;
    std::multimap<Clock::time_point, uint64_t>::iterator due;
};

// Nodes of disarmed tickets a shard keeps for the next ones it arms: a
// deadline armed and disarmed around every read then costs no allocation.
constexpr size_t kSpareNodes = 64;

struct Shard {
    using Deadlines = std::multimap<Clock::time_point, uint64_t>;
    using ArmedMap = std::unordered_map<uint64_t, Armed>;

    Shard() {
        spareDue.reserve(kSpareNodes);
        spareArmed.reserve(kSpareNodes);
    }

    // Adds the ticket, in nodes kept from earlier tickets where there are
    // any (the caller holds `mutex`).
    void Add(Clock::time_point due, uint64_t ticket, DeadlineWatch::Action action, void* argument) {
        Deadlines::iterator at;
        if (spareDue.empty()) {
            at = deadlines.emplace(due, ticket);
        } else {
            Deadlines::node_type node = std::move(spareDue.back());
            spareDue.pop_back();
            node.key() = due;
            node.mapped() = ticket;
            at = deadlines.insert(std::move(node));
        }
        if (spareArmed.empty()) {
            armed.emplace(ticket, Armed{action, argument, at});
        } else {
            ArmedMap::node_type node = std::move(spareArmed.back());
            spareArmed.pop_back();
            node.key() = ticket;
            node.mapped() = Armed{action, argument, at};
            armed.insert(std::move(node));
        }
    }

    // Takes the ticket out, keeping its nodes while there is room for them
    // (the caller holds `mutex`).
    void Remove(ArmedMap::iterator found) {
        Deadlines::node_type due = deadlines.extract(found->second.due);
        ArmedMap::node_type ticket = armed.extract(found);
        if (spareDue.size() < kSpareNodes) spareDue.push_back(std::move(due));
        if (spareArmed.size() < kSpareNodes) spareArmed.push_back(std::move(ticket));
    }

    std::mutex mutex;
    Deadlines deadlines;
    ArmedMap armed;
    std::vector<Deadlines::node_type> spareDue;   // never beyond kSpareNodes
    std::vector<ArmedMap::node_type> spareArmed;  // never beyond kSpareNodes
};

// The shards, and the watch thread that serves them.
struct Watch {
    Shard shards[kShards];
    std::atomic<uint64_t> next{1};
    std::atomic<uint64_t> assigned{0};  // shards handed to threads so far

    std::mutex mutex;                 // guards the fields below
    std::condition_variable changed;  // an earlier deadline came, or an action ended
    bool rescan = false;              // a deadline came that may be the earliest
    uint64_t running = 0;             // the ticket whose action runs now
    // Until when the thread sleeps; max while it waits for a first deadline
    // and while it is awake. An earlier deadline than this must reach it
    // (rescan): one armed while the thread looks at the shards may come
    // after it looked at that shard, and it would sleep past it. A later one
    // need not, so that arming the same bound read after read costs no
    // wake-up.
    std::atomic<Clock::rep> sleepsUntil{Clock::time_point::max().time_since_epoch().count()};

    // The earliest deadline of all shards and its ticket; false when none.
    bool Earliest(Clock::time_point& due, uint64_t& ticket) {
        bool any = false;
        for (Shard& shard : shards) {
            std::lock_guard<std::mutex> hold(shard.mutex);
            if (shard.deadlines.empty()) continue;
            const auto first = shard.deadlines.begin();
            if (!any || first->first < due) {
                due = first->first;
                ticket = first->second;
                any = true;
            }
        }
        return any;
    }

    // Takes the ticket out of its shard (the caller holds `mutex`): its
    // action, or false when it was disarmed meanwhile.
    bool Take(uint64_t ticket, Armed& taken) {
        Shard& shard = shards[ticket % kShards];
        std::lock_guard<std::mutex> hold(shard.mutex);
        const auto found = shard.armed.find(ticket);
        if (found == shard.armed.end()) return false;
        taken = found->second;
        shard.Remove(found);
        return true;
    }

    void Sleeps(Clock::time_point until) { sleepsUntil.store(until.time_since_epoch().count()); }

    void Run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            rescan = false;
            Sleeps(Clock::time_point::max());
            lock.unlock();
            Clock::time_point due;
            uint64_t ticket = 0;
            const bool any = Earliest(due, ticket);
            const bool ripe = any && Clock::now() >= due;
            lock.lock();
            if (ripe) {
                // Taken and marked running in one step under the lock, so
                // that a Disarm that no longer finds it waits for its end.
                Armed taken{};
                if (!Take(ticket, taken)) continue;  // disarmed since: look again
                running = ticket;
                lock.unlock();
                taken.action(taken.argument);
                lock.lock();
                running = 0;
                changed.notify_all();
                continue;
            }
            // A deadline armed while the shards were looked at may be the
            // earliest: look again rather than sleep past it.
            if (rescan) continue;
            if (!any) {
                Sleeps(Clock::time_point::max());
                changed.wait(lock, [this] { return rescan; });
            } else {
                Sleeps(due);
                changed.wait_until(lock, due, [this] { return rescan; });
            }
        }
    }
};

// The shard of the calling thread: threads are spread over the shards in
// turn as they first arm a deadline.
uint64_t ShardOfThread(Watch& watch) {
    thread_local Watch* of = nullptr;
    thread_local uint64_t shard = 0;
    if (of != &watch) {
        of = &watch;
        shard = watch.assigned.fetch_add(1) % kShards;
    }
    return shard;
}

// Guards the choice of the process's watch; held across fork() so that a
// child never inherits it locked.
std::mutex g_choose;
Watch* g_watch = nullptr;
// The chosen watch for the arms and disarms that find it set, which then
// take no lock: set once the watch runs, and cleared in a child after fork()
// (single-threaded then) along with g_watch.
std::atomic<Watch*> g_ready{nullptr};

void LockBeforeFork() { g_choose.lock(); }
void UnlockInParent() { g_choose.unlock(); }
// A child after fork() leaves its parent's watch alone (its thread is not in
// the child) and starts one of its own when it first needs one: no read
// and no arm has to ask which process it runs in.
void ForgetInChild() {
    g_watch = nullptr;
    g_ready.store(nullptr, std::memory_order_relaxed);
    g_choose.unlock();
}

// The watch of this process with its thread running; null, with the last
// error set, when the thread cannot start.
Watch* TheWatch() {
    if (Watch* ready = g_ready.load(std::memory_order_acquire)) return ready;
    static std::once_flag atFork;
    std::call_once(atFork, [] { pthread_atfork(LockBeforeFork, UnlockInParent, ForgetInChild); });
    std::lock_guard<std::mutex> hold(g_choose);
    if (g_watch) return g_watch;
    auto watch = std::make_unique<Watch>();
    Watch* running = watch.get();
    if (platform::StartDetachedThread([running] { running->Run(); }) != 0) return nullptr;
    // Its thread runs as long as the process: so does the watch, never freed
    // (a static owner would free it under the running thread at exit).
    g_watch = watch.release();
    g_ready.store(g_watch, std::memory_order_release);
    return g_watch;
}

}  // namespace

uint64_t DeadlineWatch::Arm(Action action, void* argument, Clock::duration after) {
    Watch* watch = TheWatch();
    if (!watch || !action) return 0;
    const uint64_t shardIndex = ShardOfThread(*watch);
    const uint64_t ticket = watch->next.fetch_add(1) * kShards + shardIndex;
    const Clock::time_point due = Clock::now() + after;
    Shard& shard = watch->shards[shardIndex];
    {
        std::lock_guard<std::mutex> hold(shard.mutex);
        shard.Add(due, ticket, action, argument);
    }
    if (due.time_since_epoch().count() < watch->sleepsUntil.load()) {
        std::lock_guard<std::mutex> hold(watch->mutex);
        watch->rescan = true;
        watch->changed.notify_all();
    }
    return ticket;
}

bool DeadlineWatch::Disarm(uint64_t ticket) {
    if (ticket == 0) return false;
    Watch* watch = TheWatch();
    if (!watch) return false;
    Shard& shard = watch->shards[ticket % kShards];
    {
        std::lock_guard<std::mutex> hold(shard.mutex);
        const auto found = shard.armed.find(ticket);
        if (found != shard.armed.end()) {
            shard.Remove(found);
            return true;
        }
    }
    // Taken by the watch: its action runs now or has run.
    std::unique_lock<std::mutex> lock(watch->mutex);
    watch->changed.wait(lock, [&] { return watch->running != ticket; });
    return false;
}

}  // namespace platform
