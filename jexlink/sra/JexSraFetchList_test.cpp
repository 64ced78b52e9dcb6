// Tests of the list-fetch client against a scripted "Jex_Sra" server over the loopback.
#include "jexlink/sra/JexSraFetchList.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "jexlink/core/JexNetMsg.h"
#include "jexlink/core/JexStrToTime.h"
#include "jexlink/core/JexTime.h"
#include "jexlink/messages/JexTIE.h"
#include "jexlink/session/JexSession.h"
#include "jexlink/sra/JexSraClient.h"
#include "jexlink/sra/JexSraProtocol.h"
#include "testing/support/JexConfigTestSupport.h"
#include "testing/support/SraPeer.h"
#include "testing/support/TempDir.h"

namespace {

using tavro::testing::DecodedMessages;
using tavro::testing::ErrorChain;
using tavro::testing::ReadFile;
using tavro::testing::SraClientSetup;
using tavro::testing::SraPeer;
using tavro::testing::SraPeerAnswer;
using tavro::testing::SraPeerRow;
using Chain = std::vector<std::string>;

// Every test's answer goes through here, so the peer always runs the list flow and sends the
// answer's messages after the connect.
SraPeerRow ListRow(SraPeerAnswer answer) {
    SraPeerRow row;
    row.flow = SraPeerRow::Flow::kList;
    row.list = std::move(answer);
    return row;
}

// Holds what one fetch leaves behind. It is filled while the client still exists and is checked
// only after the peer has been joined.
struct Outcome {
    int result = -1;
    Chain chain;
    std::string list;
    std::string text;  // the client's full description
};

// Each test needs a peer listening on the loopback and a client setup aimed at it. SetUp asserts
// both, so no test runs without its server.
class FetchClient : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer_.Listening());
        setup_ = std::make_unique<SraClientSetup>(peer_);
        ASSERT_TRUE(setup_->Ok());
    }

    // One fetch against the peer; the list starts as "caller's".
    Outcome Fetch(const SraPeerRow& row, int listType = 2, const char* before = nullptr,
                  const char* since = nullptr) {
        // The peer gets its script before the client exists, so the connect finds an answer
        // waiting.
        EXPECT_TRUE(peer_.Serve(row));
        Outcome outcome;
        {
            // The session and client live only in this block. The client's destructor writes the
            // history-log record, so the record is written before Join and before any test reads
            // the log.
            JexSession session;
            JexSraFetchList client(&session, listType);
            if (before) {
                EXPECT_EQ(client.SetAttr(JexSra::SRQ_BEFORE, before), 0);
            }
            if (since) {
                EXPECT_EQ(client.SetAttr(JexSra::SRQ_SINCE, since), 0);
            }
            // A non-empty start lets the checks tell "left as the caller had it" apart from
            // "emptied by Fail".
            JexString list("caller's");
            outcome.result = client.Fetch(list);
            // The error chain and the description are read before the client's destructor calls
            // EndClient.
            outcome.chain = ErrorChain(client);
            outcome.list = list.Text();
            outcome.text = client.Describe(1).Text();
            // Fetch disconnects on every return after a connect attempt, so RUN here means the
            // connection was left open.
            EXPECT_NE(session.State(), JexSession::RUN) << outcome.text;
        }
        EXPECT_TRUE(peer_.Join());
        return outcome;
    }

    // The last connect data. (Decoded in place: a copied JexNetMsg loses
    // its type.)
    void Connect(JexNetMsg& connect) {
        connect.Decode(peer_.Record().connect.data(),
                       static_cast<int>(peer_.Record().connect.size()));
    }

    // The failure notices the server received: the code name each carries.
    Chain Notices() {
        Chain names;
        // Only failure notices are kept. For a notice the expected name is the client's top error,
        // {"JexSra::FETCHFAIL"}.
        for (const JexNetMsg& m : DecodedMessages(peer_.Record()))
            if (m.Type() == kSraFailure) names.push_back(JexSraText(m[kTieItemName]).Text());
        return names;
    }

    SraPeer peer_;
    std::unique_ptr<SraClientSetup> setup_;
};

// This is a well-formed answer of two lines and the end, and Fetch returns it as "a\nb\n".
const SraPeerAnswer kTwoLines{
    {SraPeer::LineMessage("a"), SraPeer::LineMessage("b"), SraPeer::EndMessage()}};

// Without dates the connect data holds kind 3, the version, an empty
// subject, the list type, the numeric attribute and the contact, and
// nothing else; the lines come back joined.
TEST_F(FetchClient, SendsKindAndListTypeAndJoinsTheLines) {
    // The default list type is 2 and no dates are set, so no before or since item exists and the
    // connect holds exactly six items.
    const Outcome outcome = Fetch(ListRow(kTwoLines));
    ASSERT_EQ(outcome.result, 0) << outcome.text;
    EXPECT_EQ(outcome.list, "a\nb\n");
    EXPECT_EQ(outcome.chain, Chain{"JexSra::OK"});
    JexNetMsg connect;
    Connect(connect);
    EXPECT_EQ(connect.Type(), kSraConnect);
    EXPECT_EQ(connect.ItemCount(), 6);
    EXPECT_STREQ(JexSraText(connect[kSraItemKind]).Text(), "3");
    // The builder writes kSraVersion here for every kind; this test pins it at 20.
    EXPECT_EQ(connect[kSraItemVersion].GetLong(), 20);
    // An empty subject still travels as an item with data of length zero. An unset date has no
    // data at all, as the date test shows.
    ASSERT_TRUE(connect[kSraItemSubject].Data());
    EXPECT_EQ(connect[kSraItemSubject].Length(), 0);
    EXPECT_STREQ(JexSraText(connect[kSraItemListType]).Text(), "2");
    EXPECT_EQ(connect[kSraItemNumeric].GetLong(), 2);
    EXPECT_STREQ(JexSraText(connect[kSraItemContact]).Text(), JexSraDefaultContact().Text());
    EXPECT_TRUE(Notices().empty());
}

// The client sends whatever list type it was given.
TEST_F(FetchClient, ListTypeIsSentUnchecked) {
    // Neither 5 nor -1 is one of the four documented types. Both go out because listType_ reaches
    // SetDecimal unchecked; for example, -1 travels as the text "-1".
    for (int type : {5, -1}) {
        ASSERT_EQ(Fetch(ListRow(kTwoLines), type).result, 0);
        JexNetMsg connect;
        Connect(connect);
        EXPECT_EQ(JexSraText(connect[kSraItemListType]).Text(), std::to_string(type));
    }
}

// Dates travel in the formatter's form, each only when set.
TEST_F(FetchClient, DatesTravelInTheFormattersForm) {
    // The two dates come in different input forms. Each is parsed here as Reformat parses it, so
    // the expected text is whatever JexFormatTime makes of the same time_t.
    const char* const since = "5 Jan 2020 10:00:00 +0000";
    const char* const before = "1/5/2021";
    time_t sinceTime = 0, beforeTime = 0;
    ASSERT_EQ(JexStrToTimeParse(since, &sinceTime, nullptr), 1);
    ASSERT_EQ(JexStrToTimeParse(before, &beforeTime, nullptr), 1);

    // Only since is set here, and the builder skips an empty date, so the before item carries no
    // data.
    ASSERT_EQ(Fetch(ListRow(kTwoLines), 3, nullptr, since).result, 0);
    JexNetMsg connect;
    Connect(connect);
    EXPECT_STREQ(JexSraText(connect[kSraItemSince]).Text(), JexFormatTime(&sinceTime).Text());
    EXPECT_FALSE(connect[kSraItemBefore].Data());

    ASSERT_EQ(Fetch(ListRow(kTwoLines), 3, before, since).result, 0);
    Connect(connect);
    EXPECT_STREQ(JexSraText(connect[kSraItemBefore]).Text(), JexFormatTime(&beforeTime).Text());
    EXPECT_STREQ(JexSraText(connect[kSraItemSince]).Text(), JexFormatTime(&sinceTime).Text());
}

// A date that does not parse is refused before the session is touched.
TEST_F(FetchClient, BadDateIsRefusedBeforeAnyNetworkActivity) {
    // The three cases are a bad before alone, a bad since alone, and a bad before with a good
    // since. The last one fails even though since parses, because before is checked first.
    for (const auto& dates : {std::pair<const char*, const char*>{"no such day", nullptr},
                              {nullptr, "31 Foo 2020"},
                              {"no such day", "1/5/2021"}}) {
        JexSession session;
        JexSraFetchList client(&session, 2);
        if (dates.first) client.SetAttr(JexSra::SRQ_BEFORE, dates.first);
        if (dates.second) client.SetAttr(JexSra::SRQ_SINCE, dates.second);
        JexString list("caller's");
        // Fetch returns from its date loop, ahead of the session check and Open.
        EXPECT_EQ(client.Fetch(list), JexSra::INVALIDDATE);
        EXPECT_STREQ(list.Text(), "caller's");
        EXPECT_EQ(ErrorChain(client), (Chain{"JexSra::FETCHFAIL", "JexSra::INVALIDDATE"}));
        EXPECT_NE(std::string(client.Describe(1).Text()).find("Invalid beginning or ending date"),
                  std::string::npos);
        // The value starts as "unset", so the check sees what GetAttr wrote and not the initial
        // value.
        JexString acid("unset");
        session.GetAttr(JexSession::SRC_ACID, acid);
        EXPECT_STREQ(acid.Text(), "");  // no session attribute was set
        // The check asks for IDLE and not just "not RUN", because the session was never opened at
        // all.
        EXPECT_EQ(session.State(), JexSession::IDLE);
    }
    // Each of the three clients wrote its own record with the date-error description when it was
    // destroyed, so the log holds exactly three.
    const std::string log = ReadFile(setup_->HistoryLog());
    size_t failures = 0;
    for (size_t at = log.find("Error converting date"); at != std::string::npos;
         at = log.find("Error converting date", at + 1))
        ++failures;
    EXPECT_EQ(failures, 3u) << log;
    EXPECT_NE(log.find("FAILURE"), std::string::npos) << log;
    // No record may report success when every fetch stopped at its date.
    EXPECT_EQ(log.find("SUCCESSFUL"), std::string::npos) << log;
}

// Every way the answer can go, with the status, the list, the error chain
// and the failure notice that carries the client's own error.
TEST_F(FetchClient, AnswersOfTheServer) {
    struct Case {
        const char* what;
        SraPeerAnswer answer;
        int result;
        std::string list;
        Chain chain;  // the leading code names
        bool notice;
    };
    // "one empty line" still gets its line feed, so the list "\n" is one byte long and the
    // empty-list check in Fetch does not fire. In "a line with a NUL byte" the line arrives cut at
    // the NUL, as "x\n". In "end alone" the list stays empty, so Fetch reports INVALIDDATE and
    // sends a notice. A success or accept reply where a line should be is a protocol error, with
    // no notice.
    const Case cases[] = {
        {"one empty line",
         {{SraPeer::LineMessage(""), SraPeer::EndMessage()}},
         0,
         "\n",
         {"JexSra::OK"},
         false},
        {"a line with a NUL byte",
         {{SraPeer::LineMessage(std::string("x\0y", 3)), SraPeer::EndMessage()}},
         0,
         "x\n",
         {"JexSra::OK"},
         false},
        {"end alone",
         {{SraPeer::EndMessage()}},
         JexSra::INVALIDDATE,
         "",
         {"JexSra::FETCHFAIL", "JexSra::INVALIDDATE"},
         true},
        {"reply of type K",
         {{SraPeer::LineMessage("a"), SraPeer::TypeMessage(kSraSuccess)}},
         JexSra::PROTOCOLERR,
         "",
         {"JexSra::FETCHFAIL", "JexSra::PROTOCOLERR"},
         false},
        {"reply of type A",
         {{SraPeer::TypeMessage(kSraAccept)}},
         JexSra::PROTOCOLERR,
         "",
         {"JexSra::FETCHFAIL", "JexSra::PROTOCOLERR"},
         false},
        {"failure reply",
         {{SraPeer::LineMessage("a"), SraPeer::FailureMessage(JexSra::LISTNOTAVAIL)}},
         JexSra::LISTFETCHFAIL,
         "",
         {"JexSra::FETCHFAIL", "JexSra::REMOTEFAIL", "JexSra::LISTNOTAVAIL"},
         true},
    };
    // Only the leading names of each chain are compared, so the entries beneath them are not
    // pinned.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = Fetch(ListRow(c.answer));
        EXPECT_EQ(outcome.result, c.result) << outcome.text;
        EXPECT_EQ(outcome.list, c.list);
        ASSERT_GE(outcome.chain.size(), c.chain.size()) << outcome.text;
        EXPECT_EQ(Chain(outcome.chain.begin(), outcome.chain.begin() + c.chain.size()), c.chain)
            << outcome.text;
        // A notice is expected only where Fetch calls Fail with notice set. Here that is the empty
        // list and the failure reply.
        EXPECT_EQ(Notices(), c.notice ? Chain{"JexSra::FETCHFAIL"} : Chain{});
    }
}

// A rejected connect is neither kConnected nor kUnencodable, so the result is CONNECTFAIL. The
// list is untouched because Fetch clears it only after a connect succeeds.
TEST_F(FetchClient, RejectedConnectKeepsTheCallersList) {
    SraPeerRow row = ListRow(kTwoLines);
    row.connect = SraPeerRow::Connect::kReject;
    const Outcome outcome = Fetch(row);
    EXPECT_EQ(outcome.result, JexSra::CONNECTFAIL) << outcome.text;
    EXPECT_EQ(outcome.list, "caller's");
    ASSERT_GE(outcome.chain.size(), 3u);
    // JexSession::REJECT sits under CONNECTFAIL because the CONNECTFAIL is raised with session_ as
    // its source.
    EXPECT_EQ(Chain(outcome.chain.begin(), outcome.chain.begin() + 3),
              (Chain{"JexSra::FETCHFAIL", "JexSra::CONNECTFAIL", "JexSession::REJECT"}));
    // The record shows the connect failure itself.
    const std::string log = ReadFile(setup_->HistoryLog());
    // GetFromException runs before FETCHFAIL is set, so the record holds the connect failure and
    // no FETCHFAIL.
    EXPECT_NE(log.find("JexSra::CONNECTFAIL,JexSession::REJECT"), std::string::npos) << log;
    EXPECT_EQ(log.find("JexSra::FETCHFAIL"), std::string::npos) << log;
}

// A long list arrives whole, line for line.
TEST_F(FetchClient, LongListArrivesWhole) {
    // 5000 lines of 109 to 112 bytes each come to roughly 0.55 MB, enough to need many receives.
    SraPeerAnswer answer;
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        const std::string line = "request " + std::to_string(i) + std::string(100, '.');
        answer.messages.push_back(SraPeer::LineMessage(line));
        expected += line + "\n";
    }
    answer.messages.push_back(SraPeer::EndMessage());
    const Outcome outcome = Fetch(ListRow(answer));
    ASSERT_EQ(outcome.result, 0) << outcome.text;
    EXPECT_EQ(outcome.list, expected);
}

}  // namespace
