// ASCII character classes and case, the same whatever the process's locale.
#pragma once

namespace platform {

// The white space of the "C" locale: space, tab, line feed, vertical tab,
// form feed and carriage return. A byte above 127 is never space, as it may
// be under another locale's isspace.
constexpr bool IsAsciiSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr bool IsAsciiDigit(int c) { return c >= '0' && c <= '9'; }

// The lower-case letter of an upper-case ASCII letter; any other byte as it is.
constexpr char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace platform
