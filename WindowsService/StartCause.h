// StartCause: why a start of the service failed, from what the start left in its files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/base/Files.h"

// What a start of the service leaves behind that tells why it failed: the
// last error line the service logged since the start began, and the last
// lines of each of the director's output files that the start wrote. Made
// before the start, which notes where each file stands; asked after it.
// Reads at most the last kTailBytes of each file; control bytes of the
// lines are shown as '?', so that nothing in them drives a terminal.
class StartCause {
public:
    // `serviceLog`, then the director's output files.
    StartCause(std::string serviceLog, std::vector<std::string> directorFiles);

    // "the service logged: LINE" for the service log's last error line
    // since the start, then "NAME: LINE" for each of the last kTailLines
    // lines of each director file the start wrote (NAME without its
    // folder); empty when the start left nothing.
    std::vector<std::string> Lines() const;

    static constexpr size_t kTailLines = 5;
    static constexpr size_t kTailBytes = 16384;
    static constexpr size_t kLineBytes = 300;

private:
    struct Mark {
        std::string path;
        std::optional<platform::FileStatus> before;
    };
    Mark log_;
    std::vector<Mark> files_;
};
