// A gateway node for tests: a listener on the loopback whose connections relay or reach an echo.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "jexlink/core/JexThread.h"
#include "jexlink/core/JexThreadPool.h"
#include "jexlink/transport/JexNetIO.h"
#include "jexlink/transport/gateway/JexGateway.h"
#include "jexlink/transport/gateway/JexGatewayListener.h"
#include "testing/support/Sockets.h"

namespace tavro::testing {

// One node of a gateway network: it listens on an ephemeral port of
// 127.0.0.1 and runs the answering handshake of every connection on a
// thread of its own. A connection for this node (its ACID and node) reaches
// the echo application, which sends LEARN back and then returns every DATA
// record until the caller finishes; any other connection is relayed as the
// node's route map file says. The node's own errors are kept, never fatal.
//
// Connections that have ended are reaped (their runs joined, their
// gateways freed) as they end, by a thread of the node's own: an ended
// connection's gateway keeps its storage until it is freed, so a node that
// waits for its next caller to reap them holds what a burst of connections
// left behind for as long as it is idle. The listener already gave their
// descriptors back when they ended, and its threads back to its pool. The
// listener's cap on running connections holds (SetMaxConnections before
// Start).
//
// Stop() (and the destructor) ends the accepting and waits for every
// connection thread; connections still open end when their peers close.
class GatewayNode {
public:
    GatewayNode(std::string acid, std::string node, std::string routeMap)
        : acid_(std::move(acid)),
          node_(std::move(node)),
          routeMap_(std::move(routeMap)),
          acidText_(acid_.c_str()),
          nodeText_(node_.c_str()),
          routeMapText_(routeMap_.c_str()),
          systemIdText_((acid_ + "/" + node_).c_str()) {}
    GatewayNode(const GatewayNode&) = delete;
    GatewayNode& operator=(const GatewayNode&) = delete;
    ~GatewayNode() { Stop(); }

    // The listener's cap on running connections, applied by Start (else
    // the listener's own, which fits the process's descriptors).
    void SetMaxConnections(int count) { maxConnections_ = count; }
    // The listener's bound on onward steps waiting on one next gateway,
    // applied by Start (else the listener's own, a share of its cap).
    void SetMaxOnwardPerHop(int count) { maxOnwardPerHop_ = count; }
    // How long the REJECT of a caller refused by the onward bounds waits,
    // and how many such callers wait at once; applied by Start (else the
    // listener's own).
    void SetRefusalHold(std::chrono::milliseconds hold) { refusalHold_ = hold; }
    void SetMaxHeldRefusals(int count) { maxHeldRefusals_ = count; }
    // Settings of every gateway accepted from then on.
    void SetFirstRecordTimeout(int seconds) { firstRecordTimeout_ = seconds; }
    void SetRelayIdleLimit(int seconds) { relayIdleLimit_ = seconds; }
    void SetOnwardTimeout(int seconds) { onwardTimeout_ = seconds; }
    void SetOnwardLegTimeout(int seconds) { onwardLegTimeout_ = seconds; }

    // Starts listening (on `address`) and accepting; false when the
    // listener failed.
    bool Start(const char* address = "T/127.0.0.1/0") {
        CapHeaps();
        listener_ = std::make_unique<JexGatewayListener>("*", JexNetAddr(address, '/'));
        listener_->SetSuppress(1);
        if (maxConnections_ > 0) listener_->SetMaxConnections(maxConnections_);
        if (maxOnwardPerHop_ > 0) listener_->SetMaxOnwardPerHop(maxOnwardPerHop_);
        if (refusalHold_.count() >= 0) listener_->SetRefusalHold(refusalHold_);
        if (maxHeldRefusals_ > 0) listener_->SetMaxHeldRefusals(maxHeldRefusals_);
        if (!listener_->Listening()) return false;
        port_ = LocalPort(listener_->Listener()->Endpoint()->Handle());
        reaper_ = std::make_unique<JexThread>(&ReapLoop, this);
        acceptor_ = std::make_unique<JexThread>(&AcceptLoop, this);
        return reaper_->Started() && acceptor_->Started();
    }

    // Ends the accepting and joins every thread the node started.
    void Stop() {
        if (!listener_) return;
        stopping_ = true;
        listener_->Listener()->Disconnect();
        if (acceptor_) acceptor_->Join();
        Connections done;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            done.swap(connections_);
        }
        for (Connection& c : done)
            if (c.thread) c.thread->Join();
        {
            std::lock_guard<std::mutex> hold(mutex_);
            reaperStops_ = true;
        }
        endedChanged_.notify_all();
        if (reaper_) reaper_->Join();
        reaper_.reset();
        acceptor_.reset();
        listener_.reset();
    }

    int Port() const { return port_; }
    std::string Address() const { return LoopbackTransportAddress(port_); }
    const std::string& RouteMap() const { return routeMap_; }

    // Results of the handshakes that have ended, by code.
    std::map<int, int> Results() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return results_;
    }
    // The listener (once started): its count of connections under the cap
    // and of refused callers held.
    const JexGatewayListener& Listener() const { return *listener_; }
    // Connections accepted so far.
    int Accepted() const { return accepted_.load(); }
    // Accepted connections whose handshake or echo has not ended yet.
    int Running() const { return accepted_.load() - ended_.load(); }
    // Connection threads not yet joined (running, or ended and not reaped).
    int Held() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return static_cast<int>(connections_.size());
    }
    // Echo connections that ended with the caller's FINISH.
    int EchoesFinished() const { return echoesFinished_.load(); }

    // The echo application on a connection accepted here; returns when the
    // connection ends. Public so that a node program can serve the same way.
    static void Echo(JexGateway& g, std::atomic<int>& finished) {
        g.send_learn();
        JexBuffer b;
        for (;;) {
            const int rc = g.GetMsg(b);
            if (rc == JexGateway::SHUTDOWN) {
                if (g.Disconnect() == 0) ++finished;
                return;
            }
            if (rc != 0 || g.PutMsg(b) != 0) return;
        }
    }

private:
    // The C heap gives threads that allocate at once heaps of their own, up
    // to eight per processor, and a node runs each connection on a thread:
    // with dozens of heaps, a connection's storage and the freed storage of
    // its set-up spread over all of them, and each keeps resident the top
    // it last grew to, which a trim gives back only for the main heap
    // (about 1 MB left after a burst of 256 connections). Few heaps keep a
    // node's memory at rest close to what its connections hold, and cost
    // its round trips nothing measurable: the threads' own caches take most
    // allocations. Once per process, before the node's first thread.
    static void CapHeaps() {
        static const bool capped = mallopt(M_ARENA_MAX, kHeaps) == 1;
        (void)capped;
    }
    static constexpr int kHeaps = 2;

    // A connection's gateway and thread, in one piece of storage: the
    // entry is its completion's user data, so its end finds it at once.
    // A reaped entry (its gateway gone) serves a later connection.
    struct Connection {
        explicit Connection(GatewayNode* owner) : node(owner) {}
        GatewayNode* node;
        std::optional<JexGateway> gateway;
        std::unique_ptr<JexThread> thread;
        bool ended = false;
    };
    // A list, so that an entry moves between lists (accepted, reaped,
    // spare) without a copy or an allocation, and stays where its
    // completion finds it.
    using Connections = std::list<Connection>;
    // Reaped entries kept for the next connections: a gateway's storage,
    // a few kilobytes, taken and given back to the heap for every call
    // costs more than the call's own use of it.
    static constexpr size_t kSpares = 16;

    static void Completed(JexThread*, JexGateway* g, int result, void* entry) {
        auto* connection = static_cast<Connection*>(entry);
        GatewayNode* node = connection->node;
        if (result == 0) Echo(*g, node->echoesFinished_);
        bool wake = false;
        {
            std::lock_guard<std::mutex> hold(node->mutex_);
            ++node->results_[result];
            connection->ended = true;
            // The reaper is woken by the first end since its last reap: the
            // ends after it, in its batch time, cost no wake-up.
            wake = node->endedUnreaped_++ == 0;
        }
        ++node->ended_;
        if (wake) node->endedChanged_.notify_all();
    }

    // Joins and frees the connections that have ended.
    void Reap() {
        Connections done;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            endedUnreaped_ = 0;
            // An entry whose thread the accepting thread has not stored yet
            // is left to it (it tells this thread once it has).
            for (auto it = connections_.begin(); it != connections_.end();) {
                const auto next = std::next(it);
                if (it->ended && it->thread) done.splice(done.end(), connections_, it);
                it = next;
            }
        }
        for (Connection& c : done) {
            if (c.thread) c.thread->Join();
            c.thread.reset();
            c.gateway.reset();
            c.ended = false;
        }
        std::lock_guard<std::mutex> hold(mutex_);
        while (!done.empty() && spares_.size() < kSpares)
            spares_.splice(spares_.end(), done, done.begin());
    }

    // Reaps the connections that ended, kReapBatch after the first of them
    // (so that a busy node reaps many at once, and their threads have
    // ended by then: the joins wait for nothing). Once a node that held many
    // connections at once holds none, the heaps of its connections' threads
    // give back the pages the burst left free: a thread's heap can only
    // give back its top by itself, and the next connections would keep
    // them taken for as long as they run.
    static int ReapLoop(JexThread*, void* self) {
        auto* node = static_cast<GatewayNode*>(self);
        for (;;) {
            {
                std::unique_lock<std::mutex> hold(node->mutex_);
                node->endedChanged_.wait(
                    hold, [&] { return node->reaperStops_ || node->endedUnreaped_ > 0; });
                if (node->endedChanged_.wait_for(hold, kReapBatch,
                                                 [&] { return node->reaperStops_; }))
                    return 0;
            }
            node->Reap();
            std::unique_lock<std::mutex> hold(node->mutex_);
            if (node->heldPeak_ < kTrimAfter || node->Running() != 0) continue;
            // The threads that served the burst give their heaps back as
            // they end, which the pool lets idle ones do a moment after the
            // load has gone: the trim comes after them.
            if (node->endedChanged_.wait_for(hold, 2 * JexThreadPool::kSurplusLinger,
                                             [&] { return node->reaperStops_; }))
                return 0;
            if (node->Running() != 0) continue;
            node->heldPeak_ = 0;
            hold.unlock();
            malloc_trim(0);
        }
    }

    static int AcceptLoop(JexThread*, void* self) {
        auto* node = static_cast<GatewayNode*>(self);
        while (!node->stopping_) {
            Connections made;
            {
                std::lock_guard<std::mutex> hold(node->mutex_);
                if (!node->spares_.empty())
                    made.splice(made.end(), node->spares_, node->spares_.begin());
            }
            Connection& entry = made.empty() ? made.emplace_back(node) : made.front();
            JexGateway& g = entry.gateway.emplace();
            g.SetSuppress(1);
            g.SetAttr(JexGateway::ACID, node->acidText_);
            g.SetAttr(JexGateway::NODE, node->nodeText_);
            g.SetAttr(JexGateway::ROUTE_MAP, node->routeMapText_);
            g.SetSystemId(node->systemIdText_);
            g.SetFirstRecordTimeout(node->firstRecordTimeout_.load());
            g.SetRelayIdleLimit(node->relayIdleLimit_.load());
            g.SetOnwardTimeout(node->onwardTimeout_.load());
            g.SetOnwardLegTimeout(node->onwardLegTimeout_.load());
            // Registered before the accept, under the lock its completion
            // takes, so that a connection ending at once is in the list.
            const auto stored = made.begin();
            {
                std::lock_guard<std::mutex> hold(node->mutex_);
                node->connections_.splice(node->connections_.end(), made);
            }
            std::unique_ptr<JexThread> thread;
            const int rc = node->listener_->Accept(g, &Completed, &entry, thread);
            std::lock_guard<std::mutex> hold(node->mutex_);
            // The reaper leaves an entry alone until its thread is stored.
            if (rc != 0) {
                made.splice(made.end(), node->connections_, stored);
                if (node->stopping_) break;
                continue;
            }
            entry.thread = std::move(thread);
            ++node->accepted_;
            node->heldPeak_ = std::max(node->heldPeak_, node->Running());
            if (entry.ended && node->endedUnreaped_++ == 0) node->endedChanged_.notify_all();
        }
        return 0;
    }

    std::string acid_;
    std::string node_;
    std::string routeMap_;
    // The same as every accepted gateway takes them, made once.
    const JexString acidText_;
    const JexString nodeText_;
    const JexString routeMapText_;
    const JexString systemIdText_;  // "acid/node"
    int port_ = -1;
    int maxConnections_ = 0;                     // 0: the listener's own
    int maxOnwardPerHop_ = 0;                    // 0: the listener's own
    std::chrono::milliseconds refusalHold_{-1};  // negative: the listener's own
    int maxHeldRefusals_ = 0;                    // 0: the listener's own
    std::atomic<int> firstRecordTimeout_{JexGateway::kDefaultFirstRecordTimeout};
    std::atomic<int> relayIdleLimit_{0};
    std::atomic<int> onwardTimeout_{JexGateway::kDefaultOnwardTimeout};
    std::atomic<int> onwardLegTimeout_{0};
    std::unique_ptr<JexGatewayListener> listener_;
    std::unique_ptr<JexThread> acceptor_;
    std::unique_ptr<JexThread> reaper_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> ended_{0};
    std::atomic<int> echoesFinished_{0};
    mutable std::mutex mutex_;
    std::condition_variable endedChanged_;
    int endedUnreaped_ = 0;  // completions since the last reap
    int heldPeak_ = 0;       // most connections running at once since the last trim
    static constexpr int kTrimAfter = 32;
    static constexpr std::chrono::milliseconds kReapBatch{10};
    bool reaperStops_ = false;  // set by Stop once every connection was joined
    Connections connections_;
    Connections spares_;
    std::map<int, int> results_;
};

}  // namespace tavro::testing
