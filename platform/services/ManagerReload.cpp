// The manager's reload: the installed build executed in place, and the hand-over it takes.
#include "platform/services/ManagerReload.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/PlatformState.h"

namespace platform::services {
namespace {

// The bytes of a small file of /proc; empty when it cannot be read.
std::string ReadProcFile(const char* path) {
    std::string bytes;
    // Files under /proc report a size of zero, so the loop reads chunks until read returns 0 (end)
    // or less (error); an error midway keeps the bytes already read.
    ScopedFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return bytes;
    char chunk[4096];
    for (ssize_t n; (n = RetryOnEintr([&] { return read(fd.Get(), chunk, sizeof chunk); })) > 0;)
        bytes.append(chunk, static_cast<size_t>(n));
    return bytes;
}

// The path this process's program was started from; a file replaced since
// (an install renames the new build over the old one) is named by that
// path, which now holds the new build.
std::string ProgramPath() {
    char path[4096];
    // readlink writes no terminating NUL, so the length it returns builds the string; a size of 0
    // or less counts as unreadable.
    const ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
    if (size <= 0) return {};
    std::string text(path, static_cast<size_t>(size));
    // Once the file has been unlinked or renamed over, the kernel reports the link with this
    // suffix: "/opt/x/prog (deleted)" becomes "/opt/x/prog", the path that now holds the new
    // build.
    constexpr std::string_view kDeleted = " (deleted)";
    if (text.size() > kDeleted.size() && text.ends_with(kDeleted))
        text.resize(text.size() - kDeleted.size());
    return text;
}

// Clears FD_CLOEXEC so the descriptor survives execv, or sets it again; false when either fcntl
// call fails.
bool SetInherited(int fd, bool inherited) {
    const int flags = fcntl(fd, F_GETFD);
    return flags >= 0 &&
           fcntl(fd, F_SETFD, inherited ? flags & ~FD_CLOEXEC : flags | FD_CLOEXEC) == 0;
}

// The whole text must be the number, and 0, 1, 2 and negatives are refused: "7" parses, while "7x"
// and "2" do not.
bool ParseFd(std::string_view text, int& fd) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    return error == std::errc() && end == text.data() + text.size() && fd > 2;
}

// Whether some process holds the flock of the file `fd` exclusively, as
// /proc/locks lists it: asked without taking the lock, so that a look never
// keeps a manager from taking it.
bool HeldExclusively(int fd) {
    struct stat file {};
    if (fstat(fd, &file) != 0) return false;
    char id[64];
    // /proc/locks names a file as MAJ:MIN:INODE with a two-digit hex device; the spaces on both
    // sides stop inode 12 from matching inode 123. For device 8:1 and inode 1234 the id is "
    // 08:01:1234 ".
    std::snprintf(id, sizeof id, " %02x:%02x:%llu ", major(file.st_dev), minor(file.st_dev),
                  static_cast<unsigned long long>(file.st_ino));
    const std::string locks = ReadProcFile("/proc/locks");
    for (size_t at = 0; at < locks.size();) {
        size_t end = locks.find('\n', at);
        if (end == std::string::npos) end = locks.size();
        const std::string_view line(locks.data() + at, end - at);
        at = end + 1;
        // A waiter's line ("-> FLOCK") holds nothing.
        if (line.find("->") == std::string_view::npos &&
            line.find(" FLOCK ") != std::string_view::npos &&
            line.find(" WRITE ") != std::string_view::npos &&
            line.find(id) != std::string_view::npos)
            return true;
    }
    return false;
}

}  // namespace

std::optional<int32_t> ServingManagerPid() {
    const std::filesystem::path services = StateSubdir("services");
    if (services.empty()) return std::nullopt;
    ScopedFd fd(open((services / "manager.lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // The result is nullopt when there is no state directory, no lock file, or no process holding
    // the lock exclusively.
    if (!fd || !HeldExclusively(fd.Get())) return std::nullopt;
    char text[16] = {};
    const ssize_t size = pread(fd.Get(), text, sizeof text - 1, 0);
    int32_t pid = 0;
    const char* end = text + std::max<ssize_t>(size, 0);
    while (end > text && end[-1] == '\n') --end;
    // NoteManagerPid writes "1234\n", and after its trailing newlines are cut this yields 1234. A
    // held lock whose text does not parse yields 0, not nullopt.
    if (size <= 0 || std::from_chars(text, end, pid).ec != std::errc() || pid <= 0) return 0;
    return pid;
}

std::string ExecuteInstalledBuild(int lockFd, int listenerFd, const EndedStatuses& ended,
                                  const std::string& notifySocket) {
    const std::string program = ProgramPath();
    const std::string line = ReadProcFile("/proc/self/cmdline");
    if (program.empty() || line.empty()) return "its own program and arguments cannot be read";
    std::vector<std::string> words;
    // /proc/self/cmdline ends each word with NUL, so "prog\0manager\0-n\0" gives three words;
    // after the last NUL, at reaches the size and the loop ends.
    for (size_t at = 0; at < line.size();) {
        const size_t end = line.find('\0', at);
        words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    std::vector<char*> argv;
    // argv points into words, which must stay alive and unchanged until execv.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // Both descriptors keep their numbers across execv, so "5,6" names them in the new image, and
    // TakeHandover parses the pair back.
    const std::string handed = std::to_string(lockFd) + "," + std::to_string(listenerFd);
    std::string statuses;
    for (const auto& [pid, status] : ended) {
        // Two statuses become "1234:9,1240:256"; an empty map gives an empty value, which
        // TakeEndedStatuses reads as no statuses.
        if (!statuses.empty()) statuses += ",";
        statuses += std::to_string(pid) + ":" + std::to_string(status);
    }
    // After a failed attempt, this puts back close-on-exec and removes the variables, so the
    // running manager carries on as before.
    const auto undo = [&] {
        SetInherited(lockFd, false);
        SetInherited(listenerFd, false);
        unsetenv(kHandoverVar);
        unsetenv(kEndedVar);
        unsetenv("NOTIFY_SOCKET");
    };
    if (!SetInherited(lockFd, true) || !SetInherited(listenerFd, true) ||
        setenv(kHandoverVar, handed.c_str(), 1) != 0 ||
        setenv(kEndedVar, statuses.c_str(), 1) != 0 ||
        (!notifySocket.empty() && setenv("NOTIFY_SOCKET", notifySocket.c_str(), 1) != 0)) {
        // errno is saved before undo, whose calls may change it.
        const int error = errno;
        undo();
        return std::strerror(error);
    }
    // execv returns only on failure; on success the same process id runs the new image.
    execv(program.c_str(), argv.data());
    const int error = errno;
    undo();
    return program + ": " + std::strerror(error);
}

void NoteManagerPid(int lockFd) {
    const std::string text = std::to_string(getpid()) + "\n";
    // Truncating first stops a shorter id from keeping stale digits: "987\n" written over
    // "12345\n" would otherwise read "98745". A failed write is ignored.
    if (ftruncate(lockFd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = pwrite(lockFd, text.data(), text.size(), 0);
    }
}

bool TakeHandover(const std::string& text, ScopedFd& lock, ScopedFd& listener, std::string& why) {
    const size_t comma = text.find(',');
    int lockFd = -1;
    int listenerFd = -1;
    // Two equal numbers cannot be both a lock file and a socket, so they are refused.
    if (comma == std::string::npos || !ParseFd(std::string_view(text).substr(0, comma), lockFd) ||
        !ParseFd(std::string_view(text).substr(comma + 1), listenerFd) || lockFd == listenerFd) {
        why = std::string(kHandoverVar) + " is not LOCK_FD,LISTENER_FD";
        return false;
    }
    struct stat lockFile {};
    int listening = 0;
    int domain = 0;
    socklen_t size = sizeof listening;
    socklen_t domainSize = sizeof domain;
    // The lock is held by its open file, which this process has: taking it
    // again succeeds at once; another process's lock would not.
    if (fstat(lockFd, &lockFile) != 0 || !S_ISREG(lockFile.st_mode) ||
        flock(lockFd, LOCK_EX | LOCK_NB) != 0 ||
        getsockopt(listenerFd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening ||
        getsockopt(listenerFd, SOL_SOCKET, SO_DOMAIN, &domain, &domainSize) != 0 ||
        domain != AF_UNIX) {
        why = "the lock and socket handed over are not the manager's";
        return false;
    }
    // Ownership is taken only after every check passes; a rejected pair is left unowned.
    lock.Reset(lockFd);
    listener.Reset(listenerFd);
    // Close-on-exec is set again so that later children do not inherit the lock or the listener.
    SetInherited(lockFd, false);
    SetInherited(listenerFd, false);
    // The listener is made non-blocking; a failure of fcntl is not reported.
    fcntl(listenerFd, F_SETFL, fcntl(listenerFd, F_GETFL) | O_NONBLOCK);
    return true;
}

EndedStatuses TakeEndedStatuses(const std::string& text) {
    // A whole number that is all of `word`.
    const auto whole = [](std::string_view word, auto& number) {
        // from_chars must consume all of word, so "9x" is refused.
        const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), number);
        return error == std::errc() && end == word.data() + word.size();
    };
    EndedStatuses ended;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        const std::string_view entry(text.data() + at, end - at);
        const size_t colon = entry.find(':');
        int32_t pid = 0;
        int status = 0;
        // One malformed entry empties the whole result: "12:0,13:9" gives two statuses, but
        // "12:0,x" or ",12:0" gives none. A 1025th entry empties it too.
        if (colon == std::string_view::npos || !whole(entry.substr(0, colon), pid) ||
            !whole(entry.substr(colon + 1), status) || pid <= 0 ||
            ended.size() >= kMaxEndedStatuses)
            return {};
        // A pid listed twice keeps its last status.
        ended[pid] = status;
        at = end + 1;
    }
    return ended;
}

}  // namespace platform::services
