// Gateway networks whose nodes are processes of their own: relays, learning, a node killed mid-way.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "jexlink/transport/gateway/JexGateway.h"
#include "jexlink/transport/gateway/JexGatewayFrame.h"
#include "testing/support/ChildProcesses.h"
#include "testing/support/ProcessStatus.h"
#include "testing/support/QuietGateway.h"
#include "testing/support/RouteMap.h"
#include "testing/support/Sockets.h"
#include "testing/support/TempDir.h"
#include "testing/support/Wait.h"

namespace {

using tavro::testing::ChildGuard;
using tavro::testing::ReadFile;
using tavro::testing::RouteEntry;
using tavro::testing::TempDir;
using tavro::testing::WriteFile;

constexpr int kWaitMs = 20000;

// One node process: its standard input keeps it serving, its standard
// output tells its port and, at the end, its handshake results.
class NodeProcess {
public:
    // descriptorLimit: the node's limit on open descriptors (0: inherited);
    // errors: the file its standard error goes to ("": inherited);
    // firstRecordSeconds: its bound on a caller's first record (0: the default);
    // onwardSeconds: its bound on a relayed handshake's onward step (0: the default).
    NodeProcess(const std::string& acid, const std::string& node, const std::string& routeMap,
                int descriptorLimit = 0, const std::string& errors = "", int firstRecordSeconds = 0,
                int onwardSeconds = 0)
        : child_(Arguments(acid, node, routeMap, firstRecordSeconds, onwardSeconds),
                 [&errors, descriptorLimit] {
                     if (!errors.empty()) {
                         const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                         if (fd < 0 || ::dup2(fd, 2) < 0) return false;
                         // The node's descriptors are its own: it keeps no second one of the file.
                         if (fd != 2) ::close(fd);
                     }
                     if (descriptorLimit > 0) {
                         const rlimit limit{static_cast<rlim_t>(descriptorLimit),
                                            static_cast<rlim_t>(descriptorLimit)};
                         if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
                         // The node is given a cap above what its descriptors
                         // hold (its own would fit them), so that it runs out.
                         if (::setenv("JEXGATEWAY_NODE_MAX_CONNECTIONS", "256", 1) != 0)
                             return false;
                     }
                     return true;
                 }) {
        const std::string line = child_.ReadLine();
        if (line.rfind("port ", 0) == 0) port_ = std::stoi(line.substr(5));
    }

    int Port() const { return port_; }
    pid_t Pid() const { return child_.Pid(); }
    std::string Address() const { return tavro::testing::LoopbackTransportAddress(port_); }
    void Kill() const {
        if (child_.Pid() > 0) ::kill(child_.Pid(), SIGKILL);
    }

    // Ends the serving; the node's results line, or "" when it did not end
    // in time. Its exit status in status.
    std::string Finish(int& status) {
        child_.CloseInput();
        const std::string line = child_.ReadLine();
        status = child_.Wait();
        return line;
    }

private:
    static std::vector<std::string> Arguments(const std::string& acid, const std::string& node,
                                              const std::string& routeMap, int firstRecordSeconds,
                                              int onwardSeconds) {
        std::vector<std::string> args = {GATEWAY_NODE, acid, node, routeMap};
        if (firstRecordSeconds > 0 || onwardSeconds > 0)
            args.push_back(std::to_string(firstRecordSeconds));
        if (onwardSeconds > 0) args.push_back(std::to_string(onwardSeconds));
        return args;
    }

    tavro::testing::PipedChild child_;
    int port_ = -1;
};

using tavro::testing::QuietGateway;

class GatewayNodes : public ::testing::Test {
protected:
    std::string Map(const std::string& name) { return (dir.Path() / name).string(); }
    int Connect(QuietGateway& client, const std::string& firstHop) {
        WriteFile(Map("client.map"), RouteEntry("srv/snode/echo", firstHop));
        client.SetAttr(JexGateway::ACID, "cli");
        client.SetAttr(JexGateway::NODE, "cnode");
        client.SetAttr(JexGateway::ROUTE_MAP, Map("client.map").c_str());
        return client.Connect(JexFieldedString("srv", ','), JexFieldedString("snode", ','),
                              JexString("echo"));
    }

    ChildGuard guard;
    TempDir dir{"gwnodes"};
};

TEST_F(GatewayNodes, ClientReachesEchoThroughTwoRelayProcesses) {
    for (const char* name : {"srv.map", "r2.map", "r1.map"}) WriteFile(Map(name), "");
    NodeProcess server("srv", "snode", Map("srv.map"));
    NodeProcess second("r2", "n2", Map("r2.map"));
    NodeProcess first("r1", "n1", Map("r1.map"));
    ASSERT_GT(server.Port(), 0);
    ASSERT_GT(second.Port(), 0);
    ASSERT_GT(first.Port(), 0);
    WriteFile(Map("r2.map"), RouteEntry("srv/snode/*", server.Address()));
    WriteFile(Map("r1.map"), RouteEntry("srv", second.Address()));

    QuietGateway client;
    ASSERT_EQ(Connect(client, first.Address()), 0) << client.Describe(1).Text();
    JexString path;
    client.GetAttr(JexGateway::PATH, path);
    JexFieldedString entries(path, '\n');
    ASSERT_EQ(entries.Count(), 4) << path.Text();
    const char* ids[] = {"cli/cnode", "r1/n1", "r2/n2", "srv/snode"};
    for (int i = 0; i < 4; ++i) {
        JexFieldedString fields(entries.Field(i), '|');
        EXPECT_STREQ(fields.Field(0).Text(), ids[i]);
    }
    for (int size : {0, 10, 200000}) {
        JexBuffer sent{JexBufferBase(size)};
        for (int i = 0; i < size; ++i) sent[i] = static_cast<char>(i % 253);
        ASSERT_EQ(client.PutMsg(sent), 0);
        JexBuffer back;
        ASSERT_EQ(client.GetMsg(back), 0) << client.Describe(1).Text();
        EXPECT_TRUE(back == sent);
    }
    EXPECT_EQ(client.Disconnect(), 0);

    int status = -1;
    EXPECT_EQ(first.Finish(status), "results 10=1");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(second.Finish(status), "results 10=1");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(server.Finish(status), "results 0=1");
    EXPECT_EQ(status, 0);
    for (const char* name : {"srv.map", "r2.map", "r1.map"}) {
        const std::string text = ReadFile(Map(name));
        EXPECT_NE(text.find("cli/cnode/*\tt/"), std::string::npos) << name << ":\n" << text;
    }
}

TEST_F(GatewayNodes, KilledServerReachesTheClientAsTheRelaysRemoteFailure) {
    for (const char* name : {"srv.map", "r2.map", "r1.map"}) WriteFile(Map(name), "");
    NodeProcess server("srv", "snode", Map("srv.map"));
    NodeProcess second("r2", "n2", Map("r2.map"));
    NodeProcess first("r1", "n1", Map("r1.map"));
    ASSERT_GT(first.Port(), 0);
    WriteFile(Map("r2.map"), RouteEntry("srv", server.Address()));
    WriteFile(Map("r1.map"), RouteEntry("srv", second.Address()));

    QuietGateway client;
    ASSERT_EQ(Connect(client, first.Address()), 0) << client.Describe(1).Text();
    JexBuffer sent{JexBufferBase(1 << 20)};
    JexBuffer back;
    ASSERT_EQ(client.PutMsg(sent), 0);
    ASSERT_EQ(client.GetMsg(back), 0);
    // The server dies while a transfer is on its way.
    ASSERT_EQ(client.PutMsg(sent), 0);
    server.Kill();
    int rc = 0;
    for (int i = 0; i < 100 && rc == 0; ++i) {
        rc = client.GetMsg(back);
        if (rc == 0) rc = client.PutMsg(sent);
    }
    EXPECT_EQ(rc, JexGateway::REMOTEFAIL) << client.Describe(1).Text();
    EXPECT_EQ(client.Code(), JexGateway::REMOTEFAIL);
    const std::string described = client.Describe(1).Text();
    EXPECT_NE(described.find("Remote gateway failure at \"r2/n2\""), std::string::npos)
        << described;
    EXPECT_NE(described.find("Transport error"), std::string::npos) << described;

    // Both relays end their relay with the failure and every thread ends.
    int status = -1;
    EXPECT_EQ(first.Finish(status), "results 19=1");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(second.Finish(status), "results 23=1");
    EXPECT_EQ(status, 0);
}

// A relay whose only next gateway refuses the connection: the caller's
// remote failure names the refusal beneath the relay's no-path text.
TEST_F(GatewayNodes, ARelaysFailedLegReachesTheCallerWithItsCause) {
    WriteFile(Map("r1.map"), "");
    NodeProcess relay("r1", "n1", Map("r1.map"));
    ASSERT_GT(relay.Port(), 0);
    ASSERT_TRUE(tavro::testing::WriteRouteToClosedPort(Map("r1.map"), "srv"));
    QuietGateway client;
    client.SetReadTimeout(20);
    EXPECT_EQ(Connect(client, relay.Address()), JexGateway::REMOTEFAIL);
    const std::string described = client.Describe(1).Text();
    size_t at = 0;
    for (const char* text :
         {"Remote gateway failure at \"r1/n1\"", "No successful path found to remote server",
          "Unable to connect to", "The connection was refused by the peer."}) {
        at = described.find(text, at);
        ASSERT_NE(at, std::string::npos) << text << " in:\n" << described;
    }
    int status = -1;
    EXPECT_EQ(relay.Finish(status), "results 13=1");
    EXPECT_EQ(status, 0);
}

TEST_F(GatewayNodes, ANodeOutOfDescriptorsWaitsQuietlyAndServesOnceTheyFreeUp) {
#if defined(TAVRO_SANITIZE_ADDRESS) || defined(TAVRO_SANITIZE_THREAD)
    // A sanitizer's runtime needs descriptors of its own to check memory.
    GTEST_SKIP() << "not at a descriptor limit under a sanitizer";
#endif
    WriteFile(Map("srv.map"), "");
    const std::string errors = Map("node.err");
    // The silent callers are never dropped for want of a first record while
    // the test runs: one shortage only, however slowly the machine goes.
    constexpr int kFirstRecordSeconds = 3600;
    NodeProcess server("srv", "snode", Map("srv.map"), 32, errors, kFirstRecordSeconds);
    ASSERT_GT(server.Port(), 0);
    // Silent callers until the node has no descriptor left for the next.
    std::vector<int> callers;
    for (int i = 0; i < 40; ++i) {
        callers.push_back(tavro::testing::ConnectLoopback(server.Port()));
        ASSERT_GE(callers.back(), 0);
    }
    EXPECT_TRUE(tavro::testing::WaitFor(
        [&] { return ReadFile(errors).find("retrying") != std::string::npos; }, kWaitMs))
        << ReadFile(errors);
    // The connections the node took before it ran short may still be
    // starting when the shortage begins: the first one's look at the route
    // map makes the watches of the map's directories, whose cost grows with
    // the names the kernel holds for them (a tenth of a second for a
    // temporary directory that has seen a million names come and go). The
    // second is measured once each of them waits for its first record, with
    // only the accepting left to run.
    int accepted = 0;
    int waiting = 0;
    EXPECT_TRUE(tavro::testing::WaitFor(
        [&] {
            accepted = tavro::testing::AcceptedByPeer(callers);
            waiting = tavro::testing::ThreadsPollingLongerThan(server.Pid(), 1,
                                                               kFirstRecordSeconds * 1000 / 2);
            return accepted > 0 && waiting == accepted;
        },
        kWaitMs))
        << accepted << " callers accepted, " << waiting << " waiting for their first record";
    const long before = tavro::testing::CpuTicks(server.Pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long used = tavro::testing::CpuTicks(server.Pid()) - before;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(static_cast<double>(used) / static_cast<double>(sysconf(_SC_CLK_TCK)), 0.1 * seconds)
        << used << " ticks in " << seconds << " s; the node's standard error:\n"
        << ReadFile(errors);
    // The shortage is reported once, not at every try. A thread the node
    // still starts may hand a descriptor back for a moment: a connection
    // taken then ends that shortage ("accepting again"), and the next one
    // is a shortage of its own.
    const std::string during = ReadFile(errors);
    EXPECT_TRUE(tavro::testing::EachShortageReportedOnce(during)) << during;

    for (int fd : callers) ::close(fd);
    QuietGateway client;
    client.SetReadTimeout(20);
    ASSERT_EQ(Connect(client, server.Address()), 0)
        << client.Describe(1).Text() << "\nthe node's standard error:\n"
        << ReadFile(errors);
    EXPECT_EQ(client.Disconnect(), 0) << client.Describe(1).Text();
    int status = -1;
    const std::string results = server.Finish(status);
    const std::string text = ReadFile(errors);
    EXPECT_EQ(status, 0) << results << "\nthe node's standard error:\n" << text;
    EXPECT_NE(text.find("accepting again"), std::string::npos) << text;
}

// A next gateway scripted for one behaviour: it takes one connection from
// the relay, answers its CONNECT as its act says, and keeps the connection,
// reading nothing, until the test ends: it never lets go by itself.
class ScriptedHop {
public:
    enum class Act {
        kSilent,           // says nothing after the accept
        kStallInHit,       // sends the first half of its HIT
        kEndlessProgress,  // sends PROGRESS, 100 a second
        kProgressFlood,    // sends PROGRESS as fast as the relay reads them
        // sends PROGRESS as fast as the relay reads them until `seconds`
        // after it took the connection (the relay's onward bound, which
        // began before, has passed), then its HIT
        kFloodThenHitAtTheBound,
        kHitThenNoReading,  // accepts with a HIT, then reads nothing
        kNeverTakes,        // its queue of connections is full: a connect to it never ends
    };

    explicit ScriptedHop(Act act, int seconds = 0) : act_(act), seconds_(seconds) {
        listener_ = tavro::testing::ListenLoopback(port_, act == Act::kNeverTakes ? 0 : 16);
        if (listener_ < 0) return;
        if (act != Act::kNeverTakes) {
            thread_ = std::thread([this] { Run(); });
            return;
        }
        // The system drops further connection requests while these wait.
        const sockaddr_in address = tavro::testing::LoopbackAddress(port_);
        for (int& filler : fillers_) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(filler, tavro::testing::AsSockaddr(address), sizeof address);
        }
        acting_ = true;
    }
    ScriptedHop(const ScriptedHop&) = delete;
    ScriptedHop& operator=(const ScriptedHop&) = delete;
    ~ScriptedHop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (peer_ >= 0) ::close(peer_);
        for (int filler : fillers_)
            if (filler >= 0) ::close(filler);
        if (listener_ >= 0) ::close(listener_);
    }

    std::string Address() const { return tavro::testing::LoopbackTransportAddress(port_); }
    // Whether it has taken the relay's connection and begun its act.
    bool Acting() const { return acting_; }

private:
    // An answer to CONNECT in its frame, with the items a relay checks.
    static std::string Framed(int type) {
        JexNetMsg answer(type);
        const std::pair<int, std::string> items[] = {
            {'t', "now"},
            {'h', std::string(1, '\2')},
            {'a', "(None)"},
            {'P', "held/hnode|hop||"},
            {'r', std::string(1, '\0')},
            {'s', "RUN"},
            {'/', "JexGateway::OK"},
            {'0', "Operation successful"},
            {'y', "held/hnode"},
            {'z', "hop"},
            {'V', "2.32 Exp"},
            {'T', "held"},
            {'N', "hnode"},
            {'p', std::string(1, '\12')},
        };
        for (const auto& [item, text] : items)
            answer[item] = JexBuffer(text.data(), static_cast<int>(text.size()));
        JexBuffer body;
        if (answer.Encode(body) != JexNetMsg::kEncoded) return "";
        char head[8];
        const int used = JexFrameHead(head, body.Length());
        return std::string(head, static_cast<size_t>(used)) +
               std::string(body.Data(), static_cast<size_t>(body.Length()));
    }

    void Run() {
        pollfd wait{listener_, POLLIN, 0};
        if (::poll(&wait, 1, tavro::testing::kWaitMs) != 1) return;
        peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer_ < 0) return;
        const std::string hit = Framed(JexGateway::kHit);
        if (act_ == Act::kStallInHit) (void)::send(peer_, hit.data(), hit.size() / 2, MSG_NOSIGNAL);
        if (act_ == Act::kHitThenNoReading)
            (void)::send(peer_, hit.data(), hit.size(), MSG_NOSIGNAL);
        acting_ = true;
        const auto hitAt = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_);
        const bool floods = act_ == Act::kProgressFlood || act_ == Act::kFloodThenHitAtTheBound;
        const std::string progress = Framed(JexGateway::kProgress);
        std::string record;  // the record on its way
        size_t sent = 0;     // of it
        bool talks = act_ == Act::kEndlessProgress || floods;
        while (!stop_) {
            if (talks && sent == record.size()) {
                sent = 0;
                record = progress;
                if (act_ == Act::kFloodThenHitAtTheBound &&
                    std::chrono::steady_clock::now() >= hitAt) {
                    record = hit;
                    talks = false;  // the HIT is its last
                }
            }
            pollfd writable{peer_, POLLOUT, 0};
            if (!floods || sent == record.size()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            } else if (::poll(&writable, 1, 10) != 1) {
                continue;
            }
            if (sent == record.size()) continue;
            const ssize_t n = ::send(peer_, record.data() + sent, record.size() - sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<size_t>(n);
            // The relay has let go of this leg: nothing more goes out.
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                talks = false;
                sent = record.size();
            }
        }
    }

    const Act act_;
    const int seconds_;
    int port_ = 0;
    int listener_ = -1;
    int peer_ = -1;
    int fillers_[4] = {-1, -1, -1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<bool> acting_{false};
    std::thread thread_;
};

std::string Text(const JexBuffer& item) {
    return item.Data() ? std::string(item.Data(), static_cast<size_t>(item.Length())) : "";
}

// A caller through the relay to held/hnode, driven by hand: its CONNECT,
// then the relay's answers read on a thread of its own until a final one
// (HIT, REJECT, REDIRECT) or the connection's end.
class HandCaller {
public:
    HandCaller(const std::string& routeMap, const std::string& relay) {
        gateway_.SetAttr(JexGateway::ACID, "cli");
        gateway_.SetAttr(JexGateway::NODE, "cnode");
        gateway_.SetAttr(JexGateway::ROUTE_MAP, routeMap.c_str());
        gateway_.StartConnect(JexFieldedString("held", ','), JexFieldedString("hnode", ','),
                              JexString("echo"));
        auto link = std::make_unique<JexTransport>();
        link->SetSuppress(1);
        if (link->Connect(JexNetAddr(relay.c_str(), '/')) != 0) return;
        gateway_.AttachTransport(1, std::move(link));
        if (gateway_.send_record(1, gateway_.ConnectRequest()) != 0) return;
        reader_ = std::thread([this] { Read(); });
    }
    HandCaller(const HandCaller&) = delete;
    HandCaller& operator=(const HandCaller&) = delete;
    ~HandCaller() {
        GiveUp(true);
        if (reader_.joinable()) reader_.join();
    }

    bool Started() const { return reader_.joinable(); }
    // The letters of the answers so far.
    std::string Answers() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return answers_;
    }
    bool Ended() const { return ended_; }
    // The error code name ('/') and the raw cause (':') of the last answer.
    std::string LastCode() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return lastCode_;
    }
    std::string LastCause() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return lastCause_;
    }
    // Gives up: its connection is closed, or reset.
    void GiveUp(bool reset) {
        JexTransport* link = gateway_.Transport(1);
        if (!link) return;
        if (reset)
            link->Abort();
        else
            link->Disconnect();
    }
    // Once the HIT is in: DATA records of 16 MiB until a write fails, as a
    // caller whose writes end `seconds` after the first begins; the last
    // code. At the bound the connection is reset, also when the bound
    // passes between two writes (a slow machine may take it all for the
    // first record, which the connections' buffers can hold): the next
    // write then begins past it.
    int SendUntilBound(int seconds) {
        JexNetMsg data(JexGateway::kData);
        data[JexGateway::kData] = JexBuffer(JexBufferBase(16 << 20));
        const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int rc = 0;
        while (rc == 0) rc = gateway_.send_record(1, data, by);
        return rc;
    }

private:
    void Read() {
        JexNetMsg answer;
        while (gateway_.recv_record(1, answer) == 0) {
            const int type = answer.Type();
            {
                std::lock_guard<std::mutex> hold(mutex_);
                answers_ += static_cast<char>(type);
                lastCode_ = Text(answer['/']);
                lastCause_ = Text(answer[':']);
            }
            if (type == JexGateway::kHit || type == JexGateway::kReject ||
                type == JexGateway::kRedirect)
                break;
        }
        ended_ = true;
    }

    QuietGateway gateway_;
    mutable std::mutex mutex_;
    std::string answers_;
    std::string lastCode_;
    std::string lastCause_;
    std::atomic<bool> ended_{false};
    std::thread reader_;
};

// A process's open descriptors and threads.
struct Held {
    int descriptors;
    int threads;
};

Held HeldBy(pid_t pid) {
    return {tavro::testing::ProcessEntries(pid, "fd"), tavro::testing::ProcessEntries(pid, "task")};
}

// What the process holds once it has held the same for 300 ms.
Held SteadyHeldBy(pid_t pid) {
    Held last = HeldBy(pid);
    int same = 0;
    tavro::testing::WaitFor([&] {
        const Held now = HeldBy(pid);
        same = now.descriptors == last.descriptors && now.threads == last.threads ? same + 1 : 0;
        last = now;
        return same >= 30;
    });
    return last;
}

struct LetGoCase {
    const char* name;
    ScriptedHop::Act act;
    enum class Caller {
        kCloses,            // gives up and closes
        kResets,            // gives up and resets
        kWritesUntilBound,  // sends a large request until its write's bound, then resets
        kWaits,             // waits for the relay's answer
    } caller;
    int onwardSeconds;  // the relay's bound on its onward step (0: the default)
    char lastAnswer;    // the last answer the caller reads from the relay ('\0': none)
    // For a REJECT: the error it carries, and a text its cause holds.
    const char* rejectCode;
    const char* rejectCause;
};

// A case prints as its name.
void PrintTo(const LetGoCase& c, std::ostream* out) { *out << c.name; }

// How soon after the caller has gone (or the relay's own bound has passed)
// the relay holds no more than before: a few seconds, on a busy machine.
constexpr auto kFewSeconds = std::chrono::seconds(8);

class RelayLetsGo : public GatewayNodes, public ::testing::WithParamInterface<LetGoCase> {};

// Whatever the next hop does, a relay whose caller has gone (or whose
// onward step ran out of time) closes the onward connection and ends the
// connection's threads within a few seconds, and serves other sessions
// meanwhile.
TEST_P(RelayLetsGo, TheNextHopOnceTheCallerHasGone) {
    const LetGoCase& c = GetParam();
    ScriptedHop hop(c.act, c.onwardSeconds);
    for (const char* name : {"srv.map", "r1.map", "caller.map"}) WriteFile(Map(name), "");
    NodeProcess server("srv", "snode", Map("srv.map"));
    NodeProcess relay("r1", "n1", Map("r1.map"), 0, "", 0, c.onwardSeconds);
    ASSERT_GT(server.Port(), 0);
    ASSERT_GT(relay.Port(), 0);
    WriteFile(Map("r1.map"), RouteEntry("srv/snode/*", server.Address()) +
                                 RouteEntry("held/hnode/*", hop.Address()));
    auto echoThroughRelay = [&] {
        QuietGateway client;
        client.SetReadTimeout(20);
        if (Connect(client, relay.Address()) != 0) return std::string(client.Describe(1).Text());
        JexBuffer sent("through the relay");
        JexBuffer back;
        if (client.PutMsg(sent) != 0 || client.GetMsg(back) != 0 || !(back == sent))
            return std::string(client.Describe(1).Text());
        return client.Disconnect() == 0 ? std::string() : std::string(client.Describe(1).Text());
    };
    ASSERT_EQ(echoThroughRelay(), "");
    const Held before = SteadyHeldBy(relay.Pid());

    HandCaller caller(Map("caller.map"), relay.Address());
    ASSERT_TRUE(caller.Started());
    ASSERT_TRUE(tavro::testing::WaitFor([&] { return hop.Acting(); }));
    if (c.act == ScriptedHop::Act::kHitThenNoReading) {
        ASSERT_TRUE(tavro::testing::WaitFor([&] { return caller.Ended(); }));
        ASSERT_EQ(caller.Answers().back(), 'H') << caller.Answers();
    }
    // The caller has read the relay's own answers (one before its onward
    // connect, one once it is made) and some of a next hop's PROGRESS before
    // it gives up: what it read last is the row's to tell.
    size_t answered = c.act == ScriptedHop::Act::kNeverTakes ? 1 : 2;
    if (c.act == ScriptedHop::Act::kEndlessProgress || c.act == ScriptedHop::Act::kProgressFlood ||
        c.act == ScriptedHop::Act::kFloodThenHitAtTheBound)
        answered = 5;
    if (c.act == ScriptedHop::Act::kNeverTakes && c.lastAnswer == '\0') {
        // The relay's first answer goes out with what its connect brings:
        // this caller leaves while the connect is under way, once the relay
        // holds the caller's socket and the onward one.
        answered = 0;
        ASSERT_TRUE(tavro::testing::WaitFor([&] {
            return HeldBy(relay.Pid()).descriptors >= before.descriptors + 2;
        })) << HeldBy(relay.Pid()).descriptors
            << " (" << before.descriptors << " before)";
    }
    ASSERT_TRUE(tavro::testing::WaitFor([&] { return caller.Answers().size() >= answered; }))
        << caller.Answers();
    // A held next hop holds no other session through the relay.
    EXPECT_EQ(echoThroughRelay(), "");

    const auto gone = std::chrono::steady_clock::now();
    switch (c.caller) {
        case LetGoCase::Caller::kCloses: caller.GiveUp(false); break;
        case LetGoCase::Caller::kResets: caller.GiveUp(true); break;
        case LetGoCase::Caller::kWritesUntilBound:
            EXPECT_EQ(caller.SendUntilBound(2), JexGateway::TIMEOUT);
            break;
        case LetGoCase::Caller::kWaits:
            EXPECT_TRUE(tavro::testing::WaitFor([&] { return caller.Ended(); }));
            break;
    }
    EXPECT_TRUE(tavro::testing::WaitFor([&] {
        const Held now = HeldBy(relay.Pid());
        return now.descriptors <= before.descriptors && now.threads <= before.threads;
    })) << "descriptors "
        << HeldBy(relay.Pid()).descriptors << " (" << before.descriptors << " before), threads "
        << HeldBy(relay.Pid()).threads << " (" << before.threads << ")";
    EXPECT_LT(std::chrono::steady_clock::now() - gone, kFewSeconds);
    const std::string answers = caller.Answers();
    if (c.lastAnswer == '\0') {
        EXPECT_EQ(answers, "");
    } else {
        ASSERT_FALSE(answers.empty());
        // A flood's answers are many: the last ones show how they ended.
        EXPECT_EQ(answers.back(), c.lastAnswer)
            << answers.size() << " answers, ending "
            << answers.substr(answers.size() - std::min<size_t>(answers.size(), 40));
    }
    if (c.rejectCode) {
        EXPECT_EQ(caller.LastCode(), c.rejectCode);
        EXPECT_NE(caller.LastCause().find(c.rejectCause), std::string::npos) << caller.LastCause();
    }

    int status = -1;
    relay.Finish(status);
    EXPECT_EQ(status, 0);
    server.Finish(status);
    EXPECT_EQ(status, 0);
}

using Act = ScriptedHop::Act;
using Caller = LetGoCase::Caller;
const LetGoCase kLetGoCases[] = {
    {"StopsReadingALargeRequest", Act::kHitThenNoReading, Caller::kWritesUntilBound, 0, 'H',
     nullptr, nullptr},
    {"StallsInItsHitCallerCloses", Act::kStallInHit, Caller::kCloses, 0, 'P', nullptr, nullptr},
    {"SendsEndlessProgressCallerResets", Act::kEndlessProgress, Caller::kResets, 0, 'P', nullptr,
     nullptr},
    {"SilentAfterTheAcceptCallerCloses", Act::kSilent, Caller::kCloses, 0, 'P', nullptr, nullptr},
    // A caller that waits: the relay's bound on its onward step ends it,
    // and the REJECT says which bound and what the next hop did.
    {"StallsInItsHitCallerWaits", Act::kStallInHit, Caller::kWaits, 2, 'J', "JexGateway::TIMEOUT",
     "gave no HIT within 2 s of the relay's first onward connect (0 PROGRESS"},
    {"SendsEndlessProgressCallerWaits", Act::kEndlessProgress, Caller::kWaits, 2, 'J',
     "JexGateway::TIMEOUT", "gave no HIT within 2 s"},
    {"FloodsProgressCallerWaits", Act::kProgressFlood, Caller::kWaits, 2, 'J',
     "JexGateway::TIMEOUT", "gave no HIT within 2 s"},
    // Its HIT comes once the relay's bound has passed: the relay does not
    // pass it on, and the caller has the REJECT.
    {"SendsItsHitAtTheBoundCallerWaits", Act::kFloodThenHitAtTheBound, Caller::kWaits, 2, 'J',
     "JexGateway::TIMEOUT", "gave no HIT within 2 s"},
    {"SilentAfterTheAcceptCallerWaits", Act::kSilent, Caller::kWaits, 2, 'J', "JexGateway::TIMEOUT",
     "gave no HIT within 2 s of the relay's first onward connect (0 PROGRESS"},
    {"NeverTakesTheConnectCallerWaits", Act::kNeverTakes, Caller::kWaits, 2, 'J',
     "JexGateway::TIMEOUT", "gave no HIT within 2 s"},
    // Its address drops connection attempts: a caller that leaves ends the
    // connect long before the relay's own bound (the default's minute).
    {"NeverTakesTheConnectCallerCloses", Act::kNeverTakes, Caller::kCloses, 0, '\0', nullptr,
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(NextHops, RelayLetsGo, ::testing::ValuesIn(kLetGoCases),
                         [](const ::testing::TestParamInfo<LetGoCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
