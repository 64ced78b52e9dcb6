// The machine the code runs on: its name, its randomness, its processes and the hooks of a fork.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The host's name as the system holds it (with any domain); empty when it
// cannot be known.
std::string HostName();

// Fills `size` bytes at `buffer` from the kernel's random source, waiting
// for it to be seeded; the number of bytes filled, less than `size` only
// when the kernel refuses (the rest is then left as it was).
[[nodiscard]] size_t RandomBytes(void* buffer, size_t size);

// Calls that run around every fork of the process: `prepare` in the parent
// before it, `parent` in the parent and `child` in the child after it (a
// lock taken in `prepare` is released in both). Each may be null.
void AtFork(void (*prepare)(), void (*parent)(), void (*child)());

// The effective user id of this process.
uid_t EffectiveUserId();

// The ids of the processes of the machine that this process can see, in
// the order the system lists them.
std::vector<pid_t> ProcessIds();
// The short name of process `pid` (what the system keeps of its program's
// name: at most 15 bytes); none when there is no such process, "unknown"
// when it exists but its name cannot be read.
std::optional<std::string> ProcessName(pid_t pid);
// The file name (without its folder) of process `pid`'s program; empty
// when unknown.
std::string ProcessProgramName(pid_t pid);
// Whether process `pid` has ended and waits only to be reaped; false when
// that cannot be told.
bool ProcessEnded(pid_t pid);
// Starts the program at `path` with `arguments` after it as a process of a
// session of its own, re-parented by a second fork so that it is nobody's
// child here and leaves no zombie; its standard input is /dev/null, and it
// inherits no descriptor beyond the standard ones. Waits at most `waitMs`
// for the exec to fail: 0 when it started (or no failure came in that
// time), the errno of a start that failed, or -1 when the process between
// them failed.
int StartDetachedProgram(const std::string& path, const std::vector<std::string>& arguments,
                         int waitMs);

// The canonical name the resolver gives the host `name` (with its domain);
// empty when it knows none. Waited for at most kCanonicalNameWaitMs: a name
// server that does not answer by then leaves `name` as it is.
inline constexpr int kCanonicalNameWaitMs = 2000;
std::string CanonicalHostName(const std::string& name);

// Whether process `pid` holds, among its open descriptors, the socket with
// inode `inode`; false for a process of another user or one that has ended.
bool ProcessHoldsSocket(pid_t pid, uint64_t inode);

}  // namespace platform
