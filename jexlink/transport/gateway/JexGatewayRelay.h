// What the two directions of a gateway relay share, for the files of the relay.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "jexlink/transport/gateway/JexGateway.h"

namespace jex_relay {

inline int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace jex_relay

// What both directions of one relay share: when a record last passed, and
// the deadlines that end both legs (the idle limit, and the settle time once
// a leg failed), kept by the process's deadline watch rather than by a
// thread of the relay's own.
struct JexGateway::RelayWatch {
    JexGateway* gateway;
    int64_t limitMs = 0;  // the idle limit; 0: none
    std::atomic<int64_t> lastRecordMs{jex_relay::NowMs()};
    std::mutex mutex;  // guards the fields below
    int64_t endByMs = 0;
    bool over = false;  // both directions have ended: nothing is armed again
    uint64_t idleTicket = 0;
    uint64_t settleTicket = 0;
    uint64_t stuckTicket = 0;  // armed while a direction is inside a record
    // When each direction (by the side it reads) entered the record it is
    // passing on; 0 between records.
    std::atomic<int64_t> inRecordMs[2] = {0, 0};

    // Past the idle limit without a record either way, the legs end;
    // otherwise the watch looks again when the limit would next pass.
    static void RingIdle(void* self);
    // The settle time is over: the legs end.
    static void RingSettle(void* self);
    // Arms the idle limit, when there is one; false when it cannot be kept.
    bool ArmIdle(int64_t afterMs);
    // A direction begins and ends passing a record on. A direction inside
    // one for kStuckRecordMs has the legs looked at (RingStuck).
    void EnterRecord(int fromSide);
    void LeaveRecord(int fromSide) { inRecordMs[fromSide & 1] = 0; }
    // A direction has been inside its record too long: when the peer it
    // reads from has been reset, the record can never be finished and the
    // far side, which holds part of it, can take no report: both legs end
    // now. When a peer has only sent its end, or the peer written to has
    // gone, the settle time starts. Otherwise the watch looks again later.
    static void RingStuck(void* self);
    // RingStuck's look, under the mutex: milliseconds until the next look,
    // 0 when no direction is inside a record.
    int64_t LookAtStuckLocked(bool& endNow, bool& settleNow);
    // Disarms what is armed; once it returns no deadline of the relay runs.
    void Disarm();
};

struct JexGateway::TransferBlock {
    JexGateway* gateway = nullptr;
    int fromSide = 0;
    int toSide = 1;
    JexNetMsg record{};
    // The direction's result; code 0 when it ended cleanly.
    std::unique_ptr<JexProtocol> result{};
    RelayWatch* watch = nullptr;
    // The pieces of a DATA record pass through this buffer.
    JexBuffer piece{};
    // Once a DATA record passed from socket to socket, both stay set up for
    // the next until the direction ends (on its own thread).
    JexTransport::PassReadiness ready{};
    // Left by the relay's start on one thread (Relaying::OnOneThread) for the
    // direction's own code, which takes it on first. The bytes of a record
    // taken whole whose write could not finish at once: they go out before
    // anything else on the to side (SendTail), tailSize the record's
    // size as it is counted, with tailSent the write's result. Pending
    // without bytes: the write of held records that took this direction's
    // failed, tailSent its result (SendHeld).
    JexBuffer tail{};
    bool tailData = false;  // a DATA record's, written as PassData writes
    int tailSize = 0;
    bool tailPending = false;
    int tailSent = 0;
    // A record read whole there that its code passes on as it passes any
    // (a failure report, one it could not read, one sent otherwise than
    // as it came), with the result of its read.
    bool received = false;
    int receivedRc = 0;
    // The direction has passed on its FINISH there: it is over.
    bool over = false;
};

// The steps of a relay's directions, over the gateway's own members: each
// direction's loop (TransferRecords), and the start on one thread that
// serves both while every record passes on at once (OnOneThread).
struct JexGateway::Relaying {
    // A direction's thread: its loop, then what it kept let go.
    static int Transfer(JexThread* thread, void* block);
    static int TransferRecords(TransferBlock& block);
    static void StartResult(TransferBlock& block);
    // What a direction does once it has read a record with the result rc
    // (false: it is over, its failure or the far side's report passed
    // on), and once it has sent one with the result `sent` (false: it is
    // over, FINISH passed on or the failed send dealt with).
    static bool AfterReceive(TransferBlock& block, int rc);
    static bool AfterSend(TransferBlock& block, int sent);
    // Takes on what OnOneThread left the direction; false when that ended it.
    static bool TakeOver(TransferBlock& block);
    // Runs the directions not over yet: each on a thread of its own, or
    // the one left on this thread.
    static void RunDirections(TransferBlock& a, TransferBlock& b);
    // The relay's start on one thread: while both legs' peers send records
    // that arrive whole, small and plain, and each goes out whole without a
    // wait, both directions are served here, one poll of both legs between
    // records: no second thread is woken for a short call. At the first
    // step that would wait or is not plain, the directions go on from
    // there as their own code runs them (RunDirections).
    static void OnOneThread(TransferBlock& a, TransferBlock& b);
    // Whether OnOneThread may serve the directions: no trace on, nothing
    // held for the onward side, links that write without a wait.
    static bool OneThreadMay(JexGateway& g);
    // Writes the records held for side 0 (the handshake's last answer) by
    // `by`, in one write with the plain records and small DATA whole in side
    // 1's reader that OnOneThread would pass on at once, up to the first
    // LEARN or FINISH: the
    // caller wakes once for all of them. b reads side 1. True when
    // OnOneThread may go on; else b's own code takes over what was left.
    static bool SendHeld(TransferBlock& b, Deadline by);
    // Appends the frame of a record that HoldsWireForm to side 0's held
    // records, as it came; false without memory for it.
    static bool HoldAsItCame(JexGateway& g, const JexNetMsg& record);
    // The record held whole in the from side's reader passed on: 0 when
    // none is held, 1 passed on, 2 when the direction's own code takes over.
    static int PassHeldRecord(TransferBlock& block);
    static int PassWholeData(TransferBlock& block, int length);
    // Takes the DATA record of `length` bytes whole in the from side's
    // reader, whose head RecvHead read: its frame head with the 'd' in
    // `head` (the bytes used returned), `taken` bytes of body at `body`.
    static int TakeWholeData(TransferBlock& block, int length, char* head, const char*& body,
                             int& taken);
    // Appends that record to side 0's held records, as it came; false
    // (nothing taken) without memory for it.
    static bool HoldWholeData(TransferBlock& b, int length);
    // Writes the frame in the parts without a wait, a record of `size`
    // bytes as counted: true when it went out whole, else what did not is
    // kept as the block's tail.
    static bool WriteWhole(TransferBlock& block, const iovec* parts, int count, bool data,
                           int size);
    // AfterSend of a record passed on whole: 1.
    static int Passed(TransferBlock& block);
    static void KeepTail(TransferBlock& block, const iovec* parts, int count, size_t done,
                         bool data, int size);
    // Writes the block's tail under its to side's send lock: 0, or the
    // failure send_record would return.
    static int SendTail(TransferBlock& block);
    // Writes frames as they stand, as SendFrame writes a frame of `size`
    // bytes (bounded and counted as it).
    static int SendFramed(JexGateway& g, int side, const JexBuffer& bytes, int64_t size);
};
