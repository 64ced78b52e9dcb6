// A node process at the bounds of its host: a standard error nobody reads, a descriptor limit.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "jexlink/transport/gateway/JexGateway.h"
#include "platform/base/Posix.h"
#include "testing/support/ChildProcesses.h"
#include "testing/support/GatewayNode.h"
#include "testing/support/QuietGateway.h"
#include "testing/support/RouteMap.h"
#include "testing/support/Sockets.h"
#include "testing/support/TempDir.h"
#include "testing/support/Wait.h"

namespace {

using tavro::testing::ChildGuard;
using tavro::testing::GatewayNode;
using tavro::testing::RouteEntry;
using tavro::testing::TempDir;
using tavro::testing::WaitFor;
using tavro::testing::WriteFile;

using tavro::testing::QuietGateway;

// The node program as a process: `errorFd` becomes its standard error
// (-1: inherited), and its limit on descriptors is soft/hard (0: inherited).
class NodeProcess {
public:
    NodeProcess(const std::string& acid, const std::string& node, const std::string& routeMap,
                int errorFd, rlim_t soft = 0, rlim_t hard = 0)
        : child_({GATEWAY_NODE, acid, node, routeMap, "3600"}, [errorFd, soft, hard] {
              if (errorFd >= 0 && ::dup2(errorFd, 2) < 0) return false;
              const rlimit limit{soft, hard};
              return soft == 0 || ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
          }) {
        const std::string line = child_.ReadLine();
        if (line.rfind("port ", 0) == 0) port_ = std::stoi(line.substr(5));
    }
    int Port() const { return port_; }
    pid_t Pid() const { return child_.Pid(); }
    std::string Address() const { return tavro::testing::LoopbackTransportAddress(port_); }
    // Ends the serving: its results line; its exit status in status.
    std::string Finish(int& status) {
        child_.CloseInput();
        const std::string line = child_.ReadLine();
        status = child_.Wait();
        return line;
    }

private:
    tavro::testing::PipedChild child_;
    int port_ = -1;
};

class NodeBounds : public ::testing::Test {
protected:
    std::string Map(const std::string& name) { return (dir_.Path() / name).string(); }
    // A call to the echo at srv/snode through firstHop: connect, one
    // message back and forth, disconnect. 0, or the failing code.
    int Call(const std::string& map) {
        QuietGateway client;
        client.SetReadTimeout(20);  // a bound against a hang
        client.SetAttr(JexGateway::ACID, "cli");
        client.SetAttr(JexGateway::NODE, "cnode");
        client.SetAttr(JexGateway::ROUTE_MAP, map.c_str());
        if (const int rc = client.Connect(JexFieldedString("srv", ','),
                                          JexFieldedString("snode", ','), JexString("echo"));
            rc != 0)
            return rc;
        JexBuffer sent("ping", 4);
        JexBuffer back;
        if (client.PutMsg(sent) != 0 || client.GetMsg(back) != 0 || !(back == sent)) return -1;
        return client.Disconnect();
    }

    ChildGuard guard_;
    TempDir dir_{"nodebounds"};
};

// Everything waiting in the pipe at fd, read without waiting.
std::string DrainPipe(int fd) {
    std::string all;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
    return all;
}

int CountLines(const std::string& text, const std::string& start) {
    int count = 0;
    for (size_t at = 0; (at = text.find(start, at)) != std::string::npos; at += start.size())
        count += at == 0 || text[at - 1] == '\n' ? 1 : 0;
    return count;
}

// A relay writes a line on standard error for each connection it takes.
// With that stream a pipe nobody reads (a supervisor that stalled), the
// pipe fills after about a thousand connections; the relay goes on
// serving every caller, drops the lines that do not fit, and says how
// many it dropped with the first line that fits again.
TEST_F(NodeBounds, ARelayServesThousandsOfCallersWhileNobodyReadsItsStandardError) {
    GatewayNode echo("srv", "snode", Map("srv.map"));
    WriteFile(Map("srv.map"), "");
    ASSERT_TRUE(echo.Start());
    WriteFile(Map("r1.map"), RouteEntry("srv", echo.Address()));
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const platform::ScopedFd readEnd(pipe[0]);
    std::unique_ptr<NodeProcess> relay;
    {
        const platform::ScopedFd writeEnd(pipe[1]);
        relay = std::make_unique<NodeProcess>("r1", "n1", Map("r1.map"), pipe[1]);
    }
    ASSERT_GT(relay->Port(), 0);
    WriteFile(Map("client.map"), RouteEntry("srv/snode/echo", relay->Address()));

    constexpr int kCallers = 8;
    constexpr int kCallsEach = 375;  // 3,000 in all: the pipe holds about 1,000 lines
    std::atomic<int> failed{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c)
        callers.emplace_back([&] {
            for (int i = 0; i < kCallsEach && failed.load() < 10; ++i)
                if (Call(Map("client.map")) != 0) ++failed;
        });
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(failed.load(), 0);

    ::fcntl(readEnd.Get(), F_SETFL, O_NONBLOCK);
    const std::string before = DrainPipe(readEnd.Get());
    const int written = CountLines(before, "JexNetIO::Accept: ");
    EXPECT_GT(written, 0);
    EXPECT_LT(written, kCallers * kCallsEach);
    EXPECT_EQ(before.find("dropped"), std::string::npos);
    // With room again, the next connection's line goes out after the count
    // of those dropped: every connection is either written or counted.
    ASSERT_EQ(Call(Map("client.map")), 0);
    std::string after;
    ASSERT_TRUE(WaitFor([&] {
        after += DrainPipe(readEnd.Get());
        return after.find("JexNetIO::Accept: ") != std::string::npos;
    }));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        after, m,
        std::regex("^\\(([0-9]+) lines before this one were dropped: standard error was not "
                   "taking them\\)\nJexNetIO::Accept: [^\n]+\n")))
        << after;
    EXPECT_EQ(written + std::stoi(m[1].str()) + 1, kCallers * kCallsEach + 1);
    int status = -1;
    relay->Finish(status);
    EXPECT_EQ(status, 0);
}

// A node caps its connections at what its descriptors hold: it raises its
// soft limit to the hard one first, and a caller beyond the cap is refused
// with the node's reason at once, never left to a node out of descriptors.
TEST_F(NodeBounds, TheCapOnConnectionsFitsTheDescriptors) {
    struct Case {
        rlim_t soft;
        rlim_t hard;
        int cap;  // (hard - 64) / 8
    };
    const Case cases[] = {{88, 88, 3}, {70, 128, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.soft);
        WriteFile(Map("srv.map"), "");
        NodeProcess node("srv", "snode", Map("srv.map"), -1, c.soft, c.hard);
        ASSERT_GT(node.Port(), 0);
        std::ifstream limits("/proc/" + std::to_string(node.Pid()) + "/limits");
        std::string text((std::istreambuf_iterator<char>(limits)),
                         std::istreambuf_iterator<char>());
        EXPECT_TRUE(std::regex_search(text, std::regex("Max open files +" + std::to_string(c.hard) +
                                                       " +" + std::to_string(c.hard))))
            << text;
        // Callers that never send their first record hold the cap.
        std::vector<platform::ScopedFd> silent;
        for (int i = 0; i < c.cap + 2; ++i) {
            silent.emplace_back(tavro::testing::ConnectLoopback(node.Port()));
            ASSERT_GE(silent.back().Get(), 0);
        }
        // The two beyond it are answered (the refusal) and closed.
        auto answered = [](int fd) {
            pollfd in{fd, POLLIN, 0};
            return ::poll(&in, 1, 0) == 1;
        };
        EXPECT_TRUE(WaitFor(
            [&] { return answered(silent[c.cap].Get()) && answered(silent[c.cap + 1].Get()); }));
        for (int i = 0; i < c.cap; ++i) EXPECT_FALSE(answered(silent[i].Get())) << i;
        WriteFile(Map("client.map"), RouteEntry("srv/snode/echo", node.Address()));
        QuietGateway refused;
        refused.SetReadTimeout(20);
        refused.SetAttr(JexGateway::ACID, "cli");
        refused.SetAttr(JexGateway::NODE, "cnode");
        refused.SetAttr(JexGateway::ROUTE_MAP, Map("client.map").c_str());
        EXPECT_NE(refused.Connect(JexFieldedString("srv", ','), JexFieldedString("snode", ','),
                                  JexString("echo")),
                  0);
        const std::string why = refused.Describe(1).Text();
        EXPECT_NE(why.find(std::to_string(c.cap) + " connections running"), std::string::npos)
            << why;
        // A place given back is taken again.
        silent.front().Reset();
        EXPECT_TRUE(WaitFor([&] { return Call(Map("client.map")) == 0; }));
        silent.clear();
        int status = -1;
        node.Finish(status);
        EXPECT_EQ(status, 0);
    }
}

}  // namespace
