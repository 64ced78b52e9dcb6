// Trace and test switches: an environment variable whose letters each switch bits on or off.
#pragma once

#include <span>

// One letter of a switch and the bits it stands for. A letter matches in
// either case; a sign such as '*' matches itself.
struct JexTraceLetter {
    char letter;  // lower case
    int bits;
    bool off = false;  // the letter switches its bits off instead of on
};

// How the letters of a value are read.
enum class JexTraceSigns {
    kNone,       // '+' and '-' are letters like the others
    kPlusMinus,  // '-' reverses the letters after it, '+' sets them right again
};

// The bits a switch's value stands for, its letters taken from left to
// right (a later letter overrides an earlier one). Null or empty gives 0;
// a letter the table does not hold is passed over.
int JexTraceBits(const char* value, std::span<const JexTraceLetter> letters,
                 JexTraceSigns signs = JexTraceSigns::kNone);

// JexTraceBits of the environment variable's value, read at the call.
int JexReadTraceSwitch(const char* variable, std::span<const JexTraceLetter> letters,
                       JexTraceSigns signs = JexTraceSigns::kNone);
