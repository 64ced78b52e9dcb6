// StartCause: why a start of the service failed, from what the start left in its files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/base/Files.h"

// What a start of the service leaves behind that tells why it failed: the
// last error line the service logged since the start began, the last
// lines of each of the director's output files that the start wrote, and
// what the service wrote on its standard error (where its diagnostics go
// when its log cannot be written, as on a read-only tree). Made before the
// start, which notes where each file stands; asked after it.
// Reads at most the last kTailBytes of each file; control bytes of the
// lines are shown as '?', so that nothing in them drives a terminal.
class StartCause {
public:
    // `serviceLog`, the director's output files, and the file the service
    // manager gives the service as its standard error (empty: none).
    StartCause(std::string serviceLog, std::vector<std::string> directorFiles,
               std::string serviceOutput = {});

    // "the service logged: LINE" for the service log's last error line
    // since the start, then "NAME: LINE" for each of the last kTailLines
    // lines of each director file the start wrote (NAME without its
    // folder), then "the service wrote: LINE" for each line the service
    // addressed to its user ("TavroService: ...") and its last error line
    // on its standard error since the start; empty when the start left
    // nothing.
    std::vector<std::string> Lines() const;

    static constexpr size_t kTailLines = 5;
    static constexpr size_t kTailBytes = 16384;
    static constexpr size_t kLineBytes = 300;

private:
    struct Mark {
        std::string path;
        std::optional<platform::FileStatus> before;
    };
    // The lines of an appended file since its mark (the whole file when it
    // was replaced since).
    static std::vector<std::string> LinesSince(const Mark& mark);

    Mark log_;
    std::vector<Mark> files_;
    Mark output_;
};
