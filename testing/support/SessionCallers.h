// Callers that hold a server inside the session handshake: a start message signed with NULL (or a
// broken one, or one whose answer they never read), then silence.
#pragma once

#include <cstring>
#include <string>

#include "jexlink/session/JexSession.h"
#include "jexlink/transport/JexNetIO.h"
#include "jexlink/transport/gateway/JexGateway.h"
#include "testing/support/Sockets.h"

namespace tavro::testing {

// A caller that opens its gateway path to acid/node/application as cli on
// node cnode (through `routeMap`), sends a start message signed with NULL
// (the pair's key file lies in `keyDirectory`) and then says nothing for as
// long as it lives, nor answers the gateway's FINISH: a server that signs
// with NULL for the pair accepts the start message and waits for the rest
// of the handshake. In place of that start message it may send a broken
// one, which the server refuses, or one whose challenge is so large that
// the server's answer, which returns it, cannot all go out while this
// caller reads nothing.
class StartThenSilence {
public:
    enum class Start {
        kSigned,         // the start message signed with NULL
        kUnsigned,       // the start message without its signature item
        kOtherType,      // a session message of another type (DATA) in its place
        kHugeChallenge,  // signed, with a challenge of kHugeChallengeBytes
    };
    // Far more than the socket buffers of both ends hold once this caller's
    // receive buffer is made as small as the system allows.
    static constexpr int kHugeChallengeBytes = 8 << 20;

    StartThenSilence() { s_.SetSuppress(1); }

    // 0 once the start message is sent, else the failing step's code (the
    // gateway's CONNECT waits at most 10 seconds for its answer). A signed
    // start is signed with the authentication method named.
    int Open(const std::string& routeMap, const std::string& keyDirectory, const char* acid,
             const char* node, const char* application, Start kind = Start::kSigned,
             const char* authentication = "NOAUTH") {
        s_.SetAttr(JexSession::SRC_ACID, "cli");
        s_.SetAttr(JexSession::SRC_NODE, "cnode");
        s_.SetAttr(JexSession::AUTHENTICATION, authentication);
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
        challenge.SetLength(kind == Start::kHugeChallenge ? kHugeChallengeBytes : 1);
        std::memset(challenge.Data(), 0, static_cast<size_t>(challenge.Length()));
        if (kind == Start::kHugeChallenge)
            SetSmallestBuffer(g.Transport(1)->Endpoint()->Handle(), SO_RCVBUF);
        s_.BuildCrstart(start, JexString("Thu, 1 Jan 1998 00:00:00 +0000"), challenge);
        start[JexSession::kItemApplication] = JexBuffer(application);
        start[JexSession::kItemDstAcid] = JexBuffer(acid);
        start[JexSession::kItemDstNode] = JexBuffer(node);
        if (kind == Start::kOtherType) {
            start.Clear();
            start.Type(JexSession::kData);
            start[JexSession::kItemData] = JexBuffer("not a start message");
        }
        if (kind == Start::kSigned || kind == Start::kHugeChallenge) s_.sign_msg(start);
        return s_.send_msg(start);
    }
    JexSession& Session() { return s_; }

private:
    JexSession s_;
};

}  // namespace tavro::testing
