// Tests of the TCP endpoint over both address families, in a network of the test's own: names
// and literals, the connection race, listeners, callers' names and a silent name server.
#include "jexlink/transport/endpoints/JexTcpIO.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jexlink/transport/JexTransport.h"
#include "jexlink/transport/NetNames.h"
#include "platform/base/Host.h"
#include "platform/net/NetDescriptor.h"
#include "platform/net/Resolver.h"
#include "platform/winsock2.h"
#include "testing/support/OwnNetwork.h"
#include "testing/support/Sockets.h"
#include "testing/support/TransportTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavro::testing::LocalPort;
using tavro::testing::OwnNetwork;
using tavro::testing::RaiseLog;
using tavro::testing::SilentListener;

constexpr auto kBound = 60s;  // against a hang; no step here waits so long

// Loopback addresses of the test's network and the names its hosts file
// gives them. The first name of an address is the one a reverse look-up
// finds; "dual" has one address of each family; 127.0.0.5 and fd00:6::3
// have no name, nor has the link-local fe80::1 (on "lo").
const std::vector<std::string> kAddresses = {"fd00:6::1", "fd00:6::2", "fd00:6::3",
                                             "127.0.0.2", "127.0.0.5", "fe80::1"};
constexpr const char* kHosts =
    "127.0.0.1 localhost\n"
    "::1 loop6\n"
    "fd00:6::1 node6\n"
    "fd00:6::2 caller6\n"
    "127.0.0.2 node4\n"
    "127.0.0.2 dual\n"
    "fd00:6::1 dual\n";

std::string Text(JexTransport& t, int attribute) {
    JexString v;
    t.GetAttr(attribute, v);
    return v.Text();
}

// What a TCP address text says for a port: its service name, else the number.
std::string Service(int port) {
    const std::string name = jex_net::ServiceName(port, jex_net::LibraryServicesFile());
    return name.empty() ? std::to_string(port) : name;
}

// A socket address of a numeric host and a port.
platform::NetAddress Numeric(const std::string& host, int port) {
    std::vector<platform::NetAddress> found = platform::ResolveAddresses(host.c_str());
    EXPECT_EQ(found.size(), 1u) << host;
    if (found.empty()) return {};
    found[0].SetPort(port);
    return found[0];
}

// A plain TCP socket bound to `from` and connected to `to`; -1 when it
// cannot connect (refused).
int ConnectFrom(const std::string& from, const platform::NetAddress& to) {
    const platform::NetAddress source = Numeric(from, 0);
    const int fd = ::socket(source.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, source.Get(), source.length) != 0 || ::connect(fd, to.Get(), to.length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A network of the test's own (kAddresses on its loopback, kHosts its
// hosts file) with a name server of the given kind.
class TcpNetwork : public ::testing::Test {
protected:
    explicit TcpNetwork(OwnNetwork::NameServer nameServer = OwnNetwork::NameServer::kNone)
        : net_(kAddresses, kHosts, nameServer) {}

    void SetUp() override {
        if (!net_.Why().empty()) GTEST_SKIP() << net_.Why();
    }

    std::unique_ptr<JexTransportListener> Listen(const std::string& address) {
        auto listener = std::make_unique<JexTransportListener>(JexNetAddr(address.c_str(), '/'));
        EXPECT_TRUE(listener->Listening()) << address << ": " << listener->Describe(1).Text();
        return listener;
    }

    // Connects `client` to `address` while `listener` accepts into
    // `server`; the client's result.
    static int ConnectAccepted(JexTransportListener& listener, JexTransport& server,
                               JexTransport& client, const std::string& address) {
        auto accepted = std::async(std::launch::async, [&] { return listener.Accept(server); });
        const int rc = client.Connect(JexNetAddr(address.c_str(), '/'));
        if (rc != 0) listener.Disconnect();
        if (accepted.wait_for(kBound) != std::future_status::ready) {
            ADD_FAILURE() << "no accept";
            listener.Disconnect();
        }
        const int acceptedRc = accepted.get();
        return rc != 0 ? rc : acceptedRc;
    }

    OwnNetwork net_;
};

class TcpFamilies : public TcpNetwork {};

TEST_F(TcpFamilies, NamesAndLiteralsResolveToTheirOwnFamily) {
    struct Case {
        const char* host;
        std::vector<std::string> addresses;  // numeric
    } cases[] = {
        {"node6", {"fd00:6::1"}},
        {"loop6", {"::1"}},  // never the IPv4 loopback the IPv4 query made of it
        {"fd00:6::1", {"fd00:6::1"}},
        {"[fd00:6::1]", {"fd00:6::1"}},
        {"[::1]", {"::1"}},
        // A link-local literal keeps its scope, as the numeric form names it.
        {"fe80::1%lo", {"fe80::1%lo"}},
        {"[fe80::1%lo]", {"fe80::1%lo"}},
        {"127.0.0.2", {"127.0.0.2"}},
        {"127.1", {"127.0.0.1"}},
        {"0x7f000002", {"127.0.0.2"}},
        {"node4", {"127.0.0.2"}},
        {"dual", {"127.0.0.2", "fd00:6::1"}},
        {"[node6]", {}},
        {"[127.0.0.1]", {}},
        {"fd00:6::1]", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        std::vector<platform::NetAddress> found;
        EXPECT_EQ(jex_net::ResolveHost(c.host, &found), !c.addresses.empty());
        // In the resolver's order, which its own rules (RFC 6724) choose.
        std::vector<std::string> numeric;
        for (const platform::NetAddress& a : found)
            numeric.push_back(platform::NumericHost(a.Get(), a.length));
        std::sort(numeric.begin(), numeric.end());
        std::vector<std::string> expected = c.addresses;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(numeric, expected);
    }
}

TEST_F(TcpFamilies, ConnectsToANodeByIpv6NameAndLiteral) {
    auto listener = Listen("T/fd00:6::1/0");
    const std::string port = std::to_string(LocalPort(listener->Endpoint()->Handle()));
    for (const std::string host : {"node6", "fd00:6::1", "[fd00:6::1]"}) {
        SCOPED_TRACE(host);
        JexTransport server;
        JexTransport client;
        RaiseLog raised(&client);
        ASSERT_EQ(ConnectAccepted(*listener, server, client, "T/" + host + "/" + port), 0)
            << client.Describe(1).Text();
        // Both ends name the node by its name, the form a route reads back.
        EXPECT_EQ(Text(client, JexTransport::kCalled), "T/node6/" + Service(std::stoi(port)));
        EXPECT_EQ(Text(server, JexTransport::kCalled), Text(client, JexTransport::kCalled));
        JexNetAddr back(Text(server, JexTransport::kCalling).c_str(), '/');
        std::vector<platform::NetAddress> found;
        ASSERT_TRUE(jex_net::ResolveHost(back[1].Text(), &found));
        EXPECT_EQ(found[0].Family(), AF_INET6) << back[1].Text();
    }
}

// A name of both families whose address of one family is dark (a listener
// whose queue is full drops every SYN) is answered over the other well
// within the connect bound, whichever family the resolver gives first.
TEST_F(TcpFamilies, ADarkFamilyIsPassedOverWithinAFractionOfTheBound) {
    struct Case {
        const char* answering;
        const char* dark;
        const char* named;
    } cases[] = {
        {"fd00:6::1", "127.0.0.2", "node6"},
        {"127.0.0.2", "fd00:6::1", "node4"},
    };
    constexpr int kConnectSeconds = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dark);
        auto listener = Listen(std::string("T/") + c.answering + "/0");
        const int port = LocalPort(listener->Endpoint()->Handle());
        SilentListener dark(c.dark, port);
        ASSERT_EQ(dark.Why(), "");
        JexTransport server;
        JexTransport client;
        client.SetConnectTimeout(kConnectSeconds);
        RaiseLog raised(&client);
        const Clock::time_point start = Clock::now();
        ASSERT_EQ(ConnectAccepted(*listener, server, client, "T/dual/" + std::to_string(port)), 0)
            << client.Describe(1).Text();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(kConnectSeconds) / 4);
        EXPECT_EQ(Text(client, JexTransport::kCalled),
                  std::string("T/") + c.named + "/" + Service(port));
    }
}

// Every address dark: the connect fails at its one bound, not one bound
// per address.
TEST_F(TcpFamilies, AllAddressesDarkFailAtTheOneBound) {
    SilentListener dark4("127.0.0.2", 0);
    ASSERT_EQ(dark4.Why(), "");
    SilentListener dark6("fd00:6::1", dark4.Port());
    ASSERT_EQ(dark6.Why(), "");
    JexTransport client;
    client.SetConnectTimeout(2);
    RaiseLog raised(&client);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(client.Connect(JexNetAddr(("T/dual/" + std::to_string(dark4.Port())).c_str(), '/')),
              JexTransport::CONNECTERR);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 3900ms);  // under two bounds
    ASSERT_NE(client.Cause(), nullptr);
    EXPECT_EQ(client.Cause()->Code(), WSAETIMEDOUT);
    EXPECT_EQ(client.Endpoint()->Handle(), -1);
}

// A failed attempt starts the next at once, not after the stagger.
TEST_F(TcpFamilies, ARefusedAddressGivesWayAtOnce) {
    auto listener = Listen("T/127.0.0.2/0");
    const int port = LocalPort(listener->Endpoint()->Handle());
    const platform::NetAddress refused = Numeric("fd00:6::1", port);
    const platform::NetAddress answering = Numeric("127.0.0.2", port);
    const sockaddr* addresses[] = {refused.Get(), answering.Get()};
    const socklen_t lengths[] = {refused.length, answering.length};
    platform::NetDescriptor d;
    size_t winner = 9;
    const Clock::time_point start = Clock::now();
    constexpr int kStaggerMs = 30000;
    ASSERT_EQ(d.ConnectFirst(addresses, lengths, 2, 60000, &winner, kStaggerMs), 0)
        << std::strerror(errno);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kStaggerMs) / 2);
    EXPECT_EQ(winner, 1u);
    EXPECT_GE(d.Fd(), 0);
    // All refused: the first address's cause.
    const sockaddr* none[] = {refused.Get(), refused.Get()};
    platform::NetDescriptor e;
    EXPECT_EQ(e.ConnectFirst(none, lengths, 2, 60000, &winner, kStaggerMs), platform::kIoFailed);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(e.Fd(), -1);
}

// A Close from another thread ends a race at once, as it ends a connect.
TEST_F(TcpFamilies, CloseEndsARace) {
    SilentListener dark4("127.0.0.2", 0);
    ASSERT_EQ(dark4.Why(), "");
    SilentListener dark6("fd00:6::1", dark4.Port());
    ASSERT_EQ(dark6.Why(), "");
    const platform::NetAddress a = Numeric("127.0.0.2", dark4.Port());
    const platform::NetAddress b = Numeric("fd00:6::1", dark4.Port());
    const sockaddr* addresses[] = {a.Get(), b.Get()};
    const socklen_t lengths[] = {a.length, b.length};
    platform::NetDescriptor d;
    size_t winner = 0;
    auto racing = std::async(std::launch::async,
                             [&] { return d.ConnectFirst(addresses, lengths, 2, -1, &winner); });
    EXPECT_EQ(racing.wait_for(300ms), std::future_status::timeout);
    d.Close();
    ASSERT_EQ(racing.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(racing.get(), platform::kIoClosed);
}

// What each listener's host text binds: exactly an IPv6 literal or an
// IPv6-only name, both families for "::", and IPv4 alone for every text
// that listened on every IPv4 interface before.
TEST_F(TcpFamilies, ListenersBindWhatTheirHostNames) {
    struct Case {
        const char* host;
        std::vector<std::string> reached;
        std::vector<std::string> refused;
    } cases[] = {
        {"fd00:6::1", {"fd00:6::1"}, {"::1", "127.0.0.1"}},
        {"[fd00:6::1]", {"fd00:6::1"}, {"fd00:6::2", "127.0.0.1"}},
        {"::1", {"::1"}, {"fd00:6::1", "127.0.0.1"}},
        {"node6", {"fd00:6::1"}, {"::1", "127.0.0.2"}},
        {"::", {"fd00:6::1", "::1", "127.0.0.1", "127.0.0.2"}, {}},
        {"[::]", {"fd00:6::2", "127.0.0.2"}, {}},
        {"*", {"127.0.0.1", "127.0.0.2"}, {"::1", "fd00:6::1"}},
        {"", {"127.0.0.1"}, {"::1"}},
        {"0.0.0.0", {"127.0.0.2"}, {"fd00:6::1"}},
        {"dual", {"127.0.0.1", "127.0.0.2"}, {"fd00:6::1"}},
        {"127.0.0.2", {"127.0.0.2"}, {"127.0.0.1", "fd00:6::1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        auto listener = Listen(std::string("T/") + c.host + "/0");
        const int port = LocalPort(listener->Endpoint()->Handle());
        for (const std::string& to : c.reached) {
            const int fd = ConnectFrom(to, Numeric(to, port));
            EXPECT_GE(fd, 0) << to;
            if (fd >= 0) ::close(fd);
        }
        for (const std::string& to : c.refused) {
            const int fd = ConnectFrom(to, Numeric(to, port));
            EXPECT_EQ(fd, -1) << to;
            if (fd >= 0) ::close(fd);
        }
    }
}

// A link-local address is named with its scope, bare or in brackets, and
// the text its ends are named by connects again.
TEST_F(TcpFamilies, AScopedAddressTextReadsBack) {
    auto listener = Listen("T/[fe80::1%lo]/0");
    const int port = LocalPort(listener->Endpoint()->Handle());
    const std::string named = "T/fe80::1%lo/" + Service(port);
    std::string address = "T/fe80::1%lo/" + std::to_string(port);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(address);
        JexTransport server;
        JexTransport client;
        RaiseLog raised(&client);
        ASSERT_EQ(ConnectAccepted(*listener, server, client, address), 0)
            << client.Describe(1).Text();
        EXPECT_EQ(Text(client, JexTransport::kCalled), named);
        EXPECT_EQ(Text(server, JexTransport::kCalled), named);
        EXPECT_EQ(JexNetAddr(Text(server, JexTransport::kCalling).c_str(), '/')[1].Text(),
                  std::string("fe80::1%lo"));
        address = Text(client, JexTransport::kCalled);
    }
}

// Callers are named by their own family, through an accept and through a
// connection handed over (JEX_NET_HANDLE): an IPv4 caller of a listener on
// "::" exactly as an IPv4 listener names it, an IPv6 caller by its name or
// its numeric text; never this host's name.
TEST_F(TcpFamilies, CallersAreNamedByTheirFamily) {
    struct Case {
        const char* listen;
        const char* from;
        const char* to;
        const char* host;  // the caller's name in its address text
        const char* own;   // the name of the listener's own end
    } cases[] = {
        {"*", "127.0.0.2", "127.0.0.1", "node4", "localhost"},
        {"::", "127.0.0.2", "127.0.0.1", "node4", "localhost"},
        {"::", "fd00:6::2", "fd00:6::1", "caller6", "node6"},
        {"::", "fd00:6::3", "fd00:6::1", "fd00:6::3", "node6"},
        {"fd00:6::1", "fd00:6::3", "fd00:6::1", "fd00:6::3", "node6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.listen) + " <- " + c.from);
        auto listener = Listen(std::string("T/") + c.listen + "/0");
        const int port = LocalPort(listener->Endpoint()->Handle());
        JexTransport server;
        auto accepted = std::async(std::launch::async, [&] { return listener->Accept(server); });
        const int fd = ConnectFrom(c.from, Numeric(c.to, port));
        ASSERT_GE(fd, 0);
        if (accepted.wait_for(kBound) != std::future_status::ready) listener->Disconnect();
        ASSERT_EQ(accepted.get(), 0) << server.Describe(1).Text();
        const std::string caller = std::string("T/") + c.host + "/" + Service(LocalPort(fd));
        const std::string own = std::string("T/") + c.own + "/" + Service(port);
        EXPECT_EQ(Text(server, JexTransport::kCalling), caller);
        EXPECT_EQ(Text(server, JexTransport::kCalled), own);

        // The same connection handed to a listening program.
        const int handed = ::dup(server.Endpoint()->Handle());
        ASSERT_GE(handed, 0);
        ::setenv("JEX_NET_HANDLE", std::to_string(handed).c_str(), 1);
        ::setenv("JEX_TRANSPORT_TYPE", "T", 1);
        JexTransport adopted;
        RaiseLog raised(&adopted);
        EXPECT_EQ(adopted.Listen(), 0) << adopted.Describe(1).Text();
        ::unsetenv("JEX_NET_HANDLE");
        EXPECT_EQ(Text(adopted, JexTransport::kCalling), caller);
        EXPECT_EQ(Text(adopted, JexTransport::kCalled), own);
        ::close(fd);
    }
}

// A name server that takes every query and answers none.
class SilentNameServer : public TcpNetwork {
protected:
    SilentNameServer() : TcpNetwork(OwnNetwork::NameServer::kSilent) {}
};

// A caller whose address has no name in the hosts file waits for the
// silent name server once, for a few hundred milliseconds, and is named by
// its numeric form; the callers after it wait for nothing, while the
// resolver's own time-out (10 s here) runs on.
TEST_F(SilentNameServer, ACallerIsNamedWithoutWaitingOutTheResolver) {
    ASSERT_GE(platform::ResolverTimeoutMs(), 5000);
    auto listener = Listen("T/127.0.0.1/0");
    const int port = LocalPort(listener->Endpoint()->Handle());
    auto accept = [&](const char* from) -> std::string {
        JexTransport server;
        auto accepted = std::async(std::launch::async, [&] { return listener->Accept(server); });
        const int fd = ConnectFrom(from, Numeric("127.0.0.1", port));
        EXPECT_GE(fd, 0);
        if (accepted.wait_for(kBound) != std::future_status::ready) listener->Disconnect();
        EXPECT_EQ(accepted.get(), 0);
        const std::string expected =
            std::string("T/") + from + "/" + Service(fd >= 0 ? LocalPort(fd) : 0);
        EXPECT_EQ(Text(server, JexTransport::kCalling), expected);
        if (fd >= 0) ::close(fd);
        return Text(server, JexTransport::kCalling);
    };
    Clock::time_point start = Clock::now();
    accept("127.0.0.5");
    EXPECT_LT(Clock::now() - start, 3s);  // the resolver would take 10 s
    start = Clock::now();
    for (int i = 0; i < 10; ++i) accept("127.0.0.5");
    // Ten callers that each waited even the look-up's bound would take 4 s.
    EXPECT_LT(Clock::now() - start, 2s);
    // A name in the hosts file is still found.
    JexTransport server;
    auto accepted = std::async(std::launch::async, [&] { return listener->Accept(server); });
    const int fd = ConnectFrom("127.0.0.2", Numeric("127.0.0.1", port));
    ASSERT_GE(fd, 0);
    if (accepted.wait_for(kBound) != std::future_status::ready) listener->Disconnect();
    ASSERT_EQ(accepted.get(), 0);
    EXPECT_EQ(Text(server, JexTransport::kCalling), "T/node4/" + Service(LocalPort(fd)));
    ::close(fd);
}

// A connect to a name the hosts file does not hold ends within its
// connect bound, not the resolver's time-out, saying that the name did not
// resolve in time; the connects to it after that fail at once while the
// look-up runs on, and a name of the hosts file still connects at once.
TEST_F(SilentNameServer, AConnectToAnUnknownNameEndsWithinItsBound) {
    ASSERT_GE(platform::ResolverTimeoutMs(), 5000);
    auto listener = Listen("T/127.0.0.2/0");
    const std::string port = std::to_string(LocalPort(listener->Endpoint()->Handle()));
    constexpr int kConnectSeconds = 2;
    auto unresolved = [&](const char* host, Clock::duration atLeast, Clock::duration below) {
        SCOPED_TRACE(host);
        JexTransport client;
        client.SetConnectTimeout(kConnectSeconds);
        RaiseLog raised(&client);
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(client.Connect(JexNetAddr((std::string("T/") + host + "/" + port).c_str(), '/')),
                  JexTransport::BADNAME);
        const auto took = Clock::now() - start;
        EXPECT_GE(took, atLeast);
        EXPECT_LT(took, below);
        ASSERT_NE(client.Cause(), nullptr);
        EXPECT_EQ(client.Cause()->Code(), WSATRY_AGAIN);
        const std::string said = client.Describe(1).Text();
        EXPECT_NE(said.find(std::string(host) + " (the name did not resolve in time)"),
                  std::string::npos)
            << said;
        EXPECT_EQ(client.Endpoint()->Handle(), -1);
    };
    unresolved("far.example", std::chrono::seconds(kConnectSeconds) - 100ms,
               std::chrono::seconds(kConnectSeconds) + 1500ms);  // the resolver would take 10 s
    unresolved("far.example", 0ms, 500ms);
    const Clock::time_point start = Clock::now();
    JexTransport server;
    JexTransport client;
    client.SetConnectTimeout(kConnectSeconds);
    RaiseLog raised(&client);
    ASSERT_EQ(ConnectAccepted(*listener, server, client, "T/node4/" + port), 0)
        << client.Describe(1).Text();
    EXPECT_LT(Clock::now() - start, 1s);
}

// A connect waiting for the silent name server ends at once when it is
// aborted or closed from another thread, with or without a connect bound.
TEST_F(SilentNameServer, AConnectWaitingForItsNameEndsWhenAborted) {
    struct Case {
        const char* host;
        int connectSeconds;
        bool abort;  // else closed
    } cases[] = {
        {"first.example", 0, true},
        {"second.example", 30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        JexTcpIO io;
        io.SetConnectTimeout(c.connectSeconds);
        RaiseLog raised(&io);
        auto connecting = std::async(std::launch::async, [&] {
            return io.Connect(JexNetAddr((std::string("T/") + c.host + "/4000").c_str(), '/'));
        });
        EXPECT_EQ(connecting.wait_for(300ms), std::future_status::timeout);
        const Clock::time_point start = Clock::now();
        if (c.abort)
            io.Abort();
        else
            io.Disconnect();
        ASSERT_EQ(connecting.wait_for(kBound), std::future_status::ready);
        EXPECT_LT(Clock::now() - start, 1s);
        EXPECT_EQ(connecting.get(), JexTransport::CONNECTERR);
        ASSERT_NE(io.Cause(), nullptr);
        EXPECT_EQ(io.Cause()->Code(), WSAEINTR);
    }
}

// A listener and the host's canonical name wait for the silent name
// server a few seconds at most: the listener then listens on every IPv4
// interface, as for a name that is not found, and the canonical name is
// the name as given. A name of the hosts file is answered at once.
TEST_F(SilentNameServer, ListenersAndCanonicalNamesWaitAFewSecondsAtMost) {
    Clock::time_point start = Clock::now();
    auto listener = Listen("T/far.example/0");
    Clock::duration took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(jex_net::kListenerNameWaitMs) - 100ms);
    EXPECT_LT(took, std::chrono::milliseconds(jex_net::kListenerNameWaitMs) + 1500ms);
    const int port = LocalPort(listener->Endpoint()->Handle());
    const int fd = ConnectFrom("127.0.0.2", Numeric("127.0.0.2", port));
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);

    start = Clock::now();
    EXPECT_EQ(platform::CanonicalHostName("box.far.example"), "box.far.example");
    took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(platform::kCanonicalNameWaitMs) - 100ms);
    EXPECT_LT(took, std::chrono::milliseconds(platform::kCanonicalNameWaitMs) + 1500ms);
    start = Clock::now();
    EXPECT_EQ(platform::CanonicalHostName("box.far.example"), "box.far.example");
    EXPECT_EQ(platform::CanonicalHostName("node4"), "node4");
    auto named = Listen("T/node6/0");
    EXPECT_LT(Clock::now() - start, 1s);
    const int bound = LocalPort(named->Endpoint()->Handle());
    const int fd6 = ConnectFrom("fd00:6::1", Numeric("fd00:6::1", bound));
    EXPECT_GE(fd6, 0);
    if (fd6 >= 0) ::close(fd6);
}

// The names looked up at once are capped: with the silent name server
// holding every worker, the name beyond the cap fails at once for want of
// one, while the others wait their bound.
TEST_F(SilentNameServer, NamesLookedUpAtOnceAreCapped) {
    constexpr int kWorkers = 32;
    constexpr int kWaitMs = 1500;
    std::vector<std::future<std::pair<platform::HostLookup, int>>> asked;
    for (int i = 0; i <= kWorkers; ++i) {
        asked.push_back(std::async(std::launch::async, [i] {
            const std::string host = "n" + std::to_string(i) + ".far.example";
            std::vector<platform::NetAddress> found;
            int err = 0;
            const platform::HostLookup end =
                platform::ResolveAddressesWithin(host.c_str(), kWaitMs, -1, &found, &err);
            return std::make_pair(end, err);
        }));
    }
    int late = 0;
    int refused = 0;
    for (auto& one : asked) {
        ASSERT_EQ(one.wait_for(kBound), std::future_status::ready);
        const auto [end, err] = one.get();
        if (end == platform::HostLookup::kNotInTime) ++late;
        if (end == platform::HostLookup::kNoWorker && err == EAGAIN) ++refused;
    }
    EXPECT_EQ(late, kWorkers);
    EXPECT_EQ(refused, 1);
}

}  // namespace
