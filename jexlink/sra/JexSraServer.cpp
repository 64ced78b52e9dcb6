// JexSraServer: the server of the service-request application "Jex_Sra".
#include "jexlink/sra/JexSraServer.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "jexlink/core/JexCommonRoutines.h"
#include "jexlink/core/JexConfig.h"
#include "jexlink/core/JexDataFilePath.h"
#include "jexlink/core/JexLogger.h"
#include "jexlink/core/JexTime.h"
#include "jexlink/core/JexTrace.h"
#include "jexlink/core/JexUtilities.h"
#include "jexlink/messages/JexTIE.h"
#include "jexlink/obligation/JexObligation.h"
#include "jexlink/session/JexAccessCheck.h"
#include "jexlink/sra/JexSraProtocol.h"
#include "jexlink/transport/gateway/JexGateway.h"
#include "platform/base/Files.h"
#include "platform/winbase.h"

namespace {

// Every JexTrace in this file is given this name, together with the function's name and the line.
constexpr const char* kTraceFile = "R:\\JexSra.cxx";

// Work-file record tags.
constexpr const char kTagContact[] = "\x01";
constexpr const char kTagRequest[] = "\x02";
constexpr const char kTagSubject[] = "\x04";
// Each body line, and each labelled header item that ReadBody writes, starts with this tag, so it
// can repeat. The contact, request, subject and dispatch records appear once each, in the header's
// order.
constexpr const char kTagBody[] = "\x05";
constexpr const char kTagDispatch[] = "\x06";

// Accept data of an augment and a review: no type letter.
constexpr int kSraAcceptUntyped = 0;
// Review accept data: the work-unit count as decimal text.
constexpr int kSraItemWorkUnitCount = '1';

// The route map and the key directory, computed once per process.
struct ServerPaths {
    // Handed to the session as ROUTE_MAP in OpenConnection.
    JexString routeMap;
    // JEXCRYPTO_PATH when it is set and non-empty, otherwise the configured key path; handed to
    // the session as CRYPTO_PATH.
    JexString keyDir;
};

// The function-local static is built by the lambda on the first call only, and the language makes
// that one-time build thread-safe. Servers on several threads share the result, and a later change
// to JEXCRYPTO_PATH in the same process has no effect.
const ServerPaths& Paths() {
    static const ServerPaths paths = [] {
        ServerPaths p;
        p.routeMap = JexDataFilePath("File.RouteMap", "data\\jex_route_map.dat");
        const char* env = std::getenv("JEXCRYPTO_PATH");
        // An empty JEXCRYPTO_PATH is treated like an unset one.
        p.keyDir = env && *env ? JexString(env) : JexDataFilePath("File.KeyPath", "Keys\\");
        return p;
    }();
    return paths;
}

// Presence is decided by the data pointer alone; the length is not looked at.
bool Present(const JexBuffer& item) { return item.Data() != nullptr; }

// A line feed ends a work-file record: a value of the client's that held one
// would end its record early and start one of the client's making.
bool HoldsLineFeed(const JexBuffer& value) {
    // The length test keeps memchr away from an empty or absent value, whose data pointer may be
    // null.
    return value.Length() > 0 &&
           std::memchr(value.Data(), '\n', static_cast<size_t>(value.Length())) != nullptr;
}

// One text shared by every line-feed refusal in Dispatch.
constexpr const char* kLineFeedInValue = "JexSra::Server(): A value holds a line feed";

// An item's text converted as strtol with base 0 does (0 when absent or
// not numeric).
long ItemNumber(const JexBuffer& item) {
    const JexString text = JexSraText(item);
    // Base 0 reads "12", "0x0c" and "014" all as 12. No end pointer is kept, so "3abc" gives 3,
    // and out-of-range text saturates as strtol defines; each caller range-checks the result.
    return std::strtol(text.Text(), nullptr, 0);
}

// Saturates a 64-bit count for the 32-bit exception arguments; for example 5000000000 becomes
// 2147483647.
int32_t Clamp32(int64_t value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Encodes and sends one message; non-zero when it cannot be encoded or sent.
int Send(JexSraServerLink& link, const JexNetMsg& msg, int flags) {
    // When encoding fails, -1 is returned and the link is never touched; otherwise PutMsg's own
    // status is returned.
    JexBuffer wire;
    if (msg.Encode(wire) != JexNetMsg::kEncoded) return -1;
    return link.PutMsg(wire, flags);
}

// After the last reply: the client ends the connection; answer its end.
void AwaitClientEnd(JexSraServerLink& link) {
    // Reads one message. Only a SHUT status leads to Disconnect; any other message or receive
    // error is dropped, and the session is left as it is.
    JexBuffer in;
    if (link.GetMsg(in, 0) == JexSession::SHUT) link.Disconnect();
}

}  // namespace

// The default NOT_VENDOR makes ValidateSrq fall back to the obligation map.
int JexSraBackEnd::LookupSrq(const JexString&, JexString&) { return JexObligation::NOT_VENDOR; }

// With this default, ReviewSrq asks the obligation map's CheckReview instead, and `units` is left
// as the caller built it.
int JexSraBackEnd::WorkUnits(const JexString&, JexFieldedString&) {
    return JexObligation::NOT_VENDOR;
}

int JexSraSessionLink::SetAttr(JexSession::Attribute attribute, const char* value) {
    return session_.SetAttr(attribute, value);
}

int JexSraSessionLink::GetAttr(JexSession::Attribute attribute, JexString& value) {
    return session_.GetAttr(attribute, value);
}

void JexSraSessionLink::FillLog(JexLogger& log) { log.GetFromSession(session_); }

// If GetAttr fails, `seconds` stays 0. Zero or a negative timeout is passed on to the gateway as
// 0.
void JexSraSessionLink::BoundWaits() {
    int seconds = 0;
    session_.GetAttr(JexSession::READ_TIMEOUT, seconds);
    session_.Gateway().SetReadTimeout(seconds > 0 ? seconds : 0);
}

// The suppress flag makes errors recorded rather than raised. record_ owns the logger, and logger_
// only borrows it.
JexSraServer::JexSraServer() {
    JexTrace trace(kTraceFile, "JexSraServer()", __LINE__);
    SetSuppress(1);
    record_ = std::make_unique<JexLogger>();
    logger_ = record_.get();
}

// record_ is destroyed after this body and before the base-class destructor runs. logger_ is
// cleared here so the base never holds a pointer to a freed logger.
JexSraServer::~JexSraServer() {
    JexTrace trace(kTraceFile, "~JexSraServer()", __LINE__);
    logger_ = nullptr;
}

// Returns false in this class, so Serve stops at its first check; a derived class overrides it to
// serve.
bool JexSraServer::ServesOnThisPlatform() const { return false; }

// `value` is taken by value. The record is built as the tag, then the label when one is given,
// then the value's bytes when there are any, then a line feed. It is written with a single fwrite.
void JexSraServer::write_data(std::FILE* file, const char* tag, const char* label,
                              JexBuffer value) {
    JexTrace trace(kTraceFile, "write_data()", __LINE__);
    JexBuffer record{JexString(tag)};
    if (label) record += label;
    if (value.Length() > 0) record += static_cast<const JexBufferBase&>(value);
    record += '\n';
    std::fwrite(record.Data(), 1, static_cast<size_t>(record.Length()), file);
}

// Reads only the first line of PATH. It splits that line on '|', then splits the second field on
// spaces; word 0 is the system and word 4 the architecture. For example, "x|qvos a b c tovik"
// gives QVOS with TOVIK, which is code 0.
int JexSraServer::PlatformCode(const JexString& path) {
    JexFieldedString lines(path, '\n');
    JexFieldedString fields(lines[0], '|');
    JexFieldedString words(fields[1], ' ');
    JexString os = words[0];
    JexString arch = words[4];
    os.ToUpper();
    arch.ToUpper();
    // The texts are upper-cased first and then compared case-sensitively, so "windowsnt" still
    // matches WINDOWSNT.
    os.SetCaseSensitive(1);
    arch.SetCaseSensitive(1);
    if (os.Compare("QVOS") == 0) return arch.Compare("TOVIK") == 0 ? 0 : 2;
    if (os.Compare("TARNIX") == 0) return 3;
    if (os.Compare("MORVEX") == 0) return 1;
    if (os.Compare("WINDOWS") == 0) return 4;
    if (os.Compare("WINDOWSNT") == 0) return arch.Compare("SORREL") == 0 ? 5 : 6;
    // An unrecognised system gets the same code as TARNIX.
    return 3;
}

JexString JexSraDateText(const char* text) {
    static const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    time_t when = -1;
    // A non-zero status from JexStrToTime means success. A null `text` skips the parse and takes
    // the failure path with status 0.
    const int status = text ? JexStrToTime(text, &when, nullptr) : 0;
    if (!status) {
        std::fprintf(stderr, "Status : %d\n", status);
        std::fprintf(stderr, "Error converting time\n");
        return JexString();
    }
    struct tm local {};
    // Converts in the process's local time zone; if that conversion fails, the result is empty and
    // nothing is printed.
    if (!localtime_r(&when, &local)) return JexString();
    char buffer[64];
    // The day is unpadded and the year has four digits: 5 March 2001 gives "5-MAR-2001". The
    // modulo keeps the month index inside the table.
    std::snprintf(buffer, sizeof buffer, "%d-%s-%d", local.tm_mday, kMonths[local.tm_mon % 12],
                  local.tm_year + 1900);
    return JexString(buffer);
}

bool JexSraServer::ListCommand(const JexNetMsg& connect, JexString& command, JexException& error) {
    static const char* const kLists[] = {"HELP", "SERVICE-CONTRACTS", "OPENCALLS", "CLOSEDCALLS"};
    // The type comes from strtol, so non-numeric text gives 0, which selects HELP.
    const long type = ItemNumber(connect[kSraItemListType]);
    if (type < 0 || type > 3) {
        error.ExcSet(FAILURE, JexExcArgs("JexSraServer::Server() Not a valid list type"));
        return false;
    }
    // For example, a type of "2" gives OPENCALLS.
    command = kLists[type];
    const struct {
        int item;
        const char* qualifier;
    } dates[] = {{kSraItemBefore, "/before="}, {kSraItemSince, "/since="}};
    bool dated = false;
    for (const auto& date : dates) {
        if (!Present(connect[date.item])) continue;
        const JexString text = JexSraDateText(JexSraText(connect[date.item]).Text());
        // An empty result means the date did not convert. `command` may already hold part of its
        // text, but the caller abandons it on false.
        if (!*text.Text()) {
            error.ExcSet(INVALIDDATE, JexExcArgs("JexSraServer::Server() Date conversion error"));
            return false;
        }
        command += date.qualifier;
        command += text.Text();
        dated = true;
    }
    // "/created" is appended once, whatever number of dates is present.
    if (dated) command += "/created";
    return true;
}

// Takes the pointer by reference so it becomes null; a second call finds null and does nothing.
void JexSraServer::CloseFile(std::FILE*& file) {
    if (file) std::fclose(file);
    file = nullptr;
}

std::FILE* JexSraServer::CreateWorkFile(const JexString& acid) {
    // The access id comes from the client: only a short run of harmless
    // characters goes into the name.
    std::string safe;
    for (const char* c = acid.Text(); *c && safe.size() < kMaxAcidInName; ++c) {
        const unsigned char u = static_cast<unsigned char>(*c);
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                          (u >= '0' && u <= '9') || u == '.' || u == '_' || u == '-';
        safe += keep ? static_cast<char>(u) : '_';
    }
    char name[128];
    // The process id is written as 8 hex digits and the time as 10 decimal digits, followed by the
    // reduced access id. For example, "ab/c d" becomes "ab_c_d".
    std::snprintf(name, sizeof name, "jex_sra_%8.8x%10.10lld.%s",
                  static_cast<unsigned>(GetCurrentProcessId()),
                  static_cast<long long>(std::time(nullptr)), safe.c_str());
    // Exclusive: two requests of one second never share a file.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // When a name already exists, the suffixes _1 to _99 are tried in turn. Any other open
        // error stops at once, and 100 collisions give null.
        std::string path = name;
        if (attempt > 0) path += "_" + std::to_string(attempt);
        // O_EXCL makes the open fail on any file that already exists rather than reuse it. Mode
        // 0600 is applied to the new file.
        const int fd = platform::OpenFile(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return nullptr;
        }
        // If the descriptor cannot be wrapped in a stream, the just-created file is removed, so no
        // empty file is left behind.
        std::FILE* file = platform::StreamOf(fd, "w");
        if (!file) {
            platform::RemoveFile(path.c_str());
            return nullptr;
        }
        // workFile_ is set only once a stream exists; Serve's guard deletes whatever path it
        // names.
        workFile_ = path.c_str();
        return file;
    }
    return nullptr;
}

// The error is recorded on this object, copied by the logger, and then loaded into the reject
// message. If encoding fails, nothing is sent, but the code is still returned. No Disconnect
// follows.
int JexSraServer::RejectWith(JexSraServerLink& link, int code, const JexExcArgs& args,
                             JexException* cause) {
    ExcRaise(code, args, cause);
    if (logger_) logger_->GetFromException(this);
    JexNetMsg reject(kSraReject);
    JexTIELoadException(*this, reject);
    JexBuffer wire;
    if (reject.Encode(wire) == JexNetMsg::kEncoded) link.Reject(wire);
    return code;
}

// Sends whatever error is already recorded on this object. Disconnect runs even when encoding
// fails, and the caller's code, not the recorded one, is returned.
int JexSraServer::FailureSequence(JexSraServerLink& link, int code) {
    JexNetMsg failure(kSraFailure);
    JexTIELoadException(*this, failure);
    if (logger_) logger_->GetFromException(this);
    JexBuffer wire;
    if (failure.Encode(wire) == JexNetMsg::kEncoded) {
        // Accepted: the failure reply reaches the client; not yet accepted:
        // the reject data does.
        link.PutMsg(wire, JexSession::kSynchronous);
        link.Reject(wire);
    }
    link.Disconnect();
    return code;
}

int JexSraServer::ClientEnded(JexSraServerLink& link, int summary, const char* who) {
    ExcSet(summary, JexExcArgs(who));
    // The session's error becomes the cause only when the session holds a non-zero code. There is
    // no send and no Disconnect.
    ExcSetText("JexSra::GETMSGERR, The client ended before the end of the request", JexExcArgs(who),
               link.Error().Code() != 0 ? &link.Error() : nullptr);
    Raise();
    if (logger_) logger_->GetFromException(this);
    return summary;
}

int JexSraServer::Fail(JexSraServerLink& link, int code, const JexExcArgs& args,
                       JexException* cause) {
    ExcRaise(code, args, cause);
    return FailureSequence(link, code);
}

int JexSraServer::NoMemory(JexSraServerLink& link, const char* where) {
    // ENOMEM, attributed to "malloc", is recorded as the cause beneath FAILURE.
    JexErrno cause(ENOMEM, "malloc");
    return Fail(link, FAILURE, JexExcArgs(where), &cause);
}

int JexSraServer::Server(JexSession& session) {
    // The link wraps the caller's session and lives only for this call.
    JexSraSessionLink link(session);
    return Serve(link);
}

int JexSraServer::Serve(JexSraServerLink& link) {
    JexTrace trace(kTraceFile, "Server()", __LINE__);
    // The steps run in order: platform, listen, checks, accept, work file, dispatch. Each step
    // returns its own code and ends the call at its first failure.
    link.SetSuppress(1);
    if (!ServesOnThisPlatform())
        return JexException::Fail(VERNOTSUPPORTED,
                                  JexExcArgs("JexSraServer::Server():  Server only runs on Qvos"));
    JexBuffer data;
    if (const int rc = OpenConnection(link, data); rc != OK) return rc;
    trace.Ckpt("Server's Listen() completed");
    JexNetMsg connect;
    JexString acid("", 1);
    long kind = 0;
    if (const int rc = CheckRequest(link, data, connect, acid, kind); rc != OK) return rc;
    trace.Ckpt("Passed initial checks");
    if (const int rc = AcceptRequest(link, kind); rc != OK) return rc;

    // The work file is closed and deleted on every way out.
    std::FILE* file = nullptr;
    // Cleared so that a path left from an earlier call on this object is never deleted by this
    // call's guard.
    workFile_ = "";
    // The guard's destructor runs on every later return, including those from Dispatch. It closes
    // the file if it is still open, deletes the named file, and empties workFile_. Being declared
    // after `file`, it is destroyed before that variable.
    struct WorkFileGuard {
        std::FILE*& file;
        JexString& path;
        ~WorkFileGuard() {
            CloseFile(file);
            if (*path.Text()) JexDeleteFile(path.Text());
            path = "";
        }
    } guard{file, workFile_};
    // A review writes no file. Every other kind needs one, because Dispatch writes the header
    // records into it.
    if (kind != kSraKindReview) {
        file = CreateWorkFile(acid);
        if (!file) return Fail(link, FILEOPENERR, JexExcArgs("JexSra::Server()File open Error"));
    }

    trace.Ckpt("Dispatching to major function");
    // `file` goes by reference, so a handler's CloseFile nulls this variable and the guard does
    // not close it again.
    return Dispatch(link, connect, kind, file);
}

int JexSraServer::OpenConnection(JexSraServerLink& link, JexBuffer& data) {
    if (logger_) {
        JexLogger& log = *logger_;
        // These defaults are written before anything can fail; later failures pass the recorded
        // exception to the logger.
        log["Record-Type"] = "Metric";
        log["Current-Role"] = "Server";
        log["Application"] = kSraApplication;
        log["Description"] = "Connection request from Client";
        log["Exit-Status"] = "SUCCESSFUL";
    }
    // The local domain list is the list of access ids that Listen accepts; the node list becomes
    // DST_NODE.
    const JexString domains = local_domain_list();
    const JexString nodes = local_node_list();
    const ServerPaths& paths = Paths();

    // A session that refuses its set-up fails this connection, never the
    // process that hosts the server.
    const struct {
        JexSession::Attribute attribute;
        const char* value;
        const char* text;
    } settings[] = {
        {JexSession::ROUTE_MAP, paths.routeMap.Text(), "JexSraServer::Server() ROUTE_MAP refused"},
        {JexSession::CRYPTO_PATH, paths.keyDir.Text(),
         "JexSraServer::Server() CRYPTO_PATH refused"},
        {JexSession::DST_NODE, nodes.Text(), "JexSraServer::Server() DST_NODE refused"},
    };
    // SetAttr's return value is not used; the session's Code after each setting decides. The first
    // refusal stops the loop before Listen, and with no client yet, nothing is sent.
    for (const auto& setting : settings) {
        link.SetAttr(setting.attribute, setting.value);
        if (link.Code() != 0) {
            ExcRaise(SESSIONERR, JexExcArgs(setting.text), &link.Error());
            if (logger_) logger_->GetFromException(this);
            return SESSIONERR;
        }
    }

    // Either a non-zero return or a non-zero session code counts as failure.
    if (link.Listen(kSraApplication, domains.Text(), data) != 0 || link.Code() != 0) {
        ExcRaise(LISTENERR, JexExcArgs("JexSraServer::Server() Listen failed"), &link.Error());
        if (logger_) logger_->GetFromException(this);
        return LISTENERR;
    }
    // Only waits after Listen are bounded; the wait inside Listen is not.
    link.BoundWaits();
    // Filled only once a client has connected.
    if (logger_) link.FillLog(*logger_);
    return OK;
}

// The access check comes before decoding, so a client that is not authorised is refused without
// its data being parsed. Later checks are decode, SRC_ACID, kind and version, and the first one
// that fails sends the reject.
int JexSraServer::CheckRequest(JexSraServerLink& link, const JexBuffer& data, JexNetMsg& connect,
                               JexString& acid, long& kind) {
    // Checks before accepting.
    {
        JexString acids("", 1), srcNodes("", 1), user("", 1), application("", 1);
        link.GetAttr(JexSession::SRC_ACID, acids);
        link.GetAttr(JexSession::SRC_NODE, srcNodes);
        link.GetAttr(JexSession::SRC_USER, user);
        link.GetAttr(JexSession::APPLICATION, application);
        JexAccessCheck access(acids, srcNodes, user, application, "");
        if (!access.Permitted())
            return RejectWith(link, ACCESSFAIL, JexExcArgs("JexSra::Server() Not Authorized"));
    }
    connect.Decode(data);
    if (connect.Corrupt())
        return RejectWith(link, CONVERSIONERR, JexExcArgs("JexSra::Server() Conversion error"));
    if (link.GetAttr(JexSession::SRC_ACID, acid) != 0)
        return RejectWith(link, SESSIONERR, JexExcArgs("JexSraServer::Server() SRC_ACID unread"),
                          &link.Error());
    // Kept in numeric_ and later shifted into the dispatch word.
    numeric_ =
        Present(connect[kSraItemNumeric]) ? connect[kSraItemNumeric].GetLong() : kDefaultNumeric;
    kind = ItemNumber(connect[kSraItemKind]);
    if (kind < kSraKindNew || kind > kSraKindListFetch)
        return RejectWith(link, NOTVALIDREQUEST,
                          JexExcArgs("JexSra::Server() Not a valid request"));
    // The version is printed to standard error before the check; only 20 to 29 inclusive pass.
    const int32_t version = connect[kSraItemVersion].GetLong();
    std::fprintf(stderr, "Client's version is %d.\n", version);
    if (version < 20 || version > 29)
        return RejectWith(link, NOTVALIDVERSION,
                          JexExcArgs("JexSra::Server() Not a valid Version"));
    return OK;
}

int JexSraServer::AcceptRequest(JexSraServerLink& link, long kind) {
    JexNetMsg accept(kSraAccept);
    JexConfig config;
    // Read again on each connection. A value of 0 means ReadBody applies no byte limit.
    limit_ = static_cast<uint32_t>(config.Value("SRA.MaxSubmitBytes", 0));
    if (kind == kSraKindNew) accept[kSraItemSizeLimit].SetLong(static_cast<int32_t>(limit_));
    // Only new requests and list fetches are accepted here. Augments and reviews are accepted
    // inside their handlers, after the request number has been validated.
    if (kind == kSraKindNew || kind == kSraKindListFetch) {
        JexBuffer wire;
        // On failure the link is disconnected, and no reject or failure message is sent.
        if (accept.Encode(wire) != JexNetMsg::kEncoded || link.Accept(wire) != 0) {
            ExcRaise(SESSIONERR, JexExcArgs("JexSraServer::Server() Accept failed"), &link.Error());
            if (logger_) logger_->GetFromException(this);
            link.Disconnect();
            return SESSIONERR;
        }
    }
    return OK;
}

int JexSraServer::Dispatch(JexSraServerLink& link, const JexNetMsg& connect, long kind,
                           std::FILE*& file) {
    JexString path("", 1);
    link.GetAttr(JexSession::PATH, path);
    const int platform = PlatformCode(path);
    // The platform code occupies the low 8 bits. For example, numeric_ 3 and platform 5 give 3<<8
    // plus 5, which is 773. The dispatch record holds kDispatchTag (200) and then this word.
    const uint32_t word = (static_cast<uint32_t>(numeric_) << 8) + static_cast<uint32_t>(platform);
    JexBuffer dispatch;
    dispatch.SetLong(kDispatchTag);
    JexBuffer wordBytes;
    wordBytes.SetLong(static_cast<int32_t>(word));
    dispatch += static_cast<const JexBufferBase&>(wordBytes);

    // Writes the header records, the request record being `request`.
    auto header = [&](const JexBuffer& request) {
        write_data(file, kTagContact, nullptr, connect[kSraItemContact]);
        write_data(file, kTagRequest, nullptr, request);
        write_data(file, kTagSubject, nullptr, connect[kSraItemSubject]);
        write_data(file, kTagDispatch, nullptr, dispatch);
    };
    auto missing = [&](int a, int b, int c) {
        return !Present(connect[a]) || !Present(connect[b]) || !Present(connect[c]);
    };
    // The items that go into the header records as they are.
    auto forged = [&](int a, int b, int c) {
        return HoldsLineFeed(connect[a]) || HoldsLineFeed(connect[b]) || HoldsLineFeed(connect[c]);
    };
    // Presence is checked before line feeds, so a missing item is reported even when another item
    // holds a line feed.
    switch (kind) {
        case kSraKindNew:
            if (missing(kSraItemContact, kSraItemAccessNumber, kSraItemSubject))
                return Fail(link, NODATAERR,
                            JexExcArgs("JexSra::Server(): Mandatory data not specified"));
            if (forged(kSraItemContact, kSraItemAccessNumber, kSraItemSubject))
                return Fail(link, NODATAERR, JexExcArgs(kLineFeedInValue));
            // A new request's request record is the access number exactly as the client sent it.
            header(connect[kSraItemAccessNumber]);
            return NewSrq(link, connect, file);
        case kSraKindAugment: {
            if (missing(kSraItemContact, kSraItemRequestNumber, kSraItemSubject))
                return Fail(link, NODATAERR,
                            JexExcArgs("JexSra::Server()Mandatory data not specified"));
            if (forged(kSraItemContact, kSraItemRequestNumber, kSraItemSubject))
                return Fail(link, NODATAERR, JexExcArgs(kLineFeedInValue));
            // For example, request number 12345 gives the record "SRQ$12345".
            JexBuffer request(JexString("SRQ$"));
            request += static_cast<const JexBufferBase&>(connect[kSraItemRequestNumber]);
            header(request);
            return AugSrq(link, connect, file);
        }
        // A review has no work file and no header records.
        case kSraKindReview: return ReviewSrq(link, connect);
        // Reached by any kind that passed CheckRequest and is not named above.
        default: {
            if (missing(kSraItemContact, kSraItemListType, kSraItemSubject))
                return Fail(link, NODATAERR,
                            JexExcArgs("JexSra::Server()Mandatory data not specified"));
            if (forged(kSraItemContact, kSraItemSubject, kSraItemSubject))
                return Fail(link, NODATAERR, JexExcArgs(kLineFeedInValue));
            JexString command("", 1);
            // ListCommand has already recorded its error on this object, and that code drives the
            // failure sequence.
            if (!ListCommand(connect, command, *this)) {
                Raise();
                return FailureSequence(link, Code());
            }
            // The list command becomes the request record, and FetchSrqList's back-end reads it
            // from there.
            header(JexBuffer(command));
            return FetchSrqList(link, connect, file);
        }
    }
}

int JexSraServer::ReadBody(JexSraServerLink& link, std::FILE* file, bool withHeaders,
                           const char* who, const char* conversionText) {
    // Handles one message per pass: receive, decode, return at End, and accept only Data. Every
    // value is checked for line feeds before any write, and only line bytes count toward limit_.
    const JexString protocolText = JexString(who) + " Protocol error";
    const JexString lineFeedText = JexString(who) + " A line holds a line feed";
    const struct {
        int item;
        const char* label;
    } headers[] = {
        {kSraItemOsInfo, "Operating System Info : "},
        {kSraItemSoftwareInfo, "Software Info : "},
        {kSraItemHardwareInfo, "Hardware Info : "},
    };
    // Never wraps: at most one item (under 16 MB) past a 32-bit limit.
    int64_t total = 0;
    for (;;) {
        JexBuffer in;
        // -1 means no reply is sent; the caller records ClientEnded.
        if (link.GetMsg(in, 0) != 0) return -1;
        JexNetMsg msg;
        msg.Decode(in);
        if (msg.Corrupt()) return Fail(link, CONVERSIONERR, JexExcArgs(conversionText));
        // End returns 0 even when no data line came.
        if (msg.Type() == kSraEnd) return 0;
        if (msg.Type() != kSraData)
            return Fail(link, PROTOCOLERR, JexExcArgs(protocolText.Text()), &link.Error());
        const JexBuffer& line = msg[kSraItemLine];
        // Every value is checked before any is written.
        bool forged = HoldsLineFeed(line);
        for (const auto& h : headers)
            forged = forged || (withHeaders && HoldsLineFeed(msg[h.item]));
        if (forged) return Fail(link, NODATAERR, JexExcArgs(lineFeedText.Text()));
        if (Present(line)) {
            total += line.Length();
            // With a limit of 1000, lines of 600 and 500 make 1100 on the second line, which fails
            // with BYTELIMITERR. The first line is already in the file by then.
            if (limit_ != 0 && total > static_cast<int64_t>(limit_))
                return Fail(link, BYTELIMITERR,
                            JexExcArgs(who, Clamp32(total), static_cast<int32_t>(limit_)),
                            &link.Error());
            write_data(file, kTagBody, nullptr, line);
        }
        // Header items are written after the line, each with its label, every time they appear.
        if (!withHeaders) continue;
        for (const auto& h : headers)
            if (Present(msg[h.item])) write_data(file, kTagBody, h.label, msg[h.item]);
    }
}

int JexSraServer::Finish(JexSraServerLink& link, std::FILE*& file, bool augment) {
    // The file is closed first, so its buffered records are on disk before the back-end reads the
    // path.
    CloseFile(file);
    const int summary = augment ? PROBAUGFAIL : PROBSUBFAIL;
    const char* summaryText = augment ? "Problem augmentation failed" : "Problem submission failed";
    if (!backEnd_) return Fail(link, summary, JexExcArgs(summaryText));

    // Cleared so that Code() == OK afterwards shows the back-end recorded nothing.
    ExcSet(OK);
    JexString number("", 1);
    const int status = augment ? backEnd_->Augment(workFile_.Text(), *this)
                               : backEnd_->Submit(workFile_.Text(), number, *this);
    if (status != OK) {
        if (Code() == OK) ExcSet(summary, JexExcArgs(summaryText));
        Raise();
        // The back-end's status is what Server returns, not the summary code.
        return FailureSequence(link, status);
    }
    JexNetMsg reply;
    // For an augmentation `number` stays as built here, because Augment never sets it.
    JexSraBuildSuccess(number, reply);
    if (Send(link, reply, JexSession::kSynchronous) != 0) {
        ExcRaise(PUTMSGERR, JexExcArgs("JexSraServer::Server() PutMsg error"), &link.Error());
        if (logger_) logger_->GetFromException(this);
        link.Disconnect();
        return PUTMSGERR;
    }
    // Stored only after the success reply was sent.
    number_ = number;
    AwaitClientEnd(link);
    ExcSet(OK);
    return OK;
}

// The back-end is asked first; NOT_VENDOR, or having no back-end, falls back to the obligation
// map. The owner is trimmed and compared without regard to case, so "ABC " matches "abc". A
// mismatch gives CHS_NOMATCH, and other codes pass through unchanged.
int JexSraServer::ValidateSrq(JexObligation& map, const JexString& acid, const JexString& srq) {
    if (backEnd_) {
        JexString owner("", 1);
        const int found = backEnd_->LookupSrq(srq, owner);
        if (found != JexObligation::NOT_VENDOR) {
            if (found != 0) return found;
            owner.SetCaseSensitive(0);
            owner.Trim();
            return owner.Compare(acid) == 0 ? 0 : static_cast<int>(JexObligation::CHS_NOMATCH);
        }
    }
    return map.JexValidateSrq(acid, srq);
}

int JexSraServer::NewSrq(JexSraServerLink& link, JexNetMsg connect, std::FILE*& file) {
    JexTrace trace(kTraceFile, "NewSrq()", __LINE__);
    (void)connect;
    const int body = ReadBody(link, file, true, "JexSraServer::NewSrq()",
                              "JexSraServer::NewSrq() corrupt message received");
    if (body > 0) return body;
    // The client is gone: no one to answer.
    if (body < 0) return ClientEnded(link, PROBSUBFAIL, "JexSraServer::NewSrq()");
    return Finish(link, file, false);
}

int JexSraServer::AugSrq(JexSraServerLink& link, JexNetMsg connect, std::FILE*& file) {
    JexTrace trace(kTraceFile, "AugSrq()", __LINE__);
    JexObligation map;
    JexString acid("", 1);
    link.GetAttr(JexSession::SRC_ACID, acid);
    const JexString srq = JexSraText(connect[kSraItemRequestNumber]);
    // Validated before the accept, so a client that does not own the request is rejected and sends
    // no body.
    const int valid = ValidateSrq(map, acid, srq);
    if (valid != 0) {
        std::fprintf(stderr, "AccessNo-SRQID mismatch;Error - %d.\n", valid);
        return RejectWith(link, INVALIDSRQID, JexExcArgs("", srq));
    }
    JexNetMsg accept(kSraAcceptUntyped);
    // The augment's accept carries the same limit that ReadBody enforces.
    accept[kSraItemSizeLimit].SetLong(static_cast<int32_t>(limit_));
    JexBuffer wire;
    if (accept.Encode(wire) == JexNetMsg::kEncoded) link.Accept(wire);

    const int body =
        ReadBody(link, file, false, "JexSraServer::AugSrq()",
                 "JexSraServer::AugSrq()Conversion from JexBuffer to JexNetMsg failed");
    if (body > 0) return body;
    if (body < 0) return ClientEnded(link, PROBAUGFAIL, "JexSraServer::AugSrq()");
    return Finish(link, file, true);
}

int JexSraServer::ReviewSrq(JexSraServerLink& link, JexNetMsg connect) {
    JexTrace trace(kTraceFile, "ReviewSrq()", __LINE__);
    JexObligation map;
    JexString acid("", 1);
    link.GetAttr(JexSession::SRC_ACID, acid);
    const JexString srq = JexSraText(connect[kSraItemRequestNumber]);
    // A review that names no request finds none.
    const int valid = Present(connect[kSraItemRequestNumber])
                          ? ValidateSrq(map, acid, srq)
                          : static_cast<int>(JexObligation::CHS_NOSRQ);
    if (valid != 0) {
        std::fprintf(stderr, "AccessNo-SRQID mismatch;Error - %d.\n", valid);
        return RejectWith(link, INVALIDSRQID, JexExcArgs("", srq));
    }

    // Only units filled in by the back-end count; CheckReview's `answer` is not used further.
    JexFieldedString units('\0');
    int found = backEnd_ ? backEnd_->WorkUnits(srq, units) : JexObligation::NOT_VENDOR;
    if (found == JexObligation::NOT_VENDOR) {
        JexString answer("", 1);
        found = map.CheckReview(srq, answer);
    }
    if (found != 0)
        return RejectWith(
            link, FAILURE,
            JexExcArgs("JexSraServer::ReviewSrq() Error fetching from JexObligation class"));

    // The accept carries the count as decimal text; for example, 3 units give "3" under item '1'.
    const int count = units.Count();
    JexNetMsg accept(kSraAcceptUntyped);
    char countText[16];
    std::snprintf(countText, sizeof countText, "%d", count);
    JexSraSetText(accept, kSraItemWorkUnitCount, JexString(countText));
    JexBuffer wire;
    if (accept.Encode(wire) == JexNetMsg::kEncoded) link.Accept(wire);

    JexNetMsg line;
    JexNetMsg end;
    JexSraBuildEnd(end);
    for (;;) {
        JexBuffer in;
        // Returns without recording an error or sending anything.
        if (link.GetMsg(in, 0) != 0) return PROTOCOLERR;
        JexNetMsg query;
        query.Decode(in);
        if (query.Corrupt())
            return Fail(
                link, CONVERSIONERR,
                JexExcArgs(
                    "JexSraServer::ReviewSrq() Conversion from JexBuffer to JexNetMsg failed"),
                &link.Error());
        if (query.Type() == kSraEnd) {
            // End from the client is the only successful way out of this loop.
            link.Disconnect();
            ExcSet(OK);
            return OK;
        }
        if (query.Type() != kSraQuery)
            return Fail(link, PROTOCOLERR, JexExcArgs("JexSraServer::ReviewSrq() Protocol error"),
                        &link.Error());
        const long n = ItemNumber(query[kSraItemWorkUnit]);
        // With 3 units, a query of "2" sends units[1]. Both "0" and non-numeric text (0 under
        // strtol) fail with WORKUNITNOTEXIST.
        if (n < 1 || n > count)
            return Fail(link, WORKUNITNOTEXIST,
                        JexExcArgs("JexSraServer::ReviewSrq() range check", Clamp32(n)));
        JexFieldedString lines('\n');
        // A false result from splitting or building is treated as lack of memory, so no partial
        // unit is sent.
        if (!JexSraSplitLines(units[static_cast<int>(n - 1)], lines))
            return NoMemory(link, "JexSraServer::ReviewSrq()");
        for (int i = 0; i < lines.Count(); ++i) {
            if (!JexSraBuildLine(lines[i], line))
                return NoMemory(link, "JexSraServer::ReviewSrq()");
            if (Send(link, line, 0) != 0)
                return Fail(link, PUTMSGERR, JexExcArgs("JexSraServer::ReviewSrq() PutMsg error"),
                            &link.Error());
        }
        // After each unit, a synchronous end message marks its close, and the loop waits for the
        // next query.
        if (Send(link, end, JexSession::kSynchronous) != 0)
            return Fail(link, PUTMSGERR, JexExcArgs("JexSraServer::ReviewSrq() PutMsg error"),
                        &link.Error());
    }
}

int JexSraServer::FetchSrqList(JexSraServerLink& link, JexNetMsg connect, std::FILE*& file) {
    JexTrace trace(kTraceFile, "FetchSrqList()", __LINE__);
    (void)connect;
    // Closed before the back-end reads the path; the file holds only the header records.
    CloseFile(file);
    const char* text = "JexSraServer::FetchSrqList() list not available";
    if (!backEnd_) return Fail(link, LISTNOTAVAIL, JexExcArgs(text));
    ExcSet(OK);
    JexFieldedString lines('\n');
    const int status = backEnd_->FetchList(workFile_.Text(), lines, *this);
    if (status != OK) {
        // A back-end that recorded nothing leaves LISTNOTAVAIL as the error sent.
        if (Code() == OK) ExcSet(LISTNOTAVAIL, JexExcArgs(text));
        Raise();
        return FailureSequence(link, status);
    }
    JexNetMsg line;
    // Lines go out without the synchronous flag; only the end message that follows is sent
    // synchronously.
    for (int i = 0; i < lines.Count(); ++i) {
        if (!JexSraBuildLine(lines[i], line)) return NoMemory(link, "JexSraServer::FetchSrqList()");
        if (Send(link, line, 0) != 0)
            return Fail(link, PUTMSGERR, JexExcArgs("JexSraServer::FetchSrqList() PutMsg error"),
                        &link.Error());
    }
    JexNetMsg end;
    JexSraBuildEnd(end);
    if (Send(link, end, JexSession::kSynchronous) != 0)
        return Fail(link, PUTMSGERR, JexExcArgs("JexSraServer::FetchSrqList() PutMsg error"),
                    &link.Error());
    AwaitClientEnd(link);
    ExcSet(OK);
    return OK;
}
