// The calling side's handshake against servers that misbehave after the gateway's HIT: its writes
// and receives end at the handshake's one deadline.
#include <chrono>
#include <ostream>
#include <string>

#include "jexlink/session/SessionLoopbackTestSupport.h"
#include "testing/support/ErrorChain.h"
#include "testing/support/HostilePeer.h"

namespace {

using namespace std::chrono_literals;
using namespace tavro::testing::session_loopback;
using tavro::testing::HostileScript;
using tavro::testing::Hostility;

constexpr int kBoundSeconds = 2;

struct Case {
    const char* name;
    Hostility hostility;  // what the server does after its acknowledgement
    int connectBytes;     // the client's connect data, sent in its information message
    int code;             // the client's Connect result
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class SessionClientHandshakeBound : public SessionLoopback,
                                    public ::testing::WithParamInterface<Case> {};

// The server answers the gateway's CONNECT (HIT) and the client's start
// with a correct, signed acknowledgement, written by hand; then it follows
// the case's script in place of reading the client's information message
// and deciding.
TEST_P(SessionClientHandshakeBound, EndsWithinTheHandshakesDeadline) {
    const Case& c = GetParam();
    ASSERT_TRUE(server_.Serve([&](JexSession& s) {
        s.SetAttr(JexSession::DST_NODE, "snode");
        JexGateway& g = s.Gateway();
        if (g.Listen(JexFieldedString("srv", ','), JexFieldedString("snode", ','),
                     JexString(kApp)) != 0)
            return;
        const int fd = tavro::testing::SessionConnection(s);
        std::string body;
        if (!tavro::testing::ReadFrame(fd, body) || body.empty() || body[0] != 'd') return;
        JexNetMsg start;
        start.Decode(body.data() + 1, static_cast<int>(body.size() - 1));
        JexFieldedString own("srv", ','), caller("cli", ',');
        if (start.Corrupt() || s.setup_auth(own, caller) != 0) return;
        JexNetMsg ack(JexSession::kCrAck);
        ack[JexSession::kItemResponse] = start[JexSession::kItemChallenge];
        ack[JexSession::kItemVersion] = JexBuffer("3.14 Exp");
        JexSession::make_key_block(ack[JexSession::kItemData]);
        ack[JexSession::kItemChallenge] = Bytes(std::string(32, 'c'));
        s.sign_msg(ack);
        const std::string frame = tavro::testing::SessionFrame(ack);
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(frame.size()))
            return;
        tavro::testing::Misbehave(fd, HostileScript{c.hostility, tavro::testing::DataAckFrame(1)});
    }));

    JexSession client;
    Client(client);
    ASSERT_EQ(client.SetAttr(JexSession::READ_TIMEOUT, kBoundSeconds), 0);
    ASSERT_EQ(client.SetAttr(JexSession::COMPRESSION, JexSession::NOCOMP), 0);
    JexBuffer reply;
    const auto start = std::chrono::steady_clock::now();
    const int rc = Connect(client, Payload(c.connectBytes, 1), reply);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rc, c.code) << client.Describe(1).Text();
    // A bound against a hang: the server keeps on for 30 seconds.
    EXPECT_LT(took, std::chrono::seconds(kBoundSeconds + 8));
    if (c.code == JexSession::TIMEOUT) {
        const std::string chain = ::testing::PrintToString(tavro::testing::ErrorTexts(client));
        EXPECT_NE(chain.find("The handshake did not end within READ_TIMEOUT (2 seconds)"),
                  std::string::npos)
            << chain;
    } else {
        EXPECT_LT(took, std::chrono::seconds(kBoundSeconds));  // at once
    }
    EXPECT_NE(client.State(), JexSession::RUN);
    EXPECT_TRUE(server_.Join());
}

const Case kCases[] = {
    // The client's information message (8 MB of connect data) fills the
    // connection: its write ends at the deadline.
    {"NeverReadsTheInformation", Hostility::kNeverRead, 8 << 20, JexSession::TIMEOUT},
    {"SilentAfterItsAcknowledgement", Hostility::kSilent, 16, JexSession::TIMEOUT},
    {"StallsInItsDecision", Hostility::kStallMidRecord, 16, JexSession::TIMEOUT},
    {"CutsItsDecision", Hostility::kCutMidRecord, 16, JexSession::GATEWAYERR},
};

INSTANTIATE_TEST_SUITE_P(Servers, SessionClientHandshakeBound, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
