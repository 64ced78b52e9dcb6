// Shared futexes over the futex and futex_waitv system calls.
#include "platform/kernel/Futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace platform {

// Wraps the futex and futex_waitv system calls: wakes on shared or private words, one bounded
// sleep on a private word, and a sleep on several 32-bit words that an optional private stop word
// holding 0 can also end.
void FutexWakeAll(const void* word) {
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void FutexWakePrivate(const uint32_t* stop) {
    syscall(SYS_futex, stop, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void FutexSleepPrivate(const uint32_t* word, uint32_t expected, const timespec* timeout) {
    // errno is kept because this sleep reports nothing; the caller reads the word again.
    const int saved = errno;
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
    errno = saved;
}

void FutexWakeOnePrivate(const uint32_t* word) {
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

int FutexWaitAny(const std::vector<FutexWatch>& watches, const uint32_t* stop,
                 const timespec* deadline) {
    std::vector<futex_waitv> entries;
    entries.reserve(watches.size() + 1);
    for (const FutexWatch& watch : watches) {
        futex_waitv entry{};
        entry.uaddr = reinterpret_cast<uintptr_t>(watch.word);
        entry.val = watch.expected;
        entry.flags = FUTEX_32;
        entries.push_back(entry);
    }
    if (stop) {
        futex_waitv entry{};
        entry.uaddr = reinterpret_cast<uintptr_t>(stop);
        entry.val = 0;
        entry.flags = FUTEX_32 | FUTEX_PRIVATE_FLAG;
        entries.push_back(entry);
    }
    // The stop word counts toward FUTEX_WAITV_MAX, so 128 watches plus a stop fail with EINVAL.
    if (entries.empty() || entries.size() > FUTEX_WAITV_MAX) return EINVAL;
    long woken = syscall(SYS_futex_waitv, entries.data(), static_cast<unsigned>(entries.size()), 0,
                         deadline, CLOCK_MONOTONIC);
    // The index of the woken word is dropped; the caller only learns that something changed.
    if (woken >= 0) return 0;
    // EAGAIN: a word had already changed; EINTR: a signal. Both mean "look again".
    if (errno == EAGAIN || errno == EINTR) return 0;
    // A passed deadline comes back here as ETIMEDOUT.
    return errno;
}

}  // namespace platform
