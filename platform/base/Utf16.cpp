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
        if (code == 0) return Utf16Fault::kNul;
        if (IsLowSurrogate(code)) return Utf16Fault::kLoneSurrogate;
        if (IsHighSurrogate(code)) {
            if (i + 1 == count || !IsLowSurrogate(units[i + 1])) return Utf16Fault::kLoneSurrogate;
            code = 0x10000 + ((code - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        AppendUtf8(code, out);
    }
    return Utf16Fault::kNone;
}

}  // namespace platform
