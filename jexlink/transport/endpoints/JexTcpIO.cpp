// The TCP/IP byte-stream endpoint.
#include "jexlink/transport/endpoints/JexTcpIO.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "jexlink/transport/NetNames.h"
#include "platform/base/Sockets.h"
#include "platform/base/ThreadStart.h"
#include "platform/winsock2.h"

namespace {

constexpr const char* kConnect = "JexTcpIO::Connect";
// The longest connect bound in seconds that milliseconds of an int hold.
constexpr int kMaxSeconds = 2000000;
constexpr const char* kAccept = "JexTcpIO::Accept(JexNetIO &)";
constexpr const char* kCreateListener = "JexNetIO::CreateListener";
// What a connect says after the host's name when the name server gave no
// answer in time.
constexpr const char* kNotInTime = " (the name did not resolve in time)";

// The socket address an address buffer holds: IPv6 when its family says
// so, IPv4 otherwise (an empty buffer reads as the IPv4 address 0).
platform::NetAddress ReadAddress(const char* buffer) {
    sa_family_t family = AF_INET;
    std::memcpy(&family, buffer, sizeof family);
    platform::NetAddress a;
    a.length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::memcpy(&a.storage, buffer, a.length);
    if (family != AF_INET6) a.storage.ss_family = AF_INET;
    return a;
}

// Into an address buffer of the endpoint (an IPv4 or IPv6 address, at
// most the buffer's size).
void WriteAddress(char* buffer, const platform::NetAddress& a) {
    std::memcpy(buffer, &a.storage, std::min<size_t>(a.length, sizeof(sockaddr_in6)));
}

bool IsAnyAddress(const platform::NetAddress& a) {
    if (a.Family() == AF_INET6)
        return IN6_IS_ADDR_UNSPECIFIED(
            &reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr);
    return reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr.s_addr == 0;
}

// A text that may name a host to look up: letters, digits, '-', '_' and
// '.', at least one letter. Anything else ("", "*") is no host name.
bool LooksLikeHostName(const std::string& text) {
    bool letter = false;
    for (const char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            letter = true;
        else if ((c < '0' || c > '9') && c != '-' && c != '_' && c != '.')
            return false;
    }
    return letter;
}

// What a listener binds for its host text, with its family's socket
// options: a dotted address, that interface; an IPv6 literal, exactly that
// address, "::" (or "[::]") both families on one socket; a name whose
// addresses are all IPv6, its first one. Anything else, a name with an IPv4
// address among them included, listens on every IPv4 interface as before,
// so that no listener opens itself to a family it was not written for.
struct ListenerAddress {
    platform::NetAddress address;
    bool bothFamilies = false;
    int noWorker = 0;      // the errno of a look-up that could not start
    bool tooMany = false;  // the look-up was refused for the cap on look-ups
};

ListenerAddress ListenerAddressOf(const std::string& host, platform::CancelFd cancel) {
    ListenerAddress out;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    out.address.length = sizeof any;
    std::memcpy(&out.address.storage, &any, sizeof any);
    in_addr only{};
    if (inet_pton(AF_INET, host.c_str(), &only) == 1) {
        reinterpret_cast<sockaddr_in*>(&out.address.storage)->sin_addr = only;
        return out;
    }
    platform::NetAddress v6;
    if (platform::ParseIpv6Literal(host, &v6)) {
        out.address = v6;
        out.bothFamilies = IsAnyAddress(v6);
        return out;
    }
    if (!LooksLikeHostName(host)) return out;
    // A name that does not resolve in time counts as one not found.
    std::vector<platform::NetAddress> found;
    const platform::HostLookup looked = jex_net::ResolveHost(
        host.c_str(), jex_net::kListenerNameWaitMs, cancel, &found, &out.noWorker);
    out.tooMany = looked == platform::HostLookup::kTooMany;
    if (out.tooMany) out.noWorker = 0;
    if (looked != platform::HostLookup::kFound) return out;
    for (const platform::NetAddress& a : found)
        if (a.Family() != AF_INET6) return out;
    if (!found.empty()) out.address = found.front();
    return out;
}

// The addresses of a connect in the order they are raced, with its port.
std::vector<platform::NetAddress> RaceTargets(std::vector<platform::NetAddress>&& found, int port) {
    std::vector<platform::NetAddress> targets =
        found.size() > 1 ? platform::RaceOrder(found) : std::move(found);
    for (platform::NetAddress& a : targets) a.SetPort(port);
    return targets;
}

// The arguments of a race of `targets` and each one's outcome: a connect to
// a few addresses (most often one) keeps them here, more take the heap.
class RaceArguments {
public:
    explicit RaceArguments(const std::vector<platform::NetAddress>& targets) {
        const size_t count = targets.size();
        if (count > kInline) {
            heapAddresses_.resize(count);
            heapLengths_.resize(count);
            heapOutcomes_.resize(count);
            addresses_ = heapAddresses_.data();
            lengths_ = heapLengths_.data();
            outcomes_ = heapOutcomes_.data();
        }
        for (size_t i = 0; i < count; ++i) {
            addresses_[i] = targets[i].Get();
            lengths_[i] = targets[i].length;
            outcomes_[i] = 0;
        }
    }
    RaceArguments(const RaceArguments&) = delete;
    RaceArguments& operator=(const RaceArguments&) = delete;

    const sockaddr* const* Addresses() const { return addresses_; }
    const socklen_t* Lengths() const { return lengths_; }
    int* Outcomes() { return outcomes_; }

private:
    static constexpr size_t kInline = 4;
    const sockaddr* inlineAddresses_[kInline] = {};
    socklen_t inlineLengths_[kInline] = {};
    int inlineOutcomes_[kInline] = {};
    std::vector<const sockaddr*> heapAddresses_;
    std::vector<socklen_t> heapLengths_;
    std::vector<int> heapOutcomes_;
    const sockaddr** addresses_ = inlineAddresses_;
    socklen_t* lengths_ = inlineLengths_;
    int* outcomes_ = inlineOutcomes_;
};

// An IPv6 link-local address without its scope: no interface to reach it by.
bool NeedsScope(const platform::NetAddress& a) {
    if (a.Family() != AF_INET6) return false;
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    return IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr) && v6->sin6_scope_id == 0;
}

// What ends a look-up of the connection's host when the connection is
// closed: its close event, made only when a look-up waits.
platform::CancelFd CloseEventOf(const platform::NetDescriptor& handle) {
    return platform::CancelFd(
        [](const void* d) { return static_cast<const platform::NetDescriptor*>(d)->CloseEvent(); },
        &handle);
}

// A host text that is an address by itself.
bool IsLiteral(const char* host) {
    in_addr v4{};
    return platform::ReadIpv4Form(host, &v4) || platform::ParseIpv6Literal(host);
}

// What an attempt to connect came to, in a few words.
std::string AttemptWords(int err) {
    switch (err) {
        case 0: return "not tried";
        case ETIMEDOUT: return "timed out";
        case ECONNREFUSED: return "refused";
        case ENETUNREACH: return "network unreachable";
        case EHOSTUNREACH: return "host unreachable";
        case EADDRNOTAVAIL: return "address not available";
        case EACCES:
        case EPERM: return "not permitted";
        default: return "failed (error " + std::to_string(err) + ")";
    }
}

// "2 addresses tried: fd00:d::99 timed out, 10.13.0.99 timed out".
std::string TriedText(const std::vector<platform::NetAddress>& targets, const int* outcomes) {
    size_t tried = 0;
    std::string list;
    for (size_t i = 0; i < targets.size(); ++i) {
        if (outcomes[i] == 0) continue;
        ++tried;
        if (!list.empty()) list += ", ";
        list += platform::NumericHost(targets[i].Get(), targets[i].length) + " " +
                (NeedsScope(targets[i]) ? "has no scope" : AttemptWords(outcomes[i]));
    }
    std::string text = std::to_string(tried) + (tried == 1 ? " address tried" : " addresses tried");
    if (tried > 0) text += ": " + list;
    if (tried < targets.size())
        text += ", " + std::to_string(targets.size() - tried) + " not tried";
    return text;
}

}  // namespace

JexTcpIO::JexTcpIO() : JexNetIO(called, calling, kSize) {
    type_ = 'T';
    stats_.name = "JexTcpIO";
}

JexString JexTcpIO::strsockaddr(const char* address) {
    // A v4-mapped IPv6 address (a caller of an IPv6 listener on "::") is
    // named as the IPv4 address it carries.
    const platform::NetAddress raw = ReadAddress(address);
    const platform::NetAddress in = platform::Unmapped(raw.Get(), raw.length);
    std::string host = jex_net::HostNameOf(in.Get(), in.length);
    if (host.empty() && IsAnyAddress(in)) {
        host = jex_net::LocalHostName();
        if (host.empty()) host = "localhost";
    }
    // The numeric form reads back as the same host: dotted for IPv4, the
    // IPv6 text for IPv6 (slashes being the only separator of the text).
    if (host.empty()) host = platform::NumericHost(in.Get(), in.length);
    const int port = in.Port();
    const std::string service = jex_net::ServiceName(port, jex_net::LibraryServicesFile());

    // The text a JexNetAddr of type 'T' with these fields formats to, put
    // together in a buffer the thread keeps: one allocation, the result's.
    // A port without a name is its number.
    thread_local std::string text;
    text.assign("T/");
    text.append(host.c_str());
    text += '/';
    if (service.empty()) {
        char digits[16];
        text.append(digits, std::to_chars(digits, digits + sizeof digits, port).ptr);
    } else {
        text.append(service.c_str());
    }
    return JexString(text.c_str());
}

void JexTcpIO::NameCalled(const platform::NetAddress& address) {
    calledLength_ = static_cast<int>(address.length);
    std::memset(calledBuffer_, 0, static_cast<size_t>(addressSize_));
    WriteAddress(calledBuffer_, address);
    called_ = strsockaddr(calledBuffer_);
    calledNamed_ = true;
    stats_.callee = called_;
}

void JexTcpIO::LookUpNames(const char* first, const char* second) {
    const platform::NetAddress one = ReadAddress(first);
    if (!second) {
        jex_net::NameTogether(one.Get(), one.length, nullptr, 0);
        return;
    }
    const platform::NetAddress other = ReadAddress(second);
    jex_net::NameTogether(one.Get(), one.length, other.Get(), other.length);
}

int JexTcpIO::ResolveCalled(const char* host, int boundMs,
                            std::vector<platform::NetAddress>* found) {
    int why = 0;
    switch (jex_net::ResolveHost(host, boundMs, CloseEventOf(handle_), found, &why)) {
        case platform::HostLookup::kFound: break;
        case platform::HostLookup::kNotFound: {
            JexWsaError cause(WSAHOST_NOT_FOUND, "gethostbyname");
            return Fail(BADNAME, kConnect, host, &cause);
        }
        case platform::HostLookup::kNotInTime: {
            const std::string text = std::string(host) + kNotInTime;
            JexWsaError cause(WSATRY_AGAIN, "gethostbyname");
            return Fail(BADNAME, kConnect, text.c_str(), &cause);
        }
        case platform::HostLookup::kCancelled:
            FailWsa(CONNECTERR, kConnect, "gethostbyname", EINTR, host);
            Disconnect();
            return CONNECTERR;
        case platform::HostLookup::kNoWorker: {
            JexWsaError cause(static_cast<int>(platform::ThreadStartError(why)), "CreateThread");
            return Fail(CONNECTERR, kConnect, host, &cause);
        }
        case platform::HostLookup::kTooMany: {
            const std::string text =
                std::string(host) + " (" + platform::TooManyLookupsText() + ")";
            JexWsaError cause(WSATRY_AGAIN, "gethostbyname");
            return Fail(BADNAME, kConnect, text.c_str(), &cause);
        }
    }
    return 0;
}

int JexTcpIO::Connect(const JexNetAddr& address) {
    // The fields as they stand in the address, which outlives the call.
    const JexFieldedString& fields = address;
    const char* const host = fields.FieldText(1);
    const char* const service = fields.FieldText(2);
    // The service's port and the names of both ends, against one reading
    // of the library's services file.
    const jex_net::OneNamingPass pass;

    // One bound for the whole step: the look-up of the host's name takes
    // its part of it, the connection race what is left.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const int boundMs = connectTimeout_ > 0 ? std::min(connectTimeout_, kMaxSeconds) * 1000 : -1;
    std::vector<platform::NetAddress> found;
    if (const int failed = ResolveCalled(host, boundMs, &found)) return failed;
    int port = jex_net::ParseNumber(service);
    if (port == 0) port = jex_net::ServicePort(service, jex_net::LibraryServicesFile());
    if (port <= 0 || port > 65535) {
        JexWsaError cause(WSANO_DATA, "getservbyname");
        return Fail(BADNAME, kConnect, service, &cause);
    }
    const std::vector<platform::NetAddress> targets = RaceTargets(std::move(found), port);
    // The route as it was given, for a failure's text. A connection that
    // fails is called from this machine with no port of its own; one made
    // is named for both its ends (JexNetIO::Connect).
    JexString routeText;
    if (std::all_of(targets.begin(), targets.end(), NeedsScope)) {
        calling_ = JexString(jex_net::LocalHostName().c_str()) + ":*";
        NameCalled(targets.front());
        address.Format(routeText);
        const std::string text =
            std::string(routeText.Text()) + " (" +
            platform::NumericHost(targets.front().Get(), targets.front().length) +
            " is link-local: its scope is missing, as in fe80::1%eth0)";
        FailWsa(CONNECTERR, kConnect, "connect", EINVAL, text.c_str());
        Disconnect();
        return CONNECTERR;
    }

    // Every address within the one connect bound, raced as RFC 8305 does.
    size_t winner = 0;
    int leftMs = -1;
    if (boundMs >= 0) {
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        leftMs = static_cast<int>(std::max<int64_t>(0, boundMs - spent));
    }
    RaceArguments race(targets);
    const long connected = handle_.ConnectFirst(
        race.Addresses(), race.Lengths(), targets.size(), leftMs, &winner,
        platform::NetDescriptor::kRaceStaggerMs, race.Outcomes(), connectWatch_);
    if (connected != 0) {
        const int err = connected == platform::kIoClosed && errno != ECONNABORTED ? EINTR : errno;
        // A failed connection is named for its first address, as before it
        // was tried; the failure names the route as it was given and, for a
        // name, what each of its addresses came to.
        calling_ = JexString(jex_net::LocalHostName().c_str()) + ":*";
        NameCalled(targets.front());
        address.Format(routeText);
        std::string text = routeText.Text();
        if (connected == platform::kIoFailed && (targets.size() > 1 || !IsLiteral(host)))
            text += " (" + TriedText(targets, race.Outcomes()) + ")";
        FailWsa(CONNECTERR, kConnect, "connect", err, text.c_str());
        Disconnect();
        return CONNECTERR;
    }
    // Both ends are named together once connected (JexNetIO::Connect).
    calledLength_ = static_cast<int>(targets[winner].length);
    std::memset(calledBuffer_, 0, static_cast<size_t>(addressSize_));
    WriteAddress(calledBuffer_, targets[winner]);
    calledNamed_ = false;
    peerKnown_ = true;
    const int result = JexNetIO::Connect(address);
    if (result != 0) return result;
    return set_tcp_options();
}

int JexTcpIO::CreateListener(const JexNetAddr& address) {
    stats_.name = "JexTcpIO Listener";
    JexNetAddr fields(address);
    ListenerAddress where = ListenerAddressOf(fields[1].Text(), CloseEventOf(handle_));
    if (where.tooMany) {
        const std::string text =
            std::string(fields[1].Text()) + " (" + platform::TooManyLookupsText() + ")";
        JexWsaError cause(WSATRY_AGAIN, "gethostbyname");
        return Fail(SYSERR, kCreateListener, text.c_str(), &cause);
    }
    if (where.noWorker != 0) {
        JexWsaError cause(static_cast<int>(platform::ThreadStartError(where.noWorker)),
                          "CreateThread");
        return Fail(SYSERR, kCreateListener, fields[1].Text(), &cause);
    }
    const int port = jex_net::ParseNumber(fields[2].Text());
    if (port < 0 || port > 65535) {
        JexWsaError cause(WSAEINVAL, "bind");
        return Fail(SYSERR, kCreateListener, fields[2].Text(), &cause);
    }
    platform::NetAddress& in = where.address;
    in.SetPort(port);
    calledLength_ = static_cast<int>(in.length);

    const int fd = platform::NewStreamSocket(in.Family());
    if (fd < 0) return FailWsa(SYSERR, kCreateListener, "socket", errno);
    if (!handle_.Adopt(fd)) return FailWsa(SYSERR, kCreateListener, "socket", EINTR);
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return FailWsa(SYSERR, kCreateListener, "setsockopt", errno);
    // Connections accepted take it from the listener: each sends its
    // answers at once, with no call of its own to say so.
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        return FailWsa(SYSERR, kCreateListener, "setsockopt", errno);
    // An IPv6 listener takes IPv4 callers too only when it was given "::".
    const int v6Only = where.bothFamilies ? 0 : 1;
    if (in.Family() == AF_INET6 &&
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only) != 0)
        return FailWsa(SYSERR, kCreateListener, "setsockopt", errno);
    if (::bind(fd, in.Get(), in.length) != 0) {
        const int err = errno;
        FailWsa(SYSERR, kCreateListener, "bind", err);
        Disconnect();
        return SYSERR;
    }
    // The system's largest backlog: a burst of callers waits in the queue
    // instead of being refused while the accepting thread catches up.
    if (::listen(fd, SOMAXCONN) != 0) {
        const int err = errno;
        FailWsa(SYSERR, kCreateListener, "listen", err);
        Disconnect();
        return SYSERR;
    }
    // The name actually bound (an ephemeral port when 0 was asked for).
    socklen_t size = sizeof in.storage;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&in.storage), &size);
    in.length = size;
    WriteAddress(calledBuffer_, in);
    return JexNetIO::CreateListener(address);
}

int JexTcpIO::Accept(JexNetIO& peer) {
    auto size = static_cast<socklen_t>(peer.AddressSize());
    char* into = CallingBufferOf(peer);
    const long fd = handle_.Accept(reinterpret_cast<sockaddr*>(into), &size);
    if (fd == platform::kIoClosed) {
        peer.Disconnect();
        return EndOfData(kAccept);
    }
    if (fd < 0) {
        FailWsa(SYSERR, kAccept, "accept", errno);
        peer.Disconnect();
        return SYSERR;
    }
    // Answers go out at once, not held back for more data: the
    // connection has TCP_NODELAY from the listener (CreateListener).
    if (!HandleOf(peer).Adopt(static_cast<int>(fd))) {
        peer.Disconnect();
        return EndOfData(kAccept);
    }
    return JexNetIO::Accept(peer);
}

int JexTcpIO::Listen() {
    const int result = JexNetIO::Listen();
    if (result != 0) return result;
    return set_tcp_options();
}

int JexTcpIO::set_tcp_options() {
    const int fd = handle_.Fd();
    const int on = 1;
    const linger lingerOn{1, 5};
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingerOn, sizeof lingerOn) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        return FailWsa(SYSERR, "JexTcpIO::set_tcp_options", "setsockopt", errno);
    return 0;
}
