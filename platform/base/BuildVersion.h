// The release a program belongs to and the commit its build was made from, as `--version` says
// them.
#pragma once

namespace platform {

// The project's version ("1.1.0").
const char* ProjectVersion();

// The commit the build was made from: its short hash, with "+changes" when
// the build's sources differed from it, or "unknown".
const char* BuildCommit();

// Prints the answer of `PROGRAM --version` on standard output (through C's
// stdio, which C++'s streams share): "PROGRAM (Tavro) 1.1.0, commit
// 17727cbe12ab" and a line feed. Whether it reached its file is told by
// flushing, as for every answer.
void PrintVersion(const char* program);

}  // namespace platform
