// The thread package: threads, recursive mutexes and guards, conditions, the global lock.
#include "jexlink/core/JexThread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "jexlink/core/JexPrivLock.h"
#include "jexlink/core/JexThreadPool.h"
#include "jexlink/core/JexTraceSwitch.h"
#include "platform/base/ThreadStart.h"
#include "platform/kernel/Futex.h"
#include "platform/winbase.h"

namespace {

int trace_flags = 0;

bool Traced(int bit) { return (trace_flags & bit) != 0; }

constexpr JexTraceLetter kTraceLetters[] = {
    {'*', ~0},
    {'t', kJexThreadTraceThreads},
    {'m', kJexThreadTraceMutexes},
};

void ReadTraceSwitch() { trace_flags = JexReadTraceSwitch("JEXTHREAD_TRACE", kTraceLetters); }

// Win32 thread priorities as nice values of the thread.
int NiceOf(int priority) {
    if (priority <= -15) return 19;
    if (priority >= 15) return -20;
    if (priority < -2) priority = -2;
    if (priority > 2) priority = 2;
    static constexpr int kNice[] = {10, 5, 0, -5, -10};
    return kNice[priority + 2];
}

// Whole milliseconds of a time in seconds; NaN and negatives give 0.
double WholeMilliseconds(double seconds) {
    const double ms = std::floor(seconds * 1000.0);
    return ms >= 1.0 ? ms : 0.0;
}

constexpr double kSliceMs = 1000000.0;

}  // namespace

void JexThreadFailure(const char* site, int error) {
    std::fprintf(stderr, "%s (exception 0x%08X, error %d)\n", site, kJexThreadFailure, error);
    std::fflush(stderr);
    std::abort();
}

// --- Initialisation -------------------------------------------------------

JexMutex& JexGlobalMutex() {
    static JexMutex* global = new JexMutex(2);  // lives until the process ends
    return *global;
}

JexThreadInit::JexThreadInit() {
    static const bool initialised = [] {
        ReadTraceSwitch();
        JexGlobalMutex();
        JexPrivLock::Initialize();
        return true;
    }();
    (void)initialised;
}

int JexThreadTraceFlags() { return trace_flags; }

// --- JexMutex ---------------------------------------------------------------

// The mutexes a thread holds, so that its end gives them up as abandoned,
// as a robust mutex's owner's end does. A futex word and an owner field
// cost a lock and an unlock a few instructions, where a recursive, robust
// pthread mutex takes the library's slow path every time.
struct JexHeldMutexes {
    JexMutex* first = nullptr;
    bool hooked = false;  // the thread's end hook is set up

    void Push(JexMutex* mutex) {
        mutex->heldPrev_ = nullptr;
        mutex->heldNext_ = first;
        if (first) first->heldPrev_ = mutex;
        first = mutex;
    }

    void Drop(JexMutex* mutex) {
        if (mutex->heldPrev_)
            mutex->heldPrev_->heldNext_ = mutex->heldNext_;
        else
            first = mutex->heldNext_;
        if (mutex->heldNext_) mutex->heldNext_->heldPrev_ = mutex->heldPrev_;
        mutex->heldPrev_ = mutex->heldNext_ = nullptr;
    }

    // At the thread's end: every mutex it still holds goes to the next
    // Lock as abandoned.
    void Abandon() {
        while (JexMutex* mutex = first) {
            Drop(mutex);
            mutex->depth_ = 0;
            mutex->abandoned_ = true;
            mutex->owner_.store(nullptr, std::memory_order_relaxed);
            mutex->LetGo();
        }
    }
};

namespace {

// Trivially destroyed, so reaching it costs no check; t_heldHook, set up
// by a thread's first lock, gives its mutexes up at the thread's end.
thread_local JexHeldMutexes t_held;

struct HeldMutexesHook {
    ~HeldMutexesHook() { t_held.Abandon(); }
};
thread_local HeldMutexesHook t_heldHook;

JexHeldMutexes* HeldByCaller() {
    JexHeldMutexes* held = &t_held;
    if (!held->hooked) {
        held->hooked = true;
        (void)&t_heldHook;  // constructs it, which sets up its destruction
    }
    return held;
}

}  // namespace

JexMutex::JexMutex(int /*kind*/) {
    if (Traced(kJexThreadTraceMutexes))
        std::fprintf(stderr, "JexMutex::JexMutex(): Created mutex (0x%p)\n",
                     static_cast<void*>(this));
}

JexMutex::~JexMutex() {
    if (Traced(kJexThreadTraceMutexes))
        std::fprintf(stderr, "JexMutex::~JexMutex(): Deleting mutex (0x%p)\n",
                     static_cast<void*>(this));
    // Gone while its owner holds it: out of the owner's list, so that the
    // thread's end does not touch it.
    if (owner_.load(std::memory_order_relaxed) == &t_held) t_held.Drop(this);
}

void JexMutex::TakeContended() {
    const uint32_t* word = reinterpret_cast<const uint32_t*>(&word_);
    while (word_.exchange(kSleepers, std::memory_order_acquire) != kFree)
        platform::FutexSleepPrivate(word, kSleepers, nullptr);
}

int JexMutex::Own(const JexHeldMutexes* self) {
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    t_held.Push(this);
    if (!abandoned_) return 0;
    abandoned_ = false;
    return kJexMutexAbandoned;
}

void JexMutex::LetGo() {
    if (word_.exchange(kFree, std::memory_order_release) != kSleepers) return;
    const int saved = errno;  // an unlock leaves the caller's error alone
    platform::FutexWakeOnePrivate(reinterpret_cast<const uint32_t*>(&word_));
    errno = saved;
}

int JexMutex::Lock() {
    const JexHeldMutexes* self = HeldByCaller();
    if (owner_.load(std::memory_order_relaxed) == self) {
        ++depth_;
        return 0;
    }
    uint32_t expected = kFree;
    if (!word_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire))
        TakeContended();
    return Own(self);
}

int JexMutex::TryLock() {
    const JexHeldMutexes* self = HeldByCaller();
    if (owner_.load(std::memory_order_relaxed) == self) {
        ++depth_;
        return 1;
    }
    uint32_t expected = kFree;
    if (!word_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire)) return 0;
    (void)Own(self);
    return 1;
}

void JexMutex::Unlock() {
    if (owner_.load(std::memory_order_relaxed) != &t_held)
        JexThreadFailure("JexMutex::Unlock: ReleaseMutex failure", EPERM);
    if (--depth_ > 0) return;
    t_held.Drop(this);
    owner_.store(nullptr, std::memory_order_relaxed);
    LetGo();
}

// --- JexThread --------------------------------------------------------------

int JexThreadId() { return static_cast<int>(GetCurrentThreadId()); }

JexThread::JexThread(StartFunction start, void* argument, int priority, int /*flags*/)
    : JexMutex(2), startBlock_{this, start, argument} {
    JexMutexLock hold(this);
    if (!StartOwn()) return;
    if (priority != 0) Priority(priority);
}

bool JexThread::StartOwn() {
    // Set before the thread runs, which may ask for it (Started, Id).
    started_ = true;
    const int err =
        platform::CreatePosixThread(&handle_, nullptr, &JexThread::call_start, &startBlock_);
    if (err != 0) {
        started_ = false;
        std::fprintf(stderr,
                     "JexThread::JexThread: CreateThread failure (exception 0x%08X, error %d)\n",
                     kJexThreadFailure, err);
        return false;
    }
    {
        std::unique_lock lock(stateMutex_);
        idReady_.wait(lock, [this] { return id_ != 0; });
    }
    if (Traced(kJexThreadTraceThreads))
        std::fprintf(stderr, "JexThread::JexThread(): Created thread %d (0x%p)\n", id_,
                     static_cast<void*>(this));
    return true;
}

JexThread::JexThread(StartFunction start, void* argument, JexThreadPool* pool)
    : JexMutex(2), startBlock_{this, start, argument} {
    JexMutexLock hold(this);
    if (!pool) {
        (void)StartOwn();
        return;
    }
    pooled_ = true;
    // Set before the run begins, which may ask for it (Started, Id).
    started_ = true;
    const int err = pool->Run(&JexThread::RunPooled, &startBlock_);
    if (err != 0) {
        started_ = false;
        std::fprintf(stderr,
                     "JexThread::JexThread: CreateThread failure (exception 0x%08X, error %d)\n",
                     kJexThreadFailure, err);
        return;
    }
    // The id is not waited for: a pooled thread's start costs the starter
    // nothing but the hand-over.
    if (Traced(kJexThreadTraceThreads))
        std::fprintf(stderr, "JexThread::JexThread(): Created thread (0x%p) in a pool\n",
                     static_cast<void*>(this));
}

void JexThread::RunPooled(void* block) {
    const auto* start = static_cast<const StartBlock*>(block);
    JexThread* self = start->thread;
    {
        std::lock_guard lock(self->stateMutex_);
        self->id_ = JexThreadId();
        self->idReady_.notify_all();
    }
    const int code = start->function(self, start->argument);
    {
        std::lock_guard lock(self->stateMutex_);
        self->ended_ = true;
        if (!self->alerted_) self->exitCode_ = code;
        self->idReady_.notify_all();
    }
    // The last touch of the object: once the word says so, a Join may
    // return and its owner free it. The wake-up names the word's address
    // only, which the system looks up and finds no sleeper at, if the
    // object has gone meanwhile.
    const uint32_t* word = reinterpret_cast<const uint32_t*>(&self->runOver_);
    if (self->runOver_.exchange(kRunOver, std::memory_order_acq_rel) == kJoinerSleeps)
        platform::FutexWakePrivate(word);
}

// A thread of its own runs its block as a pooled run does.
void* JexThread::call_start(void* block) {
    RunPooled(block);
    return nullptr;
}

JexThread::~JexThread() {
    if (Traced(kJexThreadTraceThreads))
        std::fprintf(stderr, "JexThread::~JexThread(): Deleting thread %d (0x%p)\n", Id(),
                     static_cast<void*>(this));
    Join();
}

int JexThread::Id() const {
    std::unique_lock lock(stateMutex_);
    // A pooled run sets its id when it begins.
    if (started_) idReady_.wait(lock, [this] { return id_ != 0 || ended_; });
    return id_;
}

int JexThread::Join() {
    if (!started_) return 0;
    if (pooled_) {
        // Without the state's lock: a wait on a condition would take the
        // lock again on waking, and wake the run's end or nobody as it let
        // it go.
        const uint32_t* word = reinterpret_cast<const uint32_t*>(&runOver_);
        for (;;) {
            uint32_t seen = kRunGoing;
            if (!runOver_.compare_exchange_strong(seen, kJoinerSleeps, std::memory_order_acq_rel) &&
                seen == kRunOver)
                return 0;
            platform::FutexSleepPrivate(word, kJoinerSleeps, nullptr);
        }
    }
    // Joiners queue here; only the first joins the thread.
    std::lock_guard serial(joinMutex_);
    if (joined_) return 0;
    const int err = pthread_join(handle_, nullptr);
    if (err != 0) JexThreadFailure("JexThread::Join: WaitForSingleObject failure", err);
    joined_ = true;
    return 0;
}

int JexThread::Alert() {
    std::lock_guard lock(stateMutex_);
    alerted_ = true;
    exitCode_ = 0;
    return 1;
}

void JexThread::Priority(int priority) {
    priority_ = priority;
    // A pooled run's system thread serves later runs: its priority is the
    // pool's, left alone.
    if (!started_ || pooled_) return;
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(id_), NiceOf(priority)) == 0) return;
    // Raising needs a right the process may lack; an ended thread has no
    // priority left to set. Neither is a failure of the call.
    if (errno == EPERM || errno == EACCES || errno == ESRCH) return;
    JexThreadFailure("JexThread::Priority: SetThreadPriority failure", errno);
}

int JexThread::ExitCode() const {
    std::lock_guard lock(stateMutex_);
    if (alerted_) return 0;
    return ended_ ? exitCode_ : -1;
}

// --- JexCondition -----------------------------------------------------------

JexCondition::JexCondition() : JexMutex(0) {}

JexCondition::~JexCondition() = default;

unsigned JexCondition::Enter() {
    ++waiters_;
    return generation_;
}

void JexCondition::Wait() {
    std::unique_lock lock(state_);
    if (remembered_) {
        remembered_ = false;
        return;
    }
    const unsigned generation = Enter();
    Unlock();
    changed_.wait(lock, [&] { return generation_ != generation || tokens_ > 0; });
    if (generation_ == generation) --tokens_;
    lock.unlock();
    Lock();
}

int JexCondition::TimedWait(double seconds) {
    double remaining = WholeMilliseconds(seconds);
    if (remaining < 1.0) return 1;
    std::unique_lock lock(state_);
    if (remembered_) {
        remembered_ = false;
        return 0;
    }
    const unsigned generation = Enter();
    Unlock();
    bool signalled = false;
    while (remaining >= 1.0 && !signalled) {
        const double slice = remaining < kSliceMs ? remaining : kSliceMs;
        signalled = changed_.wait_for(lock, std::chrono::milliseconds(static_cast<int64_t>(slice)),
                                      [&] { return generation_ != generation || tokens_ > 0; });
        remaining -= slice;
    }
    if (signalled) {
        if (generation_ == generation) --tokens_;
    } else {
        --waiters_;  // still counted: nobody released it
    }
    lock.unlock();
    Lock();
    return signalled ? 0 : 1;
}

// The waiters are woken once state_ is free again: a waiter woken while the
// signaller still held it would at once sleep on it, and wake a second time.
void JexCondition::Signal() {
    {
        std::lock_guard lock(state_);
        if (waiters_ == 0) {
            remembered_ = true;
            return;
        }
        --waiters_;
        ++tokens_;
    }
    changed_.notify_all();
}

void JexCondition::Broadcast() {
    {
        std::lock_guard lock(state_);
        if (waiters_ == 0 && tokens_ == 0) return;
        // Every waiter present wakes through the generation, also those that
        // a Signal already released, so their tokens go with them.
        ++generation_;
        waiters_ = 0;
        tokens_ = 0;
    }
    changed_.notify_all();
}

// --- Sleeping ---------------------------------------------------------------

void JexSleep() { std::this_thread::yield(); }

void JexSleepSeconds(double seconds) {
    double remaining = WholeMilliseconds(seconds);
    while (remaining >= 1.0) {
        const double slice = remaining < kSliceMs ? remaining : kSliceMs;
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(slice)));
        remaining -= slice;
    }
}
