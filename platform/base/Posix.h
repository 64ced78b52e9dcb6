// Small helpers over system calls shared by the platform layer: scoped descriptors, EINTR retries,
// eventfd wake-ups, ASCII case folding and Win32 failure returns.
//
// The rest of the tree reaches the operating system through this header and
// the others of platform/base (Files.h, Host.h, ...): it brings the open
// flags (O_RDWR, ...) and the plain calls on a descriptor the platform gave
// (read, write, pread, ftruncate, close).
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/Ascii.h"
#include "platform/winerror.h"

namespace platform {

// Calls `call` again while it fails with EINTR; returns its last result.
template <class Call>
auto RetryOnEintr(Call call) {
    for (;;) {
        auto result = call();
        if (!(result == -1 && errno == EINTR)) return result;
    }
}

// Owns one descriptor and closes it at the end of its scope.
class ScopedFd {
public:
    ScopedFd() = default;
    explicit ScopedFd(int fd) : fd_(fd) {}
    ScopedFd(ScopedFd&& other) noexcept : fd_(other.Release()) {}
    ScopedFd& operator=(ScopedFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    ~ScopedFd() { Reset(); }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    explicit operator bool() const { return Valid(); }
    // Gives up ownership without closing.
    [[nodiscard]] int Release() { return std::exchange(fd_, -1); }
    void Reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A non-blocking, close-on-exec eventfd holding `initial`, or -1.
[[nodiscard]] int NewEventFd(unsigned initial = 0);
// Adds one to an eventfd, making it poll readable.
void WakeEventFd(int fd);
// Reads an eventfd back to zero.
void DrainEventFd(int fd);

// Waits at most `timeoutMs` (-1: without bound) for `fd` to be readable (or
// at its end, or failed): poll's answer, 1 when it is, 0 when the time ran
// out, -1 with errno set (EINTR included: the caller decides whether to
// wait again).
int WaitReadable(int fd, int timeoutMs);
// The same for room to write on `fd`.
int WaitWritable(int fd, int timeoutMs);

// One descriptor of WaitReady: what it waits for, and what came.
struct DescriptorWait {
    int fd = -1;
    bool write = false;  // waits for room to write, else for bytes to read
    bool woke = false;   // anything came: ready, at its end or failed
    bool ready = false;  // what it waits for came
    // With `write` unset: waits only for the far end to close (or a
    // failure), so that bytes waiting to be read never wake it.
    bool endOnly = false;
};
// Waits at most `timeoutMs` (-1: without bound) for any of `waits`; poll's
// answer, with each one's `woke` and `ready` set.
int WaitReady(std::span<DescriptorWait> waits, int timeoutMs);

// How far the peer of a connection has gone, looked at without waiting.
enum class PeerState {
    kOpen,    // nothing says it has gone
    kClosed,  // it sent its end: no more bytes will come from it
    kReset,   // the connection was reset or failed: nothing passes either way
};
PeerState PeerStateOf(int fd);

// ASCII lower case of `text`; other bytes stay as they are.
std::string AsciiLower(std::string_view text);
// ASCII upper case of `text`; other bytes stay as they are.
std::string AsciiUpper(std::string_view text);
// Whether `a` and `b` are equal when ASCII case is ignored.
bool AsciiEqualNoCase(std::string_view a, std::string_view b);

// `base` followed by the names of `relative`, separated by kPathSeparator
// ("" for `base` is the current directory, without a prefix, or the root when
// `relative` begins with a separator). A name whose
// exact spelling does not exist is matched to an existing entry without
// regard to ASCII case (the first in byte order), since one directory is not
// spelt alike everywhere ("Jre" and "jre", "Keys" and "keys"); a name that
// matches nothing stays as it is.
std::string ResolveNoCase(const std::string& base, std::string_view relative);

// The local time now in the strftime `format` (at most 127 characters).
std::string LocalTime(const char* format);

// Whether this process may bring its scheduling priority back up to normal
// (nice 0) once it has lowered it: root may, another user only where the
// nice limit (RLIMIT_NICE, whose ceiling is 20 minus the limit) reaches 0.
bool MayRaisePriorityToNormal();

// Opens `path` for writing, creating it with at most the permission bits of
// `mode` whatever the umask, close-on-exec, and never through a symbolic
// link (ELOOP); `flags` adds to O_CREAT | O_CLOEXEC | O_NOFOLLOW. An
// existing file of this user with bits beyond `mode` is narrowed to them.
// A descriptor, or -1 with errno set.
[[nodiscard]] int OpenOwnFile(const char* path, int flags, mode_t mode);

// The user id of the account `name` in the system's user database.
std::optional<uid_t> UserId(const std::string& name);

// The user database's entry for `uid`, or for the account `name`, read into
// `entry` and `buffer`; the buffer grows while the entry does not fit (up
// to 1 MiB). Null when there is none or it cannot be read.
const passwd* FindUser(uid_t uid, passwd& entry, std::vector<char>& buffer);
const passwd* FindUser(const std::string& name, passwd& entry, std::vector<char>& buffer);

// What FailWith returns: the failure value of the caller's return type
// (FALSE, false, nullptr, 0).
struct FailureValue {
    template <class T>
    constexpr operator T() const {
        return T{};
    }
};

// Sets `code` as the last error and gives the failure value, for the usual
// "fail with this code" return of a call: `return FailWith(ERROR_...);`.
inline FailureValue FailWith(DWORD code) {
    ::SetLastError(code);
    return {};
}

// Writes all of `size` bytes to `fd`, retrying short writes and EINTR.
[[nodiscard]] bool WriteAll(int fd, const void* data, size_t size);

// Replaces the file at `path` with one holding `bytes` (mode `mode`): the
// bytes go to a new file beside it, which is then renamed over it, so that
// a reader sees the old file or the new one whole, and a failure (a full
// disk) or a writer killed on the way leaves the old one as it was. A link
// at `path` is replaced, never followed. The new file keeps the owner and
// group of the file it replaces where the process may set them (root
// writing in another user's tree leaves the user's file theirs). False
// with errno set.
[[nodiscard]] bool ReplaceWholeFile(const std::string& path, std::string_view bytes, mode_t mode);
// Makes a new file beside `path` to be renamed over it, as ReplaceWholeFile
// does: read-write, close-on-exec, 0600 whatever the umask, never through a
// link; its name in `temporary`. A descriptor, or -1 with errno set.
[[nodiscard]] int CreateReplacement(const std::string& path, std::string& temporary);
// Removes the new files of CreateReplacement for `path` that a writer left
// when it was killed before their rename (their process has ended).
void RemoveUnfinishedReplacements(const std::string& path);

// Raises the process's soft limit on open descriptors to its hard limit
// (where the hard limit has none, to the most the system gives a process)
// and returns the soft limit now in effect; 0 when it cannot be read. For a
// program whose descriptors grow with its load (a node's connections).
uint64_t RaiseOpenFileLimit();

}  // namespace platform
