// Tests of UTF-16 text as UTF-8.
#include "platform/base/Utf16.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::Utf16Fault;

// Each case lists the units, the UTF-8 expected in `out`, and the fault; on a fault `out` keeps
// only the text before the faulty unit, so {'a', 0xDC00, 'b'} gives "a" and nothing of 'b'. A pair
// makes one code point: 0x10000 + ((0xD83D - 0xD800) << 10) + (0xDE00 - 0xDC00) = 0x1F600, written
// as four bytes.
TEST(Utf16, EachTextHasItsUtf8OrItsFault) {
    const struct Case {
        const char* what;
        std::vector<std::uint16_t> units;
        std::string utf8;  // before the fault, if any
        Utf16Fault fault;
    } cases[] = {
        {"nothing", {}, "", Utf16Fault::kNone},
        {"ASCII", {'a', '~', 0x7F}, "a~\x7f", Utf16Fault::kNone},
        {"two bytes", {0xE9, 0x7FF}, "\xc3\xa9\xdf\xbf", Utf16Fault::kNone},
        {"three bytes",
         {0x20AC, 0xFFFD, 0xFFFF},
         "\xe2\x82\xac\xef\xbf\xbd\xef\xbf\xbf",
         Utf16Fault::kNone},
        {"a pair is one character", {0xD83D, 0xDE00}, "\xf0\x9f\x98\x80", Utf16Fault::kNone},
        {"the last pair", {0xDBFF, 0xDFFF}, "\xf4\x8f\xbf\xbf", Utf16Fault::kNone},
        {"NUL", {'a', 0, 'b'}, "a", Utf16Fault::kNul},
        {"high half at the end", {'a', 0xD800}, "a", Utf16Fault::kLoneSurrogate},
        {"high half before a letter", {0xD83D, 'x'}, "", Utf16Fault::kLoneSurrogate},
        {"low half alone", {'a', 0xDC00, 'b'}, "a", Utf16Fault::kLoneSurrogate},
        {"pair in the wrong order", {0xDE00, 0xD83D}, "", Utf16Fault::kLoneSurrogate},
    };
    for (const Case& c : cases) {
        // The trace names the case in any failure, since all cases share one loop.
        SCOPED_TRACE(c.what);
        std::string out;
        // A fresh `out` for each case, so nothing written by an earlier case can pass for this
        // one's text.
        EXPECT_EQ(platform::Utf16ToUtf8(c.units.data(), c.units.size(), out), c.fault);
        EXPECT_EQ(out, c.utf8);
    }
}

// Every native text has a UTF-16 form: UTF-8 as it stands, four-byte
// characters as their pairs, and each byte that is not UTF-8 as its
// Latin-1 character.
TEST(Utf16, EachNativeTextHasItsUtf16) {
    // A malformed text still converts: `wellFormed` is only what Utf8ToUtf16 returns, and `units`
    // holds each byte of a bad sequence as its own unit, the continuation bytes too (the cut
    // four-byte case gives three units).
    const struct Case {
        const char* what;
        std::string text;
        std::vector<std::uint16_t> units;
        bool wellFormed;
    } cases[] = {
        {"nothing", "", {}, true},
        {"ASCII", "a~\x7f", {'a', '~', 0x7F}, true},
        {"two and three bytes", "\xc3\xa9\xe2\x82\xac", {0xE9, 0x20AC}, true},
        {"four bytes", "\xf0\x9f\x98\x80!", {0xD83D, 0xDE00, '!'}, true},
        {"the last character", "\xf4\x8f\xbf\xbf", {0xDBFF, 0xDFFF}, true},
        {"a stray byte", "caf\xe9", {'c', 'a', 'f', 0xE9}, false},
        {"a cut sequence", "\xc3(", {0xC3, '('}, false},
        {"a cut four-byte sequence", "\xf0\x9f\x98", {0xF0, 0x9F, 0x98}, false},
        {"an overlong form", "\xc0\xaf", {0xC0, 0xAF}, false},
        {"an encoded surrogate", "\xed\xa0\x80", {0xED, 0xA0, 0x80}, false},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", {0xF4, 0x90, 0x80, 0x80}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint16_t> units;
        EXPECT_EQ(platform::Utf8ToUtf16(c.text, units), c.wellFormed);
        EXPECT_EQ(units, c.units);
        // What was UTF-8 comes back unchanged.
        std::string back;
        // Only well-formed text comes back as it was: a stray 0xE9 became U+00E9, which goes back
        // to UTF-8 as the two bytes C3 A9, not the one byte it was.
        if (c.wellFormed) {
            EXPECT_EQ(platform::Utf16ToUtf8(units.data(), units.size(), back), Utf16Fault::kNone);
            EXPECT_EQ(back, c.text);
        }
    }
}

}  // namespace
