// Tests of the held replies: written after the hold, peers that go or speak let go at once, the
// cap.
#include "platform/net/HeldReplies.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "platform/base/ThreadStart.h"
#include "platform/net/NetDescriptor.h"
#include "testing/support/Wait.h"

namespace {

using namespace std::chrono_literals;
using platform::HeldReplies;
using platform::NetDescriptor;
using tavro::testing::WaitFor;

// A connected pair: the near end in a NetDescriptor, the peer's end here.
struct Connection {
    Connection() {
        int fds[2] = {-1, -1};
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        EXPECT_TRUE(near.Adopt(fds[0]));
        peer = fds[1];
    }
    ~Connection() {
        if (peer >= 0) close(peer);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // What the peer reads until the end (or a reset), waiting at most
    // `timeoutMs` for each piece; "<timeout>" when none came in time.
    std::string ReadToEnd(int timeoutMs) const {
        std::string got;
        for (;;) {
            pollfd wait{peer, POLLIN, 0};
            if (poll(&wait, 1, timeoutMs) != 1) return got + "<timeout>";
            char buffer[256];
            const ssize_t n = read(peer, buffer, sizeof buffer);
            if (n <= 0) return got;
            got.append(buffer, static_cast<size_t>(n));
        }
    }

    NetDescriptor near;
    int peer = -1;
};

const std::string kReply = "the last record";

TEST(HeldReplies, AReplyIsWrittenOnceTheHoldHasPassedAndTheSocketClosed) {
    HeldReplies held;
    held.SetCap(4);
    held.SetHold(300ms);
    Connection c;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(held.Hold(c.near, kReply));
    // The owner's endpoint is closed at once, its descriptor the holder's.
    EXPECT_TRUE(c.near.Closing());
    EXPECT_EQ(c.near.Fd(), -1);
    EXPECT_EQ(held.Count(), 1u);
    EXPECT_EQ(c.ReadToEnd(tavro::testing::kWaitMs), kReply);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(held.Count(), 0u);
}

TEST(HeldReplies, APeerThatGoesOrSpeaksIsLetGoAtOnceWithoutItsReply) {
    const struct {
        const char* name;
        bool closes;  // else it sends a byte
    } cases[] = {{"the peer closes", true}, {"the peer sends a byte", false}};
    HeldReplies held;
    held.SetCap(4);
    held.SetHold(std::chrono::minutes(10));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection;
        ASSERT_TRUE(held.Hold(connection.near, kReply));
        if (c.closes) {
            ASSERT_EQ(shutdown(connection.peer, SHUT_WR), 0);
        } else {
            ASSERT_EQ(write(connection.peer, "x", 1), 1);
        }
        // Let go long before its reply: the socket is closed, nothing sent.
        EXPECT_TRUE(WaitFor([&] { return held.Count() == 0; }));
        EXPECT_EQ(connection.ReadToEnd(tavro::testing::kWaitMs), "");
    }
}

// A peer refused before its request was read may send it: up to the bytes
// allowed it is dropped and the peer held for its reply; beyond, the peer is
// let go as one that speaks.
TEST(HeldReplies, ARequestWithinWhatMayComeIsDroppedAndTheReplyStillGoes) {
    const struct {
        const char* name;
        size_t discard;
        bool sentBefore;  // else sent while held
        bool answered;
    } cases[] = {
        {"sent before the hold", 10, true, true},
        {"sent while held", 10, false, true},
        {"more than may come", 4, false, false},
        {"more than may come, before the hold", 4, true, false},
    };
    HeldReplies held;
    held.SetCap(4);
    held.SetHold(300ms);
    const std::string request = "0123456789";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection;
        const auto start = std::chrono::steady_clock::now();
        auto send = [&] { return write(connection.peer, request.data(), request.size()); };
        if (c.sentBefore) {
            ASSERT_EQ(send(), 10);
        }
        ASSERT_TRUE(held.Hold(connection.near, kReply, c.discard));
        if (!c.sentBefore) {
            ASSERT_EQ(send(), 10);
        }
        if (!c.answered) {
            EXPECT_TRUE(WaitFor([&] { return held.Count() == 0; }));
            EXPECT_EQ(connection.ReadToEnd(tavro::testing::kWaitMs), "");
            continue;
        }
        EXPECT_EQ(connection.ReadToEnd(tavro::testing::kWaitMs), kReply);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
        EXPECT_EQ(held.Count(), 0u);
    }
}

// Where the holder cannot take a socket, its owner keeps it whole to answer
// at once: at the cap, without a hold, or without the holder's thread.
TEST(HeldReplies, WhereNoneIsTakenTheOwnerKeepsItsSocket) {
    const struct {
        const char* name;
        size_t cap;
        std::chrono::milliseconds hold;
        bool threadRefused;
    } cases[] = {
        {"at the cap", 1, std::chrono::minutes(10), false},
        {"without a hold", 4, 0ms, false},
        {"without a thread", 4, std::chrono::minutes(10), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldReplies held;
        held.SetCap(4);
        held.SetHold(std::chrono::minutes(10));
        Connection first;
        // The cap's row fills it first.
        if (c.cap == 1) {
            ASSERT_TRUE(held.Hold(first.near, kReply));
        }
        held.SetCap(c.cap);
        held.SetHold(c.hold);
        Connection second;
        if (c.threadRefused) platform::RefuseThreadStartsForTest(EAGAIN);
        const bool taken = held.Hold(second.near, kReply);
        platform::RefuseThreadStartsForTest(0);
        EXPECT_FALSE(taken);
        EXPECT_FALSE(second.near.Closing());
        EXPECT_GE(second.near.Fd(), 0);
        EXPECT_EQ(held.Count(), c.cap == 1 ? 1u : 0u);
    }
}

TEST(HeldReplies, TheHoldersEndAnswersWhatItHoldsAtOnce) {
    auto held = std::make_unique<HeldReplies>();
    held->SetCap(4);
    held->SetHold(std::chrono::minutes(10));
    Connection a;
    Connection b;
    ASSERT_TRUE(held->Hold(a.near, kReply));
    ASSERT_TRUE(held->Hold(b.near, std::string("another")));
    held.reset();
    // Both replies are there already: no wait for them.
    EXPECT_EQ(a.ReadToEnd(0), kReply);
    EXPECT_EQ(b.ReadToEnd(0), "another");
}

}  // namespace
