// Process handles over pidfds, and the settings of a process: affinity and priority class.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include "platform/base/Posix.h"
#include "platform/kernel/ProcessObject.h"
#include "platform/winbase.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace platform {
namespace {

// Polls with a zero timeout, so it never blocks; a pidfd turns readable once its process has
// ended, and POLLHUP counts as well as POLLIN.
bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP));
}

// Calls `apply` on every thread of process `pid`. Threads started while the
// list is read inherit the setting from their creator, or are found by the
// next pass: the passes go on until one finds no new thread.
bool ForEachThread(pid_t pid, const std::function<bool(pid_t)>& apply) {
    // Keeps each thread id applied at most once across passes. After eight passes the function
    // returns true even if threads are still appearing.
    std::set<pid_t> done;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (int pass = 0; pass < 8; ++pass) {
        DIR* tasks = opendir(dir.c_str());
        if (!tasks) {
            // A missing task directory means the process is gone, which is reported as
            // ERROR_INVALID_PARAMETER rather than as a file error.
            return platform::FailWith(errno == ENOENT ? ERROR_INVALID_PARAMETER
                                                      : Win32FromErrno(errno));
        }
        bool found = false;
        while (dirent* entry = readdir(tasks)) {
            char* end = nullptr;
            long tid = std::strtol(entry->d_name, &end, 10);
            // Skips "." and "..", any name that is not wholly a positive number, and threads
            // already handled in an earlier pass.
            if (tid <= 0 || *end || done.count(static_cast<pid_t>(tid))) continue;
            found = true;
            done.insert(static_cast<pid_t>(tid));
            // ESRCH means the thread ended between listing and applying, which is not a failure.
            // errno is saved before closedir, because closedir may change it.
            if (!apply(static_cast<pid_t>(tid)) && errno != ESRCH) {
                int err = errno;
                closedir(tasks);
                return platform::FailWith(Win32FromErrno(err));
            }
        }
        closedir(tasks);
        if (!found) return true;
    }
    return true;
}

// Processors of the machine as a mask (processors 0 to 63).
DWORD_PTR SystemMask() {
    DWORD_PTR mask = 0;
    // The file holds ranges such as "0-3,5": 0, then '-' and 3, then ',' sets bits 0 to 3; then 5
    // and a newline sets bit 5 and stops, giving 0x2F. Processors numbered 64 or above are
    // dropped.
    if (FILE* online = std::fopen("/sys/devices/system/cpu/online", "re")) {
        int first = 0;
        while (std::fscanf(online, "%d", &first) == 1) {
            int last = first;
            int c = std::fgetc(online);
            if (c == '-' && std::fscanf(online, "%d", &last) == 1) c = std::fgetc(online);
            for (int cpu = first; cpu <= last && cpu < 64; ++cpu) mask |= DWORD_PTR{1} << cpu;
            if (c != ',') break;
        }
        std::fclose(online);
    }
    // Used when the file is unreadable or yields nothing; it assumes the online processors are
    // numbered 0 to count-1.
    if (!mask) {
        long count = sysconf(_SC_NPROCESSORS_ONLN);
        for (long cpu = 0; cpu < count && cpu < 64; ++cpu) mask |= DWORD_PTR{1} << cpu;
    }
    return mask;
}

struct PriorityClass {
    DWORD priorityClass;
    int nice;
};
// SetPriorityClass looks up an exact class here, while GetPriorityClass picks the entry whose nice
// value lies nearest.
constexpr PriorityClass kPriorityClasses[] = {
    {IDLE_PRIORITY_CLASS, 19},  {BELOW_NORMAL_PRIORITY_CLASS, 10},
    {NORMAL_PRIORITY_CLASS, 0}, {ABOVE_NORMAL_PRIORITY_CLASS, -5},
    {HIGH_PRIORITY_CLASS, -10},
};

}  // namespace

// A pidfd of -1 marks the current process, as made by CurrentProcessObject; such an object never
// reports Ended.
ProcessObject::ProcessObject(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

ProcessObject::~ProcessObject() {
    if (pidfd_ >= 0) close(pidfd_);
}

bool ProcessObject::Ended() const { return pidfd_ >= 0 && Readable(pidfd_); }

WaitOutcome ProcessObject::TryAcquire() {
    return Ended() ? WaitOutcome::Acquired : WaitOutcome::NotSignalled;
}

bool ProcessObject::IsSignalled() { return Ended(); }

// With no pidfd the target is this process: stdio is flushed and _exit is called, so the call does
// not return.
bool ProcessObject::Terminate(DWORD exitCode) {
    if (pidfd_ < 0) {
        std::fflush(nullptr);
        _exit(ExitStatusFromWin32(exitCode));
    }
    // Serialises with ExitCode, so a recorded exit code and the ended state are read consistently.
    std::lock_guard lock(mutex_);
    if (Ended()) {
        return platform::FailWith(ERROR_ACCESS_DENIED);
    }
    if (syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0) {
        return platform::FailWith(errno == ESRCH ? ERROR_ACCESS_DENIED : Win32FromErrno(errno));
    }
    // Recorded so that ExitCode reports the requested code rather than the status left by SIGKILL.
    exitCode_ = exitCode;
    return true;
}

DWORD ProcessObject::ExitCode() {
    std::lock_guard lock(mutex_);
    if (!Ended()) return STILL_ACTIVE;
    if (exitCode_) return *exitCode_;
    // A child of this process: its status, left for the caller to reap.
    siginfo_t info{};
    // WNOHANG keeps this from blocking and WNOWAIT leaves the child unreaped. For a process that
    // is not a child the call fails or sets no si_pid, and 0 is returned.
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info,
               WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0) {
        exitCode_ = ExitCodeFromSiginfo(info.si_code, info.si_status);
        return *exitCode_;
    }
    return 0;
}

std::shared_ptr<ProcessObject> CurrentProcessObject() {
    // One object serves every caller for the life of the process.
    static std::shared_ptr<ProcessObject> self = std::make_shared<ProcessObject>(getpid(), -1);
    return self;
}

int ExitStatusFromWin32(DWORD exitCode) {
    // An exit status holds only 8 bits. Above 255 the low byte is kept, except that a zero low
    // byte becomes 255 so that failure isn't read as success: 0x105 gives 5, 0x100 gives 255.
    if (exitCode <= 255) return static_cast<int>(exitCode);
    return (exitCode & 0xFF) ? static_cast<int>(exitCode & 0xFF) : 255;
}

void KeepStandardDescriptorsOpen() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // fcntl fails with EBADF only for a closed descriptor, and open descriptors are left
        // alone.
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is the closed one: the lower ones are
        // open by now.
        const int opened = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (opened < 0) return;
        // Any other descriptor means the assumption about lower descriptors failed, so nothing
        // more is attempted.
        if (opened != fd) {
            close(opened);
            return;
        }
        // A standard descriptor is handed to the programs this one starts.
        fcntl(fd, F_SETFD, 0);
    }
}

// With SIGPIPE ignored, a write to a closed pipe fails with EPIPE instead of ending the process.
void IgnoreBrokenPipes() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
}

DWORD ExitCodeFromSiginfo(int code, int status) {
    // A normal exit gives its status. A signal gives 128 plus the signal number, so SIGKILL (9)
    // gives 137.
    if (code == CLD_EXITED) return static_cast<DWORD>(status);
    return 128 + static_cast<DWORD>(status);
}

}  // namespace platform

using platform::ProcessObject;

HANDLE OpenProcess(DWORD /*access*/, BOOL /*inherit*/, DWORD processId) {
    // Zero and ids that don't fit a positive pid_t are rejected before any system call.
    if (processId == 0 || processId > 0x7FFFFFFF) {
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    }
    // pidfds are close-on-exec.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0));
    if (pidfd < 0) {
        return platform::FailWith(errno == ESRCH ? ERROR_INVALID_PARAMETER
                                                 : platform::Win32FromErrno(errno));
    }
    return platform::AddHandle(
        std::make_shared<ProcessObject>(static_cast<pid_t>(processId), pidfd));
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
    auto object = platform::LookupHandleAs<ProcessObject>(process);
    return object && object->Terminate(exitCode) ? TRUE : FALSE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    auto object = platform::LookupHandleAs<ProcessObject>(process);
    if (!object) return FALSE;
    if (!exitCode) {
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    }
    *exitCode = object->ExitCode();
    return TRUE;
}

// A constant pseudo-handle value, not an entry made by AddHandle.
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

BOOL GetProcessAffinityMask(HANDLE process, PDWORD_PTR processMask, PDWORD_PTR systemMask) {
    auto object = platform::LookupHandleAs<ProcessObject>(process);
    if (!object) return FALSE;
    if (!processMask || !systemMask) {
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(object->Pid(), sizeof set, &set) != 0) {
        return platform::FailWith(errno == ESRCH ? ERROR_INVALID_PARAMETER
                                                 : platform::Win32FromErrno(errno));
    }
    DWORD_PTR mask = 0;
    // Only processors 0 to 63 fit a DWORD_PTR mask; any higher processors in the set are dropped.
    for (int cpu = 0; cpu < 64; ++cpu) {
        if (CPU_ISSET(cpu, &set)) mask |= DWORD_PTR{1} << cpu;
    }
    *processMask = mask;
    *systemMask = platform::SystemMask();
    return TRUE;
}

BOOL SetProcessAffinityMask(HANDLE process, DWORD_PTR processMask) {
    auto object = platform::LookupHandleAs<ProcessObject>(process);
    if (!object) return FALSE;
    // The mask must name at least one processor, and only processors online in SystemMask.
    if (processMask == 0 || (processMask & ~platform::SystemMask()) != 0) {
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < 64; ++cpu) {
        if (processMask & (DWORD_PTR{1} << cpu)) CPU_SET(cpu, &set);
    }
    // sched_setaffinity given a thread id affects that thread only, so every thread is set through
    // ForEachThread.
    return platform::ForEachThread(
               object->Pid(),
               [&](pid_t tid) { return sched_setaffinity(tid, sizeof set, &set) == 0; })
               ? TRUE
               : FALSE;
}

BOOL SetPriorityClass(HANDLE process, DWORD priorityClass) {
    auto object = platform::LookupHandleAs<ProcessObject>(process);
    if (!object) return FALSE;
    // A class not in the table falls through to ERROR_INVALID_PARAMETER below.
    for (const platform::PriorityClass& entry : platform::kPriorityClasses) {
        if (entry.priorityClass != priorityClass) continue;
        // The nice value is a thread's own on this platform.
        return platform::ForEachThread(object->Pid(),
                                       [&](pid_t tid) {
                                           return setpriority(PRIO_PROCESS, static_cast<id_t>(tid),
                                                              entry.nice) == 0;
                                       })
                   ? TRUE
                   : FALSE;
    }
    return platform::FailWith(ERROR_INVALID_PARAMETER);
}

DWORD GetPriorityClass(HANDLE process) {
    auto object = platform::LookupHandleAs<ProcessObject>(process);
    if (!object) return 0;
    // Cleared first because -1 is a valid nice value, so only errno can tell a failure apart.
    errno = 0;
    // Reads the nice value of the thread whose id equals the process id, which is the main thread.
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(object->Pid()));
    if (nice == -1 && errno != 0) {
        return platform::FailWith(errno == ESRCH ? ERROR_INVALID_PARAMETER
                                                 : platform::Win32FromErrno(errno));
    }
    // The class whose nice value lies nearest.
    DWORD best = NORMAL_PRIORITY_CLASS;
    // 100 exceeds any gap between nice values. Ties keep the earlier entry because the comparison
    // is strict: nice 5 is 5 from both BELOW_NORMAL and NORMAL and gives BELOW_NORMAL, while nice
    // -20 gives HIGH.
    int distance = 100;
    for (const platform::PriorityClass& entry : platform::kPriorityClasses) {
        if (std::abs(entry.nice - nice) < distance) {
            distance = std::abs(entry.nice - nice);
            best = entry.priorityClass;
        }
    }
    return best;
}
