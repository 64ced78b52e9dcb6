// The TavroService program on a tree of its own: install, remove, the
// console run, a start through the service manager and its stop, with a
// director that talks the socket link.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Hostsys/Env.h"
#include "platform/PlatformState.h"
#include "platform/Program.h"
#include "platform/RegKey.h"
#include "platform/base/Host.h"
#include "platform/winevt.h"
#include "platform/winsvc.h"
#include "testing/support/ChildLimits.h"
#include "testing/support/ChildProcesses.h"
#include "testing/support/InstallTree.h"
#include "testing/support/JavaVm.h"
#include "testing/support/KernelTestSupport.h"
#include "testing/support/ShellDirector.h"
#include "testing/support/SmallDisk.h"
#include "testing/support/Sockets.h"
#include "testing/support/TempDir.h"

namespace {

using tavro::testing::ChildGuard;
using tavro::testing::ChildResult;
using tavro::testing::ReadFile;
using tavro::testing::WaitFor;
using tavro::testing::WriteFile;
using tavro::testing::WriteShellDirector;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\Tavro_Service";
// The seconds a director that ends by itself lives after it reports its
// pid: long enough for the service to take the pid from a process that
// still holds the link, on a busy machine.
constexpr const char* kBriefDirectorSeconds = "3";

// A listening socket of the test on 127.0.0.1:`port`; -1 when the port is
// taken. It accepts through its backlog and never answers by itself.
int ListenOn(int port) { return tavro::testing::ListenLoopbackOn(port, 5, true); }

// A program on a loopback listener that answers as a director does: one
// byte back for each byte a caller sends. It keeps every byte it received.
class AnsweringListener {
public:
    explicit AnsweringListener(int listener) : listener_(listener) {
        if (listener_ < 0) return;
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = accept(listener_, nullptr, nullptr);
                if (fd < 0) return;  // the listener was shut down
                char byte = 0;
                if (recv(fd, &byte, 1, 0) == 1) {
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        received_ += byte;
                    }
                    send(fd, &byte, 1, MSG_NOSIGNAL);
                }
                close(fd);
            }
        });
    }
    ~AnsweringListener() {
        if (listener_ < 0) return;
        shutdown(listener_, SHUT_RDWR);  // ends the accept
        thread_.join();
        close(listener_);
    }
    AnsweringListener(const AnsweringListener&) = delete;
    AnsweringListener& operator=(const AnsweringListener&) = delete;

    bool Listening() const { return listener_ >= 0; }
    std::string Received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    const int listener_;
    std::mutex mutex_;
    std::string received_;  // guarded by mutex_
    std::thread thread_;
};

// A process of user `uid` that listens on 127.0.0.1:`port` and answers as
// a director does, for as long as the object lives. Needs root.
class OtherUsersListener {
public:
    OtherUsersListener(uid_t uid, int port) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // Only calls that are safe after a fork, down to the end.
            char ok = 0;
            int fd = -1;
            if (setgid(uid) == 0 && setuid(uid) == 0) fd = ListenOn(port);
            ok = fd >= 0 ? 1 : 0;
            [[maybe_unused]] ssize_t n = write(ready[1], &ok, 1);
            if (fd < 0) _exit(1);
            for (;;) {
                const int caller = accept(fd, nullptr, nullptr);
                if (caller < 0) continue;
                char byte = 0;
                if (recv(caller, &byte, 1, 0) == 1) send(caller, &byte, 1, MSG_NOSIGNAL);
                close(caller);
            }
        }
        close(ready[1]);
        char ok = 0;
        listening_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
    }
    ~OtherUsersListener() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        ChildGuard::WaitChild(pid_, tavro::testing::kWaitMs);
    }
    OtherUsersListener(const OtherUsersListener&) = delete;
    OtherUsersListener& operator=(const OtherUsersListener&) = delete;

    bool Listening() const { return listening_; }

private:
    pid_t pid_ = -1;
    bool listening_ = false;
};

// Whether process `pid` runs (and is not a zombie waiting to be reaped).
bool Running(pid_t pid) {
    std::string stat = tavro::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Whether process `pid` has ended within a generous bound. The service
// reaps the director it started (the director is its child once the
// script that started it has ended); a process that is the test's own is
// reaped here.
bool Ends(pid_t pid) {
    return WaitFor(
        [&] {
            ChildGuard::WaitChild(pid, 0);
            return !Running(pid);
        },
        20000);
}

// The process exit status of a service whose Win32 exit code is `code`.
int StatusOf(DWORD code) { return platform::ExitStatusFromWin32(code); }

// A tree <state>/tree/vantrix with the program in bin/ and the shell
// director that the tree's tavro.bat starts.
class TavroServiceTest : public ::testing::Test {
protected:
    // Each test starts without the service record, keys and tree of the
    // tests before it.
    tavro::testing::FreshState state_;

    void SetUp() override {
        LayOutTree(platform::StateDir() / "tree" / "vantrix");
        platform::RegKey control;
        ASSERT_EQ(control.Create("SYSTEM\\CurrentControlSet\\Control"), ERROR_SUCCESS);
    }
    // Lays out the tree `home` with the program and the shell director, and
    // makes it the test's tree.
    void LayOutTree(const fs::path& home) {
        home_ = home;
        using namespace tavro::testing;
        InstallTree(home_)
            .Directories(
                {kBinDir, kDataDir, kServiceLogDir, kConfigDir, kDirectorLogDir, kShareDir})
            .File("common/jars/director.jar")
            .Program("bin/TavroService", TAVRO_SERVICE);
        WriteShellDirector(home_);
    }
    void TearDown() override {
        if (service_) CloseServiceHandle(service_);
        if (manager_) CloseServiceHandle(manager_);
        std::string pid = ReadFile(home_ / "bin/director.pid");
        if (!pid.empty()) kill(static_cast<pid_t>(std::stoi(pid)), SIGKILL);
        unsetenv("EXIT_AFTER");
        unsetenv("EXIT_STATUS");
    }

    // The longest one run of the program may take before it is killed: a
    // bound against a hang, generous for a loaded machine.
    static constexpr int kRunMs = 180000;

    std::string Program() const { return (home_ / "bin/TavroService").string(); }
    ChildResult Run(std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), Program());
        return tavro::testing::RunChild(args, input, kRunMs);
    }
    // The program's run with its two output streams apart.
    // `prepare` runs in the child before the program starts.
    tavro::testing::ChildStreams RunSplit(std::vector<std::string> args,
                                          const std::string& input = {},
                                          const std::function<bool()>& prepare = nullptr) {
        args.insert(args.begin(), Program());
        return tavro::testing::RunChildStreams(args, input, kRunMs, prepare);
    }
    std::string ServiceLog() { return ReadFile(home_ / "specific/tavro/logs/tavroService.log"); }
    std::string Private(const char* name) {
        ::Env file((home_ / "specific/tavro/data/NTPriv.env").string());
        std::string record = file.ReadEnvVar(name);
        file.Close();
        return record;
    }
    void SetPrivate(const char* name, const char* value) {
        ::Env file((home_ / "specific/tavro/data/NTPriv.env").string());
        ASSERT_TRUE(file.OpenWrite());
        ASSERT_TRUE(file.AddEnvVar(name, value));
        file.Close();
    }
    // Starts the installed service as the service manager does; true once
    // it reports running, false as soon as it has stopped instead.
    bool StartThroughServiceManager() {
        OpenTheService();
        if (!service_ || !StartServiceA(service_, 0, nullptr)) return false;
        DWORD state = 0;
        WaitFor(
            [&] {
                state = State();
                return state == SERVICE_RUNNING || state == SERVICE_STOPPED;
            },
            kRunMs);
        return state == SERVICE_RUNNING;
    }
    // Opens the installed service as service_, for State().
    void OpenTheService() {
        if (service_) CloseServiceHandle(service_);
        if (manager_) CloseServiceHandle(manager_);
        manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        service_ = manager_ ? OpenServiceA(manager_, "Tavro_Service", SERVICE_ALL_ACCESS) : nullptr;
    }
    // A tree whose director ends at once: tavro.bat starts bin/director.sh,
    // which runs `body` (a shell script's lines).
    void WriteDirectorThatEnds(const std::string& body) {
        WriteFile(home_ / "bin/tavro.bat", "#!/bin/sh\n\"$(dirname \"$0\")/director.sh\" &\n");
        WriteFile(home_ / "bin/director.sh", "#!/bin/sh\n" + body);
        fs::permissions(home_ / "bin/tavro.bat", fs::perms::owner_all);
        fs::permissions(home_ / "bin/director.sh", fs::perms::owner_all);
    }
    // Waits for the service's process, which ends after its stopped report.
    static void ReapTheService() {
        for (pid_t child : ChildGuard::Children()) ChildGuard::WaitChild(child, 20000);
    }
    DWORD State() {
        SERVICE_STATUS status{};
        QueryServiceStatus(service_, &status);
        return status.dwCurrentState;
    }
    static std::vector<std::string> Events() {
        std::vector<std::string> events;
        std::ifstream in(platform::EventLogFile());
        const std::string prefix = "Tavro_Service\t";
        for (std::string line; std::getline(in, line);) {
            std::string fields = line.substr(line.find('\t') + 1);
            if (fields.rfind(prefix, 0) == 0) events.push_back(fields.substr(prefix.size()));
        }
        return events;
    }
    static bool KeyExists(const std::string& key) {
        platform::RegKey open;
        return open.Open(key) == ERROR_SUCCESS;
    }

    ChildGuard guard_;
    fs::path home_;
    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
};

TEST_F(TavroServiceTest, InstallStoresWhatTheUserGaveAndRemovalCleansUp) {
    ChildResult installed = Run({"-Port", "9300", "-FF", "50", "-i"});
    EXPECT_EQ(installed.exitStatus, 0) << installed.output;
    EXPECT_TRUE(KeyExists(kServiceKey));
    EXPECT_TRUE(KeyExists(std::string(kServiceKey) + "\\Parameters"));
    EXPECT_TRUE(
        KeyExists("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tavro_Service"));
    EXPECT_EQ(Private("VANTRIX_HOME"), "VANTRIX_HOME=" + home_.string());
    EXPECT_EQ(Private("-Port"), "-Port=9300");
    EXPECT_EQ(Private("-FF"), "-FF=50");
    EXPECT_EQ(Private("9300"), "");

    ChildResult removed = Run({"-u"});
    EXPECT_EQ(removed.exitStatus, 0) << removed.output;
    EXPECT_FALSE(KeyExists(kServiceKey));
    EXPECT_FALSE(fs::exists(home_ / "specific/tavro/data/NTPriv.env"));
}

TEST_F(TavroServiceTest, VersionAndHelpPrintToTheConsole) {
    ChildResult version = Run({"-VERSION"});
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_EQ(version.output.rfind("Revisions for TavroService\n", 0), 0u) << version.output;
    EXPECT_THAT(version.output,
                HasSubstr("$Source: /usr/local/cvsroot/tavro/WindowsService/basesocket.cpp,v $ "
                          "$Revision: 1.17 $ $Name:  $\n"));
    // Every class's strings take the one keyword form, each file in its place.
    for (const char* line :
         {"$Source: Hostsys/DSEnv.cpp,v $ $Revision: 1.12 $ $Name:  $\n"
          "$Source: Hostsys/DSEnv.h,v $ $Revision: 1.6 $ $Name:  $\n"
          "$Source: /usr/local/cvsroot/tavro/WindowsService/DSRegistry.cpp,v $ $Revision: 1.10 $ "
          "$Name:  $\n",
          "$Source: Hostsys/Env.cpp,v $ $Revision: 1.9 $ $Name:  $\n"
          "$Source: Hostsys/Env.h,v $ $Revision: 1.4 $ $Name:  $\n",
          "$Source: /usr/local/cvsroot/tavro/WindowsService/JavaCppVM.h,v $_ $Revision: 1.9 $ "
          "$Name:  $\n",
          "$Source: Hostsys/NTSystemError.cpp,v $ $Revision: 1.5 $ $Name:  $\n"
          "$Source: Hostsys/NTSystemError.h,v $ $Revision: 1.3 $ $Name:  $\n"
          "$Source: /usr/local/cvsroot/tavro/WindowsService/NTService.cpp,v $ $Revision: 1.40 $ "
          "$Name:  $\n"})
        EXPECT_THAT(version.output, HasSubstr(line));

    EXPECT_THAT(Run({"-?"}, "\n").output, HasSubstr("failed to find help file DSHelp.txt"));
    std::string help;
    for (int i = 1; i <= 25; ++i) help += "line " + std::to_string(i) + "\n";
    WriteFile(home_ / "common/share/DSHelp.txt", help);
    ChildResult paged = Run({"-?"}, "\n\n");
    EXPECT_EQ(paged.exitStatus, 0);
    EXPECT_THAT(paged.output, HasSubstr("line 20\nmore>>line 21\n"));
    EXPECT_THAT(paged.output, HasSubstr("line 25\n"));
}

// A console run ends with its director; a director that ends while no
// stop was asked is a failure of the run, which says how it ended.
TEST_F(TavroServiceTest, ConsoleRunStartsTheDirectorAndEndsWithIt) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    setenv("EXIT_AFTER", kBriefDirectorSeconds, 1);
    ChildResult run = Run({"-Interactive"});
    EXPECT_EQ(run.exitStatus, StatusOf(ERROR_SERVICE_SPECIFIC_ERROR)) << run.output;
    const int director = std::stoi(ReadFile(home_ / "bin/director.pid"));
    EXPECT_THAT(run.output, HasSubstr("TavroService: the director ended while no stop was asked: "
                                      "its process " +
                                      std::to_string(director) + " exited with status 0\n"));
    EXPECT_EQ(ReadFile(home_ / "bin/hello").rfind("Qim-", 0), 0u);
    std::string log = ServiceLog();
    EXPECT_THAT(log, HasSubstr("TavroService.Tavro Director is up \n"));
    EXPECT_THAT(log, HasSubstr("TavroService.Run. exiting \n"));
    EXPECT_THAT(log, HasSubstr("NTServApp exiting "));
    // A healthy start in a tree without the optional settings file and
    // runtime directory logs nothing that reads as an error (the director's
    // unasked end after it, above, is one).
    const std::string start = log.substr(0, log.find("TavroService.Tavro Director is up"));
    EXPECT_THAT(start, Not(HasSubstr("Error"))) << log;
    EXPECT_THAT(start, Not(HasSubstr("Fail"))) << log;
}

// An earlier wizard left the Vrn settings file, with the FTP password in
// it, readable by others: the service's start shuts it to all but its owner
// and says so in its log. A file without a password, or one shut already,
// is left as it is and not named.
TEST_F(TavroServiceTest, StartShutsTheWizardsPasswordFileToOthers) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    const fs::path qim = platform::StateDir() / "qim";
    const fs::path ini = qim / "common/vrn/vrn_config.INI";  // spelt so by the installer
    fs::create_directories(ini.parent_path());
    platform::RegKey key;
    ASSERT_EQ(key.Create("SOFTWARE\\ZM\\InstallState\\QIM"), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString("INSTALLPATH", qim.string() + "/"), ERROR_SUCCESS);
    const std::string said = "TavroService.Start: " + ini.string() +
                             " holds an FTP password: it is now shut to all but its owner\n";
    const struct {
        const char* name;
        const char* password;
        fs::perms before;
        fs::perms after;
        long named;  // how often the log has said so, this case included
    } cases[] = {
        {"a password, readable by all", "secret", static_cast<fs::perms>(0644),
         static_cast<fs::perms>(0600), 1},
        {"no password", "", static_cast<fs::perms>(0644), static_cast<fs::perms>(0644), 1},
        {"a password, shut already", "secret", static_cast<fs::perms>(0600),
         static_cast<fs::perms>(0600), 1},
        {"a password, readable by the group", "x", static_cast<fs::perms>(0640),
         static_cast<fs::perms>(0600), 2},
    };
    setenv("EXIT_AFTER", kBriefDirectorSeconds, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(ini, std::string("[Configuration]\nLocalFTPLogin=ftp\nLocalFTPPassword=") +
                           c.password + "\n");
        fs::permissions(ini, c.before);
        // The director ends by itself: a failure of the run, as such.
        const ChildResult run = Run({"-Interactive"});
        EXPECT_EQ(run.exitStatus, StatusOf(ERROR_SERVICE_SPECIFIC_ERROR)) << run.output;
        EXPECT_EQ(fs::status(ini).permissions(), c.after);
        const std::string log = ServiceLog();
        long named = 0;
        for (size_t at = 0; (at = log.find(said, at)) != std::string::npos; at += said.size())
            ++named;
        EXPECT_EQ(named, c.named) << log;
    }
}

// The command line that runs `command` in a network, mount and host-name
// space of its own: only its loopback, up, this host named `host`, and the
// hosts file `hosts` the only source of names.
std::vector<std::string> WithOwnHostsFile(const char* host, const fs::path& hosts,
                                          const fs::path& nsswitch,
                                          std::vector<std::string> command) {
    std::vector<std::string> line = {"/usr/bin/unshare",
                                     "-n",
                                     "-m",
                                     "-u",
                                     "--propagation",
                                     "private",
                                     "/bin/sh",
                                     "-c",
                                     "ip link set lo up && hostname \"$2\" && "
                                     "mount --bind \"$0\" /etc/hosts && "
                                     "mount --bind \"$1\" /etc/nsswitch.conf && "
                                     "shift 2 && exec \"$@\"",
                                     hosts.string(),
                                     nsswitch.string(),
                                     host};
    line.insert(line.end(), command.begin(), command.end());
    return line;
}

// The link listens on the address of the host's name as the director finds
// it (its IPv4 address when it has one, else its IPv6 one), and the
// director, connecting there over either family, is taken as the service's
// user. A name without an address names itself and the resolver's reason.
TEST_F(TavroServiceTest, LinkListensWhereTheHostsNameResolves) {
    const fs::path hosts = platform::StateDir() / "hosts";
    const fs::path nsswitch = platform::StateDir() / "nsswitch.conf";
    WriteFile(nsswitch, "hosts: files\n");
    WriteFile(hosts, "127.0.0.1 localhost\n");
    const auto probe = tavro::testing::RunChildStreams(
        WithOwnHostsFile("v6host", hosts, nsswitch, {"/bin/true"}), "", kRunMs);
    if (probe.exitStatus != 0)
        GTEST_SKIP() << "no name spaces of the test's own here: " << probe.err;
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    struct Case {
        const char* what;
        const char* hosts;
        bool starts;
    } cases[] = {
        {"a name with an IPv6 address only", "127.0.0.1 localhost\n::1 v6host\n", true},
        {"a name with an address of each family", "::1 v6host\n127.0.0.1 v6host\n", true},
        {"a name without an address", "127.0.0.1 localhost\n::1 localhost\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(hosts, c.hosts);
        fs::remove(home_ / "bin/hello");
        fs::remove(home_ / "specific/tavro/logs/tavroService.log");
        setenv("EXIT_AFTER", kBriefDirectorSeconds, 1);
        const auto run = tavro::testing::RunChildStreams(
            WithOwnHostsFile("v6host", hosts, nsswitch, {Program(), "-Interactive"}), "", kRunMs);
        ReapTheService();
        const std::string log = ServiceLog();
        if (!c.starts) {
            EXPECT_GT(run.exitStatus, 0);
            EXPECT_THAT(run.err, HasSubstr("TavroService: the director did not start: the link "
                                           "listener could not listen on port 9293: the host name "
                                           "v6host does not resolve: Name or service not known\n"))
                << run.err;
            EXPECT_FALSE(fs::exists(home_ / "bin/director.pid")) << "a director was started";
            continue;
        }
        EXPECT_EQ(ReadFile(home_ / "bin/hello").rfind("Qim-", 0), 0u) << run.err << log;
        EXPECT_THAT(log, HasSubstr("TavroService.Tavro Director is up \n")) << run.err;
        EXPECT_THAT(log, Not(HasSubstr("not a process of the service's user")));
        fs::remove(home_ / "bin/director.pid");
    }
}

// A console run whose output reader has gone runs and ends as any other:
// the writes that fail are its to handle, not the end of the program.
TEST_F(TavroServiceTest, ConsoleRunWithoutAReaderEndsNormally) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    setenv("EXIT_AFTER", kBriefDirectorSeconds, 1);
    const int status = tavro::testing::RunChildWithoutReader({Program(), "-Interactive"}, kRunMs);
    // The director's end is the run's failure, not a broken pipe's.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == StatusOf(ERROR_SERVICE_SPECIFIC_ERROR))
        << "wait status " << status;
    EXPECT_THAT(ServiceLog(), HasSubstr("TavroService.Run. exiting \n"));
}

// A director that ignores the stop is terminated at the end of the stop
// wait, -MSW times -WS seconds (here 2 times 2), which the log gives as it
// is. The stop keeps exit code 0; a warning event says that the director
// had to be killed, and event 108 comes with the stopped report, not
// while the service still stops.
TEST_F(TavroServiceTest, ServiceStopTerminatesADirectorThatIgnoresIt) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    SetPrivate("-WS", "2");
    SetPrivate("-MSW", "2");
    ASSERT_TRUE(StartThroughServiceManager());
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(home_ / "bin/hello").empty(); }, 30000));
    pid_t director = static_cast<pid_t>(std::stoi(ReadFile(home_ / "bin/director.pid")));
    EXPECT_EQ(kill(director, 0), 0);

    const auto began = std::chrono::steady_clock::now();
    tavro::testing::PipedChild stop({Program(), "-stop"});
    SERVICE_STATUS status{};
    ASSERT_TRUE(WaitFor(
        [&] {
            QueryServiceStatus(service_, &status);
            return status.dwCurrentState == SERVICE_STOP_PENDING && status.dwCheckPoint >= 2;
        },
        30000));
    // A round of the stop wait has passed, and the service still stops.
    const std::vector<std::string> stopping = Events();
    if (State() == SERVICE_STOP_PENDING) {
        EXPECT_THAT(stopping, Not(testing::Contains(HasSubstr("\t108\t"))));
    }
    const int stopped = stop.Wait(kRunMs);
    EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped;
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
    QueryServiceStatus(service_, &status);
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(status.dwWin32ExitCode, 0u);
    const std::vector<std::string> events = Events();
    EXPECT_THAT(events, testing::Contains("Information\t108\tThe service was stopped."));
    EXPECT_THAT(events, testing::Contains(
                            "Warning\t110\tThe director of the Tavro_Service service did not stop "
                            "when asked: it did not stop within 4 seconds, the stop wait (-MSW "
                            "times -WS seconds), and its process " +
                            std::to_string(director) + " was killed."));
    std::string log = ServiceLog();
    EXPECT_THAT(log, HasSubstr("TavroService. :4 seconds before shutdown treminates\n"));
    EXPECT_THAT(log,
                HasSubstr("Error - TavroService.Run: JVM did not shutdown with in 4 seconds\n"));
    EXPECT_THAT(log, HasSubstr("Error - TavroService.Run: now aborting\n"));
    EXPECT_TRUE(Ends(director));
}

// A director that ends while the service runs and no stop was asked (it is
// killed, or it exits by itself) is a failure of the service: recorded
// stopped with ERROR_SERVICE_SPECIFIC_ERROR and the director's exit code
// as its own, an error event and a log line that say how it ended, and no
// event 108. The service's process ends with that failure.
TEST_F(TavroServiceTest, DirectorThatEndsWhileTheServiceRunsIsItsFailure) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    SetPrivate("-WS", "1");
    SetPrivate("-MSW", "3");
    struct Case {
        const char* what;
        const char* exitStatus;  // EXIT_STATUS of a director that ends by itself
        const char* how;         // after "its process <pid>"
        DWORD code;
    } cases[] = {
        {"killed", nullptr, " was killed by signal 9 (SIGKILL)", 128 + 9},
        {"exits by itself", "3", " exited with status 3", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(home_ / "bin/hello");
        fs::remove(home_ / "bin/director.pid");
        if (c.exitStatus) {
            setenv("EXIT_STATUS", c.exitStatus, 1);
            setenv("EXIT_AFTER", kBriefDirectorSeconds, 1);
        }
        // One that ends by itself may have ended by the time the start is
        // seen running: its event says it ran (a failed start writes 111).
        StartThroughServiceManager();
        ASSERT_TRUE(WaitFor([&] { return !ReadFile(home_ / "bin/hello").empty(); }, 30000));
        const pid_t service =
            static_cast<pid_t>(std::stoi(ReadFile(home_ / "bin/hello").substr(4)));
        const pid_t director = static_cast<pid_t>(std::stoi(ReadFile(home_ / "bin/director.pid")));
        if (!c.exitStatus) {
            ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_RUNNING; }, 30000));
            kill(director, SIGKILL);
        }
        ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }, 30000));
        SERVICE_STATUS status{};
        QueryServiceStatus(service_, &status);
        EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
        EXPECT_EQ(status.dwServiceSpecificExitCode, c.code);
        const int ended = ChildGuard::WaitChild(service, 20000);
        EXPECT_TRUE(WIFEXITED(ended) &&
                    WEXITSTATUS(ended) == StatusOf(ERROR_SERVICE_SPECIFIC_ERROR))
            << ended;
        const std::string how = "its process " + std::to_string(director) + c.how;
        const std::vector<std::string> events = Events();
        EXPECT_THAT(events, testing::Contains("Error\t109\tThe director of the Tavro_Service "
                                              "service ended while no stop was asked: " +
                                              how + "."));
        EXPECT_THAT(events, Not(testing::Contains(HasSubstr("\t108\t"))));
        EXPECT_THAT(ServiceLog(), HasSubstr("Error - TavroService.Run: the director ended while no "
                                            "stop was asked: " +
                                            how + "\n"));
        // What the service wrote, which the service manager quotes as the
        // cause of its end, is that cause: no banner line.
        const std::string wrote = ReadFile(platform::ServiceOutputFile("Tavro_Service"));
        EXPECT_THAT(
            wrote,
            HasSubstr("TavroService: the director ended while no stop was asked: " + how + "\n"));
        EXPECT_THAT(wrote, Not(HasSubstr("logging started")));
        EXPECT_FALSE(Running(director));
        unsetenv("EXIT_STATUS");
        unsetenv("EXIT_AFTER");
    }
}

// The end of a login session sends the processes it started a termination
// request and a hang-up at once. Whichever comes first stops the service
// (or joins the stop under way), the other joins that stop: the service
// stops its director as at -stop, writes event 108 once and its process
// ends normally.
TEST_F(TavroServiceTest, TerminationAndHangUpAtOnceStopTheServiceOnce) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    // This director ignores the stop: each stop lasts its whole wait.
    SetPrivate("-WS", "1");
    SetPrivate("-MSW", "3");
    struct Case {
        const char* what;
        bool duringStop;
    } cases[] = {{"while the service runs", false}, {"during a stop", true}};
    long stops = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(home_ / "bin/hello");
        ASSERT_TRUE(StartThroughServiceManager());
        ASSERT_TRUE(WaitFor([&] { return !ReadFile(home_ / "bin/hello").empty(); }, 30000));
        const pid_t service =
            static_cast<pid_t>(std::stoi(ReadFile(home_ / "bin/hello").substr(4)));
        const pid_t director = static_cast<pid_t>(std::stoi(ReadFile(home_ / "bin/director.pid")));
        ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_RUNNING; }, 30000));
        std::unique_ptr<tavro::testing::PipedChild> stop;
        if (c.duringStop) {
            stop = std::make_unique<tavro::testing::PipedChild>(
                std::vector<std::string>{Program(), "-stop"});
            ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_STOP_PENDING; }, 30000));
        }
        ASSERT_EQ(kill(service, SIGTERM), 0);
        ASSERT_EQ(kill(service, SIGHUP), 0);
        const int ended = ChildGuard::WaitChild(service, kRunMs);
        EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
        SERVICE_STATUS status{};
        QueryServiceStatus(service_, &status);
        EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
        EXPECT_EQ(status.dwWin32ExitCode, 0u);
        const std::vector<std::string> events = Events();
        EXPECT_EQ(
            std::count(events.begin(), events.end(), "Information\t108\tThe service was stopped."),
            ++stops);
        EXPECT_THAT(ServiceLog(), HasSubstr(" joins the stop under way\n"));
        EXPECT_TRUE(Ends(director));
        if (stop) {
            const int stopped = stop->Wait(kRunMs);
            EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped;
        }
    }
}

// Every event the service writes carries its text: one written after the
// removal (no message file named), and one that the running service writes
// after another build of the program was installed over it (the message
// file is the path it runs from). A removal with nothing installed writes
// no event: nothing failed.
TEST_F(TavroServiceTest, EveryEventTheServiceWritesHasItsText) {
    EXPECT_GT(Run({"-u"}).exitStatus, 0);
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    SetPrivate("-WS", "1");
    SetPrivate("-MSW", "3");
    const auto started = RunSplit({"-start"});
    ASSERT_EQ(started.exitStatus, 0) << started.err;
    OpenTheService();
    // An installation over the running program: a new file at its path.
    fs::remove(Program());
    tavro::testing::InstallTree(home_).Program("bin/TavroService", TAVRO_SERVICE);
    EXPECT_EQ(Run({"-stop"}).exitStatus, 0);
    EXPECT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }, kRunMs));
    ReapTheService();
    ASSERT_EQ(Run({"-u"}).exitStatus, 0);

    // Each event as the table has it, the last ones of the run included.
    const std::string director = std::to_string(std::stoi(ReadFile(home_ / "bin/director.pid")));
    const std::map<std::string, std::string> texts = {
        {"100", "Information\t100\tThe Tavro_Service service was installed."},
        {"101", "Information\t101\tThe Tavro_Service service was removed."},
        {"102", "Error\t102\tThe Tavro_Service service could not be removed."},
        {"105", "Information\t105\tThe service was started."},
        {"106", "Error\t106\tThe service received an unsupported request."},
        {"108", "Information\t108\tThe service was stopped."},
        {"110",
         "Warning\t110\tThe director of the Tavro_Service service did not stop when asked: "
         "it did not stop within 3 seconds, the stop wait (-MSW times -WS seconds), and "
         "its process " +
             director + " was killed."},
    };
    const std::vector<std::string> events = Events();
    for (const std::string& event : events) {
        const size_t tab = event.find('\t');
        const std::string id = event.substr(tab + 1, event.find('\t', tab + 1) - tab - 1);
        ASSERT_EQ(texts.count(id), 1u) << event;
        EXPECT_EQ(event, texts.at(id));
    }
    for (const char* id : {"108", "110", "101"})
        EXPECT_THAT(events, testing::Contains(texts.at(id))) << id;
    EXPECT_THAT(events, Not(testing::Contains(texts.at("102"))));
    EXPECT_TRUE(Ends(std::stoi(director)));
}

TEST_F(TavroServiceTest, HugeTimingsAreClampedNotWrapped) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    // 1000 times -WS plus -FF is 5,000,000,005 ms: beyond 32 bits.
    SetPrivate("-WS", "5000000");
    SetPrivate("-FF", "5");
    ASSERT_TRUE(StartThroughServiceManager());
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(home_ / "bin/hello").empty(); }, 30000));
    pid_t service = static_cast<pid_t>(std::stoi(ReadFile(home_ / "bin/hello").substr(4)));
    // -stop waits for the stop as long as the service's stop wait.
    tavro::testing::PipedChild stop({Program(), "-stop"});
    SERVICE_STATUS status{};
    EXPECT_TRUE(WaitFor(
        [&] {
            QueryServiceStatus(service_, &status);
            return status.dwCurrentState == SERVICE_STOP_PENDING && status.dwCheckPoint > 0;
        },
        30000));
    EXPECT_EQ(status.dwWaitHint, 0xFFFFFFFEu);
    // Its stop wait would last for ever: the test ends the service, and
    // -stop ends once it sees the service stopped.
    kill(service, SIGKILL);
    EXPECT_NE(ChildGuard::WaitChild(service, 10000), -1);
    const int stopped = stop.Wait(30000);
    EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped;
}

TEST_F(TavroServiceTest, ControlsFromAShellReachTheRunningService) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    SetPrivate("-WS", "1");
    SetPrivate("-MSW", "3");
    ASSERT_TRUE(StartThroughServiceManager());
    EXPECT_EQ(Run({"-interrogate"}).exitStatus, 0);
    const std::string log = ServiceLog();
    EXPECT_EQ(Run({"-START"}).exitStatus, 0);  // already running: nothing is sent
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(ServiceLog(), log);
    EXPECT_EQ(Run({"-shutdown"}).exitStatus, 0);
    EXPECT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }, kRunMs));
    EXPECT_THAT(ServiceLog(), HasSubstr("Error - TavroService.Run: now aborting\n"));
}

// The service log is the running service's own: no command beside it
// writes a line there, whether it succeeds or fails; what it tells its
// user goes to its standard output and error. Each command runs beside the
// service the service manager started, then beside its log once it has
// stopped.
TEST_F(TavroServiceTest, CommandsBesideTheServiceLeaveItsLogAlone) {
    struct Case {
        std::vector<std::string> command;
        int status;
        std::string out;  // the whole output, or its start where it ends in "..."
        std::string err;  // the same for standard error
    };
    const std::string file = (home_ / "specific/tavro/data/NTPriv.env").string();
    const std::string mustBeStarted =
        "TavroService: this program must be started by the service manager (or run with "
        "-Interactive to run the service in this console)\n";
    const Case running[] = {
        {{"-interrogate"}, 0, "", ""},
        {{"-start"}, 0, "", ""},  // it runs already
        {{"-env", "-K", "v"}, 0, "", ""},
        {{"-env", "-d", "-Missing", "x"},
         1,
         "",
         "TavroService: -env: -Missing is not in the private environment file " + file + "\n"},
        {{"-i"},
         1,
         "",
         "TavroService: the install did not complete: The service is already installed.\n"
         "TavroService: the install switches were stored all the same in " +
             file + "\n"},
        {{"-i", "-Port", "0"},
         1,
         "",
         "TavroService: not installed: -Port 0 is not a port number (1 to 65535)\n"},
        {{}, 1, "", mustBeStarted},
        {{"-version"}, 0, "Revisions for TavroService\n...", ""},
        {{"-stpo"}, 2, "", "TavroService: unknown switch -stpo\nusage: TavroService ..."},
    };
    const Case stopped[] = {
        {{"-stop"}, 1, "", "TavroService: -stop failed: The service is not running.\n"},
        {{"-shutdown"}, 1, "", "TavroService: -shutdown failed: The service is not running.\n"},
        {{"-interrogate"}, 0, "", ""},
        {{"-u"}, 0, "", ""},
        {{"-u"},
         1,
         "",
         "TavroService: the service is not installed: there was nothing to remove\n"},
        {{"-start"}, 1, "", "TavroService: -start failed: The service is not installed.\n"},
        {{}, 1, "", mustBeStarted},
    };
    const auto expect = [](const std::string& text, const std::string& expected) {
        const size_t size = expected.size();
        if (size >= 3 && expected.compare(size - 3, 3, "...") == 0)
            EXPECT_EQ(text.substr(0, size - 3), expected.substr(0, size - 3)) << text;
        else
            EXPECT_EQ(text, expected);
    };
    const auto runEach = [&](const auto& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.command.empty() ? std::string("(none)") : c.command.front());
            const std::string before = ServiceLog();
            ASSERT_FALSE(before.empty());
            const auto run = RunSplit(c.command);
            EXPECT_EQ(run.exitStatus, c.status);
            expect(run.out, c.out);
            expect(run.err, c.err);
            EXPECT_EQ(ServiceLog(), before);
        }
    };
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    ASSERT_TRUE(StartThroughServiceManager());
    ASSERT_TRUE(
        WaitFor([&] { return ServiceLog().find("Director is up") != std::string::npos; }, kRunMs));
    runEach(running);
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
    // This director ignores a stop until the stop wait ends: it is ended
    // here, and the service with it.
    kill(static_cast<pid_t>(std::stoi(ReadFile(home_ / "bin/director.pid"))), SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }, kRunMs));
    ReapTheService();
    runEach(stopped);
}

// A console event stops the console run as -stop stops the service: the
// stop is logged, its event written and the director ended (this one
// ignores the stop byte and is terminated at the end of the stop wait);
// the program then ends normally.
TEST_F(TavroServiceTest, ConsoleEventsStopTheConsoleRunAndItsDirector) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    // The director has as long as the stop wait to report its pid, which a
    // shell director on a busy machine may take seconds to do; each stop
    // then takes that long too.
    SetPrivate("-WS", "1");
    SetPrivate("-MSW", "15");
    struct Case {
        int signal;
        const char* name;
    } cases[] = {{SIGINT, "an interrupt (SIGINT)"},
                 {SIGHUP, "a hang-up (SIGHUP)"},
                 {SIGTERM, "a termination request (SIGTERM)"}};
    size_t stops = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(home_ / "bin/hello");
        tavro::testing::PipedChild console({Program(), "-Interactive"});
        ASSERT_TRUE(WaitFor([&] { return !ReadFile(home_ / "bin/hello").empty(); }, 30000));
        ASSERT_TRUE(WaitFor(
            [&] { return ServiceLog().find("Director is up") != std::string::npos; }, kRunMs));
        pid_t director = static_cast<pid_t>(std::stoi(ReadFile(home_ / "bin/director.pid")));
        ASSERT_EQ(kill(console.Pid(), c.signal), 0);
        int status = console.Wait(kRunMs);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::string log = ServiceLog();
        EXPECT_THAT(log, HasSubstr("TavroService.Console: " + std::string(c.name) +
                                   " stops the service\n"));
        EXPECT_THAT(log, HasSubstr("Error - TavroService.Run: now aborting\n"));
        EXPECT_THAT(log, HasSubstr("TavroService.Run. exiting \n"));
        EXPECT_TRUE(Ends(director)) << "the director still runs";
        // Each console run writes its start and its stop, as a run the
        // service manager started does.
        std::vector<std::string> events = Events();
        ++stops;
        EXPECT_EQ(
            std::count(events.begin(), events.end(), "Information\t108\tThe service was stopped."),
            static_cast<long>(stops));
        EXPECT_EQ(std::count_if(events.begin(), events.end(),
                                [](const std::string& event) {
                                    return event.rfind("Information\t105\t", 0) == 0;
                                }),
                  static_cast<long>(stops));
    }
}

// While the service stops (here for as long as its stop wait, since this
// director ignores the stop), a second termination request ends the
// program at once, as the signal would.
TEST_F(TavroServiceTest, SecondTerminationRequestEndsTheStoppingProgramAtOnce) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    SetPrivate("-WS", "10");
    SetPrivate("-MSW", "6");
    tavro::testing::PipedChild console({Program(), "-Interactive"});
    ASSERT_TRUE(WaitFor([&] { return ServiceLog().find("Director is up") != std::string::npos; }));
    ASSERT_EQ(kill(console.Pid(), SIGTERM), 0);
    ASSERT_TRUE(WaitFor([&] {
        return ServiceLog().find("seconds before shutdown treminates") != std::string::npos;
    }));
    ASSERT_EQ(kill(console.Pid(), SIGTERM), 0);
    const int status = console.Wait(20000);  // the stop wait is 60 s
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST_F(TavroServiceTest, SecondInstanceWaitsForTheFirst) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    setenv("EXIT_AFTER", "3", 1);
    ChildResult first;
    std::thread console([&] { first = Run({"-Interactive"}); });
    bool started = WaitFor([&] { return !ReadFile(home_ / "bin/hello").empty(); }, 30000);
    ChildResult second = started ? Run({"-env", "-K", "v"}) : ChildResult{};
    console.join();  // bounded: the director ends by itself, Run() has a time limit
    ASSERT_TRUE(started);
    EXPECT_EQ(first.exitStatus, StatusOf(ERROR_SERVICE_SPECIFIC_ERROR)) << first.output;
    EXPECT_EQ(second.exitStatus, 0);
    // The wait comes before the service log is opened: its lines go to the console.
    EXPECT_THAT(second.output, HasSubstr("TavroService is already running try again later"));
    EXPECT_EQ(Private("-K"), "-K=v");
}

// Beside a run that holds the single instance, what changes nothing (the
// revisions, the help, the usage of a switch the program does not know)
// answers at once; any other command says once what it waits for (which process,
// and how to end it), waits quietly, and goes on once that run has ended.
TEST_F(TavroServiceTest, CommandsBesideARunningInstance) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    // The director has as long as the stop wait to report its pid, which a
    // shell director on a busy machine may take seconds to do.
    SetPrivate("-WS", "1");
    SetPrivate("-MSW", "15");
    WriteFile(home_ / "common/share/DSHelp.txt", "help\n");
    tavro::testing::PipedChild console({Program(), "-Interactive"});
    ASSERT_TRUE(
        WaitFor([&] { return ServiceLog().find("Director is up") != std::string::npos; }, kRunMs));
    const pid_t holder = console.Pid();

    struct Case {
        std::vector<std::string> args;
        std::string out;  // the beginning of its output
        std::string err;  // the beginning of its standard error
        bool failed;      // it exits non-zero
    } const atOnce[] = {
        {{"-version"}, "Revisions for TavroService\n", "", false},
        {{"-?"}, "help\n", "", false},
        {{"--help"}, "usage: TavroService ", "", false},
        {{"-stpo"}, "", "TavroService: unknown switch -stpo\nusage: TavroService ", true},
    };
    for (const Case& c : atOnce) {
        SCOPED_TRACE(c.args.front());
        const auto run = RunSplit(c.args, "\n");
        EXPECT_EQ(run.exitStatus > 0, c.failed) << run.exitStatus << " " << run.err;
        EXPECT_GE(run.exitStatus, 0) << "killed at its time limit";
        EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << run.out;
        EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
        EXPECT_THAT(run.err, Not(HasSubstr("already running")));
    }
    EXPECT_TRUE(Running(holder)) << "the commands waited for the run to end";

    tavro::testing::PipedChild waiting({Program(), "-interrogate"},
                                       [] { return dup2(STDOUT_FILENO, STDERR_FILENO) >= 0; });
    const std::string id = std::to_string(holder);
    EXPECT_EQ(waiting.ReadLine(),
              "TavroService is already running try again later: process " + id + " (" + Program() +
                  " -Interactive) holds the single-instance lock; waiting until it ends (kill " +
                  id + " ends it, stopping its director as -stop does)");
    // Once, not each second.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_EQ(kill(holder, SIGINT), 0);
    int status = console.Wait(kRunMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    status = waiting.Wait(kRunMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (std::string line = waiting.ReadLine(1000); !line.empty(); line = waiting.ReadLine(1000))
        EXPECT_THAT(line, Not(HasSubstr("already running")));
}

TEST_F(TavroServiceTest, ProgramAnsweringOnTheDirectorPortRefusesTheStart) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    AnsweringListener director(ListenOn(9292));
    ASSERT_TRUE(director.Listening());
    ChildResult run = Run({"-Interactive"});
    EXPECT_GT(run.exitStatus, 0);
    EXPECT_THAT(run.output,
                HasSubstr("TavroService: a director already answers on port 9292: not starting\n"));
    EXPECT_THAT(ServiceLog(),
                HasSubstr("Error - TavroService.Run: tavro is running in a developer environment "
                          "TavroSerivce \n TavroSerivce will not be starting \n"));
    EXPECT_FALSE(fs::exists(home_ / "bin/hello"));
}

TEST_F(TavroServiceTest, SilentProgramOnTheDirectorPortHoldsNeitherStartNorStop) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    int silent = ListenOn(9292);
    ASSERT_GE(silent, 0);
    setenv("EXIT_AFTER", kBriefDirectorSeconds, 1);
    ChildResult run = Run({"-Interactive"});
    close(silent);
    EXPECT_EQ(run.exitStatus, StatusOf(ERROR_SERVICE_SPECIFIC_ERROR)) << run.output;
    std::string log = ServiceLog();
    EXPECT_THAT(log, HasSubstr("TavroCom.Probe no answer on port 9292 within 3000 ms: taken as "
                               "no director\n"));
    EXPECT_THAT(log, HasSubstr("TavroService.Tavro Director is up \n"));
    EXPECT_THAT(log, HasSubstr("TavroService.Run. exiting \n"));
    // The watch thread's last stop may come after the log has closed.
    EXPECT_THAT(log + run.output,
                HasSubstr("TavroCom.SendStop stop not delivered to port 9292 within 3000 ms\n"));
}

TEST_F(TavroServiceTest, PeerNamingAForeignPidCannotHaveItKilled) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    SetPrivate("-WS", "1");
    SetPrivate("-MSW", "3");
    // The batch starts an unrelated process, then a peer that takes the
    // link hello and names that process as the director.
    WriteFile(home_ / "bin/tavro.bat",
              "#!/bin/bash\n"
              "cd \"$(dirname \"$0\")\"\n"
              "sleep 60 </dev/null >/dev/null 2>&1 &\n"
              "echo $! > sleeper.pid\n"
              "( exec 3<>/dev/tcp/$(hostname)/9293 || exit 1\n"
              "  IFS= read -r -t 5 -n 4 hello <&3\n"
              "  printf '%s' \"$hello\" > hello\n"
              "  printf '%s' \"$(cat sleeper.pid)\" >&3\n"
              "  sleep 20 ) </dev/null >/dev/null 2>&1 &\n");
    fs::permissions(home_ / "bin/tavro.bat", fs::perms::owner_all);
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    service_ = OpenServiceA(manager_, "Tavro_Service", SERVICE_ALL_ACCESS);
    ASSERT_TRUE(StartServiceA(service_, 0, nullptr));
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(home_ / "bin/hello").empty(); }, 30000));
    pid_t sleeper = static_cast<pid_t>(std::stoi(ReadFile(home_ / "bin/sleeper.pid")));

    Run({"-stop"});  // refused when the start has already failed
    EXPECT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }, kRunMs));
    EXPECT_TRUE(Running(sleeper));
    EXPECT_THAT(ServiceLog(),
                HasSubstr("TavroCom.ClientStart ignored pid " + std::to_string(sleeper) +
                          ": that process does not hold the link's connection\n"));
    kill(sleeper, SIGKILL);
}

// A director that ends in its first moments closes its link: the start
// ends then (event 104, stopped), not at the end of its 60 s bound.
TEST_F(TavroServiceTest, DirectorThatEndsBeforeItsPidIsTakenEndsTheStart) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    struct Case {
        const char* what;
        const char* answer;  // what the director sends before it ends
    } cases[] = {
        {"ends after the hello", ""},
        {"names a process that has ended, then ends", "sleep 0 & wait $!; printf '%d' $! >&3\n"}};
    size_t failedStarts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(home_ / "bin/hello");
        WriteFile(home_ / "bin/tavro.bat",
                  std::string("#!/bin/bash\n"
                              "cd \"$(dirname \"$0\")\"\n"
                              "( exec 3<>/dev/tcp/$(hostname)/9293 || exit 1\n"
                              "  IFS= read -r -t 5 -n 4 hello <&3\n"
                              "  printf '%s' \"$hello\" > hello\n") +
                      c.answer + ") </dev/null >/dev/null 2>&1 &\n");
        fs::permissions(home_ / "bin/tavro.bat", fs::perms::owner_all);
        StartThroughServiceManager();  // running is reported before the director starts
        // Well before the 60 s bound, however busy the machine.
        EXPECT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }, 40000));
        EXPECT_FALSE(ReadFile(home_ / "bin/hello").empty());
        std::vector<std::string> events = Events();
        EXPECT_EQ(std::count(events.begin(), events.end(),
                             "Error\t104\tThe initialization process failed."),
                  static_cast<long>(++failedStarts));
        EXPECT_THAT(ServiceLog(), HasSubstr("Error - TavroService.Run: the director did not start: "
                                            "the director closed its link before it reported "
                                            "its process id\n"));
        // The service's process ends after its stopped report.
        for (pid_t child : ChildGuard::Children())
            EXPECT_NE(ChildGuard::WaitChild(child, 20000), -1);
    }
}

TEST_F(TavroServiceTest, FailingBatchStartIsAFailedStart) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    fs::remove(home_ / "bin/tavro.bat");
    const std::string why = "the director did not start: " + (home_ / "bin/tavro.bat").string() +
                            " cannot be run: No such file or directory\n";

    ChildResult run = Run({"-Interactive"});
    EXPECT_GT(run.exitStatus, 0);
    EXPECT_THAT(run.output, HasSubstr("TavroService: " + why));

    ASSERT_TRUE(StartThroughServiceManager() || State() == SERVICE_STOPPED);
    EXPECT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }, kRunMs));
    EXPECT_THAT(Events(), testing::Contains("Error\t104\tThe initialization process failed."));
    std::string log = ServiceLog();
    EXPECT_THAT(log, HasSubstr("Error - TavroService.Run: " + why));
    EXPECT_THAT(log, Not(HasSubstr("Tavro Director is up")));
}

// A start that cannot open the director's output files says which and
// why; a script that fails has its own complaint (in the director's error
// file) copied into the log, so that the log says why the start failed.
TEST_F(TavroServiceTest, FailedStartLogsWhatTheStartSaid) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    const fs::path logs = home_ / tavro::testing::kDirectorLogDir;
    fs::remove_all(logs);
    StartThroughServiceManager();
    EXPECT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }, kRunMs));
    ReapTheService();
    EXPECT_THAT(ServiceLog(), HasSubstr("Error - TavroService.Run: the director did not start: the "
                                        "director's output file " +
                                        (logs / "director_out.txt").string() +
                                        " cannot be opened: No such file or directory\n"));

    fs::create_directories(logs);
    WriteFile(home_ / "bin/tavro.bat", "#!/bin/sh\necho 'no java here' >&2\nexit 2\n");
    StartThroughServiceManager();
    EXPECT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }, kRunMs));
    ReapTheService();
    std::string log = ServiceLog();
    EXPECT_THAT(log, HasSubstr("Error - TavroService.Run: the director did not start: tavro.bat "
                               "start ended with status 2\n"));
    EXPECT_THAT(log, HasSubstr("Error TavroJVM.StartBatch tavro.bat start said: no java here\n"));
}

TEST_F(TavroServiceTest, TakenLinkPortIsReportedOnTheConsole) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    int taken = ListenOn(9293);
    ASSERT_GE(taken, 0);
    ChildResult run = Run({"-Interactive"});
    close(taken);
    EXPECT_GT(run.exitStatus, 0);
    EXPECT_THAT(run.output, HasSubstr("TavroService: the director did not start: the link "
                                      "listener could not listen on port 9293: process " +
                                      std::to_string(getpid()) + " (" +
                                      platform::ProcessName(getpid()).value_or("") +
                                      ") holds it: The socket address is already in use.\n"));
}

// With -Port, the start-up probe goes to that port: a director that already
// answers there is neither started a second time nor sent the stop byte.
TEST_F(TavroServiceTest, DirectorOnTheConfiguredPortIsNeitherStartedAgainNorStopped) {
    int port = 0;
    AnsweringListener director(tavro::testing::ListenLoopback(port));
    ASSERT_TRUE(director.Listening());
    ASSERT_EQ(Run({"-Port", std::to_string(port), "-i"}).exitStatus, 0);
    setenv("EXIT_AFTER", "2", 1);  // a second director, should one start, ends soon

    const auto run = RunSplit({"-Interactive"});
    EXPECT_GT(run.exitStatus, 0);
    EXPECT_THAT(run.err, HasSubstr("TavroService: a director already answers on port " +
                                   std::to_string(port) + ": not starting\n"));
    EXPECT_FALSE(StartThroughServiceManager());
    EXPECT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }, 30000));
    ReapTheService();
    EXPECT_FALSE(fs::exists(home_ / "bin/director.pid")) << "a second director was started";
    // One probe byte per start, and no stop byte.
    EXPECT_EQ(director.Received(), "\t\t");
    EXPECT_THAT(ServiceLog(), HasSubstr("Error - TavroService.Run: a director already answers on "
                                        "port " +
                                        std::to_string(port) + ": not starting\n"));
}

// A director that ends before it connects to the link (it cannot start, or
// is killed in its first moments) ends the start at once: event 104, and
// stopped well before the start's own bound (60 s here), with the cause in
// the log. Event 111 says why, with what the start wrote to the
// director's error file, for whoever reads the event log.
TEST_F(TavroServiceTest, DirectorThatEndsBeforeItConnectsEndsTheStartAtOnce) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    struct Case {
        const char* what;
        const char* director;
        const char* said;  // what event 111 adds to the cause
    } cases[] = {
        {"cannot start", "echo 'Error: Could not find or load main class x' >&2\nexit 1\n",
         "; director_err.txt: Error: Could not find or load main class x"},
        {"is killed", "kill -KILL $$\n", ""},
    };
    size_t failedStarts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteDirectorThatEnds(c.director);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(StartThroughServiceManager()) << "reported running";
        EXPECT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }, 30000));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        ReapTheService();
        std::vector<std::string> events = Events();
        EXPECT_EQ(std::count(events.begin(), events.end(),
                             "Error\t104\tThe initialization process failed."),
                  static_cast<long>(++failedStarts));
        EXPECT_THAT(ServiceLog(),
                    HasSubstr("Error - TavroService.Run: the director did not start: "
                              "the director ended before it connected to the link\n"));
        EXPECT_EQ(events.back(),
                  "Error\t111\tThe Tavro_Service service could not start its director: the "
                  "director ended before it connected to the link" +
                      std::string(c.said) + ".");
    }
}

// -start waits until the service runs or has stopped. A start that stops
// exits non-zero and says why: the service's last error line and the end
// of what the director's start wrote. One that runs exits 0 once the
// director is up.
TEST_F(TavroServiceTest, StartSwitchWaitsForTheStartAndSaysWhyItFailed) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    SetPrivate("-WS", "1");
    SetPrivate("-MSW", "3");
    const std::string noClass =
        "Error: Could not find or load main class com.pelmar.vantrix.tavro.core.TAVROController";
    WriteDirectorThatEnds("echo '" + noClass + "' >&2\nexit 1\n");
    const auto failed = RunSplit({"-start"});
    ReapTheService();
    EXPECT_GT(failed.exitStatus, 0);
    EXPECT_THAT(failed.err,
                HasSubstr("TavroService: -start failed: The service process ended unexpectedly.\n"
                          "TavroService: the service logged: Error - TavroService.Run: the "
                          "director did not start: the director ended before it connected to the "
                          "link\n"
                          "TavroService: director_err.txt: " +
                          noClass + "\n"))
        << failed.err;
    // The reason is in the service's output too, where the service manager
    // reads it for its events.
    EXPECT_THAT(failed.err, HasSubstr("TavroService: the service wrote: TavroService: the director "
                                      "did not start: the director ended before it connected to "
                                      "the link\n"));

    WriteShellDirector(home_);
    const auto started = RunSplit({"-start"});
    EXPECT_EQ(started.exitStatus, 0) << started.err;
    OpenTheService();
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_FALSE(ReadFile(home_ / "bin/hello").empty()) << "the director was not up";
    EXPECT_EQ(Run({"-stop"}).exitStatus, 0);
    EXPECT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }, 30000));
    ReapTheService();
}

// A tree under any path starts its director: the tree's path reaches
// tavro.bat as its own path byte for byte, nothing of it runs as a command,
// and the director's output files are 0640 at most under any umask.
TEST_F(TavroServiceTest, TreeUnderAnyPathStartsItsDirectorAndRunsNothingOfThePath) {
    const fs::path marker = platform::StateDir() / "X";
    for (const std::string& prefix : tavro::testing::HostileFolderNames(marker.string())) {
        SCOPED_TRACE(prefix);
        LayOutTree(platform::StateDir() / prefix / "vantrix");
        WriteFile(home_ / "bin/tavro.bat",
                  "#!/bin/sh\nprintf '%s' \"$0\" > \"$(dirname \"$0\")/self\"\n"
                  "\"$(dirname \"$0\")/director.sh\" </dev/null >/dev/null 2>&1 &\n");
        ASSERT_EQ(Run({"-i"}).exitStatus, 0);
        SetPrivate("-WS", "1");
        SetPrivate("-MSW", "3");
        const auto started = tavro::testing::RunChildStreams(
            {"/bin/sh", "-c", "umask 000 && exec \"$0\" \"$@\"", Program(), "-start"}, "", kRunMs);
        EXPECT_EQ(started.exitStatus, 0) << started.err;
        EXPECT_EQ(ReadFile(home_ / "bin/self"), (home_ / "bin/tavro.bat").string());
        EXPECT_FALSE(ReadFile(home_ / "bin/hello").empty()) << "the director was not up";
        for (const char* name : {"director_out.txt", "director_err.txt"}) {
            const fs::perms mode =
                fs::status(home_ / tavro::testing::kDirectorLogDir / name).permissions();
            EXPECT_EQ(
                mode & ~(fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read),
                fs::perms::none)
                << name;
        }
        EXPECT_EQ(Run({"-stop"}).exitStatus, 0);
        ReapTheService();
        EXPECT_EQ(Run({"-u"}).exitStatus, 0);
        EXPECT_FALSE(fs::exists(marker));
    }
}

// The command line that runs `command` with the folder `folder` read-only,
// in a mount name space of its own (the service it starts stays in it).
std::vector<std::string> WithReadOnly(const fs::path& folder, std::vector<std::string> command) {
    std::vector<std::string> line = {
        "/usr/bin/unshare",
        "-m",
        "--propagation",
        "private",
        "/bin/sh",
        "-c",
        "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" \"$0\" && exec \"$@\"",
        folder.string()};
    line.insert(line.end(), command.begin(), command.end());
    return line;
}

// A start on a read-only tree fails saying what failed and the system's
// reason, with what the service wrote before it ended (its log cannot be
// written there).
TEST_F(TavroServiceTest, StartOnAReadOnlyTreeSaysWhatFailedAndWhy) {
    const auto probe = tavro::testing::RunChildStreams(WithReadOnly(home_, {"/bin/true"}));
    if (probe.exitStatus != 0) GTEST_SKIP() << "no read-only bind mount here: " << probe.err;
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    SetPrivate("-WS", "1");
    SetPrivate("-MSW", "3");
    const auto start =
        tavro::testing::RunChildStreams(WithReadOnly(home_, {Program(), "-start"}), "", kRunMs);
    ReapTheService();
    EXPECT_GT(start.exitStatus, 0);
    EXPECT_THAT(start.err, HasSubstr("TavroService: -start failed: "));
    EXPECT_THAT(start.err, testing::ContainsRegex(
                               "TavroService: the service wrote: [^\n]*the director did not "
                               "start: the director's output file [^\n]*director_out.txt cannot "
                               "be opened: Read-only file system\n"))
        << start.err;
    EXPECT_FALSE(fs::exists(home_ / "bin/hello"));
}

// An install that fails once it has stored its switches says so: they stay
// for the next start of the service.
TEST_F(TavroServiceTest, FailedInstallSaysItHasStoredItsSwitches) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    const auto again = RunSplit({"-Port", "9300", "-i"});
    EXPECT_GT(again.exitStatus, 0);
    EXPECT_THAT(again.err, HasSubstr("TavroService: the install did not complete: The service is "
                                     "already installed.\n"
                                     "TavroService: the install switches were stored all the same "
                                     "in " +
                                     home_.string() + "/specific/tavro/data/NTPriv.env\n"));
    EXPECT_EQ(Private("-Port"), "-Port=9300");
}

// The director's ports are the system's: another user's program on either
// keeps the service from starting, and the message names the port and that
// another user holds it.
TEST_F(TavroServiceTest, PortHeldByAnotherUserIsNamed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    struct Case {
        int port;
        const char* why;
    } cases[] = {
        {9292,
         "another user (uid 65534) holds port 9292, where a program answers as a director: not "
         "starting\n"},
        {9293,
         "the director did not start: the link listener could not listen on port 9293: another "
         "user (uid 65534) holds it: The socket address is already in use.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        OtherUsersListener other(kNobody, c.port);
        ASSERT_TRUE(other.Listening());
        const auto run = RunSplit({"-Interactive"});
        EXPECT_GT(run.exitStatus, 0);
        EXPECT_THAT(run.err, HasSubstr(std::string("TavroService: ") + c.why)) << run.err;
        EXPECT_FALSE(fs::exists(home_ / "bin/director.pid")) << "a director was started";
    }
}

// The director serves the -Port port, and the service's link listens on
// 9293 whatever -Port says: every port but that one is taken, the highest
// included.
TEST_F(TavroServiceTest, InstallTakesEveryPortButTheLinkListeners) {
    struct Case {
        const char* port;
        std::string refusal;  // empty: installed
    };
    const Case cases[] = {
        {"1", ""},
        {"65535", ""},
        {"9293",
         "not installed: -Port 9293 is the port the service's link listens on for its director: "
         "the director needs another\n"},
        {"65536", "not installed: -Port 65536 is not a port number (1 to 65535)\n"},
        {"0", "not installed: -Port 0 is not a port number (1 to 65535)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        const auto run = RunSplit({"-i", "-Port", c.port});
        if (c.refusal.empty()) {
            EXPECT_EQ(run.exitStatus, 0) << run.err;
            EXPECT_EQ(Private("-Port"), std::string("-Port=") + c.port);
            EXPECT_EQ(Run({"-u"}).exitStatus, 0);
            continue;
        }
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.err.rfind("TavroService: " + c.refusal, 0), 0u) << run.err;
        EXPECT_FALSE(KeyExists(kServiceKey));
    }
}

TEST_F(TavroServiceTest, DeletingTheEmptyNameReturnsAtOnce) {
    SetPrivate("A", "1");
    ASSERT_EQ(Run({"-env", "-d", "A", "x"}).exitStatus, 0);  // leaves a blanked record
    ChildResult run = Run({"-env", "-d", "", "x"});
    EXPECT_GT(run.exitStatus, 0);  // -1 would be the time-out
    EXPECT_THAT(run.output, HasSubstr("TavroService: -env: "));
}

TEST_F(TavroServiceTest, FailedCommandsSayWhyAndExitNonZero) {
    struct Case {
        std::vector<std::string> args;
        std::string why;
    };
    const Case cases[] = {
        {{"-Port", "9300", "-Port", "9301", "-i"},
         "not installed: -Port is given more than once\n"},
        {{"-Port", "abc", "-i"}, "not installed: -Port abc is not a port number (1 to 65535)\n"},
        {{"-stop"}, "-stop failed: The service is not installed.\n"},
        {{"-START"}, "-start failed: The service is not installed.\n"},
        {{"-shutdown"}, "-shutdown failed: The service is not installed.\n"},
        {{"-u"}, "the service is not installed: there was nothing to remove\n"},
        {{"-env", "-d", "NOPE", "x"},
         "-env: NOPE is not in the private environment file " + home_.string() +
             "/specific/tavro/data/NTPriv.env\n"},
        {{"-env", "-a", "A", "x", "NOPE", "y"},
         "-env: NOPE is not in the private environment file " + home_.string() +
             "/specific/tavro/data/NTPriv.env\n"},
        {{"-env", "A"}, "-env needs a name and a value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        ChildResult run = Run(c.args);
        EXPECT_GT(run.exitStatus, 0);
        EXPECT_THAT(run.output, HasSubstr("TavroService: " + c.why));
        EXPECT_FALSE(KeyExists(kServiceKey));
    }
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    ChildResult again = Run({"-i"});
    EXPECT_GT(again.exitStatus, 0);
    EXPECT_THAT(again.output, HasSubstr("TavroService: the install did not complete: The service "
                                        "is already installed.\n"));
}

// Each command line as a process on a tree whose service is installed or
// not: its status, its standard error, and what it leaves: whether the
// service is installed, and the bytes of the private environment file and
// of the logon-right record. A refused or failed command changes neither.
// An -i or -u after an action is that action's argument, never an install
// or a removal; before it, an -i still installs.
TEST_F(TavroServiceTest, CommandLinesDoWhatTheySayAndARefusalChangesNothing) {
    const fs::path privateFile = home_ / "specific/tavro/data/NTPriv.env";
    const fs::path rightFile = home_ / "specific/tavro/data/NTRight";
    struct Case {
        std::vector<std::string> args;
        bool installed;        // the service is installed before
        bool succeeds;         // status 0, else non-zero
        std::string err;       // the start of a line of its standard error; empty for none
        bool installedAfter;   // the service is installed afterwards
        std::string recorded;  // a record the private file holds afterwards; empty: unchanged
    };
    const std::string notPort = "is not a port number";
    const Case cases[] = {
        {{"-env", "-JavaBatch", "-u"}, true, true, "", true, "-JavaBatch=-u"},
        {{"-env", "-K", "v", "-i"}, false, true, "", false, "-K=v"},
        {{"-stop", "-u"}, true, false, "-stop failed: The service is not running.", true, ""},
        {{"-shutdown", "-u"},
         true,
         false,
         "-shutdown failed: The service is not running.",
         true,
         ""},
        {{"-interrogate", "-u"}, true, true, "", true, ""},
        {{"-version", "-u"}, true, true, "", true, ""},
        {{"--help", "-u"}, true, true, "", true, ""},
        {{"-Port", "9400", "-i"}, false, true, "", true, "-Port=9400"},
        {{"-i", "-Port"}, false, false, "not installed: -Port needs a value", false, ""},
        {{"-i", "-a"}, false, false, "not installed: -a needs a value", false, ""},
        {{"-i", "-Verbose", "-Port", "9400"},
         false,
         false,
         "not installed: -Verbose needs a value",
         false,
         ""},
        {{"-i", "-FF", "abc"},
         false,
         false,
         "not installed: -FF abc is not a whole number from 0 to 4294967295",
         false,
         ""},
        {{"-i", "-a", "nosuchuser"},
         false,
         false,
         "not installed: the account nosuchuser does not exist",
         false,
         ""},
        {{"-env", "-Port", "abc"}, true, false, "-env: -Port abc " + notPort, true, ""},
        {{"-env", "-MSW", "abc"},
         true,
         false,
         "-env: -MSW abc is not a whole number from 0 to 4294967295",
         true,
         ""},
        {{"-env", "-WS", "99999999999"},
         true,
         false,
         "-env: -WS 99999999999 is not a whole number from 0 to 4294967295",
         true,
         ""},
        {{"-env", "-a", "-WS", "x"},
         true,
         false,
         "-env: -WS 1x is not a whole number from 0 to 4294967295",
         true,
         ""},
        {{"-env", "-WS", "5", "-Port"}, true, false, "-env: -Port needs a value", true, ""},
        {{"-env", "-PingWaitMs", "-1"},
         true,
         false,
         "-env: -PingWaitMs -1 is not a whole number from 0 to 4294967295",
         true,
         ""},
        {{"-env", "-a", "-WS", "0"}, true, true, "", true, "-WS=10"},
        {{"-u"},
         false,
         false,
         "the service is not installed: there was nothing to remove",
         false,
         ""},
        {{"-u"}, true, true, "", false, "(removed)"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& arg : c.args) line += " " + arg;
        SCOPED_TRACE(line + (c.installed ? " (installed)" : ""));
        if (KeyExists(kServiceKey)) {
            EXPECT_EQ(Run({"-u"}).exitStatus, 0);
        }
        if (c.installed) {
            EXPECT_EQ(Run({"-i"}).exitStatus, 0);
        }
        SetPrivate("-WS", "1");
        WriteFile(rightFile, "kept\n");
        const std::string before = ReadFile(privateFile);

        const auto run = RunSplit(c.args, "");
        EXPECT_EQ(run.exitStatus == 0, c.succeeds) << run.exitStatus << " " << run.err;
        EXPECT_GE(run.exitStatus, 0) << "killed at its time limit";
        if (!c.err.empty()) {
            EXPECT_THAT(run.err, HasSubstr("TavroService: " + c.err));
        }
        EXPECT_THAT(run.out, Not(HasSubstr("password")));
        EXPECT_EQ(KeyExists(kServiceKey), c.installedAfter);
        if (c.recorded == "(removed)") {
            EXPECT_FALSE(fs::exists(privateFile));
            EXPECT_FALSE(fs::exists(rightFile));
        } else if (c.recorded.empty()) {
            EXPECT_EQ(ReadFile(privateFile), before);
            EXPECT_EQ(ReadFile(rightFile), "kept\n");
        } else {
            const std::string name = c.recorded.substr(0, c.recorded.find('='));
            EXPECT_EQ(Private(name.c_str()), c.recorded);
        }
    }
}

// -stop waits until the service has stopped, within the stop wait (-MSW
// times -WS seconds, as the tree sets them when -stop runs) and a grace of
// 10 s; when the stop outlasts that, it says so and fails. A -start that
// then finds the service stopping waits for the stop to end and starts it.
TEST_F(TavroServiceTest, StopThatOutlastsItsWaitSaysSoAndAStartWaitsForIt) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    // The service's stop takes 14 s: this director ignores the stop.
    SetPrivate("-WS", "1");
    SetPrivate("-MSW", "15");
    ASSERT_TRUE(StartThroughServiceManager());
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(home_ / "bin/hello").empty(); }, 30000));
    const pid_t first = static_cast<pid_t>(std::stoi(ReadFile(home_ / "bin/hello").substr(4)));

    // -stop waits 1 s and the grace.
    SetPrivate("-MSW", "1");
    const auto started = std::chrono::steady_clock::now();
    const auto stop = RunSplit({"-stop"});
    EXPECT_EQ(stop.exitStatus, 1) << stop.err;
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(11));
    EXPECT_THAT(stop.err, HasSubstr("TavroService: -stop failed: the service has not stopped "
                                    "within 11 seconds, its stop wait (-MSW times -WS seconds) "
                                    "and 10 more; it is still stopping\n"));
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_STOP_PENDING));

    fs::remove(home_ / "bin/hello");
    const auto start = RunSplit({"-start"});
    EXPECT_EQ(start.exitStatus, 0) << start.err;
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_NE(ChildGuard::WaitChild(first, 20000), -1) << "the first service still runs";
    EXPECT_FALSE(ReadFile(home_ / "bin/hello").empty()) << "no new director";
    EXPECT_THAT(ServiceLog(), HasSubstr("Error - TavroService.Run: now aborting\n"));

    const auto stopped = RunSplit({"-stop"});
    EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));
    ReapTheService();
}

// A run that waits for the single-instance lock says what ending its
// holder does: a console run and the service stop their director as -stop
// does, a waiting -start ends only itself.
TEST_F(TavroServiceTest, WaitingRunSaysWhatEndingTheHolderDoes) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    // A start waits 10 s for the director's pid, a stop as long for its end.
    SetPrivate("-WS", "1");
    SetPrivate("-MSW", "10");
    struct Case {
        const char* holder;
        // Starts the holder; its pid, or -1.
        std::function<pid_t()> begin;
        std::string ending;
        bool sessionOfTheService;  // the waiting run is in the service's session
    };
    std::unique_ptr<tavro::testing::PipedChild> holder;
    auto piped = [&](const char* action) {
        holder = std::make_unique<tavro::testing::PipedChild>(
            std::vector<std::string>{Program(), action});
        return holder->Pid();
    };
    const Case cases[] = {
        {"-Interactive",
         [&] {
             const pid_t pid = piped("-Interactive");
             return WaitFor([&] { return !ReadFile(home_ / "bin/hello").empty(); }, 30000) ? pid
                                                                                           : -1;
         },
         "ends it, stopping its director as -stop does", false},
        {"-start, waiting for a director that never reports its pid",
         [&] {
             setenv("NO_PID", "1", 1);
             const pid_t pid = piped("-start");
             const bool linked =
                 WaitFor([&] { return !ReadFile(home_ / "bin/hello").empty(); }, 30000);
             unsetenv("NO_PID");
             return linked ? pid : -1;
         },
         "ends only that command; the service goes on starting", false},
        {"the service",
         [&] {
             if (!StartThroughServiceManager()) return -1;
             const std::string hello = ReadFile(home_ / "bin/hello");
             return hello.size() > 4 ? static_cast<pid_t>(std::stoi(hello.substr(4))) : -1;
         },
         "stops the service as -stop does", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.holder);
        fs::remove(home_ / "bin/hello");
        const pid_t pid = c.begin();
        ASSERT_GT(pid, 0);
        if (c.sessionOfTheService) setenv(platform::kSessionVar, "0", 1);
        tavro::testing::PipedChild waiting({Program(), "-interrogate"},
                                           [] { return dup2(STDOUT_FILENO, STDERR_FILENO) >= 0; });
        unsetenv(platform::kSessionVar);
        const std::string line = waiting.ReadLine();
        EXPECT_THAT(line, HasSubstr("holds the single-instance lock; waiting until it ends (kill " +
                                    std::to_string(pid) + " " + c.ending + ")"));
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        const int status = waiting.Wait(60000);
        EXPECT_TRUE(WIFEXITED(status)) << status;
        if (holder) holder->Wait(60000);
        holder.reset();
        // A director whose pid the service never took sleeps on: it ends here.
        const std::string director = ReadFile(home_ / "bin/director.pid");
        if (!director.empty()) kill(static_cast<pid_t>(std::stoi(director)), SIGKILL);
        OpenTheService();
        EXPECT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }, kRunMs));
        ReapTheService();
    }
}

// A private environment file that cannot be written is a failed install:
// nothing is installed, and the refusal says why. A link planted in the
// file's place is refused, not followed.
TEST_F(TavroServiceTest, InstallThatCannotStoreItsSwitchesFails) {
    const fs::path file = home_ / "specific/tavro/data/NTPriv.env";
    const fs::path target = home_ / "elsewhere.env";
    struct Case {
        const char* what;
        std::function<void()> prepare;
        const char* cause;
    } cases[] = {
        {"a link in its place",
         [&] {
             WriteFile(target, "");
             fs::create_symlink(target, file);
         },
         "Access is denied."},
        {"its folder missing", [&] { fs::remove_all(file.parent_path()); },
         "The file or key does not exist."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        const auto run = RunSplit({"-Port", "9300", "-i"});
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(run.err, ::testing::MatchesRegex("TavroService: not installed: the install "
                                                     "switches cannot be stored in " +
                                                     file.string() + ": " + c.cause + "\n"))
            << run.err;
        EXPECT_FALSE(KeyExists(kServiceKey));
    }
    EXPECT_EQ(ReadFile(target), "");
}

// An install whose Parameters key cannot be made fails with the reason and
// leaves no service behind (neither its record nor its event source); the
// next install makes it whole.
TEST_F(TavroServiceTest, InstallWithoutItsParametersKeyFailsAndRemovesTheService) {
    const std::string parameters = std::string(kServiceKey) + "\\Parameters";
    const auto refused = tavro::testing::RunChildStreams(
        {"/usr/bin/env", std::string("LD_PRELOAD=") + REFUSE_KEY, "TAVRO_REFUSE_KEY=\\Parameters",
         Program(), "-Port", "9300", "-i"},
        {}, kRunMs);
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "TavroService: not installed: the key " + parameters +
                               " cannot be made: Access is denied.\n");
    EXPECT_FALSE(KeyExists(kServiceKey));
    EXPECT_FALSE(
        KeyExists("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tavro_Service"));

    const ChildResult installed = Run({"-Port", "9300", "-i"});
    EXPECT_EQ(installed.exitStatus, 0) << installed.output;
    EXPECT_TRUE(KeyExists(parameters));
}

// A tree on a read-only file system: each command that would change it
// fails naming the file and the system's reason, and a removal that cannot
// delete the private environment file says what that means for the next
// install. The file keeps what it held.
TEST_F(TavroServiceTest, ReadOnlyTreeSaysWhatFailedAndWhy) {
    ASSERT_EQ(Run({"-i", "-Port", "9400"}).exitStatus, 0);
    const tavro::testing::ReadOnlyFolder readOnly(home_.string());
    if (!readOnly.Why().empty()) GTEST_SKIP() << readOnly.Why();
    const std::string file = (home_ / "specific/tavro/data/NTPriv.env").string();
    struct Case {
        std::vector<std::string> command;
        std::string line;
    } const cases[] = {
        {{"-u"},
         "TavroService: the service was removed, but " + file +
             " could not be deleted: Read-only file system. The next -i keeps every setting "
             "stored there that it is not given anew, such as -Port or a timing.\n"},
        {{"-i", "-Port", "9500"},
         "TavroService: not installed: the install switches cannot be stored in " + file +
             ": Read-only file system.\n"},
        {{"-env", "-Port", "9600"}, "TavroService: -env: " + file + ": Read-only file system.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.front());
        const auto run = RunSplit(c.command, {}, [&] { return readOnly.EnterInChild(); });
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.out, "");
        // The service log, which a command leaves alone, goes unmentioned.
        EXPECT_EQ(run.err, c.line);
        EXPECT_FALSE(KeyExists(kServiceKey));
    }
    EXPECT_EQ(Private("-Port"), "-Port=9400");
}

// A tree home or a value longer than a record of the private environment
// file may be is refused, saying the length and the limit; a home of the
// longest length that fits installs.
TEST_F(TavroServiceTest, RecordLongerThanTheFileHoldsIsRefusedWithItsLength) {
    // A tree whose home is `length` bytes long, in folders of at most 200.
    const auto treeOfLength = [](size_t length) {
        const std::string base = (platform::StateDir() / "long").string();
        size_t left = length - base.size() - std::string("/vantrix").size();
        std::string home = base;
        while (left > 0) {
            size_t name = std::min<size_t>(200, left - 1);
            if (left - (name + 1) == 1) --name;  // no folder of an empty name
            home += "/" + std::string(name, 'd');
            left -= name + 1;
        }
        home += "/vantrix";
        using namespace tavro::testing;
        InstallTree(home)
            .Directories({kBinDir, kDataDir, kServiceLogDir})
            .Program("bin/TavroService", TAVRO_SERVICE);
        return home;
    };
    // VANTRIX_HOME=HOME in 2047 bytes at most.
    constexpr size_t kLongestHome = 2047 - 13;
    struct Case {
        const char* what;
        size_t homeLength;  // 0: the test's own tree
        std::vector<std::string> command;
        std::string err;  // empty: it succeeds
    };
    const std::string longValue(2039, 'v');
    const Case cases[] = {
        {"the longest home", kLongestHome, {"-i"}, ""},
        {"a home one byte longer",
         kLongestHome + 1,
         {"-i"},
         "/specific/tavro/data/NTPriv.env: the record of VANTRIX_HOME would be 2048 bytes long, "
         "over the 2047 bytes a record holds: the tree home is 2035 bytes long, and may be at "
         "most 2034\n"},
        {"a value one byte longer",
         0,
         {"-env", "-Verbose", longValue},
         "TavroService: -env: the record of -Verbose would be 2048 bytes long, over the 2047 "
         "bytes a record holds: the value of -Verbose is 2039 bytes long, and may be at most "
         "2038\n"},
        {"the longest value", 0, {"-env", "-Verbose", longValue.substr(1)}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string home = c.homeLength ? treeOfLength(c.homeLength) : home_.string();
        ASSERT_EQ(home.size(), c.homeLength ? c.homeLength : home.size());
        std::vector<std::string> command = c.command;
        command.insert(command.begin(), home + "/bin/TavroService");
        const auto run = tavro::testing::RunChildStreams(command, {}, kRunMs);
        EXPECT_EQ(run.out, "");
        if (c.err.empty()) {
            EXPECT_EQ(run.exitStatus, 0) << run.err;
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(run.exitStatus, 1);
            const std::string expected =
                c.homeLength ? "TavroService: not installed: the install switches cannot be "
                               "stored in " +
                                   home + c.err
                             : c.err;
            EXPECT_EQ(run.err, expected);
        }
        if (c.homeLength) {
            EXPECT_EQ(KeyExists(kServiceKey), c.err.empty());
            tavro::testing::RunChildStreams({home + "/bin/TavroService", "-u"}, {}, kRunMs);
        }
    }
}

// Commands that succeed, and a refused install, say nothing on standard
// error that reads as an error, and nothing into the service log: the
// install's remark on a file it cannot open is noise for the command, and
// is dropped, also where the log cannot be opened.
TEST_F(TavroServiceTest, CommandsSayNothingThatReadsAsAnError) {
    const std::string logged = "a line the service logged\n";
    WriteFile(home_ / "specific/tavro/logs/tavroService.log", logged);
    // A fresh registry has no control key of the service manager yet.
    ASSERT_EQ(platform::DeleteKeyTree("SYSTEM\\CurrentControlSet\\Control"), ERROR_SUCCESS);
    for (const char* command : {"-i", "-u"}) {
        SCOPED_TRACE(command);
        const auto run = RunSplit({command});
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
    }

    const fs::path data = home_ / tavro::testing::kDataDir;
    fs::remove_all(data);
    const std::string refusal =
        "TavroService: not installed: the install switches cannot be "
        "stored in " +
        (data / "NTPriv.env").string() + ": ";
    const auto refused = RunSplit({"-i"});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err.rfind(refusal, 0), 0u) << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    EXPECT_EQ(ServiceLog(), logged);

    fs::remove_all(home_ / tavro::testing::kServiceLogDir);
    const auto withoutLog = RunSplit({"-i"});
    EXPECT_EQ(withoutLog.exitStatus, 1);
    EXPECT_EQ(withoutLog.err, refused.err);
    EXPECT_FALSE(fs::exists(home_ / tavro::testing::kServiceLogDir));
}

// A platform state directory that is refused (others may reach it) is named
// with the reason in one line, whatever the command; nothing is changed,
// and nothing is written into the directory.
TEST_F(TavroServiceTest, RefusedStateDirectoryIsOneLine) {
    const fs::path open = platform::StateDir() / "open-to-all";
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    const std::string line =
        "Platform state directory " + open.string() +
        " refused: the group or others have access to it \\(it must be a directory of user " +
        std::to_string(geteuid()) +
        " with mode 0700; set TAVRO_PLATFORM_DIR to choose another\\)\n";
    const std::vector<std::string> commands[] = {
        {"-i", "-Port", "9300"}, {"-u"},     {"-env", "-Port", "9300"},
        {"-Interactive"},        {"-start"}, {"-stop"},
    };
    const std::string state = state_.Dir();
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command.front());
        setenv(platform::kStateDirVar, open.c_str(), 1);
        const auto run = RunSplit(command);
        setenv(platform::kStateDirVar, state.c_str(), 1);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(run.err, ::testing::MatchesRegex(line)) << run.err;
        EXPECT_TRUE(fs::is_empty(open));
        EXPECT_FALSE(fs::exists(home_ / "specific/tavro/data/NTPriv.env"));
    }
}

// An edit whose lock is refused names the lock, not the file it guards: a
// link in the lock's place fails the install and -env alike, and neither
// the file nor the link's target is written.
TEST_F(TavroServiceTest, RefusedEditLockIsNamed) {
    const fs::path file = home_ / "specific/tavro/data/NTPriv.env";
    const fs::path lock = file.string() + ".lock";
    const fs::path target = home_ / "elsewhere.lock";
    WriteFile(file, "10-Port=9292\n");
    WriteFile(target, "");
    fs::create_symlink(target, lock);
    const std::string refusal =
        lock.string() +
        " \\(a link, a pipe, a directory or another user's file\\): Access is denied\\.\n";
    struct Case {
        std::vector<std::string> command;
        std::string line;
    } const cases[] = {
        {{"-i", "-Port", "9300"},
         "TavroService: not installed: the install switches cannot be stored in " + file.string() +
             ": " + refusal},
        {{"-env", "-Port", "9300"}, "TavroService: -env: " + refusal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.front());
        const auto run = RunSplit(c.command);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(run.err, ::testing::MatchesRegex(c.line)) << run.err;
        EXPECT_EQ(ReadFile(file), "10-Port=9292\n");
        EXPECT_EQ(ReadFile(target), "");
        EXPECT_FALSE(KeyExists(kServiceKey));
    }
}

// A program in no folder named vantrix takes its own folder for the tree
// home, where none of the tree's files is: a failure that names a path
// there says where the home is taken from.
TEST_F(TavroServiceTest, ProgramOutsideAnyVantrixFolderSaysWhereTheHomeComesFrom) {
    const fs::path bin = platform::StateDir() / "opt" / "tavro" / "bin";
    tavro::testing::InstallTree(bin.parent_path()).Program("bin/TavroService", TAVRO_SERVICE);
    const std::string program = (bin / "TavroService").string();
    const std::string note =
        " (the tree home is taken from the first folder named vantrix in the program's path; " +
        program + " lies in none, so the home is taken to be its own folder " + bin.string() + ")";
    struct Case {
        std::vector<std::string> command;
        std::string why;
    } const cases[] = {
        {{"-i", "-Port", "9300"},
         "not installed: the install switches cannot be stored in " + bin.string() +
             "/specific/tavro/data/NTPriv.env: The file or key does not exist."},
        {{"-env", "-Port", "9300"},
         "-env: " + bin.string() +
             "/specific/tavro/data/NTPriv.env: The file or key does not exist."},
        {{"-?"}, "no help file " + bin.string() + "/common/share/DSHelp.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.front());
        std::vector<std::string> command = c.command;
        command.insert(command.begin(), program);
        const auto run = tavro::testing::RunChildStreams(command, "\n", kRunMs);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_THAT("\n" + run.err, HasSubstr("\nTavroService: " + c.why + note + "\n")) << run.err;
        EXPECT_FALSE(KeyExists(kServiceKey));
    }
}

// An installation under an account asks for its password and says nothing
// more on a normal run: no line that reads as a failure.
// Standard input that ends before the password was given twice fails the
// install, which records no service without its password.
TEST_F(TavroServiceTest, InstallUnderAnAccountSaysNothingThatReadsAsAFailure) {
    passwd* entry = getpwuid(geteuid());
    ASSERT_NE(entry, nullptr);
    const std::string unread = "TavroService: not installed: the password of " +
                               std::string(entry->pw_name) +
                               " could not be read: standard input ended before it was given "
                               "twice\n";
    for (const char* input : {"", "Secret-7\n", "Secret-7\nSecret"}) {
        SCOPED_TRACE(::testing::PrintToString(input));
        const auto run = RunSplit({"-i", "-a", entry->pw_name}, input);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.err.rfind(unread, 0), 0u) << run.err;
        EXPECT_FALSE(KeyExists(kServiceKey));
    }
    const auto run = RunSplit({"-i", "-a", entry->pw_name}, "Secret-7\nSecret-7\n");
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "password? *********\n Verify password: *********\npasswords match\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(KeyExists(kServiceKey));
}

// -env on a full disk names the cause: the file system has no room for
// the private environment file.
TEST_F(TavroServiceTest, EnvOnAFullDiskNamesTheCause) {
    const fs::path data = home_ / "specific/tavro/data";
    // The program runs from this thread, so it sees the disk.
    tavro::testing::SmallDisk disk(data, 16 * 1024);
    if (!disk.Why().empty()) GTEST_SKIP() << disk.Why();
    ASSERT_TRUE(disk.Fill());
    const auto run = RunSplit({"-env", "-Port", "9300"});
    disk.Free();
    EXPECT_GT(run.exitStatus, 0);
    EXPECT_THAT(run.err, HasSubstr("TavroService: -env: " + (data / "NTPriv.env").string() +
                                   ": There is not enough space on the disk.\n"));
}

// Started from a console rather than by the service manager, the program
// says how it is to be started.
TEST_F(TavroServiceTest, NoArgumentsOutsideTheServiceManagerSaysHowToStart) {
    const auto run = RunSplit({});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err,
                ::testing::MatchesRegex(std::string("TavroService: this program must be started by "
                                                    "the service manager \\(or run with "
                                                    "-Interactive to run the service in this "
                                                    "console\\)\n")))
        << run.err;
    EXPECT_FALSE(fs::exists(home_ / "specific/tavro/logs/tavroService.log"))
        << "a run that is not the service's wrote into the service log";
}

// A switch the program does not know is an error that shows the usage on
// standard error, with status 2; a request for help shows it on standard
// output, with status 0.
TEST_F(TavroServiceTest, SwitchesItDoesNotKnowPrintTheUsageOnStandardError) {
    struct Case {
        std::string argument;
        std::string why;  // the line before the usage; empty for a request for help
    };
    const Case cases[] = {
        {"--help", ""},
        {"-h", ""},
        {"-I", "TavroService: unknown switch -I\n"},
        {"start", "TavroService: unknown switch start\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        const auto run = RunSplit({c.argument});
        const bool help = c.why.empty();
        EXPECT_EQ(run.exitStatus, help ? 0 : 2);
        const std::string& usage = help ? run.out : run.err;
        EXPECT_EQ(usage.rfind(c.why + "usage: TavroService ", 0), 0u) << usage;
        EXPECT_THAT(usage, HasSubstr("\n       TavroService -Interactive "));
        EXPECT_EQ(help ? run.err.find("usage:") : run.out.find("usage:"), std::string::npos);
    }
}

TEST_F(TavroServiceTest, MissingHelpFileIsNamed) {
    const auto run = RunSplit({"-?"}, "\n");
    EXPECT_GT(run.exitStatus, 0);
    EXPECT_EQ(run.out, "failed to find help file DSHelp.txt\n");
    EXPECT_EQ(run.err,
              "TavroService: no help file " + (home_ / "common/share/DSHelp.txt").string() + "\n");
}

// Where the service log cannot be opened, a run of the service says so and
// its diagnostics, its closing line among them, go to standard error. What
// changes nothing (the revisions, a mistyped switch) leaves the log alone,
// and says nothing of it.
TEST_F(TavroServiceTest, ServiceLogThatCannotBeOpenedLeavesDiagnosticsOnStandardError) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    fs::remove_all(home_ / "specific/tavro/logs");
    setenv("EXIT_AFTER", kBriefDirectorSeconds, 1);
    const auto run = RunSplit({"-Interactive"});
    EXPECT_EQ(run.exitStatus, StatusOf(ERROR_SERVICE_SPECIFIC_ERROR));  // its director ended
    EXPECT_EQ(run.err.rfind("TavroService: cannot open the service log " +
                                (home_ / "specific/tavro/logs/tavroService.log").string() +
                                "; diagnostics go to standard error\n",
                            0),
              0u)
        << run.err;
    EXPECT_THAT(run.err, HasSubstr("NTServApp exiting "));

    const auto version = RunSplit({"-version"});
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_EQ(version.out.rfind("Revisions for TavroService\n", 0), 0u) << version.out;
    EXPECT_EQ(version.err, "");
    fs::create_directories(home_ / "specific/tavro/logs");
    const auto mistyped = RunSplit({"-stpo"});
    EXPECT_GT(mistyped.exitStatus, 0);
    EXPECT_EQ(mistyped.err.rfind("TavroService: unknown switch -stpo\n", 0), 0u) << mistyped.err;
    EXPECT_FALSE(fs::exists(home_ / "specific/tavro/logs/tavroService.log"))
        << "a command that changes nothing wrote into the service log";
}

// The service's run keeps its log the service user's own, whatever the
// umask, and never writes through a link planted in its place: it says
// why on standard error and goes on. A command leaves both alone.
TEST_F(TavroServiceTest, ServiceLogIsPrivateAndNeverALinkTarget) {
    const fs::path logFile = home_ / "specific/tavro/logs/tavroService.log";
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    setenv("EXIT_AFTER", kBriefDirectorSeconds, 1);
    const mode_t old = umask(0);
    const ChildResult run = Run({"-Interactive"});
    umask(old);
    EXPECT_EQ(run.exitStatus, StatusOf(ERROR_SERVICE_SPECIFIC_ERROR)) << run.output;
    EXPECT_EQ(fs::status(logFile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    fs::remove(logFile);
    const fs::path target = home_ / "target.txt";
    WriteFile(target, "kept\n");
    fs::create_symlink(target, logFile);
    const auto linked = RunSplit({"-Interactive"});
    EXPECT_EQ(linked.exitStatus, StatusOf(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(ReadFile(target), "kept\n");
    EXPECT_EQ(linked.err.rfind("TavroService: cannot open the service log ", 0), 0u) << linked.err;
    const auto command = RunSplit({"-env", "-K", "v"});
    EXPECT_EQ(command.exitStatus, 0);
    EXPECT_EQ(command.err, "");
    EXPECT_EQ(ReadFile(target), "kept\n");
    EXPECT_TRUE(fs::is_symlink(logFile));
}

TEST_F(TavroServiceTest, HelpPagerEdges) {
    struct Case {
        const char* what;
        std::string file;
        std::string input;
        std::string shown;
        std::string hidden;  // not shown; empty for no such text
    };
    std::string twenty;
    std::string fifty;
    for (int i = 1; i <= 50; ++i) (i <= 20 ? twenty : fifty) += "line " + std::to_string(i) + "\n";
    fifty = twenty + fifty;
    const std::string longest(127, 'x');
    const Case cases[] = {
        {"a page that ends with the file still prompts", twenty, "\n\n", "line 20\nmore>>", ""},
        {"a 127-character line is one line", longest + "\nnext\n", "\n\n", longest + "\nnext\n",
         ""},
        {"a key and its line end are one page", fifty, "x\n", "line 40\nmore>>\n", "line 41"},
        {"each line of input is one page", fifty, "\n\n", "line 41\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(home_ / "common/share/DSHelp.txt", c.file);
        ChildResult paged = Run({"-?"}, c.input);
        EXPECT_EQ(paged.exitStatus, 0);
        EXPECT_THAT(paged.output, HasSubstr(c.shown));
        if (!c.hidden.empty()) {
            EXPECT_THAT(paged.output, Not(HasSubstr(c.hidden)));
        }
    }
}

// The director's output files are moved aside only by a start of a
// director (the service's, or a console run's), never by another command
// and never beside a director that answers already.
TEST_F(TavroServiceTest, OutputFilesAreMovedAsideOnlyByADirectorStart) {
    const fs::path logs = home_ / tavro::testing::kDirectorLogDir;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"director_out.txt", "out\n"},
        {"director_err.txt", "err\n"},
        {"director_out.txt.bck", "older out\n"},
        {"director_err.txt.bck", "older err\n"}};
    auto place = [&] {
        for (const auto& [name, bytes] : files) WriteFile(logs / name, bytes);
    };
    auto expectUntouched = [&] {
        for (const auto& [name, bytes] : files) EXPECT_EQ(ReadFile(logs / name), bytes) << name;
    };
    const std::vector<std::vector<std::string>> commands = {
        {"-i"}, {"-version"}, {"-interrogate"}, {"-stop"}, {"-shutdown"}, {"-env", "-K", "v"},
        {"-?"}, {"-I"},       {"--help"},       {},        {"-u"}};
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command.empty() ? "(none)" : command.front());
        place();
        Run(command, "\n");
        expectUntouched();
    }

    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    {
        SCOPED_TRACE("-Interactive beside a director that answers");
        place();
        AnsweringListener director(ListenOn(9292));
        ASSERT_TRUE(director.Listening());
        ChildResult run = Run({"-Interactive"});
        EXPECT_GT(run.exitStatus, 0);
        expectUntouched();
    }

    SCOPED_TRACE("-Interactive that starts the director");
    place();
    setenv("EXIT_AFTER", kBriefDirectorSeconds, 1);
    EXPECT_EQ(Run({"-Interactive"}).exitStatus, StatusOf(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(ReadFile(logs / "director_out.txt.bck"), "out\n");
    EXPECT_EQ(ReadFile(logs / "director_err.txt.bck"), "err\n");
}

// The wait for the director's pid is the stop wait: its failure names the
// bound and the switches that set it.
TEST_F(TavroServiceTest, DirectorThatNeverReportsItsPidFailsNamingTheStopWait) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    SetPrivate("-WS", "1");
    SetPrivate("-MSW", "2");
    setenv("NO_PID", "1", 1);
    const auto run = RunSplit({"-Interactive"});
    unsetenv("NO_PID");
    EXPECT_GT(run.exitStatus, 0);
    const std::string why =
        "the director did not start: the director did not report its process id within 2 "
        "seconds, the service's stop wait (-MSW times -WS seconds)\n";
    EXPECT_THAT(run.err, HasSubstr("TavroService: " + why));
    EXPECT_THAT(ServiceLog(), HasSubstr("Error - TavroService.Run: " + why));
}

// With the platform state on a full disk, a stop and a removal still run:
// the single-instance lock needs no room. The stop is carried out; the
// removal says that the registry has no room for its changes, and is
// carried out once there is room.
TEST_F(TavroServiceTest, StopAndRemovalWorkOnAFullStateDisk) {
    const fs::path state = home_.parent_path().parent_path() / "small-state";
    // The program runs from this thread, so it sees the disk.
    tavro::testing::SmallDisk disk(state, 1024 * 1024);
    if (!disk.Why().empty()) GTEST_SKIP() << disk.Why();
    setenv(platform::kStateDirVar, state.c_str(), 1);
    platform::RegKey control;
    ASSERT_EQ(control.Create("SYSTEM\\CurrentControlSet\\Control"), ERROR_SUCCESS);
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    SetPrivate("-WS", "1");
    SetPrivate("-MSW", "3");
    ASSERT_TRUE(StartThroughServiceManager());
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(home_ / "bin/hello").empty(); }, 30000));
    const pid_t service = static_cast<pid_t>(std::stoi(ReadFile(home_ / "bin/hello").substr(4)));
    ASSERT_TRUE(disk.Fill());

    const auto stop = RunSplit({"-stop"});
    EXPECT_EQ(stop.exitStatus, 0) << stop.err;
    EXPECT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }, 30000));
    EXPECT_NE(ChildGuard::WaitChild(service, 20000), -1) << "the service's process still runs";
    const auto refused = RunSplit({"-u"});
    EXPECT_GT(refused.exitStatus, 0);
    EXPECT_EQ(refused.err.rfind("TavroService: the service was not removed completely: ", 0), 0u)
        << refused.err;
    EXPECT_THAT(refused.err, HasSubstr(": There is not enough space on the disk.\n"));
    disk.Free();
    const auto removal = RunSplit({"-u"});
    EXPECT_EQ(removal.exitStatus, 0) << removal.err;
    EXPECT_FALSE(KeyExists(kServiceKey));
}

// The Java test director of the tree, started through tavro.bat or run in
// the service's own Java VM; its record file tells what it did.
class TavroServiceJavaTest : public TavroServiceTest {
protected:
    void SetUp() override {
        TavroServiceTest::SetUp();
        record_ = home_ / "record.txt";
        setenv("TAVRO_DIRECTOR_RECORD", record_.c_str(), 1);
        // The service's own Java VM takes SIGSEGV for its checks.
        setenv("ASAN_OPTIONS", tavro::testing::kJavaVmSanitizerOptions, 1);
        std::string home = home_.string();
        // The test launcher of the Java VM, built like the libraries (so a
        // sanitizer build loads libHostsys into it too).
        WriteFile(home_ / "bin/tavro.bat",
                  "#!/bin/sh\n\"" TAVRO_JAVARUN "\" -Xrs -Djava.class.path=\"" TAVRO_DIRECTOR_JAR
                  "\" -Djava.library.path=\"" TAVRO_HOSTSYS_DIR "\" -DVantrix.Home=\"" +
                      home +
                      "\" com.pelmar.vantrix.tavro.core.TAVROController -errf e -outf o "
                      "</dev/null &\necho $! > \"$(dirname \"$0\")/director.pid\"\n");
        fs::permissions(home_ / "bin/tavro.bat", fs::perms::owner_all);
    }
    void TearDown() override {
        TavroServiceTest::TearDown();
        unsetenv("TAVRO_DIRECTOR_RECORD");
        unsetenv("TAVRO_DIRECTOR_EXIT_MS");
        unsetenv("TAVRO_DIRECTOR_EXIT_LINKED");
        unsetenv("TAVRO_DIRECTOR_STOP");
        unsetenv("ASAN_OPTIONS");
    }
    std::string Record() { return ReadFile(record_); }
    // The private settings of a director in the service's own Java VM.
    void RunDirectorInTheService() {
        SetPrivate("-JVMProcess", "Yes");
        SetPrivate("-JVMPath", TAVRO_LIBJVM);
        SetPrivate("VANTRIX_PATH", TAVRO_DIRECTOR_JAR);
        SetPrivate("-JVM", "-Xrs");
        fs::create_symlink(fs::path(TAVRO_HOSTSYS_DIR) / "libHostsys.so",
                           home_ / "common/share/libHostsys.so");
    }
    std::string Status() { return ReadFile(home_ / "specific/tavro/data/tavro.stat"); }

    // The longest a director's Java VM may take to start and link, on a
    // loaded machine.
    static constexpr int kVmStartMs = 120000;
    fs::path record_;
};

TEST_F(TavroServiceJavaTest, DirectorProcessStartsAndStopsWithTheService) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    SetPrivate("-WS", "1");
    SetPrivate("-MSW", "90");
    ASSERT_TRUE(StartThroughServiceManager());
    ASSERT_TRUE(WaitFor([&] { return Status().rfind("SYSTEM_UP ", 0) == 0; }, kVmStartMs))
        << Record();
    EXPECT_THAT(Record(), HasSubstr("link hello Qim-"));
    EXPECT_THAT(Record(), HasSubstr("link pid sent"));

    EXPECT_EQ(Run({"-stop"}).exitStatus, 0);
    EXPECT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }, kRunMs));
    EXPECT_THAT(Record(), HasSubstr("call ntSysShutdown true"));
    EXPECT_THAT(Record(), HasSubstr("stop answered"));
    EXPECT_THAT(ServiceLog(), HasSubstr("TavroService.Run: JVM shutdown completed successfully"));
    EXPECT_TRUE(WaitFor([&] { return Status().rfind("SYSTEM_DOWN ", 0) == 0; }, kVmStartMs));
    // A clean stop: exit code 0, event 108, and no event of a failure.
    SERVICE_STATUS status{};
    QueryServiceStatus(service_, &status);
    EXPECT_EQ(status.dwWin32ExitCode, 0u);
    const std::vector<std::string> events = Events();
    EXPECT_EQ(events.back(), "Information\t108\tThe service was stopped.");
    EXPECT_THAT(events, Not(testing::Contains(testing::StartsWith("Error"))));
    EXPECT_THAT(events, Not(testing::Contains(testing::StartsWith("Warning"))));
}

// The director learns its port where the service has stored it (-Port in
// the private environment file): a second start beside the running one
// finds it answering there and is refused, leaving the first as it was.
TEST_F(TavroServiceJavaTest, SecondStartBesideADirectorOnTheConfiguredPortIsRefused) {
    int port = 0;
    const int free = tavro::testing::ListenLoopback(port);
    ASSERT_GE(free, 0);
    close(free);
    ASSERT_EQ(Run({"-i", "-Port", std::to_string(port)}).exitStatus, 0);
    SetPrivate("-WS", "1");
    SetPrivate("-MSW", "90");
    ASSERT_TRUE(StartThroughServiceManager());
    ASSERT_TRUE(WaitFor([&] { return Status().rfind("SYSTEM_UP ", 0) == 0; }, kVmStartMs))
        << Record();
    EXPECT_THAT(Record(), HasSubstr("link serving " + std::to_string(port) + "\n"));

    const auto second = RunSplit({"-Interactive"});
    EXPECT_GT(second.exitStatus, 0);
    EXPECT_THAT(second.err, HasSubstr("TavroService: a director already answers on port " +
                                      std::to_string(port) + ": not starting\n"))
        << second.err;
    EXPECT_THAT(Record(), HasSubstr("link probe\n"));
    EXPECT_THAT(Record(), Not(HasSubstr("link stop")));
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));

    EXPECT_EQ(Run({"-stop"}).exitStatus, 0);
    EXPECT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }, kRunMs));
    EXPECT_THAT(Record(), HasSubstr("stop answered"));
}

// What a process manager sends to stop the service's process stops the
// service as -stop does: the director is asked to stop and does, the stop
// is logged and its event written, and the process ends normally. The end
// of a login session sends a hang-up with the termination request: it
// joins that stop.
TEST_F(TavroServiceJavaTest, TerminationRequestStopsTheServiceAndItsDirector) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    SetPrivate("-WS", "1");
    SetPrivate("-MSW", "90");
    struct Case {
        const char* what;
        std::vector<int> signals;
    } cases[] = {{"termination request", {SIGTERM}},
                 {"termination request and hang-up at once", {SIGTERM, SIGHUP}}};
    long stops = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(record_);
        fs::remove(home_ / "specific/tavro/data/tavro.stat");
        ASSERT_TRUE(StartThroughServiceManager());
        ASSERT_TRUE(WaitFor([&] { return Status().rfind("SYSTEM_UP ", 0) == 0; }, kVmStartMs))
            << Record();
        const std::string hello = "link hello Qim-";
        const std::string record = Record();
        ASSERT_NE(record.find(hello), std::string::npos) << record;
        pid_t service =
            static_cast<pid_t>(std::stoi(record.substr(record.find(hello) + hello.size())));

        for (int signal : c.signals) ASSERT_EQ(kill(service, signal), 0);
        EXPECT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }, kRunMs));
        int status = ChildGuard::WaitChild(service, 20000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_THAT(Record(), HasSubstr("stop answered"));
        std::string log = ServiceLog();
        EXPECT_THAT(log, HasSubstr("TavroService.Run: JVM shutdown completed successfully"));
        const std::vector<std::string> events = Events();
        EXPECT_EQ(
            std::count(events.begin(), events.end(), "Information\t108\tThe service was stopped."),
            ++stops);
        EXPECT_TRUE(WaitFor([&] { return Status().rfind("SYSTEM_DOWN ", 0) == 0; }, kVmStartMs));
    }
    EXPECT_THAT(ServiceLog(), HasSubstr("TavroService.Console: a termination request (SIGTERM) "
                                        "stops the service\n"));
}

// A tree under a path that is not ASCII, started where the environment
// names no locale (as under a service manager): the director's Java VM,
// in its own process or in the service's, loads its class from the tree
// and runs, and its main arguments reach it as they are, a character
// beyond the 16-bit range among them. (The Java VM itself cannot take such
// a character in its class path: that jar stays outside.)
TEST_F(TavroServiceJavaTest, DirectorOfATreeUnderAUtf8PathStartsWithoutALocale) {
    struct Case {
        const char* what;
        const char* folder;
        bool inService;
        bool jarInTree;
    } cases[] = {
        {"in a process of its own", "\xc3\xbc\xe6\x97\xa5 1", false, true},
        {"in the service's process", "\xc3\xbc\xe6\x97\xa5 2", true, true},
        {"in the service's process, beyond 16 bits", "\xc3\xbc \xf0\x9f\x98\x80 3", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayOutTree(platform::StateDir() / c.folder / "vantrix");
        const fs::path jar = home_ / "common/jars/director.jar";
        fs::copy_file(TAVRO_DIRECTOR_JAR, jar, fs::copy_options::overwrite_existing);
        WriteFile(home_ / "bin/tavro.bat",
                  "#!/bin/sh\nhome=\"$(cd \"$(dirname \"$0\")/..\" && pwd)\"\n\"" TAVRO_JAVARUN
                  "\" -Xrs -Djava.class.path=\"$home/common/jars/director.jar\" "
                  "-Djava.library.path=\"" TAVRO_HOSTSYS_DIR
                  "\" -DVantrix.Home=\"$home\" "
                  "com.pelmar.vantrix.tavro.core.TAVROController -errf e -outf o </dev/null &\n");
        fs::permissions(home_ / "bin/tavro.bat", fs::perms::owner_all);
        ASSERT_EQ(Run({"-i"}).exitStatus, 0);
        SetPrivate("-WS", "1");
        SetPrivate("-MSW", "90");
        if (c.inService) RunDirectorInTheService();
        if (c.inService && c.jarInTree) SetPrivate("VANTRIX_PATH", jar.c_str());
        fs::remove(record_);
        const auto start = tavro::testing::RunChildStreams(
            {"/usr/bin/env", "-u", "LANG", "-u", "LC_ALL", "-u", "LC_CTYPE", Program(), "-start"},
            "", kVmStartMs);
        EXPECT_EQ(start.exitStatus, 0) << start.err;
        if (start.exitStatus == 0) {
            EXPECT_TRUE(WaitFor([&] { return Status().rfind("SYSTEM_UP ", 0) == 0; }, kVmStartMs))
                << Record();
            EXPECT_EQ(Run({"-stop"}).exitStatus, 0);
        }
        if (c.inService) {
            EXPECT_THAT(Record(),
                        HasSubstr("main -errf " + home_.string() +
                                  "/specific/norba/logs/director_err.txt -outf " + home_.string() +
                                  "/specific/norba/logs/director_out.txt\n"));
        }
        ReapTheService();
        EXPECT_EQ(Run({"-u"}).exitStatus, 0);
    }
}

// A Java VM that cannot find the director's class ends in its first
// moments, before it connects: the start ends then, not at its bound.
TEST_F(TavroServiceJavaTest, DirectorOnAWrongClassPathEndsTheStartAtOnce) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    WriteFile(home_ / "bin/tavro.bat",
              "#!/bin/sh\n\"" TAVRO_JAVARUN "\" -Xrs -Djava.class.path=\"" + home_.string() +
                  "/no-such.jar\" com.pelmar.vantrix.tavro.core.TAVROController </dev/null &\n");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(StartThroughServiceManager()) << "reported running";
    EXPECT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }, 30000));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_THAT(ServiceLog(), HasSubstr("Error - TavroService.Run: the director did not start: the "
                                        "director ended before it connected to the link\n"));
    EXPECT_THAT(ReadFile(home_ / "specific/norba/logs/director_err.txt"), Not(testing::IsEmpty()));
    // Event 111 carries the cause with what the Java VM wrote of it.
    EXPECT_THAT(Events(), testing::Contains(testing::StartsWith(
                              "Error\t111\tThe Tavro_Service service could not start its "
                              "director: the director ended before it connected to the link; "
                              "director_err.txt: ")));
    ReapTheService();
}

// A restart, -stop then -start at once, ten times: each -stop returns once
// the service has stopped, each -start once it runs again with a new
// director, which tavrostat then finds running.
TEST_F(TavroServiceJavaTest, RestartEndsRunningWithTheDirectorUpEachTime) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    SetPrivate("-WS", "1");
    SetPrivate("-MSW", "90");
    auto tavrostat = [&](const char* what) {
        return tavro::testing::RunChildStreams(
            {"/usr/bin/env", "VANTRIX_HOME=" + home_.string(), TAVROSTAT, what}, "", kRunMs);
    };
    ASSERT_EQ(Run({"-start"}).exitStatus, 0);
    std::string director;
    for (int round = 1; round <= 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        OpenTheService();
        ASSERT_TRUE(WaitFor([&] { return tavrostat("silent").exitStatus == 3; }, kVmStartMs))
            << tavrostat("").out << Status() << Record();
        const std::string now = tavrostat("pid").out;
        EXPECT_NE(now, director) << "the director was not started again";
        director = now;

        const auto stop = RunSplit({"-stop"});
        ASSERT_EQ(stop.exitStatus, 0) << stop.err;
        EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));
        const auto start = RunSplit({"-start"});
        ASSERT_EQ(start.exitStatus, 0) << start.err;
        EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
    }
    ASSERT_TRUE(WaitFor([&] { return tavrostat("silent").exitStatus == 3; }, kVmStartMs));
    EXPECT_EQ(Run({"-stop"}).exitStatus, 0);
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));
    ReapTheService();
}

// The director's Java VM finds the host's name as the service does: on a
// host whose name has only an IPv6 address it reaches the link there,
// reports its pid over IPv6 and is taken as the service's own. The run is
// ended once the service has taken the director: a director that ended as
// soon as it had sent its pid could be gone before the service checked that
// the pid holds the link, which it then refuses.
TEST_F(TavroServiceJavaTest, DirectorOfAHostNamedOnlyOverIpv6Links) {
    const fs::path hosts = platform::StateDir() / "hosts";
    const fs::path nsswitch = platform::StateDir() / "nsswitch.conf";
    WriteFile(nsswitch, "hosts: files\n");
    WriteFile(hosts, "127.0.0.1 localhost\n::1 v6host\n");
    const auto probe = tavro::testing::RunChildStreams(
        WithOwnHostsFile("v6host", hosts, nsswitch, {"/bin/true"}), "", kRunMs);
    if (probe.exitStatus != 0)
        GTEST_SKIP() << "no name spaces of the test's own here: " << probe.err;
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    SetPrivate("-WS", "1");
    SetPrivate("-MSW", "90");
    {
        // unshare and the shell exec the program: the child is the console.
        tavro::testing::PipedChild console(
            WithOwnHostsFile("v6host", hosts, nsswitch, {Program(), "-Interactive"}));
        ASSERT_GT(console.Pid(), 0);
        EXPECT_TRUE(WaitFor(
            [&] {
                return ServiceLog().find("TavroService.Tavro Director is up \n") !=
                           std::string::npos ||
                       ServiceLog().find("TavroService.Run. exiting") != std::string::npos;
            },
            kVmStartMs));
        kill(console.Pid(), SIGINT);
        const int status = console.Wait(kRunMs);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ReapTheService();
    const std::string record = Record();
    EXPECT_THAT(record, HasSubstr("link hello Qim-")) << ServiceLog();
    EXPECT_THAT(record, HasSubstr("link pid sent"));
    EXPECT_THAT(ServiceLog(), HasSubstr("TavroService.Tavro Director is up \n"));
    EXPECT_THAT(ServiceLog(), Not(HasSubstr("not a process of the service's user")));
}

TEST_F(TavroServiceJavaTest, DirectorInTheServiceProcessRunsUntilItEnds) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    RunDirectorInTheService();
    // The director ends on its own once its link is up, however long its
    // Java VM takes to start; the time limit only bounds a director that
    // never links (below the run's own limit).
    setenv("TAVRO_DIRECTOR_EXIT_LINKED", "1", 1);
    setenv("TAVRO_DIRECTOR_EXIT_MS", "150000", 1);
    ChildResult run = Run({"-Interactive"});
    // Its end, which no stop asked for, is the run's failure.
    EXPECT_EQ(run.exitStatus, StatusOf(ERROR_PROCESS_ABORTED)) << run.output;
    EXPECT_THAT(run.output, HasSubstr("TavroService: the director ended while no stop was asked: "
                                      "its main class returned in the service's Java VM\n"));
    std::string record = Record();
    EXPECT_THAT(record, HasSubstr("main -errf " + home_.string() +
                                  "/specific/norba/logs/director_err.txt -outf " + home_.string() +
                                  "/specific/norba/logs/director_out.txt"));
    EXPECT_THAT(record, HasSubstr("link hello Qim-"));
    EXPECT_THAT(record, HasSubstr("exit self"));
    EXPECT_THAT(ServiceLog(), HasSubstr("TavroService.Run. exiting "));
}

TEST_F(TavroServiceJavaTest, DirectorInTheServiceThatIgnoresTheStopEndsTheProcess) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    RunDirectorInTheService();
    SetPrivate("-WS", "1");
    SetPrivate("-MSW", "3");
    setenv("TAVRO_DIRECTOR_STOP", "ignore", 1);
    ASSERT_TRUE(StartThroughServiceManager());
    ASSERT_TRUE(WaitFor([&] { return Status().rfind("SYSTEM_UP ", 0) == 0; }, kVmStartMs))
        << Record();
    // The director runs in the service's own process.
    pid_t servicePid = static_cast<pid_t>(std::stoi(Status().substr(10)));

    EXPECT_EQ(Run({"-stop"}).exitStatus, 0);
    EXPECT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }, kRunMs));
    EXPECT_NE(ChildGuard::WaitChild(servicePid, 20000), -1) << "the service process still runs";
    EXPECT_THAT(Record(), HasSubstr("stop ignored"));
    EXPECT_THAT(ServiceLog(), HasSubstr("Error - TavroService.Run: the director runs inside the "
                                        "service and did not stop: the service process ends\n"));
    int port = ListenOn(9292);
    EXPECT_GE(port, 0) << "the director's port is still taken";
    if (port >= 0) close(port);

    // The next start works, and this time the director stops when asked.
    unsetenv("TAVRO_DIRECTOR_STOP");
    fs::remove(home_ / "specific/tavro/data/tavro.stat");
    ASSERT_TRUE(StartThroughServiceManager());
    ASSERT_TRUE(WaitFor([&] { return Status().rfind("SYSTEM_UP ", 0) == 0; }, kVmStartMs))
        << Record();
    EXPECT_EQ(Run({"-stop"}).exitStatus, 0);
    EXPECT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }, kRunMs));
}

TEST_F(TavroServiceJavaTest, DirectorInTheServiceProcessStopsWithTheService) {
    ASSERT_EQ(Run({"-i"}).exitStatus, 0);
    RunDirectorInTheService();
    ASSERT_TRUE(StartThroughServiceManager());
    ASSERT_TRUE(WaitFor([&] { return Status().rfind("SYSTEM_UP ", 0) == 0; }, kVmStartMs))
        << Record();
    EXPECT_EQ(Run({"-stop"}).exitStatus, 0);
    EXPECT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }, kRunMs));
    EXPECT_THAT(Record(), HasSubstr("call ntSysShutdown true"));
    EXPECT_THAT(Record(), HasSubstr("stop answered"));
    EXPECT_THAT(ServiceLog(), HasSubstr("TavroService.Run: JVM shutdown completed successfully"));
}

}  // namespace
