// The set-up of the support-network library: fills its seams with the code of its upper layers.
#include "jexlink/JexLinkSetUp.h"

#include <memory>

#include "jexlink/core/JexSeams.h"
#include "jexlink/messages/JexCatalogUserMessages.h"
#include "jexlink/modem/JexModemAPI.h"
#include "jexlink/transport/JexNetIO.h"
#include "jexlink/transport/endpoints/JexLocalIO.h"
#include "jexlink/transport/endpoints/JexModemIO.h"
#include "jexlink/transport/endpoints/JexTcpIO.h"
#include "jexlink/transport/endpoints/JexWirpelIO.h"
#include "jexlink/transport/endpoints/JexX25IO.h"

namespace {

// Each instantiation makes a fresh endpoint of one type for the caller to own; its address serves
// as the seams' endpoint factory for that type.
template <class Endpoint>
std::unique_ptr<JexNetIO> NewEndpoint() {
    return std::make_unique<Endpoint>();
}

struct LetterEndpoint {
    char letter;
    JexSeams::EndpointFactory factory;
};

// One row per endpoint letter; a new transport is added as one more row here, with no change to
// JexLinkSetUp.
constexpr LetterEndpoint kEndpoints[] = {
    {'D', &NewEndpoint<JexWirpelIO>}, {'L', &NewEndpoint<JexLocalIO>},
    {'M', &NewEndpoint<JexModemIO>},  {'T', &NewEndpoint<JexTcpIO>},
    {'X', &NewEndpoint<JexX25IO>},
};

}  // namespace

// SetUpOnce in JEXLinkAPI calls this before the first request, so every seam is filled before any
// connection is made.
void JexLinkSetUp() {
    JexSeams::SetUserMessages(&JexCatalogUserMessages());
    JexSeams::SetModemClient(&JexModemAPI::NewClient);
    for (const LetterEndpoint& e : kEndpoints) JexSeams::SetEndpoint(e.letter, e.factory);
}
