// The route map database: next hops by destination pattern, loaded from the route map file.
#include "jexlink/transport/routes/JexRouteMap.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jexlink/core/JexEnvironment.h"
#include "jexlink/core/JexFileStamp.h"
#include "jexlink/core/JexFileWatch.h"
#include "jexlink/core/JexPrivLock.h"
#include "jexlink/core/JexTime.h"
#include "jexlink/core/JexTraceSwitch.h"
#include "jexlink/core/JexWildcardMatch.h"
#include "jexlink/transport/JexNetAddr.h"
#include "jexlink/transport/routes/JexQSort.h"
#include "platform/base/Files.h"
#include "platform/base/Posix.h"

#define JEX_TEXT_CLASS JexRouteMap
const JexTextRow JexRouteMap::kTextTable[] = JEX_TEXT_TABLE(JEXROUTEMAP_TEXTS);
#undef JEX_TEXT_CLASS

namespace {

constexpr const char* kGetEntry = "JexRouteMap::GetEntry";

// Whether the arguments are the location alone, as JexExcArgs(location) makes them.
bool LocationAlone(const JexExcArgs& args, const char* location) {
    const JexBuffer& first = args[0];
    const size_t n = std::strlen(location);
    if (!first.Data() || static_cast<size_t>(first.Length()) != n ||
        std::memcmp(first.Data(), location, n) != 0)
        return false;
    for (int i = 1; i < JexExcArgs::kCount; ++i)
        if (args[i].Data()) return false;
    return true;
}

enum TraceBit : int { kTraceHits = 1, kTraceSearch = 2, kTraceErrors = 4 };

// Process-wide; every construction adds the letters of JEXROUTEMAP_TRACE
// (as read once per process, see JexEnvironment.h).
std::atomic<int> traceWord{0};

struct RouteMapSettings {
    int trace = 0;  // JEXROUTEMAP_TRACE letters
};

RouteMapSettings ReadRouteMapSettings() {
    static constexpr JexTraceLetter kLetters[] = {
        {'r', kTraceHits},
        {'s', kTraceSearch},
        {'e', kTraceErrors},
    };
    return RouteMapSettings{JexReadTraceSwitch("JEXROUTEMAP_TRACE", kLetters)};
}

void ReadTraceSwitch() {
    traceWord.fetch_or(JexEnvironmentSettings<RouteMapSettings, &ReadRouteMapSettings>().trace);
}

bool Tracing(int bit) { return (traceWord.load() & bit) != 0; }

}  // namespace

// The look-up's index. A pattern part that is not empty and holds no
// wildcard ("*", "?", "%") is literal: it matches a key field without
// wildcards only when the two are the same text. Each entry is filed under
// its first literal part among the first three (its position and text), or
// among the open entries when it has none; an entry can match a key only
// when it is open or filed under one of the key's fields at the same
// position. Each list holds positions in lookup order, ascending, so that a
// look-up merges the four lists it needs from the cursor on and examines
// only entries that can match, in lookup order.
struct JexRouteMap::Index {
    struct List {
        uint32_t begin = 0;
        uint32_t size = 0;
    };
    // The lists' members one list after the other; list 0 is the open one.
    std::vector<uint32_t> members;
    std::vector<List> lists{1};
    // Per part position, the list of each literal text.
    std::unordered_map<std::string, uint32_t> byText[3];

    // Indexes the patterns of `count` entries in lookup order.
    template <typename PatternOf>
    static std::shared_ptr<const Index> Build(int count, PatternOf patternOf);
    // Bytes it holds, near enough.
    size_t Bytes() const;
};

// A snapshot's entries, their patterns one after the other (each ended by a
// NUL) for the look-up, which then reads little memory, and their index.
struct JexRouteMap::SharedEntries {
    std::vector<JexRouteMapEntry> entries;
    std::string patterns;
    std::vector<size_t> starts;
    std::shared_ptr<const Index> index;
    // Bytes it holds, near enough: what bounds the snapshots.
    size_t bytes = 0;
};

namespace {

bool IsWildcard(char c) { return c == '*' || c == '?' || c == '%'; }

// The first literal part among the first three of a pattern: its position
// (-1 when none) and its text.
int FirstLiteralPart(const char* pattern, const char*& text, size_t& length) {
    const char* field = pattern ? pattern : "";
    if (!*field) return -1;
    for (int i = 0; i < 3; ++i) {
        const char* end = field;
        bool wild = false;
        for (; *end && *end != '/'; ++end) wild = wild || IsWildcard(*end);
        if (end != field && !wild) {
            text = field;
            length = static_cast<size_t>(end - field);
            return i;
        }
        if (!*end) return -1;
        field = end + 1;
    }
    return -1;
}

}  // namespace

template <typename PatternOf>
std::shared_ptr<const JexRouteMap::Index> JexRouteMap::Index::Build(int count,
                                                                    PatternOf patternOf) {
    auto index = std::make_shared<Index>();
    std::vector<uint32_t> listOf(static_cast<size_t>(count));
    std::string text;
    for (int i = 0; i < count; ++i) {
        const char* part = nullptr;
        size_t length = 0;
        const int position = FirstLiteralPart(patternOf(i), part, length);
        uint32_t list = 0;
        if (position >= 0) {
            text.assign(part, length);
            const auto [at, made] = index->byText[position].try_emplace(
                text, static_cast<uint32_t>(index->lists.size()));
            if (made) index->lists.emplace_back();
            list = at->second;
        }
        listOf[static_cast<size_t>(i)] = list;
        ++index->lists[list].size;
    }
    uint32_t begin = 0;
    for (List& list : index->lists) {
        list.begin = begin;
        begin += list.size;
        list.size = 0;
    }
    index->members.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        List& list = index->lists[listOf[static_cast<size_t>(i)]];
        index->members[list.begin + list.size++] = static_cast<uint32_t>(i);
    }
    return index;
}

size_t JexRouteMap::Index::Bytes() const {
    size_t bytes =
        sizeof *this + members.capacity() * sizeof(uint32_t) + lists.capacity() * sizeof(List);
    for (const auto& texts : byText) {
        bytes += texts.bucket_count() * sizeof(void*);
        for (const auto& [text, list] : texts)
            bytes += sizeof(std::pair<const std::string, uint32_t>) + 2 * sizeof(void*) +
                     (text.capacity() > 15 ? text.capacity() + 1 : 0);
    }
    return bytes;
}

namespace {

// The entries of the route map files read last (a few files, each with
// what identified it then), in lookup order. A gateway builds a map for
// every connection; while the file stays the same (same file, size and
// times) the next map shares these entries instead of reading, parsing and
// sorting it again, so that a connection costs no more than its look-up. A
// file changed within its clock's resolution of the read could keep its
// times and size, so only a file unchanged for a while before the read is
// kept.
struct Snapshot {
    std::string name;
    JexFileStamp file;
    uint64_t version;  // of the file watch when the file was read; 0 when not watched
    bool settled;      // the file had not been written lately: its stamp can be trusted
    std::shared_ptr<const JexRouteMap::SharedEntries> entries;
};
std::mutex snapshotLock;
std::vector<Snapshot> snapshots;  // the newest last
constexpr size_t kMaxSnapshots = 8;
constexpr std::chrono::seconds kSettled(2);
// The bytes kept in all snapshots together: the oldest go first to make
// room. The newest is kept whatever its size: the maps of its file share
// it, where each would otherwise read and hold a copy of its own, so a
// large map costs no more than one copy and each connection only its
// look-up, at every size.
constexpr size_t kMaxSnapshotBytes = size_t{256} << 20;

// The bytes an entry holds, near enough.
size_t EntryBytes(const JexRouteMapEntry& entry) {
    return sizeof entry + static_cast<size_t>(entry.pattern.AllocatedLength()) +
           static_cast<size_t>(entry.address.AllocatedLength()) +
           static_cast<size_t>(entry.flags.AllocatedLength());
}

std::vector<Snapshot>::iterator SnapshotOf(const char* name) {
    for (auto at = snapshots.begin(); at != snapshots.end(); ++at)
        if (at->name == name) return at;
    return snapshots.end();
}

// False when the file of `size` bytes on `fd` ends in a line without its
// newline: an appended line would run on from it and spoil both entries.
bool StartsOnANewLine(int fd, int64_t size) {
    char last = '\n';
    return size <= 0 || pread(fd, &last, 1, size - 1) != 1 || last == '\n';
}

// True when each of the first three '/'-separated fields of `pattern` that
// is not empty matches the key's field (domain, node, application) either
// way (`part` holds each field in turn).
bool Matches(const char* pattern, const std::string (&wanted)[3], std::string& part) {
    const char* field = pattern ? pattern : "";
    if (!*field) return true;
    for (int i = 0; i < 3; ++i) {
        const char* slash = std::strchr(field, '/');
        const size_t length = slash ? static_cast<size_t>(slash - field) : std::strlen(field);
        if (length > 0) {
            part.assign(field, length);
            if (!JexWildcardMatchEither(part.c_str(), wanted[i].c_str())) return false;
        }
        if (!slash) return true;
        field = slash + 1;
    }
    return true;
}

bool HasWildcard(const std::string& text) {
    return std::any_of(text.begin(), text.end(), IsWildcard);
}

// Route map files are opened without handing their descriptor to children.
constexpr const char* kReadMode = "re";
// Appends read the last byte too (see StartsOnANewLine).
constexpr const char* kAppendMode = "a+e";
constexpr int kPrivileged = 1;
// How long an append waits for another appender's lock before it goes ahead.
constexpr int kAppendLockWaitMs = 5000;

}  // namespace

JexRouteMap::JexRouteMap(const JexString& file_name)
    : JexException(kTextTable, "JexRouteMap"), file_name_(file_name) {
    file_name_.SetCaseSensitive(file_name.CaseSensitive());
    ReadTraceSwitch();

    // Taken before the file is read: a change while it is read moves it.
    const uint64_t version = JexFileWatch::Process().PathVersion(file_name_.Text());
    if (version != 0 && TakeSnapshot(version, nullptr)) {
        loaded_ = 1;
        return;
    }

    // A map that shares a snapshot makes no table of its own until it
    // changes; one that reads the file starts its table now.
    try {
        table_.reserve(static_cast<size_t>(capacity_));
    } catch (const std::bad_alloc&) {
        JexErrno cause(ENOMEM, "malloc");
        ExcSet(LOADFAIL, JexExcArgs("JexRouteMap"), &cause);
        return;
    }

    file_ = JexPrivLock::fopen(file_name_.Text(), kReadMode, kPrivileged);
    if (!file_) {
        savedErrno_ = errno;
        JexErrno cause(savedErrno_, "fopen");
        ExcSet(OPENFAIL, JexExcArgs("JexRouteMap::JexRouteMap", file_name_), &cause);
        TraceError();
        return;
    }

    const std::optional<platform::FileStatus> opened = platform::StatusOf(fileno(file_));
    const bool identified = opened && opened->Regular();
    const JexFileStamp stamp = identified ? JexFileStamp::Of(*opened) : JexFileStamp{};
    const bool taken = identified && TakeSnapshot(version, &stamp);
    if (!taken && !ReadEntries()) return;
    const int closed = JexPrivLock::fclose(file_, kPrivileged);
    file_ = nullptr;
    if (closed == -1) {
        JexErrno cause(errno, "fclose");
        ExcSet(CLOSEFAIL, JexExcArgs("JexRouteMap::JexRouteMap", file_name_), &cause);
    }
    if (!taken) Sort();
    loaded_ = 1;
    if (!taken && identified) KeepSnapshot(version, stamp);
}

bool JexRouteMap::ReadEntries() {
    std::string line;
    bool tooLong = false;
    while (JexRouteMapEntry::ReadLine(file_, line, &tooLong)) {
        // An overlong line is dropped whole rather than read in pieces.
        if (tooLong) continue;
        JexRouteMapEntry parsed;
        if (!parsed.ParseLine(line)) continue;
        if (!Room()) {
            JexErrno cause(errno, "realloc");
            ExcSet(LOADFAIL, JexExcArgs("JexRouteMap::JexRouteMap"), &cause);
            ClearTable();
            JexPrivLock::fclose(file_, kPrivileged);
            file_ = nullptr;
            return false;
        }
        Append(parsed);
    }
    // A stream that fails (a directory, an I/O error) did not reach its end.
    if (std::ferror(file_)) {
        JexErrno cause(errno, "read");
        ExcSet(LOADFAIL, JexExcArgs("JexRouteMap::JexRouteMap"), &cause);
        ClearTable();
        JexPrivLock::fclose(file_, kPrivileged);
        file_ = nullptr;
        TraceError();
        return false;
    }
    return true;
}

bool JexRouteMap::TakeSnapshot(uint64_t version, const JexFileStamp* file) {
    std::shared_ptr<const SharedEntries> entries;
    {
        std::lock_guard<std::mutex> hold(snapshotLock);
        const auto kept = SnapshotOf(file_name_.Text());
        if (kept == snapshots.end()) return false;
        const bool same =
            file ? kept->settled && kept->file == *file : version != 0 && kept->version == version;
        if (!same) return false;
        // An event of some other watched file moved the version: the next
        // map needs no look at the file until this one changes.
        if (file) kept->version = version;
        entries = kept->entries;
    }
    count_ = static_cast<int>(entries->entries.size());
    // The table of pointers waits for a change of this map (OwnTable).
    index_ = entries->index;
    indexed_ = count_;
    shared_ = std::move(entries);
    sorted_ = 1;
    cursor_ = 0;
    return true;
}

void JexRouteMap::KeepSnapshot(uint64_t version, const JexFileStamp& stamp) {
    const bool settled = !stamp.WrittenWithin(kSettled);
    if (version == 0 && !settled) return;
    std::shared_ptr<SharedEntries> made;
    size_t patternBytes = 0;
    for (int i = 0; i < count_; ++i) patternBytes += std::strlen(table_[i]->pattern.Text()) + 1;
    try {
        made = std::make_shared<SharedEntries>();
        made->entries.reserve(static_cast<size_t>(count_));
        made->starts.reserve(static_cast<size_t>(count_));
        made->patterns.reserve(patternBytes);
    } catch (const std::bad_alloc&) {
        return;
    }
    // The entries move into the snapshot in lookup order (nothing below
    // allocates), and this map reads them there like the maps after it.
    size_t bytes = sizeof *made;
    for (int i = 0; i < count_; ++i) {
        auto& from = const_cast<JexRouteMapEntry&>(*table_[i]);  // the store's own
        JexRouteMapEntry& to = made->entries.emplace_back();
        to.pattern.Swap(from.pattern);
        to.address.Swap(from.address);
        to.flags.Swap(from.flags);
        to.pattern.SetCaseSensitive(from.pattern.CaseSensitive());
        to.address.SetCaseSensitive(from.address.CaseSensitive());
        to.flags.SetCaseSensitive(from.flags.CaseSensitive());
        to.preference = from.preference;
        to.score = from.score;
        made->starts.push_back(made->patterns.size());
        made->patterns.append(to.pattern.Text(), std::strlen(to.pattern.Text()) + 1);
        bytes += EntryBytes(to);
    }
    made->index = index_;  // made by the sort over the same order
    bytes += made->patterns.capacity() + made->starts.capacity() * sizeof(size_t) +
             (made->entries.capacity() - made->entries.size()) * sizeof(JexRouteMapEntry) +
             (index_ ? index_->Bytes() : 0);
    made->bytes = bytes;
    table_ = {};
    store_.reset();
    shared_ = made;

    Snapshot kept{file_name_.Text(), stamp, version, settled, std::move(made)};
    std::lock_guard<std::mutex> hold(snapshotLock);
    if (const auto old = SnapshotOf(file_name_.Text()); old != snapshots.end())
        snapshots.erase(old);
    else if (snapshots.size() == kMaxSnapshots)
        snapshots.erase(snapshots.begin());
    size_t total = bytes;
    for (const Snapshot& other : snapshots) total += other.entries->bytes;
    while (total > kMaxSnapshotBytes && !snapshots.empty()) {
        total -= snapshots.front().entries->bytes;
        snapshots.erase(snapshots.begin());
    }
    snapshots.push_back(std::move(kept));
}

JexRouteMap::~JexRouteMap() = default;

void JexRouteMap::ClearTable() {
    table_.clear();
    store_.reset();
    shared_.reset();
    index_.reset();
    indexed_ = 0;
    count_ = 0;
    cursor_ = 0;
}

bool JexRouteMap::OwnTable() {
    if (!shared_ || static_cast<int>(table_.size()) == count_) return true;
    try {
        table_.reserve(static_cast<size_t>(count_) + 1);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
    capacity_ = std::max(capacity_, static_cast<int>(table_.capacity()));
    for (const JexRouteMapEntry& entry : shared_->entries) table_.push_back(&entry);
    return true;
}

const JexRouteMapEntry& JexRouteMap::At(int index) const {
    return static_cast<int>(table_.size()) == count_ ? *table_[static_cast<size_t>(index)]
                                                     : shared_->entries[static_cast<size_t>(index)];
}

const char* JexRouteMap::PatternAt(int index) const {
    return static_cast<int>(table_.size()) == count_
               ? table_[static_cast<size_t>(index)]->pattern.Text()
               : shared_->patterns.data() + shared_->starts[static_cast<size_t>(index)];
}

bool JexRouteMap::Room() {
    if (!OwnTable()) return false;
    if (count_ >= capacity_) {
        if (capacity_ > (1 << 28)) {
            errno = ENOMEM;
            return false;
        }
        capacity_ *= 2;
    }
    try {
        if (!store_) store_ = std::make_unique<std::deque<JexRouteMapEntry>>();
        if (table_.capacity() <= static_cast<size_t>(count_))
            table_.reserve(static_cast<size_t>(capacity_));
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

void JexRouteMap::Append(const JexRouteMapEntry& entry) {
    table_.push_back(&store_->emplace_back(entry));
    ++count_;
}

int JexRouteMap::CompareEntries(const void* a, const void* b) {
    return JexRouteMapEntry::Compare(**static_cast<const JexRouteMapEntry* const*>(a),
                                     **static_cast<const JexRouteMapEntry* const*>(b));
}

void JexRouteMap::Sort() {
    if (count_ > 1 && indexed_ != count_ && OwnTable()) {
        const auto first = table_.begin();
        const auto last = first + count_;
        if (indexed_ > 0) {
            // Entries appended to a table in lookup order: only they are
            // sorted, then merged in, in time linear in the table.
            JexQSort(table_.data() + indexed_, static_cast<size_t>(count_ - indexed_),
                     sizeof(JexRouteMapEntry*), CompareEntries);
            std::inplace_merge(first, first + indexed_, last,
                               [](const JexRouteMapEntry* a, const JexRouteMapEntry* b) {
                                   return JexRouteMapEntry::Compare(*a, *b) < 0;
                               });
        } else {
            JexQSort(table_.data(), static_cast<size_t>(count_), sizeof(JexRouteMapEntry*),
                     CompareEntries);
        }
    }
    sorted_ = 1;
    cursor_ = 0;
    // Without the memory for an index, look-ups walk every entry.
    try {
        index_ = Index::Build(count_, [this](int i) { return PatternAt(i); });
    } catch (const std::bad_alloc&) {
        index_.reset();
    }
    indexed_ = count_;
}

void JexRouteMap::TraceError() {
    if (!Tracing(kTraceErrors)) return;
    std::fprintf(stderr, "%s\n", Describe(1).Text());
}

int JexRouteMap::Unloaded(const char* operation) {
    JexErrno cause(savedErrno_, "fopen");
    return Fail(OPENFAIL, JexExcArgs(operation, file_name_), &cause);
}

int JexRouteMap::GetEntry(const JexFieldedString& key, JexRouteEntry& result) {
    result.pattern.Parse("");
    result.address.Parse("");
    result.preference = JexRouteEntry::kNoPreference;
    result.flags = "";
    const JexRouteMapEntry* entry = nullptr;
    const int code = FindEntry(key, entry);
    if (code != OK) return code;
    result.pattern.Parse(entry->pattern);
    result.address.Parse(entry->address);
    result.preference = entry->preference;
    result.flags = entry->flags;
    result.flags.SetCaseSensitive(entry->flags.CaseSensitive());
    return OK;
}

int JexRouteMap::FindEntry(const JexFieldedString& key, const JexRouteMapEntry*& found) {
    found = nullptr;
    if (!loaded_) return Unloaded("JexRouteMap::GetEntry");
    if (!sorted_) Sort();

    // The key's text is made only for a trace or a failure.
    std::string wanted[3];
    for (int i = 0; i < 3; ++i) {
        wanted[i] = key.FieldText(i);
        for (char& c : wanted[i])
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }

    const int index = Find(wanted, key);
    if (index >= 0) {
        found = &At(index);
        if (Tracing(kTraceHits)) {
            std::fprintf(stderr, "JexRouteMap::GetEntry: Retrieved <%s>:\n", key.Text().Text());
            PrintEntry(index, stderr);
        }
        // The OK of a look-up before is set again from its own arguments,
        // with none made and freed for it.
        if (Code() == OK && !Cause() && LocationAlone(Args(), kGetEntry))
            ExcSet(OK, Args());
        else
            ExcSet(OK, JexExcArgs(kGetEntry));
        return OK;
    }

    if (Tracing(kTraceHits))
        std::fprintf(stderr, "JexRouteMap::GetEntry: Could not find <%s>\n", key.Text().Text());
    ExcSet(NOENTRY, JexExcArgs("JexRouteMap::GetEntry", key.Text()));
    TraceError();
    return NOENTRY;
}

int JexRouteMap::Find(const std::string (&wanted)[3], const JexFieldedString& key) {
    std::string part;
    // The search trace shows every entry, and a key with wildcards can
    // match any literal part: those walk the whole table.
    const bool indexed = index_ && indexed_ == count_ && sorted_ && !Tracing(kTraceSearch) &&
                         !HasWildcard(wanted[0]) && !HasWildcard(wanted[1]) &&
                         !HasWildcard(wanted[2]);
    if (!indexed) {
        while (cursor_ < count_) {
            const int index = cursor_++;
            if (Tracing(kTraceSearch)) {
                std::fprintf(stderr, "JexRouteMap::GetEntry: Searching for <%s>\n    Checking:\t",
                             key.Text().Text());
                PrintEntry(index, stderr);
            }
            if (Matches(PatternAt(index), wanted, part)) return index;
        }
        return -1;
    }
    // The open list and the lists of the key's fields, each from the
    // cursor on, merged in lookup order.
    struct Walk {
        const uint32_t* at;
        const uint32_t* end;
    } walks[4];
    int lists = 0;
    const auto add = [&](uint32_t list) {
        const Index::List& l = index_->lists[list];
        const uint32_t* begin = index_->members.data() + l.begin;
        const uint32_t* end = begin + l.size;
        begin = std::lower_bound(begin, end, static_cast<uint32_t>(cursor_));
        if (begin != end) walks[lists++] = {begin, end};
    };
    add(0);
    for (int i = 0; i < 3; ++i)
        if (const auto found = index_->byText[i].find(wanted[i]); found != index_->byText[i].end())
            add(found->second);
    for (;;) {
        int next = -1;
        for (int k = 0; k < lists; ++k)
            if (walks[k].at != walks[k].end && (next < 0 || *walks[k].at < *walks[next].at))
                next = k;
        if (next < 0) {
            cursor_ = count_;
            return -1;
        }
        const int index = static_cast<int>(*walks[next].at++);
        if (Matches(PatternAt(index), wanted, part)) {
            cursor_ = index + 1;
            return index;
        }
    }
}

bool JexRouteMap::Holds(const JexRouteMapEntry& entry) const {
    int unindexed = 0;
    if (index_) {
        // An equal entry has the same pattern, so it is in the same list.
        const char* text = nullptr;
        size_t length = 0;
        const int position = FirstLiteralPart(entry.pattern.Text(), text, length);
        const auto* texts = position >= 0 ? &index_->byText[position] : nullptr;
        const auto found =
            texts ? texts->find(std::string(text, length)) : decltype(texts->end()){};
        if (!texts || found != texts->end()) {
            const Index::List& l = index_->lists[texts ? found->second : 0];
            for (uint32_t k = 0; k < l.size; ++k)
                if (At(static_cast<int>(index_->members[l.begin + k])).SameAs(entry)) return true;
        }
        unindexed = indexed_;
    }
    for (int i = unindexed; i < count_; ++i)
        if (At(i).SameAs(entry)) return true;
    return false;
}

bool JexRouteMap::FileHolds(const JexRouteMapEntry& entry) {
    if (std::fseek(file_, 0, SEEK_SET) != 0) return false;
    std::string line;
    bool tooLong = false;
    JexRouteMapEntry parsed;
    while (JexRouteMapEntry::ReadLine(file_, line, &tooLong))
        if (!tooLong && parsed.ParseLine(line) && parsed.SameAs(entry)) return true;
    return false;
}

int JexRouteMap::Rewind() {
    cursor_ = 0;
    return OK;
}

int JexRouteMap::AddEntry(const JexRouteEntry& entry, const JexString& comment) {
    if (!loaded_) return Unloaded("JexRouteMap::AddEntry");

    JexString address;
    entry.address.Format(address);
    JexRouteMapEntry added(entry.pattern.Text().Text(), address.Text(), entry.preference,
                           entry.flags.Text());
    if (Holds(added)) return OK;

    // What the file cannot hold as one line of this entry is refused, and so
    // is any append beyond the map's share.
    if (!added.Storable() || appended_ >= kMaxAppends) {
        JexErrno cause(added.Storable() ? EFBIG : EINVAL, "JexRouteMap::AddEntry");
        ExcSet(WRITEFAIL, JexExcArgs("JexRouteMap::AddEntry", file_name_), &cause);
        TraceError();
        return WRITEFAIL;
    }

    file_ = JexPrivLock::fopen(file_name_.Text(), kAppendMode, kPrivileged);
    if (!file_) {
        JexErrno cause(errno, "fopen");
        ExcSet(OPENFAIL, JexExcArgs("JexRouteMap::AddEntry", file_name_), &cause);
        TraceError();
        return OPENFAIL;
    }
    if (!Room()) {
        JexErrno cause(errno, "realloc");
        ExcSet(WRITEFAIL, JexExcArgs("JexRouteMap::AddEntry", file_name_), &cause);
        JexPrivLock::fclose(file_, kPrivileged);
        file_ = nullptr;
        TraceError();
        return WRITEFAIL;
    }
    Append(added);
    sorted_ = 0;
    ++appended_;
    return WriteLine(added, comment);
}

int JexRouteMap::WriteLine(const JexRouteMapEntry& added, const JexString& comment) {
    JexString stamp;
    JexFormatTime(stamp);
    std::string note = stamp.Text();
    if (comment.Text()[0]) {
        note += " - ";
        note += comment.Text();
    }
    std::string line = added.FormatLine(note);
    // The look at the last byte and the append are one step for every
    // appender of the file: otherwise another's append, read half-written,
    // would look like a line without its newline.
    const int fd = fileno(file_);
    const bool locked = JexPrivLock::LockFile(fd, kAppendLockWaitMs);
    // Another map of the file (in this process or another) may have appended
    // the same entry since this one was read, as concurrent first callers'
    // gateways all do: under the lock, the file is appended only what it
    // does not hold yet.
    if (FileHolds(added)) {
        JexPrivLock::fclose(file_, kPrivileged);
        file_ = nullptr;
        return OK;
    }
    const std::optional<platform::FileStatus> status = platform::StatusOf(fd);
    const int64_t before = status ? status->size : -1;
    if (!StartsOnANewLine(fd, before)) line.insert(0, 1, '\n');
    // The line goes in one write, past the stream's buffer.
    if (!platform::WriteAll(fd, line.data(), line.size())) {
        const int err = errno;
        // What a failed write added goes again: a piece of the line would
        // read as an entry of its own, with its address cut. Only where no
        // other appender can have written since (the lock is ours).
        if (locked && before >= 0) {
            [[maybe_unused]] const int cut = ftruncate(fd, before);
        }
        JexErrno cause(err, "fprintf/fflush");
        ExcSet(WRITEFAIL, JexExcArgs("JexRouteMap::AddEntry", file_name_), &cause);
        JexPrivLock::fclose(file_, kPrivileged);
        file_ = nullptr;
        TraceError();
        return WRITEFAIL;
    }
    const int closed = JexPrivLock::fclose(file_, kPrivileged);
    file_ = nullptr;
    if (closed == -1) {
        JexErrno cause(errno, "fclose");
        ExcSet(CLOSEFAIL, JexExcArgs("JexRouteMap::AddEntry", file_name_), &cause);
        TraceError();
        Raise();
        return CLOSEFAIL;
    }
    return OK;
}

int JexRouteMap::Dump(FILE* out) {
    if (!loaded_) return Unloaded("JexRouteMap::Dump");
    if (!sorted_) Sort();
    for (int i = 0; i < count_; ++i) PrintEntry(i, out);
    ExcSet(OK, JexExcArgs("JexRouteMap::Dump"));
    return OK;
}

int JexRouteMap::PrintEntry(int index, FILE* out) {
    if (index < 0 || index >= count_) return -1;
    const JexRouteMapEntry& e = At(index);
    return std::fprintf(out, "%s\t%s\t%d\t%s\n", e.pattern.Text(), e.address.Text(), e.preference,
                        e.flags.Text());
}
