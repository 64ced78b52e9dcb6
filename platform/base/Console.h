// The console of a program run by a person: input typed without echo.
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

}  // namespace platform
