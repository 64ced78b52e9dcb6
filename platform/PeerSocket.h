// The local socket at the other end of a TCP connection, as the kernel's socket tables show it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace platform {

// One socket of the kernel's TCP tables: its inode, the user that owns it
// and the bytes in its receive queue.
struct LocalPeerSocket {
    uint64_t inode = 0;  // 0: no such socket on this host
    uid_t uid = 0;
    int64_t unread = -1;  // -1: not told (the tables were walked)
};

// The socket at the other end of the TCP connection `fd` (IPv4 or IPv6),
// when both ends are on this host, as the kernel's socket diagnostics give
// that one socket (a peer that talks IPv4 through mapped addresses
// included); where the kernel has none, looked up in /proc/net/tcp, then
// in /proc/net/tcp6. Inode 0 for a peer on another host, one whose socket
// has gone, or a descriptor that is no TCP connection.
LocalPeerSocket FindLocalPeerSocket(int fd);
// The socket that listens on TCP port `port` of any local address, IPv4 or
// IPv6 (the first the kernel's socket diagnostics give among the listeners
// of that port, or, without them, the first the tables list); inode 0 when
// none does.
LocalPeerSocket FindListeningSocket(unsigned port);
// The same for several connections (where the tables are walked, in one
// pass over them: they are long on a busy host); one entry per descriptor,
// in order.
std::vector<LocalPeerSocket> FindLocalPeerSockets(const std::vector<int>& fds);

}  // namespace platform
