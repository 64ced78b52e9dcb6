// Test support: a gateway whose failures are results to look at, never reports that end the test.
#pragma once

#include "jexlink/transport/gateway/JexGateway.h"

namespace tavro::testing {

// A gateway with its reports suppressed: a failure is the code it returns
// and the error it keeps (Describe), as a test looks at them.
struct QuietGateway : JexGateway {
    QuietGateway() { SetSuppress(1); }
};

}  // namespace tavro::testing
