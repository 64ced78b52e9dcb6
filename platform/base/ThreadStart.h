// StartThread: the one door through which the system starts its threads.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <thread>

#include "platform/wintypes.h"

namespace platform {

// Every thread of the system starts here, so that a thread the system
// cannot give (a limit on tasks, no memory for a stack) fails the call that
// wanted it, with the system's reason, instead of ending the process with an
// uncaught exception. Each function answers 0 on success, else the errno of
// the refusal (EAGAIN when no more threads can be had), and then also sets
// the thread's last error to the refusal's Win32 code (ThreadStartError).

// Starts `body` on a new thread that `thread` holds; `thread` is left as it
// was when none starts.
int StartThread(std::thread& thread, std::function<void()> body);
// Starts `body` on a new thread that nobody joins.
int StartDetachedThread(std::function<void()> body);
// pthread_create through the same door.
int CreatePosixThread(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                      void* argument);

// Gives the pages of the calling thread's stack below the caller's frame
// back to the system. A thread that has been through deep calls keeps the
// pages they touched resident for as long as it lives; one that goes on to
// wait in shallow frames for a long time (a connection that stays open and
// idle) holds no more than it uses. The pages come back, zeroed, when the
// stack grows into them again.
void ReleaseStackBelowCaller();
// The bytes below its own frame that ReleaseStackBelowCaller keeps for the
// frames of the release itself (the system call's). A sanitizer's frames
// and its interception of the call are far larger: the pages they lie in
// would be cleared under them (a return to address 0).
#if defined(TAVRO_SANITIZE_ADDRESS) || defined(TAVRO_SANITIZE_THREAD)
inline constexpr size_t kStackReleaseKeeps = 64 * 1024;
#else
inline constexpr size_t kStackReleaseKeeps = 256;
#endif

// The Win32 code of a thread start refused with `err`: EAGAIN is
// ERROR_MAX_THRDS_REACHED.
DWORD ThreadStartError(int err);

// For tests: every thread start of this process is refused with `err` (an
// errno value) as the system refuses one, until this is called with 0.
void RefuseThreadStartsForTest(int err);

}  // namespace platform
