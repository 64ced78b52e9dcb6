// The plain peer the benchmarks measure against: a connected pair of TCP
// sockets on 127.0.0.1, and whole-block reads and writes on them.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/support/Sockets.h"

namespace tavro::bench {

// Turns Nagle's delay off on a TCP socket.
inline void NoDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Two ends of one TCP connection on 127.0.0.1, Nagle's delay off on both;
// both close with the object. ok() is false when any step failed.
class SocketPair {
public:
    SocketPair() {
        int port = 0;
        const int listener = testing::ListenLoopback(port, 1);
        if (listener < 0) return;
        client_ = testing::ConnectLoopback(port);
        if (client_ >= 0) server_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        for (int fd : {client_, server_})
            if (fd >= 0) NoDelay(fd);
    }
    ~SocketPair() {
        for (int fd : {client_, server_})
            if (fd >= 0) ::close(fd);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    bool ok() const { return client_ >= 0 && server_ >= 0; }
    int client() const { return client_; }
    int server() const { return server_; }

private:
    int client_ = -1;
    int server_ = -1;
};

// Reads exactly `n` bytes; false at the end of the stream or on an error.
inline bool ReadAll(int fd, char* p, int n) {
    for (int got = 0; got < n;) {
        const ssize_t r = ::recv(fd, p + got, static_cast<size_t>(n - got), 0);
        if (r <= 0) return false;
        got += static_cast<int>(r);
    }
    return true;
}

// Writes all `n` bytes; false when the connection fails.
inline bool WriteAll(int fd, const char* p, int n) {
    for (int put = 0; put < n;) {
        const ssize_t w = ::send(fd, p + put, static_cast<size_t>(n - put), MSG_NOSIGNAL);
        if (w <= 0) return false;
        put += static_cast<int>(w);
    }
    return true;
}

// Passes what arrives at `from` on to `to`, spliced through a pipe, until
// either side ends; then shuts both, so that the end travels on.
inline void SplicePass(int from, int to) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) == 0) {
        (void)::fcntl(pipe[1], F_SETPIPE_SZ, 1 << 20);
        ssize_t held = 0;
        while ((held = ::splice(from, nullptr, pipe[1], nullptr, 1 << 20, SPLICE_F_MOVE)) > 0) {
            ssize_t put = 0;
            while (held > 0 && (put = ::splice(pipe[0], nullptr, to, nullptr,
                                               static_cast<size_t>(held), SPLICE_F_MOVE)) > 0)
                held -= put;
            if (held > 0) break;  // the far side failed
        }
        ::close(pipe[0]);
        ::close(pipe[1]);
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
}

}  // namespace tavro::bench
