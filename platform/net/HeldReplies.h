// Connections whose last reply waits a while before it is written and they are closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/net/NetDescriptor.h"

namespace platform {

// Holds connected stream sockets, each with the last bytes it is owed, for
// a set time (up to half as long again, spread so that peers held together
// are not answered together), then writes those bytes without waiting and
// closes the socket. A peer refused and calling straight back thus waits for its
// answer without holding the thread that refused it: one thread of the
// holder's own (started by the first Hold) waits on all of them at once,
// with one descriptor for each held socket and two of its own. A peer that
// closes, resets or sends anything meanwhile (beyond what it may send, see
// Hold) is let go at once: its socket is closed, the reply dropped. A reply that does not fit in
// the socket's buffer at once is not waited for: the connection is reset. Thread-safe.
class HeldReplies {
public:
    HeldReplies() = default;
    HeldReplies(const HeldReplies&) = delete;
    HeldReplies& operator=(const HeldReplies&) = delete;
    // Ends the thread; what it still holds gets its reply at once (as far
    // as each socket takes it without waiting) and is closed.
    ~HeldReplies();

    // How long a reply taken from now waits at least (0: Hold takes none).
    void SetHold(std::chrono::milliseconds hold) { holdMs_ = hold.count() > 0 ? hold.count() : 0; }
    std::chrono::milliseconds Hold() const { return std::chrono::milliseconds(holdMs_.load()); }
    // The most sockets held at once (0: Hold takes none).
    void SetCap(size_t count) { cap_ = count; }
    size_t Cap() const { return cap_.load(); }
    // Sockets held now.
    size_t Count() const;

    // Takes the descriptor of `socket` (a connected stream socket) with
    // `reply`, to be written once the hold has passed: true when taken, and
    // `socket` is closed to its owner from then on. False, with `socket`
    // left as it was, when no hold is set, the cap is reached, the thread
    // or storage cannot be had, or the descriptor cannot be given up (see
    // NetDescriptor::Release): its owner then replies itself. Up to
    // `discard` bytes the peer sends meanwhile (a request it sent before it
    // was refused, unread) are read and dropped rather than let it go.
    bool Hold(NetDescriptor& socket, std::span<const char> reply, size_t discard = 0);

private:
    struct Entry {
        int fd = -1;
        std::string reply;
        size_t discard = 0;  // bytes of the peer's still read and dropped
    };
    // Reads and drops what the peer of `entry` sent, within its discard:
    // false when it sent more, ended or failed.
    static bool Discard(Entry& entry);
    // Starts the thread and its descriptors, under mutex_; false when any
    // cannot be had.
    bool StartLocked();
    void Run();
    // Writes the reply of `entry` without waiting and closes its socket.
    static void Answer(Entry& entry);
    // Closes the socket of a peer that went or spoke before its reply.
    static void LetGo(Entry& entry);

    std::atomic<int64_t> holdMs_{1000};
    std::atomic<size_t> cap_{0};
    mutable std::mutex mutex_;
    bool started_ = false;
    bool stopping_ = false;
    int epoll_ = -1;
    int wake_ = -1;
    uint64_t lastId_ = 0;  // 0 is the wake event's
    std::unordered_map<uint64_t, Entry> held_;
    // When each reply is due, the earliest on top: adding or taking one is
    // a logarithmic step however many peers come and go. An id no longer
    // held (its peer went) is passed over.
    using Due = std::pair<std::chrono::steady_clock::time_point, uint64_t>;
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due_;
    // When the thread wakes next without being woken.
    std::chrono::steady_clock::time_point nextWake_ = std::chrono::steady_clock::time_point::max();
    std::thread thread_;
};

}  // namespace platform
