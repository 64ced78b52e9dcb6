// The thread package: threads, recursive mutexes and guards, conditions, the global lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class JexThreadPool;

// Result of JexMutex::Lock when the previous owner thread ended holding it.
constexpr int kJexMutexAbandoned = 0x80;
// Code of the structured exception that a failing system call raises.
constexpr unsigned kJexThreadFailure = 0xEACEBAD1u;

// A failing system call inside the package is not a library error: it
// prints the site and the error number on standard error and aborts.
[[noreturn]] void JexThreadFailure(const char* site, int error);

struct JexHeldMutexes;

// A recursive mutex. The owning thread may lock it again and must unlock it
// as often. When its owner thread ends while holding it, the next Lock takes
// it over and reports kJexMutexAbandoned.
class JexMutex {
public:
    // The kind (0 stands for the default) has no effect here: every
    // JexMutex is recursive.
    explicit JexMutex(int kind = 0);
    virtual ~JexMutex();
    JexMutex(const JexMutex&) = delete;
    JexMutex& operator=(const JexMutex&) = delete;

    // Waits without limit; 0, or kJexMutexAbandoned.
    int Lock();
    // 1 when taken (also when abandoned or already held by this thread),
    // 0 when another thread holds it.
    int TryLock();
    void Unlock();

private:
    friend struct JexHeldMutexes;

    // The word is free, taken, or taken with sleepers on it.
    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kTaken = 1;
    static constexpr uint32_t kSleepers = 2;

    // Sleeps until the word is taken by the caller.
    void TakeContended();
    // The caller has just taken the word: it becomes the owner.
    int Own(const JexHeldMutexes* self);
    // Lets the word go and wakes a sleeper if there is one.
    void LetGo();

    std::atomic<uint32_t> word_{kFree};
    // The owner's list of held mutexes (its address names the thread);
    // null while free. Only the owner finds itself here.
    std::atomic<const JexHeldMutexes*> owner_{nullptr};
    // The fields below belong to the owner.
    int depth_ = 0;                 // its locks not yet unlocked
    bool abandoned_ = false;        // its last owner ended holding it
    JexMutex* heldPrev_ = nullptr;  // the owner's list of the mutexes it holds
    JexMutex* heldNext_ = nullptr;
};

// Holds a mutex for one scope.
class JexMutexLock {
public:
    explicit JexMutexLock(JexMutex* mutex) : mutex_(mutex) { mutex_->Lock(); }
    explicit JexMutexLock(JexMutex& mutex) : JexMutexLock(&mutex) {}
    ~JexMutexLock() { mutex_->Unlock(); }
    JexMutexLock(const JexMutexLock&) = delete;
    JexMutexLock& operator=(const JexMutexLock&) = delete;

private:
    JexMutex* mutex_;
};

// The process-wide mutex (time conversions, the date parser).
JexMutex& JexGlobalMutex();

// Holds the global mutex for one scope.
class JexGlobalLock {
public:
    JexGlobalLock() { JexGlobalMutex().Lock(); }
    ~JexGlobalLock() { JexGlobalMutex().Unlock(); }
    JexGlobalLock(const JexGlobalLock&) = delete;
    JexGlobalLock& operator=(const JexGlobalLock&) = delete;
};

// A thread of the library. It starts at once; the destructor waits for it
// to end. The start function's result is the thread's exit code.
class JexThread : public JexMutex {
public:
    using StartFunction = int (*)(JexThread* thread, void* argument);

    // priority: a Win32 thread priority (-2 lowest to 2 highest, -15 idle,
    // 15 time-critical) applied when it is not 0; flags are unused.
    JexThread(StartFunction start, void* argument, int priority = 0, int flags = 0);
    // The same thread on a thread of `pool` (a new thread of its own when
    // pool is null): the object stands for the run of start, and Join waits
    // for that run to end, while the system's thread goes back to the pool.
    // Started() is false when the pool could not give a thread.
    JexThread(StartFunction start, void* argument, JexThreadPool* pool);
    ~JexThread() override;

    // Waits without limit for the thread to end; 0. Safe to call again and
    // from several threads.
    int Join();
    // A thread cannot be stopped safely from outside on this platform: the
    // exit code becomes 0 and the thread's own result is ignored, but the
    // thread runs until its start function returns (Join still waits for
    // that). Returns 1.
    int Alert();
    // Sets the thread's scheduling priority (as its nice value) and stores
    // it. Raising it needs a right this process may lack; it then keeps the
    // priority it had. A run on a thread of a pool only stores it: that
    // thread serves other runs after this one.
    void Priority(int priority);

    // False when the system could not create the thread (reported on
    // standard error); Join then returns at once.
    bool Started() const { return started_; }
    int Id() const;
    int GetPriority() const { return priority_; }
    // The exit code once the thread has ended (after Join); -1 before, or
    // when it never started.
    int ExitCode() const;

private:
    static void* call_start(void* self);
    // call_start on a thread of a pool.
    static void RunPooled(void* block);
    // Starts the thread of its own; false (reported) when the system refused it.
    bool StartOwn();

    struct StartBlock {
        JexThread* thread;
        StartFunction function;
        void* argument;
    };

    pthread_t handle_{};
    int id_ = 0;
    int priority_ = 0;
    bool started_ = false;
    bool pooled_ = false;  // runs on a thread of a pool: Join waits for runOver_
    StartBlock startBlock_;

    std::mutex joinMutex_;  // serialises Join; guards joined_
    bool joined_ = false;
    mutable std::mutex stateMutex_;  // guards the fields below
    bool ended_ = false;
    bool alerted_ = false;
    int exitCode_ = -1;
    mutable std::condition_variable idReady_;  // the id is set; and, for a pooled run, ended_
    // A pooled run's end for Join, set once the run has let go of the
    // object (kRunOver), so that a Join that sees it may free the object at
    // once: the joiner sleeps on it without a lock, and the run's end wakes
    // it only when it sleeps.
    static constexpr uint32_t kRunGoing = 0;
    static constexpr uint32_t kJoinerSleeps = 1;
    static constexpr uint32_t kRunOver = 2;
    std::atomic<uint32_t> runOver_{kRunGoing};
};

// The calling thread's id.
int JexThreadId();

// A condition variable with the Win32 event semantics the library relies
// on: a Signal with no waiter is remembered and releases the next Wait at
// once; a Broadcast releases the waiters present and no later one. The
// condition's associated mutex is the JexMutex it derives from; Wait and
// TimedWait are called with it held and return with it held again. A Signal
// or Broadcast may still be under way when a waiter it released returns:
// the condition is destroyed only once nothing signals it any more.
class JexCondition : public JexMutex {
public:
    JexCondition();
    ~JexCondition() override;

    void Wait();
    // 1 when the time ran out (at once for less than one millisecond), 0
    // when signalled.
    int TimedWait(double seconds);
    void Signal();
    void Broadcast();

private:
    // Registers the caller as a waiter; the caller holds state_.
    unsigned Enter();

    std::mutex state_;
    std::condition_variable changed_;
    int waiters_ = 0;          // blocked and not yet released
    int tokens_ = 0;           // releases by Signal not yet taken
    bool remembered_ = false;  // a Signal that found no waiter
    unsigned generation_ = 0;  // counts Broadcasts
};

// Gives up the rest of the time slice.
void JexSleep();
// Sleeps for whole milliseconds of the time; below one millisecond it does
// not sleep.
void JexSleepSeconds(double seconds);

// One per source file: the first construction in the process reads
// JEXTHREAD_TRACE and sets up the global mutex and the process-wide file
// lock; later ones do nothing.
class JexThreadInit {
public:
    JexThreadInit();
};

// Trace bits of JEXTHREAD_TRACE ("t" threads, "m" mutexes, "*" all).
constexpr int kJexThreadTraceThreads = 1;
constexpr int kJexThreadTraceMutexes = 2;
int JexThreadTraceFlags();

namespace {
[[maybe_unused]] const JexThreadInit jexThreadInit;
}  // namespace
