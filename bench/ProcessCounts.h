// What a server process of a benchmark spends on its work beyond processor
// time: the heap allocations it makes (counted by the program's own malloc,
// which every library of the process calls) and the system calls its
// threads make (counted by the kernel, for a stretch of the benchmark).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavro::bench {

// Heap allocations of this process (malloc, calloc, realloc, aligned
// ones; operator new through them) while it counts them: from the first
// CountAllocations(true) on, until CountAllocations(false). Counting costs
// an allocation a little, so a benchmark counts in a stretch it does not
// time. Returns the count so far; -1 when the program is built with a
// sanitizer, whose allocator takes their place.
long long CountAllocations(bool on);

// The system calls of every thread of a process, those that start later
// and those that end included, from Start to Stop: a kernel counter on
// each thread, inherited by the threads it starts. Counting slows every
// system call a little, so a benchmark counts in a stretch it does not
// time.
class SyscallCounter {
public:
    SyscallCounter() = default;
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;
    ~SyscallCounter() { Stop(); }

    // Starts counting in process `pid` (a child of this one, stopped for a
    // moment so that no thread starts while the counters are set); false,
    // with why in Why(), when the kernel does not let it.
    bool Start(pid_t pid);
    // The system calls since Start; -1 when not counting.
    long long Count() const;
    void Stop();
    const std::string& Why() const { return why_; }

private:
    std::vector<int> fds_;
    std::string why_;
};

}  // namespace tavro::bench
