// Tests of the platform state directory: where it is, and that nothing but a private directory of
// the user is used.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/PlatformState.h"
#include "platform/base/Posix.h"
#include "platform/winbase.h"
#include "platform/winevt.h"
#include "platform/winreg.h"
#include "platform/winsvc.h"
#include "testing/support/ChildProcesses.h"
#include "testing/support/KernelTestSupport.h"
#include "testing/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using tavro::testing::FreshState;
using tavro::testing::RunInChild;

// Every kind of state a process writes, each of which must be refused with
// ERROR_ACCESS_DENIED; the number of the first that was not, or 0.
int EveryWriteIsDenied() {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Probe", 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) != ERROR_ACCESS_DENIED)
        return 1;
    if (CreateEventA(nullptr, TRUE, FALSE, "probe") || GetLastError() != ERROR_ACCESS_DENIED)
        return 2;
    HANDLE source = RegisterEventSourceA(nullptr, "Probe");
    LPCSTR text = "x";
    if (ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, &text, nullptr) ||
        GetLastError() != ERROR_ACCESS_DENIED)
        return 3;
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (CreateServiceA(manager, "Probe", "Probe", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/true", nullptr, nullptr,
                       nullptr, nullptr, nullptr) ||
        GetLastError() != ERROR_ACCESS_DENIED)
        return 4;
    return 0;
}

// A directory another user (or the umask) could have made is refused, and
// nothing is written into it.
TEST(StateDir, DirectoryOthersCouldReachIsRefusedAndLeftEmpty) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;  // makes the state directory at the path
        bool needsRoot;
    };
    const Case cases[] = {
        {"world-writable",
         [](const fs::path& dir) {
             fs::create_directory(dir);
             chmod(dir.c_str(), 0777);
         },
         false},
        {"group-readable",
         [](const fs::path& dir) {
             fs::create_directory(dir);
             chmod(dir.c_str(), 0750);
         },
         false},
        {"another user's",
         [](const fs::path& dir) {
             fs::create_directory(dir);
             chmod(dir.c_str(), 0700);
             ASSERT_EQ(chown(dir.c_str(), tavro::testing::kOtherUid, tavro::testing::kOtherUid), 0);
         },
         true},
        {"a link to a private directory",
         [](const fs::path& dir) {
             fs::path target = dir.string() + "-target";
             fs::create_directory(target);
             chmod(target.c_str(), 0700);
             fs::create_directory_symlink(target, dir);
         },
         false},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && !tavro::testing::CanActAsOtherUser()) continue;
        FreshState scratch;
        const fs::path dir = fs::path(scratch.Dir()) / "state";
        c.make(dir);
        int status = RunInChild([&] {
            setenv(platform::kStateDirVar, dir.c_str(), 1);
            return EveryWriteIsDenied();
        });
        EXPECT_EQ(status, 0) << c.name;
        fs::path looked = fs::is_symlink(dir) ? fs::read_symlink(dir) : dir;
        EXPECT_TRUE(fs::is_empty(looked)) << c.name;
    }
}

// A directory planted by another user where a user's default state directory
// would be, removed with whatever it points to when the object goes.
class Planted {
public:
    Planted(const fs::path& at, const std::function<void(const fs::path&)>& make) : at_(at) {
        Remove();
        make(at_);
    }
    ~Planted() { Remove(); }
    Planted(const Planted&) = delete;
    Planted& operator=(const Planted&) = delete;

private:
    void Remove() {
        std::error_code ignored;
        fs::remove_all(at_, ignored);
        fs::remove_all(at_.string() + "-target", ignored);
    }

    fs::path at_;
};

// Makes `dir` a directory of user `uid` with `mode`.
void MakeDir(const fs::path& dir, uid_t uid, mode_t mode) {
    fs::create_directory(dir);
    chmod(dir.c_str(), mode);
    ASSERT_EQ(chown(dir.c_str(), uid, uid), 0);
}

// A copy of a program of the build, with the build's libraries it loads,
// in a folder every user may enter: the build tree may lie under a folder
// only its owner enters, where another user cannot start the program.
class ProgramCopy {
public:
    explicit ProgramCopy(const std::string& program) {
        char pattern[] = "/var/tmp/tavro-program-XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir_ = pattern;
        chmod(pattern, 0755);
        const tavro::testing::ChildStreams libraries =
            tavro::testing::RunChildStreams({"/usr/bin/ldd", program});
        std::vector<fs::path> files = {program};
        for (size_t at = 0; (at = libraries.out.find("=> ", at)) != std::string::npos;) {
            at += 3;
            const std::string path = libraries.out.substr(at, libraries.out.find(' ', at) - at);
            if (path.rfind("/lib", 0) != 0 && path.rfind("/usr/", 0) != 0) files.push_back(path);
        }
        std::error_code failed;
        for (const fs::path& file : files) fs::copy_file(file, dir_ / file.filename(), failed);
        program_ = (dir_ / fs::path(program).filename()).string();
    }
    ~ProgramCopy() {
        std::error_code ignored;
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }
    ProgramCopy(const ProgramCopy&) = delete;
    ProgramCopy& operator=(const ProgramCopy&) = delete;

    const std::string& Program() const { return program_; }
    std::string LibraryPath() const { return "LD_LIBRARY_PATH=" + dir_.string(); }

private:
    fs::path dir_;
    std::string program_;
};

// A user id of no account and of this run alone, so that its directories
// are ones no other test uses.
uid_t UnlistedUser() { return 200000 + static_cast<uid_t>(getpid()); }

// Runs the copy of tavroctl as user `uid`, in an environment of `variables`
// alone (NAME=value), with `args`.
tavro::testing::ChildStreams RunAs(uid_t uid, const ProgramCopy& tavroctl,
                                   const std::vector<std::string>& variables,
                                   const std::vector<std::string>& args) {
    const std::string id = std::to_string(uid);
    std::vector<std::string> command = {"/usr/bin/setpriv",    "--reuid=" + id, "--regid=" + id,
                                        "--clear-groups",      "/usr/bin/env",  "-i",
                                        tavroctl.LibraryPath()};
    command.insert(command.end(), variables.begin(), variables.end());
    command.push_back(tavroctl.Program());
    command.insert(command.end(), args.begin(), args.end());
    return tavro::testing::RunChildStreams(command);
}

// A home directory of `uid` in a folder every user may enter, with its
// .local/state.
class Home {
public:
    explicit Home(uid_t uid, const std::string& name = "home", bool withState = true)
        : top_("tavro-home") {
        chmod(top_.Path().c_str(), 0755);
        dir_ = top_.Path() / name;
        MakeDir(dir_, uid, 0700);
        if (!withState) return;
        MakeDir(dir_ / ".local", uid, 0755);
        MakeDir(dir_ / ".local" / "state", uid, 0755);
    }
    const fs::path& Dir() const { return dir_; }
    fs::path State() const { return dir_ / ".local" / "state" / "tavro-platform"; }
    std::string Variable() const { return "HOME=" + dir_.string(); }

private:
    tavro::testing::TempDir top_;
    fs::path dir_;
};

// A user whose default state directory another user made first is told
// which directory it is, why it is refused and how to choose another; the
// program fails with a status. So is one whose own directory there cannot
// be opened.
TEST(StateDir, DefaultDirectoryAnotherUserMadeIsRefusedSayingWhy) {
    if (!tavro::testing::CanActAsOtherUser()) GTEST_SKIP() << "acting as another user needs root";
    const uid_t user = UnlistedUser();
    const std::string uid = std::to_string(user);
    const Home home(user);
    const fs::path dir = home.State();
    const std::string refused = " (it must be a directory of user " + uid +
                                " with mode 0700; set TAVRO_PLATFORM_DIR to choose another)";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string reason;  // what the line says after the directory's name
    };
    const Case cases[] = {
        {"another user's private directory",
         [](const fs::path& at) { MakeDir(at, tavro::testing::kOtherUid, 0700); },
         " refused: it belongs to another user" + refused},
        {"another user's open directory",
         [](const fs::path& at) { MakeDir(at, tavro::testing::kOtherUid, 0755); },
         " refused: it belongs to another user" + refused},
        {"a link to another user's directory",
         [](const fs::path& at) {
             const fs::path target = at.string() + "-target";
             MakeDir(target, tavro::testing::kOtherUid, 0700);
             fs::create_directory_symlink(target, at);
         },
         " refused: it is a link or not a directory" + refused},
        {"the user's own directory without access",
         [user](const fs::path& at) { MakeDir(at, user, 0); },
         " cannot be used: Permission denied (set TAVRO_PLATFORM_DIR to choose another)"},
    };
    const ProgramCopy tavroctl(TAVROCTL);
    ASSERT_FALSE(tavroctl.Program().empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Planted planted(dir, c.make);
        const tavro::testing::ChildStreams run =
            RunAs(user, tavroctl, {home.Variable()}, {"get", "HKLM\\SOFTWARE", "Probe"});
        EXPECT_EQ(run.err, "Platform state directory " + dir.string() + c.reason +
                               "\ntavroctl: the platform state could not be opened\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.exitStatus, 1);
    }
}

// `text` as one word of a shell command: in single quotes when it holds
// a blank (every path of the fixture that holds a quote holds one too).
std::string Quoted(const std::string& text) {
    if (text.find(' ') == std::string::npos) return text;
    std::string word = "'";
    for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// The text of `line` between `from` and the next `to`; empty when either
// is not there.
std::string Between(const std::string& line, const std::string& from, const std::string& to) {
    const size_t start = line.find(from);
    if (start == std::string::npos) return {};
    const size_t end = line.find(to, start + from.size());
    if (end == std::string::npos) return {};
    return line.substr(start + from.size(), end - start - from.size());
}

// A service of an earlier build still running in the state directory
// `dir`: the write lock its process holds on its life file for as long as
// it lives, held here until the object goes.
class RunningService {
public:
    RunningService(const fs::path& dir, const std::string& name, uid_t uid) {
        const fs::path file = dir / "services" / (name + ".live");
        fs::create_directories(dir / "services");
        fd_.Reset(open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        // The user's own, as its service made them.
        if (chown(file.parent_path().c_str(), uid, uid) != 0 || chown(file.c_str(), uid, uid) != 0)
            return;
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_len = 1;
        held_ = fd_ && fcntl(fd_.Get(), F_OFD_SETLK, &lock) == 0;
    }
    bool Held() const { return held_; }
    void Stop() { fd_.Reset(); }

private:
    platform::ScopedFd fd_;
    bool held_ = false;
};

// State that an earlier build kept at its default (the session's runtime
// directory, removed at logout; a folder under /var/tmp) is never passed
// over for a new, empty one, nor used unasked. While the default directory
// is not there, every command says where the state is and how to move it
// (how to stop first a service that still runs there), makes nothing, not
// even the folders above, and fails, saying after that only that the state
// could not be opened. The commands it prints are read by a shell as they
// stand, for a home whose name holds a blank and a quote: the stop reaches
// the old state, the move (or the fresh start) makes the state that is then
// found. An earlier state that turns up again beside the one in use is
// named by every command, with how to merge or remove it, and the printed
// removal ends that.
TEST(StateDir, StateAtAnEarlierDefaultIsNamedWithHowToMoveIt) {
    if (!tavro::testing::CanActAsOtherUser()) GTEST_SKIP() << "acting as another user needs root";
    const uid_t user = UnlistedUser();
    const ProgramCopy tavroctl(TAVROCTL);
    ASSERT_FALSE(tavroctl.Program().empty());
    const std::vector<std::string> get = {"get", "HKLM\\SOFTWARE\\Probe", "Name"};
    const std::string getWords = " get 'HKLM\\SOFTWARE\\Probe' Name";
    struct Case {
        const char* name;
        bool atRuntime;  // else under /var/tmp
        bool running;    // a service still runs in the earlier state
        bool withState;  // the home has its .local/state already
        bool startAnew;  // the fresh start is taken rather than the move
    };
    const Case cases[] = {
        {"the session's runtime directory", true, false, true, false},
        {"a folder under /var/tmp, a service running", false, true, true, false},
        {"the runtime directory, a service running, no .local", true, true, false, false},
        {"a folder under /var/tmp, started anew, no .local", false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Home home(user, "my home's", c.withState);
        const fs::path runtime = home.Dir() / "run";
        MakeDir(runtime, user, 0700);
        const fs::path earlier = c.atRuntime
                                     ? runtime / "tavro-platform"
                                     : fs::path("/var/tmp/tavro-platform-" + std::to_string(user));
        std::vector<std::string> variables = {home.Variable()};
        if (c.atRuntime) variables.push_back("XDG_RUNTIME_DIR=" + runtime.string());
        Planted planted(earlier, [&](const fs::path&) {});
        const std::string toEarlier = std::string(platform::kStateDirVar) + "=" + earlier.string();
        ASSERT_EQ(RunAs(user, tavroctl, {toEarlier},
                        {"set", "HKLM\\SOFTWARE\\Probe", "Name", "REG_SZ", "kept"})
                      .exitStatus,
                  0);
        std::optional<RunningService> service;
        if (c.running) {
            service.emplace(earlier, "tavro_service", user);
            ASSERT_TRUE(service->Held());
        }
        // Runs a command line as the user would paste it into a shell.
        const auto shell = [&](const std::string& line) {
            std::vector<std::string> command = {"/bin/sh", "-c", line};
            const std::string id = std::to_string(user);
            command.insert(command.begin(),
                           {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                            "/usr/bin/env", "-i", tavroctl.LibraryPath()});
            command.insert(command.begin() + 7, variables.begin(), variables.end());
            return tavro::testing::RunChildStreams(command);
        };

        const std::string now = home.State().string();
        const std::string from = Quoted(earlier.string());
        const std::string to = Quoted(now);
        const std::string makeParent =
            c.withState ? "" : "mkdir -p " + Quoted(home.State().parent_path().string()) + " && ";
        const std::string stop = c.running ? ", and a service still runs there (tavro_service): "
                                             "stop it first, with TAVRO_PLATFORM_DIR=" +
                                                 from + " TavroService -stop, then move it with "
                                           : ": stop the services that use it and move it with ";
        tavro::testing::ChildStreams run = RunAs(user, tavroctl, variables, get);
        EXPECT_EQ(run.err, "Platform state directory " + now +
                               " does not exist, but platform state is at " + earlier.string() +
                               ", where earlier builds kept it" + stop + makeParent + "mv " + from +
                               " " + to + ", or start anew with " + makeParent + "mkdir -m 0700 " +
                               to +
                               " (or set TAVRO_PLATFORM_DIR to choose a directory)\n"
                               "tavroctl: the platform state could not be opened\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_FALSE(fs::exists(home.State()));
        if (!c.withState) {
            EXPECT_FALSE(fs::exists(home.Dir() / ".local"));
        }

        if (c.running) {
            // The printed stop reaches the old state: tavroctl stands in
            // for TavroService.
            const std::string stopLine =
                Between(run.err, "stop it first, with ", " TavroService -stop");
            ASSERT_FALSE(stopLine.empty()) << run.err;
            const auto stopped = shell(stopLine + " " + Quoted(tavroctl.Program()) + getWords);
            EXPECT_EQ(stopped.out, "kept\n");
            EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
            service->Stop();
        }
        if (c.startAnew) {
            const std::string anew = Between(run.err, "start anew with ", " (or set");
            const auto made = shell(anew);
            EXPECT_EQ(made.exitStatus, 0) << anew << "\n" << made.err;
            // A fresh state, beside which the earlier one is named.
            run = RunAs(user, tavroctl, variables, get);
            EXPECT_EQ(run.err.rfind("Platform state at " + earlier.string() +
                                        ", where earlier builds kept it, is not used: ",
                                    0),
                      0u)
                << run.err;
            EXPECT_THAT(run.err, ::testing::EndsWith(
                                     "\ntavroctl: no key HKEY_LOCAL_MACHINE\\SOFTWARE\\Probe\n"));
            EXPECT_EQ(run.exitStatus, 1);
            struct stat info {};
            EXPECT_EQ(stat(home.State().c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0700u);
            fs::remove_all(home.State());
            continue;
        }
        const std::string move = Between(run.err, "move it with ", ", or start anew");
        const auto moved = shell(move);
        EXPECT_EQ(moved.exitStatus, 0) << move << "\n" << moved.err;
        run = RunAs(user, tavroctl, variables, get);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, "kept\n");
        EXPECT_EQ(run.exitStatus, 0);

        // An earlier build's command makes the old state again beside the
        // new one: named by every command, which goes on with the new one.
        ASSERT_EQ(RunAs(user, tavroctl, {toEarlier},
                        {"set", "HKLM\\SOFTWARE\\Probe", "Name", "REG_SZ", "old"})
                      .exitStatus,
                  0);
        run = RunAs(user, tavroctl, variables, get);
        EXPECT_EQ(run.err, "Platform state at " + earlier.string() +
                               ", where earlier builds kept it, is not used: the platform state "
                               "in use is at " +
                               now +
                               "; merge its registry into the one in use with "
                               "TAVRO_PLATFORM_DIR=" +
                               from +
                               " tavroctl export HKLM FILE, then tavroctl import FILE, or remove "
                               "it with rm -r " +
                               from + " (mv into the existing directory would put it inside)\n");
        EXPECT_EQ(run.out, "kept\n");
        EXPECT_EQ(run.exitStatus, 0);
        const auto removed = shell("rm -r " + Between(run.err, "remove it with rm -r ", " (mv"));
        EXPECT_EQ(removed.exitStatus, 0) << removed.err;
        EXPECT_FALSE(fs::exists(earlier));
        run = RunAs(user, tavroctl, variables, get);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, "kept\n");
        fs::remove_all(home.State());
    }
}

// Root's state where an earlier build kept it (the session's runtime
// directory /run/user/0, whether XDG_RUNTIME_DIR names it or not), with a
// service of that build still running there, laid out in a mount namespace
// of the child's own (/var/lib and /run are its own, empty): every command
// names the service and how to stop it, makes nothing, and fails; once the
// service has stopped, the printed move makes the state found again.
TEST(StateDir, RootsStateAtAnEarlierDefaultIsMovedAsTheLineSays) {
    if (geteuid() != 0) GTEST_SKIP() << "root's default state directory needs root";
    const std::string earlier = "/run/user/0/tavro-platform";
    const std::string now = "/var/lib/tavro-platform";
    const std::vector<std::string> get = {"get", "HKLM\\SOFTWARE\\Probe", "Name"};
    const std::string refusal =
        "Platform state directory " + now + " does not exist, but platform state is at " + earlier +
        ", where earlier builds kept it, and a service still runs there (tavro_service): stop it "
        "first, with TAVRO_PLATFORM_DIR=" +
        earlier + " TavroService -stop, then move it with mv " + earlier + " " + now +
        ", or start anew with mkdir -m 0700 " + now +
        " (or set TAVRO_PLATFORM_DIR to choose a directory)\n"
        "tavroctl: the platform state could not be opened\n";
    for (const char* runtime : {static_cast<const char*>(nullptr), "/run/user/0"}) {
        SCOPED_TRACE(runtime ? "XDG_RUNTIME_DIR set" : "XDG_RUNTIME_DIR unset");
        const int status = RunInChild(
            [&] {
                if (unshare(CLONE_NEWNS) != 0 ||
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                    return 3;
                for (const char* dir : {"/var/lib", "/run"})
                    if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) return 3;
                std::error_code failed;
                fs::create_directories("/run/user/0", failed);
                // Runs tavroctl in an environment of `variables` alone.
                const auto tavroctl = [](std::vector<std::string> variables,
                                         const std::vector<std::string>& args) {
                    variables.insert(variables.begin(), {"/usr/bin/env", "-i"});
                    variables.push_back(TAVROCTL);
                    variables.insert(variables.end(), args.begin(), args.end());
                    return tavro::testing::RunChildStreams(variables);
                };
                if (tavroctl({"TAVRO_PLATFORM_DIR=" + earlier},
                             {"set", "HKLM\\SOFTWARE\\Probe", "Name", "REG_SZ", "kept"})
                        .exitStatus != 0)
                    return 4;
                RunningService service(earlier, "tavro_service", 0);
                if (!service.Held()) return 4;
                std::vector<std::string> variables = {"HOME=/root"};
                if (runtime) variables.push_back(std::string("XDG_RUNTIME_DIR=") + runtime);
                const tavro::testing::ChildStreams refused = tavroctl(variables, get);
                if (refused.err != refusal || refused.exitStatus != 1 || !refused.out.empty()) {
                    std::fprintf(stderr, "refused with %d: %s", refused.exitStatus,
                                 refused.err.c_str());
                    return 5;
                }
                if (fs::exists(now)) return 6;
                service.Stop();
                const std::string move = Between(refused.err, "move it with ", ", or start anew");
                if (tavro::testing::RunChildStreams({"/bin/sh", "-c", move}).exitStatus != 0)
                    return 7;
                const tavro::testing::ChildStreams found = tavroctl(variables, get);
                if (found.out != "kept\n" || !found.err.empty()) {
                    std::fprintf(stderr, "found %s after the move: %s", found.out.c_str(),
                                 found.err.c_str());
                    return 8;
                }
                return 0;
            },
            tavro::testing::As::ThisUser, 60000);
        if (status == 3) GTEST_SKIP() << "no mount namespace of our own here";
        EXPECT_EQ(status, 0);
    }
}

// A user with no home directory to keep the state under (no HOME, or one
// that is no absolute path, and no account) is told so and how to choose a
// directory.
TEST(StateDir, UserWithoutAHomeIsToldToChooseADirectory) {
    if (!tavro::testing::CanActAsOtherUser()) GTEST_SKIP() << "acting as another user needs root";
    const uid_t user = UnlistedUser();
    const ProgramCopy tavroctl(TAVROCTL);
    ASSERT_FALSE(tavroctl.Program().empty());
    const std::vector<std::vector<std::string>> environments = {
        {}, {"HOME="}, {"HOME=relative/home", "XDG_STATE_HOME=relative/state"}};
    for (const auto& variables : environments) {
        SCOPED_TRACE(variables.empty() ? "no HOME" : variables.front());
        const tavro::testing::ChildStreams run =
            RunAs(user, tavroctl, variables, {"get", "HKLM\\SOFTWARE", "Probe"});
        EXPECT_EQ(run.err, "Platform state directory cannot be placed: user " +
                               std::to_string(user) +
                               " has no home directory (set TAVRO_PLATFORM_DIR to choose one)\n"
                               "tavroctl: the platform state could not be opened\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.exitStatus, 1);
    }
}

// A user whose entry in the user database is larger than a first buffer
// (a long comment field) still has a home, and its name its id: the
// look-up grows its buffer. The entry is planted over /etc/passwd in a
// mount namespace of the child's own.
TEST(StateDir, UserWithALargeDatabaseEntryHasItsHome) {
    if (!tavro::testing::CanActAsOtherUser()) GTEST_SKIP() << "acting as another user needs root";
    FreshState scratch;
    const uid_t user = UnlistedUser();
    const fs::path users = fs::path(scratch.Dir()) / "passwd";
    for (const size_t comment : {size_t{100}, size_t{20000}, size_t{300000}}) {
        SCOPED_TRACE(comment);
        std::ofstream(users) << "large:x:" << user << ":" << user << ":"
                             << std::string(comment, 'c') << ":/home/large:/bin/sh\n";
        const int status = RunInChild([&] {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(users.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
                return 3;
            for (const char* name : {platform::kStateDirVar, "XDG_STATE_HOME", "HOME"})
                unsetenv(name);
            if (setresuid(user, user, user) != 0) return 2;
            if (platform::UserId("large") != user) return 1;
            return platform::StateDirPath() == "/home/large/.local/state/tavro-platform" ? 0 : 1;
        });
        if (status == 3) GTEST_SKIP() << "no mount namespace of our own here";
        EXPECT_EQ(status, 0);
    }
}

// The state directory and its subdirectories are private, and the missing
// folders above it are made open to read only (0755), whatever the umask:
// a folder others may write to would let them move the state aside.
TEST(StateDir, NewDirectoryIsPrivateAndItsParentsOpenToReadWhateverTheUmask) {
    for (const mode_t mask : {0000, 0077}) {
        SCOPED_TRACE(mask);
        FreshState scratch;
        const fs::path top = fs::path(scratch.Dir()) / "new";
        const fs::path dir = top / "deeper" / "state";
        int status = RunInChild([&] {
            umask(mask);
            setenv(platform::kStateDirVar, dir.c_str(), 1);
            return platform::StateSubdir("objects").empty() ? 1 : 0;
        });
        ASSERT_EQ(status, 0);
        const std::pair<fs::path, mode_t> made[] = {
            {top, 0755}, {top / "deeper", 0755}, {dir, 0700}, {dir / "objects", 0700}};
        for (const auto& [path, mode] : made) {
            struct stat info {};
            ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
            EXPECT_EQ(info.st_mode & 0777, mode) << path;
        }
    }
}

// A directory the variable names that is not there (a mistyped name) is
// made, and the program that made it says so once on standard error: it
// holds none of the state the user may expect. A later run says nothing.
// The name is taken without a trailing slash (as a shell's completion
// writes it) or "." steps: the directory is made private and used.
TEST(StateDir, NewDirectoryTheVariableNamesIsSaidOnce) {
    for (const char* spelt : {"", "/", "//", "/.", "/./"}) {
        SCOPED_TRACE(std::string("state") + spelt);
        FreshState scratch;
        const fs::path dir = fs::path(scratch.Dir()) / "typo" / "state";
        const std::string variable =
            std::string(platform::kStateDirVar) + "=" + dir.string() + spelt;
        struct Case {
            std::vector<std::string> command;
            std::string out;
            std::string err;
        } const cases[] = {
            {{"set", "HKLM\\SOFTWARE\\Probe", "Name", "REG_SZ", "x"},
             "",
             "Platform state directory " + dir.string() +
                 " did not exist: a new, empty platform state was made there (TAVRO_PLATFORM_DIR "
                 "names it)\n"},
            {{"get", "HKLM\\SOFTWARE\\Probe", "Name"}, "x\n", ""},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.command.front());
            std::vector<std::string> command = {"/usr/bin/env", variable, TAVROCTL};
            command.insert(command.end(), c.command.begin(), c.command.end());
            const tavro::testing::ChildStreams run = tavro::testing::RunChildStreams(command);
            EXPECT_EQ(run.exitStatus, 0);
            EXPECT_EQ(run.out, c.out);
            EXPECT_EQ(run.err, c.err);
        }
        struct stat info {};
        ASSERT_EQ(stat(dir.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
}

// A test whose fresh state directory cannot be made fails, instead of running
// against the shared state directory the variable would fall back to.
TEST(StateDir, FreshStateThatCannotBeMadeFailsAndLeavesTheVariable) {
    const std::string before = std::getenv(platform::kStateDirVar);
    const char* tmpdir = std::getenv("TMPDIR");
    const std::optional<std::string> previousTmp =
        tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
    setenv("TMPDIR", "/proc", 1);  // a directory where nothing can be made, even by root
    EXPECT_THROW(FreshState never, std::runtime_error);
    if (previousTmp) {
        setenv("TMPDIR", previousTmp->c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    EXPECT_EQ(std::getenv(platform::kStateDirVar), before);
}

// The variable first; else a place that lasts whatever the session: root's
// under /var/lib, another user's under XDG_STATE_HOME, else under the home
// directory, taken from the user database when HOME is unset or no absolute
// path. The session's runtime directory is never used.
TEST(StateDir, LocationLastsWhateverTheSession) {
    const passwd* nobody = getpwnam("nobody");
    const uid_t listed = nobody ? nobody->pw_uid : 0;
    const std::string listedHome = nobody ? nobody->pw_dir : "";
    const uid_t unlisted = UnlistedUser();
    struct Case {
        uid_t uid;
        const char* variable;
        const char* stateHome;
        const char* home;
        std::string expected;
    };
    const char* kRuntime = "/run/user/7";  // set in every case
    const Case cases[] = {
        {0, "/srv/state", "/srv/xdg", "/root", "/srv/state"},
        {listed, "/srv/state", nullptr, nullptr, "/srv/state"},
        {0, nullptr, "/srv/xdg", "/root", "/var/lib/tavro-platform"},
        {0, "", nullptr, nullptr, "/var/lib/tavro-platform"},
        {0, "/srv/state/", nullptr, nullptr, "/srv/state"},
        {listed, "/srv//state//", nullptr, nullptr, "/srv/state"},
        {0, "/srv/./state/.", nullptr, nullptr, "/srv/state"},
        {0, "/srv/../state/", nullptr, nullptr, "/srv/../state"},
        {0, "/", nullptr, nullptr, "/"},
        {0, "relative/state/", nullptr, nullptr, "relative/state"},
        {listed, nullptr, "/srv/xdg", "/home/u", "/srv/xdg/tavro-platform"},
        {listed, "", "", "/home/u/", "/home/u/.local/state/tavro-platform"},
        {listed, nullptr, "relative", "/home/u", "/home/u/.local/state/tavro-platform"},
        {listed, nullptr, nullptr, nullptr, listedHome + "/.local/state/tavro-platform"},
        {listed, nullptr, nullptr, "relative", listedHome + "/.local/state/tavro-platform"},
        {unlisted, nullptr, nullptr, "/home/u", "/home/u/.local/state/tavro-platform"},
        {unlisted, nullptr, nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        if (c.uid != geteuid() && !tavro::testing::CanActAsOtherUser()) continue;
        if (c.uid == listed && !nobody) continue;
        int status = RunInChild([&] {
            const auto set = [](const char* name, const char* value) {
                value ? setenv(name, value, 1) : unsetenv(name);
            };
            set(platform::kStateDirVar, c.variable);
            set("XDG_STATE_HOME", c.stateHome);
            set("HOME", c.home);
            set("XDG_RUNTIME_DIR", kRuntime);
            if (c.uid != geteuid() && setresuid(c.uid, c.uid, c.uid) != 0) return 2;
            return platform::StateDirPath() == c.expected ? 0 : 1;
        });
        EXPECT_EQ(status, 0) << c.uid << " " << c.expected;
    }
}

}  // namespace
