// Tests of the ASCII character classes: the "C" locale's classes for every byte.
#include "platform/base/Ascii.h"

#include <gtest/gtest.h>

#include <cctype>

namespace {

// Every byte value, as a char and as the int a reader returns, against the
// "C" locale's classes (the process never switches locale in a test).
TEST(Ascii, ClassesAreTheCLocalesForEveryByte) {
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const char c = static_cast<char>(b);
        EXPECT_EQ(platform::IsAsciiSpace(c), std::isspace(b) != 0);
        EXPECT_EQ(platform::IsAsciiSpace(b), std::isspace(b) != 0);
        EXPECT_EQ(platform::IsAsciiDigit(c), std::isdigit(b) != 0);
        EXPECT_EQ(platform::IsAsciiAlnum(c), std::isalnum(b) != 0);
        EXPECT_EQ(platform::AsciiLower(c), static_cast<char>(std::tolower(b)));
        EXPECT_EQ(platform::AsciiUpper(c), static_cast<char>(std::toupper(b)));
    }
    // A reader's end and error marks are no class.
    EXPECT_FALSE(platform::IsAsciiSpace(-1));
    EXPECT_FALSE(platform::IsAsciiDigit(-2));
}

}  // namespace
