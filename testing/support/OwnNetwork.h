// A network of the test's own: loopback addresses of both families, a private hosts file, and a
// name server that answers or one that never does.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "testing/support/TempDir.h"

namespace tavro::testing {

// Moves the calling thread (and so the threads and children it starts
// afterwards) into network and mount namespaces of its own: a loopback
// interface, up, with `addresses` added to it (IPv6 ones as /128), and the
// private `hosts` text, a resolv.conf naming one name server on 127.0.0.53
// and an nsswitch.conf of "files dns" bind-mounted over the system's files.
// With kSilent that name server is a socket that takes every query and
// answers none, so the resolver waits out its whole time-out, and keeps
// what it took for TakeQueries; with kNone nothing listens there (a query
// fails at once). Nothing is left behind:
// the namespaces end with the test's process, and the mounts with this
// object. Make it before starting any thread, once per process.
class OwnNetwork {
public:
    enum class NameServer { kNone, kSilent };

    OwnNetwork(const std::vector<std::string>& addresses, const std::string& hosts,
               NameServer nameServer = NameServer::kNone);
    ~OwnNetwork();
    OwnNetwork(const OwnNetwork&) = delete;
    OwnNetwork& operator=(const OwnNetwork&) = delete;

    // Empty when the network is ready; why not otherwise (the test then
    // skips: the machine gives no namespaces).
    const std::string& Why() const { return why_; }
    // Replaces the private hosts file's text.
    void SetHosts(const std::string& hosts);

    // A query the silent name server took: the name it asks about (its
    // labels joined by dots, as sent) and when it arrived, as the kernel
    // stamped it (so that a busy test thread does not move it).
    struct Query {
        std::string name;
        std::chrono::system_clock::time_point arrived;
    };
    // The queries taken since the last call, in the order they arrived;
    // none unless the name server is kSilent.
    std::vector<Query> TakeQueries();

private:
    // Sets the network up; why it cannot be, or "".
    std::string Make(const std::vector<std::string>& addresses, const std::string& hosts,
                     NameServer nameServer);

    TempDir dir_{"tavro-net"};
    std::vector<std::string> mounted_;
    int nameServer_ = -1;
    std::string why_;
};

// Waits until this host takes in what is sent to the IPv6 `address` (on
// `device`, for a link-local one): the kernel gives an interface the
// address at once, but adds the route that delivers it here a moment
// later, in work of its own, and a connection to the address before that
// finds the network unreachable. False when the route did not come within
// the tests' wait for what should happen.
bool WaitForLocalRoute(const std::string& address, const std::string& device = "");

// A listener whose queue is full, so that a connection to its address and
// port is never answered (the kernel drops the SYN): a "dark" address that
// neither refuses nor accepts. An empty Why() when it stands.
class SilentListener {
public:
    // `host` a numeric address of either family; `port` 0 for any.
    SilentListener(const std::string& host, int port);
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int Port() const { return port_; }
    const std::string& Why() const { return why_; }

private:
    // Waits (a bound against a hang) until a filler's connection is made.
    bool QueueFilled() const;

    int listener_ = -1;
    std::vector<int> fillers_;
    int port_ = 0;
    std::string why_;
};

}  // namespace tavro::testing
