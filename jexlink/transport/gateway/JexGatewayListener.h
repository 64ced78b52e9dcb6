// The gateway that listens at an address: its connections, their bounds and its held refusals.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jexlink/core/JexThread.h"
#include "jexlink/transport/JexTransport.h"
#include "jexlink/transport/gateway/JexGateway.h"
#include "platform/net/HeldReplies.h"

class JexThreadPool;

// A gateway that listens at an address and accepts connections onto fresh
// gateways, each of which runs its incoming handshake on a thread of its own.
// The listener must outlive every connection run on its pool: their threads
// are its pool's, their handshakes and relays take places under its bounds
// and give them back as they end, and its destructor ends the pool, which
// expects their work to have ended. Join each connection's thread (Accept)
// before the listener goes.
class JexGatewayListener : public JexGateway {
public:
    // Called on the connection thread once the handshake has ended.
    using Completion = void (*)(JexThread* thread, JexGateway* gateway, int result, void* userData);

    // Listens at address (its service field is set to the application when
    // the address has none). Failures are recorded: Listening() tells.
    JexGatewayListener(const JexString& application, const JexNetAddr& address);
    ~JexGatewayListener() override;

    bool Listening() const { return listener_ && listener_->Listening(); }

    // A listener's failure that nobody takes is reported on standard error
    // and returned to the caller: it never ends the process.
    int DefaultHandler(JexException* raised, void* context) override;
    JexTransportListener* Listener() const { return listener_.get(); }

    // Accepts one connection onto g (which must be IDLE) and starts its
    // handshake on a thread of the listener's pool, returned in thread (the
    // caller joins it: Join waits for the connection's run to end). 0,
    // WRONGSTATE or TRANSPORTERR. The accepting thread only takes the
    // connection: the look-ups of both ends' names and the connection's
    // line on standard error are made on the connection's thread, which
    // ends the handshake with TRANSPORTERR when they fail. Once the callback
    // returns the connection is over: the thread releases g's transports at
    // once, so a finished connection holds no descriptor while it waits to
    // be joined. With MaxConnections() connections running, a new caller is
    // sent a REJECT carrying this listener's error and closed at once:
    // FAILURE (set, not raised), thread null, g left IDLE.
    int Accept(JexGateway& g, Completion callback, void* userData,
               std::unique_ptr<JexThread>& thread);

    // The cap on connections whose threads run at once: unless set, the
    // lower of kDefaultMaxConnections and what the process's descriptors
    // hold (DescriptorBound); a cap set above that is the owner's to give
    // descriptors to. The listener's pool keeps at most two idle threads per
    // connection of the cap (a relayed connection runs on two). Below 1
    // counts as 1.
    static constexpr int kDefaultMaxConnections = 256;
    void SetMaxConnections(int count);
    int MaxConnections() const { return maxConnections_; }
    // Connections accepted that count under the cap: those whose threads
    // have not ended, less those whose handshake ended without an
    // application here (refused, failed or relayed to its end), which leave
    // the cap as their handshake ends, before the completion callback.
    int Running() const { return running_.load(); }

    // The most relayed handshakes of this listener whose onward step waits
    // on one next gateway at once, from its onward connect until the HIT is
    // passed back or the leg ends: one next gateway that accepts and never
    // answers (or whose address drops connection attempts) takes no more of
    // the node than this. A handshake beyond it counts that route as a
    // failed leg at once (the next route is tried; with none left the
    // caller has a REJECT for NOPATH whose cause says so). 0 (the start
    // value): an eighth of MaxConnections(), at least 1.
    void SetMaxOnwardPerHop(int count) { maxOnwardPerHop_ = count > 0 ? count : 0; }
    int MaxOnwardPerHop() const;
    // The most relayed handshakes whose onward steps wait, all together, on
    // next gateways not known to answer: all but those that had an answer
    // (their first record) within kAnsweringMemoryMs and have had no step
    // wait kNotAnsweringMs unanswered since. One beyond it counts the route
    // as a failed leg at once, as beyond the per-hop bound; yet an idle next
    // gateway not remembered as silent may take one step beyond it to prove
    // itself, such steps together at most MaxOnwardPerHop(). So however
    // many next gateways fail, even at once, they leave the rest of the cap
    // to destinations that answer. 0 (the start value): half of
    // MaxConnections(), at least 1. A next gateway that did not answer
    // stays one for kNotAnsweringMemoryMs once the last step waiting on it
    // has ended (unless one has its answer meanwhile).
    static constexpr int kNotAnsweringMs = 1000;
    static constexpr int kNotAnsweringMemoryMs = 10000;
    static constexpr int kAnsweringMemoryMs = 10000;
    void SetMaxOnwardNotAnswering(int count) { maxOnwardNotAnswering_ = count > 0 ? count : 0; }
    int MaxOnwardNotAnswering() const;
    // Why a handshake may not wait on a next gateway now.
    enum class OnwardRefusal { kNone, kPerHop, kNotAnswering };
    // A handshake's onward step begins waiting on the next gateway `hop`
    // (its address, lower-cased): kNone when it may, else the bound it is
    // over, whose value is in `bound`.
    OnwardRefusal TakeOnwardPlace(const std::string& hop, int& bound);
    // A step waiting on `hop` has had the next gateway's first answer.
    void OnwardAnswered(const std::string& hop);
    // That step no longer waits on `hop`.
    void ReleaseOnwardPlace(const std::string& hop);
    // Storage a connection's thread is done with once the connection goes
    // on to an application here (its handshake's records), freed by the
    // next Accept on the accepting thread: freed by the connection's own
    // thread it would stay in that thread's allocator cache for as long as
    // the connection stays idle. False when kMaxFreedLater already wait
    // (or no room to note it): the caller frees it itself.
    static constexpr size_t kMaxFreedLater = 32;
    bool FreeLater(std::shared_ptr<void>& storage);

    // A caller beyond the cap, or refused by those bounds (a NOPATH whose
    // every failed route they refused; its PROGRESS records go at once),
    // has its REJECT this long after (up to half as long again, spread
    // among the callers held): its connection
    // leaves the cap and its thread goes back to the pool at once, and one
    // thread of the listener holds the socket and the REJECT's bytes
    // meanwhile (a caller that closes or sends anything is let go at
    // once). A refused caller that calls straight back thus comes back once
    // a hold, not as fast as the node refuses it, and takes no turns from
    // the callers of destinations that answer. 0: the REJECT goes at once.
    static constexpr int kDefaultRefusalHoldMs = 1000;
    void SetRefusalHold(std::chrono::milliseconds hold) { heldRefusals_.SetHold(hold); }
    // The most refused callers held at once; one beyond goes out at once.
    // Unless set, the descriptors left beside the connection cap's (see
    // DescriptorBound), at most kMaxHeldRefusals: each holds one.
    static constexpr int kMaxHeldRefusals = 4096;
    void SetMaxHeldRefusals(int count) {
        heldRefusalsSet_ = true;
        heldRefusals_.SetCap(count > 0 ? count : 0);
    }
    int MaxHeldRefusals() const { return static_cast<int>(heldRefusals_.Cap()); }
    // Refused callers held now.
    int HeldRefusals() const { return static_cast<int>(heldRefusals_.Count()); }
    // Gives the caller on `caller` to the refusals held, with `frames` (its
    // REJECT, framed): false when they do not take it; `discard`: HeldReplies.
    bool HoldRefusal(JexTransport& caller, const JexBuffer& frames, size_t discard = 0);

    // Descriptors one relayed connection may hold at once: its two
    // sockets, the event each wakes its waits through, and the pipe each
    // direction splices through while records pass.
    static constexpr int kDescriptorsPerConnection = 8;
    // Descriptors kept for the rest of the process: its listeners, route
    // maps, logs and name look-ups.
    static constexpr int kReservedDescriptors = 64;
    // The most connections the process's descriptor limit holds, once the
    // soft limit is raised to the hard one (the first listener raises it):
    // (limit - kReservedDescriptors) / kDescriptorsPerConnection, at least 1.
    static int DescriptorBound();

private:
    struct AcceptBlock {
        JexGatewayListener* listener;
        JexGateway* gateway;
        Completion callback;
        void* userData;
    };
    static int connection_thread(JexThread* thread, void* block);
    // Gives the caller on g's side 0 a REJECT with this listener's error for
    // a node at its cap, held as HoldRefusal holds (else at once), and closes.
    void refuse(JexGateway& g);

    std::unique_ptr<JexTransportListener> listener_;
    int maxConnections_ = kDefaultMaxConnections;
    std::atomic<int> running_{0};
    std::atomic<int> maxOnwardPerHop_{0};
    std::atomic<int> maxOnwardNotAnswering_{0};
    // The onward steps waiting on one next gateway: how many, since when
    // some have waited without a pause, and when one last had an answer.
    struct HopWaits {
        int waiting = 0;
        std::chrono::steady_clock::time_point busySince;
        std::chrono::steady_clock::time_point answered;
        std::chrono::steady_clock::time_point silentUntil;  // silent with none waiting
        bool probing = false;                               // holds a step beyond the shared bound
        // Waited on kNotAnsweringMs unanswered, or remembered so.
        bool NotAnswering(std::chrono::steady_clock::time_point now) const;
        // Answered within kAnsweringMemoryMs, not NotAnswering since.
        bool Answering(std::chrono::steady_clock::time_point now) const;
    };
    // Steps waiting on next gateways not Answering, all together.
    int NotAnsweringWaitsLocked(std::chrono::steady_clock::time_point now) const;
    void EndProbeLocked(HopWaits& waits);  // gives a probing step back
    int probes_ = 0;                       // probing steps, all together
    // Onward steps waiting, by next gateway; a hop leaves when none waits,
    // or (one that did not answer) once it is no longer remembered.
    std::mutex onwardLock_;
    std::map<std::string, HopWaits> onwardByHop_;
    std::chrono::steady_clock::time_point nextPrune_;  // when TakeOnwardPlace next prunes
    // What FreeLater took, freed by the next Accept.
    std::mutex freeLaterLock_;
    std::vector<std::shared_ptr<void>> freeLater_;

    // The threads of the connections and of their relays, kept for reuse.
    std::unique_ptr<JexThreadPool> pool_;
    // The refused callers whose REJECT waits; ended (each answered at once)
    // before the pool.
    platform::HeldReplies heldRefusals_;
    // The default of MaxHeldRefusals for the cap in force, unless set.
    void FitHeldRefusals();
    bool heldRefusalsSet_ = false;
};
