// Tests of the modem endpoint against a fake modem client.
#include "jexlink/transport/endpoints/JexModemIO.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "jexlink/core/JexSeams.h"
#include "jexlink/transport/JexTransport.h"
#include "testing/support/TransportTestSupport.h"

namespace {

using tavro::testing::RaiseLog;

// The fake's codes and texts are listed once and expanded twice: into the text table below and
// into FakeModem's enumerators. A code and its text therefore stay paired.
#define FAKEMODEM_TEXTS(JEX_TEXT)                                   \
    JEX_TEXT(0, OK, "Success")                                      \
    JEX_TEXT(5, READONLY, "Read only")                              \
    JEX_TEXT(9, BADATTR, "Bad attribute")                           \
    JEX_TEXT(43, LINK_ABORT, "Data link aborted by session entity") \
    JEX_TEXT(82, TERMINATED, "Connection terminated")               \
    JEX_TEXT(83, TIMEOUT, "Timed out")                              \
    JEX_TEXT(99, BROKEN, "Broken")

#define JEX_TEXT_CLASS FakeModem
// The table is built before FakeModem is declared, so the constructor can hand it to the
// JexModemClient base together with the client's name.
const JexTextRow kFakeTable[] = JEX_TEXT_TABLE(FAKEMODEM_TEXTS);
#undef JEX_TEXT_CLASS

// A modem client that answers from a script and records what it is asked.
class FakeModem : public JexModemClient {
public:
    // These enumerators (OK, BROKEN, TIMEOUT and the rest) are what the tests compare against the
    // endpoint's Cause()->Code().
    enum : int { FAKEMODEM_TEXTS(JEX_TEXT_CODE) };

    FakeModem() : JexModemClient(kFakeTable, "FakeModem") {}

    // Every scripted call is logged as text in calls, so a test can compare the exact sequence and
    // arguments the endpoint used. It then answers with the code the test set for that call.
    int Connect(const char* address, int speed) override {
        calls.push_back(std::string("Connect ") + address + " " + std::to_string(speed));
        return Answer(connectCode);
    }
    int Listen(const char* name) override {
        calls.push_back(std::string("Listen ") + (name ? name : "(null)"));
        return Answer(listenCode);
    }
    int Disconnect() override {
        calls.push_back("Disconnect");
        return Answer(disconnectCode);
    }
    // Flags and seconds are logged so the wait-mode test can tell "GetMsg 1 17" from "GetMsg 0 0".
    // With inbound empty the call answers endCode; otherwise it hands over the front message whole
    // and answers 0.
    int GetMsg(JexBuffer& out, int flags, int seconds) override {
        calls.push_back("GetMsg " + std::to_string(flags) + " " + std::to_string(seconds));
        if (inbound.empty()) return Answer(endCode);
        out = JexBuffer(inbound.front().data(), static_cast<int>(inbound.front().size()));
        inbound.pop_front();
        return Answer(0);
    }
    // The bytes are recorded before answering, so a failing piece still shows in sent. failPutAt
    // counts messages from 1: with 2, the second message of a write fails with BROKEN. At the
    // default of 0 no message fails, because sent is never empty at this point.
    int PutMsg(JexBuffer& data, int flags) override {
        sent.emplace_back(data.Data() ? data.Data() : "", static_cast<size_t>(data.Length()));
        calls.push_back("PutMsg " + std::to_string(flags));
        return Answer(sent.size() == failPutAt ? BROKEN : 0);
    }
    // Only the calling and called address attributes are known, with fixed texts that the Listen
    // test expects back. Every other attribute answers BADATTR.
    int GetAttr(int attribute, JexString& out) override {
        if (attribute == kCallingAddress) out = "M/line.caller:1/app";
        if (attribute == kCalledAddress) out = "M/line.callee/app";
        return Answer(attribute == kCallingAddress || attribute == kCalledAddress ? 0 : BADATTR);
    }
    int GetAttr(int, int&) override { return Answer(BADATTR); }
    int SetAttr(int, const char*) override { return Answer(BADATTR); }
    // Only the integer SetAttr is logged; Connect's "SetAttr 18 128" is checked through this log.
    int SetAttr(int attribute, int value) override {
        calls.push_back("SetAttr " + std::to_string(attribute) + " " + std::to_string(value));
        return Answer(setAttrCode);
    }

    // Each answer is set on the fake's own exception state and raised. A nonzero code leaves the
    // client in error, which the endpoint reads through Code() before using it again.
    int Answer(int code) {
        ExcSet(code, JexExcArgs("FakeModem"));
        Raise();
        return code;
    }

    std::vector<std::string> calls;
    std::deque<std::string> inbound;
    std::vector<std::string> sent;
    size_t failPutAt = 0;
    int connectCode = 0;
    int listenCode = 0;
    int disconnectCode = 0;
    int setAttrCode = 0;
    // By default a read that drains inbound sees the connection terminated, so a test must script
    // every byte it wants read.
    int endCode = kTerminated;
    // The code is static because MakeFake is a plain function installed through the seam and
    // cannot carry per-test state.
    static int constructionCode;
};

int FakeModem::constructionCode = 0;

// When constructionCode is set, the new client starts in error, as a client that failed to build.
std::unique_ptr<JexModemClient> MakeFake() {
    auto fake = std::make_unique<FakeModem>();
    if (FakeModem::constructionCode) fake->ExcSet(FakeModem::constructionCode);
    return fake;
}

class ModemTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeModem::constructionCode = 0;
        // The previous factory is kept so TearDown can restore the seam, leaving other tests
        // unaffected.
        previous_ = JexSeams::SetModemClient(&MakeFake);
    }
    void TearDown() override { JexSeams::SetModemClient(previous_); }

    // The downcast holds only because the installed factory builds a FakeModem for every endpoint
    // these tests create.
    static FakeModem& Fake(JexModemIO& io) { return *static_cast<FakeModem*>(io.Client()); }

    JexSeams::ModemClientFactory previous_ = nullptr;
};

// At an IO size of 1280, 3000 bytes go out as 1280 + 1280 + 440. The cycling letters make a
// reordered piece change the joined string. The statistics count one message for the PutData call,
// not three.
TEST_F(ModemTest, PutDataCutsMessagesOfTheIoSize) {
    JexModemIO io;
    std::string data(3000, 'x');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(io.PutData(data.data(), 3000, 0), 0);
    const auto& sent = Fake(io).sent;
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].size(), 1280u);
    EXPECT_EQ(sent[1].size(), 1280u);
    EXPECT_EQ(sent[2].size(), 440u);
    EXPECT_EQ(sent[0] + sent[1] + sent[2], data);
    EXPECT_EQ(io.Statistics().counters[JexNetStats::kBytesSent], 3000u);
    EXPECT_EQ(io.Statistics().counters[JexNetStats::kMessagesSent], 1u);
    // An empty write sends nothing and still counts one message.
    EXPECT_EQ(io.PutData("", 0, 0), 0);
    EXPECT_EQ(Fake(io).sent.size(), 3u);
    EXPECT_EQ(io.Statistics().counters[JexNetStats::kMessagesSent], 2u);
}

TEST_F(ModemTest, PutDataFailureIsAModemError) {
    JexModemIO io;
    RaiseLog raised(&io);
    // The first 1280-byte piece goes out and the second fails. The write returns MODEMERR with
    // BROKEN as cause, and bytes sent stays 0 for the partial write.
    Fake(io).failPutAt = 2;
    const std::string data(3000, 'q');
    EXPECT_EQ(io.PutData(data.data(), 3000, 0), JexTransport::MODEMERR);
    EXPECT_EQ(raised.Codes(), std::vector<int>{JexTransport::MODEMERR});
    ASSERT_NE(io.Cause(), nullptr);
    EXPECT_EQ(io.Cause()->Code(), FakeModem::BROKEN);
    EXPECT_EQ(io.Statistics().counters[JexNetStats::kBytesSent], 0u);
}

// The 300-byte message is fetched once and handed out in three reads of 100, with 200, 100, then 0
// bytes left pending. The 7-byte read takes "tail" + "ab" + "c", keeping "d" and never fetching
// "efgh". Bytes received is 307 (300 + 7), the bytes given to callers, not the 308 fetched.
TEST_F(ModemTest, ExactReadsReassembleMessages) {
    JexModemIO io;
    FakeModem& fake = Fake(io);
    std::string message(300, '\0');
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i);
    fake.inbound = {message};
    char buf[400];
    int got = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(io.GetData(buf, 100, got, 0), 0);
        EXPECT_EQ(got, 100);
        EXPECT_EQ(std::string(buf, 100), message.substr(static_cast<size_t>(i) * 100, 100));
        EXPECT_EQ(io.PendingBytes(), 200 - i * 100);
    }
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "GetMsg 0 0"), 1);
    // One read may take several messages.
    fake.inbound = {"tail", "ab", "cd", "efgh"};
    EXPECT_EQ(io.GetData(buf, 7, got, 0), 0);
    EXPECT_EQ(std::string(buf, 7), "tailabc");
    EXPECT_EQ(io.PendingBytes(), 1);
    EXPECT_EQ(fake.inbound.size(), 1u);
    EXPECT_EQ(io.Statistics().counters[JexNetStats::kBytesReceived], 307u);
    EXPECT_EQ(io.Statistics().counters[JexNetStats::kMessagesReceived], 4u);
}

TEST_F(ModemTest, WaitModeOneUsesTheTimeoutAttribute) {
    JexModemIO io;
    RaiseLog raised(&io);
    // With wait mode 1 the timeout attribute becomes the seconds of GetMsg, with flags 1. Wait
    // mode 2 waits like 0. When the client's own wait runs out (kTimeout), the read fails with
    // MODEMERR.
    io.SetAttr(JexTransport::kTimeout, 17);
    Fake(io).endCode = JexModemClient::kTimeout;
    char buf[4];
    int got = 0;
    EXPECT_EQ(io.GetData(buf, 4, got, 1), JexTransport::MODEMERR);
    EXPECT_EQ(Fake(io).calls.back(), "GetMsg 1 17");
    EXPECT_EQ(io.GetData(buf, 4, got, 2), JexTransport::MODEMERR);
    EXPECT_EQ(Fake(io).calls.back(), "GetMsg 0 0");
    EXPECT_EQ(raised.Codes(), (std::vector<int>{JexTransport::MODEMERR, JexTransport::MODEMERR}));
}

TEST_F(ModemTest, EndedConnectionRaisesEndWhateverAttributeSeven) {
    // Both ways the client reports an ended link give END after the 2 bytes already there, with
    // the client's code as cause. END is raised even with kRaiseEnd set to 0.
    for (int endCode : {JexModemClient::kTerminated, JexModemClient::kLinkAbort}) {
        SCOPED_TRACE(endCode);
        JexTransport t;
        RaiseLog raised(&t);
        t.SetAttr(JexTransport::kRaiseEnd, 0);
        ASSERT_EQ(t.Connect(JexNetAddr("M/line.node:3/srv", '/')), 0);
        auto* io = static_cast<JexModemIO*>(t.Endpoint());
        Fake(*io).endCode = endCode;
        Fake(*io).inbound = {"xy"};
        char buf[8];
        int got = 0;
        EXPECT_EQ(t.GetData(buf, 8, got, 0), JexTransport::END);
        EXPECT_EQ(got, 2);
        EXPECT_EQ(raised.Codes(), std::vector<int>{JexTransport::END});
        ASSERT_NE(t.Cause(), nullptr);
        EXPECT_EQ(t.Cause()->Code(), endCode);
    }
}

TEST_F(ModemTest, ConnectSetsTheParameterAndDialsTheAddressText) {
    JexTransport t;
    // Connect sets the client attribute first and then dials the address text exactly as given,
    // lower-case type letter included, at speed 0.
    ASSERT_EQ(t.Connect(JexNetAddr("m/line.node:3/srv", '/')), 0);
    auto* io = static_cast<JexModemIO*>(t.Endpoint());
    EXPECT_EQ(Fake(*io).calls,
              (std::vector<std::string>{"SetAttr 18 128", "Connect m/line.node:3/srv 0"}));
    JexString called;
    t.GetAttr(JexTransport::kCalled, called);
    EXPECT_STREQ(called.Text(), "?//");  // Connect leaves the endpoint's texts
    // The statistics' callee gets the dialled text while the endpoint's called attribute stays
    // "?//".
    EXPECT_STREQ(t.Stats()->callee.Text(), "m/line.node:3/srv");
}

TEST_F(ModemTest, ConnectFailuresAreConnectErrors) {
    struct Case {
        int setAttrCode;
        int connectCode;
        std::vector<std::string> calls;
    } cases[] = {
        {FakeModem::BROKEN, 0, {"SetAttr 18 128"}},
        {0, FakeModem::BROKEN, {"SetAttr 18 128", "Connect M/n/s 0"}},
    };
    for (const Case& c : cases) {
        JexModemIO io;
        RaiseLog raised(&io);
        Fake(io).setAttrCode = c.setAttrCode;
        Fake(io).connectCode = c.connectCode;
        EXPECT_EQ(io.Connect(JexNetAddr("M/n/s", '/')), JexTransport::CONNECTERR);
        EXPECT_EQ(Fake(io).calls, c.calls);
        EXPECT_EQ(raised.Codes(), std::vector<int>{JexTransport::CONNECTERR});
        EXPECT_STREQ(io.FormattedText(0).Text(), "Unable to connect to M/n/s");
    }
}

TEST_F(ModemTest, ListenTakesTheLinkAddresses) {
    // The transport picks the modem endpoint from JEX_TRANSPORT_TYPE. Listen copies the client's
    // calling and called attributes into the transport's attributes and the statistics.
    setenv("JEX_TRANSPORT_TYPE", "M", 1);
    JexTransport t;
    ASSERT_EQ(t.Listen(), 0);
    JexString text;
    t.GetAttr(JexTransport::kCalling, text);
    EXPECT_STREQ(text.Text(), "M/line.caller:1/app");
    t.GetAttr(JexTransport::kCalled, text);
    EXPECT_STREQ(text.Text(), "M/line.callee/app");
    EXPECT_STREQ(t.Stats()->caller.Text(), "M/line.caller:1/app");
    unsetenv("JEX_TRANSPORT_TYPE");

    JexModemIO failing;
    RaiseLog raised(&failing);
    // A failing client Listen is a MODEMERR, not a CONNECTERR as in Connect.
    Fake(failing).listenCode = FakeModem::BROKEN;
    EXPECT_EQ(failing.Listen(), JexTransport::MODEMERR);
}

TEST_F(ModemTest, DisconnectSkipsAClientInError) {
    JexModemIO io;
    RaiseLog raised(&io);
    EXPECT_EQ(io.Disconnect(), 0);
    EXPECT_EQ(Fake(io).calls, std::vector<std::string>{"Disconnect"});
    Fake(io).disconnectCode = FakeModem::BROKEN;
    // The failed Disconnect leaves the client in error, so the next Disconnect returns 0 without
    // calling it. The log stays at two calls.
    EXPECT_EQ(io.Disconnect(), JexTransport::MODEMERR);
    EXPECT_EQ(io.Disconnect(), 0);  // the client is in error now: not asked again
    EXPECT_EQ(Fake(io).calls.size(), 2u);
}

TEST_F(ModemTest, OperationsThatDoNotExist) {
    JexModemIO io;
    RaiseLog raised(&io);
    JexModemIO peer;
    JexBuffer b;
    // Accept, CreateListener and the single-buffer read do not exist on this endpoint; each raises
    // UNSUPPORTED.
    EXPECT_EQ(io.Accept(peer), JexTransport::UNSUPPORTED);
    EXPECT_EQ(io.CreateListener(JexNetAddr("M/n/s", '/')), JexTransport::UNSUPPORTED);
    EXPECT_EQ(io.GetData(b, 0), JexTransport::UNSUPPORTED);
    EXPECT_EQ(raised.Codes(), std::vector<int>(3, JexTransport::UNSUPPORTED));
}

TEST_F(ModemTest, AClientThatCannotBeBuiltMakesAnUnusableEndpointNotAnEnd) {
    // A client built in error makes Connect fail with a text naming the transport object rather
    // than the address. Later reads and writes keep answering CONNECTERR instead of END.
    FakeModem::constructionCode = FakeModem::BROKEN;
    JexTransport t;
    RaiseLog raised(&t);
    EXPECT_EQ(t.Connect(JexNetAddr("M/n/s", '/')), JexTransport::CONNECTERR);
    EXPECT_EQ(raised.Codes(), std::vector<int>{JexTransport::CONNECTERR});
    EXPECT_STREQ(t.FormattedText(0).Text(), "Unable to connect to modem transport object");
    char buf[2];
    int got = 0;
    EXPECT_EQ(t.GetData(buf, 2, got, 0), JexTransport::CONNECTERR);
    EXPECT_EQ(t.PutData("a", 1, 0), JexTransport::CONNECTERR);

    // Without any modem client at all.
    JexSeams::SetModemClient(nullptr);
    JexTransport none;
    RaiseLog noneRaised(&none);
    EXPECT_EQ(none.Connect(JexNetAddr("M/n/s", '/')), JexTransport::CONNECTERR);
    EXPECT_EQ(none.Disconnect(), 0);
}

}  // namespace
