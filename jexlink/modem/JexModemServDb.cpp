// JexModemServDb: the server file's records, attributes, registration, purge, search and rewrites.
#include "jexlink/modem/JexModemServDb.h"

#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "jexlink/core/JexAttribute.h"
#include "jexlink/core/JexDataFilePath.h"
#include "jexlink/core/JexResourceLock.h"
#include "jexlink/core/JexTrace.h"
#include "jexlink/core/JexUtilities.h"
#include "jexlink/core/JexWildcardMatch.h"
#include "jexlink/modem/JexModemDbFile.h"
#include "platform/base/Ascii.h"

// Keeps a file of fixed-size server records, each holding a server's name, commbox, state, server
// and daemon PIDs and two 16-bit reference ids; a record whose first byte is a blank is a free
// slot. Each operation opens the file through JexModemDbFile under the jex_vsdb resource, scans
// its records, and then appends one, rewrites one in place or blanks one. accessMode_ decides
// which calls are allowed: Register makes the object a server, Reserve makes it a daemon, and
// Purge, Find and Dump make it a utility. Most open, read and write failures move the object to
// finished. Find sorts the matching records into matches_, and Deliver copies them one at a time
// into the fields that GetAttr reads.
#define JEX_TEXT_CLASS JexModemServDb
const JexTextRow JexModemServDb::kTextTable[] = JEX_TEXT_TABLE(JEXMODEMSERVDB_TEXTS);
#undef JEX_TEXT_CLASS

namespace {

constexpr const char* kModule = "JexModemServDb";
constexpr const char* kResource = "jex_vsdb";
// A record's text without its trailing newline: the scans read this much of each record, and a
// free record is this many blanks followed by '\n'.
constexpr size_t kRecordText = JexModemServDb::kRecordSize - 1;
// The largest value a four-hex-digit reference column holds.
constexpr int32_t kMaxRef = 0xffff;

// One server record as the file holds it.
struct ServerRecord {
    std::string name, commbox;
    int32_t state = 0, serverPid = 0, daemonPid = 0, srcRef = 0, dstRef = 0;
};

// All seven fields within their columns, or false.
bool ParseServer(const std::string& text, ServerRecord& out) {
    JexModemRecordScanner scan(text.data(), text.size());
    ServerRecord r;
    // Column widths 16, 8, 1, 8, 8, 4 and 4 add up to 49 characters; with six separating blanks
    // and the newline they make the 56-byte record.
    if (!scan.Word(16, r.name) || !scan.Word(8, r.commbox) || !scan.Decimal(1, r.state) ||
        !scan.Hex(8, r.serverPid) || !scan.Hex(8, r.daemonPid) || !scan.Hex(4, r.srcRef) ||
        !scan.Hex(4, r.dstRef))
        return false;
    // The parse goes into a local first, so a record that fails leaves out unchanged.
    out = std::move(r);
    return true;
}

// The record's 56 bytes, or empty when a value does not fit its column.
std::string RenderServer(const ServerRecord& r) {
    char buffer[2 * JexModemServDb::kRecordSize];
    // snprintf returns the length it would have written, so any field wider than its column shows
    // up in n. For example, a reference of 0x10000 prints five digits, n becomes 57, and the
    // result is empty rather than a shifted record.
    const int n =
        std::snprintf(buffer, sizeof buffer, "%-16s %-8s %1d %8.8x %8.8x %4.4x %4.4x\n",
                      r.name.c_str(), r.commbox.c_str(), r.state,
                      static_cast<unsigned>(r.serverPid), static_cast<unsigned>(r.daemonPid),
                      static_cast<unsigned>(r.srcRef), static_cast<unsigned>(r.dstRef));
    return n == JexModemServDb::kRecordSize ? std::string(buffer, static_cast<size_t>(n))
                                            : std::string();
}

// The longest server name a record holds.
constexpr size_t kMaxName = 16;

// The record's first word (its name) lower-cased as JexString does it, into
// name (room for kMaxName and a NUL); false when it is empty or longer, as
// no record that reads whole has.
bool LowerFirstWord(std::string_view text, char* name) {
    // Leading blanks are skipped, so "  Alpha 12..." yields "alpha".
    size_t at = 0;
    while (at < text.size() && platform::IsAsciiSpace(text[at])) ++at;
    size_t n = 0;
    for (; at < text.size() && !platform::IsAsciiSpace(text[at]); ++at) {
        // Returning before a 17th character is written keeps name within its kMaxName + 1 bytes.
        if (n == kMaxName) return false;
        name[n++] = platform::AsciiLower(text[at]);
    }
    name[n] = '\0';
    return n > 0;
}

// Names and commboxes are single words of printable characters.
bool IsWord(const char* text) { return !JexModemHasSpace(text) && !JexModemHasControl(text); }

}  // namespace

JexModemServDb::JexModemServDb()
    : JexException(kTextTable, "JexModemServDb"),
      matches_('\n'),
      path_(JexDataFilePath("File.Modem.VSDB", "data\\jex_modem_servers.dat")) {
    JexTrace trace(kModule, "JexModemServDb()", __LINE__);
    SetSuppress(1);
}

JexModemServDb::~JexModemServDb() {
    JexTrace trace(kModule, "~JexModemServDb()", __LINE__);
    // Only a registered server removes its own record here; a daemon's reservation is left in the
    // file.
    if (accessMode_ == kServer) Remove();
}

// With keepMode true, an open failure leaves accessMode_ as it was. A short record still ends the
// object either way.
int JexModemServDb::OpenFile(JexModemDbFile& file, int flags, bool keepMode) {
    switch (file.Open(path_.Text(), flags)) {
        case JexModemDbFile::Opened::kOk: break;
        case JexModemDbFile::Opened::kOpenFailed: {
            if (!keepMode) accessMode_ = kFinished;
            JexErrno cause(file.Error(), "open");
            return Fail(OPENFAIL, JexExcArgs("vsdb_open()", path_), &cause);
        }
        case JexModemDbFile::Opened::kStreamFailed: {
            if (!keepMode) accessMode_ = kFinished;
            JexErrno cause(file.Error(), "fdopen");
            return Fail(OPENFAIL, JexExcArgs("fdopen()", path_), &cause);
        }
        case JexModemDbFile::Opened::kLockFailed: {
            if (!keepMode) accessMode_ = kFinished;
            JexResourceLock& lock = file.ResourceLock();
            lock.ExcSet(JexResourceLock::LOCKFAIL, JexExcArgs("flock", kResource));
            return Fail(OPENFAIL, JexExcArgs("JexResourceLock()", path_), &lock);
        }
    }
    // A nonzero record number from ShortRecordNumber means the file holds an incomplete record, so
    // it is refused as a format error before any scan.
    if (const int32_t number = file.ShortRecordNumber()) {
        accessMode_ = kFinished;
        return Fail(FORMATERROR, JexExcArgs("Register() read()", path_, number));
    }
    return OK;
}

// Tells a short record, reported as FORMATERROR with its record number, apart from a failing read,
// reported as READERROR with the errno.
int JexModemServDb::ReadFailed(JexModemDbFile& file) {
    accessMode_ = kFinished;
    if (file.LastRead() == JexModemDbFile::Read::kShort)
        return Fail(FORMATERROR, JexExcArgs("Register() read()", path_, file.RecordNumber()));
    // The read itself failed: the file cannot be trusted for this operation.
    JexErrno cause(file.Error(), "read");
    return Fail(READERROR, JexExcArgs("read()", path_), &cause);
}

// The error is passed in rather than read from the file, because Rewrite also reports EOVERFLOW
// for a record that could not be rendered.
int JexModemServDb::WriteFailed(JexModemDbFile& file, int error) {
    file.Close();
    accessMode_ = kFinished;
    JexErrno cause(error, "write");
    return Fail(WRITEERROR, JexExcArgs("write()"), &cause);
}

// Takes every field from the object except daemonPid, which the caller supplies. This is how
// Update keeps the daemon PID already in the file.
std::string JexModemServDb::Render(int32_t daemonPid) const {
    ServerRecord r;
    r.name = server_name_.Text();
    r.commbox = commbox_.Text();
    r.state = state_;
    r.serverPid = serverPid_;
    r.daemonPid = daemonPid;
    r.srcRef = src_ref_;
    r.dstRef = dst_ref_;
    return RenderServer(r);
}

JexString JexModemServDb::state_name(int state) {
    static constexpr const char* kNames[] = {"Offline", "Ready", "Reserved", "Online"};
    // A state outside kOffline..kOnline gives "Unknown" instead of indexing past kNames.
    return JexString(state >= kOffline && state <= kOnline ? kNames[state] : "Unknown", 1);
}

JexString JexModemServDb::mode_name(int mode) {
    static constexpr const char* kNames[] = {"Unestablished", "Server", "Daemon", "Utility",
                                             "Finished"};
    return JexString(mode >= kUnestablished && mode <= kFinished ? kNames[mode] : "Unknown", 1);
}

namespace {

using K = JexAttrKind;
// The one table behind AttributeRows, attribute_name and AttrCheck, so an attribute's label and
// kind are defined only here.
constexpr JexAttrRow kAttributes[] = {
    {JexModemServDb::SERVER_NAME, "Server's Name", K::kText, true},
    {JexModemServDb::SERVER_PID, "Server's PID", K::kInt, true},
    {JexModemServDb::DAEMON_PID, "Daemon's PID", K::kInt, true},
    {JexModemServDb::SRC_REF_ID, "Src Ref Id", K::kInt, false},
    {JexModemServDb::DST_REF_ID, "Dst Ref Id", K::kInt, false},
    {JexModemServDb::STATE, "State", K::kInt, false},
    {JexModemServDb::COMMBOX, "Commbox", K::kText, false},
};

}  // namespace

std::span<const JexAttrRow> JexModemServDb::AttributeRows() { return kAttributes; }

JexString JexModemServDb::attribute_name(int attribute) {
    return JexString(JexAttrName(kAttributes, attribute, "Unknown"), 1);
}

int JexModemServDb::AttrCheck(int attribute, JexAttrKind kind, JexAttrAccess access,
                              const char* label) {
    return JexModemDbAttrCheck(*this, kAttributes, attribute, kind, access, label);
}

int JexModemServDb::GetAttr(int attribute, int32_t& value) {
    JexTrace trace(kModule, "GetAttr(i)", __LINE__);
    if (const int rc = AttrCheck(attribute, JexAttrKind::kInt, JexAttrAccess::kGet, "GetAttr(i)"))
        return rc;
    // This switch relies on AttrCheck having already turned away text and unknown attributes;
    // anything not matched here is read as STATE.
    switch (attribute) {
        case SERVER_PID: value = serverPid_; break;
        case DAEMON_PID: value = daemonPid_; break;
        case SRC_REF_ID: value = src_ref_; break;
        case DST_REF_ID: value = dst_ref_; break;
        default: value = state_; break;  // STATE
    }
    return OK;
}

int JexModemServDb::GetAttr(int attribute, JexString& value) {
    JexTrace trace(kModule, "GetAttr(s)", __LINE__);
    if (const int rc = AttrCheck(attribute, JexAttrKind::kText, JexAttrAccess::kGet, "GetAttr(s)"))
        return rc;
    const JexString* field = attribute == SERVER_NAME ? &server_name_ : &commbox_;
    // Copying is skipped when value is the field itself.
    if (&value != field) {
        value = *field;
        value.SetCaseSensitive(field->CaseSensitive());
    }
    return OK;
}

int JexModemServDb::SetAttr(int attribute, int32_t value) {
    JexTrace trace(kModule, "SetAttr(i)", __LINE__);
    if (const int rc =
            AttrCheck(attribute, JexAttrKind::kInt, JexAttrAccess::kSetReadOnlyFirst, "SetAttr(i)"))
        return rc;
    if (attribute == STATE) {
        // Only a registered server may change its state, and the state must stay within
        // kOffline..kOnline because the record holds it as one digit.
        if (accessMode_ != kServer) return Fail(WRONGMODE);
        if (value < kOffline || value > kOnline)
            return Fail(BADATTRVALUE, JexExcArgs("SetAttr(i)", "State"));
        state_ = value;
        return OK;
    }
    // A reference is a 16-bit value: wider ones do not fit the record.
    if (value < 0 || value > kMaxRef)
        return Fail(BADATTRVALUE, JexExcArgs("SetAttr(i)", attribute == SRC_REF_ID ? "Src Ref Id"
                                                                                   : "Dst Ref Id"));
    (attribute == SRC_REF_ID ? src_ref_ : dst_ref_) = value;
    return OK;
}

int JexModemServDb::SetAttr(int attribute, const char* value) {
    JexTrace trace(kModule, "SetAttr(s)", __LINE__);
    if (const int rc = AttrCheck(attribute, JexAttrKind::kText, JexAttrAccess::kSetReadOnlyFirst,
                                 "SetAttr(s)"))
        return rc;
    // A null value counts as length 0, so it fails as too short.
    const int n = value ? static_cast<int>(std::strlen(value)) : 0;
    if (n > 8) return Fail(STRINGTOOLONG, JexExcArgs("SetAttr(s)", n, 8, "Commbox"));
    // An empty commbox or one with blanks would shift the record's columns.
    if (n < 1) return Fail(STRINGTOOSHORT, JexExcArgs("SetAttr(s)", n, 1, "Commbox"));
    if (!IsWord(value)) return Fail(BADATTRVALUE, JexExcArgs("SetAttr(s)", "Commbox"));
    commbox_ = value;
    return OK;
}

int JexModemServDb::Register(const char* name, const char* commbox, int32_t pid) {
    JexTrace trace(kModule, "Register()", __LINE__);
    // An object registers once, and only before it has taken any other mode.
    if (accessMode_ != kUnestablished) return Fail(WRONGMODE, JexExcArgs("Register()"));
    const int n = name ? static_cast<int>(std::strlen(name)) : 0;
    if (n > 16) return Fail(STRINGTOOLONG, JexExcArgs("Register()", n, 16, "Server Name"));
    if (n < 1) return Fail(STRINGTOOSHORT, JexExcArgs("Register()", n, 1, "Server Name"));
    const int c = commbox ? static_cast<int>(std::strlen(commbox)) : 0;
    if (c > 8) return Fail(STRINGTOOLONG, JexExcArgs("Register()", c, 8, "Commbox Name"));
    if (c < 1) return Fail(STRINGTOOSHORT, JexExcArgs("Register()", c, 1, "Commbox Name"));
    // A PID of zero is rejected.
    if (pid == 0) return Fail(BADATTRVALUE, JexExcArgs("Register()", "Server PID"));
    // A record that begins with a blank reads as free and would be
    // overwritten; blanks inside split the fields.
    if (!IsWord(name)) return Fail(BADATTRVALUE, JexExcArgs("Register()", "Server Name"));
    if (!IsWord(commbox)) return Fail(BADATTRVALUE, JexExcArgs("Register()", "Commbox Name"));

    server_name_ = name;
    // The name is stored lower-cased; Find and Rewrite lower-case what they compare against it, so
    // lookups ignore case.
    server_name_.ToLower();
    serverPid_ = pid;
    commbox_ = commbox;
    state_ = kReady;
    const std::string record = Render(daemonPid_);

    JexModemDbFile file(kResource, kRecordSize);
    if (const int code = OpenFile(file, O_RDWR | O_CREAT, false)) return code;
    std::string bytes;
    bool slot = false;
    // The scan stops at the first free record so its slot can be reused. For example, with records
    // 1 and 2 in use and record 3 blank, record 3 is rewritten; if no record is blank, the new one
    // is appended at the end.
    for (;;) {
        const JexModemDbFile::Read read = file.Next(bytes);
        if (read == JexModemDbFile::Read::kEnd) break;
        if (read != JexModemDbFile::Read::kRecord) return ReadFailed(file);
        if (bytes[0] == ' ') {
            slot = true;
            break;
        }
    }
    // RewriteLast overwrites the record that Next just returned, which is the free slot the scan
    // found.
    if (!(slot ? file.RewriteLast(record.data()) : file.Append(record.data())))
        return WriteFailed(file, file.Error());
    file.Close();
    // Server mode is set only after the record is written, so a failed Register ends with the mode
    // the failure helpers set.
    accessMode_ = kServer;
    return OK;
}

int JexModemServDb::Purge() {
    JexTrace trace(kModule, "Purge()", __LINE__);
    if (accessMode_ != kUnestablished && accessMode_ != kUtility)
        return Fail(WRONGMODE, JexExcArgs("Purge()"));
    // Purge and Find may be repeated in utility mode but not after Register or Reserve.
    accessMode_ = kUtility;
    const std::string blank = std::string(kRecordText, ' ') + '\n';
    JexModemDbFile file(kResource, kRecordSize);
    if (const int code = OpenFile(file, O_RDWR, false)) return code;
    bool written = true;
    // Returning true stops the scan. Purge returns true only when a write fails, so it otherwise
    // visits every live record.
    const auto read = file.ScanLive(kRecordText, [&](const std::string& text) {
        ServerRecord r;
        // A record that does not read whole is not the purge's to judge.
        if (!ParseServer(text, r) || JexProcessExists(r.serverPid)) return false;
        written = file.RewriteLast(blank.data());
        return !written;
    });
    // The write failure is checked first, because stopping early also leaves read short of kEnd.
    if (!written) return WriteFailed(file, file.Error());
    if (read != JexModemDbFile::Read::kEnd) return ReadFailed(file);
    file.Close();
    return ExcSet(OK);
}

int JexModemServDb::Find(const char* pattern) {
    JexTrace trace(kModule, "Find()", __LINE__);
    if (accessMode_ != kUnestablished && accessMode_ != kUtility)
        return Fail(WRONGMODE, JexExcArgs("Find()"));
    accessMode_ = kUtility;
    // A null or empty pattern only steps to the next stored match; Dump uses this to walk the
    // results.
    if (!pattern || !*pattern) return Deliver();

    // matches_ is cleared before opening the file, so a failed search leaves no earlier matches to
    // deliver.
    matches_.Clear();
    cursor_ = 0;
    const std::string lowered = JexModemLower(pattern);
    std::vector<JexModemMatch> found;
    {
        JexModemDbFile file(kResource, kRecordSize);
        if (const int code = OpenFile(file, O_RDONLY, false)) return code;
        // The name first, where the file's buffer holds it: a record that
        // does not match costs no copy and no full read.
        char name[kMaxName + 1];
        const auto read = file.ScanLiveViews(kRecordText, [&](std::string_view view) {
            // Both the pattern and the name are lower-cased, so the wildcard match ignores case.
            if (!LowerFirstWord(view, name) || !JexWildcardMatch(lowered.c_str(), name))
                return false;
            const std::string text(view);
            ServerRecord r;
            // A matching name is kept only if the whole record parses. Both the lower-cased and
            // the original text are kept for JexModemSortInto.
            if (ParseServer(text, r)) found.push_back({JexModemLower(text), text});
            return false;
        });
        if (read != JexModemDbFile::Read::kEnd) return ReadFailed(file);
    }
    if (found.empty()) return Fail(NOMATCH, JexExcArgs("Find()"));
    JexModemSortInto(found, matches_);
    cursor_ = 0;
    return Deliver();
}

int JexModemServDb::Deliver() {
    // Once the matches are used up, the cursor resets to 0 and NOMORE is reported, so the next
    // delivery starts again from the first match.
    if (cursor_ < 0 || cursor_ >= matches_.Count()) {
        cursor_ = 0;
        return Fail(NOMORE, JexExcArgs("Find()"));
    }
    ServerRecord r;
    // The parse result is not checked, because only records that parsed were stored in matches_.
    ParseServer(matches_[cursor_++].Text(), r);
    server_name_ = r.name.c_str();
    commbox_ = r.commbox.c_str();
    state_ = r.state;
    serverPid_ = r.serverPid;
    daemonPid_ = r.daemonPid;
    src_ref_ = r.srcRef;
    dst_ref_ = r.dstRef;
    return ExcSet(OK);
}

int JexModemServDb::Dump(const char* pattern, FILE* out) {
    JexTrace trace(kModule, "Dump()", __LINE__);
    if (accessMode_ != kUnestablished && accessMode_ != kUtility)
        return Fail(WRONGMODE, JexExcArgs("Dump()"));
    accessMode_ = kUtility;
    // "*" stands in for a missing pattern so that every record is listed.
    Find(pattern && *pattern ? pattern : "*");
    if (Code() != OK) {
        if (out) std::fprintf(out, "\n  -- No matching entries found --\n");
        return Code();
    }
    // Each Find(nullptr) loads the next match into the fields; the loop ends when Deliver reports
    // NOMORE.
    while (Code() == OK) {
        if (out)
            std::fprintf(out,
                         "Server:  %s\n  State:   %8.8s  Commbox:  %8.8s  Link: (%d,%d)\n"
                         "    PID: %10d  Daemon: %10d\n\n",
                         server_name_.Text(), state_name(state_).Text(), commbox_.Text(), src_ref_,
                         dst_ref_, serverPid_, daemonPid_);
        Find(nullptr);
    }
    // The NOMORE that ended the loop is replaced with OK.
    return ExcSet(OK);
}

int JexModemServDb::Reserve(const char* name, int32_t daemonPid) {
    JexTrace trace(kModule, "Reserve()", __LINE__);
    if (accessMode_ != kUnestablished) return Fail(WRONGMODE, JexExcArgs("Reserve()"));
    // Daemon mode is set before the search, and the daemon-side open keeps it, so it stays even
    // when no server is found.
    accessMode_ = kDaemon;
    // Claims the first Ready record with this name and writes daemonPid into it.
    return Rewrite(Scan::kReserve, daemonPid, JexModemLower(name ? name : ""));
}

int JexModemServDb::Unreserve() {
    JexTrace trace(kModule, "Unreserve()", __LINE__);
    if (accessMode_ != kDaemon) return Fail(WRONGMODE, JexExcArgs("Unreserve()"));
    accessMode_ = kFinished;
    // Finished is set first, so an object can unreserve at most once, whether or not the record is
    // still there.
    return Rewrite(Scan::kUnreserve, 0, JexModemLower(server_name_.Text()));
}

int JexModemServDb::Update() {
    JexTrace trace(kModule, "Update()", __LINE__);
    if (accessMode_ != kServer) return Fail(WRONGMODE, JexExcArgs("Update()"));
    // Writes the object's current state, commbox and references over its own record, keeping the
    // daemon PID the file holds.
    return Rewrite(Scan::kUpdate, 0, JexModemLower(server_name_.Text()));
}

int JexModemServDb::Remove() {
    JexTrace trace(kModule, "Remove()", __LINE__);
    if (accessMode_ != kServer && accessMode_ != kDaemon && accessMode_ != kUtility)
        return Fail(WRONGMODE, JexExcArgs("Remove()"));
    // Blanks this object's own record, found by name and server PID.
    return Rewrite(Scan::kRemove, 0, JexModemLower(server_name_.Text()));
}

// The record scan the four rewrites share: the first record that is not
// free, reads whole and meets the operation's rule is rewritten in place.
int JexModemServDb::Rewrite(Scan kind, int32_t daemonPid, const std::string& wanted) {
    // Only Reserve and Unreserve open with keepMode, keeping the object's mode if the open fails.
    const bool daemonSide = kind == Scan::kReserve || kind == Scan::kUnreserve;
    JexModemDbFile file(kResource, kRecordSize);
    if (const int code = OpenFile(file, O_RDWR, daemonSide)) {
        // A reservation that found no file found no server either.
        return kind == Scan::kReserve && code == OPENFAIL ? NOMATCH : code;
    }
    ServerRecord r;
    const auto read = file.ScanLive(kRecordText, [&](const std::string& text) {
        // The name first: most records are passed over without a full parse.
        if (JexModemLower(JexModemFirstWord(text)) != wanted || !ParseServer(text, r)) return false;
        // A reservation accepts any Ready record with the name, whatever its server PID.
        if (kind == Scan::kReserve) return r.state == kReady;
        // Every other rewrite also requires the object's own server PID, so a different server
        // registered under the same name is left alone. Unreserve further requires the record to
        // be Reserved.
        return r.serverPid == serverPid_ && (kind != Scan::kUnreserve || r.state == kReserved);
    });
    // Reaching the end means no record qualified: NOMATCH for a reservation, ENTRYDELETED for a
    // server whose record has gone.
    if (read == JexModemDbFile::Read::kEnd) {
        file.Close();
        switch (kind) {
            case Scan::kReserve: return Fail(NOMATCH, JexExcArgs("reserve()"));
            case Scan::kUnreserve: return Fail(NOMATCH, JexExcArgs("unreserve()"));
            case Scan::kUpdate: return Fail(ENTRYDELETED, JexExcArgs("Update()"));
            case Scan::kRemove: return Fail(ENTRYDELETED, JexExcArgs("Remove()"));
        }
    }
    // Any result other than a found record is a read failure.
    if (read != JexModemDbFile::Read::kRecord) return ReadFailed(file);

    std::string record;
    switch (kind) {
        case Scan::kReserve: {
            ServerRecord reserved = r;
            reserved.state = kReserved;
            reserved.daemonPid = daemonPid;
            record = RenderServer(reserved);
            break;
        }
        case Scan::kUnreserve: {
            ServerRecord released = r;
            released.state = kReady;
            released.daemonPid = 0;
            record = RenderServer(released);
            break;
        }
        case Scan::kUpdate: record = Render(r.daemonPid); break;
        case Scan::kRemove: record = std::string(kRecordText, ' ') + '\n'; break;
    }
    // An empty rendering means some value did not fit its column, so nothing is written.
    if (record.empty()) return WriteFailed(file, EOVERFLOW);
    if (!file.RewriteLast(record.data())) return WriteFailed(file, file.Error());
    file.Close();
    switch (kind) {
        case Scan::kReserve:
            // After a successful reservation, the object takes on the reserved server's fields, so
            // GetAttr reports that server.
            server_name_ = r.name.c_str();
            commbox_ = r.commbox.c_str();
            state_ = kReserved;
            serverPid_ = r.serverPid;
            daemonPid_ = daemonPid;
            src_ref_ = r.srcRef;
            dst_ref_ = r.dstRef;
            return OK;
        case Scan::kUnreserve: return OK;
        // daemonPid_ now holds the daemon PID read from the file, which is also the one just
        // rewritten.
        case Scan::kUpdate: daemonPid_ = r.daemonPid; return OK;
        case Scan::kRemove: return ExcSet(OK);
    }
    return OK;
}
