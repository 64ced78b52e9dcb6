// A gateway node under many sessions beside thread-per-connection peers: its speed and memory
// after a burst, its memory and threads per idle connection (end and relay), its round trips
// at 256 sessions, calls through relay nodes beside minimal splice relays, and calls through a
// relay beside next gateways that never answer.
//
// Usage: NodeSessions_bench [--quick] [--only burst|idle|tail|calls|beside] [--bad-hops N]
//        NodeSessions_bench --calls ROUTE-MAP CALLERS CALLS
// Every node and peer runs in a process of its own, started from this
// program (so that only its memory is measured); the clients run here, one
// thread per session. Printed, each beside its goal:
//   - a node that has held 256 sessions against a sibling that never did:
//     the time of a round of 64 sessions (the median of rounds taken in
//     turn on both), and the resident memory the burst left behind once
//     every connection closed;
//   - memory and threads per idle connection of an end node and of a relay
//     node, against a thread-per-connection echo and a two-thread relay;
//   - the 99th percentile round trip of 256 sessions at once, 64 B and
//     1 MiB, against the thread-per-connection echo (the median of rounds
//     taken in turn on both);
//   - calls (a connect, one 64-byte round trip, a disconnect) through 1 and
//     4 relay nodes, by 10 and 500 callers at once, against the same calls
//     through as many minimal thread-per-connection splice relays: the rate
//     of calls, and the relays' processor time a call (which should not
//     grow with the callers);
//   - the same calls by 10 callers through a relay at its cap beside two
//     next gateways that never answer (one silent, one whose address drops
//     connection attempts), 200 callers on each calling again as soon as
//     they are refused, against the same calls through it without them;
//     beside it the relay's accepts a second meanwhile, the callers that
//     waited in its listen queue on average, and its processors
//     (`--bad-hops N`: N such next gateways, silent and dark in turn).
// The peers speak frames of a 4-byte length and the bytes; the node's
// clients are gateways, with a read time-out as a careful client sets one.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ProcessCounts.h"
#include "bench/SocketPair.h"
#include "jexlink/JexLinkSetUp.h"
#include "jexlink/transport/gateway/JexGateway.h"
#include "testing/support/GatewayNode.h"
#include "testing/support/RouteMap.h"
#include "testing/support/Sockets.h"
#include "testing/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavro::bench::NoDelay;
using tavro::bench::ReadAll;
using tavro::bench::SplicePass;
using tavro::bench::WriteAll;
using tavro::testing::GatewayNode;
using tavro::testing::RouteEntry;
using tavro::testing::TempDir;
using tavro::testing::WriteFile;

constexpr int kWaitMs = 60000;  // bound of every wait on another process

// --- The processes ----------------------------------------------------------

// A line from fd within kWaitMs; empty when none came.
std::string ReadLine(int fd) {
    std::string line;
    const auto until = Clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return "";
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return "";
        char c = 0;
        if (::read(fd, &c, 1) != 1) return "";
        if (c == '\n') return line;
        line += c;
    }
}

bool WriteLine(int fd, const std::string& text) {
    const std::string line = text + "\n";
    return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// One value ("VmRSS:", "Threads:") of /proc/PID/status; 0 when unknown.
double StatusValue(pid_t pid, const char* name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (status >> word) {
        if (word == name) {
            double value = 0;
            status >> value;
            return value;
        }
    }
    return 0;
}

// A server process of this run: this program again, with a role. It prints
// its port, then answers "running" with its count of open connections,
// "held" with the connections it has not let go of yet and "allocations
// on" and "allocations off" with its heap allocations counted so far (its
// counting on or off from then on), until its input closes.
class Server {
public:
    explicit Server(const std::vector<std::string>& args) {
        int down[2];
        int up[2];
        if (::pipe2(down, O_CLOEXEC) != 0) return;
        if (::pipe2(up, O_CLOEXEC) != 0) {
            ::close(down[0]);
            ::close(down[1]);
            return;
        }
        std::vector<std::string> all = {"/proc/self/exe", "--role"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(down[0], STDIN_FILENO);
            ::dup2(up[1], STDOUT_FILENO);
            // What the servers print on standard error (each accepted
            // connection, say) is not the benchmark's.
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null >= 0) ::dup2(null, STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(down[0]);
        ::close(up[1]);
        in_ = down[1];
        out_ = up[0];
        for (std::string line = ReadLine(out_); !line.empty(); line = ReadLine(out_))
            if (line.rfind("port ", 0) == 0) {
                port_ = std::atoi(line.c_str() + 5);
                break;
            }
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // Its input closes: it ends, within a bound, else it is killed.
    ~Server() {
        if (in_ >= 0) ::close(in_);
        if (pid_ > 0) {
            const auto until = Clock::now() + std::chrono::milliseconds(kWaitMs);
            int status = 0;
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (Clock::now() > until) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (out_ >= 0) ::close(out_);
    }

    bool ok() const { return port_ > 0; }
    int Port() const { return port_; }
    pid_t Pid() const { return pid_; }
    double ResidentKb() const { return StatusValue(pid_, "VmRSS:"); }
    // The resident part of its thread stacks: its private mappings of the
    // size a thread's stack has by default (the servers' threads all take it).
    double StackResidentKb() const {
        pthread_attr_t defaults;
        size_t stackSize = 0;
        if (::pthread_getattr_default_np(&defaults) != 0) return 0;
        ::pthread_attr_getstacksize(&defaults, &stackSize);
        ::pthread_attr_destroy(&defaults);
        std::ifstream smaps("/proc/" + std::to_string(pid_) + "/smaps");
        double kb = 0;
        bool stack = false;
        for (std::string line; std::getline(smaps, line);) {
            unsigned long from = 0, to = 0;
            char perms[8] = {};
            unsigned long inode = 1;
            if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %lu", &from, &to, perms, &inode) ==
                4) {
                stack = to - from == stackSize && std::strcmp(perms, "rw-p") == 0 && inode == 0;
            } else if (stack && line.rfind("Rss:", 0) == 0) {
                kb += std::atof(line.c_str() + 4);
            }
        }
        return kb;
    }
    double Threads() const { return StatusValue(pid_, "Threads:"); }
    // Processor time of all its threads so far (those that ended too), in
    // seconds: in all, or only that spent in the program itself (user time).
    double CpuSeconds(bool userOnly = false) const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        double ticks = 0;
        // Fields 14 and 15 (user and system time); the third after ")" is field 3.
        for (int i = 3; i <= (userOnly ? 14 : 15) && fields >> field; ++i)
            if (i >= 14) ticks += std::atof(field.c_str());
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    // Its answer to a request ("running", "held"); -1 when it did not answer.
    int Ask(const char* request) const { return static_cast<int>(AskLong(request)); }
    // Its heap allocations counted so far, counting on or off from then
    // on; -1 when not counted.
    long long CountAllocations(bool on) const {
        return AskLong(on ? "allocations on" : "allocations off");
    }
    // Waits until it runs `count` connections or fewer (false past the
    // bound), then a little while for it to let go of those that ended (a
    // node may hold them until its next caller).
    bool SettlesAt(int count) const {
        const auto until = Clock::now() + std::chrono::milliseconds(kWaitMs);
        for (;;) {
            const int running = Ask("running");
            if (running >= 0 && running <= count) break;
            if (running < 0 || Clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const auto letGo = Clock::now() + std::chrono::seconds(2);
        for (int held = Ask("held"); held > count + 1 && Clock::now() < letGo; held = Ask("held"))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return true;
    }

private:
    long long AskLong(const char* request) const {
        if (!WriteLine(in_, request)) return -1;
        const std::string line = ReadLine(out_);
        return line.empty() ? -1 : std::atoll(line.c_str());
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int port_ = -1;
};

// Processor time of this process so far, in seconds.
double ProcessCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Serves the requests of the parent with `answer` (those of allocations
// itself), until the parent closes its end.
int AnswerParent(const std::function<int(const std::string&)>& answer) {
    std::fflush(stdout);
    for (;;) {
        const std::string line = ReadLine(STDIN_FILENO);
        if (line.empty()) return 0;
        if (line == "allocations on" || line == "allocations off")
            std::printf("%lld\n", tavro::bench::CountAllocations(line == "allocations on"));
        else
            std::printf("%d\n", answer(line));
        std::fflush(stdout);
    }
}

// The gateway node: echoes the sessions for its ACID and node, relays others.
// cap: its cap on connections; perHop: its bound on onward steps waiting on
// one next gateway (0: the listener's own).
int RunNode(const std::string& acid, const std::string& node, const std::string& map, int cap = 0,
            int perHop = 0) {
    GatewayNode gateway(acid, node, map);
    if (cap > 0) gateway.SetMaxConnections(cap);
    if (perHop > 0) gateway.SetMaxOnwardPerHop(perHop);
    if (!gateway.Start()) return 1;
    std::printf("port %d\n", gateway.Port());
    return AnswerParent([&](const std::string& request) {
        return request == "held" ? gateway.Held() : gateway.Running();
    });
}

// Frames of a 4-byte length and as many bytes.
bool ReadFrame(int fd, std::string& frame) {
    uint32_t length = 0;
    if (!ReadAll(fd, reinterpret_cast<char*>(&length), 4) || length > (64u << 20)) return false;
    frame.resize(length);
    return ReadAll(fd, frame.data(), static_cast<int>(length));
}

bool WriteFrame(int fd, const std::string& frame) {
    const auto length = static_cast<uint32_t>(frame.size());
    return WriteAll(fd, reinterpret_cast<const char*>(&length), 4) &&
           WriteAll(fd, frame.data(), static_cast<int>(length));
}

// Accepts connections on `listener` and hands each to `serve` on a thread
// of its own (detached): a thread-per-connection server.
int ServeThreads(int listener, int port, const std::function<void(int)>& serve) {
    std::atomic<int> running{0};
    std::thread([&] {
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            NoDelay(fd);
            ++running;
            std::thread([fd, &serve, &running] {
                serve(fd);
                ::close(fd);
                --running;
            }).detach();
        }
    }).detach();
    std::printf("port %d\n", port);
    // A detached thread lets go of everything as it ends.
    const int rc = AnswerParent([&](const std::string&) { return running.load(); });
    std::_Exit(rc);  // the detached threads end with the process
}

// The thread-per-connection echo: returns every frame.
int RunThreadEcho() {
    int port = 0;
    const int listener = tavro::testing::ListenLoopback(port, 512);
    if (listener < 0) return 1;
    return ServeThreads(listener, port, [](int fd) {
        std::string frame;
        while (ReadFrame(fd, frame) && WriteFrame(fd, frame)) {
        }
    });
}

// The two-thread relay: each connection is passed to `target` with a
// thread per direction, a plain read and write loop.
int RunThreadRelay(int target) {
    int port = 0;
    const int listener = tavro::testing::ListenLoopback(port, 512);
    if (listener < 0) return 1;
    return ServeThreads(listener, port, [target](int near) {
        const int far = tavro::testing::ConnectLoopback(target);
        if (far < 0) return;
        NoDelay(far);
        auto pass = [](int from, int to) {
            char buffer[4096];
            for (;;) {
                const ssize_t got = ::read(from, buffer, sizeof buffer);
                if (got <= 0 || !WriteAll(to, buffer, static_cast<int>(got))) break;
            }
            ::shutdown(from, SHUT_RDWR);
            ::shutdown(to, SHUT_RDWR);
        };
        std::thread back(pass, far, near);
        pass(near, far);
        back.join();
        ::close(far);
    });
}

// The minimal relay: each connection is passed to `target` with a thread
// per direction, each a blocking splice loop (the floor of a hop).
int RunSpliceRelay(int target) {
    int port = 0;
    const int listener = tavro::testing::ListenLoopback(port, 4096);
    if (listener < 0) return 1;
    return ServeThreads(listener, port, [target](int near) {
        const int far = tavro::testing::ConnectLoopback(target);
        if (far < 0) return;
        NoDelay(far);
        std::thread back(SplicePass, far, near);
        SplicePass(near, far);
        back.join();
        ::close(far);
    });
}

int RunRole(int argc, char** argv) {
    const std::string role = argc > 2 ? argv[2] : "";
    if (role == "node" && argc == 6) return RunNode(argv[3], argv[4], argv[5]);
    if (role == "node" && argc == 7) return RunNode(argv[3], argv[4], argv[5], std::atoi(argv[6]));
    if (role == "node" && argc == 8)
        return RunNode(argv[3], argv[4], argv[5], std::atoi(argv[6]), std::atoi(argv[7]));
    if (role == "splice-relay" && argc == 4) return RunSpliceRelay(std::atoi(argv[3]));
    if (role == "thread-echo") return RunThreadEcho();
    if (role == "thread-relay" && argc == 4) return RunThreadRelay(std::atoi(argv[3]));
    std::fprintf(stderr, "NodeSessions_bench: unknown role\n");
    return 2;
}

// --- The sessions -----------------------------------------------------------

// One session of either kind: a gateway connection to the echo node, or a
// socket to a peer.
class Session {
public:
    virtual ~Session() = default;
    virtual bool RoundTrip(const std::string& out) = 0;
};

class GatewaySession : public Session {
public:
    explicit GatewaySession(const std::string& map) {
        client_.SetSuppress(1);
        client_.SetReadTimeout(kWaitMs / 1000);
        client_.SetAttr(JexGateway::ACID, "cli");
        client_.SetAttr(JexGateway::NODE, "cnode");
        client_.SetAttr(JexGateway::ROUTE_MAP, map.c_str());
        ok_ = client_.Connect(JexFieldedString("srv", ','), JexFieldedString("snode", ','),
                              JexString("echo")) == 0;
    }
    ~GatewaySession() override {
        if (ok_) client_.Disconnect();
    }
    bool ok() const { return ok_; }
    // Why the last step failed.
    std::string Why() { return client_.Describe(1).Text(); }
    bool RoundTrip(const std::string& out) override {
        // The bytes do not matter, only their number.
        if (sent_.Length() != static_cast<int>(out.size()))
            sent_ = JexBuffer{JexBufferBase(static_cast<int>(out.size()))};
        return client_.PutMsg(sent_) == 0 && client_.GetMsg(in_) == 0 &&
               in_.Length() == static_cast<int>(out.size());
    }

private:
    JexGateway client_;
    JexBuffer sent_;
    JexBuffer in_;
    bool ok_ = false;
};

class SocketSession : public Session {
public:
    explicit SocketSession(int port) : fd_(tavro::testing::ConnectLoopback(port)) {
        if (fd_ >= 0) NoDelay(fd_);
    }
    ~SocketSession() override {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool RoundTrip(const std::string& out) override {
        return WriteFrame(fd_, out) && ReadFrame(fd_, in_) && in_.size() == out.size();
    }

private:
    int fd_;
    std::string in_;
};

// Opens a session to a server: a gateway session through `map`, or a socket
// session to `port` when the map is empty.
std::unique_ptr<Session> Open(const std::string& map, int port) {
    if (!map.empty()) {
        auto s = std::make_unique<GatewaySession>(map);
        return s->ok() ? std::move(s) : nullptr;
    }
    auto s = std::make_unique<SocketSession>(port);
    return s->ok() ? std::move(s) : nullptr;
}

// What a round of sessions does: `sessions` at once, each opened, then
// `trips` round trips of each size in turn, then closed.
struct Round {
    int sessions;
    std::vector<std::pair<int, int>> trips;  // {bytes, count}
};

// Runs a round; its wall time in seconds, or -1 when a session failed. With
// `latencies`, each round trip's time in microseconds, by size.
double RunRound(const std::string& map, int port, const Round& round,
                std::vector<std::vector<double>>* latencies = nullptr) {
    std::atomic<bool> failed{false};
    int opened = 0;                 // under `mutex`: sessions opened
    int finished = 0;               // under `mutex`: sessions whose round trips are over
    int sessions = round.sessions;  // under `mutex`: those not failed to open
    std::condition_variable openedChanged;
    std::mutex mutex;
    std::vector<std::thread> threads;
    // All sessions open first, so that they all run at once.
    bool go = false;  // under `mutex`
    const auto start = Clock::now();
    for (int i = 0; i < round.sessions; ++i) {
        threads.emplace_back([&] {
            std::unique_ptr<Session> s = Open(map, port);
            // A session whose round trips are timed makes one of each size
            // first, untimed: what a connection sets up for its first
            // record of a size (storage growing as the bytes come) is not
            // what a round trip at 256 sessions costs.
            for (size_t k = 0; latencies && s && k < round.trips.size(); ++k)
                if (!s->RoundTrip(std::string(static_cast<size_t>(round.trips[k].first), 'w')))
                    s.reset();
            {
                std::unique_lock<std::mutex> hold(mutex);
                if (!s) {
                    failed = true;
                    --sessions;
                    openedChanged.notify_all();
                    return;
                }
                ++opened;
                openedChanged.notify_all();
                openedChanged.wait(hold, [&] { return go; });
            }
            std::vector<std::vector<double>> mine(round.trips.size());
            for (size_t k = 0; k < round.trips.size() && !failed; ++k) {
                const std::string out(static_cast<size_t>(round.trips[k].first), 'q');
                for (int n = 0; n < round.trips[k].second; ++n) {
                    const auto before = Clock::now();
                    if (!s->RoundTrip(out)) {
                        failed = true;
                        break;
                    }
                    if (latencies)
                        mine[k].push_back(
                            std::chrono::duration<double, std::micro>(Clock::now() - before)
                                .count());
                }
            }
            if (latencies) {
                // Sessions whose round trips are timed close together once
                // all are done: no close or end of a thread comes between
                // the round trips of the others.
                std::unique_lock<std::mutex> hold(mutex);
                for (size_t k = 0; k < mine.size(); ++k)
                    (*latencies)[k].insert((*latencies)[k].end(), mine[k].begin(), mine[k].end());
                ++finished;
                openedChanged.notify_all();
                openedChanged.wait(hold, [&] { return finished == opened; });
            }
        });
    }
    {
        std::unique_lock<std::mutex> hold(mutex);
        openedChanged.wait(hold, [&] { return opened == sessions; });
        go = true;
    }
    openedChanged.notify_all();
    for (std::thread& t : threads) t.join();
    if (failed) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<size_t>(p * static_cast<double>(values.size() - 1));
    return values[at];
}

void Ratio(const char* what, double value, const char* unit, double goal, bool ratio = true) {
    std::printf("%-58s %8.2f%s  (goal <= %.2f%s, %s)\n", what, value, unit, goal, ratio ? "" : unit,
                value <= goal ? "met" : "not met");
}

// A file of route map lines in `dir`; its path.
std::string Map(const TempDir& dir, const std::string& name, const std::string& lines) {
    WriteFile(dir.Path() / name, lines);
    return (dir.Path() / name).string();
}

// --- The measurements ---------------------------------------------------------

// The route map that leads a client to `server`.
std::string MapTo(const TempDir& dir, const std::string& name, const Server& server) {
    return Map(dir, name,
               RouteEntry("srv", tavro::testing::LoopbackTransportAddress(server.Port())));
}

// How much the benchmark does; --quick for a look.
struct Sizes {
    int reps = 9;              // rounds of 64 sessions on each node
    int trips = 1000;          // 64-byte round trips of a session in those rounds
    int tailReps = 3;          // rounds of 256 sessions on the node and on its peer
    int tailSmallTrips = 200;  // per session, 64 bytes
    int tailLargeTrips = 16;   // per session, 1 MiB
    int callReps = 5;          // rounds of calls on each kind of relay
    int callsFew = 200;        // calls of each of 10 callers in a round
    int callsMany = 8;         // calls of each of 500 callers in a round
};

// A node that has held 256 sessions beside a sibling that never did.
bool Burst(const TempDir& dir, const Sizes& sizes) {
    Server node({"node", "srv", "snode", Map(dir, "a.map", "")});
    Server sibling({"node", "srv", "snode", Map(dir, "b.map", "")});
    Server peer({"thread-echo"});
    if (!node.ok() || !sibling.ok() || !peer.ok()) return false;
    const std::string toNode = MapTo(dir, "to-a.map", node);
    const std::string toSibling = MapTo(dir, "to-b.map", sibling);
    const Round round{64, {{64, sizes.trips}}};
    const Round burst{256, {{64, sizes.trips}}};

    // Both nodes serve a round first: the node's memory before the burst
    // is that of a node at work.
    for (const std::string* map : {&toNode, &toSibling})
        if (RunRound(*map, 0, round) < 0) return false;
    if (RunRound({}, peer.Port(), round) < 0) return false;
    if (!node.SettlesAt(0) || !sibling.SettlesAt(0) || !peer.SettlesAt(0)) return false;
    // What a node gives back once it is idle takes a moment after its last
    // connection has gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double nodeBefore = node.ResidentKb();
    const double peerBefore = peer.ResidentKb();
    if (RunRound(toNode, 0, burst) < 0 || RunRound({}, peer.Port(), burst) < 0) return false;
    if (!node.SettlesAt(0) || !peer.SettlesAt(0)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double nodeAfter = node.ResidentKb();
    const double peerAfter = peer.ResidentKb();

    std::vector<double> nodeTimes;
    std::vector<double> siblingTimes;
    std::vector<double> nodeCpu;
    std::vector<double> siblingCpu;
    for (int i = 0; i < sizes.reps; ++i) {
        // In turn, each first every other time: a burst of load elsewhere
        // sways one round, not one node.
        for (int k = 0; k < 2; ++k) {
            const bool onNode = (i + k) % 2 == 0;
            const Server& server = onNode ? node : sibling;
            const double cpu = server.CpuSeconds();
            const double t = RunRound(onNode ? toNode : toSibling, 0, round);
            if (t < 0) return false;
            (onNode ? nodeTimes : siblingTimes).push_back(t);
            (onNode ? nodeCpu : siblingCpu).push_back(server.CpuSeconds() - cpu);
            if (!server.SettlesAt(0)) return false;
        }
    }
    std::printf("resident before a burst of 256 sessions: node %.1f MB, thread echo %.1f MB\n",
                nodeBefore / 1024.0, peerBefore / 1024.0);
    std::printf("resident after it, every session closed: node %.1f MB, thread echo %.1f MB\n",
                nodeAfter / 1024.0, peerAfter / 1024.0);
    std::printf("resident after %d more rounds of 64: node %.1f MB\n", sizes.reps,
                node.ResidentKb() / 1024.0);
    std::printf(
        "round of 64 sessions (median of %d): node after the burst %.3f s, sibling %.3f s\n",
        sizes.reps, Median(nodeTimes), Median(siblingTimes));
    std::printf("processor time of a round (median): node after the burst %.3f s, sibling %.3f s\n",
                Median(nodeCpu), Median(siblingCpu));
    Ratio("ratio node after a burst / fresh sibling, 64 sessions",
          Median(nodeTimes) / Median(siblingTimes), "", 1.05);
    Ratio("resident left by the burst", (nodeAfter - nodeBefore) / 1024.0, " MB", 1.0, false);
    return true;
}

// Opens `count` sessions and keeps them (each after one round trip).
bool OpenIdle(const std::string& map, int port, int count,
              std::vector<std::unique_ptr<Session>>& held) {
    const std::string out(64, 'i');
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<Session> s = Open(map, port);
        if (!s || !s->RoundTrip(out)) return false;
        held.push_back(std::move(s));
    }
    return true;
}

// What an idle session costs a server: resident memory (of it, in thread
// stacks) and threads.
struct IdleCost {
    double kib = 0;
    double stackKib = 0;
    double threads = 0;
};

// The cost of each idle session of `server`, reached through `map` (or at
// `port`); false when the sessions could not all be opened.
bool PerIdle(const Server& server, const std::string& map, int port, int count, IdleCost& cost) {
    const double kbBefore = server.ResidentKb();
    const double stackKbBefore = server.StackResidentKb();
    const double threadsBefore = server.Threads();
    std::vector<std::unique_ptr<Session>> held;
    if (!OpenIdle(map, port, count, held)) return false;
    // The servers' threads reach their next wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cost.kib = (server.ResidentKb() - kbBefore) / count;
    cost.stackKib = (server.StackResidentKb() - stackKbBefore) / count;
    cost.threads = (server.Threads() - threadsBefore) / count;
    return true;
}

// Memory and threads per idle connection, end node and relay node.
bool Idle(const TempDir& dir) {
    constexpr int kSessions = 256;
    IdleCost node, peer, relay, peerRelay;
    {
        Server nodeServer({"node", "srv", "snode", Map(dir, "idle.map", "")});
        Server peerServer({"thread-echo"});
        if (!nodeServer.ok() || !peerServer.ok()) return false;
        if (!PerIdle(nodeServer, MapTo(dir, "to-idle.map", nodeServer), 0, kSessions, node) ||
            !PerIdle(peerServer, {}, peerServer.Port(), kSessions, peer))
            return false;
    }
    {
        Server echo({"node", "srv", "snode", Map(dir, "echo.map", "")});
        Server peerEcho({"thread-echo"});
        if (!echo.ok() || !peerEcho.ok()) return false;
        Server relayServer({"node", "r0", "n", MapTo(dir, "relay.map", echo)});
        Server peerRelayServer({"thread-relay", std::to_string(peerEcho.Port())});
        if (!relayServer.ok() || !peerRelayServer.ok()) return false;
        if (!PerIdle(relayServer, MapTo(dir, "to-relay.map", relayServer), 0, kSessions, relay) ||
            !PerIdle(peerRelayServer, {}, peerRelayServer.Port(), kSessions, peerRelay))
            return false;
    }
    const auto print = [](const char* kind, const IdleCost& server, const char* peerKind,
                          const IdleCost& peerCost) {
        std::printf(
            "per idle connection: %s %.1f KiB (%.1f in stacks) and %.2f threads, %s %.1f KiB "
            "(%.1f in stacks) and %.2f\n",
            kind, server.kib, server.stackKib, server.threads, peerKind, peerCost.kib,
            peerCost.stackKib, peerCost.threads);
    };
    print("end node", node, "thread echo", peer);
    print("relay node", relay, "thread relay", peerRelay);
    Ratio("ratio end node / thread echo, memory per idle connection", node.kib / peer.kib, "", 2);
    Ratio("ratio relay node / thread relay, memory per idle connection", relay.kib / peerRelay.kib,
          "", 2);
    return true;
}

// The 99th percentile round trip of 256 sessions at once, and the processor
// time a round trip took on each side.
bool Tail(const TempDir& dir, const Sizes& sizes) {
    Server node({"node", "srv", "snode", Map(dir, "tail.map", "")});
    Server peer({"thread-echo"});
    if (!node.ok() || !peer.ok()) return false;
    const std::string toNode = MapTo(dir, "to-tail.map", node);
    for (const auto& [bytes, trips] :
         {std::pair{64, sizes.tailSmallTrips}, std::pair{1 << 20, sizes.tailLargeTrips}}) {
        const Round round{256, {{bytes, trips}}};
        std::vector<double> p99[2];     // node, peer
        std::vector<double> server[2];  // processor time a round trip
        std::vector<double> clients[2];
        for (int i = 0; i < sizes.tailReps; ++i) {
            for (int k = 0; k < 2; ++k) {
                const int side = (i + k) % 2;  // each first every other time
                const Server& s = side == 0 ? node : peer;
                std::vector<std::vector<double>> times(1);
                const double cpu = s.CpuSeconds();
                const double here = ProcessCpuSeconds();
                if (RunRound(side == 0 ? toNode : std::string(), peer.Port(), round, &times) < 0)
                    return false;
                const double all = 256.0 * trips;
                clients[side].push_back((ProcessCpuSeconds() - here) / all * 1e6);
                server[side].push_back((s.CpuSeconds() - cpu) / all * 1e6);
                p99[side].push_back(Percentile(times[0], 0.99));
                if (!s.SettlesAt(0)) return false;
            }
        }
        std::printf(
            "processor time a round trip of %d B (median): node %.1f us (its clients "
            "%.1f us), thread echo %.1f us (its clients %.1f us)\n",
            bytes, Median(server[0]), Median(clients[0]), Median(server[1]), Median(clients[1]));
        std::printf(
            "p99 round trip of %d B, 256 sessions (median of %d): node %.0f us, "
            "thread echo %.0f us\n",
            bytes, sizes.tailReps, Median(p99[0]), Median(p99[1]));
        const std::string what =
            "ratio node / thread echo, p99 round trip of " + std::to_string(bytes) + " B";
        Ratio(what.c_str(), Median(p99[0]) / Median(p99[1]), "", 2);
    }
    return true;
}

// One call: a gateway connect through `map`, one 64-byte round trip, the
// disconnect. False when any step failed, with why in `why`.
bool Call(const std::string& map, std::string& why) {
    GatewaySession s(map);
    if (s.ok() && s.RoundTrip(std::string(64, 'c'))) return true;
    why = s.Why();
    return false;
}

// `callers` at once, each making `calls` calls one after the other; the
// wall time in seconds, or -1 when a call failed.
//
// With `failures`, a call that failed is counted there instead (the first
// one's cause printed) and the others go on.
double RunCalls(const std::string& map, int callers, int calls,
                std::atomic<int>* failures = nullptr) {
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable changed;
    int ready = 0;    // under `mutex`
    bool go = false;  // under `mutex`
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i)
        threads.emplace_back([&] {
            {
                std::unique_lock<std::mutex> hold(mutex);
                ++ready;
                changed.notify_all();
                changed.wait(hold, [&] { return go; });
            }
            std::string why;
            for (int n = 0; n < calls && !failed; ++n) {
                if (Call(map, why)) continue;
                if (failures) {
                    if (failures->fetch_add(1) == 0)
                        std::fprintf(stderr, "a call through %s failed: %s\n", map.c_str(),
                                     why.c_str());
                } else if (!failed.exchange(true)) {
                    std::fprintf(stderr, "a call through %s failed: %s\n", map.c_str(),
                                 why.c_str());
                }
            }
        });
    Clock::time_point start;
    {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [&] { return ready == callers; });
        go = true;
        start = Clock::now();
    }
    changed.notify_all();
    for (std::thread& t : threads) t.join();
    if (failed) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A chain of relays in front of the echo node: relay nodes, or minimal
// splice relays. The map a client reaches the echo through.
struct Chain {
    std::vector<std::unique_ptr<Server>> relays;
    std::string map;
    double CpuSeconds(bool userOnly = false) const {
        double all = 0;
        for (const auto& relay : relays) all += relay->CpuSeconds(userOnly);
        return all;
    }
    // Their heap allocations counted so far, counting on or off from then
    // on; -1 when not counted.
    long long CountAllocations(bool on) const {
        long long all = 0;
        for (const auto& relay : relays) {
            const long long some = relay->CountAllocations(on);
            if (some < 0) return -1;
            all += some;
        }
        return all;
    }
};

// What the relays of a chain spend a call beyond processor time: heap
// allocations and system calls (-1 when not counted, with why).
struct CallCounts {
    double allocations = -1;
    double syscalls = -1;
    std::string why;
};

// A round of calls through `chain` as RunCalls makes them, untimed, with
// the relays' allocations and system calls counted, until every
// connection of the round has ended in the relays and in the echo behind.
bool CountCalls(const Chain& chain, const Server& echo, int callers, int calls,
                CallCounts& counts) {
    std::vector<std::unique_ptr<tavro::bench::SyscallCounter>> counters;
    for (const auto& relay : chain.relays) {
        counters.push_back(std::make_unique<tavro::bench::SyscallCounter>());
        if (!counters.back()->Start(relay->Pid())) {
            counts.why = counters.back()->Why();
            counters.clear();
            break;
        }
    }
    const auto syscalls = [&counters] {
        long long all = 0;
        for (const auto& counter : counters) {
            const long long some = counter->Count();
            if (some < 0) return -1LL;
            all += some;
        }
        return all;
    };
    const long long allocationsBefore = chain.CountAllocations(true);
    const long long syscallsBefore = syscalls();
    if (RunCalls(chain.map, callers, calls) < 0 || !echo.SettlesAt(0)) return false;
    for (const auto& relay : chain.relays)
        if (!relay->SettlesAt(0)) return false;
    const long long allocationsAfter = chain.CountAllocations(false);
    const double all = callers * calls;
    if (allocationsBefore >= 0 && allocationsAfter >= 0)
        counts.allocations = static_cast<double>(allocationsAfter - allocationsBefore) / all;
    const long long syscallsAfter = syscalls();
    if (syscallsBefore >= 0 && syscallsAfter >= 0 && !counters.empty())
        counts.syscalls = static_cast<double>(syscallsAfter - syscallsBefore) / all;
    return true;
}

// Why allocations are not counted.
constexpr const char* kSanitizer = "a sanitizer's allocator";

// A count a call, or why there is none.
std::string PerCall(double count, const std::string& why) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", count);
    return count >= 0 ? text : "(not counted" + (why.empty() ? "" : ": " + why) + ")";
}

bool BuildChain(const TempDir& dir, const Server& echo, int hops, bool nodes, Chain& chain) {
    const std::string tag = (nodes ? "node" : "splice") + std::to_string(hops);
    const Server* next = &echo;
    for (int i = 0; i < hops; ++i) {
        const std::string name = tag + "-r" + std::to_string(i);
        // All 500 callers at once wait on the next gateway together: the
        // relay nodes take them all, as the splice relays do.
        if (nodes)
            chain.relays.push_back(std::make_unique<Server>(std::vector<std::string>{
                "node", name, "n", MapTo(dir, name + ".map", *next), "1200", "1200"}));
        else
            chain.relays.push_back(std::make_unique<Server>(
                std::vector<std::string>{"splice-relay", std::to_string(next->Port())}));
        if (!chain.relays.back()->ok()) return false;
        next = chain.relays.back().get();
    }
    chain.map = MapTo(dir, "to-" + tag + ".map", *next);
    return true;
}

// Calls through 1 and 4 relays, by 10 and 500 callers: relay nodes against
// minimal splice relays, in turn.
bool Calls(const TempDir& dir, const Sizes& sizes) {
    Server echo({"node", "srv", "snode", Map(dir, "calls-echo.map", ""), "1200"});
    if (!echo.ok()) return false;
    for (const int hops : {1, 4}) {
        Chain chains[2];  // relay nodes, splice relays
        if (!BuildChain(dir, echo, hops, true, chains[0]) ||
            !BuildChain(dir, echo, hops, false, chains[1]))
            return false;
        double cpuPerCall[2][2] = {};  // [kind][callers 10, 500]
        for (const auto& [callers, calls] :
             {std::pair{10, sizes.callsFew}, std::pair{500, sizes.callsMany}}) {
            const int column = callers == 10 ? 0 : 1;
            // A round of each first: the relays have met this many callers.
            for (const Chain& chain : chains)
                if (RunCalls(chain.map, callers, 1) < 0) return false;
            std::vector<double> times[2];
            std::vector<double> cpu[2];
            std::vector<double> user[2];  // the part of cpu in the programs themselves
            for (int i = 0; i < sizes.callReps; ++i) {
                for (int k = 0; k < 2; ++k) {
                    const int kind = (i + k) % 2;  // each first every other time
                    const double before = chains[kind].CpuSeconds();
                    const double userBefore = chains[kind].CpuSeconds(true);
                    const double t = RunCalls(chains[kind].map, callers, calls);
                    if (t < 0) return false;
                    times[kind].push_back(t);
                    cpu[kind].push_back((chains[kind].CpuSeconds() - before) / (callers * calls));
                    user[kind].push_back((chains[kind].CpuSeconds(true) - userBefore) /
                                         (callers * calls));
                    if (!echo.SettlesAt(0)) return false;
                }
            }
            const double all = callers * calls;
            for (int kind = 0; kind < 2; ++kind) cpuPerCall[kind][column] = Median(cpu[kind]);
            std::printf(
                "calls through %d relay(s), %d callers (median of %d): relay nodes %.0f calls/s, "
                "%.0f us of the relays' processor a call (%.0f us of it in the program); splice "
                "relays %.0f calls/s, %.0f us (%.0f us)\n",
                hops, callers, sizes.callReps, all / Median(times[0]), cpuPerCall[0][column] * 1e6,
                Median(user[0]) * 1e6, all / Median(times[1]), cpuPerCall[1][column] * 1e6,
                Median(user[1]) * 1e6);
            // One more round of each, untimed, with what the relays spend
            // beyond processor time counted.
            CallCounts counts[2];
            for (int kind = 0; kind < 2; ++kind)
                if (!CountCalls(chains[kind], echo, callers, calls, counts[kind])) return false;
            std::printf(
                "a call through %d relay(s), %d callers, in all the relays: relay nodes %s heap "
                "allocations and %s system calls; splice relays %s and %s\n",
                hops, callers, PerCall(counts[0].allocations, kSanitizer).c_str(),
                PerCall(counts[0].syscalls, counts[0].why).c_str(),
                PerCall(counts[1].allocations, kSanitizer).c_str(),
                PerCall(counts[1].syscalls, counts[1].why).c_str());
            const std::string what = "ratio relay nodes / splice relays, rate of calls, " +
                                     std::to_string(hops) + " hop(s), " + std::to_string(callers) +
                                     " callers";
            // The goal is a rate of 0.9 of the splice relays' or better.
            const double rate = Median(times[1]) / Median(times[0]);
            std::printf("%-58s %8.2f  (goal >= 0.90, %s)\n", what.c_str(), rate,
                        rate >= 0.9 ? "met" : "not met");
            // A relayed call costs a relay node no more processor than the
            // minimal relay spends on it.
            const std::string cost = "ratio relay nodes / splice relays, processor a call, " +
                                     std::to_string(hops) + " hop(s), " + std::to_string(callers) +
                                     " callers";
            Ratio(cost.c_str(), cpuPerCall[0][column] / cpuPerCall[1][column], "", 1.0);
        }
        for (int kind = 0; kind < 2; ++kind) {
            const std::string what = std::string("ratio processor a call, 500 / 10 callers, ") +
                                     (kind == 0 ? "relay nodes, " : "splice relays, ") +
                                     std::to_string(hops) + " hop(s)";
            Ratio(what.c_str(), cpuPerCall[kind][1] / cpuPerCall[kind][0], "", 1.2);
        }
        // What many callers cost a relay beyond what they cost the minimal
        // relay on the same machine (whose own cost a call grows with them
        // where the processors are shared and virtual).
        const std::string what = "ratio of those two, " + std::to_string(hops) + " hop(s)";
        Ratio(what.c_str(),
              (cpuPerCall[0][1] / cpuPerCall[0][0]) / (cpuPerCall[1][1] / cpuPerCall[1][0]), "",
              1.2);
    }
    return true;
}

// A next gateway that never answers a relay: a listener nobody accepts on,
// whose queue takes the connections, or, `dark`, one whose queue is full, so
// that connection attempts to it are dropped.
class BadHop {
public:
    explicit BadHop(bool dark) : fd_(tavro::testing::ListenLoopback(port_, dark ? 0 : 4096)) {
        if (!dark || fd_ < 0) return;
        const sockaddr_in address = tavro::testing::LoopbackAddress(port_);
        for (int& filler : fillers_) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            (void)::connect(filler, tavro::testing::AsSockaddr(address), sizeof address);
        }
    }
    BadHop(const BadHop&) = delete;
    BadHop& operator=(const BadHop&) = delete;
    ~BadHop() {
        for (const int filler : fillers_)
            if (filler >= 0) ::close(filler);
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    std::string Address() const { return tavro::testing::LoopbackTransportAddress(port_); }

private:
    int port_ = 0;
    int fd_ = -1;
    int fillers_[4] = {-1, -1, -1, -1};
};

// Callers of `node` through `map` that each call again as soon as a call
// has ended, refused (as soon as the relay answers) or given up after
// `seconds`, until they go.
class BadCallers {
public:
    BadCallers(const std::string& map, const std::string& node, int count, int seconds) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, map, node, seconds] {
                while (!stop_) {
                    JexGateway g;
                    g.SetSuppress(1);
                    g.SetReadTimeout(seconds);
                    g.SetAttr(JexGateway::ACID, "cli");
                    g.SetAttr(JexGateway::NODE, "cnode");
                    g.SetAttr(JexGateway::ROUTE_MAP, map.c_str());
                    if (g.Connect(JexFieldedString("srv", ','), JexFieldedString(node.c_str(), ','),
                                  JexString("echo")) == 0)
                        g.Disconnect();
                    else if (g.Code() != JexGateway::TIMEOUT)
                        ++refused_;
                }
            });
    }
    BadCallers(const BadCallers&) = delete;
    BadCallers& operator=(const BadCallers&) = delete;
    ~BadCallers() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
    }
    int Refused() const { return refused_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> refused_{0};
    std::vector<std::thread> threads_;
};

// Callers waiting in the queue of the IPv4 listener at `port` to be
// accepted (its receive queue in /proc/net/tcp); -1 when not found.
int ListenQueue(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        unsigned localPort = 0;
        unsigned state = 0;
        unsigned long txQueue = 0;
        unsigned long rxQueue = 0;
        if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%*x %x %lx:%lx", &localPort, &state,
                        &txQueue, &rxQueue) == 4 &&
            static_cast<int>(localPort) == port && state == 0x0a)
            return static_cast<int>(rxQueue);
    }
    return -1;
}

// The mean of ListenQueue(port), sampled every 20 ms while it lives.
class QueueSampler {
public:
    explicit QueueSampler(int port)
        : thread_([this, port] {
              std::unique_lock<std::mutex> hold(mutex_);
              while (
                  !changed_.wait_for(hold, std::chrono::milliseconds(20), [&] { return stop_; })) {
                  const int queued = ListenQueue(port);
                  if (queued < 0) continue;
                  sum_ += queued;
                  ++samples_;
              }
          }) {}
    QueueSampler(const QueueSampler&) = delete;
    QueueSampler& operator=(const QueueSampler&) = delete;
    ~QueueSampler() { Stop(); }
    // Stops sampling; the mean so far (-1 without a sample).
    double Stop() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        return samples_ > 0 ? static_cast<double>(sum_) / static_cast<double>(samples_) : -1;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    long long sum_ = 0;
    long long samples_ = 0;
    std::thread thread_;
};

// Calls (as Calls makes them, 10 callers) to a healthy destination through
// a relay at the default cap of 256, beside `badHops` next gateways that
// never answer, silent and dark in turn, with 200 callers each that call
// again as soon as they are refused (or give up after 3 s): their rate
// against the rate of the same calls through the same relay without them.
bool Beside(const TempDir& dir, const Sizes& sizes, int badHops) {
    Server echo({"node", "srv", "snode", Map(dir, "beside-echo.map", ""), "1200"});
    if (!echo.ok()) return false;
    std::vector<std::unique_ptr<BadHop>> hops;
    std::string routes =
        RouteEntry("srv/snode", tavro::testing::LoopbackTransportAddress(echo.Port()));
    for (int i = 0; i < badHops; ++i) {
        hops.push_back(std::make_unique<BadHop>(i % 2 == 1));
        if (!hops.back()->ok()) return false;
        routes += RouteEntry("srv/bad" + std::to_string(i), hops.back()->Address());
    }
    Server relay({"node", "r0", "n", Map(dir, "beside-relay.map", routes), "256"});
    if (!relay.ok()) return false;
    const std::string map = MapTo(dir, "to-beside.map", relay);
    constexpr int kCallers = 10;
    if (RunCalls(map, kCallers, 1) < 0) return false;
    // The rate of calls answered; beside the bad next hops a healthy call
    // that fails (refused at the cap, say) counts in `failures`, not in the
    // rate.
    std::atomic<int> healthyFailed{0};
    auto measure = [&](std::atomic<int>* failures) {
        std::vector<double> rates;
        for (int i = 0; i < sizes.callReps; ++i) {
            const int before = failures ? failures->load() : 0;
            const double t = RunCalls(map, kCallers, sizes.callsFew, failures);
            if (t < 0) return std::vector<double>{};
            const int answered = kCallers * sizes.callsFew - (failures ? *failures - before : 0);
            rates.push_back(answered / t);
        }
        return rates;
    };
    const std::vector<double> alone = measure(nullptr);
    if (alone.empty()) return false;
    std::vector<double> beside;
    int refused = 0;
    double queued = -1;  // callers waiting in the relay's listen queue, on average
    double seconds = 0;
    double relayCpu = 0;
    {
        std::vector<std::unique_ptr<BadCallers>> bad;
        for (int i = 0; i < badHops; ++i)
            bad.push_back(std::make_unique<BadCallers>(map, "bad" + std::to_string(i), 200, 3));
        auto refusedNow = [&] {
            int sum = 0;
            for (const auto& b : bad) sum += b->Refused();
            return sum;
        };
        // The next gateways hold what they may once callers are refused.
        const auto until = Clock::now() + std::chrono::milliseconds(kWaitMs);
        while (refusedNow() == 0 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int before = refusedNow();
        const double cpuBefore = relay.CpuSeconds();
        const Clock::time_point start = Clock::now();
        QueueSampler queue(relay.Port());
        beside = measure(&healthyFailed);
        queued = queue.Stop();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        relayCpu = relay.CpuSeconds() - cpuBefore;
        refused = refusedNow() - before;
    }
    if (beside.empty()) return false;
    std::printf(
        "calls through a relay at its cap (median of %d): %.0f calls/s beside %d next gateways "
        "that never answer (%d of their callers refused meanwhile; %d healthy calls failed), "
        "%.0f calls/s without them\n",
        sizes.callReps, Median(beside), badHops, refused, healthyFailed.load(), Median(alone));
    // Where the healthy calls' time goes: the relay's listener takes its
    // callers in the order they came, so a healthy caller waits behind those
    // queued there, refused callers come back among them.
    const double accepted = (refused + kCallers * sizes.callsFew * sizes.callReps) / seconds;
    std::printf(
        "  meanwhile the relay accepted %.0f connections/s, its listen queue held %.0f callers "
        "waiting on average (the healthy ones' share of the accepts, %d of %.0f, predicts %.0f "
        "calls/s), and it used %.2f processors\n",
        accepted, queued, kCallers, queued + kCallers, accepted * kCallers / (queued + kCallers),
        relayCpu / seconds);
    const double rate = Median(beside) / Median(alone);
    std::printf("%-58s %8.2f  (goal >= 0.90, %s)\n",
                "ratio healthy calls beside bad next hops / without", rate,
                rate >= 0.9 ? "met" : "not met");
    return true;
}

// The number of bad next hops beside the healthy calls: 1 to 16.
bool ParseBadHops(const char* text, int& count) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 16) return false;
    count = static_cast<int>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Only the client of the calls: a node run apart (as --role node runs
    // it) may then be looked at under a profiler, its callers not with it.
    if (argc == 5 && std::strcmp(argv[1], "--calls") == 0) {
        JexLinkSetUp();
        const int callers = std::atoi(argv[3]);
        const int calls = std::atoi(argv[4]);
        if (callers < 1 || calls < 1) {
            std::fprintf(stderr, "usage: %s --calls ROUTE-MAP CALLERS CALLS\n", argv[0]);
            return 2;
        }
        return RunCalls(argv[2], callers, calls) < 0 ? 1 : 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--role") == 0) {
        JexLinkSetUp();
        return RunRole(argc, argv);
    }
    JexLinkSetUp();
    Sizes sizes;
    std::string only;
    int badHops = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            sizes.reps = 3;
            sizes.trips = 50;
            sizes.tailReps = 1;
            sizes.tailSmallTrips = 50;
            sizes.tailLargeTrips = 2;
            sizes.callReps = 1;
            sizes.callsFew = 50;
            sizes.callsMany = 2;
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (arg == "--bad-hops" && i + 1 < argc && ParseBadHops(argv[i + 1], badHops)) {
            ++i;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--quick] [--only burst|idle|tail|calls|beside] "
                         "[--bad-hops 1-16]\n",
                         argv[0]);
            return 2;
        }
    }
    TempDir dir("nodesessions");
    bool ok = true;
    if (only.empty() || only == "burst") ok = Burst(dir, sizes);
    if (only.empty() || only == "idle") ok = ok && Idle(dir);
    if (only.empty() || only == "tail") ok = ok && Tail(dir, sizes);
    if (only.empty() || only == "calls") ok = ok && Calls(dir, sizes);
    if (only.empty() || only == "beside") ok = ok && Beside(dir, sizes, badHops);
    if (!ok) std::fprintf(stderr, "NodeSessions_bench: a server or a session failed\n");
    return ok ? 0 : 1;
}
