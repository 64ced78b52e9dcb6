// ASCII character classes and case, the same whatever the process's locale.
#pragma once

namespace platform {

// The white space of the "C" locale: space, tab, line feed, vertical tab,
// form feed and carriage return. A byte above 127 is never space, as it may
// be under another locale's isspace.
constexpr bool IsAsciiSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr bool IsAsciiDigit(int c) { return c >= '0' && c <= '9'; }

constexpr bool IsAsciiLetter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A letter or a digit of ASCII; a byte above 127 never is, as it may be
// under another locale's isalnum.
constexpr bool IsAsciiAlnum(int c) { return IsAsciiLetter(c) || IsAsciiDigit(c); }

// The lower-case letter of an upper-case ASCII letter; any other byte as it is.
constexpr char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The upper-case letter of a lower-case ASCII letter; any other byte as it is
// (an 'i' stays an 'I' in a Turkish locale too).
constexpr char AsciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace platform
