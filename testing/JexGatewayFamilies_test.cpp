// Gateway networks of node processes over both address families, and with a name server that never
// answers, each in a network of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "jexlink/transport/NetNames.h"
#include "jexlink/transport/gateway/JexGateway.h"
#include "platform/net/Resolver.h"
#include "testing/support/ChildProcesses.h"
#include "testing/support/OwnNetwork.h"
#include "testing/support/QuietGateway.h"
#include "testing/support/RouteMap.h"
#include "testing/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavro::testing::ChildGuard;
using tavro::testing::OwnNetwork;
using tavro::testing::ReadFile;
using tavro::testing::RouteEntry;
using tavro::testing::TempDir;
using tavro::testing::WriteFile;

// One node process listening on `listen`: its standard input keeps it
// serving, its first line of output tells its port.
class Node {
public:
    Node(const std::string& acid, const std::string& node, const std::string& routeMap,
         const std::string& listen = "T/127.0.0.1/0")
        : child_(Start(acid, node, routeMap, listen)) {
        const std::string line = child_.ReadLine();
        if (line.rfind("port ", 0) == 0) port_ = std::stoi(line.substr(5));
    }

    int Port() const { return port_; }
    // Ends the serving; the node's results line ("" when it did not end).
    std::string Finish() {
        child_.CloseInput();
        const std::string line = child_.ReadLine();
        child_.Wait();
        return line;
    }

private:
    static std::vector<std::string> Start(const std::string& acid, const std::string& node,
                                          const std::string& routeMap, const std::string& listen) {
        // The child takes its environment from here when it starts.
        ::setenv("GATEWAY_NODE_LISTEN", listen.c_str(), 1);
        return {GATEWAY_NODE, acid, node, routeMap};
    }

    tavro::testing::PipedChild child_;
    int port_ = -1;
};

using tavro::testing::QuietGateway;

// The addresses on the test network's loopback and its hosts file: "node6"
// the support node's IPv6 address, "caller6" another one; fd00:6::3 has no
// name.
const std::vector<std::string> kAddresses = {"fd00:6::1", "fd00:6::2", "fd00:6::3"};
constexpr const char* kHosts =
    "127.0.0.1 localhost\n"
    "fd00:6::1 node6\n"
    "fd00:6::2 caller6\n";

class GatewayNetwork : public ::testing::Test {
protected:
    explicit GatewayNetwork(const std::string& hosts = kHosts,
                            OwnNetwork::NameServer nameServer = OwnNetwork::NameServer::kNone)
        : net_(kAddresses, hosts, nameServer) {}

    void SetUp() override {
        if (!net_.Why().empty()) GTEST_SKIP() << net_.Why();
        ASSERT_FALSE(dir_.Path().empty());
    }
    void TearDown() override { ::unsetenv("GATEWAY_NODE_LISTEN"); }

    std::string Map(const std::string& name) { return (dir_.Path() / name).string(); }

    // A call of the echo application of srv/snode through the first hop,
    // with one message echoed; 0 or the failing step's code.
    int Call(const std::string& firstHop, std::string* path = nullptr) {
        WriteFile(Map("client.map"), RouteEntry("srv/snode/echo", firstHop));
        QuietGateway client;
        client.SetAttr(JexGateway::ACID, "cli");
        client.SetAttr(JexGateway::NODE, "cnode");
        client.SetAttr(JexGateway::ROUTE_MAP, Map("client.map").c_str());
        client.SetReadTimeout(20);
        int rc = client.Connect(JexFieldedString("srv", ','), JexFieldedString("snode", ','),
                                JexString("echo"));
        if (rc != 0) {
            ADD_FAILURE() << client.Describe(1).Text();
            return rc;
        }
        if (path) {
            JexString text;
            client.GetAttr(JexGateway::PATH, text);
            *path = text.Text();
        }
        JexBuffer sent{JexBufferBase(100)};
        for (int i = 0; i < 100; ++i) sent[i] = static_cast<char>(i);
        JexBuffer back;
        rc = client.PutMsg(sent);
        if (rc == 0) rc = client.GetMsg(back);
        if (rc == 0 && !(back == sent)) rc = -1;
        EXPECT_EQ(rc, 0) << client.Describe(1).Text();
        client.Disconnect();
        return rc;
    }

    OwnNetwork net_;
    ChildGuard guard_;
    TempDir dir_{"gwfamilies"};
};

class GatewayFamilies : public GatewayNetwork {};

// A relay passes callers on to a support node named only by an IPv6 name or
// literal, or listening on "::"; the node learns its caller by a name or
// numeric text of the caller's own family, which reads back as that host.
TEST_F(GatewayFamilies, ANodeOfEitherFamilyIsReachedAndLearnsItsCaller) {
    struct Case {
        const char* listen;     // the support node's listener
        const char* routeHost;  // the relay's route to it
        const char* learned;    // the host of the route the node learns
    } cases[] = {
        {"T/fd00:6::1/0", "node6", "node6"},
        {"T/fd00:6::1/0", "[fd00:6::1]", "node6"},
        {"T/[fd00:6::1]/0", "fd00:6::1", "node6"},
        {"T/::/0", "127.0.0.1", "localhost"},  // a v4-mapped caller, named as IPv4
        {"T/::/0", "fd00:6::2", "caller6"},
        {"T/::/0", "fd00:6::3", "fd00:6::3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.listen) + " by " + c.routeHost);
        for (const char* name : {"srv.map", "r1.map"}) WriteFile(Map(name), "");
        Node server("srv", "snode", Map("srv.map"), c.listen);
        Node relay("r1", "n1", Map("r1.map"));
        ASSERT_GT(server.Port(), 0);
        ASSERT_GT(relay.Port(), 0);
        WriteFile(Map("r1.map"), RouteEntry("srv/snode/*", std::string("T/") + c.routeHost + "/" +
                                                               std::to_string(server.Port())));
        std::string path;
        ASSERT_EQ(Call("T/127.0.0.1/" + std::to_string(relay.Port()), &path), 0);
        // The node's own path entry (which its history records carry)
        // names the caller as its learned route does.
        JexFieldedString entries(JexString(path.c_str()), '\n');
        ASSERT_EQ(entries.Count(), 3) << path;
        JexFieldedString own(entries.Field(2), '|');
        EXPECT_EQ(std::string(own.Field(2).Text()).rfind(std::string("T/") + c.learned + "/", 0),
                  0u)
            << path;
        EXPECT_EQ(relay.Finish(), "results 10=1");
        EXPECT_EQ(server.Finish(), "results 0=1");
        const std::string learned = ReadFile(Map("srv.map"));
        const std::string line =
            std::string("cli/cnode/*\tt/") + c.learned + "/" + JexGateway::kLearnedService;
        EXPECT_NE(learned.find(line), std::string::npos) << learned;
        std::vector<platform::NetAddress> back;
        EXPECT_TRUE(jex_net::ResolveHost(c.learned, &back)) << c.learned;
    }
}

// No name for 127.0.0.1 in the hosts file, and a name server that takes
// every query and answers none (the resolver's time-out is 10 s).
class SilentNameServer : public GatewayNetwork {
protected:
    SilentNameServer() : GatewayNetwork("", OwnNetwork::NameServer::kSilent) {}
};

// Every hop names its callers and itself; with a silent name server each
// node waits for that once, briefly, and every call goes through the chain
// in its usual time, the relays learning numeric routes.
TEST_F(SilentNameServer, ARelayChainCallsInItsUsualTime) {
    for (const char* name : {"srv.map", "r2.map", "r1.map"}) WriteFile(Map(name), "");
    Node server("srv", "snode", Map("srv.map"));
    Node second("r2", "n2", Map("r2.map"));
    Node first("r1", "n1", Map("r1.map"));
    ASSERT_GT(server.Port(), 0);
    ASSERT_GT(second.Port(), 0);
    ASSERT_GT(first.Port(), 0);
    WriteFile(Map("r2.map"),
              RouteEntry("srv/snode/*", "T/127.0.0.1/" + std::to_string(server.Port())));
    WriteFile(Map("r1.map"), RouteEntry("srv", "T/127.0.0.1/" + std::to_string(second.Port())));
    const std::string firstHop = "T/127.0.0.1/" + std::to_string(first.Port());
    // The first call meets each node's one wait for the name server.
    Clock::time_point start = Clock::now();
    ASSERT_EQ(Call(firstHop), 0);
    EXPECT_LT(Clock::now() - start, 5s);  // the resolver alone would take 10 s a look-up
    for (int i = 0; i < 5; ++i) {
        start = Clock::now();
        ASSERT_EQ(Call(firstHop), 0);
        EXPECT_LT(Clock::now() - start, 1s) << "call " << i + 2;
    }
    EXPECT_EQ(first.Finish(), "results 10=6");
    EXPECT_EQ(second.Finish(), "results 10=6");
    EXPECT_EQ(server.Finish(), "results 0=6");
    const std::string learned = ReadFile(Map("srv.map"));
    EXPECT_NE(learned.find("cli/cnode/*\tt/127.0.0.1/"), std::string::npos) << learned;
}

}  // namespace
