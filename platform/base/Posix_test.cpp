// Tests of the POSIX helpers: resolving a path whose components may differ in case, a peer's state.
#include "platform/base/Posix.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/support/KernelTestSupport.h"
#include "testing/support/Sockets.h"
#include "testing/support/TempDir.h"
#include "testing/support/Wait.h"

namespace {

namespace fs = std::filesystem;

// A tree of "Keys/Sub" and "data" under a fresh directory: each way a
// relative path is spelt resolves to the components as they exist, or to
// the spelling given where a component exists under no spelling.
TEST(ResolveNoCase, FindsEachComponentUnderItsExistingSpelling) {
    tavro::testing::TempDir dir("posix");
    ASSERT_FALSE(dir.Path().empty());
    fs::create_directories(dir.Path() / "Keys" / "Sub");
    fs::create_directories(dir.Path() / "data");
    const std::string base = dir.Path().string();
    struct Case {
        const char* relative;
        const char* resolved;  // relative to base; "" is base itself
    } const cases[] = {
        {"Keys/Sub", "/Keys/Sub"},    // as spelt
        {"Keys//Sub/", "/Keys/Sub"},  // empty components dropped
        {"keys/sub", "/Keys/Sub"},    // every component in another case
        {"KEYS/Sub", "/Keys/Sub"},    // one component in another case
        {"keys/missing", "/Keys/missing"},
        {"missing/sub", "/missing/sub"},
        {"Data", "/data"},
        {"", ""},
        {"/", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::ResolveNoCase(base, c.relative), base + c.resolved) << c.relative;
}

TEST(ResolveNoCase, AnAbsolutePathWithoutBaseKeepsItsRoot) {
    tavro::testing::TempDir dir("posix");
    ASSERT_FALSE(dir.Path().empty());
    fs::create_directories(dir.Path() / "Keys");
    const std::string upper = dir.Path().string() + "/KEYS";
    EXPECT_EQ(platform::ResolveNoCase("", upper), dir.Path().string() + "/Keys");
    EXPECT_EQ(platform::ResolveNoCase("", dir.Path().string() + "/Keys/"),
              dir.Path().string() + "/Keys");
}

// What the far end of a loopback connection did shows on the near end at
// once, without a read: nothing, its end sent, or a reset.
// A priority is brought back up to normal (nice 0) only where that can
// succeed: root always, another user only where the nice limit reaches 0
// (a limit of 20 or more), so that a user's service does not ask at every
// stop for what is always refused. Each case lowers the priority and asks
// the system to raise it again: the answer must match what it does. (A
// limit this machine will not grant leaves the one it has.)
TEST(MayRaisePriorityToNormal, MatchesWhatTheSystemAllows) {
    if (!tavro::testing::CanActAsOtherUser()) GTEST_SKIP() << "acting as another user needs root";
    const struct {
        bool root;
        rlim_t limit;
    } cases[] = {{true, 0}, {false, 0}, {false, 19}, {false, 20}, {false, 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + (c.root ? " as root" : " as another user"));
        const int status = tavro::testing::RunInChild([&] {
            const rlimit limit{c.limit, c.limit};
            setrlimit(RLIMIT_NICE, &limit);
            const uid_t uid = tavro::testing::kOtherUid;
            if (!c.root && setresuid(uid, uid, uid) != 0) return 2;
            const bool may = platform::MayRaisePriorityToNormal();
            if (setpriority(PRIO_PROCESS, 0, 19) != 0) return 2;
            const bool raised = setpriority(PRIO_PROCESS, 0, 0) == 0;
            if (c.root && !may) return 3;
            return may == raised ? 0 : 1;
        });
        EXPECT_EQ(status, 0);
    }
}

TEST(PeerStateOf, TellsAnOpenAClosedAndAResetPeerApart) {
    struct Case {
        const char* name;
        void (*act)(int peer);
        platform::PeerState expected;
    };
    const Case cases[] = {
        {"open", [](int) {}, platform::PeerState::kOpen},
        {"end sent", [](int peer) { ::shutdown(peer, SHUT_WR); }, platform::PeerState::kClosed},
        {"closed with unread bytes", [](int peer) { ::close(peer); }, platform::PeerState::kReset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int port = 0;
        const int listener = tavro::testing::ListenLoopback(port);
        ASSERT_GE(listener, 0);
        const int near = tavro::testing::ConnectLoopback(port);
        ASSERT_GE(near, 0);
        const int far = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(far, 0);
        ::close(listener);
        // Bytes the far end never reads: closing it resets the connection.
        ASSERT_EQ(::send(near, "x", 1, MSG_NOSIGNAL), 1);
        ASSERT_TRUE(tavro::testing::WaitFor([&] {
            char byte;
            return ::recv(far, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
        }));
        c.act(far);
        EXPECT_TRUE(tavro::testing::WaitFor(
            [&] { return platform::PeerStateOf(near) == c.expected; },
            c.expected == platform::PeerState::kOpen ? 0 : tavro::testing::kWaitMs));
        ::close(near);
        if (c.expected != platform::PeerState::kReset) ::close(far);
    }
}

}  // namespace
