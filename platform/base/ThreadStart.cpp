// StartThread: thread starts that fail their call instead of the process.
#include "platform/base/ThreadStart.h"

#include <atomic>
#include <cerrno>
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

}  // namespace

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
