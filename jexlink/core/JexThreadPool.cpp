// JexThreadPool: threads kept for reuse by work that starts and ends often (a connection's).
#include "jexlink/core/JexThreadPool.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/base/ThreadStart.h"
#include "platform/winbase.h"

struct JexThreadPool::Worker {
    std::condition_variable wake;
    Work work = nullptr;  // the next piece, given while the worker is idle
    void* argument = nullptr;
    bool retire = false;  // taken off the idle list: it ends
    Worker* nextSpare = nullptr;
};

JexThreadPool::JexThreadPool(int keep, std::chrono::milliseconds idleLimit)
    : idleLimit_(idleLimit), keep_(std::max(keep, 1)) {}

JexThreadPool::~JexThreadPool() {
    std::unique_lock<std::mutex> hold(mutex_);
    stopping_ = true;
    for (Worker* worker : idle_) worker->wake.notify_one();
    allEnded_.wait(hold, [this] { return threads_ == 0; });
}

JexThreadPool::Worker* JexThreadPool::TakeWorker() {
    if (Worker* spare = spare_) {
        spare_ = spare->nextSpare;
        spare->retire = false;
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
            idle->work = work;
            idle->argument = argument;
        } else if ((given = TakeWorker()) != nullptr) {
            given->work = work;
            given->argument = argument;
            ++threads_;
        }
    }
    if (idle) {
        // Woken once the lock is let go, so that it does not wake only to
        // wait for the lock. Should its thread have taken the work and
        // ended meanwhile, the worker is still the pool's: at worst the
        // wake-up finds nothing to do.
        idle->wake.notify_one();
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
    std::unique_lock<std::mutex> hold(pool->mutex_);
    for (;;) {
        const Work work = worker->work;
        void* argument = worker->argument;
        worker->work = nullptr;
        hold.unlock();
        work(argument);
        hold.lock();
        if (pool->stopping_ || static_cast<int>(pool->idle_.size()) >= pool->keep_) break;
        pool->idle_.push_back(worker);
        if (AwaitWork(pool, worker, hold)) continue;
        // Past its time idle, or the pool ends: taken off the idle list,
        // since nothing was given.
        auto at = std::find(pool->idle_.begin(), pool->idle_.end(), worker);
        if (at != pool->idle_.end()) pool->idle_.erase(at);
        break;
    }
    worker->nextSpare = pool->spare_;
    pool->spare_ = worker;
    // The last touch of the pool: once the count is down and the lock let
    // go, its destructor may run.
    if (--pool->threads_ == 0) pool->allEnded_.notify_all();
}

bool JexThreadPool::AwaitWork(JexThreadPool* pool, Worker* worker,
                              std::unique_lock<std::mutex>& hold) {
    const auto until = std::chrono::steady_clock::now() + pool->idleLimit_;
    for (;;) {
        const auto left = until - std::chrono::steady_clock::now();
        const bool given = worker->wake.wait_for(
            hold, std::min<std::chrono::steady_clock::duration>(left, kSurplusLinger),
            [&] { return worker->work != nullptr || pool->stopping_ || worker->retire; });
        if (given) return worker->work != nullptr;
        if (std::chrono::steady_clock::now() >= until) return false;
        // More threads wait than the work running now would need (the
        // floor aside): the load has gone down, and this one goes too.
        const int idle = static_cast<int>(pool->idle_.size());
        const int busy = pool->threads_ - idle;
        if (idle > std::max(kIdleFloor, busy)) return false;
    }
}

void JexThreadPool::SetKeep(int keep) {
    std::lock_guard<std::mutex> hold(mutex_);
    keep_ = std::max(keep, 1);
    while (static_cast<int>(idle_.size()) > keep_) {
        Worker* worker = idle_.front();
        idle_.erase(idle_.begin());
        worker->retire = true;
        worker->wake.notify_one();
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
