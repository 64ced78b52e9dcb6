// JexThreadPool: threads kept for reuse by work that starts and ends often (a connection's).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

// Runs pieces of work on threads it keeps once their work has ended, so
// that work which comes and goes (each connection of a node) does not pay
// for a thread's start and end, and the system's mapping of its stack,
// every time. An idle thread waits for the next piece. The idle threads
// follow the load: `keep` wait at most, and while more wait than run work
// at the moment (kIdleFloor at least), those beyond it end within
// kSurplusLinger; each ends after `idleLimit` without work, so that a node
// that was busy returns to few threads, and to the memory of few stacks,
// soon after its load has gone, while work that keeps coming finds its
// threads waiting. A piece of work that
// finds no idle thread gets a new one, started through the platform's
// thread start: a thread the system refuses fails that Run with its reason.
// Work is never queued behind other work.
//
// Thread-safe. The destructor waits until every thread of the pool has
// ended: the work given to it must have ended first (its owner waits for
// it), only idle threads are told to end.
class JexThreadPool {
public:
    static constexpr std::chrono::milliseconds kDefaultIdleLimit{5000};
    // Idle threads kept whatever the load (up to `keep`).
    static constexpr int kIdleFloor = 8;
    // How long an idle thread beyond what the load needs waits for work
    // before it ends: work that comes and goes (a node's calls) reuses
    // threads instead of starting new ones, and a load that has gone takes
    // its threads with it soon after.
    static constexpr std::chrono::milliseconds kSurplusLinger{50};

    explicit JexThreadPool(int keep, std::chrono::milliseconds idleLimit = kDefaultIdleLimit);
    ~JexThreadPool();
    JexThreadPool(const JexThreadPool&) = delete;
    JexThreadPool& operator=(const JexThreadPool&) = delete;

    using Work = void (*)(void* argument);
    // Runs work(argument) on an idle thread of the pool, or on a new one:
    // 0, or the errno of the refused start (the thread's last error is set
    // to its Win32 code), and work is not run.
    int Run(Work work, void* argument);
    // The most threads kept idle (below 1 counts as 1); idle ones beyond it end.
    void SetKeep(int keep);
    // Threads of the pool now, running work or idle; and the idle ones.
    int Threads() const;
    int Idle() const;

private:
    struct Worker;
    static void Serve(JexThreadPool* pool, Worker* worker);
    // An idle worker's wait (on its own word; the pool's lock is taken only
    // to look at the load now and then): true with the piece given in
    // `work` and `argument`; false when the pool ends, the worker is
    // retired, it was idle for the idle limit, or the load no longer needs it.
    static bool AwaitWork(JexThreadPool* pool, Worker* worker, Work& work, void*& argument);
    // A worker for a new thread (a spare one, or a new one kept in
    // `workers_`); null when none can be had. Under `mutex_`.
    Worker* TakeWorker();

    const std::chrono::milliseconds idleLimit_;
    mutable std::mutex mutex_;  // guards the fields below and the idle list's workers' places
    std::condition_variable allEnded_;
    int keep_;
    int threads_ = 0;
    bool stopping_ = false;
    // Last idle first: the thread that ran most recently (its stack warm)
    // is reused, and the others reach their idle limit.
    std::vector<Worker*> idle_;
    // Every worker made, kept until the pool ends (a worker given work is
    // woken after the lock is let go, when its thread may have ended); those
    // of ended threads are listed from `spare_` for the next new thread.
    // They are made kWorkersPerBlock at a time, side by side: a worker made
    // on its own would sit among the storage of the connection whose start
    // made it, and once a burst of connections has ended its few bytes would
    // keep each such page of the heap resident.
    static constexpr int kWorkersPerBlock = 32;
    std::vector<std::unique_ptr<Worker[]>> blocks_;
    int madeInBlock_ = kWorkersPerBlock;  // workers made of the last block
    Worker* spare_ = nullptr;
};
