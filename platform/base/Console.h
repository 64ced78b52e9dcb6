// The console of a program run by a person: input typed without echo, and an answer on standard
// output that must reach it.
#pragma once

#include <termios.h>

namespace platform {

// Turns off echo and line editing of standard input, where it is a
// terminal, for the life of the object (a password typed is not shown, and
// each key reaches the reader at once); elsewhere it does nothing.
class QuietConsoleInput {
public:
    QuietConsoleInput();
    QuietConsoleInput(const QuietConsoleInput&) = delete;
    QuietConsoleInput& operator=(const QuietConsoleInput&) = delete;
    ~QuietConsoleInput();

private:
    termios saved_{};
    bool active_ = false;
};

// Flushes standard output, the C++ stream and the C one beneath it, and
// tells whether everything written to it has reached its file (not so on a
// full device, or a pipe whose reader has gone).
bool StandardOutputWritten();

// The exit status of a program whose answer is what it wrote on standard
// output: `status` as it stands, unless it is 0 and the answer could not be
// written whole; then "<program>: standard output cannot be written" on
// standard error, and 1.
int StatusAfterAnswer(const char* program, int status);

}  // namespace platform
