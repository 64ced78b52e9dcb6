// Tests of a command through the shell: its status, and the handle of the programs it leaves
// running.
#include "platform/ShellCommand.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "platform/ScopedHandle.h"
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

TEST(ShellCommand, GivesTheShellsStatusAndEndsAtOnceWithNothingLeftRunning) {
    HANDLE raw = nullptr;
    const int status = platform::RunShellCommand("exit 3", &raw);
    ScopedHandle leftRunning(raw);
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
TEST(ShellCommand, ProgramsLeftRunningHoldTheHandleUntilTheyEnd) {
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
        HANDLE raw = nullptr;
        const int status = platform::RunShellCommand(command, &raw);
        ScopedHandle leftRunning(raw);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_TRUE(leftRunning);
        const pid_t program = static_cast<pid_t>(std::stoi(ReadFile(pidFile)));
        EXPECT_EQ(WaitForSingleObject(leftRunning.Get(), kStillRunningMs), WAIT_TIMEOUT);
        kill(program, c.signal);
        EXPECT_EQ(WaitForSingleObject(leftRunning.Get(), kEndBoundMs), WAIT_OBJECT_0);
        EXPECT_NE(ChildGuard::WaitChild(program, static_cast<int>(kEndBoundMs)), -1);
    }
}

TEST(ShellCommand, LeavesNoDescriptorOfThePipeInThisProcess) {
    HANDLE raw = nullptr;
    ASSERT_NE(platform::RunShellCommand("true", &raw), -1);
    ScopedHandle leftRunning(raw);
    // Were the write end still open here, the handle would never be signalled.
    EXPECT_EQ(WaitForSingleObject(leftRunning.Get(), kEndBoundMs), WAIT_OBJECT_0);
}

}  // namespace
