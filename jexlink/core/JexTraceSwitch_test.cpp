// Tests of the trace switch reader: letters, signs, overrides and the environment read.
#include "jexlink/core/JexTraceSwitch.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

constexpr int kA = 1;
constexpr int kB = 2;
constexpr int kC = 4;

// Letters as the library's switches use them: plain letters, '*' for all of
// them, a digit and a letter that switches a bit off.
constexpr JexTraceLetter kLetters[] = {
    {'a', kA}, {'b', kB}, {'*', kA | kB}, {'1', kC}, {'f', kC, true},
};

TEST(JexTraceSwitch, LettersGiveTheirBits) {
    struct Case {
        const char* value;
        JexTraceSigns signs;
        int bits;
    };
    constexpr JexTraceSigns kNone = JexTraceSigns::kNone;
    constexpr JexTraceSigns kSigned = JexTraceSigns::kPlusMinus;
    const Case cases[] = {
        {nullptr, kNone, 0},     {"", kNone, 0}, {"a", kNone, kA}, {"B", kNone, kB},  // either case
        {"xyz?a", kNone, kA},     // letters not in the table are passed over
        {"*", kNone, kA | kB},    // a sign row
        {"1", kNone, kC},         // a digit row
        {"1f", kNone, 0},         // a later letter switches off what an earlier one set
        {"f1", kNone, kC},        // and the other way round
        {"-a", kNone, kA},        // without signs '-' is no sign
        {"*-a", kSigned, kB},     // '-' reverses the letters after it
        {"-a+b", kSigned, kB},    // '+' sets them right again
        {"*-ab+b", kSigned, kB},  // the last word on each bit holds
        {"-f", kSigned, kC},      // a reversed off letter switches its bits on
        {"a-", kSigned, kA},      // a sign at the end changes nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(null)");
        EXPECT_EQ(JexTraceBits(c.value, kLetters, c.signs), c.bits);
    }
}

// The variable is read at each call: a switch is read at the moment its
// owner chooses, never cached by the reader.
TEST(JexTraceSwitch, ReadsTheVariableAtTheCall) {
    constexpr const char* kVariable = "JEXTRACESWITCH_TEST";
    unsetenv(kVariable);
    EXPECT_EQ(JexReadTraceSwitch(kVariable, kLetters), 0);
    setenv(kVariable, "b", 1);
    EXPECT_EQ(JexReadTraceSwitch(kVariable, kLetters), kB);
    setenv(kVariable, "*-b", 1);
    EXPECT_EQ(JexReadTraceSwitch(kVariable, kLetters, JexTraceSigns::kPlusMinus), kA);
    unsetenv(kVariable);
}

}  // namespace
