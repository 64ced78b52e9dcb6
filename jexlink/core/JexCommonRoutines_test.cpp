// Tests of the environment routines: local lists, default data, locations and commands.
//
// The routines read fixed settings of the process's registry (the global
// parameters before the product's): each case that writes them runs against
// a registry of its own, so that one case's "Local.Node" does not answer
// for another's when the cases share a process.
#include "jexlink/core/JexCommonRoutines.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "jexlink/core/JexUtilities.h"
#include "testing/support/ChildProcesses.h"
#include "testing/support/JexConfigTestSupport.h"
#include "testing/support/KernelTestSupport.h"
#include "testing/support/TempDir.h"

namespace {

using tavro::testing::WriteList;
using tavro::testing::WriteText;

// Fixture for the cases that write settings. The FreshState member is built before SetUp runs, so
// each case creates its settings keys inside its own registry.
class JexCommonRoutinesTest : public ::testing::Test {
protected:
    // Asserted before any case writes a setting, since a write into a key that cannot be opened
    // fails.
    void SetUp() override { ASSERT_TRUE(tavro::testing::CreateSettingsKeys()); }

    tavro::testing::FreshState state_;
};

// The computer's short name, used as the expected default node: field 1 of the platform text, cut
// at its first dot. For example, "box.lan" gives "box", and a name with no dot is kept whole.
std::string Host() {
    JexFieldedString platform(JexLibraryPlatform());
    const std::string name = platform.Field(1).Text();
    return name.substr(0, name.find('.'));
}

// A list setting reads as its elements joined by commas, up to the first empty one. So {"",
// "second"} gives "", and an element that already holds a comma passes through unchanged ("a,b"
// then "c" gives "a,b,c"). With nothing stored, the list is empty.
TEST_F(JexCommonRoutinesTest, LocalDomainListStopsAtTheFirstEmptyValue) {
    EXPECT_STREQ(local_domain_list().Text(), "");
    struct Case {
        std::vector<std::string> stored;
        const char* expected;
    } cases[] = {
        {{"ferrandia.com", "ferrandia.net"}, "ferrandia.com,ferrandia.net"},
        {{"", "second"}, ""},
        {{"one"}, "one"},
        {{"a,b", "c"}, "a,b,c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        ASSERT_TRUE(WriteList(JexConfig::kGlobalParameters, "Local.Domain", c.stored));
        EXPECT_STREQ(local_domain_list().Text(), c.expected);
        // The buffer starts as "stale", so the check shows the overload replaces its argument
        // rather than appending to it.
        JexString out("stale");
        EXPECT_STREQ(local_domain_list(out).Text(), c.expected);
        EXPECT_STREQ(out.Text(), c.expected);
    }
}

// The node list comes from the product key. With nothing stored, or with a list whose first
// element is empty, it falls back to the host's short name. A text value is a one-element list,
// and a list joins as "n1,n2".
TEST_F(JexCommonRoutinesTest, LocalNodeListStartsWithTheComputersName) {
    ASSERT_FALSE(Host().empty());
    EXPECT_EQ(std::string(local_node_list().Text()), Host());
    ASSERT_TRUE(WriteText(JexConfig::kProduct, "Local.Node", "gateway1"));
    EXPECT_STREQ(local_node_list().Text(), "gateway1");
    ASSERT_TRUE(WriteList(JexConfig::kProduct, "Local.Node", {"n1", "n2"}));
    JexString out;
    EXPECT_STREQ(local_node_list(out).Text(), "n1,n2");
    ASSERT_TRUE(WriteList(JexConfig::kProduct, "Local.Node", {"", "n2"}));
    EXPECT_EQ(std::string(local_node_list().Text()), Host());
}

// Each stored element is compared in full, ignoring letter case. Only one element at a time can
// match, so the joined text "ferrandia.com,lab" gives 0, and so do null and empty.
TEST_F(JexCommonRoutinesTest, CheckMyDomainIgnoresCase) {
    ASSERT_TRUE(WriteList(JexConfig::kGlobalParameters, "Local.Domain", {"Ferrandia.COM", "lab"}));
    struct Case {
        const char* domain;
        int expected;
    } cases[] = {
        {"ferrandia.com", 1}, {"FERRANDIA.com", 1},     {"LAB", 1}, {"ferrandia", 0}, {"", 0},
        {nullptr, 0},         {"ferrandia.com,lab", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(JexCheckMyDomain(c.domain), c.expected) << c.domain;
}

// Traced from the stored values: b[0] is user "@" first domain "/" host, b[2] is remote domain "/"
// remote node, and b[6] takes only the first domain, "home", never "other".
TEST_F(JexCommonRoutinesTest, DefaultDataFromTheFirstValues) {
    ASSERT_TRUE(WriteList(JexConfig::kGlobalParameters, "Local.Domain", {"home", "other"}));
    ASSERT_TRUE(WriteText(JexConfig::kGlobalParameters, "Local.Node", "n1"));
    ASSERT_TRUE(WriteText(JexConfig::kGlobalParameters, "Remote.Domain", "centre"));
    ASSERT_TRUE(WriteText(JexConfig::kGlobalParameters, "Remote.Node", "srq"));
    char b[8][256];
    ASSERT_EQ(JexGetDefaultData(b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], sizeof b[0]), 1);
    const std::string user = JexGetUserName().Text();
    EXPECT_EQ(std::string(b[0]), user + "@home/" + Host());
    EXPECT_STREQ(b[1], "n1");
    EXPECT_STREQ(b[2], "centre/srq");
    EXPECT_STREQ(b[3], "srq");
    EXPECT_EQ(std::string(b[4]), Host());
    EXPECT_EQ(std::string(b[5]), user);
    EXPECT_STREQ(b[6], "home");
    EXPECT_STREQ(b[7], "centre");
}

// Each buffer holds 8 bytes. "a-long-domain-name" has 18 characters, so it cannot fit, and its
// buffers are emptied rather than cut; "junk" is written first to show this. The call returns 0,
// yet "srq" (3 characters plus NUL) is still filled in.
TEST_F(JexCommonRoutinesTest, DefaultDataRefusesAValueThatDoesNotFit) {
    ASSERT_TRUE(WriteText(JexConfig::kGlobalParameters, "Remote.Domain", "a-long-domain-name"));
    ASSERT_TRUE(WriteText(JexConfig::kGlobalParameters, "Remote.Node", "srq"));
    char b[8][8];
    for (auto& buffer : b) std::strcpy(buffer, "junk");
    EXPECT_EQ(JexGetDefaultData(b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], sizeof b[0]), 0);
    EXPECT_STREQ(b[2], "");  // "a-long-domain-name/srq"
    EXPECT_STREQ(b[7], "");  // "a-long-domain-name"
    EXPECT_STREQ(b[3], "srq");
    // Null buffers are skipped. When the one buffer given fits its value, the result is 1.
    EXPECT_EQ(JexGetDefaultData(nullptr, nullptr, nullptr, b[3], nullptr, nullptr, nullptr, nullptr,
                                sizeof b[0]),
              1);
}

// With a 7-byte buffer, "abcde" plus a newline plus a NUL needs exactly 7, so the newline is
// added. A second call would need 8 bytes, so it returns 0 and the text is unchanged. A buffer
// with no NUL inside its size, or a null buffer, also gives 0.
TEST(JexCommonRoutines, FormatErrorMessageAppendsANewlineWhenItFits) {
    char buffer[7] = "abcde";
    EXPECT_EQ(JexFormatErrorMessage(buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "abcde\n");
    EXPECT_EQ(JexFormatErrorMessage(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "abcde\n");
    char unterminated[4] = {'w', 'x', 'y', 'z'};
    EXPECT_EQ(JexFormatErrorMessage(unterminated, sizeof unterminated), 0);
    EXPECT_EQ(JexFormatErrorMessage(nullptr, 10), 0);
}

// The variable is unset first so that the default location is checked regardless of the
// environment the tests were started from. Banner must print exactly the text JexVersionBanner
// returns.
TEST(JexCommonRoutines, LocationsAndPlatform) {
    unsetenv("JEX_EXECUTABLE_LOCATION");
    EXPECT_STREQ(JexGetExecutableLocation(), "/usr/bin/jex");
    setenv("JEX_EXECUTABLE_LOCATION", "/opt/jex/bin", 1);
    EXPECT_STREQ(JexGetExecutableLocation(), "/opt/jex/bin");
    EXPECT_NE(JexLegalPlatform(), 0);
    EXPECT_EQ(JexActivateImage(), 1);
    testing::internal::CaptureStdout();
    Banner("jexnode");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), JexVersionBanner("jexnode").Text());
}

// The composed line is always the command plus " &", and the file name never appears in it,
// whatever characters it holds. A null command counts as empty, giving " &". The line starts as
// "stale" to show it is replaced.
TEST(JexCommonRoutines, ComposedAsyncCommand) {
    struct Case {
        const char* command;
        const char* file;
        const char* expected;
    } cases[] = {
        {"ls", "", "ls &"},
        {"ls", nullptr, "ls &"},
        {"ls -l", "/tmp/out", "ls -l &"},
        {"ls", "my file; rm -rf x", "ls &"},
        {"", "", " &"},
        {nullptr, nullptr, " &"},
    };
    for (const Case& c : cases) {
        std::string line = "stale";
        ASSERT_TRUE(JexComposeAsyncCommand(c.command, c.file, line));
        EXPECT_EQ(line, c.expected);
    }
    std::string line;
    // A command of kMaxAsyncCommandLine - 2 characters plus " &" is exactly the limit and is
    // accepted; one more character is refused, and the line is emptied.
    const std::string fits(kMaxAsyncCommandLine - 2, 'x');
    ASSERT_TRUE(JexComposeAsyncCommand(fits.c_str(), "", line));
    EXPECT_EQ(line.size(), kMaxAsyncCommandLine);
    const std::string tooLong(kMaxAsyncCommandLine - 1, 'x');
    EXPECT_FALSE(JexComposeAsyncCommand(tooLong.c_str(), "", line));
    EXPECT_TRUE(line.empty());
    // The file name counts against the limit even though it is left out of the line, so a
    // 1100-character name is refused.
    EXPECT_FALSE(JexComposeAsyncCommand("ls", std::string(1100, 'f').c_str(), line));
    // The file name's length is counted together with a fixed allowance: with this command length,
    // a 3-character name just fits and a 4-character name does not.
    const std::string withFile(kMaxAsyncCommandLine - 2 - 9 - 3, 'x');
    EXPECT_TRUE(JexComposeAsyncCommand(withFile.c_str(), "out", line));
    EXPECT_FALSE(JexComposeAsyncCommand(withFile.c_str(), "outs", line));
}

// JexDoCommand returns the wait status of the finished command, so "exit 3" decodes to exit code 3
// and "true" gives 0.
TEST(JexCommonRoutines, CommandsRunSynchronously) {
    const int status = JexDoCommand("exit 3");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(JexDoCommand("true"), 0);
}

// The command's output goes to the file whatever its name holds: the name
// never reaches the shell, and the file is 0640 at most under any umask.
TEST(JexCommonRoutines, CommandsRunInTheBackgroundIntoAFile) {
    tavro::testing::TempDir dir;
    const std::string marker = (dir.Path() / "X").string();
    // The names carry spaces, non-ASCII bytes, shell expansions, a quote and a command separator.
    // If the last one reached a shell, it would create the marker file.
    const std::vector<std::string> names = {"out put", "\xc3\xbc\xe6\x97\xa5", "a$HOME b$(id)",
                                            "it's", "a;touch " + marker + ";b"};
    // Clearing the umask shows that the routine itself limits the file's permissions; the previous
    // mask is restored after the loop.
    const mode_t before = umask(0);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string out = (dir.Path() / name).string();
        std::filesystem::create_directories(std::filesystem::path(out).parent_path());
        EXPECT_EQ(JexDoCommandAsync("echo hello", out.c_str()), 0);
        // The command runs in the background, so the file is polled until it holds the output or
        // the wait times out.
        EXPECT_TRUE(tavro::testing::WaitFor(
            [&] { return tavro::testing::ReadFile(out) == "hello\n"; }, tavro::testing::kWaitMs));
        struct stat status {};
        ASSERT_EQ(stat(out.c_str(), &status), 0);
        // No permission bit outside 0640 may be set.
        EXPECT_EQ(status.st_mode & 0777 & ~0640u, 0u);
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
    umask(before);
    const std::string other = (dir.Path() / "other").string();
    EXPECT_EQ(JexDoCommandAsyncChar("echo again", other.c_str()), 0);
    EXPECT_TRUE(tavro::testing::WaitFor(
        [&] { return tavro::testing::ReadFile(other) == "again\n"; }, tavro::testing::kWaitMs));
    // A folder that does not exist is reported as ENOENT in the return value.
    EXPECT_EQ(JexDoCommandAsync("echo", (dir.Path() / "no/such/folder").c_str()), ENOENT);
}

TEST(JexCommonRoutines, AsyncCommandThatDoesNotFitIsRefusedNotCut) {
    tavro::testing::TempDir dir;
    const std::string marker = (dir.Path() / "ran").string();
    // Cut anywhere, this line would still create the marker file.
    std::string command = "touch '" + marker + "'; : " + std::string(1100, 'x');
    errno = 0;
    // The refusal is reported both as the return value and through errno, which is cleared first
    // so a stale E2BIG cannot pass the check.
    EXPECT_EQ(JexDoCommandAsync(command.c_str(), ""), E2BIG);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(JexDoCommandAsyncChar(command.c_str(), nullptr), E2BIG);
    // The marker's absence shows that no part of the refused command ran.
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
