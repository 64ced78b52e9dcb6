// WriteErrorLine: a line on standard error that never waits for whoever reads the stream.
#include "platform/base/ErrorLine.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

std::mutex g_mutex;
uint64_t g_dropped = 0;        // all told
uint64_t g_droppedUnsaid = 0;  // since the last line written
// Standard error is written where it is at the time of each line: no
// descriptor of it is kept from one line to the next, so that once the
// process's standard error goes elsewhere nothing of this one holds the old
// stream open, and its reader sees its end.

// The non-blocking descriptor of the pipe or device on standard error, or
// -1 when a pipe has no reader (a write would fail) or it cannot be
// reopened: a stream that cannot be written without waiting otherwise is
// written through one of its own, so that no other user of the stream sees
// the mode change. A terminal reopened never becomes the process's
// controlling one.
int OwnDescriptor() {
    return ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// A write to a pipe or socket whose reader has gone fails with EPIPE and
// no SIGPIPE: the signal is held back on this thread for the call and
// taken, unless one was pending before. (Pending is only ever said of a
// blocked signal: it is asked only where the thread had it blocked.)
template <typename Write>
ssize_t WithoutSignal(Write write) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t old;
    if (pthread_sigmask(SIG_BLOCK, &pipe, &old) != 0) return -1;
    sigset_t pending;
    sigemptyset(&pending);
    const bool wasPending = sigismember(&old, SIGPIPE) == 1 && sigpending(&pending) == 0 &&
                            sigismember(&pending, SIGPIPE) == 1;
    const ssize_t written = write();
    const int err = errno;
    sigemptyset(&pending);
    if (written < 0 && err == EPIPE && !wasPending && sigpending(&pending) == 0 &&
        sigismember(&pending, SIGPIPE) == 1) {
        const timespec none{};
        while (sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return written;
}

// Writes the bytes to the pipe or device on standard error without waiting
// and without changing its mode: on standard error itself where the stream
// can be told not to wait for this one write, else through a descriptor of
// its own (a terminal, whose reader stopped reading, may say it has room and
// then wait for more than it had). Without /proc, a pipe with a free page
// takes a write of at most PIPE_BUF whole.
ssize_t WriteWithoutWaiting(const char* p, size_t n) {
    iovec bytes{const_cast<char*>(p), n};
    const ssize_t direct = ::pwritev2(STDERR_FILENO, &bytes, 1, -1, RWF_NOWAIT);
    if (direct >= 0 || (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)) return direct;
    const int fd = OwnDescriptor();
    if (fd >= 0) {
        const ssize_t written = ::write(fd, p, n);
        const int err = errno;
        ::close(fd);
        errno = err;
        return written;
    }
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0 ||
        (out.revents & (POLLERR | POLLHUP)) != 0) {
        errno = EAGAIN;
        return -1;
    }
    return ::write(STDERR_FILENO, p, n);
}

// Writes the bytes to standard error, which `st` describes, without
// waiting; the count written, or -1. Only a pipe or a socket can raise
// SIGPIPE: files and devices are written without the signal's guard.
ssize_t WriteNow(const struct stat& st, const char* p, size_t n) {
    if (S_ISSOCK(st.st_mode)) return ::send(STDERR_FILENO, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    // A file takes what is written without a reader.
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return ::write(STDERR_FILENO, p, n);
    if (S_ISCHR(st.st_mode)) return WriteWithoutWaiting(p, n);
    return WithoutSignal([&] { return WriteWithoutWaiting(p, n); });
}

// The end of a line that a stream socket took only part of, and the
// stream it went to: it goes out before any other line, so that no line
// is cut or joined to the next.
char g_tail[PIPE_BUF];
size_t g_tailSize = 0;
dev_t g_tailDev = 0;
ino_t g_tailIno = 0;

// Writes what is left of the last line: true when nothing is left (or what
// was left belonged to a stream that standard error no longer is).
bool FinishTail(const struct stat& st) {
    if (g_tailSize == 0) return true;
    if (st.st_dev != g_tailDev || st.st_ino != g_tailIno) {
        g_tailSize = 0;
        return true;
    }
    const ssize_t n = WriteNow(st, g_tail, g_tailSize);
    if (n <= 0) return false;
    g_tailSize -= static_cast<size_t>(n);
    std::memmove(g_tail, g_tail + n, g_tailSize);
    return g_tailSize == 0;
}

}  // namespace

bool WriteErrorLine(std::string_view line) {
    std::lock_guard<std::mutex> hold(g_mutex);
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0 || !FinishTail(st)) {
        ++g_dropped;
        ++g_droppedUnsaid;
        return false;
    }
    // Built in place: no allocation, which could fail, under the lock.
    char text[PIPE_BUF];
    size_t size = 0;
    if (g_droppedUnsaid > 0) {
        const int n = std::snprintf(
            text, sizeof text,
            "(%llu lines before this one were dropped: standard error was not taking them)\n",
            static_cast<unsigned long long>(g_droppedUnsaid));
        size = n > 0 ? static_cast<size_t>(n) : 0;
    }
    const size_t room = sizeof text - 1 - size;
    const size_t take = std::min(line.size(), room);
    std::memcpy(text + size, line.data(), take);
    size += take;
    text[size++] = '\n';
    const ssize_t written = WriteNow(st, text, size);
    if (written < 0) {
        ++g_dropped;
        ++g_droppedUnsaid;
        return false;
    }
    // A stream socket may take part of it: the rest goes out first next time.
    if (static_cast<size_t>(written) < size) {
        g_tailSize = size - static_cast<size_t>(written);
        std::memcpy(g_tail, text + written, g_tailSize);
        g_tailDev = st.st_dev;
        g_tailIno = st.st_ino;
    }
    g_droppedUnsaid = 0;
    return true;
}

uint64_t ErrorLinesDropped() {
    std::lock_guard<std::mutex> hold(g_mutex);
    return g_dropped;
}

}  // namespace platform
