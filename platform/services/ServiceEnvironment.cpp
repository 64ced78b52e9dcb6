// A service's own environment: the multi-string value `Environment` of its key, which every start
// of the service lays over the starter's environment.
#include "platform/services/ServiceEnvironment.h"

#include <algorithm>

#include "platform/PlatformState.h"
#include "platform/RegKey.h"
#include "platform/services/ServiceRecords.h"

namespace platform::services {
namespace {

// The text before the first '=', or the whole entry when it has none: "A=b=c" gives "A".
std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::string EnvironmentEntryFault(const std::string& entry) {
    const size_t equals = entry.find('=');
    if (equals == std::string::npos) return "\"" + entry + "\" is not NAME=VALUE";
    if (equals == 0) return "\"" + entry + "\" has no name before its '='";
    // A line break anywhere in the entry, in its name or its value, refuses it. The earlier checks
    // make sure the name taken here is not empty.
    if (entry.find_first_of("\n\r") != std::string::npos)
        return "the entry of " + NameOf(entry) + " holds a line break";
    const std::string name = NameOf(entry);
    // Names are compared exactly, so case counts: a lower-case spelling of one of these names
    // passes.
    for (const char* own : {kSessionVar, kStartVar, kReadyFdVar, kArgsVar, kLifeFdVar}) {
        if (name == own) return name + " is set by the service's start itself";
    }
    return {};
}

DWORD ReadServiceEnvironment(const std::string& name, std::vector<std::string>& entries) {
    // Cleared first, so a key that cannot be opened leaves no entries.
    entries.clear();
    RegKey key;
    const LONG rc = key.Open(ServiceKey(name));
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    if (std::optional<std::vector<std::string>> stored = key.GetMulti(kEnvironmentValue)) {
        entries = std::move(*stored);
        const bool sound = std::all_of(entries.begin(), entries.end(), [](const std::string& e) {
            return EnvironmentEntryFault(e).empty();
        });
        // On a refusal the entries still hold the stored list, faulty ones included.
        return sound ? ERROR_SUCCESS : ERROR_BAD_ENVIRONMENT;
    }
    // Not there, or there as another type (which no start may take for none).
    const std::vector<std::string> names = key.ValueNames();
    // Value names are matched without regard to case.
    const bool present = std::any_of(names.begin(), names.end(), [](const std::string& value) {
        return AsciiEqualNoCase(value, kEnvironmentValue);
    });
    return present ? ERROR_BAD_ENVIRONMENT : ERROR_SUCCESS;
}

DWORD WriteServiceEnvironment(const std::string& name, const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
        if (!EnvironmentEntryFault(entry).empty()) return ERROR_BAD_ENVIRONMENT;
    }
    RegKey key;
    LONG rc = key.Open(ServiceKey(name), KEY_ALL_ACCESS);
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    // A non-empty list is stored; an empty list removes the value instead.
    if (!entries.empty()) return static_cast<DWORD>(key.SetMulti(kEnvironmentValue, entries));
    rc = key.DeleteValue(kEnvironmentValue);
    // A value that is already gone counts as removed.
    return static_cast<DWORD>(rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc);
}

std::vector<std::string> LaidOver(const std::vector<std::string>& base,
                                  const std::vector<std::string>& own) {
    std::vector<std::string> merged;
    // Base entries keep their order, and duplicate names in the base both stay unless `own` names
    // them. Example: base {A=1, B=2} with own {B=3, C=4, B=5} keeps A=1 and drops B=2.
    for (const std::string& entry : base) {
        const std::string name = NameOf(entry);
        const bool replaced = std::any_of(
            own.begin(), own.end(), [&](const std::string& mine) { return NameOf(mine) == name; });
        if (!replaced) merged.push_back(entry);
    }
    // Only the last entry of each name in `own` is added, in `own`'s order. In the example B=3 is
    // skipped, so the result is {A=1, C=4, B=5}.
    for (size_t i = 0; i < own.size(); ++i) {
        const std::string name = NameOf(own[i]);
        const bool later =
            std::any_of(own.begin() + static_cast<std::ptrdiff_t>(i) + 1, own.end(),
                        [&](const std::string& mine) { return NameOf(mine) == name; });
        if (!later) merged.push_back(own[i]);
    }
    return merged;
}

}  // namespace platform::services
