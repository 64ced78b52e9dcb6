// The machine the code runs on: its name, its randomness, its processes and the hooks of a fork.
#include "platform/base/Host.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/base/Files.h"
#include "platform/base/Posix.h"
#include "platform/net/Resolver.h"
#include "platform/paths.h"

namespace platform {

namespace {

// The first line of a small file of /proc without its line feed; none when
// it cannot be opened or holds no line.
std::optional<std::string> FirstLine(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(OpenStream(path.c_str(), "r"), std::fclose);
    if (!file) return std::nullopt;
    std::string line;
    int c = 0;
    while ((c = std::fgetc(file.get())) != EOF && c != '\n') line += static_cast<char>(c);
    if (line.empty() && c == EOF) return std::nullopt;
    return line;
}

std::string ProcessDir(pid_t pid) { return "/proc/" + std::to_string(pid); }

}  // namespace

std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

size_t RandomBytes(void* buffer, size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = getrandom(bytes + got, size - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    return got;
}

void AtFork(void (*prepare)(), void (*parent)(), void (*child)()) {
    pthread_atfork(prepare, parent, child);
}

uid_t EffectiveUserId() { return geteuid(); }

std::vector<pid_t> ProcessIds() {
    std::vector<pid_t> ids;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) return ids;
    while (const dirent* entry = readdir(proc.get())) {
        char* end = nullptr;
        const unsigned long id = std::strtoul(entry->d_name, &end, 10);
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || *end) continue;
        ids.push_back(static_cast<pid_t>(id));
    }
    return ids;
}

std::optional<std::string> ProcessName(pid_t pid) {
    const std::string dir = ProcessDir(pid);
    if (std::optional<std::string> name = FirstLine(dir + "/comm")) return name;
    if (access(dir.c_str(), F_OK) != 0) return std::nullopt;
    return "unknown";
}

std::string ProcessProgramName(pid_t pid) {
    char target[4096];
    const std::string link = ProcessDir(pid) + "/exe";
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target) return {};
    std::string path(target, static_cast<size_t>(length));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path.substr(path.rfind(kPathSeparator) + 1);
}

bool ProcessEnded(pid_t pid) {
    // The state follows the last ')' of the line, since the name before it
    // may hold any character: Z (zombie) or X (dead).
    const std::optional<std::string> line = FirstLine(ProcessDir(pid) + "/stat");
    if (!line) return false;
    const size_t nameEnd = line->rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= line->size()) return false;
    const char state = (*line)[nameEnd + 2];
    return state == 'Z' || state == 'X';
}

int StartDetachedProgram(const std::string& path, const std::vector<std::string>& arguments,
                         int waitMs) {
    std::vector<std::string> words{path};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    // The grandchild reports a failed exec through the pipe; a successful
    // one closes it. The child between them ends at once.
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return errno;
    ScopedFd readEnd(pipeFds[0]);
    ScopedFd writeEnd(pipeFds[1]);
    const pid_t child = fork();
    if (child < 0) return errno;
    if (child == 0) {
        setsid();
        const pid_t grandchild = fork();
        if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null == STDIN_FILENO) {
            fcntl(null, F_SETFD, 0);
        } else if (null >= 0) {
            dup2(null, STDIN_FILENO);
            close(null);
        }
        // A broken pipe ends the program as it would anywhere, whatever
        // this process does with it.
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &standard, nullptr);
        // Descriptors the caller left inheritable (a listener, a client
        // connection) stay with the caller.
        constexpr unsigned kCloseRangeCloexec = 1u << 2;
        syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec);
        execv(path.c_str(), argv.data());
        int err = errno;
        [[maybe_unused]] ssize_t n = write(pipeFds[1], &err, sizeof err);
        _exit(127);
    }
    writeEnd.Reset();
    int status = 0;
    RetryOnEintr([&] { return waitpid(child, &status, 0); });
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    if (RetryOnEintr([&] { return WaitReadable(readEnd.Get(), waitMs); }) <= 0) return 0;
    int err = 0;
    const ssize_t n = RetryOnEintr([&] { return read(readEnd.Get(), &err, sizeof err); });
    return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

std::string CanonicalHostName(const std::string& name) {
    return CanonicalNameWithin(name, kCanonicalNameWaitMs);
}

bool ProcessHoldsSocket(pid_t pid, uint64_t inode) {
    if (pid <= 0) return false;
    const std::string dir = ProcessDir(pid) + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir(dir.c_str()), closedir);
    if (!fds) return false;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    while (const dirent* entry = readdir(fds.get())) {
        if (entry->d_name[0] == '.') continue;
        char target[64];
        const ssize_t length =
            readlinkat(dirfd(fds.get()), entry->d_name, target, sizeof target - 1);
        if (length <= 0) continue;
        target[length] = '\0';
        if (wanted == target) return true;
    }
    return false;
}

}  // namespace platform
