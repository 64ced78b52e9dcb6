// Session data transfer: PutMsg and GetMsg, with synchronous messages and their acknowledgements.
#include <iostream>
#include <memory>

#include "jexlink/session/JexSession.h"
#include "jexlink/session/JexSessionItems.h"
#include "jexlink/transport/lzw/JexCompressionBase.h"

using jex_session::FirstByte;
using jex_session::Present;
using jex_session::SetByte;
using jex_session::trace_flags;

int JexSession::PutMsg(const JexBuffer& data, int flags) {
    Begin("JexSession::PutMsg");
    if (state_ != RUN && state_ != DATAWAIT) return WrongState();
    ExcSet(OK);
    const bool synchronous = (flags & kSynchronous) != 0;
    // One message serves every PutMsg: it only ever holds the sequence and
    // CRC items (send_msg sets or frees the CRC and sends the data apart), so
    // their storage is used again.
    JexNetMsg& msg = dataOut_ ? *dataOut_ : dataOut_.emplace();
    msg.Type(synchronous ? kDataSyn : kData);
    if (synchronous) {
        ++syncCounter_;
        SetByte(msg[kItemSequence], syncCounter_);
    } else {
        msg[kItemSequence].Free();
    }
    // Without compression the caller's data goes to the gateway as it stands.
    JexBuffer packed;
    if (!plainCompressor_ && compressor_->Compress(data, packed) != 0)
        return Fail(FAILURE, JexExcArgs(operation_), compressor_.get());
    stats_.Increment(JexNetStats::kBytesSent, static_cast<uint32_t>(data.Length()));
    stats_.Increment(JexNetStats::kMessagesSent, 1);
    const bool more = !synchronous && (flags & kMoreFollows) != 0;
    // One deadline for the write and the wait for its acknowledgement,
    // however many messages the peer sends first.
    const JexGateway::Deadline deadline = DeadlineAfter(gateway_->ReadTimeout());
    int rc = send_msg(msg, plainCompressor_ ? data : packed, more);
    msg[kItemData].Free();  // a traced message carried a copy of the data
    if (rc != 0) return rc;
    if (!synchronous) return OK;

    set_state(SYNWAIT);
    int otherAcks = 0;
    for (;;) {
        auto reply = std::make_unique<JexNetMsg>();
        rc = RecvBy(*reply, deadline);
        if (rc == TIMEOUT)
            ExcSetText(
                "JexSession::TIMEOUT, No acknowledgement came by the wait's deadline; "
                "the peer sent %1$d other acknowledgements and %2$d data messages meanwhile",
                JexExcArgs(operation_, otherAcks, static_cast<int>(queue_.size())));
        if (rc != 0) return rc;
        switch (reply->Type()) {
            case kData:
            case kDataSyn:
                if (trace_flags & kTraceData) TraceLine(std::cerr, *reply, "Queuing");
                if (!QueueAppend(std::move(reply))) return QueueOverflow();
                continue;
            case kDataAck:
                if (FirstByte((*reply)[kItemSequence]) == (syncCounter_ & 0xFF) &&
                    (*reply)[kItemSequence].Length() >= 1) {
                    set_state(RUN);
                    return OK;
                }
                ++otherAcks;  // read and dropped
                continue;
            case kShutdown: set_state(SN); return ExcSet(SHUT, JexExcArgs(operation_));
            default: return FailProtocol();
        }
    }
}

int JexSession::QueueOverflow() {
    // The peer outruns a send that waits for its acknowledgement: the
    // connection is given up at once, not closed in an orderly way while
    // the peer goes on sending.
    gateway_->Abandon();
    set_state(ERROR);
    ExcSet(PROTOCOL, JexExcArgs(operation_));
    ExcSetText(
        "JexSession::PROTOCOL, The peer sent more data than a synchronous send holds "
        "while it awaits its acknowledgement (%1$d messages, at most %2$d bytes)",
        JexExcArgs(operation_, static_cast<int>(queue_.size()), static_cast<int>(kMaxQueuedBytes)));
    QueueDrain();
    return RaiseRecorded();
}

int JexSession::GetMsg(JexBuffer& data, int) {
    Begin("JexSession::GetMsg");
    if (state_ != RUN) return WrongState();
    ExcSet(OK);
    data.SetLength(0);
    JexNetMsg& in = dataIn_ ? *dataIn_ : dataIn_.emplace();
    // One deadline for the call, however many acknowledgements the peer
    // sends first (each is read and dropped).
    const JexGateway::Deadline deadline = DeadlineAfter(gateway_->ReadTimeout());
    int acks = 0;
    for (;;) {
        // A message read now is read into the one kept for it, which holds
        // nothing once this round is over.
        struct Emptied {
            JexNetMsg& msg;
            ~Emptied() { msg.Clear(); }
        } emptied{in};
        std::unique_ptr<JexNetMsg> queued;
        JexNetMsg* msg = &in;
        if (queue_.empty()) {
            set_state(DATAWAIT);
            const int rc = RecvBy(in, deadline);
            if (rc == TIMEOUT)
                ExcSetText(
                    "JexSession::TIMEOUT, No data message came by the wait's deadline; "
                    "the peer sent %1$d acknowledgements meanwhile",
                    JexExcArgs(operation_, acks));
            if (rc != 0) return rc;
        } else {
            queued = QueueRemove();
            msg = queued.get();
            if (trace_flags & kTraceData) TraceLine(std::cerr, *msg, "Dequeued");
        }
        switch (msg->Type()) {
            case kData: break;
            case kDataSyn: send_dataack(*msg); break;
            case kDataAck: ++acks; continue;
            case kShutdown: set_state(SN); return ExcSet(SHUT, JexExcArgs(operation_));
            default: return FailProtocol();
        }
        // Without compression the data item's storage becomes the caller's
        // data: no copy. An expander writes from the item straight into data.
        JexBuffer& packed = (*msg)[kItemData];
        const int rc = plainExpander_ ? (data.Swap(packed), 0) : expander_->Expand(packed, data);
        if (rc != 0 || data.Length() > kMaxDataLength) {
            data.SetLength(0);
            // The expander's error (corrupt data, no memory) says why.
            return Fail(DECOMPFAIL, JexExcArgs(operation_), rc != 0 ? expander_.get() : nullptr);
        }
        set_state(RUN);
        stats_.Increment(JexNetStats::kBytesReceived, static_cast<uint32_t>(data.Length()));
        stats_.Increment(JexNetStats::kMessagesReceived, 1);
        return OK;
    }
}
