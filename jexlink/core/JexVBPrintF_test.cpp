// Tests of the buffer-argument formatter, with ordinary and hostile templates.
#include "jexlink/core/JexVBPrintF.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "testing/support/AddressSpaceLimit.h"

namespace {

// Arguments 1 to 9: numbers as 4-byte values, texts as their bytes.
struct Args {
    // Only v[1] to v[9] are read by the formatter. v[0] stays empty.
    JexBuffer v[kJexVBPrintFArgs];
    Args& Num(int i, int32_t n) {
        v[i].SetLong(n);
        return *this;
    }
    Args& Text(int i, const std::string& s) {
        // The length is given explicitly, so texts such as "\xFF\xFF" keep their exact bytes.
        v[i] = JexBuffer(s.data(), static_cast<int>(s.size()));
        return *this;
    }
};

std::string Format(const char* format, const Args& args, int* result = nullptr) {
    // The output starts as "stale", so any leftover bytes would show in the result. The NUL after
    // Length is checked on failure too.
    JexBuffer out("stale");
    const int n = JexVBPrintF(out, format, args.v);
    if (result) *result = n;
    EXPECT_EQ(out.Data()[out.Length()], 0);
    if (n >= 0) {
        EXPECT_EQ(n, out.Length());
    }
    return std::string(out.Data(), out.Length());
}

TEST(JexVBPrintF, Conversions) {
    // Argument 5 holds two 0xFF bytes. "h" reads them as -1, and the full read is expected to give
    // 65535.
    const Args args = Args()
                          .Num(1, 1000)
                          .Num(2, 2000)
                          .Text(3, "text")
                          .Num(4, 3)
                          .Text(5, "\xFF\xFF")
                          .Num(6, -7)
                          .Num(7, 'A');
    struct Case {
        const char* format;
        const char* expected;
    } cases[] = {
        {"Your submission of %1$d bytes exceeds the size limit of %2$d bytes",
         "Your submission of 1000 bytes exceeds the size limit of 2000 bytes"},
        {"%2$d then %1$d", "2000 then 1000"},
        {"%d %d %s", "1000 2000 text"},
        {"100%% of %3$s", "100% of text"},
        {"[%4$5.2f]", "[ 3.00]"},
        {"%5$hd %5$d", "-1 65535"},
        {"%5$hu", "65535"},
        {"%6$D %6$U %6$x %6$X %6$o", "-7 4294967289 fffffff9 FFFFFFF9 37777777771"},
        {"%1$ld %1$Lf", "1000 1000.000000"},
        {"%7$c%7$5c|%7$-3c|", "A    A|A  |"},
        {"%3$-6s|%3$6s|%3$.2s|", "text  |  text|te|"},
        {"%9$s", "<Null>"},
        {"%8$5s|%8$s", "<Null>|<Null>"},
        {"%1$+05d %6$ d %1$#x %4$e", "+1000 -7 0x3e8 3.000000e+00"},
        {"plain text", "plain text"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Format(c.format, args), c.expected) << c.format;
}

TEST(JexVBPrintF, StarTakesWidthAndPrecisionFromArguments) {
    // Argument 1 is a width of 6, argument 2 a precision of 2, argument 3 the value 42 and
    // argument 4 is -4.
    const Args args = Args().Num(1, 6).Num(2, 2).Num(3, 42).Num(4, -4);
    // The sequential stars take arguments 1 and 2, and d takes 3. A precision of 2 adds nothing to
    // "42", so only the width pads it.
    EXPECT_EQ(Format("[%*.*d]", args), "[    42]");
    // With a precision present, the C library ignores the '0' flag for integers, so the padding is
    // spaces. Without one, as on the next line, it is zeros.
    EXPECT_EQ(Format("[%3$0*1$.*2$d]", args), "[    42]");
    EXPECT_EQ(Format("[%3$0*1$d]", args), "[000042]");
    EXPECT_EQ(Format("[%3$*1$d]", args), "[    42]");
    // The width of -4 becomes '-' with width 4.
    EXPECT_EQ(Format("[%3$*4$d]", args), "[42  ]");  // negative width left-justifies
    // A negative precision from a star stays negative, so Spec leaves it out.
    EXPECT_EQ(Format("[%3$.*4$d]", args), "[42]");   // negative precision is none
}

TEST(JexVBPrintF, LongTextsAreNotCut) {
    const std::string text(5000, 'x');
    const Args args = Args().Text(1, text).Text(2, "y");
    EXPECT_EQ(Format("%s", args), text);
    // The width is capped at 1024, but the 5000-byte text is longer, so all of it appears.
    EXPECT_EQ(Format("%1$3000s", args), std::string(1024, 'x') + std::string(3976, 'x'));
    // A width of 3000 is capped to 1024: 1023 spaces and the text.
    EXPECT_EQ(Format("%2$3000s", args), std::string(1023, ' ') + "y");  // width capped at 1024
}

TEST(JexVBPrintF, OnlyNineConversionsAreFormatted) {
    Args args;
    for (int i = 1; i <= 9; ++i) args.Num(i, i);
    // The first nine %d give 1 to 9. The first '%' after them drops itself, leaving "d". The later
    // "%d" is copied unchanged, and each '%' of "%%" is copied on its own.
    EXPECT_EQ(Format("%d%d%d%d%d%d%d%d%d %d %d %%", args), "123456789 d %d %%");
}

TEST(JexVBPrintF, MalformedTemplates) {
    const Args args = Args().Text(1, "a").Num(2, 2);
    // These templates cover mixed modes, argument 0, a star of the other mode, and a missing
    // conversion letter at the end.
    for (const char* format :
         {"%1$s %s", "%s %1$s", "%0$d", "%1$*d", "%*1$d", "%1$.*d", "trailing %", "%1$", "%5"}) {
        int result = 0;
        EXPECT_EQ(Format(format, args, &result),
                  std::string("Botched JexVBPrintF format: ") + format);
        EXPECT_EQ(result, -1) << format;
    }
}

TEST(JexVBPrintF, HostileTemplatesStayBounded) {
    Args args = Args().Num(1, INT32_MIN).Num(2, 0x7FFFFFFF).Text(3, "t");
    // Unknown letters, including 'n', never reach snprintf. Their conversion text is copied
    // instead.
    EXPECT_EQ(Format("%1$n%1$q", args), "%1$n%1$q");  // unknown letters are kept as written
    // The digits saturate and the width is capped, so 1024 characters come out, longer than the
    // 10-digit value.
    EXPECT_EQ(Format("%2$99999999999999999999d", args).size(), 1024u);
    // A precision of 99999 is capped to 1024, giving 1024 zeros after the point.
    EXPECT_EQ(Format("%2$.99999f", args).size(), std::string("2147483647.").size() + 1024);
    // Negating INT32_MIN would overflow, so the code takes kCap with '-'. The value printed is
    // argument 2, left-justified.
    EXPECT_EQ(Format("%*d", args).size(), 1024u);      // INT32_MIN width
    EXPECT_EQ(Format("%2$*2$d", args).size(), 1024u);  // huge width
    // A text conversion keeps only '-', so "#0+ " is dropped and the width of 5 right-justifies
    // "t".
    EXPECT_EQ(Format("%3$#0+ 5s|", args), "    t|");  // flags the text form cannot take are dropped
    // "h" reads the low two bytes 0xFFFF as -1, which becomes 0xFFFFFFFF as a 32-bit value.
    EXPECT_EQ(Format("%2$hp|%2$p", args), "0xffffffff|0x7fffffff");  // "h" reads 2 bytes, signed
}

TEST(JexVBPrintF, ArgumentsPastNineCountAsEmpty) {
    Args args;
    for (int i = 1; i <= 9; ++i) args.Num(i, i);
    // Sequential stars use up arguments: the conversion after them gets number 10.
    EXPECT_EQ(Format("%*d%*d%*d%*d%*d|%d", args), "2  4    6      8        0|0");
    JexBuffer out;
    // With a null argument array every argument is empty: "0" and "<Null>" make 8 characters.
    EXPECT_EQ(JexVBPrintF(out, "%d|%s", nullptr), 8);
    EXPECT_EQ(std::string(out.Data(), out.Length()), "0|<Null>");
}

TEST(JexVBPrintF, CharacterOfZeroWritesNothing) {
    const Args args = Args().Num(1, 0).Num(2, 256).Num(3, 'B');
    struct Case {
        const char* format;
        const char* expected;
    } cases[] = {
        {"a%1$cb", "ab"},    {"a%1$5cb|%3$c", "ab|B"}, {"a%2$cb", "ab"},  // 256: its low byte is 0
        {"a%9$cb", "ab"},                                                 // an empty argument is 0
        {"%1$hc%3$hc", "B"},
    };
    for (const Case& c : cases) {
        const std::string out = Format(c.format, args);
        EXPECT_EQ(out, c.expected) << c.format;
        // No NUL may end up inside the text.
        EXPECT_EQ(out.find('\0'), std::string::npos) << c.format;
    }
}

TEST(JexVBPrintF, OutputMayBeTheTemplateOrAnArgument) {
    struct Case {
        const char* name;
        const char* initial;    // the output buffer's bytes before the call
        bool formatIsOutput;    // the template is the output's text
        const char* format;     // otherwise
        bool argumentIsOutput;  // argument 1 is the output buffer
        const char* expected;
    } cases[] = {
        {"template in the output", "count %2$d of %3$s", true, nullptr, false, "count 7 of text"},
        {"argument is the output", "old", false, "[%1$s|%1$s]", true, "[old|old]"},
        {"both", "<%1$s>", true, nullptr, true, "<<%1$s>>"},
        {"long template in the output", nullptr, true, nullptr, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A template longer than any storage the formatter might set up.
        const std::string longTemplate = std::string(3000, 'x') + "%3$s";
        const std::string initial = c.initial ? c.initial : longTemplate;
        const std::string expected = c.expected ? c.expected : std::string(3000, 'x') + "text";
        JexBuffer args[kJexVBPrintFArgs];
        args[2].SetLong(7);
        args[3] = JexBuffer("text");
        // When the argument is the output, "%1$s" reads out's old bytes. In the "both" case,
        // "<%1$s>" wraps its own text to give "<<%1$s>>".
        JexBuffer& out = c.argumentIsOutput ? args[1] : args[0];
        out = JexBuffer(initial.data(), static_cast<int>(initial.size()));
        // The template is the output buffer's own storage.
        const char* format = c.formatIsOutput ? out.Data() : c.format;
        const int n = JexVBPrintF(out, format, args);
        EXPECT_EQ(n, static_cast<int>(expected.size()));
        EXPECT_EQ(std::string(out.Data(), out.Length()), expected);
    }
}

// A literal template formats to its text whatever conversions the text
// seems to hold.
TEST(JexVBPrintF, LiteralTemplateFormatsToItsText) {
    // The arguments are there so that any "%" left unescaped would format them and show in the
    // result.
    const Args args = Args().Text(1, "argument").Num(2, 7);
    for (const char* text : {"", "plain", "%", "%%", "100%", "%s %d %1$s %9$d", "%*.*s", "%n"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Format(JexLiteralTemplate(JexString(text)).Text(), args), text);
    }
}

// Without room for its text the call fails: it never gives an empty or a
// shorter text as its result. Two 8 MiB copies of an argument, from too
// little room to ample.
TEST(JexVBPrintF, WithoutMemoryTheCallFailsRatherThanGiveAShortText) {
    // The test is skipped where the address space cannot be bounded.
    if (const char* why = tavro::testing::NoAddressSpaceLimit()) GTEST_SKIP() << why;
    constexpr int kArgument = 8 << 20;
    constexpr size_t kMiB = size_t{1} << 20;
    const Args args = Args().Text(1, std::string(kArgument, 'x'));
    int whole = 0;
    int failed = 0;
    // The headroom goes from 4 to 96 MiB in 24 steps, around the 16 MiB output the call needs.
    for (size_t headroom = 4 * kMiB; headroom <= 96 * kMiB; headroom += 4 * kMiB) {
        SCOPED_TRACE(headroom / kMiB);
        // The lambda's return value comes back as end.exitCode and `said` as end.said. 0 means the
        // whole text, 1 a clean failure, and 2 anything else.
        const auto end = tavro::testing::RunWithMemoryBound(headroom, [&](std::string& said) {
            JexBuffer out;
            const int n = JexVBPrintF(out, "%1$s%1$s", args.v);
            const std::string_view text(out.Data() ? out.Data() : "", out.Length());
            // Success needs exactly 16 MiB, all of it 'x'.
            if (n == 2 * kArgument && out.Length() == n && text.find_first_not_of('x') == text.npos)
                return 0;
            // Failure must be -1 with an empty output, never a shortened text.
            if (n == -1 && out.Length() == 0) return 1;
            said = "returned " + std::to_string(n) + " with " + std::to_string(out.Length()) +
                   " bytes";
            return 2;
        });
        // A run ended by a signal fails the test rather than counting as either outcome.
        ASSERT_TRUE(end.Exited()) << "signal " << end.signal << (end.late ? " (late)" : "");
        ASSERT_NE(end.exitCode, 2) << end.said;
        ASSERT_TRUE(end.exitCode == 0 || end.exitCode == 1) << end.exitCode << " " << end.said;
        (end.exitCode == 0 ? whole : failed) += 1;
    }
    // Across the range both outcomes must occur, so the bound really reaches the call.
    EXPECT_GT(whole, 0);
    EXPECT_GT(failed, 0);
}

}  // namespace
