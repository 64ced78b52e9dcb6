// JexModemAPI::Connect and JexModemAPI::Listen: originating and answering a modem connection.
#include <cstdlib>
#include <cstring>
#include <string>

#include "jexlink/core/JexFieldedString.h"
#include "jexlink/core/JexTrace.h"
#include "jexlink/modem/JexModemAPI.h"
#include "jexlink/modem/JexModemAPIItems.h"
#include "platform/winbase.h"

using jex_modem_api::Field;
using jex_modem_api::kFile;
using jex_modem_api::kText;
using jex_modem_api::Line;

namespace {

// Formats an address into a new string. Connect's request carries this text as its user data, and
// the trace lines print it.
JexString AddressText(const JexNetAddr& address) {
    JexString text;
    address.Format(text);
    return text;
}

// The user data as text (up to its first NUL).
JexString UserText(const JexTp2Frame& frame) {
    const JexBuffer& data = frame.UserData();
    return JexString::FromBytes(data.Data(), data.Length());
}

// The three addresses "dna|cna|sna" of a CR or CC into the addresses.
void TakeAddresses(const JexTp2Frame& frame, JexNetAddr& dna, JexNetAddr& cna, JexNetAddr& sna) {
    // The fields are read by position, 0 the dialed address, 1 the calling one and 2 the served
    // one. Each Parse replaces what the address held before, so a CR or CC overwrites the dialed
    // address Connect stored.
    JexFieldedString fields('|');
    fields.Parse(UserText(frame));
    dna.Parse(fields[0]);
    cna.Parse(fields[1]);
    sna.Parse(fields[2]);
}

}  // namespace

// Every confirmation Connect waits for, after the first as well, arrives in this end's own box,
// not the daemon's; `remaining` is the read's time-out in seconds.
int JexModemAPI::ReadConfirmation(JexBuffer& wire, int remaining) {
    return api_combox->GetMsg(wire, 1, remaining);
}

// Line after line is tried until one yields all three confirmations, or a step fails for good.
int JexModemAPI::Connect(const char* address, int speed) {
    JexTrace trace(kFile, "Connect()", __LINE__);
    // Gender becomes 1 when Connect succeeds and 2 when Listen does, so a second call on the same
    // object fails before touching any state.
    if (gender != 0) {
        Line(kText, "Connect(): Gender can not be changed!!\n");
        return Fail(DOUBLE_INIT, "Double init");
    }
    if (!address) {
        Line(kText, "Connect(): missing dialed network address\n");
        return Fail(MISSING_PARAMETER, "Dialed network address");
    }
    // The address is split on '/' and must be of type 'M'; nothing is stored until this check and
    // the box check below pass.
    JexNetAddr dialed(address, '/');
    if (dialed.GetType() != 'M') {
        Line(kText, "Connect(): invalid dialed network address\n");
        return Fail(BAD_NET_ADDR, "invalid DNA");
    }
    // Every confirmation is read from this box, so Connect fails at once when it is missing or in
    // error, chaining the box's error as the cause.
    if (!api_combox || api_combox->Code() != 0)
        return Fail(API_COMMBOX_ERROR, "new JexIpc()", api_combox.get());
    // Field 1 of the dialed address names the line type, field 2 the destination and field 4 the
    // application; `application` keeps that field for the connection.
    dna = dialed;
    JexString lineType;
    JexString destination;
    dialed.GetField(1, lineType);
    dialed.GetField(2, destination);
    dialed.GetField(4, application);
    requested_speed = speed;
    // Each line that cannot be used now is appended to this list. Reserve is given the list on
    // every attempt, so the next pass picks another line. The loop ends when a line completes or
    // Reserve finds none left (NO_LINE_AVAIL).
    JexFieldedString skipList(' ');
    JexTp2Frame frame;
    // One budget covers all lines. It shrinks only after a first confirmation arrives, so a line
    // skipped on a time-out or a box error does not use it up.
    int remaining = cr_response_wait;
    for (;;) {
        const Stage stage = AttemptLine(destination, lineType, skipList, frame, remaining);
        // The code recorded by the failing step, whether by Fail or by check_reason, is what
        // Connect returns.
        if (stage == Stage::kFailed) return Code();
        if (stage == Stage::kDone) break;
    }
    // Here `frame` holds the third confirmation, the server's CC.
    Complete(frame);
    return Succeed();
}

// A DR's reason pair is kept in dr_reason and dr_ext_reason. check_reason maps it and records the
// code. Four of the codes mean this daemon is busy or cannot serve, so the line is skipped; any
// other code fails Connect with the recorded code.
JexModemAPI::Stage JexModemAPI::LocalDaemonAnswer(JexTp2Frame& frame, JexFieldedString& skipList,
                                                  JexString& lineName) {
    if (frame.FrameCode() == JexTp2Frame::kDR) {
        dr_reason = Field(frame, JexTp2Frame::REASON);
        dr_ext_reason = Field(frame, JexTp2Frame::EXT_REASON);
        const int code = check_reason(dr_reason, dr_ext_reason);
        if (code == DAEMON_LINK_FULL || code == DISCONNECTED || code == OPTION_NOT_SUPPORTED ||
            code == OPERATION_NOT_ALLOWED) {
            std::fputs("  Daemon can't take us now, skipping...\n", stderr);
            line_db->GetAttr(JexModemLineDb::LINE_NAME, lineName);
            // Indexing at Count() appends the name as the list's next field.
            skipList[skipList.Count()] = lineName;
            return Stage::kSkipLine;
        }
        std::fputs("  Error with this daemon!\n", stderr);
        return Stage::kFailed;
    }
    if (frame.FrameCode() != JexTp2Frame::kCC) {
        std::fputs("  Protocol error in response!\n", stderr);
        Line(kText, "Connect(): protocol error, CC or DR is expected (1)\n");
        Fail(PROTOCOL_ERROR, "Only CC or DR is expected (1)");
        return Stage::kFailed;
    }
    JexBuffer tsap;
    frame.GetAttr(JexTp2Frame::CALLED_TSAP, tsap);
    // A CC only counts when it names the local daemon as its called TSAP.
    if (!(tsap == "Local Daemon")) {
        std::fputs("  Protocol absence in response!\n", stderr);
        Line(kText, "Connect(): protocol error, CC not from local daemon\n");
        Fail(PROTOCOL_ERROR, "CC not from local daemon");
        return Stage::kFailed;
    }
    std::fputs("  Local modem line responding, waiting for remote connection\n", stderr);
    return Stage::kDone;
}

// Each attempt starts with a fresh line database, whose Reserve skips every line named in
// skipList.
JexModemAPI::Stage JexModemAPI::AttemptLine(const JexString& destination, const JexString& lineType,
                                            JexFieldedString& skipList, JexTp2Frame& frame,
                                            int& remaining) {
    const std::string dialed = AddressText(dna).Text();
    line_db = std::make_unique<JexModemLineDb>();
    line_db->Reserve(destination.Text(), requested_speed, lineType.Text(), 1, skipList);
    if (line_db->Code() != 0) {
        Line(kText, "Connect(): No qualified modem line\n");
        Fail(NO_LINE_AVAIL, "No qualified modem line");
        return Stage::kFailed;
    }
    JexString lineName;
    JexString commbox;
    line_db->GetAttr(JexModemLineDb::LINE_NAME, lineName);
    // The previous line's daemon box is closed before the next one opens, so at most one is open
    // at a time.
    daemon_combox.reset();
    line_db->GetAttr(JexModemLineDb::COMMBOX, commbox);
    daemon_combox = std::make_unique<JexIpc>(commbox.Text());
    // Failures with this line's own box skip the line and record no code, so the loop goes on to
    // the next line.
    auto skip = [&] {
        Line(kText, "   ...skipping this line\n");
        skipList[skipList.Count()] = lineName;
        return Stage::kSkipLine;
    };
    if (daemon_combox->Code() != 0) {
        Line(kText, "Connect(): Open daemon commbox error, commbox is <%s> for line %s\n",
             commbox.Text(), lineName.Text());
        return skip();
    }
    std::fprintf(stderr, "Attached to line %s for connection to %s\n", lineName.Text(),
                 dialed.c_str());

    // The connection request.
    JexTp2Frame request;
    ConnectionRequest(request);
    const JexBuffer requestWire = request.Encode();
    const int sent = daemon_combox->PutMsg(requestWire, 0);
    if (sent != 0) {
        Line(kText, "Connect(): send CR error - %d\n", sent);
        return skip();
    }
    Line(kText, "Connect(): send a CR to Server\n");
    jex_modem_api::Dump(kTraceSent, "\xABs\xBB send a CR to Server\n", request);

    // First confirmation: the local daemon.
    JexBuffer wire;
    // The clock starts before the read, so the whole wait counts against `remaining`.
    long long start = JexModemAPI::Now();
    Line(kText, "Connect(): wait for 1st CC, time = %d\n", remaining);
    int result = ReadConfirmation(wire, remaining);
    // No answer from the local daemon skips the line. A read that fails otherwise ends Connect,
    // since the own box serves every line.
    if (result == JexIpc::TIMEOUT) {
        std::fputs("  Timeout waiting for response!\n", stderr);
        Line(kText, "Connect(): timeout, skip this daemon\n");
        skipList[skipList.Count()] = lineName;
        return Stage::kSkipLine;
    }
    if (result != 0) {
        std::fputs("  Read error in local response!\n", stderr);
        Line(kText, "Connect(): read 1st CC error - %d\n", result);
        Fail(IPC_READ_ERROR, "Read 1st CC error", api_combox.get());
        return Stage::kFailed;
    }
    // Decoding sets the frame's code on bad bytes; a corrupt first answer ends Connect instead of
    // skipping the line.
    frame = wire;
    jex_modem_api::Dump(kTraceReceived, "\xABr\xBB Connect(): read 1st CC frame\n", frame);
    if (frame.Code() != 0) {
        std::fputs("  Local response corrupt!\n", stderr);
        Line(kText, "Connect(): corrupted frame (1)\n");
        Fail(CORRUPT_DATA_FRAME, "Corrupted frame");
        return Stage::kFailed;
    }
    if (const Stage stage = LocalDaemonAnswer(frame, skipList, lineName); stage != Stage::kDone)
        return stage;
    // Now counts whole seconds. For example, with 90 left and a first CC after 5 s, 85 are left; a
    // first CC that took 90 s or more ends Connect with TIMEOUT instead of trying another line.
    remaining -= static_cast<int>(JexModemAPI::Now() - start);
    if (remaining <= 0) {
        std::fputs("  Timeout waiting for 2nd response!\n", stderr);
        Line(kText, "Connect(): Out of time for 2nd CC\n");
        Fail(TIMEOUT, "Out of time for 2nd CC");
        return Stage::kFailed;
    }

    // The remote daemon's CC comes second and the server's third. The third wait gets only what
    // the second left.
    if (const Stage stage = AwaitRemoteDaemon(wire, frame, remaining); stage != Stage::kDone)
        return stage;
    return AwaitConfirmation(kServerConfirmation, wire, frame, remaining);
}

// The references are this object's current ones, 0 until a connection completes.
void JexModemAPI::ConnectionRequest(JexTp2Frame& request) {
    request.SetFrameCode(JexTp2Frame::kCR);
    request.UserData() = JexBuffer(AddressText(dna));
    request.SetAttr(JexTp2Frame::SRC_REF, src_ref);
    request.SetAttr(JexTp2Frame::DST_REF, dst_ref);
    request.SetAttr(JexTp2Frame::CLASS, tp_class);
    request.SetAttr(JexTp2Frame::OPTIONS, tp_options);
    request.SetAttr(JexTp2Frame::CALLED_TSAP, JexBufferBase(""));
    // The calling TSAP is written as "l/<box name>/<process id>", the layout Listen splits on '/',
    // taking field 1 as the box and field 2 as the process id.
    const std::string calling =
        std::string("l/") + api_combox->Name().Text() + "/" + std::to_string(GetCurrentProcessId());
    request.SetAttr(JexTp2Frame::CALLING_TSAP, JexBufferBase(calling.c_str()));
    request.SetAttr(JexTp2Frame::PRIORITY, tp_priority);
    request.SetAttr(JexTp2Frame::TPDU_SIZE, tp_tpdu_size);
    request.SetAttr(JexTp2Frame::VERSION, tp_version);
    request.SetAttr(JexTp2Frame::ADD_OPTION, tp_add_option);
    // The requested speed's low 24 bits, most significant byte first, are repeated four times. For
    // 9600 (0x002580) that gives 00 25 80 four times over.
    unsigned char throughput[12];
    for (int i = 0; i < 4; ++i) {
        throughput[3 * i] = static_cast<unsigned char>((requested_speed >> 16) & 0xff);
        throughput[3 * i + 1] = static_cast<unsigned char>((requested_speed >> 8) & 0xff);
        throughput[3 * i + 2] = static_cast<unsigned char>(requested_speed & 0xff);
    }
    request.SetAttr(JexTp2Frame::EXTRA_PARAMETER, JexBufferBase(throughput, 12));
}

// What a confirmation after the local daemon's says on its way: the remote
// daemon's (the second) and the server's (the third) differ only in these.
struct JexModemAPI::Confirmation {
    // Only waitLine and readErrorLine are passed to Line as formats. The other lines go through
    // "%s" or fputs, so any '%' in them prints as it stands.
    const char* waitLine;  // with the time left
    const char* silentNote;
    const char* silentLine;
    const char* silentLabel;
    const char* readErrorNote;
    const char* readErrorLine;  // with the read's result
    const char* readErrorLabel;
    const char* dumpLine;
    const char* corruptNote;
    const char* corruptLabel;
    const char* refusedBy;  // the party a DR comes from
    const char* protocolNote;
    const char* protocolLine;
    const char* protocolLabel;
    const char* calledTsap;  // the CC's called TSAP; null: not checked
    const char* contentNote;
    const char* contentLine;
    const char* contentLabel;
    const char* respondingNote;
};

// The second confirmation must name "Remote Daemon" as its called TSAP.
const JexModemAPI::Confirmation JexModemAPI::kRemoteDaemonConfirmation = {
    "Connect(): wait for 2nd CC, time = %d\n",
    "  Read timeout waiting for 2nd response!\n",
    "Connect(): wait for 2nd CC timeout\n",
    "Read 2nd CC timeout",
    "  Read error for 2nd response!\n",
    "Connect(): wait for 2nd CC error - %d\n",
    "Read 2nd CC error",
    "\xABr\xBB Connect(): read 2nd CC frame\n",
    "  Corrupt 2nd response!\n",
    "Corrupted frame",
    "remote daemon",
    "  Protocol error in remote daemon response!\n",
    "Connect(): protocol error, only CC or DR is expected (2)\n",
    "Only CC or DR is expected (2)",
    "Remote Daemon",
    "  Content error in remote daemon response!\n",
    "Connect(): protocol error, CC not from remote daemon\n",
    "CC not from Remote Daemon",
    "  Remote side responding, waiting for remote server\n",
};

// The server's CC has no called TSAP to check, so the four content fields are null and never read.
const JexModemAPI::Confirmation JexModemAPI::kServerConfirmation = {
    "Connect(): wait for 3rd CC, time = %d\n",
    "  Timeout waiting for server response!\n",
    "Connect(): wait for 3rd CC timeout\n",
    "Wait for 3rd CC timeout",
    "  Read error on server response!\n",
    "Connect(): wait for 3rd CC error %d\n",
    "JexIpc()::GetMsg",
    "\xABr\xBB Connect(): read 3rd CC frame\n",
    "  Corrupt server response frame!\n",
    "3rd CC",
    "remote server",
    "  Protocol error on server response!\n",
    "Connect(): protocol error, only CC or DR is expected (3)\n",
    "Only CC or DR is expected (3)",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "  Remote server responding\n",
};

// Unlike the first confirmation, a time-out here fails Connect rather than skipping the line,
// since the call is already under way on it.
JexModemAPI::Stage JexModemAPI::AwaitConfirmation(const Confirmation& texts, JexBuffer& wire,
                                                  JexTp2Frame& frame, int remaining) {
    Line(kText, texts.waitLine, remaining);
    const int result = ReadConfirmation(wire, remaining);
    if (result == JexIpc::TIMEOUT) {
        std::fputs(texts.silentNote, stderr);
        Line(kText, "%s", texts.silentLine);
        Fail(TIMEOUT, texts.silentLabel);
        return Stage::kFailed;
    }
    if (result != 0) {
        std::fputs(texts.readErrorNote, stderr);
        Line(kText, texts.readErrorLine, result);
        Fail(IPC_READ_ERROR, texts.readErrorLabel, api_combox.get());
        return Stage::kFailed;
    }
    frame = wire;
    jex_modem_api::Dump(kTraceReceived, texts.dumpLine, frame);
    if (frame.Code() != 0) {
        std::fputs(texts.corruptNote, stderr);
        Fail(CORRUPT_DATA_FRAME, texts.corruptLabel);
        return Stage::kFailed;
    }
    // A DR's reason pair is kept, and check_reason records the code that Connect then returns.
    // FormattedText(1) prints that recorded failure.
    if (frame.FrameCode() == JexTp2Frame::kDR) {
        dr_reason = Field(frame, JexTp2Frame::REASON);
        dr_ext_reason = Field(frame, JexTp2Frame::EXT_REASON);
        check_reason(dr_reason, dr_ext_reason);
        std::fprintf(stderr, "  Failed accessing %s with {%d,0x%x}\n    [%s]\n", texts.refusedBy,
                     dr_reason.load(), static_cast<unsigned>(dr_ext_reason.load()),
                     FormattedText(1).Text());
        return Stage::kFailed;
    }
    if (frame.FrameCode() != JexTp2Frame::kCC) {
        std::fputs(texts.protocolNote, stderr);
        Line(kText, "%s", texts.protocolLine);
        Fail(PROTOCOL_ERROR, texts.protocolLabel);
        return Stage::kFailed;
    }
    if (texts.calledTsap) {
        JexBuffer tsap;
        frame.GetAttr(JexTp2Frame::CALLED_TSAP, tsap);
        if (!(tsap == texts.calledTsap)) {
            std::fputs(texts.contentNote, stderr);
            Line(kText, "%s", texts.contentLine);
            Fail(PROTOCOL_ERROR, texts.contentLabel);
            return Stage::kFailed;
        }
    }
    std::fputs(texts.respondingNote, stderr);
    return Stage::kDone;
}

// Times the second wait and takes it from `remaining`. For example, with 85 left and a CC after 80
// s, the server gets 5 s; a CC after 85 s or more ends Connect with TIMEOUT.
JexModemAPI::Stage JexModemAPI::AwaitRemoteDaemon(JexBuffer& wire, JexTp2Frame& frame,
                                                  int& remaining) {
    const long long start = JexModemAPI::Now();
    if (const Stage stage = AwaitConfirmation(kRemoteDaemonConfirmation, wire, frame, remaining);
        stage != Stage::kDone)
        return stage;
    remaining -= static_cast<int>(JexModemAPI::Now() - start);
    if (remaining <= 0) {
        Line(kText, "Connect(): run out time for 3rd CC\n");
        std::fputs("  No time left for server response!\n", stderr);
        Fail(TIMEOUT, "Run out time for 3rd CC");
        return Stage::kFailed;
    }
    return Stage::kDone;
}

// The references swap sides. The CC's source reference, the far side's own, becomes dst_ref, and
// its destination reference becomes src_ref. The CC's three addresses then replace the dialed one.
void JexModemAPI::Complete(JexTp2Frame& cc) {
    dst_ref = Field(cc, JexTp2Frame::SRC_REF);
    src_ref = Field(cc, JexTp2Frame::DST_REF);
    TakeAddresses(cc, dna, cna, sna);
    // Gender must be set first: StartThreads checks it to decide whether a writer that failed to
    // start breaks the link.
    gender = 1;
    StartThreads();
    Line(kText, "Connect() done.  src_ref=%d, dst_ref=%d\n", src_ref.load(), dst_ref.load());
    Line(kText, "DNA=%s, CNA=%s, SNA=%s;\n", AddressText(dna).Text(), AddressText(cna).Text(),
         AddressText(sna).Text());
}

void JexModemAPI::StartThreads() {
    {
        // Both threads are created while queue_lock is held, so any first step either thread takes
        // under the lock waits until both pointers are set.
        JexMutexLock lock(queue_lock);
        listener_thread = std::make_unique<JexThread>(&commbox_listener_task_jacket, this, -1, 0);
        heartbeat_thread = std::make_unique<JexThread>(&heartbeat_writer_task_jacket, this, -1, 0);
    }
    // A receiver that could not start would leave every wait to its end,
    // an echo writer every heartbeat unanswered.
    if (!listener_thread->Started() || (gender == 1 && !heartbeat_thread->Started())) {
        memory_error = 1;
        link_broken = 1;
    }
    // A writer that did not start is marked as ended. On the answering end (gender 2) that stops
    // heartbeats without breaking the link.
    if (!heartbeat_thread->Started()) heartbeatEnded = 1;
    JexSleep();
}

int JexModemAPI::Listen(const char* name) {
    JexTrace trace(kFile, "Listen()", __LINE__);
    if (gender != 0) return Fail(DOUBLE_INIT, "Double init");
    // A null or empty name falls back to JEX_MODEM_APPLICATION_NAME; with neither, Listen fails
    // with BADAPPL.
    const char* server = name && *name ? name : std::getenv("JEX_MODEM_APPLICATION_NAME");
    if (!server) return Fail(BADAPPL, "JexModemAPI::Listen");
    application = server;
    if (!api_combox || api_combox->Code() != 0)
        return Fail(API_COMMBOX_ERROR, "new JexIpc()", api_combox.get());
    server_db = std::make_unique<JexModemServDb>();
    if (server_db->Code() != 0) {
        Line(kText, "Listen(): create VSDB object failed\n");
        return Fail(VSDB_REG_ERROR, nullptr);
    }
    // Name() can set the box's error code, which is checked right after.
    const JexString boxName = api_combox->Name();
    if (api_combox->Code() != 0)
        return Fail(VSDB_REG_ERROR, "Commbox name retrieval error", api_combox.get());
    // The server record holds the application name, this end's listen box and the process id.
    server_db->Register(application.Text(), boxName.Text(),
                        static_cast<int32_t>(GetCurrentProcessId()));
    if (server_db->Code() != 0) {
        Line(kText, "Listen(): Register server in VSDB failed\n");
        return Fail(VSDB_REG_ERROR, "Register server error", server_db.get());
    }
    Line(kText, "Listen(): server running, Name=%s, Pid=%d, Listenbox=%s\n", application.Text(),
         static_cast<int>(GetCurrentProcessId()), boxName.Text());

    // Each CR is read without a time-out. Requests that are corrupt, not CRs, refused or
    // unanswerable loop back for the next, and a non-zero `result` ends Listen with that code.
    JexBuffer wire;
    for (;;) {
        Line(kText, "Listen(): waiting for first CR frame...\n");
        const int got = api_combox->GetMsg(wire, 0, 0);
        if (got != 0) {
            Line(kText, "Listen(): api_combox->GetMsg() error - %d\n", got);
            return Fail(SYSERR, "JexIpc()::GetMsg", api_combox.get());
        }
        int result = 0;
        if (AnswerRequest(wire, result)) break;
        if (result != 0) return result;
    }
    // With gender 2, StartThreads requires only the receiver to have started.
    gender = 2;
    StartThreads();
    Line(kText, "Listen() done.  src_ref=%d, dst_ref=%d\n", dst_ref.load(), src_ref.load());
    Line(kText, "DNA=%s, CNA=%s, SNA=%s;\n", AddressText(dna).Text(), AddressText(cna).Text(),
         AddressText(sna).Text());
    return Succeed();
}

bool JexModemAPI::AnswerRequest(const JexBuffer& wire, int& result) {
    JexTp2Frame frame;
    frame = wire;
    jex_modem_api::Dump(kTraceReceived, "\xABr\xBB Listen(): read first CR frame\n", frame);
    if (frame.Code() != 0) {
        Line(kText, "Listen(): received a corrupted frame\n");
        return false;
    }
    if (frame.FrameCode() != JexTp2Frame::kCR) {
        Line(kText, "Listen(): not a CR frame - %d\n", static_cast<signed char>(frame.FrameCode()));
        return false;
    }
    // As in Complete, the request's source reference becomes dst_ref and its destination reference
    // becomes src_ref. The class, options, TPDU size, version and additional option are taken from
    // the CR.
    dst_ref = Field(frame, JexTp2Frame::SRC_REF);
    src_ref = Field(frame, JexTp2Frame::DST_REF);
    tp_class = Field(frame, JexTp2Frame::CLASS);
    tp_options = Field(frame, JexTp2Frame::OPTIONS);
    tp_tpdu_size = Field(frame, JexTp2Frame::TPDU_SIZE);
    tp_version = Field(frame, JexTp2Frame::VERSION);
    tp_add_option = Field(frame, JexTp2Frame::ADD_OPTION);
    TakeAddresses(frame, dna, cna, sna);
    JexString requested;
    // Field 4 of the CR's dialed address names the application the caller asked for.
    dna.GetField(4, requested);

    JexBuffer callingTsap;
    frame.GetAttr(JexTp2Frame::CALLING_TSAP, callingTsap);
    // The calling TSAP is split on '/'. Field 1 is the daemon's box, which every reply goes to,
    // and field 2 its process id, which is only traced.
    JexFieldedString calling('/');
    calling.Parse(JexString::FromBytes(callingTsap.Data(), callingTsap.Length()));
    const JexString daemonBox = calling[1];
    Line(kText, "Listen(): received CR: daemon_PID=%d, daemon_cbxnam=%s\n",
         std::atoi(calling[2].Text()), daemonBox.Text());
    // The reply box is opened before the checks, because a refusal is sent through it as well; a
    // box that will not open skips the request.
    daemon_combox = std::make_unique<JexIpc>(daemonBox.Text());
    if (daemon_combox->Code() != 0) {
        Line(kText, "Listen(): open daemon combox error\n");
        daemon_combox.reset();
        return false;
    }

    int reason = 0;
    int extReason = 0;
    // When both checks fail, the application mismatch's pair is the one sent, since it is assigned
    // last.
    if (src_ref == 0 || dst_ref == 0 || tp_class != 2 || tp_options != 1) {
        reason = 138;
        extReason = 8;
    }
    if (std::strcmp(requested.Text(), application.Text()) != 0) {
        reason = 3;
        extReason = 8;
    }
    // A refusal keeps its reason pair in dr_reason and dr_ext_reason, sends the DR, closes the box
    // and lets Listen wait for the next CR. The send's result is not checked.
    if (reason != 0) {
        dr_reason = reason;
        dr_ext_reason = extReason;
        frame.SetFrameCode(JexTp2Frame::kDR);
        frame.SetAttr(JexTp2Frame::SRC_REF, src_ref);
        frame.SetAttr(JexTp2Frame::DST_REF, dst_ref);
        frame.SetAttr(JexTp2Frame::REASON, reason);
        frame.SetAttr(JexTp2Frame::EXT_REASON, extReason);
        SendFrame(frame);
        jex_modem_api::Dump(kTraceSent, "\xABs\xBB Listen(): send a reject DR to remote\n", frame);
        daemon_combox.reset();
        return false;
    }

    frame.SetFrameCode(JexTp2Frame::kCC);
    frame.SetAttr(JexTp2Frame::SRC_REF, src_ref);
    frame.SetAttr(JexTp2Frame::DST_REF, dst_ref);
    // A CC that cannot be sent ends Listen with IPC_WRITE_ERROR, chaining the daemon box's error.
    if (!SendFrame(frame)) {
        result = Fail(IPC_WRITE_ERROR, "Send CC error", daemon_combox.get());
        return false;
    }
    jex_modem_api::Dump(kTraceSent, "\xABs\xBB Listen(): send a CC to remote\n", frame);

    // The record is marked online with the connection's references. If the update fails, Listen
    // ends with VSDB_UPD_ERROR and an empty label.
    server_db->SetAttr(JexModemServDb::SRC_REF_ID, dst_ref);
    server_db->SetAttr(JexModemServDb::DST_REF_ID, src_ref);
    server_db->SetAttr(JexModemServDb::STATE, JexModemServDb::kOnline);
    server_db->Update();
    if (server_db->Code() != 0) {
        Line(kText, "Listen(): update server record in VSDB failed\n");
        result = Fail(VSDB_UPD_ERROR, "", server_db.get());
        return false;
    }
    return true;
}
