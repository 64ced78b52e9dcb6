// The operator's program run as a process: every command, its output on
// each stream and its exit status, against the registry and the services
// of the test's own platform state.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/PlatformState.h"
#include "platform/winevt.h"
#include "platform/winreg.h"
#include "platform/winsvc.h"
#include "testing/support/ChildProcesses.h"
#include "testing/support/KernelTestSupport.h"
#include "testing/support/TempDir.h"

namespace {

using tavro::testing::ChildGuard;
using tavro::testing::ChildStreams;
using tavro::testing::ReadFile;
using tavro::testing::WaitFor;
using tavro::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

constexpr const char* kKey = "HKLM\\SOFTWARE\\Ferrandia\\JEXlink\\2.2\\GlobalParameters";
constexpr const char* kFullKey =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Ferrandia\\JEXlink\\2.2\\GlobalParameters";

class TavroctlTest : public ::testing::Test {
protected:
    static ChildStreams Run(std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), TAVROCTL);
        return tavro::testing::RunChildStreams(args, input, 30000);
    }
    // Runs a command that must succeed and say nothing on standard error.
    static std::string Out(const std::vector<std::string>& args, const std::string& input = {}) {
        ChildStreams run = Run(args, input);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_EQ(run.err, "");
        return run.out;
    }
    // The type and bytes of a value as the registry holds them.
    static std::pair<DWORD, std::string> Stored(const char* path, const char* name) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
        DWORD type = 0;
        DWORD size = 0;
        RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
        std::string bytes(size, '\0');
        RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size);
        RegCloseKey(key);
        return {type, bytes};
    }

    // Plants a chain of keys below HKLM\SOFTWARE\T (made first), each below
    // the one before, straight into the database, as an older registry made
    // keys it now refuses.
    static void PlantChain(const std::vector<std::string>& names) {
        Out({"set", "HKLM\\SOFTWARE\\T", "V", "REG_SZ", "x"});
        sqlite3* db = nullptr;
        const std::string file = (platform::StateDir() / "registry.db").string();
        ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 30000);
        ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_stmt* find = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT t.id FROM reg_keys t JOIN reg_keys s ON t.parent = s.id "
                           "WHERE s.parent = 3 AND s.fold = 'SOFTWARE' AND t.fold = 'T'",
                           -1, &find, nullptr);
        ASSERT_EQ(sqlite3_step(find), SQLITE_ROW);
        sqlite3_int64 parent = sqlite3_column_int64(find, 0);
        sqlite3_finalize(find);
        sqlite3_stmt* add = nullptr;
        sqlite3_prepare_v2(
            db, "INSERT INTO reg_keys(parent, name, fold, written) VALUES(?1, ?2, ?3, 0)", -1, &add,
            nullptr);
        for (const std::string& name : names) {
            std::string fold = name;
            for (char& c : fold) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            sqlite3_bind_int64(add, 1, parent);
            sqlite3_bind_text(add, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(add, 3, fold.data(), static_cast<int>(fold.size()), SQLITE_TRANSIENT);
            ASSERT_EQ(sqlite3_step(add), SQLITE_DONE);
            sqlite3_reset(add);
            parent = sqlite3_last_insert_rowid(db);
        }
        sqlite3_finalize(add);
        ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    tavro::testing::FreshState state_;
};

// Each type is set as the operator writes it, stored as the registry's
// readers expect it, and read back bare.
TEST_F(TavroctlTest, SetStoresEachTypeAndGetReadsItBack) {
    struct Case {
        std::vector<std::string> set;  // NAME TYPE DATA...
        DWORD type;
        std::string stored;
        std::string got;
    } cases[] = {
        {{"Remote.Node", "REG_SZ", "snode"}, REG_SZ, std::string("snode\0", 6), "snode\n"},
        {{"Path", "reg_expand_sz", "%HOME%/x y"},
         REG_EXPAND_SZ,
         std::string("%HOME%/x y\0", 11),
         "%HOME%/x y\n"},
        {{"Local.Node", "REG_MULTI_SZ", "cnode", "other"},
         REG_MULTI_SZ,
         std::string("cnode\0other\0\0", 13),
         "cnode\nother\n"},
        {{"SRA.ReplyTimeout", "REG_DWORD", "10"}, REG_DWORD, std::string("\x0a\0\0\0", 4), "10\n"},
        {{"Mask", "REG_DWORD", "0xffffffff"}, REG_DWORD, std::string(4, '\xff'), "4294967295\n"},
        {{"Blob", "REG_BINARY", "00ff", "7F"},
         REG_BINARY,
         std::string("\0\xff\x7f", 3),
         "00ff7f\n"},
        {{"", "REG_SZ", "unnamed"}, REG_SZ, std::string("unnamed\0", 8), "unnamed\n"},
    };
    const std::string path = std::string(kKey).substr(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set[0]);
        std::vector<std::string> set = {"set", kKey};
        set.insert(set.end(), c.set.begin(), c.set.end());
        EXPECT_EQ(Out(set), "");
        EXPECT_EQ(Stored(path.c_str(), c.set[0].c_str()), std::make_pair(c.type, c.stored));
        EXPECT_EQ(Out({"get", kKey, c.set[0]}), c.got);
    }
}

TEST_F(TavroctlTest, ListShowsValuesInTheirLineFormThenSubkeys) {
    Out({"set", "HKLM\\SOFTWARE\\T", "Name", "REG_SZ", "a \"quoted\" text"});
    Out({"set", "HKLM\\SOFTWARE\\T", "List", "REG_MULTI_SZ", "a", "b"});
    Out({"set", "HKLM\\SOFTWARE\\T\\Sub", "N", "REG_DWORD", "3"});
    Out({"set", "HKLM\\SOFTWARE\\T\\Another", "N", "REG_DWORD", "4"});
    EXPECT_EQ(Out({"list", "hklm\\software\\t"}),
              "\"Name\"=REG_SZ:\"a \\\"quoted\\\" text\"\n"
              "\"List\"=REG_MULTI_SZ:\"a\",\"b\"\n"
              "Another\\\n"
              "Sub\\\n");
}

TEST_F(TavroctlTest, DeleteTakesAValueOrAKeyWithEverythingBelowIt) {
    Out({"set", "HKLM\\SOFTWARE\\T\\A\\B", "N", "REG_DWORD", "1"});
    Out({"set", "HKLM\\SOFTWARE\\T", "V", "REG_SZ", "x"});
    Out({"set", "HKLM\\SOFTWARE\\T", "W", "REG_SZ", "y"});
    EXPECT_EQ(Out({"delete", "HKLM\\SOFTWARE\\T", "V"}), "");
    EXPECT_EQ(Out({"list", "HKLM\\SOFTWARE\\T"}), "\"W\"=REG_SZ:\"y\"\nA\\\n");
    EXPECT_EQ(Out({"delete", "HKLM\\SOFTWARE\\T"}), "");
    ChildStreams gone = Run({"list", "HKLM\\SOFTWARE\\T"});
    EXPECT_EQ(gone.exitStatus, 1);
    EXPECT_EQ(gone.err, "tavroctl: no key HKEY_LOCAL_MACHINE\\SOFTWARE\\T\n");
    EXPECT_THAT(Out({"list", "HKLM\\SOFTWARE"}), ::testing::Not(HasSubstr("T\\\n")));
}

// What an operator can get wrong: one line on standard error naming it,
// status 1 for a failed operation and 2 (with the usage) for a command
// line the program does not take.
TEST_F(TavroctlTest, FailuresSayWhyWithTheirStatus) {
    Out({"set", "HKLM\\SOFTWARE\\T", "V", "REG_SZ", "x"});
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // the first line of standard error
    } cases[] = {
        {{"get", "HKLM\\SOFTWARE\\T", "Nope"},
         1,
         "tavroctl: no value \"Nope\" in HKEY_LOCAL_MACHINE\\SOFTWARE\\T"},
        {{"get", "HKLM\\SOFTWARE\\Nope", "V"},
         1,
         "tavroctl: no key HKEY_LOCAL_MACHINE\\SOFTWARE\\Nope"},
        {{"delete", "HKLM\\SOFTWARE\\T", "Nope"},
         1,
         "tavroctl: no value \"Nope\" in HKEY_LOCAL_MACHINE\\SOFTWARE\\T"},
        {{"delete", "HKLM\\SOFTWARE\\Nope"},
         1,
         "tavroctl: no key HKEY_LOCAL_MACHINE\\SOFTWARE\\Nope"},
        {{"delete", "HKLM"}, 1, "tavroctl: HKEY_LOCAL_MACHINE is a root key: it cannot be deleted"},
        {{"boot", "now"}, 2, "tavroctl: boot takes nothing"},
        {{"shutdown", "-f"}, 2, "tavroctl: shutdown takes nothing"},
        {{"export", "HKLM\\SOFTWARE\\Nope"},
         1,
         "tavroctl: no key HKEY_LOCAL_MACHINE\\SOFTWARE\\Nope"},
        {{"rename", "HKLM\\SOFTWARE\\Nope", "X"},
         1,
         "tavroctl: no key HKEY_LOCAL_MACHINE\\SOFTWARE\\Nope"},
        {{"rename", "HKLM", "X"},
         1,
         "tavroctl: HKEY_LOCAL_MACHINE is a root key: it cannot be renamed"},
        {{"rename", "HKLM\\SOFTWARE\\T", "microsoft"},
         1,
         "tavroctl: HKEY_LOCAL_MACHINE\\SOFTWARE\\microsoft exists already"},
        {{"rename", "HKLM\\SOFTWARE\\T", "a\\b"}, 2, "tavroctl: NEWNAME is one key name"},
        {{"rename", "HKLM\\SOFTWARE\\T", "a\x1b"}, 2, "tavroctl: NEWNAME is one key name"},
        {{"rename", "HKLM\\SOFTWARE\\T"}, 2, "tavroctl: rename takes KEY and NEWNAME"},
        {{"get", "\"HKLM\\\\SOFTWARE\\\\T", "V"},
         2,
         "tavroctl: a text without its closing double quote"},
        {{"get", "\"HKLM\\\\SOFTWARE\"\\T", "V"},
         2,
         "tavroctl: a quoted KEY ends with its closing double quote"},
        {{"delete", "\"HKLM\\\\SOFTWARE\\\\T\\x00\""},
         2,
         "tavroctl: a key's name cannot hold a NUL"},
        {{"query", "No_Such_Service"},
         1,
         "tavroctl: No_Such_Service: The service is not installed."},
        {{}, 2, "tavroctl: no command"},
        {{"fetch", "HKLM"}, 2, "tavroctl: unknown command \"fetch\""},
        {{"get", "HKLM\\SOFTWARE\\T"}, 2, "tavroctl: get takes KEY and NAME"},
        {{"get", "HKXX\\SOFTWARE", "V"},
         2,
         "tavroctl: \"HKXX\" is not a root key (HKEY_LOCAL_MACHINE"},
        {{"set", "HKLM\\SOFTWARE\\T", "V", "REG_QWORD", "1"},
         2,
         "tavroctl: unknown type \"REG_QWORD\""},
        {{"set", "HKLM\\SOFTWARE\\T", "V", "REG_DWORD", "x"},
         2,
         "tavroctl: a number value takes one DATA word"},
        {{"set", "HKLM\\SOFTWARE\\T", "V", "REG_SZ", "a", "b"},
         2,
         "tavroctl: a text value takes one DATA word"},
        {{"list"}, 2, "tavroctl: list takes KEY"},
        {{"import", "a", "b"}, 2, "tavroctl: import takes maybe FILE"},
        {{"query"}, 2, "tavroctl: query takes SERVICE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + c.args.back());
        ChildStreams run = Run(c.args);
        EXPECT_EQ(run.exitStatus, c.status);
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(run.err, StartsWith(c.err));
        if (c.status == 2) {
            EXPECT_THAT(run.err, HasSubstr("\nusage: tavroctl get KEY NAME"));
        } else {
            EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
        }
    }
    // The value that was there is as it was.
    EXPECT_EQ(Out({"get", "HKLM\\SOFTWARE\\T", "V"}), "x\n");
    ChildStreams help = Run({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_THAT(help.out, StartsWith("usage: tavroctl get KEY NAME"));
    EXPECT_EQ(help.err, "");
}

// A key exported with every key below it comes back whole in another
// platform state, from a file or from standard input; the file is its
// owner's alone.
// A command whose answer cannot be written (standard output on a full
// disk) fails and says so, whatever it did besides.
// A private mount namespace, held by a child process while the object
// lives, in which `dir` is mounted read-only; a command run through Enter()
// sees it so, while the rest of the machine does not.
class ReadOnlyMount {
public:
    explicit ReadOnlyMount(const fs::path& dir)
        : holder_(
              {"/bin/cat"},
              [at = dir.c_str()] {
                  if (unshare(CLONE_NEWNS) != 0 ||
                      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                      mount(at, at, nullptr, MS_BIND, nullptr) != 0 ||
                      mount(nullptr, at, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                      return false;
                  return write(1, "ready\n", 6) == 6;
              }),
          ready_(holder_.ReadLine() == "ready") {}

    // False where the machine allows no private mount namespace.
    bool Ready() const { return ready_; }
    ChildStreams Run(std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"/usr/bin/nsenter",
                     "--mount=/proc/" + std::to_string(holder_.Pid()) + "/ns/mnt", "--", TAVROCTL});
        return tavro::testing::RunChildStreams(args, {}, 30000);
    }

private:
    tavro::testing::PipedChild holder_;
    bool ready_;
};

// On a read-only file system the registry reads while SQLite's files beside
// it are there, and every refusal names the file and why, in the state
// directory's line, with a status.
TEST_F(TavroctlTest, ReadOnlyStateSaysWhichFileAndWhy) {
    Out({"set", "HKLM\\SOFTWARE\\T", "V", "REG_SZ", "x"});
    const fs::path state = platform::StateDirPath();
    ReadOnlyMount readOnly(state);
    if (!readOnly.Ready())
        GTEST_SKIP() << "this machine allows no private mount namespace with a read-only mount";
    const std::string unusable = "Platform state directory " + state.string() + " cannot be used: ";
    const std::string choose = " (set TAVRO_PLATFORM_DIR to choose another)\n";
    struct Case {
        const char* name;
        bool closed;  // the database's last connection closed first
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    };
    // The files beside the database are there while a process has it open,
    // and gone once the last one closes it.
    const auto closeLast = [&] {
        sqlite3* db = nullptr;
        ASSERT_EQ(
            sqlite3_open_v2((state / "registry.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
        sqlite3_exec(db, "SELECT 1 FROM reg_keys", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        ASSERT_FALSE(fs::exists(state / "registry.db-shm"));
    };
    const Case cases[] = {
        {"a read", false, {"get", "HKLM\\SOFTWARE\\T", "V"}, "x\n", "", 0},
        {"a write",
         false,
         {"set", "HKLM\\SOFTWARE\\T", "V", "REG_SZ", "y"},
         "",
         unusable + "registry.db cannot be written: Read-only file system" + choose +
             "tavroctl: HKEY_LOCAL_MACHINE\\SOFTWARE\\T: Access is denied.\n",
         1},
        {"a read without the files beside it",
         true,
         {"get", "HKLM\\SOFTWARE\\T", "V"},
         "",
         unusable + "registry.db cannot be opened: Read-only file system" + choose +
             "tavroctl: HKEY_LOCAL_MACHINE\\SOFTWARE\\T: Access is denied.\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.closed) closeLast();
        const ChildStreams run = readOnly.Run(c.args);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.exitStatus, c.status);
    }
}

// A state directory of any path the system takes works, however much longer
// than SQLite takes for a file name (512 bytes); one it does not take is
// named with the system's reason.
TEST_F(TavroctlTest, StateDirectoryOfAnyPathTheSystemTakes) {
    tavro::testing::TempDir top("long-state");
    ASSERT_FALSE(top.Path().empty());
    std::string letters;
    for (int i = 0; i < 100; ++i) letters += "\xc3\xa9";  // U+00E9
    const auto pathOf = [&](size_t bytes) {
        fs::path path = top.Path();
        while (path.native().size() < bytes) path /= letters;
        return path;
    };
    const std::vector<std::string> set = {"set", "HKLM\\SOFTWARE\\T", "V", "REG_SZ", "x"};
    struct Case {
        fs::path dir;
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    };
    const fs::path kept = pathOf(600);
    const fs::path tooLong = pathOf(4200);
    const Case cases[] = {
        {kept, set, "",
         "Platform state directory " + kept.string() +
             " did not exist: a new, empty platform state was made there (TAVRO_PLATFORM_DIR "
             "names it)\n",
         0},
        {kept, {"get", "HKLM\\SOFTWARE\\T", "V"}, "x\n", "", 0},
        {tooLong, set, "",
         "Platform state directory " + tooLong.string() +
             " cannot be used: File name too long (set TAVRO_PLATFORM_DIR to choose another)\n"
             "tavroctl: the platform state could not be opened\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir.native().size());
        std::vector<std::string> command = {
            "/usr/bin/env", std::string(platform::kStateDirVar) + "=" + c.dir.string(), TAVROCTL};
        command.insert(command.end(), c.args.begin(), c.args.end());
        const ChildStreams run = tavro::testing::RunChildStreams(command, {}, 30000);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.exitStatus, c.status);
    }
}

TEST_F(TavroctlTest, AnAnswerThatCannotBeWrittenFailsTheCommand) {
    Out({"set", kKey, "Remote.Node", "REG_SZ", "snode"});
    const std::vector<std::vector<std::string>> commands = {
        {"get", kKey, "Remote.Node"}, {"list", kKey}, {"export", kKey}, {"--help"}};
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command[0]);
        std::vector<std::string> args = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full",
                                         TAVROCTL};
        args.insert(args.end(), command.begin(), command.end());
        const ChildStreams run = tavro::testing::RunChildStreams(args, {}, 30000);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.err, "tavroctl: standard output cannot be written\n");
    }
}

TEST_F(TavroctlTest, ExportedKeyImportsBackWhole) {
    Out({"set", kKey, "Local.Domain", "REG_MULTI_SZ", "cli"});
    Out({"set", kKey, "SRA.ReplyTimeout", "REG_DWORD", "10"});
    Out({"set", std::string(kKey) + "\\Deeper\\Empty", "", "REG_SZ", "line\nbreak"});
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Ferrandia\\JEXlink\\2.2\\Bare", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char raw[] = "no nul";
    ASSERT_EQ(RegSetValueExA(key, "Raw", 0, REG_SZ, reinterpret_cast<const BYTE*>(raw), 6),
              ERROR_SUCCESS);
    RegCloseKey(key);

    const std::string text = Out({"export", "HKLM\\SOFTWARE\\Ferrandia\\JEXlink\\2.2"});
    EXPECT_EQ(text,
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ferrandia\\JEXlink\\2.2]\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ferrandia\\JEXlink\\2.2\\Bare]\n"
              "\"Raw\"=hex(1):6e6f206e756c\n"
              "[" +
                  std::string(kFullKey) +
                  "]\n"
                  "\"Local.Domain\"=REG_MULTI_SZ:\"cli\"\n"
                  "\"SRA.ReplyTimeout\"=REG_DWORD:10\n"
                  "[" +
                  std::string(kFullKey) +
                  "\\Deeper]\n"
                  "[" +
                  std::string(kFullKey) +
                  "\\Deeper\\Empty]\n"
                  "\"\"=REG_SZ:\"line\\nbreak\"\n");
    const fs::path file = platform::StateDir() / "settings.txt";
    EXPECT_EQ(Out({"export", "HKLM\\SOFTWARE\\Ferrandia\\JEXlink\\2.2", file.string()}), "");
    EXPECT_EQ(ReadFile(file), text);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    for (bool fromFile : {true, false}) {
        SCOPED_TRACE(fromFile ? "from a file" : "from standard input");
        tavro::testing::FreshState other;
        EXPECT_EQ(Run({"list", "HKLM\\SOFTWARE\\Ferrandia"}).exitStatus, 1);
        if (fromFile) {
            Out({"import", file.string()});
        } else {
            Out({"import"}, text);
        }
        EXPECT_EQ(Out({"export", "HKLM\\SOFTWARE\\Ferrandia\\JEXlink\\2.2"}), text);
    }
}

// A text with a fault is refused whole, naming its line: nothing of it is
// set. Comments, blank lines and CR LF line ends are taken.
TEST_F(TavroctlTest, ImportChecksTheWholeTextFirst) {
    const std::string good = "# settings\r\n\r\n[HKLM\\SOFTWARE\\T]\r\n\"A\"=REG_DWORD:1\r\n";
    struct Case {
        std::string text;
        std::string err;
    } cases[] = {
        {good + "\"B\"=REG_DWORD:x\n",
         "tavroctl: standard input line 5: a number value takes one DATA word"},
        {"\"A\"=REG_DWORD:1\n", "tavroctl: standard input line 1: a value comes before any [KEY]"},
        {good + "[HKLM\\SOFTWARE\\U\n", "tavroctl: standard input line 5: a key line ends with"},
        {good + "[HKXX\\U]\n", "tavroctl: standard input line 5: \"HKXX\" is not a root key"},
    };
    // What the registry would refuse only while setting, and what it would
    // take for another key, is refused with the rest, naming the line
    // alone (not a name of 17,000 bytes).
    std::string levels513 = "[HKCU";
    for (size_t level = 0; level < 513; ++level) levels513 += "\\d";
    std::string config509 = "[HKCC";
    for (size_t level = 0; level < 509; ++level) config509 += "\\d";
    std::string levels200k = "[HKCU\\";
    for (size_t level = 0; level < 200000; ++level) levels200k += "a\\";
    const std::string line5 = "tavroctl: standard input line 5: ";
    const Case limits[] = {
        {good + "[HKCU\\Software\\T6\\raw" + std::string(1, '\0') + "nul]\n\"A\"=REG_DWORD:1\n",
         line5 + "a key's name cannot hold a NUL\n"},
        {good + "[HKCU\\Software\\esc\x1b[31m]\n",
         line5 + "a key's name cannot hold a control byte\n"},
        {good + "[HKCU\\Software\\tab\there]\n",
         line5 + "a key's name cannot hold a control byte\n"},
        {good + "[HKCU\\Software\\" + std::string(256, 'k') + "]\n",
         line5 + "a key's name is longer than 255 bytes\n"},
        {good + "[HKCU\\Software\\\\Doubled]\n", line5 + "a key's path holds an empty name\n"},
        {good + levels513 + "]\n", line5 + "a key lies more than 512 levels below its root\n"},
        {good + config509 + "]\n", line5 + "a key lies more than 512 levels below its root\n"},
        {good + levels200k + "]\n", line5 + "a key lies more than 512 levels below its root\n"},
        {good + "\"" + std::string(16384, 'n') + "\"=REG_SZ:\"x\"\n",
         line5 + "a value's name is longer than 16383 bytes\n"},
    };
    for (const Case& c : limits) {
        SCOPED_TRACE(c.err);
        ChildStreams run = Run({"import"}, c.text);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(Run({"list", "HKLM\\SOFTWARE\\T"}).exitStatus, 1) << "nothing was set";
        EXPECT_EQ(Run({"list", "HKCU\\Software"}).exitStatus, 1) << "nothing was set";
    }
    for (const Case& c : cases) {
        ChildStreams run = Run({"import"}, c.text);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_THAT(run.err, StartsWith(c.err));
        EXPECT_EQ(Run({"list", "HKLM\\SOFTWARE\\T"}).exitStatus, 1) << "nothing was set";
    }
    Out({"import"}, good);
    EXPECT_EQ(Out({"get", "HKLM\\SOFTWARE\\T", "A"}), "1\n");
    // A key as deep as any may be.
    std::string deepest = "HKCU";
    for (size_t level = 0; level < 512; ++level) deepest += "\\d";
    Out({"import"}, "[" + deepest + "]\n\"A\"=REG_DWORD:2\n");
    EXPECT_EQ(Out({"get", deepest, "A"}), "2\n");
    ChildStreams missing = Run({"import", "/nonexistent/settings.txt"});
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_EQ(missing.err, "tavroctl: /nonexistent/settings.txt: No such file or directory\n");
}

// A plain file is replaced whole; anything else is written as it stands:
// a device (here through a link of the user's own), standard output named
// as a process substitution names a pipe, a named pipe with a reader. A
// write that fails, or a pipe without a reader, fails the command.
TEST_F(TavroctlTest, ExportWritesAnythingButAPlainFileInPlace) {
    Out({"set", kKey, "Remote.Node", "REG_SZ", "snode"});
    const std::string text = Out({"export", kKey});
    const fs::path dir = platform::StateDir();
    const fs::path full = dir / "full";
    fs::create_symlink("/dev/full", full);
    ChildStreams run = Run({"export", kKey, full.string()});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "tavroctl: " + full.string() + ": No space left on device\n");
    EXPECT_TRUE(fs::is_symlink(full));

    run = Run({"export", kKey, "/proc/self/fd/1"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, text);
    EXPECT_EQ(run.err, "");

    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    run = Run({"export", kKey, fifo.string()});
    std::string got(4096, '\0');
    const ssize_t size = read(reader, got.data(), got.size());
    close(reader);
    got.resize(size > 0 ? static_cast<size_t>(size) : 0);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(got, text);
    EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
    run = Run({"export", kKey, fifo.string()});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "tavroctl: " + fifo.string() + ": No such device or address\n");
}

// The registry keeps one spelling of a value's name per key, the first; a
// setting is read by its exact name. Setting another spelling is said on
// standard error (the value is set); two spellings live in two keys.
TEST_F(TavroctlTest, SetAndImportSayWhenAValueIsKeptUnderAnotherSpelling) {
    const std::string kept = "\"Contact.EMailAddr\", the spelling " + std::string(kFullKey) +
                             " holds: the registry ignores letter case, a setting is read by its "
                             "exact name\n";
    EXPECT_EQ(Out({"set", kKey, "Contact.EMailAddr", "REG_SZ", "sra@example.net"}), "");
    ChildStreams run = Run({"set", kKey, "Contact.EmailAddr", "REG_SZ", "mail@example.net"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "tavroctl: \"Contact.EmailAddr\" was set as " + kept);
    EXPECT_EQ(Out({"list", kKey}), "\"Contact.EMailAddr\"=REG_SZ:\"mail@example.net\"\n");
    EXPECT_EQ(Out({"set", "HKLM\\SOFTWARE\\Ferrandia\\JEXlink\\2.2", "Contact.EmailAddr", "REG_SZ",
                   "mail@example.net"}),
              "");

    run = Run({"import"}, "[" + std::string(kKey) +
                              "]\n\"Contact.EMailAddr\"=REG_SZ:\"a\"\n"
                              "\"CONTACT.emailaddr\"=REG_SZ:\"b\"\n");
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "tavroctl: standard input line 3: \"CONTACT.emailaddr\" was set as " + kept);
    EXPECT_EQ(Out({"get", kKey, "Contact.EMailAddr"}), "b\n");
}

// A key name with a control byte would print as other lines, or steer a
// terminal: the registry makes none, and keys an older one made are listed
// escaped. Export writes the rest of the tree (the text would set keys
// elsewhere) and names each such key, with a status of its own; the key
// is renamed or deleted by the name the line shows.
TEST_F(TavroctlTest, KeyNamesWithControlBytesAreRefusedAndShownEscaped) {
    ChildStreams run = Run({"set", "HKLM\\SOFTWARE\\T\\x]\n[HKLM\\Evil", "V", "REG_SZ", "x"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "tavroctl: \"HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\T\\\\x]\\n[HKLM\\\\Evil\": "
              "The registry key is not valid.\n");
    EXPECT_EQ(Run({"list", "HKLM\\Evil"}).exitStatus, 1);

    PlantChain({"x]\n[HKEY_LOCAL_MACHINE", "Evil"});
    PlantChain({"\x1b[31mred"});
    Out({"set", "HKLM\\SOFTWARE\\T\\Plain", "W", "REG_DWORD", "5"});
    EXPECT_EQ(Out({"list", "HKLM\\SOFTWARE\\T"}),
              "\"V\"=REG_SZ:\"x\"\n\"\\x1b[31mred\"\\\nPlain\\\n\"x]\\n[HKEY_LOCAL_MACHINE\"\\\n");
    const std::string rest =
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n\"V\"=REG_SZ:\"x\"\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T\\Plain]\n\"W\"=REG_DWORD:5\n";
    const std::string red = "\"HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\T\\\\\\x1b[31mred\"";
    const std::string evil = "\"HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\T\\\\x]\\n[HKEY_LOCAL_MACHINE\"";
    const std::string file = (fs::path(state_.Dir()) / "t.reg").string();
    run = Run({"export", "HKLM\\SOFTWARE\\T", file});
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(ReadFile(file), rest);
    EXPECT_EQ(run.err, "tavroctl: " + red +
                           " left out with every key below it: its name holds a control byte\n"
                           "tavroctl: " +
                           evil +
                           " left out with every key below it: its name holds a control byte\n");
    EXPECT_EQ(Out({"import", file}), "");

    // The names the lines show take the keys back: one deleted, the other
    // given a name export writes.
    EXPECT_EQ(Out({"delete", red}), "");
    EXPECT_EQ(Out({"rename", evil, "Rescued"}), "");
    EXPECT_EQ(Out({"export", "HKLM\\SOFTWARE\\T"}),
              rest +
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T\\Rescued]\n"
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T\\Rescued\\Evil]\n");
    EXPECT_EQ(Out({"delete", "HKLM\\SOFTWARE\\T"}), "");
    EXPECT_EQ(Run({"list", "HKLM\\SOFTWARE\\T"}).exitStatus, 1);
}

// A tree deeper than the registry makes keys (an older one made them) is
// deleted whole, and exported down to the deepest level import takes, the
// first key below it named; on a small stack too: neither walk recurses.
TEST_F(TavroctlTest, DeepTreesAreDeletedWholeAndExportedToTheLimit) {
    PlantChain(std::vector<std::string>(3000, "d"));
    auto onSmallStack = [](const std::vector<std::string>& command) {
        std::vector<std::string> args = {"/bin/sh", "-c", "ulimit -s 256 && exec \"$0\" \"$@\"",
                                         TAVROCTL};
        args.insert(args.end(), command.begin(), command.end());
        return tavro::testing::RunChildStreams(args, {}, 60000);
    };
    // SOFTWARE is 1 level below the root, T 2, and the first d 3.
    std::string deepest = "HKEY_LOCAL_MACHINE\\SOFTWARE\\T";
    std::string expected = "[" + deepest + "]\n\"V\"=REG_SZ:\"x\"\n";
    for (size_t depth = 3; depth <= kRegMaxKeyDepth; ++depth) {
        deepest += "\\d";
        expected += "[" + deepest + "]\n";
    }
    const std::string leftOut = deepest + "\\d";
    ChildStreams run = onSmallStack({"export", "HKLM\\SOFTWARE\\T"});
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_TRUE(run.out == expected) << "the export down to the limit";
    EXPECT_EQ(run.err, "tavroctl: " + leftOut +
                           " left out with every key below it: it lies more than 512 levels "
                           "below its root\n");
    EXPECT_EQ(Out({"import"}, run.out), "");
    EXPECT_EQ(Out({"delete", leftOut}), "");
    EXPECT_TRUE(Out({"export", "HKLM\\SOFTWARE\\T"}) == expected);
    PlantChain(std::vector<std::string>(3000, "e"));
    run = onSmallStack({"delete", "HKLM\\SOFTWARE\\T"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Run({"list", "HKLM\\SOFTWARE\\T"}).exitStatus, 1);
}

// A service's recorded status as a service query gives it: stopped with no
// process, running with its process's id, stopped again with the code it
// ended with.
TEST_F(TavroctlTest, QueryShowsAServicesRecordedStatus) {
    ChildGuard guard;
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service =
        CreateServiceA(manager, "Probe_Service", "Probe_Service", SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       "\"" SERVICE_TESTAPP "\"", nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
    auto query = [] { return Out({"query", "Probe_Service"}); };
    EXPECT_EQ(query(),
              "service: Probe_Service\nstate: STOPPED (1)\npid: 0\nexit code: 0\n"
              "service exit code: 0\ncheckpoint: 0\nwait hint: 0 ms\n");

    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitFor([&] { return query().find("RUNNING") != std::string::npos; }));
    const std::vector<pid_t> children = ChildGuard::Children();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(
        query(),
        "service: Probe_Service\nstate: RUNNING (4)\npid: " + std::to_string(children.front()) +
            "\nexit code: 0\nservice exit code: 0\ncheckpoint: 0\nwait hint: 0 ms\n");

    kill(children.front(), SIGKILL);
    EXPECT_TRUE(WaitFor([&] { return query().find("STOPPED") != std::string::npos; }));
    EXPECT_THAT(query(), HasSubstr("\npid: 0\nexit code: 1067 ("));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

// A service of the test's platform state running the test service with
// the words `image` gives it, of start type `start`, depending on the
// services `dependsOn` names.
struct BootCase {
    const char* name;
    DWORD start;
    std::string image;
    std::vector<std::string> dependsOn;
    // What the boot step says of it: its line on standard output, or on
    // standard error; empty when it says nothing (left alone).
    std::string out;
    std::string err;
};

void Install(SC_HANDLE manager, const BootCase& c) {
    std::string depends;
    for (const std::string& name : c.dependsOn) depends += name + '\0';
    depends += '\0';
    SC_HANDLE service = CreateServiceA(
        manager, c.name, c.name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, c.start,
        SERVICE_ERROR_NORMAL, c.image.c_str(), nullptr, nullptr, depends.c_str(), nullptr, nullptr);
    ASSERT_NE(service, nullptr) << c.name << ": " << GetLastError();
    CloseServiceHandle(service);
}

DWORD StateOf(SC_HANDLE manager, const char* name) {
    SC_HANDLE service = OpenServiceA(manager, name, SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    QueryServiceStatus(service, &status);
    CloseServiceHandle(service);
    return status.dwCurrentState;
}

// The boot step starts the automatic services (0, 1 and 2) and no other,
// each after the automatic services it depends on, skipping dependencies
// that are no services of the platform. A service that does not start is
// named with its reason on standard error and in the event log, and so are
// those that depend on it and a dependency cycle; the others start all the
// same, and the status says that one did not.
TEST_F(TavroctlTest, BootStartsTheAutomaticServicesDependenciesFirst) {
    ChildGuard guard;
    const std::string app = "\"" SERVICE_TESTAPP "\"";
    const BootCase cases[] = {
        // Named to come first, so that only its dependency makes it wait.
        {"A_Dependent",
         SERVICE_AUTO_START,
         app,
         {"TcpIp", "Z_Base", "QimProxy"},
         "A_Dependent: started; skipped, as no services of this platform: TcpIp QimProxy",
         ""},
        {"Boot_Start", SERVICE_BOOT_START, app, {}, "Boot_Start: started", ""},
        {"Broken",
         SERVICE_AUTO_START,
         app + " failstart",
         {},
         "",
         "it stopped with exit code 13 (The data is not valid.)"},
        {"Cycle_A",
         SERVICE_AUTO_START,
         app,
         {"Cycle_B"},
         "",
         "its dependencies form a cycle: Cycle_A -> Cycle_B -> Cycle_A"},
        {"Cycle_B",
         SERVICE_AUTO_START,
         app,
         {"cycle_a"},
         "",
         "its dependencies form a cycle: Cycle_A -> Cycle_B -> Cycle_A"},
        {"Demand", SERVICE_DEMAND_START, app, {}, "", ""},
        {"Disabled", SERVICE_DISABLED, app, {}, "", ""},
        {"Missing_Program",
         SERVICE_AUTO_START,
         "/nonexistent/program",
         {},
         "",
         "The file or key does not exist."},
        {"On_Broken",
         SERVICE_AUTO_START,
         app,
         {"Broken"},
         "",
         "it depends on the Broken service, which did not start"},
        {"On_Demand",
         SERVICE_AUTO_START,
         app,
         {"Demand"},
         "",
         "it depends on the Demand service, which is not running: its start type is demand "
         "(3), and boot starts only automatic services"},
        {"System_Start", SERVICE_SYSTEM_START, app, {}, "System_Start: started", ""},
        {"Z_Base", SERVICE_AUTO_START, app + " slowstart", {}, "Z_Base: started", ""},
        {"Z_Without_Dispatcher",
         SERVICE_AUTO_START,
         app + " nodispatch",
         {},
         "",
         "The service did not answer the start or control request in time."},
        {"Zürich_Dienst", SERVICE_AUTO_START, app, {"z_base"}, "Zürich_Dienst: started", ""},
    };
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    for (const BootCase& c : cases) ASSERT_NO_FATAL_FAILURE(Install(manager, c));

    const ChildStreams boot = Run({"boot"});
    EXPECT_EQ(boot.exitStatus, 3) << boot.err;
    const std::string log = ReadFile(platform::EventLogFile().string());
    for (const BootCase& c : cases) {
        SCOPED_TRACE(c.name);
        const bool runs = !c.out.empty();
        EXPECT_EQ(StateOf(manager, c.name), runs ? SERVICE_RUNNING : SERVICE_STOPPED);
        if (runs) {
            EXPECT_THAT(boot.out, HasSubstr(c.out + "\n"));
        }
        EXPECT_EQ(boot.out.find(std::string(c.name) + ":") != std::string::npos, runs);
        const std::string prefix = "tavroctl: " + std::string(c.name) + ": not started: ";
        if (!c.err.empty()) {
            EXPECT_THAT(boot.err, HasSubstr(prefix + c.err + "\n"));
            EXPECT_THAT(log, HasSubstr("\tService Control Manager\tError\t7000\tThe " +
                                       std::string(c.name) +
                                       " service did not start at boot: " + c.err + "\n"));
        }
        EXPECT_EQ(boot.err.find(prefix) != std::string::npos, !c.err.empty());
    }
    // Each ran once it had started, the dependency first.
    EXPECT_EQ(ReadFile((platform::StateDir() / "running").string()),
              "Z_Base\nA_Dependent\nBoot_Start\nSystem_Start\nZürich_Dienst\n");

    // Again: those that run are left running; the others are tried again.
    const ChildStreams again = Run({"boot"});
    EXPECT_EQ(again.exitStatus, 3);
    EXPECT_THAT(again.out, HasSubstr("Z_Base: running already\n"));
    EXPECT_THAT(again.err, HasSubstr("tavroctl: Broken: not started: "));
    CloseServiceHandle(manager);
}

// The shutdown step sends every running service the shutdown control and
// waits for each to stop; one that does not take the control is named, and
// the status says so. Stopped services are left alone.
TEST_F(TavroctlTest, ShutdownSendsEveryRunningServiceTheShutdownControl) {
    ChildGuard guard;
    const std::string app = "\"" SERVICE_TESTAPP "\"";
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    ASSERT_NO_FATAL_FAILURE(Install(manager, {"Refuses", SERVICE_AUTO_START, app, {}, "", ""}));
    ASSERT_NO_FATAL_FAILURE(
        Install(manager, {"Stopped", SERVICE_DEMAND_START, app + " shutdown", {}, "", ""}));
    ASSERT_NO_FATAL_FAILURE(
        Install(manager, {"Takes", SERVICE_AUTO_START, app + " shutdown", {}, "", ""}));
    const ChildStreams boot = Run({"boot"});
    ASSERT_EQ(boot.exitStatus, 0) << boot.err;
    EXPECT_EQ(boot.out, "Refuses: started\nTakes: started\n");

    const ChildStreams shutdown = Run({"shutdown"});
    EXPECT_EQ(shutdown.exitStatus, 3);
    EXPECT_EQ(shutdown.out, "Takes: stopped\n");
    EXPECT_EQ(shutdown.err,
              "tavroctl: Refuses: not stopped: the shutdown control: The service does not accept "
              "this control.\n");
    EXPECT_EQ(ReadFile((platform::StateDir() / "controls").string()), "5\n");
    EXPECT_EQ(StateOf(manager, "Takes"), SERVICE_STOPPED);
    EXPECT_EQ(StateOf(manager, "Refuses"), SERVICE_RUNNING);
    // The service's process ended once it had stopped.
    const std::string dispatcher = (platform::StateDir() / "dispatcher").string();
    EXPECT_TRUE(WaitFor([&] { return ReadFile(dispatcher) == "returned 1\n"; }));
    CloseServiceHandle(manager);
}

}  // namespace
