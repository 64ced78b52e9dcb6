// Tests of keyprobe as a process over a registry database of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/winreg.h"
#include "testing/support/ChildProcesses.h"
#include "testing/support/JexConfigTestSupport.h"
#include "testing/support/TempDir.h"

namespace {

using tavro::testing::ChildResult;
using tavro::testing::RegistryPlace;
using tavro::testing::RunChild;
using tavro::testing::WriteValue;

// Must match the program's usage text byte for byte: UsageText compares the whole of each stream
// against it, so a change to either copy fails that test.
constexpr char kUsage[] =
    "usage: keyprobe class keyname valueName\n"
    "   Example: keyprobe HKEY_LOCAL_MACHINE SOFTWARE\\ZM\\Ulva \"Installed Path\"\n"
    "   Example: keyprobe HKEY_LOCAL_MACHINE `SOFTWARE\\ZM\\Ul va` \"Installed Path\"";

// Puts the program's path in front as the first word of the command line and feeds `input` to the
// child's standard input; `args` is taken by value so the caller's vector is not changed.
ChildResult RunKeyprobe(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), KEYPROBE);
    return RunChild(args, input);
}

// Keeps the terminating NUL in the bytes written, as a stored registry string has it: Text("me")
// is three bytes. The "Bare" and "Fits" values are written without it.
std::string Text(const std::string& text) { return std::string(text.c_str(), text.size() + 1); }

// The raw bytes of `value` in the host's byte order, the same order keyprobe reads back with
// memcpy into a DWORD.
std::string Dword(uint32_t value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

class KeyprobeTest : public testing::Test {
protected:
    // Each value drives one path through keyprobe's printing: the string types, DWORDs, types it
    // leaves unprinted (REG_BINARY, REG_DWORD_BIG_ENDIAN), a string with no NUL, one that exactly
    // fills the 1024-byte buffer and one a byte too large for it.
    void SetUp() override {
        const RegistryPlace ulva{HKEY_LOCAL_MACHINE, "SOFTWARE\\ZM\\Ulva"};
        const RegistryPlace spaced{HKEY_LOCAL_MACHINE, "SOFTWARE\\ZM\\Ul va"};
        ASSERT_TRUE(WriteValue(ulva, "Installed Path", REG_SZ, Text("C:\\Vantrix")));
        ASSERT_TRUE(WriteValue(ulva, "Mask", REG_DWORD, Dword(255)));
        ASSERT_TRUE(WriteValue(ulva, "Zero", REG_DWORD, Dword(0)));
        // "one\0two\0\0" is 9 bytes. printf's %s stops at the first NUL, so only "one" comes out.
        ASSERT_TRUE(WriteValue(ulva, "List", REG_MULTI_SZ, std::string("one\0two\0\0", 9)));
        ASSERT_TRUE(WriteValue(ulva, "Home", REG_EXPAND_SZ, Text("%VANTRIX_HOME%\\bin")));
        ASSERT_TRUE(WriteValue(ulva, "Link", REG_LINK, Text("\\Registry\\Machine\\ZM")));
        ASSERT_TRUE(WriteValue(ulva, "Bytes", REG_BINARY, "abc"));
        ASSERT_TRUE(WriteValue(ulva, "Big", REG_DWORD_BIG_ENDIAN, Dword(7)));
        ASSERT_TRUE(WriteValue(ulva, "Bare", REG_SZ, "no nul"));
        // Exactly 1024 bytes with no NUL: this fills the query buffer, and the extra zeroed byte
        // after it still ends the text.
        ASSERT_TRUE(WriteValue(ulva, "Fits", REG_SZ, std::string(1024, 'f')));
        // 1025 bytes with the NUL, one more than the buffer takes: the query fails and nothing is
        // printed.
        ASSERT_TRUE(WriteValue(ulva, "Large", REG_SZ, Text(std::string(1024, 'l'))));
        ASSERT_TRUE(WriteValue(spaced, "Installed Path", REG_SZ, Text("D:\\Spaced")));
        // The empty value name is the key's default value. keyprobe reads it when no value name
        // follows the key name.
        ASSERT_TRUE(WriteValue(spaced, "", REG_SZ, Text("default")));
        ASSERT_TRUE(WriteValue({HKEY_CURRENT_CONFIG, "Software\\Fonts"}, "LogPixels", REG_DWORD,
                               Dword(0x60)));
        ASSERT_TRUE(WriteValue({HKEY_CURRENT_USER, "Software\\ZM"}, "Who", REG_SZ, Text("me")));
    }
};

// Every case exits 0, even when nothing is printed. Lowercase key and value names are still found,
// but root names must match exactly ("hkey_local_machine" and "HKLM" print nothing). DWORDs print
// in hex with no prefix, so 255 gives "ff" and 0x60 gives "60". A key name in backticks may span
// words, and an unclosed backtick finds nothing.
TEST_F(KeyprobeTest, PrintsValuesBare) {
    struct Case {
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {{"HKEY_LOCAL_MACHINE", "SOFTWARE\\ZM\\Ulva", "Installed Path"}, "C:\\Vantrix"},
        {{"HKEY_LOCAL_MACHINE", "software\\zm\\ulva", "installed path"}, "C:\\Vantrix"},
        {{"HKEY_LOCAL_MACHINE", "SOFTWARE\\ZM\\Ulva", "Mask"}, "ff"},
        {{"HKEY_LOCAL_MACHINE", "SOFTWARE\\ZM\\Ulva", "Zero"}, "0"},
        {{"HKEY_LOCAL_MACHINE", "SOFTWARE\\ZM\\Ulva", "List"}, "one"},
        {{"HKEY_LOCAL_MACHINE", "SOFTWARE\\ZM\\Ulva", "Home"}, "%VANTRIX_HOME%\\bin"},
        {{"HKEY_LOCAL_MACHINE", "SOFTWARE\\ZM\\Ulva", "Link"}, "\\Registry\\Machine\\ZM"},
        {{"HKEY_LOCAL_MACHINE", "SOFTWARE\\ZM\\Ulva", "Bare"}, "no nul"},
        {{"HKEY_LOCAL_MACHINE", "SOFTWARE\\ZM\\Ulva", "Fits"}, std::string(1024, 'f')},
        {{"HKEY_LOCAL_MACHINE", "SOFTWARE\\ZM\\Ulva", "Bytes"}, ""},
        {{"HKEY_LOCAL_MACHINE", "SOFTWARE\\ZM\\Ulva", "Big"}, ""},
        {{"HKEY_LOCAL_MACHINE", "SOFTWARE\\ZM\\Ulva", "Large"}, ""},
        {{"HKEY_LOCAL_MACHINE", "SOFTWARE\\ZM\\Ulva", "Missing"}, ""},
        {{"HKEY_LOCAL_MACHINE", "SOFTWARE\\ZM\\Nowhere", "Mask"}, ""},
        {{"HKEY_LOCAL_MACHINE", "`SOFTWARE\\ZM\\Ul", "va`", "Installed Path"}, "D:\\Spaced"},
        {{"HKEY_LOCAL_MACHINE", "`SOFTWARE\\ZM\\Ul", "va`"}, "default"},
        {{"HKEY_LOCAL_MACHINE", "`SOFTWARE\\ZM\\Ul", "va", "Installed Path"}, ""},
        {{"HKEY_LOCAL_MACHINE", "", "Mask"}, ""},
        {{"HKEY_CURRENT_CONFIG", "Software\\Fonts", "LogPixels"}, "60"},
        {{"HKEY_CURRENT_USER", "Software\\ZM", "Who"}, "me"},
        {{"HKEY_USERS", "Software\\ZM", "Who"}, ""},
        {{"hkey_local_machine", "SOFTWARE\\ZM\\Ulva", "Mask"}, ""},
        {{"HKLM", "SOFTWARE\\ZM\\Ulva", "Mask"}, ""},
    };
    for (const Case& c : cases) {
        const ChildResult result = RunKeyprobe(c.args);
        EXPECT_EQ(result.output, c.output) << testing::PrintToString(c.args);
        EXPECT_EQ(result.exitStatus, 0) << testing::PrintToString(c.args);
    }
}

// A request for help prints the usage on standard output (status 0); too
// few words for a value or a question are a wrong use: the usage on
// standard error, status 2.
TEST_F(KeyprobeTest, UsageText) {
    // `help` marks the cases that ask for usage. "-?" is checked before the word count, so extra
    // words after it still mean help. "USER Continue?" has only two words, so it is a wrong use.
    struct Case {
        std::vector<std::string> args;
        bool help;
    } const cases[] = {
        {{"HKEY_LOCAL_MACHINE"}, false},
        {{"HKEY_LOCAL_MACHINE", "SOFTWARE\\ZM\\Ulva"}, false},
        {{"USER", "Continue?"}, false},
        {{"-?", "a", "b"}, true},
        {{"/?"}, true},
        {{"-h"}, true},
        {{"--help"}, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {KEYPROBE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const tavro::testing::ChildStreams run = tavro::testing::RunChildStreams(argv);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(run.out, c.help ? kUsage : "");
        EXPECT_EQ(run.err, c.help ? "" : kUsage);
        EXPECT_EQ(run.exitStatus, c.help ? 0 : 2);
    }
}

// The expected text ends in "/" because the program keeps the separator after its directory.
TEST_F(KeyprobeTest, NoArgumentsPrintsTheProgramDirectory) {
    const ChildResult result = RunChild({KEYPROBE});
    EXPECT_EQ(result.output, std::filesystem::path(KEYPROBE).parent_path().string() + "/");
    EXPECT_EQ(result.exitStatus, 0);
}

// However it is started, the program prints its own directory, not the one
// it was started in: its path comes from the system, not from the command.
TEST_F(KeyprobeTest, StartedByAnyPathPrintsItsOwnDirectory) {
    tavro::testing::TempDir dir("keyprobe");
    // canonical resolves links, so the expected directory is the real one the system reports for
    // the program's file.
    const std::filesystem::path program = std::filesystem::canonical(KEYPROBE);
    const std::string bin = program.parent_path().string();
    const std::string relative = std::filesystem::relative(program, dir.Path()).string();
    struct Case {
        const char* how;
        std::string command;  // run in `dir`
    } cases[] = {
        {"through PATH", "PATH='" + bin + "' keyprobe"},
        {"by a path relative to another directory", "'" + relative + "'"},
        {"by a relative path from its own directory", "cd '" + bin + "' && ./keyprobe"},
        {"with another name as its first argument", "exec -a keyprobe '" + program.string() + "'"},
    };
    for (const Case& c : cases) {
        // Each command runs from the temporary directory. A result taken from the current
        // directory, or from a first argument that `exec -a` sets to a bare name, would not match
        // `bin`.
        const ChildResult result =
            RunChild({"/bin/bash", "-c", "cd '" + dir.Path().string() + "' && " + c.command});
        EXPECT_EQ(result.output, bin + "/") << c.how;
        EXPECT_EQ(result.exitStatus, 0) << c.how;
    }
}

// A reply matches when some answer starts with it. "y" is a prefix of "yes", and "n\r\n" loses
// both line endings to give "n". An empty line matches every answer, and "y" with no newline still
// counts. "yess" is longer than any answer, "Y" differs in case and no input at all is the end of
// input, so each of these gives 1.
TEST_F(KeyprobeTest, UserFormComparesTheReplyWithTheAnswers) {
    struct Case {
        const char* input;
        int status;
    } cases[] = {
        {"y\n", 0},     {"yes\n", 0},  {"n\r\n", 0}, {"\n", 0},  {"y", 0},
        {"maybe\n", 1}, {"yess\n", 1}, {"", 1},      {"Y\n", 1},
    };
    for (const Case& c : cases) {
        const ChildResult result = RunKeyprobe({"USER", "Continue?", "yes", "no"}, c.input);
        EXPECT_EQ(result.output, "Continue? ") << c.input;
        EXPECT_EQ(result.exitStatus, c.status) << c.input;
    }
}

}  // namespace
