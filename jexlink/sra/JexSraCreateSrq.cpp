// JexSraCreateSrq: the client that submits one new service request to "Jex_Sra".
#include "jexlink/sra/JexSraCreateSrq.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "jexlink/core/JexDataFilePath.h"
#include "jexlink/core/JexFieldedString.h"
#include "jexlink/core/JexLogger.h"
#include "jexlink/core/JexNetMsg.h"
#include "jexlink/core/JexTrace.h"
#include "jexlink/messages/JexTIE.h"
#include "jexlink/session/JexSession.h"
#include "jexlink/sra/JexSraMail.h"
#include "jexlink/sra/JexSraProtocol.h"
#include "jexlink/transport/NetNames.h"

namespace {

// Passed to each JexTrace in this file as the source name it reports, next to the method name and
// __LINE__.
constexpr const char* kTraceFile = "R:\\JexSraCreateSrq.cxx";
// The summary that Fail stacks as PROBSUBFAIL on most failure paths; the reply wait uses "awaiting
// response" instead, the body lines "body of workunit text" and the end message "end-of-request
// message".
constexpr const char* kSubmissionFailed = "Problem submission failed";

// Pieces of the signature file: a line, or the first bytes of a longer one.
constexpr int kSignaturePiece = 255;

// The signature as the request appends it: empty without a file.
struct Signature {
    // The file's pieces joined in read order; stays empty when the file could not be opened.
    std::string text;
    bool keep = false;  // read, or absent; not a file that would not open otherwise
};

// fgets stops at a newline or when the buffer is full, so a line longer than kSignaturePiece
// arrives in several pieces and is joined back unchanged: a 600-byte line comes as 255, 255 and 90
// bytes.
Signature ReadSignatureNow(const std::string& path) {
    Signature signature;
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (!file) {
        // Only a missing file (ENOENT) gives a result worth keeping, the empty signature; any
        // other open error is returned empty but with keep false.
        signature.keep = errno == ENOENT;
        return signature;
    }
    // One byte more than kSignaturePiece, for the null that fgets writes after each piece.
    char piece[kSignaturePiece + 1];
    while (std::fgets(piece, sizeof piece, file)) signature.text += piece;
    // A read error keeps the text read so far for this request, but marks it not to be kept.
    signature.keep = !std::ferror(file);
    std::fclose(file);
    return signature;
}

}  // namespace

// StartClient runs before the fields are set. The text is built as "\n", the body, "\n" and the
// signature: body "Disk full" and no signature file give "\nDisk full\n", 11 bytes, the length
// Exchange later checks against the server's limit.
JexSraCreateSrq::JexSraCreateSrq(JexSession* session, const char* accessNumber, const char* subject,
                                 const char* body) {
    JexTrace trace(kTraceFile, "JexSraCreateSrq()", __LINE__);
    StartClient(session, "Client/New Sevice Request", &mailContact_);
    accessNumber_ = accessNumber;
    subject_ = subject;

    // The header, copy-address and number fields start empty; callers fill the header fields
    // through SetAttr after construction, and number_ is only set by a successful reply.
    osInfo_ = "";
    hardwareInfo_ = "";
    softwareInfo_ = "";
    ccAddress_ = "";
    number_ = "";

    // Emptied first so that the AppendText calls build the text from nothing.
    text_.Free();
    AppendText("\n");
    AppendText(body);
    AppendText("\n");
    ReadSignature();
}

JexSraCreateSrq::~JexSraCreateSrq() {
    JexTrace trace(kTraceFile, "~JexSraCreateSrq()", __LINE__);
    EndClient();
}

// The signature file is read once per process and again whenever it or its
// directory changes (made, written or removed), so that a request does not
// look for it each time. No file is no signature, not an error.
void JexSraCreateSrq::ReadSignature() {
    // Created on the first call and shared by every request of the process; nothing here deletes
    // it.
    static auto* cache = new jex_net::SourceStampedCache<Signature>;
    const std::string path =
        JexDataFilePath("File.Sra.Signature", "data\\jex_sra_signature.txt").Text();
    // Find is given the path as its key, the file and its directory as what its freshness goes by,
    // the reader to run, and the predicate that says which read results may be stored.
    const Signature signature = cache->Find(
        path, jex_net::FileAndDirectory(path), [&] { return ReadSignatureNow(path); },
        [](const Signature& read) { return read.keep; });
    // An empty signature appends nothing, so the text then ends with the body's "\n".
    AppendText(signature.text.c_str());
}

// Order matters: the own code is raised with its cause first, then PROBSUBFAIL is set on top, so
// the chain reads PROBSUBFAIL, the code, then the cause (for a rejected connect: PROBSUBFAIL,
// CONNECTFAIL, JexSession::REJECT). The caller gets the own code, not PROBSUBFAIL.
int JexSraCreateSrq::Fail(int code, const JexExcArgs& args, JexException* cause,
                          const char* summary) {
    ExcRaise(code, args, cause);
    ExcSet(PROBSUBFAIL, JexExcArgs(summary), this);
    logger_->GetFromException(this);
    if (session_) session_->Disconnect();
    return code;
}

int JexSraCreateSrq::SessionRefused(const char* what) {
    // The session refused an attribute: the request fails with the
    // session's error instead of ending the director's process.
    return Fail(SESSIONERR, JexExcArgs(what), session_, kSubmissionFailed);
}

// Exchange runs inside RunCatchingBadAlloc; the NoMemory callback turns an allocation failure into
// FAILURE with ENOMEM beneath PROBSUBFAIL as the result.
int JexSraCreateSrq::Create() {
    JexTrace trace(kTraceFile, "Create()", __LINE__);
    return RunCatchingBadAlloc([this] { return Exchange(); },
                               [this] { return NoMemory(kSubmissionFailed); },
                               [this] { return Dropped(); });
}

int JexSraCreateSrq::Exchange() {
    // Without a session there is nothing to disconnect, so this path records the error itself
    // instead of going through Fail.
    if (!session_) {
        ExcRaise(SESSIONERR, JexExcArgs("JexSraCreateSrq::Create() no session"));
        ExcSet(PROBSUBFAIL, JexExcArgs(kSubmissionFailed), this);
        logger_->GetFromException(this);
        return SESSIONERR;
    }
    JexSession& session = *session_;
    // The request goes whole or not at all: what could not be built fails
    // it before anything is sent (a text lost before, when it connects).
    JexFieldedString lines('\n');
    // The lines are split before connecting, so a split that runs out of memory fails the request
    // with nothing sent.
    if (!JexSraSplitLines(text_, lines)) {
        lines.Clear();  // room for recording the failure
        return NoMemory(kSubmissionFailed);
    }
    // Upper-cased in place before the connect: "acc-77" reaches the server, and the confirmation
    // mail's subject, as "ACC-77".
    accessNumber_.ToUpper();
    JexSraConnectItems items = ConnectItems(kSraKindNew);
    items.accessNumber = accessNumber_;

    JexNetMsg accept;
    const char* refused = nullptr;
    switch (Open(items, accept, refused)) {
        case Opened::kConnected: break;
        case Opened::kNoMemory: lines.Clear(); return NoMemory(kSubmissionFailed);
        case Opened::kSessionRefused: {
            JexString what("JexSraCreateSrq::Create() ");
            what += refused;
            what += " refused";
            return SessionRefused(what.Text());
        }
        case Opened::kUnencodable:
            return Fail(CONVERSIONERR, JexExcArgs("JexSraCreateSrq::Create() Conversion error"),
                        nullptr, kSubmissionFailed);
        case Opened::kRejected:
        case Opened::kConnectFailed:
            return Fail(CONNECTFAIL, JexExcArgs("JexSraCreateSrq::Create() Connect failed"),
                        session_, kSubmissionFailed);
    }

    // Accept data that does not decode, for example empty data, is a conversion error found before
    // any request message is sent.
    if (accept.Corrupt())
        return Fail(CONVERSIONERR, JexExcArgs("JexSraCreateSrq::Create() Conversion error"),
                    nullptr, kSubmissionFailed);
    // Going by the tests, with the 11-byte text "\nDisk full\n" a limit of 11 or of 0 lets the
    // request through and a limit of 10 gives BYTELIMITERR; the error's arguments carry both
    // numbers.
    const uint32_t limit = JexSraSizeLimit(accept);
    // strlen counts up to the first null byte, so the length is that of the text as a C string.
    const int length = static_cast<int>(std::strlen(text_.Text()));
    if (JexSraOverLimit(length, limit))
        return Fail(BYTELIMITERR,
                    JexExcArgs("JexSraCreateSrq::Create()", length, static_cast<int32_t>(limit)),
                    nullptr, kSubmissionFailed);
    ExcRaise(EVT_REQUEST, JexExcArgs(""));

    // SendRequest has already gone through Fail or NoMemory when it returns non-zero, so the code
    // is passed on as it is.
    if (int failed = SendRequest(lines)) return failed;

    ExcRaise(EVT_WAITING, JexExcArgs(""));
    JexNetMsg reply;
    // A wait that ends false or leaves a non-zero session code both give GETMSGERR, with the
    // session as the cause, so the session's error (such as its time-out) stays beneath it.
    if (!Await(reply) || session.Code() != 0)
        return Fail(GETMSGERR, JexExcArgs("JexSraCreateSrq::Create() GetMsg failed"), session_,
                    "awaiting response");
    ExcRaise(EVT_RESPONSE, JexExcArgs(""));

    switch (JexSraClassifyReply(reply)) {
        case JexSraReply::kUndecodable:
            return Fail(CONVERSIONERR, JexExcArgs("JexSraCreateSrq::Create() Conversion error"),
                        nullptr, kSubmissionFailed);
        case JexSraReply::kSuccess:
            // The server's number for the request, later read back as SRQ_NUMBER and put first in
            // the mail's subject.
            number_ = JexSraText(reply[kSraItemLine]);
            ExcRaise(EVT_SUCCESS_CRE, JexExcArgs("worked ok", number_));
            ExcRaise(EVT_SUCCESS_CRE_MAIL, JexExcArgs("worked ok", mailContact_));
            // The mail goes only when a copy address was set; its outcome does not change the
            // result, which stays OK.
            if (*ccAddress_.Text()) SendConfirmationMail();
            session.Disconnect();
            // Resets the request's error state to OK alone, so Cause() is null after a success.
            ExcSet(OK);
            return OK;
        case JexSraReply::kFailure:
            // The server's error becomes the request's, beneath REMOTEFAIL.
            JexTIEUnloadException(reply, *this, 1, 0);
            ExcSet(REMOTEFAIL, JexExcArgs("remote failure"), this);
            ExcSet(PROBSUBFAIL, JexExcArgs(kSubmissionFailed), this);
            logger_->GetFromException(this);
            session.Disconnect();
            return UNKNOWNROUTINGCODE;
        case JexSraReply::kProtocolError: break;
    }
    // The record shows PROTOCOLERR itself, not the summary.
    ExcRaise(PROTOCOLERR, JexExcArgs("JexSraCreateSrq::Create() Protocol error"));
    // The history record is given the error before PROBSUBFAIL is set, so it shows PROTOCOLERR
    // itself, unlike Fail, which sets the summary first.
    logger_->GetFromException(this);
    ExcSet(PROBSUBFAIL, JexExcArgs(kSubmissionFailed), this);
    session.Disconnect();
    return PROTOCOLERR;
}

// Maps Send's outcome to 0 or to a failure already recorded; the summary names what was being
// sent.
int JexSraCreateSrq::SendOne(const JexNetMsg& message, const char* summary, int flags) {
    switch (Send(message, flags)) {
        case Sent::kSent: return 0;
        case Sent::kUnencodable:
            return Fail(CONVERSIONERR, JexExcArgs("JexSraCreateSrq::Create() Conversion error"),
                        nullptr, summary);
        case Sent::kNoMemory: return NoMemory(summary);
        case Sent::kPutFailed: break;
    }
    return Fail(PUTMSGERR, JexExcArgs("JexSraCreateSrq::Create() PutMsg failed"), session_,
                summary);
}

int JexSraCreateSrq::NoMemory(const char* summary) {
    JexErrno cause(ENOMEM, "malloc");
    return Fail(FAILURE, JexExcArgs("JexSraCreateSrq::Create()"), &cause, summary);
}

int JexSraCreateSrq::SendRequest(JexFieldedString& lines) {
    JexNetMsg line;
    // References to the fields, so the values set through SetAttr after construction are the ones
    // sent; the array fixes their order: OS, hardware, software.
    const struct {
        int item;
        const JexString& text;
    } headers[] = {
        {kSraItemOsInfo, osInfo_},
        {kSraItemHardwareInfo, hardwareInfo_},
        {kSraItemSoftwareInfo, softwareInfo_},
    };
    for (const auto& header : headers) {
        // Each header goes out even when its field is empty.
        if (!JexSraBuildHeader(header.item, header.text, line)) return NoMemory(kSubmissionFailed);
        // The request's messages go out together with its end message.
        if (int failed = SendOne(line, kSubmissionFailed, JexSession::kMoreFollows)) return failed;
    }
    // Every line goes out, empty ones too: the text's leading and trailing "\n" give an empty
    // first and last line.
    for (int i = 0; i < lines.Count(); ++i) {
        if (!JexSraBuildLine(lines[i], line)) {
            lines.Clear();
            return NoMemory("body of workunit text");
        }
        if (int failed = SendOne(line, "body of workunit text", JexSession::kMoreFollows))
            return failed;
    }
    // The end message alone is sent without kMoreFollows, which lets the messages before it go out
    // together with it.
    JexNetMsg end;
    JexSraBuildEnd(end);
    return SendOne(end, "end-of-request message");
}

void JexSraCreateSrq::SendConfirmationMail() {
    JexTrace trace(kTraceFile, "SendConfirmationMail()", __LINE__);
    // Built as number, access number in parentheses, then the subject: "SR-0005 (ACC): Fan noise".
    JexString subject = number_;
    subject += " (";
    subject += accessNumber_;
    subject += "): ";
    subject += subject_;
    JexSraSendMail(*this, ccAddress_, subject, text_);
}
