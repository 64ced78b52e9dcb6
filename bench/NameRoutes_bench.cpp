// Benchmark of calls through gateway chains routed by a hosts-file name beside the same chains
// routed by the literal address, in a network of the benchmark's own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/PeerRatio.h"
#include "jexlink/JexLinkSetUp.h"
#include "jexlink/transport/gateway/JexGateway.h"
#include "testing/support/GatewayNode.h"
#include "testing/support/OwnNetwork.h"
#include "testing/support/RouteMap.h"
#include "testing/support/TempDir.h"

namespace {

using tavro::testing::GatewayNode;
using tavro::testing::RouteEntry;
using tavro::testing::TempDir;
using tavro::testing::WriteFile;

// The name the chains are routed by, as the hosts file gives it.
std::string g_name = "localhost";

// An echo node behind a number of relay nodes, each route map naming the
// next hop by `host` ("127.0.0.1" or the hosts file's name for it).
class Chain {
public:
    Chain(int relays, const std::string& host) {
        nodes_.push_back(std::make_unique<GatewayNode>("srv", "snode", Map("srv.map", "")));
        for (int i = 0; i < relays; ++i) {
            const std::string name = "r" + std::to_string(i);
            nodes_.push_back(std::make_unique<GatewayNode>(name, "n", Map(name + ".map", "")));
        }
        for (auto& node : nodes_) ok_ = node->Start() && ok_;
        for (size_t i = 1; i < nodes_.size(); ++i)
            Map("r" + std::to_string(i - 1) + ".map", Route(host, nodes_[i - 1]->Port()));
        clientMap_ = Map("client.map", Route(host, nodes_.back()->Port()));
    }
    bool ok() const { return ok_; }

    // One call: a connection through the chain, a 64-byte round trip, and
    // its end.
    bool Call(const JexBuffer& out, JexBuffer& in) {
        JexGateway client;
        client.SetSuppress(1);
        client.SetAttr(JexGateway::ACID, "cli");
        client.SetAttr(JexGateway::NODE, "cnode");
        client.SetAttr(JexGateway::ROUTE_MAP, clientMap_.c_str());
        if (client.Connect(JexFieldedString("srv", ','), JexFieldedString("snode", ','),
                           JexString("echo")) != 0)
            return false;
        const bool answered = client.PutMsg(out) == 0 && client.GetMsg(in) == 0;
        return client.Disconnect() == 0 && answered;
    }

private:
    static std::string Route(const std::string& host, int port) {
        return RouteEntry("srv", "T/" + host + "/" + std::to_string(port));
    }
    std::string Map(const std::string& name, const std::string& lines) {
        WriteFile(dir_.Path() / name, lines);
        return (dir_.Path() / name).string();
    }

    TempDir dir_{"namebench"};
    std::vector<std::unique_ptr<GatewayNode>> nodes_;
    std::string clientMap_;
    bool ok_ = true;
};

// range(0): relays between caller and echo; range(1): 1 routed by name.
void BM_ChainCall(benchmark::State& state) {
    Chain chain(static_cast<int>(state.range(0)), state.range(1) ? g_name : "127.0.0.1");
    if (!chain.ok()) return state.SkipWithError("no chain");
    JexBuffer out{JexBufferBase(64)};
    JexBuffer in;
    for (auto _ : state)
        if (!chain.Call(out, in)) return state.SkipWithError("a call failed");
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ChainCall)->Args({0, 0})->Args({0, 1})->Args({2, 0})->Args({2, 1})->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // A hosts file of its own, where the name stands for 127.0.0.1 alone;
    // without namespaces, the machine's "localhost".
    tavro::testing::OwnNetwork net({}, "127.0.0.1 localhost\n127.0.0.1 chainhost\n");
    if (net.Why().empty())
        g_name = "chainhost";
    else
        std::printf("routes by name use \"localhost\" of this machine: %s\n", net.Why().c_str());
    JexLinkSetUp();
    // A rate of 0.95 or more of the literal's is a time of at most 1/0.95.
    return tavro::bench::RunWithRatios(
        argc, argv,
        {
            {"BM_ChainCall/0/1/real_time", "BM_ChainCall/0/0/real_time", 1.05},
            {"BM_ChainCall/2/1/real_time", "BM_ChainCall/2/0/real_time", 1.05},
        });
}
