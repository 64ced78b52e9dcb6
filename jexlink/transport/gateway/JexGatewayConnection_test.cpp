// Gateway connections end to end on the loopback: route maps, DATA both ways, FINISH, relays,
// LEARN.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jexlink/transport/gateway/JexGateway.h"
#include "jexlink/transport/gateway/JexGatewayListener.h"
#include "platform/base/Posix.h"
#include "testing/support/GatewayNode.h"
#include "testing/support/QuietGateway.h"
#include "testing/support/RouteMap.h"
#include "testing/support/Sockets.h"
#include "testing/support/TempDir.h"
#include "testing/support/Wait.h"

namespace {

using tavro::testing::GatewayNode;
using tavro::testing::ReadFile;
using tavro::testing::RouteEntry;
using tavro::testing::TempDir;
using tavro::testing::WaitFor;
using tavro::testing::WriteFile;

using tavro::testing::QuietGateway;

std::string Attr(JexGateway& g, JexGateway::Attribute a) {
    JexString value;
    EXPECT_EQ(g.GetAttr(a, value), 0) << JexGateway::attribute_name(a);
    return value.Text();
}

int IntAttr(JexGateway& g, JexGateway::Attribute a) {
    int value = -1;
    EXPECT_EQ(g.GetAttr(a, value), 0) << JexGateway::attribute_name(a);
    return value;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        fields.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return fields;
        start = at + 1;
    }
}

// A client end: its identity and its own route map file.
struct Client {
    explicit Client(const std::string& routeMap) {
        g.SetAttr(JexGateway::ACID, "cli");
        g.SetAttr(JexGateway::NODE, "cnode");
        g.SetAttr(JexGateway::ROUTE_MAP, routeMap.c_str());
    }
    int Connect(const char* acid, const char* node, const char* application) {
        return g.Connect(JexFieldedString(acid, ','), JexFieldedString(node, ','),
                         JexString(application));
    }
    QuietGateway g;
};

JexBuffer Bytes(const std::string& s) {
    return JexBuffer(JexBufferBase(s.data(), static_cast<int>(s.size())));
}

std::string Payload(int size) {
    std::string bytes(static_cast<size_t>(size), '\0');
    for (int i = 0; i < size; ++i)
        bytes[static_cast<size_t>(i)] = static_cast<char>(i * 7 + i / 251);
    return bytes;
}

class GatewayConnection : public ::testing::Test {
protected:
    std::string MapFile(const std::string& name, const std::string& lines) {
        const auto file = dir.Path() / name;
        WriteFile(file, lines);
        return file.string();
    }
    TempDir dir{"gwconn"};
};

TEST_F(GatewayConnection, ClientReachesServerAndDataTravelsBothWaysUntilFinish) {
    GatewayNode server("srv", "snode", MapFile("server.map", ""));
    ASSERT_TRUE(server.Start());
    Client client(MapFile("client.map", RouteEntry("srv/snode/echo", server.Address(), 10)));
    ASSERT_EQ(client.Connect("srv", "snode", "echo"), 0) << client.g.Describe(1).Text();

    EXPECT_EQ(Attr(client.g, JexGateway::STATE), "RUN");
    EXPECT_EQ(IntAttr(client.g, JexGateway::HOP_COUNT), 1);
    const auto path = Split(Attr(client.g, JexGateway::PATH), '\n');
    ASSERT_EQ(path.size(), 2u);
    const auto first = Split(path[0], '|');
    const auto last = Split(path[1], '|');
    ASSERT_EQ(first.size(), 4u) << path[0];
    ASSERT_EQ(last.size(), 4u) << path[1];
    EXPECT_EQ(first[0], "cli/cnode");
    EXPECT_EQ(first[2], "");
    EXPECT_EQ(last[0], "srv/snode");
    EXPECT_EQ(last[3], "");
    // The client's outgoing leg is the server's incoming one, seen from its end.
    EXPECT_EQ(Split(first[3], '&').size(), 2u);
    EXPECT_EQ(Split(last[2], '&').size(), 2u);
    EXPECT_EQ(Attr(client.g, JexGateway::DST_PLATFORM), last[1]);
    EXPECT_EQ(Attr(client.g, JexGateway::SRC_PLATFORM), first[1]);
    EXPECT_EQ(Attr(client.g, JexGateway::DST_ACID), "srv");
    EXPECT_EQ(Attr(client.g, JexGateway::DST_NODE), "snode");
    EXPECT_EQ(Attr(client.g, JexGateway::SRC_ACID), "cli");
    EXPECT_EQ(Attr(client.g, JexGateway::APPLICATION), "echo");

    for (int size : {0, 1, 65535, 65536, 1 << 20, 16 << 20}) {
        SCOPED_TRACE(size);
        const std::string sent = Payload(size);
        ASSERT_EQ(client.g.PutMsg(Bytes(sent)), 0);
        JexBuffer back;
        ASSERT_EQ(client.g.GetMsg(back), 0) << client.g.Describe(1).Text();
        ASSERT_EQ(back.Length(), size);
        EXPECT_TRUE(size == 0 || std::string(back.Data(), static_cast<size_t>(size)) == sent);
    }
    EXPECT_EQ(client.g.Disconnect(), 0) << client.g.Describe(1).Text();
    EXPECT_EQ(Attr(client.g, JexGateway::STATE), "DONE");
    EXPECT_EQ(client.g.Transport(1), nullptr);
    ASSERT_TRUE(WaitFor([&] { return server.EchoesFinished() == 1; }));
    server.Stop();
    EXPECT_EQ(server.Results(), (std::map<int, int>{{0, 1}}));
}

TEST_F(GatewayConnection, TwoRelaysCarryTheConnectionAndLearnTheWayBack) {
    GatewayNode server("srv", "snode", MapFile("server.map", ""));
    ASSERT_TRUE(server.Start());
    GatewayNode second("r2", "n2", MapFile("second.map", ""));
    ASSERT_TRUE(second.Start());
    GatewayNode first("r1", "n1", MapFile("first.map", ""));
    ASSERT_TRUE(first.Start());
    MapFile("second.map", RouteEntry("srv/snode", server.Address()));
    MapFile("first.map", RouteEntry("srv/*/*", second.Address()));
    Client client(MapFile("client.map", RouteEntry("srv/snode/echo", first.Address())));

    ASSERT_EQ(client.Connect("srv", "snode", "echo"), 0) << client.g.Describe(1).Text();
    const auto path = Split(Attr(client.g, JexGateway::PATH), '\n');
    ASSERT_EQ(path.size(), 4u) << Attr(client.g, JexGateway::PATH);
    const char* ids[] = {"cli/cnode", "r1/n1", "r2/n2", "srv/snode"};
    for (size_t i = 0; i < path.size(); ++i) {
        const auto fields = Split(path[i], '|');
        ASSERT_EQ(fields.size(), 4u) << path[i];
        EXPECT_EQ(fields[0], ids[i]);
        // Every gateway between the ends names both of its legs.
        if (i > 0 && i < 3) {
            EXPECT_EQ(Split(fields[2], '&').size(), 2u) << path[i];
            EXPECT_EQ(Split(fields[3], '&').size(), 2u) << path[i];
        }
    }
    EXPECT_EQ(IntAttr(client.g, JexGateway::HOP_COUNT), 3);

    for (int size : {0, 100, 70000}) {
        const std::string sent = Payload(size);
        ASSERT_EQ(client.g.PutMsg(Bytes(sent)), 0);
        JexBuffer back;
        ASSERT_EQ(client.g.GetMsg(back), 0) << client.g.Describe(1).Text();
        EXPECT_EQ(std::string(back.Data() ? back.Data() : "", static_cast<size_t>(back.Length())),
                  sent);
    }
    EXPECT_EQ(client.g.Disconnect(), 0);
    ASSERT_TRUE(WaitFor([&] { return server.EchoesFinished() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return first.Running() == 0 && second.Running() == 0; }));
    first.Stop();
    second.Stop();
    server.Stop();
    EXPECT_EQ(first.Results(), (std::map<int, int>{{JexGateway::FORWARDED, 1}}));
    EXPECT_EQ(second.Results(), (std::map<int, int>{{JexGateway::FORWARDED, 1}}));

    // The server and both relays learned the way back to the client through
    // the neighbour the connection came from; the client learned nothing,
    // since no redirect was followed.
    for (const char* map : {"server.map", "second.map", "first.map"}) {
        const std::string text = ReadFile(dir.Path() / map);
        const auto at = text.find("cli/cnode/*\tt/");
        ASSERT_NE(at, std::string::npos) << map << ":\n" << text;
        EXPECT_NE(text.find("/jex_nsd\t255\t\t# ", at), std::string::npos) << map << ":\n" << text;
        EXPECT_NE(text.find("B entry author="), std::string::npos) << text;
    }
    EXPECT_EQ(ReadFile(dir.Path() / "client.map"), RouteEntry("srv/snode/echo", first.Address()));
}

TEST_F(GatewayConnection, ClientFollowsARedirectAndLearnsToSkipIt) {
    GatewayNode server("srv", "snode", MapFile("server.map", ""));
    GatewayNode director("rd", "nd", MapFile("director.map", ""));
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(director.Start());
    MapFile("director.map", RouteEntry("srv", server.Address(), 1, "F"));
    const std::string start = RouteEntry("srv/snode/echo", director.Address(), 10);
    Client client(MapFile("client.map", start));
    ASSERT_EQ(client.Connect("srv", "snode", "echo"), 0) << client.g.Describe(1).Text();
    EXPECT_TRUE(client.g.Redirected());
    // The server's LEARN arrives before the echo and is consumed by GetMsg.
    ASSERT_EQ(client.g.PutMsg(Bytes("x")), 0);
    JexBuffer back;
    ASSERT_EQ(client.g.GetMsg(back), 0);
    EXPECT_EQ(client.g.Disconnect(), 0);
    const std::string map = ReadFile(dir.Path() / "client.map");
    ASSERT_EQ(map.rfind(start, 0), 0u) << map;
    // One preference better than the redirected route, straight to the server.
    const std::string learned = map.substr(start.size());
    EXPECT_EQ(learned.rfind(
                  "srv/snode/echo\tt/127.0.0.1/" + std::to_string(server.Port()) + "\t9\t\t# ", 0),
              0u)
        << map;
    EXPECT_NE(learned.find(" - R entry author="), std::string::npos) << map;
    ASSERT_TRUE(WaitFor([&] { return server.EchoesFinished() == 1; }));
    director.Stop();
    EXPECT_EQ(director.Results(), (std::map<int, int>{{JexGateway::REDIRECTED, 1}}));
}

TEST_F(GatewayConnection, RoutingLoopEndsAtTheHopLimit) {
    GatewayNode a("ra", "na", MapFile("a.map", ""));
    GatewayNode b("rb", "nb", MapFile("b.map", ""));
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    MapFile("a.map", RouteEntry("srv", b.Address()));
    MapFile("b.map", RouteEntry("srv", a.Address()));
    Client client(MapFile("client.map", RouteEntry("srv", a.Address())));
    EXPECT_EQ(client.Connect("srv", "snode", "echo"), JexGateway::REMOTEFAIL);
    EXPECT_EQ(Attr(client.g, JexGateway::STATE), "ERROR");
    ASSERT_NE(client.g.Cause(), nullptr);
    EXPECT_EQ(client.g.Cause()->Code(), JexGateway::WEEDS);
    // Hops 1 to 6 relayed and were refused from further on; hop 7 refused.
    ASSERT_TRUE(WaitFor([&] { return a.Running() == 0 && b.Running() == 0; }));
    a.Stop();
    b.Stop();
    std::map<int, int> all = a.Results();
    for (const auto& [code, count] : b.Results()) all[code] += count;
    EXPECT_EQ(all, (std::map<int, int>{{JexGateway::REJECTED, 6}, {JexGateway::WEEDS, 1}}));
}

TEST_F(GatewayConnection, ChainOfRedirectsEndsAtTheRedirectLimit) {
    GatewayNode a("ra", "na", MapFile("a.map", ""));
    GatewayNode b("rb", "nb", MapFile("b.map", ""));
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    MapFile("a.map", RouteEntry("srv", b.Address(), 1, "F"));
    MapFile("b.map", RouteEntry("srv", a.Address(), 1, "F"));
    Client client(MapFile("client.map", RouteEntry("srv", a.Address())));
    EXPECT_EQ(client.Connect("srv", "snode", "echo"), JexGateway::TULIPS);
    EXPECT_EQ(Attr(client.g, JexGateway::STATE), "ERROR");
    EXPECT_EQ(client.g.Transport(1), nullptr);
    ASSERT_TRUE(WaitFor([&] { return a.Running() == 0 && b.Running() == 0; }));
    a.Stop();
    b.Stop();
    std::map<int, int> all = a.Results();
    for (const auto& [code, count] : b.Results()) all[code] += count;
    EXPECT_EQ(all, (std::map<int, int>{{JexGateway::REDIRECTED, 5}}));
}

// Many connections at once through one relaying node, each with its own
// data; the relay's two threads per connection share nothing else.
TEST_F(GatewayConnection, ManyConnectionsAtOnceThroughOneRelay) {
    constexpr int kClients = 24;
    constexpr int kRounds = 12;
    GatewayNode server("srv", "snode", MapFile("server.map", ""));
    GatewayNode relay("r1", "n1", MapFile("relay.map", ""));
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(relay.Start());
    MapFile("relay.map", RouteEntry("srv", server.Address()));
    const std::string clientMap = MapFile("client.map", RouteEntry("srv", relay.Address()));

    std::vector<int> failures(kClients, 0);
    std::vector<std::unique_ptr<std::thread>> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.push_back(std::make_unique<std::thread>([&, i] {
            Client client(clientMap);
            if (client.Connect("srv", "snode", "echo") != 0) {
                failures[static_cast<size_t>(i)] = 1;
                return;
            }
            for (int round = 0; round < kRounds; ++round) {
                const std::string sent = std::to_string(i) + ":" + Payload(round * 997 + i);
                JexBuffer back;
                if (client.g.PutMsg(Bytes(sent)) != 0 || client.g.GetMsg(back) != 0 ||
                    std::string(back.Data(), static_cast<size_t>(back.Length())) != sent) {
                    failures[static_cast<size_t>(i)] = 2;
                    return;
                }
            }
            if (client.g.Disconnect() != 0) failures[static_cast<size_t>(i)] = 3;
        }));
    }
    for (auto& t : threads) t->join();
    EXPECT_EQ(failures, std::vector<int>(kClients, 0));
    ASSERT_TRUE(WaitFor([&] { return relay.Running() == 0 && server.Running() == 0; }));
    relay.Stop();
    server.Stop();
    EXPECT_EQ(relay.Results(), (std::map<int, int>{{JexGateway::FORWARDED, kClients}}));
    EXPECT_EQ(server.EchoesFinished(), kClients);
    // Every first caller of the burst taught both nodes the same way back:
    // each map holds it once.
    for (const char* map : {"relay.map", "server.map"}) {
        const std::string text = ReadFile(dir.Path() / map);
        size_t learned = 0;
        for (size_t at = text.find("cli/cnode/*\t"); at != std::string::npos;
             at = text.find("cli/cnode/*\t", at + 1))
            ++learned;
        EXPECT_EQ(learned, 1u) << map << ":\n" << text;
    }
}

// A next gateway that accepts connections (its system takes them into the
// queue of its listening socket) and never answers; Close resets them all.
class SilentHop {
public:
    SilentHop() : fd_(tavro::testing::ListenLoopback(port_, 64)) {}
    SilentHop(const SilentHop&) = delete;
    SilentHop& operator=(const SilentHop&) = delete;
    ~SilentHop() { Close(); }
    bool Listening() const { return fd_ >= 0; }
    std::string Address() const { return tavro::testing::LoopbackTransportAddress(port_); }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int port_ = 0;
    int fd_ = -1;
};

// A next gateway whose address drops connection attempts: its queue of
// connections is full and never taken, so a connect to it never ends.
class DarkHop {
public:
    DarkHop() : fd_(tavro::testing::ListenLoopback(port_, 0)) {
        if (fd_ < 0) return;
        const sockaddr_in address = tavro::testing::LoopbackAddress(port_);
        for (int& filler : fillers_) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            (void)::connect(filler, tavro::testing::AsSockaddr(address), sizeof address);
        }
    }
    DarkHop(const DarkHop&) = delete;
    DarkHop& operator=(const DarkHop&) = delete;
    ~DarkHop() {
        for (const int filler : fillers_)
            if (filler >= 0) ::close(filler);
        if (fd_ >= 0) ::close(fd_);
    }
    bool Listening() const { return fd_ >= 0; }
    std::string Address() const { return tavro::testing::LoopbackTransportAddress(port_); }

private:
    int port_ = 0;
    int fd_ = -1;
    int fillers_[4] = {-1, -1, -1, -1};
};

// How one caller's connect ended.
struct Outcome {
    int code = -1;
    std::string text;
};

// Connects a client to srv/snode/echo through `map` on a thread of its own;
// its read time-out bounds a hang.
std::future<Outcome> ConnectAside(const std::string& map) {
    return std::async(std::launch::async, [map] {
        Client client(map);
        client.g.SetReadTimeout(60);
        Outcome o;
        o.code = client.Connect("srv", "snode", "echo");
        o.text = client.g.Describe(1).Text();
        if (o.code == 0) client.g.Disconnect();
        return o;
    });
}

// One echo through `map`: "" when it went well, else why not.
std::string EchoThrough(const std::string& map) {
    Client client(map);
    client.g.SetReadTimeout(30);
    if (client.Connect("srv", "snode", "echo") != 0) return client.g.Describe(1).Text();
    JexBuffer back;
    if (client.g.PutMsg(Bytes("served")) != 0 || client.g.GetMsg(back) != 0)
        return client.g.Describe(1).Text();
    if (std::string(back.Data(), static_cast<size_t>(back.Length())) != "served") return "echo";
    return client.g.Disconnect() == 0 ? "" : client.g.Describe(1).Text();
}

// Callers to a next gateway that accepts and never answers, more than the
// relay's cap, hold no more than their share of it: the callers beyond it
// are refused at once (their REJECT held a moment), with the share as the
// cause, and callers to another destination through the same relay are
// served meanwhile.
TEST_F(GatewayConnection, ASilentNextHopHoldsNoMoreThanItsShareOfTheRelay) {
    constexpr int kCap = 16;
    constexpr int kShare = kCap / 8;  // the listener's default
    constexpr int kCallers = kCap + 4;
    // Declared first, so that the next gateway goes before the relay stops
    // (whose waiting connections end then) and the callers' ends are waited
    // for last, however the test ends.
    std::vector<std::future<Outcome>> callers;
    GatewayNode server("srv", "snode", MapFile("server.map", ""));
    GatewayNode relay("r1", "n1", MapFile("relay.map", ""));
    SilentHop hop;
    ASSERT_TRUE(hop.Listening());
    relay.SetMaxConnections(kCap);
    // The callers beyond the share come one after another: each one's
    // REJECT is held a short while, not the default second.
    relay.SetRefusalHold(std::chrono::milliseconds(100));
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(relay.Start());
    MapFile("relay.map",
            RouteEntry("srv/snode", server.Address()) + RouteEntry("srv/held", hop.Address()));
    const std::string heldMap = MapFile("held.map", RouteEntry("srv/held", relay.Address()));
    const std::string servedMap = MapFile("served.map", RouteEntry("srv/snode", relay.Address()));

    auto ended = [&] {
        int n = 0;
        for (auto& c : callers)
            n += c.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        return n;
    };
    for (int i = 0; i < kCallers; ++i) {
        // A caller that ended is gone from the relay before the next comes,
        // so that the relay's cap never turns one away.
        ASSERT_TRUE(WaitFor([&] { return relay.Held() <= i - ended() + 1; })) << relay.Held();
        callers.push_back(std::async(std::launch::async, [&heldMap] {
            Client client(heldMap);
            client.g.SetReadTimeout(60);
            Outcome o;
            o.code = client.Connect("srv", "held", "echo");
            o.text = client.g.Describe(1).Text();
            return o;
        }));
        // Beyond the share each caller ends after the hold: one more has ended.
        if (i >= kShare) {
            ASSERT_TRUE(WaitFor([&] { return ended() == i + 1 - kShare; })) << i;
        }
    }
    // Only the waiting ones hold the relay (and the entry for its next
    // caller): another destination is served through it.
    ASSERT_TRUE(WaitFor([&] { return relay.Held() <= kShare + 1; })) << relay.Held();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(EchoThrough(servedMap), "") << i;
    EXPECT_EQ(ended(), kCallers - kShare);

    // The next gateway goes: the waiting callers end too.
    hop.Close();
    const std::string hopText = platform::AsciiLower(hop.Address());
    const std::string share = "JexGatewayListener::MAXONWARDPERHOP, " + std::to_string(kShare) +
                              " relayed connections wait on the next gateway at " + hopText +
                              " already";
    int refused = 0;
    for (auto& c : callers) {
        ASSERT_EQ(c.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const Outcome o = c.get();
        EXPECT_EQ(o.code, JexGateway::REMOTEFAIL) << o.text;
        EXPECT_NE(o.text.find("No successful path found to remote server"), std::string::npos)
            << o.text;
        if (o.text.find(share) != std::string::npos) ++refused;
    }
    EXPECT_EQ(refused, kCallers - kShare);
}

// Callers that each call again as soon as their call has ended, on threads
// of their own, until the object goes (which waits for them).
class Repeaters {
public:
    Repeaters() = default;
    Repeaters(const Repeaters&) = delete;
    Repeaters& operator=(const Repeaters&) = delete;
    ~Repeaters() { Stop(); }
    // `count` more callers, each running call() until Stop.
    template <class Call>
    void Start(int count, Call call) {
        for (int i = 0; i < count; ++i)
            callers_.push_back(std::async(std::launch::async, [this, call] {
                while (!stop_) call();
            }));
    }
    void Stop() {
        stop_ = true;
        for (auto& c : callers_) c.wait();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::future<void>> callers_;
};

// Healthy calls through a relay at its cap beside next gateways that take
// its connections and never answer, or whose addresses drop them, with
// more callers between them than the cap: however many such next gateways,
// they hold only their shares, the rest of the cap serves the healthy
// destination, callers refused and calling straight back wait for their
// REJECT rather than take the relay's turns, and no healthy call is
// refused (how many places next gateways not known to answer take, all
// together, is counted in GatewayListenerPlaces). Each healthy
// call is a connect, an echo and a FINISH; their rate beside the bad next
// hops is compared with the lower of their rates measured just before and
// just after without them (the benchmark measures it closely: here the
// margin is one a busy machine keeps).
TEST_F(GatewayConnection, BadNextHopsLeaveAHealthyDestinationItsRate) {
    constexpr int kCap = 32;
    constexpr int kHealthyCallers = 4;
    constexpr auto kMeasured = std::chrono::milliseconds(1500);
    const struct {
        const char* name;
        int silent;
        int dark;
        int callersEach;
        bool callAgain;  // each calls again as soon as its call has ended
    } cases[] = {
        // Two would hold the whole cap under a share of half of it each.
        {"a silent and a dark next hop", 1, 1, kCap / 2 + 2, false},
        // Five, each below such a share, would too.
        {"five bad next hops", 3, 2, kCap / 4, false},
        // Refused callers that came straight back would take the relay's
        // turns from the healthy ones.
        {"callers that call straight back", 1, 1, kCap / 2 + 2, true},
    };
    GatewayNode server("srv", "snode", MapFile("server.map", ""));
    GatewayNode relay("r1", "n1", MapFile("relay.map", ""));
    relay.SetMaxConnections(kCap);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(relay.Start());
    std::vector<std::unique_ptr<SilentHop>> silent;
    std::vector<std::unique_ptr<DarkHop>> dark;
    std::string routes = RouteEntry("srv/snode", server.Address());
    for (int i = 0; i < 3; ++i) {
        silent.push_back(std::make_unique<SilentHop>());
        dark.push_back(std::make_unique<DarkHop>());
        ASSERT_TRUE(silent.back()->Listening() && dark.back()->Listening());
        routes += RouteEntry("srv/silent" + std::to_string(i), silent.back()->Address()) +
                  RouteEntry("srv/dark" + std::to_string(i), dark.back()->Address());
    }
    MapFile("relay.map", routes);
    const std::string servedMap = MapFile("served.map", RouteEntry("srv/snode", relay.Address()));
    const std::string badMap = MapFile("bad.map", RouteEntry("srv", relay.Address()));

    struct Tally {
        std::atomic<int> served{0};
        std::atomic<int> failed{0};
        std::mutex mutex;
        std::string firstFailure;
    };
    // Healthy calls for kMeasured: how many were served per second.
    auto healthyRate = [&](Tally& tally) {
        const int before = tally.served;
        Repeaters callers;
        callers.Start(kHealthyCallers, [&] {
            const std::string why = EchoThrough(servedMap);
            if (why.empty()) {
                ++tally.served;
                return;
            }
            ++tally.failed;
            std::lock_guard<std::mutex> hold(tally.mutex);
            if (tally.firstFailure.empty()) tally.firstFailure = why;
        });
        std::this_thread::sleep_for(kMeasured);
        callers.Stop();
        return (tally.served - before) * 1000.0 / static_cast<double>(kMeasured.count());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Just before each case's bad callers (those of the case before have
        // ended): the rate the machine gives now, however busy it has become.
        Tally alone;
        const double aloneRate = healthyRate(alone);
        ASSERT_EQ(alone.failed, 0) << alone.firstFailure;
        ASSERT_GT(aloneRate, 0.0);
        // Callers to the bad next hops, all at once: those beyond the
        // shares are refused at once (their REJECT comes after the relay's
        // hold), the others wait until they give up. Where each calls once,
        // however slow the machine, the relay holds no more of theirs at a
        // time than the shares.
        constexpr int kGivesUp = 3;
        std::atomic<int> ended{0};
        std::mutex textMutex;
        std::vector<std::string> refusals;
        std::vector<std::future<void>> bad;
        auto badCaller = [&](const std::string& destination) {
            Client client(badMap);
            client.g.SetReadTimeout(kGivesUp);
            if (client.Connect("srv", destination.c_str(), "echo") == 0) client.g.Disconnect();
            const std::string text = client.g.Describe(1).Text();
            ++ended;
            std::lock_guard<std::mutex> hold(textMutex);
            if (text.find("JexGatewayListener::MAXONWARD") != std::string::npos)
                refusals.push_back(text);
        };
        // After what its callers use: they end first, however the case ends.
        Repeaters again;
        int hops = 0;
        for (const auto& [kind, count] : {std::pair{"silent", c.silent}, {"dark", c.dark}})
            for (int i = 0; i < count; ++i, ++hops)
                for (int n = 0; n < c.callersEach; ++n) {
                    const std::string destination = std::string(kind) + std::to_string(i);
                    if (c.callAgain)
                        again.Start(1, [&badCaller, destination] { badCaller(destination); });
                    else
                        bad.push_back(std::async(std::launch::async, badCaller, destination));
                }
        // The bad next hops are at their shares once the others have ended.
        const int held = hops * (kCap / 8);
        ASSERT_TRUE(WaitFor([&] { return ended >= hops * c.callersEach - held; })) << ended;

        Tally beside;
        const double besideRate = healthyRate(beside);
        EXPECT_EQ(beside.failed, 0) << beside.firstFailure;
        for (auto& caller : bad) caller.wait();
        again.Stop();
        // And just after them: a machine whose other work grew meanwhile
        // gives fewer calls beside them for that alone, which the rate
        // after them shows too.
        Tally after;
        const double afterRate = healthyRate(after);
        EXPECT_EQ(after.failed, 0) << after.firstFailure;
        EXPECT_GE(besideRate, 0.5 * std::min(aloneRate, afterRate))
            << besideRate << " calls a second beside them, " << aloneRate << " before, "
            << afterRate << " after";
        EXPECT_FALSE(refusals.empty());
        // The refusals say which bound, and of which next gateway.
        std::lock_guard<std::mutex> hold(textMutex);
        for (const std::string& text : refusals)
            EXPECT_NE(text.find("No successful path found to remote server"), std::string::npos)
                << text;
    }
}

// A preferred next gateway that accepts and never answers, and a healthy
// second route. Without a leg bound a caller waits out the onward bound and
// fails, the second route unused; with one, each call goes the second way
// once the first leg's bound has passed.
TEST_F(GatewayConnection, ALegBoundTriesTheNextRoutePastASilentNextHop) {
    const struct {
        const char* name;
        int legSeconds;
        int calls;
        bool served;
    } cases[] = {
        {"without a leg bound", 0, 1, false},
        {"with a leg bound", 1, 2, true},
    };
    SilentHop hop;
    ASSERT_TRUE(hop.Listening());
    GatewayNode server("srv", "snode", MapFile("server.map", ""));
    ASSERT_TRUE(server.Start());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatewayNode relay("r1", "n1",
                          MapFile("relay.map", RouteEntry("srv", hop.Address(), 1) +
                                                   RouteEntry("srv", server.Address(), 2)));
        relay.SetOnwardTimeout(3);
        relay.SetOnwardLegTimeout(c.legSeconds);
        ASSERT_TRUE(relay.Start());
        const std::string map = MapFile("client.map", RouteEntry("srv", relay.Address()));
        for (int call = 0; call < c.calls; ++call) {
            if (c.served) {
                EXPECT_EQ(EchoThrough(map), "") << call;
                continue;
            }
            std::future<Outcome> caller = ConnectAside(map);
            ASSERT_EQ(caller.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            const Outcome o = caller.get();
            EXPECT_EQ(o.code, JexGateway::REMOTEFAIL) << o.text;
            EXPECT_NE(o.text.find("gave no HIT within 3 s"), std::string::npos) << o.text;
        }
    }
}

}  // namespace
