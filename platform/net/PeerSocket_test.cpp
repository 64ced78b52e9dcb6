// Tests of the look-up of a local TCP peer's socket and its owner.
#include "platform/PeerSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "testing/support/ChildProcesses.h"

namespace {

using tavro::testing::ChildGuard;

constexpr uid_t kNobody = 65534;

// A listening socket on an ephemeral loopback port.
int Listen(sockaddr_in& address) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 8) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        ADD_FAILURE() << "no listener";
    return fd;
}

// How the two ends of a loopback connection talk: both IPv4, both IPv6, or
// a caller on an IPv6 socket that reaches an IPv4 listener through a mapped
// address (as a Java runtime does).
enum class Carrier { kIpv4, kIpv6, kMapped };

struct Loopback {
    int listener = -1;
    sockaddr_in6 target{};  // where a caller connects (an IPv4 one in its mapped form)
    int callerFamily = AF_INET;

    // A new caller's socket, connected; -1 when it cannot connect.
    int Connect() const {
        int fd = socket(callerFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (callerFamily == AF_INET) {
            sockaddr_in v4{};
            v4.sin_family = AF_INET;
            v4.sin_port = target.sin6_port;
            std::memcpy(&v4.sin_addr, &target.sin6_addr.s6_addr[12], 4);
            if (connect(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4) == 0) return fd;
        } else if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
            return fd;
        }
        close(fd);
        return -1;
    }
};

Loopback ListenFor(Carrier carrier) {
    Loopback loop;
    loop.target.sin6_family = AF_INET6;
    if (carrier != Carrier::kIpv6) {
        sockaddr_in v4{};
        loop.listener = Listen(v4);
        loop.target.sin6_port = v4.sin_port;
        inet_pton(AF_INET6, "::ffff:127.0.0.1", &loop.target.sin6_addr);
        loop.callerFamily = carrier == Carrier::kIpv4 ? AF_INET : AF_INET6;
        return loop;
    }
    loop.listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    loop.target.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof loop.target;
    if (bind(loop.listener, reinterpret_cast<sockaddr*>(&loop.target), sizeof loop.target) != 0 ||
        listen(loop.listener, 8) != 0 ||
        getsockname(loop.listener, reinterpret_cast<sockaddr*>(&loop.target), &length) != 0)
        ADD_FAILURE() << "no IPv6 listener on ::1";
    loop.callerFamily = AF_INET6;
    return loop;
}

class PeerSocketOverCarrier : public testing::TestWithParam<Carrier> {};

// Several connections in one pass: each gets its own peer's owner, in order;
// a descriptor that is no TCP connection gets none. The peers' lines are
// found whichever table, and whichever form of address, holds them.
TEST_P(PeerSocketOverCarrier, OwnersOfSeveralPeersInOnePass) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    ChildGuard guard;
    const Loopback loop = ListenFor(GetParam());
    int listener = loop.listener;
    int own = loop.Connect();
    ASSERT_GE(own, 0);
    int done[2];
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
        // Another user's connection, held until the test closes the pipe.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
        if (loop.Connect() < 0) _exit(3);
        close(done[1]);
        char byte;
        [[maybe_unused]] ssize_t n = read(done[0], &byte, 1);
        _exit(0);
    }
    close(done[0]);
    int ownEnd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int otherEnd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(ownEnd, 0);
    ASSERT_GE(otherEnd, 0);

    std::vector<platform::LocalPeerSocket> found =
        platform::FindLocalPeerSockets({otherEnd, done[1], ownEnd});
    ASSERT_EQ(found.size(), 3u);
    EXPECT_NE(found[0].inode, 0u);
    EXPECT_EQ(found[0].uid, kNobody);
    EXPECT_EQ(found[1].inode, 0u) << "a pipe";
    EXPECT_NE(found[2].inode, 0u);
    EXPECT_EQ(found[2].uid, 0u);
    EXPECT_EQ(platform::FindLocalPeerSocket(otherEnd).uid, kNobody);
    EXPECT_EQ(platform::FindLocalPeerSocket(listener).inode, 0u) << "no peer";

    close(done[1]);
    EXPECT_EQ(ChildGuard::WaitChild(child, tavro::testing::kWaitMs), 0);
    for (int fd : {listener, own, ownEnd, otherEnd}) close(fd);
}

INSTANTIATE_TEST_SUITE_P(Carriers, PeerSocketOverCarrier,
                         testing::Values(Carrier::kIpv4, Carrier::kIpv6, Carrier::kMapped),
                         [](const testing::TestParamInfo<Carrier>& carrier) {
                             switch (carrier.param) {
                                 case Carrier::kIpv4: return std::string("Ipv4");
                                 case Carrier::kIpv6: return std::string("Ipv6");
                                 case Carrier::kMapped: return std::string("Ipv4MappedOnIpv6");
                             }
                             return std::string();
                         });

// The listener of a port and its owner; none for a port that only a
// connection uses, or whose listener has closed.
TEST(PeerSocket, ListenerOfAPortAndItsOwner) {
    sockaddr_in own{};
    int listener = Listen(own);
    const platform::LocalPeerSocket found = platform::FindListeningSocket(ntohs(own.sin_port));
    EXPECT_NE(found.inode, 0u);
    EXPECT_EQ(found.uid, geteuid());
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
    sockaddr_in clientEnd{};
    socklen_t length = sizeof clientEnd;
    ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&clientEnd), &length), 0);
    EXPECT_EQ(platform::FindListeningSocket(ntohs(clientEnd.sin_port)).inode, 0u);
    close(client);
    close(listener);
    EXPECT_EQ(platform::FindListeningSocket(ntohs(own.sin_port)).inode, 0u) << "closed";
}

TEST(PeerSocket, ListenerOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    ChildGuard guard;
    int ready[2], done[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
        // Another user's listener, held until the test closes the pipe.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
        sockaddr_in address{};
        Listen(address);
        const uint16_t port = address.sin_port;
        [[maybe_unused]] ssize_t n = write(ready[1], &port, sizeof port);
        close(done[1]);
        char byte;
        n = read(done[0], &byte, 1);
        _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    uint16_t port = 0;
    ASSERT_EQ(read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    const platform::LocalPeerSocket other = platform::FindListeningSocket(ntohs(port));
    EXPECT_NE(other.inode, 0u);
    EXPECT_EQ(other.uid, kNobody);
    close(done[1]);
    close(ready[0]);
    EXPECT_EQ(ChildGuard::WaitChild(child, tavro::testing::kWaitMs), 0);
}

}  // namespace
