// The requests clients send the resident service manager: their wire form, and the connections
// whose request has not all come yet.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "platform/base/Posix.h"
#include "platform/winsvc.h"

namespace platform::services {

enum : uint32_t { kOpStart = 1, kOpControl = 2 };

// A request: this head, then the service's name and the start's encoded
// arguments, of the lengths it gives.
struct RequestHead {
    uint32_t op;
    uint32_t control;
    uint32_t nameBytes;
    uint32_t argsBytes;
};
inline constexpr uint32_t kMaxNameBytes = 256;
inline constexpr uint32_t kMaxArgsBytes = 65536;

// The manager's answer to a request.
struct Answer {
    uint32_t result;
    SERVICE_STATUS status;
};

// A request that has all come, with the connection to answer on.
struct ManagerRequest {
    ScopedFd client;
    RequestHead head{};
    std::string name;
    std::string args;
};

// The connections of clients whose request has not all come: read as their
// bytes come, on the manager's own thread, so that a client that sends
// nothing (or a flood of them) holds no worker. Each is dropped at its
// bound, and one that announces more than a request may hold at once; a
// connection beyond the most that may wait is closed at once. The manager's
// thread alone uses it.
class PendingRequests {
public:
    explicit PendingRequests(int boundMs) : boundMs_(boundMs) {}

    // Takes a new client's connection (blocking or not: it is read without
    // waiting).
    void Add(ScopedFd client);
    // Appends to `fds` one entry for each connection, in their order.
    void Watch(std::vector<pollfd>& fds) const;
    // Reads what came on the connections `fds` (their entries from `first`
    // on, as Watch appended them) shows readable; moves each request that
    // has all come to `complete`, and drops the connections past their
    // bound, closed by their client, or announcing too much.
    void Read(const std::vector<pollfd>& fds, size_t first, std::vector<ManagerRequest>& complete);
    // Milliseconds until the earliest bound (0 when one has passed); -1 when
    // no connection waits.
    int NextBoundMs() const;

    static constexpr size_t kMostWaiting = 256;

private:
    struct Waiting {
        ScopedFd client;
        std::chrono::steady_clock::time_point deadline;
        std::string bytes;
    };
    // Reads what `waiting` has sent; false when it is to be dropped.
    static bool Take(Waiting& waiting);

    int boundMs_;
    std::list<Waiting> waiting_;
};

}  // namespace platform::services
