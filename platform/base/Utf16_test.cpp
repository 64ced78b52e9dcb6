// Tests of UTF-16 text as UTF-8.
#include "platform/base/Utf16.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::Utf16Fault;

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
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_EQ(platform::Utf16ToUtf8(c.units.data(), c.units.size(), out), c.fault);
        EXPECT_EQ(out, c.utf8);
    }
}

}  // namespace
