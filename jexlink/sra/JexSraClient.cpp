// Steps that the augment, review and list-fetch clients of "Jex_Sra" share.
#include "jexlink/sra/JexSraClient.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jexlink/core/JexConfig.h"
#include "jexlink/core/JexDataFilePath.h"
#include "jexlink/core/JexLogger.h"
#include "jexlink/core/JexNetMsg.h"
#include "jexlink/core/JexPlatform.h"
#include "jexlink/core/JexUtilities.h"
#include "jexlink/messages/JexTIE.h"
#include "jexlink/session/JexSession.h"
#include "jexlink/sra/JexSraProtocol.h"
#include "jexlink/transport/gateway/JexGateway.h"

// Session fields are loaded first and the metric tags set after them; a null session leaves only
// these tags, and Exit-Status starts as SUCCESSFUL.
std::unique_ptr<JexLogger> JexSraStartRecord(JexSession* session, const char* role) {
    auto record = std::make_unique<JexLogger>();
    if (session) record->GetFromSession(*session);
    JexLogger& log = *record;
    log["Record-Type"] = "Metric";
    log["Current-Role"] = role;
    log["Application"] = kSraApplication;
    log["Description"] = "Connecting JexSra Server";
    log["Exit-Status"] = "SUCCESSFUL";
    return record;
}

// Only the part of the computer name before its first dot is kept: "ws4.lab" gives "<user>@ws4",
// and a name with no dot is kept whole.
JexString JexSraDefaultContact() {
    JexPlatform platform;
    JexString computer = platform.Field(1);
    const int dot = computer.FindChar('.');
    if (dot >= 0) computer = computer.Left(dot);
    return JexGetUserName() + "@" + computer;
}

// The case flag is copied along with the text, so the field compares as the setting does; an
// absent setting leaves the field empty.
void JexSraTakeSetting(JexConfig& config, const char* name, JexString& field) {
    const JexString& value = config.Value(name, "");
    field = value;
    field.SetCaseSensitive(value.CaseSensitive());
}

// A value that is not positive falls back to the default: 0 or -5 give 300, while 120 stays 120.
int JexSraReplyTimeout(JexConfig& config) {
    const int timeout = config.Value("SRA.ReplyTimeout", kSraDefaultReplyTimeout);
    return timeout > 0 ? timeout : kSraDefaultReplyTimeout;
}

// Each attribute is checked right after it is set, so the name returned is the first one refused
// and the later ones are never set; the read time-out is set last and its result is not examined.
const char* JexSraPrepareSession(JexSession& session, const JexString& srcAcid,
                                 const JexString& srcNode, int timeout) {
    session.SetAttr(JexSession::SRC_ACID, srcAcid.Text());
    if (session.Code() != 0) return "SRC_ACID";
    session.SetAttr(JexSession::SRC_NODE, srcNode.Text());
    if (session.Code() != 0) return "SRC_NODE";
    const JexString routeMap = JexDataFilePath("File.RouteMap", "data\\jex_route_map.dat");
    session.SetAttr(JexSession::ROUTE_MAP, routeMap.Text());
    if (session.Code() != 0) return "ROUTE_MAP";
    session.SetAttr(JexSession::READ_TIMEOUT, timeout);
    return nullptr;
}

// Called only after a connect succeeds; from then on the gateway's read time-out bounds each wait
// for the server.
void JexSraBoundWaits(JexSession& session, int timeout) {
    session.Gateway().SetReadTimeout(timeout);
}

// When the notice cannot be encoded, nothing is sent and the call returns quietly.
void JexSraSendFailureNotice(JexSession& session, JexException& error) {
    // A message of its own, so the notice never carries another
    // operation's error.
    JexNetMsg notice(kSraFailure);
    JexTIELoadException(error, notice);
    JexBuffer wire;
    if (notice.Encode(wire) != JexNetMsg::kEncoded) return;
    (void)session.PutMsg(wire, JexSession::kSynchronous);
}

// Examples: "0x10" gives 16, "010" gives 8, "  -3abc" gives -3, and "99999999999" clamps to
// INT32_MAX; an empty item gives 0.
int32_t JexSraWorkUnitCount(const JexNetMsg& accept) {
    const JexBuffer& item = accept[kSraItemCount];
    // A copy ends the text at the item's end (or at a NUL inside it).
    const std::string text =
        item.Data() ? std::string(item.Data(), static_cast<size_t>(item.Length())) : std::string();
    const long long value = std::strtoll(text.c_str(), nullptr, 0);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// strnlen keeps the read within the item's length when the line has no NUL; an absent line still
// adds the line feed, giving an empty line.
void JexSraAppendLine(const JexNetMsg& data, JexString& text) {
    if (data.HoldsData(kSraItemLine)) {
        const JexBuffer& line = data[kSraItemLine];
        const size_t length = strnlen(line.Data(), static_cast<size_t>(line.Length()));
        text += JexString::FromBytes(line.Data(), static_cast<int>(length));
    }
    text += '\n';
}

// record_ is destroyed after this body runs, so logger_ is cleared here and the base never holds a
// pointer to the freed record.
JexSraClient::~JexSraClient() { logger_ = nullptr; }

// record_ is set before logger_ points into it; the settings come from a fresh JexConfig, and
// session_ is stored last.
void JexSraClient::StartClient(JexSession* session, const char* role, JexString* mailContact) {
    SetSuppress(1);
    if (session) session->SetSuppress(1);
    record_ = JexSraStartRecord(session, role);
    logger_ = record_.get();

    contact_ = JexSraDefaultContact();
    JexConfig config;
    JexSraTakeSetting(config, "Local.Domain", src_acid_);
    JexSraTakeSetting(config, "Remote.Domain", dst_acid_);
    JexSraTakeSetting(config, "Remote.Node", dst_node_);
    JexSraTakeSetting(config, "Local.Node", src_node_);
    if (mailContact) JexSraTakeSetting(config, "Contact.EMailAddr", *mailContact);
    replyTimeout_ = JexSraReplyTimeout(config);
    session_ = session;
}

// logger_ is cleared before the record is freed, so it never dangles.
void JexSraClient::EndClient() {
    logger_ = nullptr;
    record_.reset();
}

JexSraConnectItems JexSraClient::ConnectItems(int kind) const {
    JexSraConnectItems items;
    items.kind = kind;
    items.contact = contact_;
    items.subject = subject_;
    items.numeric = numeric_;
    return items;
}

// session_ must be non-null. The textLost_ check comes first, so a request that lost a text to
// memory touches neither the session nor the wire.
JexSraClient::Opened JexSraClient::Open(const JexSraConnectItems& items, JexNetMsg& answer,
                                        const char*& refused) {
    if (textLost_) return Opened::kNoMemory;
    JexSession& session = *session_;
    JexNetMsg connect;
    JexSraBuildConnect(items, connect);
    // A refused attribute fails the request; it never ends the process.
    refused = JexSraPrepareSession(session, src_acid_, src_node_, replyTimeout_);
    if (refused) return Opened::kSessionRefused;

    ExcRaise(EVT_CONNHOST, JexExcArgs("", dst_acid_, dst_node_, kSraApplication));
    JexBuffer wire;
    // Encoding fails only after EVT_CONNHOST has been raised.
    if (connect.Encode(wire) != JexNetMsg::kEncoded) return Opened::kUnencodable;
    JexBuffer data;
    const int connected =
        session.Connect(kSraApplication, dst_acid_.Text(), dst_node_.Text(), wire, data);
    // The answer is decoded before the result is checked, so kRejected hands the reject data back
    // to the caller.
    answer.Decode(data);
    if (connected == JexSession::REJECT) return Opened::kRejected;
    // Any other non-zero result is a failed connect; NoteTimeOut adds its text only when the
    // session's code is TIMEOUT.
    if (connected != 0) {
        NoteTimeOut(
            "JexSra::TIMEOUT, The connect did not end within SRA.ReplyTimeout (%1$d seconds)");
        return Opened::kConnectFailed;
    }
    JexSraBoundWaits(session, replyTimeout_);
    ExcRaise(EVT_CONNESTAB, JexExcArgs(""));
    return Opened::kConnected;
}

JexSraClient::Sent JexSraClient::Send(const JexNetMsg& message, int flags) {
    JexBuffer wire;
    switch (message.Encode(wire)) {
        case JexNetMsg::kEncoded: break;
        case JexNetMsg::kNoMemory: return Sent::kNoMemory;
        default: return Sent::kUnencodable;
    }
    // Any non-zero PutMsg result maps to kPutFailed.
    if (session_->PutMsg(wire, flags) != 0) return Sent::kPutFailed;
    return Sent::kSent;
}

// Always returns FAILURE, so a caller can disconnect and return in one step.
int JexSraClient::Dropped() {
    if (session_) session_->Disconnect();
    return FAILURE;
}

// ENOMEM, attributed to malloc, is chained beneath FAILURE as its cause.
void JexSraClient::RaiseNoMemory(const char* where) {
    JexErrno cause(ENOMEM, "malloc");
    ExcRaise(FAILURE, JexExcArgs(where), &cause);
}

// With the default time-out of 300, %1$d reads "300 seconds"; other error codes leave the
// session's text as it was.
void JexSraClient::NoteTimeOut(const char* text) {
    if (session_->Code() == JexSession::TIMEOUT)
        session_->ExcSetText(text, JexExcArgs("JexSraClient", replyTimeout_));
}

// GetMsg is called with flags 0, and the data is decoded even when the call fails.
bool JexSraClient::Await(JexNetMsg& message) {
    JexBuffer data;
    const int received = session_->GetMsg(data, 0);
    message.Decode(data);
    if (received != 0)
        NoteTimeOut("JexSra::TIMEOUT, No reply came within SRA.ReplyTimeout (%1$d seconds)");
    return received == 0;
}

// The carried error is unloaded into a separate object first, so the client's own error stays
// intact until it is known whether the server sent a code.
int JexSraClient::TakeServerError(const JexNetMsg& message, int summaryStatus) {
    JexSra carried;
    carried.SetSuppress(1);
    JexTIEUnloadException(message, carried, 1, 0);
    if (carried.Code() > 0) {
        // The summary goes: the server's error alone stands.
        ExcSet(OK);
        ExcSetFrom(carried);
        return Code();
    }
    JexTIEUnloadException(message, *this, 1, 1);
    return summaryStatus;
}

JexSraClient::Lines JexSraClient::ReceiveLines(JexString& text, JexNetMsg& message) {
    // The lines are one reply: one deadline for them all, however many the
    // server sends.
    const JexGateway::StepBound bound(session_->Gateway(), replyTimeout_);
    for (;;) {
        if (!Await(message))
            return session_->Code() == JexSession::SHUT ? Lines::kShut : Lines::kLost;
        if (message.Corrupt()) return Lines::kCorrupt;
        if (message.Type() == kSraEnd) return Lines::kEnd;
        if (message.Type() != kSraData) return Lines::kOther;
        // The check runs before appending: with text at 16777206 bytes, a 10-byte line reaches
        // 16777216 (16 << 20) and fails as kTooLong.
        if (text.Length() + message[kSraItemLine].Length() >= kSraMaxReplyText) {
            ExcSetText("JexSra::PROTOCOLERR, The reply ran past %1$d bytes",
                       JexExcArgs("JexSraClient", kSraMaxReplyText));
            return Lines::kTooLong;
        }
        JexSraAppendLine(message, text);
    }
}
