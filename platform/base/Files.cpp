// Files as the rest of the tree opens and examines them: every descriptor close-on-exec.
#include "platform/base/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/paths.h"

namespace platform {

namespace {

int64_t Nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

FileStatus StatusFrom(const struct stat& info) {
    FileStatus status;
    status.type = S_ISREG(info.st_mode)    ? FileStatus::Type::kRegular
                  : S_ISDIR(info.st_mode)  ? FileStatus::Type::kDirectory
                  : S_ISLNK(info.st_mode)  ? FileStatus::Type::kLink
                  : S_ISSOCK(info.st_mode) ? FileStatus::Type::kSocket
                                           : FileStatus::Type::kOther;
    status.mode = info.st_mode & 07777;
    status.owner = info.st_uid;
    status.device = info.st_dev;
    status.inode = info.st_ino;
    status.size = info.st_size;
    status.modifiedNs = Nanoseconds(info.st_mtim);
    status.changedNs = Nanoseconds(info.st_ctim);
    return status;
}

}  // namespace

std::optional<FileStatus> StatusOf(const char* path) {
    struct stat info {};
    if (!path || ::stat(path, &info) != 0) return std::nullopt;
    return StatusFrom(info);
}

std::optional<FileStatus> LinkStatusOf(const char* path) {
    struct stat info {};
    if (!path || ::lstat(path, &info) != 0) return std::nullopt;
    return StatusFrom(info);
}

std::optional<FileStatus> StatusOf(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return StatusFrom(info);
}

int OpenFile(const char* path, int flags, mode_t mode) {
    return RetryOnEintr([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

FILE* StreamOf(int fd, const char* mode) {
    if (fd < 0) return nullptr;
    FILE* stream = ::fdopen(fd, mode);
    if (!stream) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return stream;
}

FILE* OpenStream(const char* path, const char* mode, mode_t createMode) {
    if (!path || !mode || !std::strchr("rwa", mode[0])) {
        errno = EINVAL;
        return nullptr;
    }
    const bool update = std::strchr(mode, '+') != nullptr;
    int fd = -1;
    if (mode[0] == 'r') {
        fd = OpenFile(path, update ? O_RDWR : O_RDONLY);
    } else {
        // A file written here is made with at most `createMode` whatever the
        // umask, and never through a link planted in its place.
        const int flags = (update ? O_RDWR : O_WRONLY) | (mode[0] == 'a' ? O_APPEND : O_TRUNC);
        fd = OpenOwnFile(path, flags, createMode);
    }
    // fdopen takes the access part of the mode only.
    const char* streamMode = mode[0] == 'r'   ? (update ? "r+" : "r")
                             : mode[0] == 'w' ? (update ? "w+" : "w")
                                              : (update ? "a+" : "a");
    return StreamOf(fd, streamMode);
}

bool ReopenStandardStream(FILE* stream, const char* path, StandardStreamUse use) {
    if (!stream || !path) {
        errno = EINVAL;
        return false;
    }
    const int standard = fileno(stream);
    if (standard < 0) return false;
    // The file is opened apart and then put under the standard descriptor,
    // so that a failed open leaves the stream as it was; a log is made as
    // every file of the tree is (its mode whatever the umask, never through
    // a link), not as freopen would make it.
    ScopedFd fd(use == StandardStreamUse::kRead
                    ? OpenFile(path, O_RDONLY | O_NOCTTY)
                    : OpenOwnFile(path, O_WRONLY | O_APPEND | O_NOCTTY, 0600));
    if (!fd) return false;
    std::fflush(stream);
    // dup2 leaves the standard descriptor inheritable, as a program this one
    // starts takes it.
    if (RetryOnEintr([&] { return ::dup2(fd.Get(), standard); }) < 0) return false;
    std::clearerr(stream);
    return true;
}

int OpenRegularDescriptor(const char* path, FileStatus* status) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // Non-blocking, so that a pipe or a device planted under the name cannot
    // hold the open; cleared again for the reads of a regular file.
    ScopedFd fd(OpenFile(path, O_RDONLY | O_NOCTTY | O_NONBLOCK));
    if (!fd) return -1;
    const std::optional<FileStatus> opened = StatusOf(fd.Get());
    if (!opened) return -1;
    if (!opened->Regular()) {
        errno = opened->Directory() ? EISDIR : EINVAL;
        return -1;
    }
    const int flags = fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
    if (status) *status = *opened;
    return fd.Release();
}

FILE* OpenRegularFile(const char* path, FileStatus* status) {
    const int fd = OpenRegularDescriptor(path, status);
    return fd < 0 ? nullptr : StreamOf(fd, "r");
}

bool RemoveFile(const char* path) { return path && ::unlink(path) == 0; }

bool SetFileMode(int fd, mode_t mode) { return ::fchmod(fd, mode & 07777) == 0; }

bool SetPathMode(const char* path, mode_t mode) { return ::chmod(path, mode & 07777) == 0; }

bool NarrowToMode(const char* path, mode_t most) {
    // Non-blocking, so that a pipe planted under the name cannot hold the open.
    ScopedFd fd(OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) return false;
    const std::optional<FileStatus> status = StatusOf(fd.Get());
    if (!status) return false;
    if (!status->Regular() || status->owner != geteuid() || (status->mode & ~most) == 0)
        return true;
    return SetFileMode(fd.Get(), status->mode & most);
}

bool ShutToOthers(const char* path) {
    // Non-blocking, so that a pipe planted under the name cannot hold the open.
    ScopedFd fd(OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat info {};
    if (!fd || fstat(fd.Get(), &info) != 0) return false;
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return false;
    }
    if (info.st_nlink != 1) {
        errno = EMLINK;
        return false;
    }
    return (info.st_mode & 077) == 0 || SetFileMode(fd.Get(), info.st_mode & 07700);
}

bool LockFile(int fd, int waitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void UnlockFile(int fd) { flock(fd, LOCK_UN); }

bool LockFileNamingHolder(int fd, int waitMs, pid_t* holder) {
    if (holder) *holder = 0;
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (LockFile(fd, waitMs)) {
        // Only a name for the holder: the lock itself is the flock, which
        // this record lock cannot weaken (closing another descriptor of the
        // file in this process lets it go; the flock stays).
        fcntl(fd, F_SETLK, &whole);
        return true;
    }
    const int error = errno;
    if (holder && error == EWOULDBLOCK && fcntl(fd, F_GETLK, &whole) == 0 &&
        whole.l_type != F_UNLCK && whole.l_pid > 0)
        *holder = whole.l_pid;
    errno = error;
    return false;
}

bool LockRecord(int fd, const std::function<void(pid_t holder)>& waiting) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    bool told = false;
    for (;;) {
        if (fcntl(fd, F_SETLK, &whole) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EACCES && errno != EAGAIN) return false;
        struct flock holder = whole;
        if (fcntl(fd, F_GETLK, &holder) != 0) return false;
        if (holder.l_type == F_UNLCK) continue;  // let go meanwhile
        if (waiting && !told) waiting(holder.l_pid > 0 ? holder.l_pid : 0);
        told = true;
        return RetryOnEintr([&] { return fcntl(fd, F_SETLKW, &whole); }) == 0;
    }
}

std::string ReadTail(int fd, int64_t from, size_t most) {
    const std::optional<FileStatus> status = StatusOf(fd);
    if (!status || !status->Regular() || status->size <= from) return {};
    const int64_t start = std::max<int64_t>(from, status->size - static_cast<int64_t>(most));
    std::string text(static_cast<size_t>(status->size - start), '\0');
    const ssize_t got = RetryOnEintr([&] { return pread(fd, text.data(), text.size(), start); });
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
}

std::vector<std::string> ShownLines(const std::string& text, size_t lineBytes) {
    std::vector<std::string> lines;
    for (size_t begin = 0; begin < text.size();) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(begin, std::min(end - begin, lineBytes));
        begin = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        for (char& c : line) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        }
        if (!line.empty()) lines.push_back(std::move(line));
    }
    return lines;
}

std::string FindNoCase(const std::string& path, bool (*same)(std::string_view, std::string_view)) {
    if (StatusOf(path.c_str())) return path;
    const size_t slash = path.rfind(kPathSeparator);
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = path.substr(directory.size());
    if (name.empty()) return {};
    std::unique_ptr<DIR, int (*)(DIR*)> listing(
        ::opendir(directory.empty() ? "." : directory.c_str()), ::closedir);
    if (!listing) return {};
    std::string best;
    while (const dirent* entry = ::readdir(listing.get())) {
        if (same(entry->d_name, name) && (best.empty() || best.compare(entry->d_name) > 0))
            best = entry->d_name;
    }
    return best.empty() ? best : directory + best;
}

}  // namespace platform
