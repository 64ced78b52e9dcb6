// Benchmark of one service request round trip (the create client against the test server host, an
// MD5-signed session on the loopback) beside a bare gateway exchange of the same messages.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/PeerRatio.h"
#include "jexlink/JexLinkSetUp.h"
#include "jexlink/session/JexSession.h"
#include "jexlink/sra/JexSraCreateSrq.h"
#include "jexlink/sra/JexSraProtocol.h"
#include "jexlink/transport/JexNetIO.h"
#include "jexlink/transport/gateway/JexGateway.h"
#include "platform/PlatformState.h"
#include "testing/support/JexConfigTestSupport.h"
#include "testing/support/RouteMap.h"
#include "testing/support/Sockets.h"
#include "testing/support/SraPeer.h"

namespace {

namespace fs = std::filesystem;
using namespace tavro::testing;

constexpr const char* kKey = "bench road secret\n";
// How long after a write the library keeps no answer read from the file.
constexpr std::chrono::seconds kQuietTime(2);

std::string Slurp(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void Put(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

// Installed files are older than the run, as on a node: their modification
// time is set an hour back. Their change time cannot be: the set-up waits
// out the quiet time once instead.
void Age(const fs::path& file) {
    timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
    clock_gettime(CLOCK_REALTIME, &times[1]);
    times[1].tv_sec -= 3600;
    utimensat(AT_FDCWD, file.c_str(), times, 0);
}

void PutInstalled(const fs::path& file, const std::string& text) {
    Put(file, text);
    Age(file);
}

JexBuffer Encoded(const JexNetMsg& msg) {
    JexBuffer wire;
    (void)msg.Encode(wire);
    return wire;
}

JexBuffer BufferOf(const std::string& bytes) {
    return JexBuffer(JexBufferBase(bytes.data(), static_cast<int>(bytes.size())));
}

// One submission of the create client; its result.
int Submit() {
    JexSession session;
    JexSraCreateSrq request(&session, "acc-77", "Subject line", "Disk full");
    request.SetAttr(JexSra::SRQ_OS_INFO, "Linux");
    request.SetAttr(JexSra::SRQ_HARDWARE_INFO, "Server");
    request.SetAttr(JexSra::SRQ_SOFTWARE_INFO, "2.2");
    return request.Create();
}

// CPU seconds (user and system) of a process, from /proc.
double ProcessCpu(pid_t pid) {
    std::istringstream in(Slurp("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    // The command name (field 2) holds no blank here: the host program's.
    for (int i = 1; i < 14 && in >> field;) ++i;
    unsigned long long user = 0;
    unsigned long long system = 0;
    in >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double OwnCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The messages of one request as the server receives them: recorded once
// from the create client against a scripted peer.
struct Exchange {
    std::string connect;
    std::vector<std::string> messages;
    std::string accept;
    std::string reply;
    bool ok = false;
};

Exchange Record() {
    Exchange exchange;
    SraPeer peer;
    SraClientSetup setup(peer);
    if (!peer.Listening() || !setup.Ok() || !peer.Serve(SraPeerRow())) return exchange;
    const int result = Submit();
    if (!peer.Join() || result != 0) return exchange;
    exchange.connect = peer.Record().connect;
    exchange.messages = peer.Record().messages;
    auto bytes = [](const JexBuffer& b) { return std::string(b.Data(), b.Length()); };
    exchange.accept = bytes(Encoded(JexNetMsg(kSraAccept)));
    JexNetMsg reply;
    JexSraBuildSuccess(JexString("SR-1"), reply);
    exchange.reply = bytes(Encoded(reply));
    exchange.ok = !exchange.messages.empty();
    return exchange;
}

// Answers one connection of the bare peer on its gateway: reads the
// request's messages, answers the connect with the accept and the end with
// the reply, as the server host does over its session.
void Answer(JexGateway& g, const Exchange& exchange) {
    JexBuffer in;
    bool connected = false;
    for (;;) {
        const int rc = g.GetMsg(in);
        if (rc == JexGateway::SHUTDOWN) {
            g.Disconnect();
            return;
        }
        if (rc != 0) return;
        if (!connected) {
            connected = true;
            if (g.PutMsg(BufferOf(exchange.accept)) != 0) return;
        } else if (in.Length() == 1 && in.Data()[0] == kSraEnd) {
            if (g.PutMsg(BufferOf(exchange.reply)) != 0) return;
        }
    }
}

// The bare peer, served as the server host serves: in a process of its
// own, one connection after the other, each adopted by a bare gateway as
// its inherited connection. It ends when nothing came for a minute.
[[noreturn]] void ServeBare(int listener, const Exchange& exchange, const std::string& routeMap) {
    setenv("JEX_TRANSPORT_TYPE", "T", 1);
    for (;;) {
        pollfd ready{listener, POLLIN, 0};
        if (::poll(&ready, 1, 60000) <= 0) _exit(3);
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        struct stat before {};
        ::fstat(fd, &before);
        setenv("JEX_NET_HANDLE", std::to_string(fd).c_str(), 1);
        {
            JexGateway g;
            g.SetSuppress(1);
            g.SetAttr(JexGateway::ROUTE_MAP, routeMap.c_str());
            g.SetReadTimeout(30);
            if (g.Listen(JexFieldedString("srv", ','), JexFieldedString("snode", ','),
                         JexString(kSraApplication)) == 0)
                Answer(g, exchange);
        }
        // A gateway that never adopted the connection leaves it open.
        struct stat after {};
        if (::fstat(fd, &after) == 0 && after.st_ino == before.st_ino &&
            after.st_dev == before.st_dev)
            ::close(fd);
    }
}

// Where the installation trees lie: on the memory file system when there is
// one. The server makes and deletes a work file in its current directory
// for every request; on an ext4 file system without a journal (as on this
// machine's root) each new inode is searched for past the inodes freed in
// the last minute in its group, which every program that churns files
// there makes slower, so a run's figures would measure its neighbours.
fs::path RoadBase() {
    std::error_code failed;
    if (!std::getenv("TMPDIR") && fs::is_directory("/dev/shm", failed) &&
        ::access("/dev/shm", W_OK | X_OK) == 0)
        return "/dev/shm";
    return fs::temp_directory_path();
}

// Two installation trees and two registries, as on two machines: this
// process is the client; the test server host runs in a child process with
// the platform state of its own, serving one connection after the other.
struct Road {
    fs::path dir;
    pid_t host = -1;
    pid_t bare = -1;
    Exchange exchange;
    fs::path bareMap;
    bool ok = false;

    Road() {
        std::string pattern = (RoadBase() / "sra-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        // Both sides keep their history logs, as an installed node does.
        for (const char* sub : {"state", "client/data", "client/logs", "client/keys", "server/data",
                                "server/logs", "server/Keys", "server/out", "server-state"})
            fs::create_directories(dir / sub);
        chmod((dir / "state").c_str(), 0700);
        chmod((dir / "server-state").c_str(), 0700);
        setenv(platform::kStateDirVar, (dir / "state").c_str(), 1);
        exchange = Record();

        const fs::path client = dir / "client";
        ok = exchange.ok && WriteInstallPath(client.string()) &&
             WriteText(JexConfig::kApplications, "Local.Domain", "cli") &&
             WriteText(JexConfig::kApplications, "Local.Node", "cnode") &&
             WriteText(JexConfig::kApplications, "Remote.Domain", "srv") &&
             WriteText(JexConfig::kApplications, "Remote.Node", "snode") &&
             WriteText(JexConfig::kApplications, "SRA.ReplyTimeout", "30");
        PutInstalled(client / "keys" / "MD5-CLI-SRV", kKey);
        setenv("JEXCRYPTO_PATH", (client / "keys").c_str(), 1);
        const fs::path server = dir / "server";
        PutInstalled(server / "data" / "jex_route_map.dat", "");
        PutInstalled(server / "data" / "jex_remote_auth.dat", "allow cli * * * * * * road\n");
        PutInstalled(server / "data" / "jex_obligation_map.dat", "");
        PutInstalled(server / "Keys" / "MD5-CLI-SRV", kKey);
        for (const fs::path& keys : {client / "keys", server / "Keys"}) Age(keys);
        ok = ok && StartHost() && StartBare();
        // Every file a request reads was written just now; on an installed
        // node they are older than the quiet time within which the process
        // keeps no answer read from a file (its change time cannot be set
        // back), so that time is waited out once before measuring.
        if (ok) std::this_thread::sleep_for(kQuietTime + std::chrono::milliseconds(200));
    }

    bool StartBare() {
        const fs::path serverMap = dir / "bare-server.map";
        Put(serverMap, "");
        const int listener = ListenLoopbackOn(0, SOMAXCONN);
        const int port = listener < 0 ? -1 : LocalPort(listener);
        if (port > 0) bare = fork();
        if (bare == 0) ServeBare(listener, exchange, serverMap.string());
        if (listener >= 0) ::close(listener);
        if (bare < 0) return false;
        bareMap = dir / "bare.map";
        Put(bareMap, LoopbackRouteEntry("srv", port));
        return true;
    }

    ~Road() {
        for (const pid_t child : {bare, host}) {
            if (child <= 0) continue;
            kill(child, SIGTERM);
            waitpid(child, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    bool StartHost() {
        const std::string out = (dir / "host.out").string();
        const std::string install = (dir / "server").string();
        const std::string outDir = (dir / "server" / "out").string();
        const std::string state = (dir / "server-state").string();
        host = fork();
        if (host == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) _exit(127);
            setenv(platform::kStateDirVar, state.c_str(), 1);
            unsetenv("JEXCRYPTO_PATH");
            execl(SRASERVER_PROGRAM, SRASERVER_PROGRAM, install.c_str(), outDir.c_str(), "0",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        if (host < 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = Slurp(out);
            if (text.rfind("port ", 0) == 0 && text.find('\n') != std::string::npos) {
                const std::string port = text.substr(5, text.find('\n') - 5);
                PutInstalled(dir / "client" / "data" / "jex_route_map.dat",
                             RouteEntry("srv/snode/Jex_Sra", LoopbackTransportAddress(port), 1));
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

Road& TheRoad() {
    static Road road;
    return road;
}

void BM_SraCreateRequest(benchmark::State& state) {
    Road& road = TheRoad();
    if (!road.ok) return state.SkipWithError("no server host");
    const double cpuBefore = OwnCpu() + ProcessCpu(road.host);
    for (auto _ : state) {
        if (Submit() != 0) return state.SkipWithError("the request failed");
    }
    // The host's CPU is counted in clock ticks: over many requests it is
    // fine enough.
    const double cpu = OwnCpu() + ProcessCpu(road.host) - cpuBefore;
    state.counters["cpu_us"] = benchmark::Counter(cpu * 1e6, benchmark::Counter::kAvgIterations);
}

void BM_BareGatewayExchange(benchmark::State& state) {
    Road& road = TheRoad();
    if (!road.ok) return state.SkipWithError("no recorded exchange or no listener");
    const std::string map = road.bareMap.string();
    const double cpuBefore = OwnCpu() + ProcessCpu(road.bare);
    JexBuffer in;
    for (auto _ : state) {
        JexGateway client;
        client.SetSuppress(1);
        client.SetAttr(JexGateway::ACID, "cli");
        client.SetAttr(JexGateway::NODE, "cnode");
        client.SetAttr(JexGateway::ROUTE_MAP, map.c_str());
        bool ok = client.Connect(JexFieldedString("srv", ','), JexFieldedString("snode", ','),
                                 JexString(kSraApplication)) == 0 &&
                  client.PutMsg(BufferOf(road.exchange.connect)) == 0 && client.GetMsg(in) == 0;
        for (const std::string& m : road.exchange.messages)
            ok = ok && client.PutMsg(BufferOf(m)) == 0;
        ok = ok && client.GetMsg(in) == 0 && client.Disconnect() == 0;
        if (!ok) return state.SkipWithError("the exchange failed");
    }
    const double cpu = OwnCpu() + ProcessCpu(road.bare) - cpuBefore;
    state.counters["cpu_us"] = benchmark::Counter(cpu * 1e6, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_BareGatewayExchange)->UseRealTime();
BENCHMARK(BM_SraCreateRequest)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    JexLinkSetUp();
    signal(SIGPIPE, SIG_IGN);
    return tavro::bench::RunWithRatios(
        argc, argv, {{"BM_SraCreateRequest/real_time", "BM_BareGatewayExchange/real_time"}});
}
