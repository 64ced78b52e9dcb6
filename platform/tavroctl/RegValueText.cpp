// RegValueText: registry keys and values as the operator's text gives them.
#include "platform/tavroctl/RegValueText.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/base/Posix.h"

namespace tavroctl {

namespace {

// One root key as the operator may name it: its long and short names, the handle the registry
// calls take, and how many levels its own key lies below a root of the store.
struct Root {
    const char* name;
    const char* shortName;
    HKEY key;
    size_t depth;  // of its own key: HKLM\SYSTEM\CurrentControlSet\Hardware Profiles\Current
};

// ParseKeyName searches these in order and compares each name without regard to letter case. The
// depth of 4 for HKEY_CURRENT_CONFIG counts the four names of the path in the field's comment, so
// ParseKeyLine starts its level count there.
const Root kRoots[] = {
    {"HKEY_LOCAL_MACHINE", "HKLM", HKEY_LOCAL_MACHINE, 0},
    {"HKEY_CURRENT_USER", "HKCU", HKEY_CURRENT_USER, 0},
    {"HKEY_CLASSES_ROOT", "HKCR", HKEY_CLASSES_ROOT, 0},
    {"HKEY_USERS", "HKU", HKEY_USERS, 0},
    {"HKEY_CURRENT_CONFIG", "HKCC", HKEY_CURRENT_CONFIG, 4},
};

struct TypeName {
    const char* name;
    DWORD type;
};

// The five types the operator writes by name. TypeFromName reads these names and NameOfType writes
// them; ValueLine writes any other type number in the hex(N) form.
const TypeName kTypes[] = {
    {"REG_SZ", REG_SZ},       {"REG_EXPAND_SZ", REG_EXPAND_SZ}, {"REG_MULTI_SZ", REG_MULTI_SZ},
    {"REG_DWORD", REG_DWORD}, {"REG_BINARY", REG_BINARY},
};

// Gives null for a type outside kTypes. ValueLine appends the result only on its branches for the
// table's own types, so that null is never appended.
const char* NameOfType(DWORD type) {
    for (const TypeName& t : kTypes) {
        if (t.type == type) return t.name;
    }
    return nullptr;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Two lowercase digits a byte, high half first: the byte 0xab gives "ab". Empty bytes give an
// empty text.
std::string Hex(const std::string& bytes) {
    std::string text;
    for (unsigned char byte : bytes) {
        text += kHexDigits[byte >> 4];
        text += kHexDigits[byte & 15];
    }
    return text;
}

// Gives -1 for a character that is not a hexadecimal digit. Both letter cases are taken, so a line
// may carry "AB" as well as the "ab" that Hex writes.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hexadecimal digits, two a byte; false for anything else.
bool FromHex(std::string_view text, std::string& bytes) {
    // An odd count is refused before any byte is read, so text[i + 1] in the loop is always in
    // range.
    if (text.size() % 2) return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = HexValue(text[i]);
        int low = HexValue(text[i + 1]);
        if (high < 0 || low < 0) return false;
        // For example, "1f" gives 1 * 16 + 15 = 31.
        bytes += static_cast<char>(high * 16 + low);
    }
    return true;
}

// Bytes 0x80 and above are not control bytes, so multibyte text passes as it stands.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Writes exactly the escapes Unquote reads back. A backslash and a double quote are escaped, a
// line feed, carriage return and tab become their letters, and any other control byte becomes \x
// and two digits: the byte 0x01 becomes \x01.
std::string Quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (IsControl(c)) {
                    out += "\\x";
                    out += kHexDigits[c >> 4];
                    out += kHexDigits[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Reads a quoted text at `at`, leaving `at` after its closing quote.
bool Unquote(std::string_view line, size_t& at, std::string& text, std::string& why) {
    // On success `at` ends just past the closing quote, so the caller can check what follows it.
    // `why` is set only on failure.
    if (at >= line.size() || line[at] != '"') {
        why = "a text in double quotes is expected";
        return false;
    }
    text.clear();
    for (++at; at < line.size(); ++at) {
        char c = line[at];
        if (c == '"') {
            ++at;
            return true;
        }
        if (c != '\\') {
            text += c;
            continue;
        }
        // A backslash that is the line's last byte leaves the loop and gets the missing-quote
        // message.
        if (++at >= line.size()) break;
        switch (line[at]) {
            case '\\': text += '\\'; break;
            case '"': text += '"'; break;
            case 'n': text += '\n'; break;
            case 'r': text += '\r'; break;
            case 't': text += '\t'; break;
            case 'x': {
                // Each digit's position is checked against the line's size before it is read, so
                // "\x4" at the end of a line fails here without reading past it.
                int high = at + 1 < line.size() ? HexValue(line[at + 1]) : -1;
                int low = at + 2 < line.size() ? HexValue(line[at + 2]) : -1;
                if (high < 0 || low < 0) {
                    why = "\\x needs two hexadecimal digits";
                    return false;
                }
                text += static_cast<char>(high * 16 + low);
                // Skips the two digits; the loop's own ++at then steps past the second one.
                at += 2;
                break;
            }
            default: why = std::string("unknown escape \\") + line[at]; return false;
        }
    }
    why = "a text without its closing double quote";
    return false;
}

// Whether `bytes` is one text and its NUL, and nothing else.
bool IsText(const std::string& bytes) {
    // The first NUL must be the last byte. "a\0" passes, while "a\0b\0" and "no nul" fail, and
    // ValueLine writes those in the hex(N) form.
    return !bytes.empty() && bytes.back() == '\0' && bytes.find('\0') == bytes.size() - 1;
}

// The texts of a list stored with a NUL after each and one more (a list
// without texts is one NUL); false for anything else.
bool SplitList(const std::string& bytes, std::vector<std::string>& texts) {
    texts.clear();
    // The empty list is tested first, because its single NUL would fail the two-NUL ending checked
    // next.
    if (bytes == std::string(1, '\0')) return true;
    if (bytes.size() < 2 || bytes.compare(bytes.size() - 2, 2, std::string(2, '\0')) != 0)
        return false;
    size_t start = 0;
    // The loop stops before the final NUL, and each find succeeds because the bytes end in NULs.
    // For "a\0b\0\0": end 1 gives "a", start 2; end 3 gives "b", start 4, which is size - 1, so
    // the loop stops.
    while (start < bytes.size() - 1) {
        size_t end = bytes.find('\0', start);
        if (end == start) return false;  // an empty text would end the list there
        texts.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

// Does the reverse of SplitList: each text followed by its NUL, then one more NUL. No texts give
// the single NUL.
std::string JoinList(const std::vector<std::string>& texts) {
    std::string bytes;
    for (const std::string& text : texts) bytes += text + '\0';
    return bytes + '\0';
}

}  // namespace

// Splits at the first backslash; a text without one is all root, with an empty path. Beyond
// dropping one trailing backslash the path is not checked here; ParseKeyLine adds the checks an
// import needs.
bool ParseKeyName(std::string_view text, KeyName& key, std::string& why) {
    std::string_view root = text.substr(0, text.find('\\'));
    // For "HKCU\Software\", root is "HKCU" and path is "Software\", which the next line cuts to
    // "Software".
    std::string_view path = root.size() < text.size() ? text.substr(root.size() + 1) : "";
    if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
    for (const Root& r : kRoots) {
        if (platform::AsciiEqualNoCase(root, r.name) ||
            platform::AsciiEqualNoCase(root, r.shortName)) {
            key.root = r.key;
            key.rootName = r.name;
            key.path = std::string(path);
            key.rootDepth = r.depth;
            return true;
        }
    }
    // The message opens with the rejected root in double quotes; the tests match that opening.
    why = "\"" + std::string(root) +
          "\" is not a root key (HKEY_LOCAL_MACHINE or HKLM, HKEY_CURRENT_USER or HKCU, "
          "HKEY_CLASSES_ROOT or HKCR, HKEY_USERS or HKU, HKEY_CURRENT_CONFIG or HKCC)";
    return false;
}

// A quoted KEY must end exactly at its closing quote, while an unquoted one is taken as it stands.
bool ParseKeyArgument(std::string_view text, KeyName& key, std::string& why) {
    std::string unquoted;
    if (!text.empty() && text.front() == '"') {
        size_t at = 0;
        if (!Unquote(text, at, unquoted, why)) return false;
        if (at != text.size()) {
            why = "a quoted KEY ends with its closing double quote";
            return false;
        }
        // `text` now views `unquoted`, which lives until the function returns, so the view stays
        // valid through ParseKeyName.
        text = unquoted;
    }
    // The registry takes the path as a C string: a NUL would end it there
    // and name another key.
    if (text.find('\0') != std::string_view::npos) {
        why = "a key's name cannot hold a NUL";
        return false;
    }
    return ParseKeyName(text, key, why);
}

// Goes through ShownName so that a name holding a control byte is shown quoted, not printed raw.
std::string KeyName::Shown() const { return ShownName(Full()); }

bool ParseKeyLine(std::string_view line, KeyName& key, std::string& why) {
    // Needs at least two bytes so that the brackets at both ends are distinct.
    if (line.size() < 2 || line.front() != '[' || line.back() != ']') {
        why = "a key line ends with \"]\"";
        return false;
    }
    if (!ParseKeyName(line.substr(1, line.size() - 2), key, why)) return false;
    // The registry takes the path as a C string: a NUL would end it there
    // and name another key.
    if (key.path.find('\0') != std::string::npos) {
        why = "a key's name cannot hold a NUL";
        return false;
    }
    // A NUL is itself a control byte; checking it first gives it its own message.
    if (HasControlByte(key.path)) {
        why = "a key's name cannot hold a control byte";
        return false;
    }
    // The registry's own reading of a path: one trailing backslash is
    // dropped, and every name between two is a key.
    size_t depth = key.rootDepth;
    if (!key.path.empty()) {
        if (key.path.back() == '\\') key.path.pop_back();
        for (size_t start = 0;; ++depth) {
            // min turns npos into the path's size, so the last name ends at the end of the path.
            size_t end = std::min(key.path.find('\\', start), key.path.size());
            // An empty name comes from a leading backslash or two backslashes in a row.
            if (end == start) {
                why = "a key's path holds an empty name";
                return false;
            }
            if (end - start > kRegMaxKeyNameLength) {
                why = "a key's name is longer than " + std::to_string(kRegMaxKeyNameLength) +
                      " bytes";
                return false;
            }
            if (end == key.path.size()) break;
            start = end + 1;
        }
        // Counts the last name, which leaves the loop by break before the loop's own ++depth.
        ++depth;
    }
    // The root alone, with an empty path, has just the root's own depth.
    if (depth > kRegMaxKeyDepth) {
        why = "a key lies more than " + std::to_string(kRegMaxKeyDepth) + " levels below its root";
        return false;
    }
    return true;
}

bool HasControlByte(std::string_view text) {
    for (unsigned char c : text) {
        if (IsControl(c)) return true;
    }
    return false;
}

std::string QuotedText(std::string_view text) { return Quoted(text); }

// Quotes a name only when it holds a control byte, so ordinary names print as they stand.
std::string ShownName(std::string_view name) {
    return HasControlByte(name) ? Quoted(name) : std::string(name);
}

// Compares without regard to letter case, so "reg_sz" is taken. `type` is set to 0 when no name
// matches.
bool TypeFromName(std::string_view name, DWORD& type) {
    for (const TypeName& t : kTypes) {
        if (platform::AsciiEqualNoCase(name, t.name)) {
            type = t.type;
            return true;
        }
    }
    type = 0;
    return false;
}

bool DataFromWords(DWORD type, const std::vector<std::string>& words, std::string& bytes,
                   std::string& why) {
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            if (words.size() != 1) {
                why = "a text value takes one DATA word (quote a text with blanks)";
                return false;
            }
            if (words[0].find('\0') != std::string::npos) {
                why = "a text cannot hold a NUL";
                return false;
            }
            // Stored with one terminating NUL: "a b" becomes four bytes.
            bytes = words[0] + '\0';
            return true;
        case REG_MULTI_SZ:
            for (const std::string& word : words) {
                // An empty text's NUL would follow the previous text's NUL, and SplitList would
                // read the two as the end of the list.
                if (word.empty()) {
                    why = "a list cannot hold an empty text";
                    return false;
                }
                // A NUL would end the text there, and the list with it when
                // two meet.
                if (word.find('\0') != std::string::npos) {
                    why = "a list's text cannot hold a NUL";
                    return false;
                }
            }
            bytes = JoinList(words);
            return true;
        case REG_DWORD: {
            // More or fewer than one word gives an empty word, which the check below refuses with
            // the same message.
            const std::string word = words.size() == 1 ? words[0] : "";
            const bool hex =
                word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
            const std::string digits = hex ? word.substr(2) : word;
            uint64_t value = 0;
            // The length limits keep the value inside 64 bits: at most 9999999999 in decimal, or
            // 0xFFFFFFFF in hex. "4294967296" passes this check and is refused by the range test
            // below.
            bool ok = !digits.empty() && digits.size() <= (hex ? 8u : 10u);
            for (char c : digits) {
                int digit = hex ? HexValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
                if (digit < 0) ok = false;
                // A bad digit adds 0 so that the arithmetic still runs, but `ok` is already false.
                value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit < 0 ? 0 : digit);
            }
            if (!ok || value > 0xFFFFFFFFu) {
                why =
                    "a number value takes one DATA word: 0 to 4294967295, or 0x and up to 8 "
                    "hexadecimal digits";
                return false;
            }
            const auto number = static_cast<uint32_t>(value);
            // The four bytes are in host order; DataForReading and ValueLine copy them back the
            // same way with memcpy.
            bytes.assign(reinterpret_cast<const char*>(&number), sizeof number);
            return true;
        }
        case REG_BINARY: {
            std::string digits;
            // The words are joined before decoding, so {"01", "AB"} gives the two bytes 0x01 and
            // 0xab.
            for (const std::string& word : words) digits += word;
            if (!FromHex(digits, bytes)) {
                why = "binary data is hexadecimal digits, two a byte";
                return false;
            }
            return true;
        }
        default: why = "unknown type"; return false;
    }
}

std::string DataForReading(DWORD type, const std::string& bytes) {
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        std::string text = bytes;
        while (!text.empty() && text.back() == '\0') text.pop_back();
        return text + "\n";
    }
    std::vector<std::string> texts;
    // A list that SplitList refuses falls through to the hexadecimal form.
    if (type == REG_MULTI_SZ && SplitList(bytes, texts)) {
        std::string out;
        for (const std::string& text : texts) out += text + "\n";
        return out;
    }
    // Only exactly four bytes print as a number; the two bytes "ab" print as "6162".
    if (type == REG_DWORD && bytes.size() == sizeof(uint32_t)) {
        uint32_t number = 0;
        std::memcpy(&number, bytes.data(), sizeof number);
        return std::to_string(number) + "\n";
    }
    return Hex(bytes) + "\n";
}

// Each type's own form is used only when the bytes are exactly what parsing that form would store
// again; anything else becomes hex(N) with the type number in decimal.
std::string ValueLine(const std::string& name, DWORD type, const std::string& bytes) {
    std::string line = Quoted(name) + "=";
    std::vector<std::string> texts;
    const char* typeName = NameOfType(type);
    if ((type == REG_SZ || type == REG_EXPAND_SZ) && IsText(bytes))
        return line + typeName + ":" + Quoted(bytes.substr(0, bytes.size() - 1));
    if (type == REG_MULTI_SZ && SplitList(bytes, texts)) {
        line += std::string(typeName) + ":";
        // An empty list writes nothing after the colon; ParseValueLine reads that as no words, and
        // JoinList turns it back into the single NUL.
        for (size_t i = 0; i < texts.size(); ++i) line += (i ? "," : "") + Quoted(texts[i]);
        return line;
    }
    if (type == REG_DWORD && bytes.size() == sizeof(uint32_t)) {
        uint32_t number = 0;
        std::memcpy(&number, bytes.data(), sizeof number);
        return line + typeName + ":" + std::to_string(number);
    }
    // Binary data of any length, empty included, has its own form.
    if (type == REG_BINARY) return line + typeName + ":" + Hex(bytes);
    // For example, type 11 with eight bytes gives hex(11): followed by sixteen digits.
    return line + "hex(" + std::to_string(type) + "):" + Hex(bytes);
}

bool ParseValueLine(std::string_view line, std::string& name, DWORD& type, std::string& bytes,
                    std::string& why) {
    size_t at = 0;
    // The order of checks decides which message a malformed line gets: name, then "=", then type,
    // then data.
    if (!Unquote(line, at, name, why)) return false;
    // The registry calls take the name as a C string: a NUL would cut it
    // short and name another value.
    if (name.find('\0') != std::string::npos) {
        why = "a value's name cannot hold a NUL";
        return false;
    }
    // Refused here rather than by the registry, so that an import refuses
    // it before it sets anything.
    if (name.size() > kRegMaxValueNameLength) {
        why = "a value's name is longer than " + std::to_string(kRegMaxValueNameLength) + " bytes";
        return false;
    }
    // Unquote left `at` just past the name's closing quote, so "=" must follow it directly.
    if (at >= line.size() || line[at] != '=') {
        why = "\"=\" is expected after the value's name";
        return false;
    }
    std::string_view rest = line.substr(at + 1);
    // Uses the first colon. No type name or hex(N) form holds a colon, so the data may hold
    // colons.
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) {
        why = "TYPE: is expected after \"=\"";
        return false;
    }
    const std::string_view typeText = rest.substr(0, colon);
    std::string_view data = rest.substr(colon + 1);
    // More than five characters ensures at least one character between the parentheses.
    if (typeText.size() > 5 && typeText.substr(0, 4) == "hex(" && typeText.back() == ')') {
        const std::string_view number = typeText.substr(4, typeText.size() - 5);
        uint64_t value = 0;
        // Up to ten digits keeps the value inside 64 bits. "hex(99999999999)" fails on its length,
        // and a ten-digit number above 0xFFFFFFFF fails on the range test below.
        bool digits = !number.empty() && number.size() <= 10;
        for (char c : number) {
            digits = digits && c >= '0' && c <= '9';
            if (digits) value = value * 10 + static_cast<uint64_t>(c - '0');
        }
        // The raw form takes bare hexadecimal digits, with no quotes. Any number is taken, so
        // hex(1) reads back as REG_SZ with its bytes unchanged.
        if (!digits || value > 0xFFFFFFFFu || !FromHex(data, bytes)) {
            why = "hex(N): takes a type number and hexadecimal digits, two a byte";
            return false;
        }
        type = static_cast<DWORD>(value);
        return true;
    }
    if (!TypeFromName(typeText, type)) {
        why = "unknown type \"" + std::string(typeText) + "\"";
        return false;
    }
    std::vector<std::string> words;
    // Text types read quoted texts one after another; other types pass the whole data as one word.
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        size_t i = 0;
        while (i < data.size()) {
            std::string text;
            if (!Unquote(data, i, text, why)) return false;
            words.push_back(text);
            // After each text there must be either the end of the data or, for a list only, a
            // comma with more data after it. A trailing comma or anything else is refused.
            if (i < data.size() && (type != REG_MULTI_SZ || data[i] != ',' || ++i == data.size())) {
                why = "unexpected text after the data";
                return false;
            }
        }
        // Empty data gives no words, which a list accepts as the empty list but a text refuses.
        if (type != REG_MULTI_SZ && words.size() != 1) {
            why = "a text value takes one text in double quotes";
            return false;
        }
    } else {
        words.emplace_back(data);
    }
    return DataFromWords(type, words, bytes, why);
}

}  // namespace tavroctl
