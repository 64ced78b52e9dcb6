// UTF-16 text, a Java string's above all, as real UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Why a UTF-16 text has no UTF-8 form that a C text can carry.
enum class Utf16Fault {
    kNone,
    kNul,            // a U+0000, which would end the C text early
    kLoneSurrogate,  // half of a surrogate pair without its other half
};

// Appends the UTF-8 form of `count` UTF-16 code units to `out`: a pair of
// surrogates becomes its one four-byte character (U+1F600 is F0 9F 98 80),
// never the two three-byte halves of the Java VM's modified UTF-8. Stops at
// the first fault and says which; `out` then holds the text before it.
Utf16Fault Utf16ToUtf8(const std::uint16_t* units, std::size_t count, std::string& out);

// The characters of a Java string as UTF-8 in `out` (empty for a null
// string). `Env` is JNIEnv and `String` jstring; a template, so that this
// layer needs no Java headers. The characters are copied out with
// GetStringRegion, which leaves no exception on a live string.
template <typename Env, typename String>
Utf16Fault JavaStringToUtf8(Env* env, String string, std::string& out) {
    out.clear();
    if (!string) return Utf16Fault::kNone;
    const auto length = env->GetStringLength(string);
    if (length <= 0) return Utf16Fault::kNone;
    std::vector<std::uint16_t> units(static_cast<std::size_t>(length));
    env->GetStringRegion(string, 0, length, units.data());
    return Utf16ToUtf8(units.data(), units.size(), out);
}

}  // namespace platform
