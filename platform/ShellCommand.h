// A command run through the shell, with a handle that tells when the programs it started have
// ended.
#pragma once

#include <string>

#include "platform/wintypes.h"

namespace platform {

// Runs `command` through the shell ("/bin/sh -c") and waits for the shell,
// as system() does: the shell's wait status, or -1 with errno set when it
// cannot be run. `leftRunning` receives a handle (closed with CloseHandle)
// that becomes signalled once every process the command left running (a
// program it started in the background, and what that one starts) has
// ended: each inherits the write end of a pipe, on a descriptor above those
// a script names, whose read end the handle watches. A process that closes
// descriptors it did not open counts as ended. Null when the shell could
// not be run.
int RunShellCommand(const std::string& command, HANDLE* leftRunning);

}  // namespace platform
