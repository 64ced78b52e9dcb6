// UTF-16 text as real UTF-8.
#include "platform/base/Utf16.h"

namespace platform {

namespace {

bool IsHighSurrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void AppendUtf8(std::uint32_t code, std::string& out) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

Utf16Fault Utf16ToUtf8(const std::uint16_t* units, std::size_t count, std::string& out) {
    out.reserve(out.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t code = units[i];
        // A U+0000 stops the copy, leaving `out` with the text before it, because a C text would
        // end there.
        if (code == 0) return Utf16Fault::kNul;
        if (IsLowSurrogate(code)) return Utf16Fault::kLoneSurrogate;
        if (IsHighSurrogate(code)) {
            // A high surrogate needs a low one right after it; at the end of the units it counts
            // as lone too.
            if (i + 1 == count || !IsLowSurrogate(units[i + 1])) return Utf16Fault::kLoneSurrogate;
            // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        AppendUtf8(code, out);
    }
    return Utf16Fault::kNone;
}

bool Utf8ToUtf16(std::string_view text, std::vector<std::uint16_t>& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    auto continuation = [&](const unsigned char* at) { return at < end && (*at & 0xC0) == 0x80; };
    bool wellFormed = true;
    out.reserve(out.size() + text.size());
    while (p < end) {
        const unsigned char lead = *p;
        // C0 and C1 could only begin overlong forms, and F5 and above would pass U+10FFFF, so
        // these leads, ASCII and stray continuation bytes all get 0 here.
        const int extra = lead >= 0xC2 && lead <= 0xDF   ? 1
                          : lead >= 0xE0 && lead <= 0xEF ? 2
                          : lead >= 0xF0 && lead <= 0xF4 ? 3
                                                         : 0;
        std::uint32_t code = extra == 1 ? lead & 0x1Fu : extra == 2 ? lead & 0x0Fu : lead & 0x07u;
        bool valid = extra > 0;
        for (int i = 1; valid && i <= extra; ++i) {
            valid = continuation(p + i);
            if (valid) code = (code << 6) | (p[i] & 0x3Fu);
        }
        // This rejects three-byte overlong forms and encoded surrogates (ED A0..), and four-byte
        // forms below U+10000 or above U+10FFFF.
        valid = valid &&
                !(extra == 2 && (code < 0x800 || IsHighSurrogate(code) || IsLowSurrogate(code))) &&
                !(extra == 3 && (code < 0x10000 || code > 0x10FFFF));
        // The byte becomes one unit of the same value, its Latin-1 character, and only one byte is
        // consumed, so the bytes after a bad lead are tried again as leads; ASCII leaves
        // `wellFormed` as it was.
        if (lead < 0x80 || !valid) {
            wellFormed = wellFormed && lead < 0x80;
            out.push_back(lead);
            ++p;
            continue;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            // Example: U+1F600 less 0x10000 is 0xF600, which splits into D800 + 0x3D = D83D and
            // DC00 + 0x200 = DE00.
            out.push_back(static_cast<std::uint16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<std::uint16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<std::uint16_t>(code));
        }
        p += extra + 1;
    }
    return wellFormed;
}

}  // namespace platform
