// A network of the test's own: loopback addresses of both families, a private hosts file, and a
// name server that answers or one that never does.
#include "testing/support/OwnNetwork.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "testing/support/ChildProcesses.h"
#include "testing/support/Wait.h"

namespace tavro::testing {

namespace {

constexpr const char* kIp = "/usr/sbin/ip";

std::string Errno(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// A socket address of a numeric host of either family and a port.
bool NumericAddress(const std::string& host, int port, sockaddr_storage* out, socklen_t* length) {
    *out = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        *length = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        *length = sizeof *v6;
        return true;
    }
    return false;
}

}  // namespace

OwnNetwork::OwnNetwork(const std::vector<std::string>& addresses, const std::string& hosts,
                       NameServer nameServer) {
    const std::string why = Make(addresses, hosts, nameServer);
    if (!why.empty()) why_ = "no network of the test's own (" + why + ")";
}

std::string OwnNetwork::Make(const std::vector<std::string>& addresses, const std::string& hosts,
                             NameServer nameServer) {
    if (dir_.Path().empty()) return "no private directory";
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return Errno("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Errno("mount private");
    std::vector<std::vector<std::string>> commands = {{kIp, "link", "set", "lo", "up"}};
    for (const std::string& a : addresses) {
        if (a.find(':') != std::string::npos)
            commands.push_back({kIp, "-6", "addr", "add", a + "/128", "dev", "lo", "nodad"});
        else
            commands.push_back({kIp, "addr", "add", a + "/32", "dev", "lo"});
    }
    for (const auto& command : commands) {
        const ChildResult run = RunChild(command);
        if (run.exitStatus != 0) return command[1] + " " + command[2] + ": " + run.output;
    }
    for (const std::string& a : addresses)
        if (a.find(':') != std::string::npos && !WaitForLocalRoute(a))
            return "no local route for " + a;
    if (nameServer == NameServer::kSilent) {
        // Bound, so that a query meets no refusal, and read only by
        // TakeQueries; each query keeps the time it arrived.
        nameServer_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage at{};
        socklen_t length = 0;
        NumericAddress("127.0.0.53", 53, &at, &length);
        const int on = 1;
        if (nameServer_ < 0 ||
            setsockopt(nameServer_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
            bind(nameServer_, reinterpret_cast<sockaddr*>(&at), length) != 0)
            return Errno("name server");
    }
    const struct {
        const char* name;
        std::string text;
    } files[] = {
        {"hosts", hosts},
        {"resolv.conf", "nameserver 127.0.0.53\n"},
        {"nsswitch.conf", "hosts: files dns\n"},
    };
    for (const auto& file : files) {
        const std::string mine = (dir_.Path() / file.name).string();
        WriteFile(mine, file.text);
        const std::string system = std::string("/etc/") + file.name;
        if (mount(mine.c_str(), system.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return Errno(("bind " + system).c_str());
        mounted_.push_back(system);
    }
    return "";
}

OwnNetwork::~OwnNetwork() {
    for (const std::string& path : mounted_) umount2(path.c_str(), MNT_DETACH);
    if (nameServer_ >= 0) close(nameServer_);
}

void OwnNetwork::SetHosts(const std::string& hosts) {
    // Written in place: the bind mount holds the file, not its name.
    WriteFile(dir_.Path() / "hosts", hosts);
}

std::vector<OwnNetwork::Query> OwnNetwork::TakeQueries() {
    std::vector<Query> queries;
    if (nameServer_ < 0) return queries;
    for (;;) {
        unsigned char packet[512];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        iovec piece{packet, sizeof packet};
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(nameServer_, &message, MSG_DONTWAIT);
        if (n < 0) break;
        Query query;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            query.arrived = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
        }
        // The question's name follows the 12 bytes of the header, label by
        // label up to an empty one.
        for (ssize_t at = 12; at < n && packet[at] != 0 && packet[at] < 64;) {
            const ssize_t label = packet[at];
            if (at + 1 + label > n) break;
            if (!query.name.empty()) query.name += '.';
            query.name.append(reinterpret_cast<const char*>(packet) + at + 1,
                              static_cast<size_t>(label));
            at += 1 + label;
        }
        queries.push_back(std::move(query));
    }
    return queries;
}

bool WaitForLocalRoute(const std::string& address, const std::string& device) {
    std::vector<std::string> ask = {kIp, "-6", "route", "get", address};
    if (!device.empty()) ask.insert(ask.end(), {"oif", device});
    return WaitFor([&] { return RunChild(ask).output.rfind("local ", 0) == 0; });
}

SilentListener::SilentListener(const std::string& host, int port) {
    sockaddr_storage at{};
    socklen_t length = 0;
    if (!NumericAddress(host, port, &at, &length)) {
        why_ = "not a numeric address: " + host;
        return;
    }
    listener_ = socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (listener_ < 0 || setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&at), length) != 0 ||
        listen(listener_, 0) != 0) {
        why_ = Errno("silent listener");
        return;
    }
    socklen_t size = sizeof at;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&at)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&at)->sin_port);
    // Connections nobody accepts fill the queue; later ones are dropped.
    for (int i = 0; i < 8; ++i) {
        const int fd = socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        (void)connect(fd, reinterpret_cast<sockaddr*>(&at), size);
        fillers_.push_back(fd);
    }
    // The queue is full only once a filler's connection is made: on a busy
    // machine the kernel may answer the fillers' SYNs after the connect
    // calls returned, and a connection of the test could take the place.
    if (!QueueFilled()) why_ = "silent listener: no connection filled its queue";
}

bool SilentListener::QueueFilled() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    std::vector<pollfd> fds;
    for (const int fd : fillers_) fds.push_back({fd, POLLOUT, 0});
    while (!fds.empty()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const int n = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        for (size_t i = 0; i < fds.size();) {
            if (fds[i].revents == 0) {
                ++i;
                continue;
            }
            int err = 0;
            socklen_t length = sizeof err;
            if (getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &err, &length) == 0 && err == 0)
                return true;
            fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    return false;
}

SilentListener::~SilentListener() {
    for (const int fd : fillers_) close(fd);
    if (listener_ >= 0) close(listener_);
}

}  // namespace tavro::testing
