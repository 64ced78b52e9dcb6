// JexSraAugmentSrq: the client that adds text to an existing service request at "Jex_Sra".
#include "jexlink/sra/JexSraAugmentSrq.h"

#include "jexlink/core/JexFieldedString.h"
#include "jexlink/core/JexLogger.h"
#include "jexlink/core/JexNetMsg.h"
#include "jexlink/core/JexTrace.h"
#include "jexlink/messages/JexTIE.h"
#include "jexlink/session/JexSession.h"
#include "jexlink/sra/JexSraClient.h"
#include "jexlink/sra/JexSraMail.h"
#include "jexlink/sra/JexSraProtocol.h"

namespace {

// Every trace in this file names this path as its source, whatever the method.
constexpr const char* kTraceFile = "R:\\JexSra.cxx";
constexpr const char* kAugmentFailed = "Problem augmentation failed";
constexpr const char* kConversionError = "JexSraAugmentSrq::Augment() Conversion error";
constexpr const char* kPutMsgFailed = "JexSraAugmentSrq::Augment() PutMsg failed";

}  // namespace

JexSraAugmentSrq::JexSraAugmentSrq(JexSession* session, const char* number, const char* subject,
                                   const char* text) {
    JexTrace trace(kTraceFile, "JexSraAugmentSrq()", __LINE__);
    StartClient(session, "Client/Augment Sevice Request");
    number_ = number;
    subject_ = subject;
    // Emptying the text first makes the request's text exactly the given text, so that nothing
    // earlier is appended to.
    text_.Free();
    AppendText(text);
    // An empty copy address means a successful augment sends no copy mail; the check is in the
    // success case below.
    ccAddress_ = "";
}

JexSraAugmentSrq::~JexSraAugmentSrq() {
    JexTrace trace(kTraceFile, "~JexSraAugmentSrq()", __LINE__);
    EndClient();
}

int JexSraAugmentSrq::Fail(int status, bool stack, const JexNetMsg* carrier, Disconnect disconnect,
                           bool verdict) {
    // With stack set, the error the caller raised just before hangs beneath PROBAUGFAIL. For
    // example, a protocol failure gives the chain PROBAUGFAIL, PROTOCOLERR.
    ExcSet(PROBAUGFAIL, JexExcArgs(kAugmentFailed), stack ? this : nullptr);
    // The server's verdict replaces PROBAUGFAIL, while the status stays the
    // augment's own (ACCESSFAIL, PROBAUGFAIL); any other carried error
    // hangs beneath it. A message that carries none leaves the request as
    // it is.
    if (carrier && verdict) TakeServerError(*carrier, status);
    if (carrier && !verdict) JexTIEUnloadException(*carrier, *this, 1, 1);
    // A request without a session (its failure may have found no memory
    // either) has nothing to end.
    if (!session_) disconnect = Disconnect::kNever;
    // The order decides whether the history-log record is taken before or after the session ends.
    // Only the byte-limit failure asks for before.
    if (disconnect == Disconnect::kBeforeRecord) session_->Disconnect();
    logger_->GetFromException(this);
    if (disconnect == Disconnect::kAfterRecord) session_->Disconnect();
    return status;
}

int JexSraAugmentSrq::NoMemory(Disconnect disconnect) {
    // The failing method is named as Augment because every caller of NoMemory is on Augment's
    // path; stack is set so the memory error sits beneath PROBAUGFAIL.
    RaiseNoMemory("JexSraAugmentSrq::Augment()");
    return Fail(FAILURE, true, nullptr, disconnect);
}

int JexSraAugmentSrq::Augment() {
    JexTrace trace(kTraceFile, "Augment()", __LINE__);
    // An allocation that fails anywhere in Exchange ends in NoMemory, disconnecting after the
    // record.
    return RunCatchingBadAlloc([this] { return Exchange(); },
                               [this] { return NoMemory(Disconnect::kAfterRecord); },
                               [this] { return Dropped(); });
}

int JexSraAugmentSrq::Exchange() {
    if (!session_) {
        ExcRaise(SESSIONERR, JexExcArgs("JexSraAugmentSrq::Augment() no session"));
        return Fail(SESSIONERR, true, nullptr, Disconnect::kNever);
    }
    // The text goes whole or not at all: what could not be built fails the
    // request before anything is sent (a text lost before, when it
    // connects).
    JexFieldedString lines('\n');
    // Splitting before connecting lets a text that cannot be split fail with no connection made.
    // For example, "a\n\nb\n" splits into "a", "", "b" and a final empty line after the last line
    // feed.
    if (!JexSraSplitLines(text_, lines)) {
        // Freeing the lines leaves memory for NoMemory to record the failure.
        lines.Clear();  // room for recording the failure
        return NoMemory(Disconnect::kNever);
    }
    // The number is upper-cased in place, so the connect data, SRQ_NUMBER after Augment and the
    // copy mail's subject all carry "SR-12" for "sr-12".
    number_.ToUpper();
    JexSraConnectItems items = ConnectItems(kSraKindAugment);
    items.requestNumber = number_;

    JexNetMsg accept;
    const char* refused = nullptr;
    // After this call, accept holds either the accept data or the reject data that the failure
    // cases below carry.
    switch (Open(items, accept, refused)) {
        case Opened::kConnected: break;
        case Opened::kNoMemory: lines.Clear(); return NoMemory(Disconnect::kNever);
        case Opened::kSessionRefused:
            ExcRaise(SESSIONERR,
                     JexExcArgs("JexSraAugmentSrq::Augment() session attribute refused", refused),
                     session_);
            return Fail(SESSIONERR, true, nullptr, Disconnect::kNever);
        case Opened::kUnencodable:
            ExcRaise(CONVERSIONERR, JexExcArgs(kConversionError));
            return Fail(CONVERSIONERR, false, nullptr, Disconnect::kNever);
        case Opened::kRejected:
            // The server's error from the reject data; there is no
            // connection to end.
            return Fail(ACCESSFAIL, false, &accept, Disconnect::kNever, true);
        case Opened::kConnectFailed:
            ExcRaise(CONNECTFAIL, JexExcArgs("JexSraAugSrq::() Connect failed"), session_);
            return Fail(CONNECTFAIL, true, nullptr, Disconnect::kAfterRecord);
    }

    // A corrupt accept message cannot yield a size limit, so the exchange stops here before any
    // text is sent.
    if (accept.Corrupt()) {
        ExcRaise(CONVERSIONERR, JexExcArgs(kConversionError));
        return Fail(CONVERSIONERR, false, &accept, Disconnect::kAfterRecord);
    }
    // The limit is checked against the whole text, line feeds included. A limit of 10 passes 10
    // bytes and refuses 11, and a limit of 0 refuses no text.
    const uint32_t limit = JexSraSizeLimit(accept);
    const int32_t length = text_.Length();
    if (JexSraOverLimit(length, limit)) {
        ExcRaise(BYTELIMITERR,
                 JexExcArgs("JexSraAugmentSrq::Augment()", length, static_cast<int32_t>(limit)),
                 session_);
        // Nothing has been sent yet, so the server never sees any of an oversize text.
        return Fail(BYTELIMITERR, false, &accept, Disconnect::kBeforeRecord);
    }
    ExcRaise(EVT_REQUEST, JexExcArgs(""));

    // Sends one message: 0, or the failure's status.
    auto send = [&](const JexNetMsg& msg) {
        switch (Send(msg)) {
            case Sent::kSent: return 0;
            case Sent::kUnencodable:
                ExcRaise(CONVERSIONERR, JexExcArgs(kConversionError));
                return Fail(CONVERSIONERR, false, &accept, Disconnect::kAfterRecord);
            case Sent::kNoMemory: return NoMemory(Disconnect::kAfterRecord);
            // A failed put falls out of the switch to the PUTMSGERR failure below.
            case Sent::kPutFailed: break;
        }
        ExcRaise(PUTMSGERR, JexExcArgs(kPutMsgFailed), session_);
        return Fail(PUTMSGERR, false, &accept, Disconnect::kAfterRecord);
    };
    JexNetMsg line;
    // Lines go out one message each, in order. The first failure returns at once, so the server
    // never gets the end message of a partial text.
    for (int i = 0; i < lines.Count(); ++i) {
        if (!JexSraBuildLine(lines[i], line)) {
            lines.Clear();
            return NoMemory(Disconnect::kAfterRecord);
        }
        if (int failed = send(line)) return failed;
    }
    JexNetMsg end;
    // The end message follows the last line; an empty text sends only this.
    JexSraBuildEnd(end);
    if (int failed = send(end)) return failed;

    ExcRaise(EVT_WAITING, JexExcArgs(""));
    JexNetMsg reply;
    if (!Await(reply)) {
        ExcRaise(GETMSGERR, JexExcArgs("JexSraAugmentSrq::Augment() GetMsg failed"), session_);
        return Fail(GETMSGERR, false, &reply, Disconnect::kAfterRecord);
    }
    ExcRaise(EVT_RESPONSE, JexExcArgs(""));

    switch (JexSraClassifyReply(reply)) {
        case JexSraReply::kUndecodable:
            ExcRaise(CONVERSIONERR, JexExcArgs(kConversionError));
            return Fail(CONVERSIONERR, false, &reply, Disconnect::kAfterRecord);
        case JexSraReply::kSuccess:
            // A non-empty copy address sends the mail; its outcome is not checked, so an
            // undelivered copy still leaves the augment successful.
            if (ccAddress_.Compare("") != 0) {
                JexString subject("+");
                subject += number_;
                subject += ": ";
                subject += subject_;
                JexSraSendMail(*this, ccAddress_, subject, text_);
            }
            // The session is ended before the success event and the OK state are set.
            session_->Disconnect();
            ExcRaise(EVT_SUCCESS_AUG, JexExcArgs("worked OK", number_));
            ExcSet(OK);
            return OK;
        case JexSraReply::kFailure:
            // verdict is set, so the server's error (for example NODATAERR) replaces PROBAUGFAIL
            // while the returned status stays PROBAUGFAIL.
            return Fail(PROBAUGFAIL, false, &reply, Disconnect::kAfterRecord, true);
        // Any other reply type breaks out of the switch to the protocol failure below.
        case JexSraReply::kProtocolError: break;
    }
    ExcRaise(PROTOCOLERR, JexExcArgs("JexSraAugmentSrq::Augment() Protocol error"));
    return Fail(PROTOCOLERR, true, nullptr, Disconnect::kAfterRecord);
}
