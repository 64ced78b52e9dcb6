// A gateway node as a process of its own: relays or echoes the connections it accepts.
//
// Usage: jexgateway_node ACID NODE ROUTE_MAP [FIRST_RECORD_SECONDS [ONWARD_SECONDS]]
// Prints "port N" once it listens, serves until its standard input ends,
// then waits for every connection thread and prints "results CODE=COUNT...".
// It listens on T/127.0.0.1/0, or on the address GATEWAY_NODE_LISTEN names.
// JEXGATEWAY_NODE_MAX_CONNECTIONS, when set, is its cap on connections (else
// the listener's own, which fits its descriptors).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "jexlink/JexLinkSetUp.h"
#include "testing/support/GatewayNode.h"

int main(int argc, char** argv) {
    JexLinkSetUp();
    if (argc < 4 || argc > 6) {
        std::fprintf(stderr,
                     "usage: %s ACID NODE ROUTE_MAP [FIRST_RECORD_SECONDS [ONWARD_SECONDS]]\n",
                     argv[0]);
        return 2;
    }
    tavro::testing::GatewayNode node(argv[1], argv[2], argv[3]);
    // The bound on a caller's first record, and on a relayed handshake's
    // onward step (0 or absent: the gateway's own).
    if (argc >= 5 && std::atoi(argv[4]) > 0) node.SetFirstRecordTimeout(std::atoi(argv[4]));
    if (argc == 6 && std::atoi(argv[5]) > 0) node.SetOnwardTimeout(std::atoi(argv[5]));
    if (const char* cap = std::getenv("JEXGATEWAY_NODE_MAX_CONNECTIONS"); cap && std::atoi(cap) > 0)
        node.SetMaxConnections(std::atoi(cap));
    const char* listen = std::getenv("GATEWAY_NODE_LISTEN");
    if (!listen) listen = "T/127.0.0.1/0";
    if (!node.Start(listen)) {
        std::fprintf(stderr, "%s: cannot listen on %s\n", argv[0], listen);
        return 1;
    }
    std::printf("port %d\n", node.Port());
    std::fflush(stdout);
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, stdin)) {
    }
    node.Stop();
    std::string results = "results";
    for (const auto& [code, count] : node.Results())
        results += " " + std::to_string(code) + "=" + std::to_string(count);
    std::printf("%s\n", results.c_str());
    return 0;
}
