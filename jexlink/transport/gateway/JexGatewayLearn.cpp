// Gateway route learning: back routes to a connection's source and routes that skip a
// redirect; the arguments that report a route taken.
#include <cstring>

#include "jexlink/core/JexFieldedString.h"
#include "jexlink/transport/gateway/JexGateway.h"
#include "jexlink/transport/gateway/JexGatewayItems.h"
#include "jexlink/transport/routes/JexRouteMap.h"

namespace {

bool IsKnown(const JexRouteEntry& entry, const JexString& acid, const JexString& node,
             const JexNetAddr& address) {
    // Read in place: an entry is looked at for every call a relay learns from.
    const JexFieldedString& pattern = entry.pattern;
    if (pattern.Count() < 2) return false;
    if (JexStrCaseCmp(pattern.FieldText(0), acid.Text()) != 0) return false;
    if (JexStrCaseCmp(pattern.FieldText(1), node.Text()) != 0) return false;
    if (pattern.Count() > 2 && std::strcmp(pattern.FieldText(2), "*") != 0) return false;
    return entry.address == address;
}

}  // namespace

int JexGateway::learn_back_routes(int side, const JexString& author) {
    JexTransport* t = transports_[side & 1].get();
    if (!routeMap || !t) return 0;
    JexString calling;
    t->GetAttr(JexTransport::kCalling, calling);
    const JexNetAddr learned(calling, '/');
    JexString comment;  // made for the first entry added
    for (int i = 0; i < srcAcids.Count(); ++i) {
        const JexString acid = srcAcids.Field(i);
        for (int j = 0; j < srcNodes.Count(); ++j) {
            const JexString node = srcNodes.Field(j);
            JexFieldedString key('/');
            key[0] = acid;
            key[1] = node;
            key[2] = application;
            // One entry serves both walks (a look-up clears it first).
            JexRouteEntry entry;
            bool known = false;
            routeMap->Rewind();
            while (!known && routeMap->GetEntry(key, entry) == 0)
                known = IsKnown(entry, acid, node, learned);
            if (known) continue;
            routeMap->Rewind();
            if (routeMap->GetEntry(key, entry) != 0) entry.preference = 255;
            entry.pattern.Clear();
            entry.pattern[0] = acid;
            entry.pattern[1] = node;
            entry.pattern[2] = "*";
            entry.address = learned;
            entry.address.SetService(kLearnedService);
            entry.flags = "";
            if (comment.Length() == 0)
                comment = JexString("B entry author=") + platform + ", message author=" + author;
            routeMap->AddEntry(entry, comment);
        }
    }
    return 0;
}

int JexGateway::learn_redirect_routes(const JexString& author) {
    return redirected ? LearnRedirectRoutes(routeEntry, author) : 0;
}

int JexGateway::LearnRedirectRoutes(const JexRouteEntry& followed, const JexString& author) {
    if (!routeMap) return 0;
    JexRouteEntry entry;
    entry.address = followed.address;
    entry.preference = followed.preference;
    if (entry.preference != 0) entry.preference -= 1;
    const JexString comment =
        JexString("R entry author=") + platform + ", message author=" + author;
    for (int i = 0; i < dstAcids.Count(); ++i) {
        const JexString acid = dstAcids.Field(i);
        if (acid.Find("*") >= 0) continue;
        for (int j = 0; j < dstNodes.Count(); ++j) {
            const JexString node = dstNodes.Field(j);
            if (node.Find("*") >= 0) continue;
            entry.pattern.Clear();
            entry.pattern[0] = acid;
            entry.pattern[1] = node;
            entry.pattern[2] = application;
            routeMap->AddEntry(entry, comment);
        }
    }
    return 0;
}

JexExcArgs JexGateway::RouteArgs(const JexNetMsg& request) {
    // Each argument is made once, where it stays.
    JexString address;
    JexExcArgs args(jex_gateway::kHandshakeLabel, routeEntry.address.Format(address));
    for (int i = 0; i < 3; ++i)
        jex_gateway::SetArgText(args[2 + i], jex_gateway::ItemChars(request, "TNA"[i]));
    jex_gateway::SetItemText(args[5], ownAcids);
    jex_gateway::SetItemText(args[6], ownNodes);
    jex_gateway::SetItemText(args[7], application);
    return args;
}
