// RunShellCommand: a command through the shell, and the handle of the programs it leaves running.
#include "platform/ShellCommand.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/base/Posix.h"
#include "platform/kernel/KernelObject.h"

extern char** environ;

namespace platform {
namespace {

// The lowest descriptor the command's processes get the pipe on: scripts
// name their own descriptors below it (a shell takes 0 to 9 in its
// redirections), so none of them replaces the pipe by accident. Under a
// descriptor limit that low, the lowest above a shell's own is taken.
constexpr int kLifeLineFloor = 64;
constexpr int kShellDescriptors = 10;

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

// Runs the shell with `writeEnd` on a descriptor of its own from
// kLifeLineFloor up, and waits for it: its wait status, or -1 with errno.
int SpawnShell(const std::string& command, int writeEnd) {
    // In the parent the copy closes on exec; the child's copy, made by
    // dup2 onto it, does not.
    ScopedFd inherited(fcntl(writeEnd, F_DUPFD_CLOEXEC, kLifeLineFloor));
    if (!inherited) inherited.Reset(fcntl(writeEnd, F_DUPFD_CLOEXEC, kShellDescriptors));
    if (!inherited) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    posix_spawn_file_actions_adddup2(&actions, writeEnd, inherited.Get());
    // As system(): the shell takes the interrupt and quit signals as they
    // come, whatever this process does with them.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    std::string shell = "sh", flag = "-c", text = command;
    char* argv[] = {shell.data(), flag.data(), text.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        errno = spawned;
        return -1;
    }
    int status = 0;
    if (RetryOnEintr([&] { return waitpid(pid, &status, 0); }) != pid) return -1;
    return status;
}

}  // namespace

int RunShellCommand(const std::string& command, HANDLE* leftRunning) {
    *leftRunning = nullptr;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    ScopedFd readEnd(ends[0]);
    ScopedFd writeEnd(ends[1]);
    if (fcntl(readEnd.Get(), F_SETFL, O_NONBLOCK) != 0) return -1;
    const int status = SpawnShell(command, writeEnd.Get());
    if (status == -1) return -1;
    // Only the command's processes hold the write end from here on.
    writeEnd.Reset();
    *leftRunning = AddHandle(std::make_shared<PipeEndObject>(std::move(readEnd)));
    return status;
}

}  // namespace platform
