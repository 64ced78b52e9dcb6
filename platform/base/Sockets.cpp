// Sockets as the rest of the tree makes them: close-on-exec, a local datagram box, a loopback
// listener.
#include "platform/base/Sockets.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/Posix.h"

namespace platform {

namespace {

bool LocalAddress(const std::string& path, sockaddr_un* address) {
    // The path plus its terminating null must fit in sun_path, so a path whose length equals the
    // array size is rejected.
    if (path.size() >= sizeof address->sun_path) return false;
    *address = {};
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

bool FitsLocalAddress(const std::string& path) {
    // The address is built into a throwaway only to apply the same length test as the callers.
    sockaddr_un unused;
    return LocalAddress(path, &unused);
}

int NewLocalDatagramSocket() { return socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

int BindLocal(int fd, const std::string& path) {
    sockaddr_un address;
    if (!LocalAddress(path, &address)) {
        // bind never saw the path, so errno is set here to report why.
        errno = ENAMETOOLONG;
        return -1;
    }
    return bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int ConnectLocal(int fd, const std::string& path) {
    sockaddr_un address;
    if (!LocalAddress(path, &address)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return RetryOnEintr(
        [&] { return connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address); });
}

// The parts go out in one sendmsg, so on a datagram socket they arrive as a single message.
ssize_t SendMessage(int fd, std::span<const std::span<const char>> parts) {
    constexpr size_t kMostParts = 16;
    // The iovec array is on the stack with a fixed size of 16, so more parts are refused with
    // EINVAL.
    if (parts.size() > kMostParts) {
        errno = EINVAL;
        return -1;
    }
    iovec pieces[kMostParts];
    for (size_t i = 0; i < parts.size(); ++i) {
        // iovec has a non-const base, but sendmsg only reads from it.
        pieces[i].iov_base = const_cast<char*>(parts[i].data());
        pieces[i].iov_len = parts[i].size();
    }
    msghdr header{};
    header.msg_iov = pieces;
    header.msg_iovlen = parts.size();
    // MSG_DONTWAIT gives EAGAIN instead of blocking when the queue is full. MSG_NOSIGNAL turns a
    // broken peer into EPIPE rather than SIGPIPE.
    return sendmsg(fd, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
}

ssize_t NextMessageSize(int fd) {
    // With MSG_PEEK and MSG_TRUNC, Linux returns the full length of the next datagram without
    // removing it. This gives -1 with EAGAIN when none is queued.
    return recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
}

// On a datagram socket, a message longer than `size` is cut and the rest is lost. NextMessageSize
// first gives the size needed.
ssize_t TakeMessage(int fd, void* into, size_t size) { return recv(fd, into, size, MSG_DONTWAIT); }

void SetSendBuffer(int fd, int bytes) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

int PublishLocalListener(const std::string& path, int backlog) {
    // The temporary name is the caller's alone under its lock: one left by
    // a process that died there is replaced.
    const std::string temporary = path + ".new";
    sockaddr_un address;
    // The second call leaves `address` holding the temporary name, which is what gets bound. Both
    // names are checked so the rename target is known to fit too.
    if (!LocalAddress(path, &address) || !LocalAddress(temporary, &address)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return -1;
    // A socket file left at the temporary name would make bind fail with EADDRINUSE.
    unlink(temporary.c_str());
    if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
    // The mode is set and listen is called before the rename, so the published path only ever
    // names a listening 0600 socket. The rename replaces any old socket at `path` in one step.
    if (chmod(temporary.c_str(), 0600) != 0 || listen(fd.Get(), backlog) != 0 ||
        rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        errno = error;
        return -1;
    }
    return fd.Release();
}

int ListenLoopback(int port, int backlog) {
    ScopedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return -1;
    int on = 1;
    // SO_REUSEADDR lets a restarted listener bind a port that still has connections in TIME_WAIT.
    // A failure here is not fatal.
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the kernel choose, and BoundPort reads back which port it chose.
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd.Get(), backlog) != 0)
        return -1;
    return fd.Release();
}

int ListenLoopback6(int port, int backlog) {
    ScopedFd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return -1;
    int on = 1;
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Unlike SO_REUSEADDR, a failure of IPV6_V6ONLY fails the whole call. The option keeps this
    // socket to IPv6, so an IPv4 listener on the same port can coexist.
    if (setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) return -1;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd.Get(), backlog) != 0)
        return -1;
    return fd.Release();
}

namespace {

// The port of a socket address of either family; 0 for another family.
int PortOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

}  // namespace

int BoundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // A getsockname failure gives port 0, the same value PortOf gives for other families.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return PortOf(address);
}

int NewStreamSocket(int family) { return socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Only SOCK_CLOEXEC is passed, and Linux does not carry the listener's O_NONBLOCK over to the
// accepted socket, so the new connection blocks.
int AcceptConnection(int fd) { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }

int SendWithoutDelay(int fd) {
    int on = 1;
    // TCP_NODELAY turns off Nagle's delay so small writes go out at once.
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void SocketAddress(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                  : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    char text[INET6_ADDRSTRLEN] = "";
    if (rc == 0 && address.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
                  sizeof text);
    else if (rc == 0 && address.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
                  sizeof text);
    // `ip` stays empty when the call fails or the family is neither IPv4 nor IPv6, such as a local
    // socket.
    ip = text;
    port = rc == 0 ? PortOf(address) : 0;
}

}  // namespace platform
