// UTF-16 text, a Java string's above all, as real UTF-8, and native text as UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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

// The UTF-16 form of the native text `text`, read as UTF-8: a four-byte
// character becomes its pair of surrogates (never "?" or the Java VM's
// modified UTF-8). A byte that does not begin a well-formed sequence (a
// stray continuation byte, a cut sequence, an overlong form, an encoded
// surrogate, beyond U+10FFFF) stands for its Latin-1 character, so that no
// byte is lost. True when every byte was UTF-8.
bool Utf8ToUtf16(std::string_view text, std::vector<std::uint16_t>& out);

// A Java string of the native text `text` (null: an empty one), made from
// its Utf8ToUtf16 form: every text this system hands the Java VM takes
// this way. `Env` is JNIEnv; null when the VM cannot make the string
// (an exception is then pending).
template <typename Env>
auto NewJavaString(Env* env, const char* text) {
    std::vector<std::uint16_t> units;
    Utf8ToUtf16(text ? text : "", units);
    return env->NewString(units.data(), static_cast<int>(units.size()));
}

}  // namespace platform
