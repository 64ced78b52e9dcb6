// Callers that hold a server inside the session handshake: a start message signed with NULL (or a
// broken one), then silence.
#pragma once

#include <string>

#include "jexlink/session/JexSession.h"
#include "jexlink/transport/gateway/JexGateway.h"

namespace tavro::testing {

// A caller that opens its gateway path to acid/node/application as cli on
// node cnode (through `routeMap`), sends a start message signed with NULL
// (the pair's key file lies in `keyDirectory`) and then says nothing for as
// long as it lives, nor answers the gateway's FINISH: a server that signs
// with NULL for the pair accepts the start message and waits for the rest
// of the handshake. In place of that start message it may send a broken
// one, which the server refuses.
class StartThenSilence {
public:
    enum class Start {
        kSigned,     // the start message signed with NULL
        kUnsigned,   // the start message without its signature item
        kOtherType,  // a session message of another type (DATA) in its place
    };

    StartThenSilence() { s_.SetSuppress(1); }

    // 0 once the start message is sent, else the failing step's code (the
    // gateway's CONNECT waits at most 10 seconds for its answer).
    int Open(const std::string& routeMap, const std::string& keyDirectory, const char* acid,
             const char* node, const char* application, Start kind = Start::kSigned) {
        s_.SetAttr(JexSession::SRC_ACID, "cli");
        s_.SetAttr(JexSession::SRC_NODE, "cnode");
        s_.SetAttr(JexSession::AUTHENTICATION, "NOAUTH");
        s_.SetAttr(JexSession::CRYPTO_PATH, keyDirectory.c_str());
        JexGateway& g = s_.Gateway();
        g.SetSuppress(1);
        g.SetAttr(JexGateway::ACID, "cli");
        g.SetAttr(JexGateway::NODE, "cnode");
        g.SetAttr(JexGateway::ROUTE_MAP, routeMap.c_str());
        g.SetReadTimeout(10);
        JexFieldedString local("cli", ',');
        JexFieldedString remote(acid, ',');
        int rc = s_.setup_compress(JexSession::NOCOMP);
        if (rc == 0) rc = s_.setup_expand(JexSession::NOCOMP);
        if (rc == 0) rc = s_.setup_auth(local, remote);
        if (rc == 0)
            rc = g.Connect(JexFieldedString(acid, ','), JexFieldedString(node, ','),
                           JexString(application));
        if (rc != 0) return rc;
        JexNetMsg start;
        JexBuffer challenge;
        challenge.SetLength(1);
        challenge[0] = 0;
        s_.BuildCrstart(start, JexString("Thu, 1 Jan 1998 00:00:00 +0000"), challenge);
        start[JexSession::kItemApplication] = JexBuffer(application);
        start[JexSession::kItemDstAcid] = JexBuffer(acid);
        start[JexSession::kItemDstNode] = JexBuffer(node);
        if (kind == Start::kOtherType) {
            start.Clear();
            start.Type(JexSession::kData);
            start[JexSession::kItemData] = JexBuffer("not a start message");
        }
        if (kind == Start::kSigned) s_.sign_msg(start);
        return s_.send_msg(start);
    }
    JexSession& Session() { return s_; }

private:
    JexSession s_;
};

}  // namespace tavro::testing
