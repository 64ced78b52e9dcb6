// JexModemAPI's receiver and heartbeat writer threads.
#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <utility>

#include "jexlink/core/JexNetMsg.h"
#include "jexlink/core/JexTrace.h"
#include "jexlink/modem/JexModemAPI.h"
#include "jexlink/modem/JexModemAPIItems.h"

using jex_modem_api::Field;
using jex_modem_api::kFile;
using jex_modem_api::kText;
using jex_modem_api::Line;

// The thread entry receives the object as a void pointer and runs the receiver loop on it; the
// loop's result is dropped, and the entry returns 0.
int JexModemAPI::commbox_listener_task_jacket(JexThread* /*thread*/, void* self) {
    JexTrace trace(kFile, "commbox_listener_task_jacket()", __LINE__);
    static_cast<JexModemAPI*>(self)->commbox_listener_task();
    return 0;
}

int JexModemAPI::heartbeat_writer_task_jacket(JexThread* /*thread*/, void* self) {
    JexTrace trace(kFile, "heartbeat_writer_task_jacket()", __LINE__);
    auto* api = static_cast<JexModemAPI*>(self);
    // Gender 1, the client, runs the echo writer; every other gender runs the heartbeat writer.
    if (api->gender == 1)
        api->EchoWriterTask();
    else
        api->heartbeat_writer_task();
    return 0;
}

// Posting both semaphores wakes whichever thread is waiting, so that it sees the flags set before
// the call.
void JexModemAPI::WakeBoth() {
    read_semaphore.Post();
    beat_semaphore.Post();
}

// The cause and link_broken are set before the wake, so a woken thread already sees them.
void JexModemAPI::BreakLink(std::atomic<int>& cause) {
    cause = 1;
    link_broken = 1;
    WakeBoth();
}

void JexModemAPI::EchoHeartbeat(JexTp2Frame& frame, bool noEcho) {
    // Outside the client, a received heartbeat is only traced, and it is neither counted nor
    // echoed.
    if (gender != 1) {
        jex_modem_api::Dump(kTraceHeartbeat, "\xABh\xBB Heartbeat echoed from Client\n", frame);
        return;
    }
    ++heartbeat_count;
    if (noEcho) return;
    {
        JexMutexLock lock(echoLock_);
        // At most one echo is owed at a time. Heartbeats that arrive while an echo is still owed
        // are counted but not echoed, and if encoding fails nothing is owed and the writer is not
        // woken.
        if (echoOwed_) return;
        frame.SetAttr(JexTp2Frame::DST_REF, dst_ref);
        frame.SetAttr(JexTp2Frame::TPDU_NR, jex_modem_api::NextEcho());
        owedEcho_ = frame.Encode();
        if (frame.Code() != 0) return;
        echoOwed_ = true;
    }
    beat_semaphore.Post();
}

int JexModemAPI::EchoWriterTask() {
    JexTrace trace(kFile, "EchoWriterTask()", __LINE__);
    JexBuffer wire;
    // Each wait lasts at most PollMs, so a missed post only delays the next check of the flags.
    // The owed bytes are taken by a swap under the lock, and the send happens outside it, so the
    // receiver never waits on a send.
    while (!stop_threads && !link_broken) {
        beat_semaphore.Lock();
        beat_semaphore.TimedWait(PollMs() / 1000.0);
        beat_semaphore.Unlock();
        {
            JexMutexLock lock(echoLock_);
            if (!echoOwed_ || stop_threads || link_broken) continue;
            wire.Swap(owedEcho_);
            echoOwed_ = false;
        }
        // A missing daemon box counts as a send error, and any failed send ends the link through
        // ipc_write_error.
        const int sent = daemon_combox ? daemon_combox->PutMsg(wire, 0) : JexIpc::SHUT;
        if (sent != 0) {
            Line(kText, "EchoWriterTask: daemon_combox->PutMsg() error %d\n", sent);
            BreakLink(ipc_write_error);
            break;
        }
        // The sent bytes are decoded again only for the trace.
        if (TraceFlags() & kTraceHeartbeat) {
            std::fprintf(stderr, "\xABh\xBB Heartbeat echoed to server, count=%d\n",
                         heartbeat_count.load());
            JexTp2Frame echo;
            echo = wire;
            echo.Dump(stderr, 0);
        }
    }
    Line(kText, "EchoWriterTask: EXIT !!\n");
    return 0;
}

void JexModemAPI::AnswerDisconnect(JexTp2Frame& frame) {
    // The far side hangs up: answer with a DC and end.
    dr_reason = Field(frame, JexTp2Frame::REASON);
    dr_ext_reason = Field(frame, JexTp2Frame::EXT_REASON);
    dr_received = 1;
    frame.SetFrameCode(JexTp2Frame::kDC);
    frame.SetAttr(JexTp2Frame::SRC_REF, src_ref);
    frame.SetAttr(JexTp2Frame::DST_REF, dst_ref);
    const bool sent = SendFrame(frame);
    Line(kText, "commbox_listener_task: read a DR, send a DC back !!\n");
    if (!sent) {
        Line(kText, "commbox_listener_task: send DC Ipc error %d\n",
             daemon_combox ? daemon_combox->Code() : -1);
        ipc_write_error = 1;
    }
    link_broken = 1;
    WakeBoth();
}

// The receiver calls this when the queue is full. Only a stop request, a read error, a DC or DR,
// or silence lasting silenceLimitMs ends it.
void JexModemAPI::Overrun(long long silenceLimitMs, int pollMs) {
    Line(kText, "commbox_listener_task: receive queue full, the link ends\n");
    queueOverrun_ = 1;
    link_broken = 1;
    WakeBoth();
    // The box is still read, so that the daemon never waits on it, but
    // every frame is dropped until the far side's DC or DR. The DR that
    // tells the far side is tried between reads: the daemon, relaying a
    // flood into this box, may have no room in its own until this box is
    // read. Told once: a disconnect of this end under way sent its own.
    bool drOwed = !disconnecting;
    // The DR is tried until this deadline, one send-wait bound from now, and after that it is
    // given up.
    const auto drBy =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(JexIpc::SendWaitMs());
    JexTp2Frame frame;
    JexBuffer wire;
    long long idleMs = 0;
    while (!stop_threads) {
        // TellOverrun returns false only when the daemon's box is full, so a sent DR and any other
        // error both end the tries. While the DR is still owed, reads wait at most kRetryMs, so
        // the next try comes sooner.
        if (drOwed && (TellOverrun() || std::chrono::steady_clock::now() >= drBy)) drOwed = false;
        const int waitMs = drOwed ? std::min(pollMs, kRetryMs) : pollMs;
        const int result = api_combox->GetMsgWithin(wire, waitMs);
        if (result == JexIpc::TIMEOUT) {
            idleMs += waitMs;
            if (idleMs >= silenceLimitMs) return;
            continue;
        }
        if (result != 0) return;
        idleMs = 0;
        // A frame whose header fails to decode gets code 0: it resets the silence count but does
        // not end the drain.
        const int code = frame.DecodeHeader(wire) > 0 ? frame.FrameCode() : 0;
        if (code == JexTp2Frame::kDC || code == JexTp2Frame::kDR) return;
    }
}

// The DR is put without a wait, so it returns at once when the daemon's box is full.
bool JexModemAPI::TellOverrun() {
    JexTp2Frame dr;
    dr.SetFrameCode(JexTp2Frame::kDR);
    dr.SetAttr(JexTp2Frame::SRC_REF, src_ref);
    dr.SetAttr(JexTp2Frame::DST_REF, dst_ref);
    dr.SetAttr(JexTp2Frame::REASON, 133);
    // A protocol error, reported by the client (1) or the server (8).
    dr.SetAttr(JexTp2Frame::EXT_REASON, gender == 1 ? 0x21 : 0x28);
    const JexBuffer wire = dr.Encode();
    const int sent = daemon_combox ? daemon_combox->PutMsgWithin(wire, 0) : JexIpc::SHUT;
    if (sent == JexIpc::FULL) return false;
    if (sent == 0)
        jex_modem_api::Dump(kTraceSent, "\xABs\xBB send DR to remote:\n", dr);
    else
        Line(kText, "commbox_listener_task: send DR Ipc error %d\n", sent);
    return true;
}

int JexModemAPI::commbox_listener_task() {
    JexTrace trace(kFile, "commbox_listener_task()", __LINE__);
    // The silence count grows in steps of pollMs, so the link breaks at the first multiple at or
    // above the limit: with 300 ms heartbeats and a 250 ms poll, four timeouts make 1000 ms ≥ 900.
    const long long silenceLimitMs = 3LL * heartbeatMs;
    const int pollMs = PollMs();
    long long idleMs = 0;
    JexTp2Frame frame;
    JexBuffer wire;
    JexNetMsg message;
    const bool noEcho = (TestFlags() & kTestNoEcho) != 0;
    if (noEcho) std::fputs("!!! Warning: API Test Mode:  Heartbeat Echo Disabled\n", stderr);

    while (!stop_threads) {
        Line(kText, "commbox_listener_task: api_combox->GetMsg(%d)\n", 3 * heartbeat_interval);
        const int result = api_combox->GetMsgWithin(wire, pollMs);
        if (result == JexIpc::TIMEOUT) {
            idleMs += pollMs;
            if (idleMs >= silenceLimitMs) {
                Line(kText, "commbox_listener_task: TIMEOUT (heartbeat stops)\n");
                BreakLink(heartbeat_stopped);
                break;
            }
            continue;
        }
        if (result != 0) {
            Line(kText, "commbox_listener_task: api_combox->GetMsg() error %d\n", result);
            BreakLink(ipc_read_error);
            break;
        }
        // Every message read, good or bad, resets the silence count.
        idleMs = 0;
        // A data message's bytes go to the queue as they came: only its
        // header is decoded here. Any other frame, and every frame while
        // received frames are traced, is decoded whole.
        const int at = frame.DecodeHeader(wire);
        const bool rawData =
            frame.FrameCode() == JexTp2Frame::kDT && jex_modem_api::RawData(wire, at);
        if (!rawData || (TraceFlags() & kTraceReceived)) frame = wire;
        if (frame.Code() != 0) {
            ++bad_frame_count;
            Line(kText, "commbox_listener_task: read a bad frame, count=%d\n",
                 bad_frame_count.load());
            continue;
        }
        // Only frames that decode are counted, and this count drives both the trace and the yield
        // below.
        const int count = ++frame_count;
        Line(kText, "commbox_listener_task: read a data frame, count=%d\n", count);
        jex_modem_api::Dump(kTraceReceived, "\xABr\xBB read a data frame:\n", frame);

        // A non-raw DT is checked as a NetMsg, and a heartbeat is consumed here and never queued.
        // A raw DT goes to the queue without its message being decoded.
        if (frame.FrameCode() == JexTp2Frame::kDT && !rawData) {
            message.Decode(frame.UserData());
            if (message.Corrupt()) {
                ++bad_frame_count;
                Line(kText, "commbox_listener_task: bad NetMsg field, count=%d\n",
                     bad_frame_count.load());
                continue;
            }
            if (message.Type() == 'H') {
                EchoHeartbeat(frame, noEcho);
                continue;
            }
        } else if (frame.FrameCode() == JexTp2Frame::kDR && !disconnecting) {
            AnswerDisconnect(frame);
            break;
        }

        // The bytes move to the queue; the next read refills the buffer.
        const Queued put = QueueFrame(wire);
        // A full queue hands the rest of the receiver's life to Overrun, and a failed allocation
        // breaks the link through memory_error.
        if (put == Queued::kFull) {
            Overrun(silenceLimitMs, pollMs);
            break;
        }
        if (put == Queued::kNoMemory) {
            Line(kText, "commbox_listener_task: memory alloc() error\n");
            BreakLink(memory_error);
            break;
        }
        // Each queued frame posts the read semaphore once. receiver_yield is at least 1, so the
        // modulo is defined; with 3, the receiver yields after every third counted frame.
        read_semaphore.Post();
        if (count % receiver_yield == 0) JexSleep();
    }
    Line(kText, "commbox_listener_task: EXIT !!\n");
    return 0;
}

int JexModemAPI::heartbeat_writer_task() {
    JexTrace trace(kFile, "heartbeat_writer_task()", __LINE__);
    // In this test mode no heartbeats are sent, and the writer ends at once.
    if (TestFlags() & kTestNoGeneration) {
        std::fputs("!!! Warning: API Test Mode:  Heartbeat Generation Disabled\n", stderr);
        heartbeatEnded = 1;
        return 0;
    }
    JexTp2Frame frame;
    frame.SetFrameCode(JexTp2Frame::kDT);
    frame.SetAttr(JexTp2Frame::DST_REF, dst_ref);
    JexNetMsg message('H');
    while (!stop_threads) {
        Line(kText, "heartbeat_writer_task: beat_semaphore.TimedWait(%d)\n", heartbeat_interval);
        int result = 0;
        // A wait that returns 0 is repeated unless a flag is up. Only a result of 1 leads to a
        // beat; any other result, or 0 with link_broken set, ends the writer.
        do {
            beat_semaphore.Lock();
            result = beat_semaphore.TimedWait(heartbeatMs / 1000.0);
            beat_semaphore.Unlock();
        } while (result == 0 && !link_broken && !stop_threads);
        if (result != 1 || stop_threads) {
            Line(kText, "heartbeat_writer_task: exit signal received\n");
            break;
        }
        // The message carries the count from before this beat, and the frame number comes from a
        // process-wide counter.
        message['h'].SetLong(heartbeat_count);
        if (message.Encode(frame.UserData()) != JexNetMsg::kEncoded) break;
        frame.SetAttr(JexTp2Frame::TPDU_NR, jex_modem_api::NextBeat());
        const JexBuffer wire = frame.Encode();
        const int count = ++heartbeat_count;
        const int sent = daemon_combox->PutMsg(wire, 0);
        // A failed send sets ipc_write_error and posts the read semaphore, but this code leaves
        // link_broken as it was.
        if (sent != 0) {
            ipc_write_error = 1;
            read_semaphore.Post();
            Line(kText, "heartbeat_writer_task: send Heartbeat Ipc error - %d\n", sent);
            break;
        }
        Line(kText, "heartbeat_writer_task: Heartbeat sent to Client, count=%d\n", count);
        jex_modem_api::Dump(kTraceHeartbeat, "\xABh\xBB Heartbeat sent to Client:\n", frame);
        JexSleep();
    }
    Line(kText, "heartbeat_writer_task: EXIT !!\n");
    // heartbeatEnded is set on every way out of this writer, including the early return above.
    heartbeatEnded = 1;
    return 0;
}
