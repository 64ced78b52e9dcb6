// RunProgram: a program run with an argument vector, and the handle of the programs it leaves
// running.
#include "platform/ProgramRun.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/Files.h"
#include "platform/base/Posix.h"
#include "platform/kernel/KernelObject.h"

extern char** environ;

namespace platform {
namespace {

// The lowest descriptor the program's processes get the pipe on: scripts
// name their own descriptors below it (a shell takes 0 to 9 in its
// redirections), so none of them replaces the pipe by accident. Under a
// descriptor limit that low, the lowest above a shell's own is taken.
constexpr int kLifeLineFloor = 64;
constexpr int kShellDescriptors = 10;
// The most of one thread's list of children read at once.
constexpr size_t kChildListBytes = 65536;

// The read end of a pipe that nobody writes: signalled once every process
// that holds its write end has ended (the end of the pipe), and for good.
class PipeEndObject : public KernelObject {
public:
    explicit PipeEndObject(ScopedFd readEnd) : readEnd_(std::move(readEnd)) {}

    bool Waitable() const override { return true; }
    void AddPollFds(std::vector<pollfd>& fds) const override {
        fds.push_back({readEnd_.Get(), POLLIN, 0});
    }
    WaitOutcome TryAcquire() override {
        return IsSignalled() ? WaitOutcome::Acquired : WaitOutcome::NotSignalled;
    }
    // Bytes a process wrote into the pipe all the same are dropped: only
    // its end counts.
    bool IsSignalled() override {
        char bytes[256];
        for (;;) {
            const ssize_t n = read(readEnd_.Get(), bytes, sizeof bytes);
            if (n == 0) return true;
            if (n > 0) continue;
            if (errno == EINTR) continue;
            return errno != EAGAIN;
        }
    }

private:
    ScopedFd readEnd_;
};

// Spawns `argv` with the run's descriptors and `writeEnd` on a descriptor
// of its own from kLifeLineFloor up: 0 and the child's pid, or an errno.
int Spawn(const ProgramRun& run, char* const argv[], char* const envp[], int writeEnd, pid_t& pid) {
    // In the parent the copy closes on exec; the child's copy, made by
    // dup2 onto it, does not.
    ScopedFd inherited(fcntl(writeEnd, F_DUPFD_CLOEXEC, kLifeLineFloor));
    if (!inherited) inherited.Reset(fcntl(writeEnd, F_DUPFD_CLOEXEC, kShellDescriptors));
    if (!inherited) return errno;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int error = posix_spawn_file_actions_init(&actions); error != 0) return error;
    if (int error = posix_spawnattr_init(&attributes); error != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return error;
    }
    posix_spawn_file_actions_adddup2(&actions, writeEnd, inherited.Get());
    if (run.output >= 0) posix_spawn_file_actions_adddup2(&actions, run.output, STDOUT_FILENO);
    if (run.error >= 0) posix_spawn_file_actions_adddup2(&actions, run.error, STDERR_FILENO);
    // What this process ignores or blocks (a broken pipe, the console
    // signals its own threads take) is none of the program's business.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return spawned;
}

// Runs the program with `writeEnd` inherited and waits for it: its wait
// status, or -1 with errno.
int SpawnAndWait(const ProgramRun& run, int writeEnd) {
    if (run.arguments.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> words = run.arguments;
    std::vector<std::string> environment = run.environment;
    auto pointers = [](std::vector<std::string>& texts) {
        std::vector<char*> list;
        for (std::string& text : texts) list.push_back(text.data());
        list.push_back(nullptr);
        return list;
    };
    std::vector<char*> envp = pointers(environment);
    char* const* env = environment.empty() ? environ : envp.data();
    std::vector<char*> argv = pointers(words);
    pid_t pid = -1;
    int spawned = Spawn(run, argv.data(), env, writeEnd, pid);
    if (spawned == ENOEXEC) {
        // A script without its "#!" line: the shell reads the file, which
        // it is given by name, as execvp has it do.
        words.insert(words.begin(), {"/bin/sh", "--"});
        argv = pointers(words);
        spawned = Spawn(run, argv.data(), env, writeEnd, pid);
    }
    if (spawned != 0) {
        errno = spawned;
        return -1;
    }
    int status = 0;
    if (RetryOnEintr([&] { return waitpid(pid, &status, 0); }) != pid) return -1;
    return status;
}

}  // namespace

int RunProgram(const ProgramRun& run, HANDLE* leftRunning) {
    *leftRunning = nullptr;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    ScopedFd readEnd(ends[0]);
    ScopedFd writeEnd(ends[1]);
    if (fcntl(readEnd.Get(), F_SETFL, O_NONBLOCK) != 0) return -1;
    const int status = SpawnAndWait(run, writeEnd.Get());
    if (status == -1) return -1;
    // Only the program's processes hold the write end from here on.
    writeEnd.Reset();
    *leftRunning = AddHandle(std::make_shared<PipeEndObject>(std::move(readEnd)));
    return status;
}

bool AdoptLeftRunning() {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) return true;
    SetLastErrorFromErrno();
    return false;
}

DWORD ChildEnd::ExitCode() const {
    return signalled ? 128 + static_cast<DWORD>(number) : static_cast<DWORD>(number);
}

std::string ChildEnd::How() const {
    if (!signalled) return "exited with status " + std::to_string(number);
    const char* name = sigabbrev_np(number);
    return "was killed by signal " + std::to_string(number) +
           (name ? std::string(" (SIG") + name + ")" : std::string());
}

std::optional<ChildEnd> ReapChild(int pid, int waitMs) {
    if (pid <= 0) return std::nullopt;
    constexpr int kPollMs = 5;
    for (int waited = 0;; waited += kPollMs) {
        int status = 0;
        const pid_t reaped = RetryOnEintr([&] { return waitpid(pid, &status, WNOHANG); });
        if (reaped == pid) {
            if (WIFSIGNALED(status)) return ChildEnd{true, WTERMSIG(status)};
            return ChildEnd{false, WEXITSTATUS(status)};
        }
        if (reaped != 0 || waited >= waitMs) return std::nullopt;
        usleep(kPollMs * 1000);
    }
}

void ReapEndedChildren(int keep) {
    // The children of every thread of this process, as the system lists them.
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return;
    std::vector<int> children;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string list = std::string("/proc/self/task/") + entry->d_name + "/children";
        ScopedFd fd(OpenFile(list.c_str(), O_RDONLY));
        if (!fd) continue;
        // A list the system makes as it is read: read until its end.
        std::string text;
        char bytes[4096];
        for (ssize_t n;
             text.size() < kChildListBytes &&
             (n = RetryOnEintr([&] { return read(fd.Get(), bytes, sizeof bytes); })) > 0;)
            text.append(bytes, static_cast<size_t>(n));
        for (const char* at = text.c_str(); *at;) {
            char* end = nullptr;
            const long child = std::strtol(at, &end, 10);
            if (end == at) break;
            children.push_back(static_cast<int>(child));
            at = end;
        }
    }
    closedir(tasks);
    for (int child : children)
        if (child != keep) ReapChild(child);
}

}  // namespace platform
