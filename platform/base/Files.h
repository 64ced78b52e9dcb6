// Files as the rest of the tree opens and examines them: every descriptor close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Posix.h"

namespace platform {

// What the file system says of one file.
struct FileStatus {
    enum class Type { kRegular, kDirectory, kLink, kSocket, kOther };
    Type type = Type::kOther;
    mode_t mode = 0;  // the permission bits (07777)
    uid_t owner = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0;  // modification time, nanoseconds since the epoch
    int64_t changedNs = 0;   // status change time, nanoseconds since the epoch

    bool Regular() const { return type == Type::kRegular; }
    bool Directory() const { return type == Type::kDirectory; }
    bool Link() const { return type == Type::kLink; }
    bool Socket() const { return type == Type::kSocket; }
    // Whether the group or others may write it.
    bool WritableByOthers() const { return (mode & 022) != 0; }
    // Whether others (not the group) have any access to it.
    bool OpenToOthers() const { return (mode & 07) != 0; }
    // Whether `other` is the same file (device and inode).
    bool SameFile(const FileStatus& other) const {
        return device == other.device && inode == other.inode;
    }
};

// The status of the file at `path`, a link followed; none with errno set.
std::optional<FileStatus> StatusOf(const char* path);
// The status of the name `path` itself, a link not followed.
std::optional<FileStatus> LinkStatusOf(const char* path);
// The status of the file open on `fd`.
std::optional<FileStatus> StatusOf(int fd);

// open(2) with O_CLOEXEC added, retried on EINTR: the one way the tree opens
// a descriptor on a path. `mode` applies to a file O_CREAT makes (narrowed
// by the umask as usual; OpenOwnFile makes a file whatever the umask).
// A descriptor, or -1 with errno set.
[[nodiscard]] int OpenFile(const char* path, int flags, mode_t mode = 0);

// A stdio stream over `fd` (fdopen); on failure `fd` is closed and null
// returned with errno set, so that the descriptor never leaks.
[[nodiscard]] FILE* StreamOf(int fd, const char* mode);

// fopen, close-on-exec whatever `mode` says: "r" and "r+" open an existing
// file; "w" and "a" (with "+" reading too) make it as OpenOwnFile does, with
// at most the permission bits of `createMode` whatever the umask and never
// through a link in its place. "b", "e" and "x" are accepted and change
// nothing. Null with errno set.
[[nodiscard]] FILE* OpenStream(const char* path, const char* mode, mode_t createMode = 0600);

// How ReopenStandardStream takes its file: read, or appended to (made with
// mode 0600 whatever the umask when missing).
enum class StandardStreamUse { kRead, kAppend };
// Puts the file at `path` under the standard stream `stream` (stdin,
// stdout, stderr): the stream keeps its descriptor (0, 1, 2), which a
// program this one starts inherits as a standard stream must. A file is
// never taken through a symbolic link in its place (ELOOP). False with
// errno set; the stream is then left as it was.
bool ReopenStandardStream(FILE* stream, const char* path, StandardStreamUse use);

// Opens the regular file `path` for reading: a directory (EISDIR), a pipe,
// a device or a socket (EINVAL) is refused without waiting on it (the open
// does not block; reads then do as usual). `status`, when given, receives
// the opened file's status. A descriptor, or -1 with errno set.
[[nodiscard]] int OpenRegularDescriptor(const char* path, FileStatus* status = nullptr);
// The same as a stdio stream ("r"); null with errno set.
[[nodiscard]] FILE* OpenRegularFile(const char* path, FileStatus* status = nullptr);

// Removes the file (not a directory) at `path`; false with errno set.
bool RemoveFile(const char* path);

// Sets the permission bits of the file open on `fd`; false with errno set.
bool SetFileMode(int fd, mode_t mode);
// Sets the permission bits of the file at `path` (a link followed).
bool SetPathMode(const char* path, mode_t mode);
// Narrows the regular file of this user at `path` (a link in its place is
// not followed) to at most the permission bits of `most`. A file that is
// narrower already, another user's, or no regular file is left as it is.
// False with errno set when the file cannot be opened or changed.
bool NarrowToMode(const char* path, mode_t most);
// Shuts the regular file at `path` to all but its owner: the group's and
// others' permission bits are cleared. A link in its place (ELOOP), a file
// that has other names (EMLINK: another user's link to a file that this
// process may change) or anything but a regular file (EINVAL) is refused
// and left as it is. False with errno set.
bool ShutToOthers(const char* path);

// Takes the exclusive advisory lock (flock) of the file open on `fd`,
// waiting at most `waitMs` for another holder; false with errno set
// (EWOULDBLOCK when the wait ran out). Closing the file releases it.
bool LockFile(int fd, int waitMs);
// Releases the lock of LockFile before the file is closed.
void UnlockFile(int fd);
// LockFile, and beside it a record lock (fcntl) of the whole file that
// only names this process to others: a process this lock is refused to
// learns the holder's process id in `holder`, which is 0 when the lock does
// not tell it (a holder that took LockFile alone, as older builds do, or
// one in this same process). False with errno set, as LockFile.
bool LockFileNamingHolder(int fd, int waitMs, pid_t* holder);

// The bytes of the plain file open on `fd` from offset `from` to its end,
// at most the last `most` of them; empty when there are none, or when the
// file is not a plain file.
std::string ReadTail(int fd, int64_t from, size_t most);
// The non-empty lines of `text` as an operator is shown them: each cut at
// `lineBytes`, without its line end and trailing spaces, its control bytes
// shown as '?'.
std::vector<std::string> ShownLines(const std::string& text, size_t lineBytes);

// Takes the exclusive record lock (fcntl) of the whole file open on `fd`
// for writing, waiting without a bound and without polling while another
// process holds it. The kernel knows who holds such a lock: `waiting`, when
// given, is called once before the wait with the holder's process id (0
// when this process cannot see it). The lock is this process's: closing any
// descriptor of the file in it releases the lock, and a child does not
// inherit it. False with errno set.
bool LockRecord(int fd, const std::function<void(pid_t holder)>& waiting = nullptr);

// The file that `path` names, its last component matched without regard to
// case (a name given in another case than the file's, as on a system whose
// file names ignore case): `path` itself when it exists, else the first
// entry of its directory, in byte order, whose name `same` finds equal to
// the last component (ASCII case ignored unless the caller says otherwise);
// empty when there is none.
std::string FindNoCase(const std::string& path,
                       bool (*same)(std::string_view, std::string_view) = AsciiEqualNoCase);

}  // namespace platform
