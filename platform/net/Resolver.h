// The system's resolver for the TCP endpoint: IPv4 hosts by name and by address, and the TCP
// entries of the services database.
#pragma once

#include <netinet/in.h>

#include <string>
#include <utility>
#include <vector>

namespace platform {

// The IPv4 address of a host: the dotted form first, then the resolver
// (getaddrinfo, safe to call from several threads). False when not found.
bool ResolveIpv4(const char* host, in_addr* address);

// The resolver's name of an IPv4 address; "" when it has none.
std::string NameOfIpv4(in_addr address);

// The port of a TCP service in the system's services database; 0 when the
// name is unknown there.
int TcpServicePort(const char* name);

// The TCP entries (port, name) of the system's services database, in the
// order a look-up by port searches it. The database is walked through the
// resolver, whose walk is the process's one: walks take turns.
std::vector<std::pair<int, std::string>> TcpServices();

}  // namespace platform
