// The requests clients send the resident service manager: their wire form, and the connections
// whose request has not all come yet.
#include "platform/services/ManagerRequests.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace platform::services {
namespace {

using Clock = std::chrono::steady_clock;

// The whole length a request with this head has; 0 for a head that
// announces more than a request may hold.
size_t RequestBytes(const RequestHead& head) {
    if (head.nameBytes > kMaxNameBytes || head.argsBytes > kMaxArgsBytes) return 0;
    return sizeof head + size_t{head.nameBytes} + head.argsBytes;
}

}  // namespace

void PendingRequests::Add(ScopedFd client) {
    // Beyond the most that may wait, or without the memory to keep it, the
    // connection is closed: its client sees it let go.
    if (waiting_.size() >= kMostWaiting) return;
    try {
        waiting_.push_back(
            {std::move(client), Clock::now() + std::chrono::milliseconds(boundMs_), std::string()});
    } catch (const std::bad_alloc&) {
    }
}

void PendingRequests::Watch(std::vector<pollfd>& fds) const {
    for (const Waiting& waiting : waiting_) fds.push_back({waiting.client.Get(), POLLIN, 0});
}

bool PendingRequests::Take(Waiting& waiting) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = RetryOnEintr(
            [&] { return recv(waiting.client.Get(), buffer, sizeof buffer, MSG_DONTWAIT); });
        if (got == 0) return false;
        if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        try {
            waiting.bytes.append(buffer, static_cast<size_t>(got));
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (waiting.bytes.size() < sizeof(RequestHead)) continue;
        RequestHead head{};
        std::memcpy(&head, waiting.bytes.data(), sizeof head);
        const size_t whole = RequestBytes(head);
        if (whole == 0) return false;
        if (waiting.bytes.size() >= whole) return true;
    }
}

void PendingRequests::Read(const std::vector<pollfd>& fds, size_t first,
                           std::vector<ManagerRequest>& complete) {
    const auto now = Clock::now();
    size_t index = first;
    for (auto it = waiting_.begin(); it != waiting_.end(); ++index) {
        const bool readable = index < fds.size() && fds[index].fd == it->client.Get() &&
                              (fds[index].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        bool keep = readable ? Take(*it) : true;
        RequestHead head{};
        if (keep && it->bytes.size() >= sizeof head) {
            std::memcpy(&head, it->bytes.data(), sizeof head);
            if (it->bytes.size() >= RequestBytes(head)) {
                try {
                    complete.push_back(
                        {std::move(it->client), head, it->bytes.substr(sizeof head, head.nameBytes),
                         it->bytes.substr(sizeof head + head.nameBytes, head.argsBytes)});
                } catch (const std::bad_alloc&) {
                }
                it = waiting_.erase(it);
                continue;
            }
        }
        if (!keep || now >= it->deadline) {
            it = waiting_.erase(it);  // its client sees the connection closed
            continue;
        }
        ++it;
    }
}

int PendingRequests::NextBoundMs() const {
    if (waiting_.empty()) return -1;
    auto earliest = waiting_.front().deadline;
    for (const Waiting& waiting : waiting_) earliest = std::min(earliest, waiting.deadline);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
}

}  // namespace platform::services
