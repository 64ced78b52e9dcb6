// Child processes of a test: bounded runs, and cleanup of every descendant.
#include "testing/support/ChildProcesses.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavro::testing {

// As subreaper, this process adopts orphaned descendants instead of init, so Children() and the
// destructor can find and reap them.
ChildGuard::ChildGuard() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

ChildGuard::~ChildGuard() {
    // Orphans are reparented to us one after another; a few rounds catch
    // the ones that appear while we kill.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each round kills the current children and waits up to 2000 ms for each one. The rounds go on
    // until no child is left or ten seconds have passed. A grandchild orphaned by a kill shows up
    // in the next round.
    for (;;) {
        std::vector<pid_t> children = Children();
        if (children.empty() || std::chrono::steady_clock::now() >= deadline) break;
        for (pid_t child : children) kill(child, SIGKILL);
        // Reaping matters because a killed child that is not reaped stays in /proc as a zombie
        // with this process as parent, and the next round would list it again.
        for (pid_t child : children) WaitChild(child, 2000);
    }
    // Without blocking, reaps whatever children have already ended, so that none stays a zombie.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Finds children by reading every process's parent id from /proc. A process that ends during the
// scan is skipped, because its stat file gives no line.
std::vector<pid_t> ChildGuard::Children() {
    std::vector<pid_t> children;
    const pid_t self = getpid();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename().string();
        // Only entries with all-digit names are processes. Entries such as "self" or "sys" are
        // passed over.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid ...": the command may hold blanks and ')'.
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        // What follows the last ')' starts at the state field, followed by the parent pid.
        std::istringstream rest(line.substr(close + 1));
        char state;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == self) children.push_back(std::stoi(name));
    }
    return children;
}

// Waits with WNOHANG and sleeps 5 ms between checks, so the wait stays bounded.
int ChildGuard::WaitChild(pid_t pid, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        // A waitpid failure other than EINTR, such as ECHILD for a pid already reaped or not a
        // child, gives -1 at once.
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

namespace {

// How many threads of process `pid` sleep in a system call that `matches`
// (its number, and its second and third arguments).
template <class Matches>
int ThreadsInCall(pid_t pid, Matches matches) {
    // With the error_code, a process that has vanished yields no tasks and a count of 0 rather
    // than an exception.
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    int threads = 0;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        // "<number> <argument 1> <argument 2> ..." while the thread is in a
        // call; "running" otherwise.
        std::ifstream in(task.path() / "syscall");
        long number = -1;
        std::string first, second, third;
        // A thread outside a call shows "running", which does not read as a number, so the thread
        // is skipped. The arguments are hexadecimal text with a "0x" prefix, which strtoul with
        // base 16 accepts.
        if (!(in >> number >> first >> second >> third)) continue;
        if (matches(number, std::strtoul(second.c_str(), nullptr, 16),
                    std::strtoul(third.c_str(), nullptr, 16)))
            ++threads;
    }
    return threads;
}

// Whether the call `number` is poll or ppoll, which take the descriptor count second.
bool IsPoll(long number) {
#ifdef SYS_poll
    // SYS_poll is defined only on some architectures, hence the guard. ppoll is always checked.
    if (number == SYS_poll) return true;
#endif
    return number == SYS_ppoll;
}

}  // namespace

bool SleepsInPoll(pid_t pid, unsigned descriptors) {
    // The second argument of poll and ppoll is the descriptor count. A thread polling 3
    // descriptors matches only when descriptors is 3.
    return ThreadsInCall(pid, [descriptors](long number, unsigned long count, unsigned long) {
               return IsPoll(number) && count == descriptors;
           }) > 0;
}

int ThreadsPollingLongerThan(pid_t pid, unsigned descriptors, int moreThanMs) {
    // The time-out arrives unsigned. Casting it to int brings back a negative value, so a poll
    // with no bound (-1) never counts as longer than a moreThanMs of 0 or more.
    return ThreadsInCall(pid, [&](long number, unsigned long count, unsigned long timeout) {
        if (!IsPoll(number) || count != descriptors) return false;
#ifdef SYS_poll
        // poll's time-out is an int, -1 for none.
        if (number == SYS_poll) return static_cast<int>(timeout) > moreThanMs;
#endif
        (void)timeout;
        return true;
    });
}

bool SleepsOnFutexes(pid_t pid, unsigned words) {
    // futex_waitv takes the word count second.
    return ThreadsInCall(pid, [words](long number, unsigned long count, unsigned long) {
               // SYS_futex_waitv takes its array of waiters first and the word count second.
               return number == SYS_futex_waitv && count == words;
           }) > 0;
}

namespace {

// Runs `argv` with `input` on its standard input; standard error goes to
// `err` when `separate`, else into `out` with standard output.
ChildStreams Run(const std::vector<std::string>& argv, const std::string& input, int timeoutMs,
                 bool separate, const std::function<bool()>& prepare = nullptr) {
    // exitStatus starts at -1 with empty texts, and the result is returned in that state on any
    // setup failure.
    ChildStreams result;
    // err stays {-1, -1} unless separate. poll ignores its negative descriptor, and the closes
    // below skip it.
    int in[2], out[2], err[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0) return result;
    if (pipe2(out, O_CLOEXEC) != 0 || (separate && pipe2(err, O_CLOEXEC) != 0)) {
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        return result;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    // dup2 makes copies without close-on-exec, so only descriptors 0, 1 and 2 reach the program.
    // The O_CLOEXEC pipe ends close at the exec.
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(separate ? err[1] : out[1], 2);
        // prepare runs after the redirections, so whatever it writes to standard error lands in
        // the pipe. Its failure exits with 127, as a failed exec does.
        if (prepare && !prepare()) _exit(127);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent drops the child's ends at once, so out and err reach end of file when every
    // process holding the write ends has exited.
    close(in[0]);
    close(out[1]);
    if (separate) close(err[1]);
    if (pid < 0) {
        for (int fd : {in[1], out[0], err[0]})
            if (fd >= 0) close(fd);
        return result;
    }
    // SIGPIPE is ignored for the whole process, so a child that exits without reading its input
    // makes this write fail with EPIPE instead of ending the test.
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) {
        // Any failure of the write is ignored, because a child need not read its input.
        ssize_t ignored = write(in[1], input.data(), input.size());
        (void)ignored;
    }
    // Closing the write end gives the child end of file on its standard input.
    close(in[1]);

    // One deadline covers both the reading and the wait for exit that follows.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] = {&result.out, &result.err};
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        // The loop stops at the deadline or when both streams have ended. When separate is false,
        // the second slot is -1 from the start.
        if (left <= 0 || (streams[0].fd < 0 && streams[1].fd < 0)) break;
        int ready = poll(streams, 2, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        // A zero from poll means the deadline passed. Any other error ends the reading too.
        if (ready <= 0) break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are included so that a closed writer leads to the read below
            // returning 0 and the stream being closed.
            if (streams[i].fd < 0 || !(streams[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(streams[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                texts[i]->append(buffer, static_cast<size_t>(n));
                continue;
            }
            // End of file or a read error closes the stream, and its slot becomes -1 so that poll
            // passes it over.
            close(streams[i].fd);
            streams[i].fd = -1;
        }
    }
    for (const pollfd& stream : streams)
        if (stream.fd >= 0) close(stream.fd);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // The wait gets whatever time the reading left, and at least one WNOHANG check. Example: with
    // timeoutMs 20000 and output ending after 300 ms, the wait gets about 19700 ms.
    int status = ChildGuard::WaitChild(pid, static_cast<int>(std::max<int64_t>(left, 0)));
    if (status == -1) {
        // On time-out the child is killed and reaped. The result keeps the output read so far,
        // with exitStatus still -1.
        kill(pid, SIGKILL);
        ChildGuard::WaitChild(pid, 5000);
        return result;
    }
    // A child ended by a signal keeps exitStatus -1.
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    return result;
}

}  // namespace

ChildResult RunChild(const std::vector<std::string>& argv, const std::string& input,
                     int timeoutMs) {
    // separate is false, so standard error comes back mixed into run.out.
    ChildStreams run = Run(argv, input, timeoutMs, false);
    return {run.exitStatus, std::move(run.out)};
}

bool SurvivesExec(int fd) {
    // The shell's own test looks among the shell's descriptors.
    const std::string look = "[ -e /proc/self/fd/" + std::to_string(fd) + " ]";
    // The shell inherits the descriptor only when it lacks close-on-exec. An exit status of 0
    // means the path exists among the shell's descriptors.
    return RunChild({"/bin/sh", "-c", look}).exitStatus == 0;
}

ChildStreams RunChildStreams(const std::vector<std::string>& argv, const std::string& input,
                             int timeoutMs, const std::function<bool()>& prepare) {
    return Run(argv, input, timeoutMs, true, prepare);
}

PipedChild::PipedChild(std::vector<std::string> argv, const std::function<bool()>& prepare) {
    int in[2];
    int out[2];
    // If either pipe fails, the object stays with pid_, stdin_ and stdout_ all at -1.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    std::vector<char*> args;
    // argv is held by value, so its strings stay alive through fork, and data() gives the
    // non-const pointers that execv takes.
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only standard input and output are redirected. Standard error is inherited from the test
        // unless prepare points it elsewhere.
        if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || (prepare && !prepare())) _exit(127);
        ::execv(args[0], args.data());
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps the write end of the child's input and the read end of its output.
    stdin_ = in[1];
    stdout_ = out[0];
}

PipedChild::~PipedChild() {
    // Closing the input first gives the child end of file. The wait follows, and a kill and a
    // second wait come only when the first wait timed out.
    CloseInput();
    if (pid_ > 0 && Wait() < 0) {
        ::kill(pid_, SIGKILL);
        Wait();
    }
    if (stdout_ >= 0) ::close(stdout_);
}

void PipedChild::CloseInput() {
    // Safe to call more than once: after the first call stdin_ is -1.
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
}

// Reads one byte at a time, so that nothing past the line feed is taken from the pipe. The rest
// stays for the next call.
std::string PipedChild::ReadLine(int timeoutMs) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{stdout_, POLLIN, 0};
        // Once the deadline has passed, poll is skipped and ready counts as 0, so the partial line
        // is returned.
        const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 1) return line;
        char c;
        // End of output, a read error or a line feed ends the line. The line feed is not included.
        if (::read(stdout_, &c, 1) != 1 || c == '\n') return line;
        line += c;
    }
}

int PipedChild::Wait(int timeoutMs) {
    if (pid_ <= 0) return -1;
    const int status = ChildGuard::WaitChild(pid_, timeoutMs);
    // pid_ becomes -1 only after a successful wait, so a later Wait returns -1 instead of waiting
    // on a pid the system may have reused.
    if (status >= 0) pid_ = -1;
    return status;
}

int RunChildWithoutReader(const std::vector<std::string>& argv, int timeoutMs) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    // The read end is closed before the fork, so every write to ends[1] meets a pipe with no
    // reader.
    close(ends[0]);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Restores the default action, since Run may have set SIGPIPE to be ignored in this
        // process, and an ignored signal stays ignored across exec.
        signal(SIGPIPE, SIG_DFL);
        const int none = open("/dev/null", O_RDONLY);
        dup2(none, 0);
        dup2(ends[1], 1);
        dup2(ends[1], 2);
        execv(args[0], args.data());
        _exit(127);
    }
    close(ends[1]);
    if (pid < 0) return -1;
    const int status = ChildGuard::WaitChild(pid, timeoutMs);
    if (status == -1) {
        kill(pid, SIGKILL);
        // After the kill, the child is reaped. The status returned stays -1, from the wait that
        // timed out.
        ChildGuard::WaitChild(pid, timeoutMs);
    }
    return status;
}

}  // namespace tavro::testing
