// A service's recovery actions in its registry key, and the configuration calls' failure-actions
// levels.
#include <cstring>
#include <string>
#include <vector>

#include "platform/RegKey.h"
#include "platform/base/Posix.h"
#include "platform/services/ServiceRecords.h"

namespace platform::services {
namespace {

// The values of the service's key: the reset period and the actions as one
// binary value (the reset period in seconds, the number of actions, then a
// type and a delay in milliseconds each, 32-bit words in the host's
// order), and the flag as a number.
constexpr const char* kActionsValue = "FailureActions";
constexpr const char* kFlagValue = "FailureActionsOnNonCrashFailures";

// An action this platform carries out.
bool Supported(SC_ACTION_TYPE type) { return type == SC_ACTION_NONE || type == SC_ACTION_RESTART; }

// The actions as stored; nullopt when the bytes are no such record.
std::optional<FailureActions> DecodeActions(const std::string& bytes) {
    auto word = [&](size_t index) {
        uint32_t value = 0;
        std::memcpy(&value, bytes.data() + index * 4, 4);
        return value;
    };
    if (bytes.size() < 8 || bytes.size() % 4 != 0) return std::nullopt;
    FailureActions actions;
    actions.resetSeconds = word(0);
    const uint32_t count = word(1);
    if (count > kMaxFailureActions || bytes.size() != 8 + size_t{count} * 8) return std::nullopt;
    for (uint32_t i = 0; i < count; ++i) {
        const auto type = static_cast<SC_ACTION_TYPE>(word(2 + 2 * i));
        if (!Supported(type)) return std::nullopt;
        actions.actions.push_back({type, word(3 + 2 * i)});
    }
    return actions;
}

std::string EncodeActions(const FailureActions& actions) {
    std::vector<uint32_t> words = {actions.resetSeconds,
                                   static_cast<uint32_t>(actions.actions.size())};
    for (const SC_ACTION& action : actions.actions) {
        words.push_back(static_cast<uint32_t>(action.Type));
        words.push_back(action.Delay);
    }
    return std::string(reinterpret_cast<const char*>(words.data()), words.size() * 4);
}

// The service's key, open for `access`; the call's code.
LONG OpenServiceKey(const std::string& name, REGSAM access, HKEY& key) {
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, ServiceKey(name).c_str(), 0, access, &key);
}

}  // namespace

FailureActions ReadFailureActions(const std::string& name) {
    FailureActions none;
    HKEY key = nullptr;
    if (OpenServiceKey(name, KEY_READ, key) != ERROR_SUCCESS) return none;
    DWORD type = 0;
    std::string bytes;
    std::optional<FailureActions> actions;
    const bool stored = QueryWholeValue(key, kActionsValue, type, bytes) == ERROR_SUCCESS;
    if (stored && type == REG_BINARY) actions = DecodeActions(bytes);
    DWORD flag = 0;
    DWORD size = sizeof flag;
    const bool flagRead =
        RegQueryValueExA(key, kFlagValue, nullptr, &type, reinterpret_cast<BYTE*>(&flag), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD;
    RegCloseKey(key);
    FailureActions result = actions.value_or(none);
    result.onNonCrashFailures = flagRead && flag != 0;
    result.unreadable = stored && !actions;
    return result;
}

DWORD WriteFailureActions(const std::string& name, const FailureActions& actions) {
    if (actions.actions.size() > kMaxFailureActions) return ERROR_INVALID_PARAMETER;
    for (const SC_ACTION& action : actions.actions) {
        if (!Supported(action.Type)) return ERROR_NOT_SUPPORTED;
    }
    HKEY key = nullptr;
    LONG rc = OpenServiceKey(name, KEY_ALL_ACCESS, key);
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    if (actions.actions.empty()) {
        rc = RegDeleteValueA(key, kActionsValue);
        if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
    } else {
        const std::string bytes = EncodeActions(actions);
        rc = RegSetValueExA(key, kActionsValue, 0, REG_BINARY,
                            reinterpret_cast<const BYTE*>(bytes.data()),
                            static_cast<DWORD>(bytes.size()));
    }
    if (rc == ERROR_SUCCESS) {
        const DWORD flag = actions.onNonCrashFailures ? 1 : 0;
        rc = RegSetValueExA(key, kFlagValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flag),
                            sizeof flag);
    }
    RegCloseKey(key);
    return static_cast<DWORD>(rc);
}

}  // namespace platform::services

using platform::FailWith;
using namespace platform::services;

namespace {

// Sets the failure-actions level of `name`: what `info` gives, the rest as
// it is.
BOOL ChangeFailureActions(const std::string& name, const SERVICE_FAILURE_ACTIONSA* info) {
    if (!info) return TRUE;
    if ((info->lpRebootMsg && *info->lpRebootMsg) || (info->lpCommand && *info->lpCommand))
        return FailWith(ERROR_NOT_SUPPORTED);
    if (!info->lpsaActions) return TRUE;
    if (info->cActions > kMaxFailureActions) return FailWith(ERROR_INVALID_PARAMETER);
    FailureActions actions = ReadFailureActions(name);
    actions.resetSeconds = info->dwResetPeriod;
    actions.actions.assign(info->lpsaActions, info->lpsaActions + info->cActions);
    const DWORD rc = WriteFailureActions(name, actions);
    return rc == ERROR_SUCCESS ? TRUE : FailWith(rc);
}

// Sets the flag alone: the actions value stays as it is, also one that
// cannot be read.
BOOL ChangeFailureFlag(const std::string& name, const SERVICE_FAILURE_ACTIONS_FLAG* info) {
    if (!info) return FailWith(ERROR_INVALID_PARAMETER);
    platform::RegKey key;
    LONG rc = key.Open(ServiceKey(name), KEY_ALL_ACCESS);
    if (rc == ERROR_SUCCESS)
        rc = key.SetDword(kFlagValue, info->fFailureActionsOnNonCrashFailures != FALSE ? 1 : 0);
    return rc == ERROR_SUCCESS ? TRUE : FailWith(static_cast<DWORD>(rc));
}

BOOL ChangeDescription(const std::string& name, const SERVICE_DESCRIPTIONA* description) {
    if (!description || !description->lpDescription) return TRUE;  // left as it is
    platform::RegKey key;
    LONG rc = key.Open(ServiceKey(name), KEY_ALL_ACCESS);
    if (rc == ERROR_SUCCESS) {
        rc = *description->lpDescription ? key.SetString("Description", description->lpDescription)
                                         : key.DeleteValue("Description");
        if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
    }
    return rc == ERROR_SUCCESS ? TRUE : FailWith(static_cast<DWORD>(rc));
}

// Copies `bytes` (the structure first) into the caller's buffer, pointers
// fixed up by `fix` once the bytes sit where they stay.
template <class Fix>
BOOL Answer(std::string bytes, LPBYTE buffer, DWORD bufferSize, LPDWORD bytesNeeded, Fix fix) {
    if (!bytesNeeded) return FailWith(ERROR_INVALID_PARAMETER);
    *bytesNeeded = static_cast<DWORD>(bytes.size());
    if (!buffer || bufferSize < bytes.size()) return FailWith(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, bytes.data(), bytes.size());
    fix(buffer);
    return TRUE;
}

// The name of the service a configuration call of `infoLevel` is for;
// none, with the last error set, for a level not kept or a service not
// installed.
std::optional<std::string> ConfiguredService(SC_HANDLE service, DWORD infoLevel) {
    std::optional<std::string> name = ServiceName(service);
    if (!name) return std::nullopt;
    if (infoLevel != SERVICE_CONFIG_DESCRIPTION && infoLevel != SERVICE_CONFIG_FAILURE_ACTIONS &&
        infoLevel != SERVICE_CONFIG_FAILURE_ACTIONS_FLAG) {
        ::SetLastError(ERROR_INVALID_LEVEL);
        return std::nullopt;
    }
    if (FindRecord(*name) == Record::kMissing) {
        ::SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return std::nullopt;
    }
    return name;
}

}  // namespace

extern "C" BOOL ChangeServiceConfig2A(SC_HANDLE service, DWORD infoLevel, LPVOID info) {
    const std::optional<std::string> name = ConfiguredService(service, infoLevel);
    if (!name) return FALSE;
    switch (infoLevel) {
        case SERVICE_CONFIG_FAILURE_ACTIONS:
            return ChangeFailureActions(*name, static_cast<SERVICE_FAILURE_ACTIONSA*>(info));
        case SERVICE_CONFIG_FAILURE_ACTIONS_FLAG:
            return ChangeFailureFlag(*name, static_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(info));
        default: return ChangeDescription(*name, static_cast<SERVICE_DESCRIPTIONA*>(info));
    }
}

BOOL QueryServiceConfig2A(SC_HANDLE service, DWORD infoLevel, LPBYTE buffer, DWORD bufferSize,
                          LPDWORD bytesNeeded) {
    const std::optional<std::string> name = ConfiguredService(service, infoLevel);
    if (!name) return FALSE;
    if (infoLevel == SERVICE_CONFIG_DESCRIPTION) {
        platform::RegKey key;
        std::string text;
        if (key.Open(ServiceKey(*name)) == ERROR_SUCCESS)
            text = key.GetString("Description").value_or("");
        SERVICE_DESCRIPTIONA head{nullptr};
        std::string bytes(reinterpret_cast<const char*>(&head), sizeof head);
        bytes.append(text.c_str(), text.size() + 1);
        return Answer(std::move(bytes), buffer, bufferSize, bytesNeeded, [](LPBYTE at) {
            reinterpret_cast<SERVICE_DESCRIPTIONA*>(at)->lpDescription =
                reinterpret_cast<LPSTR>(at + sizeof(SERVICE_DESCRIPTIONA));
        });
    }
    const FailureActions actions = ReadFailureActions(*name);
    // Actions that cannot be read are not reported as none.
    if (infoLevel == SERVICE_CONFIG_FAILURE_ACTIONS && actions.unreadable)
        return FailWith(ERROR_INVALID_DATA);
    if (infoLevel == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG) {
        const SERVICE_FAILURE_ACTIONS_FLAG flag{actions.onNonCrashFailures ? TRUE : FALSE};
        return Answer(std::string(reinterpret_cast<const char*>(&flag), sizeof flag), buffer,
                      bufferSize, bytesNeeded, [](LPBYTE) {});
    }
    SERVICE_FAILURE_ACTIONSA head{actions.resetSeconds, nullptr, nullptr,
                                  static_cast<DWORD>(actions.actions.size()), nullptr};
    std::string bytes(reinterpret_cast<const char*>(&head), sizeof head);
    bytes.append(reinterpret_cast<const char*>(actions.actions.data()),
                 actions.actions.size() * sizeof(SC_ACTION));
    const bool any = !actions.actions.empty();
    return Answer(std::move(bytes), buffer, bufferSize, bytesNeeded, [any](LPBYTE at) {
        if (any)
            reinterpret_cast<SERVICE_FAILURE_ACTIONSA*>(at)->lpsaActions =
                reinterpret_cast<SC_ACTION*>(at + sizeof(SERVICE_FAILURE_ACTIONSA));
    });
}
