// The system's resolver for the TCP endpoint: IPv4 hosts by name and by address, and the TCP
// entries of the services database.
#include "platform/net/Resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace platform {

bool ResolveIpv4(const char* host, in_addr* address) {
    if (!host || !*host) return false;
    if (inet_aton(host, address) != 0) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) return false;
    bool found = false;
    for (const addrinfo* a = list; a && !found; a = a->ai_next) {
        if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
        sockaddr_in in{};
        std::memcpy(&in, a->ai_addr, sizeof in);
        *address = in.sin_addr;
        found = true;
    }
    freeaddrinfo(list);
    return found;
}

std::string NameOfIpv4(in_addr address) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr = address;
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&in), sizeof in, host, sizeof host, nullptr,
                    0, NI_NAMEREQD) != 0)
        return "";
    return host;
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
