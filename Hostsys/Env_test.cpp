// Tests of the private environment file: record format, search and edits.
#include "Hostsys/Env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/Files.h"
#include "platform/winerror.h"
#include "testing/support/ChildProcesses.h"
#include "testing/support/FileSizeLimit.h"
#include "testing/support/ProcessStatus.h"
#include "testing/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary directory with the file path NTPriv.env inside it. Write
// replaces the file's bytes and Contents reads them back, so the expected results can compare
// exact bytes, blanks and line ends included.
class EnvFile : public testing::Test {
protected:
    void SetUp() override {
        // With an empty directory path the `/` below would give the bare relative name
        // "NTPriv.env", so the test stops here rather than write into the working directory.
        ASSERT_FALSE(m_dir.Path().empty());
        m_path = (m_dir.Path() / "NTPriv.env").string();
    }

    void Write(const std::string& bytes) { tavro::testing::WriteFile(m_path, bytes); }
    std::string Contents() const { return tavro::testing::ReadFile(m_path); }

    tavro::testing::TempDir m_dir{"env-test"};
    std::string m_path;
};

enum class Op { kAdd, kAppend, kDelete };

// One call with its arguments and the return value it must give; `value` is unused for kDelete.
struct Edit {
    Op op;
    std::string name;
    std::string value;
    bool result;
};

// The file's bytes before, the edits made in order on one Env, and the exact bytes the file must
// hold afterwards.
struct EditCase {
    const char* what;
    std::string before;
    std::vector<Edit> edits;
    std::string after;
};

// Worked example, "shorter value ... padded": "A=q" is 3 bytes, so Add writes "3A=q\n", 5 bytes,
// at offset 0. The old record took m_lastDigits 1 + m_lastLength 5 = 6 bytes, so one blank is
// added. The old line feed at offset 6 stays, which gives "3A=q\n \n3B=c\n".
TEST_F(EnvFile, EditsLeaveExactBytes) {
    // "A=" plus 2045 bytes is 2047, exactly kMaxRecordText. One more byte makes 2048, which Add
    // refuses before it opens or writes anything.
    const std::string big2045(2045, 'v');
    // Trace of "an empty record standing last": in "3A=10" the "0" is a record of length 0. The
    // file ends in '0', so WriteAtEnd puts "\n" before "7-Port=1\n". Without that line feed the
    // digits would read as "07", a record of length 7 swallowing "-Port=1". Append then writes
    // "4A=12\n" at the end and blanks "A=1" to "   ".
    const EditCase cases[] = {
        {"first record of an empty file",
         "",
         {{Op::kAdd, "-Port", "9292", true}},
         "10-Port=9292\n"},
        {"add to the end",
         "10-Port=9292\n",
         {{Op::kAdd, "-FF", "100", true}},
         "10-Port=9292\n7-FF=100\n"},
        {"same length rewrites in place",
         "5A=xyz\n3B=c\n",
         {{Op::kAdd, "A", "abc", true}},
         "5A=abc\n3B=c\n"},
        {"longer value blanks the old record and adds at the end",
         "5A=xyz\n3B=c\n",
         {{Op::kAdd, "A", "wxyz", true}},
         "5     \n3B=c\n6A=wxyz\n"},
        {"shorter value is rewritten in place and padded",
         "5A=xyz\n3B=c\n",
         {{Op::kAdd, "A", "q", true}},
         "3A=q\n \n3B=c\n"},
        {"shorter value of a two-digit record",
         "10-Port=9292\n",
         {{Op::kAdd, "-Port", "80", true}},
         "8-Port=80\n  \n"},
        {"append blanks the old record and adds the joined value",
         "4A=ab\n",
         {{Op::kAppend, "A", "x", true}},
         "4    \n5A=abx\n"},
        {"append to a missing name writes nothing",
         "4A=ab\n",
         {{Op::kAppend, "B", "x", false}},
         "4A=ab\n"},
        {"delete the first record",
         "10-Port=9292\n5A=xyz\n",
         {{Op::kDelete, "-Port", "", true}},
         "10          \n5A=xyz\n"},
        {"delete a missing name", "5A=xyz\n", {{Op::kDelete, "B", "", false}}, "5A=xyz\n"},
        {"delete keeps leading zeros of the length",
         "005A=xyz\n3B=c\n",
         {{Op::kDelete, "A", "", true}},
         "005     \n3B=c\n"},
        {"delete keeps a following record that has no separator",
         "5A=xyz3B=c",
         {{Op::kDelete, "A", "", true}, {Op::kAdd, "B", "d", true}},
         "5     3B=d"},
        {"a record is added after a line end of its own",
         "3B=c",
         {{Op::kAdd, "A", "1", true}},
         "3B=c\n3A=1\n"},
        {"an empty record standing last keeps its digits apart",
         "3A=10",
         {{Op::kAdd, "-Port", "1", true}, {Op::kAppend, "A", "2", true}},
         "3   0\n7-Port=1\n4A=12\n"},
        {"records of one name are deleted together",
         "3A=1\n3B=5\n3A=2\n",
         {{Op::kDelete, "A", "", true}},
         "3   \n3B=5\n3   \n"},
        {"a grown value is not shadowed by a later record of its name",
         "3A=1\n3A=2\n",
         {{Op::kAdd, "A", "33", true}, {Op::kAppend, "A", "4", true}},
         "3   \n3   \n4    \n5A=334\n"},
        {"a record before bad data is changed in place only",
         "3A=1\nxx\n",
         {{Op::kAdd, "A", "22", false}, {Op::kAppend, "A", "2", false}, {Op::kAdd, "A", "", true}},
         "2A=\n\nxx\n"},
        {"records separated by CR LF",
         "5A=xyz\r\n3B=c\r\n",
         {{Op::kAdd, "C", "1", true}},
         "5A=xyz\r\n3B=c\r\n3C=1\n"},
        {"name differing in case is another name",
         "3a=1\n",
         {{Op::kAdd, "A", "2", true}},
         "3a=1\n3A=2\n"},
        {"longest record is accepted",
         "",
         {{Op::kAdd, "A", big2045, true}},
         "2047A=" + big2045 + "\n"},
        {"record of 2048 bytes is refused", "", {{Op::kAdd, "A", big2045 + "v", false}}, ""},
        {"append reaching 2048 bytes is refused",
         "2047A=" + big2045 + "\n",
         {{Op::kAppend, "A", "v", false}},
         "2047A=" + big2045 + "\n"},
        {"names that would corrupt the file are refused",
         "3A=1\n",
         {{Op::kAdd, "", "x", false},
          {Op::kAdd, "1A", "x", false},
          {Op::kAdd, " A", "x", false},
          {Op::kAdd, "\tA", "x", false},
          {Op::kAdd, "A=B", "x", false},
          {Op::kAdd, "A\nB", "x", false},
          {Op::kAppend, "", "x", false}},
         "3A=1\n"},
        {"the empty name is not deleted, beside a blanked record",
         "3   \n3A=1\n",
         {{Op::kDelete, "", "", false}, {Op::kDelete, "A", "", true}},
         "3   \n3   \n"},
        {"a length of 2048 ends the scan and nothing is written",
         "2048x\n3A=1\n",
         {{Op::kAdd, "B", "2", false}, {Op::kAdd, "A", "2", false}, {Op::kDelete, "A", "", false}},
         "2048x\n3A=1\n"},
        {"text where a length should stand ends the scan",
         "3A=1\nxx\n3B=2\n",
         {{Op::kAdd, "C", "3", false}, {Op::kAdd, "A", "9", true}},
         "3A=9\nxx\n3B=2\n"},
        {"a record cut short by the end of the file is not written after",
         "10-Port=92",
         {{Op::kAdd, "A", "1", false}},
         "10-Port=92"},
        {"a value with a line feed is kept whole",
         "",
         {{Op::kAdd, "A", "x\ny", true}},
         "5A=x\ny\n"},
    };
    // Every case starts from its own bytes with a fresh Env opened by OpenWrite. Each call
    // therefore runs as an Edit: it works under the lock on a copy that is renamed over the file.
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.what);
        Write(c.before);
        Env env(m_path);
        ASSERT_TRUE(env.OpenWrite());
        for (const Edit& e : c.edits) {
            SCOPED_TRACE(e.name);
            switch (e.op) {
                case Op::kAdd: EXPECT_EQ(env.AddEnvVar(e.name, e.value), e.result); break;
                case Op::kAppend: EXPECT_EQ(env.AppendEnvVar(e.name, e.value), e.result); break;
                case Op::kDelete: EXPECT_EQ(env.DeleteEnvVar(e.name), e.result); break;
            }
        }
        // Close writes nothing. The bytes checked are the ones the last successful edit renamed
        // into place.
        env.Close();
        EXPECT_EQ(Contents(), c.after);
    }
}

// A file's bytes, the name looked up, and the whole record text ReadEnvVar must return ("" when
// nothing is found).
struct ReadCase {
    const char* what;
    std::string file;
    std::string name;
    std::string text;
};

// In "empty name finds the first blanked record", the blanked text "   " has no "=" and so an
// empty name, which Search matches against "". In "negative length", '-' is not a digit, so the
// scan stops with kStopped before "3B=2".
TEST_F(EnvFile, ReadFindsWholeRecordText) {
    const ReadCase cases[] = {
        {"worked example", "10-Port=9292\n", "-Port", "-Port=9292"},
        {"value with equals signs", "7A=b=c=d\n", "A", "A=b=c=d"},
        {"later record", "3A=1\n3B=2\n", "B", "B=2"},
        {"first of two records of one name", "3A=1\n3A=2\n", "A", "A=1"},
        {"empty value", "2A=\n", "A", "A="},
        {"missing name", "3A=1\n", "B", ""},
        {"case differs", "3a=1\n", "A", ""},
        {"name is a prefix only", "4AB=1\n", "A", ""},
        {"empty file", "", "A", ""},
        {"whitespace between records", "  \n\n3A=1\n \t 3B=2", "B", "B=2"},
        {"CR LF line ends", "3A=1\r\n3B=2\r\n", "B", "B=2"},
        {"blanked record is not found by its name", "3   \n", "A", ""},
        {"empty name finds the first blanked record", "3A=1\n3   \n3B=2\n", "", "   "},
        {"empty name finds a record without equals sign", "3abc\n", "", "abc"},
        {"nothing beyond a length of 2048", "2048\n3A=1\n", "A", ""},
        {"nothing beyond a negative length", "-3A=1\n3B=2\n", "B", ""},
        {"nothing beyond a truncated record", "3A=1\n9B=", "B", ""},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        Write(c.file);
        Env env(m_path);
        // The Env is never opened here: ReadEnvVar calls Find, and Find opens the file read-only
        // through OpenIfClosed.
        EXPECT_EQ(env.ReadEnvVar(c.name), c.text);
    }
}

// Open(false) makes an empty file afresh and renames it over the stale one, so "9stale=old" is
// gone. Without OpenWrite, m_editing stays false and each Add writes straight into that
// descriptor. The first length, 25, is "VANTRIX_HOME" (12) + "=" + "/opt/vantrix" (12).
TEST_F(EnvFile, CreatedFileHoldsAddsInCallOrder) {
    Write("9stale=old\n");
    Env env(m_path);
    ASSERT_TRUE(env.Open(false));
    EXPECT_TRUE(env.AddEnvVar("VANTRIX_HOME", "/opt/vantrix"));
    EXPECT_TRUE(env.AddEnvVar("-Port", "9292"));
    EXPECT_TRUE(env.AddEnvVar("-Affinity", "No"));
    EXPECT_EQ(env.ReadEnvVar("-Port"), "-Port=9292");
    env.Close();
    EXPECT_EQ(Contents(), "25VANTRIX_HOME=/opt/vantrix\n10-Port=9292\n12-Affinity=No\n");
}

// 13 bytes of "10-Port=9292\n" plus 7 of "5A=xyz\n" make 20. Blanking overwrites the text with
// spaces and does not shorten the file.
TEST_F(EnvFile, DeletedRecordReadsEmptyAndSizeStays) {
    Write("10-Port=9292\n5A=xyz\n");
    Env env(m_path);
    ASSERT_TRUE(env.OpenWrite());
    ASSERT_TRUE(env.DeleteEnvVar("-Port"));
    EXPECT_EQ(env.ReadEnvVar("-Port"), "");
    EXPECT_EQ(env.ReadEnvVar("A"), "A=xyz");
    env.Close();
    EXPECT_EQ(fs::file_size(m_path), 20u);
}

// The values in turn take every path of Add: "abc" is added to an empty file, "xyz" is rewritten
// in place at the same length, "a" is shorter and padded, "longer value" is moved to the end, ""
// is shorter again, and "mid" is longer and moved. After each edit m_fd is the renamed copy, so
// the read sees the new bytes.
TEST_F(EnvFile, ValueReadsBackAfterEveryKindOfChange) {
    Env env(m_path);
    ASSERT_TRUE(env.OpenWrite());
    const char* values[] = {"abc", "xyz", "a", "longer value", "", "mid"};
    for (const char* v : values) {
        ASSERT_TRUE(env.AddEnvVar("-JVM", v));
        EXPECT_EQ(env.ReadEnvVar("-JVM"), std::string("-JVM=") + v);
    }
    ASSERT_TRUE(env.AppendEnvVar("-JVM", "dle"));
    EXPECT_EQ(env.ReadEnvVar("-JVM"), "-JVM=middle");
}

// An edit whose write cannot be finished (here at the file size limit, as
// on a full disk) leaves the file as it was, not with part of a record, and
// the next edit works.
TEST_F(EnvFile, FailedWriteLeavesTheFileAsItWas) {
    // The limit is 13 + 5 = 18 bytes. The copy of the 13-byte file fits under it, but the 28-byte
    // record written after the copy would reach 41 bytes. WriteAt then cuts the copy back to 13
    // bytes and sets m_writeFailed, and Edit removes the copy without renaming it.
    const std::string before = "10-Port=9292\n";
    Write(before);
    tavro::testing::FileSizeLimit limit(before.size() + 5);
    ASSERT_TRUE(limit.Set());
    {
        Env env(m_path);
        ASSERT_TRUE(env.OpenWrite());
        EXPECT_FALSE(env.AddEnvVar("VANTRIX_HOME", "/opt/vantrix"));
    }
    // The limit is lifted before the file is read back and before the second edit, which must
    // succeed on the same bytes.
    ASSERT_TRUE(limit.Restore());
    EXPECT_EQ(Contents(), before);
    Env env(m_path);
    ASSERT_TRUE(env.OpenWrite());
    EXPECT_TRUE(env.AddEnvVar("VANTRIX_HOME", "/opt/vantrix"));
    env.Close();
    EXPECT_EQ(Contents(), before + "25VANTRIX_HOME=/opt/vantrix\n");
}

// The copy that an editor killed before its Close left beside the file
// goes at the next edit; one a living editor holds stays.
TEST_F(EnvFile, CopiesOfKilledEditorsGoAtTheNextEdit) {
    // The leftover copies are named as ".new-" plus a process id plus a number. The one with the
    // ended process's id must be removed at the next edit, and its partial "5A=" must not turn up
    // in the result. The one named with this test's own id is held by a living process and must
    // stay.
    const pid_t dead = tavro::testing::DeadPid();
    ASSERT_GT(dead, 0);
    Write("10-Port=9292\n");
    const std::string left = m_path + ".new-" + std::to_string(dead) + "-0";
    const std::string living = m_path + ".new-" + std::to_string(getpid()) + "-99";
    tavro::testing::WriteFile(left, "10-Port=9292\n5A=");
    tavro::testing::WriteFile(living, "");
    Env env(m_path);
    ASSERT_TRUE(env.OpenWrite());
    EXPECT_TRUE(env.AddEnvVar("A", "x"));
    env.Close();
    EXPECT_EQ(Contents(), "10-Port=9292\n3A=x\n");
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(living));
}

// With no file present, OpenWrite takes the CreateMissing path: under the edit lock it makes a
// temporary file and links it to the name.
TEST_F(EnvFile, OpenWriteCreatesMissingFileEmpty) {
    Env env(m_path);
    ASSERT_TRUE(env.OpenWrite());
    EXPECT_TRUE(fs::exists(m_path));
    EXPECT_EQ(fs::file_size(m_path), 0u);
    EXPECT_EQ(env.ReadEnvVar("A"), "");
}

// The file holds the install switches and the account right: it is made
// 0600 whatever the umask, and a link planted in its place is never written
// through.
TEST_F(EnvFile, FileIsPrivateAndALinkInItsPlaceIsRefused) {
    // With the umask at 0, any mode bits the code left open would show. The 0600 checked below
    // must therefore come from the code itself. The umask is restored at the end.
    const mode_t saved = ::umask(0);
    const std::string victim = (m_dir.Path() / "victim").string();
    tavro::testing::WriteFile(victim, "precious\n");
    const struct {
        const char* name;
        bool (*open)(Env&);
    } opens[] = {
        {"Open(false)", [](Env& e) { return e.Open(false); }},
        {"OpenWrite", [](Env& e) { return e.OpenWrite(); }},
    };
    for (const auto& o : opens) {
        SCOPED_TRACE(o.name);
        // Each open kind starts with no file, so Open(false) goes through CreateAfresh and
        // OpenWrite through CreateMissing.
        fs::remove(m_path);
        {
            Env env(m_path);
            ASSERT_TRUE(o.open(env));
            EXPECT_TRUE(env.AddEnvVar("-Port", "9292"));
        }
        EXPECT_EQ(fs::status(m_path).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(Contents(), "10-Port=9292\n");
        // A file made readable by all is made private again when written.
        fs::permissions(m_path, fs::perms::all);
        {
            Env env(m_path);
            ASSERT_TRUE(env.OpenWrite());
        }
        EXPECT_EQ(fs::status(m_path).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);

        fs::remove(m_path);
        // With a link in the file's place, Open(false) renames its new file over the link itself,
        // while OpenWrite's O_NOFOLLOW open fails and the file is refused. The two opens end
        // differently, so only the victim's bytes are checked.
        fs::create_symlink(victim, m_path);
        {
            Env env(m_path);
            if (o.open(env)) env.AddEnvVar("-Port", "1");
        }
        EXPECT_EQ(tavro::testing::ReadFile(victim), "precious\n");
        fs::remove(m_path);
    }
    ::umask(saved);
}

// An edit is made on a private copy that replaces the file: a hard link
// another user made to the file keeps the old bytes, and no temporary file
// is left behind.
TEST_F(EnvFile, EditReplacesTheFileInsteadOfWritingIntoIt) {
    {
        Env env(m_path);
        ASSERT_TRUE(env.OpenWrite());
        ASSERT_TRUE(env.AddEnvVar("A", "1"));
    }
    const fs::path other = m_dir.Path() / "other";
    // A second name for the same file. An edit that wrote into the file would change both names;
    // renaming a copy over NTPriv.env leaves `other` with the old bytes.
    fs::create_hard_link(m_path, other);
    {
        Env env(m_path);
        ASSERT_TRUE(env.OpenWrite());
        EXPECT_TRUE(env.AddEnvVar("B", "2"));
        // Each edit is in the file once it returns, not only at the close.
        EXPECT_EQ(Contents(), "3A=1\n3B=2\n");
    }
    EXPECT_EQ(Contents(), "3A=1\n3B=2\n");
    EXPECT_EQ(tavro::testing::ReadFile(other), "3A=1\n");
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(m_dir.Path()))
        files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    // The lock file is never removed, and no temporary copy may be left behind.
    EXPECT_EQ(files, (std::vector<std::string>{"NTPriv.env", "NTPriv.env.lock", "other"}));
}

// Editors in threads and in other processes, each changing names of its
// own, beside processes that only open the file for edits and close it
// again: every edit lands, and nothing an open and close did undoes one.
TEST_F(EnvFile, ConcurrentEditorsLoseNothing) {
    // 9 editors (6 threads and 3 processes) with 20 names each make 180 names. Each editor
    // constructs its own Env, so threads of one process take the lock separately, just as
    // processes do.
    constexpr int kThreads = 6;
    constexpr int kProcesses = 3;
    constexpr int kOpeners = 3;
    constexpr int kNames = 20;
    Write("10-Port=9292\n");
    // Each editor sets its names, makes each longer (a record that moves to
    // the end), appends to them, and deletes every third one.
    auto edit = [this](const std::string& editor) {
        for (int i = 0; i < kNames; ++i) {
            const std::string name = editor + "-" + std::to_string(i);
            Env env(m_path);
            if (!env.OpenWrite() || !env.AddEnvVar(name, "v") || !env.AddEnvVar(name, "value") ||
                !env.AppendEnvVar(name, "+") || (i % 3 == 0 && !env.DeleteEnvVar(name)))
                return false;
        }
        return true;
    };
    tavro::testing::ChildGuard guard;
    const std::string done = m_path + ".done";
    std::vector<pid_t> openers;
    for (int o = 0; o < kOpeners; ++o) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Openers run until the done file appears, and it is written only after every editor
            // process has exited. An open or close that wrote the file, or lost its first record,
            // would end an opener with status 1.
            while (access(done.c_str(), F_OK) != 0) {
                Env env(m_path);
                if (!env.OpenWrite() || env.ReadEnvVar("-Port") != "-Port=9292") _exit(1);
                env.Close();
            }
            _exit(0);
        }
        openers.push_back(pid);
    }
    std::vector<pid_t> editors;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(edit("P" + std::to_string(p)) ? 0 : 1);
        editors.push_back(pid);
    }
    std::vector<std::thread> threads;
    // Each thread writes only its own slot; the slots are read after every thread is joined.
    bool edited[kThreads] = {};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { edited[t] = edit("T" + std::to_string(t)); });
    for (std::thread& thread : threads) thread.join();
    for (pid_t pid : editors) {
        const int status = tavro::testing::ChildGuard::WaitChild(pid, 60000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    tavro::testing::WriteFile(done, "");
    for (pid_t pid : openers) {
        const int status = tavro::testing::ChildGuard::WaitChild(pid, 60000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(edited[t]) << t;

    // A fresh reader checks the file as the last edit left it; "-Port", written before any editor
    // started, must have survived every edit.
    Env env(m_path);
    EXPECT_EQ(env.ReadEnvVar("-Port"), "-Port=9292");
    std::vector<std::string> editorNames;
    for (int t = 0; t < kThreads; ++t) editorNames.push_back("T" + std::to_string(t));
    for (int p = 0; p < kProcesses; ++p) editorNames.push_back("P" + std::to_string(p));
    for (const std::string& editor : editorNames) {
        for (int i = 0; i < kNames; ++i) {
            const std::string name = editor + "-" + std::to_string(i);
            EXPECT_EQ(env.ReadEnvVar(name), i % 3 == 0 ? "" : name + "=value+") << name;
        }
    }
}

// Whatever someone put in the place of the edit lock (a link, a pipe, a
// directory, another user's file) is refused at once with access denied,
// never waited on or written through, and the file stays as it was.
TEST_F(EnvFile, PlantedEditLockIsRefusedAtOnce) {
    // The lock file is placed at the file's name plus ".lock", and the victim is what a planted
    // link points at.
    const std::string lock = m_path + ".lock";
    const std::string victim = (m_dir.Path() / "victim").string();
    struct Case {
        const char* what;
        std::function<bool()> plant;
        bool needsRoot;
    } const cases[] = {
        {"a link", [&] { return symlink(victim.c_str(), lock.c_str()) == 0; }, false},
        {"a named pipe", [&] { return mkfifo(lock.c_str(), 0666) == 0; }, false},
        {"a directory", [&] { return mkdir(lock.c_str(), 0700) == 0; }, false},
        {"another user's file",
         [&] {
             tavro::testing::WriteFile(lock, "");
             return chmod(lock.c_str(), 0666) == 0 && chown(lock.c_str(), 65534, 65534) == 0;
         },
         true},
    };
    const std::string before = "10-Port=9292\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Giving a file to user 65534 needs root, so that case is skipped for other users.
        if (c.needsRoot && geteuid() != 0) continue;
        Write(before);
        tavro::testing::WriteFile(victim, "precious\n");
        ASSERT_TRUE(c.plant());
        tavro::testing::ChildGuard guard;
        // In a child of its own: an editor that waits on the lock is ended.
        const pid_t editor = fork();
        ASSERT_GE(editor, 0);
        if (editor == 0) {
            Env env(m_path);
            // The file already exists, so OpenWrite takes no lock and succeeds; the refusal must
            // come from the edit's LockEdits.
            if (!env.OpenWrite()) _exit(1);
            SetLastError(ERROR_SUCCESS);
            if (env.AddEnvVar("A", "1")) _exit(2);
            _exit(GetLastError() == ERROR_ACCESS_DENIED ? 0 : 3);
        }
        const int status = tavro::testing::ChildGuard::WaitChild(editor, tavro::testing::kWaitMs);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(Contents(), before);
        EXPECT_EQ(tavro::testing::ReadFile(victim), "precious\n");
        std::error_code ignored;
        fs::remove(lock, ignored);
    }
}

// An edit waits a minute at most for another that holds the lock (one that
// hangs); then it fails saying that another process uses the file, and
// leaves the file as it was.
TEST_F(EnvFile, EditWhoseLockIsHeldTooLongSaysTheFileIsInUse) {
    const std::string before = "10-Port=9292\n";
    Write(before);
    // Held with a plain exclusive flock, which names no holder. The edit's wait hits EWOULDBLOCK,
    // LockEdits sets EBUSY, and the test expects that to reach GetLastError as
    // ERROR_SHARING_VIOLATION.
    const int holder = open((m_path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    // The wait is not shortened here, so this edit waits the full bound that is in force, 60 s
    // unless a test changed it.
    Env env(m_path);
    ASSERT_TRUE(env.OpenWrite());
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(env.AddEnvVar("A", "1"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(Contents(), before);
    // Closing the descriptor frees the lock. The same Env then edits normally, which shows that
    // the failed edit left the object usable.
    close(holder);
    EXPECT_TRUE(env.AddEnvVar("A", "1"));
    EXPECT_EQ(Contents(), before + "3A=1\n");
}

// A refused edit lock is named: its file, and the process that holds it
// where the lock names it (an editor of this build does; one that takes the
// lock alone, as older builds do, does not), or why the file in its place
// is refused. The wait for the holder is shortened here.
TEST_F(EnvFile, RefusedEditLockNamesItsFileAndHolder) {
    const std::string lock = m_path + ".lock";
    // A process that holds the lock as `take` takes it, until it is killed.
    const auto holder = [&](const std::function<bool(int)>& take) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return pid_t{-1};
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            const char held = fd >= 0 && take(fd) ? 1 : 0;
            [[maybe_unused]] ssize_t n = write(ready[1], &held, 1);
            for (;;) pause();
        }
        close(ready[1]);
        char held = 0;
        const bool ok = pid > 0 && read(ready[0], &held, 1) == 1 && held == 1;
        close(ready[0]);
        return ok ? pid : pid_t{-1};
    };
    struct Case {
        const char* what;
        std::function<pid_t()> plant;  // a holder's pid, or 0 for none
        std::function<std::string(pid_t)> refusal;
        DWORD error;
    } const cases[] = {
        {"an editor of this build",
         [&] {
             // Takes the lock the way LockEdits does, so that the holder's id is recorded and
             // named in the refusal.
             return holder([](int fd) { return platform::LockFileNamingHolder(fd, 0, nullptr); });
         },
         [&](pid_t pid) { return lock + " (held by process " + std::to_string(pid) + ")"; },
         ERROR_SHARING_VIOLATION},
        {"an editor that takes the lock alone",
         [&] { return holder([](int fd) { return flock(fd, LOCK_EX) == 0; }); },
         [&](pid_t) { return lock; }, ERROR_SHARING_VIOLATION},
        {"a link in its place",
         [&] { return symlink((m_path + ".victim").c_str(), lock.c_str()) == 0 ? 0 : -1; },
         [&](pid_t) { return lock + " (a link, a pipe, a directory or another user's file)"; },
         ERROR_ACCESS_DENIED},
    };
    const std::string before = "10-Port=9292\n";
    // A 1000 ms wait keeps the two held cases to about a second each. The default is set back at
    // the end so that later tests get it.
    Env::SetEditLockWait(1000);
    tavro::testing::ChildGuard guard;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Write(before);
        std::error_code ignored;
        // The previous case ended with a successful edit, which created the lock file.
        fs::remove(lock, ignored);  // the last case's edit made it
        const pid_t pid = c.plant();
        ASSERT_GE(pid, 0);
        Env env(m_path);
        ASSERT_TRUE(env.OpenWrite());
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(env.AddEnvVar("A", "1"));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(env.EditLockRefusal(), c.refusal(pid));
        EXPECT_EQ(Contents(), before);
        if (pid > 0) {
            kill(pid, SIGKILL);
            tavro::testing::ChildGuard::WaitChild(pid, tavro::testing::kWaitMs);
        }
        fs::remove(lock, ignored);
        // The next edit takes the lock and says nothing of it.
        EXPECT_TRUE(env.AddEnvVar("A", "1"));
        EXPECT_EQ(env.EditLockRefusal(), "");
    }
    Env::SetEditLockWait(60000);
}

// Without OpenWrite, each edit runs its change directly, and OpenIfClosed only opens for reading,
// so a missing file is never created.
TEST_F(EnvFile, MissingFileFailsEveryOperation) {
    Env env(m_path);
    EXPECT_FALSE(env.Open(true));
    EXPECT_EQ(env.ReadEnvVar("A"), "");
    EXPECT_FALSE(env.AddEnvVar("A", "1"));
    EXPECT_FALSE(env.DeleteEnvVar("A"));
    EXPECT_FALSE(env.AppendEnvVar("A", "1"));
    EXPECT_FALSE(fs::exists(m_path));
}

// The descriptor is read-only, so every path fails at pwrite: the same-length rewrite of A, the
// append of B at the end (the scan did reach the end), the blanking for Delete, and the move to
// the end for Append's longer "A=12".
TEST_F(EnvFile, FileOpenedForReadingIsNotWritten) {
    Write("3A=1\n");
    Env env(m_path);
    ASSERT_TRUE(env.Open(true));
    EXPECT_FALSE(env.AddEnvVar("A", "2"));
    EXPECT_FALSE(env.AddEnvVar("B", "2"));
    EXPECT_FALSE(env.DeleteEnvVar("A"));
    EXPECT_FALSE(env.AppendEnvVar("A", "2"));
    env.Close();
    EXPECT_EQ(Contents(), "3A=1\n");
}

// A second Open keeps the descriptor from OpenWrite and makes no file afresh, so the bytes stay.
// The following Find clears the fail state.
TEST_F(EnvFile, OpenOnAnOpenFileKeepsItAndFails) {
    Write("3A=1\n");
    Env env(m_path);
    ASSERT_TRUE(env.OpenWrite());
    EXPECT_TRUE(env.Open(false));
    EXPECT_FALSE(env.Good());
    EXPECT_EQ(Contents(), "3A=1\n");
    EXPECT_EQ(env.ReadEnvVar("A"), "A=1");
    EXPECT_TRUE(env.Good());
}

// A copy takes the name and the last record but not the descriptor. Closing the source before
// reading shows that each copy opens the file on its own.
TEST_F(EnvFile, CopyKeepsNameAndLastRecordAndOpensOnItsOwn) {
    Write("3A=1\n");
    Env source(m_path);
    ASSERT_TRUE(source.OpenWrite());
    EXPECT_EQ(source.ReadEnvVar("A"), "A=1");
    Env copy(source);
    Env assigned;
    assigned = source;
    source.Close();
    EXPECT_EQ(copy.ReadEnvVar("A"), "A=1");
    EXPECT_EQ(assigned.ReadEnvVar("A"), "A=1");
}

TEST(EnvRevision, JoinsSourceAndHeaderRevisions) {
    // getRevision is expected to join the two revision strings with one space, each in the form
    // the test spells out.
    EXPECT_EQ(Env::getRevision(),
              "$Source: Hostsys/Env.cpp,v $ $Revision: 1.9 $ $Name:  $ "
              "$Source: Hostsys/Env.h,v $ $Revision: 1.4 $ $Name:  $");
    EXPECT_NE(std::string(Env::s_pRevisionH).find("Env.h"), std::string::npos);
}

}  // namespace
