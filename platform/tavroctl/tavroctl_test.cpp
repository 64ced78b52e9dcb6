// The operator's program run as a process: every command, its output on
// each stream and its exit status, against the registry and the services
// of the test's own platform state.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/PlatformState.h"
#include "platform/winevt.h"
#include "platform/winreg.h"
#include "platform/winsvc.h"
#include "testing/support/ChildLimits.h"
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
// `count` actions in the form `failure` takes them.
std::string ManyActions(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += (i ? "/" : "") + std::string("restart/0");
    return text;
}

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
        {{"boot", "now"}, 2, "tavroctl: boot takes only -t SECONDS (1 to 86400)"},
        {{"boot", "-t", "0"}, 2, "tavroctl: boot takes only -t SECONDS (1 to 86400)"},
        {{"manager", "-x"}, 2, "tavroctl: manager takes only -t SECONDS (1 to 86400) and -n"},
        {{"failure", "Nope", "reset=", "1", "actions=", "reboot/0"},
         2,
         "tavroctl: the action reboot is not done on this platform: restart or none"},
        {{"failure", "Nope", "reset=", "1", "actions=", "restart/1/none"},
         2,
         "tavroctl: actions= takes pairs ACTION/DELAY_MS"},
        {{"failure", "Nope", "reset=", "1", "actions=", "/0"},
         2,
         "tavroctl: unknown action \"\": restart or none"},
        {{"failure", "Nope", "reset=", "1", "actions=", "restart/0/restart/0/none/0//0"},
         2,
         "tavroctl: unknown action \"\": restart or none"},
        {{"failure", "Nope", "reset=", "1", "actions=", ManyActions(65)},
         2,
         "tavroctl: actions= takes at most 64 actions, not 65"},
        {{"failure", "Nope", "reset=", "x", "actions=", "none/0"},
         2,
         "tavroctl: reset= takes a number of seconds, not \"x\""},
        {{"failure", "Nope", "actions=", "restart/1"},
         2,
         "tavroctl: failure needs reset= with its actions"},
        {{"failure", "Nope", "reset=", "1", "actions=", "restart/1"},
         1,
         "tavroctl: Nope: The service is not installed."},
        {{"failureflag", "Nope", "2"}, 2, "tavroctl: failureflag takes SERVICE and 0 or 1"},
        {{"qfailure", "Nope"}, 1, "tavroctl: Nope: The service is not installed."},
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
    const std::string refused =
        "Platform state directory " + tooLong.string() +
        " cannot be used: File name too long (set TAVRO_PLATFORM_DIR to choose another)\n"
        "tavroctl: the platform state could not be opened\n";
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
        // The manager's steps say what every command says.
        {tooLong, {"boot"}, "", refused, 1},
        {tooLong, {"shutdown"}, "", refused, 1},
        {tooLong, {"manager", "-n"}, "", refused, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dir.native().size()) + " " + c.args[0]);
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
    // Without a manager: no history, nothing pending, and it says so.
    const std::string unmanaged =
        "last start: none seen\nlast end: none seen\nfailures: 0 within the reset period (0 "
        "s)\nrecovery: none pending\nmanager: none; starts and controls take the direct path\n";
    EXPECT_EQ(query(),
              "service: Probe_Service\nstate: STOPPED (1)\npid: 0\nexit code: 0\n"
              "service exit code: 0\n" +
                  unmanaged);

    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitFor([&] { return query().find("RUNNING") != std::string::npos; }));
    const std::vector<pid_t> children = ChildGuard::Children();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(
        query(),
        "service: Probe_Service\nstate: RUNNING (4)\npid: " + std::to_string(children.front()) +
            "\nexit code: 0\nservice exit code: 0\ncheckpoint: 0\nwait hint: 0 ms\n" + unmanaged);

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
         "it stopped with exit code 13 (The data is not valid.); it wrote: service_testapp: "
         "error: the start failed on purpose"},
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
         "The service process ended unexpectedly."},
        {"Zürich_Dienst", SERVICE_AUTO_START, app, {"z_base"}, "Zürich_Dienst: started", ""},
    };
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    for (const BootCase& c : cases) ASSERT_NO_FATAL_FAILURE(Install(manager, c));

    const ChildStreams boot = Run({"boot"});
    EXPECT_EQ(boot.exitStatus, 3) << boot.err;
    EXPECT_THAT(boot.out, StartsWith("the platform state " + platform::StateDir().string() +
                                     ": 12 automatic service(s)\n"));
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
    EXPECT_EQ(boot.out, "the platform state " + platform::StateDir().string() +
                            ": 2 automatic service(s)\nRefuses: started\nTakes: started\n");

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

// The services' recovery actions as an operator sets them, and as the
// configuration calls read and write the same record: none at first.
TEST_F(TavroctlTest, FailureActionsAreSetAndReadBack) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    ASSERT_NO_FATAL_FAILURE(
        Install(manager, {"Probe_Service", SERVICE_DEMAND_START, "/bin/true", {}, "", ""}));
    const std::string none =
        "service: Probe_Service\nreset period: 0 s\nactions: none\nfailure flag: 0 (only a "
        "process that ends without reporting that it stopped fails)\n";
    EXPECT_EQ(Out({"qfailure", "Probe_Service"}), none);

    EXPECT_EQ(Out({"failure", "Probe_Service", "reset=", "60",
                   "actions=", "restart/5000/restart/10000/none/0"}),
              "");
    EXPECT_EQ(Out({"failureflag", "probe_service", "1"}), "");
    EXPECT_EQ(Out({"qfailure", "Probe_Service"}),
              "service: Probe_Service\nreset period: 60 s\n"
              "actions: restart/5000/restart/10000/none/0\nfailure flag: 1 (a stop with a "
              "non-zero exit code is a failure too)\n");

    SC_HANDLE service = OpenServiceA(manager, "Probe_Service", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    DWORD needed = 0;
    EXPECT_FALSE(
        QueryServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> buffer(needed);
    ASSERT_TRUE(QueryServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(), needed,
                                     &needed));
    const auto* read = reinterpret_cast<const SERVICE_FAILURE_ACTIONSA*>(buffer.data());
    EXPECT_EQ(read->dwResetPeriod, 60u);
    ASSERT_EQ(read->cActions, 3u);
    EXPECT_EQ(read->lpsaActions[1].Type, SC_ACTION_RESTART);
    EXPECT_EQ(read->lpsaActions[1].Delay, 10000u);
    EXPECT_EQ(read->lpsaActions[2].Type, SC_ACTION_NONE);

    // The call's rules: a null list leaves the actions, a reboot is not
    // done here, and an empty list removes them.
    SERVICE_FAILURE_ACTIONSA change{1, nullptr, nullptr, 0, nullptr};
    EXPECT_TRUE(ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &change));
    EXPECT_THAT(Out({"qfailure", "Probe_Service"}), HasSubstr("reset period: 60 s\n"));
    SC_ACTION reboot{SC_ACTION_REBOOT, 0};
    change = {1, nullptr, nullptr, 1, &reboot};
    EXPECT_FALSE(ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &change));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    SERVICE_FAILURE_ACTIONS_FLAG flag{FALSE};
    EXPECT_TRUE(ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag));
    EXPECT_EQ(Out({"failure", "Probe_Service", "actions=", ""}), "");
    EXPECT_EQ(Out({"qfailure", "Probe_Service"}), none);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

// A recovery-actions value the platform cannot read (written past the
// command, or by another build) is kept: qfailure says it cannot be read
// rather than show none, and setting the flag leaves it as it is. New
// actions replace it; 64 actions are taken whole.
TEST_F(TavroctlTest, UnreadableFailureActionsAreKeptAndSaid) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    ASSERT_NO_FATAL_FAILURE(
        Install(manager, {"Probe_Service", SERVICE_DEMAND_START, "/bin/true", {}, "", ""}));
    CloseServiceHandle(manager);
    const char* key = "SYSTEM\\CurrentControlSet\\Services\\Probe_Service";
    for (const std::vector<std::string>& stored :
         {std::vector<std::string>{"REG_SZ", "restart/0"},
          std::vector<std::string>{"REG_BINARY", "0000000001000000"}}) {
        SCOPED_TRACE(stored[0]);
        std::vector<std::string> set = {"set", std::string("HKLM\\") + key, "FailureActions"};
        set.insert(set.end(), stored.begin(), stored.end());
        EXPECT_EQ(Out(set), "");
        const auto before = Stored(key, "FailureActions");
        const ChildStreams query = Run({"qfailure", "Probe_Service"});
        EXPECT_EQ(query.exitStatus, 1);
        EXPECT_EQ(query.err,
                  "tavroctl: Probe_Service: its stored recovery actions cannot be read: they are "
                  "kept as they are, and no action is taken until failure sets new ones\n");
        EXPECT_EQ(Out({"failureflag", "Probe_Service", "1"}), "");
        EXPECT_EQ(Stored(key, "FailureActions"), before);
    }
    EXPECT_EQ(Out({"failure", "Probe_Service", "reset=", "60", "actions=", ManyActions(64)}), "");
    EXPECT_THAT(Out({"qfailure", "Probe_Service"}),
                HasSubstr("actions: " + ManyActions(64) + "\nfailure flag: 1 "));
}

// The boot step right after a shutdown (as a restart of the unit runs
// them): a service whose process still ends after it reported that it
// stopped is waited for, then started, never "not started: it stopped".
TEST_F(TavroctlTest, BootRightAfterShutdownWaitsOutThePreviousProcess) {
    ChildGuard guard;
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    ASSERT_NO_FATAL_FAILURE(Install(
        manager, {"Takes", SERVICE_AUTO_START, "\"" SERVICE_TESTAPP "\" shutdown", {}, "", ""}));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const ChildStreams boot = Run({"boot"});
        EXPECT_EQ(boot.exitStatus, 0) << boot.err;
        EXPECT_THAT(boot.out, HasSubstr("\nTakes: started\n"));
        const ChildStreams shutdown = Run({"shutdown"});
        EXPECT_EQ(shutdown.exitStatus, 0) << shutdown.err;
    }
    CloseServiceHandle(manager);
}

// A service whose checkpoint moves for ever is waited for no longer than
// the boot's bound for one service: it is named, and the boot moves on.
TEST_F(TavroctlTest, BootBoundsAServiceThatIsPendingForEver) {
    ChildGuard guard;
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    const std::string app = "\"" SERVICE_TESTAPP "\"";
    ASSERT_NO_FATAL_FAILURE(
        Install(manager, {"A_Endless", SERVICE_AUTO_START, app + " endless", {}, "", ""}));
    ASSERT_NO_FATAL_FAILURE(Install(manager, {"B_Plain", SERVICE_AUTO_START, app, {}, "", ""}));
    const auto begun = std::chrono::steady_clock::now();
    const ChildStreams boot = Run({"boot", "-t", "1"});
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
    EXPECT_EQ(boot.exitStatus, 3);
    EXPECT_THAT(boot.out, HasSubstr("\nB_Plain: started\n"));
    EXPECT_THAT(boot.err, StartsWith("tavroctl: A_Endless: not started: it did not report that it "
                                     "runs: it was still pending when its bound of 1 s ran out "
                                     "(state 2, checkpoint "));
    CloseServiceHandle(manager);
}

// The resident manager as an operator meets it: a process of its own over
// the test's platform state, its standard error kept in a file.
class ServiceManagerTest : public TavroctlTest {
protected:
    void SetUp() override {
        manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr);
    }
    void TearDown() override {
        StopManager();
        CloseServiceHandle(manager_);
    }

    // Starts `tavroctl manager ARGS` and waits until it serves (its socket
    // is there, which it is only once private and listening); `enter`,
    // when given, runs in the child first (async-signal-safe).
    void StartManager(std::vector<std::string> args = {}, std::function<bool()> enter = nullptr) {
        args.insert(args.begin(), {program_, "manager"});
        errFile_ =
            (fs::path(state_.Dir()) / ("manager" + std::to_string(++managers_) + ".err")).string();
        const std::string errFile = errFile_;
        child_ = std::make_unique<tavro::testing::PipedChild>(args, [errFile, enter] {
            if (enter && !enter()) return false;
            const int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            return fd >= 0 && dup2(fd, 2) == 2;
        });
        ASSERT_GT(child_->Pid(), 0);
        const fs::path socket = platform::StateDir() / "services" / "manager.sock";
        ASSERT_TRUE(WaitFor([&] { return fs::exists(socket); })) << ReadFile(errFile_);
        EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    // Ends it as systemd does (SIGTERM); its wait status.
    int StopManager() {
        if (!child_) return -1;
        kill(child_->Pid(), SIGTERM);
        const int status = child_->Wait();
        child_.reset();
        return status;
    }

    void InstallService(const char* name, const std::string& words, DWORD start) {
        ASSERT_NO_FATAL_FAILURE(
            Install(manager_, {name, start, "\"" SERVICE_TESTAPP "\"" + words, {}, "", ""}));
    }
    SERVICE_STATUS_PROCESS Status(const char* name) {
        SC_HANDLE service = OpenServiceA(manager_, name, SERVICE_QUERY_STATUS);
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                             sizeof status, &needed);
        CloseServiceHandle(service);
        return status;
    }
    // Waits for the service to run in a process other than `previous`; its
    // process id, 0 when it does not.
    pid_t AwaitRunning(const char* name, DWORD previous = 0) {
        SERVICE_STATUS_PROCESS status{};
        WaitFor([&] {
            status = Status(name);
            return status.dwCurrentState == SERVICE_RUNNING && status.dwProcessId != previous;
        });
        return status.dwCurrentState == SERVICE_RUNNING && status.dwProcessId != previous
                   ? static_cast<pid_t>(status.dwProcessId)
                   : 0;
    }
    static pid_t ParentOf(pid_t pid) {
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) return 0;
        return std::atoi(stat.c_str() + close + 4);
    }
    // Whether process `pid` has ended (it may wait to be reaped).
    static bool HasEnded(pid_t pid) {
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
    }
    static std::string EventLog() { return ReadFile(platform::EventLogFile().string()); }
    // The manager's events of the log, each as its id and text.
    static std::vector<std::string> ManagerEvents() {
        std::vector<std::string> events;
        const std::string log = EventLog();
        const std::string source = "\tService Control Manager\tError\t";
        for (size_t at = log.find(source); at != std::string::npos; at = log.find(source, at)) {
            at += source.size();
            events.push_back(log.substr(at, log.find('\n', at) - at));
        }
        return events;
    }
    std::string ManagerErr() const { return ReadFile(errFile_); }
    // Starts or stops a service as a client of the manager does; the
    // last error says why not.
    BOOL StartNamed(const char* name) {
        SC_HANDLE service = OpenServiceA(manager_, name, SERVICE_ALL_ACCESS);
        const BOOL started = StartServiceA(service, 0, nullptr);
        const DWORD error = GetLastError();
        CloseServiceHandle(service);
        SetLastError(error);
        return started;
    }
    BOOL StopNamed(const char* name, SERVICE_STATUS& status) {
        SC_HANDLE service = OpenServiceA(manager_, name, SERVICE_ALL_ACCESS);
        const BOOL stopped = ControlService(service, SERVICE_CONTROL_STOP, &status);
        const DWORD error = GetLastError();
        CloseServiceHandle(service);
        SetLastError(error);
        return stopped;
    }
    // Kills the manager outright, as a crash would.
    // Gives the installed service `name` the recovery action `action`, starts
    // it under a manager of its own (-n) and kills it: first is the killed
    // process, once the manager has recorded its end.
    void KillIntoRecovery(const char* name, const std::string& action, pid_t& first) {
        EXPECT_EQ(Out({"failure", name, "reset=", "3600", "actions=", action}), "");
        ASSERT_NO_FATAL_FAILURE(StartManager({"-n"}));
        ASSERT_TRUE(StartNamed(name)) << GetLastError();
        first = AwaitRunning(name);
        ASSERT_GT(first, 0);
        kill(first, SIGKILL);
        ASSERT_TRUE(WaitFor([&] { return ManagerEvents().size() == 1; })) << ManagerErr();
    }
    void KillManager() {
        kill(child_->Pid(), SIGKILL);
        child_->Wait();
        child_.reset();
    }
    // A service whose program takes a second before the test service runs
    // (its start is under way that long), with the test service's `words`.
    void InstallSlowStart(const char* name, const std::string& words, DWORD start) {
        const fs::path slow = fs::path(state_.Dir()) / (std::string(name) + "-start");
        WriteFile(slow, "#!/bin/sh\nsleep 1\nexec '" SERVICE_TESTAPP "'" + words + "\n");
        fs::permissions(slow, fs::perms::owner_all, fs::perm_options::replace);
        ASSERT_NO_FATAL_FAILURE(
            Install(manager_, {name, start, "\"" + slow.string() + "\"", {}, "", ""}));
    }
    // The number of starts of the test service's program so far.
    static size_t Runs(const char* name) {
        const std::string log = ReadFile((platform::StateDir() / "running").string());
        size_t runs = 0;
        for (size_t at = 0; (at = log.find(std::string(name) + "\n", at)) != std::string::npos;
             ++at)
            runs += at == 0 || log[at - 1] == '\n';
        return runs;
    }

    tavro::testing::ChildGuard guard_;
    SC_HANDLE manager_ = nullptr;
    std::unique_ptr<tavro::testing::PipedChild> child_;
    std::string errFile_;
    int managers_ = 0;
    std::string program_ = TAVROCTL;
};

// A killed service is noticed, written as event 7031 while its actions
// restart it (after their delay, never under a second) and as 7034 at the
// action list's end, with how its process ended; after that it stays
// stopped. The manager starts it as its own child.
TEST_F(ServiceManagerTest, KilledServiceIsRestartedByItsActionsUntilTheirEnd) {
    InstallService("Svc", "", SERVICE_AUTO_START);
    EXPECT_EQ(
        Out({"failure", "Svc", "reset=", "3600", "actions=", "restart/0/restart/1500/none/0"}), "");
    ASSERT_NO_FATAL_FAILURE(StartManager());
    EXPECT_EQ(child_->ReadLine(),
              "the platform state " + platform::StateDir().string() + ": 1 automatic service(s)");
    EXPECT_EQ(child_->ReadLine(), "Svc: started");
    pid_t pid = AwaitRunning("Svc");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ParentOf(pid), child_->Pid());
    const std::string killed =
        "Reason: its process ended without reporting that it stopped: it was killed by signal 9 "
        "(SIGKILL)";
    const std::string unexpected = "The Svc service terminated unexpectedly. It has done this ";
    const std::vector<std::string> expected = {
        "7031\t" + unexpected +
            "1 time(s). The following corrective action will be taken in 1000 milliseconds: "
            "Restart the service. " +
            killed,
        "7031\t" + unexpected +
            "2 time(s). The following corrective action will be taken in 1500 milliseconds: "
            "Restart the service. " +
            killed,
        "7034\t" + unexpected + "3 time(s). " + killed};
    for (size_t failure = 0; failure < expected.size(); ++failure) {
        SCOPED_TRACE(failure);
        kill(pid, SIGKILL);
        ASSERT_TRUE(WaitFor([&] { return ManagerEvents().size() == failure + 1; })) << ManagerErr();
        EXPECT_EQ(ManagerEvents().back(), expected[failure]);
        if (failure + 1 < expected.size()) {
            pid = AwaitRunning("Svc", static_cast<DWORD>(pid));
            ASSERT_GT(pid, 0) << ManagerErr();
            EXPECT_EQ(ParentOf(pid), child_->Pid());
        }
    }
    EXPECT_THAT(ManagerErr(),
                HasSubstr("tavroctl: Svc terminated unexpectedly (3 time(s)): its process ended "
                          "without reporting that it stopped: it was killed by signal 9 "
                          "(SIGKILL); no corrective action follows\n"));
    // A look or two later it is still stopped, with no other event.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(Status("Svc").dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(ManagerEvents().size(), expected.size());
}

// A process that lets go of its life lock a while before its end can be
// read (as one ending with many threads on a busy machine does a moment
// before) is waited for: its event says how it ended.
TEST_F(ServiceManagerTest, HowAProcessEndedIsSaidWhenItEndsAfterItsLock) {
    InstallService("Lingers", " slowexit", SERVICE_DEMAND_START);
    ASSERT_NO_FATAL_FAILURE(StartManager({"-n"}));
    SC_HANDLE service = OpenServiceA(manager_, "Lingers", SERVICE_ALL_ACCESS);
    EXPECT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    CloseServiceHandle(service);
    ASSERT_TRUE(WaitFor([&] { return ManagerEvents().size() == 1; })) << ManagerErr();
    EXPECT_EQ(ManagerEvents().back(),
              "7034\tThe Lingers service terminated unexpectedly. It has done this 1 time(s). "
              "Reason: its process ended without reporting that it stopped: it exited with "
              "status 3");
}

// A service that stops with a non-zero exit code has failed only with its
// failure flag set: then it is recovered as its actions say, each event
// with the reason it gave; without the flag it is left stopped.
TEST_F(ServiceManagerTest, StopWithAnErrorIsAFailureOnlyWithTheFlag) {
    InstallService("Flagged", " failrun", SERVICE_DEMAND_START);
    InstallService("Unflagged", " failrun", SERVICE_DEMAND_START);
    for (const char* name : {"Flagged", "Unflagged"})
        EXPECT_EQ(
            Out({"failure", name, "reset=", "3600", "actions=", "restart/0/restart/0/none/0"}), "");
    EXPECT_EQ(Out({"failureflag", "Flagged", "1"}), "");
    ASSERT_NO_FATAL_FAILURE(StartManager({"-n"}));
    for (const char* name : {"Flagged", "Unflagged"}) {
        SC_HANDLE service = OpenServiceA(manager_, name, SERVICE_START);
        EXPECT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
        CloseServiceHandle(service);
    }
    ASSERT_TRUE(WaitFor([&] { return ManagerEvents().size() >= 3; })) << ManagerErr();
    const std::string reason =
        "Reason: it stopped with exit code 13 (The data is not valid.); it wrote: "
        "service_testapp: error: the work failed on purpose";
    const std::string unexpected = "The Flagged service terminated unexpectedly. It has done this ";
    const std::string restart =
        " time(s). The following corrective action will be taken in 1000 milliseconds: Restart "
        "the service. ";
    EXPECT_EQ(ManagerEvents(),
              (std::vector<std::string>{"7031\t" + unexpected + "1" + restart + reason,
                                        "7031\t" + unexpected + "2" + restart + reason,
                                        "7034\t" + unexpected + "3 time(s). " + reason}));
    // Each service's runs, in whatever order the two came to run: a
    // restart of Flagged may come before the start of Unflagged runs.
    EXPECT_EQ(Runs("Flagged"), 3u);
    EXPECT_EQ(Runs("Unflagged"), 1u);
    EXPECT_EQ(Status("Unflagged").dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(Status("Unflagged").dwWin32ExitCode, static_cast<DWORD>(ERROR_INVALID_DATA));
}

// A service whose stored recovery actions cannot be read is not restarted,
// and its event and the manager's line say why no action followed.
TEST_F(ServiceManagerTest, UnreadableActionsAreSaidWhenAServiceFails) {
    InstallService("Svc", "", SERVICE_DEMAND_START);
    EXPECT_EQ(Out({"set", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Svc", "FailureActions",
                   "REG_SZ", "restart/0"}),
              "");
    ASSERT_NO_FATAL_FAILURE(StartManager({"-n"}));
    SC_HANDLE service = OpenServiceA(manager_, "Svc", SERVICE_START);
    EXPECT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    CloseServiceHandle(service);
    const pid_t pid = AwaitRunning("Svc");
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return ManagerEvents().size() == 1; })) << ManagerErr();
    EXPECT_THAT(ManagerEvents().front(),
                ::testing::StartsWith("7034\tThe Svc service terminated unexpectedly."));
    EXPECT_THAT(ManagerEvents().front(),
                ::testing::EndsWith("; its stored recovery actions cannot be read"));
    EXPECT_TRUE(WaitFor([&] {
        return ManagerErr().find(
                   "no corrective action follows: its stored recovery actions "
                   "cannot be read\n") != std::string::npos;
    }));
}

// Stops an operator asks for, through the manager, are never recovered:
// a stop control, the shutdown step, and the manager's own stop, which
// sends the shutdown control to what runs, and SIGTERM to what refuses it. Starts and controls
// reach the services through it, and a second manager of the same state is refused.
TEST_F(ServiceManagerTest, CleanStopsAreNeverRecovered) {
    InstallService("Svc", " shutdown", SERVICE_DEMAND_START);
    InstallService("Refuses", "", SERVICE_DEMAND_START);
    for (const char* name : {"Svc", "Refuses"}) {
        EXPECT_EQ(Out({"failure", name, "reset=", "3600", "actions=", "restart/0"}), "");
        EXPECT_EQ(Out({"failureflag", name, "1"}), "");
    }
    ASSERT_NO_FATAL_FAILURE(StartManager({"-n"}));
    const ChildStreams second = Run({"manager", "-n"});
    EXPECT_EQ(second.exitStatus, 1);
    EXPECT_EQ(second.err, "tavroctl: another service manager serves " +
                              platform::StateDir().string() + " already\n");

    SC_HANDLE service = OpenServiceA(manager_, "Svc", SERVICE_ALL_ACCESS);
    pid_t pid = 0;
    // Each start once the process of the one before has ended (the test
    // service works on a moment after it reported that it stopped).
    auto start = [&] {
        EXPECT_TRUE(WaitFor([&] { return pid == 0 || HasEnded(pid); }));
        EXPECT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
        pid = AwaitRunning("Svc");
        EXPECT_EQ(ParentOf(pid), child_->Pid()) << "started by the manager";
    };
    start();
    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    EXPECT_TRUE(WaitFor([&] { return Status("Svc").dwCurrentState == SERVICE_STOPPED; }));
    start();
    const ChildStreams shutdown = Run({"shutdown"});
    EXPECT_EQ(shutdown.exitStatus, 0) << shutdown.err;
    EXPECT_EQ(shutdown.out, "Svc: stopped\n");
    start();
    // One that refuses the shutdown control is sent SIGTERM as the manager
    // stops, and named.
    SC_HANDLE refuses = OpenServiceA(manager_, "Refuses", SERVICE_ALL_ACCESS);
    EXPECT_TRUE(StartServiceA(refuses, 0, nullptr)) << GetLastError();
    const pid_t refusing = AwaitRunning("Refuses");
    CloseServiceHandle(refuses);
    EXPECT_EQ(WEXITSTATUS(StopManager()), 3);
    EXPECT_EQ(Status("Svc").dwCurrentState, SERVICE_STOPPED);
    EXPECT_TRUE(HasEnded(refusing));
    EXPECT_THAT(ManagerErr(), HasSubstr("tavroctl: Refuses: sent SIGTERM, as it did not stop\n"));
    EXPECT_EQ(ReadFile((platform::StateDir() / "controls").string()), "1\n5\n5\n");
    EXPECT_EQ(ManagerEvents(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(platform::StateDir() / "services" / "manager.sock"));
    // Without a manager, the direct path again.
    EXPECT_TRUE(WaitFor([&] { return HasEnded(pid); }));
    EXPECT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    EXPECT_GT(AwaitRunning("Svc"), 0);
    CloseServiceHandle(service);
}

// A stop signal that comes while a start through the manager is under way
// lets that start end first: the shutdown then stops the service cleanly,
// instead of finding it half started and killing it, or not started yet
// and leaving it running once the manager has gone.
TEST_F(ServiceManagerTest, StopSignalLetsAStartUnderWayEndFirst) {
    // A program that takes a moment before the service's program runs.
    const fs::path slow = fs::path(state_.Dir()) / "slow-start";
    WriteFile(slow, "#!/bin/sh\nsleep 1\nexec '" SERVICE_TESTAPP "' shutdown\n");
    fs::permissions(slow, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_NO_FATAL_FAILURE(
        Install(manager_, {"Slow", SERVICE_DEMAND_START, "\"" + slow.string() + "\"", {}, "", ""}));
    ASSERT_NO_FATAL_FAILURE(StartManager({"-n"}));
    SC_HANDLE service = OpenServiceA(manager_, "Slow", SERVICE_ALL_ACCESS);
    BOOL started = FALSE;
    DWORD error = ERROR_SUCCESS;
    std::thread starter([&] {
        started = StartServiceA(service, 0, nullptr);
        error = GetLastError();
    });
    EXPECT_TRUE(WaitFor([&] { return Status("Slow").dwCurrentState == SERVICE_START_PENDING; }));
    const int status = StopManager();
    starter.join();
    CloseServiceHandle(service);
    EXPECT_TRUE(started) << error;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ManagerErr();
    EXPECT_EQ(Status("Slow").dwCurrentState, SERVICE_STOPPED);
    EXPECT_THAT(ManagerErr(), ::testing::Not(HasSubstr("Slow")));
    EXPECT_EQ(ReadFile((platform::StateDir() / "controls").string()), "5\n");
}

// The manager's stop ends once its services' processes have ended, not at
// their STOPPED report (this test service works 1.5 s after it): a unit's
// stop then finds nothing of theirs left running.
TEST_F(ServiceManagerTest, StopSignalEndsTheManagerAfterItsServicesProcesses) {
    ASSERT_NO_FATAL_FAILURE(InstallService("Lingering", " shutdown linger", SERVICE_DEMAND_START));
    ASSERT_NO_FATAL_FAILURE(StartManager({"-n"}));
    ASSERT_TRUE(StartNamed("Lingering")) << GetLastError();
    const pid_t pid = AwaitRunning("Lingering");
    ASSERT_NE(pid, 0);
    const int status = StopManager();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ManagerErr();
    EXPECT_TRUE(HasEnded(pid));
    EXPECT_EQ(Status("Lingering").dwCurrentState, SERVICE_STOPPED);
}

// A manager killed outright leaves its services running; the next one
// finds them by their life locks and supervises them: a service killed
// then is recovered.
TEST_F(ServiceManagerTest, NextManagerSupervisesTheServicesACrashedOneLeft) {
    InstallService("Svc", "", SERVICE_AUTO_START);
    EXPECT_EQ(Out({"failure", "Svc", "reset=", "3600", "actions=", "restart/0"}), "");
    ASSERT_NO_FATAL_FAILURE(StartManager());
    const pid_t pid = AwaitRunning("Svc");
    ASSERT_GT(pid, 0);
    kill(child_->Pid(), SIGKILL);
    child_->Wait();
    child_.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Status("Svc").dwProcessId, static_cast<DWORD>(pid)) << "it runs on";

    ASSERT_NO_FATAL_FAILURE(StartManager());
    EXPECT_EQ(child_->ReadLine(),
              "the platform state " + platform::StateDir().string() + ": 1 automatic service(s)");
    EXPECT_EQ(child_->ReadLine(), "Svc: running already");
    kill(pid, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return ManagerEvents().size() == 1; })) << ManagerErr();
    EXPECT_THAT(ManagerEvents().front(), StartsWith("7031\tThe Svc service terminated "
                                                    "unexpectedly. It has done this 1 time(s)."));
    EXPECT_GT(AwaitRunning("Svc", static_cast<DWORD>(pid)), 0) << ManagerErr();
}

// Under systemd the manager says it is ready once its boot is done, with a
// status line that names a service that did not start.
TEST_F(ServiceManagerTest, ReadyMessageCarriesTheBootsStatusLine) {
    InstallService("Broken", " failstart", SERVICE_AUTO_START);
    InstallService("Runs", "", SERVICE_AUTO_START);
    const int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (fs::path(state_.Dir()) / "notify").string();
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    StartManager();
    unsetenv("NOTIFY_SOCKET");
    pollfd ready{listener, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, tavro::testing::kWaitMs), 1);
    char message[1024] = {};
    const ssize_t size = recv(listener, message, sizeof message - 1, 0);
    close(listener);
    EXPECT_EQ(std::string(message, size > 0 ? static_cast<size_t>(size) : 0),
              "READY=1\nSTATUS=1 of 2 automatic services running; Broken did not start: it stopped "
              "with exit "
              "code 13 (The data is not valid.); it wrote: service_testapp: error: the start "
              "failed on purpose");
    EXPECT_EQ(ManagerEvents(), (std::vector<std::string>{
                                   "7000\tThe Broken service did not start at boot: it stopped "
                                   "with exit code 13 (The data is not valid.); it wrote: "
                                   "service_testapp: error: the start failed on purpose"}));
}

// A manager that can have no thread beyond its own (a group of tasks that
// holds only its first) still ends by its stop signal, with the shutdown
// run on its own thread and said so, instead of waiting for ever for a
// thread to boot or shut down with.
TEST_F(ServiceManagerTest, StopSignalEndsAManagerWithoutThreads) {
    tavro::testing::PidsLimit limit(1);
    if (!limit.Why().empty()) GTEST_SKIP() << limit.Why();
    // LeakSanitizer's end-of-run check needs a thread of its own.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string options = sanitizer ? sanitizer : "";
    setenv("ASAN_OPTIONS", (options + (options.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
    StartManager({}, [&limit] { return limit.EnterInChild(); });
    if (sanitizer)
        setenv("ASAN_OPTIONS", options.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    if (HasFatalFailure()) return;
    const int status = StopManager();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ManagerErr();
    EXPECT_THAT(ManagerErr(),
                HasSubstr("tavroctl: no thread for the shutdown (No more threads can be created "
                          "in the system.): it runs on the manager's own\n"));
}

// A datagram socket of the test's own that the manager takes for systemd's.
class NotifyListener {
public:
    explicit NotifyListener(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof address.sun_path) return;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifyListener() {
        if (fd_ >= 0) close(fd_);
    }
    bool Bound() const { return bound_; }
    // The next message, within the bound against a hang; empty when none.
    std::string Next() {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, tavro::testing::kWaitMs) != 1) return {};
        char message[4096];
        const ssize_t size = recv(fd_, message, sizeof message, 0);
        return size > 0 ? std::string(message, static_cast<size_t>(size)) : std::string();
    }
    // Reads messages until one matches; that one, or the last read.
    std::string Until(const std::function<bool(const std::string&)>& match) {
        std::string message;
        do message = Next();
        while (!message.empty() && !match(message));
        return message;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

// The moments of a recovery loop at which an operator's stop comes.
enum class StopMoment { kInTheDelay, kDuringTheStart, kWhileRunning };

class StopInRecoveryTest : public ServiceManagerTest,
                           public ::testing::WithParamInterface<StopMoment> {};

// A stop asked in any state of a recovery loop ends it: it succeeds, the
// service ends stopped and is not started again, and its record says so.
// In the delay the pending restart is cancelled; during the restart's
// start the stop waits for the start and then stops it.
TEST_P(StopInRecoveryTest, StopEndsTheLoop) {
    ASSERT_NO_FATAL_FAILURE(InstallSlowStart("Loop", "", SERVICE_DEMAND_START));
    const std::string delay = GetParam() == StopMoment::kInTheDelay ? "2000" : "0";
    pid_t first = 0;
    ASSERT_NO_FATAL_FAILURE(KillIntoRecovery("Loop", "restart/" + delay, first));
    if (GetParam() == StopMoment::kDuringTheStart) {
        ASSERT_TRUE(
            WaitFor([&] { return Status("Loop").dwCurrentState == SERVICE_START_PENDING; }));
    }
    if (GetParam() == StopMoment::kWhileRunning) {
        ASSERT_GT(AwaitRunning("Loop", static_cast<DWORD>(first)), 0) << ManagerErr();
    }
    SERVICE_STATUS status{};
    EXPECT_TRUE(StopNamed("Loop", status)) << GetLastError();
    EXPECT_TRUE(WaitFor([&] { return Status("Loop").dwCurrentState == SERVICE_STOPPED; }));
    const size_t runs = Runs("Loop");
    // Past the moment the restart was due: nothing more starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(Status("Loop").dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(Runs("Loop"), runs);
    EXPECT_EQ(ManagerEvents().size(), 1u);
    EXPECT_THAT(Out({"query", "Loop"}),
                HasSubstr("\nrecovery: ended by a stop; none until it is started\n"));
    if (GetParam() == StopMoment::kInTheDelay) {
        EXPECT_THAT(ManagerErr(), HasSubstr("tavroctl: Loop: stopped in its recovery: the pending "
                                            "restart was cancelled\n"));
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, StopInRecoveryTest,
                         ::testing::Values(StopMoment::kInTheDelay, StopMoment::kDuringTheStart,
                                           StopMoment::kWhileRunning),
                         [](const auto& param) {
                             switch (param.param) {
                                 case StopMoment::kInTheDelay: return "InTheDelay";
                                 case StopMoment::kDuringTheStart: return "DuringTheStart";
                                 default: return "WhileRunning";
                             }
                         });

// The shutdown step run by hand ends a recovery waiting in its delay, as a
// stop does: the stopped service takes the control, and the manager
// cancels its pending restart.
TEST_F(ServiceManagerTest, ShutdownStepCancelsARestartInItsDelay) {
    InstallService("Loop", " shutdown", SERVICE_DEMAND_START);
    pid_t first = 0;
    ASSERT_NO_FATAL_FAILURE(KillIntoRecovery("Loop", "restart/60000", first));
    EXPECT_THAT(Out({"query", "Loop"}), HasSubstr("\nrecovery: restart due at "));
    EXPECT_EQ(Out({"shutdown"}), "Loop: stopped\n");
    EXPECT_EQ(Status("Loop").dwCurrentState, SERVICE_STOPPED);
    EXPECT_THAT(Out({"query", "Loop"}),
                HasSubstr("\nrecovery: ended by a stop; none until it is started\n"));
    EXPECT_THAT(ManagerErr(), HasSubstr("tavroctl: Loop: stopped in its recovery: the pending "
                                        "restart was cancelled\n"));
}

// The moments at which the manager is killed outright.
enum class KillMoment { kInTheDelay, kDuringAStart, kAfterAStop, kAfterGivingUp };

class KilledManagerTest : public ServiceManagerTest,
                          public ::testing::WithParamInterface<KillMoment> {};

// What a manager killed with SIGKILL promised, the next one keeps: the
// failure count goes on, a restart it announced is made on time, one whose
// start was under way is followed, and a service stopped by the operator
// is left stopped by the next manager's boot.
TEST_P(KilledManagerTest, NextManagerKeepsItsPromises) {
    ASSERT_NO_FATAL_FAILURE(InstallSlowStart("Kept", " shutdown", SERVICE_AUTO_START));
    const std::string delay = GetParam() == KillMoment::kInTheDelay ? "2500" : "0";
    const std::string action = GetParam() == KillMoment::kAfterGivingUp ? "none/" : "restart/";
    EXPECT_EQ(Out({"failure", "Kept", "reset=", "3600", "actions=", action + delay}), "");
    ASSERT_NO_FATAL_FAILURE(StartManager());
    const std::string bootLine =
        "the platform state " + platform::StateDir().string() + ": 1 automatic service(s)";
    // Once the boot has seen it run.
    EXPECT_EQ(child_->ReadLine(), bootLine);
    EXPECT_EQ(child_->ReadLine(), "Kept: started");
    const pid_t first = AwaitRunning("Kept");
    ASSERT_GT(first, 0) << ManagerErr();
    // A service stopped by the operator, or given up on, is left stopped
    // by the next manager's boot.
    if (GetParam() == KillMoment::kAfterAStop || GetParam() == KillMoment::kAfterGivingUp) {
        const bool stop = GetParam() == KillMoment::kAfterAStop;
        SERVICE_STATUS status{};
        if (stop) {
            EXPECT_TRUE(StopNamed("Kept", status)) << GetLastError();
        } else {
            kill(first, SIGKILL);
            EXPECT_TRUE(WaitFor([&] { return ManagerEvents().size() == 1; })) << ManagerErr();
        }
        EXPECT_TRUE(WaitFor([&] { return HasEnded(first); }));
        KillManager();
        ASSERT_NO_FATAL_FAILURE(StartManager());
        EXPECT_EQ(child_->ReadLine(), bootLine);
        EXPECT_EQ(child_->ReadLine(),
                  stop ? "Kept: left as it is: a stop was asked for it; it is left stopped until "
                         "it is started"
                       : "Kept: left as it is: its recovery gave up after 1 failure(s); it is left "
                         "stopped until it is started");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(Status("Kept").dwCurrentState, SERVICE_STOPPED);
        EXPECT_EQ(ManagerEvents().size(), stop ? 0u : 1u);
        return;
    }
    kill(first, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return ManagerEvents().size() == 1; })) << ManagerErr();
    const auto failedAt = std::chrono::steady_clock::now();
    if (GetParam() == KillMoment::kDuringAStart) {
        ASSERT_TRUE(
            WaitFor([&] { return Status("Kept").dwCurrentState == SERVICE_START_PENDING; }));
    }
    KillManager();
    ASSERT_NO_FATAL_FAILURE(StartManager());
    const pid_t second = AwaitRunning("Kept", static_cast<DWORD>(first));
    ASSERT_GT(second, 0) << ManagerErr();
    if (GetParam() == KillMoment::kInTheDelay) {
        EXPECT_GE(std::chrono::steady_clock::now() - failedAt, std::chrono::milliseconds(2500));
        EXPECT_TRUE(WaitFor([&] {
            return ManagerErr().find("tavroctl: Kept: restarted\n") != std::string::npos;
        })) << ManagerErr();
    }
    // The count goes on: each failure's event counts the ones before (a
    // start under way when the manager was killed may fail once more).
    const size_t before = ManagerEvents().size();
    kill(second, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return ManagerEvents().size() > before; })) << ManagerErr();
    size_t failures = 0;
    for (const std::string& event : ManagerEvents()) {
        if (event.starts_with("7000\t")) continue;
        EXPECT_THAT(event, StartsWith("7031\tThe Kept service terminated unexpectedly. It has done "
                                      "this " +
                                      std::to_string(++failures) + " time(s)."));
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledManagerTest,
                         ::testing::Values(KillMoment::kInTheDelay, KillMoment::kDuringAStart,
                                           KillMoment::kAfterAStop, KillMoment::kAfterGivingUp),
                         [](const auto& param) {
                             switch (param.param) {
                                 case KillMoment::kInTheDelay: return "InTheDelay";
                                 case KillMoment::kDuringAStart: return "DuringAStart";
                                 case KillMoment::kAfterGivingUp: return "AfterGivingUp";
                                 default: return "AfterAStop";
                             }
                         });

// A service that fails at once after each start waits a growing delay
// once its last starts each ended within the throttle's window (shortened
// here through TAVRO_MANAGER_THROTTLE), each event and the status line
// saying so; the delay an operator set is kept below it.
TEST_F(ServiceManagerTest, FastFailuresAreThrottledWithAGrowingDelay) {
    InstallService("Storm", " failrun", SERVICE_DEMAND_START);
    EXPECT_EQ(Out({"failure", "Storm", "reset=", "0", "actions=", "restart/0"}), "");
    EXPECT_EQ(Out({"failureflag", "Storm", "1"}), "");
    // A throttle that is no setting is refused before anything is served.
    setenv("TAVRO_MANAGER_THROTTLE", "3000,2,9000,3000", 1);
    const ChildStreams refused = Run({"manager", "-n"});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.err, "tavroctl: TAVRO_MANAGER_THROTTLE: FIRST_MS is above CAP_MS\n");
    NotifyListener notify((fs::path(state_.Dir()) / "notify").string());
    ASSERT_TRUE(notify.Bound());
    setenv("NOTIFY_SOCKET", (fs::path(state_.Dir()) / "notify").c_str(), 1);
    setenv("TAVRO_MANAGER_THROTTLE", "3000,2,1500,3000", 1);
    StartManager({"-n"});
    unsetenv("NOTIFY_SOCKET");
    unsetenv("TAVRO_MANAGER_THROTTLE");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(StartNamed("Storm")) << GetLastError();
    ASSERT_TRUE(WaitFor([&] { return ManagerEvents().size() >= 3; }, 20000)) << ManagerErr();
    const std::string head = "7031\tThe Storm service terminated unexpectedly. It has done this ";
    const std::string reason =
        ": Restart the service. Reason: it stopped with exit code 13 (The data is not valid.); it "
        "wrote: service_testapp: error: the work failed on purpose";
    const std::vector<std::string> events = ManagerEvents();
    EXPECT_EQ(events[0], head +
                             "1 time(s). The following corrective action will be taken in "
                             "1000 milliseconds" +
                             reason);
    EXPECT_EQ(events[1], head +
                             "1 time(s). The following corrective action will be taken in "
                             "1500 milliseconds (throttled: it failed within 3 s of each of "
                             "its last 2 starts)" +
                             reason);
    EXPECT_EQ(events[2], head +
                             "1 time(s). The following corrective action will be taken in "
                             "3000 milliseconds (throttled: it failed within 3 s of each of "
                             "its last 3 starts)" +
                             reason);
    const std::string status = notify.Until(
        [](const std::string& m) { return m.find("(throttled)") != std::string::npos; });
    EXPECT_THAT(status, StartsWith("STATUS=0 of 0 automatic services running; Storm is restarted "
                                   "at "));
    SERVICE_STATUS stopped{};
    EXPECT_TRUE(StopNamed("Storm", stopped)) << GetLastError();
}

// The status line systemd shows is rebuilt from the current state at each
// change: READY once the boot is done, a pending restart, the restart
// done, a service given up on, and a stop.
TEST_F(ServiceManagerTest, StatusLineFollowsEveryChange) {
    InstallService("Svc", " shutdown", SERVICE_AUTO_START);
    InstallService("Once", "", SERVICE_AUTO_START);
    EXPECT_EQ(Out({"failure", "Svc", "reset=", "3600", "actions=", "restart/1500"}), "");
    const std::string path = (fs::path(state_.Dir()) / "notify").string();
    NotifyListener notify(path);
    ASSERT_TRUE(notify.Bound());
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    StartManager();
    unsetenv("NOTIFY_SOCKET");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(notify.Next(), "READY=1\nSTATUS=2 of 2 automatic services running");
    const pid_t svc = AwaitRunning("Svc");
    kill(svc, SIGKILL);
    EXPECT_THAT(notify.Next(),
                StartsWith("STATUS=1 of 2 automatic services running; Svc is restarted at "));
    EXPECT_EQ(notify.Next(), "STATUS=2 of 2 automatic services running");
    kill(AwaitRunning("Once"), SIGKILL);
    EXPECT_EQ(notify.Next(),
              "STATUS=1 of 2 automatic services running; Once stopped by failure "
              "(1 time(s)), not restarted");
    SERVICE_STATUS status{};
    EXPECT_TRUE(StopNamed("Svc", status)) << GetLastError();
    EXPECT_EQ(
        notify.Until([](const std::string& m) { return m.find("0 of 2") != std::string::npos; }),
        "STATUS=0 of 2 automatic services running; Once stopped by failure (1 time(s)), not "
        "restarted");
    EXPECT_THAT(Out({"query", "Once"}),
                HasSubstr("\nfailures: 0 within the reset period (0 s)\nrecovery: given up after 1 "
                          "failure(s)\nmanager: serves the state (pid " +
                          std::to_string(child_->Pid()) + ")\n"));
}

// The unit's reload (SIGHUP): the manager executes its program as now
// installed, in the same process; the services run on and are adopted
// with their failure counts and stop marks.
TEST_F(ServiceManagerTest, ReloadTakesInTheInstalledBuildKeepingTheServices) {
    InstallService("Svc", "", SERVICE_AUTO_START);
    InstallService("Stopped", " shutdown", SERVICE_AUTO_START);
    for (const char* name : {"Svc", "Stopped"})
        EXPECT_EQ(Out({"failure", name, "reset=", "3600", "actions=", "restart/0"}), "");
    const fs::path installed = fs::path(state_.Dir()) / "tavroctl";
    fs::copy_file(TAVROCTL, installed);
    program_ = installed.string();
    StartManager();
    EXPECT_EQ(child_->ReadLine(),
              "the platform state " + platform::StateDir().string() + ": 2 automatic service(s)");
    // Once the boot has seen both run.
    for (int line = 0; line < 2; ++line)
        EXPECT_THAT(child_->ReadLine(), ::testing::EndsWith(": started"));
    pid_t svc = AwaitRunning("Svc");
    ASSERT_GT(svc, 0);
    kill(svc, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return ManagerEvents().size() == 1; })) << ManagerErr();
    svc = AwaitRunning("Svc", static_cast<DWORD>(svc));
    ASSERT_GT(svc, 0);
    SERVICE_STATUS status{};
    ASSERT_GT(AwaitRunning("Stopped"), 0);
    EXPECT_TRUE(StopNamed("Stopped", status)) << GetLastError();
    // A new build installed over the running one, as an install does.
    const fs::path next = fs::path(state_.Dir()) / "tavroctl.new";
    fs::copy_file(TAVROCTL, next);
    fs::rename(next, installed);
    const std::string exe = "/proc/" + std::to_string(child_->Pid()) + "/exe";
    EXPECT_THAT(fs::read_symlink(exe).string(), ::testing::EndsWith(" (deleted)"));
    kill(child_->Pid(), SIGHUP);
    EXPECT_TRUE(WaitFor([&] { return fs::read_symlink(exe) == installed; })) << ManagerErr();
    EXPECT_TRUE(WaitFor([&] {
        return Out({"query", "Svc"}).find("manager: serves") != std::string::npos;
    }));
    EXPECT_EQ(Status("Svc").dwProcessId, static_cast<DWORD>(svc)) << "it ran on";
    EXPECT_EQ(Status("Stopped").dwCurrentState, SERVICE_STOPPED);
    EXPECT_THAT(Out({"query", "Stopped"}), HasSubstr("\nrecovery: ended by a stop; "));
    kill(svc, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return ManagerEvents().size() == 2; })) << ManagerErr();
    EXPECT_THAT(ManagerEvents().back(), StartsWith("7031\tThe Svc service terminated "
                                                   "unexpectedly. It has done this 2 time(s)."))
        << ManagerErr();
    EXPECT_GT(AwaitRunning("Svc", static_cast<DWORD>(svc)), 0) << ManagerErr();
    EXPECT_EQ(ParentOf(Status("Svc").dwProcessId), child_->Pid());
    EXPECT_EQ(Status("Stopped").dwCurrentState, SERVICE_STOPPED);
}

// A service whose process ended just before a reload, reaped but not judged
// yet (a helper its start script left running holds its life lock on), is
// judged by the new build with how its process ended, and recovered.
TEST_F(ServiceManagerTest, ReloadHandsOverTheEndsNotJudgedYet) {
    const fs::path helpers = fs::path(state_.Dir()) / "helpers";
    const fs::path script = fs::path(state_.Dir()) / "held-start";
    WriteFile(script, "#!/bin/sh\nsleep 60 &\necho $! >> '" + helpers.string() +
                          "'\nexec '" SERVICE_TESTAPP "'\n");
    fs::permissions(script, fs::perms::owner_all, fs::perm_options::replace);
    // The ids of the helpers, one for each run.
    const auto helperPids = [&helpers] {
        std::vector<pid_t> pids;
        const std::string text = ReadFile(helpers.string());
        for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
            pids.push_back(std::atoi(text.c_str() + at));
            if (text.find('\n', at) == std::string::npos) break;
        }
        return pids;
    };
    ASSERT_NO_FATAL_FAILURE(Install(
        manager_, {"Held", SERVICE_DEMAND_START, "\"" + script.string() + "\"", {}, "", ""}));
    EXPECT_EQ(Out({"failure", "Held", "reset=", "3600", "actions=", "restart/0"}), "");
    const std::string path = (fs::path(state_.Dir()) / "notify").string();
    NotifyListener notify(path);
    ASSERT_TRUE(notify.Bound());
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    StartManager({"-n"});
    unsetenv("NOTIFY_SOCKET");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(StartNamed("Held")) << GetLastError();
    const pid_t pid = AwaitRunning("Held");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(helperPids().size(), 1u);
    kill(pid, SIGKILL);
    // Reaped by the manager, which sees its life lock held all the same.
    ASSERT_TRUE(WaitFor([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
    kill(child_->Pid(), SIGHUP);
    const auto starts = [](const char* head) {
        return [head](const std::string& m) { return m.starts_with(head); };
    };
    EXPECT_THAT(notify.Until(starts("RELOADING=1\n")), StartsWith("RELOADING=1\n"));
    // The new build's.
    EXPECT_THAT(notify.Until(starts("READY=1\n")), StartsWith("READY=1\n"));
    EXPECT_EQ(ManagerEvents().size(), 0u) << ManagerErr();
    kill(helperPids()[0], SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return ManagerEvents().size() == 1; })) << ManagerErr();
    EXPECT_EQ(ManagerEvents().front(),
              "7031\tThe Held service terminated unexpectedly. It has done this 1 time(s). The "
              "following corrective action will be taken in 1000 milliseconds: Restart the "
              "service. Reason: its process ended without reporting that it stopped: it was "
              "killed by signal 9 (SIGKILL)")
        << ManagerErr();
    EXPECT_GT(AwaitRunning("Held", static_cast<DWORD>(pid)), 0) << ManagerErr();
    // The new run's helper goes first, so that the manager's stop does not
    // wait for the life lock it holds.
    ASSERT_TRUE(WaitFor([&] { return helperPids().size() == 2; }));
    kill(helperPids()[1], SIGKILL);
}

// Whether a manager serves the state when the boot step is run by hand.
enum class BootBy { kHandWithAManager, kHandWithoutOne };

class HandBootTest : public ServiceManagerTest, public ::testing::WithParamInterface<BootBy> {};

// The boot step run by hand keeps what the manager promised for this boot
// of the machine, as the manager's own boot does: an automatic service the
// operator stopped, and one whose recovery gave up, are left stopped, their
// marks kept; the others, those the shutdown step stopped too, are started.
// It goes through the manager where one serves.
TEST_P(HandBootTest, LeavesTheServicesTheManagerPromisedToLeave) {
    InstallService("Runs", " shutdown", SERVICE_AUTO_START);
    InstallService("Stopped", " shutdown", SERVICE_AUTO_START);
    InstallService("GivenUp", " shutdown", SERVICE_AUTO_START);
    EXPECT_EQ(Out({"failure", "GivenUp", "reset=", "3600", "actions=", "none/0"}), "");
    ASSERT_NO_FATAL_FAILURE(StartManager());
    // Once the manager's boot is done.
    EXPECT_THAT(child_->ReadLine(), StartsWith("the platform state "));
    for (int line = 0; line < 3; ++line)
        EXPECT_THAT(child_->ReadLine(), ::testing::EndsWith(": started"));
    SERVICE_STATUS status{};
    EXPECT_TRUE(StopNamed("Stopped", status)) << GetLastError();
    kill(AwaitRunning("GivenUp"), SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return ManagerEvents().size() == 1; })) << ManagerErr();
    EXPECT_THAT(ManagerEvents().front(), StartsWith("7034\tThe GivenUp service "));
    const bool served = GetParam() == BootBy::kHandWithAManager;
    if (!served) {
        EXPECT_EQ(WEXITSTATUS(StopManager()), 0) << ManagerErr();
    }
    // The shutdown step run by hand stops what runs; the boot step starts
    // it again.
    EXPECT_EQ(Out({"shutdown"}), served ? "Runs: stopped\n" : "");
    const ChildStreams boot = Run({"boot"});
    EXPECT_EQ(boot.exitStatus, 0) << boot.err;
    EXPECT_EQ(boot.err, "");
    EXPECT_THAT(boot.out, HasSubstr("\nRuns: started\n"));
    EXPECT_THAT(boot.out, HasSubstr("\nStopped: left as it is: a stop was asked for it; it is "
                                    "left stopped until it is started\n"));
    EXPECT_THAT(boot.out, HasSubstr("\nGivenUp: left as it is: its recovery gave up after 1 "
                                    "failure(s); it is left stopped until it is started\n"));
    EXPECT_EQ(Status("Runs").dwCurrentState, SERVICE_RUNNING);
    for (const char* name : {"Stopped", "GivenUp"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Status(name).dwCurrentState, SERVICE_STOPPED);
    }
    EXPECT_THAT(Out({"query", "Stopped"}),
                HasSubstr("\nrecovery: ended by a stop; none until it is started\n"));
    EXPECT_THAT(Out({"query", "GivenUp"}), HasSubstr("\nrecovery: given up after 1 failure(s)\n"));
    EXPECT_TRUE(StopNamed("Runs", status)) << GetLastError();
}

INSTANTIATE_TEST_SUITE_P(Managers, HandBootTest,
                         ::testing::Values(BootBy::kHandWithAManager, BootBy::kHandWithoutOne),
                         [](const auto& param) {
                             return param.param == BootBy::kHandWithAManager ? "WithAManager"
                                                                             : "WithoutOne";
                         });

// How a run in a pid namespace of its own went.
enum class NamespaceRun { kPassed, kFailed, kUnavailable };

// Runs `body` as the first process of a pid namespace of its own, with a
// /proc of that namespace, so that a test may choose the id the next
// process gets (kernel.ns_last_pid) without touching the host's; every
// process of the namespace ends with it. The body's failures are printed
// as they come. kUnavailable, with `why`, where the machine allows no
// such namespace.
NamespaceRun RunInOwnPidNamespace(const std::function<void()>& body, std::string& why) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return NamespaceRun::kUnavailable;
    }
    std::fflush(nullptr);
    const pid_t helper = fork();
    if (helper == 0) {
        close(report[0]);
        const auto refuse = [&](const std::string& what) {
            const std::string line = what + ": " + std::strerror(errno);
            [[maybe_unused]] const ssize_t written = write(report[1], line.data(), line.size());
            _exit(2);
        };
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) refuse("a pid namespace of its own");
        const pid_t first = fork();
        if (first < 0) refuse("fork");
        if (first == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                refuse("a /proc of its own");
            // The last id given, written back as it is: whether it may be set.
            const std::string last = ReadFile("/proc/sys/kernel/ns_last_pid");
            const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
            if (fd < 0 || write(fd, last.data(), last.size()) != static_cast<ssize_t>(last.size()))
                refuse("kernel.ns_last_pid");
            close(fd);
            close(report[1]);
            body();
            std::fflush(nullptr);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        close(report[1]);
        int status = 0;
        while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    close(report[1]);
    if (helper < 0) {
        why = std::string("fork: ") + std::strerror(errno);
        close(report[0]);
        return NamespaceRun::kUnavailable;
    }
    const int status = ChildGuard::WaitChild(helper, 3 * tavro::testing::kWaitMs);
    if (status == -1) {
        kill(helper, SIGKILL);
        ChildGuard::WaitChild(helper, tavro::testing::kWaitMs);
    }
    char text[512];
    const ssize_t size = read(report[0], text, sizeof text);
    close(report[0]);
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 2) {
        why = std::string(text, size > 0 ? static_cast<size_t>(size) : 0);
        return NamespaceRun::kUnavailable;
    }
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? NamespaceRun::kPassed
                                                                         : NamespaceRun::kFailed;
}

// Sets the id the next process or thread of this pid namespace gets to
// `last` + 1.
void SetLastPid(pid_t last) {
    const std::string text = std::to_string(last);
    const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

// Which service's process comes to run under the id of one whose end the
// manager reaped and has no use for (it stopped cleanly).
enum class Reuser { kAnotherService, kTheSameService };

class ReusedPidTest : public ServiceManagerTest, public ::testing::WithParamInterface<Reuser> {};

// A process that comes to run under an ended one's id is judged by its own
// end: a service that lets go of its life lock and ends 600 ms later with
// status 3 is said to have exited with status 3, not as the process before
// it under that id ended. The ids are chosen in a pid namespace of the
// test's own.
TEST_P(ReusedPidTest, AProcessUnderAnEndedOnesIdIsJudgedByItsOwnEnd) {
    std::string why;
    const NamespaceRun run = RunInOwnPidNamespace(
        [this] {
            InstallService("First", "", SERVICE_DEMAND_START);
            InstallService("Second", " slowexit", SERVICE_DEMAND_START);
            ASSERT_NO_FATAL_FAILURE(StartManager({"-n"}));
            // A start through the manager takes ids for its worker and its
            // forks before its program's.
            constexpr pid_t kBase = 3000;
            ASSERT_NO_FATAL_FAILURE(SetLastPid(kBase));
            ASSERT_TRUE(StartNamed("First")) << GetLastError();
            const pid_t ended = static_cast<pid_t>(Status("First").dwProcessId);
            ASSERT_GT(ended, kBase);
            SERVICE_STATUS status{};
            ASSERT_TRUE(StopNamed("First", status)) << GetLastError();
            // Reaped by the manager, its status kept and not used.
            ASSERT_TRUE(WaitFor([&] { return !fs::exists("/proc/" + std::to_string(ended)); }));
            const bool same = GetParam() == Reuser::kTheSameService;
            if (same) {
                EXPECT_EQ(Out({"set", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\First",
                               "ImagePath", "REG_EXPAND_SZ", "\"" SERVICE_TESTAPP "\" slowexit"}),
                          "");
            }
            const char* next = same ? "First" : "Second";
            // The same ids again, all free now: the program gets the ended one's.
            ASSERT_NO_FATAL_FAILURE(SetLastPid(kBase));
            ASSERT_TRUE(StartNamed(next)) << GetLastError();
            ASSERT_EQ(static_cast<pid_t>(Status(next).dwProcessId), ended)
                << "the id was not taken as planned";
            ASSERT_TRUE(WaitFor([&] { return ManagerEvents().size() == 1; })) << ManagerErr();
            EXPECT_EQ(ManagerEvents().front(),
                      "7034\tThe " + std::string(next) +
                          " service terminated unexpectedly. It has done this 1 time(s). Reason: "
                          "its process ended without reporting that it stopped: it exited with "
                          "status 3")
                << ManagerErr();
            StopManager();
        },
        why);
    if (run == NamespaceRun::kUnavailable) GTEST_SKIP() << why;
    EXPECT_EQ(run, NamespaceRun::kPassed);
}

INSTANTIATE_TEST_SUITE_P(Reusers, ReusedPidTest,
                         ::testing::Values(Reuser::kAnotherService, Reuser::kTheSameService),
                         [](const auto& param) {
                             return param.param == Reuser::kAnotherService ? "AnotherService"
                                                                           : "TheSameService";
                         });

}  // namespace
