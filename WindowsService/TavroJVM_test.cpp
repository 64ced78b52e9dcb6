// Tests of the director host's batch command and error reports.
#include "WindowsService/TavroJVM.h"
#include "platform/PlatformState.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Hostsys/DSEnv.h"
#include "testing/support/FreshProcess.h"
#include "testing/support/ShellDirector.h"
#include "testing/support/TempDir.h"

#include "testing/support/InstallTree.h"
#include "testing/support/LogCapture.h"

namespace {

using tavro::testing::LogCapture;

using tavro::testing::ReadFile;
using tavro::testing::TempDir;
using tavro::testing::WriteFile;
using tavro::testing::WriteShellDirector;
namespace fs = std::filesystem;

// Each case sets errno directly before calling ReportSystemError, so the report reads that value.
// A nonzero errno makes it return false and log the case's text first, followed somewhere by
// "getLastError::". An errno of 0 returns true and logs nothing.
TEST(TavroJVMBatch, ReportsTheRuntimeErrorOfAFailedStart) {
    struct Case {
        int error;
        const char* line;
    };
    // The expected texts keep the leading blanks and wording the report writes. EIO has no text of
    // its own here and appears in the generic "unknown error:" form with its number.
    const Case cases[] = {
        {ENOENT, "File or path is not found\n"},
        {E2BIG, " Argument list exceeds 1024 bytes\n"},
        {ENOEXEC, " Specified file is not executable or has invalid executable-file format\n"},
        {ENOMEM, " Not enough memory is available to execute new process\n"},
        {EINVAL, "mode argument is invalid\n"},
        {EIO, "unknown error:5\n"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so the prefix check sees only what this case logged and not
        // the text of an earlier one.
        LogCapture log;
        errno = c.error;
        EXPECT_FALSE(TavroJVM::ReportSystemError()) << c.error;
        // rfind with a start position of 0 can only match at offset 0, so this checks that the
        // text begins with the case's line.
        EXPECT_EQ(log.Text().rfind(c.line, 0), 0u) << log.Text();
        EXPECT_NE(log.Text().find("getLastError::"), std::string::npos);
    }
    LogCapture log;
    errno = 0;
    EXPECT_TRUE(TavroJVM::ReportSystemError());
    EXPECT_EQ(log.Text(), "");
}

// A tree under a temporary directory, with its environment: the home is
// <tmp>/vantrix (or the directory given), the private file is open.
class TavroJVMTree : public testing::Test {
protected:
    // The module path handed to GetVantrixHome is <home>/bin/TavroService, from which DSEnv finds
    // the home. The env file must open here, or no later Set can store a record.
    void MakeTree(const std::string& homeName = "vantrix") {
        home_ = tmp_.Path() / homeName;
        tavro::testing::InstallTree(home_)
            .Directories({tavro::testing::kDataDir, tavro::testing::kConfigDir,
                          tavro::testing::kDirectorLogDir, tavro::testing::kShareDir})
            .File("common/jars/director.jar");
        env_.GetVantrixHome((home_ / "bin/TavroService").c_str());
        // An ASSERT inside a void helper only returns from MakeTree; the calling test goes on
        // unless it checks for a fatal failure itself.
        ASSERT_TRUE(env_.OpenEnvFile());
    }
    void SetUp() override { MakeTree(); }
    // Each record must be stored, so a test fails at the first record that could not be added
    // rather than later at a wrong mode or option.
    void Set(const char* name, const char* value) { ASSERT_TRUE(env_.AddEnvVar(name, value)); }

    // Copies the option strings in the order the TavroJVM holds them, so a test can compare the
    // whole ordered list with a single EXPECT_EQ.
    std::vector<std::string> Options(const TavroJVM& jvm) {
        std::vector<std::string> options;
        for (int i = 0; i < jvm.OptionCount(); ++i) options.push_back(jvm.Option(i).optionString);
        return options;
    }

    TempDir tmp_;
    fs::path home_;
    DSEnv env_;
};

TEST_F(TavroJVMTree, InitChoosesTheWayToRunTheDirector) {
    struct Case {
        const char* jvmProcess;
        const char* javaProcess;
        int mode;
    };
    // Without either record the director runs as a separate Java process. -JavaProcess Yes chooses
    // the switch mode, and No keeps the default. A -JVMProcess record set to Yes gives the
    // in-process mode.
    const Case cases[] = {{nullptr, nullptr, TavroJVM::kJavaProcess},
                          {nullptr, "Yes", TavroJVM::kJavaProcessSwitch},
                          {nullptr, "No", TavroJVM::kJavaProcess},
                          {"Yes", "Yes", TavroJVM::kInProcess}};
    // Set once before the loop: each case deletes only the two mode records, so the runtime path
    // stays in place for the in-process case.
    Set("-JVMPath", TAVRO_LIBJVM);
    for (const Case& c : cases) {
        // The mode records are deleted before each case so that one case's records never carry
        // into the next.
        env_.DeleteEnvVar("-JVMProcess");
        env_.DeleteEnvVar("-JavaProcess");
        if (c.jvmProcess) Set("-JVMProcess", c.jvmProcess);
        if (c.javaProcess) Set("-JavaProcess", c.javaProcess);
        // A new TavroJVM for each case, so no mode chosen by an earlier Init can remain.
        TavroJVM jvm;
        EXPECT_TRUE(jvm.Init(&env_, nullptr));
        EXPECT_EQ(jvm.GetMode(), c.mode);
        EXPECT_FALSE(jvm.GetDoNothing());
        // Only the in-process director has options and a runtime library.
        EXPECT_EQ(jvm.OptionCount() > 0, c.mode == TavroJVM::kInProcess);
    }
}

TEST_F(TavroJVMTree, InProcessDirectorGetsTheTreeOptionsInOrder) {
    Set("-JVMProcess", "");
    Set("-Verbose", "");
    Set("-JVMPath", TAVRO_LIBJVM);
    Set("-JVM", "-Xss2m");
    Set("-JVMThreadStack", "512K");
    Set("(-Xms", "-Xms64m");
    Set("(-Xdebug", "-Xdebug");
    // The settings line ends in \r\n, so 256m must be read without the carriage return to become
    // -Xmx256m. It sits between the two "(-X" records in the expected order.
    WriteFile(home_ / "specific/tavro/config/TAVRO.REG", "tavro.director.maxHeapSize=256m\r\n");
    TavroJVM jvm;
    LogCapture log;
    ASSERT_TRUE(jvm.Init(&env_, nullptr));
    std::string home = home_.string();
    std::vector<std::string> expected = {
        "vfprintf",
        "-Xverify:none",
        "-DSystem.Exit=no",
        "-Djava.class.path=" + env_.GetVantrixPath(""),
        "-Djava.library.path=" + home + "/common/share:" + home + "/common/jre/bin:" + home +
            "/common/jre/bin/hotspot:",
        "-DVantrix.Home=" + home,
        "-DZota.Home=" + (platform::StateDir() / "System32/ZOTASupLogs").string(),
        "-Xss2m",
        "-Xms64m",
        "-Xmx256m",
        "-Xdebug"};
    EXPECT_EQ(Options(jvm), expected);
    // The -JVMThreadStack value 512K gives 512 × 1024 = 524288 bytes.
    EXPECT_EQ(jvm.GetThreadStackSize(), 524288u);
    // The main arguments come in pairs, -errf then -outf, each followed by its file under
    // specific/norba/logs. A null ends the list, as in an argv.
    EXPECT_STREQ(jvm.MainArg(0), "-errf");
    EXPECT_EQ(jvm.MainArg(1), home + "/specific/norba/logs/director_err.txt");
    EXPECT_STREQ(jvm.MainArg(2), "-outf");
    EXPECT_EQ(jvm.MainArg(3), home + "/specific/norba/logs/director_out.txt");
    EXPECT_EQ(jvm.MainArg(4), nullptr);
}

// With no heap size in the settings file, the "(-Xmx" record's own value is used and comes last
// among the options.
TEST_F(TavroJVMTree, HeapRecordServesWhenTheSettingsFileHasNone) {
    Set("-JVMProcess", "");
    Set("-JVMPath", TAVRO_LIBJVM);
    Set("(-Xmx", "-Xmx128m");
    TavroJVM jvm;
    ASSERT_TRUE(jvm.Init(&env_, nullptr));
    EXPECT_EQ(Options(jvm).back(), "-Xmx128m");
}

// With no -JVMPath record, Init looks for libjvm.so under the home's common/jre/bin/hotspot, which
// MakeTree never creates, so Init fails and logs that path.
TEST_F(TavroJVMTree, MissingRuntimeIsLoggedAtInit) {
    Set("-JVMProcess", "");
    TavroJVM jvm;
    LogCapture log;
    EXPECT_FALSE(jvm.Init(&env_, nullptr));
    EXPECT_NE(log.Text().find("JavaCppVM::LoadJVMDll failed 0n file: " + home_.string() +
                              "/common/jre/bin/hotspot/libjvm.so"),
              std::string::npos)
        << log.Text();
}

// A tavro.bat that records its path and arguments and writes to both
// output streams.
void WriteRecordingBatch(const fs::path& home) {
    fs::path script = home / "bin/tavro.bat";
    // The script writes its $0 and each argument, each followed by '|', to "ran" beside it, so the
    // test sees its path and arguments exactly. It then prints "out" on stdout and "err" on
    // stderr.
    WriteFile(script,
              "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > \"$(dirname \"$0\")/ran\"\necho out\n"
              "echo err >&2\n");
    // owner_all gives read, write and execute to the owner alone; the start needs the execute bit
    // to run the script.
    fs::permissions(script, fs::perms::owner_all);
}

// The tree's path reaches the script as its own path byte for byte, and
// nothing of it is run as a command, whatever it holds.
TEST_F(TavroJVMTree, BatchStartRunsTheTreeScriptWithItsOutputFiles) {
    const fs::path marker = tmp_.Path() / "X";
    std::vector<std::string> prefixes = tavro::testing::HostileFolderNames(marker.string());
    // An ordinary folder name is checked first, ahead of the hostile names.
    prefixes.insert(prefixes.begin(), "plain");
    for (const std::string& prefix : prefixes) {
        SCOPED_TRACE(prefix);
        // Each case needs a fresh DSEnv, because MakeTree points it at a new home and reopens the
        // env file.
        env_ = DSEnv();
        MakeTree(prefix + "/vantrix");
        WriteRecordingBatch(home_);
        // The error file is seeded with "before", so the later check shows the script's output
        // added after it rather than replacing it.
        WriteFile(home_ / "specific/norba/logs/director_err.txt", "before\n");
        TavroJVM jvm;
        ASSERT_TRUE(jvm.Init(&env_, nullptr));
        EXPECT_TRUE(jvm.StartBatch()) << jvm.StartFailure();
        // The batch start passes the script the single argument "start".
        EXPECT_EQ(ReadFile(home_ / "bin/ran"), (home_ / "bin/tavro.bat").string() + "|start|");
        EXPECT_EQ(ReadFile(home_ / "specific/norba/logs/director_out.txt"), "out\n");
        EXPECT_EQ(ReadFile(home_ / "specific/norba/logs/director_err.txt"), "before\nerr\n");
        EXPECT_FALSE(fs::exists(marker));
    }
}

// Both output files are written by appending, so that a rotation that
// copies a file and cuts it to nothing (copytruncate) finds the director's
// next lines at its start, not after a hole of zero bytes.
TEST_F(TavroJVMTree, BatchOutputFilesAreAppendedTo) {
    MakeTree();
    // The script copies what the system says of its descriptors 1 and 2
    // (no redirection of its own, which the shell may make in place).
    const fs::path script = home_ / "bin/tavro.bat";
    // /proc/<pid>/fdinfo/N lists the open flags of descriptor N after "flags:". $$ is the shell
    // itself, so descriptors 1 and 2 are the ones StartBatch gave it.
    WriteFile(script,
              "#!/bin/sh\ncd \"$(dirname \"$0\")\" && cp /proc/$$/fdinfo/1 out && "
              "cp /proc/$$/fdinfo/2 err\n");
    fs::permissions(script, fs::perms::owner_all);
    TavroJVM jvm;
    ASSERT_TRUE(jvm.Init(&env_, nullptr));
    ASSERT_TRUE(jvm.StartBatch()) << jvm.StartFailure();
    for (const char* descriptor : {"out", "err"}) {
        SCOPED_TRACE(descriptor);
        std::istringstream info(ReadFile(home_ / "bin" / descriptor));
        std::string word;
        // Words are skipped up to "flags:"; the word after it is the octal flag value.
        while (info >> word && word != "flags:") {
        }
        std::string octal;
        ASSERT_TRUE(info >> octal);
        // The flags are parsed in base 8 and tested for the O_APPEND bit.
        EXPECT_NE(std::stoul(octal, nullptr, 8) & O_APPEND, 0u) << octal;
    }
}

// Here the module path is <home>/TavroService, not under bin, and the home's last name holds a
// blank. The tree has only the director's log folder.
TEST_F(TavroJVMTree, HomeWithABlankInItsLastNameStarts) {
    env_ = DSEnv();
    home_ = tmp_.Path() / "my tree";
    tavro::testing::InstallTree(home_).Directories({tavro::testing::kDirectorLogDir});
    env_.GetVantrixHome((home_ / "TavroService").c_str());
    WriteRecordingBatch(home_);
    TavroJVM jvm;
    ASSERT_TRUE(jvm.Init(&env_, nullptr));
    EXPECT_TRUE(jvm.StartBatch()) << jvm.StartFailure();
    // The blank reaches $0 unsplit: the recorded path is the script's whole path.
    EXPECT_EQ(ReadFile(home_ / "bin/ran"), (home_ / "bin/tavro.bat").string() + "|start|");
}

// A start that cannot open the director's files or run the script says
// which and the system's reason, and runs nothing.
TEST_F(TavroJVMTree, BatchStartThatCannotBeginSaysWhy) {
    const fs::path logs = home_ / "specific/norba/logs";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string failure;
    } cases[] = {
        {"no log folder", [&] { fs::remove_all(logs); },
         "the director's output file " + (logs / "director_out.txt").string() +
             " cannot be opened: No such file or directory"},
        {"a link in place of the error file",
         [&] { fs::create_symlink(tmp_.Path() / "elsewhere", logs / "director_err.txt"); },
         "the director's error file " + (logs / "director_err.txt").string() +
             " cannot be opened: Too many levels of symbolic links"},
        {"no script", [&] { fs::remove(home_ / "bin/tavro.bat"); },
         (home_ / "bin/tavro.bat").string() + " cannot be run: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env_ = DSEnv();
        // The tree is removed and rebuilt for each case, so one case's arrangement never reaches
        // the next.
        fs::remove_all(home_);
        MakeTree();
        WriteRecordingBatch(home_);
        c.arrange();
        TavroJVM jvm;
        ASSERT_TRUE(jvm.Init(&env_, nullptr));
        LogCapture log;
        EXPECT_FALSE(jvm.StartBatch());
        EXPECT_EQ(jvm.StartFailure(), c.failure);
        // The absence of "ran" proves the script never ran.
        EXPECT_FALSE(fs::exists(home_ / "bin/ran"));
        EXPECT_FALSE(fs::exists(tmp_.Path() / "elsewhere"));
    }
}

// Polls done every 20 ms and checks once more at the end, so a condition that becomes true at the
// deadline still counts. The count covers sleeps only, so a slow done() stretches the real wait.
// For example, 15000 ms gives up to 750 polls.
bool WaitUntil(const std::function<bool()>& done, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (done()) return true;
        Sleep(20);
    }
    return done();
}

class TavroJVMWatch : public TavroJVMTree {
protected:
    void SetUp() override {
        TavroJVMTree::SetUp();
        // The pid a test before this one took stays for the process's life.
        TavroCom::s_dwDirectorPid = 0;
        // Clears any pid signal left by an earlier test.
        ResetEvent(TavroCom::PidArrivedEvent());
        // Manual reset (TRUE) and unset at first (FALSE): once set, the event stays set for every
        // waiter.
        shutdown_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        basesocket::s_hShutdownEvent = shutdown_;
        WriteShellDirector(home_);
    }
    void TearDown() override {
        // The director's pid came from the director itself: end it whatever
        // state the host is in.
        if (TavroCom::s_dwDirectorPid != 0)
            kill(static_cast<pid_t>(TavroCom::s_dwDirectorPid), SIGKILL);
        // Setting shutdown_ after the kill ends any watch left behind. Unsetting EXIT_AFTER keeps
        // it from reaching a later test's director.
        SetEvent(shutdown_);
        unsetenv("EXIT_AFTER");
    }
    // A timeout of 0 makes this an immediate check.
    bool ShutdownSet(int ms) { return WaitForSingleObject(shutdown_, ms) == WAIT_OBJECT_0; }

    HANDLE shutdown_ = nullptr;
};

TEST_F(TavroJVMWatch, DirectorProcessReportsItsPidAndIsWatched) {
    // Held by unique_ptr, so it can be destroyed at a chosen point once the watch has ended.
    auto jvm = std::make_unique<TavroJVM>();
    ASSERT_TRUE(jvm->Init(&env_, shutdown_));
    ASSERT_TRUE(jvm->StartJavaThread());
    // Until the pid arrives, this handle is the watch thread's; the wait below sees it replaced by
    // the director's process handle.
    HANDLE watchThread = TavroJVM::DirectorHandle();
    ASSERT_NE(watchThread, nullptr);
    ASSERT_TRUE(WaitUntil([] { return TavroCom::s_dwDirectorPid != 0; }, 15000));
    ASSERT_TRUE(WaitUntil([&] { return TavroJVM::DirectorHandle() != watchThread; }, 5000));
    // The started director wrote "Qim-" followed by this test process's id.
    EXPECT_EQ(ReadFile(home_ / "bin/hello"), "Qim-" + std::to_string(GetCurrentProcessId()));
    HANDLE director = TavroJVM::DirectorHandle();
    ASSERT_NE(director, nullptr);
    // A zero-timeout wait returns WAIT_TIMEOUT while the director process still runs.
    EXPECT_EQ(WaitForSingleObject(director, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(ShutdownSet(0));

    // The end of the director ends the watch and asks the service to stop.
    LogCapture log;
    ASSERT_TRUE(TerminateProcess(director, 9));
    EXPECT_TRUE(ShutdownSet(15000));
    EXPECT_TRUE(WaitUntil([&] { return !jvm->WatchThreadRunning(); }, 15000));
    EXPECT_NE(log.Text().find("TavroJVM.StartJava is exiting java.exe is assumed to be stopped"),
              std::string::npos)
        << log.Text();
    jvm.reset();
}

TEST_F(TavroJVMWatch, DirectorThatExitsByItselfStopsTheService) {
    setenv("EXIT_AFTER", "3", 1);  // time for its pid to be taken on a busy machine
    TavroJVM jvm;
    ASSERT_TRUE(jvm.Init(&env_, shutdown_));
    ASSERT_TRUE(jvm.StartJavaThread());
    EXPECT_TRUE(ShutdownSet(20000));
    EXPECT_TRUE(WaitUntil([&] { return !jvm.WatchThreadRunning(); }, 15000));
    // A nonzero pid shows the director reported itself before it exited by itself.
    EXPECT_NE(TavroCom::s_dwDirectorPid.load(), 0u);
}

TEST_F(TavroJVMWatch, ServiceStopEndsTheWatch) {
    TavroJVM jvm;
    ASSERT_TRUE(jvm.Init(&env_, shutdown_));
    ASSERT_TRUE(jvm.StartJavaThread());
    ASSERT_TRUE(WaitUntil([] { return TavroCom::s_dwDirectorPid != 0; }, 15000));
    Sleep(200);
    // Sets the event as a service stop would.
    SetEvent(shutdown_);
    EXPECT_TRUE(WaitUntil([&] { return !jvm.WatchThreadRunning(); }, 15000));
    // The director runs on (it ignored no stop byte: nothing serves 9292).
    EXPECT_EQ(WaitForSingleObject(TavroJVM::DirectorHandle(), 0), WAIT_TIMEOUT);
}

// A Java VM is made once a process (none after one has ended): the case
// runs in a fresh copy of the test program.
TEST_F(TavroJVMWatch, InProcessDirectorWithoutItsClassStopsTheService) {
    tavro::testing::InFreshProcess(
        [&] {
            Set("-JVMProcess", "");
            Set("-JVMPath", TAVRO_LIBJVM);
            Set("-JVM", "-Xrs");
            LogCapture log;
            {
                TavroJVM jvm;
                ASSERT_TRUE(jvm.Init(&env_, shutdown_));
                ASSERT_TRUE(jvm.StartJavaThread());
                EXPECT_TRUE(ShutdownSet(30000));
                EXPECT_TRUE(WaitUntil([&] { return !jvm.WatchThreadRunning(); }, 30000));
            }
            // The tree's director.jar holds no main class, so RunClass fails and the service is
            // asked to stop.
            EXPECT_NE(log.Text().find("TavroJVM.RunClass Couldn't find class "
                                      "com/pelmar/vantrix/tavro/core/TAVROController"),
                      std::string::npos)
                << log.Text();
            EXPECT_NE(log.Text().find("Option: 0 -Xverify:none"), std::string::npos);
            EXPECT_NE(log.Text().find("JavaCppVM.UnloadJVM end "), std::string::npos);
        },
        {tmp_.Path()});
}

}  // namespace
