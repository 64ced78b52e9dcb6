// Host and service names of the TCP endpoint: resolution both ways, and the library's services
// file.
#include "jexlink/transport/NetNames.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "jexlink/core/JexDataFilePath.h"
#include "platform/RegKey.h"
#include "platform/base/Files.h"
#include "platform/base/Host.h"
#include "platform/base/Posix.h"
#include "platform/winerror.h"

namespace jex_net {

int32_t ParseNumber(const char* text) {
    if (!text) return 0;
    // A port's plain decimal digits, as strtoll reads them, without its
    // locale-aware parsing; every other text goes to strtoll.
    if (text[0] >= '1' && text[0] <= '9') {
        int32_t value = 0;
        const char* c = text;
        for (; *c >= '0' && *c <= '9' && c - text < 9; ++c) value = value * 10 + (*c - '0');
        if (*c == '\0') return value;
    }
    errno = 0;
    const long long v = std::strtoll(text, nullptr, 0);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

namespace {

// What the resolver reads again when it changes, for a host's addresses or
// the name of an address (host.conf it reads once per process).
const std::vector<std::string>& HostSources() {
    static const std::vector<std::string> sources = {"/etc/hosts", "/etc/nsswitch.conf",
                                                     "/etc/resolv.conf"};
    return sources;
}

// What a look-up of a host's addresses came to.
struct FoundAddresses {
    platform::HostLookup end = platform::HostLookup::kNotFound;
    std::vector<platform::NetAddress> addresses;
    int err = 0;
};

SourceStampedCache<FoundAddresses>& HostAddresses() {
    static auto* cache = new SourceStampedCache<FoundAddresses>(
        std::chrono::seconds(2), std::chrono::seconds(2), 1024, &JexFileWatch::Process(),
        SourceChecks::kOncePerNamingPass);
    return *cache;
}

SourceStampedCache<std::string>& HostNames() {
    static auto* cache = new SourceStampedCache<std::string>(
        std::chrono::seconds(2), std::chrono::seconds(2), 256, &JexFileWatch::Process(),
        SourceChecks::kOncePerNamingPass);
    return *cache;
}

// A text the resolver may read as an address by itself (a dotted or
// numeric IPv4 form, an IPv6 literal): nothing to keep.
bool MayBeLiteral(const char* host) {
    return (host[0] >= '0' && host[0] <= '9') || std::strchr(host, ':') || host[0] == '[';
}

// The passes open on this thread, the file read within them, and the names
// of addresses looked up together within them.
thread_local int t_passes = 0;
thread_local bool t_read = false;
thread_local std::string t_file;
thread_local std::vector<std::pair<std::string, std::string>> t_named;

// The files a table of port names is read from: the system's services
// database and the library's services file when a full path names it (the
// only kind ReadServicesFile reads).
std::vector<std::string> MakeServiceSources(const std::string& servicesFile) {
    std::vector<std::string> sources = {"/etc/services", "/var/lib/misc/services.db",
                                        "/etc/nsswitch.conf"};
    if (!servicesFile.empty() && servicesFile[0] == '/') sources.push_back(servicesFile);
    return sources;
}

// The lists of files of one services file, made once per process: its
// ports' sources, and those with the hosts files (what the first look of
// a naming pass examines). Never changed nor freed once published, so that
// any thread reads them without a lock and a pass refers to them.
struct NamingLists {
    std::string file;
    std::vector<std::string> services;
    std::vector<std::string> all;  // the hosts files, then the services files
};

constexpr size_t kKeptLists = 16;  // services files named in a process, at most
std::atomic<const NamingLists*> g_lists[kKeptLists];
std::mutex g_listsMutex;

// The lists of `file`, or null when too many files were named before (or
// no memory): the caller makes its own then.
const NamingLists* ListsOf(const std::string& file) {
    for (const std::atomic<const NamingLists*>& slot : g_lists) {
        const NamingLists* lists = slot.load(std::memory_order_acquire);
        if (!lists) break;
        if (lists->file == file) return lists;
    }
    try {
        std::lock_guard<std::mutex> hold(g_listsMutex);
        for (std::atomic<const NamingLists*>& slot : g_lists) {
            const NamingLists* lists = slot.load(std::memory_order_acquire);
            if (lists && lists->file == file) return lists;
            if (lists) continue;
            auto made = std::make_unique<NamingLists>();
            made->file = file;
            made->services = MakeServiceSources(file);
            made->all = HostSources();
            for (const std::string& path : made->services)
                if (std::find(made->all.begin(), made->all.end(), path) == made->all.end())
                    made->all.push_back(path);
            slot.store(made.release(), std::memory_order_release);
            return slot.load(std::memory_order_acquire);
        }
    } catch (...) {
        // No memory: the caller's own lists serve.
    }
    return nullptr;
}

// Whether `list` is one of the lists kept for the process.
bool IsKeptList(const std::vector<std::string>* list) {
    if (list == &HostSources()) return true;
    for (const std::atomic<const NamingLists*>& slot : g_lists) {
        const NamingLists* lists = slot.load(std::memory_order_acquire);
        if (!lists) return false;
        if (list == &lists->services || list == &lists->all) return true;
    }
    return false;
}

// The files examined within the passes open on this thread, each list with
// what it gave then: the first t_lookCount of t_looks. A list the process
// keeps is referred to; any other is copied, into storage kept from the
// earlier passes of the thread. A pass that examines more lists than these
// examines the rest at each look-up.
struct PassLook {
    const std::vector<std::string>* sources = nullptr;  // a kept list, or &copy
    std::vector<std::string> copy;
    SourcesState state;
};
constexpr size_t kPassLooks = 8;
// Made by the thread's first look, not kept in its own storage: that is
// carried at the top of every thread's stack, and what it takes there an
// idle connection's thread keeps resident.
thread_local std::unique_ptr<PassLook[]> t_looks;
thread_local size_t t_lookCount = 0;

void NoteLook(const std::vector<std::string>& sources, const SourcesState& state) {
    if (t_lookCount == kPassLooks) return;
    if (!t_looks) t_looks.reset(new (std::nothrow) PassLook[kPassLooks]);
    if (!t_looks) return;  // without storage each look-up examines the files
    PassLook& look = t_looks[t_lookCount];
    if (IsKeptList(&sources)) {
        look.sources = &sources;
    } else {
        look.copy = sources;
        look.sources = &look.copy;
    }
    look.state = state;
    ++t_lookCount;
}

const SourcesState* LookedAt(const std::vector<std::string>& sources) {
    for (size_t i = 0; i < t_lookCount; ++i)
        if (t_looks[i].sources == &sources || *t_looks[i].sources == sources)
            return &t_looks[i].state;
    return nullptr;
}

// The services files' list of `servicesFile`: the process's, or one made
// per thread and file (valid until the next call on the thread) when the
// process keeps no more.
const std::vector<std::string>& ServiceSources(const std::string& servicesFile) {
    if (const NamingLists* lists = ListsOf(servicesFile)) return lists->services;
    thread_local std::string listedFor = "\n";  // no file's name
    thread_local std::vector<std::string> sources;
    if (servicesFile != listedFor) {
        sources = MakeServiceSources(servicesFile);
        listedFor = servicesFile;
    }
    return sources;
}

SourcesState ExamineSources(JexFileWatch* watch, const std::vector<std::string>& sources) {
    SourcesState state;
    state.version = watch ? watch->Version(sources) : 0;
    if (state.version != 0) return state;
    state.stamps.reserve(sources.size());
    for (const std::string& source : sources) state.stamps.push_back(JexFileStamp::Of(source));
    return state;
}

// The first look of a pass: `sources` with the hosts files and the services
// files of the library's file together, under one version of the watch
// when it watches them all; each list of them is then known for the pass.
bool LookAtAllNamingFiles(JexFileWatch* watch, const std::vector<std::string>& sources) {
    if (!watch) return false;
    const std::string& file = LibraryServicesFile();
    const NamingLists* lists = ListsOf(file);
    const bool kept = lists && (&sources == &HostSources() || &sources == &lists->services);
    // Without lists the process keeps (or for another list), made here.
    thread_local std::vector<std::string> services;
    thread_local std::vector<std::string> all;
    if (!kept) {
        services = lists ? lists->services : MakeServiceSources(file);
        const std::vector<std::string>* const made = &services;
        all = sources;
        for (const std::vector<std::string>* more : {&HostSources(), made})
            for (const std::string& path : *more)
                if (std::find(all.begin(), all.end(), path) == all.end()) all.push_back(path);
    }
    const uint64_t version = watch->Version(kept ? lists->all : all);
    if (version == 0) return false;
    const std::vector<std::string>& servicesList = kept ? lists->services : services;
    for (const std::vector<std::string>* list : {&sources, &HostSources(), &servicesList})
        if (!LookedAt(*list)) NoteLook(*list, SourcesState{version, {}});
    return t_lookCount > 0;  // none without storage for them
}

// An address's host: v4-mapped as IPv4, port 0.
platform::NetAddress HostOnly(const sockaddr* address, socklen_t length) {
    platform::NetAddress host = platform::Unmapped(address, length);
    host.SetPort(0);
    return host;
}

// The key of a host's name: the family and the address for IPv4 (short
// enough to be kept without the heap), the whole address otherwise.
std::string KeyOf(const platform::NetAddress& host) {
    const auto* bytes = reinterpret_cast<const char*>(&host.storage);
    if (host.storage.ss_family == AF_INET && host.length >= sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&host.storage);
        std::string key(1 + sizeof in->sin_addr, '4');
        std::memcpy(&key[1], &in->sin_addr, sizeof in->sin_addr);
        return key;
    }
    return std::string(bytes, host.length);
}

}  // namespace

SourcesState SourcesNow(JexFileWatch* watch, const std::vector<std::string>& sources,
                        SourceChecks checks) {
    if (checks != SourceChecks::kOncePerNamingPass || t_passes == 0)
        return ExamineSources(watch, sources);
    if (const SourcesState* known = LookedAt(sources)) return *known;
    if (t_lookCount == 0 && LookAtAllNamingFiles(watch, sources))
        return SourcesNow(watch, sources, checks);
    SourcesState state = ExamineSources(watch, sources);
    NoteLook(sources, state);
    return state;
}

platform::HostLookup ResolveHost(const char* host, int timeoutMs, platform::CancelFd cancel,
                                 std::vector<platform::NetAddress>* addresses, int* err) {
    if (!host || !*host || MayBeLiteral(host))
        return platform::ResolveAddressesWithin(host, timeoutMs, cancel, addresses, err);
    try {
        FoundAddresses found = HostAddresses().Find(
            host, HostSources(),
            [&] {
                FoundAddresses f;
                f.end =
                    platform::ResolveAddressesWithin(host, timeoutMs, cancel, &f.addresses, &f.err);
                return f;
            },
            [](const FoundAddresses& f) { return f.end == platform::HostLookup::kFound; });
        *addresses = std::move(found.addresses);
        if (err) *err = found.err;
        return found.end;
    } catch (...) {
        addresses->clear();
        if (err) *err = ENOMEM;
        return platform::HostLookup::kNoWorker;
    }
}

bool ResolveHost(const char* host, std::vector<platform::NetAddress>* addresses) {
    return ResolveHost(host, -1, -1, addresses) == platform::HostLookup::kFound;
}

std::string HostNameOf(const sockaddr* address, socklen_t length) {
    const platform::NetAddress host = HostOnly(address, length);
    const std::string key = KeyOf(host);
    for (const auto& [named, name] : t_named)
        if (named == key) return name;
    return HostNames().Find(key, HostSources(), [&]() -> std::string {
        return platform::NameOfAddress(host.Get(), host.length, kAddressNameWaitMs);
    });
}

namespace {

// The names this thread's passes found last, each with the state of the
// hosts files it holds for and the time the process's cache would keep it
// to: a pass whose files give that state before that time takes them
// without the cache (and its lock). A few: the hosts a thread's
// connections come from and go to.
using NameClock = std::chrono::steady_clock;
struct ThreadName {
    std::string key;  // never empty once kept
    std::string name;
    SourcesState state;
    NameClock::time_point until;
};
constexpr size_t kThreadNames = 4;
struct ThreadNames {
    ThreadName names[kThreadNames];
    size_t next = 0;
};
// Made by the thread's first keep, out of its own storage (see t_looks).
thread_local std::unique_ptr<ThreadNames> t_names;

const std::string* ThreadNameOf(const std::string& key, const SourcesState& now,
                                NameClock::time_point at) {
    if (!t_names) return nullptr;
    for (const ThreadName& kept : t_names->names)
        if (kept.key == key && at < kept.until && kept.state.version == now.version &&
            kept.state.stamps == now.stamps)
            return &kept.name;
    return nullptr;
}

void KeepThreadName(const std::string& key, const std::string& name,
                    const std::pair<SourcesState, NameClock::time_point>& held) {
    if (!t_names) t_names.reset(new (std::nothrow) ThreadNames);
    if (!t_names) return;  // without storage the process's cache serves alone
    ThreadName* slot = nullptr;
    for (ThreadName& kept : t_names->names)
        if (kept.key == key) slot = &kept;
    if (!slot) {
        slot = &t_names->names[t_names->next];
        t_names->next = (t_names->next + 1) % kThreadNames;
    }
    slot->key = key;
    slot->name = name;
    slot->state = held.first;
    slot->until = held.second;
}

}  // namespace

void NameTogether(const sockaddr* one, socklen_t oneLength, const sockaddr* other,
                  socklen_t otherLength) {
    if (t_passes == 0) return;
    try {
        platform::NetAddress hosts[2];
        std::string keys[2];
        size_t count = 0;
        const std::pair<const sockaddr*, socklen_t> ends[] = {{one, oneLength},
                                                              {other, otherLength}};
        for (const auto& [address, length] : ends) {
            if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6))
                continue;
            hosts[count] = HostOnly(address, length);
            keys[count] = KeyOf(hosts[count]);
            ++count;
        }
        std::string names[2];
        const SourcesState now =
            SourcesNow(&JexFileWatch::Process(), HostSources(), SourceChecks::kOncePerNamingPass);
        const NameClock::time_point at = NameClock::now();
        bool kept = true;
        for (size_t i = 0; i < count; ++i) {
            const std::string* name = ThreadNameOf(keys[i], now, at);
            if (name) names[i] = *name;
            kept = kept && name;
        }
        if (!kept) {
            std::pair<SourcesState, NameClock::time_point> held;
            HostNames().FindInto(
                std::span<const std::string>(keys, count), HostSources(), names,
                [&](std::span<const size_t> missing) {
                    platform::NetAddress asked[2];
                    for (size_t k = 0; k < missing.size(); ++k) asked[k] = hosts[missing[k]];
                    return platform::NamesOfAddresses(asked, missing.size(), kAddressNameWaitMs);
                },
                {}, &held);
            for (size_t i = 0; i < count; ++i) KeepThreadName(keys[i], names[i], held);
        }
        for (size_t i = 0; i < count; ++i) t_named.emplace_back(keys[i], names[i]);
    } catch (...) {
        // No memory: each name is looked up by itself.
    }
}

std::string LocalHostName() { return platform::HostName(); }

namespace {

constexpr size_t kMaxServicesFile = 1 << 20;

std::string ReadServicesFile(const std::string& path) {
    // Only a full path: a relative one would name a file of whatever the
    // working directory is. A pipe or a device in its place is refused
    // without waiting on it.
    if (path.empty() || path[0] != '/') return "";
    const platform::ScopedFd fd(platform::OpenRegularDescriptor(path.c_str()));
    if (!fd) return "";
    std::string text(kMaxServicesFile, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n =
            platform::RetryOnEintr([&] { return ::read(fd.Get(), &text[got], text.size() - got); });
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    return text;
}

// Calls visit(name, port) for the name and each alias of every tcp entry
// until it returns true.
template <class Visit>
bool ForEachTcpName(const std::string& text, Visit visit) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        // Files written on Windows end lines with CR LF; a NUL ends no name.
        for (char& c : line)
            if (c == '\r' || c == '\0') c = ' ';
        std::istringstream words(line);
        std::string name;
        std::string portProto;
        if (!(words >> name >> portProto)) continue;
        const size_t slash = portProto.find('/');
        if (slash == std::string::npos || slash == 0) continue;
        if (!platform::AsciiEqualNoCase(portProto.substr(slash + 1), "tcp")) continue;
        const std::string digits = portProto.substr(0, slash);
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5)
            continue;
        const int port = std::atoi(digits.c_str());
        if (port < 1 || port > 65535) continue;
        if (visit(name, port)) return true;
        std::string alias;
        while (words >> alias)
            if (visit(alias, port)) return true;
    }
    return false;
}

}  // namespace

int FindServicePort(const std::string& text, const char* name) {
    if (!name || !*name) return 0;
    int found = 0;
    ForEachTcpName(text, [&](const std::string& n, int port) {
        if (n != name) return false;
        found = port;
        return true;
    });
    return found;
}

std::string FindServiceName(const std::string& text, int port) {
    std::string found;
    ForEachTcpName(text, [&](const std::string& n, int p) {
        if (p != port) return false;
        found = n;
        return true;
    });
    return found;
}

int ServicePort(const char* name, const std::string& servicesFile) {
    if (!name || !*name) return 0;
    if (const int port = FindServicePort(ReadServicesFile(servicesFile), name)) return port;
    return platform::TcpServicePort(name);
}

namespace {

// The names of tcp ports: the library's services file first, then the
// system's services database; the first entry of a port wins.
using PortNames = std::unordered_map<int, std::string>;

PortNames ReadPortNames(const std::string& servicesFile) {
    PortNames names;
    ForEachTcpName(ReadServicesFile(servicesFile), [&](const std::string& name, int port) {
        names.try_emplace(port, name);  // an alias adds nothing: its port has its name
        return false;
    });
    // Then the database, in the order a look-up by port would search it.
    for (const auto& [port, name] : platform::TcpServices()) names.try_emplace(port, name);
    return names;
}

SourceStampedCache<std::shared_ptr<const PortNames>>& PortNameTables() {
    static auto* cache = new SourceStampedCache<std::shared_ptr<const PortNames>>(
        std::chrono::seconds(2), std::chrono::seconds(2), 256, &JexFileWatch::Process(),
        SourceChecks::kOncePerNamingPass);
    return *cache;
}

// The table this thread's passes named ports with last, the file it was
// read for, the state of its files it holds for and until when; and
// whether the pass open on the thread has found it to hold. A pass whose
// files give that state before that time names its ports with it without
// the process's table of tables (and its lock).
using PortTableClock = std::chrono::steady_clock;
thread_local std::shared_ptr<const PortNames> t_table;
thread_local std::string t_tableFor;
thread_local std::pair<SourcesState, PortTableClock::time_point> t_tableHeld;
thread_local bool t_tableHolds = false;

// Whether the thread's table serves the pass open on it for `servicesFile`.
bool ThreadTableHolds(const std::string& servicesFile) {
    if (!t_table || t_tableFor != servicesFile) return false;
    if (!t_tableHolds) {
        const SourcesState now = SourcesNow(&JexFileWatch::Process(), ServiceSources(servicesFile),
                                            SourceChecks::kOncePerNamingPass);
        t_tableHolds = now.version == t_tableHeld.first.version &&
                       now.stamps == t_tableHeld.first.stamps &&
                       PortTableClock::now() < t_tableHeld.second;
    }
    return t_tableHolds;
}

}  // namespace

std::string ServiceName(int port, const std::string& servicesFile) {
    if (port < 1 || port > 65535) return "";
    // The table is made again when a file it was read from changes; within
    // a pass, the table of its first port names the others.
    const bool inPass = t_passes > 0;
    std::shared_ptr<const PortNames> names =
        inPass && ThreadTableHolds(servicesFile) ? t_table : nullptr;
    if (!names) {
        std::pair<SourcesState, PortTableClock::time_point> held;
        PortNameTables().FindInto(
            std::span<const std::string>(&servicesFile, 1), ServiceSources(servicesFile), &names,
            [&](std::span<const size_t>) {
                return std::vector<std::shared_ptr<const PortNames>>{
                    std::make_shared<const PortNames>(ReadPortNames(servicesFile))};
            },
            {}, inPass ? &held : nullptr);
        if (inPass) {
            t_table = names;
            t_tableFor = servicesFile;
            t_tableHeld = std::move(held);
            t_tableHolds = true;
        }
    }
    auto at = names->find(port);
    return at == names->end() ? "" : at->second;
}

namespace {

// The setting as last read on this thread, with the registry's stamp taken
// before that read: while the stamp stays, no process has changed the
// registry and a read would give the same. Only an answer the registry
// gave (the value, or that it has none) is kept; a read that failed is
// made again.
struct KnownServicesFile {
    bool known = false;
    platform::RegistryStamp stamp;
    std::string file;
};
thread_local KnownServicesFile t_known;

// Into `out`, whose storage serves again when long enough.
void ReadLibraryServicesFile(std::string& out) {
    platform::RegistryStamp stamp;
    const bool stamped = platform::RegistryStampNow(&stamp);
    try {
        if (stamped && t_known.known && t_known.stamp == stamp) {
            out.assign(t_known.file);
            return;
        }
        t_known.known = false;
        LONG rc = ERROR_SUCCESS;
        out.assign(JexServicesFilePath(&rc).Text());
        if (!stamped || (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)) return;
        t_known.file.assign(out);
        t_known.stamp = stamp;
        t_known.known = true;
    } catch (...) {
        out.clear();  // the registry cannot be read: only the system's file counts
    }
}

}  // namespace

const std::string& LibraryServicesFile() {
    if (t_passes == 0) {
        thread_local std::string read;
        ReadLibraryServicesFile(read);
        return read;
    }
    if (!t_read) {
        ReadLibraryServicesFile(t_file);
        t_read = true;
    }
    return t_file;
}

OneNamingPass::OneNamingPass() { ++t_passes; }

OneNamingPass::~OneNamingPass() {
    if (--t_passes > 0) return;
    t_read = false;
    t_file.clear();
    t_named.clear();
    t_lookCount = 0;
    t_tableHolds = false;
}

std::vector<std::string> FileAndDirectory(const std::string& path) {
    const size_t slash = path.rfind('/');
    return {path, slash == std::string::npos ? "." : path.substr(0, slash + 1)};
}

}  // namespace jex_net
