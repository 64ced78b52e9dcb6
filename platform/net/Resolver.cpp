// The system's resolver for the TCP endpoint: hosts of both families by name and by address,
// and the TCP entries of the services database.
#include "platform/net/Resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <poll.h>
#include <pthread.h>
#include <resolv.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/base/Ascii.h"
#include "platform/base/FileStamp.h"
#include "platform/base/Files.h"
#include "platform/base/Posix.h"
#include "platform/base/ThreadStart.h"
#include "platform/net/KeptAnswers.h"

namespace platform {

int NetAddress::Port() const {
    if (Family() == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    if (Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    return 0;
}

void NetAddress::SetPort(int port) {
    const uint16_t value = htons(static_cast<uint16_t>(port));
    if (Family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = value;
    if (Family() == AF_INET) reinterpret_cast<sockaddr_in*>(&storage)->sin_port = value;
}

namespace {

NetAddress AddressOf(const sockaddr* address, socklen_t length) {
    NetAddress out;
    const size_t size = std::min<size_t>(length, sizeof out.storage);
    std::memcpy(&out.storage, address, size);
    out.length = static_cast<socklen_t>(size);
    return out;
}

NetAddress Ipv4Address(in_addr in) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr = in;
    return AddressOf(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
}

// The bytes that tell one host from another: family, address and (IPv6)
// scope; the port is not among them.
std::string HostKey(const NetAddress& a) {
    std::string key(1, static_cast<char>(a.Family()));
    if (a.Family() == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a.storage);
        key.append(reinterpret_cast<const char*>(&v4->sin_addr), sizeof v4->sin_addr);
    } else if (a.Family() == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
        key.append(reinterpret_cast<const char*>(&v6->sin6_addr), sizeof v6->sin6_addr);
        key.append(reinterpret_cast<const char*>(&v6->sin6_scope_id), sizeof v6->sin6_scope_id);
    }
    return key;
}

}  // namespace

std::string HostWithoutBrackets(const std::string& text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        return text.substr(1, text.size() - 2);
    return text;
}

namespace {

// The plain dotted form: four decimal numbers of at most 255, none with a
// leading zero (which inet_aton reads as octal), and nothing else. What
// inet_aton would read from it, without its locale-aware number parsing;
// false for every other text, which inet_aton then reads.
bool PlainDottedQuad(const char* host, in_addr* out) {
    uint32_t address = 0;
    const char* c = host;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *c++ != '.') return false;
        if (*c < '0' || *c > '9') return false;
        if (*c == '0' && c[1] >= '0' && c[1] <= '9') return false;
        uint32_t value = 0;
        for (int digits = 0; *c >= '0' && *c <= '9'; ++c, ++digits) {
            if (digits == 3) return false;
            value = value * 10 + static_cast<uint32_t>(*c - '0');
        }
        if (value > 255) return false;
        address = address << 8 | value;
    }
    if (*c != '\0') return false;
    out->s_addr = htonl(address);
    return true;
}

}  // namespace

bool ReadIpv4Form(const char* text, in_addr* out) {
    return PlainDottedQuad(text, out) || inet_aton(text, out) != 0;
}

bool ParseIpv6Literal(const std::string& text, NetAddress* address) {
    const std::string host = HostWithoutBrackets(text);
    if (host.find(':') == std::string::npos) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
    const bool found = list->ai_family == AF_INET6 && list->ai_addrlen >= sizeof(sockaddr_in6);
    if (found && address) *address = AddressOf(list->ai_addr, list->ai_addrlen);
    freeaddrinfo(list);
    return found;
}

namespace {

// The addresses of a host that needs no look-up: true for the IPv4 forms
// inet_aton reads and IPv6 literals (one address each), and for any other
// text in brackets, which holds an IPv6 literal only (no address).
bool LiteralAddresses(const char* host, std::vector<NetAddress>* found) {
    in_addr v4{};
    if (ReadIpv4Form(host, &v4)) {
        found->push_back(Ipv4Address(v4));
        return true;
    }
    NetAddress literal;
    if (ParseIpv6Literal(host, &literal)) {
        found->push_back(literal);
        return true;
    }
    return host[0] == '[';
}

// The addresses of a name through the resolver, each once; getaddrinfo's
// code.
int NameAddresses(const char* host, std::vector<NetAddress>* found) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host, nullptr, &hints, &list);
    if (rc != 0) return rc;
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(list, freeaddrinfo);
    std::vector<std::string> seen;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addrlen < sizeof(sockaddr_in)) continue;
        if (a->ai_family == AF_INET6 && a->ai_addrlen < sizeof(sockaddr_in6)) continue;
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        NetAddress one = AddressOf(a->ai_addr, a->ai_addrlen);
        const std::string key = HostKey(one);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        found->push_back(one);
    }
    return found->empty() ? EAI_NONAME : 0;
}

}  // namespace

std::vector<NetAddress> ResolveAddresses(const char* host) {
    std::vector<NetAddress> found;
    if (!host || !*host) return found;
    if (!LiteralAddresses(host, &found)) NameAddresses(host, &found);
    return found;
}

std::vector<NetAddress> RaceOrder(const std::vector<NetAddress>& addresses) {
    if (addresses.empty()) return {};
    const int first = addresses.front().Family();
    std::vector<NetAddress> same;
    std::vector<NetAddress> other;
    for (const NetAddress& a : addresses) (a.Family() == first ? same : other).push_back(a);
    std::vector<NetAddress> order;
    order.reserve(addresses.size());
    for (size_t i = 0; i < std::max(same.size(), other.size()); ++i) {
        if (i < same.size()) order.push_back(same[i]);
        if (i < other.size()) order.push_back(other[i]);
    }
    return order;
}

NetAddress Unmapped(const sockaddr* address, socklen_t length) {
    NetAddress a = AddressOf(address, length);
    if (a.Family() != AF_INET6 || a.length < sizeof(sockaddr_in6)) return a;
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return a;
    in_addr v4{};
    std::memcpy(&v4, v6->sin6_addr.s6_addr + 12, sizeof v4);
    NetAddress mapped = Ipv4Address(v4);
    mapped.SetPort(ntohs(v6->sin6_port));
    return mapped;
}

std::string NumericHost(const sockaddr* address, socklen_t length) {
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) return "";
    char host[NI_MAXHOST];
    if (getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "";
    return host;
}

int ResolverTimeoutMs() {
    struct __res_state state {};
    if (res_ninit(&state) != 0) return 10000;  // glibc's defaults: 5 s, 2 tries
    const int servers = std::max(1, state.nscount);
    const int ms = std::max(1, state.retrans) * std::max(1, state.retry) * servers * 1000;
    res_nclose(&state);
    return ms;
}

namespace {

// Questions that may wait on a name server run on workers of their own,
// one per question at a time, which the callers asking it share. A caller
// waits for the answer at most its bound; what came of a question the name
// server failed on, or that a caller could not wait for, is kept for a
// while, so that the callers after it are answered at once. Each kind of
// question has its own cap of workers: callers' names cannot take the
// workers of the look-ups that connections wait for.
enum class Question { kAddressName, kHostAddresses, kCanonicalName };
constexpr size_t kQuestions = 3;
constexpr size_t kMostHeld = 1024;
constexpr size_t kWorkerStack = 512 * 1024;
constexpr int kLateAnswerHeldMs = 2000;

// What the resolver answered: its code (getnameinfo's or getaddrinfo's)
// and the name or the addresses it gave; with EAI_SYSTEM, the errno.
struct Answer {
    int rc = EAI_MEMORY;
    int err = 0;
    std::string name;
    std::vector<NetAddress> addresses;
};

struct Lookup {
    Question question{};
    std::string key;
    NetAddress address;  // kAddressName
    std::string host;    // kHostAddresses, kCanonicalName
    int event = -1;      // eventfd, readable once finished
    bool finished = false;
    bool late = false;  // a caller waited it out
    Answer answer;      // the worker's alone until finished

    Lookup() = default;
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;
    ~Lookup() {
        if (event >= 0) ::close(event);
    }
};

// The names and addresses of the hosts file and whether the resolver reads
// that file before any name server, with the stamps of the files they were
// read from.
struct HostsNames {
    FileStamp hosts;
    FileStamp nsswitch;
    bool filesFirst = false;
    std::unordered_set<std::string> names;      // ASCII lower case
    std::unordered_set<std::string> addresses;  // AddressKey of each line with a name
};

struct Lookups {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Lookup>> running;
    size_t runningOf[kQuestions] = {};
    KeptAnswers<Answer> held{kMostHeld};
    std::shared_ptr<const HostsNames> hostsNames;
};

Lookups& TheLookups() {
    static auto* lookups = new Lookups;  // detached workers may outlive main
    // A child forked while a worker held the lock would find it held for
    // ever: a fork waits for the lock and both sides let it go. The child
    // has none of the parent's workers: their look-ups are not running
    // there, and its callers ask again.
    static const int forkSafe =
        pthread_atfork([] { TheLookups().mutex.lock(); }, [] { TheLookups().mutex.unlock(); },
                       [] {
                           Lookups& child = TheLookups();
                           child.running.clear();
                           for (size_t& n : child.runningOf) n = 0;
                           child.mutex.unlock();
                       });
    (void)forkSafe;
    return *lookups;
}

// A name server that failed (or gave no answer in the resolver's own
// time). EAI_SYSTEM is this process's own failure (no descriptor left, say):
// the name server is asked again by the next caller.
bool ServerFailed(int rc) { return rc == EAI_AGAIN || rc == EAI_FAIL; }

// The bytes by which the hosts file's lines are matched to an address:
// its family and address, without port or scope.
std::string AddressKey(int family, const void* bytes, size_t size) {
    std::string key(1, static_cast<char>(family));
    key.append(static_cast<const char*>(bytes), size);
    return key;
}

// The key of an address of either family; "" for another family.
std::string AddressKeyOf(const NetAddress& a) {
    if (a.Family() == AF_INET && a.length >= sizeof(sockaddr_in))
        return AddressKey(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr,
                          sizeof(in_addr));
    if (a.Family() == AF_INET6 && a.length >= sizeof(sockaddr_in6))
        return AddressKey(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr,
                          sizeof(in6_addr));
    return "";
}

// The key of an address as a hosts file line writes it, read as the
// resolver reads it (an IPv6 text, else a dotted IPv4 one); "" for any
// other text.
std::string AddressKeyOfText(std::string_view word) {
    if (word.size() >= INET6_ADDRSTRLEN) return "";
    char text[INET6_ADDRSTRLEN] = {};
    std::memcpy(text, word.data(), word.size());
    in6_addr v6{};
    if (inet_pton(AF_INET6, text, &v6) == 1) return AddressKey(AF_INET6, &v6, sizeof v6);
    in_addr v4{};
    if (inet_pton(AF_INET, text, &v4) == 1) return AddressKey(AF_INET, &v4, sizeof v4);
    return "";
}

constexpr const char* kHostsPath = "/etc/hosts";
constexpr const char* kNsswitchPath = "/etc/nsswitch.conf";
constexpr size_t kMostHostsBytes = 4 << 20;
// A file written this lately may change again within its clock's tick,
// unseen by its stamp: what was read from it is not kept.
constexpr auto kStampQuiet = std::chrono::seconds(2);

// The text of a regular file, at most kMostHostsBytes of it; "" when absent.
std::string SmallFileText(const char* path) {
    std::string text;
    const int fd = OpenRegularDescriptor(path);
    if (fd < 0) return text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(std::min<size_t>(static_cast<size_t>(n),
                                                                 kMostHostsBytes - text.size())));
        if (text.size() >= kMostHostsBytes) break;
    }
    ::close(fd);
    return text;
}

// Calls `word(line, index, text)` for each blank-separated word of each
// line of `text` before its '#'.
template <class Word>
void ForEachWord(const std::string& text, Word word) {
    size_t line = 0;
    size_t index = 0;
    bool comment = false;
    for (size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (c == '\n') {
            ++line;
            index = 0;
            comment = false;
            ++at;
            continue;
        }
        if (comment || c == ' ' || c == '\t' || c == '\r' || c == '\0') {
            ++at;
            continue;
        }
        if (c == '#') {
            comment = true;
            continue;
        }
        const size_t end = text.find_first_of(" \t\r\n#", at);
        const size_t stop = end == std::string::npos ? text.size() : end;
        word(line, index++, std::string_view(text).substr(at, stop - at));
        at = stop;
    }
}

// Whether nsswitch.conf's "hosts:" line names "files" first. Without the
// file the resolver asks the name server first.
bool FilesFirst(const std::string& nsswitch) {
    bool first = false;
    size_t hostsLine = SIZE_MAX;
    ForEachWord(nsswitch, [&](size_t line, size_t index, std::string_view word) {
        if (index == 0 && word.size() >= 6 && AsciiEqualNoCase(word.substr(0, 6), "hosts:")) {
            hostsLine = line;
            if (word.size() > 6) first = word.substr(6) == "files";
            return;
        }
        if (line == hostsLine && index == 1 && word.size() > 0) first = word == "files";
    });
    return first;
}

// The hosts file's names as they stand: read again when it or
// nsswitch.conf changed.
std::shared_ptr<const HostsNames> CurrentHostsNames(Lookups& lookups) {
    const FileStamp hosts = FileStamp::Of(kHostsPath);
    const FileStamp nsswitch = FileStamp::Of(kNsswitchPath);
    {
        std::lock_guard<std::mutex> hold(lookups.mutex);
        const std::shared_ptr<const HostsNames>& kept = lookups.hostsNames;
        if (kept && kept->hosts == hosts && kept->nsswitch == nsswitch) return kept;
    }
    auto fresh = std::make_shared<HostsNames>();
    fresh->hosts = hosts;
    fresh->nsswitch = nsswitch;
    fresh->filesFirst = FilesFirst(SmallFileText(kNsswitchPath));
    if (fresh->filesFirst) {
        // A line's address counts once a name follows it: the resolver
        // passes over a line without one.
        std::string address;
        ForEachWord(SmallFileText(kHostsPath), [&](size_t, size_t index, std::string_view word) {
            if (index == 0) {
                address = AddressKeyOfText(word);
                return;
            }
            if (index == 1 && !address.empty()) fresh->addresses.insert(address);
            std::string name(word);
            for (char& c : name) c = AsciiLower(c);
            fresh->names.insert(std::move(name));
        });
    }
    if (!hosts.WrittenWithin(kStampQuiet) && !nsswitch.WrittenWithin(kStampQuiet)) {
        std::lock_guard<std::mutex> hold(lookups.mutex);
        lookups.hostsNames = fresh;
    }
    return fresh;
}

// True when the resolver answers `host` from the hosts file without
// asking a name server: the file holds it and is read first.
bool InHostsFile(const std::string& host) {
    const std::shared_ptr<const HostsNames> names = CurrentHostsNames(TheLookups());
    if (!names->filesFirst) return false;
    std::string lower = host;
    for (char& c : lower) c = AsciiLower(c);
    return names->names.count(lower) != 0;
}

// True when the resolver names `address` (port 0, not v4-mapped) from the
// hosts file without asking a name server: a line of the file gives it a
// name and the file is read first.
bool AddressInHostsFile(const NetAddress& address) {
    const std::string key = AddressKeyOf(address);
    if (key.empty()) return false;
    const std::shared_ptr<const HostsNames> names = CurrentHostsNames(TheLookups());
    return names->filesFirst && names->addresses.count(key) != 0;
}

// Asks the resolver `lookup`'s question, into its answer. Where memory
// runs out, the answer is EAI_MEMORY with nothing found.
void AskResolver(Lookup& lookup) {
    Answer& answer = lookup.answer;
    try {
        switch (lookup.question) {
            case Question::kAddressName: {
                char host[NI_MAXHOST];
                answer.rc = getnameinfo(lookup.address.Get(), lookup.address.length, host,
                                        sizeof host, nullptr, 0, NI_NAMEREQD);
                if (answer.rc == 0) answer.name = host;
                break;
            }
            case Question::kHostAddresses:
                answer.rc = NameAddresses(lookup.host.c_str(), &answer.addresses);
                break;
            case Question::kCanonicalName: {
                addrinfo hints{};
                hints.ai_flags = AI_CANONNAME;
                addrinfo* found = nullptr;
                answer.rc = getaddrinfo(lookup.host.c_str(), nullptr, &hints, &found);
                if (answer.rc != 0) break;
                std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, freeaddrinfo);
                if (found && found->ai_canonname) answer.name = found->ai_canonname;
                break;
            }
        }
        if (answer.rc == EAI_SYSTEM) answer.err = errno;
    } catch (...) {
        answer = Answer{};
    }
}

// The worker of one look-up. Its lookup lives while `running` holds it,
// which only the worker ends once its thread started. Nothing may leave a
// thread's function.
void* RunLookup(void* argument) {
    Lookup& lookup = *static_cast<Lookup*>(argument);
    AskResolver(lookup);
    // A failure of the name server is asked again only after the
    // resolver's own time-out; computed outside the lock.
    const int holdMs = ServerFailed(lookup.answer.rc) ? ResolverTimeoutMs() : 0;
    Lookups& lookups = TheLookups();
    std::lock_guard<std::mutex> hold(lookups.mutex);
    auto at = lookups.running.find(lookup.key);
    const std::shared_ptr<Lookup> keep = at->second;
    lookups.running.erase(at);
    --lookups.runningOf[static_cast<size_t>(lookup.question)];
    lookup.finished = true;
    if (holdMs > 0 || lookup.late) {
        try {
            const auto now = std::chrono::steady_clock::now();
            const int keepMs = std::max(holdMs, kLateAnswerHeldMs);
            lookups.held.Keep(lookup.key, lookup.answer, now + std::chrono::milliseconds(keepMs),
                              now);
        } catch (...) {
            // Not kept: the next caller asks again.
        }
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(lookup.event, &one, sizeof one);
    return nullptr;
}

// Starts the worker of `lookup`, which `running` holds: 0, or the errno of
// a thread the system does not give.
int StartLookup(Lookup* lookup) {
    pthread_attr_t attributes;
    if (const int rc = pthread_attr_init(&attributes)) return rc;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, kWorkerStack);
    pthread_t thread;
    const int rc = CreatePosixThread(&thread, &attributes, &RunLookup, lookup);
    pthread_attr_destroy(&attributes);
    return rc;
}

// How a wait for a look-up's event ended.
enum class Woken { kEvent, kCancelled, kTimedOut };

// Waits until `event` is readable, or `cancelFd` (when not negative), at
// most until `deadline`. A poll that fails counts as the time having run
// out.
Woken WaitForEvent(int event, int cancelFd, std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    pollfd fds[2] = {{event, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    for (;;) {
        int waitMs = -1;
        if (deadline != Clock::time_point::max())
            waitMs = static_cast<int>(std::clamp<int64_t>(
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count(), 0,
                INT32_MAX));
        const int n = ::poll(fds, cancelFd >= 0 ? 2 : 1, waitMs);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Woken::kTimedOut;
        if (fds[0].revents != 0) return Woken::kEvent;
        if (fds[1].revents != 0) return Woken::kCancelled;
    }
}

// What came of asking a question.
struct Asked {
    enum class End { kAnswered, kLate, kCancelled, kNoWorker, kTooMany };
    End end = End::kNoWorker;
    int err = 0;  // kNoWorker: why
    Answer answer;
};

// A question asked: answered already, or its look-up to wait for.
struct Begun {
    Asked asked;
    std::shared_ptr<Lookup> lookup;
};

// Asks the question of `address` (kAddressName) or `host` (the others): a
// kept answer, the look-up running for it, or one started. A question
// whose look-up a caller waited out is kLate at once for the callers after
// it while it runs. May throw std::bad_alloc.
Begun Begin(Question question, const NetAddress* address, const std::string& host) {
    std::string key(1, static_cast<char>('0' + static_cast<int>(question)));
    key += address ? HostKey(*address) : host;
    Lookups& lookups = TheLookups();
    std::lock_guard<std::mutex> hold(lookups.mutex);
    if (const Answer* kept = lookups.held.Find(key, std::chrono::steady_clock::now()))
        return {{Asked::End::kAnswered, 0, *kept}, nullptr};
    auto running = lookups.running.find(key);
    if (running != lookups.running.end()) {
        if (running->second->late) return {{Asked::End::kLate, 0, {}}, nullptr};
        return {{}, running->second};
    }
    size_t& under = lookups.runningOf[static_cast<size_t>(question)];
    if (under >= kMostLookupsAtOnce) return {{Asked::End::kTooMany, EAGAIN, {}}, nullptr};
    auto lookup = std::make_shared<Lookup>();
    lookup->question = question;
    lookup->key = key;
    if (address) lookup->address = *address;
    lookup->host = host;
    lookup->event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (lookup->event < 0) return {{Asked::End::kNoWorker, errno, {}}, nullptr};
    lookups.running.emplace(key, lookup);
    ++under;
    if (const int rc = StartLookup(lookup.get())) {
        lookups.running.erase(key);
        --under;
        return {{Asked::End::kNoWorker, rc, {}}, nullptr};
    }
    return {{}, lookup};
}

// Waits for a begun question's answer until `deadline`, or until
// `cancel`'s descriptor (had only now that the wait is certain) becomes
// readable.
Asked Finish(Begun& begun, std::chrono::steady_clock::time_point deadline, CancelFd cancel) {
    if (!begun.lookup) return std::move(begun.asked);
    Lookup& lookup = *begun.lookup;
    const Woken woken = WaitForEvent(lookup.event, cancel.Get(), deadline);
    std::lock_guard<std::mutex> hold(TheLookups().mutex);
    if (lookup.finished) return {Asked::End::kAnswered, 0, lookup.answer};
    if (woken == Woken::kCancelled) return {Asked::End::kCancelled, 0, {}};
    lookup.late = true;
    return {Asked::End::kLate, 0, {}};
}

std::chrono::steady_clock::time_point DeadlineIn(int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    return timeoutMs < 0 ? Clock::time_point::max()
                         : Clock::now() + std::chrono::milliseconds(timeoutMs);
}

// Asks a question and waits for its answer at most `timeoutMs` (negative:
// until the resolver answers). May throw std::bad_alloc.
Asked Ask(Question question, const NetAddress* address, const std::string& host, int timeoutMs,
          CancelFd cancel) {
    const auto deadline = DeadlineIn(timeoutMs);
    Begun begun = Begin(question, address, host);
    return Finish(begun, deadline, cancel);
}

}  // namespace

std::string TooManyLookupsText() {
    return "too many host names are being looked up at once (" +
           std::to_string(kMostLookupsAtOnce) + "); the name server may not be answering";
}

size_t LookupsRunning() {
    Lookups& lookups = TheLookups();
    std::lock_guard<std::mutex> hold(lookups.mutex);
    return lookups.running.size();
}

std::vector<std::string> NamesOfAddresses(const NetAddress* addresses, size_t count,
                                          int timeoutMs) {
    std::vector<std::string> names(count);
    try {
        const auto deadline = DeadlineIn(timeoutMs);
        std::vector<Begun> begun;
        begun.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            const NetAddress& one = addresses[i];
            if (one.Family() != AF_INET && one.Family() != AF_INET6) {
                begun.push_back({{Asked::End::kLate, 0, {}}, nullptr});
                continue;
            }
            NetAddress host = Unmapped(one.Get(), one.length);
            host.SetPort(0);
            // Named as the hosts file says now, on this thread: no worker,
            // no wait, nothing kept from a look-up made before the file
            // changed.
            if (AddressInHostsFile(host)) {
                Lookup here;
                here.question = Question::kAddressName;
                here.address = host;
                AskResolver(here);
                begun.push_back({{Asked::End::kAnswered, 0, std::move(here.answer)}, nullptr});
                continue;
            }
            begun.push_back(Begin(Question::kAddressName, &host, ""));
        }
        // All under way together: one wait for them all.
        for (size_t i = 0; i < count; ++i) {
            Asked asked = Finish(begun[i], deadline, -1);
            if (asked.end == Asked::End::kAnswered && asked.answer.rc == 0)
                names[i] = std::move(asked.answer.name);
        }
    } catch (...) {
        // No memory for the look-ups: the numeric forms serve.
    }
    return names;
}

std::string NameOfAddress(const sockaddr* address, socklen_t length, int timeoutMs) {
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) return "";
    try {
        const NetAddress one = AddressOf(address, length);
        std::vector<std::string> names = NamesOfAddresses(&one, 1, timeoutMs);
        return names.empty() ? "" : std::move(names[0]);
    } catch (...) {
        return "";  // no memory for the look-up: the numeric form serves
    }
}

// A name the hosts file holds is answered there, on the caller's thread: no
// worker, no wait, whatever the name server does.
HostLookup ResolveAddressesWithin(const char* host, int timeoutMs, CancelFd cancel,
                                  std::vector<NetAddress>* addresses, int* err) {
    addresses->clear();
    if (err) *err = 0;
    try {
        if (!host || !*host) return HostLookup::kNotFound;
        if (LiteralAddresses(host, addresses))
            return addresses->empty() ? HostLookup::kNotFound : HostLookup::kFound;
        if (InHostsFile(host) && NameAddresses(host, addresses) == 0) return HostLookup::kFound;
        addresses->clear();
        Asked asked = Ask(Question::kHostAddresses, nullptr, host, timeoutMs, cancel);
        switch (asked.end) {
            case Asked::End::kAnswered:
                if (asked.answer.rc == 0) {
                    *addresses = std::move(asked.answer.addresses);
                    return HostLookup::kFound;
                }
                if (asked.answer.rc == EAI_SYSTEM) {
                    if (err) *err = asked.answer.err;
                    return HostLookup::kNoWorker;
                }
                return asked.answer.rc == EAI_AGAIN ? HostLookup::kNotInTime
                                                    : HostLookup::kNotFound;
            case Asked::End::kLate: return HostLookup::kNotInTime;
            case Asked::End::kCancelled: return HostLookup::kCancelled;
            case Asked::End::kTooMany:
                if (err) *err = asked.err;
                return HostLookup::kTooMany;
            case Asked::End::kNoWorker:
                if (err) *err = asked.err;
                return HostLookup::kNoWorker;
        }
    } catch (...) {
        addresses->clear();
        if (err) *err = ENOMEM;
        return HostLookup::kNoWorker;
    }
    return HostLookup::kNotFound;
}

std::string CanonicalNameWithin(const std::string& name, int timeoutMs) {
    if (name.empty()) return "";
    try {
        Asked asked = Ask(Question::kCanonicalName, nullptr, name, timeoutMs, -1);
        if (asked.end != Asked::End::kAnswered || asked.answer.rc == EAI_AGAIN) return name;
        return std::move(asked.answer.name);
    } catch (...) {
        return "";
    }
}

int TcpServicePort(const char* name) {
    if (!name || !*name) return 0;
    servent entry{};
    servent* result = nullptr;
    // On the heap: the stack of a connection's thread keeps every page it
    // ever used.
    std::vector<char> buffer(4096);
    if (getservbyname_r(name, "tcp", &entry, buffer.data(), buffer.size(), &result) != 0 || !result)
        return 0;
    return ntohs(static_cast<uint16_t>(result->s_port));
}

std::vector<std::pair<int, std::string>> TcpServices() {
    std::vector<std::pair<int, std::string>> services;
    static std::mutex walking;
    std::lock_guard<std::mutex> hold(walking);
    std::vector<char> buffer(4096);
    setservent(0);
    for (;;) {
        servent entry{};
        servent* result = nullptr;
        const int rc = getservent_r(&entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < 65536) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !result) break;
        if (!result->s_name || !result->s_proto || std::strcmp(result->s_proto, "tcp") != 0)
            continue;
        services.emplace_back(ntohs(static_cast<uint16_t>(result->s_port)), result->s_name);
    }
    endservent();
    return services;
}

}  // namespace platform
