// One socket descriptor of a byte-stream endpoint, closable from another thread.
#include "platform/net/NetDescriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace platform {

namespace {

// The pipe a splice passes its bytes through: large enough that a burst of
// the sender goes on in few calls. Its pages are the sockets' own (nothing
// is copied into it). It is closed when the splice ends, or kept by the
// splice's hold.
constexpr int kSplicePipeSize = 1 << 20;

// Makes a pipe for splices into fds; false when none can be had.
// The timeout of a poll that waits until `deadline`, set `timeoutMs` from
// its start: -1 (no bound) for a negative timeout, else the milliseconds
// left, rounded up and never below 0.
int PollTimeout(std::chrono::steady_clock::time_point deadline, int timeoutMs) {
    if (timeoutMs < 0) return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
}

bool OpenSplicePipe(int (&fds)[2]) {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        fds[0] = fds[1] = -1;
        return false;
    }
    // A larger pipe is a wish: the default one works too, in more calls.
    (void)::fcntl(fds[1], F_SETPIPE_SZ, kSplicePipeSize);
    return true;
}

void CloseSplicePipe(int (&fds)[2]) {
    for (int& fd : fds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

// Both ends of a pipe made for one splice, closed with the object.
struct SplicePipe {
    int fds[2] = {-1, -1};
    SplicePipe() { (void)OpenSplicePipe(fds); }
    ~SplicePipe() { CloseSplicePipe(fds); }
    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;
};

// Keeps the SIGPIPE of a splice to a closed peer from ending the process:
// unlike send, splice cannot be asked for MSG_NOSIGNAL. The signal is held
// back on this thread while a hold lives and taken before the outermost one
// ends, unless one was pending already; the failed call reports EPIPE all
// the same. Holds nest: only the outermost changes the thread's mask.
struct SigpipeState {
    int depth = 0;
    bool held = false;
    bool wasPending = false;
    sigset_t pipe;
    sigset_t old;
};
thread_local SigpipeState t_sigpipe;

void HoldSigpipe() {
    SigpipeState& s = t_sigpipe;
    if (s.depth++ > 0) return;
    sigemptyset(&s.pipe);
    sigaddset(&s.pipe, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    s.wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    s.held = pthread_sigmask(SIG_BLOCK, &s.pipe, &s.old) == 0;
}

void ReleaseSigpipe() {
    SigpipeState& s = t_sigpipe;
    if (--s.depth > 0 || !s.held) return;
    s.held = false;
    const int saved = errno;
    sigset_t pending;
    sigemptyset(&pending);
    if (!s.wasPending && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        const timespec none{};
        while (sigtimedwait(&s.pipe, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &s.old, nullptr);
    errno = saved;
}

class SigpipeHeld {
public:
    SigpipeHeld() { HoldSigpipe(); }
    ~SigpipeHeld() { ReleaseSigpipe(); }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;
};

}  // namespace

NetDescriptor::NetDescriptor() = default;

int NetDescriptor::WakeFd() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Made by the first wait that needs it: most connections' reads and
    // writes block in the call itself, which a Close ends by a shutdown.
    if (wakeFd_ < 0) {
        const int saved = errno;
        const bool closing = (state_.load() & kClosing) != 0;
        wakeFd_ = eventfd(closing ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
        errno = saved;
    }
    return wakeFd_;
}

NetDescriptor::~NetDescriptor() {
    Close();
    std::lock_guard<std::mutex> lock(mutex_);
    // The owner destroys the endpoint only once no step runs any more.
    if (deferredFd_ >= 0) ::close(deferredFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

int NetDescriptor::Fd() const { return fd_.load(); }

bool NetDescriptor::Closing() const { return (state_.load() & kClosing) != 0; }

void NetDescriptor::CloseDeferredIfUnused() {
    if (deferredFd_ < 0 || UsersOf(state_.load()) != 0) return;
    ::close(deferredFd_);
    deferredFd_ = -1;
    deferred_.store(false);
}

bool NetDescriptor::Adopt(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.load() & kClosing) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    const int old = fd_.exchange(fd);
    if (old < 0 || old == fd) return true;
    if (UsersOf(state_.load()) > 0 && deferredFd_ < 0) {
        deferredFd_ = old;
        deferred_.store(true);
        // The last step may have ended before it could see the deferral.
        CloseDeferredIfUnused();
    } else {
        ::close(old);
    }
    return true;
}

void NetDescriptor::EndRaceLocked() {
    const int saved = errno;
    for (size_t i = 0; i < raceCount_; ++i)
        if (raceFds_[i] >= 0) ::shutdown(raceFds_[i], SHUT_RDWR);
    errno = saved;
}

int NetDescriptor::Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_.load() < 0 || splices_ > 0) return -1;
    // Only while no step uses it, and closing in the same change: a step
    // that starts after it finds the descriptor closed.
    uint64_t idle = 0;
    if (!state_.compare_exchange_strong(idle, kClosing)) return -1;
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    }
    EndRaceLocked();
    return fd_.exchange(-1);
}

void NetDescriptor::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t before = state_.fetch_or(kClosing);
    if (!(before & kClosing) && wakeFd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    }
    if (!(before & kClosing)) EndRaceLocked();
    const int fd = fd_.exchange(-1);
    if (fd < 0) return;
    // A step that started after the flag was set finds no descriptor.
    if (UsersOf(before) == 0) {
        ::close(fd);
    } else if (deferredFd_ < 0) {
        // A step may wait in a blocking call on the socket: shutting it down
        // ends that wait (the descriptor itself closes with the last step).
        ::shutdown(fd, SHUT_RDWR);
        deferredFd_ = fd;
        deferred_.store(true);
        CloseDeferredIfUnused();
    } else {
        ::close(fd);  // not the one in use: only one descriptor is ever in use
    }
}

void NetDescriptor::Abort() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int fd = fd_.load();
        if (fd >= 0 && !(state_.load() & kClosing)) {
            const int saved = errno;
            const linger drop{1, 0};
            // Not a socket (a pipe, a device): there is nothing to drop.
            (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
            errno = saved;
        }
    }
    Close();
}

// A step counts itself, then reads the descriptor, without the lock: the
// close that sets kClosing sees the count in the same change.
NetDescriptor::Use::Use(NetDescriptor& d) : fd(-1), owner_(d) {
    if (!(owner_.state_.fetch_add(1) & kClosing)) fd = owner_.fd_.load();
}

NetDescriptor::Use::~Use() {
    // The last step closes a deferred descriptor; the deferring close looks
    // at the count after it set deferred_, so one of the two does.
    if (UsersOf(owner_.state_.fetch_sub(1)) == 1 && owner_.deferred_.load()) {
        std::lock_guard<std::mutex> lock(owner_.mutex_);
        owner_.CloseDeferredIfUnused();
    }
}

long NetDescriptor::Wait(int fd, short events, int timeoutMs) {
    const int wake = WakeFd();
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int wait = PollTimeout(deadline, timeoutMs);
        const int n = ::poll(fds, wake >= 0 ? 2 : 1, wait);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return kIoFailed;
        if (n == 0) {
            errno = ETIMEDOUT;
            return kIoFailed;
        }
        if (fds[1].revents != 0) return kIoClosed;
        if (fds[0].revents & POLLNVAL) {
            errno = EBADF;
            return kIoFailed;
        }
        // Readiness, hang-up and errors all let the call itself report.
        if (fds[0].revents != 0) return 0;
    }
}

long NetDescriptor::Accept(sockaddr* address, socklen_t* length) {
    Use use(*this);
    if (use.fd < 0) return Closing() ? kIoClosed : (errno = EBADF, kIoFailed);
    for (;;) {
        const long waited = Wait(use.fd, POLLIN);
        if (waited != 0) return waited;
        socklen_t size = length ? *length : 0;
        // The connection's descriptor blocks (a new socket takes no status
        // flag of the listener's), so that a program that inherits it can use
        // it plainly; its own steps wait with poll where they must.
        const int fd = ::accept4(use.fd, address, length ? &size : nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            if (shortage_.exchange(false))
                std::fprintf(stderr, "NetDescriptor::Accept: accepting again\n");
            if (length) *length = size;
            return fd;
        }
        // Another waiter took the connection, or it went away before accept.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            continue;
        if (!OutOfResources(errno)) return kIoFailed;
        // Out of descriptors or memory: the pending connection stays queued
        // and the listener stays readable, so trying again at once would
        // spin. Wait a little (a Close still ends the wait at once) while
        // the connections already open go on and give some back.
        if (!shortage_.exchange(true)) {
            std::fprintf(stderr, "NetDescriptor::Accept: accept: %s; retrying every %d ms\n",
                         std::strerror(errno), kShortageRetryMs);
        }
        if (Pause(kShortageRetryMs) != 0) return kIoClosed;
    }
}

bool NetDescriptor::OutOfResources(int err) {
    return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS;
}

long NetDescriptor::Pause(int ms) {
    pollfd wake{WakeFd(), POLLIN, 0};
    const int n = ::poll(&wake, wake.fd >= 0 ? 1 : 0, ms);
    if (n > 0) return kIoClosed;
    return Closing() ? kIoClosed : 0;
}

long NetDescriptor::Connect(const sockaddr* address, socklen_t length, int timeoutMs) {
    Use use(*this);
    if (use.fd < 0) return Closing() ? kIoClosed : (errno = EBADF, kIoFailed);
    const int flags = ::fcntl(use.fd, F_GETFL);
    ::fcntl(use.fd, F_SETFL, flags | O_NONBLOCK);
    long result = 0;
    if (::connect(use.fd, address, length) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            result = kIoFailed;
        } else {
            result = Wait(use.fd, POLLOUT, timeoutMs);
            int err = 0;
            socklen_t size = sizeof err;
            if (result == 0 && ::getsockopt(use.fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0)
                err = errno;
            if (result == 0 && err != 0) {
                errno = err;
                result = kIoFailed;
            }
        }
    }
    const int saved = errno;
    ::fcntl(use.fd, F_SETFL, flags & ~O_NONBLOCK);
    errno = saved;
    return result;
}

namespace {

// The attempts of one connection race: the socket of each attempt under
// way (-1 for the others) and why each failed one failed. The sockets still
// in it are closed with it. Its storage is had once, without an exception:
// Ready() says whether it was. A race of a few addresses, the usual one,
// keeps its arrays in the object itself. The sockets are set and taken out
// under `guard`, the lock under which a Close of the connection shuts them
// down (Fds()).
class Race {
public:
    Race(size_t count, std::mutex& guard) : count_(count), guard_(guard) {
        if (count <= kInline) {
            fds_ = inlineFds_;
            errors_ = inlineErrors_;
            polled_ = inlinePolled_;
            attempts_ = inlineAttempts_;
        } else if (count < PTRDIFF_MAX / sizeof(pollfd)) {
            // A count whose arrays no allocation could hold is refused
            // before the new-expression, which would throw for it.
            heapFds_.reset(new (std::nothrow) int[count]);
            heapErrors_.reset(new (std::nothrow) int[count]);
            // One more: the watched socket.
            heapPolled_.reset(new (std::nothrow) pollfd[count + 1]);
            heapAttempts_.reset(new (std::nothrow) size_t[count]);
            if (!heapFds_ || !heapErrors_ || !heapPolled_ || !heapAttempts_) return;
            fds_ = heapFds_.get();
            errors_ = heapErrors_.get();
            polled_ = heapPolled_.get();
            attempts_ = heapAttempts_.get();
        }
        if (!Ready()) return;
        std::fill_n(fds_, count, -1);
        std::fill_n(errors_, count, 0);
    }
    ~Race() {
        if (!fds_) return;
        for (size_t i = 0; i < count_; ++i)
            if (fds_[i] >= 0) ::close(fds_[i]);
    }
    Race(const Race&) = delete;
    Race& operator=(const Race&) = delete;

    bool Ready() const { return fds_ != nullptr; }
    // The attempts' sockets, -1 for an attempt not under way.
    int* Fds() const { return fds_; }
    size_t UnderWay() const { return underWay_; }
    // Starts attempt i; true when it connected at once. An attempt under
    // way is in Fds() only once its connect began: a Close that shuts it
    // down then ends the connect, and one before finds it not there (the
    // race looks at the closing itself before it waits).
    bool Start(size_t i, const sockaddr* address, socklen_t length) {
        const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            errors_[i] = errno;
            return false;
        }
        if (::connect(fd, address, length) == 0) {
            std::lock_guard<std::mutex> lock(guard_);
            fds_[i] = fd;
            return true;
        }
        if (errno != EINPROGRESS && errno != EINTR) {
            errors_[i] = errno;
            ::close(fd);
            return false;
        }
        std::lock_guard<std::mutex> lock(guard_);
        fds_[i] = fd;
        ++underWay_;
        return false;
    }
    // Ends attempt i with its error.
    void Failed(size_t i, int err) {
        errors_[i] = err;
        int fd = -1;
        {
            std::lock_guard<std::mutex> lock(guard_);
            std::swap(fd, fds_[i]);
        }
        ::close(fd);
    }
    // The sockets under way for poll, then `watchFd` when there is one: the
    // entries to poll, in Polled(); Attempt(k) is the attempt of entry k.
    // The watched socket counts only its peer's end.
    size_t Poll(int watchFd) {
        size_t n = 0;
        for (size_t i = 0; i < count_; ++i)
            if (fds_[i] >= 0) {
                polled_[n] = {fds_[i], POLLOUT, 0};
                attempts_[n++] = i;
            }
        polledAttempts_ = n;
        if (watchFd >= 0) polled_[n++] = {watchFd, POLLRDHUP, 0};
        return n;
    }
    pollfd* Polled() { return polled_; }
    size_t PolledAttempts() const { return polledAttempts_; }
    size_t Attempt(size_t k) const { return attempts_[k]; }
    // Attempt i's outcome once poll saw it: 0 connected, else its error
    // (it is then out of the race).
    int Outcome(size_t i) {
        int err = 0;
        socklen_t size = sizeof err;
        if (::getsockopt(fds_[i], SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
        if (err != 0) {
            Failed(i, err);
            --underWay_;
        }
        return err;
    }
    // Takes attempt i's socket out of the race, blocking again.
    int Take(size_t i) {
        int fd = -1;
        {
            std::lock_guard<std::mutex> lock(guard_);
            std::swap(fd, fds_[i]);
        }
        // Made with O_NONBLOCK as its only status flag: clearing them all
        // clears it, with no call to read them first.
        ::fcntl(fd, F_SETFL, 0);
        return fd;
    }
    // Each attempt's end: its error, `underWayErr` for one still under way,
    // 0 for one not started.
    void Outcomes(int* out, int underWayErr) const {
        for (size_t i = 0; i < count_; ++i) out[i] = fds_[i] >= 0 ? underWayErr : errors_[i];
    }
    // The first address's error among those that failed.
    int FirstError() const {
        for (size_t i = 0; i < count_; ++i)
            if (errors_[i] != 0) return errors_[i];
        return ECONNREFUSED;
    }

private:
    static constexpr size_t kInline = 4;
    size_t count_;
    std::mutex& guard_;
    // The arrays in use: the object's own, or those on the heap; none
    // when storage could not be had.
    int* fds_ = nullptr;
    int* errors_ = nullptr;
    pollfd* polled_ = nullptr;
    size_t* attempts_ = nullptr;
    int inlineFds_[kInline];
    int inlineErrors_[kInline];
    pollfd inlinePolled_[kInline + 1];
    size_t inlineAttempts_[kInline];
    std::unique_ptr<int[]> heapFds_;
    std::unique_ptr<int[]> heapErrors_;
    std::unique_ptr<pollfd[]> heapPolled_;
    std::unique_ptr<size_t[]> heapAttempts_;
    size_t polledAttempts_ = 0;
    size_t underWay_ = 0;
};

}  // namespace

long NetDescriptor::ConnectFirst(const sockaddr* const* addresses, const socklen_t* lengths,
                                 size_t count, int timeoutMs, size_t* winner, int staggerMs,
                                 int* outcomes, int watchFd) {
    using Clock = std::chrono::steady_clock;
    if (Closing()) return kIoClosed;
    if (count == 0) return (errno = EADDRNOTAVAIL, kIoFailed);
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline =
        timeoutMs < 0 ? Clock::time_point::max() : start + std::chrono::milliseconds(timeoutMs);
    Race race(count, mutex_);
    if (!race.Ready()) return (errno = ENOMEM, kIoFailed);
    // While the race runs, a Close shuts its sockets down (EndRaceLocked):
    // that ends its poll, so that it waits on no event of the descriptor's.
    // Left before the race closes the sockets still in it.
    struct Entered {
        NetDescriptor& d;
        Entered(NetDescriptor& owner, Race& race, size_t count) : d(owner) {
            std::lock_guard<std::mutex> lock(d.mutex_);
            d.raceFds_ = race.Fds();
            d.raceCount_ = count;
        }
        ~Entered() {
            std::lock_guard<std::mutex> lock(d.mutex_);
            d.raceFds_ = nullptr;
            d.raceCount_ = 0;
        }
        Entered(const Entered&) = delete;
        Entered& operator=(const Entered&) = delete;
    } entered(*this, race, count);
    auto won = [&](size_t i) -> long {
        if (!Adopt(race.Take(i))) return kIoClosed;
        if (winner) *winner = i;
        return 0;
    };
    size_t next = 0;
    Clock::time_point nextAt = start;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            if (outcomes) race.Outcomes(outcomes, ETIMEDOUT);
            return (errno = ETIMEDOUT, kIoFailed);
        }
        // The next attempt starts when its time came or nothing else is
        // under way.
        if (next < count && (now >= nextAt || race.UnderWay() == 0)) {
            const size_t i = next++;
            nextAt = now + std::chrono::milliseconds(staggerMs);
            if (race.Start(i, addresses[i], lengths[i])) return won(i);
            continue;
        }
        if (race.UnderWay() == 0) {
            if (outcomes) race.Outcomes(outcomes, 0);
            return (errno = race.FirstError(), kIoFailed);
        }
        const Clock::time_point until = next < count ? std::min(deadline, nextAt) : deadline;
        const int waitMs = static_cast<int>(std::clamp<int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(until - now).count(), 0, INT32_MAX));
        // A Close before the attempts were in Fds() shut none of them down.
        if (Closing()) return (errno = EINTR, kIoClosed);
        const size_t polled = race.Poll(watchFd);
        pollfd* fds = race.Polled();
        const int n = ::poll(fds, polled, waitMs);
        if (Closing()) return (errno = EINTR, kIoClosed);
        if (n < 0 && errno != EINTR) return kIoFailed;
        if (n <= 0) continue;
        const size_t attempts = race.PolledAttempts();
        if (watchFd >= 0 && fds[polled - 1].revents != 0) return (errno = ECONNABORTED, kIoClosed);
        for (size_t k = 0; k < attempts; ++k) {
            if (fds[k].revents == 0) continue;
            if (race.Outcome(race.Attempt(k)) == 0) return won(race.Attempt(k));
            nextAt = Clock::now();  // a failed attempt lets the next one start at once
        }
    }
}

long NetDescriptor::Read(char* p, size_t n, bool waitFirst) {
    Use use(*this);
    if (use.fd < 0) return Closing() ? kIoClosed : (errno = EBADF, kIoFailed);
    // A blocking socket is read with one blocking call, which takes what is
    // there or waits for the bytes itself: a Close shuts the socket down,
    // which ends that wait. A descriptor made non-blocking (by a splice)
    // waits with poll. Either way no call is spent on finding that nothing
    // is there yet, so `waitFirst` asks for nothing more.
    (void)waitFirst;
    for (;;) {
        const ssize_t got = ::recv(use.fd, p, n, 0);
        if (got > 0 || (got == 0 && (n == 0 || !Closing()))) return got;
        if (got == 0) return kIoClosed;
        if (errno == EINTR) continue;
        if (Closing()) return kIoClosed;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return kIoFailed;
        const long waited = Wait(use.fd, POLLIN);
        if (waited != 0) return waited;
    }
}

long NetDescriptor::ReadReady(char* p, size_t n) {
    Use use(*this);
    if (use.fd < 0) return Closing() ? kIoClosed : (errno = EBADF, kIoFailed);
    for (;;) {
        const ssize_t got = ::recv(use.fd, p, n, MSG_DONTWAIT);
        if (got >= 0) return got;
        if (errno != EINTR) return Closing() ? kIoClosed : kIoFailed;
    }
}

long NetDescriptor::Write(const char* p, size_t n, bool more) {
    const iovec piece{const_cast<char*>(p), n};
    return WriteVector(&piece, 1, more);
}

long NetDescriptor::WriteVector(const iovec* pieces, int count, bool more) {
    Use use(*this);
    if (use.fd < 0) return Closing() ? kIoClosed : (errno = EBADF, kIoFailed);
    // MSG_NOSIGNAL: a closed peer is an error here, never a signal. A
    // blocking socket waits for room in the call itself (a Close ends that
    // wait as it ends a read's); one a splice holds non-blocking, with poll.
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = static_cast<size_t>(count);
    size_t n = 0;
    for (int i = 0; i < count; ++i) n += pieces[i].iov_len;
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    for (;;) {
        const ssize_t put = ::sendmsg(use.fd, &message, flags);
        if (put > 0 || (put == 0 && n == 0)) return put;
        if (Closing()) return kIoClosed;
        if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return kIoFailed;
        if (put < 0 && errno == EINTR) continue;
        const long waited = Wait(use.fd, POLLOUT);
        if (waited != 0) return waited;
    }
}

long NetDescriptor::WriteReady(const iovec* pieces, int count) {
    Use use(*this);
    if (use.fd < 0) return Closing() ? kIoClosed : (errno = EBADF, kIoFailed);
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
        const ssize_t put = ::sendmsg(use.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put >= 0) return put;
        if (errno == EINTR) continue;
        if (Closing()) return kIoClosed;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : kIoFailed;
    }
}

long NetDescriptor::WaitReadable(NetDescriptor& a, NetDescriptor& b, int timeoutMs) {
    // Both are in use while the poll waits: a Close of either shuts its
    // socket down, which ends the wait.
    Use useA(a);
    Use useB(b);
    if (useA.fd < 0 || useB.fd < 0) {
        if (a.Closing() || b.Closing()) return kIoClosed;
        errno = EBADF;
        return kIoFailed;
    }
    pollfd fds[2] = {{useA.fd, POLLIN, 0}, {useB.fd, POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int wait = PollTimeout(deadline, timeoutMs);
        const int n = ::poll(fds, 2, wait);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return kIoFailed;
        return (fds[0].revents != 0 ? 1 : 0) | (fds[1].revents != 0 ? 2 : 0);
    }
}

void NetDescriptor::SpliceBeginLocked(int fd) {
    if (splices_++ > 0) return;
    const int flags = ::fcntl(fd, F_GETFL);
    const bool made =
        flags >= 0 && !(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    nonBlockingFd_ = made ? fd : -1;
}

void NetDescriptor::SpliceEndLocked() {
    if (--splices_ > 0 || nonBlockingFd_ < 0) return;
    const int made = nonBlockingFd_;
    nonBlockingFd_ = -1;
    // Only the descriptor made non-blocking, while it is still held: once
    // closed its number may name another file.
    const int fd = fd_.load();
    if (fd < 0 || fd != made) return;
    const int saved = errno;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    errno = saved;
}

void NetDescriptor::SpliceBegin(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    SpliceBeginLocked(fd);
}

void NetDescriptor::SpliceEnd() {
    std::lock_guard<std::mutex> lock(mutex_);
    SpliceEndLocked();
}

NetDescriptor::Splicing::Splicing(NetDescriptor& d, int fd) : owner_(d) { owner_.SpliceBegin(fd); }

NetDescriptor::Splicing::~Splicing() { owner_.SpliceEnd(); }

bool NetDescriptor::HoldSpliceMode() {
    std::lock_guard<std::mutex> lock(mutex_);
    const int fd = fd_.load();
    if (fd < 0 || (state_.load() & kClosing)) return false;
    SpliceBeginLocked(fd);
    return true;
}

NetDescriptor::SpliceReady::SpliceReady(NetDescriptor& from, NetDescriptor& to)
    : from_(from), to_(to) {
    HoldSigpipe();
    fromHeld_ = from_.HoldSpliceMode();
    toHeld_ = to_.HoldSpliceMode();
}

NetDescriptor::SpliceReady::~SpliceReady() {
    ClosePipe();
    if (toHeld_) to_.SpliceEnd();
    if (fromHeld_) from_.SpliceEnd();
    ReleaseSigpipe();
}

bool NetDescriptor::SpliceReady::OpenPipe() { return HoldsPipe() || OpenSplicePipe(pipe_); }

void NetDescriptor::SpliceReady::ClosePipe() { CloseSplicePipe(pipe_); }

void NetDescriptor::SpliceReady::ReleasePipeWhenIdle(int idleMs) {
    if (!HoldsPipe()) return;
    Use use(from_);
    const int saved = errno;
    if (use.fd < 0 || from_.Wait(use.fd, POLLIN, idleMs) != 0) ClosePipe();
    errno = saved;
}

NetDescriptor::SpliceResult NetDescriptor::SpliceTo(NetDescriptor& to, size_t n,
                                                    SpliceReady* ready) {
    if (ready && (&ready->from_ != this || &ready->to_ != &to)) ready = nullptr;
    const SpliceResult result = SpliceThrough(to, n, ready);
    // A splice that stopped early may leave bytes in the pipe: they must
    // not reach the next record.
    if (ready && result.stop != SpliceResult::Stop::kDone) ready->ClosePipe();
    return result;
}

namespace {

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// What one splice call of a SpliceTo did.
enum class Moved {
    kSome,     // moved bytes
    kNone,     // moved none for now: nothing to read yet, or no room to write
    kStopped,  // the splice ends: the result says why
};

// Splices what is still to be taken of n bytes from the socket into the pipe.
Moved TakeIntoPipe(int socket, int pipeIn, size_t n, NetDescriptor::SpliceResult& result) {
    using Stop = NetDescriptor::SpliceResult::Stop;
    const ssize_t r = ::splice(socket, nullptr, pipeIn, nullptr, n - result.taken, kSpliceFlags);
    if (r > 0) {
        result.taken += static_cast<size_t>(r);
        return Moved::kSome;
    }
    if (r == 0) {
        result.stop = Stop::kReadEnd;
        return Moved::kStopped;
    }
    if (errno == EINVAL && result.taken == 0) {
        result.stop = Stop::kUnsupported;
        return Moved::kStopped;
    }
    if (errno != EAGAIN && errno != EINTR) {
        // EAGAIN: nothing there yet, or the pipe is full.
        result.stop = Stop::kReadFailed;
        result.err = errno;
        return Moved::kStopped;
    }
    return Moved::kNone;
}

// Splices the bytes the pipe holds into the socket.
Moved GiveFromPipe(int pipeOut, int socket, NetDescriptor::SpliceResult& result) {
    const ssize_t w =
        ::splice(pipeOut, nullptr, socket, nullptr, result.taken - result.given, kSpliceFlags);
    if (w > 0) {
        result.given += static_cast<size_t>(w);
        return Moved::kSome;
    }
    if (w == 0 || (errno != EAGAIN && errno != EINTR)) {
        result.stop = NetDescriptor::SpliceResult::Stop::kWriteFailed;
        result.err = w == 0 ? EIO : errno;
        return Moved::kStopped;
    }
    return Moved::kNone;
}

}  // namespace

NetDescriptor::SpliceResult NetDescriptor::SpliceThrough(NetDescriptor& to, size_t n,
                                                         SpliceReady* ready) {
    using Stop = SpliceResult::Stop;
    SpliceResult result;
    if (n == 0) return result;
    Use from(*this);
    Use into(to);
    if (from.fd < 0) {
        result.stop = Closing() ? Stop::kReadEnd : Stop::kReadFailed;
        result.err = EBADF;
        return result;
    }
    if (into.fd < 0) {
        result.stop = Stop::kWriteFailed;
        result.err = EBADF;
        return result;
    }
    std::optional<SplicePipe> own;
    if (!ready) own.emplace();
    if (ready ? !ready->OpenPipe() : own->fds[0] < 0) {
        result.stop = Stop::kUnsupported;
        return result;
    }
    const int(&pipe)[2] = ready ? ready->pipe_ : own->fds;
    // The sockets must not block inside the calls (a blocked splice would
    // not see Close); their other steps never block whatever the mode. They
    // block again once the last splice on them ends, as a program that
    // inherits them expects.
    const Splicing reading(*this, from.fd);
    const Splicing writing(to, into.fd);
    const SigpipeHeld quiet;
    while (result.given < n) {
        bool moved = false;
        if (result.taken < n) {
            const Moved in = TakeIntoPipe(from.fd, pipe[1], n, result);
            if (in == Moved::kStopped) return result;
            moved = in == Moved::kSome;
        }
        if (result.taken > result.given) {
            const Moved out = GiveFromPipe(pipe[0], into.fd, result);
            if (out == Moved::kStopped) {
                // A Close of the far side between the wait and the splice
                // fails the splice on the socket it shut down: that is the
                // Close's end, as one seen by the wait is.
                if (result.stop == Stop::kWriteFailed && to.Closing()) result.err = EBADF;
                return result;
            }
            moved = moved || out == Moved::kSome;
        }
        if (moved) continue;
        // Bytes in the pipe wait for the far side first (a full pipe also
        // refuses more reading); an empty pipe waits for the near side.
        if (result.taken > result.given) {
            const long waited = to.Wait(into.fd, POLLOUT);
            if (waited == 0) continue;
            result.stop = Stop::kWriteFailed;
            result.err = waited == kIoClosed ? EBADF : errno;
            return result;
        }
        const long waited = Wait(from.fd, POLLIN);
        if (waited == 0) continue;
        result.stop = waited == kIoClosed ? Stop::kReadEnd : Stop::kReadFailed;
        result.err = waited == kIoClosed ? 0 : errno;
        return result;
    }
    return result;
}

}  // namespace platform
