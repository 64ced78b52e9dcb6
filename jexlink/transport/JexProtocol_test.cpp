// Tests of errors carried inside net messages: items, cause chains, relaying hops, hostile
// messages.
#include "jexlink/transport/JexProtocol.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "testing/support/ProcessStatus.h"

namespace {

// Each row gives a code, a name and a text. The macro is expanded twice: into the enum of codes
// (OK 0, NOPATH 3, WEEDS 26) and into the table the object looks names up in.
#define TESTGATEWAY_TEXTS(JEX_TEXT)                                    \
    JEX_TEXT(0, OK, "Operation successful")                            \
    JEX_TEXT(3, NOPATH, "No path to destination %1$s via %2$s (%3$s)") \
    JEX_TEXT(26, WEEDS, "Connection in the weeds: Max hops exceeded")

// A protocol class with rows of the gateway's table.
class TestGateway : public JexProtocol {
public:
    // The codes must equal the table's rows, because UnloadException returns the code of the row
    // whose name matches, and the tests compare that against these enumerators.
    enum : int { TESTGATEWAY_TEXTS(JEX_TEXT_CODE) };
    static const JexTextRow kTable[];
    // The class name is "JexGateway", not the C++ name, so the code names written to item '/' read
    // "JexGateway::NOPATH" and match the names the cases build by hand.
    TestGateway() : JexProtocol(kTable, "JexGateway") {}
};

// JEX_TEXT_TABLE is expanded while JEX_TEXT_CLASS names this class. It is undefined straight
// after, so the next table expansion cannot pick it up.
#define JEX_TEXT_CLASS JexGateway
const JexTextRow TestGateway::kTable[] = JEX_TEXT_TABLE(TESTGATEWAY_TEXTS);
#undef JEX_TEXT_CLASS

// An item with storage but no bytes gives "", and one without storage gives "<absent>". The tests
// can therefore tell an empty item from one that was never written.
std::string Item(const JexNetMsg& msg, int index) {
    const JexBuffer& b = msg[index];
    return b.Data() ? std::string(b.Data(), static_cast<size_t>(b.Length())) : "<absent>";
}

// Indexes are collected in ascending order, so a list such as {'/', '0', '3'} (47, 48, 51)
// compares equal only if exactly those slots have storage.
std::vector<int> Present(const JexNetMsg& msg) {
    std::vector<int> present;
    for (int i = 0; i < JexNetMsg::kItems; ++i)
        if (msg[i].Data()) present.push_back(i);
    return present;
}

// Through the wire: encoded and decoded again.
JexNetMsg Wire(const JexNetMsg& msg) {
    // Every test that receives an error reads it from this decoded copy, never from the sender's
    // message, so only what the encoding carries can reach the receiver.
    JexNetMsg back;
    back.Decode(msg.Encode());
    return back;
}

// With no arguments and no cause, LoadException writes only the code name and the formatted text.
// No empty argument slots and no ':' item are created.
TEST(JexProtocol, ErrorWithoutArgumentsOrCauseIsTwoItems) {
    TestGateway g;
    g.ExcSet(TestGateway::WEEDS, JexExcArgs("JexGateway::Connect"));
    JexNetMsg msg('J');
    g.LoadException(msg);
    EXPECT_EQ(Present(msg), (std::vector<int>{'/', '0'}));
    EXPECT_EQ(Item(msg, '/'), "JexGateway::WEEDS");
    EXPECT_EQ(Item(msg, '0'), "Connection in the weeds: Max hops exceeded");
}

// Argument 1 is empty and argument 2 is null. Neither has data, so only '3' joins '/' and '0' in
// the message.
TEST(JexProtocol, OnlyArgumentsWithDataTravel) {
    TestGateway g;
    g.ExcSet(TestGateway::NOPATH, JexExcArgs("JexGateway::Connect", "", nullptr, "t/host/1"));
    JexNetMsg msg('J');
    g.LoadException(msg);
    EXPECT_EQ(Present(msg), (std::vector<int>{'/', '0', '3'}));
    // The sender's text, where the empty argument 1 and the missing 2 differ.
    EXPECT_EQ(Item(msg, '0'), "No path to destination  via <Null> (t/host/1)");

    // The receiver gets neither argument 1 nor 2. Both arrive with length 0 and both format as
    // <Null>, unlike the sender's text. Argument 0 is the receiver's own label, not the sender's.
    TestGateway r;
    EXPECT_EQ(r.UnloadException(Wire(msg), "JexGateway::GetMsg"), TestGateway::NOPATH);
    EXPECT_STREQ(r.Args()[0].Data(), "JexGateway::GetMsg");
    EXPECT_EQ(r.Args()[1].Length(), 0);
    EXPECT_EQ(r.Args()[2].Length(), 0);
    EXPECT_STREQ(r.Args()[3].Data(), "t/host/1");
    EXPECT_STREQ(r.FormattedText(1).Text(),
                 "JexGateway::NOPATH, No path to destination <Null> via <Null> (t/host/1)");
}

// Names are looked up in the receiving object's table. A bare JexProtocol has only the reserved
// rows, so gateway names become external messages of code -1 there. EXC_INFINITE_LOOP is a
// reserved name and keeps its code -3 even on the bare object. A missing name shows as "******",
// and a missing text leaves the name alone.
TEST(JexProtocol, UnloadKeepsTheCodeOnlyWhereTheTableHasIt) {
    struct Case {
        const char* name;
        const char* text;
        bool gateway;
        int code;
        const char* external;
    } const cases[] = {
        {"JexGateway::WEEDS", "Connection in the weeds: Max hops exceeded", true, 26, ""},
        {"jexgateway::weeds", "x", true, 26, ""},  // names compare without case
        {"JexGateway::WEEDS", "Connection in the weeds: Max hops exceeded", false, -1,
         "JexGateway::WEEDS, Connection in the weeds: Max hops exceeded"},
        {"JexGateway::OK", "Operation successful", true, 0, ""},
        {"JexSession::BADVERSION", "Peer is old", true, -1, "JexSession::BADVERSION, Peer is old"},
        {"JexSession::BADVERSION", nullptr, true, -1, "JexSession::BADVERSION"},
        {nullptr, "text without a name", true, -1, "******, text without a name"},
        {nullptr, nullptr, false, -1, "******"},
        {"JexException::EXC_EXTERNAL_MESSAGE", "Relayed text", false, -1,
         "JexException::EXC_EXTERNAL_MESSAGE, Relayed text"},
        {"JexException::EXC_INFINITE_LOOP", "Infinite exception loop detected", false, -3, ""},
    };
    // Each case uses fresh objects, so no error set by an earlier case can leak into the code or
    // external message checked here.
    for (const Case& c : cases) {
        JexNetMsg msg('J');
        if (c.name) msg['/'] = JexBuffer(c.name);
        if (c.text) msg['0'] = JexBuffer(c.text);
        TestGateway g;
        JexProtocol bare;
        JexProtocol& target = c.gateway ? static_cast<JexProtocol&>(g) : bare;
        EXPECT_EQ(target.UnloadException(msg, "label"), c.code) << c.name;
        EXPECT_EQ(target.Code(), c.code) << c.name;
        // The external message is only checked for unknown names. A known code has its own text
        // from the table.
        if (c.code == -1) {
            EXPECT_STREQ(target.ExternalMessage().Text(), c.external) << c.name;
        }
        // Whatever the outcome, the label passed to UnloadException becomes argument 0.
        EXPECT_STREQ(target.Args()[0].Data(), "label");
    }
}

// An error three levels deep: a gateway error, re-raised from a transport
// error, caused by a system error.
void SetChain(TestGateway& g) {
    // The bottom of the chain is a system error for EACCES, which Describe shows by its errno name
    // and the system's text.
    JexErrno system(EACCES, "connect");
    JexProtocol transport(nullptr, "JexTransport");
    // The part before the comma serves as the code name and the rest as a text whose %1$s is
    // filled from argument 1. The description therefore reads "JexTransport::CONNECTERR, Unable to
    // connect to t/h/9".
    transport.SetExternalMessage(JexString("JexTransport::CONNECTERR, Unable to connect to %1$s"));
    transport.ExcSet(JexException::kExternalMessage, JexExcArgs("JexTransport::Connect", "t/h/9"),
                     &system);
    // "100%" carries a percent sign that must come through as text, not as a conversion.
    g.ExcSet(TestGateway::NOPATH,
             JexExcArgs("JexGateway::Connect", "sys/node/app", "t/h/9", "100%"), &transport);
}

TEST(JexProtocol, CauseChainSurvivesTheWire) {
    TestGateway sender;
    SetChain(sender);
    JexNetMsg msg('J');
    sender.LoadException(msg);

    TestGateway receiver;
    EXPECT_EQ(receiver.UnloadException(Wire(msg), "JexGateway::GetMsg"), TestGateway::NOPATH);
    // Describe(1) puts "--- " before the top error and "  - " before each cause, one per line. The
    // receiver's text must match the sender's byte for byte.
    const std::string described = receiver.Describe(1).Text();
    EXPECT_EQ(described, sender.Describe(1).Text());
    EXPECT_EQ(described,
              "--- JexGateway::NOPATH, No path to destination sys/node/app via t/h/9 (100%)\n"
              "  - JexTransport::CONNECTERR, Unable to connect to t/h/9\n"
              "  - EACCES, Permission denied");
    int depth = 0;
    // Two causes hang below the top error: the transport error and the system error.
    for (JexException* e = receiver.Cause(); e; e = e->Cause()) ++depth;
    EXPECT_EQ(depth, 2);
}

TEST(JexProtocol, ErrorKeepsItsNameAndTextAcrossRelayingHops) {
    TestGateway origin;
    SetChain(origin);
    JexNetMsg msg('J');
    origin.LoadException(msg);
    const std::string expected = origin.Describe(1).Text();

    // Each relay knows nothing of the gateway's codes; the last hop does.
    for (int hop = 0; hop < 4; ++hop) {
        // A bare relay knows none of the gateway's codes, so it holds the error as an external
        // message (-1). Loading it again must still write the original name and text, or the last
        // hop could not recover NOPATH.
        JexProtocol relay;
        relay.UnloadException(Wire(msg), "relay");
        EXPECT_EQ(relay.Code(), -1);
        EXPECT_EQ(std::string(relay.Describe(1).Text()), expected) << "hop " << hop;
        // The message is emptied and given its type again before the relay's error is loaded, so
        // nothing of the previous hop's items survives except what the relay writes.
        msg.Clear();
        msg.Type('J');
        relay.LoadException(msg);
    }
    TestGateway end;
    // After four relays the name in item '/' is still "JexGateway::NOPATH", so an object whose
    // table has it gets the code back.
    EXPECT_EQ(end.UnloadException(Wire(msg), "end"), TestGateway::NOPATH);
    EXPECT_EQ(std::string(end.Describe(1).Text()), expected);

    JexString described;
    // DescribeMsg reads the message without any object and must give the same three lines.
    EXPECT_EQ(std::string(JexProtocol::DescribeMsg(described, msg).Text()), expected);
}

// 2000 nested levels are far past kMaxCauseDepth. The reader keeps 64 causes and adds one
// CAUSEDEPTH error below them, so the chain has 65 entries. The first entry is the outermost
// level.
TEST(JexProtocol, HostileCauseChainsAreBounded) {
    // A chain far deeper than any sender makes, built level by level.
    JexNetMsg level(':');
    level['/'] = JexBuffer("JexTest::DEEP");
    level['0'] = JexBuffer("deepest");
    // Each round wraps the encoding built so far as the ':' item of a new level and encodes that
    // level back into the same buffer.
    JexBuffer encoded = level.Encode();
    for (int i = 0; i < 2000; ++i) {
        JexNetMsg up(':');
        up['/'] = JexBuffer("JexTest::LEVEL");
        up[':'] = encoded;
        ASSERT_EQ(up.Encode(encoded), JexNetMsg::kEncoded);
    }
    JexNetMsg msg('J');
    msg['/'] = JexBuffer("JexGateway::WEEDS");
    msg[':'] = encoded;

    TestGateway g;
    EXPECT_EQ(g.UnloadException(msg, "label"), TestGateway::WEEDS);
    std::vector<JexException*> chain;
    for (JexException* e = g.Cause(); e; e = e->Cause()) chain.push_back(e);
    ASSERT_EQ(chain.size(), static_cast<size_t>(JexProtocol::kMaxCauseDepth) + 1);
    JexString name;
    EXPECT_STREQ(chain.front()->CodeName(name).Text(), "JexTest::LEVEL");
    EXPECT_STREQ(chain.back()->CodeName(name).Text(), "JexProtocol::CAUSEDEPTH");
}

// The bottom level plus 63 levels above it make 64 causes, exactly kMaxCauseDepth, so no cut
// happens and no CAUSEDEPTH error is added.
TEST(JexProtocol, DeepChainOfLargeErrorsIsReadInPlace) {
    // A 15 MiB argument at the bottom of a chain 64 causes deep: every
    // level above it carries all the levels below it.
    constexpr int kBig = 15 << 20;
    JexNetMsg level(':');
    level['/'] = JexBuffer("JexTest::DEEP");
    level['1'] = JexBuffer(JexBufferBase(kBig));
    level['1'][0] = 'x';
    JexBuffer encoded = level.Encode();
    // Clearing the bottom level here, and freeing the encoding below, leaves the message as the
    // holder of the chain's bytes while resident size is measured.
    level.Clear();
    for (int i = 1; i < JexProtocol::kMaxCauseDepth; ++i) {
        JexNetMsg up(':');
        up['/'] = JexBuffer("JexTest::LEVEL");
        up['1'] = JexBuffer(std::to_string(i).c_str());
        up[':'] = encoded;
        ASSERT_EQ(up.Encode(encoded), JexNetMsg::kEncoded);
    }
    JexNetMsg msg('J');
    msg['/'] = JexBuffer("JexGateway::WEEDS");
    msg[':'] = encoded;
    encoded.Free();
    // If the peak cannot be reset, the memory check further down is skipped, not failed.
    const bool measured = tavro::testing::ResetPeakResident();
    const long before = tavro::testing::StatusField("VmRSS:");

    TestGateway g;
    EXPECT_EQ(g.UnloadException(msg, "label"), TestGateway::WEEDS);
    const long peak = tavro::testing::StatusField("VmHWM:");

    std::vector<JexException*> chain;
    for (JexException* e = g.Cause(); e; e = e->Cause()) chain.push_back(e);
    ASSERT_EQ(chain.size(), static_cast<size_t>(JexProtocol::kMaxCauseDepth));
    JexString name;
    EXPECT_STREQ(chain.back()->CodeName(name).Text(), "JexTest::DEEP");
    // What a peer's argument costs is capped; its start is kept.
    const JexBuffer& kept = chain.back()->Args()[1];
    // The bottom argument is cut from 15 MiB to kMaxArgument, 65536 bytes, keeping its first byte
    // 'x'.
    EXPECT_EQ(kept.Length(), JexProtocol::kMaxArgument);
    EXPECT_EQ(kept.Data()[0], 'x');
    // The outermost cause is the last level wrapped, numbered 63.
    EXPECT_EQ(std::string(chain.front()->Args()[1].Data()), "63");
#if defined(TAVRO_SANITIZE_ADDRESS) || defined(TAVRO_SANITIZE_THREAD)
    // The sanitizers' allocators keep freed memory: resident size says
    // nothing about what the reading held.
    (void)measured;
    (void)before;
    (void)peak;
#else
    if (!measured || before < 0 || peak < 0) GTEST_SKIP() << "peak resident size unknown";
    // The bound is 2 × 15360 = 30720 KiB, less than two copies of the big argument. Copying the
    // message once per level would take 64 times 15 MiB.
    EXPECT_LT(peak - before, 2 * (kBig >> 10)) << "KiB above " << before;
#endif
}

TEST(JexProtocol, MalformedCauseBecomesWhatItDecodesTo) {
    struct Case {
        std::string cause;
        const char* description;
    } const cases[] = {
        {"", "--- JexGateway::WEEDS, Connection in the weeds: Max hops exceeded\n  - ******, "},
        // Item '/' claims 9 bytes and has 3: nothing complete.
        {std::string(":/\x09\x00\x00"
                     "abc",
                     8),
         "--- JexGateway::WEEDS, Connection in the weeds: Max hops exceeded\n  - ******, "},
        // A complete name, then a truncated text.
        {std::string(":/\x04\x00\x00"
                     "A::B"
                     "0\x10\x00\x00"
                     "xy",
                     15),
         "--- JexGateway::WEEDS, Connection in the weeds: Max hops exceeded\n  - A::B, "},
        // The raw form: one data item, no error items.
        {std::string("d/\x03\x00\x00"
                     "A::B",
                     9),
         "--- JexGateway::WEEDS, Connection in the weeds: Max hops exceeded\n  - ******, "},
    };
    // Whatever the ':' item holds, the top error keeps WEEDS. A malformed cause yields only the
    // items that decode completely. The null label leaves argument 0 empty.
    for (const Case& c : cases) {
        JexNetMsg msg('J');
        msg['/'] = JexBuffer("JexGateway::WEEDS");
        // The length is given explicitly so that zero bytes inside the case's bytes stay in the
        // item.
        msg[':'] = JexBuffer(c.cause.data(), static_cast<int>(c.cause.size()));
        TestGateway g;
        EXPECT_EQ(g.UnloadException(msg, nullptr), TestGateway::WEEDS);
        EXPECT_STREQ(g.Describe(1).Text(), c.description);
    }
}

// A peer's text is kept as it came. Its % sequences are not conversions, even with an argument 1
// present to fill them.
TEST(JexProtocol, ReceivedPercentSignsAreNotConversions) {
    JexNetMsg msg('J');
    msg['/'] = JexBuffer("JexPeer::ODD");
    msg['0'] = JexBuffer("rate 100% of %1$s and %s %d %n");
    msg['1'] = JexBuffer("arg");
    JexProtocol bare;
    bare.UnloadException(msg, "label");
    EXPECT_STREQ(bare.FormattedText(1).Text(), "JexPeer::ODD, rate 100% of %1$s and %s %d %n");
}

// Errors of every kind of argument and text, each set on a gateway object.
struct ErrorCase {
    // Shown in the scoped trace, so a failing pair names both cases.
    const char* name;
    // Sets one kind of error on a fresh gateway. The reload test applies every case over every
    // case, 11 × 11 = 121 pairs.
    void (*set)(TestGateway& g);
};

const ErrorCase kErrorCases[] = {
    {"no arguments", [](TestGateway& g) { g.ExcSet(TestGateway::WEEDS, JexExcArgs("here")); }},
    {"texts, a number, an empty and a missing argument",
     [](TestGateway& g) {
         // The arguments mix an empty text, a number, a null and a non-ASCII text.
         g.ExcSet(TestGateway::NOPATH,
                  JexExcArgs("here", "", 0x00410000, nullptr, "Z\xC3\xBCrich"));
     }},
    {"a long and a non-ASCII text",
     [](TestGateway& g) {
         const std::string text(5000, 'x');
         g.ExcSet(TestGateway::NOPATH,
                  JexExcArgs("here", text.c_str(), "\xE6\x9D\xB1\xE4\xBA\xAC", "100%"));
     }},
    {"all nine arguments",
     [](TestGateway& g) {
         // Argument 9 has a zero byte inside its 3 bytes, so it must travel by length, not as a C
         // string.
         g.ExcSet(TestGateway::NOPATH, JexExcArgs("here", "1", "2", "3", "4", "5", "6", "7", "8",
                                                  JexBufferBase("9\0z", 3)));
     }},
    {"an external message",
     [](TestGateway& g) {
         g.SetExternalMessage(JexString("JexPeer::ODD, rate 100% of %1$s"));
         g.ExcSet(JexException::kExternalMessage, JexExcArgs("here", "arg"));
     }},
    {"an external message without text",
     [](TestGateway& g) {
         g.SetExternalMessage(JexString(""));
         g.ExcSet(JexException::kExternalMessage, JexExcArgs("here"));
     }},
    {"an external message without a comma",
     [](TestGateway& g) {
         g.SetExternalMessage(JexString("no name here"));
         g.ExcSet(JexException::kExternalMessage, JexExcArgs("here"));
     }},
    {"arguments lent from one piece, the label from where it lies",
     [](TestGateway& g) {
         // The arguments 1, 3 and 8 are reserved with 2, 0 and 3 bytes and filled through the
         // reserved storage. The label stays where it is.
         JexExcArgs args(JexExcArgs::kStatic, "here");
         const int lengths[JexExcArgs::kCount] = {-1, 2, -1, 0, -1, -1, -1, -1, 3, -1};
         ASSERT_TRUE(args.Reserve(lengths));
         std::memcpy(args[1].Data(), "ab", 2);
         std::memcpy(args[8].Data(), "xyz", 3);
         g.ExcSet(TestGateway::NOPATH, std::move(args));
     }},
    {"a code of no row", [](TestGateway& g) { g.ExcSet(77, JexExcArgs("here", "a", "b")); }},
    {"a cause chain", [](TestGateway& g) { SetChain(g); }},
    {"success", [](TestGateway& g) { g.ExcSet(TestGateway::OK, JexExcArgs("here")); }},
};

// A record of an answer's own items (around and between the error's slots).
JexNetMsg AnswerRecord() {
    // '\x20' (32) lies below '/', the lowest error item, and 'P', 'a', 't' lie above ':', the
    // highest. Reloading must leave all four alone. 't' is present with no bytes.
    JexNetMsg record('p');
    record['\x20'] = JexBuffer("below the error items");
    record['P'] = JexBuffer("sys|plat|a&b|");
    record['a'] = JexBuffer("T/127.0.0.1/9");
    record['t'].SetLength(0);
    return record;
}

std::string Bytes(const JexNetMsg& msg) {
    JexBuffer out;
    // A record that fails to encode fails the test here instead of comparing empty strings.
    EXPECT_EQ(msg.Encode(out), JexNetMsg::kEncoded);
    return std::string(out.Data(), static_cast<size_t>(out.Length()));
}

// Reloading the second error over the first must give the same bytes as loading the second into a
// record that never held an error. Any item of the first error left behind would differ.
TEST(JexProtocol, AReloadedErrorLeavesOnlyItsOwnItems) {
    for (const ErrorCase& before : kErrorCases) {
        for (const ErrorCase& after : kErrorCases) {
            SCOPED_TRACE(std::string(before.name) + ", then " + after.name);
            TestGateway first;
            before.set(first);
            TestGateway second;
            after.set(second);
            JexNetMsg reloaded = AnswerRecord();
            reloaded.Type('p');
            first.ReloadException(reloaded);
            second.ReloadException(reloaded);
            // What a record that never held the first error gets.
            JexNetMsg fresh = AnswerRecord();
            fresh.Type('p');
            second.LoadException(fresh);
            EXPECT_EQ(Bytes(reloaded), Bytes(fresh));
            // The text written over a buffer's storage is the error's text.
            for (int withName : {0, 1}) {
                // Its 6000 bytes are longer than any text of these cases, so bytes not written
                // over would show as trailing 'y's.
                JexBuffer into(std::string(6000, 'y').c_str());
                first.FormattedTextInto(into, withName);
                ASSERT_NE(into.Data(), nullptr);
                EXPECT_EQ(std::string(into.Data(), static_cast<size_t>(into.Length())),
                          first.FormattedText(withName).Text());
            }
        }
    }
}

// The output starts with "held" (4 bytes), then 3 lead bytes left for the caller. The record's
// bytes start at offset 4 + 3 = 7 and must equal those of a record reloaded with the same error.
TEST(JexProtocol, AnErrorEncodedWhereItLiesGivesTheReloadedRecordsBytes) {
    for (const ErrorCase& c : kErrorCases) {
        SCOPED_TRACE(c.name);
        TestGateway g;
        c.set(g);
        // A record of letters only, behind bytes already in the buffer.
        JexNetMsg record = AnswerRecord();
        // The '\x20' item lies below the error's slots, which AppendWithError refuses. It is freed
        // from both records so the comparison can succeed.
        record['\x20'].Free();
        record.Type('p');
        JexNetMsg loaded = AnswerRecord();
        loaded['\x20'].Free();
        loaded.Type('p');
        g.ReloadException(loaded);
        // Into storage too small for the record, and into storage with room.
        for (int room : {0, 16384}) {
            JexBuffer out;
            out.SetLength(room);
            out.SetLength(0);
            out += JexBuffer("held");
            ASSERT_EQ(g.AppendWithError(record, out, 3), JexNetMsg::kEncoded);
            const std::string bytes(out.Data(), static_cast<size_t>(out.Length()));
            EXPECT_EQ(bytes.substr(0, 4), "held") << room;
            EXPECT_EQ(bytes.substr(7), Bytes(loaded)) << room;
        }
        // The record itself is not loaded.
        EXPECT_FALSE(record.Present('/'));

        // What its bytes would not place is refused, the buffer untouched.
        JexNetMsg low = AnswerRecord();
        // The refused cases are a record still holding the '\x20' item and a raw-form message.
        // Both must leave "held" untouched.
        JexNetMsg raw(JexNetMsg::kRawType);
        raw[JexNetMsg::kRawItem] = JexBuffer("payload");
        for (const JexNetMsg* refused : {&low, &raw}) {
            JexBuffer kept("held");
            EXPECT_EQ(g.AppendWithError(*refused, kept, 3), JexNetMsg::kRefused);
            EXPECT_EQ(std::string(kept.Data(), static_cast<size_t>(kept.Length())), "held");
        }
    }
}

// Only indexes 1 to 9 reach the arguments. A null argument gives a buffer with no data, not a null
// pointer. Indexes 0, 10 and -1 give null and one line on standard error each.
TEST(JexBuffer9, IndexesArgumentsOneToNine) {
    const JexExcArgs args("location", "one", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, "nine");
    const JexBuffer9 nine(args);
    EXPECT_STREQ(nine[1]->Data(), "one");
    EXPECT_STREQ(nine[9]->Data(), "nine");
    EXPECT_EQ(nine[5]->Data(), nullptr);
    for (int bad : {0, 10, -1}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(nine[bad], nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "JexBuffer9 index error: offending index=" + std::to_string(bad) + "\n");
    }
}

}  // namespace
