// Tests of the wizard's real host: paths without regard to case, file writes, domains, the
// launcher.
#include "wizard/WizardHost.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/winerror.h"
#include "testing/support/FileSizeLimit.h"
#include "testing/support/ProcessStatus.h"
#include "testing/support/Wait.h"
#include "wizard/UserControl1.h"
#include "wizard/WizardTestHost.h"

namespace wizard {
namespace {

using namespace wizard::testing;
namespace fs = std::filesystem;

// Waits (bounded) for the file to exist.
bool WaitForFile(const fs::path& path) {
    return tavro::testing::WaitFor([&] { return fs::exists(path); });
}

// Exact spelling wins at each part; among names that differ only in case, the first in byte order
// wins; parts that exist nowhere stay as asked; an empty relative yields the root with its
// separator.
TEST(ResolveNoCase, FindsEachPartWithoutRegardToCase) {
    TempDir dir;
    std::string root = dir.Path().string() + "/";
    WriteFile(root + "specific/tavro/config/Profile.txt", "p");
    // Two folders and two files that differ only in case, so both choosing rules can be seen in
    // one tree.
    WriteFile(root + "common/VRN/a.ini", "1");
    WriteFile(root + "common/vrn/A.INI", "2");
    struct Case {
        const char* relative;
        std::string expected;
    } cases[] = {
        {"SPECIFIC/TAVRO/CONFIG/PROFILE.TXT", root + "specific/tavro/config/Profile.txt"},
        {"specific/tavro/config/profile.txt", root + "specific/tavro/config/Profile.txt"},
        {"SPECIFIC/TAVRO/CONFIG/NEW.TXT", root + "specific/tavro/config/NEW.TXT"},
        {"COMMON/VRN/a.ini", root + "common/VRN/a.ini"},  // exact spelling first
        {"COMMON/vrn/a.ini", root + "common/vrn/A.INI"},
        {"COMMON/Vrn/X", root + "common/VRN/X"},  // else first in byte order
        {"MISSING/deeper/file", root + "MISSING/deeper/file"},
        {"", root},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ResolveNoCase(root, c.relative), c.expected) << c.relative;
}

TEST(DomainFromResolvConf, DomainLineElseFirstSearchEntry) {
    // A domain line wins even after a search line, and a domain line without a value yields the
    // empty string.
    EXPECT_EQ(DomainFromResolvConf("nameserver 1.1.1.1\ndomain corp.example.com\n"),
              "corp.example.com");
    EXPECT_EQ(DomainFromResolvConf("search a.example.com b.example.com\ndomain d.example.com\n"),
              "d.example.com");
    EXPECT_EQ(DomainFromResolvConf("search a.example.com b.example.com\n"), "a.example.com");
    EXPECT_EQ(DomainFromResolvConf("nameserver 10.0.0.1\ndomain\n"), "");
    EXPECT_EQ(DomainFromResolvConf(""), "");
}

TEST(SystemWizardHost, WritesFilesWithTheirOwnModeAndNeverCreatesDirectories) {
    TempDir dir;
    std::string root = dir.Path().string() + "/";
    fs::create_directories(root + "Config");
    SystemWizardHost host;
    // With the umask cleared, a mode taken from it would show up as something other than 0644; the
    // old umask is put back at once so later tests are unaffected.
    mode_t old = umask(0);
    DWORD rc = host.WriteFile(root, "CONFIG/out.txt", "abc");
    umask(old);
    ASSERT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(ReadFile(root + "Config/out.txt"), "abc");
    struct stat info {};
    ASSERT_EQ(stat((root + "Config/out.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    // A different case spelling lands on the same file and replaces its content whole.
    EXPECT_EQ(host.WriteFile(root, "config/OUT.TXT", "x"), ERROR_SUCCESS);
    EXPECT_EQ(ReadFile(root + "Config/out.txt"), "x") << "emptied and rewritten";
    // The missing folder is reported and not created.
    EXPECT_EQ(host.WriteFile(root, "nodir/out.txt", "x"), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(fs::exists(root + "nodir"));
    EXPECT_TRUE(host.FileExists(root, "CONFIG/OUT.TXT"));
    EXPECT_FALSE(host.FileExists(root, "CONFIG"));
    EXPECT_EQ(host.ReadFile(root, "config/out.txt", 10), "x");
    WriteFile(root + "Config/big", std::string(100, 'b'));
    // Only `limit` bytes of the 100 are read.
    EXPECT_EQ(host.ReadFile(root, "config/BIG", 10), std::string(10, 'b'));
}

// A write that cannot be finished (here at the file size limit, as on a
// full disk) fails and leaves the file as it was, with nothing beside it.
TEST(SystemWizardHost, FailedWriteLeavesTheOldFileWhole) {
    TempDir dir;
    const std::string root = dir.Path().string() + "/";
    WriteFile(root + "PROFILE.TXT", "old settings\n");
    // Eight bytes: room for neither the old text nor the new, so the replacement's write must
    // fail.
    tavro::testing::FileSizeLimit limit(8);
    ASSERT_TRUE(limit.Set());
    SystemWizardHost host;
    const DWORD rc = host.WriteFile(root, "profile.txt", "new settings, longer than the limit\n");
    // The limit is lifted before the checks so the test's own reads are not cut short.
    ASSERT_TRUE(limit.Restore());
    EXPECT_NE(rc, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(ReadFile(root + "PROFILE.TXT"), "old settings\n");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root))
        names.push_back(entry.path().filename().string());
    // The listing shows that no temporary file was left beside the old one.
    EXPECT_EQ(names, std::vector<std::string>{"PROFILE.TXT"});
}

// What a wizard killed in a write left beside a settings file goes at the
// next start; what a living one is writing stays.
TEST(SystemWizardHost, StartRemovesWhatKilledWritersLeft) {
    // Leftovers carry their writer's process id. The dead id marks one to remove, while the test's
    // own id stands for a writer still alive.
    const pid_t dead = tavro::testing::DeadPid();
    ASSERT_GT(dead, 0);
    WizardTree tree;
    const std::string config = "specific/tavro/config/";
    const std::string left = config + "PROFILE.TXT.new-" + std::to_string(dead) + "-0";
    const std::string living = config + "NOTIFYCA.TXT.new-" + std::to_string(getpid()) + "-0";
    tree.Write(config + "PROFILE.TXT", "kept\n");
    tree.Write(left, "");
    tree.Write(living, "");
    TestHost testHost;
    UserControl1 control(testHost);
    // Showing the control is the start that clears leftovers.
    control.Show();
    EXPECT_FALSE(fs::exists(tree.Path(left)));
    EXPECT_TRUE(fs::exists(tree.Path(living)));
    EXPECT_EQ(tree.Read(config + "PROFILE.TXT"), "kept\n");
}

// The service installation starts the tree's script as a program, with its
// two arguments, under an install path with a blank, and returns while the
// script still runs, leaving no child behind.
TEST(SystemWizardHost, LauncherStartsTheScriptDetached) {
    WizardTree tree;
    // The script writes its argument count and arguments to a temporary file and renames it, so
    // `record` appears whole. It then waits up to about ten seconds (100 sleeps of 0.1 s) for
    // `release` before writing `finished`.
    const std::string script =
        "#!/bin/sh\n"
        "dir=$(dirname \"$0\")\n"
        "printf '%s|' \"$#\" \"$@\" > \"$dir/record.tmp\"\n"
        "mv \"$dir/record.tmp\" \"$dir/record\"\n"
        "i=0\n"
        "while [ ! -e \"$dir/release\" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n"
        "echo done > \"$dir/finished\"\n";
    tree.Write("common/bin/tavro.bat", script);
    // Gives the owner execute permission, so the file runs as a program.
    fs::permissions(tree.Path("common/bin/tavro.bat"), fs::perms::owner_all);
    ShownWizard wizard;
    UserControl1& control = wizard.control;
    control.ShowServiceObligationPage();
    Effects effects = control.Click("BT_SO_LAUNCH_SERVICE_OBLIGATION");
    EXPECT_TRUE(effects.messages.empty());
    EXPECT_EQ(effects.page, 9);
    // Checked before `release` exists, so the click returned while the script still waited.
    EXPECT_FALSE(fs::exists(tree.Path("common/bin/finished"))) << "returned before the end";
    int status = 0;
    // With no child at all, waitpid fails at once, so the script is not left as the test process's
    // child.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "no child left to reap";
    ASSERT_TRUE(WaitForFile(tree.Path("common/bin/record")));
    EXPECT_EQ(ReadFile(tree.Path("common/bin/record")), "2|SERVOB|INSTALL|");
    WriteFile(tree.Path("common/bin/release"), "");
    EXPECT_TRUE(WaitForFile(tree.Path("common/bin/finished")));
}

TEST(SystemWizardHost, ScriptThatCannotRunIsReported) {
    WizardTree tree;
    // Read-only and spelled in upper case, so the launch must resolve the name without regard to
    // case and still be refused for lack of execute permission.
    tree.Write("common/bin/TAVRO.BAT", "not a program\n");
    fs::permissions(tree.Path("common/bin/TAVRO.BAT"), fs::perms::owner_read);
    SystemWizardHost host;
    EXPECT_EQ(host.Launch(tree.Root(), "common/bin/tavro.bat", {"SERVOB", "INSTALL"}),
              ERROR_ACCESS_DENIED);
    TestHost testHost;
    UserControl1 control(testHost);
    control.Show();
    control.ShowServiceObligationPage();
    Effects effects = control.Click("BT_SO_LAUNCH_SERVICE_OBLIGATION");
    ASSERT_EQ(effects.messages.size(), 1u);
    // The message shows the install root plus the path as the control spells it, not the resolved
    // one.
    EXPECT_EQ(effects.messages[0].text, tree.Root() + "COMMON/BIN/TAVRO.BAT: Access is denied.");
    // The page moves to 9 even though the launch failed.
    EXPECT_EQ(effects.page, 9);
}

}  // namespace
}  // namespace wizard
