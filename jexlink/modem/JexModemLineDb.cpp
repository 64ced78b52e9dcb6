// JexModemLineDb: the line file's records, attributes, registration, lookup and maintenance.
#include "jexlink/modem/JexModemLineDb.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "jexlink/core/JexAttribute.h"
#include "jexlink/core/JexDataFilePath.h"
#include "jexlink/core/JexResourceLock.h"
#include "jexlink/core/JexTrace.h"
#include "jexlink/core/JexTraceSwitch.h"
#include "jexlink/core/JexWildcardMatch.h"
#include "jexlink/modem/JexModemDbFile.h"
#include "platform/base/Ascii.h"

// Keeps one modem line's record in memory and moves it to and from the line database file, whose
// records are fixed-size lines of sixteen space-separated fields. Register adds the record,
// reusing a removed slot; Update and Remove rewrite the record whose name and pid match; Find,
// Fetch and Deliver read matching records into results_ and load them one at a time into the
// fields. accessMode_ gates the order of calls: a fresh object becomes registered through Register
// or browsing through Find, Fetch, Neighbor or Dump, and some failures make it failed. Each
// operation opens its own JexModemDbFile, holding the flock only until that local object ends.
#define JEX_TEXT_CLASS JexModemLineDb
const JexTextRow JexModemLineDb::kTextTable[] = JEX_TEXT_TABLE(JEXMODEMLINEDB_TEXTS);
#undef JEX_TEXT_CLASS

namespace {

constexpr const char* kModule = "JexModemLineDb";
// Names the resource lock, and the resource in the message when the flock is not had in time.
constexpr const char* kResource = "jex_vldb";
// Bytes of a record before its line feed.
constexpr size_t kRecordText = JexModemLineDb::kRecordSize - 1;

// Bits from ParseTraceSwitch; Tracing reads them without ordering, which is enough for a set of
// flags.
std::atomic<int> trace_flags{0};
// The switch is read once when the library is loaded.
const bool traceSwitchRead = (JexModemLineDb::ReadTraceSwitch(), true);

bool Tracing(int flag) { return (trace_flags.load(std::memory_order_relaxed) & flag) != 0; }

// One line record as the file holds it.
struct LineRecord {
    std::string name;
    // In the order of the record's columns, so that ParseLine and Render agree.
    int32_t pid = 0, state = 0, allowedMode = 0, currentMode = 0, links = 0, maxLinks = 0,
            speed = 0;
    std::string texts[8];  // node, device, line type, commbox, LTN, RTN, DTN, description
};

// Column widths of the eight texts from node to description.
constexpr size_t kTextWidth[8] = {32, 16, 16, 8, 40, 40, 40, 64};

// Reads all sixteen fields; false when the text does not hold them all
// within their columns. A text that is "." is empty; the description loses
// its trailing white space first.
bool ParseLine(const std::string& text, LineRecord& out) {
    JexModemRecordScanner scan(text.data(), text.size());
    LineRecord r;
    // The widths are those Render writes: name %-16s, pid %8.8x, three 1-digit numbers, two of 3
    // digits and the speed of 8. A word wider than its column fails the whole parse.
    if (!scan.Word(16, r.name) || !scan.Hex(8, r.pid) || !scan.Decimal(1, r.state) ||
        !scan.Decimal(1, r.allowedMode) || !scan.Decimal(1, r.currentMode) ||
        !scan.Decimal(3, r.links) || !scan.Decimal(3, r.maxLinks) || !scan.Decimal(8, r.speed))
        return false;
    // The seven texts before the description are single words; the description is read by Rest, so
    // it may hold spaces or be empty.
    for (int i = 0; i < 7; ++i)
        if (!scan.Word(kTextWidth[i], r.texts[i])) return false;
    scan.Rest(kTextWidth[7], r.texts[7]);
    std::string& description = r.texts[7];
    // Render pads the description to 64 bytes, so the padding is dropped again here.
    while (!description.empty() && platform::IsAsciiSpace(description.back()))
        description.pop_back();
    // Render writes an empty text as "." so that it still reads as a word.
    for (std::string& t : r.texts)
        if (t == ".") t.clear();
    out = std::move(r);
    return true;
}

// An empty text written as nothing would shift every later field one word to the left when
// ParseLine reads it back.
const char* Dotted(const JexString& text) { return *text.Text() ? text.Text() : "."; }

struct IntAttribute {
    int32_t low, high;
    const char* argName;
};
// SetAttr indexes this by attribute - STATE, so the rows follow the attribute numbers from STATE
// to SPEED; the 999 bounds keep the link counts within their 3-digit columns.
constexpr IntAttribute kIntAttributes[] = {
    {0, 4, "State"},
    {0, 3, "Allowed_Mode"},
    {0, 2, "Current_Mode"},
    {0, 999, "Current_Link_Count"},
    {0, 999, "Maximum_Link_Count"},
    {0, JexModemLineDb::kMaxSpeed, "Speed"},
};

struct TextAttribute {
    int minimum, maximum;
    bool lowerCase, oneWord;
    const char* argName;
};
// SetAttr indexes this by attribute - NODE; each maximum equals the column width in kTextWidth, so
// a stored value always fits its column.
constexpr TextAttribute kTextAttributes[] = {
    {1, 32, true, true, "node"},      {0, 16, false, true, "device"},
    {1, 16, true, true, "line_type"}, {1, 8, false, true, "commbox"},
    {0, 40, true, true, "ltn"},       {0, 40, true, true, "rtn"},
    {0, 40, true, true, "dtn"},       {0, 64, false, false, "description"},
};

using K = JexAttrKind;
// AttrCheck and attribute_name look attributes up in this table.
constexpr JexAttrRow kAttributes[] = {
    {JexModemLineDb::LINE_NAME, "LINE_NAME", K::kText, true},
    {JexModemLineDb::LINE_PID, "LINE_PID", K::kInt, true},
    {JexModemLineDb::STATE, "STATE", K::kInt, false},
    {JexModemLineDb::ALLOWED_MODE, "ALLOWED_MODE", K::kInt, false},
    {JexModemLineDb::CURRENT_MODE, "CURRENT_MODE", K::kInt, false},
    {JexModemLineDb::CURRENT_LINK_COUNT, "CURRENT_LINK_COUNT", K::kInt, false},
    {JexModemLineDb::MAXIMUM_LINK_COUNT, "MAXIMUM_LINK_COUNT", K::kInt, false},
    {JexModemLineDb::SPEED, "SPEED", K::kInt, false},
    {JexModemLineDb::NODE, "NODE", K::kText, false},
    {JexModemLineDb::DEVICE, "DEVICE", K::kText, false},
    {JexModemLineDb::LINE_TYPE, "LINE_TYPE", K::kText, false},
    {JexModemLineDb::COMMBOX, "COMMBOX", K::kText, false},
    {JexModemLineDb::LTN, "LTN", K::kText, false},
    {JexModemLineDb::RTN, "RTN", K::kText, false},
    {JexModemLineDb::DTN, "DTN", K::kText, false},
    {JexModemLineDb::DESCRIPTION, "DESCRIPTION", K::kText, false},
};

}  // namespace

JexModemLineDb::JexModemLineDb()
    : JexException(kTextTable, "JexModemLineDb"),
      results_('\n'),
      path_(JexDataFilePath("File.Modem.VLDB", "data\\jex_modem_lines.dat")) {
    JexTrace trace(kModule, "JexModemLineDb()", __LINE__);
    SetSuppress(1);
}

// A registered line's record is removed when the object ends, so a record lasts only as long as
// the object that registered it.
JexModemLineDb::~JexModemLineDb() {
    JexTrace trace(kModule, "~JexModemLineDb()", __LINE__);
    if (accessMode_ == kRegistered) Remove();
}

void JexModemLineDb::ReadTraceSwitch() {
    trace_flags = ParseTraceSwitch(std::getenv("JEXMODEMLINEDB_TRACE"));
}

// The letters g, r, u and x set one trace bit each and * sets all four.
int JexModemLineDb::ParseTraceSwitch(const char* value) {
    static constexpr JexTraceLetter kLetters[] = {
        {'g', kTraceGeneral},
        {'r', kTraceReserve},
        {'u', kTraceUpdate},
        {'x', kTraceRemove},
        {'*', kTraceGeneral | kTraceReserve | kTraceUpdate | kTraceRemove},
    };
    return JexTraceBits(value, kLetters, JexTraceSigns::kPlusMinus);
}

int JexModemLineDb::TraceFlags() { return trace_flags.load(); }

// Maps each outcome of the open to an OPENFAIL, with errno or the resource lock as cause. A file
// whose length is still not a multiple of the record size after the open gives FORMATERROR, with
// the number of its first short record.
int JexModemLineDb::OpenFile(JexModemDbFile& file, int flags, const char* formatLabel) {
    switch (file.Open(path_.Text(), flags)) {
        case JexModemDbFile::Opened::kOk: break;
        case JexModemDbFile::Opened::kOpenFailed: {
            accessMode_ = kFailed;
            JexErrno cause(file.Error(), "open");
            return Fail(OPENFAIL, JexExcArgs("vldb_open()", path_), &cause);
        }
        case JexModemDbFile::Opened::kStreamFailed: {
            // A registration that found no stream may try again.
            if (accessMode_ != kFresh || !(flags & O_CREAT)) accessMode_ = kFailed;
            JexErrno cause(file.Error(), "fdopen");
            return Fail(OPENFAIL, JexExcArgs("fdopen()", path_), &cause);
        }
        case JexModemDbFile::Opened::kLockFailed: {
            accessMode_ = kFailed;
            JexResourceLock& lock = file.ResourceLock();
            lock.ExcSet(JexResourceLock::LOCKFAIL, JexExcArgs("flock", kResource));
            return Fail(OPENFAIL, JexExcArgs("JexResourceLock()", path_), &lock);
        }
    }
    if (const int32_t number = file.ShortRecordNumber()) {
        accessMode_ = kFailed;
        return Fail(FORMATERROR, JexExcArgs(formatLabel, path_, number));
    }
    return OK;
}

// Callers pass a file whose last read ended in neither kRecord nor kEnd, so this is either kShort
// or kFailed.
int JexModemLineDb::ReadFailed(JexModemDbFile& file, const char* formatLabel) {
    accessMode_ = kFailed;
    if (file.LastRead() == JexModemDbFile::Read::kShort)
        return Fail(FORMATERROR, JexExcArgs(formatLabel, path_, file.RecordNumber()));
    // The read itself failed: the file cannot be trusted for this operation.
    JexErrno cause(file.Error(), "read");
    return Fail(READERROR, JexExcArgs("read()", path_), &cause);
}

// Closing first releases the flock before the error is raised; WriteAt has already cut any partial
// write back off the file.
int JexModemLineDb::WriteFailed(JexModemDbFile& file, int error) {
    file.Close();
    accessMode_ = kFailed;
    JexErrno cause(error, "write");
    return Fail(WRITEERROR, JexExcArgs("write()"), &cause);
}

// At their widths the sixteen fields, fifteen spaces and the line feed make 313 bytes. The buffer
// is twice the record size so that a longer line is measured in n rather than silently cut short.
std::string JexModemLineDb::Render() const {
    char buffer[2 * kRecordSize];
    const int n = std::snprintf(
        buffer, sizeof buffer,
        "%-16s %8.8x %1d %1d %1d %3d %3d %8d %-32s %-16s %-16s %-8s %-40s %-40s %-40s %-64s\n",
        lineName_.Text(), static_cast<unsigned>(pid_), state_, allowedMode_, currentMode_, links_,
        maxLinks_, speed_, Dotted(node_), Dotted(device_), Dotted(lineType_), Dotted(commbox_),
        Dotted(ltn_), Dotted(rtn_), Dotted(dtn_), Dotted(description_));
    // Any value wider than its column, such as a 9-digit speed, makes n differ from kRecordSize,
    // and the empty result is reported by the callers as EOVERFLOW.
    return n == kRecordSize ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The fields change only after the whole text has parsed into r, so a text that fails leaves them
// as they were.
bool JexModemLineDb::LoadFields(const std::string& text) {
    LineRecord r;
    if (!ParseLine(text, r)) return false;
    lineName_ = r.name.c_str();
    pid_ = r.pid;
    state_ = r.state;
    allowedMode_ = r.allowedMode;
    currentMode_ = r.currentMode;
    links_ = r.links;
    maxLinks_ = r.maxLinks;
    speed_ = r.speed;
    JexString* texts[] = {&node_, &device_, &lineType_, &commbox_,
                          &ltn_,  &rtn_,    &dtn_,      &description_};
    for (int i = 0; i < 8; ++i) *texts[i] = r.texts[i].c_str();
    return true;
}

// Relies on NODE to DESCRIPTION being consecutive numbers in the same order as this array; other
// attributes give null, so callers pass only attributes that AttrCheck accepted as text.
JexString* JexModemLineDb::TextField(int attribute) {
    JexString* texts[] = {&node_, &device_, &lineType_, &commbox_,
                          &ltn_,  &rtn_,    &dtn_,      &description_};
    if (attribute == LINE_NAME) return &lineName_;
    return attribute >= NODE && attribute <= DESCRIPTION ? texts[attribute - NODE] : nullptr;
}

int32_t* JexModemLineDb::IntField(int attribute) {
    int32_t* numbers[] = {&pid_,   &state_,    &allowedMode_, &currentMode_,
                          &links_, &maxLinks_, &speed_};
    return attribute >= LINE_PID && attribute <= SPEED ? numbers[attribute - LINE_PID] : nullptr;
}

int JexModemLineDb::GetAttr(int attribute, int32_t& value) {
    JexTrace trace(kModule, "GetAttr(i)", __LINE__);
    if (const int rc = AttrCheck(attribute, JexAttrKind::kInt, JexAttrAccess::kGet, "GetAttr(i)"))
        return rc;
    // AttrCheck has accepted an int attribute, so IntField does not return null here.
    value = *IntField(attribute);
    return OK;
}

int JexModemLineDb::GetAttr(int attribute, JexString& value) {
    JexTrace trace(kModule, "GetAttr(s)", __LINE__);
    if (const int rc = AttrCheck(attribute, JexAttrKind::kText, JexAttrAccess::kGet, "GetAttr(s)"))
        return rc;
    const JexString* field = TextField(attribute);
    // Assigning a field to itself is skipped.
    if (&value != field) {
        value = *field;
        value.SetCaseSensitive(field->CaseSensitive());
    }
    return OK;
}

int JexModemLineDb::SetAttr(int attribute, int32_t value) {
    JexTrace trace(kModule, "SetAttr(i)", __LINE__);
    if (const int rc =
            AttrCheck(attribute, JexAttrKind::kInt, JexAttrAccess::kSetReadOnlyFirst, "SetAttr(i)"))
        return rc;
    // Unlike the text setter, the int setter needs a registered line.
    if (accessMode_ != kRegistered) return Fail(WRONGMODE);
    // The index assumes AttrCheck lets only STATE to SPEED through here.
    const IntAttribute& rule = kIntAttributes[attribute - STATE];
    if (value < rule.low || value > rule.high)
        return Fail(BADATTRVALUE, JexExcArgs("SetAttr(i)", rule.argName));
    *IntField(attribute) = value;
    return OK;
}

int JexModemLineDb::SetAttr(int attribute, const JexString& value) {
    return SetAttr(attribute, value.Text());
}

int JexModemLineDb::SetAttr(int attribute, const char* value) {
    JexTrace trace(kModule, "SetAttr(s)", __LINE__);
    if (const int rc = AttrCheck(attribute, JexAttrKind::kText, JexAttrAccess::kSetReadOnlyFirst,
                                 "SetAttr(s)"))
        return rc;
    // The index assumes AttrCheck lets only NODE to DESCRIPTION through here.
    const TextAttribute& rule = kTextAttributes[attribute - NODE];
    // A null value counts as empty, so a field whose minimum is 1 refuses it.
    const int n = value ? static_cast<int>(std::strlen(value)) : 0;
    if (n < rule.minimum)
        return Fail(STRINGTOOSHORT, JexExcArgs("SetAttr(s)", n, rule.minimum, rule.argName));
    if (n > rule.maximum)
        return Fail(STRINGTOOLONG, JexExcArgs("SetAttr(s)", n, rule.maximum, rule.argName));
    JexString stored(value ? value : "");
    if (rule.lowerCase) stored.ToLower();
    // Trailing white space is dropped unless the value is all white space; such a value is kept
    // and then refused by the one-word check, except for the description.
    if (*stored.TrimTrailingCopy().Text()) stored.TrimTrailing();
    // A value the record could not read back as it was written is refused:
    // white space inside a one-word field, a control character anywhere.
    if (JexModemHasControl(stored.Text()) || (rule.oneWord && JexModemHasSpace(stored.Text())))
        return Fail(BADATTRVALUE, JexExcArgs("SetAttr(s)", rule.argName));
    *TextField(attribute) = stored;
    return OK;
}

std::span<const JexAttrRow> JexModemLineDb::AttributeRows() { return kAttributes; }

JexString JexModemLineDb::attribute_name(int attribute) {
    return JexString(JexAttrName(kAttributes, attribute, "Unknown"), 1);
}

int JexModemLineDb::AttrCheck(int attribute, JexAttrKind kind, JexAttrAccess access,
                              const char* label) {
    return JexModemDbAttrCheck(*this, kAttributes, attribute, kind, access, label);
}

// States 0 to kTerm index the table of names; any other, such as 7, gives "-unknown(7)-".
JexString JexModemLineDb::state_name(int32_t state) {
    static constexpr const char* kNames[] = {"Offline", "Idle",   "Listening",
                                             "Dialing", "Online", "Term"};
    if (state >= 0 && state <= kTerm) return JexString(kNames[state], 1);
    char text[32];
    std::snprintf(text, sizeof text, "-unknown(%d)-", state);
    return JexString(text, 1);
}

JexString JexModemLineDb::mode_name(int32_t mode) {
    static constexpr const char* kNames[] = {"Disabled", "Originate", "Answer", "Both"};
    if (mode >= 0 && mode <= kBoth) return JexString(kNames[mode], 1);
    char text[32];
    std::snprintf(text, sizeof text, "-unknown(%d)-", mode);
    return JexString(text, 1);
}

// Validates and lowers the name, renders the record, then reads the file twice under one flock:
// once to refuse a name already present, once to find a removed slot. No other holder of the flock
// can add the same name between the check and the write.
int JexModemLineDb::Register(const char* name, int32_t pid) {
    JexTrace trace(kModule, "Register()", __LINE__);
    if (accessMode_ != kFresh) return Fail(WRONGMODE, JexExcArgs("Register()"));
    const int n = name ? static_cast<int>(std::strlen(name)) : 0;
    if (n > 16) return Fail(STRINGTOOLONG, JexExcArgs("Register()", n, 16, "Line_Name"));
    if (n < 1) return Fail(STRINGTOOSHORT, JexExcArgs("Register()", n, 1, "Line_Name"));
    if (pid == 0) return Fail(BADATTRVALUE, JexExcArgs("Register()", "PID"));
    // A name that begins with or holds white space would read as a removed
    // record (and be overwritten) or split into two fields.
    JexString given(name);
    given.TrimTrailing();
    if (!*given.Text() || JexModemHasSpace(given.Text()) || JexModemHasControl(given.Text()))
        return Fail(BADATTRVALUE, JexExcArgs("Register()", "Line_Name"));
    given.ToLower();
    lineName_ = given;
    pid_ = pid;
    if (Tracing(kTraceGeneral))
        std::fprintf(stderr, "<vldb:g> Registering line '%s' for PID %d\n", lineName_.Text(), pid);

    const std::string record = Render();
    JexModemDbFile file(kResource, kRecordSize);
    // The file is not opened yet, so WriteFailed only closes an unopened object.
    if (record.empty()) return WriteFailed(file, EOVERFLOW);
    if (const int code = OpenFile(file, O_RDWR | O_CREAT, "Register() read()")) return code;

    // Every record's first word, removed records with leading blanks included.
    std::string bytes;
    for (;;) {
        const JexModemDbFile::Read read = file.Next(bytes);
        if (read == JexModemDbFile::Read::kEnd) break;
        if (read != JexModemDbFile::Read::kRecord) return ReadFailed(file, "Register() read()");
        // Both sides are lower case, so "LineA" and "linea" count as the same line; a removed
        // record's first word is empty and never matches.
        if (JexModemLower(JexModemFirstWord(JexModemRecordText(bytes, kRecordText))) !=
            lineName_.Text())
            continue;
        if (Tracing(kTraceGeneral))
            std::fprintf(stderr, "    <:g> Registration failed, line '%s' already exists\n",
                         lineName_.Text());
        file.Close();
        accessMode_ = kFailed;
        return Fail(DUPLICATEENTRY, JexExcArgs("Register()"));
    }

    // The second pass starts again at the first record.
    file.Rewind();
    bool slot = false;
    for (;;) {
        const JexModemDbFile::Read read = file.Next(bytes);
        if (read == JexModemDbFile::Read::kEnd) break;
        if (read != JexModemDbFile::Read::kRecord) return ReadFailed(file, "Register() read() ii");
        if (bytes[0] == ' ') {
            slot = true;
            break;
        }
    }
    // RewriteLast overwrites the removed slot just read; without one the record goes at the end of
    // the file.
    if (!(slot ? file.RewriteLast(record.data()) : file.Append(record.data())))
        return WriteFailed(file, file.Error());
    if (Tracing(kTraceGeneral)) std::fprintf(stderr, "    <:g> Registered OK\n");
    file.Close();
    // Being registered enables Update, Remove and the int setters, and makes the destructor remove
    // the record.
    accessMode_ = kRegistered;
    return OK;
}

int JexModemLineDb::Find(const char* pattern) {
    JexTrace trace(kModule, "Find()", __LINE__);
    if (accessMode_ == kFailed) return Fail(WRONGMODE, JexExcArgs("Find()"));
    if (accessMode_ == kFresh) accessMode_ = kBrowsing;
    // An empty pattern does not search again: it loads the next result of the last Find.
    if (!pattern || !*pattern) return Deliver();

    results_.Clear();
    cursor_ = 0;
    JexString lowered(pattern);
    lowered.ToLower();
    std::vector<JexModemMatch> found;
    {
        JexModemDbFile file(kResource, kRecordSize);
        if (const int code = OpenFile(file, O_RDONLY, "Find() read()")) return code;
        // Matches the lowered pattern against the lowered name; the key is the whole lowered text,
        // so results sort by name first. The visit always returns false, so every record is read.
        const auto read = file.ScanLive(kRecordText, [&](const std::string& text) {
            LineRecord parsed;
            if (ParseLine(text, parsed) &&
                JexWildcardMatch(lowered.Text(), JexModemLower(parsed.name).c_str()))
                found.push_back({JexModemLower(text), text});
            return false;
        });
        // The file's block ends here, releasing the flock before the results are sorted.
        if (read != JexModemDbFile::Read::kEnd) return ReadFailed(file, "Find() read()");
    }
    if (found.empty()) return Fail(NOMATCH, JexExcArgs("Find()"));
    JexModemSortInto(found, results_);
    cursor_ = 0;
    return Deliver();
}

// Past the last result the cursor goes back to 0 and NOMORE is raised, so the next Deliver starts
// again at the first result.
int JexModemLineDb::Deliver() {
    if (cursor_ < 0 || cursor_ >= results_.Count()) {
        cursor_ = 0;
        return Fail(NOMORE, JexExcArgs("Find()"));
    }
    LoadFields(results_[cursor_++].Text());
    return ExcSet(OK);
}

// Returns 0 whatever happens; the outcome is left in Code().
int JexModemLineDb::Fetch(uint32_t position) {
    JexTrace trace(kModule, "Fetch()", __LINE__);
    if (accessMode_ == kFailed) {
        Fail(WRONGMODE, JexExcArgs("Find()"));
        return 0;
    }
    if (accessMode_ == kFresh) accessMode_ = kBrowsing;
    if (position >= static_cast<uint32_t>(results_.Count())) {
        Fail(NOMATCH);
        return 0;
    }
    cursor_ = static_cast<int32_t>(position);
    Deliver();
    return 0;
}

// Walks all lines to the wanted one and loads the one after it, wrapping round to the first. With
// lines a, b and c, wanting c: the Deliver after c gives NOMORE, and the second Deliver loads a.
int JexModemLineDb::Neighbor(const char* name) {
    JexTrace trace(kModule, "Neighbor()", __LINE__);
    if (accessMode_ != kFresh && accessMode_ != kBrowsing)
        return Fail(WRONGMODE, JexExcArgs("Find()"));
    accessMode_ = kBrowsing;
    if (Find("*") != OK) return Code();
    const std::string wanted = JexModemLower(name ? name : "");
    while (Code() == OK) {
        if (JexModemLower(lineName_.Text()) != wanted) {
            Deliver();
            continue;
        }
        if (Deliver() == NOMORE) Deliver();
        // The line after the wanted one is itself only when it is the sole line, which counts as
        // no neighbor.
        if (JexModemLower(lineName_.Text()) == wanted) break;
        return Code();
    }
    return Fail(NOMATCH, JexExcArgs("no matching line for neighbor check"));
}

int JexModemLineDb::Dump(const char* pattern, FILE* out) {
    JexTrace trace(kModule, "Dump()", __LINE__);
    if (accessMode_ != kFresh && accessMode_ != kBrowsing)
        return Fail(WRONGMODE, JexExcArgs("Dump()"));
    accessMode_ = kBrowsing;
    if (Find(pattern && *pattern ? pattern : "*") != OK) {
        if (out) std::fprintf(out, "\n  -- No matching entries found --\n");
        return Code();
    }
    // Each Deliver loads the next result; the loop ends at NOMORE, which is then replaced by OK.
    while (Code() == OK) {
        if (out)
            std::fprintf(out,
                         "Line Name:  %s\n    PID: %d\n  State: %s\n  AMode: %s\n  CMode: %s\n"
                         "  CLink: %d\n  MLink: %d\n  Speed: %d\n   Node: %s\n    Dev: %s\n"
                         "  LType: %s\n   Cbox: %s\n    LTN: %s\n    RTN: %s\n    DTN: %s\n"
                         "   Desc: %s\n\n",
                         lineName_.Text(), pid_, state_name(state_).Text(),
                         mode_name(allowedMode_).Text(), mode_name(currentMode_).Text(), links_,
                         maxLinks_, speed_, node_.Text(), device_.Text(), lineType_.Text(),
                         commbox_.Text(), ltn_.Text(), rtn_.Text(), dtn_.Text(),
                         description_.Text());
        Deliver();
    }
    return ExcSet(OK);
}

int JexModemLineDb::Update() {
    JexTrace trace(kModule, "Update()", __LINE__);
    if (accessMode_ != kRegistered) return Fail(WRONGMODE, JexExcArgs("Update()"));
    return RewriteOwn(false);
}

int JexModemLineDb::Remove() {
    JexTrace trace(kModule, "Remove()", __LINE__);
    if (accessMode_ != kRegistered && accessMode_ != kBrowsing)
        return Fail(WRONGMODE, JexExcArgs("Remove()"));
    return RewriteOwn(true);
}

// Finds the record matching both the name and the pid, and writes over it either the rendered
// fields or, on removal, a record of blanks ending in a line feed. A blank first byte marks a
// removed record, which ScanLive skips and Register reuses.
int JexModemLineDb::RewriteOwn(bool remove) {
    const int flag = remove ? kTraceRemove : kTraceUpdate;
    const char* location = remove ? "Remove()" : "Update()";
    if (Tracing(flag))
        std::fprintf(stderr,
                     remove ? "<vldb:x> Removing line '%s'\n" : "<vldb:u> Updating line '%s'\n",
                     lineName_.Text());
    const std::string record = remove ? std::string(kRecordText, ' ') + '\n' : Render();
    JexModemDbFile file(kResource, kRecordSize);
    if (record.empty()) return WriteFailed(file, EOVERFLOW);
    const char* formatLabel = remove ? "Remove() read()" : "Register() read()";
    if (const int code = OpenFile(file, O_RDWR, formatLabel)) return code;
    const std::string wanted = JexModemLower(lineName_.Text());
    const auto read = file.ScanLive(kRecordText, [&](const std::string& text) {
        // The name first: most records are passed over without a full parse.
        if (JexModemLower(JexModemFirstWord(text)) != wanted) return false;
        LineRecord parsed;
        // A record with the same name but another pid is passed over.
        return ParseLine(text, parsed) && parsed.pid == pid_;
    });
    if (read == JexModemDbFile::Read::kEnd) {
        if (remove && Tracing(kTraceRemove))
            std::fprintf(stderr, "    <:x> Line was already removed\n");
        file.Close();
        // No record matched, so nothing is written.
        return Fail(ENTRYDELETED, JexExcArgs(location));
    }
    if (read != JexModemDbFile::Read::kRecord) return ReadFailed(file, formatLabel);
    // ScanLive returned right after the matching record, so RewriteLast targets that record.
    if (!file.RewriteLast(record.data())) return WriteFailed(file, file.Error());
    if (Tracing(flag))
        std::fprintf(stderr, remove ? "    <:x> Line removed OK\n" : "    <:u> Updated OK\n");
    // The file's destructor closes it here, releasing the flock after the write.
    return OK;
}
