// JexEmail: the library's mail message, its checks, dispatch and local delivery.
#include "jexlink/mail/JexEmail.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "jexlink/core/JexCommonRoutines.h"
#include "jexlink/core/JexConfig.h"
#include "jexlink/core/JexDataFilePath.h"
#include "jexlink/core/JexPlatform.h"
#include "jexlink/core/JexPrivLock.h"
#include "jexlink/core/JexTrace.h"
#include "jexlink/core/JexTraceSwitch.h"
#include "jexlink/core/JexUtilities.h"
#include "jexlink/mail/JexLocatorExport.h"
#include "jexlink/mail/JexMailer.h"
#include "jexlink/session/JexAuthCheck.h"

#define JEX_TEXT_CLASS JexEmail
// The JexException base is built from this table, one row per code of JEXEMAIL_TEXTS, so Code()
// values map to the header's texts.
const JexTextRow JexEmail::kTextTable[] = JEX_TEXT_TABLE(JEXEMAIL_TEXTS);
#undef JEX_TEXT_CLASS

namespace {

constexpr const char* kTraceFile = "JexEmail";
constexpr const char* kVersion = "T2.2-EFT8";

// The class-wide paths that remote delivery reads.
std::mutex pathsMutex;
// Written by every constructor under pathsMutex and read by RouteMapPath and KeyDirectory, so the
// latest object's lookup is what all readers see.
JexString routeMapPath("");
JexString keyDirectory("");

struct SenderClass {
    const char* address;
    const char* setting;
};
// DeliverLocal compares a destination with each address here, ignoring case; on a match the
// destination is replaced by the list held in the class's configuration setting.
constexpr SenderClass kSenderClasses[] = {
    {"jexlink-flash", "Mail.Flash"},
    {"jexlink-info", "Mail.Informative"},
    {"jexlink-biz", "Mail.Marketing"},
    {"jexlink-survey", "Mail.Surveys"},
};

const char* YesNo(int flag) { return flag ? "Yes" : "No"; }

// Keeps only the bits of the pointer that fit in unsigned; the dumps print it as an eight-digit
// hex object id.
unsigned AddressWord(const void* p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

// Sets a flag for the scope's life.
struct FlagScope {
    // Sets sending_ while SendAll or SendAlone delivers; the destructor clears it on every exit,
    // including an exception leaving the deliveries.
    explicit FlagScope(bool& flag) : set(flag) { set = true; }
    ~FlagScope() { set = false; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;
    bool& set;
};

// A null text counts as empty, so it holds no line break.
bool HasLineBreak(const char* text) { return std::strpbrk(text ? text : "", "\r\n") != nullptr; }

// Handler on a substituted copy: every error it raises becomes this mail's.
int CopyErrorHandler(JexException* raised, void* context) {
    // Installed by DeliverLocal through JexHandlerScope on a substituted copy: the copy's code,
    // arguments and cause are moved onto the owning mail, with the external message only for
    // kExternalMessage, and raised there.
    auto* owner = static_cast<JexEmail*>(context);
    const JexString message = raised->ExternalMessage();
    owner->ExcSet(raised->Code(), raised->Args(), raised->Cause());
    if (raised->Code() == JexException::kExternalMessage) owner->SetExternalMessage(message);
    owner->Raise();
    return 0;
}

// Restores an error saved with CopyChain.
void RestoreError(JexException& target, JexException& saved) {
    // Puts back the code, arguments and cause that CopyChain saved; Announce and SendAlone use it
    // to undo entries raised in between.
    target.ExcSet(saved.Code(), saved.Args(), saved.Cause());
    if (saved.Code() == JexException::kExternalMessage)
        target.SetExternalMessage(saved.ExternalMessage());
}

}  // namespace

JexString JexEmail::RouteMapPath() {
    std::lock_guard<std::mutex> hold(pathsMutex);
    return JexString(routeMapPath.Text());
}

JexString JexEmail::KeyDirectory() {
    std::lock_guard<std::mutex> hold(pathsMutex);
    return JexString(keyDirectory.Text());
}

JexEmail::JexEmail(int secondary)
    : JexException(kTextTable, "JexEmail"), SecondaryInvoke(secondary) {
    JexTrace trace(kTraceFile, "JexEmail()", __LINE__);
    // Errors are only recorded until a caller clears suppression or registers a handler.
    SetSuppress(1);
    LocUserName = JexGetUserName();
    JexFieldedString platform = JexPlatform();
    // Field 1 of the platform text, cut at its first dot: "alpha.site" becomes "alpha".
    PfmNode = platform.Field(1);
    const int dot = PfmNode.FindChar('.');
    if (dot >= 0) PfmNode = PfmNode.Left(dot);
    get_trace_flags();

    JexConfig config;
    ForwardsAllowed = config.Value("Mail.ForwardingEnabled", 0);
    {
        // Both paths are looked up before the lock is taken, so the mutex is held only for the two
        // assignments; JEXCRYPTO_PATH, when set, is used in place of File.KeyPath.
        const JexString routeMap = JexDataFilePath("File.RouteMap", "data\\jex_route_map.dat");
        const JexString keys = JexStringOrDefault(JexGetEnv("JEXCRYPTO_PATH", ""),
                                                  JexDataFilePath("File.KeyPath", "Keys\\"));
        std::lock_guard<std::mutex> hold(pathsMutex);
        routeMapPath = routeMap;
        keyDirectory = keys;
    }

    // A secondary object keeps its history record quiet.
    if (SecondaryInvoke) History.SetSuppress(1);
    History["Record-Type"] = "Metric";
    History["Current-Role"] = "Client";
    History["Application"] = kApplication;
    History["Description"] = "Mail";
    History["Exit-Status"] = "OK";

    // Lowercased so that Is_Us can compare exactly with the lowercased access ids from Send_One.
    // An empty list ends construction here: SrcAcid stays empty, so a later Send fails NOATTR on
    // Source Domain, and the authorization check is not run.
    LocDomList.Parse(local_domain_list().LowerCopy());
    if (LocDomList.Count() == 0) {
        ExcRaise(NOPARAM, JexExcArgs("Getting local domain list", "Local.Domain"));
        History.GetFromException(this);
        return;
    }
    LocNodList.Parse(local_node_list().LowerCopy());
    if (LocNodList.Count() == 0) {
        ExcRaise(NOPARAM, JexExcArgs("Getting local node list", "Local.Node"));
        History.GetFromException(this);
        return;
    }
    // The first configured domain and node are this mail's source.
    SrcAcid = LocDomList[0];
    SrcNode = LocNodList[0];

    JexAuthCheck check(SrcAcid.Text(), SrcNode.Text(), LocUserName.Text(), kApplication, "");
    // A refusal is kept in AuthRefused; Send, Send_Local and Send_Remote then go to
    // RefuseUnauthorized and deliver nothing.
    if (!check.Permitted()) {
        AuthRefused = 1;
        ExcSet(kExternalMessage, JexExcArgs("authcheck in constructor"));
        SetExternalMessage("AUTHFAIL");
        Raise();
        History.GetFromException(this);
    }
}

JexEmail::~JexEmail() {
    JexTrace trace(kTraceFile, "~JexEmail()", __LINE__);
    // Lines added but never sent go out when the object dies; every Send that gets past its checks
    // clears AnythingToSend, so a sent mail is not sent twice.
    if (AnythingToSend) Send();
}

void JexEmail::get_trace_flags() {
    // Each letter in JEXMAIL_TRACE, as JexReadTraceSwitch reads it, sets one bit; '*' sets all
    // six, so "hb" turns on only the header and body dumps.
    enum : int { kAdding = 1, kHeader = 2, kBody = 4, kD = 8, kLocal = 16, kRemote = 32 };
    static constexpr JexTraceLetter kLetters[] = {
        {'*', kAdding | kHeader | kBody | kD | kLocal | kRemote},
        {'a', kAdding},
        {'h', kHeader},
        {'b', kBody},
        {'d', kD},
        {'l', kLocal},
        {'r', kRemote},
    };
    const int bits = JexReadTraceSwitch("JEXMAIL_TRACE", kLetters);
    TraceAdding = (bits & kAdding) ? 1 : 0;
    TraceHeader = (bits & kHeader) ? 1 : 0;
    TraceBody = (bits & kBody) ? 1 : 0;
    TraceD = (bits & kD) ? 1 : 0;
    TraceLocal = (bits & kLocal) ? 1 : 0;
    TraceRemote = (bits & kRemote) ? 1 : 0;
}

// A null line adds an empty one. Always returns 0; a line that could not be kept shows up only
// later, when Send fails with ENOMEM.
int JexEmail::AddLine(const char* line) {
    if (TraceAdding) {
        std::fprintf(stderr, "<a> JexEmail adding line:\n\t%s\n", line ? line : "");
        std::fflush(stderr);
    }
    PutLine(line ? line : "");
    AnythingToSend = 1;
    return 0;
}

void JexEmail::PutLine(const char* text) {
    // LineCount advances even when the line is lost, so the body's count stays in step with the
    // lines asked for.
    const int at = LineCount++;
    JexString& line = Body[at];
    line = text;
    // A list that could not grow hands out its spill string; a copy that
    // found no memory leaves the line short.
    if (Body.Count() <= at || line.Length() != static_cast<int64_t>(std::strlen(text)))
        linesLost_ = true;
}

// Returns -1 when the file cannot be opened, else 0. Unlike AddFile, the signature path uses
// PutLine, which neither traces nor sets AnythingToSend.
int JexEmail::AppendFile(const char* path, int piece, bool asAddLine) {
    FILE* file = JexPrivLock::fopen(path, "r");
    if (!file) return -1;
    // Lines of any length, in pieces of at most `piece` bytes; a CR before
    // the line end goes with it.
    std::string line;
    bool more = true;
    while (more) {
        line.clear();
        int c;
        while ((c = std::getc(file)) != EOF && c != '\n') line += static_cast<char>(c);
        more = c != EOF;
        // A last line with no newline is still kept; only an empty read at end of file stops the
        // loop.
        if (!more && line.empty()) break;
        // Only one CR is dropped, and only right before the line end.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t at = 0;
        // Runs at least once, so an empty line in the file adds one empty body line; with piece
        // 255 a 600-byte line adds lines of 255, 255 and 90 bytes.
        do {
            const std::string part = line.substr(at, static_cast<size_t>(piece));
            if (asAddLine)
                AddLine(part.c_str());
            else
                PutLine(part.c_str());
            at += static_cast<size_t>(piece);
        } while (at < line.size());
    }
    JexPrivLock::fclose(file);
    return 0;
}

int JexEmail::AddFile(const char* path) {
    JexTrace trace(kTraceFile, "AddFile()", __LINE__);
    // Lines go through AddLine, so the mail has something to send and 'a' tracing shows each
    // piece.
    if (AppendFile(path, 255, true) == 0) return 0;
    return Fail(OPENFAIL, JexExcArgs("fopen()", path));
}

// Clearing linesLost_ too lets a mail whose lines found no memory be built again from scratch.
int JexEmail::EraseLine() {
    Body.Clear();
    LineCount = 0;
    AnythingToSend = 0;
    linesLost_ = false;
    return 0;
}

// An exact comparison with the lowercased local domains; a null id is compared as empty.
int JexEmail::Is_Us(const char* acid) {
    for (int i = 0; i < LocDomList.Count(); ++i)
        if (LocDomList[i].Compare(acid ? acid : "") == 0) return 1;
    return 0;
}

void JexEmail::Apply_Defaults() {
    // Rebuilt from the user, source node and domain each time it runs; ReplyTo takes the sender
    // only when it is empty.
    Sender = BuildEMailLocator(LocUserName.Text(), SrcNode.Text(), SrcAcid.Text(), 2);
    if (!*ReplyTo.Text()) ReplyTo = Sender;
}

// Strips space, tab, newline, vertical tab, form feed and CR from both ends: " a@b \r" becomes
// "a@b". A null text gives an empty string.
JexString JexEmail::trim(const char* text) {
    const char* blanks = " \t\n\v\f\r";
    const char* p = text ? text : "";
    while (*p && std::strchr(blanks, *p)) ++p;
    const char* end = p + std::strlen(p);
    while (end > p && std::strchr(blanks, end[-1])) --end;
    return JexString::FromBytes(p, static_cast<int>(end - p));
}

bool JexEmail::FieldsClean(const JexFieldedString& destinations) {
    struct Field {
        const char* text;
        const char* name;
    };
    const Field fields[] = {
        {Subject.Text(), "Subject"},
        {SrcPers.Text(), "Personal Name"},
        {ReplyTo.Text(), "Reply To"},
    };
    const char* bad = nullptr;
    // The first field with a CR or LF is the one named; fields are checked before destinations,
    // and CC entries are checked as destinations.
    for (const Field& f : fields)
        if (!bad && HasLineBreak(f.text)) bad = f.name;
    JexFieldedString list(destinations);
    for (int i = 0; !bad && i < list.Count(); ++i)
        if (HasLineBreak(list[i].Text())) bad = "Destination Address";
    if (!bad) return true;
    ExcRaise(BADATTR, JexExcArgs("send check", bad));
    return false;
}

int JexEmail::Send() {
    JexTrace trace(kTraceFile, "Send()", __LINE__);
    // Memory that runs out below fails the mail like any other shortage.
    return RunCatchingBadAlloc([this] { return SendAll(); }, [this] { return NoMemory(); },
                               [] { return FAILURE; });
}

int JexEmail::NoMemory() {
    JexErrno cause(ENOMEM, "malloc");
    return Fail(FAILURE, JexExcArgs("send check"), &cause);
}

int JexEmail::SendAll() {
    if (TraceLocal && TraceRemote) std::fprintf(stderr, "JexEmail::Send(%s)\n", DstAddr.Text());

    // A refused mail fails as FAILURE even when it has nothing to send.
    if (AuthRefused) return RefuseUnauthorized();
    if (!AnythingToSend) {
        return Fail(NOTHING_TO_SEND, JexExcArgs("send check"));
    }
    const struct {
        const JexString& value;
        const char* name;
    } required[] = {
        {DstAddr, "Destination Address"}, {SrcAcid, "Source Domain"}, {Subject, "Subject"}};
    // Checked in this order; the first empty one is named in the NOATTR error.
    for (const auto& r : required) {
        if (*r.value.Text()) continue;
        return Fail(NOATTR, JexExcArgs("send check", r.name));
    }

    JexFieldedString list(DstAddr, ';');
    if (list.Count() == 0) {
        return Fail(NOATTR, JexExcArgs("send check", "Destination Address(es)"));
    }
    // CC is joined onto the destinations: DstAddr "a;b" with CC "c" gives three entries.
    if (*CC.Text()) list.Parse(DstAddr + ";" + CC);
    for (int i = 0; i < list.Count(); ++i) list[i] = trim(list[i].Text());
    if (!FieldsClean(list)) return NOATTR;

    Apply_Defaults();
    History["Mail-Send-To"] = DstAddr;
    History["Mail-Reply-To"] = ReplyTo;
    History["Mail-Sender"] = Sender;
    History["Mail-Subject"] = Subject;
    History["Mail-CC"] = CC;

    if (!SecondaryInvoke && !viaAdded_) {
        // Every piece counted: an append that found no memory leaves the
        // text short.
        JexString text;
        int64_t wanted = 0;
        const auto add = [&](const char* piece) {
            wanted += static_cast<int64_t>(std::strlen(piece));
            text += piece;
        };
        add(" (via ");
        add(kApplication);
        add(" ");
        add(kVersion);
        add("; sender ");
        add(Sender.Text());
        add(")\n\n");
        for (int i = 0; i < LineCount; ++i) {
            if (i) add("\n");
            add(Body[i].Text());
        }
        if (text.Length() != wanted || Body.Parse(text) != Body.TextLength()) linesLost_ = true;
        // The body was reparsed, so LineCount now counts the via line and the blank line too.
        LineCount = Body.Count();
        viaAdded_ = 1;
    }
    if (AtchSig) {
        const JexString signature =
            JexDataFilePath("File.Mail.Signature", "data\\jex_mail_signature.txt");
        // A missing signature file makes AppendFile return -1, which is ignored: the mail goes
        // without it.
        if (*signature.Text()) AppendFile(signature.Text(), 254, false);  // absent: skipped
    }
    // The mail goes whole or not at all.
    if (linesLost_) return NoMemory();
    if (TraceHeader) DumpHeader();
    if (TraceBody) DumpBody();

    AllOk = 1;
    LastFailed = 0;
    // Counters start afresh for each Send; Announce and RecordSuccess use SendCount to tell the
    // first destination from later ones.
    SendCount = 0;
    {
        // With sending_ set, Send_Local and Send_Remote deliver directly instead of going through
        // SendAlone.
        const FlagScope sending(sending_);
        for (int i = 0; i < list.Count(); ++i) {
            // An empty entry (as after a trailing ";") names no destination.
            if (!*list[i].Text()) continue;
            // SendCount counts only entries that named a destination, so a skipped empty entry
            // does not make the next one "later".
            LastFailed = Send_One(list[i].Text()) != 0;
            if (LastFailed) AllOk = 0;
            ++SendCount;
        }
    }
    // A closing separator follows a failure of the last destination, on primary objects only.
    if (LastFailed && !SecondaryInvoke) ExcSetViaClone(X, JexExcArgs("send complete"));

    // Cleared whether or not delivery worked, so the destructor never retries a sent mail.
    AnythingToSend = 0;
    int result = OK;
    if (!AllOk) {
        if (!SecondaryInvoke) {
            // The results so far lie beneath the summary: the object's own
            // entry too, unless it is only the announcement's reset.
            const bool reset = Code() == OK && Args()[0] == "reset to OK";
            ExcSet(FAILURE, JexExcArgs("failed on one or more messages"), reset ? Cause() : this);
        } else if (Code() == OK && Cause()) {
            const std::unique_ptr<JexException> first(Cause()->CopyChain());
            RestoreError(*this, *first);
        }
        History.GetFromException(this);
        result = FAILURE;
    }
    // The outcome is raised on success as well; with suppression on it is only recorded.
    Raise();
    return result;
}

int JexEmail::Send_One(const char* address) {
    JexTrace trace(kTraceFile, "Send_One()", __LINE__);
    if (TraceLocal && TraceRemote) std::fprintf(stderr, "JexEmail::Send_One(%s)\n", address);
    JexString prefix(""), nodes(""), acids("");
    int method = 0, scope = 0;
    // A Local scope of 0 sends the whole address to the SMTP mailer; an access id naming one of
    // this system's domains sends only the prefix there; anything else goes remote.
    ParseEMailLocator(address, prefix, nodes, acids, method, scope);
    nodes.ToLower();
    acids.ToLower();
    if (scope == 0) return Send_Local(address);
    if (Is_Us(acids.Text())) return Send_Local(prefix.Text());
    return Send_Remote(address);
}

void JexEmail::Announce(int event, const char* context, const char* address) {
    // For the first destination, the event is raised and then overwritten by an OK entry, so its
    // delivery starts from a clean record. Later destinations raise the event and then restore the
    // saved chain, leaving the recorded results unchanged.
    if (SendCount < 1) {
        ExcRaise(event, JexExcArgs(context, address));
        ExcSet(OK, JexExcArgs("reset to OK", "-reset-"));
        return;
    }
    const std::unique_ptr<JexException> saved(CopyChain());
    ExcRaise(event, JexExcArgs(context, address));
    RestoreError(*this, *saved);
}

void JexEmail::RecordSuccess(const char* context, const char* address) {
    if (SendCount == 0) {
        ExcSet(OK, JexExcArgs(context, address));
        return;
    }
    // A success after a failure is set off from it by a separator entry.
    if (LastFailed) ExcSetViaClone(X, JexExcArgs("separator"));
    ExcSetViaClone(OK, JexExcArgs(context, address));
}

int JexEmail::Send_Local(const char* address) {
    // Outside Send, the delivery runs as a complete one-destination send through SendAlone.
    return sending_ ? DeliverLocal(address) : SendAlone(&JexEmail::DeliverLocal, address);
}

int JexEmail::Send_Remote(const char* address) {
    return sending_ ? DeliverRemote(address) : SendAlone(&JexEmail::DeliverRemote, address);
}

int JexEmail::RefuseUnauthorized() {
    // A mail the local authorization refused is never delivered.
    AnythingToSend = 0;
    // The object itself, holding the constructor's AUTHFAIL entry, becomes the cause beneath
    // FAILURE; the result is 5.
    ExcSet(FAILURE, JexExcArgs("authcheck refused"), this);
    History.GetFromException(this);
    Raise();
    return FAILURE;
}

int JexEmail::SendAlone(int (JexEmail::*deliver)(const char*), const char* address) {
    if (AuthRefused) return RefuseUnauthorized();
    // A send of this one destination: its entry replaces the object's error.
    AllOk = 1;
    LastFailed = 0;
    SendCount = 0;
    int result;
    {
        const FlagScope sending(sending_);
        result = (this->*deliver)(address);
    }
    // Set after the delivery so the counters read as one finished send whatever the delivery
    // changed.
    SendCount = 1;
    LastFailed = result != 0;
    AllOk = !LastFailed;
    AnythingToSend = 0;
    if (result != 0) {
        // Beneath the announcement's reset and the separator lies the
        // delivery's own first entry: it becomes the object's error. (A
        // substituted copy's outcome is the object's own already.)
        JexException* first = Code() == OK ? Cause() : nullptr;
        while (first && first->Code() == X) first = first->Cause();
        if (first) {
            const std::unique_ptr<JexException> own(first->CopyChain());
            RestoreError(*this, *own);
        }
        History.GetFromException(this);
    }
    Raise();
    return result;
}

int JexEmail::DeliverLocal(const char* address) {
    JexTrace trace(kTraceFile, "Send_Local()", __LINE__);
    Announce(EVT_SENDING_LOCAL, "local send", address);
    if (TraceLocal) std::fprintf(stderr, "JexEmail::Send_Local(%s)\n", address);

    JexString working(address);
    // Only an exact class address, in any case, is replaced; a substituted copy meeting one
    // refuses it rather than expand again.
    for (const SenderClass& c : kSenderClasses) {
        if (JexStrCaseCmp(address, c.address) != 0) continue;
        if (substituted_) return RefuseClass(address);
        JexConfig config;
        JexFieldedString values = config.ValueList(c.setting, JexFieldedString(address, ':'));
        values.SetSeparator(';');
        working = values.Text();
        break;
    }

    // When the configured list gives back the address itself, compared without case, the address
    // is mailed as it stands.
    if (JexStrCaseCmp(working.Text(), address) == 0) {
        JexMailer mailer(ReplyTo, SrcPers, JexString(address), Subject);
        for (int i = 0; i < LineCount; ++i) mailer.AddLine(Body[i].Text());
        const int sent = mailer.Send();
        // Success needs both a zero return and no error code left on the mailer.
        if (sent == 0 && mailer.Code() == 0) {
            RecordSuccess("Local send worked OK", address);
            return OK;
        }
        if (!SecondaryInvoke) ExcSetViaClone(X, JexExcArgs("separator"));
        // The mailer's own error goes beneath HANDLER_ERROR as its cause.
        ExcSetViaClone(HANDLER_ERROR, JexExcArgs("local send returned error"), &mailer);
        return HANDLER_ERROR;
    }

    if (TraceLocal)
        std::fprintf(stderr, "* Address substitution has occurred:\n\tFrom: '%s'\n\t  To: '%s'\n",
                     address, working.Text());
    // The copy's constructor runs the configuration and authorization check again. Its errors
    // reach this mail through CopyErrorHandler while the handler scope lives, which is why this
    // method records no result of its own on this path.
    JexEmail copy(SecondaryInvoke);
    JexHandlerScope handler(&copy, &CopyErrorHandler, this);
    copy.DstAddr = working;
    copy.Subject = Subject;
    copy.SrcPers = SrcPers;
    copy.SrcAcid = SrcAcid;
    copy.SrcNode = SrcNode;
    copy.ReplyTo = ReplyTo;
    // CC is cleared and AtchSig is off so the copy sends neither the CC nor a second signature.
    copy.CC = "";
    copy.AtchSig = 0;
    copy.Compress = Compress;
    copy.Encrypt = Encrypt;
    // The lines already carry this message's via line and signature.
    copy.viaAdded_ = 1;
    copy.substituted_ = 1;
    // AddLine marks the copy as having something to send; its Send clears that, so its destructor
    // does not send again.
    for (int i = 0; i < LineCount; ++i) copy.AddLine(Body[i].Text());
    const int result = copy.Send();
    return result;
}

int JexEmail::RefuseClass(const char* address) {
    std::fprintf(stderr,
                 "JexEmail: <%s> in the list of a sender class is itself a sender class; "
                 "refused\n",
                 address);
    std::fflush(stderr);
    // The separator is added on primary objects only, as with other failed deliveries.
    if (!SecondaryInvoke) ExcSetViaClone(X, JexExcArgs("separator"));
    ExcSetViaClone(
        BADATTR, JexExcArgs("sender class in a substituted list", "Destination Address", address));
    return BADATTR;
}

void JexEmail::DumpHeader() {
    std::fprintf(stderr, "\n<h> Header of JexEmail message to be sent:\n%s\n",
                 std::string(42, '=').c_str());
    // "%%x" prints a literal "%x" before the eight hex digits.
    std::fprintf(stderr, "  Object ID:  %%x%8.8x\n", AddressWord(this));
    std::fprintf(stderr, "  DstAddr: %s\n", DstAddr.Text());
    std::fprintf(stderr, "  Subject: %s\n", Subject.Text());
    std::fprintf(stderr, "  SrcPers: %s\n", SrcPers.Text());
    std::fprintf(stderr, "  SrcAcid: %s\n", SrcAcid.Text());
    std::fprintf(stderr, "  SrcNode: %s\n", SrcNode.Text());
    std::fprintf(stderr, "  ReplyTo: %s\n", ReplyTo.Text());
    std::fprintf(stderr, "       CC: %s\n", CC.Text());
    std::fprintf(stderr, "  AtchSig: %s\n", YesNo(AtchSig));
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "  Derived Src Addr: %s\n", Sender.Text());
    std::fprintf(stderr, "  Send Count sofar: %d\n", SendCount);
    std::fprintf(stderr, "  Sofar are all OK: %s\n", YesNo(AllOk));
    std::fprintf(stderr, "  Last Send Failed: %s\n", YesNo(LastFailed));
    std::fprintf(stderr, "  Anything To Send: %s\n", YesNo(AnythingToSend));
    std::fprintf(stderr, "  Secondary Invoke: %s\n", YesNo(SecondaryInvoke));
    std::fprintf(stderr, "  Forwards Allowed: %s\n", YesNo(ForwardsAllowed));
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
}

void JexEmail::DumpBody() {
    std::fprintf(stderr, "\n<b> Body of JexEmail message to be sent:\n%s\n",
                 std::string(40, '=').c_str());
    for (int i = 0; i < LineCount; ++i) std::fprintf(stderr, "%3.3d: %s\n", i, Body[i].Text());
    std::fprintf(stderr, "=============End of Body Dump===========\n\n");
    std::fflush(stderr);
}

void JexEmail::Dump() {
    // Dumping also fills in Sender and, if it is empty, ReplyTo, just as a Send would.
    Apply_Defaults();
    std::fprintf(stderr, "Dump of Email Message Object %8.8x\n", AddressWord(this));
    std::fprintf(stderr, "%s\n", std::string(37, '=').c_str());
    std::fprintf(stderr, "    LocUserName: %s\n", LocUserName.Text());
    std::fprintf(stderr, "     LocDomList: %s\n", LocDomList.Text().Text());
    std::fprintf(stderr, "     LocNodList: %s\n", LocNodList.Text().Text());
    std::fprintf(stderr, "        PfmNode: %s\n", PfmNode.Text());
    std::fprintf(stderr, "        SrcAcid: %s\n", SrcAcid.Text());
    std::fprintf(stderr, "        SrcNode: %s\n", SrcNode.Text());
    std::fprintf(stderr, "         Sender: %s\n", Sender.Text());
    std::fprintf(stderr, "  Personal Name: %s\n", SrcPers.Text());
    std::fprintf(stderr, "    Destination: %s\n", DstAddr.Text());
    std::fprintf(stderr, "             CC: %s\n", CC.Text());
    std::fprintf(stderr, "        Subject: %s\n", Subject.Text());
    std::fprintf(stderr, "       Reply To: %s\n", ReplyTo.Text());
    std::fprintf(stderr, "     Attach Sig: %d\n", AtchSig);
    std::fprintf(stderr, "       Compress: %d\n", Compress);
    std::fprintf(stderr, "        Encrypt: %d\n", Encrypt);
    std::fprintf(stderr, " AnythingToSend: %d\n", AnythingToSend);
    std::fprintf(stderr, "\nMessage body:\n-------------\n");
    for (int i = 0; i < LineCount; ++i) std::fprintf(stderr, "%s\n", Body[i].Text());
    std::fprintf(stderr, "[end of message, %d lines]\n\n", LineCount);
    std::fflush(stderr);
}
