// A call run in a child process whose memory runs out: a bounded address space, or a heap used up.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "testing/support/ChildProcesses.h"
#include "testing/support/ProcessStatus.h"

namespace tavro::testing {

// Why a test cannot bound a process's memory here, or null when it can:
// the address-space limit says nothing under a sanitizer, whose shadow
// memory alone reserves terabytes of it.
inline const char* NoAddressSpaceLimit() {
#if defined(TAVRO_SANITIZE_ADDRESS) || defined(TAVRO_SANITIZE_THREAD)
    return "a sanitizer's shadow memory takes more address space than any limit leaves";
#else
    return nullptr;
#endif
}

// The exit status of a child whose call let an exception out.
inline constexpr int kEscaped = 121;

// How a child of RunWithMemoryBound ended.
struct BoundedEnd {
    int exitCode = -1;  // its exit status, -1 when it did not exit
    int signal = 0;     // the signal that ended it
    bool late = false;  // killed at the test's bound against a hang
    std::string said;   // what the call put into its `said`
    bool Exited() const { return exitCode >= 0; }
};

// Takes every byte the heap still gives (a bounded address space makes that
// little), keeping it until the process ends: every later allocation of
// the process fails.
inline void UseUpTheHeap() {
    for (size_t size = size_t{1} << 20; size >= 16; size /= 4)
        while (std::malloc(size) != nullptr) {
        }
}

// Runs `call(said)` in a forked child of this process, after bounding the
// child's address space to what it holds at that moment plus `headroom`
// bytes (a call that wants no allocation to succeed then calls
// UseUpTheHeap). The call returns the child's exit status and may put up to
// 4 KiB of text into `said`, which comes back; an exception that leaves the
// call ends the child with kEscaped and its text in `said`. A child that
// outlives `boundMs` is killed. The child has only the calling thread: no
// other thread of the test may hold a lock then that the call needs (one
// that waits for a connection holds none).
template <class Call>
BoundedEnd RunWithMemoryBound(size_t headroom, Call call, int boundMs = 120000) {
    BoundedEnd end;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return end;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        std::string said;
        said.reserve(4096);
        const long sizeKb = StatusField("VmSize:");
        const rlimit limit{static_cast<rlim_t>(sizeKb) * 1024 + headroom,
                           static_cast<rlim_t>(sizeKb) * 1024 + headroom};
        if (sizeKb <= 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
        int status = kEscaped;
        // The child must never go on as the test: an exception ends it.
        try {
            status = call(said);
        } catch (const std::exception& e) {
            said.assign("exception: ").append(e.what());
        } catch (...) {
            said.assign("exception");
        }
        const size_t n = said.size() < 4096 ? said.size() : 4096;
        if (n > 0 && ::write(pipeFds[1], said.data(), n) < 0) ::_exit(125);
        ::_exit(status);
    }
    ::close(pipeFds[1]);
    if (pid < 0) {
        ::close(pipeFds[0]);
        return end;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    char piece[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p{pipeFds[0], POLLIN, 0};
        const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        // Past the bound, or a poll that cannot wait: never a read that may block.
        if (ready <= 0) {
            end.late = true;
            ::kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = ::read(pipeFds[0], piece, sizeof piece);
        if (n > 0) end.said.append(piece, static_cast<size_t>(n));
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::close(pipeFds[0]);
    const int status = ChildGuard::WaitChild(pid, end.late ? 10000 : boundMs);
    if (status == -1) {
        ::kill(pid, SIGKILL);
        ChildGuard::WaitChild(pid, 10000);
        end.late = true;
        return end;
    }
    if (WIFEXITED(status)) end.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
    return end;
}

// Runs `body(said)` in a forked child on a thread of its own that has done
// nothing else (its thread-local storage untouched), once no allocation of
// the child succeeds any more. The child's exit status is the body's.
template <class Body>
BoundedEnd RunWithoutMemory(Body body) {
    // Room for the thread's stack beside what the child holds.
    constexpr size_t kThreadRoom = size_t{16} << 20;
    return RunWithMemoryBound(kThreadRoom, [&](std::string& said) {
        int go[2];
        if (::pipe2(go, O_CLOEXEC) != 0) return 124;
        int status = 123;
        std::thread thread([&] {
            char c;
            if (::read(go[0], &c, 1) == 1) status = body(said);
        });
        UseUpTheHeap();
        const char c = 'g';
        if (::write(go[1], &c, 1) != 1) ::_exit(122);
        thread.join();
        return status;
    });
}

}  // namespace tavro::testing
