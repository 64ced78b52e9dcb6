// Tests of transportable images: messages and error chains through net messages and back.
#include "jexlink/messages/JexTIE.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "jexlink/messages/JexMsg.h"
#include "testing/support/MessagesTestSupport.h"

namespace {

using tavro::testing::CatalogDir;

// A class of another node, whose code names the receiver's JexMsg does not know.
#define REMOTE_TEXTS(JEX_TEXT)                 \
    JEX_TEXT(0, OK, "Fine")                    \
    JEX_TEXT(1, WEEDS, "Weeds grow at %1$d%%") \
    JEX_TEXT(2, ROCKS, "Rocks in %1$s")
#define JEX_TEXT_CLASS JexRemote
const JexTextRow kRemoteTable[] = JEX_TEXT_TABLE(REMOTE_TEXTS);
#undef JEX_TEXT_CLASS

class JexRemote : public JexException {
public:
    enum : int { REMOTE_TEXTS(JEX_TEXT_CODE) };
    // The name given here is the prefix of every code name of this class, as in "JexRemote::WEEDS"
    // below.
    JexRemote() : JexException(kRemoteTable, "JexRemote") { SetSuppress(1); }
};

// One error of a chain, reduced to the two strings the tests compare.
struct Link {
    std::string name;
    std::string text;
};

// The error and its causes, outermost first, as (code name, formatted text).
std::vector<Link> ChainOf(JexException& error) {
    std::vector<Link> links;
    for (JexException* link = &error; link; link = link->Cause()) {
        JexString name;
        link->CodeName(name);
        links.push_back({name.Text(), link->FormattedText(0).Text()});
    }
    return links;
}

void ExpectChain(JexException& error, const std::vector<Link>& expected) {
    const std::vector<Link> links = ChainOf(error);
    // The sizes are asserted first so the indexed comparisons below stay in range; the streamed
    // index names the link that differs.
    ASSERT_EQ(links.size(), expected.size());
    for (size_t i = 0; i < links.size(); ++i) {
        EXPECT_EQ(links[i].name, expected[i].name) << i;
        EXPECT_EQ(links[i].text, expected[i].text) << i;
    }
}

// A net message as it crosses the wire.
JexNetMsg Transmit(const JexNetMsg& msg) {
    // Encoding and decoding again makes the unload read what a receiver would see, not the
    // sender's in-memory items.
    JexBuffer wire;
    EXPECT_EQ(msg.Encode(wire), JexNetMsg::kEncoded);
    JexNetMsg received;
    received.Decode(wire);
    EXPECT_FALSE(received.Corrupt());
    return received;
}

const Link kSyntax{"JexMsg::CLISYNTAX", "Command syntax error."};
const Link kOpen{"JexMsg::OPENERR", "Error 2 while opening file x."};
const Link kConn{"JexMsg::CONNFAIL", "Connection to target failed."};
// The targets below are INVCMD with arguments ("here", "cmd"); argument 1 fills the text, argument
// 0 does not appear in it.
const Link kEarlier{"JexMsg::INVCMD", "Invalid command: cmd"};

TEST(JexTIEException, ChainsOfThreeSurviveEveryFlagPair) {
    JexMsg inner(JexMsg::CONNFAIL, JexExcArgs("connect"));
    JexMsg middle(JexMsg::OPENERR, JexExcArgs("open", 2, "x"), &inner);
    JexMsg outer(JexMsg::CLISYNTAX, JexExcArgs("parse"), &middle);
    JexNetMsg msg('R');
    // Item 'A' lies outside items 47 to 58, so a load must leave it as it was.
    msg['A'] = JexBuffer("caller's own item");
    ASSERT_EQ(JexTIELoadException(outer, msg), 1);
    EXPECT_TRUE(msg['A'] == "caller's own item");
    const JexNetMsg received = Transmit(msg);

    // With mode 0, replace 1 drops the target's INVCMD and replace 0 keeps it beneath the chain;
    // with mode 1 the chain hangs under the INVCMD whatever replace is.
    struct Case {
        int replace;
        int mode;
        std::vector<Link> chain;
    } cases[] = {
        {1, 0, {kSyntax, kOpen, kConn}},
        {0, 0, {kSyntax, kOpen, kConn, kEarlier}},
        {1, 1, {kEarlier, kSyntax, kOpen, kConn}},
        {0, 1, {kEarlier, kSyntax, kOpen, kConn}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("replace " + std::to_string(c.replace) + " mode " + std::to_string(c.mode));
        JexMsg target(JexMsg::INVCMD, JexExcArgs("here", "cmd"));
        EXPECT_EQ(JexTIEUnloadException(received, target, c.replace, c.mode), 1);
        ExpectChain(target, c.chain);
        // Every unloaded error says where it came from and keeps its arguments.
        for (JexException* link = &target; link; link = link->Cause()) {
            // The target's own INVCMD was never unloaded, so its argument 0 is still "here".
            if (link->Code() == JexMsg::INVCMD) continue;
            EXPECT_TRUE(link->Args()[0] == "remote exception");
        }
    }
}

TEST(JexTIEException, ImageItemsHoldNameTextArgumentsAndCause) {
    JexMsg inner(JexMsg::CONNFAIL, JexExcArgs("connect"));
    JexMsg outer(JexMsg::OPENERR, JexExcArgs("open", 2, "x"), &inner);
    JexNetMsg msg('R');
    // A leftover cause item is planted so the load of an error without a cause is seen to empty
    // it.
    msg[kTieItemCause] = JexBuffer("stale");
    JexTIELoadException(inner, msg);
    EXPECT_EQ(msg[kTieItemCause].Data(), nullptr);  // no cause: item 58 empty

    JexTIELoadException(outer, msg);
    EXPECT_TRUE(msg[kTieItemName] == "JexMsg::OPENERR");
    EXPECT_TRUE(msg[kTieItemText] == "Error 2 while opening file x.");
    // Argument 1 was the number 2 and comes back as a number; argument 0 ("open") goes into no
    // item.
    EXPECT_EQ(msg[kTieItemFirstArg].GetLong(), 2);
    EXPECT_TRUE(msg[kTieItemFirstArg + 1] == "x");
    JexNetMsg nested;
    // The cause is a whole encoded net message, decoded on its own, and of the outer message's
    // type 'R'.
    nested.Decode(msg[kTieItemCause]);
    EXPECT_FALSE(nested.Corrupt());
    EXPECT_EQ(nested.Type(), 'R');
    EXPECT_TRUE(nested[kTieItemName] == "JexMsg::CONNFAIL");
    EXPECT_EQ(nested[kTieItemCause].Data(), nullptr);
}

TEST(JexTIEException, UnknownCodeNamesBecomeExternalMessages) {
    JexRemote rocks;
    // The receiver's JexMsg has no rows for these codes, so both errors can only arrive as
    // external messages.
    rocks.ExcSet(JexRemote::ROCKS, JexExcArgs("dig", "the garden"));
    JexRemote weeds;
    weeds.ExcSet(JexRemote::WEEDS, JexExcArgs("grow", 50), &rocks);
    JexNetMsg msg('R');
    JexTIELoadException(weeds, msg);

    // Mode 0: both texts stay their own, though both are external messages.
    JexMsg target;
    // Mode 0 with replace 1 on a target without an error, so only the carried chain remains.
    JexTIEUnloadException(Transmit(msg), target, 1, 0);
    EXPECT_EQ(target.Code(), JexException::kExternalMessage);
    EXPECT_STREQ(target.FormattedText(1).Text(), "JexRemote::WEEDS, Weeds grow at 50%");
    ExpectChain(target, {{"JexRemote::WEEDS", "Weeds grow at 50%"},
                         {"JexRemote::ROCKS", "Rocks in the garden"}});

    JexMsg below(JexMsg::INVCMD, JexExcArgs("here", "cmd"));
    JexTIEUnloadException(Transmit(msg), below, 0, 1);
    ExpectChain(below, {kEarlier,
                        {"JexRemote::WEEDS", "Weeds grow at 50%"},
                        {"JexRemote::ROCKS", "Rocks in the garden"}});

    // The external-message row's own name carries no text of its own.
    JexNetMsg external('R');
    external[kTieItemName] = JexBuffer("JexException::EXC_EXTERNAL_MESSAGE");
    external[kTieItemText] = JexBuffer("from afar");
    JexMsg named;
    // The name is not matched against any known code here; it ends up in front of the text as for
    // any unknown name.
    JexTIEUnloadException(external, named, 1, 0);
    EXPECT_STREQ(named.FormattedText(1).Text(), "JexException::EXC_EXTERNAL_MESSAGE, from afar");
}

TEST(JexTIEException, ImagesWithoutNameOrWithBrokenCausesStopTheChain) {
    JexNetMsg noName('R');
    noName[kTieItemText] = JexBuffer("text");
    JexMsg untouched(JexMsg::INVCMD, JexExcArgs("here", "cmd"));
    // Still 1 although nothing was set; the target keeps only its own error.
    EXPECT_EQ(JexTIEUnloadException(noName, untouched, 1, 0), 1);
    ExpectChain(untouched, {kEarlier});

    JexNetMsg broken('R');
    broken[kTieItemName] = JexBuffer("JexMsg::CONNFAIL");
    broken[kTieItemCause] = JexBuffer("\x01\x2f\xff\xff");  // item 47 runs past the end
    for (int mode : {0, 1}) {
        JexMsg target(JexMsg::INVCMD, JexExcArgs("here", "cmd"));
        // The cause item cannot be decoded, so the chain stops after CONNFAIL and no cut mark is
        // added.
        JexTIEUnloadException(broken, target, 1, mode);
        // Mode 0: item 58 was not empty, so the earlier error stays beneath.
        if (mode == 0)
            ExpectChain(target, {kConn, kEarlier});
        else
            ExpectChain(target, {kEarlier, kConn});
    }
}

// The wire form of an image nested `depth` deep, built in one pass: each
// level is a type byte, item 47 "X" and item 58 holding the next level.
JexBuffer DeepImage(int depth) {
    // Sizes run from the innermost level outwards: 6 bytes for the innermost, and each outer level
    // adds 10 to the size of the level it holds. For depth 3 that gives 26, 16 and 6.
    std::vector<size_t> sizes(static_cast<size_t>(depth));
    sizes[static_cast<size_t>(depth - 1)] = 6;
    for (int i = depth - 2; i >= 0; --i)
        sizes[static_cast<size_t>(i)] = 10 + sizes[static_cast<size_t>(i) + 1];
    std::string wire;
    // sizes[0] is the length of the whole wire form, so the string is allocated once.
    wire.reserve(sizes[0]);
    for (int i = 0; i < depth; ++i) {
        wire += 'R';
        wire += '\x2f';
        wire += std::string("\x01\x00\x00", 3);
        wire += 'X';
        // The innermost level carries no cause item.
        if (i == depth - 1) break;
        const size_t n = sizes[static_cast<size_t>(i) + 1];
        wire += ':';
        // The nested length goes out in three bytes, lowest first. For depth 10000 the outermost
        // cause holds 99986 bytes, which fits in three.
        wire += static_cast<char>(n & 0xff);
        wire += static_cast<char>((n >> 8) & 0xff);
        wire += static_cast<char>((n >> 16) & 0xff);
    }
    return JexBuffer(wire.data(), static_cast<int>(wire.size()));
}

// The text the receiver gives the cut mark, with the limit written into it.
const std::string kCutText = "Error chain longer than " + std::to_string(kMaxImageDepth) +
                             " errors: the rest was not carried";

// The number of images nested in a message, the message itself included.
int ImageDepth(const JexNetMsg& msg) {
    int depth = 1;
    JexNetMsg level = msg;
    // Each level is decoded from the previous one's cause item; an empty or corrupt cause ends the
    // count.
    while (level[kTieItemCause].Length() > 0) {
        JexNetMsg nested;
        nested.Decode(level[kTieItemCause]);
        if (nested.Corrupt()) break;
        level = nested;
        ++depth;
    }
    return depth;
}

// The unloaded chain: `kept` errors of the image, then the cut mark when the
// image held more.
void ExpectCutChain(JexException& target, int mode, int kept, bool marked) {
    std::vector<Link> links = ChainOf(target);
    if (mode == 1) links.erase(links.begin());  // the target's own OK head
    ASSERT_EQ(links.size(), static_cast<size_t>(kept + (marked ? 1 : 0)));
    for (int i = 0; i < kept; ++i) EXPECT_NE(links[static_cast<size_t>(i)].name, kTieCutName);
    if (!marked) return;
    EXPECT_EQ(links.back().name, kTieCutName);
    EXPECT_EQ(links.back().text, kCutText);
}

TEST(JexTIEException, HostileNestingIsCutAtTheLimitAndMarked) {
    JexNetMsg msg;
    // A 99996-byte image that still decodes as one valid message; only the unload's depth limit
    // keeps the chain short.
    msg.Decode(DeepImage(10000));
    ASSERT_FALSE(msg.Corrupt());
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        JexMsg target;
        JexTIEUnloadException(msg, target, 1, mode);
        // 10000 nested images yield just the limit's count of errors and the mark, in both modes.
        ExpectCutChain(target, mode, kMaxImageDepth, true);
    }
}

// A chain of `length` errors, outermost first, each with its level in argument 1.
struct LocalChain {
    explicit LocalChain(int length) : links(static_cast<size_t>(length)) {
        // The links are built innermost first, so each link's cause already holds its own values
        // when the outer link points to it. The vector is sized once in the initializer, so these
        // addresses do not move.
        for (int i = length - 1; i >= 0; --i) {
            JexMsg* cause = i + 1 < length ? &links[static_cast<size_t>(i) + 1] : nullptr;
            links[static_cast<size_t>(i)].ExcSet(
                JexMsg::INVCMD, JexExcArgs("cmd", std::to_string(i).c_str()), cause);
        }
    }
    std::vector<JexMsg> links;
};

TEST(JexTIEException, LoadAndUnloadKeepTheSameBound) {
    // The sender writes at most the limit's count of errors and one more image for the mark, so
    // lengths 33 and 40 both give an image depth of 33.
    const struct {
        int length;
        int imageDepth;  // images the sender writes
        int kept;        // errors the receiver sets before any mark
        bool marked;
    } cases[] = {
        {1, 1, 1, false},
        {kMaxImageDepth, kMaxImageDepth, kMaxImageDepth, false},
        {kMaxImageDepth + 1, kMaxImageDepth + 1, kMaxImageDepth, true},
        {40, kMaxImageDepth + 1, kMaxImageDepth, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        LocalChain chain(c.length);
        JexNetMsg msg('R');
        // The front element is the outermost error, level 0.
        ASSERT_EQ(JexTIELoadException(chain.links.front(), msg), 1);
        const JexNetMsg received = Transmit(msg);
        EXPECT_EQ(ImageDepth(received), c.imageDepth);
        for (int mode : {0, 1}) {
            SCOPED_TRACE(mode);
            JexMsg target;
            JexTIEUnloadException(received, target, 1, mode);
            ExpectCutChain(target, mode, c.kept, c.marked);
            // The errors kept are the outermost ones, in their order.
            JexException* link = mode == 0 ? &target : target.Cause();
            for (int i = 0; i < c.kept && link; ++i, link = link->Cause())
                EXPECT_TRUE(link->Args()[1] == std::to_string(i).c_str()) << i;
        }
    }
}

TEST(JexTIEException, ATargetWithoutAnErrorKeepsNothingBeneath) {
    JexMsg inner(JexMsg::CONNFAIL, JexExcArgs("connect"));
    JexMsg outer(JexMsg::OPENERR, JexExcArgs("open", 2, "x"), &inner);
    JexNetMsg msg('R');
    JexTIELoadException(outer, msg);
    JexMsg fresh;
    // Replace 0 in mode 0 would keep an earlier error, but a fresh target has none to keep.
    JexTIEUnloadException(msg, fresh, 0, 0);
    ExpectChain(fresh, {kOpen, kConn});
}

TEST(JexTIEException, AnErrorUnloadsBackIntoItsOwnObject) {
    JexMsg inner(JexMsg::CONNFAIL, JexExcArgs("connect"));
    JexMsg error(JexMsg::OPENERR, JexExcArgs("open", 2, "x"), &inner);
    JexNetMsg msg('R');
    JexTIELoadException(error, msg);
    // With replace 0 the object's own chain stays beneath the unloaded copy of itself, so each
    // error shows up twice.
    JexTIEUnloadException(msg, error, 0, 0);
    ExpectChain(error, {kOpen, kConn, kOpen, kConn});
}

class JexTIEMessage : public testing::Test {
protected:
    void SetUp() override {
        unsetenv("LANG");
        sender.Write("S/T.msg", "T::HELLO \"Hello %1$s\\t!\"\nT::PLAIN \"no conversions\"\n");
        receiver.Write("R/T.msg", "T::HELLO \"Bonjour %1$s\"\n");
    }

    CatalogDir sender;
    CatalogDir receiver;
};

TEST_F(JexTIEMessage, LoadsTheCatalogTextAsFound) {
    ASSERT_TRUE(sender.UseTemplates({"S/%C.msg"}));
    JexCatalog catalog;
    JexNetMsg msg('M');
    msg[kTieItemCause] = JexBuffer("kept");
    const JexExcArgs args("x", "you");
    // The mnemonic is not in the catalog: the result is 0 and the name item stays empty.
    EXPECT_EQ(JexTIELoadMessage(catalog, "T::NOSUCH", JexBuffer9(args), msg), 0);
    EXPECT_EQ(msg[kTieItemName].Data(), nullptr);
    // The lowercase mnemonic still finds T::HELLO, and it is stored as the caller wrote it.
    ASSERT_EQ(JexTIELoadMessage(catalog, "T::hello", JexBuffer9(args), msg), 1);
    EXPECT_TRUE(msg[kTieItemName] == "T::hello");
    EXPECT_TRUE(msg[kTieItemText] == "Hello %1$s\t!");
    EXPECT_TRUE(msg[kTieItemFirstArg] == "you");
    EXPECT_TRUE(msg[kTieItemCause] == "kept");
}

TEST_F(JexTIEMessage, TheReceiversCatalogWinsOverTheCarriedText) {
    ASSERT_TRUE(sender.UseTemplates({"S/%C.msg"}));
    JexCatalog senderCatalog;
    JexNetMsg hello('M'), plain('M'), empty('M');
    const JexExcArgs args("x", "you");
    JexTIELoadMessage(senderCatalog, "T::HELLO", JexBuffer9(args), hello);
    JexTIELoadMessage(senderCatalog, "T::PLAIN", JexBuffer9(args), plain);
    empty[kTieItemName] = JexBuffer("T::EMPTY");
    JexNetMsg botched('M');
    botched[kTieItemName] = JexBuffer("T::BOTCHED");
    botched[kTieItemText] = JexBuffer("%1$s %s");

    ASSERT_TRUE(receiver.UseTemplates({"R/%C.msg"}));
    // HELLO takes the receiver's catalog text with the carried argument. PLAIN is unknown to the
    // receiver, so its carried text is formatted. EMPTY carries no text: the result is 0 with
    // empty text. BOTCHED has a bad format string, and the formatter's complaint becomes the text
    // with result 1.
    struct Case {
        const JexNetMsg* msg;
        int result;
        const char* mnemonic;
        const char* text;
    } cases[] = {
        {&hello, 1, "T::HELLO", "Bonjour you"},
        {&plain, 1, "T::PLAIN", "no conversions"},
        {&empty, 0, "T::EMPTY", ""},
        {&botched, 1, "T::BOTCHED", "Botched JexVBPrintF format: %1$s %s"},
    };
    JexCatalog receiverCatalog;
    for (const Case& c : cases) {
        JexString mnemonic, text;
        EXPECT_EQ(JexTIEUnloadMessage(receiverCatalog, Transmit(*c.msg), mnemonic, text), c.result);
        EXPECT_STREQ(mnemonic.Text(), c.mnemonic);
        EXPECT_STREQ(text.Text(), c.text) << c.mnemonic;
    }
    // One string for both results: the text is what remains.
    JexString both;
    // This unloads the sender's message directly, without going through Transmit.
    JexTIEUnloadMessage(receiverCatalog, hello, both, both);
    EXPECT_STREQ(both.Text(), "Bonjour you");
}

}  // namespace

namespace {

TEST(JexTIETrace, LoadAndUnloadLinesWhenSwitchedOn) {
    // The threadsafe style runs the block in a new run of the test binary, and that child inherits
    // the environment set on the next line.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("JEXTIE_TRACE", "lU", 1);
    // Loads are traced outermost first with a value each, and unloads innermost first, as mode 0
    // sets them.
    EXPECT_EXIT(
        {
            JexMsg inner(JexMsg::CONNFAIL, JexExcArgs("connect"));
            JexMsg outer(JexMsg::OPENERR, JexExcArgs("open", 2, "x"), &inner);
            JexNetMsg msg('R');
            JexTIELoadException(outer, msg);
            JexMsg target;
            JexTIEUnloadException(msg, target, 1, 0);
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "^-l- TIE loaded 'JexMsg::OPENERR' exception, value 12\n"
        "-l- TIE loaded 'JexMsg::CONNFAIL' exception, value 21\n"
        "-u- TIE unloaded 'JexMsg::CONNFAIL' exception\n"
        "-u- TIE unloaded 'JexMsg::OPENERR' exception\n$");
    // Later tests in the process run without tracing.
    unsetenv("JEXTIE_TRACE");
}

}  // namespace
