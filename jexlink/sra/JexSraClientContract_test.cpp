// What the four service-request clients promise alike, one typed suite over create, augment, review
// and fetch.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "jexlink/core/JexNetMsg.h"
#include "jexlink/messages/JexTIE.h"
#include "jexlink/session/JexSession.h"
#include "jexlink/sra/JexSraAugmentSrq.h"
#include "jexlink/sra/JexSraCreateSrq.h"
#include "jexlink/sra/JexSraFetchList.h"
#include "jexlink/sra/JexSraProtocol.h"
#include "jexlink/sra/JexSraReviewSrq.h"
#include "testing/support/AddressSpaceLimit.h"
#include "testing/support/ErrorChain.h"
#include "testing/support/FreshProcess.h"
#include "testing/support/JexConfigTestSupport.h"
#include "testing/support/RouteMap.h"
#include "testing/support/SraPeer.h"

namespace {

using tavro::testing::DecodedMessages;
using tavro::testing::ErrorChain;
using tavro::testing::ReadFile;
using tavro::testing::SraClientSetup;
using tavro::testing::SraPeer;
using tavro::testing::SraPeerAnswer;
using tavro::testing::SraPeerRecord;
using tavro::testing::SraPeerRow;
using Chain = std::vector<std::string>;
using Reply = SraPeerRow::Reply;

// How the server answers the client's request: a message that does not
// decode, its session's orderly shutdown, a broken connection, or silence.
enum class Answer { kCorrupt, kHangUp, kBreak, kSilence };

const char* AnswerName(Answer answer) {
    switch (answer) {
        case Answer::kCorrupt: return "corrupt reply";
        case Answer::kHangUp: return "orderly shutdown";
        case Answer::kBreak: return "broken connection";
        case Answer::kSilence: return "silence";
    }
    return "";
}

// What a client's operation left.
struct Outcome {
    int result = -1;
    Chain chain;
    std::string text;    // the client's full description
    std::string output;  // the number, list or work unit it handed back
    int sessionState = 0;
};

// The failure notices the server received: the code name each carries.
Chain Notices(const SraPeerRecord& record) {
    Chain names;
    for (const JexNetMsg& m : DecodedMessages(record))
        if (m.Type() == kSraFailure) names.push_back(JexSraText(m[kTieItemName]).Text());
    return names;
}

// What a client's answer case expects: the result and the chain, whole or
// its leading names.
struct Expected {
    int result;
    Chain chain;
    bool whole;
};

// Each client's part of the contract: how it is made and run, the
// summary code its failures lead with, the peer rows that answer it, and
// what it expects of each answer beyond the shared checks.
struct CreateClient {
    static constexpr bool kKeepsCauses = true;
    static constexpr const char* kSummary = "JexSra::PROBSUBFAIL";
    static constexpr const char* kKind = "0";
    static constexpr const char* kRole = "Client/New Sevice Request";
    // The record of a reply of the wrong type names the protocol error
    // itself, not the summary.
    static constexpr const char* kFailureRecord = "JexSra::PROTOCOLERR";

    class Client {
    public:
        explicit Client(JexSession* session)
            : request_(session, "acc-77", "Subject line", "Disk full") {
            request_.SetAttr(JexSra::SRQ_OS_INFO, "Linux");
            request_.SetAttr(JexSra::SRQ_HARDWARE_INFO, "Server");
            request_.SetAttr(JexSra::SRQ_SOFTWARE_INFO, "2.2");
        }
        int Connect() { return request_.Create(); }
        int Exchange(std::string& output) {
            const int result = request_.Create();
            JexString number;
            request_.GetAttr(JexSra::SRQ_NUMBER, number);
            output = number.Text();
            return result;
        }
        JexSra& Request() { return request_; }

    private:
        JexSraCreateSrq request_;
    };

    static SraPeerRow Answering(Answer answer) {
        SraPeerRow row;
        row.reply = answer == Answer::kCorrupt  ? Reply::kCorrupt
                    : answer == Answer::kHangUp ? Reply::kHangUp
                    : answer == Answer::kBreak  ? Reply::kBreak
                                                : Reply::kSilence;
        return row;
    }
    static Expected Answered(Answer answer) {
        if (answer == Answer::kCorrupt)
            return {JexSra::CONVERSIONERR, {kSummary, "JexSra::CONVERSIONERR"}, false};
        return {JexSra::GETMSGERR, {kSummary, "JexSra::GETMSGERR"}, false};
    }
    static void CheckAnswered(Answer, const Outcome&, const SraPeerRecord& record,
                              const std::string&) {
        EXPECT_TRUE(record.ended);  // the request's messages reached the server
    }
    static void CheckUnconnected(Client&) {}
    static SraPeerRow Succeeding() { return SraPeerRow(); }
    static SraPeerRow Misanswering() {
        SraPeerRow row;
        row.reply = Reply::kOtherType;
        return row;
    }
};

struct AugmentClient {
    // A broken or missing reply leaves the summary alone, without the
    // session's error beneath it.
    static constexpr bool kKeepsCauses = false;
    static constexpr const char* kSummary = "JexSra::PROBAUGFAIL";
    static constexpr const char* kKind = "1";
    static constexpr const char* kRole = "Client/Augment Sevice Request";
    static constexpr const char* kFailureRecord = "JexSra::PROBAUGFAIL,JexSra::PROTOCOLERR";

    class Client {
    public:
        explicit Client(JexSession* session)
            : request_(session, "sr-12", "Subject line", "0123456789") {}
        int Connect() { return request_.Augment(); }
        int Exchange(std::string& output) {
            const int result = request_.Augment();
            JexString number;
            request_.GetAttr(JexSra::SRQ_NUMBER, number);
            output = number.Text();
            return result;
        }
        JexSra& Request() { return request_; }

    private:
        JexSraAugmentSrq request_;
    };

    static SraPeerRow Answering(Answer answer) { return CreateClient::Answering(answer); }
    static Expected Answered(Answer answer) {
        return {answer == Answer::kCorrupt ? JexSra::CONVERSIONERR : JexSra::GETMSGERR,
                {kSummary},
                true};
    }
    static void CheckAnswered(Answer, const Outcome&, const SraPeerRecord& record,
                              const std::string&) {
        EXPECT_TRUE(record.ended);
    }
    static void CheckUnconnected(Client&) {}
    static SraPeerRow Succeeding() { return SraPeerRow(); }
    static SraPeerRow Misanswering() { return CreateClient::Misanswering(); }
};

struct FetchClient {
    static constexpr bool kKeepsCauses = true;
    static constexpr const char* kSummary = "JexSra::FETCHFAIL";
    static constexpr const char* kKind = "3";
    static constexpr const char* kRole = "Client/Fetch Sevice Request";
    static constexpr const char* kFailureRecord = "JexSra::FETCHFAIL,JexSra::PROTOCOLERR";

    class Client {
    public:
        explicit Client(JexSession* session) : client_(session, 2) {}
        int Connect() {
            JexString list("caller's");
            const int result = client_.Fetch(list);
            kept_ = list.Text();
            return result;
        }
        const std::string& Kept() const { return kept_; }
        int Exchange(std::string& output) {
            JexString list("caller's");
            const int result = client_.Fetch(list);
            output = list.Text();
            return result;
        }
        JexSra& Request() { return client_; }

    private:
        JexSraFetchList client_;
        std::string kept_;
    };

    static SraPeerRow Answering(Answer answer) {
        SraPeerRow row;
        row.flow = SraPeerRow::Flow::kList;
        if (answer == Answer::kCorrupt) row.list = {{SraPeer::CorruptMessage()}};
        // The server's orderly shutdown in place of the end message ends
        // the list; a connection that breaks before the end leaves it
        // incomplete: an error, never a list.
        if (answer == Answer::kHangUp)
            row.list = {{SraPeer::LineMessage("a"), SraPeer::LineMessage("b")}, true};
        if (answer == Answer::kBreak)
            row.list = {{SraPeer::LineMessage("a"), SraPeer::LineMessage("b")}, false, true};
        if (answer == Answer::kSilence) row.list = {{SraPeer::LineMessage("a")}};
        return row;
    }
    static Expected Answered(Answer answer) {
        if (answer == Answer::kCorrupt)
            return {JexSra::CONVERSIONERR, {kSummary, "JexSra::CONVERSIONERR"}, false};
        if (answer == Answer::kHangUp) return {JexSra::OK, {"JexSra::OK"}, true};
        return {JexSra::GETMSGERR, {kSummary, "JexSra::GETMSGERR"}, false};
    }
    static void CheckAnswered(Answer answer, const Outcome& outcome, const SraPeerRecord& record,
                              const std::string&) {
        EXPECT_EQ(outcome.output, answer == Answer::kHangUp ? "a\nb\n" : "");
        if (answer == Answer::kSilence) return;
        EXPECT_EQ(Notices(record), answer == Answer::kCorrupt ? Chain{kSummary} : Chain{});
    }
    // A fetch that never connected leaves the caller's list as it was.
    static void CheckUnconnected(Client& client) { EXPECT_EQ(client.Kept(), "caller's"); }
    static SraPeerRow Listing(SraPeerAnswer list) {
        SraPeerRow row;
        row.flow = SraPeerRow::Flow::kList;
        row.list = std::move(list);
        return row;
    }
    static SraPeerRow Succeeding() {
        return Listing({{SraPeer::LineMessage("a"), SraPeer::EndMessage()}});
    }
    static SraPeerRow Misanswering() { return Listing({{SraPeer::TypeMessage(kSraSuccess)}}); }
};

struct ReviewClient {
    static constexpr bool kKeepsCauses = true;
    static constexpr const char* kSummary = "JexSra::REVIEWFAIL";
    static constexpr const char* kKind = "2";
    static constexpr const char* kRole = "Client/Review Sevice Request";
    // A failure reply in place of the work unit: the server's error beneath.
    static constexpr const char* kFailureRecord =
        "JexSra::REVIEWFAIL,JexSra::REMOTEFAIL,JexSra::INVALIDSRQID";

    class Client {
    public:
        explicit Client(JexSession* session) : request_(session, "SR-7") {}
        int Connect() { return request_.GetWorkUnitCount(); }
        int Exchange(std::string& output) {
            JexString text("kept");
            const int result = request_.Review(1, text);
            output = text.Text();
            return result;
        }
        JexSra& Request() { return request_; }

    private:
        JexSraReviewSrq request_;
    };

    static SraPeerRow Answering(Answer answer) {
        SraPeerRow row;
        row.flow = SraPeerRow::Flow::kReview;
        row.count = answer == Answer::kSilence ? "1" : "2";
        SraPeerAnswer unit;
        if (answer == Answer::kCorrupt) unit = {{SraPeer::CorruptMessage()}};
        // The server's orderly shutdown in place of the end message ends the
        // work unit; a connection that breaks inside it is an error, never a
        // cached success.
        if (answer == Answer::kHangUp) unit = {{SraPeer::LineMessage("partial")}, true};
        if (answer == Answer::kBreak) unit = {{SraPeer::LineMessage("partial")}, false, true};
        if (answer == Answer::kSilence) unit = {{SraPeer::LineMessage("partial")}};
        row.workUnit = [unit](int) { return unit; };
        return row;
    }
    static Expected Answered(Answer answer) {
        if (answer == Answer::kCorrupt)
            return {JexSra::CONVERSIONERR, {kSummary, "JexSra::CONVERSIONERR"}, false};
        if (answer == Answer::kHangUp) return {JexSra::OK, {"JexSra::OK"}, true};
        return {JexSra::GETMSGERR, {kSummary, "JexSra::GETMSGERR"}, false};
    }
    static void CheckAnswered(Answer answer, const Outcome& outcome, const SraPeerRecord& record,
                              const std::string& log) {
        EXPECT_EQ(outcome.output, answer == Answer::kHangUp ? "partial\n" : "");
        if (answer == Answer::kSilence) return;
        std::vector<int> queries;
        for (const JexNetMsg& m : DecodedMessages(record))
            if (m.Type() == kSraQuery)
                queries.push_back(std::atoi(JexSraText(m[kSraItemWorkUnit]).Text()));
        EXPECT_EQ(queries, std::vector<int>{1});
        EXPECT_EQ(Notices(record), answer == Answer::kCorrupt ? Chain{kSummary} : Chain{});
        if (answer == Answer::kHangUp) {
            EXPECT_NE(log.find("SUCCESSFUL"), std::string::npos) << log;
            return;
        }
        // The record holds the failure.
        const Chain chain = Answered(answer).chain;
        EXPECT_NE(log.rfind(chain[0] + "," + chain[1]), std::string::npos) << log;
        EXPECT_EQ(log.find("SUCCESSFUL"), std::string::npos) << log;
    }
    // A review request that could not connect fails its reviews too.
    static void CheckUnconnected(Client& client) {
        std::string text;
        EXPECT_EQ(client.Exchange(text), JexSra::REVIEWFAIL);
    }
    static SraPeerRow Reviewing(SraPeerAnswer unit) {
        SraPeerRow row;
        row.flow = SraPeerRow::Flow::kReview;
        row.count = "2";
        row.workUnit = [unit](int) { return unit; };
        return row;
    }
    static SraPeerRow Succeeding() {
        return Reviewing({{SraPeer::LineMessage("a"), SraPeer::EndMessage()}});
    }
    static SraPeerRow Misanswering() {
        return Reviewing({{SraPeer::FailureMessage(JexSra::INVALIDSRQID)}});
    }
};

template <class Contract>
class SraClientContract : public ::testing::Test {
protected:
    using Client = typename Contract::Client;

    void SetUp() override {
        ASSERT_TRUE(peer_.Listening());
        setup_ = std::make_unique<SraClientSetup>(peer_);
        ASSERT_TRUE(setup_->Ok());
    }

    // One exchange against the peer answering as the row says.
    Outcome Exchange(const SraPeerRow& row) {
        EXPECT_TRUE(peer_.Serve(row));
        Outcome outcome;
        {
            JexSession session;
            Client client(&session);
            outcome.result = client.Exchange(outcome.output);
            outcome.chain = ErrorChain(client.Request());
            outcome.text = client.Request().Describe(1).Text();
            outcome.sessionState = session.State();
        }
        EXPECT_TRUE(peer_.Join());
        return outcome;
    }

    SraPeer peer_;
    std::unique_ptr<SraClientSetup> setup_;
};

using Clients = ::testing::Types<CreateClient, AugmentClient, FetchClient, ReviewClient>;
class ClientNames {
public:
    template <class T>
    static std::string GetName(int) {
        if (std::is_same_v<T, CreateClient>) return "Create";
        if (std::is_same_v<T, AugmentClient>) return "Augment";
        if (std::is_same_v<T, FetchClient>) return "Fetch";
        return "Review";
    }
};
TYPED_TEST_SUITE(SraClientContract, Clients, ClientNames);

// A client without a session fails its operation, never crashes.
TYPED_TEST(SraClientContract, WithoutASessionFailsCleanly) {
    typename TypeParam::Client client(nullptr);
    EXPECT_EQ(client.Connect(), JexSra::SESSIONERR);
    TypeParam::CheckUnconnected(client);
}

// A session that refuses the source attributes (it is not idle) fails the
// request instead of ending the process.
TYPED_TEST(SraClientContract, RefusedSessionAttributeIsRecordedNotFatal) {
    ASSERT_TRUE(this->peer_.Serve(SraPeerRow()));
    JexSession session;
    session.SetSuppress(1);
    session.SetAttr(JexSession::SRC_ACID, "cli");
    session.SetAttr(JexSession::ROUTE_MAP,
                    (this->setup_->Path() / "data" / "jex_route_map.dat").c_str());
    JexBuffer connect, accept;
    JexNetMsg msg(kSraConnect);
    JexSraSetText(msg, kSraItemKind, JexString(TypeParam::kKind));
    (void)msg.Encode(connect);
    ASSERT_EQ(session.Connect(kSraApplication, "srv", "snode", connect, accept), 0)
        << session.Describe(1).Text();
    {
        typename TypeParam::Client client(&session);
        EXPECT_EQ(client.Connect(), JexSra::SESSIONERR);
        const Chain chain = ErrorChain(client.Request());
        ASSERT_GE(chain.size(), 3u);
        EXPECT_EQ(chain[0], TypeParam::kSummary);
        EXPECT_EQ(chain[1], "JexSra::SESSIONERR");
        EXPECT_EQ(chain[2], "JexSession::WRONGSTATE");
    }
    session.Disconnect();
    EXPECT_TRUE(this->peer_.Join());
}

TYPED_TEST(SraClientContract, ClosedPortFailsToConnect) {
    ASSERT_TRUE(tavro::testing::WriteRouteToClosedPort(
        this->setup_->Path() / "data" / "jex_route_map.dat", "srv/snode/jex_sra"));
    JexSession session;
    typename TypeParam::Client client(&session);
    EXPECT_EQ(client.Connect(), JexSra::CONNECTFAIL);
    Chain chain = ErrorChain(client.Request());
    ASSERT_GE(chain.size(), 3u);
    chain.resize(3);
    EXPECT_EQ(chain, (Chain{TypeParam::kSummary, "JexSra::CONNECTFAIL", "JexSession::GATEWAYERR"}));
    TypeParam::CheckUnconnected(client);
}

// A destination that its copy found no memory for, in a process whose
// address space leaves too little room beside what it holds, fails the
// request with its memory error before anything is sent: it never goes out
// empty to fail as a wrong target. The client's process lives. Memory this
// process freed earlier (and its threads' arenas) is room the bound does
// not count: the case runs in a fresh copy of the test program.
TYPED_TEST(SraClientContract, DestinationLostToMemoryFailsBeforeAnythingIsSent) {
    if (const char* why = tavro::testing::NoAddressSpaceLimit()) GTEST_SKIP() << why;
    tavro::testing::InFreshProcessOfItsOwnState([this] {
        tavro::testing::ChildGuard guard;
        ASSERT_TRUE(this->peer_.Serve(TypeParam::Succeeding()));
        // Made before the bound: the child's room is 4 MiB beside it, too
        // little for a copy.
        const std::string node(size_t{16} << 20, 'n');
        const auto end =
            tavro::testing::RunWithMemoryBound(size_t{4} << 20, [&](std::string& said) {
                JexSession session;
                typename TypeParam::Client client(&session);
                if (client.Request().SetAttr(JexSra::DST_NODE, node.c_str()) != JexSra::FAILURE) {
                    said = "the copy of the destination found room";
                    return 3;
                }
                return tavro::testing::MemoryBoundOutcome(client.Connect(), client.Request(), said);
            });
        EXPECT_FALSE(this->peer_.Accepted()) << "the request connected";
        this->peer_.Join(this->peer_.Accepted() ? std::chrono::seconds(60)
                                                : std::chrono::seconds(0));
        ASSERT_TRUE(end.Exited()) << "signal " << end.signal << (end.late ? " (late)" : "");
        EXPECT_EQ(end.exitCode, 1) << end.said;
    });
}

// A server that goes silent holds the client no longer than
// "SRA.ReplyTimeout".
TYPED_TEST(SraClientContract, SilentServerEndsInBoundedTime) {
    ASSERT_TRUE(tavro::testing::WriteDword(JexConfig::kApplications, "SRA.ReplyTimeout", 2));
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = this->Exchange(TypeParam::Answering(Answer::kSilence));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(outcome.result, JexSra::GETMSGERR) << outcome.text;
    if (TypeParam::kKeepsCauses) {
        EXPECT_NE(outcome.text.find("JexSession::TIMEOUT"), std::string::npos) << outcome.text;
    } else {
        EXPECT_EQ(outcome.chain, Chain{TypeParam::kSummary}) << outcome.text;
    }
    EXPECT_NE(outcome.sessionState, JexSession::RUN);
    TypeParam::CheckAnswered(Answer::kSilence, outcome, this->peer_.Record(),
                             ReadFile(this->setup_->HistoryLog()));
}

// A reply that cannot be decoded and a broken connection instead of the
// answer fail the request; the server's orderly shutdown in place of the
// answer fails a request that awaits a reply, and ends a list or a work
// unit whole. Either way the session is left disconnected.
TYPED_TEST(SraClientContract, BrokenAnswers) {
    for (const Answer answer : {Answer::kCorrupt, Answer::kBreak, Answer::kHangUp}) {
        SCOPED_TRACE(AnswerName(answer));
        const Outcome outcome = this->Exchange(TypeParam::Answering(answer));
        const Expected expected = TypeParam::Answered(answer);
        EXPECT_EQ(outcome.result, expected.result) << outcome.text;
        if (expected.whole) {
            EXPECT_EQ(outcome.chain, expected.chain) << outcome.text;
        } else {
            ASSERT_GE(outcome.chain.size(), expected.chain.size()) << outcome.text;
            EXPECT_EQ(Chain(outcome.chain.begin(),
                            outcome.chain.begin() + static_cast<long>(expected.chain.size())),
                      expected.chain)
                << outcome.text;
        }
        EXPECT_NE(outcome.sessionState, JexSession::RUN);
        TypeParam::CheckAnswered(answer, outcome, this->peer_.Record(),
                                 ReadFile(this->setup_->HistoryLog()));
    }
}

// One history-log record per request: the client's role and tags,
// SUCCESSFUL after a success, the failure's chain after a wrong answer.
TYPED_TEST(SraClientContract, HistoryLogRecordsEachRequest) {
    const Outcome success = this->Exchange(TypeParam::Succeeding());
    EXPECT_EQ(success.result, JexSra::OK) << success.text;
    const Outcome failure = this->Exchange(TypeParam::Misanswering());
    EXPECT_NE(failure.result, JexSra::OK) << failure.text;
    const std::string log = ReadFile(this->setup_->HistoryLog());
    auto count = [&log](const std::string& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    for (const char* tag :
         {"Record-Type", "Metric", TypeParam::kRole, "Jex_Sra", "Connecting JexSra Server"})
        EXPECT_EQ(count(tag), 2u) << tag << "\n" << log;
    EXPECT_EQ(count("SUCCESSFUL"), 1u) << log;
    const std::string status = TypeParam::kFailureRecord;
    EXPECT_EQ(count(status + "\n"), 1u) << log;
    // The summary stands in the log only where the failure's record holds it.
    const bool summarised = status.find(TypeParam::kSummary) != std::string::npos;
    EXPECT_EQ(count(TypeParam::kSummary), summarised ? 1u : 0u) << log;
}

}  // namespace
