// Gateway route learning: back routes to a connection's source and routes that skip a
// redirect; the arguments that report a route taken, and the match of name lists.
#include <cstring>
#include <optional>
#include <string>

#include "jexlink/core/JexFieldedString.h"
#include "jexlink/core/JexWildcardMatch.h"
#include "jexlink/transport/gateway/JexGateway.h"
#include "jexlink/transport/gateway/JexGatewayItems.h"
#include "jexlink/transport/routes/JexRouteMap.h"

namespace {

// The field of a route pattern's text from `at` to the next '/' (or its end).
std::string PatternField(const char*& at) {
    const char* end = std::strchr(at, '/');
    if (!end) end = at + std::strlen(at);
    std::string field(at, end);
    at = *end ? end + 1 : end;
    return field;
}

// True when the entry, read where the map holds it, is the back route to
// the address of type `type` (learned: that address parsed, for types
// that compare more than their type) for the ACID and node: pattern
// "acid/node" or "acid/node/*" (the first two parts matched without
// regard to case), that address.
bool IsKnown(const JexRouteMapEntry& entry, const char* acid, const char* node, int type,
             const JexNetAddr* learned) {
    const char* at = entry.pattern.Text();
    if (!std::strchr(at, '/')) return false;  // fewer than two parts
    if (JexStrCaseCmp(PatternField(at).c_str(), acid) != 0) return false;
    const bool more = std::strchr(at, '/') != nullptr;
    if (JexStrCaseCmp(PatternField(at).c_str(), node) != 0) return false;
    if (more && PatternField(at) != "*") return false;
    // Addresses of the other types are equal when their types are: only
    // an entry with the source's pattern and a five-field type is parsed.
    if (JexNetAddr::TypeOf(entry.address.Text()[0]) != type) return false;
    if (!JexNetAddr::IsFiveField(type)) return true;
    JexNetAddr known('/');
    known.Parse(entry.address);
    return known == *learned;
}

}  // namespace

int JexGateway::learn_back_routes(int side, const JexString& author) {
    JexTransport* t = transports_[side & 1].get();
    if (!routeMap || !t) return 0;
    JexString calling;
    t->GetAttr(JexTransport::kCalling, calling);
    // Parsed only when an entry is learned or compared beyond its type.
    const int type = JexNetAddr::TypeOf(calling.Text()[0]);
    std::optional<JexNetAddr> learned;
    const auto parsed = [&]() -> const JexNetAddr& {
        if (!learned) learned.emplace(calling, '/');
        return *learned;
    };
    if (JexNetAddr::IsFiveField(type)) (void)parsed();
    JexString comment;  // made for the first entry added
    // One key for every source, its parts read from the lists in place.
    JexFieldedString key('/');
    key[2] = application;
    for (int i = 0; i < srcAcids.Count(); ++i) {
        const char* acid = srcAcids.FieldText(i);
        for (int j = 0; j < srcNodes.Count(); ++j) {
            const char* node = srcNodes.FieldText(j);
            key[0] = acid;
            key[1] = node;
            // The entries are looked at where the map holds them: one is
            // copied only for a route to be learned.
            bool known = false;
            const JexRouteMapEntry* held = nullptr;
            routeMap->Rewind();
            while (!known && routeMap->FindEntry(key, held) == 0)
                known = IsKnown(*held, acid, node, type, learned ? &*learned : nullptr);
            if (known) continue;
            JexRouteEntry entry;
            routeMap->Rewind();
            if (routeMap->GetEntry(key, entry) != 0) entry.preference = 255;
            entry.pattern.Clear();
            entry.pattern[0] = acid;
            entry.pattern[1] = node;
            entry.pattern[2] = "*";
            entry.address = parsed();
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

JexExcArgs JexGateway::RouteArgs(const JexNetMsg& request, const JexString& address) {
    // The arguments share one piece of storage, each written where it
    // stays, and the label is lent where it lies. An empty text gives no
    // argument.
    const char* texts[JexExcArgs::kCount] = {};
    texts[1] = address.Text();
    for (int i = 0; i < 3; ++i) texts[2 + i] = jex_gateway::ItemChars(request, "TNA"[i]);
    texts[7] = application.Text();
    int lengths[JexExcArgs::kCount];
    for (int i = 0; i < JexExcArgs::kCount; ++i)
        lengths[i] = texts[i] ? static_cast<int>(std::strlen(texts[i])) : -1;
    lengths[5] = ownAcids.TextLength();
    lengths[6] = ownNodes.TextLength();
    for (int& n : lengths)
        if (n == 0) n = -1;
    JexExcArgs args(JexExcArgs::kStatic, jex_gateway::kHandshakeLabel);
    if (!args.Reserve(lengths)) return args;  // the error goes without its arguments
    for (int i = 1; i < JexExcArgs::kCount; ++i)
        if (texts[i] && lengths[i] > 0)
            std::memcpy(args[i].Data(), texts[i], static_cast<size_t>(lengths[i]));
    if (lengths[5] > 0) ownAcids.CopyText(args[5].Data());
    if (lengths[6] > 0) ownNodes.CopyText(args[6].Data());
    return args;
}

int jex_lists_match(const JexFieldedString& a, const JexFieldedString& b) {
    // The fields are read where the lists hold them, each lowered in a string
    // of its own (a name fits inside the string object).
    for (int i = 0; i < a.Count(); ++i) {
        JexString x(a.FieldText(i));
        x.ToLower();
        for (int j = 0; j < b.Count(); ++j) {
            JexString y(b.FieldText(j));
            y.ToLower();
            if (JexWildcardMatchEither(x, y)) return 1;
        }
    }
    return 0;
}
