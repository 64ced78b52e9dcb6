// The system's resolver for the TCP endpoint: hosts of both families by name and by address,
// and the TCP entries of the services database.
#include "platform/net/Resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <pthread.h>
#include <resolv.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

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

std::vector<NetAddress> ResolveAddresses(const char* host) {
    std::vector<NetAddress> found;
    if (!host || !*host) return found;
    in_addr v4{};
    if (inet_aton(host, &v4) != 0) {
        found.push_back(Ipv4Address(v4));
        return found;
    }
    NetAddress literal;
    if (ParseIpv6Literal(host, &literal)) {
        found.push_back(literal);
        return found;
    }
    // Brackets hold an IPv6 literal only; no name is looked up in them.
    if (host[0] == '[') return found;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) return found;
    std::vector<std::string> seen;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addrlen < sizeof(sockaddr_in)) continue;
        if (a->ai_family == AF_INET6 && a->ai_addrlen < sizeof(sockaddr_in6)) continue;
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        NetAddress one = AddressOf(a->ai_addr, a->ai_addrlen);
        const std::string key = HostKey(one);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        found.push_back(one);
    }
    freeaddrinfo(list);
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

// The look-ups of address names: one worker per address at a time, and
// what came of those whose callers could not wait for them.
constexpr size_t kMostRunning = 32;
constexpr size_t kMostHeld = 1024;
constexpr size_t kWorkerStack = 512 * 1024;

struct NameLookup {
    NetAddress address;
    std::string key;
    std::condition_variable done;
    bool finished = false;
    bool late = false;  // a caller waited it out
    std::string name;
};

struct HeldName {
    std::string name;
    std::chrono::steady_clock::time_point until;
};

struct NameLookups {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<NameLookup>> running;
    std::unordered_map<std::string, HeldName> held;
};

NameLookups& Lookups() {
    static auto* lookups = new NameLookups;  // detached workers may outlive main
    // A child forked while a worker held the lock would find it held for
    // ever: a fork waits for the lock and both sides let it go.
    static const int forkSafe =
        pthread_atfork([] { Lookups().mutex.lock(); }, [] { Lookups().mutex.unlock(); },
                       [] { Lookups().mutex.unlock(); });
    (void)forkSafe;
    return *lookups;
}

// The worker of one look-up. Its lookup lives while `running` holds it,
// which only the worker ends once its thread started. Nothing may leave a
// thread's function: where memory runs out, the answer is no name, kept
// for nobody.
void* LookUpName(void* argument) {
    NameLookup& lookup = *static_cast<NameLookup*>(argument);
    char host[NI_MAXHOST];
    const int rc = getnameinfo(lookup.address.Get(), lookup.address.length, host, sizeof host,
                               nullptr, 0, NI_NAMEREQD);
    // A name server that failed (or gave no answer) is asked again only
    // after the resolver's own time-out; computed outside the lock.
    const bool serverFailed = rc == EAI_AGAIN || rc == EAI_FAIL || rc == EAI_SYSTEM;
    const int holdMs = serverFailed ? ResolverTimeoutMs() : 0;
    NameLookups& lookups = Lookups();
    std::lock_guard<std::mutex> hold(lookups.mutex);
    auto at = lookups.running.find(lookup.key);
    const std::shared_ptr<NameLookup> keep = at->second;
    lookups.running.erase(at);
    lookup.finished = true;
    try {
        if (rc == 0) lookup.name = host;
        if (serverFailed || lookup.late) {
            if (lookups.held.size() >= kMostHeld) lookups.held.clear();
            const int keepMs = std::max(holdMs, 2000);
            lookups.held[lookup.key] = {
                lookup.name, std::chrono::steady_clock::now() + std::chrono::milliseconds(keepMs)};
        }
    } catch (...) {
        lookup.name.clear();
    }
    lookup.done.notify_all();
    return nullptr;
}

// Starts the worker of `lookup`, which `running` holds; false when the
// system gives no thread.
bool StartLookup(NameLookup* lookup) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, kWorkerStack);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attributes, &LookUpName, lookup);
    pthread_attr_destroy(&attributes);
    return rc == 0;
}

// The name of an address, waited for at most timeoutMs (NameOfAddress).
std::string NameWithin(const sockaddr* address, socklen_t length, int timeoutMs) {
    NetAddress host = Unmapped(address, length);
    host.SetPort(0);
    const std::string key = HostKey(host);
    NameLookups& lookups = Lookups();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    std::unique_lock<std::mutex> hold(lookups.mutex);
    auto kept = lookups.held.find(key);
    if (kept != lookups.held.end()) {
        if (std::chrono::steady_clock::now() < kept->second.until) return kept->second.name;
        lookups.held.erase(kept);
    }
    std::shared_ptr<NameLookup> lookup;
    auto running = lookups.running.find(key);
    if (running != lookups.running.end()) {
        lookup = running->second;
        if (lookup->late) return "";
    } else {
        if (lookups.running.size() >= kMostRunning) return "";
        lookup = std::make_shared<NameLookup>();
        lookup->address = host;
        lookup->key = key;
        lookups.running.emplace(key, lookup);
        if (!StartLookup(lookup.get())) {
            lookups.running.erase(key);
            return "";
        }
    }
    if (!lookup->done.wait_until(hold, deadline, [&] { return lookup->finished; })) {
        lookup->late = true;
        return "";
    }
    return lookup->name;
}

}  // namespace

std::string NameOfAddress(const sockaddr* address, socklen_t length, int timeoutMs) {
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) return "";
    try {
        return NameWithin(address, length, timeoutMs);
    } catch (...) {
        return "";  // no memory for the look-up: the numeric form serves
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
