#include "bench/ProcessCounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <thread>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define TAVRO_BENCH_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVRO_BENCH_OWN_ALLOCATOR 1
#endif

#ifndef TAVRO_BENCH_OWN_ALLOCATOR
namespace {

// The count, spread over slots of their own cache line so that threads
// allocating at once do not contend for one; a thread keeps to its slot.
constexpr unsigned kSlots = 64;
struct alignas(64) Slot {
    std::atomic<unsigned long long> count{0};
};
Slot slots[kSlots];
std::atomic<unsigned> nextSlot{0};
std::atomic<bool> counting{false};
thread_local unsigned mySlot = 0;  // its slot + 1; 0 until the thread's first allocation

void CountAllocation() {
    if (!counting.load(std::memory_order_relaxed)) return;
    unsigned slot = mySlot;
    if (slot == 0) {
        slot = nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots + 1;
        mySlot = slot;
    }
    slots[slot - 1].count.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// The C library's allocator under its own names: this program's malloc
// counts and passes every call on to it, so that the process keeps one heap.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* old, size_t size);
void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size) {
    CountAllocation();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    CountAllocation();
    return __libc_calloc(count, size);
}

void* realloc(void* old, size_t size) {
    if (size != 0) CountAllocation();
    return __libc_realloc(old, size);
}

void* memalign(size_t alignment, size_t size) {
    CountAllocation();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    CountAllocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    CountAllocation();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
}
#endif

namespace tavro::bench {

long long CountAllocations(bool on) {
#ifdef TAVRO_BENCH_OWN_ALLOCATOR
    (void)on;
    return -1;
#else
    counting.store(on, std::memory_order_relaxed);
    unsigned long long all = 0;
    for (const Slot& slot : slots) all += slot.count.load(std::memory_order_relaxed);
    return static_cast<long long>(all);
#endif
}

namespace {

// The kernel's number of the system call entry tracepoint; 0 when tracefs
// is not mounted where it is looked for.
unsigned long long SyscallEntryEvent() {
    for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                             "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
        std::ifstream in(path);
        unsigned long long id = 0;
        if (in >> id) return id;
    }
    return 0;
}

// The threads of `pid`.
std::vector<pid_t> Threads(pid_t pid) {
    std::vector<pid_t> threads;
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return threads;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            threads.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    ::closedir(dir);
    return threads;
}

// Whether every thread of `pid` is stopped (or gone).
bool AllStopped(pid_t pid) {
    for (const pid_t tid : Threads(pid)) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) +
                           "/stat");
        const std::string text((std::istreambuf_iterator<char>(stat)),
                               std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size()) continue;  // gone
        if (std::strchr("TtZX", text[close + 2]) == nullptr) return false;
    }
    return true;
}

}  // namespace

bool SyscallCounter::Start(pid_t pid) {
    Stop();
    why_.clear();
    // Never 0 or -1: a signal to those reaches a group or every process.
    if (pid <= 0) {
        why_ = "no process";
        return false;
    }
    const unsigned long long event = SyscallEntryEvent();
    if (event == 0) {
        why_ = "no tracefs at /sys/kernel/tracing";
        return false;
    }
    // Stopped, the process starts no thread while each of its threads gets
    // its counter; a thread started later inherits its starter's.
    if (::kill(pid, SIGSTOP) != 0) {
        why_ = std::string("cannot stop the process: ") + std::strerror(errno);
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!AllStopped(pid) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::vector<pid_t> threads = AllStopped(pid) ? Threads(pid) : std::vector<pid_t>{};
    if (threads.empty()) why_ = "the process did not stop";
    for (const pid_t tid : threads) {
        perf_event_attr attr{};
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.size = sizeof attr;
        attr.config = event;
        attr.inherit = 1;
        const long fd = ::syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC);
        if (fd >= 0) {
            fds_.push_back(static_cast<int>(fd));
        } else if (errno != ESRCH) {  // a thread that has ended meanwhile
            why_ = std::string("perf_event_open: ") + std::strerror(errno);
            break;
        }
    }
    ::kill(pid, SIGCONT);
    if (why_.empty()) return true;
    Stop();
    return false;
}

long long SyscallCounter::Count() const {
    if (fds_.empty()) return -1;
    long long all = 0;
    for (const int fd : fds_) {
        uint64_t count = 0;
        if (::read(fd, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return -1;
        all += static_cast<long long>(count);
    }
    return all;
}

void SyscallCounter::Stop() {
    for (const int fd : fds_) ::close(fd);
    fds_.clear();
}

}  // namespace tavro::bench
