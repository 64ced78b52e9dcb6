// Windows Sockets 2 over POSIX sockets, with network events on kernel events.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/Posix.h"
#include "platform/base/ThreadStart.h"
#include "platform/winsock2.h"

namespace {

// Counts WSAStartup calls not yet matched by WSACleanup; Started lets socket calls through only
// while it is above zero.
std::atomic<int> g_startups{0};

// Records `code` as the thread's last error and returns SOCKET_ERROR, so callers can write `return
// Fail(...)`.
int Fail(int code) {
    WSASetLastError(code);
    return SOCKET_ERROR;
}

// Reads errno at the moment of the call, so callers that make further system calls after the
// failing one save errno first and use Fail instead.
int FailFromErrno() { return Fail(platform::WsaFromErrno(errno)); }

// False (with WSANOTINITIALISED set) while no start-up is outstanding.
bool Started() {
    if (g_startups.load() > 0) return true;
    WSASetLastError(WSANOTINITIALISED);
    return false;
}

// False (with WSAENOTSOCK set) unless `s` names an open socket.
bool IsSocket(SOCKET s) {
    // fstat tells a socket from a closed descriptor or one open on a file; both of those give
    // WSAENOTSOCK.
    struct stat st;
    if (platform::SocketFd(s) >= 0 && fstat(platform::SocketFd(s), &st) == 0 &&
        S_ISSOCK(st.st_mode))
        return true;
    WSASetLastError(WSAENOTSOCK);
    return false;
}

// Start-up is checked first, so a process that never called WSAStartup gets WSANOTINITIALISED even
// for a bad socket.
bool Usable(SOCKET s) { return Started() && IsSocket(s); }

// The network-event watch of one socket chosen by WSAEventSelect: a thread
// that polls the socket for the events still enabled and sets the event.
class Selection {
public:
    // On failure `refusal_` holds the error and `wake_` stays -1, so Watching is false and the
    // destructor skips the stop and join.
    Selection(int fd, HANDLE event, int32_t mask)
        : fd_(fd), event_(event), mask_(mask), enabled_(mask) {
        wake_ = platform::NewEventFd();
        if (wake_ < 0) {
            refusal_ = static_cast<DWORD>(platform::WsaFromErrno(errno));
            return;
        }
        // The thread starts only after `wake_` exists, because Watch polls it from its first
        // round.
        if (platform::StartThread(watcher_, [this] { Watch(); }) != 0) {
            refusal_ = GetLastError();
            close(wake_);
            wake_ = -1;
        }
    }
    // `stop_` is set under the lock before the poke, so the woken watcher sees it on its next
    // round and returns; the join comes before close so the watcher never polls a closed wake
    // descriptor.
    ~Selection() {
        if (wake_ < 0) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        Poke();
        watcher_.join();
        close(wake_);
    }
    Selection(const Selection&) = delete;
    Selection& operator=(const Selection&) = delete;

    bool Watching() const { return wake_ >= 0; }
    // Why it is not watching: the error code of the descriptor or thread
    // the system did not give.
    DWORD Refusal() const { return refusal_; }

    // Lets the watcher look at the socket again (state change, re-enable).
    void Poke() { platform::WakeEventFd(wake_); }

    // Only events chosen at selection are added back, and FD_CLOSE never is, so a close is
    // reported once. With mask FD_READ|FD_CLOSE, Enable(FD_READ|FD_OOB) adds only FD_READ.
    void Enable(int32_t bits) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            enabled_ |= bits & mask_ & ~FD_CLOSE;
        }
        Poke();
    }

    // Takes the recorded events and resets `event`, as one step against the
    // watcher, so that no report falls between the two.
    int32_t Take(HANDLE event) {
        // Holding the lock across the reset means a Report that sets the event either lands before
        // the take (and is returned) or after the reset (and sets the event again).
        std::lock_guard<std::mutex> lock(mutex_);
        int32_t pending = pending_;
        pending_ = 0;
        if (event) ResetEvent(event);
        return pending;
    }

private:
    // Each round rereads whether the socket listens or is connected, since listen and connect
    // change that and then poke. A socket that is neither gets `want` 0, and the descriptor -1
    // makes poll ignore it and wait on the wake descriptor alone.
    void Watch() {
        for (;;) {
            short want = 0;
            bool listening = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_) return;
                int accepting = 0;
                socklen_t length = sizeof accepting;
                // SO_ACCEPTCONN is nonzero once listen has succeeded; a listening socket is
                // watched for FD_ACCEPT only.
                listening = getsockopt(fd_, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 &&
                            accepting;
                sockaddr_storage peer;
                socklen_t peerLength = sizeof peer;
                bool connected =
                    getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0;
                if (listening) {
                    if (enabled_ & FD_ACCEPT) want |= POLLIN;
                } else if (connected) {
                    if (enabled_ & FD_READ) want |= POLLIN;
                    if (enabled_ & FD_OOB) want |= POLLPRI;
                    if (enabled_ & FD_CLOSE) want |= POLLRDHUP;
                }
            }
            // poll waits without a time limit; only socket readiness or a poke ends the wait.
            pollfd fds[2] = {{want ? fd_ : -1, want, 0}, {wake_, POLLIN, 0}};
            // Any poll failure other than an interruption ends the thread, after which no further
            // events are reported for this socket.
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The wake counter is drained so the next poll blocks again rather than returning at
            // once.
            if (fds[1].revents) platform::DrainEventFd(wake_);
            short got = fds[0].revents;
            // Woken only by a poke: loop to recompute what to watch.
            if (!got) continue;
            int32_t bits = 0;
            if (listening) {
                if (got & POLLIN) bits |= FD_ACCEPT;
            } else {
                if (got & POLLIN) bits |= FD_READ;
                if (got & POLLPRI) bits |= FD_OOB;
                // A hang-up or an error on a connected socket counts as a close.
                if (got & (POLLRDHUP | POLLHUP | POLLERR)) bits |= FD_CLOSE;
            }
            Report(bits);
        }
    }

    // Each event is reported once and then dropped from `enabled_` until a call enables it again,
    // since poll keeps reporting a ready socket. For example, a readable socket reports FD_READ,
    // and the next round omits POLLIN until WSARecv enables FD_READ.
    void Report(int32_t bits) {
        std::lock_guard<std::mutex> lock(mutex_);
        bits &= enabled_;
        // poll returns POLLHUP and POLLERR even when they were not asked for, e.g. after FD_CLOSE
        // has already been reported; without this the loop would spin on them.
        if (!bits) {
            // The socket is ready for something not asked for; stop looking
            // at it until a call enables an event again.
            enabled_ = 0;
            return;
        }
        pending_ |= bits;
        enabled_ &= ~bits;
        SetEvent(event_);
    }

    const int fd_;
    const HANDLE event_;
    const int32_t mask_;
    // Event descriptor that wakes the watcher out of poll.
    int wake_ = -1;
    std::mutex mutex_;
    // The chosen events still being watched: starts as the mask, loses each event as it is
    // reported, and regains it through Enable.
    int32_t enabled_;
    // Events reported since the last Take; OR-ed together, so repeats merge.
    int32_t pending_ = 0;
    bool stop_ = false;
    DWORD refusal_ = 0;
    std::thread watcher_;
};

// Guards the map of watches, which is keyed by descriptor and holds at most one watch per socket.
std::mutex g_selectionsMutex;
std::map<int, std::shared_ptr<Selection>>& Selections() {
    // Allocated and never freed, so it stays usable for calls made while the process exits.
    static auto* selections = new std::map<int, std::shared_ptr<Selection>>;
    return *selections;
}

// Returns a shared reference, so the watch stays alive while the caller uses it even if another
// thread removes it from the map.
std::shared_ptr<Selection> FindSelection(int fd) {
    std::lock_guard<std::mutex> lock(g_selectionsMutex);
    auto it = Selections().find(fd);
    return it == Selections().end() ? nullptr : it->second;
}

// Ends the watch of `fd`, if any; the watcher is joined outside the lock.
void CancelSelection(int fd) {
    // `ended` holds the last reference; it is destroyed when the function returns, after the lock
    // is released, so the destructor's join does not block other callers of the map.
    std::shared_ptr<Selection> ended;
    {
        std::lock_guard<std::mutex> lock(g_selectionsMutex);
        auto it = Selections().find(fd);
        if (it == Selections().end()) return;
        ended = std::move(it->second);
        Selections().erase(it);
    }
}

void PokeSelection(int fd) {
    if (auto selection = FindSelection(fd)) selection->Poke();
}

void EnableSelection(int fd, int32_t bits) {
    if (auto selection = FindSelection(fd)) selection->Enable(bits);
}

// Copies each WSABUF into an iovec that points at the same bytes; a count of 0 gives an empty
// vector.
std::vector<iovec> Vectors(LPWSABUF buffers, DWORD count) {
    std::vector<iovec> vectors(count);
    for (DWORD i = 0; i < count; ++i) vectors[i] = {buffers[i].buf, buffers[i].len};
    return vectors;
}

}  // namespace

namespace platform {

// Several errno values share one code, and anything unlisted becomes WSAEINVAL. EINPROGRESS maps
// to WSAEWOULDBLOCK, so a non-blocking connect reports would-block.
int WsaFromErrno(int err) {
    switch (err) {
        case 0: return 0;
        case EINTR: return WSAEINTR;
        case EBADF: return WSAEBADF;
        case EACCES:
        case EPERM: return WSAEACCES;
        case EFAULT: return WSAEFAULT;
        case EINVAL: return WSAEINVAL;
        case EMFILE:
        case ENFILE: return WSAEMFILE;
        case EAGAIN:
        case EINPROGRESS: return WSAEWOULDBLOCK;
        case EALREADY: return WSAEALREADY;
        case ENOTSOCK: return WSAENOTSOCK;
        case EDESTADDRREQ: return WSAEDESTADDRREQ;
        case EMSGSIZE: return WSAEMSGSIZE;
        case EPROTOTYPE: return WSAEPROTOTYPE;
        case ENOPROTOOPT: return WSAENOPROTOOPT;
        case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
        case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
        case EOPNOTSUPP: return WSAEOPNOTSUPP;
        case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
        case EADDRINUSE: return WSAEADDRINUSE;
        case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
        case ENETDOWN: return WSAENETDOWN;
        case ENETUNREACH: return WSAENETUNREACH;
        case ENETRESET: return WSAENETRESET;
        case ECONNABORTED: return WSAECONNABORTED;
        case ECONNRESET:
        case EPIPE: return WSAECONNRESET;
        case ENOBUFS:
        case ENOMEM: return WSAENOBUFS;
        case EISCONN: return WSAEISCONN;
        case ENOTCONN: return WSAENOTCONN;
        case ESHUTDOWN: return WSAESHUTDOWN;
        case ETIMEDOUT: return WSAETIMEDOUT;
        case ECONNREFUSED: return WSAECONNREFUSED;
        case EHOSTUNREACH: return WSAEHOSTUNREACH;
        default: return WSAEINVAL;
    }
}

}  // namespace platform

// Failures are returned as the code itself and leave the last error alone. The major version is
// the low byte: a request for 3.0 gets 2.2, one for 1.1 keeps 1.1, and any request with major 0 is
// refused.
int WSAStartup(WORD versionRequested, LPWSADATA data) {
    if (!data) return WSAEFAULT;
    BYTE major = LOBYTE(versionRequested);
    BYTE minor = HIBYTE(versionRequested);
    if (major == 0) return WSAVERNOTSUPPORTED;
    bool aboveHighest = major > 2 || (major == 2 && minor > 2);
    data->wVersion = aboveHighest ? MAKEWORD(2, 2) : versionRequested;
    data->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(data->szDescription, "Tavro sockets over POSIX");
    std::strcpy(data->szSystemStatus, "Running");
    // Each successful start-up is counted and needs its own WSACleanup.
    ++g_startups;
    return 0;
}

// Subtracts one only while the count is positive; a failed exchange reloads `count`, so cleanups
// on several threads never push it below zero.
int WSACleanup() {
    int count = g_startups.load();
    while (count > 0 && !g_startups.compare_exchange_weak(count, count - 1)) {
    }
    if (count <= 0) return Fail(WSANOTINITIALISED);
    return 0;
}

int WSAGetLastError() { return static_cast<int>(GetLastError()); }

void WSASetLastError(int code) { SetLastError(static_cast<DWORD>(code)); }

SOCKET WSASocketA(int family, int type, int protocol, LPWSAPROTOCOL_INFOA info, GROUP /*group*/,
                  DWORD /*flags*/) {
    // Protocol info is refused, and SOCK_CLOEXEC keeps the socket out of programs started with
    // exec.
    if (!Started()) return INVALID_SOCKET;
    if (info) {
        Fail(WSAEINVAL);
        return INVALID_SOCKET;
    }
    int fd = socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        FailFromErrno();
        return INVALID_SOCKET;
    }
    return SOCKET(fd);
}

// The watch ends before close, so the watcher never polls a descriptor number that another open
// could reuse.
int closesocket(SOCKET s) {
    if (!Usable(s)) return SOCKET_ERROR;
    CancelSelection(platform::SocketFd(s));
    if (close(platform::SocketFd(s)) != 0) return FailFromErrno();
    return 0;
}

int shutdown(SOCKET s, int how) {
    if (!Usable(s)) return SOCKET_ERROR;
    // Accepts only SD_RECEIVE through SD_BOTH, which are passed to the system call unchanged.
    if (how < SD_RECEIVE || how > SD_BOTH) return Fail(WSAEINVAL);
    if (::shutdown(platform::SocketFd(s), how) != 0) return FailFromErrno();
    return 0;
}

int bind(SOCKET s, const sockaddr* name, int nameLength) {
    if (!Usable(s)) return SOCKET_ERROR;
    if (!name || nameLength <= 0) return Fail(WSAEFAULT);
    if (::bind(platform::SocketFd(s), name, static_cast<socklen_t>(nameLength)) != 0)
        return FailFromErrno();
    return 0;
}

int listen(SOCKET s, int backlog) {
    if (!Usable(s)) return SOCKET_ERROR;
    if (::listen(platform::SocketFd(s), backlog) != 0) return FailFromErrno();
    // Poked so the watcher sees SO_ACCEPTCONN and switches to FD_ACCEPT.
    PokeSelection(platform::SocketFd(s));
    return 0;
}

int setsockopt(SOCKET s, int level, int option, const char* value, int valueLength) {
    if (!Usable(s)) return SOCKET_ERROR;
    if (!value || valueLength < 0) return Fail(WSAEFAULT);
    if (::setsockopt(platform::SocketFd(s), level, option, value,
                     static_cast<socklen_t>(valueLength)) != 0)
        return FailFromErrno();
    return 0;
}

int getpeername(SOCKET s, sockaddr* name, int* nameLength) {
    if (!Usable(s)) return SOCKET_ERROR;
    if (!name || !nameLength || *nameLength < 0) return Fail(WSAEFAULT);
    socklen_t length = static_cast<socklen_t>(*nameLength);
    if (::getpeername(platform::SocketFd(s), name, &length) != 0) return FailFromErrno();
    *nameLength = static_cast<int>(length);
    return 0;
}

int WSAConnect(SOCKET s, const sockaddr* name, int nameLength, LPWSABUF callerData,
               LPWSABUF calleeData, LPQOS socketQos, LPQOS groupQos) {
    if (!Usable(s)) return SOCKET_ERROR;
    if (!name || nameLength <= 0) return Fail(WSAEFAULT);
    // Connect data and quality of service are refused; `calleeData` is set to length 0 because no
    // data is returned.
    if ((callerData && callerData->len) || socketQos || groupQos) return Fail(WSAEOPNOTSUPP);
    if (calleeData) calleeData->len = 0;
    if (connect(platform::SocketFd(s), name, static_cast<socklen_t>(nameLength)) != 0) {
        // errno is saved before the poke, which makes calls of its own; both outcomes poke so the
        // watcher rereads whether the socket is connected.
        int err = errno;
        PokeSelection(platform::SocketFd(s));
        return Fail(platform::WsaFromErrno(err));
    }
    PokeSelection(platform::SocketFd(s));
    return 0;
}

SOCKET WSAAccept(SOCKET s, sockaddr* address, int* addressLength, LPCONDITIONPROC condition,
                 DWORD_PTR /*callbackData*/) {
    if (!Usable(s)) return INVALID_SOCKET;
    if (condition) {
        Fail(WSAEOPNOTSUPP);
        return INVALID_SOCKET;
    }
    if (address && (!addressLength || *addressLength < 0)) {
        Fail(WSAEFAULT);
        return INVALID_SOCKET;
    }
    int listener = platform::SocketFd(s);
    // The accepted socket copies the listener's blocking mode.
    const int nonBlocking = (fcntl(listener, F_GETFL) & O_NONBLOCK) ? SOCK_NONBLOCK : 0;
    socklen_t length = addressLength ? static_cast<socklen_t>(*addressLength) : 0;
    int fd = accept4(listener, address, address ? &length : nullptr, SOCK_CLOEXEC | nonBlocking);
    int err = errno;
    // FD_ACCEPT is enabled again after every attempt, whether it succeeded or failed, so the next
    // pending connection is reported.
    EnableSelection(listener, FD_ACCEPT);
    if (fd < 0) {
        Fail(platform::WsaFromErrno(err));
        return INVALID_SOCKET;
    }
    if (address) *addressLength = static_cast<int>(length);
    return SOCKET(fd);
}

int WSASend(SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD bytesSent, DWORD flags,
            LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion) {
    if (!Usable(s)) return SOCKET_ERROR;
    if (!buffers || !bytesSent) return Fail(WSAEFAULT);
    if (overlapped || completion) return Fail(WSAEOPNOTSUPP);
    std::vector<iovec> vectors = Vectors(buffers, bufferCount);
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = vectors.size();
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE (reported as WSAECONNRESET)
    // instead of raising SIGPIPE; interrupted sends are retried.
    ssize_t sent = platform::RetryOnEintr([&] {
        return sendmsg(platform::SocketFd(s), &message, static_cast<int>(flags) | MSG_NOSIGNAL);
    });
    if (sent < 0) return FailFromErrno();
    *bytesSent = static_cast<DWORD>(sent);
    return 0;
}

int WSARecv(SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD bytesReceived, LPDWORD flags,
            LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion) {
    if (!Usable(s)) return SOCKET_ERROR;
    if (!buffers || !bytesReceived || !flags) return Fail(WSAEFAULT);
    if (overlapped || completion) return Fail(WSAEOPNOTSUPP);
    std::vector<iovec> vectors = Vectors(buffers, bufferCount);
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = vectors.size();
    ssize_t received = platform::RetryOnEintr(
        [&] { return recvmsg(platform::SocketFd(s), &message, static_cast<int>(*flags)); });
    int err = errno;
    // Read and out-of-band events are enabled again after every receive, including one that would
    // block.
    EnableSelection(platform::SocketFd(s), FD_READ | FD_OOB);
    if (received < 0) return Fail(platform::WsaFromErrno(err));
    *bytesReceived = static_cast<DWORD>(received);
    *flags = 0;
    return 0;
}

// A manual-reset event that starts unset, so it stays set until reset.
WSAEVENT WSACreateEvent() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }

BOOL WSACloseEvent(WSAEVENT event) { return CloseHandle(event); }

BOOL WSASetEvent(WSAEVENT event) { return SetEvent(event); }

BOOL WSAResetEvent(WSAEVENT event) { return ResetEvent(event); }

int WSAEventSelect(SOCKET s, WSAEVENT event, int32_t networkEvents) {
    if (!Usable(s)) return SOCKET_ERROR;
    // Writability and the end of a connect are not watched: refused rather
    // than accepted and never reported.
    if (networkEvents & (FD_WRITE | FD_CONNECT)) return Fail(WSAEINVAL);
    int fd = platform::SocketFd(s);
    // Any earlier watch ends first; a mask of 0 stops at that and leaves no watch.
    CancelSelection(fd);
    if (!networkEvents) return 0;
    if (!event) return Fail(WSAEINVAL);
    int flags = fcntl(fd, F_GETFL);
    // The socket is made non-blocking, and nothing here clears that when the watch ends.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return FailFromErrno();
    auto selection = std::make_shared<Selection>(fd, event, networkEvents);
    // Reports the error of the descriptor or thread that could not be made.
    if (!selection->Watching()) return Fail(static_cast<int>(selection->Refusal()));
    std::lock_guard<std::mutex> lock(g_selectionsMutex);
    Selections()[fd] = std::move(selection);
    return 0;
}

int WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, LPWSANETWORKEVENTS networkEvents) {
    if (!Usable(s)) return SOCKET_ERROR;
    if (!networkEvents) return Fail(WSAEFAULT);
    // Zeroing leaves every per-event error code 0; only the event bits are filled.
    std::memset(networkEvents, 0, sizeof *networkEvents);
    if (auto selection = FindSelection(platform::SocketFd(s)))
        networkEvents->lNetworkEvents = selection->Take(event);
    else if (event)
        ResetEvent(event);
    return 0;
}

DWORD WSAWaitForMultipleEvents(DWORD count, const WSAEVENT* events, BOOL waitAll, DWORD timeout,
                               BOOL /*alertable*/) {
    // Refuses 0 events, more than WSA_MAXIMUM_WAIT_EVENTS, or no array, before passing the wait
    // on.
    if (!count || count > WSA_MAXIMUM_WAIT_EVENTS || !events) {
        WSASetLastError(WSAEINVAL);
        return WSA_WAIT_FAILED;
    }
    return WaitForMultipleObjects(count, events, waitAll, timeout);
}
