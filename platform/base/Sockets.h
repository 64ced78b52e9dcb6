// Sockets as the rest of the tree makes them: close-on-exec, a local datagram box, a loopback
// listener.
//
// A socket made here is read, written and shut down with the plain calls
// (recv, send, shutdown), which this header brings with the socket types
// (those of TCP and of local sockets too).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <span>
#include <string>

namespace platform {

// Local datagram sockets (AF_UNIX), each message whole: the boxes that
// processes of one user send each other messages through.

// Whether `path` fits the address of a local socket.
bool FitsLocalAddress(const std::string& path);
// A new local datagram socket, close-on-exec; -1 with errno set.
[[nodiscard]] int NewLocalDatagramSocket();
// Binds `fd` to the socket file `path`; -1 with errno set.
int BindLocal(int fd, const std::string& path);
// Connects `fd` to the socket file `path` (retried on EINTR); -1 with errno.
int ConnectLocal(int fd, const std::string& path);
// Sends the bytes of `parts`, one after another, as one message without
// waiting for room (EAGAIN when there is none) and without a signal for a
// peer that has gone; what sendmsg answers.
ssize_t SendMessage(int fd, std::span<const std::span<const char>> parts);
// The size of the next message waiting on `fd`, whatever room a reader
// would give it, without taking it; -1 with errno set (EAGAIN: none).
ssize_t NextMessageSize(int fd);
// Takes the next message into `into` (at most `size` bytes, the rest of a
// longer one lost) without waiting; what recv answers.
ssize_t TakeMessage(int fd, void* into, size_t size);
// Asks for a send buffer of `bytes` (the system caps it at its maximum).
void SetSendBuffer(int fd, int bytes);

// A local stream socket listening at the socket file `path`, non-blocking
// and close-on-exec, with `backlog` connections waiting at most. The file
// appears at `path` only once it is private (0600) and serving: the socket
// is bound under a temporary name beside it, made private, set listening,
// and then renamed over whatever `path` held. The caller holds a lock that
// makes it the one process publishing at `path`. -1 with errno set, and
// nothing left at either name.
[[nodiscard]] int PublishLocalListener(const std::string& path, int backlog);

// A new stream socket of `family` (AF_INET, AF_UNIX), close-on-exec and
// blocking; -1 with errno set.
[[nodiscard]] int NewStreamSocket(int family);

// TCP on the loopback interface.

// A TCP socket listening on 127.0.0.1 at `port` (0: any free one), with
// `backlog` connections waiting at most; non-blocking, close-on-exec, its
// address reusable at once after a restart. -1 with errno set.
[[nodiscard]] int ListenLoopback(int port, int backlog);
// The same on the IPv6 loopback address ::1 alone (no IPv4 beside it): -1
// with errno set, EADDRNOTAVAIL where this host has no ::1.
[[nodiscard]] int ListenLoopback6(int port, int backlog);
// The port `fd` is bound to; 0 when it cannot be told.
int BoundPort(int fd);
// Accepts the next connection of the listening `fd`, close-on-exec (a
// blocking socket); -1 with errno set (EAGAIN: none waits).
[[nodiscard]] int AcceptConnection(int fd);
// Sends what is written to the TCP socket `fd` at once, never held back to
// join the next write (TCP_NODELAY): an answer written in parts waits for
// no acknowledgement of its first part. -1 with errno set.
int SendWithoutDelay(int fd);
// The numeric address (IPv4 or IPv6) and port of `fd`'s own end, or of its
// peer's; an empty address and port 0 when it cannot be told.
void SocketAddress(int fd, bool peer, std::string& ip, int& port);

}  // namespace platform
