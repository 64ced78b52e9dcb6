// JexSraReviewSrq: the client that reads back the work units of a service request from "Jex_Sra".
#include "jexlink/sra/JexSraReviewSrq.h"

#include <string>

#include "jexlink/core/JexLogger.h"
#include "jexlink/core/JexNetMsg.h"
#include "jexlink/core/JexTrace.h"
#include "jexlink/messages/JexTIE.h"
#include "jexlink/session/JexSession.h"
#include "jexlink/sra/JexSraClient.h"
#include "jexlink/sra/JexSraProtocol.h"

namespace {

// Source name that every JexTrace in this file reports, beside the method name and line.
constexpr const char* kTraceFile = "R:\\JexSra.cxx";
constexpr const char* kReviewFailed = "Reviewing of service request failed";

}  // namespace

// Only the suppress flag is set: no client is started, so every operation finds no session and
// fails with SESSIONERR.
JexSraReviewSrq::JexSraReviewSrq() {
    JexTrace trace(kTraceFile, "JexSraReviewSrq(1)", __LINE__);
    SetSuppress(1);
}

JexSraReviewSrq::JexSraReviewSrq(JexSession* session, const char* number) {
    JexTrace trace(kTraceFile, "JexSraReviewSrq()", __LINE__);
    // Starts the client under the history-log name that the record and the test log search for;
    // the empty subject still travels as a present, zero-length item.
    StartClient(session, "Client/Review Sevice Request");
    number_ = number;
    subject_ = "";
}

JexSraReviewSrq::~JexSraReviewSrq() {
    JexTrace trace(kTraceFile, "~JexSraReviewSrq()", __LINE__);
    EndClient();
}

// Returns Code() so that a caller can hand the request's current code straight back, as Review
// does after a failed count.
int JexSraReviewSrq::Record() {
    if (logger_) logger_->GetFromException(this);
    return Code();
}

int JexSraReviewSrq::GetWorkUnitCount() {
    JexTrace trace(kTraceFile, "GetWorkUnitCount()", __LINE__);
    // Checked first: once every unit is cached, the count is answered without touching the
    // session, which was disconnected at completion.
    if (complete_) {
        ExcSet(OK);
        return OK;
    }
    if (connected_) {
        // The count is known: a second connect would end the connection
        // that the reviews use.
        if (count_ > 0) return ExcSet(OK);
        return ExcSet(NOWUS);
    }
    // Reached by a request built with the default constructor.
    if (!session_) {
        ExcRaise(SESSIONERR, JexExcArgs("JexSraReviewSrq::GetWorkUnitCount() no session"));
        ExcSet(REVIEWFAIL, JexExcArgs(kReviewFailed), this);
        Record();
        return SESSIONERR;
    }
    JexSraConnectItems items = ConnectItems(kSraKindReview);
    items.requestNumber = number_;

    JexNetMsg answer;
    const char* refused = nullptr;
    switch (Open(items, answer, refused)) {
        case Opened::kConnected:
            connected_ = 1;
            // The count text reads as an integer literal, as the tests show: "0x10" gives 16,
            // "010" gives 8, "99999999999" gives INT32_MAX, and "-3" stays -3 and fails below.
            count_ = JexSraWorkUnitCount(answer);
            // A count below 1 (none, or a server's nonsense) leaves nothing to view.
            if (count_ < 1) {
                // connected_ stays 1, so later calls return NOWUS at once and every Review fails
                // the range check, because count_ is below 1.
                ExcRaise(REVIEWFAIL);
                ExcSet(NOWUS);
                return NOWUS;
            }
            ExcSet(OK);
            return OK;
        case Opened::kNoMemory:
            RaiseNoMemory("JexSraReviewSrq::GetWorkUnitCount()");
            ExcSet(REVIEWFAIL, JexExcArgs(kReviewFailed), this);
            Record();
            return FAILURE;
        case Opened::kSessionRefused:
            ExcRaise(SESSIONERR,
                     JexExcArgs("JexSraReviewSrq::GetWorkUnitCount() session attribute refused",
                                refused),
                     session_);
            ExcSet(REVIEWFAIL, JexExcArgs(kReviewFailed), this);
            Record();
            return SESSIONERR;
        case Opened::kUnencodable:
            ExcRaise(CONVERSIONERR,
                     JexExcArgs("JexSraReviewSrq::GetWorkUnitCount() Conversion error"));
            ExcSet(REVIEWFAIL, JexExcArgs(kReviewFailed), this);
            Record();
            return CONVERSIONERR;
        case Opened::kRejected:
            // The server's error is the request's, REVIEWFAIL only when it
            // sent none; a Review that called for the count returns it.
            ExcSet(REVIEWFAIL, JexExcArgs(kReviewFailed));
            TakeServerError(answer, ACCESSFAIL);
            Record();
            return ACCESSFAIL;
        // Falls through to the common failure below, the only path here that disconnects the
        // session; a rejection leaves the session as it is.
        case Opened::kConnectFailed: break;
    }
    ExcRaise(CONNECTFAIL, JexExcArgs("JexSraReviewSrq::GetWorkUnitCount() Connect failed"),
             session_);
    ExcSet(REVIEWFAIL, JexExcArgs(kReviewFailed), this);
    Record();
    session_->Disconnect();
    return CONNECTFAIL;
}

int JexSraReviewSrq::ReviewFail(int status, const char* summary, bool record, bool notice,
                                JexString& text) {
    // Every failure after the query is sent ends here, so such a request is left disconnected and
    // later uncached units fail.
    ExcSet(REVIEWFAIL, JexExcArgs(summary), this);
    if (record) Record();
    if (notice) JexSraSendFailureNotice(*session_, *this);
    session_->Disconnect();
    text = "";
    return status;
}

int JexSraReviewSrq::Review(int32_t unit, JexString& text) {
    JexTrace trace(kTraceFile, "Review()", __LINE__);
    if (!connected_) {
        // Also runs after completion, where it returns OK from complete_ and the cache then
        // answers.
        GetWorkUnitCount();
        if (Code() != 0) return Record();
    }
    // Checked before the cache and any traffic, so 0, negative numbers and numbers above the count
    // send nothing and leave text untouched.
    if (unit < 1 || unit > count_) {
        return Fail(WORKUNITNOTEXIST, JexExcArgs("range check", unit));
    }
    // Cached units come back with their case sensitivity and need no connection, even after a
    // failure that disconnected.
    if (const auto cached = cache_.find(unit); cached != cache_.end()) {
        text = cached->second;
        text.SetCaseSensitive(cached->second.CaseSensitive());
        return OK;
    }
    ExcRaise(EVT_REQUEST, JexExcArgs(""));

    JexNetMsg query(kSraQuery);
    JexSraSetText(query, kSraItemWorkUnit, JexString(std::to_string(unit).c_str()));
    // After a disconnect, connected_ is still 1, so an uncached unit is not reconnected and fails
    // here with PUTMSGERR.
    if (Send(query) != Sent::kSent) {
        ExcRaise(PUTMSGERR, JexExcArgs("send of request for workunit"), session_);
        ExcSet(REVIEWFAIL, JexExcArgs(kReviewFailed), this);
        Record();
        session_->Disconnect();
        return PUTMSGERR;
    }

    // From here the caller's old text is gone; each failure below empties it again through
    // ReviewFail.
    text = "";
    ExcRaise(EVT_WAITING, JexExcArgs(""));
    JexNetMsg incoming;
    // The server's orderly shutdown in place of the end message ends the
    // work unit as well; it is answered below, and the units not yet read
    // can then no longer be.
    bool shut = false;
    switch (ReceiveLines(text, incoming)) {
        case Lines::kEnd: break;
        case Lines::kShut: shut = true; break;
        case Lines::kLost:
            // The connection broke inside the work unit: what arrived is not
            // the work unit, and nothing of it is kept.
            ExcRaise(GETMSGERR, JexExcArgs("JexSraReviewSrq::Review() GetMsg failed"), session_);
            return ReviewFail(GETMSGERR, kReviewFailed, true, false, text);
        case Lines::kCorrupt:
            ExcRaise(CONVERSIONERR, JexExcArgs("JexSraReviewSrq::Review() Conversion error"));
            return ReviewFail(CONVERSIONERR, kReviewFailed, true, true, text);
        case Lines::kOther:
            // The server's error (from a failure reply) becomes the
            // request's, beneath REMOTEFAIL.
            JexTIEUnloadException(incoming, *this, 1, 0);
            ExcSet(REMOTEFAIL, JexExcArgs("remote failure"), this);
            return ReviewFail(PROTOCOLERR, kReviewFailed, true, true, text);
        case Lines::kTooLong:
            ExcRaise(PROTOCOLERR, JexExcArgs("JexSraReviewSrq::Review() Protocol error"), this);
            return ReviewFail(PROTOCOLERR, kReviewFailed, true, true, text);
    }
    ExcRaise(EVT_RESPONSE, JexExcArgs(""));

    // A unit whose end arrives with no lines before it counts as an invalid request; the error
    // carries the request-number item of the last message received, empty when absent.
    if (text.Length() == 0) {
        ExcRaise(INVALIDSRQID, JexExcArgs("", JexSraText(incoming[kSraItemRequestNumber])));
        return ReviewFail(INVALIDSRQID, "Reviewing of sevice request failed", true, true, text);
    }
    JexString& slot = cache_[unit];
    slot = text;
    slot.SetCaseSensitive(text.CaseSensitive());
    ExcRaise(EVT_SUCCESS_REV, JexExcArgs("worked OK", number_, unit));
    // Keys are distinct and lie between 1 and count_, so the sizes match exactly when every unit
    // is cached. Example: with a count of 5, the fifth distinct unit read disconnects.
    if (static_cast<int64_t>(cache_.size()) == count_) {
        session_->Disconnect();
        complete_ = 1;
        connected_ = 0;
    } else if (shut) {
        session_->Disconnect();
    }
    ExcRaise(EVT_SUCCESS_REVOK, JexExcArgs("worked OK", number_, unit));
    ExcSet(OK);
    return OK;
}

int JexSraReviewSrq::CountAttribute(int32_t& out) {
    // Any nonzero count result, NOWUS included, is recorded and sent to the session as reject data
    // that carries the request's error; a request without a session only gets FAILURE.
    if (GetWorkUnitCount() != 0) {
        Record();
        JexNetMsg refusal(kSraReject);
        JexTIELoadException(*this, refusal);
        JexBuffer wire;
        if (session_ && refusal.Encode(wire) == JexNetMsg::kEncoded) session_->Reject(wire);
        return FAILURE;
    }
    out = count_;
    return OK;
}
