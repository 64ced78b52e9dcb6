// Trace and test switches: an environment variable whose letters each switch bits on or off.
#include "jexlink/core/JexTraceSwitch.h"

#include <cstdlib>

#include "platform/base/Ascii.h"

// Each row matching the letter applies in table order, and each letter overrides what earlier
// letters did to the same bits. For example, "1f" sets then clears the same bits, giving 0.
int JexTraceBits(const char* value, std::span<const JexTraceLetter> letters, JexTraceSigns signs) {
    int bits = 0;
    bool on = true;
    for (const char* c = value ? value : ""; *c; ++c) {
        if (signs == JexTraceSigns::kPlusMinus && (*c == '+' || *c == '-')) {
            on = *c == '+';
            continue;
        }
        const char letter = platform::AsciiLower(*c);
        for (const JexTraceLetter& row : letters) {
            if (row.letter != letter) continue;
            // A plain row sets its bits while on is true. An off row sets them only after a '-',
            // so "-f" with kPlusMinus switches its bits on.
            if (on != row.off)
                bits |= row.bits;
            else
                bits &= ~row.bits;
        }
    }
    return bits;
}

int JexReadTraceSwitch(const char* variable, std::span<const JexTraceLetter> letters,
                       JexTraceSigns signs) {
    // getenv gives null for an unset variable, which JexTraceBits reads as empty, giving 0.
    return JexTraceBits(std::getenv(variable), letters, signs);
}
