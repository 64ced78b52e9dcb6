// Tests of the platform's opening of files and sockets: close-on-exec, modes, refusals, names in
// any case.
#include "platform/base/Files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/Sockets.h"
#include "testing/support/ChildProcesses.h"
#include "testing/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using tavro::testing::ReadFile;
using tavro::testing::SurvivesExec;
using tavro::testing::TempDir;
using tavro::testing::WriteFile;

// A descriptor of each kind the platform opens does not reach a program
// this process starts; a descriptor opened without the flag does, which
// shows that the look would see one that leaked.
TEST(PlatformFiles, EveryOpenClosesOnExec) {
    TempDir dir("files");
    ASSERT_FALSE(dir.Path().empty());
    const std::string file = (dir.Path() / "file").string();
    WriteFile(file, "bytes\n");
    struct Case {
        const char* what;
        std::function<platform::ScopedFd()> open;
        bool survives;
    } const cases[] = {
        {"open without the flag",
         [&] { return platform::ScopedFd(::open(file.c_str(), O_RDONLY)); }, true},
        {"OpenFile", [&] { return platform::ScopedFd(platform::OpenFile(file.c_str(), O_RDONLY)); },
         false},
        {"OpenRegularDescriptor",
         [&] { return platform::ScopedFd(platform::OpenRegularDescriptor(file.c_str())); }, false},
        {"ListenLoopback", [] { return platform::ScopedFd(platform::ListenLoopback(0, 1)); },
         false},
        {"NewLocalDatagramSocket",
         [] { return platform::ScopedFd(platform::NewLocalDatagramSocket()); }, false},
    };
    for (const Case& c : cases) {
        platform::ScopedFd fd = c.open();
        ASSERT_TRUE(fd) << c.what;
        EXPECT_EQ(SurvivesExec(fd.Get()), c.survives) << c.what;
    }
    // A stream's own descriptor, in every mode: the stream stays open while
    // the program runs.
    for (const char* mode : {"r", "rb", "r+", "re", "w", "wb", "a", "a+"}) {
        FILE* opened = platform::OpenStream(file.c_str(), mode);
        ASSERT_NE(opened, nullptr) << mode;
        EXPECT_FALSE(SurvivesExec(fileno(opened))) << mode;
        std::fclose(opened);
    }
    FILE* regular = platform::OpenRegularFile(file.c_str());
    ASSERT_NE(regular, nullptr);
    EXPECT_FALSE(SurvivesExec(fileno(regular)));
    std::fclose(regular);
}

// A standard stream reopened on a file keeps its descriptor, which a
// program this one starts inherits; what it reads and writes is the file's.
TEST(PlatformFiles, ReopenedStandardStreamsKeepTheirDescriptorAndReachAStartedProgram) {
    TempDir dir("files");
    ASSERT_FALSE(dir.Path().empty());
    const std::string input = (dir.Path() / "input").string();
    const std::string log = (dir.Path() / "log").string();
    WriteFile(input, "first line\n");
    WriteFile(log, "kept\n");
    struct Case {
        FILE* stream;
        int fd;
        const char* path;
        platform::StandardStreamUse use;
    } const cases[] = {
        {stdin, 0, input.c_str(), platform::StandardStreamUse::kRead},
        {stderr, 2, log.c_str(), platform::StandardStreamUse::kAppend},
    };
    for (const Case& c : cases) {
        // The test's own stream comes back at the end.
        std::fflush(c.stream);
        const platform::ScopedFd saved(::fcntl(c.fd, F_DUPFD_CLOEXEC, 3));
        ASSERT_TRUE(saved);
        const bool reopened = platform::ReopenStandardStream(c.stream, c.path, c.use);
        const int fd = fileno(c.stream);
        const bool survives = SurvivesExec(fd);
        std::string read;
        if (c.use == platform::StandardStreamUse::kRead) {
            char line[64] = {};
            if (std::fgets(line, sizeof line, c.stream)) read = line;
        } else {
            std::fputs("appended\n", c.stream);
            std::fflush(c.stream);
        }
        ::dup2(saved.Get(), c.fd);
        std::clearerr(c.stream);
        ASSERT_TRUE(reopened) << c.path;
        EXPECT_EQ(fd, c.fd) << c.path;
        EXPECT_TRUE(survives) << c.path;
        if (c.use == platform::StandardStreamUse::kRead) {
            EXPECT_EQ(read, "first line\n");
        }
    }
    EXPECT_EQ(ReadFile(log), "kept\nappended\n");
}

// A log reopened under stderr is made as every file of the tree is, and a
// link planted in its place, or a file missing for input, leaves the
// stream where it was.
TEST(PlatformFiles, ReopenedStandardStreamIsMadeSafelyOrLeftAsItWas) {
    TempDir dir("files");
    ASSERT_FALSE(dir.Path().empty());
    const fs::path target = dir.Path() / "target";
    WriteFile(target, "kept\n");
    fs::create_symlink(target, dir.Path() / "link");
    const std::string made = (dir.Path() / "made").string();
    const std::string link = (dir.Path() / "link").string();
    const std::string missing = (dir.Path() / "missing").string();
    struct Case {
        FILE* stream;
        int fd;
        const char* path;
        platform::StandardStreamUse use;
        int error;  // 0: reopened
    } const cases[] = {
        {stderr, 2, made.c_str(), platform::StandardStreamUse::kAppend, 0},
        {stderr, 2, link.c_str(), platform::StandardStreamUse::kAppend, ELOOP},
        {stdin, 0, missing.c_str(), platform::StandardStreamUse::kRead, ENOENT},
    };
    for (const Case& c : cases) {
        std::fflush(c.stream);
        const platform::ScopedFd saved(::fcntl(c.fd, F_DUPFD_CLOEXEC, 3));
        ASSERT_TRUE(saved);
        struct stat before {};
        ASSERT_EQ(::fstat(c.fd, &before), 0);
        const mode_t previous = umask(0);
        errno = 0;
        const bool reopened = platform::ReopenStandardStream(c.stream, c.path, c.use);
        const int error = errno;
        umask(previous);
        struct stat after {};
        const bool open = ::fstat(c.fd, &after) == 0;
        ::dup2(saved.Get(), c.fd);
        std::clearerr(c.stream);
        EXPECT_EQ(reopened, c.error == 0) << c.path;
        if (c.error != 0) {
            EXPECT_EQ(error, c.error) << c.path;
            EXPECT_TRUE(open && after.st_ino == before.st_ino && after.st_dev == before.st_dev)
                << c.path << ": the stream's file changed";
        }
    }
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFile(target), "kept\n");
}

TEST(PlatformFiles, OpenStreamRefusesWhatItCannotOpenSafely) {
    TempDir dir("files");
    ASSERT_FALSE(dir.Path().empty());
    const fs::path target = dir.Path() / "target";
    WriteFile(target, "kept\n");
    fs::create_symlink(target, dir.Path() / "link");
    struct Case {
        const char* name;
        const char* mode;
        int error;
    } const cases[] = {
        {"missing", "r", ENOENT},
        {"target", "x", EINVAL},  // no such mode
        {"link", "w", ELOOP},     // a link planted where a file is written
        {"link", "a", ELOOP},
    };
    for (const Case& c : cases) {
        errno = 0;
        const std::string path = (dir.Path() / c.name).string();
        EXPECT_EQ(platform::OpenStream(path.c_str(), c.mode), nullptr) << c.name << " " << c.mode;
        EXPECT_EQ(errno, c.error) << c.name << " " << c.mode;
    }
    EXPECT_EQ(tavro::testing::ReadFile(target), "kept\n");
}

TEST(PlatformFiles, OpenStreamMakesAFileWithTheModeGivenWhateverTheUmask) {
    TempDir dir("files");
    ASSERT_FALSE(dir.Path().empty());
    const std::string path = (dir.Path() / "made").string();
    const mode_t previous = umask(0);
    FILE* made = platform::OpenStream(path.c_str(), "w", 0640);
    umask(previous);
    ASSERT_NE(made, nullptr);
    EXPECT_GE(std::fputs("written", made), 0);
    std::fclose(made);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(tavro::testing::ReadFile(path), "written");
}

// Only a regular file is opened, and a pipe planted under the name does not
// hold the open.
TEST(PlatformFiles, OpenRegularFileRefusesAnythingElse) {
    TempDir dir("files");
    ASSERT_FALSE(dir.Path().empty());
    const fs::path fifo = dir.Path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        fs::path path;
        int error;
    } const cases[] = {
        {dir.Path(), EISDIR},
        {fifo, EINVAL},
        {dir.Path() / "missing", ENOENT},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(platform::OpenRegularFile(c.path.c_str()), nullptr) << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
    }
    const fs::path file = dir.Path() / "file";
    WriteFile(file, "12345");
    platform::FileStatus status;
    FILE* opened = platform::OpenRegularFile(file.c_str(), &status);
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(status.Regular());
    EXPECT_EQ(status.size, 5);
    std::fclose(opened);
}

// A file about to receive a secret loses the group's and others' access;
// what is not that one file (a link, a name of a file with others, a
// folder, a pipe) is refused and keeps its mode.
TEST(PlatformFiles, ShutToOthersNarrowsOneRegularFileOnly) {
    TempDir dir("files");
    ASSERT_FALSE(dir.Path().empty());
    const fs::path target = dir.Path() / "target";
    WriteFile(target, "x");
    const fs::path fifo = dir.Path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    struct Case {
        const char* name;
        mode_t before;
        std::function<fs::path()> make;  // the path given; `target` is the file it may reach
        int error;                       // 0: done
        mode_t after;                    // of the path given (of `target` when refused)
    } const cases[] = {
        {"a file of 0644", 0644, [&] { return target; }, 0, 0600},
        {"a file of 0754", 0754, [&] { return target; }, 0, 0700},
        {"a private file", 0400, [&] { return target; }, 0, 0400},
        {"a link", 0644,
         [&] {
             fs::create_symlink(target, dir.Path() / "link");
             return dir.Path() / "link";
         },
         ELOOP, 0644},
        {"a second name", 0644,
         [&] {
             fs::create_hard_link(target, dir.Path() / "second");
             return dir.Path() / "second";
         },
         EMLINK, 0644},
        {"a pipe", 0644, [&] { return fifo; }, EINVAL, 0644},
        {"a folder", 0755, [&] { return dir.Path(); }, EINVAL, 0755},
        {"nothing", 0644, [&] { return dir.Path() / "missing"; }, ENOENT, 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(dir.Path() / "link", ignored);
        fs::remove(dir.Path() / "second", ignored);
        const fs::path path = c.make();
        const fs::path changed = c.error == 0 ? path : target;
        ASSERT_EQ(chmod(c.error == EINVAL ? path.c_str() : target.c_str(), c.before), 0);
        errno = 0;
        EXPECT_EQ(platform::ShutToOthers(path.c_str()), c.error == 0);
        EXPECT_EQ(errno, c.error);
        struct stat info {};
        ASSERT_EQ(stat((c.error == EINVAL ? path : changed).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.after);
    }
}

TEST(PlatformFiles, FindNoCaseTakesTheNameAsSpeltElseTheFirstInByteOrder) {
    TempDir dir("files");
    ASSERT_FALSE(dir.Path().empty());
    for (const char* name : {"Key", "KEY", "exact"}) WriteFile(dir.Path() / name, "");
    const std::string base = dir.Path().string() + "/";
    struct Case {
        const char* asked;
        const char* found;  // "" for none
    } const cases[] = {
        {"exact", "exact"}, {"Key", "Key"}, {"key", "KEY"}, {"EXACT", "exact"}, {"missing", ""},
    };
    for (const Case& c : cases) {
        const std::string found = platform::FindNoCase(base + c.asked);
        EXPECT_EQ(found, *c.found ? base + c.found : "") << c.asked;
    }
}

TEST(PlatformFiles, ReadTailGivesAtMostTheLastBytesFromAnOffset) {
    TempDir dir("files");
    const std::string path = (dir.Path() / "tail").string();
    WriteFile(path, "0123456789");
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct Case {
        int64_t from;
        size_t most;
        const char* tail;
    } cases[] = {
        {0, 100, "0123456789"}, {4, 100, "456789"}, {0, 3, "789"},
        {8, 5, "89"},           {10, 5, ""},        {20, 5, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::ReadTail(fd, c.from, c.most), c.tail) << c.from << " " << c.most;
    close(fd);
    const int directory = open(dir.Path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    EXPECT_EQ(platform::ReadTail(directory, 0, 100), "");
    close(directory);
}

// Lines shown to an operator: empty ones left out, line ends and trailing
// spaces dropped, each cut at its bound, control bytes shown as '?'.
TEST(PlatformFiles, ShownLinesAreCutCleanedAndNeverEmpty) {
    using Lines = std::vector<std::string>;
    const struct {
        const char* text;
        Lines lines;
    } cases[] = {
        {"", {}},
        {"one\ntwo", {"one", "two"}},
        {"one\r\n\n  \r\ntwo  \n", {"one", "two"}},
        {"a\tb\x01\x7f\x1b", {"a?b???"}},
        {"0123456789\nab", {"012345", "ab"}},
        {"01234 6789", {"01234"}},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::ShownLines(c.text, 6), c.lines) << c.text;
}

// A record lock another process holds is waited for: the waiter is told
// once, before it waits, which process holds it, and has it once that
// process has ended. A lock no one holds is had at once, without a word.
TEST(PlatformFiles, RecordLockNamesItsHolderAndIsHadOnceItEnds) {
    TempDir dir("files");
    ASSERT_FALSE(dir.Path().empty());
    const std::string path = (dir.Path() / "lock").string();
    tavro::testing::ChildGuard guard;
    int locked[2];
    int release[2];
    ASSERT_EQ(pipe2(locked, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = platform::OpenFile(path.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || !platform::LockRecord(fd)) _exit(1);
        char byte = 'x';
        if (write(locked[1], &byte, 1) != 1) _exit(1);
        close(release[1]);
        [[maybe_unused]] const ssize_t ended = read(release[0], &byte, 1);
        _exit(0);
    }
    close(locked[1]);
    close(release[0]);
    char byte = 0;
    ASSERT_EQ(read(locked[0], &byte, 1), 1);
    close(locked[0]);

    const int fd = platform::OpenFile(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<pid_t> told;
    EXPECT_TRUE(platform::LockRecord(fd, [&](pid_t pid) {
        told.push_back(pid);
        close(release[1]);  // the holder ends
    }));
    EXPECT_EQ(told, std::vector<pid_t>{holder});
    EXPECT_NE(tavro::testing::ChildGuard::WaitChild(holder, 20000), -1);
    close(fd);

    const int again = platform::OpenFile(path.c_str(), O_RDWR);
    ASSERT_GE(again, 0);
    told.clear();
    EXPECT_TRUE(platform::LockRecord(again, [&](pid_t pid) { told.push_back(pid); }));
    EXPECT_TRUE(told.empty());
    close(again);
}

}  // namespace
