// A service's own environment: the multi-string value `Environment` of its key, which every start
// of the service lays over the starter's environment.
#pragma once

#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace platform::services {

// The value of a service's key that holds its environment, NAME=VALUE
// texts, beside ImagePath.
inline constexpr const char* kEnvironmentValue = "Environment";

// Why `entry` cannot be an entry of a service's environment (no '=', an
// empty name, a line break, a variable the start sets itself); empty when
// it can.
std::string EnvironmentEntryFault(const std::string& entry);

// The service's environment entries (none when its key has no such value):
// ERROR_SUCCESS; ERROR_BAD_ENVIRONMENT when the value is not a multi-string
// or holds an entry EnvironmentEntryFault refuses; another code when the key
// cannot be read.
DWORD ReadServiceEnvironment(const std::string& name, std::vector<std::string>& entries);

// Stores `entries` as the service's environment; none removes the value.
// ERROR_BAD_ENVIRONMENT for an entry EnvironmentEntryFault refuses, with
// nothing stored; the registry's code otherwise.
DWORD WriteServiceEnvironment(const std::string& name, const std::vector<std::string>& entries);

// `base` (NAME=VALUE texts) with each of `own` in place of the variable of
// its name, or added after them: the later of two entries of one name holds.
std::vector<std::string> LaidOver(const std::vector<std::string>& base,
                                  const std::vector<std::string>& own);

}  // namespace platform::services
