// The reply waits of the four service-request clients against servers that misbehave: each ends
// at its one deadline ("SRA.ReplyTimeout"), whatever the server sends meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include "jexlink/core/JexNetMsg.h"
#include "jexlink/session/JexSession.h"
#include "jexlink/sra/JexSraAugmentSrq.h"
#include "jexlink/sra/JexSraCreateSrq.h"
#include "jexlink/sra/JexSraFetchList.h"
#include "jexlink/sra/JexSraProtocol.h"
#include "jexlink/sra/JexSraReviewSrq.h"
#include "testing/support/ErrorChain.h"
#include "testing/support/HostilePeer.h"
#include "testing/support/JexConfigTestSupport.h"
#include "testing/support/RouteMap.h"
#include "testing/support/SessionServer.h"
#include "testing/support/SraPeer.h"

namespace {

using namespace std::chrono_literals;
using tavro::testing::HostileScript;
using tavro::testing::Hostility;
using tavro::testing::ReadFile;
using tavro::testing::SessionServer;
using tavro::testing::SraClientSetup;
using tavro::testing::SraPeer;

constexpr int kBoundSeconds = 2;

enum class Kind { kCreate, kAugment, kReview, kFetch };

// Runs one client's operation on the session; its request is left in
// `request` for the checks.
struct ClientRun {
    const char* name;
    Kind kind;
};

// When the server misbehaves: in place of its gateway's HIT, or after it
// accepted the request; or, once it accepted, it sends 60 KB lines for ever
// (through its session).
enum class When { kInsteadOfHit, kAfterAccept, kLinesForEver };

struct Case {
    const char* name;
    ClientRun client;
    When when;
    Hostility hostility;
    std::chrono::milliseconds every;
    // Whether the request keeps the session's error beneath its own: the
    // augment client leaves a missing reply's summary alone.
    bool causeKept = true;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The accept data a kind's server answers the connect with.
JexBuffer AcceptData(Kind kind) {
    JexNetMsg accept(kind == Kind::kReview || kind == Kind::kAugment ? 0 : kSraAccept);
    if (kind == Kind::kReview) accept['1'] = JexBuffer("1");
    JexBuffer wire;
    (void)accept.Encode(wire);
    return wire;
}

class SraClientBound : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Listening());
        ASSERT_TRUE(setup_.Ok());
        // The clients reach this test's server, not the unused peer's.
        tavro::testing::WriteFile(
            setup_.Path() / "data" / "jex_route_map.dat",
            server_.RouteLine(SraPeer::kDomain, SraPeer::kNode, kSraApplication));
        ASSERT_TRUE(tavro::testing::WriteDword(JexConfig::kApplications, "SRA.ReplyTimeout",
                                               kBoundSeconds));
    }

    // The client's operation; its request's description into `text`.
    int Run(Kind kind, JexSession& session, std::string& text) {
        auto run = [&](JexSra& request, const std::function<int()>& operation) {
            const int result = operation();
            text = request.Describe(1).Text();
            return result;
        };
        switch (kind) {
            case Kind::kCreate: {
                JexSraCreateSrq request(&session, "acc-77", "Subject", "Disk full");
                return run(request, [&] { return request.Create(); });
            }
            case Kind::kAugment: {
                JexSraAugmentSrq request(&session, "sr-12", "Subject", "more");
                return run(request, [&] { return request.Augment(); });
            }
            case Kind::kReview: {
                JexSraReviewSrq request(&session, "SR-7");
                JexString unit;
                return run(request, [&] { return request.Review(1, unit); });
            }
            case Kind::kFetch: {
                JexSraFetchList request(&session, 2);
                JexString list;
                return run(request, [&] { return request.Fetch(list); });
            }
        }
        return -1;
    }

    SraPeer unused_;
    SraClientSetup setup_{unused_};
    SessionServer server_;
};

TEST_P(SraClientBound, EndsAtItsReplyTimeout) {
    const Case& c = GetParam();
    const Kind kind = c.client.kind;
    ASSERT_TRUE(server_.Serve([&](JexSession& s) {
        if (c.when == When::kInsteadOfHit) {
            const int fd = tavro::testing::InheritedConnection();
            std::string connect;
            if (tavro::testing::ReadFrame(fd, connect))
                tavro::testing::Misbehave(
                    fd, HostileScript{c.hostility, tavro::testing::ProgressFrame(), c.every});
            return;
        }
        s.SetAttr(JexSession::DST_NODE, SraPeer::kNode);
        s.SetAttr(JexSession::READ_TIMEOUT, 30);
        JexBuffer data;
        if (s.Listen(kSraApplication, SraPeer::kDomain, data) != 0) return;
        if (s.Accept(AcceptData(kind)) != 0) return;
        if (c.when == When::kLinesForEver) {
            const std::string line = SraPeer::LineMessage(std::string(60 << 10, 'l'));
            const JexBuffer bytes(JexBufferBase(line.data(), static_cast<int>(line.size())));
            // At most 400 MB in 30 seconds, so that a client that keeps
            // every line cannot take the test's machine with it.
            const auto until = std::chrono::steady_clock::now() + 30s;
            for (int64_t sent = 0;
                 sent < (int64_t{400} << 20) && std::chrono::steady_clock::now() < until;
                 sent += line.size())
                if (s.PutMsg(bytes, 0) != 0) return;
            JexBuffer in;
            s.GetMsg(in, 0);
            return;
        }
        // Acknowledgements of a message the client never sent synchronously.
        tavro::testing::Misbehave(
            tavro::testing::SessionConnection(s),
            HostileScript{c.hostility, tavro::testing::DataAckFrame(0xEE), c.every});
    }));

    JexSession session;
    std::string text;
    int result = -1;
    const tavro::testing::Measured m =
        tavro::testing::Measure([&] { result = Run(kind, session, text); });
    const auto took = m.took;
    if (m.peakGrowthKb >= 0) {
        EXPECT_LT(m.peakGrowthKb, 100 * 1024);
    }
    EXPECT_NE(result, JexSra::OK) << text;
    // A bound against a hang: the server keeps on for 30 seconds. The
    // connect and its handshake have a bound each.
    EXPECT_LT(took, std::chrono::seconds(2 * kBoundSeconds + 8)) << text;
    // The request's error says which bound ended the wait.
    const std::string& chain = text;
    const std::string bound = c.when == When::kInsteadOfHit
                                  ? "The connect did not end within SRA.ReplyTimeout (2 seconds)"
                              : c.when == When::kAfterAccept
                                  ? "No reply came within SRA.ReplyTimeout (2 seconds)"
                                  : "The reply ran past 16777216 bytes";
    if (c.causeKept) {
        EXPECT_NE(chain.find(bound), std::string::npos) << chain;
    }
    EXPECT_NE(session.State(), JexSession::RUN);
    EXPECT_TRUE(server_.Join());
    // The history log records the failure.
    const std::string log = ReadFile(setup_.HistoryLog());
    EXPECT_NE(log.find("Exit-Status"), std::string::npos) << log;
    EXPECT_EQ(log.find("SUCCESSFUL"), std::string::npos) << log;
}

constexpr ClientRun kCreate{"Create", Kind::kCreate};
constexpr ClientRun kAugment{"Augment", Kind::kAugment};
constexpr ClientRun kReview{"Review", Kind::kReview};
constexpr ClientRun kFetch{"Fetch", Kind::kFetch};

const Case kCases[] = {
    {"CreateEndlessProgress", kCreate, When::kInsteadOfHit, Hostility::kEndless, 10ms},
    {"AugmentEndlessProgress", kAugment, When::kInsteadOfHit, Hostility::kEndless, 10ms},
    {"ReviewEndlessProgress", kReview, When::kInsteadOfHit, Hostility::kEndless, 10ms},
    {"FetchEndlessProgress", kFetch, When::kInsteadOfHit, Hostility::kEndless, 10ms},
    {"CreateEndlessDataAck", kCreate, When::kAfterAccept, Hostility::kEndless, 10ms},
    {"AugmentEndlessDataAck", kAugment, When::kAfterAccept, Hostility::kEndless, 10ms, false},
    {"ReviewEndlessDataAck", kReview, When::kAfterAccept, Hostility::kEndless, 10ms},
    {"FetchEndlessDataAck", kFetch, When::kAfterAccept, Hostility::kEndless, 10ms},
    // Each acknowledgement dripped over a second: inside the read
    // time-out, which it would restart.
    {"CreateDrippedDataAck", kCreate, When::kAfterAccept, Hostility::kDrip, 1000ms},
    {"FetchDrippedDataAck", kFetch, When::kAfterAccept, Hostility::kDrip, 1000ms},
    // A list or a work unit that never ends: its text is capped.
    {"ReviewEndlessLines", kReview, When::kLinesForEver, Hostility::kSilent, 0ms},
    {"FetchEndlessLines", kFetch, When::kLinesForEver, Hostility::kSilent, 0ms},
};

INSTANTIATE_TEST_SUITE_P(Servers, SraClientBound, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
