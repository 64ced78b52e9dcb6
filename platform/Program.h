// The running program: its own file, the process exit status for a Win32 exit code, and its
// broken pipes.
#pragma once

#include <string>

#include "platform/wintypes.h"

namespace platform {

// The absolute path of the running program's file, however long; empty
// (last error set) when it cannot be known.
std::string ModuleFileName();

// The process exit status (0 to 255) for a Win32 exit code: codes above 255
// keep their low byte, or become 255 when that is 0, so that a failure
// never reads as success.
int ExitStatusFromWin32(DWORD exitCode);

// Makes a write to a pipe or socket whose reader has gone fail with EPIPE,
// an error the writer handles, rather than end the process by SIGPIPE.
// Every program of the system calls it first; the programs it starts get
// the signal's default action back.
void IgnoreBrokenPipes();

// Whether the service manager started this program (StartServiceA), as its
// environment said when the program loaded; a program run from a console
// was not.
bool StartedAsService();

}  // namespace platform
