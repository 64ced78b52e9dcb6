// Gives every fuzz process a platform state directory of its own.
//
// A target whose code reads a setting or a route opens the registry; with
// no state directory named, that would be the machine's own.
#include <cstdlib>

#include "fuzz/ScratchDir.h"
#include "platform/PlatformState.h"

namespace {

[[maybe_unused]] const bool kPrivateState =
    setenv(platform::kStateDirVar, fuzz_support::MakeScratchDir("tavro-fuzz-state").c_str(), 1) ==
    0;

}  // namespace
