// DSRegistry: the service's registry values.
#include "WindowsService/DSRegistry.h"

#include <cstdio>
#include <cstring>
#include <iostream>

#include "Hostsys/DSEnv.h"
#include "Hostsys/NTSystemError.h"
#include "Hostsys/Revision.h"

const char* const DSRegistry::s_pRevisionCpp =
    TAVRO_REVISION("/usr/local/cvsroot/tavro/WindowsService/DSRegistry.cpp", "1.10");
const char* const DSRegistry::s_pRevisionH =
    TAVRO_REVISION("/usr/local/cvsroot/tavro/WindowsService/DSRegistry.h", "1.5");

// DefNTRegKeyValues creates this key under HKEY_LOCAL_MACHINE, and ServiceUninstall removes only
// its "-RunPriority" value, keeping the rest.
const char* const DSRegistry::kSuiteKey = "SOFTWARE\\ZM\\vantrix\\norba";

namespace {

constexpr const char* kControlKey = "SYSTEM\\CurrentControlSet\\Control";
constexpr const char* kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Turns a registry call's LONG result into the system's message text; CNTSystemError takes the
// code as a DWORD.
std::string ErrorText(LONG rc) { return CNTSystemError(static_cast<DWORD>(rc)).GetMsgString(); }

// Creates the key under HKEY_LOCAL_MACHINE or opens it when it exists, as non-volatile with
// `access` (write by default); the disposition is not asked for, so callers cannot tell which
// happened.
LONG CreateKey(const char* path, HKEY* key, REGSAM access = KEY_WRITE) {
    // A writable empty array, since the API's class parameter is a non-const char pointer.
    char emptyClass[] = "";
    return RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, emptyClass, REG_OPTION_NON_VOLATILE, access,
                           nullptr, key, nullptr);
}

}  // namespace

// A null name is kept as an empty string, so ParametersKey always has a string to join.
DSRegistry::DSRegistry(const char* name) : m_name(name ? name : "") {}

DSRegistry::~DSRegistry() = default;

std::string DSRegistry::ParametersKey() const {
    return "SYSTEM\\CurrentControlSet\\Services\\" + m_name + "\\Parameters";
}

// With `create` the key is made or opened through CreateKey with KEY_WRITE and `access` is not
// used; without it the key is only opened with `access` and a missing key fails. The API's result
// goes to *rc either way, so callers can log it or make it the last error.
bool DSRegistry::OpenParameters(REGSAM access, bool create, HKEY* key, LONG* rc) const {
    std::string path = ParametersKey();
    *rc = create ? CreateKey(path.c_str(), key)
                 : RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, key);
    return *rc == ERROR_SUCCESS;
}

// The suite key is only made sure to exist and is closed at once; no value is written. A failed
// create returns before the home lookup, and an empty answer from GetVantrixHome for `path` is
// failure.
bool DSRegistry::DefNTRegKeyValues(DSEnv& env, const char* path) {
    HKEY key = nullptr;
    if (CreateKey(kSuiteKey, &key) != ERROR_SUCCESS) {
        std::clog << "DSRegistry.DefNTRegKeyValues failed to create/open" << kSuiteKey << std::endl;
        return false;
    }
    RegCloseKey(key);
    if (env.GetVantrixHome(path).empty()) {
        std::clog << "DSRegistry.DefNTRegKeyValues no VANTRIX_HOME directory" << std::endl;
        return false;
    }
    return true;
}

// Writes the four bytes of `value` as REG_DWORD. On failure it closes the caller's key, so callers
// must not close it again; the log line prints the value before the name.
bool DSRegistry::CreateDWKeyValue(HKEY key, const char* name, DWORD value) {
    const LONG rc = RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                   sizeof value);
    if (rc == ERROR_SUCCESS) return true;
    std::clog << "DSRegistry.CreateDWKeyValue: Failed to set value" << value << " on key " << name
              << std::endl;
    RegCloseKey(key);
    // The failed write's code, whatever the close set.
    SetLastError(static_cast<DWORD>(rc));
    return false;
}

// Writes CtrlAccepted, Inc and Status as 0 in that order; the first failed write ends the call,
// leaving the values before it written.
bool DSRegistry::ServiceInit() {
    HKEY key = nullptr;
    LONG rc;
    if (!OpenParameters(KEY_WRITE, true, &key, &rc)) {
        std::clog << "DSRegistry.ServiceInit failed to create/open" << ParametersKey() << std::endl;
        SetLastError(static_cast<DWORD>(rc));
        return false;
    }
    // A failed write has closed the key already, and set the last error.
    if (!CreateDWKeyValue(key, "CtrlAccepted", 0) || !CreateDWKeyValue(key, "Inc", 0) ||
        !CreateDWKeyValue(key, "Status", 0))
        return false;
    RegCloseKey(key);
    return true;
}

// Opens without creating, so a missing parameter key is the only false. A value is copied to its
// output only when the output is non-null, the query succeeds and exactly four bytes came back;
// otherwise the output keeps what it held.
bool DSRegistry::ServiceInstall(DWORD* status, DWORD* inc, DWORD* controls) {
    HKEY key = nullptr;
    LONG rc;
    if (!OpenParameters(KEY_QUERY_VALUE, false, &key, &rc)) {
        std::clog << "DSRegistry.ServiceInstall failed to Register as a service: " << ErrorText(rc)
                  << std::endl;
        return false;
    }
    const std::pair<const char*, DWORD*> values[] = {
        {"CtrlAccepted", controls}, {"Inc", inc}, {"Status", status}};
    for (const auto& [name, out] : values) {
        DWORD value = 0;
        DWORD type = 0;
        DWORD size = sizeof value;
        if (out &&
            RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
                ERROR_SUCCESS &&
            size == sizeof value)
            *out = value;
    }
    RegCloseKey(key);
    return true;
}

// Creates the parameter key when missing, then writes CtrlAccepted, Inc and Status in that order.
bool DSRegistry::SaveStatus(DWORD status, DWORD inc, DWORD controls) {
    HKEY key = nullptr;
    LONG rc;
    if (!OpenParameters(KEY_WRITE, true, &key, &rc)) {
        std::clog << "DSRegistry.SaveStatus error: " << ErrorText(rc) << std::endl;
        return false;
    }
    // A failed write has closed the key already.
    if (!CreateDWKeyValue(key, "CtrlAccepted", controls) || !CreateDWKeyValue(key, "Inc", inc))
        return true;
    // Of the three writes, only a failed Status write makes the result false; a failed earlier
    // write ends the call with true.
    if (!CreateDWKeyValue(key, "Status", status)) return false;
    RegCloseKey(key);
    return true;
}

// A suite key that will not open is passed over without a log line, and an absent "-RunPriority"
// is not logged either. The shutdown wait is reset to "20000" in every case, and that call's
// result is this one's.
bool DSRegistry::ServiceUninstall() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSuiteKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        LONG rc = RegDeleteValueA(key, "-RunPriority");
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
            std::clog << "DSRegistry.ServiceUninstall failed to delete key "
                      << "-RunPriority" << std::endl;
        rc = RegCloseKey(key);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
            std::clog << "DSRegistry.ServiceUninstall failed to close key " << std::endl;
    }
    return SetServiceShutdownTimeout("20000");
}

bool DSRegistry::SetServiceShutdownTimeout(const char* text) {
    // The platform's registry has the control key, and the value in it,
    // only once something made them: the key is made when missing, and a
    // missing old value is no failure (the old value is not used).
    HKEY key = nullptr;
    LONG rc = CreateKey(kControlKey, &key, KEY_ALL_ACCESS);
    if (rc != ERROR_SUCCESS) {
        std::clog << "DSRegistry.SetServiceShutdownTimeout failed: " << ErrorText(rc) << std::endl;
        return false;
    }
    // A stored value longer than the buffer makes the query fail with a code other than not-found;
    // that is logged, and the new value is still written.
    char old[19];
    DWORD size = sizeof old;
    DWORD type = 0;
    rc = RegQueryValueExA(key, "WaitToKillServiceTimeout", nullptr, &type,
                          reinterpret_cast<BYTE*>(old), &size);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
        std::clog << "DSRegistry.SetServiceShutdownTimeout failed: " << ErrorText(rc) << std::endl;
    // The length is strlen without the terminating null, so "20000" is stored as 5 bytes.
    rc = RegSetValueExA(key, "WaitToKillServiceTimeout", 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(text), static_cast<DWORD>(std::strlen(text)));
    if (rc != ERROR_SUCCESS)
        std::clog << "DSRegistry.SetServiceShutdownTimeout failed: " << ErrorText(rc) << std::endl;
    RegCloseKey(key);
    // Only failure to create or open the key gives false; a failed write is logged and the call
    // still returns true.
    return true;
}

// Answers false only when CurrentVersion parses as a number below 5, e.g. "4.0" or "3.51"; "5.0",
// "5.1", an unparsable or missing value, and a key that will not open (which is logged) all give
// true.
bool DSRegistry::W2kp() {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kVersionKey, 0, KEY_QUERY_VALUE, &key);
    if (rc != ERROR_SUCCESS) {
        std::clog << "DSRegistry.W2kp" << ErrorText(rc) << std::endl;
        return true;
    }
    char version[21] = {};
    // One byte short of the buffer, so a value that fills it still ends at the zeroed last byte
    // that sscanf needs.
    DWORD size = sizeof version - 1;
    DWORD type = 0;
    bool later = true;
    if (RegQueryValueExA(key, "CurrentVersion", nullptr, &type, reinterpret_cast<BYTE*>(version),
                         &size) == ERROR_SUCCESS) {
        float number = 0;
        if (std::sscanf(version, "%f", &number) == 1 && number < 5.0f) later = false;
    }
    RegCloseKey(key);
    return later;
}
