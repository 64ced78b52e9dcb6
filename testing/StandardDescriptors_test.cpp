// The programs of the system started with a standard descriptor closed: the first file they open
// never takes what they print, and an answer that cannot reach standard output is a failure.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/PlatformState.h"
#include "testing/support/ChildProcesses.h"
#include "testing/support/KernelTestSupport.h"

namespace {

namespace fs = std::filesystem;
using tavro::testing::ChildStreams;
using tavro::testing::RunChildStreams;
using ::testing::HasSubstr;

constexpr int kRunMs = 60000;

// Closes descriptor 1 in the child before the program starts (what a
// shell's `exec 1>&-` leaves), and descriptor 0 too when `input` is false.
std::function<bool()> Closing(bool input) {
    return [input] {
        close(STDOUT_FILENO);
        if (!input) close(STDIN_FILENO);
        return true;
    };
}

// Whether a file of the platform state holds `text`.
bool StateHolds(const std::string& text) {
    for (const auto& entry : fs::recursive_directory_iterator(platform::StateDir())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        if (bytes.find(text) != std::string::npos) return true;
    }
    return false;
}

struct Answering {
    const char* what;
    std::vector<std::string> argv;
    // What the answer begins with, which no file may have taken.
    const char* answer;
};

// Each program answers on standard output; with it closed, the answer is
// lost and the program says so with status 1, whether standard input is
// closed too or not, and nothing it printed lands in a file it opened.
TEST(StandardDescriptors, AnswerToAClosedStandardOutputFails) {
    tavro::testing::FreshState state;
    ASSERT_EQ(RunChildStreams({TAVROCTL, "set", "HKLM\\SOFTWARE\\Probe", "Word", "REG_SZ",
                               "answer-of-the-probe"})
                  .exitStatus,
              0);
    const std::vector<Answering> programs = {
        {"TavroService's revisions", {TAVRO_SERVICE, "-version"}, "Revisions for TavroService"},
        {"a registry value",
         {TAVROCTL, "get", "HKLM\\SOFTWARE\\Probe", "Word"},
         "answer-of-the-probe"},
        {"nodewalk's usage", {NODEWALK, "--help"}, "usage:nodewalk"},
    };
    for (const Answering& program : programs) {
        for (bool input : {true, false}) {
            SCOPED_TRACE(std::string(program.what) + (input ? "" : ", standard input closed too"));
            const ChildStreams run = RunChildStreams(program.argv, {}, kRunMs, Closing(input));
            EXPECT_EQ(run.exitStatus, 1) << run.err;
            EXPECT_THAT(run.err, HasSubstr("standard output cannot be written"));
            EXPECT_FALSE(StateHolds(std::string(program.answer) + "\n"));
        }
    }
    // The registry the program opened with its standard output closed is
    // whole.
    const ChildStreams read =
        RunChildStreams({TAVROCTL, "get", "HKLM\\SOFTWARE\\Probe", "Word"}, {}, kRunMs);
    EXPECT_EQ(read.exitStatus, 0) << read.err;
    EXPECT_EQ(read.out, "answer-of-the-probe\n");
}

// A program that prints nothing does its work as usual with its three
// standard descriptors closed, and the files it opens are its own.
TEST(StandardDescriptors, CommandWithoutAnAnswerWorksWithAllThreeClosed) {
    tavro::testing::FreshState state;
    const ChildStreams set = RunChildStreams(
        {TAVROCTL, "set", "HKLM\\SOFTWARE\\Probe", "Count", "REG_DWORD", "7"}, {}, kRunMs, [] {
            for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) close(fd);
            return true;
        });
    EXPECT_EQ(set.exitStatus, 0);
    const ChildStreams read =
        RunChildStreams({TAVROCTL, "get", "HKLM\\SOFTWARE\\Probe", "Count"}, {}, kRunMs);
    EXPECT_EQ(read.exitStatus, 0) << read.err;
    EXPECT_EQ(read.out, "7\n");
}

}  // namespace
