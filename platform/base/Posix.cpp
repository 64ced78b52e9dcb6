// Small helpers over system calls shared by the platform layer.
#include "platform/base/Posix.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <new>
#include <vector>

#include "platform/base/Files.h"
#include "platform/paths.h"

namespace platform {

// Without EFD_SEMAPHORE one read returns the whole counter and sets it to zero, which is what
// DrainEventFd relies on; EFD_NONBLOCK makes reads and writes fail with EAGAIN instead of
// blocking.
int NewEventFd(unsigned initial) { return eventfd(initial, EFD_CLOEXEC | EFD_NONBLOCK); }

void WakeEventFd(int fd) {
    uint64_t one = 1;
    // Writes the 8-byte value 1, which the kernel adds to the counter. With a counter already at
    // its maximum, the non-blocking write fails with EAGAIN and the wake is dropped. The
    // descriptor is then readable anyway.
    [[maybe_unused]] ssize_t n = RetryOnEintr([&] { return write(fd, &one, sizeof one); });
}

int WaitReadable(int fd, int timeoutMs) {
    pollfd wait{fd, POLLIN, 0};
    return poll(&wait, 1, timeoutMs);
}

int WaitWritable(int fd, int timeoutMs) {
    pollfd wait{fd, POLLOUT, 0};
    return poll(&wait, 1, timeoutMs);
}

int WaitReady(std::span<DescriptorWait> waits, int timeoutMs) {
    std::vector<pollfd> polled;
    polled.reserve(waits.size());
    for (const DescriptorWait& wait : waits)
        polled.push_back({wait.fd,
                          static_cast<short>(wait.write     ? POLLOUT
                                             : wait.endOnly ? POLLRDHUP
                                                            : POLLIN),
                          0});
    // The entries of `polled` are in the same order as `waits`, so index i below refers to the
    // same descriptor in both.
    const int answer = poll(polled.data(), polled.size(), timeoutMs);
    for (size_t i = 0; i < waits.size(); ++i) {
        // POLLERR, POLLHUP and POLLNVAL come back without being asked for, so `woke` can be set
        // while `ready` stays false. For example, an endOnly socket with bytes waiting gets
        // neither, since POLLIN was not requested.
        waits[i].woke = polled[i].revents != 0;
        waits[i].ready = (polled[i].revents & polled[i].events) != 0;
    }
    return answer;
}

PeerState PeerStateOf(int fd) {
    pollfd look{fd, POLLRDHUP, 0};
    // A zero timeout only looks and never waits. A poll error is also read as kOpen.
    if (RetryOnEintr([&] { return poll(&look, 1, 0); }) <= 0) return PeerState::kOpen;
    // The error and hang-up bits are checked before POLLRDHUP because a reset peer can report
    // POLLRDHUP as well.
    if (look.revents & (POLLERR | POLLHUP | POLLNVAL)) return PeerState::kReset;
    return (look.revents & POLLRDHUP) ? PeerState::kClosed : PeerState::kOpen;
}

void DrainEventFd(int fd) {
    uint64_t value = 0;
    [[maybe_unused]] ssize_t n = RetryOnEintr([&] { return read(fd, &value, sizeof value); });
}

std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = AsciiLower(c);
    return out;
}

std::string AsciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = AsciiUpper(c);
    return out;
}

bool AsciiEqualNoCase(std::string_view a, std::string_view b) {
    // Strings of different lengths can never match, so the loop compares bytes only when the sizes
    // are the same.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

namespace {

// `dir` and `name` with one separator between them.
std::string JoinName(const std::string& dir, std::string_view name) {
    std::string out = dir;
    // No separator is added after an empty `dir`, so ("", "a") gives "a", relative to the current
    // directory. A `dir` of "/" already ends in one, so ("/", "a") gives "/a".
    if (!out.empty() && out.back() != kPathSeparator) out += kPathSeparator;
    return out.append(name);
}

}  // namespace

std::string ResolveNoCase(const std::string& base, std::string_view relative) {
    std::string dir = base;
    // An absolute `relative` with no base keeps its root. The root cannot come from JoinName,
    // which drops the leading separator by skipping the empty first component.
    if (dir.empty() && relative.starts_with(kPathSeparator)) dir = kPathSeparator;
    {
        // A path that exists as spelt has every component as spelt: one
        // look-up instead of one per component.
        std::string whole = dir;
        std::string_view rest = relative;
        bool any = false;
        while (!rest.empty()) {
            const size_t end = std::min(rest.find(kPathSeparator), rest.size());
            const std::string_view name = rest.substr(0, end);
            rest.remove_prefix(std::min(end + 1, rest.size()));
            // Empty components from doubled or trailing separators are skipped. For example,
            // "Keys//Sub/" joins only "Keys" and "Sub".
            if (name.empty()) continue;
            whole = JoinName(whole, name);
            any = true;
        }
        struct stat info;
        // A `relative` that is "" or only separators names no component, so the result is `dir`
        // unchanged.
        if (!any) return dir;
        if (stat(whole.c_str(), &info) == 0) return whole;
    }
    while (!relative.empty()) {
        const size_t end = std::min(relative.find(kPathSeparator), relative.size());
        const std::string_view name = relative.substr(0, end);
        relative.remove_prefix(std::min(end + 1, relative.size()));
        if (name.empty()) continue;
        std::string exact = JoinName(dir, name);
        // When FindNoCase gives an empty answer, the spelling given is kept. Later components are
        // then joined onto a path that may not exist, so they keep their spelling too.
        std::string found = FindNoCase(exact);
        dir = found.empty() ? std::move(exact) : std::move(found);
    }
    return dir;
}

std::string LocalTime(const char* format) {
    time_t now = time(nullptr);
    tm local{};
    // localtime_r fills the caller's `tm` rather than a shared static one, so concurrent callers
    // do not overwrite each other.
    localtime_r(&now, &local);
    char text[128] = "";
    strftime(text, sizeof text, format, &local);
    return text;
}

std::optional<uid_t> UserId(const std::string& name) {
    // An empty name is answered before any database look-up.
    if (name.empty()) return std::nullopt;
    passwd entry{};
    std::vector<char> buffer;
    // `entry` and `buffer` are local, so only the uid is copied out before the strings in `buffer`
    // go away.
    const passwd* found = FindUser(name, entry, buffer);
    if (!found) return std::nullopt;
    return found->pw_uid;
}

namespace {

// `lookUp(buffer, size, &found)` is getpwuid_r or getpwnam_r with its key.
// A buffer that cannot grow ends the look-up as one that found nothing.
template <class LookUp>
const passwd* FindUserBy(LookUp lookUp, std::vector<char>& buffer) {
    // The growth cap is 1 MiB. Starting from 1024, the buffer doubles ten times to reach it; an
    // ERANGE at that size returns null.
    constexpr size_t kLargest = size_t{1} << 20;
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    try {
        // sysconf gives -1 when the system sets no fixed size, hence the 1024 fallback. resize can
        // throw bad_alloc, which the catch below turns into null.
        buffer.resize(suggested > 0 ? static_cast<size_t>(suggested) : 1024);
        for (;;) {
            passwd* found = nullptr;
            const int rc = lookUp(buffer.data(), buffer.size(), &found);
            if (rc == ERANGE && buffer.size() < kLargest) {
                buffer.resize(buffer.size() * 2);
                continue;
            }
            // A result of 0 with `found` still null means no entry exists, and that null is
            // returned as is.
            return rc == 0 ? found : nullptr;
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

const passwd* FindUser(uid_t uid, passwd& entry, std::vector<char>& buffer) {
    // The returned passwd is `entry`, and its strings point into `buffer`, so both must outlive
    // any use of the result.
    return FindUserBy([&](char* bytes, size_t size,
                          passwd** found) { return getpwuid_r(uid, &entry, bytes, size, found); },
                      buffer);
}

const passwd* FindUser(const std::string& name, passwd& entry, std::vector<char>& buffer) {
    return FindUserBy(
        [&](char* bytes, size_t size, passwd** found) {
            return getpwnam_r(name.c_str(), &entry, bytes, size, found);
        },
        buffer);
}

bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = RetryOnEintr([&] { return write(fd, p, size); });
        // A write of 0 bytes counts as failure, so the loop cannot spin forever on a descriptor
        // that takes nothing.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int OpenOwnFile(const char* path, int flags, mode_t mode) {
    // Bits outside 0777 (setuid, setgid, sticky) are dropped from both the creation mode and the
    // narrowing below.
    mode &= 0777;
    const int fd =
        RetryOnEintr([&] { return ::open(path, flags | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode); });
    struct stat info {};
    // Narrowing only happens on a file this user owns and that has extra bits. For example, an
    // existing 0666 with `mode` 0640 has 0666 & ~0640 = 0026 extra, so it becomes 0666 & 0640 =
    // 0640.
    if (fd >= 0 && fstat(fd, &info) == 0 && info.st_uid == geteuid() &&
        (info.st_mode & 0777 & ~mode) != 0)
        fchmod(fd, info.st_mode & mode);
    return fd;
}

namespace {

// The new files of CreateReplacement are "<name>.new-<pid>-<count>" beside
// the file: the process id tells a later process whether the writer lives.
constexpr std::string_view kReplacementMark = ".new-";

}  // namespace

int CreateReplacement(const std::string& path, std::string& temporary) {
    // The atomic counter gives each call in the process its own name, even across threads. O_EXCL
    // then fails with EEXIST rather than reuse a file that is there.
    static std::atomic<unsigned> count{0};
    temporary = path + std::string(kReplacementMark) + std::to_string(getpid()) + "-" +
                std::to_string(count++);
    const int fd = RetryOnEintr([&] {
        return ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    });
    // The umask can take bits from the creation mode: 0600 under a umask of 0200 gives 0400.
    // fchmod restores 0600 exactly.
    if (fd >= 0 && fchmod(fd, 0600) != 0) {
        const int err = errno;
        close(fd);
        unlink(temporary.c_str());
        // errno is saved before close and unlink so the caller sees the fchmod failure, not one
        // from the clean-up.
        errno = err;
        return -1;
    }
    return fd;
}

namespace {

// Gives the new file open on `fd` the owner and group of the file at `path`
// that it replaces, as far as the process may: root keeps another user's
// file theirs; another process keeps at least a group it belongs to.
void TakeOwnerOf(const std::string& path, int fd) {
    struct stat old {};
    // lstat looks at the name itself, so a link or a missing file leaves the new file as the
    // process made it.
    if (lstat(path.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return;
    if (old.st_uid == geteuid() && old.st_gid == getegid()) return;
    // Setting another user as owner needs privilege. Without it, only the group is tried next,
    // which succeeds for a group the process belongs to.
    if (fchown(fd, old.st_uid, old.st_gid) == 0) return;
    if (fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) return;  // the new file stays ours
}

}  // namespace

bool ReplaceWholeFile(const std::string& path, std::string_view bytes, mode_t mode) {
    std::string temporary;
    ScopedFd fd(CreateReplacement(path, temporary));
    if (!fd) return false;
    TakeOwnerOf(path, fd.Get());
    // On the disk before the rename: after a crash of the machine the name
    // holds the old file or the new one, never one the rename got first.
    bool ok = fchmod(fd.Get(), mode & 07777) == 0 &&
              WriteAll(fd.Get(), bytes.data(), bytes.size()) && fsync(fd.Get()) == 0;
    // The errno of whichever step failed is kept before later calls can change it.
    int err = errno;
    // Release hands the descriptor to close so ScopedFd does not close it again. A close failure
    // can report a write-back error, so it counts as a failure.
    if (ok && RetryOnEintr([&] { return close(fd.Release()); }) != 0) {
        ok = false;
        err = errno;
    }
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        // Removing the new file on any failure leaves the old one as the only copy. ScopedFd
        // closes a descriptor still held when the function returns.
        unlink(temporary.c_str());
        errno = err;
    }
    return ok;
}

void RemoveUnfinishedReplacements(const std::string& path) {
    const std::filesystem::path file(path);
    const std::string prefix = file.filename().string() + std::string(kReplacementMark);
    // A bare file name has no parent, so the current directory is searched.
    const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
    std::error_code error;
    // The error_code overload makes an unreadable folder give an empty loop instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        // strtol stops at the "-" before the count. A name it cannot parse gives 0, which the
        // `writer > 0` test skips.
        const long writer = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        // Only ESRCH, meaning no such process, removes the file. EPERM means the process lives
        // under another user, so its file is kept, as are this process's own files.
        if (writer > 0 && kill(static_cast<pid_t>(writer), 0) != 0 && errno == ESRCH)
            std::filesystem::remove(entry.path(), error);
    }
}

bool MayRaisePriorityToNormal() {
    if (geteuid() == 0) return true;
    rlimit limit{};
    return getrlimit(RLIMIT_NICE, &limit) == 0 &&
           (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 20);
}

uint64_t RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    rlim_t target = limit.rlim_max;
    if (target == RLIM_INFINITY) {
        // The kernel takes no more than fs.nr_open (1,048,576 by default).
        target = 1 << 20;
        // The "e" mode opens the file close-on-exec. Without the file, or on a bad read, the 1<<20
        // default stays.
        if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
            unsigned long long most = 0;
            if (std::fscanf(f, "%llu", &most) == 1 && most > 0) target = most;
            std::fclose(f);
        }
    }
    // An unlimited soft limit is left as it is, and a failed setrlimit keeps the old soft value as
    // the answer.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
        const rlimit raised{target, limit.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit.rlim_cur = target;
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace platform
