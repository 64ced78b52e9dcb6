// Tests of what a failed start left behind: the service's last error line and the director's
// output.
#include "WindowsService/StartCause.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/support/TempDir.h"

namespace {

using tavro::testing::TempDir;
using tavro::testing::WriteFile;
using ::testing::ElementsAre;

void Append(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::app) << text;
}

class StartCauseTest : public ::testing::Test {
protected:
    TempDir dir_;
    std::filesystem::path log_ = dir_.Path() / "tavroService.log";
    std::filesystem::path out_ = dir_.Path() / "director_out.txt";
    std::filesystem::path err_ = dir_.Path() / "director_err.txt";

    std::filesystem::path output_ = dir_.Path() / "tavro_service.out";

    StartCause Mark() const {
        return StartCause(log_.string(), {out_.string(), err_.string()}, output_.string());
    }
};

TEST_F(StartCauseTest, StartThatWroteNothingLeavesNoLines) {
    EXPECT_TRUE(Mark().Lines().empty());
    WriteFile(log_, "Error - TavroService.Run: an earlier start\n");
    WriteFile(err_, "an earlier director\n");
    EXPECT_TRUE(Mark().Lines().empty());
}

// The last error line logged since the mark, whatever its spelling of the
// word; error lines from before it are not this start's.
TEST_F(StartCauseTest, LastErrorLineTheServiceLoggedSinceTheMark) {
    WriteFile(log_, "Error - TavroService.Run: an earlier start\n");
    const StartCause cause = Mark();
    Append(log_,
           "TavroService.Run\n"
           " ERROR TavroJVM::SynchWithJava failed: the director ended\n"
           "Error - TavroService.Run: the director did not start: the director ended\r\n"
           "NTServApp exiting\n");
    EXPECT_THAT(cause.Lines(),
                ElementsAre("the service logged: Error - TavroService.Run: the director did not "
                            "start: the director ended"));
}

// Each director file the start wrote gives its last lines, control bytes
// shown as '?'; a file it did not write gives none.
TEST_F(StartCauseTest, TailOfEachDirectorFileTheStartWrote) {
    WriteFile(out_, "an earlier director's output\n");
    WriteFile(err_, "kept\n");
    const StartCause cause = Mark();
    std::string lines;
    for (int i = 1; i <= 7; ++i) lines += "line " + std::to_string(i) + "\n";
    Append(err_, lines + "\x1b[2Jcleared\n");
    EXPECT_THAT(cause.Lines(), ElementsAre("director_err.txt: line 4", "director_err.txt: line 5",
                                           "director_err.txt: line 6", "director_err.txt: line 7",
                                           "director_err.txt: ?[2Jcleared"));

    WriteFile(out_, "Error: Could not find or load main class x\n");  // replaced
    EXPECT_THAT(cause.Lines().front(),
                "director_out.txt: Error: Could not find or load main class x");
}

// What the service wrote on its standard error since the mark: the lines
// it addresses to its user and its last error line (its log could not be
// written, so they say why the start failed).
TEST_F(StartCauseTest, WhatTheServiceWroteOnItsStandardErrorSinceTheMark) {
    WriteFile(output_, "TavroService: an earlier start\nError - an earlier failure\n");
    const StartCause cause = Mark();
    Append(output_,
           "TavroService: cannot open the service log /t/tavroService.log; diagnostics go to "
           "standard error\n"
           "TavroService.Run\n"
           "Error TavroJVM.StartBatch the director's output file /t/o cannot be opened: Read-only "
           "file system\n"
           "Error - TavroService.Run: the director did not start: the director's output file /t/o "
           "cannot be opened: Read-only file system\n"
           "NTServApp exiting\n");
    EXPECT_THAT(cause.Lines(),
                ElementsAre("the service wrote: TavroService: cannot open the service log "
                            "/t/tavroService.log; diagnostics go to standard error",
                            "the service wrote: Error - TavroService.Run: the director did not "
                            "start: the director's output file /t/o cannot be opened: Read-only "
                            "file system"));
}

TEST_F(StartCauseTest, LongLinesAndLargeFilesAreBounded) {
    const StartCause cause = Mark();
    WriteFile(err_, std::string(3 * StartCause::kTailBytes, 'x') + "\n" +
                        std::string(2 * StartCause::kLineBytes, 'y') + "\n");
    const std::vector<std::string> lines = cause.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "director_err.txt: " + std::string(StartCause::kLineBytes, 'y'));
}

}  // namespace
