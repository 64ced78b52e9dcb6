// The installation tree that `cmake --install` lays out: what it holds, and
// that its programs and libraries run from there alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/support/ChildProcesses.h"
#include "testing/support/TempDir.h"

namespace {

using tavro::testing::ChildGuard;
using tavro::testing::ChildResult;
using tavro::testing::RunChild;
using tavro::testing::RunChildStreams;
using tavro::testing::TempDir;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr int kBoundMs = 120000;

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Nothing installed may lean on a library path of the caller's.
        unsetenv("LD_LIBRARY_PATH");
        const ChildResult install = RunChild(
            {CMAKE_COMMAND, "--install", TAVRO_BUILD_DIR, "--prefix", Home()}, {}, kBoundMs);
        ASSERT_EQ(install.exitStatus, 0) << install.output;
    }

    std::string Home() const { return (prefix_.Path() / "vantrix").string(); }

    ChildGuard guard_;
    TempDir prefix_{"install"};
};

TEST_F(InstallTest, TreeHoldsTheDeliverablesAndNothingPointsIntoTheBuild) {
    const std::vector<std::string> files = {
        "bin/TavroService",
        "bin/nodewalk",
        "bin/jexnode",
        "bin/tavrostat",
        "bin/keyprobe",
        "bin/NorbaNew",
        "bin/tavroctl",
        "common/share/libHostsys.so",
        "common/share/libJEXLinkAPI.so",
        "common/share/libtavroplatform.so",
    };
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const fs::path path = fs::path(Home()) / file;
        ASSERT_TRUE(fs::is_regular_file(path));
        // Every library it needs is found, and none of them in the build tree.
        const ChildResult ldd = RunChild({"/usr/bin/ldd", path.string()}, {}, kBoundMs);
        EXPECT_EQ(ldd.exitStatus, 0) << ldd.output;
        EXPECT_THAT(ldd.output, ::testing::Not(HasSubstr("not found")));
        EXPECT_THAT(ldd.output, ::testing::Not(HasSubstr(TAVRO_BUILD_DIR)));
    }
}

// The folders the service, the director and the operator write into are
// there, so that the service installs and starts in a fresh tree; the
// private settings' folder is its owner's alone.
TEST_F(InstallTest, TreeHoldsTheFoldersItsProgramsWriteInto) {
    for (const char* folder : {"specific/tavro/data", "specific/tavro/logs",
                               "specific/tavro/config", "specific/norba/logs", "common/jars"}) {
        EXPECT_TRUE(fs::is_directory(fs::path(Home()) / folder)) << folder;
    }
    EXPECT_EQ(fs::status(fs::path(Home()) / "specific/tavro/data").permissions(),
              fs::perms::owner_all);
}

// Each program, run from the tree as a user would: what it says, on which
// stream, and its exit status. An empty text means the stream stays empty;
// otherwise the stream begins with it.
TEST_F(InstallTest, EveryProgramSaysWhatItWantsOnTheRightStream) {
    struct Case {
        std::vector<std::string> command;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        // The service object's closing line always ends on standard error.
        {{"TavroService", "-version"},
         0,
         "Revisions for TavroService\n",
         "TavroService.~TavroSevice Output log ended at:"},
        {{"TavroService", "--help"},
         0,
         "usage: TavroService ",
         "TavroService.~TavroSevice Output log ended at:"},
        {{"TavroService", "-bogus"}, 1, "", "TavroService: unknown switch -bogus\nusage: "},
        {{"nodewalk", "-x"}, 0, "usage:nodewalk [{-f <file name> {-o <offset>}} {-i} | -s", ""},
        {{"nodewalk"}, 1, "unsupported operating system\n", ""},
        {{"nodewalk", "-f", "/nonexistent"}, 1, "fstat failed\n", ""},
        {{"jexnode"}, 10, "", ""},
        {{"tavrostat"}, 99, "The VANTRIX_HOME environment variable is not set.\n", ""},
        {{"keyprobe", "-x"}, 0, "usage: keyprobe class keyname valueName\n", ""},
        {{"NorbaNew", "--help"}, 2, "", "usage: NorbaNew [--port N] "},
        {{"tavroctl"}, 2, "", "tavroctl: no command\nusage: tavroctl "},
        {{"tavroctl", "--help"}, 0, "usage: tavroctl ", ""},
        {{"NorbaNew", "--answers", "/nonexistent"},
         2,
         "",
         "NorbaNew: /nonexistent: No such file or directory\n"},
    };
    unsetenv("VANTRIX_HOME");
    for (const Case& c : cases) {
        std::vector<std::string> command = c.command;
        SCOPED_TRACE(command.size() > 1 ? command[0] + " " + command[1] : command[0]);
        command[0] = Home() + "/bin/" + command[0];
        const tavro::testing::ChildStreams run = RunChildStreams(command, {}, kBoundMs);
        EXPECT_EQ(run.exitStatus, c.status) << run.out << run.err;
        for (const auto& [text, expected] : {std::pair{run.out, c.out}, {run.err, c.err}}) {
            if (expected.empty())
                EXPECT_EQ(text, "");
            else
                EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
        }
    }
}

// A program whose output reader has gone ends as it would have, never by
// the broken pipe's signal: its failed writes are errors it handles.
TEST_F(InstallTest, NoProgramDiesOfABrokenPipe) {
    const std::vector<std::vector<std::string>> commands = {
        {"TavroService", "-version"},
        {"TavroService", "--help"},
        {"TavroService", "-bogus"},
        {"nodewalk", "-x"},
        {"nodewalk"},
        {"jexnode"},
        {"tavrostat"},
        {"keyprobe", "-x"},
        {"keyprobe"},
        {"NorbaNew", "--help"},
        {"tavroctl", "--help"},
        {"tavroctl"},
        {"NorbaNew", "--answers", "/nonexistent"}};
    for (std::vector<std::string> command : commands) {
        SCOPED_TRACE(command.size() > 1 ? command[0] + " " + command[1] : command[0]);
        command[0] = Home() + "/bin/" + command[0];
        const int status = tavro::testing::RunChildWithoutReader(command, kBoundMs);
        EXPECT_TRUE(WIFEXITED(status)) << "wait status " << status;
    }
}

// `TavroService -?` pages through the tree's help text, which tells of
// every switch the usage names, in lines the pager shows whole.
TEST_F(InstallTest, HelpSwitchPagesTheInstalledHelpText) {
    const fs::path file = fs::path(Home()) / "common/share/DSHelp.txt";
    ASSERT_TRUE(fs::is_regular_file(file));
    const std::string text = tavro::testing::ReadFile(file);
    const std::string program = Home() + "/bin/TavroService";
    // One line of input a page, and more than the text has pages.
    const tavro::testing::ChildStreams paged =
        RunChildStreams({program, "-?"}, std::string(10, '\n'), kBoundMs);
    EXPECT_EQ(paged.exitStatus, 0) << paged.err;
    std::string shown = paged.out;
    for (size_t at; (at = shown.find("more>>")) != std::string::npos;) shown.erase(at, 6);
    EXPECT_EQ(shown, text);
    EXPECT_THAT(paged.out, HasSubstr("more>>"));

    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 127u) << line;
    // The usage, wherever it is printed.
    const tavro::testing::ChildStreams help = RunChildStreams({program, "--help"}, {}, kBoundMs);
    const std::string usage = help.out + help.err;
    const std::regex switchWord("(^|[ [|(])(-[A-Za-z?]+)");
    size_t named = 0;
    for (auto it = std::sregex_iterator(usage.begin(), usage.end(), switchWord);
         it != std::sregex_iterator(); ++it, ++named) {
        const std::string word = (*it)[2];
        const std::regex told("(^|[^-A-Za-z])" +
                              std::regex_replace(word, std::regex("\\?"), "\\?") + "($|[^A-Za-z])");
        EXPECT_TRUE(std::regex_search(text, told)) << word << " is not told of";
    }
    EXPECT_GT(named, 5u) << usage;
}

TEST_F(InstallTest, JavaLoadsBothLibrariesWithOnlyItsLibraryPath) {
#if defined(TAVRO_SANITIZE_ADDRESS)
    GTEST_SKIP() << "a plain Java VM cannot load libraries built with the address sanitizer";
#else
    const ChildResult run = RunChild(
        {TAVRO_JAVA, "-Djava.library.path=" + Home() + "/common/share", "-cp", TAVRO_DIRECTOR_JAR,
         "com.pelmar.vantrix.tavro.core.LibraryProbe", "JEXLinkAPI", "Hostsys"},
        {}, kBoundMs);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_EQ(run.output, "loaded JEXLinkAPI\nloaded Hostsys\n");
#endif
}

}  // namespace
