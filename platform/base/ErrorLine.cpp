// WriteErrorLine: a line on standard error that never waits for whoever reads the stream.
#include "platform/base/ErrorLine.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

namespace platform {

namespace {

std::mutex g_mutex;
uint64_t g_dropped = 0;        // all told
uint64_t g_droppedUnsaid = 0;  // since the last line written
// A pipe on standard error is written through a descriptor of its own,
// opened non-blocking, so that no other user of the pipe sees the mode
// change; it is kept for the pipe it was opened for.
int g_pipeFd = -1;
dev_t g_pipeDev = 0;
ino_t g_pipeIno = 0;

// The non-blocking descriptor of the pipe `st` describes, or -1 when the
// pipe has no reader (a write would fail) or cannot be reopened.
int PipeDescriptor(const struct stat& st) {
    if (g_pipeFd >= 0 && g_pipeDev == st.st_dev && g_pipeIno == st.st_ino) return g_pipeFd;
    if (g_pipeFd >= 0) ::close(g_pipeFd);
    g_pipeFd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    g_pipeDev = st.st_dev;
    g_pipeIno = st.st_ino;
    return g_pipeFd;
}

// write(2) to a pipe or terminal whose reader has gone fails with EPIPE
// and no SIGPIPE: the signal is held back on this thread for the call and
// taken, unless one was pending before.
ssize_t WriteWithoutSignal(int fd, const char* p, size_t n) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    const bool wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    sigset_t old;
    if (pthread_sigmask(SIG_BLOCK, &pipe, &old) != 0) return -1;
    const ssize_t written = ::write(fd, p, n);
    const int err = errno;
    sigemptyset(&pending);
    if (written < 0 && !wasPending && sigpending(&pending) == 0 &&
        sigismember(&pending, SIGPIPE) == 1) {
        const timespec none{};
        while (sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return written;
}

// Writes the bytes without waiting; the count written, or -1.
ssize_t WriteNow(const char* p, size_t n) {
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return -1;
    if (S_ISSOCK(st.st_mode)) return ::send(STDERR_FILENO, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (S_ISFIFO(st.st_mode)) {
        const int fd = PipeDescriptor(st);
        if (fd >= 0) return WriteWithoutSignal(fd, p, n);
        // Without /proc, a pipe with a free page takes a write of at most
        // PIPE_BUF whole.
    } else if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        // A file takes what is written without a reader.
        return WriteWithoutSignal(STDERR_FILENO, p, n);
    }
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0 ||
        (out.revents & (POLLERR | POLLHUP)) != 0) {
        errno = EAGAIN;
        return -1;
    }
    return WriteWithoutSignal(STDERR_FILENO, p, n);
}

}  // namespace

bool WriteErrorLine(std::string_view line) {
    std::lock_guard<std::mutex> hold(g_mutex);
    std::string text;
    if (g_droppedUnsaid > 0)
        text = "(" + std::to_string(g_droppedUnsaid) +
               " lines before this one were dropped: standard error was not taking them)\n";
    const size_t room = PIPE_BUF - 1 > text.size() ? PIPE_BUF - 1 - text.size() : 0;
    text.append(line.substr(0, room));
    text += '\n';
    const ssize_t written = WriteNow(text.data(), text.size());
    if (written < 0) {
        ++g_dropped;
        ++g_droppedUnsaid;
        return false;
    }
    // A socket may take part of it: the line is out, cut.
    g_droppedUnsaid = 0;
    return true;
}

uint64_t ErrorLinesDropped() {
    std::lock_guard<std::mutex> hold(g_mutex);
    return g_dropped;
}

}  // namespace platform
