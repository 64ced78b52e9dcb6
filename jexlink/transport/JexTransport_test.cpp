// Tests of the message transport without a link: attributes, settings, unknown types, statistics.
#include "jexlink/transport/JexTransport.h"
#include "jexlink/core/JexEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "jexlink/core/JexSeams.h"
#include "jexlink/transport/JexNetIO.h"
#include "testing/support/TransportTestSupport.h"

namespace {

using tavro::testing::RaiseLog;

// Starts at -12345 so that a GetAttr that fails without writing shows up as a plainly wrong value.
// The attribute number is streamed into the failure message.
int IntAttr(JexTransport& t, int attribute) {
    int v = -12345;
    EXPECT_EQ(t.GetAttr(attribute, v), 0) << attribute;
    return v;
}

// Expects the text form of the attribute to read with code 0 and returns its characters as a
// std::string.
std::string TextAttr(JexTransport& t, int attribute) {
    JexString v;
    EXPECT_EQ(t.GetAttr(attribute, v), 0) << attribute;
    return v.Text();
}

TEST(JexTransport, StartsEmpty) {
    // The I/O size comes from the environment, which is read again below so that the constructor
    // sees the variable gone and falls back to 1280.
    unsetenv("JEXTRANSPORT_IO_SIZE");
    JexReadEnvironmentAgain();
    JexTransport t;
    EXPECT_EQ(IntAttr(t, JexTransport::kIoSize), 1280);
    EXPECT_EQ(IntAttr(t, JexTransport::kType), '?');
    EXPECT_EQ(IntAttr(t, JexTransport::kRaiseEnd), 0);
    // With no address yet, both addresses render as the type letter '?' followed by two empty
    // parts.
    EXPECT_EQ(TextAttr(t, JexTransport::kCalled), "?//");
    EXPECT_EQ(TextAttr(t, JexTransport::kCalling), "?//");
    EXPECT_EQ(t.Endpoint(), nullptr);
    // With no connection, Disconnect has nothing to end and gives 0.
    EXPECT_EQ(t.Disconnect(), 0);
}

// The value is parsed with C prefixes: "0x800" is hex 2048 and "010" is octal 8. Zero, negative,
// unparsable or empty text leaves the default 1280.
TEST(JexTransport, IoSizeFromTheEnvironment) {
    struct Case {
        const char* value;
        int size;
    } cases[] = {{"0x800", 2048}, {"0", 1280},    {"-7", 1280}, {"010", 8},
                 {"junk", 1280},  {"4096", 4096}, {"", 1280}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        setenv("JEXTRANSPORT_IO_SIZE", c.value, 1);
        JexReadEnvironmentAgain();
        JexTransport t;
        EXPECT_EQ(IntAttr(t, JexTransport::kIoSize), c.size);
    }
    // Restores the environment so that later tests start from the default size.
    unsetenv("JEXTRANSPORT_IO_SIZE");
    JexReadEnvironmentAgain();
}

// Letters are taken in either case and each sets its flag once: "DHP" gives 1+2+4 = 7, "pP" gives
// 1, and unknown letters add nothing.
TEST(JexTransport, TraceLettersFromTheEnvironment) {
    struct Case {
        const char* value;
        int flags;
    } cases[] = {{"d", 4}, {"DHP", 7}, {"h", 2}, {"xyz", 0}, {"pP", 1}, {"", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        setenv("JEXTRANSPORT_TRACE", c.value, 1);
        JexReadEnvironmentAgain();
        JexTransport t;
        EXPECT_EQ(t.TraceFlags(), c.flags);
    }
    unsetenv("JEXTRANSPORT_TRACE");
    JexReadEnvironmentAgain();
}

// Attributes 1, 7 and 8 keep any nonzero value as 1 (5 and 42 become 1). Attribute 5 keeps -9 as
// it is. Sizes and timeouts below 1, and a timeout below 0, are refused with BADATTRVALUE (5).
// Attributes 2, 3 and 6 give ATTRREADONLY (3), and numbers outside 1 to 9 give BADATTR (4).
TEST(JexTransport, SetAttrStoresOrRefuses) {
    struct Case {
        int attribute;
        int value;
        int code;
        int stored;  // read back as an int, when code is 0
    } cases[] = {
        {1, 5, 0, 1},   {1, 0, 0, 0},  {4, 2048, 0, 2048}, {4, -1, 5, 1280}, {4, 0, 5, 1280},
        {5, -9, 0, -9}, {7, 42, 0, 1}, {7, 0, 0, 0},       {8, -1, 0, 1},    {9, 30, 0, 30},
        {9, -1, 5, 0},  {2, 1, 3, 0},  {3, 1, 3, 0},       {6, 'T', 3, '?'}, {0, 1, 4, 0},
        {10, 1, 4, 0},  {-3, 1, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.attribute << "=" << c.value);
        JexTransport t;
        RaiseLog raised(&t);
        EXPECT_EQ(t.SetAttr(c.attribute, c.value), c.code);
        // A refusal raises exactly one error, and the transport's Code keeps it after the call
        // returns.
        if (c.code != 0) {
            EXPECT_EQ(raised.Codes(), std::vector<int>{c.code});
            EXPECT_EQ(t.Code(), c.code);
        }
        int v = 0;
        // Attributes 2 and 3 are text, so reading them as integers would fail. The stored value of
        // a refused case, such as 1280 or '?', shows the old value was left in place.
        if (c.attribute != 2 && c.attribute != 3 && c.attribute >= 1 && c.attribute <= 9) {
            EXPECT_EQ(t.GetAttr(c.attribute, v), 0);
            EXPECT_EQ(v, c.stored);
        }
    }
}

// The text is parsed like the environment values: "0x400" gives 1024 and "012" gives octal 10.
// "junk" and a null pointer are accepted and store 0.
TEST(JexTransport, SetAttrTextIsParsedAsANumber) {
    struct Case {
        int attribute;
        const char* value;
        int code;
        int stored;
    } cases[] = {
        {4, "0x400", 0, 1024}, {4, "-1", 5, 1280}, {7, "1", 0, 1},
        {7, "junk", 0, 0},     {9, "012", 0, 10},  {1, nullptr, 0, 0},
        {2, "T//", 3, 0},      {6, "T", 3, '?'},   {12, "1", 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.attribute << "=" << (c.value ? c.value : "null"));
        JexTransport t;
        RaiseLog raised(&t);
        EXPECT_EQ(t.SetAttr(c.attribute, c.value), c.code);
        int v = 0;
        // Attribute 2 is text and attribute 12 does not exist, so only the rest are read back.
        // Type 6 still reads '?' after its refused set.
        if (c.attribute != 2 && c.attribute <= 9) {
            EXPECT_EQ(t.GetAttr(c.attribute, v), 0);
            EXPECT_EQ(v, c.stored);
        }
    }
}

// Integer reads of attributes 2 and 3 give ATTRNOTINT (1). Text reads of 4, 6 and 7 give
// ATTRNOTSTRING (2). Numbers 0 and 99 give BADATTR (4) for either kind.
TEST(JexTransport, GetAttrOfTheWrongKind) {
    struct Case {
        int attribute;
        bool asText;
        int code;
    } cases[] = {
        {2, false, 1}, {3, false, 1}, {4, true, 2},  {6, true, 2},
        {7, true, 2},  {0, true, 4},  {0, false, 4}, {99, false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.attribute << (c.asText ? " text" : " int"));
        JexTransport t;
        RaiseLog raised(&t);
        JexString text("kept");
        int v = 77;
        EXPECT_EQ(c.asText ? t.GetAttr(c.attribute, text) : t.GetAttr(c.attribute, v), c.code);
        // A failed read leaves both outputs as they were.
        EXPECT_STREQ(text.Text(), "kept");
        EXPECT_EQ(v, 77);
        EXPECT_EQ(raised.Codes(), std::vector<int>{c.code});
    }
    // The messages name the attribute and its number.
    JexTransport t;
    RaiseLog raised(&t);
    int v = 0;
    t.GetAttr(JexTransport::kCalled, v);
    // The text table's %s and %d are filled with the attribute's label CALLED and its number 2,
    // after the class and code name.
    EXPECT_STREQ(t.FormattedText(1).Text(),
                 "JexTransport::ATTRNOTINT, Attribute \"CALLED\" (enum=2) is not an integer");
}

// A successful text read resets the error state. A refused SetAttr leaves Code at 5 until then.
TEST(JexTransport, TextGetAttrClearsTheErrorState) {
    JexTransport t;
    RaiseLog raised(&t);
    t.SetAttr(4, -1);
    ASSERT_EQ(t.Code(), 5);
    JexString called;
    EXPECT_EQ(t.GetAttr(JexTransport::kCalled, called), 0);
    EXPECT_EQ(t.Code(), 0);
}

TEST(JexTransport, ListenWithoutATypeIsUnknown) {
    unsetenv("JEX_TRANSPORT_TYPE");
    JexTransport t;
    RaiseLog raised(&t);
    // With no inherited type, Listen fails as unsupported after raising UNKNOWN once. Both
    // addresses then read with the letter 'U'.
    EXPECT_EQ(t.Listen(), JexTransport::UNSUPPORTED);
    EXPECT_EQ(raised.Codes(), std::vector<int>{JexTransport::UNKNOWN});
    EXPECT_EQ(TextAttr(t, JexTransport::kCalled), "U//");
    EXPECT_EQ(TextAttr(t, JexTransport::kCalling), "U//");
    EXPECT_EQ(t.Endpoint(), nullptr);
}

TEST(JexTransport, ConnectToATypeWithoutAnEndpoint) {
    // Letters with no installed endpoint, and an empty address, all end the same way: UNSUPPORTED
    // returned, UNKNOWN raised once, and no endpoint.
    for (const char* text : {"O/host/svc", "S/host/svc", "W/host/svc", "?/h/s", "Q/h/s", ""}) {
        SCOPED_TRACE(text);
        JexTransport t;
        RaiseLog raised(&t);
        EXPECT_EQ(t.Connect(JexNetAddr(text, '/')), JexTransport::UNSUPPORTED);
        EXPECT_EQ(raised.Codes(), std::vector<int>{JexTransport::UNKNOWN});
        EXPECT_EQ(t.Endpoint(), nullptr);
        // The called address still keeps the text as JexNetAddr renders it, even though the
        // connect failed.
        EXPECT_EQ(TextAttr(t, JexTransport::kCalled), JexNetAddr(text, '/').Text().Text());
        char buf[4];
        int got = 5;
        // Without an endpoint, reads and writes fail, and the read count is set to 0 even though
        // it started at 5.
        EXPECT_NE(t.GetData(buf, 4, got, 0), 0);
        EXPECT_EQ(got, 0);
        EXPECT_NE(t.PutData("abc", 3, 0), 0);
    }
}

// No handler is registered here, so the default handler writes the error to standard error.
// Control still returns to the test with Code kept.
TEST(JexTransport, WithoutAnyHandlerAnUnknownTypeIsReportedAndReturned) {
    JexTransport t;
    testing::internal::CaptureStderr();
    EXPECT_EQ(t.Connect(JexNetAddr("Q/h/s", '/')), JexTransport::UNSUPPORTED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "--- JexTransport::UNKNOWN, Unknown transport\n");
    EXPECT_EQ(t.Code(), JexTransport::UNKNOWN);
}

// The transport owns the statistics it stands in with: its callers only
// read them, and none of them is left to free them.
TEST(JexTransport, StatsWithoutAnEndpointAreUnknownAndKeptByTheTransport) {
    JexTransport t;
    RaiseLog raised(&t);
    JexNetStats* stats = t.Stats(1);
    ASSERT_NE(stats, nullptr);
    EXPECT_STREQ(stats->name.Text(), "Unknown Transport");
    EXPECT_STREQ(stats->caller.Text(), "(none)");
    EXPECT_EQ(raised.Codes(), std::vector<int>{JexTransport::UNKNOWN});
    // Every call without an endpoint raises UNKNOWN again, but all of them return the one object
    // the transport owns, whatever the level.
    EXPECT_EQ(t.Stats(2), stats);
    EXPECT_EQ(raised.Codes(), (std::vector<int>{JexTransport::UNKNOWN, JexTransport::UNKNOWN}));
}

TEST(JexTransport, ListenerOnATypeWithoutAnEndpointRecordsAndLives) {
    // For each of these addresses the listener is built without an endpoint and records a nonzero
    // code instead of ending the process.
    for (const char* text : {"Q/h/1", "O/h/1", "D/node/svc", "X/cls.1:2/svc"}) {
        SCOPED_TRACE(text);
        JexTransportListener listener(JexNetAddr(text, '/'));
        EXPECT_FALSE(listener.Listening());
        EXPECT_NE(listener.Code(), 0);
        JexTransport t;
        RaiseLog raised(&t);
        // Accept refuses at once and records exactly one error on the accepting transport.
        EXPECT_EQ(listener.Accept(t), JexTransport::UNSUPPORTED);
        EXPECT_EQ(raised.Codes().size(), 1u);
    }
}

// An endpoint that a test puts in place of the TCP one through the
// library's seams: it records the address it was asked for and answers
// reads with a fixed text.
class ScriptedEndpoint : public JexNetIO {
public:
    // Static because the transport builds the endpoint itself, so the test reaches it only through
    // these. SetUp resets both before each test.
    static inline std::string connectedTo;
    static inline int built = 0;

    ScriptedEndpoint() {
        ++built;
        // Reports the letter it is installed under, as the TCP endpoint would.
        type_ = 'T';
    }
    using JexNetIO::GetData;
    JexString strsockaddr(const char*) override { return JexString("scripted"); }
    // Records the address text and reports success without opening any link.
    int Connect(const JexNetAddr& address) override {
        connectedTo = address.Text().Text();
        return 0;
    }
    // Copies at most n bytes, and at most the 14 bytes before kText's terminating NUL. With n = 8
    // this yields "scripted".
    int GetData(char* p, int n, int& got, int) override {
        got = 0;
        for (; got < n && kText[got]; ++got) p[got] = kText[got];
        return 0;
    }

private:
    static constexpr char kText[] = "scripted bytes";
};

// Has the shape of a JexSeams::EndpointFactory; each call builds a new endpoint.
std::unique_ptr<JexNetIO> NewScriptedEndpoint() { return std::make_unique<ScriptedEndpoint>(); }

// Replaces the 'T' endpoint for one test and puts the set-up's one back.
class ReplacedTcpEndpoint : public ::testing::Test {
protected:
    void SetUp() override {
        ScriptedEndpoint::connectedTo.clear();
        ScriptedEndpoint::built = 0;
        // Keeps the factory it replaced so that TearDown can put it back for later tests.
        previous_ = JexSeams::SetEndpoint('T', &NewScriptedEndpoint);
    }
    void TearDown() override { JexSeams::SetEndpoint('T', previous_); }

    JexSeams::EndpointFactory previous_ = nullptr;
};

TEST_F(ReplacedTcpEndpoint, ATransportConnectsThroughTheReplacement) {
    ASSERT_NE(previous_, nullptr);  // the test main's set-up installed the TCP endpoint
    JexTransport t;
    RaiseLog raised(&t);
    // The transport builds exactly one scripted endpoint and passes it the full address text.
    EXPECT_EQ(t.Connect(JexNetAddr("T/127.0.0.1/9", '/')), 0);
    EXPECT_EQ(ScriptedEndpoint::built, 1);
    EXPECT_EQ(ScriptedEndpoint::connectedTo, "T/127.0.0.1/9");
    ASSERT_NE(dynamic_cast<ScriptedEndpoint*>(t.Endpoint()), nullptr);
    char buf[8];
    int got = 0;
    EXPECT_EQ(t.GetData(buf, 8, got, 0), 0);
    // The transport's GetData forwards to the endpoint: eight requested bytes come back as the
    // first eight of its text.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), "scripted");
    EXPECT_TRUE(raised.Codes().empty());
}

TEST_F(ReplacedTcpEndpoint, OtherLettersKeepTheirEndpoints) {
    JexTransport t;
    RaiseLog raised(&t);
    // The local pipe's endpoint still comes from the set-up: it fails on a
    // missing handle of its own, never as an unknown transport.
    unsetenv("JEX_NET_HANDLE");
    // Listen reads the type letter from JEX_TRANSPORT_TYPE. Unsetting JEX_NET_HANDLE first makes
    // the pipe endpoint fail on its own terms.
    setenv("JEX_TRANSPORT_TYPE", "L", 1);
    t.Listen();
    // Removed again so that later Listen calls see no inherited type.
    unsetenv("JEX_TRANSPORT_TYPE");
    EXPECT_EQ(ScriptedEndpoint::built, 0);
    EXPECT_EQ(dynamic_cast<ScriptedEndpoint*>(t.Endpoint()), nullptr);
    for (int code : raised.Codes()) EXPECT_NE(code, JexTransport::UNKNOWN);
}

// A letter whose factory a test removed is an unknown transport, as a letter
// that never had one.
TEST(JexTransport, ALetterWithoutAFactoryIsUnknown) {
    // Installing null removes the letter's factory. The returned previous factory is restored at
    // the end.
    const JexSeams::EndpointFactory previous = JexSeams::SetEndpoint('T', nullptr);
    JexTransport t;
    RaiseLog raised(&t);
    EXPECT_EQ(t.Connect(JexNetAddr("T/127.0.0.1/9", '/')), JexTransport::UNSUPPORTED);
    EXPECT_EQ(raised.Codes(), std::vector<int>{JexTransport::UNKNOWN});
    // Restoring returns the null that was installed, which confirms the removal held until then.
    EXPECT_EQ(JexSeams::SetEndpoint('T', previous), nullptr);
}

// Only the letters 'A' to 'Z' have a slot: any other value installs nothing;
// each setter returns what it replaced.
TEST(JexSeams, OnlyCapitalLettersHaveEndpoints) {
    // Values outside 'A' to 'Z' are not reduced to a char: 'A'+256 and 256 install nothing and
    // read back null.
    for (int value : {int{'A' - 1}, int{'Z' + 1}, int{'q'}, 0, -1, 256, int{'A' + 256}}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(JexSeams::SetEndpoint(value, &NewScriptedEndpoint), nullptr);
        EXPECT_EQ(JexSeams::Endpoint(value), nullptr);
    }
    for (int letter : {'A', 'Q', 'Y'}) {
        SCOPED_TRACE(letter);
        // Checks that setting one letter leaves the next letter's slot alone. For 'Y' that next
        // slot is 'Z', still inside the range.
        const JexSeams::EndpointFactory neighbour = JexSeams::Endpoint(letter + 1);
        const JexSeams::EndpointFactory previous =
            JexSeams::SetEndpoint(letter, &NewScriptedEndpoint);
        EXPECT_EQ(JexSeams::Endpoint(letter), &NewScriptedEndpoint);
        EXPECT_EQ(JexSeams::Endpoint(letter + 1), neighbour);  // one letter, one slot
        EXPECT_EQ(JexSeams::SetEndpoint(letter, previous), &NewScriptedEndpoint);
    }
}

}  // namespace
