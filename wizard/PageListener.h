// The page's listener: accepts connections on 127.0.0.1 (and ::1) and serves each on a thread of
// its own, within bounds that no local user can stretch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "platform/PeerSocket.h"

namespace httplib {
class Stream;
}

namespace wizard {

// What a connection may take. A connection waiting for a request is
// "unfinished" until the request's head has arrived; the request's first
// byte must arrive within `request` of the moment the connection is ready
// for it (its accept, or the end of the answer before), and the whole
// request, head and body, within `request` of its first byte, however the
// bytes trickle; else the connection is closed. Each local user
// (the owner of the peer's socket) has at most `unfinishedPerUser`
// unfinished connections: a further one closes that user's oldest, so one
// user's idle connections never take the places another user's browser
// needs. At most `connections` are open at a time; one more is closed at
// once. A request of more than `requestBytes` (head and body) closes its
// connection. An answer must be written whole within `write`, and a
// connection serves at most `requestsPerConnection` requests.
struct PageBounds {
    std::chrono::milliseconds request{2000};
    size_t requestBytes = 192 * 1024;
    std::chrono::milliseconds write{5000};
    size_t unfinishedPerUser = 6;
    size_t connections = 64;
    size_t requestsPerConnection = 100;
};

class PageListener {
public:
    // Serves one request of a connection: false when the connection is to
    // close. `closeConnection` asks that the answer close it;
    // `connectionClosed` is set when the request asked so. `headArrived`
    // is called once the request's head is in, before anything of the
    // request is applied: it takes the request, or returns false when the
    // connection was shut down before (its place given to a newer one, or
    // the listener stopping) and can give no answer; such a request is
    // dropped unapplied, so that a browser that sends it again has it
    // applied once. `pastRequestBytes` tells whether a read of the request
    // failed because the request ran past `requestBytes` (a body whose size
    // its head does not give, sent in chunks).
    using ServeRequest = std::function<bool(
        httplib::Stream& stream, bool closeConnection, bool& connectionClosed,
        const std::function<bool()>& headArrived, const std::function<bool()>& pastRequestBytes)>;

    PageListener(PageBounds bounds, ServeRequest serve);
    ~PageListener();
    PageListener(const PageListener&) = delete;
    PageListener& operator=(const PageListener&) = delete;

    // Binds 127.0.0.1:`port` (0: an ephemeral one), and [::1] at the same
    // port where it can, and starts accepting; false (with errno) when
    // 127.0.0.1's port cannot be bound or no thread can accept (EAGAIN).
    bool Start(int port);
    int Port() const { return port_; }
    // Whether the page is served on [::1] too.
    bool ListensOnIpv6() const { return listen6Fd_ >= 0; }
    // Stops accepting, closes every connection and waits for their threads.
    void Stop();

private:
    struct Connection {
        int fd;
        uint64_t id;
        bool unfinished;
        uint64_t since;       // order of the present wait, oldest first
        bool placed = false;  // `user` is known
        uid_t user = 0;
        bool closing = false;  // shut down to make room
    };
    using Connections = std::list<Connection>;

    void AcceptLoop();
    // Accepts every connection that waits on `listenFd`.
    void AcceptWaiting(int listenFd);
    bool AtCap();
    void Admit(int fd);
    // Once the unfinished connections could be more than one user's
    // places: looks up the users of those not placed yet (one pass over the
    // kernel's tables), then closes each user's oldest beyond its places.
    void PlaceUsers();
    void Serve(Connections::iterator connection);
    // False once the connection is shut down to make room, or the listener
    // stops: with `unfinished` false, the request whose head came is not to
    // be taken. Under the lock that PlaceUsers chooses under, so a request
    // is either taken (and its connection no longer chosen) or dropped.
    bool MarkUnfinished(Connections::iterator connection, bool unfinished);

    const PageBounds bounds_;
    const ServeRequest serve_;
    int listenFd_ = -1;
    int listen6Fd_ = -1;
    int wakeFd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable ended_;
    Connections connections_;
    size_t closing_ = 0;
    uint64_t order_ = 0;
    bool stopping_ = false;
};

}  // namespace wizard
