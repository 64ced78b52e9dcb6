// The manager's reload: this process executes the installed build, handing it the manager's lock
// and listening socket, so that the services run on and no client finds the socket missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/Posix.h"

namespace platform::services {

// The variable through which a manager hands its lock and socket to the
// build it executes: "LOCK_FD,LISTENER_FD".
inline constexpr const char* kHandoverVar = "TAVRO_MANAGER_HANDOVER";

// Executes the program this process was started from, as it is installed
// now (a replaced file's new build), with the same arguments, handing over
// `lockFd` and `listenerFd` and, when set, `notifySocket` as NOTIFY_SOCKET.
// Returns only when it could not, with why, the descriptors as they were.
std::string ExecuteInstalledBuild(int lockFd, int listenerFd, const std::string& notifySocket);

// The process id of the manager that serves this platform state (it holds
// the manager lock and wrote its id there); nullopt when none does.
std::optional<int32_t> ServingManagerPid();
// Writes this process's id into the manager lock it holds.
void NoteManagerPid(int lockFd);

// Takes the descriptors a manager before this one handed over through
// kHandoverVar (`text`), checked to be the held lock and a listening
// socket; false with why.
bool TakeHandover(const std::string& text, ScopedFd& lock, ScopedFd& listener, std::string& why);

}  // namespace platform::services
