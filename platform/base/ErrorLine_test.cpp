// Tests of WriteErrorLine: lines that a stalled reader of standard error drops, never waits for.
#include "platform/base/ErrorLine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Standard error goes to `fd` while the object lives, and back after, also
// when the test fails.
class ErrorTo {
public:
    explicit ErrorTo(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
    ~ErrorTo() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    ErrorTo(const ErrorTo&) = delete;
    ErrorTo& operator=(const ErrorTo&) = delete;

private:
    int saved_;
};

// Both ends of a link that standard error may be: a pipe or a stream socket.
struct Link {
    int read = -1;
    int write = -1;
    ~Link() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
};

// Everything waiting at `fd` (read non-blocking).
std::string Drain(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string all;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
    return all;
}

// A reader that never reads: the lines beyond what the link holds are
// dropped at once and counted, and the first line the link takes again
// says how many.
TEST(WriteErrorLine, AReaderThatNeverReadsDropsLinesAndTheNextLineCountsThem) {
    struct Case {
        const char* name;
        bool socket;
    };
    for (const Case c : {Case{"pipe", false}, Case{"socket", true}}) {
        SCOPED_TRACE(c.name);
        Link link;
        int fds[2];
        ASSERT_EQ(c.socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)
                           : ::pipe2(fds, O_CLOEXEC),
                  0);
        link.read = fds[0];
        link.write = fds[1];
        const std::string line(200, 'x');
        const uint64_t droppedBefore = platform::ErrorLinesDropped();
        int written = 0;
        int dropped = 0;
        {
            ErrorTo redirect(link.write);
            // Far more than any pipe or socket buffer holds; every call
            // returns at once (a wait would hang the test here).
            for (int i = 0; i < 20000; ++i) (platform::WriteErrorLine(line) ? written : dropped)++;
        }
        EXPECT_GT(written, 0);
        EXPECT_GT(dropped, 0);
        EXPECT_EQ(platform::ErrorLinesDropped() - droppedBefore, static_cast<uint64_t>(dropped));
        const std::string before = Drain(link.read);
        EXPECT_EQ(before.find("dropped"), std::string::npos);
        // Every line that went out went out whole.
        EXPECT_EQ(before.size(), static_cast<size_t>(written) * (line.size() + 1));
        {
            ErrorTo redirect(link.write);
            EXPECT_TRUE(platform::WriteErrorLine("after"));
        }
        EXPECT_EQ(Drain(link.read),
                  "(" + std::to_string(dropped) +
                      " lines before this one were dropped: standard error was not taking them)\n"
                      "after\n");
    }
}

TEST(WriteErrorLine, APipeWithoutReaderDropsTheLineWithoutASignal) {
    Link link;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    link.write = fds[1];
    ::close(fds[0]);
    const uint64_t droppedBefore = platform::ErrorLinesDropped();
    {
        ErrorTo redirect(link.write);
        EXPECT_FALSE(platform::WriteErrorLine("nobody"));
    }
    EXPECT_EQ(platform::ErrorLinesDropped() - droppedBefore, 1u);
}

// Lines of several threads each go out whole, one per line, and a line
// too long for one write is cut to one.
TEST(WriteErrorLine, LinesOfManyThreadsStayWholeAndALongLineIsCut) {
    char path[] = "/tmp/errorline-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    {
        ErrorTo redirect(fd);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([t] {
                const std::string line = "thread " + std::to_string(t) + " " +
                                         std::string(300, static_cast<char>('a' + t));
                for (int i = 0; i < 200; ++i) platform::WriteErrorLine(line);
            });
        for (std::thread& thread : threads) thread.join();
        EXPECT_TRUE(platform::WriteErrorLine(std::string(3 * PIPE_BUF, 'z')));
    }
    const off_t size = ::lseek(fd, 0, SEEK_END);
    std::string all(static_cast<size_t>(size), '\0');
    ASSERT_EQ(::pread(fd, all.data(), all.size(), 0), size);
    ::close(fd);
    size_t at = 0;
    int lines = 0;
    for (size_t end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = all.substr(at, end - at);
        if (line[0] == 'z') {
            EXPECT_EQ(line.size(), static_cast<size_t>(PIPE_BUF - 1));
            continue;
        }
        const int t = line.size() > 7 ? line[7] - '0' : -1;
        ASSERT_TRUE(t >= 0 && t < 8 &&
                    line == "thread " + std::to_string(t) + " " +
                                std::string(300, static_cast<char>('a' + t)))
            << line.substr(0, 80);
        ++lines;
    }
    EXPECT_EQ(lines, 8 * 200);
}

}  // namespace
