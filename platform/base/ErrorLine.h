// WriteErrorLine: a line on standard error that never waits for whoever reads the stream.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// Writes `line` and a line feed to standard error at once, or not at all:
// where the stream cannot take the whole line without waiting (a pipe or a
// socket nobody reads, a terminal held by its owner or whose reader stopped
// reading), the line is dropped and counted, and the next line that is
// written is preceded by one that says how many were dropped. A line longer
// than one atomic pipe write (PIPE_BUF, with the count's line) is cut to
// fit. Lines of several threads never interleave. A stream socket or a
// terminal that takes part of a line is given the rest before any later
// line, which is dropped until it has been. For a line written for each
// piece of work a program does (a connection accepted), so that a stalled
// reader of its standard error never stalls the work. True when the line
// was written (or its rest is kept to go first).
bool WriteErrorLine(std::string_view line);

// Lines WriteErrorLine has dropped in this process, all told.
uint64_t ErrorLinesDropped();

}  // namespace platform
