// Tests of the gateway object: attributes, states, trace, records on the wire and their checks.
#include "jexlink/transport/gateway/JexGateway.h"
#include "jexlink/core/JexEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <string>

#include "jexlink/transport/gateway/JexGatewayFrame.h"
#include "jexlink/transport/gateway/JexGatewayItems.h"
#include "testing/support/GatewayTestSupport.h"
#include "testing/support/QuietGateway.h"

namespace {

using tavro::testing::kBound;
using tavro::testing::LinkedPair;

// Shows an absent buffer (null data) as "<absent>" so that it differs from an empty one in
// comparisons and failure messages. Otherwise it takes exactly Length() bytes, so embedded NULs
// are kept.
std::string Text(const JexBuffer& b) {
    return b.Data() ? std::string(b.Data(), static_cast<size_t>(b.Length())) : "<absent>";
}

// A gateway whose errors are only recorded.
using tavro::testing::QuietGateway;

// The items a gateway writes from its texts are what assigning a buffer of
// the text gives: its bytes up to a NUL, and no item for an empty text.
TEST(JexGatewayItems, ATextItemIsTheBufferOfTheText) {
    // The cases are an empty text, a default one, one whose bytes hold a NUL after the first, and
    // one of 200 bytes.
    const JexString texts[] = {JexString(""), JexString(), JexString("node"),
                               JexString::FromBytes("a\0b", 3),
                               JexString(std::string(200, 'x').c_str())};
    for (const JexString& text : texts) {
        // Each text is written over an item that was absent, empty, or longer than the short
        // texts, so the helper must both shrink and replace storage.
        for (const char* before :
             {static_cast<const char*>(nullptr), "", "an item that was longer"}) {
            // The reference starts from the same content as the helper's item, so only the write
            // step differs between them.
            JexBuffer expected(before);
            expected = JexBuffer(text);
            JexBuffer item(before);
            jex_gateway::SetItemText(item, text);
            // Presence is checked on its own, because an absent item and a present but empty one
            // must stay told apart.
            EXPECT_EQ(item.Data() != nullptr, expected.Data() != nullptr) << text.Text();
            EXPECT_TRUE(item == expected) << text.Text();
        }
    }
    // Slot 2 is filled while slots 0 and 1 never were, so the list's text has to account for the
    // unfilled fields before it.
    JexFieldedString grown(',');
    grown[2] = "c";  // two slots never filled before it
    const JexFieldedString lists[] = {JexFieldedString(','), JexFieldedString("", ','),
                                      JexFieldedString(",", ','), JexFieldedString("a,b", ','),
                                      grown};
    // The lists are empty, made from an empty text, a lone separator, two fields, and grown. Each
    // is written over "old" and must equal the buffer of the list's text.
    for (const JexFieldedString& list : lists) {
        JexBuffer expected("old");
        expected = JexBuffer(list.Text());
        JexBuffer item("old");
        jex_gateway::SetItemText(item, list);
        EXPECT_EQ(item.Data() != nullptr, expected.Data() != nullptr) << list.Text().Text();
        EXPECT_TRUE(item == expected) << list.Text().Text();
    }
}

// The items of a record decoded in place lie in the bytes it came in: a
// count of two bytes is written where it lies, any other item takes fresh
// storage, and the record encodes as one whose items were set anew, its
// neighbours untouched. While only counts change it passes on as it came.
TEST(JexGatewayItems, ItemsOfADecodedRecordAreWrittenAsNewOnes) {
    // Lines are separated by newline. As text it is longer than the 'P' item of the sent record,
    // so writing it cannot fit in the decoded bytes.
    JexFieldedString path("a|b|c&d|\ne|f|g&h|", '\n');
    // Each row changes the decoded record through the gateway helpers and a second record through
    // the buffers' own calls, and both must encode alike. passedAsItCame says whether the decoded
    // record still holds its wire form afterwards.
    const struct {
        const char* name;
        std::function<void(JexNetMsg&)> set;  // through the helpers
        std::function<void(JexNetMsg&)> old;  // as the buffers' own calls did
        bool passedAsItCame;
    } rows[] = {
        {"counts of two bytes",
         [](JexNetMsg& m) {
             // Both 'h' and 'r' were sent as two-byte counts, so these writes land in the frame's
             // bytes and the record keeps its wire form.
             jex_gateway::SetItemShort(m['h'], 0x1234);
             jex_gateway::SetItemShort(m['r'], -1);
         },
         [](JexNetMsg& m) {
             m['h'].SetShort(0x1234);
             m['r'].SetShort(-1);
         },
         true},
        {"a count of one byte, and one of none",
         [](JexNetMsg& m) {
             // 'H' arrived as one byte and 'R' not at all, so neither count fits in place and the
             // wire form is dropped.
             jex_gateway::SetItemShort(m['H'], 300);
             jex_gateway::SetItemShort(m['R'], 5);
         },
         [](JexNetMsg& m) {
             m['H'].SetShort(300);
             m['R'].SetShort(5);
         },
         false},
        {"a longer path, a shorter name, an empty text",
         [&](JexNetMsg& m) {
             jex_gateway::SetItemText(m['P'], path);
             jex_gateway::SetItemText(m['z'], JexString("x"));
             jex_gateway::SetItemText(m['y'], JexString(""));
             jex_gateway::SetItemChars(m['V'], "");
         },
         [&](JexNetMsg& m) {
             m['P'] = JexBuffer(path.Text());
             m['z'] = JexBuffer(JexString("x"));
             m['y'] = JexBuffer(JexString(""));
             m['V'] = JexBuffer("");
         },
         false},
        {"a text of the same length, and the time",
         [](JexNetMsg& m) {
             // "plat" is as long as the "PLAT" it replaces, yet the row expects the wire form to
             // be dropped: only counts are written in place.
             jex_gateway::SetItemText(m['z'], JexString("plat"));
             jex_gateway::SetItemTime(m['t']);
             m['t'] = JexBuffer("the time");  // the clock's text itself varies
         },
         [](JexNetMsg& m) {
             m['z'] = JexBuffer(JexString("plat"));
             m['t'] = JexBuffer("the time");
         },
         false},
    };
    // The source record has a one-byte 'H', two-byte 'h' and 'r', and texts. It is encoded once
    // into bytes that every row decodes afresh.
    JexNetMsg sent(JexGateway::kConnect);
    sent['H'] = JexBuffer("\x07", 1);
    sent['P'] = JexBuffer("a|b|c&d|");
    sent['V'] = JexBuffer("4.3");
    sent['h'].SetShort(2);
    sent['r'].SetShort(0);
    sent['t'] = JexBuffer("20261214172600");
    sent['y'] = JexBuffer("sys");
    sent['z'] = JexBuffer("PLAT");
    JexBuffer bytes = sent.Encode();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own copy because DecodeInPlace leaves the items pointing into the
        // frame. Without it, one row's in-place writes would alter the bytes later rows start
        // from.
        JexBuffer frame(bytes);
        JexNetMsg decoded;
        decoded.DecodeInPlace(frame);
        // Right after decoding in place, and before any change, the record must report that it
        // holds its wire form.
        ASSERT_TRUE(decoded.HoldsWireForm());
        row.set(decoded);
        // The reference is decoded normally and given the connect type explicitly before the
        // old-style writes, so its encoding is that of a record whose items were set anew.
        JexNetMsg expected;
        expected.Decode(bytes);
        expected.Type(JexGateway::kConnect);
        row.old(expected);
        const JexBuffer want = expected.Encode();
        EXPECT_TRUE(decoded.Encode() == want);
        EXPECT_EQ(decoded.HoldsWireForm(), row.passedAsItCame);
        // With the wire form kept, writing it through a copying callback must give the same bytes
        // as a full encoding.
        if (row.passedAsItCame) {
            const JexBuffer passed =
                decoded.WriteWireForm([](const JexBuffer& b) { return JexBuffer(b); });
            EXPECT_TRUE(passed == want);
        }
    }
}

TEST(JexGatewayAttributes, NewGatewayValuesAndErrors) {
    QuietGateway g;
    struct IntCase {
        JexGateway::Attribute attribute;
        int rc;
        int value;
    };
    // ACID and PATH give ATTRNOTINT, while the attributes listed with BADATTR, and enum 24, are
    // not readable as integers at all. STATE's 18 is the same state the text read below gives as
    // "IDLE".
    const IntCase ints[] = {
        {JexGateway::MAX_HOP_COUNT, 0, 7},
        {JexGateway::MAX_REDIRECT_COUNT, 0, 5},
        {JexGateway::PRIORITY, 0, 10},
        {JexGateway::STATE, 0, 18},
        {JexGateway::HOP_COUNT, 0, 0},
        {JexGateway::RAISE_TIMEOUT, 0, 0},
        {JexGateway::READ_TIMEOUT, 0, 0},
        {JexGateway::ACID, JexGateway::ATTRNOTINT, -1},
        {JexGateway::PATH, JexGateway::ATTRNOTINT, -1},
        {JexGateway::LEARNING, JexGateway::BADATTR, -1},
        {JexGateway::PLATFORM_ID, JexGateway::BADATTR, -1},
        {JexGateway::REDIRECT_COUNT, JexGateway::BADATTR, -1},
        {JexGateway::SYSTEM_ID, JexGateway::BADATTR, -1},
        {JexGateway::VERSION, JexGateway::BADATTR, -1},
        {static_cast<JexGateway::Attribute>(24), JexGateway::BADATTR, -1},
    };
    for (const IntCase& c : ints) {
        SCOPED_TRACE(c.attribute);
        // Seeded with -1 so that a failing call is seen to leave the value untouched, while
        // HOP_COUNT and the timeouts are seen to write 0.
        int value = -1;
        EXPECT_EQ(g.GetAttr(c.attribute, value), c.rc);
        EXPECT_EQ(value, c.value);
        // On failure the code is also kept on the gateway, with the first argument naming the
        // integer overload of GetAttr.
        if (c.rc != 0) {
            EXPECT_EQ(g.Code(), c.rc);
            EXPECT_STREQ(g.Args()[0].Data(), "JexGateway::GetAttr(Attribute, int)");
        }
    }
    int value = 0;
    g.GetAttr(static_cast<JexGateway::Attribute>(24), value);
    // The messages carry the enum number, and the attribute's name when it is a known one.
    EXPECT_STREQ(g.FormattedText(0).Text(), "Invalid attribute (enum=24) specified");
    g.GetAttr(JexGateway::ACID, value);
    EXPECT_STREQ(g.FormattedText(0).Text(), "Attribute \"ACID\" (enum=1) is not an integer");

    JexString text;
    EXPECT_EQ(g.GetAttr(JexGateway::STATE, text), 0);
    EXPECT_STREQ(text.Text(), "IDLE");
    EXPECT_EQ(g.GetAttr(JexGateway::PRIORITY, text), JexGateway::ATTRNOTSTRING);
    EXPECT_EQ(g.GetAttr(JexGateway::VERSION, text), JexGateway::BADATTR);
    // With no hit taken, the destination platform reads as an empty text, not an error.
    EXPECT_EQ(g.GetAttr(JexGateway::DST_PLATFORM, text), 0);
    EXPECT_STREQ(text.Text(), "");
}

TEST(JexGatewayAttributes, SettingFollowsStateAndReadOnlyRules) {
    QuietGateway g;
    // ACID takes a comma list as written and reads it back unchanged.
    EXPECT_EQ(g.SetAttr(JexGateway::ACID, "a1,a2"), 0);
    JexString text;
    g.GetAttr(JexGateway::ACID, text);
    EXPECT_STREQ(text.Text(), "a1,a2");
    EXPECT_EQ(g.SetAttr(JexGateway::NODE, "n1"), 0);
    // The route map is given with a second constructor argument of 0, and the text read back keeps
    // CaseSensitive() at 0.
    EXPECT_EQ(g.SetAttr(JexGateway::ROUTE_MAP, JexString("/tmp/map", 0)), 0);
    g.GetAttr(JexGateway::ROUTE_MAP, text);
    EXPECT_STREQ(text.Text(), "/tmp/map");
    EXPECT_EQ(text.CaseSensitive(), 0);

    EXPECT_EQ(g.SetAttr(JexGateway::APPLICATION, "x"), JexGateway::ATTRREADONLY);
    EXPECT_STREQ(g.FormattedText(0).Text(), "Attribute \"APPLICATION\" (enum=2) is read-only");
    // Argument 3 of the recorded error is the value that was offered.
    EXPECT_STREQ(g.Args()[3].Data(), "x");
    // PRIORITY and MAX_REDIRECT_COUNT read as integers but are refused as texts: ATTRNOTSTRING for
    // one, BADATTR for the other.
    EXPECT_EQ(g.SetAttr(JexGateway::PRIORITY, "3"), JexGateway::ATTRNOTSTRING);
    EXPECT_EQ(g.SetAttr(JexGateway::MAX_REDIRECT_COUNT, "3"), JexGateway::BADATTR);

    // Once the state is CONNWAIT, the three attributes that were writable while idle are refused
    // with WRONGSTATE, and the earlier ACID remains.
    g.set_state(JexGateway::CONNWAIT);
    for (auto attribute : {JexGateway::ACID, JexGateway::NODE, JexGateway::ROUTE_MAP})
        EXPECT_EQ(g.SetAttr(attribute, "z"), JexGateway::WRONGSTATE);
    g.GetAttr(JexGateway::ACID, text);
    EXPECT_STREQ(text.Text(), "a1,a2");
}

TEST(JexGatewayAttributes, PathPlatformsComeFromTheFirstAndLastEntries) {
    QuietGateway g;
    // Path entries are separated by newlines, each as "gateway|platform". The middle entry affects
    // neither platform.
    JexNetMsg hit('H');
    hit['P'] = JexBuffer("gw1|WindowsNT first\ngw2|Linux middle\ngw3|Qvos last");
    g.TakeHit(hit);
    JexString text;
    g.GetAttr(JexGateway::SRC_PLATFORM, text);
    EXPECT_STREQ(text.Text(), "WindowsNT first");
    g.GetAttr(JexGateway::DST_PLATFORM, text);
    EXPECT_STREQ(text.Text(), "Qvos last");
    g.GetAttr(JexGateway::PATH, text);
    EXPECT_STREQ(text.Text(), "gw1|WindowsNT first\ngw2|Linux middle\ngw3|Qvos last");
}

TEST(JexGatewayEnvironment, SystemIdRouteMapAndVersion) {
    // The system id (and the own ACIDs it names) and the route map file
    // come from the environment when the gateway is made.
    const auto made = [](const char* system, const char* map) {
        // A fresh gateway is checked for what it took from the environment. The system id also
        // serves as its ACID list, NODE is not empty, and a netfail built without a transport
        // carries version "2.32 Exp".
        QuietGateway g;
        EXPECT_STREQ(g.SystemId().Text(), system);
        JexString text;
        g.GetAttr(JexGateway::ACID, text);
        EXPECT_STREQ(text.Text(), system);
        g.GetAttr(JexGateway::ROUTE_MAP, text);
        EXPECT_STREQ(text.Text(), map);
        g.GetAttr(JexGateway::NODE, text);
        EXPECT_GT(text.Length(), 0);
        JexNetMsg netfail;
        g.make_netfail(netfail, nullptr);
        EXPECT_EQ(Text(netfail['V']), "2.32 Exp");
    };
    // With both variables unset and re-read, the defaults are "<None>" and the built-in map path.
    unsetenv("JEXGATEWAY_SYSTEMID");
    unsetenv("JEXGATEWAY_ROUTEMAP");
    JexReadEnvironmentAgain();
    made("<None>", "\\Program Files\\Ferrand\\JEXlink\\data\\jex_route_map.dat");
    setenv("JEXGATEWAY_SYSTEMID", "sys1,sys2", 1);
    setenv("JEXGATEWAY_ROUTEMAP", "/tmp/some.map", 1);
    JexReadEnvironmentAgain();
    made("sys1,sys2", "/tmp/some.map");
    // The variables are cleared and re-read at the end so later tests in the process see the
    // defaults again.
    unsetenv("JEXGATEWAY_SYSTEMID");
    unsetenv("JEXGATEWAY_ROUTEMAP");
    JexReadEnvironmentAgain();
}

TEST(JexGatewayNames, StatesRecordsAndTraceLetters) {
    // A state number that names no state gives "*Invalid State*" rather than failing. Likewise an
    // unknown record letter gives "*Invalid Message*".
    EXPECT_STREQ(JexGateway::state_name(12).Text(), "*Invalid State*");
    EXPECT_STREQ(JexGateway::state_name(22).Text(), "RUN");
    EXPECT_STREQ(JexGateway::msg_name('x'), "*Invalid Message*");
    EXPECT_STREQ(JexGateway::msg_name('f'), "NETFAIL");
    EXPECT_STREQ(JexGateway::msg_name('r'), "REDIRECT");
    // AddTraceLetters returns the flags the given letters stand for. Unknown letters add nothing,
    // and "*" gives all six low bits, 63.
    EXPECT_EQ(JexGateway::AddTraceLetters("sd"), JexGateway::kTraceState | JexGateway::kTraceData);
    EXPECT_EQ(JexGateway::AddTraceLetters("x?"), 0);
    EXPECT_EQ(JexGateway::AddTraceLetters("*"), 63);
    // The flags are held by the class, not a gateway, so every later gateway in this binary traces
    // all kinds. That is what makes the state change below write to stderr.
    EXPECT_EQ(JexGateway::TraceFlags(), 63);  // never cleared

    QuietGateway g;
    ::testing::internal::CaptureStderr();
    g.set_state(JexGateway::LWAIT);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The trace line names JexGateway::JexGateway as where the change came from, then the old and
    // new state.
    EXPECT_NE(err.find("\nJexGateway State Transition: JexGateway::JexGateway - IDLE => LWAIT\n"),
              std::string::npos)
        << err;
}

// Two gateways joined by a link: side 1 of one to side 0 of the other.
struct GatewayLink {
    QuietGateway caller;
    QuietGateway answer;
    // Returns an empty string on success or the reason the pair failed to open. The caller uses
    // transport slot 1 and the answerer slot 0.
    std::string Open() {
        LinkedPair pair;
        std::string why = pair.Open();
        if (!why.empty()) return why;
        caller.AttachTransport(1, std::move(pair.a));
        answer.AttachTransport(0, std::move(pair.b));
        return "";
    }
    // Reads one record on the answering side, bounded.
    int Receive(JexNetMsg& record) {
        // The read runs on its own thread so that a hung receive cannot stall the test past
        // kBound.
        auto got = std::async(std::launch::async, [&] { return answer.recv_record(0, record); });
        if (got.wait_for(kBound) != std::future_status::ready) {
            // Disconnecting unblocks the pending read. Waiting afterwards is needed because the
            // task still refers to record and to this object.
            answer.Transport(0)->Disconnect();
            got.wait();
            return -1;
        }
        return got.get();
    }
    // The raw bytes of the next n bytes on the answering side.
    std::string Raw(int n) {
        std::string raw(static_cast<size_t>(n), '\0');
        int got = 0;
        // Reads whatever arrives, up to n bytes. The string is cut to the count actually got, so a
        // short read shows as a mismatch.
        answer.Transport(0)->GetData(raw.data(), n, got, 0);
        return raw.substr(0, static_cast<size_t>(got));
    }
};

// Items are stored with their explicit length, so texts holding NUL bytes keep them.
JexNetMsg Record(int type, std::initializer_list<std::pair<int, std::string>> items) {
    JexNetMsg m(type);
    for (const auto& [item, text] : items)
        m[item] = JexBuffer(text.data(), static_cast<int>(text.size()));
    return m;
}

TEST(JexGatewayRecords, FramesAreByteForByte) {
    GatewayLink link;
    ASSERT_EQ(link.Open(), "");
    struct Case {
        JexNetMsg record;
        std::string wire;
    };
    // Each case pairs a record with the exact bytes the peer must receive for it.
    const Case cases[] = {
        {Record('F', {}), std::string("\x01\x00\x00"
                                      "F",
                                      4)},
        {Record('D', {{'D', "hi"}}), std::string("\x03\x00\x00"
                                                 "dhi",
                                                 6)},
        {Record('L', {{'t', "T"}, {'y', "s"}}), std::string("\x0B\x00\x00"
                                                            "L"
                                                            "t\x01\x00\x00T"
                                                            "y\x01\x00\x00s",
                                                            14)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(JexGateway::msg_name(c.record.Type()));
        ASSERT_EQ(link.caller.send_record(1, c.record), 0);
        EXPECT_EQ(link.Raw(static_cast<int>(c.wire.size())), c.wire);
    }
    // Bytes sent count each frame less its first three bytes: 1 of the 4, 3 of 6, and 11 of 14.
    EXPECT_EQ(link.caller.Stats().counters[JexNetStats::kMessagesSent], 3u);
    EXPECT_EQ(link.caller.Stats().counters[JexNetStats::kBytesSent], 1u + 3u + 11u);
}

// A record of each kind with every item it needs.
JexNetMsg Full(int type) {
    switch (type) {
        case 'C':
            return Record('C', {{'A', "app"},
                                {'t', "time"},
                                {'T', "ac"},
                                {'N', "nd"},
                                {'h', std::string(1, '\0')},
                                {'H', std::string("\7\0", 2)},
                                {'R', std::string("\5\0", 2)},
                                {'P', "p"},
                                {'z', "plat"},
                                {'p', std::string("\12\0", 2)},
                                {'r', std::string("\0\0", 2)},
                                {'S', "sa"},
                                {'n', "sn"},
                                {'y', "sys"},
                                {'V', "2.32 Exp"}});
        case 'D': return Record('D', {{'D', "payload"}});
        case 'L': return Record('L', {{'t', "time"}, {'z', "plat"}, {'y', "sys"}, {'V', "2.32"}});
        case 'f':
            return Record('f', {{'t', "time"},
                                {'h', std::string("\0\0", 2)},
                                {'a', "T/h/s"},
                                {'P', "p"},
                                {'z', "plat"},
                                {'s', "GATEWAY"},
                                {'y', "sys"},
                                {'V', "2.32"},
                                {'/', "JexGateway::TRANSPORTERR"},
                                {'0', "text"}});
        // The four reply kinds share one set of items.
        case 'H':
        case 'J':
        case 'P':
        case 'r':
            return Record(type, {{'t', "time"},
                                 {'h', std::string("\1\0", 2)},
                                 {'a', "T/h/s"},
                                 {'P', "p"},
                                 {'r', std::string("\0\0", 2)},
                                 {'s', "CONNREPLY"},
                                 {'/', "JexGateway::OK"},
                                 {'0', "ok"},
                                 {'y', "sys"},
                                 {'V', "2.32 Exp"},
                                 {'z', "plat"}});
        // Kinds without a case of their own, such as 'F', 'Q' and 'R', carry no items.
        default: return Record(type, {});
    }
}

TEST(JexGatewayRecords, EveryKindTravelsAndIsCheckedForItsItems) {
    GatewayLink link;
    ASSERT_EQ(link.Open(), "");
    // Every kind goes across and arrives with all kItems slots equal, absent ones included,
    // through Text's "<absent>".
    for (int type : {'C', 'D', 'F', 'H', 'J', 'L', 'P', 'Q', 'R', 'f', 'r'}) {
        SCOPED_TRACE(JexGateway::msg_name(type));
        const JexNetMsg sent = Full(type);
        ASSERT_EQ(link.caller.send_record(1, sent), 0);
        JexNetMsg got;
        ASSERT_EQ(link.Receive(got), 0) << link.answer.Describe(1).Text();
        EXPECT_EQ(got.Type(), type);
        for (int i = 0; i < JexNetMsg::kItems; ++i) EXPECT_EQ(Text(got[i]), Text(sent[i])) << i;
    }
    // Each needed item taken away in turn makes the record a protocol error.
    struct Missing {
        int type;
        const char* items;
    };
    // For each kind, these are the letters of the items whose removal is checked, one at a time.
    const Missing missing[] = {{'C', "AthHRzpryV"}, {'D', "D"},        {'L', "tzyV"},
                               {'f', "thzsyV/"},    {'H', "thaPr/yV"}, {'r', "thaPr/yV"}};
    for (const Missing& m : missing) {
        for (const char* p = m.items; *p; ++p) {
            SCOPED_TRACE(std::string(JexGateway::msg_name(m.type)) + " without " + *p);
            JexNetMsg broken = Full(m.type);
            broken[*p].Free();
            // The static check finds the gap, yet send_record still sends the record. The
            // receiving side reports PROTOCOL both as its return and as its code, and later
            // records in the loop still arrive.
            EXPECT_EQ(JexGateway::CheckRecord(broken), JexGateway::PROTOCOL);
            ASSERT_EQ(link.caller.send_record(1, broken), 0);
            JexNetMsg got;
            EXPECT_EQ(link.Receive(got), JexGateway::PROTOCOL);
            EXPECT_EQ(link.answer.Code(), JexGateway::PROTOCOL);
        }
    }
}

TEST(JexGatewayRecords, BadFramesAreErrorsOfTheReceiver) {
    GatewayLink link;
    ASSERT_EQ(link.Open(), "");
    // The caller's transport is written directly, so malformed frames reach the answerer without
    // passing through the gateway's encoding.
    JexTransport& wire = *link.caller.Transport(1);
    // A body that does not parse as a net message.
    ASSERT_EQ(wire.PutData("\x03\x00\x00"
                           "L"
                           "t\x09",
                           6, 0),
              0);
    JexNetMsg got;
    // The frame arrives, but its body does not decode, so the error is CORRUPTMSG.
    EXPECT_EQ(link.Receive(got), JexGateway::CORRUPTMSG);
    EXPECT_EQ(link.answer.Code(), JexGateway::CORRUPTMSG);
    // An announced length above the limit: too big, the length in the message.
    ASSERT_EQ(wire.PutData("\x00\x00\x00\x00\x00\x7F\x00", 7, 0), 0);
    // The error text gives the announced length as a byte count.
    EXPECT_EQ(link.Receive(got), JexGateway::MSG2BIG);
    EXPECT_STREQ(link.answer.FormattedText(0).Text(),
                 "Incoming 2130706432-byte message too big, insufficient dynamic memory");
}

TEST(JexGatewayRecords, AnUnencodableRecordIsAnErrorAndNothingIsSent) {
    GatewayLink link;
    ASSERT_EQ(link.Open(), "");
    JexNetMsg huge('D');
    // 'D' is set to the item limit, which together with a second item leaves the record
    // unencodable.
    huge['D'].SetLength(JexNetMsg::kItemLimit);
    huge['x'] = JexBuffer("forces the regular form");
    ::testing::internal::CaptureStderr();
    // stderr is captured here only to keep that output out of the test log.
    EXPECT_EQ(link.caller.send_record(1, huge), JexGateway::FAILURE);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(link.caller.Code(), JexGateway::FAILURE);
    // A failed encoding counts no message as sent.
    EXPECT_EQ(link.caller.Stats().counters[JexNetStats::kMessagesSent], 0u);
    // The next record is the first thing the peer sees.
    ASSERT_EQ(link.caller.send_record(1, Record('F', {})), 0);
    // This frame's bytes arriving first show that nothing of the failed record was written.
    EXPECT_EQ(link.Raw(4), std::string("\x01\x00\x00"
                                       "F",
                                       4));
}

TEST(JexGatewayRecords, APeerThatClosesIsATransportErrorTheHandlerAbsorbs) {
    GatewayLink link;
    ASSERT_EQ(link.Open(), "");
    // Releasing the caller's transport ends the link, so the answerer's read reaches the end of
    // the stream.
    link.caller.ReleaseTransport(1);
    JexNetMsg got;
    EXPECT_EQ(link.Receive(got), JexGateway::TRANSPORTERR);
    EXPECT_EQ(link.answer.Code(), JexGateway::TRANSPORTERR);
    // The gateway's TRANSPORTERR keeps the transport's exception, carrying END, as its cause.
    ASSERT_NE(link.answer.Cause(), nullptr);
    EXPECT_EQ(link.answer.Cause()->Code(), JexTransport::END);
    // The transport keeps its own error.
    EXPECT_EQ(link.answer.Transport(0)->Code(), JexTransport::END);
}

TEST(JexGatewayRecords, NetfailCarriesTheLegAndTheGatewaysError) {
    GatewayLink link;
    ASSERT_EQ(link.Open(), "");
    QuietGateway& g = link.answer;
    JexNetMsg hit('H');
    // The hop count and the path come from the hit, and the netfail must carry both.
    jex_gateway::SetItemShort(hit['h'], 3);
    hit['P'] = JexBuffer("a|p1\nb|p2");
    g.TakeHit(hit);
    g.set_state(JexGateway::GATEWAY);
    // The raised error supplies the code name for '/' and, from the caller and callee arguments,
    // the formatted text for '0'.
    g.ExcSet(JexGateway::TRANSPORTERR, JexExcArgs("JexGateway::transfer()", "c", "d"));
    // Starts from a data record with a stale item, to show that make_netfail retypes it and drops
    // items it does not set.
    JexNetMsg netfail('D');
    netfail['x'] = JexBuffer("stale");
    g.make_netfail(netfail, g.Transport(0));
    EXPECT_EQ(netfail.Type(), 'f');
    EXPECT_EQ(Text(netfail['x']), "<absent>");
    EXPECT_EQ(netfail['h'].GetUShortAt(0), 3);
    // The 'a' item is the callee recorded in the transport's stats for side 1.
    EXPECT_EQ(Text(netfail['a']), g.Transport(0)->Stats(1)->callee.Text());
    EXPECT_EQ(Text(netfail['P']), "a|p1\nb|p2");
    EXPECT_EQ(Text(netfail['s']), "GATEWAY");
    EXPECT_EQ(Text(netfail['y']), g.SystemId().Text());
    EXPECT_EQ(Text(netfail['V']), "2.32 Exp");
    EXPECT_EQ(Text(netfail['/']), "JexGateway::TRANSPORTERR");
    EXPECT_EQ(Text(netfail['0']), "Transport error: caller = c, callee = d");
    // The finished netfail passes the same check that receivers apply.
    EXPECT_EQ(JexGateway::CheckRecord(netfail), 0);
}

}  // namespace
