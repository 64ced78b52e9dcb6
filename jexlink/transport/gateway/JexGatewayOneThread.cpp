// A relay's start on one thread: both directions served by the relay's own thread while each
// record passes on at once.
#include <algorithm>
#include <cstring>

#include "jexlink/transport/gateway/JexGateway.h"
#include "jexlink/transport/gateway/JexGatewayItems.h"
#include "jexlink/transport/gateway/JexGatewayRelay.h"

namespace {

// The largest DATA record passed on here; a larger one goes on as it
// arrives, as the direction's own code passes it.
constexpr int kOneThreadData = 4096;

// What Relaying::PassHeldRecord did.
enum : int { kNothingHeld = 0, kPassedOn = 1, kStop = 2 };

}  // namespace

void JexGateway::Relaying::OnOneThread(TransferBlock& a, TransferBlock& b) {
    JexGateway& g = *a.gateway;
    JexTransport* legs[2] = {g.transports_[0].get(), g.transports_[1].get()};
    if (!OneThreadMay(g) || g.held_[0].records > 0) return;
    g.SetLabel("JexGateway::transfer()");
    TransferBlock* blocks[2] = {&a, &b};
    for (;;) {
        for (TransferBlock* block : blocks) {
            int step = kPassedOn;
            while ((step = PassHeldRecord(*block)) == kPassedOn)
                if (block->over) return;
            if (step == kStop) return;
        }
        // Both readers are empty. The wait has no bound of its own, as a
        // direction's read has none: the relay's deadlines end the legs,
        // which ends it.
        const int ready = JexTransport::WaitReadable(*legs[0], *legs[1], -1);
        if (ready <= 0) return;
        for (int side = 0; side < 2; ++side)
            if ((ready & (1 << side)) && !g.readers_[side].FillReady(*legs[side])) return;
    }
}

bool JexGateway::Relaying::OneThreadMay(JexGateway& g) {
    JexTransport* legs[2] = {g.transports_[0].get(), g.transports_[1].get()};
    // Traced records, records held for the onward side and links that
    // cannot write without a wait go as the directions' own code passes them.
    return !(TraceFlags() & (kTraceData | kTraceHandshake)) && legs[0] && legs[1] &&
           legs[0]->WaitsOnItsOwn() && legs[1]->WaitsOnItsOwn() && g.held_[1].records == 0;
}

bool JexGateway::Relaying::SendHeld(TransferBlock& b, Deadline by) {
    JexGateway& g = *b.gateway;
    JexFrameReader& reader = g.readers_[1];
    int taken = 0;
    int64_t data[2] = {0, 0};  // the DATA records taken and their bytes
    bool last = false;         // the last record taken is in b.record: a LEARN or a FINISH
    const bool gather = OneThreadMay(g);
    // What OnOneThread would pass on at once: whole records, plain, small
    // DATA. What it would hand to b's own code is handed there after the
    // write, as it would be.
    while (gather && !last && reader.Buffered() > 0 && g.held_[0].frames.Length() < kMaxHeldBytes) {
        int length = 0;
        char first = 0;
        if (!reader.PeekFrame(length, first) || length == 0 ||
            (first == JexNetMsg::kRawMark && length > kOneThreadData))
            break;
        if (first == JexNetMsg::kRawMark) {
            if (!HoldWholeData(b, length)) break;
            ++taken;
            ++data[0];
            data[1] += length;
            continue;
        }
        int rc = g.RecvHead(1, length, first);
        if (rc == OK) rc = g.RecvRest(1, b.record, length, first);
        const int type = b.record.Type();
        if (rc != OK || type == kNetFail || type == kData || !b.record.HoldsWireForm() ||
            !HoldAsItCame(g, b.record)) {
            b.received = true;
            b.receivedRc = rc;
            break;
        }
        ++taken;
        last = type == kLearn || type == kFinish;
        if (!last) b.record.Clear();
    }
    const int sent = g.FlushHeld(0, by);
    if (taken == 0) return !b.received;
    if (sent != OK) {
        // As when a record passed on could not be written: b's own code
        // meets the failure, and drops what it read after the records.
        b.received = false;
        b.tailPending = true;
        b.tailSent = sent;
        return false;
    }
    if (data[0] > 0) {
        JexMutexLock counting(g.relayLock_);
        g.stats_.Increment(JexNetStats::kBytesReceived, static_cast<uint32_t>(data[1]));
        g.stats_.Increment(JexNetStats::kMessagesReceived, static_cast<uint32_t>(data[0]));
    }
    b.watch->lastRecordMs = jex_relay::NowMs();
    if (last) (void)Passed(b);
    return !b.received && !b.over;
}

bool JexGateway::Relaying::HoldAsItCame(JexGateway& g, const JexNetMsg& record) {
    Held& held = g.held_[0];
    return record.WriteWireForm([&](const JexBuffer& body) {
        char head[8];
        const int used = JexFrameHead(head, body.Length());
        const int at = held.frames.Length();
        if (!held.frames.SetLengthForOverwrite(at + used + body.Length())) return false;
        std::memcpy(held.frames.Data() + at, head, static_cast<size_t>(used));
        std::memcpy(held.frames.Data() + at + used, body.Data(),
                    static_cast<size_t>(body.Length()));
        ++held.records;
        held.bytes += body.Length();
        return true;
    });
}

bool JexGateway::Relaying::HoldWholeData(TransferBlock& b, int length) {
    JexGateway& g = *b.gateway;
    Held& held = g.held_[0];
    char head[8];
    const int at = held.frames.Length();
    // Room first (the head and the body): a record taken from the reader is
    // never dropped.
    const int room = JexFrameHead(head, length) + length;
    if (!held.frames.SetLengthForOverwrite(at + room)) return false;
    char first = 0;
    (void)g.RecvHead(1, length, first);  // whole in the reader: no wait, no failure
    const char* body = nullptr;
    int taken = 0;
    const int used = TakeWholeData(b, length, head, body, taken);
    held.frames.SetLength(at + used + taken);
    std::memcpy(held.frames.Data() + at, head, static_cast<size_t>(used));
    std::memcpy(held.frames.Data() + at + used, body, static_cast<size_t>(taken));
    ++held.records;
    held.bytes += length;
    return true;
}

int JexGateway::Relaying::PassHeldRecord(TransferBlock& block) {
    JexGateway& g = *block.gateway;
    JexFrameReader& reader = g.readers_[block.fromSide];
    if (reader.Buffered() == 0) return kNothingHeld;
    int length = 0;
    char first = 0;
    // A record not whole yet, an empty one and a large DATA record go as
    // the direction passes them.
    if (!reader.PeekFrame(length, first) || length == 0 ||
        (first == JexNetMsg::kRawMark && length > kOneThreadData))
        return kStop;
    // The head, and the record, are read from what is buffered: no wait.
    int rc = g.RecvHead(block.fromSide, length, first);
    if (rc == OK && first == JexNetMsg::kRawMark) return PassWholeData(block, length);
    if (rc == OK) rc = g.RecvRest(block.fromSide, block.record, length, first);
    // A failure, a failure report and a record send_record would not write
    // as it came are handed to the direction as read.
    if (rc != OK || block.record.Type() == kNetFail || block.record.Type() == kData ||
        !block.record.HoldsWireForm()) {
        block.received = true;
        block.receivedRc = rc;
        return kStop;
    }
    const bool whole = block.record.WriteWireForm([&](const JexBuffer& body) {
        char head[8];
        const int used = JexFrameHead(head, body.Length());
        const iovec parts[2] = {{head, static_cast<size_t>(used)},
                                {body.Data(), static_cast<size_t>(body.Length())}};
        return WriteWhole(block, parts, 2, false, body.Length());
    });
    return whole ? Passed(block) : kStop;
}

int JexGateway::Relaying::TakeWholeData(TransferBlock& block, int length, char* head,
                                        const char*& body, int& taken) {
    JexGateway& g = *block.gateway;
    JexFrameReader& reader = g.readers_[block.fromSide];
    (void)reader.Read(*g.transports_[block.fromSide], head, 1);  // the 'd', buffered
    int used = JexFrameHead(head, length);
    head[used++] = static_cast<char>(JexNetMsg::kRawMark);
    taken = reader.Take(length - 1, body);
    return used;
}

int JexGateway::Relaying::PassWholeData(TransferBlock& block, int length) {
    char head[8];
    const char* body = nullptr;
    int taken = 0;
    const int used = TakeWholeData(block, length, head, body, taken);
    const iovec parts[2] = {{head, static_cast<size_t>(used)},
                            {const_cast<char*>(body), static_cast<size_t>(taken)}};
    return WriteWhole(block, parts, 2, true, length) ? Passed(block) : kStop;
}

bool JexGateway::Relaying::WriteWhole(TransferBlock& block, const iovec* parts, int count,
                                      bool data, int size) {
    JexGateway& g = *block.gateway;
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += parts[i].iov_len;
    const long put = g.transports_[block.toSide]->PutReady(parts, count);
    const size_t done = put > 0 ? static_cast<size_t>(put) : 0;
    if (done < total) {
        // What did not go out waits for the direction's own code, which
        // writes it before anything else on that side (a failure too: the
        // write meets it again and reports it as today).
        KeepTail(block, parts, count, done, data, size);
        return false;
    }
    {
        JexMutexLock counting(g.relayLock_);
        if (data) {
            g.stats_.Increment(JexNetStats::kBytesReceived, static_cast<uint32_t>(size));
            g.stats_.Increment(JexNetStats::kMessagesReceived, 1);
        }
        g.stats_.Increment(JexNetStats::kBytesSent, static_cast<uint32_t>(size));
        g.stats_.Increment(JexNetStats::kMessagesSent, 1);
    }
    return true;
}

int JexGateway::Relaying::Passed(TransferBlock& block) {
    // A FINISH passed on ends the direction as its own code ends it.
    if (!AfterSend(block, OK)) {
        block.over = true;
        StartResult(block);
    }
    return kPassedOn;
}

void JexGateway::Relaying::KeepTail(TransferBlock& block, const iovec* parts, int count,
                                    size_t done, bool data, int size) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += parts[i].iov_len;
    if (!block.tail.SetLengthForOverwrite(static_cast<int>(total - done))) {
        // Without room for the rest the record cannot be finished: the legs
        // end, as they do where a bound cannot be kept.
        block.gateway->EndLegs();
        return;
    }
    char* at = block.tail.Data();
    for (int i = 0; i < count; ++i) {
        const size_t skip = std::min(done, parts[i].iov_len);
        done -= skip;
        const size_t n = parts[i].iov_len - skip;
        std::memcpy(at, static_cast<const char*>(parts[i].iov_base) + skip, n);
        at += n;
    }
    block.tailData = data;
    block.tailSize = size;
    block.tailPending = true;
}

int JexGateway::Relaying::SendTail(TransferBlock& block) {
    JexGateway& g = *block.gateway;
    // A write that ended already (SendHeld's) left its result alone.
    if (block.tail.Length() == 0) return block.tailSent;
    // The direction is inside this record until the rest has gone out.
    block.watch->EnterRecord(block.fromSide);
    const int side = block.toSide;
    int rc = OK;
    if (!block.tailData) {
        rc = SendFramed(g, side, block.tail, block.tailSize);
    } else {
        JexTransport* out = g.transports_[side].get();
        JexMutexLock hold(g.sendLock_[side]);
        if (!out || out->PutData(block.tail.Data(), block.tail.Length(), 0) != 0) {
            rc = out ? g.TransportFailed(*out) : TRANSPORTERR;
        } else {
            JexMutexLock counting(g.relayLock_);
            const auto size = static_cast<uint32_t>(block.tailSize);
            g.stats_.Increment(JexNetStats::kBytesReceived, size);
            g.stats_.Increment(JexNetStats::kMessagesReceived, 1);
            g.stats_.Increment(JexNetStats::kBytesSent, size);
            g.stats_.Increment(JexNetStats::kMessagesSent, 1);
        }
    }
    block.tail.Free();
    return rc;
}
