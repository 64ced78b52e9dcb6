// The system's resolver for the TCP endpoint: hosts of both families by name and by address,
// and the TCP entries of the services database.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <utility>
#include <vector>

namespace platform {

// One socket address of either family, as the resolver gives it.
struct NetAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int Family() const { return storage.ss_family; }
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    // The port, in host order.
    int Port() const;
    void SetPort(int port);
};

// The host of a text that names one: "[v6]" without its brackets, any
// other text as it is.
std::string HostWithoutBrackets(const std::string& text);

// An IPv4 address in any form inet_aton reads ("127.1", "0x7f000001"),
// the plain dotted one read without its locale-aware number parsing.
bool ReadIpv4Form(const char* text, in_addr* out);

// True for an IPv6 literal, bare or in brackets, with or without a scope
// ("fe80::1%lo"); fills `address` (port 0) when given.
bool ParseIpv6Literal(const std::string& text, NetAddress* address = nullptr);

// The addresses of a host, each once, in the order a connection tries them
// (the resolver's order, after RFC 6724). The IPv4 forms inet_aton reads
// ("127.1", "0x7f000001") stay one IPv4 address each, looked up by no one;
// an IPv6 literal, bare or in brackets, is its own address; any other name
// is looked up for both families (getaddrinfo, safe from several threads).
// Empty when the host is not found.
std::vector<NetAddress> ResolveAddresses(const char* host);

// How a look-up of a host's addresses within a bound ended.
enum class HostLookup {
    kFound,      // the addresses are filled
    kNotFound,   // the resolver knows no such host
    kNotInTime,  // the name server gave no answer: within this wait, or (kept
                 // for the resolver's own time-out) to an earlier look-up
    kCancelled,  // the wait's cancel descriptor became readable
    kNoWorker,   // no worker could be had for the look-up, or the resolver
                 // lacked a resource of this process (why in *err)
    kTooMany,    // kMostLookupsAtOnce names are being looked up already
};

// What ends a wait for a look-up before its time: a descriptor that
// becomes readable. Given as it is, or had from `make` only once a look-up
// is waited for, so that a host answered at once (a literal, a name of the
// hosts file, a kept answer) makes none. -1, or -1 from `make`: nothing ends
// the wait early.
class CancelFd {
public:
    // A descriptor at hand (or -1), taken where an int stands.
    CancelFd(int fd = -1) : fd_(fd) {}
    CancelFd(int (*make)(const void* context), const void* context)
        : make_(make), context_(context) {}
    int Get() const { return make_ ? make_(context_) : fd_; }

private:
    int fd_ = -1;
    int (*make_)(const void*) = nullptr;
    const void* context_ = nullptr;
};

// Names looked up by workers at once, at most, for each kind of look-up.
inline constexpr size_t kMostLookupsAtOnce = 32;

// What a look-up refused for that cap says.
std::string TooManyLookupsText();

// The look-ups of every kind that run now.
size_t LookupsRunning();

// The addresses of a host as ResolveAddresses gives them, a name being
// looked up on a worker thread of its own which callers of the same name
// share, waited for at most `timeoutMs` (negative: until the resolver
// answers) and no longer than until `cancel`, when it gives a descriptor,
// becomes readable. A caller after one that waited out its time is answered
// kNotInTime at once while the look-up still runs; a failure of the name
// server (no answer, or a late one) is kept for the resolver's own
// time-out, a late answer for two seconds. At most kMostLookupsAtOnce names
// are looked up at once (then kTooMany). Literals, and names of the hosts
// file where the resolver reads it first (nsswitch.conf), are answered on
// the caller's thread, without a worker or a wait. Safe from any number of
// threads; a child forked without exec asks again what its parent was
// looking up.
HostLookup ResolveAddressesWithin(const char* host, int timeoutMs, CancelFd cancel,
                                  std::vector<NetAddress>* addresses, int* err = nullptr);

// The resolver's canonical name of the host `name` (with its domain),
// looked up as ResolveAddressesWithin looks up a name and waited for at
// most `timeoutMs`; "" when the resolver knows none, `name` as it is when
// the name server gave no answer in time (or no worker could be had).
std::string CanonicalNameWithin(const std::string& name, int timeoutMs);

// The addresses in the order of a connection race (RFC 8305): the first
// as given, then the families taking turns, each family in its own order.
std::vector<NetAddress> RaceOrder(const std::vector<NetAddress>& addresses);

// The IPv4 address a v4-mapped IPv6 address (::ffff:a.b.c.d) stands for;
// any other address as it is.
NetAddress Unmapped(const sockaddr* address, socklen_t length);

// The numeric text of an address's host: dotted for IPv4, the IPv6 text
// (with its scope) for IPv6; "" for another family.
std::string NumericHost(const sockaddr* address, socklen_t length);

// The resolver's name of an address (a v4-mapped one as its IPv4), waiting
// at most `timeoutMs`; "" when it has none, or none in time. The look-up
// runs on a worker thread of its own, which callers of the same address
// share: a caller after one that waited out its time is answered at once
// with "" while the look-up still runs, and a failure of the name server
// (no answer, or a late one) is kept for as long as the resolver's own
// time-out, so that a silent name server costs one wait, not one per
// connection. At most kMostLookupsAtOnce addresses are looked up at once
// (a caller beyond them gets ""). An address the hosts file names, where
// the resolver reads it first (nsswitch.conf), is named on the caller's
// thread as the file says then, without a worker or a wait. Safe from any
// number of threads.
std::string NameOfAddress(const sockaddr* address, socklen_t length, int timeoutMs);

// The names of several addresses as NameOfAddress gives them, looked up
// together and waited for once: at most `timeoutMs` for all of them.
std::vector<std::string> NamesOfAddresses(const NetAddress* addresses, size_t count, int timeoutMs);

// The resolver's own time-out for one query in milliseconds: its per-try
// time-out times its tries, for each name server (resolv.conf).
int ResolverTimeoutMs();

// The port of a TCP service in the system's services database; 0 when the
// name is unknown there.
int TcpServicePort(const char* name);

// The TCP entries (port, name) of the system's services database, in the
// order a look-up by port searches it. The database is walked through the
// resolver, whose walk is the process's one: walks take turns.
std::vector<std::pair<int, std::string>> TcpServices();

}  // namespace platform
