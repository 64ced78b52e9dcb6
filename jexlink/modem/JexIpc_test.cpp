// Tests of the commbox: names and files, whole messages between two processes, bounded waits and
// refusals.
#include "jexlink/modem/JexIpc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/PlatformState.h"
#include "testing/support/ChildProcesses.h"
#include "testing/support/KernelTestSupport.h"
#include "testing/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tavro::testing::ChildGuard;

// Measures on the steady clock, so a change to the wall clock during a test cannot stretch or
// shrink a measured wait; the fractional seconds are compared against bounds such as 1.0 and 1.9.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Computed again on each call from platform::StateDirPath(), so a test that moves the state
// directory (FreshState, setenv) sees the new commbox location.
fs::path BoxDir() { return platform::StateDirPath() / "commbox"; }

// Copies exactly Length() bytes, so zero bytes inside Pattern data are compared too; an empty
// buffer gives "" without reading Data().
std::string Bytes(const JexBuffer& buffer) {
    return buffer.Length() ? std::string(buffer.Data(), static_cast<size_t>(buffer.Length())) : "";
}

// The size is narrowed to int, which holds every size used here (at most kMaxMessage + 1 or so).
JexBuffer Message(const std::string& bytes) {
    return JexBuffer(bytes.data(), static_cast<int>(bytes.size()));
}

// Deterministic bytes that shift with position, so a truncated, padded or shuffled message no
// longer compares equal to its source.
std::string Pattern(size_t size) {
    std::string out(size, '\0');
    // Wraps through the char conversion; e.g. bytes 0, 1 and 2 are 7, 38 and 69.
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 31 + 7);
    return out;
}

// The exit status of a child, or -1 when it did not end in time.
int ExitStatus(pid_t pid) {
    // WaitChild gives a negative status when the child is not reaped within its bound.
    const int status = ChildGuard::WaitChild(pid, 20000);
    // Only a normal exit yields its exit code; a child killed by a signal, or one not reaped,
    // gives -1, which fails the callers' EXPECT_EQ(..., 0).
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Checks each of the seven codes against its code name and text, so the table rows must match
// JEXIPC_TEXTS row for row.
TEST(JexIpc, TableRows) {
    struct Row {
        int code;
        const char* name;
        const char* text;
    } rows[] = {
        {0, "JexIpc::OK", "Operation successful"},
        {1, "JexIpc::FULL", "Channel bank full"},
        {2, "JexIpc::NOSUCHBOX", "Commbox %1$s does not exist"},
        {3, "JexIpc::SHUT", "Remote listener has shut the connection"},
        {4, "JexIpc::SYSERR", "Operating system error"},
        {5, "JexIpc::TIMEOUT", "Operation timed out"},
        {6, "JexIpc::WRONGMODE", "Channel in wrong mode for this direction I/O"},
    };
    // Any box can look up the table, so a listen box serves.
    JexIpc box;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(box.CodeName(row.code).Text(), row.name);
        EXPECT_STREQ(box.Text(row.code).Text(), row.text);
    }
    // Suppress 1 means a failure is recorded and returned rather than raised.
    EXPECT_EQ(box.Suppress(), 1);
}

TEST(JexIpc, ListenBoxIsAPrivateSocketWithAShortName) {
    fs::path file;
    {
        JexIpc box;
        ASSERT_EQ(box.Code(), JexIpc::OK);
        // Name records OK itself, so the status is checked again after it.
        const std::string name = box.Name().Text();
        EXPECT_EQ(box.Code(), JexIpc::OK);
        ASSERT_EQ(name.size(), 8u);
        // Only lowercase letters and digits, 8 of them, as a listen box's name.
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"),
                  std::string::npos);
        file = BoxDir() / name;
        struct stat info {};
        ASSERT_EQ(lstat(file.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        // The socket file is readable and writable by its owner only.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        ASSERT_EQ(lstat(BoxDir().c_str(), &info), 0);
        // The directory holding the sockets is private to its owner as well.
        EXPECT_EQ(info.st_mode & 0777, 0700u);

        // A second listen box in the same process must get a name of its own.
        JexIpc other;
        EXPECT_NE(std::string(other.Name().Text()), name);
        // The write form reports the name it was opened with as its Name.
        JexIpc writer(name.c_str());
        EXPECT_EQ(writer.Code(), JexIpc::OK);
        EXPECT_STREQ(writer.Name().Text(), name.c_str());
    }
    // After the scope the listen box's destructor has removed the file; symlink_status makes even
    // a dangling link count as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
}

// One process reads what another writes: sizes 0, 1 and the largest, then
// three threads that each keep their own order.
TEST(JexIpc, MessagesCrossBetweenTwoProcessesWhole) {
    // 3 writers of 10000 messages each, 30000 small datagrams besides the first three, enough to
    // fill the receiver's queue many times over.
    constexpr int kWriters = 3;
    constexpr int kEach = 10000;
    ChildGuard guard;
    JexIpc box;
    ASSERT_EQ(box.Code(), JexIpc::OK);
    const std::string name = box.Name().Text();
    // Exactly kMaxMessage bytes, the largest message allowed.
    const std::string big = Pattern(JexIpc::kMaxMessage);

    // The child only writes; the parent keeps the listen box and reads.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        JexIpc writer(name.c_str());
        // Starts from the constructor's status; OR-ing each result keeps any nonzero one.
        int failed = writer.Code();
        // Empty, one byte and the largest, in that order, which the parent reads back in the same
        // order.
        for (const std::string& bytes : {std::string(), std::string("x"), big})
            failed |= writer.PutMsg(Message(bytes), 0);
        std::vector<std::thread> threads;
        std::atomic<int> threadFailures{0};
        // The threads share one write box, whose sends its write lock serialises.
        for (int w = 0; w < kWriters; ++w)
            threads.emplace_back([&, w] {
                for (int n = 0; n < kEach; ++n) {
                    // Each message is "w:n", the writer's digit and its sequence number.
                    const std::string bytes = std::to_string(w) + ":" + std::to_string(n);
                    if (writer.PutMsg(Message(bytes), 0) != 0) ++threadFailures;
                }
            });
        for (std::thread& thread : threads) thread.join();
        // _exit skips atexit handlers and static destructors, so the child does not run the test
        // framework's exit path.
        _exit(failed == 0 && threadFailures == 0 ? 0 : 1);
    }

    JexBuffer in;
    // Flags 1 bounds each wait to 20 seconds, so a lost message fails the test instead of hanging
    // it.
    ASSERT_EQ(box.GetMsg(in, 1, 20), 0);
    EXPECT_EQ(in.Length(), 0);
    ASSERT_EQ(box.GetMsg(in, 1, 20), 0);
    EXPECT_EQ(Bytes(in), "x");
    ASSERT_EQ(box.GetMsg(in, 1, 20), 0);
    // Comparing as a bool keeps a failure from printing two 64 KiB strings.
    EXPECT_EQ(Bytes(in) == big, true);
    // next[w] is the number writer w's next message must carry; writers may interleave freely, but
    // each one's messages must arrive in order.
    int next[kWriters] = {};
    int misordered = 0;
    for (int i = 0; i < kWriters * kEach; ++i) {
        ASSERT_EQ(box.GetMsg(in, 1, 20), 0) << "after " << i << " messages";
        const std::string text = Bytes(in);
        // The first character is the writer's digit, which works because kWriters is below 10.
        const int writer = text[0] - '0';
        ASSERT_TRUE(writer >= 0 && writer < kWriters) << text;
        // substr(2) skips "w:" to reach the number.
        if (std::stoi(text.substr(2)) != next[writer]) ++misordered;
        ++next[writer];
    }
    EXPECT_EQ(misordered, 0);
    EXPECT_EQ(ExitStatus(child), 0);
    // After all 30003 messages the box is empty, and One_Pass_Read reports that at once.
    EXPECT_EQ(box.One_Pass_Read(in), JexIpc::TIMEOUT);  // nothing more
}

TEST(JexIpc, TimedGetMsgGivesTimeoutAfterThePeriodAndNoSooner) {
    JexIpc box;
    // Filled in advance to show that a timed-out receive leaves the buffer as it was.
    JexBuffer in("unchanged");
    const auto start = Clock::now();
    EXPECT_EQ(box.GetMsg(in, 1, 1), JexIpc::TIMEOUT);
    const double elapsed = SecondsSince(start);
    EXPECT_GE(elapsed, 1.0);
    // Under 1.9 s: the 1 s bound is not served twice.
    EXPECT_LT(elapsed, 1.9);  // not a second period
    EXPECT_EQ(box.Code(), JexIpc::TIMEOUT);
    EXPECT_TRUE(in == "unchanged");
    // A later operation records OK again.
    box.Name();
    EXPECT_EQ(box.Code(), JexIpc::OK);
}

// Does nothing; the signal is there only to interrupt the wait.
void NoteSignal(int) {}

TEST(JexIpc, TimedGetMsgWaitsOnThroughASignal) {
    struct sigaction action {};
    action.sa_handler = NoteSignal;  // no SA_RESTART: the wait sees EINTR
    sigaction(SIGALRM, &action, nullptr);
    itimerval timer{};
    // The alarm fires once, 0.3 s in, during the 1 s wait; it_interval stays zero.
    timer.it_value.tv_usec = 300000;
    setitimer(ITIMER_REAL, &timer, nullptr);
    JexIpc box;
    JexBuffer in;
    const auto start = Clock::now();
    EXPECT_EQ(box.GetMsg(in, 1, 1), JexIpc::TIMEOUT);
    // The interrupted wait does not end the GetMsg early; it still lasts the full second.
    EXPECT_GE(SecondsSince(start), 1.0);
    // Restores the default action so later tests are not affected by the handler.
    signal(SIGALRM, SIG_DFL);
}

TEST(JexIpc, MissingBoxGivesNoSuchBoxAtOnce) {
    JexIpc keep;  // the directory exists, the box does not
    const auto start = Clock::now();
    JexIpc writer("nobox1");
    // A missing box is reported at once, without waiting or retrying.
    EXPECT_LT(SecondsSince(start), 0.5);
    EXPECT_EQ(writer.Code(), JexIpc::NOSUCHBOX);
    // FormattedText fills %1$s with the name that was asked for.
    EXPECT_STREQ(writer.FormattedText(0).Text(), "Commbox nobox1 does not exist");
    // Every operation on it gives the same.
    EXPECT_EQ(writer.PutMsg(JexBuffer("x"), 0), JexIpc::NOSUCHBOX);
    // On a box that could not be made, Name keeps the failure rather than recording OK.
    writer.Name();
    EXPECT_EQ(writer.Code(), JexIpc::NOSUCHBOX);
}

TEST(JexIpc, NameThatIsNotAPlainShortNameNeverReachesTheFileSystem) {
    // A state of its own: another test's boxes may have made the directory.
    tavro::testing::FreshState state;
    // A slash, nine characters, empty, path steps, a space, a newline, a dot and null: each is
    // refused by name alone.
    const char* names[] = {"a/b", "abcdefghi", "", "../x", "..", "a b", "ab\n", "x.y", nullptr};
    for (const char* name : names) {
        SCOPED_TRACE(name ? name : "(null)");
        JexIpc writer(name);
        EXPECT_EQ(writer.Code(), JexIpc::NOSUCHBOX);
    }
    // None of these attempts made even the commbox directory.
    EXPECT_FALSE(fs::exists(BoxDir()));
    // Letters of both cases, digits, '_' and '-', up to eight, are names.
    for (const char* name : {"Ab_-9", "a", "ABCDEFGH"})
        EXPECT_TRUE(JexIpc::ValidName(name)) << name;
}

// A box whose reading process has ended: SHUT for a writer that was open,
// and for a new one while the dead box's file is still there.
TEST(JexIpc, BoxWhoseReaderEndedGivesShut) {
    ChildGuard guard;
    // Two pipes: the child sends its 8-character name to the parent, and the parent sends one byte
    // back as the go-ahead to exit.
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        JexIpc box;
        const JexString name = box.Name();
        char go = 0;
        // The child stays alive until the parent's byte arrives, so the first PutMsg meets a live
        // reader.
        const bool ok = write(toParent[1], name.Text(), 8) == 8 && read(toChild[0], &go, 1) == 1;
        _exit(ok ? 0 : 1);  // no destructor: the socket file stays
    }
    // Nine bytes, zeroed, so the 8-character name read into it is NUL-terminated.
    char name[9] = {};
    ASSERT_EQ(read(toParent[0], name, 8), 8);
    JexIpc writer(name);
    ASSERT_EQ(writer.Code(), JexIpc::OK);
    // Delivered while the reader lives, even though it is never read.
    EXPECT_EQ(writer.PutMsg(JexBuffer("hello"), 0), JexIpc::OK);
    // Lets the child exit, leaving its socket file behind.
    ASSERT_EQ(write(toChild[1], "g", 1), 1);
    EXPECT_EQ(ExitStatus(child), 0);

    // The file is still there, but nothing is bound to it any more, so the send reports SHUT and
    // records it.
    EXPECT_EQ(writer.PutMsg(JexBuffer("anyone?"), 0), JexIpc::SHUT);
    EXPECT_EQ(writer.Code(), JexIpc::SHUT);
    // A write box opened after the reader ended fails at construction with the same code.
    JexIpc late(name);
    EXPECT_EQ(late.Code(), JexIpc::SHUT);
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

// The name after `name` in this process's sequence.
std::string NextName(std::string name) {
    // Base-36 order, digits before letters.
    static const std::string digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    // Only positions 5 onward, the last three characters of an 8-character name, step; the first
    // five stay. 'z' wraps to '0' and carries left, e.g. "abcde00z" becomes "abcde010".
    for (size_t i = name.size(); i-- > 5;) {
        const size_t d = digits.find(name[i]);
        if (d + 1 < digits.size()) {
            name[i] = digits[d + 1];
            return name;
        }
        name[i] = '0';
    }
    // When all three are 'z' the name wraps to "...000".
    return name;
}

// Binds a plain AF_UNIX datagram socket at the path outside JexIpc, which makes a socket file;
// gives -1 when bind fails.
int BoundSocket(const fs::path& path) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The last byte of sun_path stays zero from the value initialisation, so even a clipped path
    // is terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // The file that bind makes outlives close, so a stale box is a bound-then-closed socket.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(JexIpc, ListenBoxTakesOverOnlyTheSocketFileOfAnEndedBox) {
    JexIpc first;
    // The test expects new listen boxes in this process to take names in NextName's order after
    // the first box's name.
    const std::string stale = NextName(first.Name().Text());
    const std::string live = NextName(stale);
    const std::string plain = NextName(live);
    const std::string free = NextName(plain);
    // A socket file that nobody reads, as an ended box leaves behind.
    close(BoundSocket(BoxDir() / stale));  // its file stays, nobody reads
    // Kept open through the test, so this box is still live.
    const int liveFd = BoundSocket(BoxDir() / live);
    ASSERT_GE(liveFd, 0);
    // A regular file under a box name.
    tavro::testing::WriteFile(BoxDir() / plain, "not a socket");

    JexIpc takesOver;
    // The stale file is taken over, and its name reused.
    EXPECT_STREQ(takesOver.Name().Text(), stale.c_str());
    JexIpc skips;
    // Passes the live socket and the plain file and takes the next name.
    EXPECT_STREQ(skips.Name().Text(), free.c_str());
    EXPECT_TRUE(fs::is_socket(BoxDir() / live));
    // Neither skipped file was changed.
    EXPECT_EQ(tavro::testing::ReadFile(BoxDir() / plain), "not a socket");
    // A write box to the plain file is not opened through it.
    JexIpc toPlain(plain.c_str());
    EXPECT_EQ(toPlain.Code(), JexIpc::NOSUCHBOX);
    close(liveFd);
}

// With no reads, the receiver's queue fills, and the send that finds it full waits out the bound
// before giving FULL.
TEST(JexIpc, ReceiverThatNeverReadsMakesPutMsgFullAfterTheBound) {
    JexIpc box;
    JexIpc writer(box.Name().Text());
    // The largest messages fill the queue in the fewest sends.
    const JexBuffer big = Message(Pattern(JexIpc::kMaxMessage));
    int result = 0;
    double lastCall = 0;
    // The cap of 10000 ends the loop should the queue never fill.
    for (int sent = 0; sent < 10000 && result == 0; ++sent) {
        const auto start = Clock::now();
        result = writer.PutMsg(big, 0);
        // Only the last call, the one that gave FULL, is timed.
        lastCall = SecondsSince(start);
    }
    EXPECT_EQ(result, JexIpc::FULL);
    EXPECT_GE(lastCall, JexIpc::kSendWaitSeconds);
    // At least the full bound, with 4 s of slack.
    EXPECT_LT(lastCall, JexIpc::kSendWaitSeconds + 4.0);
    // Once the receiver takes one, there is room again.
    JexBuffer in;
    // Taking one message frees room for a small one.
    EXPECT_EQ(box.GetMsg(in, 1, 5), 0);
    EXPECT_EQ(writer.PutMsg(JexBuffer("small"), 0), 0);
}

TEST(JexIpc, PutMsgWithinWaitsForRoomNoLongerThanItsOwnBound) {
    JexIpc box;
    JexIpc writer(box.Name().Text());
    const JexBuffer big = Message(Pattern(JexIpc::kMaxMessage));
    // A wait of 0 only tries: the box fills without any call waiting.
    int result = 0;
    const auto start = Clock::now();
    // With a wait of 0 each send tries once, so the filling loop itself stays fast.
    for (int sent = 0; sent < 10000 && result == 0; ++sent) result = writer.PutMsgWithin(big, 0);
    EXPECT_EQ(result, JexIpc::FULL);
    EXPECT_LT(SecondsSince(start), 5.0);
    // A one-try call and a 300 ms call are each held to their own bound.
    for (const int ms : {0, 300}) {
        SCOPED_TRACE(ms);
        const auto call = Clock::now();
        EXPECT_EQ(writer.PutMsgWithin(big, ms), JexIpc::FULL);
        // A tolerance of 0.9 on the lower bound; for 0 this asks nothing.
        EXPECT_GE(SecondsSince(call), ms / 1000.0 * 0.9);
        EXPECT_LT(SecondsSince(call), ms / 1000.0 + 3.0);
    }
    {
        // Nor does it wait behind another writer that waits for room.
        std::thread waiting([&] { writer.PutMsgWithin(big, 6000); });
        // Half a second lets the thread begin its wait first.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto call = Clock::now();
        // A wait of 0 treats a box another thread is sending to as full and returns at once rather
        // than queueing on the lock.
        EXPECT_EQ(writer.PutMsgWithin(big, 0), JexIpc::FULL);
        EXPECT_LT(SecondsSince(call), 4.0);
        // The thread ends after its own 6 s bound, the box still full.
        waiting.join();
    }
    // Once the receiver takes one, there is room again.
    JexBuffer in;
    EXPECT_EQ(box.GetMsg(in, 1, 5), 0);
    EXPECT_EQ(writer.PutMsgWithin(JexBuffer("small"), 0), 0);
}

TEST(JexIpc, WrongDirectionGivesWrongMode) {
    JexIpc box;
    JexIpc writer(box.Name().Text());
    JexBuffer in;
    // A write box cannot receive, whether the receive is timed or a single pass.
    EXPECT_EQ(writer.GetMsg(in, 1, 1), JexIpc::WRONGMODE);
    EXPECT_EQ(writer.One_Pass_Read(in), JexIpc::WRONGMODE);
    // A listen box cannot send, and the failure is recorded as its status.
    EXPECT_EQ(box.PutMsg(JexBuffer("x"), 0), JexIpc::WRONGMODE);
    EXPECT_EQ(box.Code(), JexIpc::WRONGMODE);
}

TEST(JexIpc, MessageOverTheLimitIsNotSent) {
    JexIpc box;
    JexIpc writer(box.Name().Text());
    // One byte over kMaxMessage is refused by the sender with SYSERR.
    EXPECT_EQ(writer.PutMsg(Message(Pattern(JexIpc::kMaxMessage + 1)), 0), JexIpc::SYSERR);
    JexBuffer in;
    // Nothing reached the receiver.
    EXPECT_EQ(box.One_Pass_Read(in), JexIpc::TIMEOUT);
    // The box still works, for a message read back into the buffer it came from.
    JexBuffer same("again");
    EXPECT_EQ(writer.PutMsg(same, 0), 0);
    // The message is read back into the very buffer it was sent from.
    EXPECT_EQ(box.One_Pass_Read(same), 0);
    EXPECT_TRUE(same == "again");
}

// Parts go as one message, their bytes one after another, within the same
// limit as a whole message; a list of more parts than a send gathers is
// refused before anything is sent.
TEST(JexIpc, PartsTravelAsOneMessage) {
    // half is 32768 bytes, so two halves make exactly kMaxMessage.
    const std::string half = Pattern(JexIpc::kMaxMessage / 2);
    const struct {
        const char* name;
        std::vector<std::string> parts;
        int result;
    } cases[] = {
        {"no parts", {}, JexIpc::OK},
        {"empty parts among others", {"", "ab", "", "c"}, JexIpc::OK},
        {"eight parts", {"1", "2", "3", "4", "5", "6", "7", "8"}, JexIpc::OK},
        {"the largest message", {half, half}, JexIpc::OK},
        {"one byte over the limit", {half, half, "x"}, JexIpc::SYSERR},
        {"nine parts", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}, JexIpc::SYSERR},
    };
    JexIpc box;
    JexIpc writer(box.Name().Text());
    ASSERT_EQ(writer.Code(), JexIpc::OK);
    // Every case uses the same pair of boxes, so a refused case must leave the box empty, or the
    // next case would read the wrong message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<JexBuffer> buffers;
        std::string whole;
        for (const std::string& part : c.parts) {
            buffers.push_back(Message(part));
            whole += part;
        }
        // The pointers are taken only after every push_back, so growing buffers cannot leave them
        // dangling.
        std::vector<const JexBufferBase*> parts;
        for (const JexBuffer& buffer : buffers) parts.push_back(&buffer);
        // The vector converts to the span PutParts takes.
        EXPECT_EQ(writer.PutParts(parts), c.result);
        JexBuffer in;
        if (c.result != JexIpc::OK) {
            // A refused list sends nothing at all, not even part of it.
            EXPECT_EQ(box.One_Pass_Read(in), JexIpc::TIMEOUT);
            continue;
        }
        ASSERT_EQ(box.One_Pass_Read(in), 0);
        EXPECT_TRUE(Bytes(in) == whole);
    }
}

TEST(JexIpc, OversizedMessageFromAnotherSenderIsDiscarded) {
    JexIpc box;
    const fs::path path = BoxDir() / box.Name().Text();
    // A raw socket sends 100000 bytes, more than kMaxMessage, so the limit in PutMsg is not in the
    // way.
    const int raw = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const std::string huge = Pattern(100000);
    ASSERT_EQ(sendto(raw, huge.data(), huge.size(), 0, reinterpret_cast<sockaddr*>(&address),
                     sizeof address),
              static_cast<ssize_t>(huge.size()));
    close(raw);
    JexIpc writer(box.Name().Text());
    // "next" waits in the queue behind the oversized datagram.
    ASSERT_EQ(writer.PutMsg(JexBuffer("next"), 0), 0);

    // It is read as an empty message (over what the buffer held), which
    // no frame decodes, and the box goes on.
    JexBuffer in("left over");
    EXPECT_EQ(box.GetMsg(in, 1, 5), 0);
    // The oversized datagram comes out as zero bytes, and the "left over" text is gone.
    EXPECT_EQ(in.Length(), 0);
    // Reading it counts as a success.
    EXPECT_EQ(box.Code(), JexIpc::OK);
    EXPECT_EQ(box.GetMsg(in, 1, 5), 0);
    // The message after it arrives intact.
    EXPECT_TRUE(in == "next");
}

TEST(JexIpc, StateDirectoryTooLongForASocketAddressIsSyserr) {
    tavro::testing::FreshState state;  // the state directory comes back at the end
    tavro::testing::TempDir temp;
    // With 110 characters in one path component, the socket path is longer than sockaddr_un's
    // sun_path can hold.
    const fs::path longDir = temp.Path() / std::string(110, 'd');
    // Points the state directory, and so BoxDir, at the long path.
    setenv(platform::kStateDirVar, longDir.c_str(), 1);
    JexIpc box;
    // The listen box fails at construction, and that failure becomes its status.
    EXPECT_EQ(box.Code(), JexIpc::SYSERR);
    box.Name();
    EXPECT_EQ(box.Code(), JexIpc::SYSERR);
    JexBuffer in;
    // Every later operation returns the same failure.
    EXPECT_EQ(box.GetMsg(in, 1, 1), JexIpc::SYSERR);
    // A valid name does not help; its path is too long as well.
    JexIpc writer("abc");
    EXPECT_EQ(writer.Code(), JexIpc::SYSERR);
}

TEST(JexIpc, OnePassReadDoesNotWait) {
    JexIpc box;
    JexIpc writer(box.Name().Text());
    JexBuffer in;
    const auto start = Clock::now();
    // No message is there, and the call returns well under the half-second bound.
    EXPECT_EQ(box.One_Pass_Read(in), JexIpc::TIMEOUT);
    EXPECT_LT(SecondsSince(start), 0.5);
    ASSERT_EQ(writer.PutMsg(JexBuffer("one"), 0), 0);
    // Once a message is queued, the single pass returns it.
    EXPECT_EQ(box.One_Pass_Read(in), 0);
    EXPECT_TRUE(in == "one");
}

}  // namespace
