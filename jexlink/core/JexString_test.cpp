// Tests of the text strings and the case-folding compare.
#include "jexlink/core/JexString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testing/support/AddressSpaceLimit.h"

namespace {

// Reduces a compare result to -1, 0 or 1, so the cases check only its sign: Sign(-32) is -1.
int Sign(int v) { return (v > 0) - (v < 0); }

// The byte at the used length must be NUL, so the stored bytes always end as a C text. A string
// without storage has no bytes to check and passes.
void ExpectNulAfterUsed(const JexString& s) {
    if (s.Data()) {
        EXPECT_EQ(s.Data()[s.Length()], 0);
    }
}

// Null counts as the empty text. Byte 192 lies just below the folding range, so it stays below 224
// and compares less.
TEST(JexStrCaseCmp, FoldsAsciiAndUpperLatin) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"abc", "ABC", 0},
        {"abc", "abd", -1},
        {"b", "A", 1},
        {"ab", "abc", -1},
        {"\xC1\xDA", "\xE1\xFA", 0},  // 193-218 fold to the byte plus 32
        {"\xC0", "\xE0", -1},         // 192 does not fold
        {"[", "{", -1},
        {nullptr, "", 0},
    };
    // Streaming c.b names the failing case in the report.
    for (const Case& c : cases) EXPECT_EQ(Sign(JexStrCaseCmp(c.a, c.b)), c.sign) << c.b;
}

// Against a plain char text, only the string's own flag counts. "Node" against "NODE" differs, but
// a blind string matches "node".
TEST(JexString, CompareIsCaseSensitiveOnlyWhenBothAre) {
    const JexString sensitive("Node"), other_sensitive("NODE");
    const JexString blind("NODE", 0);
    EXPECT_NE(sensitive.Compare(other_sensitive), 0);
    EXPECT_EQ(sensitive.Compare(blind), 0);
    EXPECT_EQ(blind.Compare(sensitive), 0);
    EXPECT_NE(sensitive.Compare("NODE"), 0);
    EXPECT_EQ(blind.Compare("node"), 0);
    EXPECT_EQ(JexString().Compare(nullptr), 0);
    EXPECT_LT(JexString("a").Compare("b"), 0);
}

// The target's flag 0 survives assignment from a flagged string. Null frees the storage, and
// assigning from its own bytes at offset 1 leaves "bc" with length 2.
TEST(JexString, AssignmentKeepsOwnCaseFlag) {
    JexString target("x", 0);
    target = JexString("Text");
    EXPECT_EQ(target.CaseSensitive(), 0);
    EXPECT_STREQ(target.Text(), "Text");
    const JexString& same = target;
    target = same;
    EXPECT_STREQ(target.Text(), "Text");
    target = nullptr;
    EXPECT_EQ(target.Data(), nullptr);
    target = "abc";
    target = target.Text() + 1;  // from its own bytes
    EXPECT_STREQ(target.Text(), "bc");
    EXPECT_EQ(target.Length(), 2);
}

// s += s appends a copy of itself. Pad with fill 0 leaves the used length at 5 but the text at
// "ab". Append first cuts the length back to 2, so "c" lands after "b" rather than after the NULs.
TEST(JexString, AppendAtUsedLengthOrTextEnd) {
    JexString s("ab");
    s += "cd";
    s += JexString("");
    s += nullptr;
    s += 'e';
    EXPECT_STREQ(s.Text(), "abcde");
    s += s;
    EXPECT_STREQ(s.Text(), "abcdeabcde");
    JexString pad("ab");
    pad.Pad(5, 0);  // used length 5, text "ab"
    pad.Append("c").Append('d');
    EXPECT_STREQ(pad.Text(), "abcd");
    EXPECT_EQ(pad.Length(), 4);
}

// The result takes the flag of a left JexString. A plain left text gives the default flag 1, even
// when the right side is blind.
TEST(JexString, Concatenation) {
    const JexString blind("Ab", 0);
    JexString joined = blind + "cd";
    EXPECT_STREQ(joined.Text(), "Abcd");
    EXPECT_EQ(joined.CaseSensitive(), 0);
    EXPECT_STREQ(("x" + blind).Text(), "xAb");
    EXPECT_EQ(("x" + blind).CaseSensitive(), 1);
    EXPECT_STREQ((JexString("1") + JexString("2")).Text(), "12");
}

// FindLast counts overlaps: "aaaa" gives 2, the last start. An empty pattern gives the text
// length, 6. FromBytes text ends at the NUL, so the second "ab" is never seen.
TEST(JexString, Finding) {
    const JexString s("abcabc");
    EXPECT_EQ(s.Find("ca"), 2);
    EXPECT_EQ(s.Find("x"), -1);
    EXPECT_EQ(s.Find(nullptr), -1);
    EXPECT_EQ(s.FindChar('c'), 2);
    EXPECT_EQ(s.FindLastChar('c'), 5);
    EXPECT_EQ(s.FindChar('z'), -1);
    EXPECT_EQ(s.FindAny("xcb"), 1);
    EXPECT_EQ(s.FindAny("xyz"), -1);
    EXPECT_EQ(s.FindLast("bc"), 4);
    EXPECT_EQ(s.FindLast("cb"), -1);
    EXPECT_EQ(s.FindLast("abc"), 3);
    EXPECT_EQ(s.FindLast("abcabc"), 0);
    EXPECT_EQ(s.FindLast("abcabcx"), -1);
    EXPECT_EQ(s.FindLast(""), 6);
    EXPECT_EQ(JexString("aaaa").FindLast("aa"), 2);
    EXPECT_EQ(JexString::FromBytes("ab\0ab", 5).FindLast("ab"), 0);  // the text ends at the NUL
    EXPECT_EQ(JexString().Find("a"), -1);
    EXPECT_EQ(JexString().FindChar('a'), -1);
}

// A longer text whose start is all of "abcd" gives 4, not -1. Only fully equal texts give -1.
TEST(JexString, MatchLength) {
    const JexString s("abcd");
    EXPECT_EQ(s.MatchLength("abxd"), 2);
    EXPECT_EQ(s.MatchLength("abcd"), -1);
    EXPECT_EQ(s.MatchLength("abcde"), 4);
    EXPECT_EQ(s.MatchLength(nullptr), 0);
}

// Case copies keep the source's flag 0.
TEST(JexString, CaseChanges) {
    JexString s("MiXed 1", 0);
    EXPECT_STREQ(s.LowerCopy().Text(), "mixed 1");
    EXPECT_EQ(s.LowerCopy().CaseSensitive(), 0);
    EXPECT_STREQ(s.UpperCopy().Text(), "MIXED 1");
    EXPECT_EQ(s.UpperCopy().CaseSensitive(), 0);
    s.ToUpper();
    EXPECT_STREQ(s.Text(), "MIXED 1");
    s.ToLower();
    EXPECT_STREQ(s.Text(), "mixed 1");
}

TEST(JexString, Trimming) {
    struct Case {
        const char* text;
        const char* trim;
        const char* leading;
        const char* trailing;
        const char* collapse;
        const char* removed;
    } cases[] = {
        {"  a  b\t\n", "a  b", "a  b\t\n", "  a  b", "a b", "ab"},
        {"x", "x", "x", "x", "x", "x"},
        {" \t ", "", "", "", "", ""},
        {"a \t b   c", "a \t b   c", "a \t b   c", "a \t b   c", "a b c", "abc"},
    };
    // TrimCopy gives the default flag 1 even from a blind source, and a length equal to the
    // trimmed text. Collapse trims the ends and turns each run of space or tab into one space.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const JexString s(c.text, 0);
        EXPECT_STREQ(s.TrimCopy().Text(), c.trim);
        EXPECT_EQ(s.TrimCopy().Length(), static_cast<int>(std::strlen(c.trim)));
        EXPECT_EQ(s.TrimCopy().CaseSensitive(), 1);
        EXPECT_STREQ(s.TrimLeadingCopy().Text(), c.leading);
        EXPECT_STREQ(s.TrimTrailingCopy().Text(), c.trailing);
        EXPECT_STREQ(s.CollapseCopy().Text(), c.collapse);
        EXPECT_STREQ(s.RemoveSpaceCopy().Text(), c.removed);
    }
}

// RemoveSpace leaves the used length at 5 with NULs from byte 3 on, and SyncLength brings it to 3.
TEST(JexString, RemovingSpaceKeepsUsedLengthAndClearsTail) {
    JexString s("a b c");
    s.RemoveSpace();
    EXPECT_STREQ(s.Text(), "abc");
    EXPECT_EQ(s.Length(), 5);
    EXPECT_EQ(std::string(s.Data(), 6), std::string("abc\0\0\0", 6));
    s.SyncLength();
    EXPECT_EQ(s.Length(), 3);
    JexString c(" a   b ");
    c.Collapse();
    EXPECT_STREQ(c.Text(), "a b");
    EXPECT_EQ(c.Length(), 5);  // Trim set it to 5, the collapse kept it
    EXPECT_EQ(std::string(c.Data(), 6), std::string("a b\0\0\0", 6));
}

// A text longer than n is cut: Pad keeps the first 5 bytes, RightJustify keeps the last 5. With
// fill 0 the used length still becomes n, while the text stays "42".
TEST(JexString, PadAndRightJustify) {
    struct Case {
        const char* text;
        int n;
        char fill;
        const char* padded;
        const char* justified;
    } cases[] = {
        {"42", 5, '0', "42000", "00042"}, {"1234567", 5, '0', "12345", "34567"},
        {"42", 5, 0, "42", "42"},         {"42", 2, '*', "42", "42"},
        {"", 3, '-', "---", "---"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const JexString s(c.text);
        const JexString padded = s.PadCopy(c.n, c.fill);
        EXPECT_STREQ(padded.Text(), c.padded);
        EXPECT_EQ(padded.Length(), c.n);
        ExpectNulAfterUsed(padded);
        const JexString justified = s.RightJustifyCopy(c.n, c.fill);
        EXPECT_STREQ(justified.Text(), c.justified);
        ExpectNulAfterUsed(justified);
    }
}

// UpTo stops at the first byte found in the set, or takes all of the text when none occurs. Span
// takes the leading run of bytes from the set. Left(-1) is empty and Right(50) is the whole text.
// Slice(4, 3) takes 3 bytes from offset 4.
TEST(JexString, Parts) {
    const JexString s("key=value");
    EXPECT_STREQ(s.UpTo("=:").Text(), "key");
    EXPECT_STREQ(s.UpTo("#").Text(), "key=value");
    EXPECT_STREQ(s.Span("abcdefghijklmnopqrstuvwxyz").Text(), "key");
    EXPECT_STREQ(s.Span("0123").Text(), "");
    EXPECT_STREQ(s.Left(3).Text(), "key");
    EXPECT_STREQ(s.Right(5).Text(), "value");
    EXPECT_STREQ(s.Right(50).Text(), "key=value");
    EXPECT_STREQ(s.Left(-1).Text(), "");
    EXPECT_STREQ(s.Slice(4, 3).Text(), "val");
}

// "d" converts to a JexString. A string without storage and one holding "" both count as empty and
// give the fallback.
TEST(JexString, OrDefault) {
    const JexString blind("v", 0);
    EXPECT_STREQ(JexStringOrDefault(blind, "d").Text(), "v");
    EXPECT_EQ(JexStringOrDefault(blind, "d").CaseSensitive(), 0);
    EXPECT_STREQ(JexStringOrDefault(JexString(), "d").Text(), "d");
    EXPECT_STREQ(JexStringOrDefault(JexString(""), "d").Text(), "d");
}

// Texts on both sides of what a string keeps inside itself, made, copied,
// grown, swapped and assigned from their own bytes.
TEST(JexString, TextsAroundTheInsideSizeKeepTheirBytes) {
    // kSmall includes the NUL, so n - 1 bytes is the longest text kept inside. n and n + 1 need
    // the heap, and the 1 MiB text checks large growth.
    const size_t n = JexString::kSmall;
    const std::string texts[] = {"",
                                 "a",
                                 std::string(n - 2, 'b'),
                                 std::string(n - 1, 'c'),
                                 std::string(n, 'd'),
                                 std::string(n + 1, 'e'),
                                 std::string(size_t{1} << 20, 'f')};
    // Every made string has storage, even for "". Its allocation exceeds the used length, which
    // leaves room for the NUL.
    const auto expect = [](const JexString& s, const std::string& text) {
        ASSERT_NE(s.Data(), nullptr);
        EXPECT_EQ(std::string(s.Text()), text);
        EXPECT_EQ(s.Length(), static_cast<int>(text.size()));
        EXPECT_GT(s.AllocatedLength(), s.Length());
        ExpectNulAfterUsed(s);
    };
    for (const std::string& a : texts) {
        SCOPED_TRACE(a.size());
        const JexString made(a.c_str());
        expect(made, a);
        expect(JexString(made), a);
        expect(JexString::FromBytes(a.data(), static_cast<int>(a.size())), a);
        JexString grown(a.c_str());
        grown += "xy";
        expect(grown, a + "xy");
        JexString doubled(a.c_str());
        doubled += doubled;
        expect(doubled, a + a);
        // The new text lies inside the string's own old storage, inside or on the heap.
        JexString shifted(a.c_str());
        shifted = shifted.Text() + (a.empty() ? 0 : 1);
        expect(shifted, a.substr(a.empty() ? 0 : 1));
        JexString self(a.c_str());
        const JexString& same = self;
        self = same;
        expect(self, a);
        // Each pair of sizes is swapped across inside and heap storage, and the flags stay put.
        // The base Swap with a plain JexBuffer hands over x's bytes. Assigning to x again checks
        // that it is still usable.
        for (const std::string& b : texts) {
            SCOPED_TRACE(b.size());
            JexString x(a.c_str());
            JexString y(b.c_str(), 0);
            x.Swap(y);
            expect(x, b);
            expect(y, a);
            EXPECT_EQ(y.CaseSensitive(), 0);  // the flags stay
            JexBuffer buffer(b.c_str());
            x.Swap(buffer);
            EXPECT_EQ(std::string(buffer.Data(), static_cast<size_t>(buffer.Length())), b);
            x = JexString(a.c_str());
            expect(x, a);
        }
    }
    // Appending "" to a string without storage gives it none.
    JexString none;
    none += "";
    EXPECT_EQ(none.Data(), nullptr);  // appending nothing gives no storage
    // Growing "ab" to n - 1, n and n + 1 bytes crosses the inside size, by padding and by
    // justifying.
    for (const int width :
         {static_cast<int>(n) - 1, static_cast<int>(n), static_cast<int>(n) + 1}) {
        JexString padded("ab");
        padded.Pad(width, '.');
        expect(padded, "ab" + std::string(static_cast<size_t>(width) - 2, '.'));
        JexString justified("ab");
        justified.RightJustify(width, ' ');
        expect(justified, std::string(static_cast<size_t>(width) - 2, ' ') + "ab");
    }
}

// Without memory a short text is still made, as it needs none, and a text
// that grows past the inside storage fails as any allocation does: the
// string is left without storage, and the process lives.
TEST(JexString, WithoutMemoryAShortTextIsMadeAndGrowingPastItFails) {
    // The test is skipped, with the given reason, where no address-space limit is available. The
    // lambda's return becomes the exit code: 0 when all checks hold.
    if (const char* why = tavro::testing::NoAddressSpaceLimit()) GTEST_SKIP() << why;
    const auto end = tavro::testing::RunWithoutMemory([](std::string&) {
        const JexString s("short");
        JexString copy(s);
        const bool made = std::strcmp(copy.Text(), "short") == 0;
        // kSmall bytes plus the NUL exceed the inside storage, so this needs the heap and fails.
        copy.Pad(JexString::kSmall, '.');
        return made && copy.Data() == nullptr && copy.Length() == 0 ? 0 : 1;
    });
    EXPECT_EQ(end.exitCode, 0) << "signal " << end.signal;
}

}  // namespace
