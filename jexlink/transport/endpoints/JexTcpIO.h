// The TCP/IP byte-stream endpoint.
#pragma once

#include <vector>

#include "jexlink/transport/JexNetIO.h"
#include "platform/net/Resolver.h"

// A TCP connection or listener over IPv4 and IPv6. Addresses read
// T/host/service; the host is a dotted address, an IPv6 literal (bare or in
// brackets) or a name of either family, the service a port number or a
// name from the library's services file or the system's. A connect races
// the host's addresses within its one bound (RFC 8305), the look-up of a
// name taking its part of that bound; a listener binds
// what its host names (see CreateListener in the source); an address is
// named by the resolver within a bound, else by its numeric form. Its two
// address buffers hold an IPv4 or IPv6 socket address, no more: a
// connection's endpoint then stays small enough for the C heap's cache of
// each thread, which makes and frees it at a fraction of the cost.
class JexTcpIO : private JexNetAddressRoom<sizeof(sockaddr_in6)>, public JexNetIO {
public:
    JexTcpIO();

    JexString strsockaddr(const char* address) override;
    void LookUpNames(const char* first, const char* second) override;
    int Accept(JexNetIO& peer) override;
    int Connect(const JexNetAddr& address) override;
    int CreateListener(const JexNetAddr& address) override;
    bool OwnSocket() const override { return true; }
    int Listen() override;

    // Keep-alive, a 5-second linger, and no delay for small writes.
    int set_tcp_options();

private:
    // The addresses of a connect's host, waited for at most `boundMs`
    // (negative: none) or until the endpoint closes: 0, or the connect's
    // failure, raised.
    int ResolveCalled(const char* host, int boundMs, std::vector<platform::NetAddress>* found);
    // Names the called end for `address`, as a failed connect is named.
    void NameCalled(const platform::NetAddress& address);
};
