// Test support of the gateway layer: a connected pair of TCP transports on the loopback.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "jexlink/transport/JexNetIO.h"
#include "jexlink/transport/JexTransport.h"
#include "jexlink/transport/gateway/JexGateway.h"
#include "testing/support/Sockets.h"
#include "testing/support/Wait.h"

namespace tavro::testing {

// How long a gateway test waits for the other side of a pair.
inline constexpr std::chrono::milliseconds kBound{kWaitMs};

// Two transports joined over 127.0.0.1 on an ephemeral port. Both are
// suppressed, so a closed peer is a result code, not a report.
struct LinkedPair {
    std::unique_ptr<JexTransport> a = std::make_unique<JexTransport>();
    std::unique_ptr<JexTransport> b = std::make_unique<JexTransport>();

    // Empty on success, else why not.
    std::string Open() {
        JexTransportListener listener(JexNetAddr("T/127.0.0.1/0", '/'));
        if (!listener.Listening()) return "listener: " + std::string(listener.Describe(1).Text());
        listener.SetSuppress(1);
        a->SetSuppress(1);
        b->SetSuppress(1);
        auto accepted = std::async(std::launch::async, [&] { return listener.Accept(*b); });
        const std::string address =
            LoopbackTransportAddress(LocalPort(listener.Endpoint()->Handle()));
        const int rc = a->Connect(JexNetAddr(address.c_str(), '/'));
        if (accepted.wait_for(kBound) != std::future_status::ready) {
            listener.Disconnect();
            accepted.wait();
            return "accept did not end";
        }
        if (rc != 0) return "connect: " + std::string(a->Describe(1).Text());
        if (accepted.get() != 0) return "accept: " + std::string(b->Describe(1).Text());
        return "";
    }
};

// Links caller (side 1) <-> (side 0) relay (side 1) <-> (side 0) far over
// two loopback pairs. Empty on success, else why not.
inline std::string LinkThroughRelay(JexGateway& caller, JexGateway& relay, JexGateway& far) {
    LinkedPair near;
    LinkedPair farLink;
    if (std::string why = near.Open(); !why.empty()) return "caller's leg: " + why;
    if (std::string why = farLink.Open(); !why.empty()) return "far leg: " + why;
    caller.AttachTransport(1, std::move(near.a));
    relay.AttachTransport(0, std::move(near.b));
    relay.AttachTransport(1, std::move(farLink.a));
    far.AttachTransport(0, std::move(farLink.b));
    return "";
}

// The result of a relay running in `running` between those legs, waited
// for within kBound: a relay still running then is a failure of the test,
// and releasing the outer legs ends it.
inline int FinishRelay(std::future<int>& running, JexGateway& caller, JexGateway& far) {
    if (running.wait_for(kBound) != std::future_status::ready) {
        ADD_FAILURE() << "the relay did not end";
        caller.ReleaseTransport(1);
        far.ReleaseTransport(0);
        running.wait();
    }
    return running.get();
}

// A caller that finishes its gateway CONNECT to acid/node/application (as
// cli on node cnode, through `routeMap`) and then says nothing, for as
// long as `gateway` lives; the gateway's code of the CONNECT (waits at most
// 10 seconds for the answer).
inline int ConnectAndSayNothing(JexGateway& gateway, const std::string& routeMap, const char* acid,
                                const char* node, const char* application) {
    gateway.SetSuppress(1);
    gateway.SetAttr(JexGateway::ACID, "cli");
    gateway.SetAttr(JexGateway::NODE, "cnode");
    gateway.SetAttr(JexGateway::ROUTE_MAP, routeMap.c_str());
    gateway.SetReadTimeout(10);
    return gateway.Connect(JexFieldedString(acid, ','), JexFieldedString(node, ','),
                           JexString(application));
}

// A caller that keeps its open gateway path busy with LEARN records, which
// the answering end skips: one every `every` from a thread of its own, until
// Stop(), a send fails (its connection was closed) or `atMost` has passed.
// The gateway is the sender's alone until Stop() returns.
class LearnSender {
public:
    LearnSender(JexGateway& gateway, std::chrono::milliseconds every,
                std::chrono::seconds atMost = std::chrono::seconds(30))
        : thread_([this, &gateway, every, atMost] { Run(gateway, every, atMost); }) {}
    LearnSender(const LearnSender&) = delete;
    LearnSender& operator=(const LearnSender&) = delete;
    ~LearnSender() { Stop(); }

    void Stop() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // Records sent, and whether a send failed.
    int Sent() const { return sent_; }
    bool Failed() const { return failed_; }

private:
    void Run(JexGateway& gateway, std::chrono::milliseconds every, std::chrono::seconds atMost) {
        JexNetMsg learn(JexGateway::kLearn);
        for (const auto& [item, text] : {std::pair<int, const char*>{'t', "now"},
                                         {'z', "caller platform"},
                                         {'y', "cli/cnode"},
                                         {'V', "2.32 Exp"}})
            learn[item] = JexBuffer(text);
        const auto until = std::chrono::steady_clock::now() + atMost;
        std::unique_lock<std::mutex> hold(lock_);
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            if (gateway.send_record(gateway.ActiveSide(), learn) != 0) {
                failed_ = true;
                return;
            }
            ++sent_;
            wake_.wait_for(hold, every, [this] { return stop_; });
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<int> sent_{0};
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

}  // namespace tavro::testing
