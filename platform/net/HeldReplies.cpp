// Connections whose last reply waits a while before it is written and they are closed.
#include "platform/net/HeldReplies.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/base/Posix.h"
#include "platform/base/ThreadStart.h"

namespace platform {

namespace {

// Events taken from the kernel in one wait.
constexpr int kEventBatch = 64;

// Closes `fd` dropping whatever it has not sent, and resetting the peer.
void CloseDropping(int fd) {
    const linger drop{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
    ::close(fd);
}

}  // namespace

HeldReplies::~HeldReplies() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
        if (wake_ >= 0) WakeEventFd(wake_);
    }
    if (thread_.joinable()) thread_.join();
    // The thread answered what it held as it ended.
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
}

size_t HeldReplies::Count() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return held_.size();
}

bool HeldReplies::StartLocked() {
    if (started_) return true;
    if (epoll_ < 0) epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (wake_ < 0) wake_ = NewEventFd();
    if (epoll_ < 0 || wake_ < 0) return false;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = 0;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake) != 0 && errno != EEXIST) return false;
    if (StartThread(thread_, [this] { Run(); }) != 0) return false;
    started_ = true;
    return true;
}

bool HeldReplies::Hold(NetDescriptor& socket, std::span<const char> reply, size_t discard) {
    const int64_t holdMs = holdMs_.load();
    if (holdMs <= 0) return false;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(mutex_);
    if (stopping_ || held_.size() >= cap_.load() || !StartLocked()) return false;
    const uint64_t id = ++lastId_;
    // Spread over half a hold more, by id: peers refused together are not
    // answered, and do not call back, together.
    const auto spread =
        static_cast<int64_t>((id * 0x9E3779B97F4A7C15ull) >> 54) * (holdMs / 2) / 1024;
    const auto due = now + std::chrono::milliseconds(holdMs + spread);
    Entry* entry = nullptr;
    try {
        entry = &held_[id];
        entry->reply.assign(reply.data(), reply.size());
        entry->discard = discard;
        due_.emplace(due, id);
    } catch (const std::bad_alloc&) {
        held_.erase(id);
        return false;
    }
    const int fd = socket.Release();
    if (fd < 0) {
        held_.erase(id);  // its due time, left, is passed over
        return false;
    }
    entry->fd = fd;
    epoll_event event{};
    // Any byte, the peer's end, a reset or a failure lets the peer go.
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
        // It cannot be watched: it is answered now, as it would have been
        // without a hold.
        Answer(*entry);
        held_.erase(id);
        return true;
    }
    if (due < nextWake_) WakeEventFd(wake_);
    return true;
}

bool HeldReplies::Discard(Entry& entry) {
    char sink[4096];
    while (entry.discard > 0) {
        const ssize_t got = RetryOnEintr([&] {
            return ::recv(entry.fd, sink, std::min(sizeof sink, entry.discard), MSG_DONTWAIT);
        });
        if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        if (got == 0) return false;
        entry.discard -= static_cast<size_t>(got);
    }
    // Nothing more may come: a byte waiting now is one too many.
    char more;
    return RetryOnEintr([&] { return ::recv(entry.fd, &more, 1, MSG_DONTWAIT | MSG_PEEK); }) < 0 &&
           (errno == EAGAIN || errno == EWOULDBLOCK);
}

void HeldReplies::Answer(Entry& entry) {
    // What the peer may send is read first: a close with bytes unread
    // would reset the connection, the reply with it.
    if (entry.discard > 0) (void)Discard(entry);
    const ssize_t sent = RetryOnEintr([&] {
        return ::send(entry.fd, entry.reply.data(), entry.reply.size(),
                      MSG_DONTWAIT | MSG_NOSIGNAL);
    });
    if (sent == static_cast<ssize_t>(entry.reply.size()))
        ::close(entry.fd);
    else
        CloseDropping(entry.fd);
    entry.fd = -1;
}

void HeldReplies::LetGo(Entry& entry) {
    // Bytes the peer sent are not read: the close resets it.
    ::close(entry.fd);
    entry.fd = -1;
}

void HeldReplies::Run() {
    epoll_event events[kEventBatch];
    std::unique_lock<std::mutex> hold(mutex_);
    while (!stopping_) {
        const auto now = std::chrono::steady_clock::now();
        while (!due_.empty() && due_.top().first <= now) {
            const auto it = held_.find(due_.top().second);
            due_.pop();
            if (it == held_.end()) continue;  // its peer went before
            Answer(it->second);
            held_.erase(it);
        }
        int waitMs = -1;
        nextWake_ = std::chrono::steady_clock::time_point::max();
        if (!due_.empty()) {
            nextWake_ = due_.top().first;
            waitMs = static_cast<int>(std::clamp<int64_t>(
                std::chrono::ceil<std::chrono::milliseconds>(nextWake_ - now).count(), 0,
                INT32_MAX));
        }
        hold.unlock();
        const int n = ::epoll_wait(epoll_, events, kEventBatch, waitMs);
        hold.lock();
        for (int i = 0; i < n; ++i) {
            // A copy: the kernel's event is packed, its id not aligned.
            const uint64_t id = events[i].data.u64;
            if (id == 0) {
                DrainEventFd(wake_);
                continue;
            }
            const auto it = held_.find(id);
            if (it == held_.end()) continue;  // answered in this batch already
            const uint32_t happened = events[i].events;
            if (it->second.discard > 0 && (happened & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0 &&
                Discard(it->second))
                continue;
            LetGo(it->second);
            held_.erase(it);
        }
    }
    // The holder ends: each reply goes out now, as far as its socket takes
    // it without waiting.
    for (auto& [id, entry] : held_) Answer(entry);
    held_.clear();
    due_ = {};
}

}  // namespace platform
