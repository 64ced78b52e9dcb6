// A gateway node against hostile and careless callers: memory, descriptors, waits, caps, relays.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jexlink/transport/gateway/JexGateway.h"
#include "jexlink/transport/gateway/JexGatewayListener.h"
#include "platform/base/ThreadStart.h"
#include "testing/support/GatewayNode.h"
#include "testing/support/ProcessStatus.h"
#include "testing/support/QuietGateway.h"
#include "testing/support/RouteMap.h"
#include "testing/support/Sockets.h"
#include "testing/support/TempDir.h"
#include "testing/support/Wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavro::testing::GatewayNode;
using tavro::testing::OpenDescriptors;
using tavro::testing::PeerReadAll;
using tavro::testing::RouteEntry;
using tavro::testing::StatusField;
using tavro::testing::TempDir;
using tavro::testing::WaitFor;
using tavro::testing::WriteFile;

using tavro::testing::QuietGateway;

// A raw TCP connection to a loopback port, closed with the object.
class RawCaller {
public:
    explicit RawCaller(int port) : fd_(tavro::testing::ConnectLoopback(port)) {}
    RawCaller(const RawCaller&) = delete;
    RawCaller& operator=(const RawCaller&) = delete;
    ~RawCaller() { Close(); }

    bool Connected() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    bool Send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Whether the node closed the connection within timeoutMs; whatever it
    // sent before goes into `received`.
    bool ClosedWithin(int timeoutMs, std::string* received = nullptr) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) != 1) return false;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return true;
            if (received) received->append(buffer, static_cast<size_t>(n));
        }
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// One record in its stream frame (the short head: bodies here are small).
std::string Framed(const JexNetMsg& record) {
    const JexBuffer body = record.Encode();
    std::string out;
    out += static_cast<char>(body.Length() & 0xFF);
    out += static_cast<char>((body.Length() >> 8) & 0xFF);
    out += '\0';
    out.append(body.Data(), static_cast<size_t>(body.Length()));
    return out;
}

class GatewayListener : public ::testing::Test {
protected:
    std::string MapFile(const std::string& name, const std::string& lines) {
        const auto file = dir.Path() / name;
        WriteFile(file, lines);
        return file.string();
    }
    // Connects a client to the echo application of srv/snode through the
    // route map line to `firstHop`; bounded by a read time-out.
    int ConnectEcho(QuietGateway& client, const std::string& firstHop) {
        client.SetAttr(JexGateway::ACID, "cli");
        client.SetAttr(JexGateway::NODE, "cnode");
        client.SetAttr(JexGateway::ROUTE_MAP,
                       MapFile("client.map", RouteEntry("srv/snode/echo", firstHop)).c_str());
        client.SetReadTimeout(20);
        return client.Connect(JexFieldedString("srv", ','), JexFieldedString("snode", ','),
                              JexString("echo"));
    }
    static bool Echoes(QuietGateway& client) {
        JexBuffer sent(JexString("ping"));
        JexBuffer back;
        return client.PutMsg(sent) == 0 && client.GetMsg(back) == 0 && back == sent;
    }

    TempDir dir{"gwlistener"};
};

// The process's threads by their task ids.
std::set<std::string> Tasks() {
    std::set<std::string> tasks;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec))
        tasks.insert(entry.path().filename().string());
    return tasks;
}

TEST_F(GatewayListener, HeadsAnnouncingTheLargestFrameCostNoBodyMemory) {
    GatewayNode node("srv", "snode", MapFile("node.map", ""));
    node.SetFirstRecordTimeout(60);
    ASSERT_TRUE(node.Start());
    // Counted as threads that were not there before: the threads of an
    // earlier case of this process may still be ending.
    const std::set<std::string> before = Tasks();
    std::vector<std::unique_ptr<RawCaller>> callers;
    for (int i = 0; i < 100; ++i) {
        callers.push_back(std::make_unique<RawCaller>(node.Port()));
        ASSERT_TRUE(callers.back()->Connected());
    }
    ASSERT_TRUE(WaitFor([&] { return node.Running() == 100; }));
    // Each connection's thread (the waits for the first record share the
    // process's one deadline thread).
    ASSERT_TRUE(WaitFor([&] {
        size_t started = 0;
        for (const std::string& task : Tasks()) started += before.count(task) == 0 ? 1 : 0;
        return started >= 100;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long resident = StatusField("VmRSS:");
    // Two zero bytes, then a length of 0x01010000, the largest allowed.
    const std::string head("\0\0\0\0\x01\x01\0", 7);
    for (auto& c : callers) ASSERT_TRUE(c->Send(head));
    for (auto& c : callers) ASSERT_TRUE(WaitFor([&] { return PeerReadAll(c->Fd()); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
#if defined(TAVRO_SANITIZE_ADDRESS) || defined(TAVRO_SANITIZE_THREAD)
    // The sanitizers' own bookkeeping grows with every thread that runs:
    // resident size says nothing about the frames here.
    (void)resident;
#else
    EXPECT_LT(StatusField("VmRSS:") - resident, 1024) << "KiB above " << resident;
#endif
}

TEST_F(GatewayListener, ConnectAndCloseCyclesLeaveNoDescriptorBehind) {
    GatewayNode node("srv", "snode", MapFile("node.map", ""));
    ASSERT_TRUE(node.Start());
    // One cycle first, so that what the node sets up once is counted.
    { RawCaller warm(node.Port()); }
    ASSERT_TRUE(WaitFor([&] { return node.Running() == 0; }));
    // The accepting thread opens the next connection's transport before it
    // waits, and may or may not have done so when either count is taken: a
    // few descriptors of slack, where a leak would show as one per cycle.
    constexpr int kNextConnection = 4;
    const int before = OpenDescriptors();
    for (int i = 0; i < 1000; ++i) {
        RawCaller caller(node.Port());
        ASSERT_TRUE(caller.Connected()) << i;
    }
    EXPECT_TRUE(WaitFor([&] {
        return node.Running() == 0 && OpenDescriptors() <= before + kNextConnection;
    })) << OpenDescriptors()
        << " descriptors, " << before << " before";
    // Ended connections are reaped as they end.
    EXPECT_TRUE(WaitFor([&] { return node.Held() <= 1; })) << node.Held();
}

// A node lets go of connections that ended (their threads joined, their
// gateways freed) without waiting for a next caller: a burst of sessions
// leaves nothing held once its sessions have gone.
TEST_F(GatewayListener, EndedSessionsAreLetGoWithoutANextCaller) {
    GatewayNode node("srv", "snode", MapFile("node.map", ""));
    ASSERT_TRUE(node.Start());
    {
        std::vector<std::unique_ptr<QuietGateway>> clients;
        for (int i = 0; i < 8; ++i) {
            clients.push_back(std::make_unique<QuietGateway>());
            ASSERT_EQ(ConnectEcho(*clients.back(), node.Address()), 0) << i;
            ASSERT_TRUE(Echoes(*clients.back())) << i;
        }
        EXPECT_GE(node.Held(), 8);
        for (auto& client : clients) EXPECT_EQ(client->Disconnect(), 0);
    }
    // Only the entry that waits for the next caller stays.
    EXPECT_TRUE(WaitFor([&] { return node.Running() == 0 && node.Held() <= 1; }))
        << node.Running() << " running, " << node.Held() << " held";
    EXPECT_EQ(node.EchoesFinished(), 8);
}

TEST_F(GatewayListener, CallersWithoutAValidConnectAreDroppedWhileOthersAreServed) {
    GatewayNode node("srv", "snode", MapFile("node.map", ""));
    node.SetFirstRecordTimeout(1);
    ASSERT_TRUE(node.Start());
    JexNetMsg data('D');
    data['D'] = JexBuffer(JexString("hello"));
    JexNetMsg incomplete('C');
    incomplete['A'] = JexBuffer(JexString("echo"));
    struct Case {
        const char* name;
        std::string first;  // what the caller sends first; empty: nothing
        bool atOnce;        // closed well before the first-record bound
        bool told;          // sent a REJECT for the time-out before the close
    };
    const Case cases[] = {
        {"silent", "", false, true},
        {"DATA first", Framed(data), true, false},
        {"CONNECT without its items", Framed(incomplete), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawCaller bad(node.Port());
        ASSERT_TRUE(bad.Connected());
        if (!c.first.empty()) {
            ASSERT_TRUE(bad.Send(c.first));
        }
        const auto start = Clock::now();
        // The close is timed on a thread of its own, so that the time the
        // other client takes on a slow machine does not count.
        std::string answer;
        bool closed = false;
        long long took = 0;
        std::thread watch([&] {
            closed = bad.ClosedWithin(10000, &answer);
            took =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        });
        // Another client is served in the meantime.
        QuietGateway client;
        const int connected = ConnectEcho(client, node.Address());
        const bool echoed = connected == 0 && Echoes(client);
        watch.join();
        ASSERT_EQ(connected, 0) << client.Describe(1).Text();
        EXPECT_TRUE(echoed) << client.Describe(1).Text();
        EXPECT_TRUE(closed);
        if (c.told) {
            EXPECT_NE(answer.find("JexGateway::TIMEOUT"), std::string::npos) << answer;
            EXPECT_NE(answer.find("no CONNECT came within the first-record bound of 1 s"),
                      std::string::npos)
                << answer;
        } else {
            EXPECT_EQ(answer, "");  // not answered
        }
        if (c.atOnce) {
            EXPECT_LT(took, 900);
        } else {
            EXPECT_GE(took, 900);
        }
        EXPECT_EQ(client.Disconnect(), 0);
    }
}

// A caller beyond the cap has the gateway's error in a REJECT held a second,
// the connections running unchanged meanwhile.
TEST_F(GatewayListener, CallersBeyondTheCapAreRefusedWithTheGatewaysError) {
    GatewayNode node("srv", "snode", MapFile("node.map", ""));
    node.SetMaxConnections(2);
    node.SetFirstRecordTimeout(60);
    ASSERT_TRUE(node.Start());
    RawCaller first(node.Port());
    RawCaller second(node.Port());
    ASSERT_TRUE(WaitFor([&] { return node.Running() == 2; }));

    // Its REJECT is held, as the onward bounds' refusals are, off the cap.
    const auto start = Clock::now();
    QuietGateway refused;
    auto call =
        std::async(std::launch::async, [&] { return ConnectEcho(refused, node.Address()); });
    EXPECT_TRUE(WaitFor([&] { return node.Listener().HeldRefusals() == 1; }));
    EXPECT_EQ(node.Running(), 2);
    EXPECT_EQ(call.get(), JexGateway::REMOTEFAIL);
    EXPECT_GE(Clock::now() - start,
              std::chrono::milliseconds(JexGatewayListener::kDefaultRefusalHoldMs));
    EXPECT_EQ(node.Listener().HeldRefusals(), 0);
    ASSERT_NE(refused.Cause(), nullptr);
    EXPECT_EQ(refused.Cause()->Code(), JexGateway::FAILURE);
    const std::string why = refused.Describe(1).Text();
    EXPECT_NE(why.find("2 connections running"), std::string::npos) << why;
    EXPECT_EQ(node.Running(), 2);

    // A slot given back is taken again.
    first.Close();
    ASSERT_TRUE(WaitFor([&] { return node.Running() == 1; }));
    QuietGateway served;
    ASSERT_EQ(ConnectEcho(served, node.Address()), 0) << served.Describe(1).Text();
    EXPECT_TRUE(Echoes(served));
}

// The places of relayed handshakes waiting on next gateways: each next
// gateway up to its share, and all that have not answered within the last
// ten seconds (new ones too), or that stopped answering for a second,
// together up to their bound. An idle next gateway not known
// to be silent may take one step beyond the bound to prove itself; such
// steps together stay within one share. Defaults follow the cap.
TEST(GatewayListenerPlaces, EachNextHopHasItsShareAndThoseNotAnsweringShareOne) {
    using Refusal = JexGatewayListener::OnwardRefusal;
    JexGatewayListener listener("*", JexNetAddr("T/127.0.0.1/0", '/'));
    ASSERT_TRUE(listener.Listening());
    listener.SetMaxConnections(256);
    EXPECT_EQ(listener.MaxOnwardPerHop(), 32);
    EXPECT_EQ(listener.MaxOnwardNotAnswering(), 128);
    listener.SetMaxOnwardPerHop(2);
    listener.SetMaxOnwardNotAnswering(3);
    // 't' takes a place (expecting `refusal`, and `bound` when refused),
    // 'a' tells an answer, 'r' gives a place back.
    struct Step {
        char op;
        const char* hop;
        Refusal refusal = Refusal::kNone;
        int bound = 0;
    };
    const Step steps[] = {
        {'t', "silent"},
        {'t', "silent"},
        {'t', "silent", Refusal::kPerHop, 2},
        {'t', "dark"},
        // A new next gateway is held to the shared bound at once.
        {'t', "dark", Refusal::kNotAnswering, 3},
        // An idle one proves itself beyond it, one step at a time...
        {'t', "healthy"},
        {'t', "healthy", Refusal::kNotAnswering, 3},
        // ...and once it answered it is not held to it.
        {'a', "healthy"},
        {'t', "healthy"},
        {'t', "healthy", Refusal::kPerHop, 2},
        // The steps beyond the bound stay within one share together...
        {'t', "fresh"},
        {'t', "spare"},
        {'t', "other", Refusal::kNotAnswering, 3},
        // ...and leave it with their step.
        {'r', "fresh"},
        {'t', "other"},
        {'r', "other"},
        // One that answered stays exempt while idle.
        {'r', "healthy"},
        {'r', "healthy"},
        {'t', "healthy"},
        {'r', "healthy"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(1, step.op) + " " + step.hop);
        if (step.op == 'a') listener.OnwardAnswered(step.hop);
        if (step.op == 'r') listener.ReleaseOnwardPlace(step.hop);
        if (step.op != 't') continue;
        int bound = 0;
        EXPECT_EQ(listener.TakeOnwardPlace(step.hop, bound), step.refusal);
        if (step.refusal != Refusal::kNone) {
            EXPECT_EQ(bound, step.bound);
        }
    }
    // Past the second without an answer, "silent" is remembered once its
    // callers have gone: those that come back are held to the shared bound
    // at once, with no step to prove it, until it answers.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(JexGatewayListener::kNotAnsweringMs + 50));
    listener.ReleaseOnwardPlace("silent");
    listener.ReleaseOnwardPlace("silent");
    int bound = 0;
    ASSERT_EQ(listener.TakeOnwardPlace("fill", bound), Refusal::kNone);
    EXPECT_EQ(listener.TakeOnwardPlace("silent", bound), Refusal::kNotAnswering);
    EXPECT_EQ(listener.TakeOnwardPlace("idle", bound), Refusal::kNone);
    listener.OnwardAnswered("silent");
    EXPECT_EQ(listener.TakeOnwardPlace("silent", bound), Refusal::kNone);
    for (const char* hop : {"dark", "fill", "idle", "silent", "spare"})
        listener.ReleaseOnwardPlace(hop);
}

// However many next gateways begin to fail together, those with no answer
// hold the shared bound and the steps beyond it at most, and one that
// answers is never refused by it.
TEST(GatewayListenerPlaces, ManyNewBadHopsTogetherStayWithinTheSharedBound) {
    using Refusal = JexGatewayListener::OnwardRefusal;
    JexGatewayListener listener("*", JexNetAddr("T/127.0.0.1/0", '/'));
    ASSERT_TRUE(listener.Listening());
    listener.SetMaxConnections(256);
    const int perHop = listener.MaxOnwardPerHop();
    const int shared = listener.MaxOnwardNotAnswering();
    struct Row {
        const char* what;
        int hops;      // new bad next hops, taking in turn
        int arriving;  // then as many new ones, one step each
        int held;      // steps they hold together
    };
    const Row rows[] = {
        {"two", 2, 0, 2 * perHop},
        {"six", 6, 0, shared},
        {"six and then forty", 6, 40, shared + perHop},
        {"forty", 40, 0, shared},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> taken;
        int bound = 0;
        // A destination that has just answered...
        ASSERT_EQ(listener.TakeOnwardPlace("healthy", bound), Refusal::kNone);
        listener.OnwardAnswered("healthy");
        listener.ReleaseOnwardPlace("healthy");
        for (int turn = 0; turn < perHop; ++turn)
            for (int hop = 0; hop < row.hops; ++hop) {
                const std::string name = "bad" + std::to_string(hop);
                if (listener.TakeOnwardPlace(name, bound) == Refusal::kNone) taken.push_back(name);
            }
        for (int hop = 0; hop < row.arriving; ++hop) {
            const std::string name = "late" + std::to_string(hop);
            if (listener.TakeOnwardPlace(name, bound) == Refusal::kNone) taken.push_back(name);
        }
        EXPECT_EQ(static_cast<int>(taken.size()), row.held);
        // ...takes its whole share beside them.
        for (int i = 0; i < perHop; ++i)
            EXPECT_EQ(listener.TakeOnwardPlace("healthy", bound), Refusal::kNone) << i;
        for (int i = 0; i < perHop; ++i) listener.ReleaseOnwardPlace("healthy");
        for (const std::string& hop : taken) listener.ReleaseOnwardPlace(hop);
    }
}

// A connection whose thread the system refuses is closed at once, and its
// gateway is left IDLE as it was.
TEST_F(GatewayListener, ACallerWhoseThreadIsRefusedIsClosedAndItsGatewayLeftIdle) {
    auto listener = std::make_unique<JexGatewayListener>("*", JexNetAddr("T/127.0.0.1/0", '/'));
    ASSERT_NE(listener->Listener(), nullptr);
    RawCaller caller(tavro::testing::LocalPort(listener->Listener()->Endpoint()->Handle()));
    ASSERT_TRUE(caller.Connected());
    QuietGateway g;
    std::unique_ptr<JexThread> thread;
    struct Refusal {
        Refusal() { platform::RefuseThreadStartsForTest(EAGAIN); }
        ~Refusal() { platform::RefuseThreadStartsForTest(0); }
    };
    {
        Refusal refusal;
        EXPECT_EQ(listener->Accept(g, nullptr, nullptr, thread), JexGateway::FAILURE);
    }
    EXPECT_EQ(thread, nullptr);
    EXPECT_EQ(g.State(), JexGateway::IDLE);
    EXPECT_EQ(g.Transport(0), nullptr);
    EXPECT_EQ(listener->Running(), 0);
    EXPECT_TRUE(caller.ClosedWithin(20000));
}

TEST_F(GatewayListener, ABurstOfConnectsIsQueuedNotDropped) {
    GatewayNode node("srv", "snode", MapFile("node.map", ""));
    node.SetFirstRecordTimeout(60);
    ASSERT_TRUE(node.Start());
    // A refused handshake step is retried by the caller's system after a
    // second: a burst that overflows the queue shows as connects that take
    // that long.
    constexpr int kBurst = 200;
    std::vector<int> fds;
    const sockaddr_in to = tavro::testing::LoopbackAddress(node.Port());
    const auto start = Clock::now();
    for (int i = 0; i < kBurst; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        const int rc = ::connect(fd, tavro::testing::AsSockaddr(to), sizeof to);
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    }
    int connected = 0;
    for (int fd : fds) {
        pollfd p{fd, POLLOUT, 0};
        const auto left = std::chrono::milliseconds(900) - (Clock::now() - start);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        if (::poll(&p, 1, static_cast<int>(std::max<long>(ms, 0))) != 1) continue;
        int err = -1;
        socklen_t size = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size);
        if (err == 0) ++connected;
    }
    EXPECT_EQ(connected, kBurst);
    EXPECT_TRUE(WaitFor([&] { return node.Accepted() == kBurst; })) << node.Accepted();
    for (int fd : fds) ::close(fd);
}

// A relay node between the caller and a far end.
class GatewayRelayLegs : public GatewayListener {
protected:
    // A far end that accepts and never answers.
    struct SilentHop {
        SilentHop() : fd(tavro::testing::ListenLoopback(port)) {}
        ~SilentHop() {
            if (accepted >= 0) ::close(accepted);
            if (fd >= 0) ::close(fd);
        }
        bool Accept() {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20000) != 1) return false;
            accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            return accepted >= 0;
        }
        std::string Address() const { return tavro::testing::LoopbackTransportAddress(port); }
        int port = -1;
        int fd = -1;
        int accepted = -1;
    };

    // Sends a CONNECT for the echo application of srv/snode on a raw
    // connection, as a client gateway would (or, with `hops`, a relay that
    // many gateways from the caller).
    static std::string ConnectRecord(char hops = 0) {
        JexNetMsg c('C');
        const auto put = [&c](int item, const char* text) { c[item] = JexBuffer(JexString(text)); };
        put('A', "echo");
        put('t', "now");
        put('T', "srv");
        put('N', "snode");
        c['h'] = JexBuffer(JexBufferBase(&hops, 1));
        c['H'] = JexBuffer(JexBufferBase("\x07\0", 2));
        c['R'] = JexBuffer(JexBufferBase("\x05\0", 2));
        put('P', "cli/cnode|x||");
        put('z', "x");
        c['p'] = JexBuffer(JexBufferBase("\x0a\0", 2));
        c['r'] = JexBuffer(JexBufferBase("\0\0", 2));
        put('S', "cli");
        put('n', "cnode");
        put('y', "cli/cnode");
        put('V', "2.32 Exp");
        return Framed(c);
    }
};

TEST_F(GatewayRelayLegs, ACallerThatLeavesWhileTheNextHopThinksEndsBothLegs) {
    SilentHop far;
    ASSERT_GT(far.port, 0);
    GatewayNode relay("r1", "n1", MapFile("relay.map", RouteEntry("srv", far.Address())));
    ASSERT_TRUE(relay.Start());
    RawCaller caller(relay.Port());
    ASSERT_TRUE(caller.Send(ConnectRecord()));
    ASSERT_TRUE(far.Accept());
    ASSERT_TRUE(WaitFor([&] { return PeerReadAll(caller.Fd()); }));
    caller.Close();
    // The relay closes its onward leg and ends the connection.
    pollfd p{far.accepted, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(far.accepted, buffer, sizeof buffer, 0)) > 0) {
    }
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(WaitFor([&] { return relay.Running() == 0; })) << relay.Running();
}

TEST_F(GatewayRelayLegs, ACallerThatLeavesARunningRelayEndsBothLegs) {
    GatewayNode server("srv", "snode", MapFile("server.map", ""));
    ASSERT_TRUE(server.Start());
    GatewayNode relay("r1", "n1", MapFile("relay.map", RouteEntry("srv", server.Address())));
    ASSERT_TRUE(relay.Start());
    {
        QuietGateway client;
        ASSERT_EQ(ConnectEcho(client, relay.Address()), 0) << client.Describe(1).Text();
        ASSERT_TRUE(Echoes(client));
        // The caller goes silent, then away without a FINISH.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        client.ReleaseTransport(0);
        client.ReleaseTransport(1);
    }
    EXPECT_TRUE(WaitFor([&] { return relay.Running() == 0 && server.Running() == 0; }))
        << relay.Running() << " " << server.Running();
}

TEST_F(GatewayRelayLegs, AnIdleLimitEndsASilentRelay) {
    GatewayNode server("srv", "snode", MapFile("server.map", ""));
    ASSERT_TRUE(server.Start());
    GatewayNode relay("r1", "n1", MapFile("relay.map", RouteEntry("srv", server.Address())));
    relay.SetRelayIdleLimit(1);
    ASSERT_TRUE(relay.Start());
    QuietGateway client;
    ASSERT_EQ(ConnectEcho(client, relay.Address()), 0) << client.Describe(1).Text();
    // Records keep a relay alive past its limit...
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(Echoes(client)) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    // ...silence ends it.
    const auto start = Clock::now();
    JexBuffer nothing;
    EXPECT_NE(client.GetMsg(nothing, 10), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
    EXPECT_TRUE(WaitFor([&] { return relay.Running() == 0 && server.Running() == 0; }));
}

// Reads exactly `n` bytes of `fd` by `deadline`; false when the stream ends,
// fails or the time runs out first.
bool ReadExactly(int fd, char* into, size_t n, Clock::time_point deadline) {
    for (size_t got = 0; got < n;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return false;
        const ssize_t r = ::recv(fd, into + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// The next record a node sends on `fd`, within `timeoutMs`; false when the
// stream ends first or nothing whole comes in time.
bool ReceiveRecord(int fd, JexNetMsg& record, int timeoutMs = 20000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    unsigned char head[3];
    if (!ReadExactly(fd, reinterpret_cast<char*>(head), 2, deadline)) return false;
    uint32_t n = head[0] | (head[1] << 8);
    if (n == 0) {
        unsigned char longer[4];
        if (!ReadExactly(fd, reinterpret_cast<char*>(longer), 4, deadline)) return false;
        n = longer[0] | (longer[1] << 8) | (longer[2] << 16) | (uint32_t{longer[3]} << 24);
    }
    std::string body(n + 1, '\0');  // the reserved byte first
    if (!ReadExactly(fd, body.data(), body.size(), deadline)) return false;
    record.Decode(body.data() + 1, static_cast<int>(n));
    return !record.Corrupt();
}

std::string ItemText(const JexNetMsg& record, int item) {
    const JexBuffer& b = record[item];
    return b.Data() ? std::string(b.Data(), static_cast<size_t>(b.Length())) : "<absent>";
}

// The items of a record but those that differ from one connection to the
// next: its time and its path (which names the connection's ends).
std::map<int, std::string> ItemsOfAnyConnection(const JexNetMsg& record) {
    std::map<int, std::string> items;
    for (int item = record.NextItem(-1); item < JexNetMsg::kItems; item = record.NextItem(item))
        if (item != 't' && item != 'P') items[item] = ItemText(record, item);
    return items;
}

// Callers whose every route the relay's onward bounds refuse: the relay
// has one place on a next gateway that accepts and never answers, and a
// caller that waits there holds it.
class RefusedCallers : public GatewayRelayLegs {
protected:
    // Starts the relay with the REJECT of a refused caller held `hold`
    // (`maxHeld` at once; 0: the listener's own), and its place taken.
    void StartRelay(std::chrono::milliseconds hold, int maxHeld = 0) {
        waiting.reset();
        relay = std::make_unique<GatewayNode>(
            "r1", "n1", MapFile("relay.map", RouteEntry("srv", far.Address())));
        relay->SetMaxOnwardPerHop(1);
        relay->SetRefusalHold(hold);
        relay->SetMaxHeldRefusals(maxHeld);
        ASSERT_TRUE(relay->Start());
        waiting = std::make_unique<RawCaller>(relay->Port());
        ASSERT_TRUE(waiting->Send(ConnectRecord()));
        // Its FORWARDED comes once the onward connect has ended: the
        // place is taken.
        JexNetMsg forwarded;
        ASSERT_TRUE(ReceiveRecord(waiting->Fd(), forwarded));
    }
    // A caller that sends its CONNECT and reads the two PROGRESS records
    // of its refused route.
    std::unique_ptr<RawCaller> Refused(JexNetMsg& progress, char hops = 0) {
        auto caller = std::make_unique<RawCaller>(relay->Port());
        EXPECT_TRUE(caller->Send(ConnectRecord(hops)));
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(ReceiveRecord(caller->Fd(), progress)) << i;
            EXPECT_EQ(progress.Type(), JexGateway::kProgress) << i;
        }
        return caller;
    }
    int HeldNow() const { return relay->Listener().HeldRefusals(); }

    SilentHop far;
    // Declared after the relay: the waiting caller leaves first, which ends
    // its connection, and the relay then stops at once.
    std::unique_ptr<GatewayNode> relay;
    std::unique_ptr<RawCaller> waiting;
};

// The REJECT of a refused caller comes after the hold, the same record as
// one sent at once; meanwhile the connection counts no more under the cap.
TEST_F(RefusedCallers, TheirRejectComesAfterTheHoldUnchangedAndOutsideTheCap) {
    const struct {
        const char* name;
        std::chrono::milliseconds hold;
    } cases[] = {{"sent at once", std::chrono::milliseconds(0)},
                 {"held", std::chrono::milliseconds(600)}};
    std::vector<std::map<int, std::string>> rejects;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(StartRelay(c.hold));
        const auto start = Clock::now();
        JexNetMsg progress;
        std::unique_ptr<RawCaller> caller = Refused(progress);
        if (c.hold.count() > 0) {
            // Held: only the waiting caller is under the cap.
            EXPECT_TRUE(WaitFor([&] { return relay->Listener().Running() == 1; }))
                << relay->Listener().Running();
            EXPECT_EQ(HeldNow(), 1);
        }
        JexNetMsg reject;
        ASSERT_TRUE(ReceiveRecord(caller->Fd(), reject));
        EXPECT_GE(Clock::now() - start, c.hold);
        EXPECT_EQ(reject.Type(), JexGateway::kReject);
        EXPECT_EQ(ItemText(reject, 'P'), ItemText(progress, 'P'));
        EXPECT_NE(ItemText(reject, '0').find("No successful path found to remote server"),
                  std::string::npos)
            << ItemText(reject, '0');
        rejects.push_back(ItemsOfAnyConnection(reject));
        std::string cause;
        for (const auto& [item, text] : rejects.back()) cause += text + "\n";
        // The refusal is the cause, its name and text in the levels below.
        for (const char* part : {"JexGatewayListener::MAXONWARDPERHOP",
                                 "1 relayed connections wait on the next gateway at"})
            EXPECT_NE(cause.find(part), std::string::npos) << cause;
        EXPECT_TRUE(caller->ClosedWithin(20000));
        EXPECT_EQ(HeldNow(), 0);
    }
    EXPECT_EQ(rejects[0], rejects[1]);
}

// A held caller that closes its end, or sends anything, is let go at once:
// the relay closes its socket without the REJECT.
TEST_F(RefusedCallers, OneThatClosesOrSpeaksIsLetGoAtOnce) {
    const struct {
        const char* name;
        bool closes;  // else it sends a byte
    } cases[] = {{"it closes", true}, {"it sends a byte", false}};
    ASSERT_NO_FATAL_FAILURE(StartRelay(std::chrono::minutes(10)));
    const int before = OpenDescriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JexNetMsg progress;
        std::unique_ptr<RawCaller> caller = Refused(progress);
        ASSERT_TRUE(WaitFor([&] { return HeldNow() == 1; }));
        if (c.closes)
            ASSERT_EQ(::shutdown(caller->Fd(), SHUT_WR), 0);
        else
            ASSERT_TRUE(caller->Send("x"));
        std::string received;
        EXPECT_TRUE(caller->ClosedWithin(20000, &received));
        EXPECT_EQ(received, "");
        EXPECT_EQ(HeldNow(), 0);
    }
    // The relay holds no descriptor of theirs: beyond those it had, only the
    // holder's own two (its wait and its wake-up event) remain.
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() <= before + 2; }))
        << OpenDescriptors() << " against " << before;
}

// A caller that is itself a relay has its REJECT at once: held, it would
// keep that relay's onward place on this node meanwhile, which the calls
// through it to destinations that answer need.
TEST_F(RefusedCallers, ARelayThatCallsHasItsRejectAtOnce) {
    ASSERT_NO_FATAL_FAILURE(StartRelay(std::chrono::minutes(10)));
    JexNetMsg progress;
    std::unique_ptr<RawCaller> relayCaller = Refused(progress, 1);
    JexNetMsg reject;
    ASSERT_TRUE(ReceiveRecord(relayCaller->Fd(), reject));
    EXPECT_EQ(reject.Type(), JexGateway::kReject);
    EXPECT_EQ(HeldNow(), 0);
}

// At the cap of held callers a refusal goes out at once; the listener's end
// answers those it holds at once.
TEST_F(RefusedCallers, BeyondTheirCapAndAtTheListenersEndTheRejectGoesAtOnce) {
    ASSERT_NO_FATAL_FAILURE(StartRelay(std::chrono::minutes(10), 1));
    JexNetMsg progress;
    std::unique_ptr<RawCaller> held = Refused(progress);
    ASSERT_TRUE(WaitFor([&] { return HeldNow() == 1; }));
    std::unique_ptr<RawCaller> beyond = Refused(progress);
    JexNetMsg reject;
    ASSERT_TRUE(ReceiveRecord(beyond->Fd(), reject));
    EXPECT_EQ(reject.Type(), JexGateway::kReject);
    EXPECT_EQ(HeldNow(), 1);
    // The node stops (its waiting caller gone first): the held caller has
    // its REJECT and its end at once.
    waiting.reset();
    relay.reset();
    ASSERT_TRUE(ReceiveRecord(held->Fd(), reject, 20000));
    EXPECT_EQ(reject.Type(), JexGateway::kReject);
    EXPECT_TRUE(held->ClosedWithin(20000));
}

}  // namespace
