// JexThreadPool: threads kept for reuse by work that starts and ends often (a connection's).
#include "jexlink/core/JexThreadPool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>

#include "platform/base/ThreadStart.h"
#include "platform/kernel/Futex.h"
#include "platform/winbase.h"

namespace {

// A worker's word: what its thread may do next.
constexpr uint32_t kIdle = 0;      // listed idle, awake
constexpr uint32_t kSleeping = 1;  // listed idle, asleep on the word
constexpr uint32_t kGiven = 2;     // a piece, or the end, was given

}  // namespace

// An idle worker sleeps on a word of its own, which the pool's Run sets and
// wakes: the thread given work wakes to run it at once, holding no lock, and
// without first waiting for the pool's lock, which every start and every end
// of work in the pool takes.
struct JexThreadPool::Worker {
    std::atomic<uint32_t> state{kGiven};
    // Written by whoever took the worker off the idle list, before the word
    // says kGiven; read by its thread once it does.
    Work work = nullptr;
    void* argument = nullptr;
    bool retire = false;          // it ends
    Worker* nextSpare = nullptr;  // under the pool's lock

    const uint32_t* Word() const { return reinterpret_cast<const uint32_t*>(&state); }
    bool Given() const { return state.load(std::memory_order_acquire) == kGiven; }
    // Gives the next piece (null with `retireIt`: it ends) to a worker taken
    // off the idle list, and wakes it if it sleeps.
    void Give(Work w, void* a, bool retireIt) {
        work = w;
        argument = a;
        retire = retireIt;
        if (state.exchange(kGiven, std::memory_order_acq_rel) == kSleeping)
            platform::FutexWakeOnePrivate(Word());
    }
    // Sleeps until given, or at most `timeout` (nullptr: no bound).
    void Sleep(const timespec* timeout) {
        uint32_t seen = kIdle;
        if (!state.compare_exchange_strong(seen, kSleeping, std::memory_order_acq_rel) &&
            seen != kSleeping)
            return;
        platform::FutexSleepPrivate(Word(), kSleeping, timeout);
    }
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

JexThreadPool::JexThreadPool(int keep, std::chrono::milliseconds idleLimit)
    : idleLimit_(idleLimit), keep_(std::max(keep, 1)) {}

JexThreadPool::~JexThreadPool() {
    std::unique_lock<std::mutex> hold(mutex_);
    stopping_ = true;
    for (Worker* worker : idle_) worker->Give(nullptr, nullptr, true);
    idle_.clear();
    allEnded_.wait(hold, [this] { return threads_ == 0; });
}

JexThreadPool::Worker* JexThreadPool::TakeWorker() {
    if (Worker* spare = spare_) {
        spare_ = spare->nextSpare;
        spare->nextSpare = nullptr;
        return spare;
    }
    if (madeInBlock_ == kWorkersPerBlock) {
        std::unique_ptr<Worker[]> block(new (std::nothrow) Worker[kWorkersPerBlock]);
        if (!block) return nullptr;
        try {
            blocks_.push_back(std::move(block));
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        madeInBlock_ = 0;
    }
    return &blocks_.back()[madeInBlock_++];
}

int JexThreadPool::Run(Work work, void* argument) {
    Worker* idle = nullptr;
    Worker* given = nullptr;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!idle_.empty()) {
            idle = idle_.back();
            idle_.pop_back();
        } else if ((given = TakeWorker()) != nullptr) {
            // Its thread is not started yet: nothing else touches it.
            given->work = work;
            given->argument = argument;
            given->retire = false;
            ++threads_;
        }
    }
    if (idle) {
        // Off the idle list, the worker waits for this piece whatever its
        // time idle says (AwaitWork): it is given outside the pool's lock.
        idle->Give(work, argument, false);
        return 0;
    }
    if (!given) {
        // No room to keep the worker: the start is refused as the system
        // refuses one.
        SetLastError(platform::ThreadStartError(ENOMEM));
        return ENOMEM;
    }
    const int err = platform::StartDetachedThread([this, given] { Serve(this, given); });
    if (err == 0) return 0;
    std::lock_guard<std::mutex> hold(mutex_);
    given->nextSpare = spare_;
    spare_ = given;
    if (--threads_ == 0) allEnded_.notify_all();
    return err;
}

void JexThreadPool::Serve(JexThreadPool* pool, Worker* worker) {
    // The first piece was given before the thread started.
    Work work = worker->work;
    void* argument = worker->argument;
    for (;;) {
        work(argument);
        {
            std::lock_guard<std::mutex> hold(pool->mutex_);
            if (pool->stopping_ || static_cast<int>(pool->idle_.size()) >= pool->keep_) break;
            worker->state.store(kIdle, std::memory_order_relaxed);
            pool->idle_.push_back(worker);
        }
        if (!AwaitWork(pool, worker, work, argument)) break;
    }
    std::lock_guard<std::mutex> hold(pool->mutex_);
    // Past its time idle, or retired, or the pool ends: off the idle list.
    auto at = std::find(pool->idle_.begin(), pool->idle_.end(), worker);
    if (at != pool->idle_.end()) pool->idle_.erase(at);
    worker->nextSpare = pool->spare_;
    pool->spare_ = worker;
    // The last touch of the pool: once the count is down and the lock let
    // go, its destructor may run.
    if (--pool->threads_ == 0) pool->allEnded_.notify_all();
}

bool JexThreadPool::AwaitWork(JexThreadPool* pool, Worker* worker, Work& work, void*& argument) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + pool->idleLimit_;
    bool listed = true;  // on the idle list, as far as this thread knows
    for (;;) {
        // A look at the load every kSurplusLinger while listed; off the
        // list, a piece or the end is being given: it is waited for.
        const auto lookAt = std::min(until, Clock::now() + kSurplusLinger);
        while (!worker->Given()) {
            const auto left = lookAt - Clock::now();
            if (listed && left <= Clock::duration::zero()) break;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec timeout{static_cast<time_t>(ns / 1000000000),
                                   static_cast<long>(ns % 1000000000)};
            worker->Sleep(listed ? &timeout : nullptr);
        }
        if (worker->Given()) {
            if (worker->retire) return false;
            work = worker->work;
            argument = worker->argument;
            return true;
        }
        std::lock_guard<std::mutex> hold(pool->mutex_);
        const auto at = std::find(pool->idle_.begin(), pool->idle_.end(), worker);
        if (at == pool->idle_.end()) {
            listed = false;
            continue;
        }
        // Past its time, or more threads wait than the work running now
        // would need (the floor aside): the load has gone down, and this
        // one goes too.
        const int idle = static_cast<int>(pool->idle_.size());
        const int busy = pool->threads_ - idle;
        if (pool->stopping_ || Clock::now() >= until || idle > std::max(kIdleFloor, busy)) {
            pool->idle_.erase(at);
            return false;
        }
    }
}

void JexThreadPool::SetKeep(int keep) {
    std::lock_guard<std::mutex> hold(mutex_);
    keep_ = std::max(keep, 1);
    while (static_cast<int>(idle_.size()) > keep_) {
        Worker* worker = idle_.front();
        idle_.erase(idle_.begin());
        worker->Give(nullptr, nullptr, true);
    }
}

int JexThreadPool::Threads() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return threads_;
}

int JexThreadPool::Idle() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<int>(idle_.size());
}
