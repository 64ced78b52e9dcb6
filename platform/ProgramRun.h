// A program run with an argument vector, with a handle that tells when the programs it started
// have ended.
#pragma once

#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace platform {

// What RunProgram starts: the program's path and its arguments, never a
// line for a shell to read, and the descriptors it takes as its standard
// output and error (-1: this process's own). `environment`, when not
// empty, is the program's whole environment (NAME=VALUE each); empty, it
// gets this process's.
struct ProgramRun {
    std::vector<std::string> arguments;  // the program's path first
    int output = -1;
    int error = -1;
    std::vector<std::string> environment;
};

// Runs the program and waits for it: its wait status, or -1 with errno set
// when it cannot be run (ENOENT, EACCES, ...). A file the system cannot run
// by itself (no "#!" line: ENOEXEC) is run by /bin/sh as a script file,
// its path and arguments handed over as arguments, as execvp does; no byte
// of them is read as a command. The program starts with every signal's
// default action and none blocked. `leftRunning` receives a handle (closed
// with CloseHandle) that becomes signalled once every process the program
// left running (one it started in the background, and what that one
// starts) has ended: each inherits the write end of a pipe, on a descriptor
// above those a script names, whose read end the handle watches. A process
// that closes descriptors it did not open counts as ended. Null when the
// program could not be run.
int RunProgram(const ProgramRun& run, HANDLE* leftRunning);

}  // namespace platform
