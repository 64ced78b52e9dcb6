// JexMailer and SmtpClient: one mail message composed and delivered to an SMTP server.
#include "jexlink/mail/JexMailer.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "jexlink/core/JexAlarmClock.h"
#include "jexlink/core/JexConfig.h"
#include "jexlink/core/JexFieldedString.h"
#include "jexlink/core/JexPlatform.h"
#include "jexlink/core/JexTime.h"
#include "jexlink/core/JexTrace.h"
#include "jexlink/core/JexUtilities.h"
#include "jexlink/core/JexVBPrintF.h"
#include "jexlink/transport/JexNetAddr.h"
#include "jexlink/transport/JexNetIO.h"
#include "platform/base/Host.h"
#include "platform/net/Resolver.h"

// The text table is built from JEXMAILER_TEXTS, so the codes OK (0), BADATTR (1) and SEND_FAIL (2)
// each get their own message template.
#define JEX_TEXT_CLASS JexMailer
const JexTextRow JexMailer::kTextTable[] = JEX_TEXT_TABLE(JEXMAILER_TEXTS);
#undef JEX_TEXT_CLASS

// Deliver passes this text as the last header argument, so it appears in the X-JEX-Module-ID
// header of every message sent.
const char* const JexMailer::kModuleId = "JexMailer.cpp T2.2-EFT8 SMTP mailer";

namespace {

constexpr const char* kTraceFile = "JexMailer";
// The message's header block; the body text and the closing "." follow it.
constexpr const char* kHeaderFormat =
    "From: %s <%s>\r\nTo: %s\r\nReply-To: %s\r\nDate: %s\r\nSubject: %s\r\n"
    "X-JEX-Version: %s\r\nX-JEX-Module-ID: %s\r\n\r\n";

// Used for the HELO name and for the default contact address; an empty platform host name falls
// back to "localhost", so neither is ever built from an empty name.
std::string LocalHostName() {
    const std::string name = platform::HostName();
    return name.empty() ? "localhost" : name;
}

// The host and service of a server text: "[v6]:service", "[v6]" and a
// whole IPv6 literal name an IPv6 host; any other text is split at its
// first ':' (the service being what follows, up to a second one).
void SplitServer(const JexString& text, JexString& host, JexString& service) {
    // Example: "[fd00:6::1]:2525" has close at 10 and rest ":2525", which gives host "fd00:6::1"
    // and service "2525"; "[fd00:6::1]" gives an empty service, which Connect turns into "smtp".
    const std::string whole = text.Text();
    const size_t close = whole.find(']');
    if (!whole.empty() && whole[0] == '[' && close != std::string::npos) {
        const std::string rest = whole.substr(close + 1);
        if (rest.empty() || rest[0] == ':') {
            host = whole.substr(1, close - 1).c_str();
            service = rest.empty() ? "" : rest.substr(1).c_str();
            return;
        }
    }
    // A bracket followed by anything other than ':' falls through to here. A bare literal such as
    // "fd00:6::1:25" parses whole, so all of it is the host rather than being split at a colon.
    if (platform::ParseIpv6Literal(whole)) {
        host = text;
        service = "";
        return;
    }
    JexFieldedString parts(text, ':');
    host = parts.Field(0);
    service = parts.Field(1);
}

// Loops up to Length(), so an empty buffer or one without storage counts as having no break.
bool HasLineBreak(const JexBufferBase& text) {
    for (int i = 0; i < text.Length(); ++i)
        if (text.Data()[i] == '\r' || text.Data()[i] == '\n') return true;
    return false;
}

// A text argument that formats as itself also when empty (an argument
// without storage would show as "<Null>").
JexExcArg TextArg(const JexBufferBase& text) {
    // Used for the MAIL and RCPT addresses and for header values, so an empty text yields "<>" or
    // an empty header rather than the null marker.
    JexExcArg arg(text);
    if (!arg.Data()) arg.SetLength(0);
    return arg;
}

// Copies exactly Length() bytes, so the buffers, which carry no terminator of their own, can be
// printed with %s.
JexString AsText(const JexBuffer& buffer) {
    if (!buffer.Data()) return JexString("");
    return JexString::FromBytes(buffer.Data(), buffer.Length());
}

}  // namespace

// --- JexMailer -----------------------------------------------------------------

JexMailer::JexMailer(JexBuffer source, JexBuffer name, JexBuffer recipient, JexBuffer subject)
    : JexException(kTextTable, "JexMailer"),
      source_(source),
      name_(name),
      recipient_(recipient),
      subject_(subject) {
    JexTrace trace(kTraceFile, "JexMailer()", __LINE__);
    // Every later ExcSet and Fail on the mailer then only records its state, and Send reports
    // through its return value and Code().
    SetSuppress(1);
}

JexMailer::~JexMailer() { JexTrace trace(kTraceFile, "~JexMailer()", __LINE__); }

void JexMailer::AddLine(const char* line) {
    JexTrace trace(kTraceFile, "AddLine()", __LINE__);
    // The length the body must reach if both appends succeed, taken before them. Example: a
    // 10-byte body and the line "abc" give 14. A null line counts as zero bytes and adds only the
    // LF.
    const int64_t wanted =
        body_.Length() + (line ? static_cast<int64_t>(std::strlen(line)) : 0) + 1;
    if (line) body_ += JexBufferBase(line);
    body_ += '\n';
    // A failed append leaves the body freed: the lines so far are lost.
    if (body_.Length() != wanted) bodyLost_ = true;
}

void JexMailer::EraseLines() {
    JexTrace trace(kTraceFile, "EraseLines()", __LINE__);
    body_.Free();
    // Clearing the flag here lets a mailer whose earlier lines were lost be filled and sent again.
    bodyLost_ = false;
}

void JexMailer::Cancel() {
    JexTrace trace(kTraceFile, "Cancel()", __LINE__);
    source_.Free();
    name_.Free();
    recipient_.Free();
    subject_.Free();
    body_.Free();
    // The loss flag goes with the body, so a cancelled mailer starts from a clean state.
    bodyLost_ = false;
}

void JexMailer::Dump() {
    JexTrace trace(kTraceFile, "Dump()", __LINE__);
    // AsText lets freed or never-set buffers print as empty lines rather than pass null to %s.
    std::fprintf(stderr, "Source Address: %s\n", AsText(source_).Text());
    std::fprintf(stderr, "Senders personal Name: %s\n", AsText(name_).Text());
    std::fprintf(stderr, "Recipient Address: %s\n", AsText(recipient_).Text());
    std::fprintf(stderr, "Subject: %s\n", AsText(subject_).Text());
    std::fprintf(stderr, "Mail Message:\n%s\n", AsText(body_).Text());
    std::fflush(stderr);
}

bool JexMailer::BodyText(const JexBuffer& body, JexBuffer& text) {
    const char* p = body.Data();
    const char* end = p ? p + body.Length() : p;
    // The size first, so that the text is made in one allocation.
    int64_t size = 0;
    for (const char* at = p; at && at < end;) {
        const char* lf =
            static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
        const char* stop = lf ? lf : end;
        size += (stop > at && *at == '.') + (stop - at) + 2;
        at = lf ? lf + 1 : end;
    }
    // The cap keeps the cast to int exact; a larger or failed allocation reports no memory.
    if (size > INT_MAX - 64 || !text.SetLengthForOverwrite(static_cast<int>(size))) return false;
    char* out = text.Data();
    while (p && p < end) {
        const char* lf =
            static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* stop = lf ? lf : end;
        // This pass must write exactly what the sizing pass counted, because the length was set
        // from it and nothing is checked afterwards. stop > p keeps an empty line from having its
        // first byte read.
        if (stop > p && *p == '.') *out++ = '.';
        std::memcpy(out, p, static_cast<size_t>(stop - p));
        out += stop - p;
        *out++ = '\r';
        *out++ = '\n';
        p = lf ? lf + 1 : end;
    }
    return true;
}

bool JexMailer::HeadersClean(const JexString& headerSender, const JexString& envelopeSender) {
    struct Field {
        const JexBufferBase& text;
        const char* name;
    };
    // The first field in this order that holds a break is the one reported. When the source is
    // empty, headerSender is the contact text, so a broken contact shows as "Source Address".
    const Field fields[] = {
        {recipient_, "Recipient Address"},
        {subject_, "Subject"},
        {name_, "Personal Name"},
        {headerSender, "Source Address"},
        {envelopeSender, "Contact.EmailAddr"},
    };
    for (const Field& f : fields) {
        if (!HasLineBreak(f.text)) continue;
        // The BADATTR state recorded here becomes the cause beneath SEND_FAIL, which is what
        // callers reach through Cause().
        ExcSet(BADATTR, JexExcArgs("JexMailer::Send", f.name));
        Fail(SEND_FAIL, JexExcArgs("JexMailer::Send", recipient_), this);
        return false;
    }
    return true;
}

int JexMailer::Send() {
    JexTrace trace(kTraceFile, "Send()", __LINE__);
    // Memory that runs out below fails the send like any other shortage.
    return RunCatchingBadAlloc([this] { return Deliver(); }, [this] { return NoMemory(); },
                               [] { return SEND_FAIL; });
}

int JexMailer::NoMemory() {
    // Both memory failures in Send, whether a lost body or a bad_alloc, end here with the same
    // SEND_FAIL and recipient.
    JexErrno cause(ENOMEM, "malloc");
    ExcSet(SEND_FAIL, JexExcArgs("JexMailer::Send", recipient_), &cause);
    return SEND_FAIL;
}

int JexMailer::Deliver() {
    // Clears any state left from an earlier Send on the same mailer before anything can fail.
    ExcSet(OK);
    // The mail goes whole or not at all: a body that could not be kept or
    // turned into the message text fails before connecting.
    JexBuffer bodyText;
    if (bodyLost_ || !BodyText(body_, bodyText)) return NoMemory();

    JexConfig config;
    int timeout = config.Value("Mail.LocalTimeout", 300);
    // A zero or negative setting, for example 0 or -5, would give a timer that never waits, so it
    // is replaced by the 300-second default.
    if (timeout <= 0) timeout = 300;
    const int debug = config.Value("Mail.Smtp.Debug", 0);
    JexString serverText(config.Value("Mail.Smtp.Server", "localhost").Text(), 0);
    const std::string host = LocalHostName();
    // Used only when Contact.EmailAddr is unset, and built as the user name, "@" and the local
    // host name.
    const JexString defaultContact = JexGetUserName() + "@" + host.c_str();
    const JexString envelopeSender(config.Value("Contact.EmailAddr", defaultContact.Text()).Text());
    const JexString source = AsText(source_);
    // An empty source makes the contact address both the From and the Reply-To address, as well as
    // the envelope sender.
    const JexString headerSender = *source.Text() ? source : envelopeSender;
    // Runs before the timer and the connection, so a refused header never reaches a server.
    if (!HeadersClean(headerSender, envelopeSender)) return SEND_FAIL;

    // The client outlives the timer (declared first), and the handler is
    // removed before either ends.
    SmtpClient client;
    JexAlarmClock clock(&mailer_timeout_cb, &client, static_cast<float>(timeout));
    // While this scope lives, errors the client raises go to smtp_handler with this mailer as
    // context, and the handler records them as causes of SEND_FAIL.
    JexHandlerScope handler(&client, &smtp_handler, this);
    const JexExcArgs failArgs("JexMailer::Send", recipient_);
    auto failed = [&]() {
        if (client.Aborted()) {
            // The time-out ended the step: say so above what the step saw,
            // and which step and bound it was.
            client.ExcSetText(
                "JexMailer::LATE, No end of the %1$s step within Mail.LocalTimeout (%2$s s)",
                JexExcArgs("JexMailer::Send", client.Step().c_str(),
                           std::to_string(timeout).c_str()));
            client.ExcRaise(JexTransport::TIMEOUT, JexExcArgs("JexMailer::Send"), &client);
        }
        // The handler may already have set SEND_FAIL with the client's error beneath it. Setting
        // it again only when it is absent keeps that cause in place.
        if (Code() != SEND_FAIL) ExcSet(SEND_FAIL, failArgs, &client);
        // GiveUp resets the connection instead of closing it, so leaving Deliver does not wait on
        // a server that stopped reading.
        client.GiveUp();
        return SEND_FAIL;
    };
    // A timer that cannot start fails the send before any connection, with the clock as the cause.
    if (clock.Start() != 0) {
        ExcSet(SEND_FAIL, failArgs, &clock);
        return SEND_FAIL;
    }

    client.debug = debug;
    if (client.Connect(serverText) != 0) return failed();

    // Example: the server text "LOCALHOST" is sent as the HELO name itself, while "mail6:2525"
    // sends the local host name.
    const JexString heloName =
        JexStrCaseCmp(serverText.Text(), "localhost") == 0 ? serverText : JexString(host.c_str());
    // The first argument is the step name that SendCommand records. The classes string holds the
    // reply-code first digits accepted: "2" here, and "3" for DATA's go-ahead.
    if (client.SendCommand("HELO %s", JexExcArgs("HELO", heloName), "2") != 0) return failed();
    if (client.SendCommand("MAIL From:<%s>", JexExcArgs("MAIL", TextArg(envelopeSender)), "2") != 0)
        return failed();
    if (client.SendCommand("RCPT To:<%s>", JexExcArgs("RCPT", TextArg(recipient_)), "2") != 0)
        return failed();
    if (client.SendCommand("DATA", JexExcArgs("DATA"), "3") != 0) return failed();

    JexString version("T2.2-EFT8/");
    version += JexPlatform().Text();
    // The arguments follow kHeaderFormat's order: personal name, From address, To, Reply-To, date,
    // subject, version, module id. headerSender fills both the From and the Reply-To address.
    const JexExcArgs header("message", TextArg(name_), TextArg(headerSender), TextArg(recipient_),
                            TextArg(headerSender), JexFormatTime(), TextArg(subject_), version,
                            kModuleId);
    if (client.SendMessage(kHeaderFormat, header, bodyText) != 0) return failed();
    if (client.SendCommand("QUIT", JexExcArgs("QUIT"), "2") != 0) return failed();
    // Formats as "Mail successfully delivered to <recipient>", the text that callers read after a
    // successful send.
    ExcSet(OK, JexExcArgs("JexMailer::Send", TextArg(recipient_)));
    return OK;
}

int smtp_handler(JexException* raised, void* context) {
    auto* mailer = static_cast<JexMailer*>(context);
    // The client's raised exception becomes the cause of the mailer's SEND_FAIL. Returning 0 takes
    // the error here for every code.
    mailer->Fail(JexMailer::SEND_FAIL, JexExcArgs("smtp_handler", mailer->Recipient()), raised);
    return 0;
}

void mailer_timeout_cb(void* client) {
    JexTrace trace(kTraceFile, "mailer_timeout_cb()", __LINE__);
    std::fprintf(stderr, "There is some problem delivering mail.\n");
    std::fprintf(stderr, "Maximum amount of time to deliver has been exceeded.\n");
    std::fflush(stderr);
    // With a null argument, only the report on standard error is made.
    if (client) static_cast<SmtpClient*>(client)->Abort();
}

// --- SmtpClient ------------------------------------------------------------------

SmtpClient::SmtpClient() = default;

SmtpClient::~SmtpClient() = default;

void SmtpClient::Abort() {
    // Setting the flag and reaching the endpoint under the same lock that Connect holds while it
    // attaches one means a time-out cannot fall between the two.
    std::lock_guard<std::mutex> hold(abortMutex_);
    aborted_ = true;
    if (endpoint_) endpoint_->Abort();
}

void SmtpClient::GiveUp() {
    // Does not set aborted_, so the failure that called it is not reported as a time-out.
    std::lock_guard<std::mutex> hold(abortMutex_);
    if (endpoint_) endpoint_->Abort();
}

int SmtpClient::Connect(const JexString& serverText) {
    // Kept for the "Error communicating with SMTP server" text of later failures.
    server = serverText;
    JexString host;
    JexString service;
    SplitServer(serverText, host, service);
    if (!*service.Text()) service = "smtp";
    JexNetAddr address('/');
    address.SetType('T');
    address.SetField(1, host);
    address.SetField(2, service);
    if (debug) {
        JexString text;
        std::fprintf(stderr, "Connecting to %s ...\n", address.Format(text).Text());
        std::fflush(stderr);
    }

    JexNetIO* io = nullptr;
    {
        // Under the abort lock, so a time-out either finds the endpoint or
        // keeps it from connecting.
        std::lock_guard<std::mutex> hold(abortMutex_);
        // A time-out that has already fired stops the connection from ever being made.
        if (aborted_) return Fail(CONNECTERR, JexExcArgs("SmtpClient::Connect", server));
        type_ = 'T';
        address.Format(called_);
        raiseEnd_ = 1;  // a server that hangs up is a failure, not an empty reply
        io = new_net_io(type_);
        // A null transport for type 'T' fails the connect with UNSUPPORTED.
        if (!io) return UNSUPPORTED;
        AttachEndpoint();
    }
    // step_ is set before each blocking stage, so a time-out message names the stage that was
    // waiting.
    step_ = "connect";
    const int result = io->Connect(address);
    if (result != 0) return result;
    step_ = "greeting";
    JexBuffer greeting;
    // The greeting must be of class 2; for example, "421 busy" fails the connect.
    return RecvMsg(greeting, "2");
}

int SmtpClient::SendCommand(const char* format, const JexExcArgs& args, const JexString& classes) {
    const JexBuffer& name = args[0];
    // Copies exactly Length() bytes of the first argument, such as "HELO", as the step name used
    // in time-out and long-reply texts.
    step_.assign(name.Data() ? name.Data() : "", static_cast<size_t>(name.Length()));
    JexBuffer formatted;
    if (JexVBPrintF(formatted, format, args.Buffers()) < 0)
        return Fail(FAILURE, JexExcArgs("SmtpClient::SendCommand", format));
    std::string text(formatted.Data() ? formatted.Data() : "",
                     static_cast<size_t>(formatted.Length()));
    text += "\r\n";
    if (debug) {
        std::fprintf(stderr, "S: ");
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
    // A failed write returns its transport code without reading; the raise has already gone
    // through the handler.
    const int result = PutData(text.data(), static_cast<int>(text.size()), 0);
    if (result != 0) return result;
    JexBuffer reply;
    return RecvMsg(reply, classes);
}

int SmtpClient::SendMessage(const char* format, const JexExcArgs& args, const JexBuffer& body) {
    step_ = "message";
    JexBuffer header;
    // A header that formats to nothing also fails, because a null buffer cannot be sent as the
    // first part.
    if (JexVBPrintF(header, format, args.Buffers()) < 0 || !header.Data())
        return Fail(FAILURE, JexExcArgs("SmtpClient::SendMessage", format));
    static constexpr char kEnd[] = ".\r\n";
    if (debug) {
        std::fprintf(stderr, "S: ");
        std::fwrite(header.Data(), 1, static_cast<size_t>(header.Length()), stderr);
        std::fwrite(body.Data(), 1, static_cast<size_t>(body.Length()), stderr);
        std::fputs(kEnd, stderr);
        std::fflush(stderr);
    }
    // The three parts go out in one call, so the large body is never copied into one buffer with
    // the header. The body already ends in CR LF, and an empty body leaves the header's blank line
    // before ".".
    const iovec parts[] = {
        {header.Data(), static_cast<size_t>(header.Length())},
        {body.Data(), static_cast<size_t>(body.Length())},
        {const_cast<char*>(kEnd), sizeof kEnd - 1},
    };
    const int result = PutDataParts(parts, 3);
    if (result != 0) return result;
    JexBuffer reply;
    return RecvMsg(reply, "2");
}

bool SmtpClient::NextLine(std::string& line) {
    const size_t lf = pending_.find('\n');
    // Without an LF, the bytes stay pending until more arrive.
    if (lf == std::string::npos) return false;
    line.assign(pending_, 0, lf);
    pending_.erase(0, lf + 1);
    // Only a trailing CR is removed, so a bare LF also ends a line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

int SmtpClient::BadReply(const std::string& line) {
    const char* origin = "SmtpClient::RecvMsg()";
    ExcSet(FAILURE, JexExcArgs(origin));
    ExcSetText("SmtpClient::SERVER, Error communicating with SMTP server \"%1$s\"",
               JexExcArgs(origin, server));
    // The line is shown as an argument, never read as a template.
    const std::string shown = line.size() > 200 ? line.substr(0, 200) + "..." : line;
    ExcSetText("SmtpClient::REPLY, %1$s", JexExcArgs(origin, JexString(shown.c_str())));
    Raise();
    return FAILURE;
}

int SmtpClient::LongReply() {
    const char* origin = "SmtpClient::RecvMsg()";
    ExcSet(FAILURE, JexExcArgs(origin));
    ExcSetText("SmtpClient::SERVER, Error communicating with SMTP server \"%1$s\"",
               JexExcArgs(origin, server));
    ExcSetText("SmtpClient::LONGREPLY, The reply to %1$s is longer than %2$s lines or %3$s bytes",
               JexExcArgs(origin, step_.c_str(), std::to_string(kMaxReplyLines).c_str(),
                          std::to_string(kMaxReplyBytes).c_str()));
    // Raising passes the failure to the handler Send registered, which makes it the cause of
    // SEND_FAIL.
    Raise();
    return FAILURE;
}

int SmtpClient::RecvMsg(JexBuffer& reply, const JexString& classes) {
    // Each reply starts empty; any bytes left in pending_ from the previous read are kept and read
    // first.
    reply.SetLength(0);
    const char* accepted = classes.Text();
    std::string line;
    int lines = 0;
    for (;;) {
        while (NextLine(line)) {
            if (debug) {
                std::fprintf(stderr, "R: %s\n", line.c_str());
                std::fflush(stderr);
            }
            // A reply ends within its caps, or the conversation does.
            if (++lines > kMaxReplyLines ||
                reply.Length() + static_cast<int64_t>(line.size()) + 1 > kMaxReplyBytes)
                return LongReply();
            reply += JexBufferBase(line.data(), static_cast<int>(line.size()));
            reply += '\n';
            // Every line, not only the last, must start with an accepted class digit. "554-..."
            // fails at its first line when "2" is expected.
            if (line.empty() || line.size() > kMaxReplyLine ||
                !std::memchr(accepted, line[0], std::strlen(accepted)))
                return BadReply(line);
            // A blank (or nothing) after the code ends the reply.
            if (line.size() < 4 || line[3] == ' ') return OK;
        }
        // An unterminated line already longer than the cap fails before any more is read, so a
        // server sending no LF cannot grow pending_ without end.
        if (pending_.size() > kMaxReplyLine) return BadReply(pending_);
        JexBuffer chunk;
        // A non-zero code, such as END when the server hangs up, is returned as it stands.
        const int result = GetData(chunk, 0);
        if (result != 0) return result;
        pending_.append(chunk.Data(), static_cast<size_t>(chunk.Length()));
    }
}
