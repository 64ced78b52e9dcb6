// LinkPeer: which local process holds the other end of a link connection.
#include "WindowsService/LinkPeer.h"

#include "platform/PeerSocket.h"
#include "platform/base/Host.h"

namespace link_peer {

bool ProcessHoldsPeerEnd(int fd, pid_t pid) {
    // A pid of zero or below is refused before any lookup.
    if (pid <= 0) return false;
    const uint64_t inode = platform::FindLocalPeerSocket(fd).inode;
    // An inode of 0 means no peer socket was found; only a found socket is looked for among the
    // process's descriptors.
    return inode != 0 && platform::ProcessHoldsSocket(pid, inode);
}

bool PeerIsOwnUser(int fd) {
    const platform::LocalPeerSocket peer = platform::FindLocalPeerSocket(fd);
    // A root-owned peer counts the same as the own user.
    return peer.inode != 0 && (peer.uid == platform::EffectiveUserId() || peer.uid == 0);
}

std::optional<uid_t> OtherUserListeningOn(int port) {
    if (port <= 0) return std::nullopt;
    const platform::LocalPeerSocket listener =
        platform::FindListeningSocket(static_cast<unsigned>(port));
    if (listener.inode == 0 || listener.uid == platform::EffectiveUserId()) return std::nullopt;
    return listener.uid;
}

pid_t ProcessListeningOn(int port) {
    if (port <= 0) return 0;
    const uint64_t inode = platform::FindListeningSocket(static_cast<unsigned>(port)).inode;
    if (inode == 0) return 0;
    // The first process in ProcessIds' order that holds the listening socket is returned.
    for (pid_t pid : platform::ProcessIds())
        if (platform::ProcessHoldsSocket(pid, inode)) return pid;
    return 0;
}

}  // namespace link_peer
