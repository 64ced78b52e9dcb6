// Tests of the TCP endpoint over both address families, in a network of the test's own: names
// and literals, the connection race, listeners, callers' names and a silent name server.
//
// The tests share what the resolver keeps for the process when the program runs whole: the
// failures and late answers it holds (each test asks names and addresses of its own, so none
// finds another's), the names it found (the same hosts file in every test, so the same
// answers), and the workers still waiting on a silent name server, which end only with the
// resolver's own time-out (a test that counts workers waits until those of the tests before it
// have ended).
#include "jexlink/transport/endpoints/JexTcpIO.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jexlink/transport/JexTransport.h"
#include "jexlink/transport/NetNames.h"
#include "jexlink/transport/routes/JexRouteMapEntry.h"
#include "platform/base/Host.h"
#include "platform/net/NetDescriptor.h"
#include "platform/net/Resolver.h"
#include "platform/winsock2.h"
#include "testing/support/ChildProcesses.h"
#include "testing/support/OwnNetwork.h"
#include "testing/support/Sockets.h"
#include "testing/support/TransportTestSupport.h"
#include "testing/support/Wait.h"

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
// have no name, nor have 127.0.0.6, 127.0.0.7 and the link-local fe80::1 (on "lo").
const std::vector<std::string> kAddresses = {"fd00:6::1", "fd00:6::2", "fd00:6::3", "127.0.0.2",
                                             "127.0.0.5", "127.0.0.6", "127.0.0.7", "fe80::1"};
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
        const int err = errno;
        ::close(fd);
        errno = err;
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
    // Named by the route's own text, with what came of each address.
    const std::string said = client.Describe(1).Text();
    const std::string route = "T/dual/" + std::to_string(dark4.Port());
    EXPECT_NE(said.find("Unable to connect to " + route + " (2 addresses tried: "),
              std::string::npos)
        << said;
    // Each address with its end.
    EXPECT_NE(said.find("127.0.0.2 timed out"), std::string::npos) << said;
    EXPECT_NE(said.find("fd00:6::1 timed out"), std::string::npos) << said;
}

// A failed connect names the route as it was given: for a name, with what
// each of its addresses came to; a link-local literal without its scope
// says so.
TEST_F(TcpFamilies, AFailedConnectNamesItsRouteAndWhatWasTried) {
    const int closed = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return 0;
        const int port = LocalPort(fd);
        ::close(fd);
        return port;
    }();
    ASSERT_NE(closed, 0);
    const std::string port = std::to_string(closed);
    struct Case {
        std::string route;
        std::string said;  // after "Unable to connect to "
    } cases[] = {
        {"T/node4/" + port, "T/node4/" + port + " (1 address tried: 127.0.0.2 refused)"},
        {"T/127.0.0.2/" + port, "T/127.0.0.2/" + port + "\n"},
        {"T/fe80::1/" + port,
         "T/fe80::1/" + port +
             " (fe80::1 is link-local: its scope is missing, as in fe80::1%eth0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        JexTransport client;
        client.SetConnectTimeout(5);
        RaiseLog raised(&client);
        EXPECT_EQ(client.Connect(JexNetAddr(c.route.c_str(), '/')), JexTransport::CONNECTERR);
        const std::string said = std::string(client.Describe(1).Text()) + "\n";
        EXPECT_NE(said.find("Unable to connect to " + c.said), std::string::npos) << said;
        // Called from this machine, with no port of its own.
        EXPECT_EQ(Text(client, JexTransport::kCalling), jex_net::LocalHostName() + ":*");
    }
}

// A change of the hosts file between two look-ups of a name is seen by the
// second, whatever the first kept.
TEST_F(TcpFamilies, AHostsFileChangeIsSeenByTheNextLookUp) {
    for (const char* address : {"127.0.0.5", "fd00:6::3", "127.0.0.2"}) {
        SCOPED_TRACE(address);
        net_.SetHosts(std::string(kHosts) + address + " moving\n");
        std::vector<platform::NetAddress> found;
        ASSERT_TRUE(jex_net::ResolveHost("moving", &found));
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(platform::NumericHost(found[0].Get(), found[0].length), address);
    }
}

// The same for the name of an address: connections named one after
// another on one thread each name a caller as the hosts file says then.
TEST_F(TcpFamilies, AHostsFileChangeIsSeenByTheNextNamingPass) {
    const platform::NetAddress caller = Numeric("127.0.0.5", 4000);
    for (const char* name : {"before", "after", "again"}) {
        SCOPED_TRACE(name);
        net_.SetHosts(std::string(kHosts) + "127.0.0.5 " + name + "\n");
        for (int connection = 0; connection < 2; ++connection) {
            const jex_net::OneNamingPass pass;
            const Clock::time_point start = Clock::now();
            jex_net::NameTogether(caller.Get(), caller.length, nullptr, 0);
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            // What the system's resolver says now, asked directly.
            char now[NI_MAXHOST] = "";
            getnameinfo(caller.Get(), caller.length, now, sizeof now, nullptr, 0, NI_NAMEREQD);
            EXPECT_EQ(jex_net::HostNameOf(caller.Get(), caller.length), name)
                << "connection " << connection << ", named in " << took.count()
                << " ms (a name is waited for " << jex_net::kAddressNameWaitMs
                << " ms at most); the resolver names it \"" << now << "\"";
        }
    }
}

// A link-local route through an interface whose name has capitals: the
// scope is kept as written by the route map, in the address a connection
// names its caller by, and in the back route learned from it.
TEST_F(TcpFamilies, ALinkLocalScopeKeepsItsCapitals) {
    using tavro::testing::RunChild;
    constexpr const char* kIp = "/usr/sbin/ip";
    // A dummy interface where the kernel has them, else a pair of veths.
    if (RunChild({kIp, "link", "add", "LanA", "type", "dummy"}).exitStatus != 0)
        (void)RunChild({kIp, "link", "add", "LanA", "type", "veth", "peer", "name", "LanB"});
    const std::vector<std::vector<std::string>> commands = {
        {kIp, "link", "show", "LanA"},
        {kIp, "link", "set", "LanA", "up"},
        {kIp, "-6", "addr", "add", "fe80::b/64", "dev", "LanA", "nodad"},
    };
    for (const auto& command : commands) {
        const tavro::testing::ChildResult run = RunChild(command);
        if (run.exitStatus != 0)
            GTEST_SKIP() << "no interface named with capitals here (" << command[1] << " "
                         << command[2] << ": " << run.output << ")";
    }
    ASSERT_TRUE(tavro::testing::WaitForLocalRoute("fe80::b", "LanA"));
    auto listener = Listen("T/[fe80::b%LanA]/0");
    const std::string port = std::to_string(LocalPort(listener->Endpoint()->Handle()));
    const JexRouteMapEntry route("node/app", ("T/fe80::b%LanA/" + port).c_str(), 1, "");
    ASSERT_EQ(std::string(route.address.Text()), "t/fe80::b%LanA/" + port);
    std::string address = route.address.Text();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(address);
        JexTransport server;
        JexTransport client;
        RaiseLog raised(&client);
        ASSERT_EQ(ConnectAccepted(*listener, server, client, address), 0)
            << client.Describe(1).Text();
        const std::string calling = Text(server, JexTransport::kCalling);
        EXPECT_EQ(JexNetAddr(calling.c_str(), '/')[1].Text(), std::string("fe80::b%LanA"));
        // The back route to the caller, as a route map learns it.
        const JexRouteMapEntry back("caller/app", calling.c_str(), 0, "");
        EXPECT_NE(std::string(back.address.Text()).find("%LanA"), std::string::npos);
        address = "T/fe80::b%LanA/" + port;
    }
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

// A race made for a caller ends as soon as that caller leaves (its peer
// closes, shuts its sending down or resets the connection), whatever the
// addresses do; bytes the caller sends end nothing.
TEST_F(TcpFamilies, ACallerThatLeavesEndsARace) {
    enum class Leaves { kSendsBytes, kCloses, kShutsSendingDown, kResets };
    const struct {
        const char* name;
        Leaves how;
    } cases[] = {{"sends bytes", Leaves::kSendsBytes},
                 {"closes", Leaves::kCloses},
                 {"shuts its sending down", Leaves::kShutsSendingDown},
                 {"resets", Leaves::kResets}};
    SilentListener dark("127.0.0.2", 0);
    ASSERT_EQ(dark.Why(), "");
    const platform::NetAddress a = Numeric("127.0.0.2", dark.Port());
    const sockaddr* addresses[] = {a.Get()};
    const socklen_t lengths[] = {a.length};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The caller's connection: `watched` is the race's end of it.
        int port = 0;
        const int listener = tavro::testing::ListenLoopback(port);
        ASSERT_GE(listener, 0);
        int caller = tavro::testing::ConnectLoopback(port);
        const int watched = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        ASSERT_GE(caller, 0);
        ASSERT_GE(watched, 0);
        platform::NetDescriptor d;
        size_t winner = 0;
        // How the race ended: its result and errno.
        auto racing = std::async(std::launch::async, [&] {
            const long r =
                d.ConnectFirst(addresses, lengths, 1, -1, &winner,
                               platform::NetDescriptor::kRaceStaggerMs, nullptr, watched);
            return std::pair<long, int>(r, errno);
        });
        EXPECT_EQ(racing.wait_for(300ms), std::future_status::timeout);
        switch (c.how) {
            case Leaves::kSendsBytes: EXPECT_EQ(::send(caller, "x", 1, MSG_NOSIGNAL), 1); break;
            case Leaves::kCloses: ::close(caller), caller = -1; break;
            case Leaves::kShutsSendingDown: ::shutdown(caller, SHUT_WR); break;
            case Leaves::kResets: {
                const linger now{1, 0};
                ::setsockopt(caller, SOL_SOCKET, SO_LINGER, &now, sizeof now);
                ::close(caller), caller = -1;
                break;
            }
        }
        // Bytes leave the race running until its owner ends it.
        if (c.how == Leaves::kSendsBytes) {
            EXPECT_EQ(racing.wait_for(300ms), std::future_status::timeout);
        }
        const bool ended = racing.wait_for(c.how == Leaves::kSendsBytes ? 0ms : kBound) ==
                           std::future_status::ready;
        d.Close();
        const std::pair<long, int> end = racing.get();
        EXPECT_EQ(end.first, platform::kIoClosed);
        if (c.how == Leaves::kSendsBytes) {
            EXPECT_EQ(end.second, EINTR);
        } else {
            EXPECT_TRUE(ended);
            EXPECT_EQ(end.second, ECONNABORTED) << std::strerror(end.second);
        }
        if (caller >= 0) ::close(caller);
        ::close(watched);
    }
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
        // The accept waiting for it ends before the test does, failed or not.
        if (fd < 0) listener->Disconnect();
        ASSERT_GE(fd, 0) << std::strerror(errno);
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

// Both ends of a connection send at once (TCP_NODELAY), an accepted one
// from its listener of either family, a caller's from its connect.
TEST_F(TcpFamilies, BothEndsSendWithoutDelay) {
    for (const char* listen : {"127.0.0.2", "*", "::", "fd00:6::1"}) {
        SCOPED_TRACE(listen);
        auto listener = Listen(std::string("T/") + listen + "/0");
        const int port = LocalPort(listener->Endpoint()->Handle());
        const std::string to = std::strchr(listen, ':') ? "fd00:6::1" : "127.0.0.2";
        JexTransport server;
        JexTransport client;
        ASSERT_EQ(
            ConnectAccepted(*listener, server, client, "T/" + to + "/" + std::to_string(port)), 0)
            << server.Describe(1).Text() << client.Describe(1).Text();
        for (JexTransport* end : {&server, &client}) {
            int on = 0;
            socklen_t size = sizeof on;
            ASSERT_EQ(::getsockopt(end->Endpoint()->Handle(), IPPROTO_TCP, TCP_NODELAY, &on, &size),
                      0);
            EXPECT_NE(on, 0) << (end == &server ? "accepted" : "connected");
        }
    }
}

// A name the silent name server is asked for the first time in this
// process, "<label><n>.far.example": what came of a name is kept for a
// while, and a test run again in the same process must not find it.
std::string FreshName(const std::string& label) {
    static int made = 0;
    return label + std::to_string(++made) + ".far.example";
}

// A name server that takes every query and answers none. Each test starts
// when the resolver's workers of the tests before it in this process have
// ended, so that every worker under the cap is its own.
class SilentNameServer : public TcpNetwork {
protected:
    SilentNameServer() : TcpNetwork(OwnNetwork::NameServer::kSilent) {}

    void SetUp() override {
        TcpNetwork::SetUp();
        if (IsSkipped()) return;
        // The resolver's time-out is 10 s: the bound is against a hang.
        ASSERT_TRUE(tavro::testing::WaitFor([] { return platform::LookupsRunning() == 0; },
                                            static_cast<int>(kBound / 1ms)));
    }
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
    if (fd < 0) listener->Disconnect();
    ASSERT_GE(fd, 0) << std::strerror(errno);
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
    auto unresolved = [&](const std::string& host, Clock::duration atLeast, Clock::duration below) {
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
        EXPECT_NE(said.find(host + " (the name did not resolve in time)"), std::string::npos)
            << said;
        EXPECT_EQ(client.Endpoint()->Handle(), -1);
    };
    const std::string unknown = FreshName("unknown");
    unresolved(unknown, std::chrono::seconds(kConnectSeconds) - 100ms,
               std::chrono::seconds(kConnectSeconds) + 1500ms);  // the resolver would take 10 s
    unresolved(unknown, 0ms, 500ms);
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
// aborted or closed from another thread, with or without a connect bound;
// so does one on an address that never answers, its host a literal or a
// name of the hosts file (neither waits for a look-up, nor makes an event
// for one).
TEST_F(SilentNameServer, AConnectWaitingForItsNameOrItsAddressEndsWhenAborted) {
    SilentListener dark("127.0.0.2", 0);
    ASSERT_EQ(dark.Why(), "");
    struct Case {
        std::string host;
        int connectSeconds;
        bool abort;  // else closed
        bool dark;   // to the silent listener's port, else to 4000
    } cases[] = {
        {FreshName("aborted"), 0, true, false},
        {FreshName("closed"), 30, false, false},
        {"127.0.0.2", 30, true, true},
        {"127.0.0.2", 30, false, true},
        {"node4", 30, true, true},
        {"node4", 30, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + (c.abort ? " aborted" : " closed"));
        JexTcpIO io;
        io.SetConnectTimeout(c.connectSeconds);
        RaiseLog raised(&io);
        const std::string port = c.dark ? std::to_string(dark.Port()) : "4000";
        auto connecting = std::async(std::launch::async, [&] {
            return io.Connect(JexNetAddr(("T/" + c.host + "/" + port).c_str(), '/'));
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
    auto listener = Listen("T/" + FreshName("listener") + "/0");
    Clock::duration took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(jex_net::kListenerNameWaitMs) - 100ms);
    EXPECT_LT(took, std::chrono::milliseconds(jex_net::kListenerNameWaitMs) + 1500ms);
    const int port = LocalPort(listener->Endpoint()->Handle());
    const int fd = ConnectFrom("127.0.0.2", Numeric("127.0.0.2", port));
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);

    start = Clock::now();
    const std::string box = FreshName("box");
    EXPECT_EQ(platform::CanonicalHostName(box), box);
    took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(platform::kCanonicalNameWaitMs) - 100ms);
    EXPECT_LT(took, std::chrono::milliseconds(platform::kCanonicalNameWaitMs) + 1500ms);
    start = Clock::now();
    EXPECT_EQ(platform::CanonicalHostName(box), box);
    EXPECT_EQ(platform::CanonicalHostName("node4"), "node4");
    auto named = Listen("T/node6/0");
    EXPECT_LT(Clock::now() - start, 1s);
    const int bound = LocalPort(named->Endpoint()->Handle());
    const int fd6 = ConnectFrom("fd00:6::1", Numeric("fd00:6::1", bound));
    EXPECT_GE(fd6, 0);
    if (fd6 >= 0) ::close(fd6);
}

// The names looked up at once are capped: with the silent name server
// holding every worker, the name beyond the cap fails at once with the
// cap's own text, while the others wait their bound; a name of the hosts
// file needs no worker and connects at once. A child forked then has none
// of its parent's workers, nor their places under the cap.
TEST_F(SilentNameServer, NamesLookedUpAtOnceAreCapped) {
    constexpr int kWorkers = 32;
    constexpr int kWaitMs = 1500;
    ASSERT_EQ(platform::kMostLookupsAtOnce, static_cast<size_t>(kWorkers));
    std::vector<std::string> names;
    for (int i = 0; i <= kWorkers; ++i) names.push_back(FreshName("capped"));
    std::vector<std::future<std::pair<platform::HostLookup, int>>> asked;
    for (const std::string& host : names) {
        asked.push_back(std::async(std::launch::async, [host] {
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
        if (end == platform::HostLookup::kTooMany) ++refused;
    }
    EXPECT_EQ(late, kWorkers);
    EXPECT_EQ(refused, 1);

    auto listener = Listen("T/127.0.0.2/0");
    const std::string port = std::to_string(LocalPort(listener->Endpoint()->Handle()));
    const Clock::time_point start = Clock::now();
    {
        JexTransport server;
        JexTransport client;
        client.SetConnectTimeout(2);
        RaiseLog raised(&client);
        EXPECT_EQ(ConnectAccepted(*listener, server, client, "T/node4/" + port), 0)
            << client.Describe(1).Text();
    }
    EXPECT_LT(Clock::now() - start, 1s);
    JexTransport beyond;
    beyond.SetConnectTimeout(2);
    RaiseLog raised(&beyond);
    const std::string beyondName = FreshName("beyond");
    EXPECT_EQ(beyond.Connect(JexNetAddr(("T/" + beyondName + "/" + port).c_str(), '/')),
              JexTransport::BADNAME);
    const std::string said = beyond.Describe(1).Text();
    EXPECT_NE(said.find(beyondName + " (too many host names are being looked up at once "
                                     "(32); the name server may not be answering)"),
              std::string::npos)
        << said;

#if !defined(TAVRO_SANITIZE_THREAD)
    // (ThreadSanitizer cannot follow the look-up threads a forked child
    // starts.)
    const std::string forked = FreshName("forked");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A name the parent is looking up is asked again here, and waits.
        std::vector<platform::NetAddress> found;
        const Clock::time_point asking = Clock::now();
        const platform::HostLookup again =
            platform::ResolveAddressesWithin(names[0].c_str(), 300, -1, &found);
        const bool waited = Clock::now() - asking >= 250ms;
        const platform::HostLookup fresh =
            platform::ResolveAddressesWithin(forked.c_str(), 300, -1, &found);
        _exit(again == platform::HostLookup::kNotInTime && waited &&
                      fresh == platform::HostLookup::kNotInTime
                  ? 0
                  : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#endif
}

// Not in the sanitizer builds: their own checks need descriptors (the
// undefined-behaviour check of a virtual call asks, through a pipe,
// whether the object's memory can be read, and takes a failed pipe for
// memory that cannot), so a process out of descriptors fails them falsely.
#if !defined(TAVRO_SANITIZE_THREAD) && !defined(TAVRO_SANITIZE_ADDRESS)
// A look-up that failed for want of a descriptor of this process is no
// failure of the name server: the next caller of the name asks it again
// (and waits for it), rather than being told for the resolver's whole
// time-out that the name did not resolve in time. In a child forked
// without exec, whose descriptors run out.
TEST_F(SilentNameServer, ALookUpOutOfDescriptorsIsAskedAgain) {
    const std::string host = FreshName("nodescriptor");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The resolver set up (its files read) while descriptors are had.
        std::vector<platform::NetAddress> found;
        if (platform::ResolveAddressesWithin("node4", 2000, -1, &found) !=
            platform::HostLookup::kFound)
            _exit(4);
        // Every descriptor but one taken: the look-up's own event gets it,
        // the resolver none.
        rlimit few{};
        getrlimit(RLIMIT_NOFILE, &few);
        few.rlim_cur = std::min<rlim_t>(few.rlim_cur, 256);
        if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(4);
        std::vector<int> taken;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
        if (errno != EMFILE || taken.empty()) _exit(4);
        ::close(taken.back());
        taken.pop_back();
        int err = 0;
        const platform::HostLookup out =
            platform::ResolveAddressesWithin(host.c_str(), 2000, -1, &found, &err);
        for (const int fd : taken) ::close(fd);
        // Where this system's resolver fails otherwise without descriptors,
        // there is nothing to tell.
        if (out != platform::HostLookup::kNoWorker || err != EMFILE) _exit(3);
        const Clock::time_point asking = Clock::now();
        const platform::HostLookup again =
            platform::ResolveAddressesWithin(host.c_str(), 300, -1, &found, &err);
        const bool waited = Clock::now() - asking >= 250ms;
        _exit(again == platform::HostLookup::kNotInTime && waited && platform::LookupsRunning() > 0
                  ? 0
                  : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "the resolver here fails otherwise when out of descriptors";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

// Both ends of a connection that the hosts file does not name are looked
// up together: the silent name server costs the connection one wait of the
// look-up's bound, not one for each end. Looked up one after the other, the
// second end's query would be sent only once the first one's wait had
// ended: the two queries arrive within one bound of each other, however
// long a busy machine takes over the rest of the accept.
TEST_F(SilentNameServer, BothEndsAreNamedInOneWait) {
    // On every address: the listener's own name is not looked up before.
    auto listener = Listen("T/*/0");
    const int port = LocalPort(listener->Endpoint()->Handle());
    JexTransport server;
    auto accepted = std::async(std::launch::async, [&] { return listener->Accept(server); });
    const int fd = ConnectFrom("127.0.0.7", Numeric("127.0.0.6", port));
    if (fd < 0) listener->Disconnect();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    if (accepted.wait_for(kBound) != std::future_status::ready) listener->Disconnect();
    ASSERT_EQ(accepted.get(), 0) << server.Describe(1).Text();
    EXPECT_EQ(Text(server, JexTransport::kCalling), "T/127.0.0.7/" + Service(LocalPort(fd)));
    EXPECT_EQ(Text(server, JexTransport::kCalled), "T/127.0.0.6/" + Service(port));
    ::close(fd);
    // The first query of each end's name.
    std::map<std::string, std::chrono::system_clock::time_point> asked;
    for (const OwnNetwork::Query& query : net_.TakeQueries())
        asked.emplace(query.name, query.arrived);
    const auto calling = asked.find("7.0.0.127.in-addr.arpa");
    const auto called = asked.find("6.0.0.127.in-addr.arpa");
    ASSERT_NE(calling, asked.end());
    ASSERT_NE(called, asked.end());
    const auto apart = calling->second > called->second ? calling->second - called->second
                                                        : called->second - calling->second;
    EXPECT_LT(apart, std::chrono::milliseconds(jex_net::kAddressNameWaitMs))
        << std::chrono::duration_cast<std::chrono::milliseconds>(apart).count() << " ms apart";
}

}  // namespace
