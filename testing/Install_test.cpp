// The installation tree that `cmake --install` lays out: what it holds, and
// that its programs and libraries run from there alone.
//
// The programs share the platform state of the test's process (its
// registry: a node one case names answers jexnode in the next): each case
// gives them a state directory of its own (the fixture).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/support/ChildProcesses.h"
#include "testing/support/KernelTestSupport.h"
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

// Installs the build's tree into `home`, as an operator does.
ChildResult InstallInto(const std::filesystem::path& home) {
    return RunChild({CMAKE_COMMAND, "--install", TAVRO_BUILD_DIR, "--prefix", home.string()}, {},
                    kBoundMs);
}

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Nothing installed may lean on a library path of the caller's.
        unsetenv("LD_LIBRARY_PATH");
        const ChildResult install = InstallInto(Home());
        ASSERT_EQ(install.exitStatus, 0) << install.output;
    }

    std::string Home() const { return (prefix_.Path() / "vantrix").string(); }

    ChildGuard guard_;
    TempDir prefix_{"install"};
    tavro::testing::FreshState state_;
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

// The mode of `path` (not followed) in octal digits: "0755".
std::string ModeOf(const fs::path& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return text;
}

// The commit the build was made from, as the build found it (so that a
// commit made since the last build does not fail the test).
std::string BuildCommit() {
    std::string commit = tavro::testing::ReadFile(fs::path(TAVRO_BUILD_DIR) / "tavro-commit.txt");
    if (!commit.empty() && commit.back() == '\n') commit.pop_back();
    return commit;
}

// The tree's files (regular ones and links) as paths below `home`, sorted.
std::vector<std::string> FilesOf(const fs::path& home) {
    std::vector<std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(home)) {
        if (!entry.is_directory() || entry.is_symlink())
            files.push_back(entry.path().lexically_relative(home).string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The paths the tree's record lists, made relative to `home`; a path
// outside it is kept whole.
std::vector<std::string> RecordOf(const fs::path& home) {
    std::vector<std::string> files;
    std::istringstream lines(tavro::testing::ReadFile(home / "share/tavro/installed-files"));
    for (std::string line; std::getline(lines, line);) {
        const std::string prefix = home.string() + "/";
        files.push_back(line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line);
    }
    return files;
}

// Every program answers --version with the release and the commit the
// build was made from, on standard output; TavroService -version names them
// first among its revision lines; the tree records them, and records every
// file the install laid out, which are the tree's files.
TEST_F(InstallTest, TreeRecordsItsReleaseAndEveryFileItInstalled) {
    const std::string commit = BuildCommit();
    ASSERT_THAT(commit, ::testing::MatchesRegex("[0-9a-f]{12}(\\+changes)?|unknown|.+")) << commit;
    const std::string release = std::string("(Tavro) ") + TAVRO_VERSION + ", commit " + commit;
    for (const char* program :
         {"TavroService", "nodewalk", "jexnode", "tavrostat", "keyprobe", "NorbaNew", "tavroctl"}) {
        SCOPED_TRACE(program);
        const tavro::testing::ChildStreams run =
            RunChildStreams({Home() + "/bin/" + program, "--version"}, {}, kBoundMs);
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.out, std::string(program) + " " + release + "\n");
        EXPECT_EQ(run.err, "");
    }
    const tavro::testing::ChildStreams revisions =
        RunChildStreams({Home() + "/bin/TavroService", "-version"}, {}, kBoundMs);
    EXPECT_EQ(revisions.out.rfind("Revisions for TavroService\nTavroService " + release + "\n", 0),
              0u)
        << revisions.out;
    EXPECT_EQ(tavro::testing::ReadFile(fs::path(Home()) / "share/tavro/release"),
              std::string("Tavro ") + TAVRO_VERSION + ", commit " + commit + "\n");
    EXPECT_EQ(RecordOf(Home()), FilesOf(Home()));
    EXPECT_EQ(ModeOf(fs::path(Home()) / "share/tavro/installed-files"), "0644");
}

// A staged install (DESTDIR, where a package lays the tree out) records the
// paths the files will have, without the staging folder, whether or not
// that folder is named with a slash at its end (debhelper names it so).
TEST_F(InstallTest, StagedInstallRecordsThePathsWithoutItsStagingFolder) {
    const std::string home = "/opt/tavro-staged/vantrix";
    for (const std::string slash : {"", "/"}) {
        SCOPED_TRACE("a staging folder named with \"" + slash + "\" at its end");
        TempDir staging{"staging"};
        const ChildResult install =
            RunChild({"/usr/bin/env", "DESTDIR=" + staging.Path().string() + slash, CMAKE_COMMAND,
                      "--install", TAVRO_BUILD_DIR, "--prefix", home},
                     {}, kBoundMs);
        ASSERT_EQ(install.exitStatus, 0) << install.output;
        const fs::path staged = staging.Path() / "opt/tavro-staged/vantrix";
        std::vector<std::string> expected;
        for (const std::string& file : FilesOf(staged)) expected.push_back(home + "/" + file);
        EXPECT_EQ(RecordOf(staged), expected);
    }
}

// An install over a tree whose unit systemd runs (here a user's, linked
// from the installer's own unit folder) says what to run now, in the
// upgrade's order; with the unit not linked, or linked from another tree,
// it says nothing of it.
TEST_F(InstallTest, InstallOverARunningUnitSaysWhatToRunNow) {
    TempDir config{"install-config"};
    const fs::path units = config.Path() / "systemd/user";
    fs::create_directories(units);
    const std::string unit = Home() + "/lib/systemd/user/tavro-platform.service";
    const auto install = [&] {
        return RunChildStreams({"/usr/bin/env", "XDG_CONFIG_HOME=" + config.Path().string(),
                                CMAKE_COMMAND, "--install", TAVRO_BUILD_DIR, "--prefix", Home()},
                               {}, kBoundMs);
    };
    const std::string notice = "systemd runs this tree's unit " + unit + " (linked as " +
                               (units / "tavro-platform.service").string() + ")";
    struct Case {
        std::string target;  // empty: no link
        bool said;
    } const cases[] = {
        {"", false},
        {"/elsewhere/vantrix/lib/systemd/user/tavro-platform.service", false},
        {unit, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        fs::remove(units / "tavro-platform.service");
        if (!c.target.empty()) fs::create_symlink(c.target, units / "tavro-platform.service");
        const tavro::testing::ChildStreams run = install();
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        if (!c.said) {
            EXPECT_THAT(run.err, ::testing::Not(HasSubstr("systemd runs this tree's unit")));
            continue;
        }
        EXPECT_THAT(run.err, HasSubstr(notice));
        EXPECT_THAT(run.err, HasSubstr("\n  systemctl --user daemon-reload\n  systemctl --user "
                                       "start tavro-platform.service\n"));
    }
}

// An ordinary user installs from a build they may not write (one shared by
// others): nothing is written into the build, and the tree is whole; its
// programs name themselves by their path in what they tell the user to
// run. The same user's install over a tree whose folders are another's
// fails before it changes anything, naming them.
TEST_F(InstallTest, UserWhoCannotWriteTheBuildInstallsAWholeTree) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the install as another user";
    const uid_t nobody = 65534;
    TempDir shared{"install-user"};
    ASSERT_EQ(chmod(shared.Path().c_str(), 0755), 0);
    const fs::path own = shared.Path() / "own";
    ASSERT_TRUE(fs::create_directory(own));
    ASSERT_EQ(chown(own.c_str(), nobody, nobody), 0);
    const auto asNobody = [&](const fs::path& home) {
        return RunChildStreams(
            {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
             CMAKE_COMMAND, "--install", TAVRO_BUILD_DIR, "--prefix", home.string()},
            {}, kBoundMs);
    };
    // What the installing user made where the install used to write in the
    // build (by owner: the tests running beside this one make files there
    // too).
    const auto madeInTheBuild = [&] {
        std::vector<std::string> names;
        for (const char* folder : {"", "platform/tavroctl", "WindowsService"})
            for (const fs::directory_entry& entry :
                 fs::directory_iterator(fs::path(TAVRO_BUILD_DIR) / folder)) {
                struct stat made {};
                if (lstat(entry.path().c_str(), &made) == 0 && made.st_uid == nobody)
                    names.push_back(entry.path().string());
            }
        return names;
    };
    // A build under a folder only its owner may enter (a clone made in
    // mktemp -d's folder) is no build another user can install from.
    if (RunChildStreams(
            {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
             "/usr/bin/test", "-r", std::string(TAVRO_BUILD_DIR) + "/cmake_install.cmake"},
            {}, kBoundMs)
            .exitStatus != 0)
        GTEST_SKIP() << "another user cannot read the build here: a folder above it is private";
    const fs::path home = own / "vantrix";
    const tavro::testing::ChildStreams install = asNobody(home);
    EXPECT_EQ(install.exitStatus, 0) << install.out << install.err;
    EXPECT_THAT(install.out, HasSubstr("install_manifest.txt is left as it is"));
    EXPECT_THAT(madeInTheBuild(), ::testing::IsEmpty());
    EXPECT_EQ(RecordOf(home), RecordOf(Home()));
    EXPECT_EQ(FilesOf(home), FilesOf(Home()));
    struct stat info {};
    ASSERT_EQ(lstat((home / "lib/systemd/system/tavro-platform.service").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, nobody);

    // The line that names an earlier build's platform state beside the one
    // in use gives the commands of this tree, which are not on PATH.
    const fs::path state = own / "home/.local/state/tavro-platform";
    const fs::path earlier = own / "run/tavro-platform";
    for (const fs::path& dir : {state, earlier}) {
        fs::create_directories(dir);
        for (fs::path at = dir; at != own; at = at.parent_path())
            ASSERT_EQ(chown(at.c_str(), nobody, nobody), 0);
        ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    }
    tavro::testing::WriteFile(earlier / "registry.db", "");
    ASSERT_EQ(chown((earlier / "registry.db").c_str(), nobody, nobody), 0);
    const tavro::testing::ChildStreams named =
        RunChildStreams({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                         "--", "/usr/bin/env", "-i", "HOME=" + (own / "home").string(),
                         "XDG_RUNTIME_DIR=" + (own / "run").string(),
                         (home / "bin/tavroctl").string(), "get", "HKLM\\SOFTWARE\\T", "V"},
                        {}, kBoundMs);
    EXPECT_THAT(named.err, HasSubstr("TAVRO_PLATFORM_DIR=" + earlier.string() + " " +
                                     home.string() + "/bin/tavroctl export HKLM FILE, then " +
                                     home.string() + "/bin/tavroctl import FILE"));

    // root's tree, where the other user may look but not write.
    const fs::path rootHome = shared.Path() / "root/vantrix";
    ASSERT_EQ(InstallInto(rootHome).exitStatus, 0);
    const fs::path record = rootHome / "share/tavro/installed-files";
    const auto stamp = fs::last_write_time(record);
    const tavro::testing::ChildStreams refused = asNobody(rootHome);
    EXPECT_NE(refused.exitStatus, 0);
    EXPECT_THAT(refused.err, HasSubstr("Nothing is installed: these folders of the tree are not "
                                       "yours to write"));
    EXPECT_THAT(refused.err, HasSubstr(rootHome.string() + "/bin\n"));
    EXPECT_THAT(refused.out, ::testing::Not(HasSubstr("Installing")));
    EXPECT_EQ(fs::last_write_time(record), stamp);
}

// Whatever the installer's umask, every folder the install makes (those
// above the prefix too) and every file it lays out has one fixed mode:
// folders 0755 but the private data folder 0700, programs 0755, other files
// 0644; both installs lay out the same entries. A tree an install under
// umask 000 left open is closed by the next.
TEST_F(InstallTest, EveryFolderAndFileHasItsModeWhateverTheUmask) {
    std::map<std::string, std::string> first;
    for (const mode_t mask : {0000, 0077}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const fs::path top = prefix_.Path() / ("umask" + std::to_string(mask));
        const mode_t before = umask(mask);
        const ChildResult install = InstallInto(top / "above/vantrix");
        umask(before);
        ASSERT_EQ(install.exitStatus, 0) << install.output;
        std::map<std::string, std::string> modes;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(top)) {
            const std::string path = fs::relative(entry.path(), top).string();
            modes[path] = ModeOf(entry.path());
            std::string wanted = "0644";
            if (entry.is_directory())
                wanted = path == "above/vantrix/specific/tavro/data" ? "0700" : "0755";
            else if (path.rfind("above/vantrix/bin/", 0) == 0)
                wanted = "0755";
            EXPECT_EQ(modes[path], wanted) << path;
        }
        EXPECT_EQ(modes["above"], "0755");
        if (first.empty()) first = modes;
        EXPECT_EQ(modes, first);
    }
    // An older install's open folders: the next install closes them.
    const fs::path old = prefix_.Path() / "umask0" / "above/vantrix";
    fs::permissions(old / "bin", fs::perms::all);
    fs::permissions(old / "common/share", fs::perms::all);
    const ChildResult again = InstallInto(old);
    ASSERT_EQ(again.exitStatus, 0) << again.output;
    EXPECT_EQ(ModeOf(old / "bin"), "0755");
    EXPECT_EQ(ModeOf(old / "common/share"), "0755");
}

// A folder above the prefix that was there already is never changed: one
// the group or others may write to (who could move the tree aside) is named
// in a warning, its mode as it is; a sticky one (each user keeps to their
// own entries), and one open only to read, are not named.
TEST_F(InstallTest, OpenFolderAboveThePrefixIsNamedAndLeftAsItIs) {
    const fs::path top = prefix_.Path() / "above";
    const struct {
        const char* name;
        fs::perms mode;
        bool named;
    } folders[] = {
        {"open", static_cast<fs::perms>(0777), true},
        {"group", static_cast<fs::perms>(0775), true},
        {"sticky", static_cast<fs::perms>(01777), false},
        {"read", static_cast<fs::perms>(0755), false},
    };
    fs::path at = top;
    fs::create_directory(at);
    fs::permissions(at, static_cast<fs::perms>(0755));
    for (const auto& folder : folders) {
        at /= folder.name;
        fs::create_directory(at);
        fs::permissions(at, folder.mode);
    }
    const ChildResult install = InstallInto(at / "made" / "vantrix");
    ASSERT_EQ(install.exitStatus, 0) << install.output;
    EXPECT_THAT(install.output,
                HasSubstr("Folders above the tree that the group or others may write to"));
    at = top;
    for (const auto& folder : folders) {
        at /= folder.name;
        SCOPED_TRACE(at.string());
        EXPECT_EQ(install.output.find(at.string() + " (mode ") != std::string::npos, folder.named)
            << install.output;
        EXPECT_EQ(fs::status(at).permissions(), folder.mode);
    }
    EXPECT_EQ(ModeOf(at / "made"), "0755");
    EXPECT_THAT(install.output, ::testing::Not(HasSubstr((at / "made").string() + " (mode ")));
}

// A folder name with a blank, a $, a backquote, both quotes, glob
// characters and UTF-8, which every file naming the tree must carry.
const std::string kOddFolder = "a b$HOME `id` \"q\" it's *?[x] \xc3\xbc\xe6\x97\xa5";

// CMake would make the folders of a prefix with a backslash or a semicolon
// elsewhere, taking either for a separator: the install fails saying so,
// having made nothing.
TEST_F(InstallTest, PrefixThatCMakeCannotCarryIsRefusedWithItsReason) {
    const struct {
        const char* folder;
        const char* reason;
    } rows[] = {{"a\\b", "backslash"}, {"a;b", "semicolon"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.folder);
        const fs::path top = prefix_.Path() / row.folder;
        const ChildResult install = InstallInto(top / "vantrix");
        EXPECT_NE(install.exitStatus, 0);
        EXPECT_THAT(install.output, HasSubstr("cannot be installed into"));
        EXPECT_THAT(install.output, HasSubstr(row.reason));
        EXPECT_FALSE(fs::exists(top));
        EXPECT_FALSE(fs::exists(prefix_.Path() / "a"));
    }
}

// The systemd units of the service manager, for root's platform
// state and for a user's own, run the tree's tavroctl wherever the tree
// lies, and systemd's own check finds nothing wrong in them. A unit must
// escape a percent sign or a double quote within its quotes; systemd takes
// no quote in a program's path, so there env runs tavroctl as its argument,
// in which a $ is written $$. A prefix with a quote and a = (which env
// would take for a variable) leaves the units out, saying why.
TEST_F(InstallTest, BootUnitsPassSystemdsOwnCheck) {
    const char* analyze = "/usr/bin/systemd-analyze";
    if (access(analyze, X_OK) != 0)
        GTEST_SKIP() << analyze << " is not installed (Debian's systemd package)";
    // A user's manager wants a runtime folder of its own.
    TempDir runtime("runtime");
    setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
    const struct {
        std::string folder;
        std::string runner;   // what runs tavroctl
        std::string written;  // the folder as the unit's quoted word holds it
    } rows[] = {{"a b%c$HOME", "", "a b%%c$HOME"},
                {kOddFolder + "%", "/usr/bin/env ",
                 "a b$$HOME `id` \\\"q\\\" it's *?[x] \xc3\xbc\xe6\x97\xa5%%"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.folder);
        const fs::path home = prefix_.Path() / row.folder / "vantrix";
        const ChildResult install = InstallInto(home);
        ASSERT_EQ(install.exitStatus, 0) << install.output;
        EXPECT_THAT(install.output, ::testing::Not(HasSubstr("is not installed")));
        for (const char* manager : {"system", "user"}) {
            SCOPED_TRACE(manager);
            const fs::path unit = home / "lib/systemd" / manager / "tavro-platform.service";
            const std::string text = tavro::testing::ReadFile(unit);
            const std::string program = row.runner + "\"" + prefix_.Path().string() + "/" +
                                        row.written + "/vantrix/bin/tavroctl\"";
            EXPECT_THAT(text, HasSubstr("\nExecStart=" + program + " manager\n"));
            EXPECT_THAT(text, HasSubstr("\nType=notify\n"));
            EXPECT_THAT(text, HasSubstr("\nKillMode=process\n"));
            std::vector<std::string> verify = {analyze, "verify", unit.string()};
            if (std::string(manager) == "user") verify.insert(verify.begin() + 1, "--user");
            const ChildResult check = RunChild(verify, {}, kBoundMs);
            EXPECT_EQ(check.exitStatus, 0) << check.output;
            EXPECT_EQ(check.output, "");
        }
    }
    unsetenv("XDG_RUNTIME_DIR");
    const fs::path refused = prefix_.Path() / "it's=x" / "vantrix";
    const ChildResult install = InstallInto(refused);
    EXPECT_EQ(install.exitStatus, 0) << install.output;
    EXPECT_THAT(install.output, HasSubstr("tavro-platform.service is not installed"));
    EXPECT_FALSE(fs::exists(refused / "lib/systemd/system/tavro-platform.service"));
    EXPECT_TRUE(fs::exists(refused / "bin/tavroctl"));
}

// Appends `text` to the file open on `fd`.
void Append(int fd, const std::string& text) {
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// The sample log rotation, as logrotate takes it: its rules read without a
// fault, and run on the tree's logs (root's platform state pointed at the
// test's own) they keep every line once, for a tree under any folder but
// one with braces. A log its writer holds open goes on at the start of its
// file after the copy and cut; a log opened by name for each record is
// moved aside for its writer to make anew.
TEST_F(InstallTest, SampleLogRotationKeepsEveryLine) {
    const char* logrotate = "/usr/sbin/logrotate";
    if (access(logrotate, X_OK) != 0)
        GTEST_SKIP() << logrotate << " is not installed (Debian's logrotate package)";
    const fs::path odd = prefix_.Path() / kOddFolder / "vantrix";
    const ChildResult install = InstallInto(odd);
    ASSERT_EQ(install.exitStatus, 0) << install.output;
    EXPECT_THAT(install.output, ::testing::Not(HasSubstr("is not installed")));
    int run = 0;
    for (const fs::path& home : {fs::path(Home()), odd}) {
        SCOPED_TRACE(home);
        const fs::path work = prefix_.Path() / ("rotation" + std::to_string(++run));
        fs::create_directory(work);
        const fs::path sample = home / "share/logrotate/tavro";
        ASSERT_EQ(ModeOf(sample), "0644");
        const std::string status = (work / "logrotate.status").string();
        const ChildResult debug =
            RunChild({logrotate, "-d", "-s", status, sample.string()}, {}, kBoundMs);
        EXPECT_EQ(debug.exitStatus, 0) << debug.output;
        EXPECT_THAT(debug.output, ::testing::Not(HasSubstr("error")));

        const fs::path state = work / "state";
        std::string rules = tavro::testing::ReadFile(sample);
        for (size_t at; (at = rules.find("/var/lib/tavro-platform")) != std::string::npos;)
            rules.replace(at, std::strlen("/var/lib/tavro-platform"), state.string());
        const fs::path conf = work / "rotate.conf";
        tavro::testing::WriteFile(conf, rules);
        fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
        for (const fs::path& folder :
             {home / "logs", state, state / "services", state / "eventlog"}) {
            fs::create_directories(folder);
            fs::permissions(folder, fs::perms::owner_all);
        }
        const fs::path held[] = {home / "specific/tavro/logs/tavroService.log",
                                 home / "specific/norba/logs/director_out.txt",
                                 home / "specific/norba/logs/director_err.txt",
                                 state / "services/tavro_service.out"};
        const fs::path byName[] = {home / "logs/jex_history.log",
                                   state / "eventlog/Application.log"};
        std::vector<int> fds;
        for (const fs::path& file : held) {
            fds.push_back(open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
            ASSERT_GE(fds.back(), 0) << file;
            Append(fds.back(), "before ünïcode\n");
        }
        for (const fs::path& file : byName) tavro::testing::WriteFile(file, "a record\n");

        const ChildResult rotate =
            RunChild({logrotate, "-f", "-s", status, conf.string()}, {}, kBoundMs);
        EXPECT_EQ(rotate.exitStatus, 0) << rotate.output;
        for (size_t i = 0; i < fds.size(); ++i) {
            SCOPED_TRACE(held[i]);
            Append(fds[i], "after\n");
            close(fds[i]);
            EXPECT_EQ(tavro::testing::ReadFile(held[i].string() + ".1"), "before ünïcode\n");
            EXPECT_EQ(tavro::testing::ReadFile(held[i]), "after\n");
        }
        for (const fs::path& file : byName) {
            SCOPED_TRACE(file);
            EXPECT_EQ(tavro::testing::ReadFile(file.string() + ".1"), "a record\n");
            EXPECT_FALSE(fs::exists(file));
        }
    }
    // Braces logrotate would take for a rule's: the sample is left out, and
    // the install says why.
    const fs::path braced = prefix_.Path() / "a{b}" / "vantrix";
    const ChildResult refused = InstallInto(braced);
    EXPECT_EQ(refused.exitStatus, 0) << refused.output;
    EXPECT_THAT(refused.output, HasSubstr("tavro is not installed: a logrotate file cannot name"));
    EXPECT_FALSE(fs::exists(braced / "share/logrotate/tavro"));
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
        // The service object's closing line goes into the service log alone.
        {{"TavroService", "-version"}, 0, "Revisions for TavroService\nTavroService (Tavro) ", ""},
        {{"TavroService", "--help"}, 0, "usage: TavroService ", ""},
        {{"TavroService", "-bogus"}, 2, "", "TavroService: unknown switch -bogus\nusage: "},
        {{"nodewalk", "--help"}, 0, "usage:nodewalk [{-f <file name> {-o <offset>}} {-i} | -s", ""},
        {{"nodewalk", "-x"}, 2, "", "usage:nodewalk [{-f <file name> {-o <offset>}} {-i} | -s"},
        {{"nodewalk"}, 1, "unsupported operating system\n", ""},
        {{"nodewalk", "-f", "/nonexistent"},
         1,
         "fstat failed: /nonexistent: No such file or directory\n",
         ""},
        {{"jexnode"}, 10, "", ""},
        {{"jexnode", "--help"}, 0, "usage: jexnode ", ""},
        {{"jexnode", "-x"}, 2, "", "jexnode: it takes no arguments\nusage: jexnode "},
        {{"tavrostat"}, 99, "The VANTRIX_HOME environment variable is not set.\n", ""},
        {{"tavrostat", "--help"}, 0, "usage: tavrostat ", ""},
        {{"tavrostat", "-x"},
         2,
         "",
         "tavrostat: the arguments are not a form it takes\nusage: tavrostat "},
        {{"keyprobe", "--help"}, 0, "usage: keyprobe class keyname valueName\n", ""},
        {{"keyprobe", "-x"}, 2, "", "usage: keyprobe class keyname valueName\n"},
        {{"NorbaNew", "--help"}, 0, "usage: NorbaNew [--port N] ", ""},
        {{"NorbaNew", "--bogus"},
         2,
         "",
         "NorbaNew: --bogus: not an argument it takes\nusage: NorbaNew [--port N] "},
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

// Where a program's standard output goes when its answer is lost: a pipe
// whose reader has gone (with the broken pipe's signal at its default
// action, which would end a program that let it), or a full device.
enum class LostOutput { kClosedPipe, kFullDevice };

// Puts standard output of the child that runs the program where `lost`
// says. Only calls that are safe after a fork.
bool LoseOutput(LostOutput lost) {
    int fd = -1;
    if (lost == LostOutput::kClosedPipe) {
        int ends[2];
        if (pipe(ends) != 0) return false;
        close(ends[0]);
        fd = ends[1];
    } else {
        fd = open("/dev/full", O_WRONLY);
    }
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) return false;
    close(fd);
    return signal(SIGPIPE, SIG_DFL) != SIG_ERR;
}

// Each program ends with its status when its output is lost as when it is
// read, never by the broken pipe's signal; except that a successful exit
// whose answer could not be written becomes a failure that says so in one
// line on standard error, beside what the program says there anyway. An
// answer of nothing (keyprobe's for a value it cannot find) is no loss, and
// a status that is itself the answer (tavrostat's) stays.
TEST_F(InstallTest, LostOutputFailsOnlyASuccessAndKillsNoProgram) {
    const std::string globals = "HKLM\\SOFTWARE\\Ferrandia\\JEXlink\\2.2\\GlobalParameters";
    struct Case {
        std::vector<std::string> command;
        int status;      // with its output read
        int lostStatus;  // with its output lost
        bool saysLost;   // the line that says so comes on standard error
    };
    const Case cases[] = {
        {{"TavroService", "-version"}, 0, 1, true},
        {{"TavroService", "--help"}, 0, 1, true},
        {{"TavroService", "-bogus"}, 2, 2, false},
        {{"nodewalk", "-x"}, 2, 2, false},
        {{"nodewalk", "--help"}, 0, 1, true},
        {{"nodewalk"}, 1, 1, false},
        {{"jexnode"}, 10, 10, false},
        {{"jexnode", "--help"}, 0, 1, true},
        {{"tavrostat"}, 99, 99, false},
        {{"tavrostat", "--help"}, 0, 1, true},
        {{"keyprobe", "-x"}, 2, 2, false},
        {{"keyprobe", "--help"}, 0, 1, true},
        {{"keyprobe"}, 0, 1, true},
        {{"keyprobe", "HKEY_LOCAL_MACHINE", "SOFTWARE\\Absent", "Value"}, 0, 0, false},
        {{"NorbaNew", "--help"}, 0, 1, true},
        {{"NorbaNew", "--version"}, 0, 1, true},
        {{"NorbaNew", "--answers", "/nonexistent"}, 2, 2, false},
        // The page's address unprinted, nobody can open it: it ends at once.
        {{"NorbaNew", "--idle", "1"}, 1, 1, true},
        {{"tavroctl", "--help"}, 0, 1, true},
        {{"tavroctl"}, 2, 2, false},
        // With the node named, jexnode and keyprobe have an answer to print.
        {{"tavroctl", "set", globals, "Local.Domain", "REG_SZ", "dom"}, 0, 0, false},
        {{"tavroctl", "set", globals, "Local.Node", "REG_SZ", "node1"}, 0, 0, false},
        {{"jexnode"}, 0, 1, true},
        {{"keyprobe", "HKEY_LOCAL_MACHINE", "SOFTWARE\\Ferrandia\\JEXlink\\2.2\\GlobalParameters",
          "Local.Node"},
         0,
         1,
         true},
        {{"tavroctl", "get", globals, "Local.Node"}, 0, 1, true},
    };
    unsetenv("VANTRIX_HOME");
    for (const Case& c : cases) {
        std::vector<std::string> command = c.command;
        std::string name = command[0];
        SCOPED_TRACE(command.size() > 1 ? command[0] + " " + command[1] : command[0]);
        command[0] = Home() + "/bin/" + command[0];
        const tavro::testing::ChildStreams read = RunChildStreams(command, {}, kBoundMs);
        EXPECT_EQ(read.exitStatus, c.status) << read.out << read.err;
        for (const LostOutput lost : {LostOutput::kClosedPipe, LostOutput::kFullDevice}) {
            SCOPED_TRACE(lost == LostOutput::kClosedPipe ? "closed pipe" : "full device");
            const tavro::testing::ChildStreams run =
                RunChildStreams(command, {}, kBoundMs, [lost] { return LoseOutput(lost); });
            EXPECT_EQ(run.exitStatus, c.lostStatus) << "-1: ended by a signal\n" << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(
                run.err,
                read.err + (c.saysLost ? name + ": standard output cannot be written\n" : ""));
        }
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
