// Tests of tavrostat as a process, with a tree of its own and real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/support/ChildProcesses.h"
#include "testing/support/SleeperProcess.h"
#include "testing/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using tavro::testing::ChildGuard;
using tavro::testing::ChildResult;
using tavro::testing::RunChild;
using tavro::testing::SleeperProcess;
using tavro::testing::TempDir;
using tavro::testing::WriteFile;

// The exact texts Report prints for the undetermined and the process-gone cases; the tests compare
// whole outputs, so a change of wording there must be made here too.
constexpr char kUndetermined[] = "The status of the Director process could not be determined\n";
constexpr char kGone[] =
    "The Director's status file indicates it is running, but the process ID\n"
    "was not found, so the Director process is NOT running.\n";

// The process id in decimal, the form the status file and the pid files carry.
std::string Id(const SleeperProcess& process) { return std::to_string(process.Pid()); }

// Each test gets its own temporary tree as VANTRIX_HOME, with the data directory already made, and
// a sleeper named java and one named TavroService that live as long as the test.
class TavrostatTest : public testing::Test {
protected:
    void SetUp() override {
        // Stops SetUp before anything is created or set in the environment when the temporary
        // directory could not be made.
        ASSERT_FALSE(tmp_.Path().empty());
        home_ = tmp_.Path() / "vantrix";
        fs::create_directories(home_ / "specific/tavro/data");
        // Overwrites any inherited value, so every child started by the test reads its status file
        // from this tree.
        setenv("VANTRIX_HOME", home_.c_str(), 1);
    }

    // Writes the file at the path that tavrostat's "could not be opened" message names in
    // MissingHomeOrFile.
    void Status(const std::string& text) {
        WriteFile(home_ / "specific/tavro/data/tavro.stat", text);
    }

    // TAVROSTAT is the program's path, put in as argv[0]; the arguments are taken by value, so the
    // caller's list is left as it was.
    static ChildResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), TAVROSTAT);
        return RunChild(args);
    }
    // A command line it does not take: the usage on standard error, status
    // 2, and no report.
    static void ExpectMisused(std::vector<std::string> args) {
        SCOPED_TRACE(testing::PrintToString(args));
        args.insert(args.begin(), TAVROSTAT);
        const tavro::testing::ChildStreams run = tavro::testing::RunChildStreams(args);
        EXPECT_EQ(run.out, "");
        // A position of 0 from rfind with a start of 0 means the error text begins with the
        // complaint line followed by the start of the usage.
        EXPECT_EQ(run.err.rfind("tavrostat: the arguments are not a form it takes\nusage: "
                                "tavrostat [silent] ",
                                0),
                  0u)
            << run.err;
        EXPECT_EQ(run.exitStatus, 2);
    }
    // The label, often the status file's text, says which case failed.
    static void Expect(const std::vector<std::string>& args, const std::string& output, int status,
                       const std::string& label) {
        const ChildResult result = Run(args);
        EXPECT_EQ(result.output, output) << label << " " << testing::PrintToString(args);
        EXPECT_EQ(result.exitStatus, status) << label << " " << testing::PrintToString(args);
    }

    // An id no process has: one that just ended.
    static std::string GonePid() {
        // The returned id belonged to a process that has already ended, so a lookup of it finds
        // nothing.
        SleeperProcess gone;
        std::string pid = std::to_string(gone.Pid());
        gone.End();
        return pid;
    }

    ChildGuard guard_;
    TempDir tmp_{"tavrostat"};
    fs::path home_;
    // These programs carry the names the lookups accept as a director; the pid-file cases show
    // that any name given with -m matches them.
    SleeperProcess java_{"java"};
    SleeperProcess service_{"TavroService"};
};

// Each row of the report table, and the same in silence.
TEST_F(TavrostatTest, ReportFollowsStatusFileAndProcess) {
    // A live process that is neither java nor TavroService, so the report counts the director as
    // gone (9).
    const std::string self = std::to_string(getpid());
    const std::string java = Id(java_);
    const std::string gone = GonePid();
    const std::string checking = "Checking for TAVRO director with PID ";
    struct Case {
        std::string status;
        std::string output;
        int exit;
    } cases[] = {
        {"SYSTEM_DOWN", "The Director process is NOT running.\n", 1},
        {"SYSTEM_ERROR 12\n", "The Director process is NOT running.\n", 1},
        {"SYSTEM_UP " + java, checking + java + "\nThe Director process is running.\n", 3},
        {"SYSTEM_STARTING\r\n" + java + "\r\n",
         checking + java + "\nThe Director process is starting up.\n", 5},
        {"SYSTEM_SHUTDOWN " + java, checking + java + "\nThe Director process is shutting down.\n",
         7},
        {"SYSTEM_UP " + Id(service_),
         checking + Id(service_) + "\nThe Director process is running.\n", 3},
        {"SYSTEM_UP " + self, checking + self + "\n" + kGone, 9},
        {"SYSTEM_UP " + gone, checking + gone + "\n" + kGone, 9},
        {"SYSTEM_UP", std::string("Could not read PID from TAVRO status file.\n") + kUndetermined,
         99},
        {"system_up " + java, kUndetermined, 99},
        {"", std::string("Could not read status from TAVRO status file.\n") + kUndetermined, 99},
        {std::string(300, 'S') + " " + java, kUndetermined, 99},
        {"SYSTEM_UP " + std::string(200, '0') + java,
         checking + std::string(200, '0') + java + "\nThe Director process is running.\n", 3},
    };
    // Each status is checked three ways: the report with its text, silent with no text but the
    // same status, and a command line tavrostat does not take, which gives 2 whatever the file
    // says.
    for (const Case& c : cases) {
        Status(c.status);
        Expect({}, c.output, c.exit, c.status);
        Expect({"silent"}, "", c.exit, c.status);
        ExpectMisused({"unknown-mode", "x"});
    }
}

TEST_F(TavrostatTest, MissingHomeOrFile) {
    // The full path, as the message prints it.
    const std::string file = (home_ / "specific/tavro/data/tavro.stat").string();
    const std::string unopened = "The TAVRO status file, " + file + " could not be opened\n";
    Expect({}, unopened + kUndetermined, 99, "no file");
    Expect({"pid"}, unopened, 0, "no file");
    Expect({"-tavro"}, unopened, 1, "no file");
    Expect({"silent"}, "", 99, "no file");
    // A pipe in its place is not opened, so nothing waits on a writer.
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    // A pipe in the file's place gives the same answer as a missing file.
    Expect({}, unopened + kUndetermined, 99, "pipe");
    // Without the variable the message names the variable instead of the file; pid still answers 0
    // and -tavro answers 1.
    unsetenv("VANTRIX_HOME");
    const std::string unset = "The VANTRIX_HOME environment variable is not set.\n";
    Expect({}, unset + kUndetermined, 99, "no home");
    Expect({"pid"}, unset, 0, "no home");
    Expect({"-tavro"}, unset, 1, "no home");
    Expect({"silent"}, "", 99, "no home");
}

TEST_F(TavrostatTest, PidQueryPrintsTheRunningDirectorsId) {
    const int java = std::stoi(Id(java_));
    // An exit status keeps only the low 8 bits, and a low byte of 0 would read as success, so it
    // becomes 255: id 512 gives 255, id 300 gives 44.
    const int mapped = (java & 0xFF) ? (java & 0xFF) : 255;
    Status("SYSTEM_UP " + Id(java_));
    Expect({"pid"}, Id(java_) + "\n", mapped, "up");
    // A leading zero in the file; the printed id has none, as the value is parsed and printed
    // again as a number.
    Status("SYSTEM_STARTING 0" + Id(java_));
    Expect({"pid"}, Id(java_) + "\n", mapped, "starting");
    // A live process that is not a director program, so nothing is printed and the status is 0.
    Status("SYSTEM_UP " + std::to_string(getpid()));
    Expect({"pid"}, "", 0, "not the director");
    Status("SYSTEM_DOWN " + Id(java_));
    Expect({"pid"}, "", 0, "down");
    Status("SYSTEM_UP");
    // The reading message is printed even in pid mode, because pid mode reads the file without
    // quiet.
    Expect({"pid"}, "Could not read PID from TAVRO status file.\n", 0, "no pid");
}

TEST_F(TavrostatTest, PidFileCheck) {
    const fs::path file = tmp_.Path() / "app.pid";
    // A program whose name is longer than the 15 characters the system keeps.
    const fs::path longName = tmp_.Path() / "director-helper-long-name";
    // A copy of sleep under a name over 15 characters; the check must match the whole name, so the
    // exact name gives 3 and a longer one gives 1.
    fs::copy_file("/bin/sleep", longName);
    SleeperProcess helper(longName.string(), "60");
    struct Case {
        std::string contents;  // none: no file
        std::string name;
        int exit;
    } cases[] = {
        {std::to_string(getpid()) + "\n", "tavrostat_test", 3},
        {std::to_string(getpid()), "stat_te", 3},
        {std::to_string(getpid()), "other", 1},
        {Id(java_), "anything", 3},
        {Id(service_), "anything", 3},
        {GonePid(), "gone", 1},
        {"", "tavrostat_test", 99},
        {"  \n\t", "tavrostat_test", 99},
        {"none-a-number", "tavrostat_test", 1},
        {Id(helper), "director-helper-long-name", 3},
        {Id(helper), "director-helper-long-named", 1},
    };
    for (const Case& c : cases) {
        WriteFile(file, c.contents);
        Expect({"-f", file.string(), "-m", c.name}, "", c.exit, c.contents);
    }
    // A missing pid file gives 99, and so does a pipe in its place.
    Expect({"-f", (tmp_.Path() / "missing").string(), "-m", "x"}, "", 99, "missing");
    const fs::path pipe = tmp_.Path() / "pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    Expect({"-f", pipe.string(), "-m", "x"}, "", 99, "pipe");
    // Without "-m" and a name it is a wrong use.
    Status("SYSTEM_DOWN");
    // A missing name, another flag in the place of -m, and an extra argument are each a misuse.
    ExpectMisused({"-f", file.string(), "-m"});
    ExpectMisused({"-f", file.string(), "-x", "y"});
    ExpectMisused({"-f", file.string(), "-m", "x", "extra"});
}

// Waits until `process` has ended without reaping it: it stays a zombie
// (state Z) until its SleeperProcess reaps it.
bool MakeZombie(const SleeperProcess& process) {
    // The kill ends the process, and WNOWAIT waits for its end without reaping it, so its id still
    // names a process in state Z.
    if (kill(process.Pid(), SIGKILL) != 0) return false;
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(process.Pid()), &info, WEXITED | WNOWAIT) == 0;
}

// A director (or service) that has exited while its parent has not reaped
// it is not running, in every mode that looks the process up.
// A request for help or the version is answered on standard output.
TEST_F(TavrostatTest, HelpAndVersionAreAnswered) {
    // Each request stands alone on the command line; with an extra argument it is a misuse.
    for (const char* request : {"--help", "-h", "--version"}) {
        SCOPED_TRACE(request);
        const tavro::testing::ChildStreams run =
            tavro::testing::RunChildStreams({TAVROSTAT, request});
        const bool version = std::string(request) == "--version";
        EXPECT_EQ(run.out.rfind(version ? "tavrostat (Tavro) " : "usage: tavrostat [silent] ", 0),
                  0u)
            << run.out;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exitStatus, 0);
    }
    ExpectMisused({"--help", "x"});
}

// Fresh sleepers, so the fixture's java and TavroService keep running; each mode that looks up a
// zombie answers as if the process were gone: report 9, -tavro 1, pid 0, pid file 1.
TEST_F(TavrostatTest, AnUnreapedProcessIsNotRunning) {
    SleeperProcess java("java");
    SleeperProcess service("TavroService");
    ASSERT_TRUE(MakeZombie(java));
    ASSERT_TRUE(MakeZombie(service));
    const std::string checking = "Checking for TAVRO director with PID ";
    for (const SleeperProcess* zombie : {&java, &service}) {
        const std::string pid = Id(*zombie);
        Status("SYSTEM_UP " + pid);
        Expect({}, checking + pid + "\n" + kGone, 9, "report");
        Expect({"silent"}, "", 9, "silent");
        Expect({"-tavro"}, "", 1, "-tavro");
        Expect({"pid"}, "", 0, "pid");
        const fs::path file = tmp_.Path() / "zombie.pid";
        WriteFile(file, pid + "\n");
        Expect({"-f", file.string(), "-m", "anything"}, "", 1, "pid file");
    }
}

// Only SYSTEM_UP with the service program's id gives 3; java under SYSTEM_UP and the service under
// SYSTEM_STARTING both give 1, and a missing id prints the reading message and gives 1.
TEST_F(TavrostatTest, ServiceCheckWantsTheServiceProgram) {
    Status("SYSTEM_UP " + Id(service_));
    Expect({"-tavro"}, "", 3, "service");
    Status("SYSTEM_UP " + Id(java_));
    Expect({"-tavro"}, "", 1, "java");
    Status("SYSTEM_STARTING " + Id(service_));
    Expect({"-tavro"}, "", 1, "starting");
    Status("SYSTEM_UP");
    Expect({"-tavro"}, "Could not read PID from TAVRO status file.\n", 1, "no pid");
}

}  // namespace
