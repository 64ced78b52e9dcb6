// Tests of the registry's text forms: key names, set's data words and value lines.
#include "platform/tavroctl/RegValueText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace tavroctl;

// The bytes of a literal, the NULs it spells included.
template <size_t N>
std::string Bytes(const char (&literal)[N]) {
    // N - 1 drops only the literal's own terminating NUL and keeps the NULs it spells:
    // Bytes("a\0") is two bytes.
    return std::string(literal, N - 1);
}
// Host-order bytes, the same layout DataFromWords stores for REG_DWORD.
std::string Dword(uint32_t value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// Both name forms of each root in any case; a trailing backslash is dropped from Full(), and an
// unknown root is refused.
TEST(RegValueText, KeyNamesTakeLongAndShortRootsInAnyCase) {
    struct Case {
        const char* text;
        HKEY root;
        const char* full;
    } cases[] = {
        {"HKLM\\SOFTWARE\\A", HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE\\SOFTWARE\\A"},
        {"hkey_current_user\\Software\\", HKEY_CURRENT_USER, "HKEY_CURRENT_USER\\Software"},
        {"HKCR", HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},
        {"HKU\\x", HKEY_USERS, "HKEY_USERS\\x"},
        {"HKCC\\System", HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG\\System"},
    };
    for (const Case& c : cases) {
        KeyName key;
        std::string why;
        ASSERT_TRUE(ParseKeyName(c.text, key, why)) << c.text;
        EXPECT_EQ(key.root, c.root) << c.text;
        EXPECT_EQ(key.Full(), c.full);
    }
    KeyName key;
    std::string why;
    EXPECT_FALSE(ParseKeyName("HKXX\\SOFTWARE", key, why));
    // rfind with position 0 matches only at the start, so this checks the message's opening.
    EXPECT_EQ(why.rfind("\"HKXX\" is not a root key", 0), 0u) << why;
}

// Every value comes back from its line exactly as it was: the type's own
// form where it carries the bytes, the raw form where it cannot.
TEST(RegValueText, ValueLinesRoundTripEveryValue) {
    // Each case is checked both ways: ValueLine must give `line`, and ParseValueLine must give the
    // name, type and bytes back.
    struct Case {
        const char* name;
        DWORD type;
        std::string bytes;
        const char* line;
    } cases[] = {
        {"Local.Node", REG_SZ, Bytes("cnode\0"), "\"Local.Node\"=REG_SZ:\"cnode\""},
        {"", REG_SZ, Bytes("\0"), "\"\"=REG_SZ:\"\""},
        {"q\"b\\", REG_EXPAND_SZ, Bytes("a\"b\\c\n\r\t\x01\x7f\xc3\xa9\0"),
         "\"q\\\"b\\\\\"=REG_EXPAND_SZ:\"a\\\"b\\\\c\\n\\r\\t\\x01\\x7f\xc3\xa9\""},
        {"L", REG_MULTI_SZ, Bytes("a\0b,c\0\0"), "\"L\"=REG_MULTI_SZ:\"a\",\"b,c\""},
        {"E", REG_MULTI_SZ, Bytes("\0"), "\"E\"=REG_MULTI_SZ:"},
        {"N", REG_DWORD, Dword(4294967295u), "\"N\"=REG_DWORD:4294967295"},
        {"B", REG_BINARY, Bytes("\x01\xab\0"), "\"B\"=REG_BINARY:01ab00"},
        {"B0", REG_BINARY, "", "\"B0\"=REG_BINARY:"},
        // What the type's form cannot carry: raw.
        {"T", REG_SZ, "no nul", "\"T\"=hex(1):6e6f206e756c"},
        {"T2", REG_SZ, Bytes("a\0b\0"), "\"T2\"=hex(1):61006200"},
        {"M", REG_MULTI_SZ, Bytes("a\0\0b\0\0"), "\"M\"=hex(7):610000620000"},
        {"D", REG_DWORD, "abc", "\"D\"=hex(4):616263"},
        {"Q", 11, Dword(7) + Dword(0), "\"Q\"=hex(11):0700000000000000"},
    };
    for (const Case& c : cases) {
        // Tags every failure inside this case with its line.
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ValueLine(c.name, c.type, c.bytes), c.line);
        std::string name;
        std::string bytes;
        std::string why;
        DWORD type = 0;
        // A failed parse ends the test, since the comparisons after it would mean nothing.
        ASSERT_TRUE(ParseValueLine(c.line, name, type, bytes, why)) << why;
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(bytes, c.bytes);
    }
}

// The first check a line fails decides the message, so each case must fail only where its expected
// message says.
TEST(RegValueText, MalformedLinesSayWhy) {
    struct Case {
        const char* line;
        const char* why;
    } cases[] = {
        {"Name=REG_SZ:\"x\"", "a text in double quotes is expected"},
        {"\"Name\"REG_SZ:\"x\"", "\"=\" is expected after the value's name"},
        {"\"Name\"=REG_SZ", "TYPE: is expected after \"=\""},
        {"\"Name\"=REG_QWORD:1", "unknown type \"REG_QWORD\""},
        {"\"Name\"=REG_SZ:\"x", "a text without its closing double quote"},
        {"\"Name\"=REG_SZ:\"x\"y", "unexpected text after the data"},
        {"\"Name\"=REG_SZ:\"a\",\"b\"", "unexpected text after the data"},
        {"\"Name\"=REG_SZ:", "a text value takes one text in double quotes"},
        {"\"Name\"=REG_SZ:\"\\q\"", "unknown escape \\q"},
        {"\"Name\"=REG_SZ:\"\\x4\"", "\\x needs two hexadecimal digits"},
        {"\"Name\"=REG_SZ:\"a\\x00b\"", "a text cannot hold a NUL"},
        {"\"a\\x00b\"=REG_SZ:\"x\"", "a value's name cannot hold a NUL"},
        {"\"Name\"=REG_MULTI_SZ:\"a\",", "unexpected text after the data"},
        {"\"Name\"=REG_MULTI_SZ:\"a\",\"\"", "a list cannot hold an empty text"},
        {"\"Name\"=REG_MULTI_SZ:\"a\\x00b\"", "a list's text cannot hold a NUL"},
        {"\"Name\"=REG_DWORD:4294967296",
         "a number value takes one DATA word: 0 to 4294967295, "
         "or 0x and up to 8 hexadecimal digits"},
        {"\"Name\"=REG_BINARY:abc", "binary data is hexadecimal digits, two a byte"},
        {"\"Name\"=hex(x):00", "hex(N): takes a type number and hexadecimal digits, two a byte"},
        {"\"Name\"=hex(99999999999):00",
         "hex(N): takes a type number and hexadecimal digits, two a byte"},
    };
    for (const Case& c : cases) {
        std::string name;
        std::string bytes;
        std::string why;
        DWORD type = 0;
        // Each malformed line must be refused with exactly its message.
        EXPECT_FALSE(ParseValueLine(c.line, name, type, bytes, why)) << c.line;
        EXPECT_EQ(why, c.why) << c.line;
    }
}

TEST(RegValueText, SetWordsBecomeTheStoredBytes) {
    // The one message shared by every refused REG_DWORD case.
    const std::string number =
        "a number value takes one DATA word: 0 to 4294967295, or 0x and up to 8 hexadecimal "
        "digits";
    struct Case {
        DWORD type;
        std::vector<std::string> words;
        std::string bytes;  // what is stored; unused for a refusal
        std::string why;    // empty when the words are taken
    } cases[] = {
        {REG_SZ, {"a b"}, Bytes("a b\0"), ""},
        {REG_EXPAND_SZ, {""}, Bytes("\0"), ""},
        {REG_MULTI_SZ, {"a", "b"}, Bytes("a\0b\0\0"), ""},
        {REG_MULTI_SZ, {}, Bytes("\0"), ""},
        {REG_DWORD, {"10"}, Dword(10), ""},
        {REG_DWORD, {"0xFFFFFFFF"}, Dword(0xFFFFFFFFu), ""},
        {REG_BINARY, {"01", "AB"}, Bytes("\x01\xab"), ""},
        {REG_SZ, {"a", "b"}, "", "a text value takes one DATA word (quote a text with blanks)"},
        {REG_SZ, {}, "", "a text value takes one DATA word (quote a text with blanks)"},
        {REG_MULTI_SZ, {"a", ""}, "", "a list cannot hold an empty text"},
        {REG_DWORD, {"-1"}, "", number},
        {REG_DWORD, {"0x"}, "", number},
        {REG_DWORD, {"1", "2"}, "", number},
        {REG_DWORD, {"0x100000000"}, "", number},
        {REG_DWORD, {"4294967296"}, "", number},
        {REG_BINARY, {"0g"}, "", "binary data is hexadecimal digits, two a byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.empty() ? std::string("(none)") : c.words[0]);
        std::string bytes;
        std::string why;
        // The call must succeed exactly when no message is expected, and `why` must stay empty on
        // success.
        EXPECT_EQ(DataFromWords(c.type, c.words, bytes, why), c.why.empty()) << why;
        EXPECT_EQ(why, c.why);
        // Bytes are compared only for accepted words; a refusal leaves them unchecked.
        if (c.why.empty()) {
            EXPECT_EQ(bytes, c.bytes);
        }
    }
}

TEST(RegValueText, ReadingFormsPrintTheDataBare) {
    // The stored NUL is dropped and a line feed is added.
    EXPECT_EQ(DataForReading(REG_SZ, Bytes("a b\0")), "a b\n");
    // A text without its NUL still prints as text.
    EXPECT_EQ(DataForReading(REG_EXPAND_SZ, "no nul"), "no nul\n");
    EXPECT_EQ(DataForReading(REG_MULTI_SZ, Bytes("a\0b\0\0")), "a\nb\n");
    // The empty list prints an empty text, since the loop adds a line feed only after each text.
    EXPECT_EQ(DataForReading(REG_MULTI_SZ, Bytes("\0")), "");
    EXPECT_EQ(DataForReading(REG_DWORD, Dword(300)), "300\n");
    EXPECT_EQ(DataForReading(REG_BINARY, Bytes("\x00\xff")), "00ff\n");
    // Two bytes are not a number's four, so they print in hexadecimal.
    EXPECT_EQ(DataForReading(REG_DWORD, "ab"), "6162\n");
}

}  // namespace
