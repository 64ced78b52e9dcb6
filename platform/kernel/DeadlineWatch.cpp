// One thread per process that runs an action when its deadline passes, unless it is disarmed first.
#include "platform/kernel/DeadlineWatch.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/ThreadStart.h"
#include "platform/winerror.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// The armed tickets live in shards, each with a lock of its own, so that
// the many threads that arm and disarm a deadline around every read (and
// mostly disarm it long before it passes) seldom meet on one lock. A
// thread keeps to one shard; the shard is in the ticket's low bits.
constexpr uint64_t kShards = 16;

// A ticket names its shard, its entry in the shard and the entry's
// generation, which changes as the entry is freed: a ticket disarmed or run
// names no later arming of its entry.
constexpr unsigned kEntryBits = 22;
constexpr uint64_t kMostEntries = uint64_t{1} << kEntryBits;

// A deadline armed in a shard, or a free place for one.
struct Armed {
    Clock::time_point due;
    DeadlineWatch::Action action = nullptr;
    void* argument = nullptr;
    uint64_t generation = 1;
    size_t heapAt = 0;  // its place in the shard's heap while armed
    bool armed = false;
};

// The deadlines of a shard: their entries, and a heap of them by due time
// whose top is the earliest. Arming and disarming reuse the entries and the
// heap's room that earlier tickets left: no allocation and no hashing once
// the shard has held as many deadlines at once.
struct Shard {
    std::mutex mutex;
    std::vector<Armed> entries;
    std::vector<uint32_t> free;  // entries not armed
    std::vector<uint32_t> heap;  // armed entries, earliest first

    uint64_t TicketOf(uint32_t at, uint64_t shardIndex) const {
        return ((entries[at].generation << kEntryBits) | at) * kShards + shardIndex;
    }

    // The ticket's entry when it is still armed; -1 otherwise.
    int64_t Find(uint64_t ticket) const {
        const uint64_t inShard = ticket / kShards;
        const uint64_t at = inShard & (kMostEntries - 1);
        if (at >= entries.size()) return -1;
        const Armed& entry = entries[at];
        if (!entry.armed || entry.generation != inShard >> kEntryBits) return -1;
        return static_cast<int64_t>(at);
    }

    // Adds the deadline (the caller holds `mutex`): its ticket, 0 when the
    // shard holds the most it can.
    uint64_t Add(Clock::time_point due, DeadlineWatch::Action action, void* argument,
                 uint64_t shardIndex) {
        uint32_t at = 0;
        if (!free.empty()) {
            at = free.back();
            free.pop_back();
        } else {
            if (entries.size() >= kMostEntries) return 0;
            entries.emplace_back();
            at = static_cast<uint32_t>(entries.size() - 1);
        }
        Armed& entry = entries[at];
        entry.due = due;
        entry.action = action;
        entry.argument = argument;
        entry.armed = true;
        entry.heapAt = heap.size();
        heap.push_back(at);
        SiftUp(entry.heapAt);
        return TicketOf(at, shardIndex);
    }

    // Takes the entry out (the caller holds `mutex`); its generation moves on.
    void Remove(uint32_t at) {
        Armed& entry = entries[at];
        const size_t place = entry.heapAt;
        const uint32_t last = heap.back();
        heap.pop_back();
        if (place < heap.size()) {
            heap[place] = last;
            entries[last].heapAt = place;
            SiftUp(place);
            SiftDown(entries[last].heapAt);
        }
        entry.armed = false;
        entry.action = nullptr;
        entry.argument = nullptr;
        ++entry.generation;
        free.push_back(at);
    }

    bool Before(size_t a, size_t b) const { return entries[heap[a]].due < entries[heap[b]].due; }

    void Swap(size_t a, size_t b) {
        std::swap(heap[a], heap[b]);
        entries[heap[a]].heapAt = a;
        entries[heap[b]].heapAt = b;
    }

    void SiftUp(size_t place) {
        while (place > 0) {
            const size_t parent = (place - 1) / 2;
            if (!Before(place, parent)) return;
            Swap(place, parent);
            place = parent;
        }
    }

    void SiftDown(size_t place) {
        for (;;) {
            const size_t left = 2 * place + 1;
            if (left >= heap.size()) return;
            size_t least = left;
            if (left + 1 < heap.size() && Before(left + 1, left)) least = left + 1;
            if (!Before(least, place)) return;
            Swap(place, least);
            place = least;
        }
    }
};

// The shards, and the watch thread that serves them.
struct Watch {
    Shard shards[kShards];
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
        for (uint64_t index = 0; index < kShards; ++index) {
            Shard& shard = shards[index];
            std::lock_guard<std::mutex> hold(shard.mutex);
            if (shard.heap.empty()) continue;
            const uint32_t first = shard.heap.front();
            if (!any || shard.entries[first].due < due) {
                due = shard.entries[first].due;
                ticket = shard.TicketOf(first, index);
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
        const int64_t found = shard.Find(ticket);
        if (found < 0) return false;
        taken = shard.entries[found];
        shard.Remove(static_cast<uint32_t>(found));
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
    const Clock::time_point due = Clock::now() + after;
    Shard& shard = watch->shards[shardIndex];
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> hold(shard.mutex);
        ticket = shard.Add(due, action, argument, shardIndex);
    }
    if (ticket == 0) {
        // As many deadlines armed at once as the shard can name.
        SetLastError(ThreadStartError(ENOMEM));
        return 0;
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
        const int64_t found = shard.Find(ticket);
        if (found >= 0) {
            shard.Remove(static_cast<uint32_t>(found));
            return true;
        }
    }
    // Taken by the watch: its action runs now or has run.
    std::unique_lock<std::mutex> lock(watch->mutex);
    watch->changed.wait(lock, [&] { return watch->running != ticket; });
    return false;
}

}  // namespace platform
