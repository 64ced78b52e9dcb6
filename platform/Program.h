// The running program: its own file, the process exit status for a Win32 exit code, its standard
// descriptors and its broken pipes.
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

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed, so
// that the first file the program opens never becomes its standard input,
// output or error (and takes what the program prints). It is opened for
// reading only: an answer written to a standard output that was closed
// fails as a lost answer does, rather than vanish. Every program of the
// system calls it before anything else; the programs it starts inherit
// those descriptors.
void KeepStandardDescriptorsOpen();

// Makes a write to a pipe or socket whose reader has gone fail with EPIPE,
// an error the writer handles, rather than end the process by SIGPIPE.
// Every program of the system calls it at its start; the programs it starts get
// the signal's default action back.
void IgnoreBrokenPipes();

// Whether the service manager started this program (StartServiceA), as its
// environment said when the program loaded; a program run from a console
// was not.
bool StartedAsService();

}  // namespace platform
