// StartThread: thread starts that fail their call instead of the process.
#include "platform/base/ThreadStart.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>
#include <system_error>

#include "platform/winbase.h"
#include "platform/winerror.h"

namespace platform {

namespace {

std::atomic<int> g_refusal{0};

// 0, or the refusal the test asked for, recorded as the last error.
int Refused(int err) {
    if (err != 0) SetLastError(ThreadStartError(err));
    return err;
}

// The lowest address of the calling thread's stack, found once per thread;
// 0 when the system does not tell.
uintptr_t StackLow() {
    thread_local const uintptr_t low = [] {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) != 0) return uintptr_t{0};
        void* base = nullptr;
        size_t size = 0;
        const int rc = pthread_attr_getstack(&attributes, &base, &size);
        pthread_attr_destroy(&attributes);
        return rc == 0 ? reinterpret_cast<uintptr_t>(base) : uintptr_t{0};
    }();
    return low;
}

}  // namespace

// The page that holds the release's own frames is kept.
constexpr uintptr_t kReleaseFrames = kStackReleaseKeeps;

[[gnu::noinline]] void ReleaseStackBelowCaller() {
    const uintptr_t low = StackLow();
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    if (low == 0 || page == 0 || here < low + kReleaseFrames) return;
    const uintptr_t from = (low + page - 1) & ~(page - 1);
    const uintptr_t to = (here - kReleaseFrames) & ~(page - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

DWORD ThreadStartError(int err) {
    return err == EAGAIN ? ERROR_MAX_THRDS_REACHED : Win32FromErrno(err);
}

void RefuseThreadStartsForTest(int err) { g_refusal.store(err); }

int StartThread(std::thread& thread, std::function<void()> body) {
    if (const int refused = g_refusal.load()) return Refused(refused);
    try {
        thread = std::thread(std::move(body));
        return 0;
    } catch (const std::system_error& error) {
        return Refused(error.code().value() ? error.code().value() : EAGAIN);
    } catch (const std::bad_alloc&) {
        return Refused(ENOMEM);
    }
}

int StartDetachedThread(std::function<void()> body) {
    std::thread thread;
    const int err = StartThread(thread, std::move(body));
    if (err == 0) thread.detach();
    return err;
}

int CreatePosixThread(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                      void* argument) {
    if (const int refused = g_refusal.load()) return Refused(refused);
    return Refused(pthread_create(thread, attributes, routine, argument));
}

}  // namespace platform
