// A program run with an argument vector, with a handle that tells when the programs it started
// have ended.
#pragma once

#include <optional>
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

// Makes this process the parent of the processes its children leave
// running when they end (the reaper of its orphaned descendants), so that
// the end of a program RunProgram left running, its exit status included,
// is this process's to read (ReapChild). For good, for the whole process:
// only a process that reaps what comes to it (ReapEndedChildren) adopts.
// False, with the last error set, when the system refuses.
bool AdoptLeftRunning();
// How a child process ended: its exit status, or the signal that killed it.
struct ChildEnd {
    bool signalled = false;
    int number = 0;  // the exit status, or the signal
    // The Win32 exit code the platform gives such an end: the exit status,
    // or 128 plus the signal.
    DWORD ExitCode() const;
    // "exited with status 3", "was killed by signal 9 (SIGKILL)".
    std::string How() const;
};
// How child `pid` ended, once it has, which reaps it; waits up to `waitMs`
// for it to end. Nothing when it still runs then, or when it is no child
// of this process.
std::optional<ChildEnd> ReapChild(int pid, int waitMs = 0);
// Reaps every child of this process that has ended, but `keep` (whose
// status a caller still reads). Only for a process where no other thread
// waits for a child of its own meanwhile.
void ReapEndedChildren(int keep);

}  // namespace platform
