// Tests of a program run with an argument vector: its status, its output, and the handle of the
// programs it leaves running.
#include "platform/ProgramRun.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/ScopedHandle.h"
#include "platform/base/Files.h"
#include "platform/winbase.h"
#include "testing/support/ChildProcesses.h"
#include "testing/support/TempDir.h"

namespace {

using platform::ScopedHandle;
using tavro::testing::ChildGuard;
using tavro::testing::ReadFile;
using tavro::testing::TempDir;

// Long enough to tell that the handle waits for its programs; far below a
// bound that would stand for a hang.
constexpr DWORD kStillRunningMs = 300;
constexpr DWORD kEndBoundMs = 20000;

// Runs `script` through the shell, which the test chooses to use: its
// status, the handle in `leftRunning`.
int RunScript(const std::string& script, ScopedHandle& leftRunning) {
    HANDLE raw = nullptr;
    const int status = platform::RunProgram({{"/bin/sh", "-c", script}, -1, -1, {}}, &raw);
    leftRunning.Reset(raw);
    return status;
}

TEST(ProgramRun, GivesTheProgramsStatusAndEndsAtOnceWithNothingLeftRunning) {
    ScopedHandle leftRunning;
    const int status = RunScript("exit 3", leftRunning);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 3);
    ASSERT_TRUE(leftRunning);
    EXPECT_EQ(WaitForSingleObject(leftRunning.Get(), kEndBoundMs), WAIT_OBJECT_0);
    // It stays signalled.
    EXPECT_EQ(WaitForSingleObject(leftRunning.Get(), 0), WAIT_OBJECT_0);
}

// A program the command starts in the background holds the handle until it
// ends, however it ends, whatever descriptors below the pipe's it closes,
// and after the process that started it has ended.
TEST(ProgramRun, ProgramsLeftRunningHoldTheHandleUntilTheyEnd) {
    struct Case {
        const char* what;
        const char* command;  // leaves one program running, its pid in PIDFILE
        int signal;           // what ends it
    } cases[] = {
        {"a program", "sleep 30 </dev/null >/dev/null 2>&1 & echo $! > PIDFILE", SIGKILL},
        {"a program that closes the shell's descriptors",
         "sh -c 'exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- 2>&-; exec sleep 30' </dev/null "
         ">/dev/null & echo $! > PIDFILE",
         SIGTERM},
        {"the program of a process that has ended",
         "sh -c 'sleep 30 </dev/null >/dev/null 2>&1 & echo $! > PIDFILE'", SIGKILL},
    };
    ChildGuard guard;  // the programs left running are reaped here
    TempDir dir;
    const std::string pidFile = (dir.Path() / "pid").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string command = c.command;
        command.replace(command.find("PIDFILE"), 7, pidFile);
        ScopedHandle leftRunning;
        const int status = RunScript(command, leftRunning);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_TRUE(leftRunning);
        const pid_t program = static_cast<pid_t>(std::stoi(ReadFile(pidFile)));
        EXPECT_EQ(WaitForSingleObject(leftRunning.Get(), kStillRunningMs), WAIT_TIMEOUT);
        kill(program, c.signal);
        EXPECT_EQ(WaitForSingleObject(leftRunning.Get(), kEndBoundMs), WAIT_OBJECT_0);
        EXPECT_NE(ChildGuard::WaitChild(program, static_cast<int>(kEndBoundMs)), -1);
    }
}

TEST(ProgramRun, LeavesNoDescriptorOfThePipeInThisProcess) {
    ScopedHandle leftRunning;
    ASSERT_NE(RunScript("true", leftRunning), -1);
    // Were the write end still open here, the handle would never be signalled.
    EXPECT_EQ(WaitForSingleObject(leftRunning.Get(), kEndBoundMs), WAIT_OBJECT_0);
}

// The program and its arguments reach it as they are, whatever bytes they
// hold, whether the file names its interpreter or not; its output goes to
// the descriptors it is given, and it starts with the default action of a
// signal this process ignores.
TEST(ProgramRun, ArgumentsReachTheProgramByteForByte) {
    TempDir dir;
    const std::string marker = (dir.Path() / "X").string();
    const std::string body = "printf '%s|' \"$0\" \"$@\"\nkill -PIPE $$\n";
    struct Case {
        const char* what;
        const char* header;  // the script's first line
    } cases[] = {{"a script that names its interpreter", "#!/bin/sh\n"},
                 {"a script without a #! line", ""}};
    const std::vector<std::string> names = {"a b",  "\xc3\xbc\xe6\x97\xa5",     "a$HOME b$(id)",
                                            "it's", "a;touch " + marker + ";b", "-x"};
    signal(SIGPIPE, SIG_IGN);
    for (const Case& c : cases) {
        for (const std::string& name : names) {
            SCOPED_TRACE(std::string(c.what) + ": " + name);
            const std::filesystem::path folder = dir.Path() / name;
            std::filesystem::create_directories(folder);
            const std::string program = (folder / "run me").string();
            tavro::testing::WriteFile(program, c.header + body);
            std::filesystem::permissions(program, std::filesystem::perms::owner_all);
            const std::string out = (dir.Path() / "out").string();
            platform::ScopedFd output(
                platform::OpenFile(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
            ASSERT_TRUE(output);
            HANDLE raw = nullptr;
            const int status =
                platform::RunProgram({{program, "start", name}, output.Get(), -1, {}}, &raw);
            ScopedHandle leftRunning(raw);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
            EXPECT_EQ(ReadFile(out), program + "|start|" + name + "|");
            EXPECT_FALSE(std::filesystem::exists(marker));
        }
    }
    signal(SIGPIPE, SIG_DFL);
}

TEST(ProgramRun, ProgramThatCannotRunGivesTheSystemsReason) {
    TempDir dir;
    const std::string notExecutable = (dir.Path() / "plain").string();
    tavro::testing::WriteFile(notExecutable, "#!/bin/sh\n");
    struct Case {
        std::string program;
        int error;
    } cases[] = {{(dir.Path() / "missing").string(), ENOENT}, {notExecutable, EACCES}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        HANDLE raw = reinterpret_cast<HANDLE>(1);
        errno = 0;
        EXPECT_EQ(platform::RunProgram({{c.program, "start"}, -1, -1, {}}, &raw), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(raw, nullptr);
    }
}

}  // namespace

// A process that adopts what its programs leave running reads how each of
// them ended, an exit status or a signal, and reaps it; the other ended
// ones are reaped together. A process that is not its child has nothing to
// read.
TEST(ProgramRun, AdoptedProgramsLeftRunningTellHowTheyEnded) {
    ASSERT_TRUE(platform::AdoptLeftRunning());
    TempDir dir;
    struct Case {
        const char* what;
        const char* command;  // leaves one program running, its pid in PIDFILE
        int signal;           // sent to it, or 0
        DWORD exitCode;
        const char* how;
    } cases[] = {
        // It ends once the script has ended, so that it is this process's.
        {"exits",
         "(while kill -0 $$; do sleep 0.05; done; exit 7) </dev/null >/dev/null 2>&1 & "
         "echo $! > PIDFILE",
         0, 7, "exited with status 7"},
        {"killed", "exec sleep 30 </dev/null >/dev/null 2>&1 & echo $! > PIDFILE", SIGKILL, 137,
         "was killed by signal 9 (SIGKILL)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string pidFile = (dir.Path() / "pid").string();
        std::string command = c.command;
        command.replace(command.find("PIDFILE"), 7, pidFile);
        ScopedHandle leftRunning;
        ASSERT_EQ(RunScript(command, leftRunning), 0);
        const int pid = std::stoi(ReadFile(pidFile));
        if (c.signal) kill(pid, c.signal);
        const std::optional<platform::ChildEnd> end = platform::ReapChild(pid, kEndBoundMs);
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->ExitCode(), c.exitCode);
        EXPECT_EQ(end->How(), c.how);
        EXPECT_FALSE(platform::ReapChild(pid).has_value()) << "reaped once";
    }

    ScopedHandle leftRunning;
    ASSERT_EQ(RunScript("(exit 1) & (exit 2) & (sleep 0.1; exit 3) &", leftRunning), 0);
    ASSERT_EQ(WaitForSingleObject(leftRunning.Get(), kEndBoundMs), WAIT_OBJECT_0);
    platform::ReapEndedChildren(0);
    EXPECT_TRUE(tavro::testing::WaitFor([] {
        platform::ReapEndedChildren(0);
        return ChildGuard::Children().empty();
    }));
    EXPECT_FALSE(platform::ReapChild(1).has_value()) << "no child of this process";
}
