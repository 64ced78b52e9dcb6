// The local socket at the other end of a TCP connection, from the kernel's socket tables.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/PeerSocket.h"

namespace platform {
namespace {

constexpr unsigned kListening = 0x0A;  // the kernel's TCP_LISTEN
// A netlink message's header, padded to four bytes as its body is.
constexpr size_t kHead = (sizeof(nlmsghdr) + 3) & ~size_t{3};

// One end of a connection as the kernel's tables print it: the address as
// four 32-bit words that hold it in network order (an IPv4 address as its
// IPv4-mapped IPv6 form, so that the two tables compare alike), the port in
// host order.
struct End {
    uint32_t words[4];
    unsigned port;
    bool operator==(const End&) const = default;
};

End MappedEnd(uint32_t address, unsigned port) {
    return {{0, 0, htonl(0x0000FFFFu), address}, port};
}

// The end of a socket address of either family; false for another family.
bool EndOf(const sockaddr_storage& address, End& end) {
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        end = MappedEnd(v4.sin_addr.s_addr, ntohs(v4.sin_port));
        return true;
    }
    if (address.ss_family != AF_INET6) return false;
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(end.words, &v6.sin6_addr, sizeof end.words);
    end.port = ntohs(v6.sin6_port);
    return true;
}

// Reads "AAAAAAAA:PPPP" (IPv4) or, with `six`, "W0W1W2W3:PPPP" (IPv6);
// false for anything else.
bool ParseEnd(const char* text, bool six, End& end) {
    if (!six) {
        uint32_t address = 0;
        if (std::sscanf(text, "%8X:%4X", &address, &end.port) != 2) return false;
        end = MappedEnd(address, end.port);
        return true;
    }
    return std::sscanf(text, "%8X%8X%8X%8X:%4X", &end.words[0], &end.words[1], &end.words[2],
                       &end.words[3], &end.port) == 5;
}

// The two ends of a connection as its peer's line in the tables shows them:
// the peer's end first.
struct Wanted {
    End local;
    End remote;
    bool valid = false;
};

// Fills, for each wanted connection not found yet, the line whose local
// and remote ends are the wanted ones, from the table `path`. A peer may
// hold an IPv6 socket, talking IPv6 or IPv4 through mapped addresses (as a
// Java runtime does): its line is in the IPv6 table.
void FindLinesIn(const char* path, bool six, const std::vector<Wanted>& wanted,
                 std::vector<LocalPeerSocket>& found) {
    size_t left = 0;
    for (size_t i = 0; i < wanted.size(); ++i) left += wanted[i].valid && found[i].inode == 0;
    if (left == 0) return;
    std::FILE* table = std::fopen(path, "re");
    if (!table) return;
    char line[512];
    // The header line has no address; every other line reads
    // "sl: LOCAL REMOTE st queues timer retransmits uid timeout inode".
    while (left > 0 && std::fgets(line, sizeof line, table)) {
        char localText[64], remoteText[64];
        unsigned long long inode = 0;
        unsigned long owner = 0;
        if (std::sscanf(line, " %*u: %63s %63s %*X %*X:%*X %*X:%*X %*X %lu %*u %llu", localText,
                        remoteText, &owner, &inode) != 4)
            continue;
        End a{}, b{};
        if (!ParseEnd(localText, six, a) || !ParseEnd(remoteText, six, b)) continue;
        for (size_t i = 0; i < wanted.size(); ++i) {
            const Wanted& w = wanted[i];
            if (!w.valid || found[i].inode != 0 || !(a == w.local) || !(b == w.remote)) continue;
            found[i] = {inode, static_cast<uid_t>(owner)};
            --left;
        }
    }
    std::fclose(table);
}

// The peer's ends of the TCP connection `fd`: its local end is this one's
// remote end.
Wanted WantedOf(int fd) {
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t length = sizeof local;
    Wanted wanted{};
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return {};
    length = sizeof remote;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) != 0) return {};
    wanted.valid = EndOf(remote, wanted.local) && EndOf(local, wanted.remote);
    return wanted;
}

// The first socket of the table `path` that listens on `port`; inode 0 for
// none.
LocalPeerSocket FindListenerIn(const char* path, unsigned port) {
    LocalPeerSocket found;
    std::FILE* table = std::fopen(path, "re");
    if (!table) return found;
    char line[512];
    while (std::fgets(line, sizeof line, table)) {
        char localText[64];
        unsigned state = 0;
        unsigned long long inode = 0;
        unsigned long owner = 0;
        if (std::sscanf(line, " %*u: %63s %*s %X %*X:%*X %*X:%*X %*X %lu %*u %llu", localText,
                        &state, &owner, &inode) != 4 ||
            state != kListening)
            continue;
        const char* colon = std::strrchr(localText, ':');
        unsigned localPort = 0;
        if (!colon || std::sscanf(colon + 1, "%4X", &localPort) != 1 || localPort != port) continue;
        found = {inode, static_cast<uid_t>(owner)};
        break;
    }
    std::fclose(table);
    return found;
}

// How the kernel answered a question about one socket.
enum class Asked { kFound, kNone, kCannotAsk };

// Sends the kernel's socket diagnostics one question about the TCP sockets
// of `family` in `states` (a bit a state) that `id` names: the one socket
// it names, or with NLM_F_DUMP in `flags` every socket that matches its
// fields. False where it could not be sent.
bool Ask(int diag, int family, uint32_t states, uint16_t flags, const inet_diag_sockid& id) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } question{};
    question.header.nlmsg_len = sizeof question;
    question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    question.header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    question.request.sdiag_family = static_cast<uint8_t>(family);
    question.request.sdiag_protocol = IPPROTO_TCP;
    question.request.idiag_states = states;
    question.request.id = id;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return sendto(diag, &question, sizeof question, 0, reinterpret_cast<const sockaddr*>(&kernel),
                  sizeof kernel) == static_cast<ssize_t>(sizeof question);
}

// Asks the kernel's socket diagnostics for the socket at the other end of
// the TCP connection `fd`, by the connection's addresses: one answer for
// that socket, however many others the tables hold or however they change
// meanwhile (a walk of the tables may step past a line while other lines
// come and go). An IPv4 connection finds a peer that talks IPv4 through
// mapped addresses too. kCannotAsk where the kernel has no diagnostics for
// TCP (then the tables are walked).
Asked AskForPeer(int diag, int fd, LocalPeerSocket& found) {
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return Asked::kNone;
    length = sizeof remote;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) != 0) return Asked::kNone;
    if (local.ss_family != remote.ss_family) return Asked::kNone;
    inet_diag_sockid id{};
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // The peer's socket: its own end is this connection's remote one.
    if (local.ss_family == AF_INET) {
        const auto& mine = reinterpret_cast<const sockaddr_in&>(local);
        const auto& theirs = reinterpret_cast<const sockaddr_in&>(remote);
        id.idiag_sport = theirs.sin_port;
        id.idiag_dport = mine.sin_port;
        id.idiag_src[0] = theirs.sin_addr.s_addr;
        id.idiag_dst[0] = mine.sin_addr.s_addr;
    } else if (local.ss_family == AF_INET6) {
        const auto& mine = reinterpret_cast<const sockaddr_in6&>(local);
        const auto& theirs = reinterpret_cast<const sockaddr_in6&>(remote);
        id.idiag_sport = theirs.sin6_port;
        id.idiag_dport = mine.sin6_port;
        std::memcpy(id.idiag_src, &theirs.sin6_addr, sizeof id.idiag_src);
        std::memcpy(id.idiag_dst, &mine.sin6_addr, sizeof id.idiag_dst);
        id.idiag_if = theirs.sin6_scope_id;
    } else {
        return Asked::kNone;
    }
    if (!Ask(diag, local.ss_family, ~0U, 0, id)) return Asked::kCannotAsk;
    // One message: the socket, or an error (ENOENT: there is none).
    alignas(nlmsghdr) char answer[1024];
    const ssize_t n = recv(diag, answer, sizeof answer, 0);
    const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
    if (n < static_cast<ssize_t>(kHead) || reply->nlmsg_len > static_cast<size_t>(n))
        return Asked::kCannotAsk;
    if (reply->nlmsg_type == NLMSG_ERROR && reply->nlmsg_len >= kHead + sizeof(nlmsgerr)) {
        const int err = -reinterpret_cast<const nlmsgerr*>(answer + kHead)->error;
        return err == ENOENT ? Asked::kNone : Asked::kCannotAsk;
    }
    if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        reply->nlmsg_len < kHead + sizeof(inet_diag_msg))
        return Asked::kCannotAsk;
    const auto* socket = reinterpret_cast<const inet_diag_msg*>(answer + kHead);
    found = {socket->idiag_inode, static_cast<uid_t>(socket->idiag_uid), socket->idiag_rqueue};
    return Asked::kFound;
}

// Asks the kernel's socket diagnostics for the sockets of `family` that
// listen on `port` (it looks among listeners alone, and only at that port);
// the first it gives in `found`. kCannotAsk where the kernel has no
// diagnostics for TCP.
Asked AskForListener(int diag, int family, unsigned port, LocalPeerSocket& found) {
    inet_diag_sockid id{};
    id.idiag_sport = htons(static_cast<uint16_t>(port));
    if (!Ask(diag, family, 1U << kListening, NLM_F_DUMP, id)) return Asked::kCannotAsk;
    // The answer comes in parts, read to its end so that the socket can
    // ask again.
    Asked result = Asked::kNone;
    for (;;) {
        alignas(nlmsghdr) char answer[8192];
        const ssize_t n = recv(diag, answer, sizeof answer, 0);
        if (n <= 0) return Asked::kCannotAsk;
        for (size_t at = 0; at + kHead <= static_cast<size_t>(n);) {
            const auto* part = reinterpret_cast<const nlmsghdr*>(answer + at);
            if (part->nlmsg_len < kHead || at + part->nlmsg_len > static_cast<size_t>(n))
                return Asked::kCannotAsk;
            if (part->nlmsg_type == NLMSG_DONE) return result;
            if (part->nlmsg_type == NLMSG_ERROR) return Asked::kCannotAsk;
            if (part->nlmsg_type == SOCK_DIAG_BY_FAMILY && result == Asked::kNone &&
                part->nlmsg_len >= kHead + sizeof(inet_diag_msg)) {
                const auto* socket = reinterpret_cast<const inet_diag_msg*>(answer + at + kHead);
                found = {socket->idiag_inode, static_cast<uid_t>(socket->idiag_uid)};
                result = Asked::kFound;
            }
            at += (part->nlmsg_len + 3) & ~uint32_t{3};
        }
    }
}

}  // namespace

LocalPeerSocket FindListeningSocket(unsigned port) {
    const int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag >= 0) {
        LocalPeerSocket found;
        Asked asked = AskForListener(diag, AF_INET, port, found);
        if (asked == Asked::kNone) asked = AskForListener(diag, AF_INET6, port, found);
        close(diag);
        if (asked != Asked::kCannotAsk) return found;
    }
    LocalPeerSocket found = FindListenerIn("/proc/net/tcp", port);
    return found.inode != 0 ? found : FindListenerIn("/proc/net/tcp6", port);
}

std::vector<LocalPeerSocket> FindLocalPeerSockets(const std::vector<int>& fds) {
    std::vector<LocalPeerSocket> asked(fds.size());
    const int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    bool answered = diag >= 0;
    for (size_t i = 0; i < fds.size() && answered; ++i)
        answered = AskForPeer(diag, fds[i], asked[i]) != Asked::kCannotAsk;
    if (diag >= 0) close(diag);
    if (answered) return asked;
    std::vector<Wanted> wanted;
    for (int fd : fds) wanted.push_back(WantedOf(fd));
    std::vector<LocalPeerSocket> found(fds.size());
    FindLinesIn("/proc/net/tcp", false, wanted, found);
    FindLinesIn("/proc/net/tcp6", true, wanted, found);
    return found;
}

LocalPeerSocket FindLocalPeerSocket(int fd) { return FindLocalPeerSockets({fd}).front(); }

}  // namespace platform
