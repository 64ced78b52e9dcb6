// The bound of a gateway Connect against far ends that misbehave: one deadline for the whole
// connect, however many PROGRESS answers come first, also through a relay; and a read given up on
// that does not linger over what a far end left unread.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "jexlink/transport/gateway/JexGateway.h"
#include "testing/support/ErrorChain.h"
#include "testing/support/GatewayNode.h"
#include "testing/support/HostilePeer.h"
#include "testing/support/RouteMap.h"
#include "testing/support/Sockets.h"
#include "testing/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using tavro::testing::ErrorTexts;
using tavro::testing::GatewayNode;
using tavro::testing::HostileScript;
using tavro::testing::Hostility;
using tavro::testing::RouteEntry;
using tavro::testing::TempDir;
using tavro::testing::WriteFile;

// The connect's bound (the read time-out, or a step's deadline) the cases
// run with.
constexpr int kBoundSeconds = 2;

// A far gateway that reads the caller's CONNECT, sends `answer` (none when
// empty) and then follows its script, on a thread of its own, for one
// connection. With smallWindow, it takes as few bytes as the system allows
// before it reads: what the caller writes waits in the caller's connection.
class HostileGateway {
public:
    explicit HostileGateway(HostileScript script, std::string answer = "", bool smallWindow = false)
        : script_(std::move(script)), answer_(std::move(answer)) {
        listenFd_ = tavro::testing::ListenLoopback(port_, 4);
        if (smallWindow && listenFd_ >= 0) tavro::testing::SetSmallestBuffer(listenFd_, SO_RCVBUF);
    }
    ~HostileGateway() {
        if (thread_.joinable()) thread_.join();
        if (listenFd_ >= 0) ::close(listenFd_);
    }
    bool Listening() const { return listenFd_ >= 0; }
    std::string Address() const { return tavro::testing::LoopbackTransportAddress(port_); }
    void Start() {
        thread_ = std::thread([this] {
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, 20000) != 1) return;
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::string connect;
            if (tavro::testing::ReadFrame(fd, connect) &&
                (answer_.empty() || ::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL) ==
                                        static_cast<ssize_t>(answer_.size())))
                tavro::testing::Misbehave(fd, script_);
            ::close(fd);
        });
    }

private:
    HostileScript script_;
    std::string answer_;
    int listenFd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

struct Case {
    const char* name;
    Hostility hostility;
    std::chrono::milliseconds every;  // HostileScript::every
    bool throughRelay;
    int code;           // Connect's result
    bool stepDeadline;  // the bound is a step's deadline alone, not the read time-out
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class GatewayConnectBound : public ::testing::TestWithParam<Case> {
protected:
    TempDir dir_{"gwconnect"};
};

TEST_P(GatewayConnectBound, EndsWithinItsOneDeadline) {
    const Case& c = GetParam();
    HostileGateway far({c.hostility, tavro::testing::ProgressFrame(), c.every});
    ASSERT_TRUE(far.Listening());
    far.Start();
    std::unique_ptr<GatewayNode> relay;
    std::string firstHop = far.Address();
    if (c.throughRelay) {
        const auto map = dir_.Path() / "relay.map";
        WriteFile(map, RouteEntry("srv/snode/*", far.Address()));
        relay = std::make_unique<GatewayNode>("r1", "n1", map.string());
        ASSERT_TRUE(relay->Start());
        firstHop = relay->Address();
    }
    const auto map = dir_.Path() / "client.map";
    WriteFile(map, RouteEntry("srv/snode/echo", firstHop));

    JexGateway g;
    g.SetSuppress(1);
    g.SetAttr(JexGateway::ACID, "cli");
    g.SetAttr(JexGateway::NODE, "cnode");
    g.SetAttr(JexGateway::ROUTE_MAP, map.c_str());
    const auto start = std::chrono::steady_clock::now();
    if (c.stepDeadline)
        g.SetStepDeadline(start + std::chrono::seconds(kBoundSeconds));
    else
        g.SetReadTimeout(kBoundSeconds);
    const int rc =
        g.Connect(JexFieldedString("srv", ','), JexFieldedString("snode", ','), JexString("echo"));
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(rc, c.code) << g.Describe(1).Text();
    // A bound against a hang: the far end keeps on for 30 seconds.
    EXPECT_LT(took, std::chrono::seconds(kBoundSeconds + 8));
    if (c.code == JexGateway::TIMEOUT) {
        EXPECT_GE(took, std::chrono::milliseconds(kBoundSeconds * 1000 - 100));
        const std::string chain = ::testing::PrintToString(ErrorTexts(g));
        EXPECT_NE(chain.find("No HIT came within the connect's bound of 2 seconds"),
                  std::string::npos)
            << chain;
        // It names the bound that ran out.
        EXPECT_NE(chain.find(c.stepDeadline ? "(what was left of the step's deadline)"
                                            : "(the read time-out)"),
                  std::string::npos)
            << chain;
        if (c.hostility == Hostility::kEndless) {
            EXPECT_EQ(chain.find("sent 0 PROGRESS"), std::string::npos) << chain;
        }
    } else {
        // The far end closed: the connect fails at once.
        EXPECT_LT(took, std::chrono::seconds(kBoundSeconds));
    }
    EXPECT_EQ(g.Transport(1), nullptr);
}

const Case kCases[] = {
    {"Silent", Hostility::kSilent, 0ms, false, JexGateway::TIMEOUT, false},
    {"EndlessProgress", Hostility::kEndless, 10ms, false, JexGateway::TIMEOUT, false},
    // Each PROGRESS arrives byte by byte, within a second: inside the
    // read time-out, which it would restart.
    {"DrippedProgress", Hostility::kDrip, 1000ms, false, JexGateway::TIMEOUT, false},
    {"EndlessProgressThroughRelay", Hostility::kEndless, 10ms, true, JexGateway::TIMEOUT, false},
    {"StallMidRecord", Hostility::kStallMidRecord, 0ms, false, JexGateway::TIMEOUT, false},
    {"CutMidRecord", Hostility::kCutMidRecord, 0ms, false, JexGateway::TRANSPORTERR, false},
    // Without a read time-out, as remote mail, K2 and the service-request
    // clients bound a connect.
    {"EndlessProgressWithinAStepDeadline", Hostility::kEndless, 10ms, false, JexGateway::TIMEOUT,
     true},
};

INSTANTIATE_TEST_SUITE_P(Peers, GatewayConnectBound, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.name);
                         });

// A far end that takes the caller's record into the caller's own connection
// and never reads it: the read of its answer, given up at its deadline,
// ends the connection at once, not after a linger on the unread bytes.
TEST(GatewayGivenUp, AReadPastItsDeadlineDoesNotLingerOverUnreadBytes) {
    TempDir dir{"gwgivenup"};
    HostileGateway far({Hostility::kNeverRead, ""}, tavro::testing::AnswerFrame(JexGateway::kHit),
                       true);
    ASSERT_TRUE(far.Listening());
    far.Start();
    const auto map = dir.Path() / "client.map";
    WriteFile(map, RouteEntry("srv/snode/echo", far.Address()));
    JexGateway g;
    g.SetSuppress(1);
    g.SetAttr(JexGateway::ACID, "cli");
    g.SetAttr(JexGateway::NODE, "cnode");
    g.SetAttr(JexGateway::ROUTE_MAP, map.c_str());
    g.SetReadTimeout(kBoundSeconds);
    ASSERT_EQ(
        g.Connect(JexFieldedString("srv", ','), JexFieldedString("snode", ','), JexString("echo")),
        0)
        << g.Describe(1).Text();
    const std::string payload(12 << 10, 'p');
    ASSERT_EQ(g.PutMsg(JexBuffer(JexBufferBase(payload.data(), static_cast<int>(payload.size())))),
              0)
        << g.Describe(1).Text();
    JexBuffer answer;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(g.GetMsg(answer), JexGateway::TIMEOUT) << g.Describe(1).Text();
    // The deadline, and the slack of a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(kBoundSeconds * 1000 + 2500));
    EXPECT_EQ(g.Transport(1), nullptr);
}

}  // namespace
