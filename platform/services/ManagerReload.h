// The manager's reload: this process executes the installed build, handing it the manager's lock
// and listening socket, so that the services run on and no client finds the socket missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/base/Posix.h"

namespace platform::services {

// The variable through which a manager hands its lock and socket to the
// build it executes: "LOCK_FD,LISTENER_FD".
inline constexpr const char* kHandoverVar = "TAVRO_MANAGER_HANDOVER";

// The variable through which it hands over the wait statuses of the
// processes it reaped and has not judged yet: "PID:STATUS,...".
inline constexpr const char* kEndedVar = "TAVRO_MANAGER_ENDED";

// Wait statuses of reaped processes, by process id, and the most a
// manager keeps.
using EndedStatuses = std::map<int32_t, int>;
inline constexpr size_t kMaxEndedStatuses = 1024;

// Executes the program this process was started from, as it is installed
// now (a replaced file's new build), with the same arguments, handing over
// `lockFd`, `listenerFd`, the statuses `ended` and, when set,
// `notifySocket` as NOTIFY_SOCKET. Returns only when it could not, with
// why, the descriptors as they were.
std::string ExecuteInstalledBuild(int lockFd, int listenerFd, const EndedStatuses& ended,
                                  const std::string& notifySocket);

// The process id of the manager that serves this platform state (it holds
// the manager lock and wrote its id there); nullopt when none does.
std::optional<int32_t> ServingManagerPid();
// Writes this process's id into the manager lock it holds.
void NoteManagerPid(int lockFd);

// Takes the descriptors a manager before this one handed over through
// kHandoverVar (`text`), checked to be the held lock and a listening
// socket; false with why.
bool TakeHandover(const std::string& text, ScopedFd& lock, ScopedFd& listener, std::string& why);
// The statuses handed over through kEndedVar (`text`); none for text that
// is not such a list.
EndedStatuses TakeEndedStatuses(const std::string& text);

}  // namespace platform::services
