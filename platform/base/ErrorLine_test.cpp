// Tests of WriteErrorLine: lines that a stalled reader of standard error drops, never waits for.
//
// The count of dropped lines not yet said is kept for the process: a case
// that counts lines has it said first where nobody reads (SayEarlierDrops),
// so that what an earlier case dropped does not reach its stream.
#include "platform/base/ErrorLine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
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

// Says where nobody reads it how many lines an earlier case dropped: the
// next stream then starts without that count.
void SayEarlierDrops() {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    {
        ErrorTo redirect(null);
        EXPECT_TRUE(platform::WriteErrorLine("earlier drops"));
    }
    ::close(null);
}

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
        SayEarlierDrops();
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

// A connected pair of TCP sockets on the loopback, with small buffers:
// a stream socket that may take part of a write.
bool TcpPair(Link& link) {
    Link listener;
    listener.read = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    link.write = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener.read < 0 || link.write < 0) return false;
    const int small = 4096;
    ::setsockopt(link.write, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(listener.read, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener.read, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.read, 1) != 0 ||
        ::getsockname(listener.read, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::connect(link.write, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return false;
    link.read = ::accept4(listener.read, nullptr, nullptr, SOCK_CLOEXEC);
    return link.read >= 0;
}

// A terminal, raw (its output passed as written): the master end to read,
// the terminal to write.
bool TerminalPair(Link& link) {
    link.read = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (link.read < 0 || ::grantpt(link.read) != 0 || ::unlockpt(link.read) != 0) return false;
    const char* name = ::ptsname(link.read);
    if (!name) return false;
    link.write = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (link.write < 0 || ::tcgetattr(link.write, &raw) != 0) return false;
    ::cfmakeraw(&raw);
    return ::tcsetattr(link.write, TCSANOW, &raw) == 0;
}

// A stream that stalls and then takes lines again, often part of one (a
// stream socket, a terminal): no call waits for its reader, and a line it
// took part of is given the rest before any other line. Whatever the
// reader sees is whole lines, in order, and the counts of the dropped ones
// add up.
TEST(WriteErrorLine, AStalledStreamIsNeverWaitedForAndItsLinesStayWhole) {
    struct Case {
        const char* name;
        bool (*make)(Link&);
    };
    for (const Case c : {Case{"tcp socket", &TcpPair}, Case{"terminal", &TerminalPair}}) {
        SCOPED_TRACE(c.name);
        SayEarlierDrops();
        Link link;
        ASSERT_TRUE(c.make(link)) << std::strerror(errno);
        ::fcntl(link.read, F_SETFL, ::fcntl(link.read, F_GETFL) | O_NONBLOCK);
        const uint64_t droppedBefore = platform::ErrorLinesDropped();
        auto lineOf = [](int i) {
            return std::to_string(i) + " " + std::string(3000 + i % 7, 'x');
        };
        std::string all;
        int written = 0;
        int dropped = 0;
        bool after = false;
        {
            ErrorTo redirect(link.write);
            // Nobody reads: every call returns at once. The bound is one
            // against a hang (the reader then reads, to end the wait).
            auto stalled = std::async(std::launch::async, [&] {
                for (int i = 0; i < 2000; ++i)
                    (platform::WriteErrorLine(lineOf(i)) ? written : dropped)++;
            });
            if (stalled.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
                ADD_FAILURE() << "a line waited for the reader";
                while (stalled.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
                    all += Drain(link.read);
            }
            stalled.get();
            // The reader reads less than is written: the stream often has
            // room for part of a line only.
            char some[1000];
            for (int i = 2000; i < 6000; ++i) {
                (platform::WriteErrorLine(lineOf(i)) ? written : dropped)++;
                const ssize_t n = ::read(link.read, some, sizeof some);
                if (n > 0) all.append(some, static_cast<size_t>(n));
            }
            for (int tries = 0; tries < 100000 && !after; ++tries) {
                all += Drain(link.read);
                after = platform::WriteErrorLine("after");
                if (!after) ++dropped;
            }
        }
        ASSERT_TRUE(after);
        EXPECT_GT(dropped, 0);
        EXPECT_EQ(platform::ErrorLinesDropped() - droppedBefore, static_cast<uint64_t>(dropped));
        // What is still on its way, up to the last line (a bound against a hang).
        for (int waits = 0; waits < 6000 && all.find("after\n") == std::string::npos; ++waits) {
            pollfd in{link.read, POLLIN, 0};
            ::poll(&in, 1, 10);
            all += Drain(link.read);
        }
        int next = 0;
        int counted = 0;
        size_t at = 0;
        for (size_t end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = all.substr(at, end - at);
            if (line[0] == '(') {
                counted += std::atoi(line.c_str() + 1);
                continue;
            }
            if (line == "after") break;
            // Lines go out in order; a dropped one leaves a gap.
            const int i = std::atoi(line.c_str());
            ASSERT_TRUE(i >= next && line == lineOf(i)) << line.substr(0, 40);
            next = i + 1;
            --written;
        }
        EXPECT_EQ(written, 0);
        EXPECT_EQ(counted, dropped);
        EXPECT_EQ(all.substr(at), "after\n");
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

// A thread that holds SIGPIPE back keeps a signal that was pending before
// the line, and is left none by the line's own failed write.
TEST(WriteErrorLine, APipeWithoutReaderLeavesAHeldSignalAsItWas) {
    for (const bool pendingBefore : {false, true}) {
        SCOPED_TRACE(pendingBefore ? "pending before" : "none pending");
        std::thread([pendingBefore] {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe, nullptr), 0);
            if (pendingBefore) {
                ASSERT_EQ(::pthread_kill(::pthread_self(), SIGPIPE), 0);
            }
            Link link;
            int fds[2];
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            link.write = fds[1];
            ::close(fds[0]);
            {
                ErrorTo redirect(link.write);
                EXPECT_FALSE(platform::WriteErrorLine("nobody"));
            }
            sigset_t pending;
            sigemptyset(&pending);
            ASSERT_EQ(::sigpending(&pending), 0);
            EXPECT_EQ(sigismember(&pending, SIGPIPE) == 1, pendingBefore);
            // Taken here, so that it is never delivered once the thread ends.
            const timespec none{};
            if (pendingBefore) {
                EXPECT_EQ(::sigtimedwait(&pipe, nullptr, &none), SIGPIPE);
            }
        }).join();
    }
}

// A line written while standard error was a pipe leaves nothing of the
// process holding that pipe once standard error goes elsewhere: its reader
// sees the end of the stream.
TEST(WriteErrorLine, TheOldStreamEndsWhenStandardErrorMoves) {
    SayEarlierDrops();
    Link link;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    link.read = fds[0];
    link.write = fds[1];
    {
        ErrorTo redirect(link.write);
        EXPECT_TRUE(platform::WriteErrorLine("before the move"));
    }
    ::close(link.write);
    link.write = -1;
    EXPECT_EQ(Drain(link.read), "before the move\n");
    pollfd end{link.read, POLLIN, 0};
    ASSERT_EQ(::poll(&end, 1, 0), 1);
    char byte = 0;
    EXPECT_EQ(::read(link.read, &byte, 1), 0);  // the end, not "nothing yet"
}

// Lines of several threads each go out whole, one per line, and a line
// too long for one write is cut to one.
TEST(WriteErrorLine, LinesOfManyThreadsStayWholeAndALongLineIsCut) {
    SayEarlierDrops();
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
