// Tests of the exception base: text tables, handlers, causes, re-raising and the subclasses.
#include "jexlink/core/JexException.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// A class with a table of its own, printed under the name JexSra.
#define TESTSRA_TEXTS(JEX_TEXT)                                                                  \
    JEX_TEXT(0, OK, "Success")                                                                   \
    JEX_TEXT(1, PROBSUBFAIL, "Problem submission failed: %1$s")                                  \
    JEX_TEXT(2, SIZELIMIT, "Your submission of %1$d bytes exceeds the size limit of %2$d bytes") \
    JEX_TEXT(3, REVERSED, "%2$s before %1$s")                                                    \
    JEX_TEXT(4097, EVT_CONNHOST, "Connecting to host %1$s")

// A JexException subclass with a table of its own, built from TESTSRA_TEXTS. The enum turns each
// row into a constant with the row's number, so OK is 0 and EVT_CONNHOST is 4097. The constructor
// gives the base the table and the printed class name "JexSra", which is why every name below
// reads "JexSra::..." and never "TestSra::...". The using-declaration makes LinkCauseForTest
// public so the loop death test can build a cause chain that points back at its owner.
class TestSra : public JexException {
public:
    enum : int { TESTSRA_TEXTS(JEX_TEXT_CODE) };
    static const JexTextRow kTextTable[];
    TestSra() : JexException(kTextTable, "JexSra") {}
    using JexException::LinkCauseForTest;
};

// The table test expects every class row to be named "JexSra::<name>", and this macro's value
// where the table is expanded supplies that prefix. It is undefined right afterwards so no later
// table picks it up.
#define JEX_TEXT_CLASS JexSra
const JexTextRow TestSra::kTextTable[] = JEX_TEXT_TABLE(TESTSRA_TEXTS);
#undef JEX_TEXT_CLASS

// Converts to std::string so that EXPECT_EQ compares the text itself and a failure prints it,
// rather than comparing two JexString objects or pointers.
std::string S(const JexString& s) { return s.Text(); }

// The table must begin with the reserved rows -1 and -3, then hold the class rows in their written
// order, and end with a -2 terminator whose text is null.
TEST(JexTextTable, HasReservedRowsClassRowsAndTerminator) {
    struct Row {
        int code;
        const char* name;
        const char* text;
    } expected[] = {
        {-1, "JexException::EXC_EXTERNAL_MESSAGE", "Your message here"},
        {-3, "JexException::EXC_INFINITE_LOOP", "Infinite exception loop detected"},
        {0, "JexSra::OK", "Success"},
        {1, "JexSra::PROBSUBFAIL", "Problem submission failed: %1$s"},
        {2, "JexSra::SIZELIMIT",
         "Your submission of %1$d bytes exceeds the size limit of %2$d bytes"},
        {3, "JexSra::REVERSED", "%2$s before %1$s"},
        {4097, "JexSra::EVT_CONNHOST", "Connecting to host %1$s"},
        {-2, "JexException::EXC_END_OF_TEXT_TABLE", nullptr},
    };
    // Walks the table by pointer in step with the expected rows, so a missing, extra or reordered
    // row shifts every later comparison and fails.
    const JexTextRow* row = TestSra::kTextTable;
    for (const Row& e : expected) {
        EXPECT_EQ(row->code, e.code);
        EXPECT_STREQ(row->name, e.name);
        if (e.text) {
            EXPECT_STREQ(row->text, e.text);
        } else {
            EXPECT_EQ(row->text, nullptr);
        }
        ++row;
    }
    EXPECT_EQ(TestSra::SIZELIMIT, 2);
    EXPECT_EQ(TestSra::EVT_CONNHOST, 4097);

    // Looks each row up again through the object, so CodeName and Text must find the same name and
    // text by code that the raw table holds.
    TestSra sra;
    for (const Row& e : expected) {
        // The terminator is skipped because it is not a row (see the next test), and the
        // external-message code is left out of these lookups.
        if (e.code == -2 || e.code == -1) continue;
        EXPECT_EQ(S(sra.CodeName(e.code)), e.name);
        EXPECT_EQ(S(sra.Text(e.code)), e.text);
    }
}

// Codes missing from the table still produce text that names the asked-for code and the printed
// class name. For example, 12 gives "Unknown JexSra exception value: 12" and "JexSra::12".
TEST(JexException, UnknownCodeNamesTheCodeAskedFor) {
    TestSra sra;
    sra.SetSuppress(1);
    sra.ExcSet(12);
    EXPECT_EQ(S(sra.Text(12)), "Unknown JexSra exception value: 12");
    EXPECT_EQ(S(sra.CodeName(12)), "JexSra::12");
    EXPECT_EQ(S(sra.Text(77)), "Unknown JexSra exception value: 77");
    EXPECT_EQ(S(sra.CodeName(-2)), "JexSra::-2");  // the terminator is not a row
    // The JexString overloads work on the object's current code, 12 here. CodeName(out) must
    // return the very string it was given, not a copy.
    JexString out;
    EXPECT_EQ(S(sra.Text(out)), "Unknown JexSra exception value: 12");
    EXPECT_EQ(&sra.CodeName(out), &out);
}

// The class name is kept whole at every length (in the object or beside
// it), by the object and by its clones, and a missing one is empty.
TEST(JexException, KeepsItsClassNameAtEveryLength) {
    // A name of 300 characters checks that ClassName keeps it whole while CodeName cuts it. The
    // expected name is the first 64 characters followed by "::7".
    const std::string longest(300, 'n');
    const struct {
        const char* name;
        std::string expected;
    } cases[] = {
        {nullptr, ""},
        {"", ""},
        {"JexGateway", "JexGateway"},
        {"JexExceptionNameOf31Characters", "JexExceptionNameOf31Characters"},
        {"JexExceptionNameOf32Characters!", "JexExceptionNameOf32Characters!"},
        {"JexExceptionNameOf33Characters!!", "JexExceptionNameOf33Characters!!"},
        {longest.c_str(), longest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.size());
        // A null table leaves only the reserved rows, and a null class name must read back as an
        // empty name, the same as an empty string does.
        JexException e(nullptr, c.name);
        EXPECT_EQ(S(e.ClassName()), c.expected);
        // The code's name shows at most 64 of its characters.
        if (!c.expected.empty()) {
            EXPECT_EQ(S(e.CodeName(7)), c.expected.substr(0, 64) + "::7");
        }
        // Clone returns an object the caller owns, and unique_ptr deletes it. The clone must
        // report the same class name for every length in the cases.
        const std::unique_ptr<JexException> clone(e.Clone());
        EXPECT_EQ(S(clone->ClassName()), c.expected);
    }
}

// An external message is split at its first comma. The part before the comma is the name, and the
// rest, with leading spaces and tabs dropped, is the text. With no comma, the whole message is the
// name and the text is empty. "a,b,c" splits only once, giving "a" and "b,c".
TEST(JexException, ExternalMessageGivesNameAndText) {
    struct Case {
        const char* message;
        const char* name;
        const char* text;
    } cases[] = {
        {"JexSra::PROBSUBFAIL, Problem submission failed", "JexSra::PROBSUBFAIL",
         "Problem submission failed"},
        {"JexSra::PROBSUBFAIL,\t  spaced", "JexSra::PROBSUBFAIL", "spaced"},
        {"no comma at all", "no comma at all", ""},
        {"a,b,c", "a", "b,c"},
    };
    for (const Case& c : cases) {
        // A fresh object for each case, so the message and code of one case cannot carry over into
        // the next.
        TestSra sra;
        sra.SetExternalMessage(JexString(c.message));
        sra.ExcSet(JexException::kExternalMessage);
        // The object's code is the external-message code, so CodeName and Text return the parsed
        // parts even though 0 is passed.
        EXPECT_EQ(S(sra.CodeName(0)), c.name) << c.message;
        EXPECT_EQ(S(sra.Text(0)), c.text) << c.message;
        EXPECT_EQ(S(sra.FormattedText(1)), std::string(c.name) + ", " + c.text);
    }
}

// Argument 0 is the location and is never formatted. %1$ refers to argument 1, %2$ to argument 2.
// For SIZELIMIT with ("JexSra::Create", 1000, 500), %1$d prints 1000 and %2$d prints 500. REVERSED
// prints argument 2 first, and a null buffer pointer prints as "<Null>".
TEST(JexException, FormatsPositionalArgumentsNotTheLocation) {
    TestSra sra;
    struct Case {
        int code;
        JexExcArgs args;
        const char* expected;
    } cases[] = {
        {TestSra::SIZELIMIT, JexExcArgs("JexSra::Create", 1000, 500),
         "JexSra::SIZELIMIT, Your submission of 1000 bytes exceeds the size limit of 500 bytes"},
        {TestSra::REVERSED, JexExcArgs("loc", "first", JexString("second")),
         "JexSra::REVERSED, second before first"},
        {TestSra::PROBSUBFAIL, JexExcArgs(nullptr, static_cast<const JexBuffer*>(nullptr)),
         "JexSra::PROBSUBFAIL, Problem submission failed: <Null>"},
    };
    for (const Case& c : cases) {
        // FormatCode formats any code with the given arguments without recording it. The flag 1
        // adds the "name, " prefix, while 0 gives the text alone, as the REVERSED check below the
        // loop shows.
        EXPECT_EQ(S(sra.FormatCode(c.code, c.args, 1)), c.expected);
        // Recording the same code and arguments must format exactly as FormatCode did, so both
        // paths share one formatting rule.
        sra.ExcSet(c.code, c.args);
        EXPECT_EQ(S(sra.FormattedText(1)), c.expected);
    }
    EXPECT_EQ(S(sra.FormatCode(TestSra::REVERSED, JexExcArgs("loc", "a", "b"), 0)), "b before a");
}

// Each constructor argument fills the next slot, and every slot after the last given one up to
// kCount stays empty, with null Data. An integer is stored in 4 bytes, and a nullptr argument
// leaves its slot empty.
TEST(JexExcArgs, BuildsTenArguments) {
    const JexBuffer buffer("bytes");
    const JexString text("text");
    const JexExcArgs args("where", 258, &buffer, text, nullptr, "c");
    EXPECT_STREQ(args[0].Data(), "where");
    EXPECT_EQ(args[1].Length(), 4);
    EXPECT_EQ(args[1].GetLong(), 258);
    // 258 is 0x102, so with the low byte first, byte 0 holds 2.
    EXPECT_EQ(static_cast<unsigned char>(args[1].Data()[0]), 2);  // little-endian
    EXPECT_STREQ(args[2].Data(), "bytes");
    EXPECT_STREQ(args[3].Data(), "text");
    EXPECT_EQ(args[4].Data(), nullptr);
    EXPECT_STREQ(args[5].Data(), "c");
    for (int i = 6; i < JexExcArgs::kCount; ++i) EXPECT_EQ(args[i].Data(), nullptr);
    // A null location alone yields a set whose slot 0 is empty.
    EXPECT_EQ(JexExcArgs(nullptr)[0].Data(), nullptr);
}

// Arguments made by Reserve and a static location are lent their bytes: each
// way a set is handed on must leave every argument its bytes (a sanitizer
// build finds any read of storage freed under a lent argument).
TEST(JexExcArgs, LentArgumentsKeepTheirBytesWhereverTheSetGoes) {
    // Builds a set whose location is lent (kStatic) and whose reserved slots are lent too. In the
    // lengths array, -1 leaves a slot as it is, 0 makes it present with no bytes, and a positive
    // number reserves that many bytes. The memcpy calls write no terminator, yet the checks read
    // the slots as C strings, so the reserved bytes must already be followed by one. Returning the
    // set by value is the first hand-off the cases rely on.
    const auto lent = [] {
        JexExcArgs args(JexExcArgs::kStatic, "where");
        const int lengths[JexExcArgs::kCount] = {-1, 3, -1, 0, 5, -1, -1, -1, -1, 1};
        EXPECT_TRUE(args.Reserve(lengths));
        std::memcpy(args[1].Data(), "one", 3);
        std::memcpy(args[4].Data(), "four!", 5);
        args[9].Data()[0] = 'n';
        return args;
    };
    // Checks the whole layout lent() builds. The how label names the hand-off in any failure
    // message.
    const auto expect = [](const JexExcArgs& args, const std::string& how) {
        EXPECT_STREQ(args[0].Data(), "where") << how;
        EXPECT_STREQ(args[1].Data(), "one") << how;
        EXPECT_EQ(args[1].Length(), 3) << how;
        EXPECT_EQ(args[2].Data(), nullptr) << how;
        // ASSERT leaves this lambda at once if slot 3 lost its presence, before Length is read
        // from an empty argument.
        ASSERT_NE(args[3].Data(), nullptr) << how;  // present, without bytes
        EXPECT_EQ(args[3].Length(), 0) << how;
        EXPECT_STREQ(args[4].Data(), "four!") << how;
        EXPECT_STREQ(args[9].Data(), "n") << how;
        for (int i : {5, 6, 7, 8}) EXPECT_EQ(args[i].Data(), nullptr) << how;
    };
    struct Case {
        const char* how;
        std::function<void(const JexExcArgs&)> run;
    } cases[] = {
        {"as made", [&](const JexExcArgs& args) { expect(args, "as made"); }},
        {"copied",
         [&](const JexExcArgs& args) {
             JexExcArgs copy(args);
             expect(copy, "copied");
         }},
        {"assigned over lent ones",
         [&](const JexExcArgs& args) {
             // over starts with lent storage of its own, with slot 1 changed to "Xne". If the
             // assignment kept that storage instead of taking args' bytes, slot 1 would read "Xne"
             // rather than "one".
             JexExcArgs over = lent();
             over[1].Data()[0] = 'X';  // its own bytes, not those of args
             over = args;
             expect(over, "assigned over lent ones");
             const JexExcArgs& same = over;
             over = same;  // the assignment to itself keeps them
             expect(over, "assigned to itself");
         }},
        {"swapped there and back",
         [&](const JexExcArgs&) {
             // b holds two arguments, so after the first swap a's slot 1 is "x" and b must hold
             // the whole lent layout. The second swap must bring the layout back intact.
             JexExcArgs a = lent();
             JexExcArgs b("other", "x");
             a.Swap(b);
             expect(b, "swapped there");
             EXPECT_STREQ(a[1].Data(), "x");
             a.Swap(b);
             expect(a, "swapped back");
         }},
        {"set on an error, then set again from its own",
         [&](const JexExcArgs&) {
             JexException error(nullptr, "Test");
             // The error takes a temporary set, which is destroyed at the end of the statement, so
             // its lent bytes must already be held by the error.
             error.ExcSet(JexException::kExternalMessage, lent());
             expect(error.Args(), "set on an error");
             // The input is the very set being replaced, so the error must keep its bytes while it
             // overwrites its own arguments.
             error.ExcSet(JexException::kExternalMessage, error.Args());
             expect(error.Args(), "set from its own");
             // The copy must own its arguments. Recording a new error on the original afterwards
             // must leave the copy's slots readable.
             std::unique_ptr<JexException> copy(error.CopyChain());
             error.ExcSet(0, JexExcArgs("later"));
             expect(copy->Args(), "of a copy of the error");
         }},
        {"reserved again",
         [&](const JexExcArgs&) {
             JexExcArgs args = lent();
             // Reserves only slot 2 and leaves the other slots untouched. After Free returns slot
             // 2 to empty, the set must match the original layout again.
             const int more[JexExcArgs::kCount] = {-1, -1, 2, -1, -1, -1, -1, -1, -1, -1};
             ASSERT_TRUE(args.Reserve(more));
             std::memcpy(args[2].Data(), "ab", 2);
             EXPECT_STREQ(args[2].Data(), "ab");
             args[2].Free();
             expect(args, "reserved again");
             const int none[JexExcArgs::kCount] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
             // A Reserve with every length -1 changes nothing and still reports success.
             EXPECT_TRUE(args.Reserve(none));
             expect(args, "reserved nothing");
         }},
        {"cleared",
         [&](const JexExcArgs&) {
             JexExcArgs args = lent();
             args.Clear();
             EXPECT_TRUE(args.Empty());
         }},
        {"written to",
         [&](const JexExcArgs&) {
             JexExcArgs args = lent();
             // Assigning a longer buffer to a lent slot must replace its storage, not write past
             // the bytes that were reserved.
             args[1] = JexBuffer("longer than it was");
             EXPECT_STREQ(args[1].Data(), "longer than it was");
             // Appending to the lent location must produce a new string, not write into the static
             // text "where".
             args[0] += "!";
             EXPECT_STREQ(args[0].Data(), "where!");
             // A copy made after these writes must still carry the slot the writes did not touch.
             JexExcArgs copy(args);
             EXPECT_STREQ(copy[4].Data(), "four!");
         }},
    };
    // One set is made and handed to every case. Cases that ignore their argument build their own
    // with lent(), so each starts from the same layout.
    const JexExcArgs made = lent();
    for (const Case& c : cases) c.run(made);
}

// --- Handlers ---------------------------------------------------------------

struct Calls {
    // Handlers append to this in the order they are offered an error, as "label:code".
    std::vector<std::string> order;
};

// The context is a pair of the shared record and a label for this handler. The template value is
// the handler's answer: 1 passes the error on to the next older handler, and 0 takes it.
template <int kResult>
int Recording(JexException* raised, void* context) {
    auto* calls = static_cast<std::pair<Calls*, const char*>*>(context);
    calls->first->order.push_back(std::string(calls->second) + ":" +
                                  std::to_string(raised->Code()));
    return kResult;
}

// Handlers are pushed by each JexHandlerScope and popped when it goes out of scope. They are
// offered the error from the newest down.
TEST(JexException, HandlersRunNewestFirstUntilOneTakesTheError) {
    TestSra sra;
    Calls calls;
    std::pair<Calls*, const char*> older{&calls, "older"}, newer{&calls, "newer"},
        newest{&calls, "newest"};
    JexHandlerScope a(&sra, Recording<0>, &older);
    JexHandlerScope b(&sra, Recording<1>, &newer);
    {
        JexHandlerScope c(&sra, Recording<1>, &newest);
        // newest and newer answer 1 and pass it on, and older answers 0 and takes it. ExcRaise
        // then returns 0, and the process does not exit.
        EXPECT_EQ(sra.ExcRaise(TestSra::PROBSUBFAIL), 0);
        EXPECT_EQ(calls.order, (std::vector<std::string>{"newest:1", "newer:1", "older:1"}));
    }
    calls.order.clear();
    // d is pushed above a and b after c has been popped, so it is now the newest and takes the
    // error, and no older handler is offered it.
    JexHandlerScope d(&sra, Recording<0>, &newest);
    EXPECT_EQ(sra.ExcRaise(TestSra::OK), 0);
    EXPECT_EQ(calls.order, (std::vector<std::string>{"newest:0"}));  // taken: no further offer
}

TEST(JexException, SuppressedObjectOnlyRecords) {
    TestSra sra;
    sra.SetSuppress(1);
    // With suppress set and no handler, the raise only records the code and returns 0.
    EXPECT_EQ(sra.ExcRaise(TestSra::PROBSUBFAIL, JexExcArgs("x", "why")), 0);  // no exit
    EXPECT_EQ(sra.Code(), TestSra::PROBSUBFAIL);

    Calls calls;
    std::pair<Calls*, const char*> ctx{&calls, "h"};
    {
        JexHandlerScope scope(&sra, Recording<0>, &ctx);
        EXPECT_EQ(sra.Suppress(), 0);  // a registered handler is offered errors
        // Raise without arguments raises the object's current code again, 1 here, and the handler
        // records "h:1".
        sra.Raise();
    }
    EXPECT_EQ(sra.Suppress(), 1);  // restored by the pop
    // With suppress back to 1 and no handler left, this raise reaches no handler, so the record
    // stays at one entry.
    sra.Raise();
    EXPECT_EQ(calls.order, (std::vector<std::string>{"h:1"}));
}

// Fail records the error with its cause, offers it to the handlers once and
// returns its code whatever they answer (ExcRaise returns the handlers'
// answer); a suppressed object only records it.
TEST(JexException, FailRecordsOffersOnceAndReturnsTheCode) {
    // Each case states whether the object is suppressed, which handler is registered (if any), and
    // which offers it should record.
    struct Case {
        const char* what;
        bool suppressed;
        int (*handler)(JexException*, void*);
        std::vector<std::string> offers;
    };
    const Case cases[] = {
        {"taken", false, Recording<0>, {"h:2"}},
        {"suppressed", true, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSra sra;
        sra.SetSuppress(c.suppressed ? 1 : 0);
        Calls calls;
        std::pair<Calls*, const char*> ctx{&calls, "h"};
        // The cause's location "fopen" does not appear in the described chain. Only the name and
        // the text of the errno do.
        JexErrno cause(ENOENT, "fopen");
        // The optional holds the handler only in the "taken" case. It is declared after sra, so it
        // is popped before sra is destroyed, and an object destroyed with a handler still pushed
        // stops the process (see DestroyedWithOutstandingHandlerStops).
        std::optional<JexHandlerScope> scope;
        if (c.handler) scope.emplace(&sra, c.handler, &ctx);
        EXPECT_EQ(sra.Fail(TestSra::SIZELIMIT, JexExcArgs("x", 9, 8), &cause), TestSra::SIZELIMIT);
        EXPECT_EQ(calls.order, c.offers);
        EXPECT_EQ(S(sra.Describe(1)),
                  "--- JexSra::SIZELIMIT, Your submission of 9 bytes exceeds the size limit of 8 "
                  "bytes\n  - ENOENT, No such file or directory");
        // Arguments the caller keeps are copied; the earlier cause goes.
        const JexExcArgs kept("y", "kept");
        // Fail without a cause drops the ENOENT cause recorded by the previous Fail. It records
        // its own copy of kept's arguments, so kept still reads "kept" afterwards.
        EXPECT_EQ(sra.Fail(TestSra::PROBSUBFAIL, kept), TestSra::PROBSUBFAIL);
        EXPECT_EQ(S(sra.FormattedText(0)), "Problem submission failed: kept");
        EXPECT_STREQ(kept[1].Data(), "kept");
        EXPECT_EQ(sra.Cause(), nullptr);
    }
}

// An error no handler takes is printed in the Describe(1) form on standard error, and the process
// exits with code 1.
TEST(JexExceptionDeathTest, UntakenErrorPrintsFullTextAndExitsWithOne) {
    auto raise = [] {
        TestSra sra;
        JexErrno cause(ENOENT, "fopen");
        sra.ExcRaise(TestSra::PROBSUBFAIL, JexExcArgs("JexSra::Create", "no route"), &cause);
    };
    EXPECT_EXIT(raise(), testing::ExitedWithCode(1),
                "--- JexSra::PROBSUBFAIL, Problem submission failed: no route\n"
                "  - ENOENT, No such file or directory\n");

    auto passOn = [] {
        TestSra sra;
        JexHandlerScope scope(
            &sra, [](JexException*, void*) { return 1; }, nullptr);
        sra.ExcRaise(TestSra::OK);
    };
    EXPECT_EXIT(passOn(), testing::ExitedWithCode(1), "--- JexSra::OK, Success");

    auto fail = [] {
        TestSra sra;
        sra.Fail(TestSra::PROBSUBFAIL, JexExcArgs("JexSra::Create", "no route"));
        // Fail must end the process itself. If it returned, _Exit(0) would give exit code 0 and
        // the expectation of 1 would fail.
        std::_Exit(0);
    };
    EXPECT_EXIT(fail(), testing::ExitedWithCode(1),
                "--- JexSra::PROBSUBFAIL, Problem submission failed: no route\n");
}

TEST(JexExceptionDeathTest, DestroyedWithOutstandingHandlerStops) {
    auto leaveHandler = [] {
        // The record is declared before sra, so sra is destroyed first, while its handler is still
        // pushed, and it prints the warning and stops. The (.|\n)* parts let the pattern span the
        // lines between the named parts of the message.
        JexExcHandlerRecord record;
        TestSra sra;
        JexException::PushHandler(record, &sra, JexException::ReraiseHandler, nullptr);
    };
    EXPECT_DEATH(leaveHandler(),
                 "DANGER!  JexException object is being destroyed with an\n"
                 "         outstanding handler:(.|\n)*Class name     = JexSra"
                 "(.|\n)*handler_head == NULL");
}

// owner is suppressed so that receiving the reraised error only records it and does not end the
// process.
TEST(JexException, ReraiseMakesComponentErrorTheOwnersWithCode4096) {
    TestSra owner, component;
    owner.SetSuppress(1);
    {
        JexHandlerScope scope(&component, JexException::ReraiseHandler, &owner);
        // The ReraiseHandler takes the error, so ExcRaise returns 0. The owner then holds code
        // kReraised (4096), the location "JexException::ReraiseHandler", and a copy of component
        // as its cause.
        EXPECT_EQ(component.ExcRaise(TestSra::PROBSUBFAIL, JexExcArgs("c", "lost")), 0);
    }
    EXPECT_EQ(owner.Code(), JexException::kReraised);
    EXPECT_STREQ(owner.Args()[0].Data(), "JexException::ReraiseHandler");
    ASSERT_NE(owner.Cause(), nullptr);
    EXPECT_NE(owner.Cause(), &component);  // a copy
    EXPECT_EQ(owner.Cause()->Code(), TestSra::PROBSUBFAIL);
    EXPECT_EQ(owner.FirstRealError(), owner.Cause());
    // TestSra has no row 4096, so the reraised code prints as an unknown value. FirstRealError and
    // DescribeFirstRealError skip that top layer and go straight to the copied cause.
    EXPECT_EQ(S(owner.Describe(1)),
              "--- JexSra::4096, Unknown JexSra exception value: 4096\n"
              "  - JexSra::PROBSUBFAIL, Problem submission failed: lost");
    EXPECT_EQ(S(owner.DescribeFirstRealError(1)),
              "--- JexSra::PROBSUBFAIL, Problem submission failed: lost");
}

// EventHandler with owner as its context takes row 4097 and passes row 1 on to the older handler
// below it.
TEST(JexException, EventHandlerTakesOnlyEvents) {
    TestSra owner, component;
    owner.SetSuppress(1);
    Calls calls;
    std::pair<Calls*, const char*> ctx{&calls, "below"};
    JexHandlerScope below(&component, Recording<0>, &ctx);
    JexHandlerScope events(&component, JexException::EventHandler, &owner);
    // The handler below answers 0, so it takes code 1 and records "below:1", while owner keeps
    // code 0.
    component.ExcRaise(TestSra::PROBSUBFAIL);  // passed on to the older handler
    EXPECT_EQ(calls.order, (std::vector<std::string>{"below:1"}));
    EXPECT_EQ(owner.Code(), 0);
    // The event goes to owner as kReraised with the location "event raised", and the handler below
    // is not offered it.
    component.ExcRaise(TestSra::EVT_CONNHOST, JexExcArgs("e", "node1"));
    EXPECT_EQ(calls.order.size(), 1u);
    EXPECT_EQ(owner.Code(), JexException::kReraised);
    EXPECT_STREQ(owner.Args()[0].Data(), "event raised");
    EXPECT_EQ(owner.Cause()->Code(), TestSra::EVT_CONNHOST);
}

// --- Causes -----------------------------------------------------------------

TEST(JexException, ExcSetViaCloneAppendsToTheChainAndKeepsTheCode) {
    // ExcSetViaClone and ExcSetText keep the code PROBSUBFAIL and add their errors at the bottom
    // of the chain, below the EACCES cause.
    TestSra sra;
    JexErrno root(EACCES, "open");
    sra.ExcSet(TestSra::PROBSUBFAIL, JexExcArgs("x", "summary"), &root);
    sra.ExcSetViaClone(TestSra::SIZELIMIT, JexExcArgs("x", 10, 5));
    // The text names its own code, "JexSra::CUSTOM", which has no row, and it is formatted with
    // argument 1, "here".
    sra.ExcSetText("JexSra::CUSTOM, made up %1$s", JexExcArgs("x", "here"));
    EXPECT_EQ(sra.Code(), TestSra::PROBSUBFAIL);
    EXPECT_EQ(
        S(sra.Describe(1)),
        "--- JexSra::PROBSUBFAIL, Problem submission failed: summary\n"
        "  - EACCES, Permission denied\n"
        "  - JexSra::SIZELIMIT, Your submission of 10 bytes exceeds the size limit of 5 bytes\n"
        "  - JexSra::CUSTOM, made up here");
}

// Passing the object as its own cause pushes its current error down one level, so the chain reads
// newest first. Describe(0) leaves the names out.
TEST(JexException, ObjectAsItsOwnCauseKeepsThePreviousError) {
    TestSra sra;
    sra.ExcSet(TestSra::PROBSUBFAIL, JexExcArgs("x", "first"));
    sra.ExcSet(TestSra::SIZELIMIT, JexExcArgs("x", 2, 1), &sra);
    sra.ExcSet(TestSra::OK, JexExcArgs(), &sra);
    EXPECT_EQ(S(sra.Describe(0)),
              "--- Success\n"
              "  - Your submission of 2 bytes exceeds the size limit of 1 bytes\n"
              "  - Problem submission failed: first");
    sra.ExcSet(TestSra::OK);  // no cause: the chain is dropped
    EXPECT_EQ(sra.Cause(), nullptr);
}

// The other object's error and its chain go on top, and this object's previous error is kept below
// them.
TEST(JexException, ExcSetFromTakesTheOthersErrorAboveItsOwn) {
    TestSra sra, other;
    JexErrno cause(EPIPE);
    sra.ExcSet(TestSra::PROBSUBFAIL, JexExcArgs("x", "mine"));
    other.ExcSet(TestSra::SIZELIMIT, JexExcArgs("x", 3, 2), &cause);
    sra.ExcSetFrom(other);
    EXPECT_EQ(sra.Code(), TestSra::SIZELIMIT);
    EXPECT_EQ(
        S(sra.Describe(1)),
        "--- JexSra::SIZELIMIT, Your submission of 3 bytes exceeds the size limit of 2 bytes\n"
        "  - EPIPE, Broken pipe\n"
        "  - JexSra::PROBSUBFAIL, Problem submission failed: mine");

    // A fresh object has only code 0 and no error of its own, so nothing is added below the taken
    // chain.
    TestSra fresh;  // without an error of its own nothing is kept below
    fresh.ExcSetFrom(other);
    EXPECT_EQ(S(fresh.Describe(0)),
              "--- Your submission of 3 bytes exceeds the size limit of 2 bytes\n"
              "  - Broken pipe");
}

// The object's own state given back to it as the input of each operation.
TEST(JexException, OwnStateAsInput) {
    // Each case starts from an external message "JexSra::X, %1$s %2$s" with arguments "first" and
    // "second", which formats to "first second", and an EPIPE cause.
    struct Case {
        const char* name;
        void (*apply)(TestSra& sra);
        const char* expected;
    } cases[] = {
        {"own arguments", [](TestSra& sra) { sra.ExcSet(TestSra::REVERSED, sra.Args()); },
         "--- second before first"},  // no cause given: the chain is dropped
        {"own arguments and itself as cause",
         [](TestSra& sra) { sra.ExcSet(TestSra::REVERSED, sra.Args(), &sra); },
         "--- second before first\n  - first second\n  - Broken pipe"},
        {"from itself", [](TestSra& sra) { sra.ExcSetFrom(sra); },
         "--- first second\n  - Broken pipe\n  - first second\n  - Broken pipe"},
        {"itself appended", [](TestSra& sra) { sra.AppendCause(sra); },
         "--- first second\n  - Broken pipe\n  - first second\n  - Broken pipe"},
        {"itself via a clone",
         [](TestSra& sra) { sra.ExcSetViaClone(TestSra::OK, sra.Args(), &sra); },
         "--- first second\n  - Broken pipe\n  - Success\n  - first second\n  - Broken pipe"},
    };
    for (const Case& c : cases) {
        TestSra sra;
        sra.SetExternalMessage(JexString("JexSra::X, %1$s %2$s"));
        JexErrno cause(EPIPE);
        sra.ExcSet(JexException::kExternalMessage, JexExcArgs("x", "first", "second"), &cause);
        c.apply(sra);
        EXPECT_EQ(S(sra.Describe(0)), c.expected) << c.name;
    }
}

// An error recorded without arguments leaves none of the last one's.
TEST(JexException, ArgumentsAreThoseOfTheLastError) {
    // Each case records an error without arguments and must leave every slot empty, so that
    // Success formats alone.
    struct Case {
        const char* name;
        void (*apply)(TestSra& sra);
    } cases[] = {
        {"set without arguments", [](TestSra& sra) { sra.ExcSet(TestSra::OK); }},
        {"set with arguments made for the call",
         [](TestSra& sra) { sra.ExcSet(TestSra::OK, JexExcArgs(nullptr)); }},
        {"taken from an object without an error",
         [](TestSra& sra) {
             TestSra other;
             sra.ExcSetFrom(other);
         }},
    };
    // A new object starts with no arguments.
    EXPECT_EQ(TestSra().Args()[0].Data(), nullptr);
    for (const Case& c : cases) {
        TestSra sra;
        sra.ExcSet(TestSra::REVERSED, JexExcArgs("x", "first", "second"));
        c.apply(sra);
        for (int i = 0; i < JexExcArgs::kCount; ++i)
            EXPECT_EQ(sra.Args()[i].Data(), nullptr) << c.name << " " << i;
        EXPECT_EQ(S(sra.FormattedText(0)), "Success") << c.name;
    }
}

// A 1 MiB argument must appear whole in the formatted text, with no fixed-size buffer cutting it
// short.
TEST(JexException, HugeArgumentsAndEmptyTables) {
    const std::string huge(1 << 20, 'h');
    TestSra sra;
    sra.ExcSet(TestSra::PROBSUBFAIL, JexExcArgs("x", huge.c_str()));
    EXPECT_EQ(S(sra.FormattedText(0)), "Problem submission failed: " + huge);
    JexException bare(nullptr, nullptr);  // no table: the reserved rows only
    EXPECT_EQ(S(bare.Text(-3)), "Infinite exception loop detected");
    EXPECT_EQ(S(bare.CodeName(7)), " ::7");  // "%1.64s": at least one character
}

// The copy must own its whole chain. After the original's cause is deleted, the copy's cause must
// still be a JexErrno holding ENOSPC.
TEST(JexException, CopyChainIsDeepAndKeepsSubclasses) {
    TestSra sra;
    JexErrno cause(ENOSPC, "write");
    sra.SetExternalMessage(JexString("JexSra::X, external"));
    sra.ExcSet(JexException::kExternalMessage, JexExcArgs(), &cause);
    JexException* copy = sra.CopyChain();
    EXPECT_EQ(S(copy->Describe(1)), S(sra.Describe(1)));
    EXPECT_EQ(S(copy->Describe(1)), "--- JexSra::X, external\n  - ENOSPC, No space left on device");
    EXPECT_NE(dynamic_cast<JexErrno*>(copy->Cause()), nullptr);
    sra.DeleteCause();
    EXPECT_EQ(copy->Cause()->Code(), ENOSPC);
    delete copy;
}

// 20000 clones give a chain 20000 causes deep. Copying it and deleting it must finish without
// running out of stack.
TEST(JexException, LongCauseChainsDoNotRecurse) {
    TestSra sra;
    for (int i = 0; i < 20000; ++i) sra.ExcSetViaClone(TestSra::OK);
    JexException* copy = sra.CopyChain();
    delete copy;
}

TEST(JexExceptionDeathTest, CauseLeadingBackToTheObjectIsTheLoopError) {
    auto loop = [] {
        TestSra sra, cause;
        // The cause's own cause is sra, so giving it to sra as a cause forms a loop. This is
        // reported as EXC_INFINITE_LOOP and, with no handler, the process exits with code 1.
        cause.LinkCauseForTest(&sra);  // not owned: the process ends first
        sra.ExcSet(TestSra::OK, JexExcArgs(), &cause);
    };
    EXPECT_EXIT(loop(), testing::ExitedWithCode(1),
                "--- JexException::EXC_INFINITE_LOOP, Infinite exception loop detected");
    auto suppressed = [] {
        TestSra sra, cause;
        sra.SetSuppress(1);
        cause.LinkCauseForTest(&sra);
        sra.ExcSet(TestSra::OK, JexExcArgs(), &cause);
    };
    // Even a suppressed object ends the process on a loop. The empty pattern accepts any output.
    EXPECT_DEATH(suppressed(), "");
}

// Names are matched whatever their case, and the reserved names resolve too. -4 comes back for an
// unknown name, for a null name and for the terminator's name.
TEST(JexException, CodeFromNameIgnoresCase) {
    TestSra sra;
    struct Case {
        const char* name;
        int code;
    } cases[] = {
        {"JexSra::SIZELIMIT", 2},
        {"jexsra::sizelimit", 2},
        {"JEXEXCEPTION::EXC_INFINITE_LOOP", -3},
        {"JexException::EXC_END_OF_TEXT_TABLE", -4},
        {"JexSra::NOSUCH", -4},
        {nullptr, -4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sra.CodeFromName(c.name), c.code) << (c.name ? c.name : "null");
}

// --- Subclasses -------------------------------------------------------------

TEST(JexErrno, NamesAndTextsFromTheCLibrary) {
    // The names and texts expected are those of the C library in use. Values without a known name
    // print as "errno N", and 9999 also has no known text. The location goes in argument 0 and the
    // value in argument 1.
    struct Case {
        int value;
        const char* name;
        const char* text;
    } cases[] = {
        {ENOENT, "ENOENT", "No such file or directory"},
        {EDEADLK, "EDEADLK", "Resource deadlock avoided"},
        {EAGAIN, "EAGAIN", "Resource temporarily unavailable"},
        {EXDEV, "EXDEV", "Invalid cross-device link"},
        {ECONNREFUSED, "errno 111", "Connection refused"},
        {9999, "errno 9999", "Error 9999 occurred."},
    };
    for (const Case& c : cases) {
        JexErrno error(c.value, "here");
        EXPECT_EQ(error.Code(), c.value);
        EXPECT_EQ(S(error.CodeName(c.value)), c.name);
        EXPECT_EQ(S(error.Text(c.value)), c.text);
        EXPECT_STREQ(error.Args()[0].Data(), "here");
        EXPECT_EQ(error.Args()[1].GetLong(), c.value);
    }
    // The default constructor takes its value from the current errno.
    errno = EBADF;
    JexErrno current;
    EXPECT_EQ(current.Code(), EBADF);
}

TEST(JexQvosError, HexTexts) {
    // The code name is "Qvos" followed by 8 hex digits, and the text gives the same digits after
    // "0x".
    JexQvosError error(0xabcd, "qvos");
    EXPECT_EQ(S(error.FormattedText(1)), "Qvos0000abcd, Qvos error 0x0000abcd");
    EXPECT_EQ(error.Value(), 0xabcd);
    JexQvosError negative(-5);
    // -5 is printed as its 32-bit pattern, fffffffb.
    EXPECT_EQ(S(negative.CodeName(-5)), "Qvosfffffffb");
}

TEST(JexWsaError, SystemTextOrNumber) {
    // A known value uses the system's text. An unknown value falls back to "WSA error N". The copy
    // made by CopyChain must still produce the system text.
    JexWsaError known(10013, "connect");
    EXPECT_EQ(S(known.FormattedText(1)), "JexWsaError::10013, Access to the socket was denied.");
    JexWsaError unknown(12345);
    EXPECT_EQ(S(unknown.FormattedText(0)), "WSA error 12345");
    JexException* copy = known.CopyChain();
    EXPECT_EQ(S(copy->FormattedText(0)), "Access to the socket was denied.");
    delete copy;
}

// --- Trace switch -----------------------------------------------------------

class JexExceptionTrace : public testing::Test {
protected:
    // In the threadsafe style each death test child runs the test binary again, so it starts with
    // the JEXEXCEPTION_TRACE value set just before EXPECT_EXIT.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    // Clears the switch so later tests run without tracing.
    void TearDown() override { unsetenv("JEXEXCEPTION_TRACE"); }

    // Records an error without raising it, then prints its formatted text in brackets. _Exit(0)
    // skips destructors and exit handlers, so only the output checked below can appear, and the
    // exit code is 0.
    static void SetAndPrint() {
        TestSra sra;
        sra.ExcSet(TestSra::PROBSUBFAIL, JexExcArgs("JexSra::Create", "why"));
        std::fprintf(stderr, "[%s]\n", sra.FormattedText(1).Text());
        std::fflush(stderr);
        std::_Exit(0);
    }
};

// With "A", a trace block around the recorded error is printed before the bracketed line. With
// "d", the formatted text begins with the location "JexSra::Create: ". With an empty value, the
// text is plain. The ^ and $ anchors require that nothing else is printed.
TEST_F(JexExceptionTrace, LettersTraceSetsAndLocations) {
    struct Case {
        const char* value;
        const char* pattern;
    } cases[] = {
        {"A",
         "\n---- JexException Trace \\(JexSra\\) -----------------\n"
         "--- JexSra::PROBSUBFAIL, Problem submission failed: why\n"
         "----------------------- \\(JexSra\\) -----------------\n\n"
         "\\[JexSra::PROBSUBFAIL, Problem submission failed: why\\]"},
        {"d", "^\\[JexSra::Create: JexSra::PROBSUBFAIL, Problem submission failed: why\\]\n$"},
        {"", "^\\[JexSra::PROBSUBFAIL, Problem submission failed: why\\]\n$"},
    };
    for (const Case& c : cases) {
        setenv("JEXEXCEPTION_TRACE", c.value, 1);
        EXPECT_EXIT(SetAndPrint(), testing::ExitedWithCode(0), c.pattern) << c.value;
    }
}

}  // namespace
