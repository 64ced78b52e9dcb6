// A registry key that closes itself, for the layer's own records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/winerror.h"
#include "platform/winreg.h"

namespace platform {

// Used by the service database, the event log and the rights store to keep
// their records in the registry under HKEY_LOCAL_MACHINE.
class RegKey {
public:
    RegKey() = default;
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    ~RegKey() { Close(); }

    // Win32 code of the open or create.
    LONG Open(const std::string& path, REGSAM access = KEY_READ);
    LONG Create(const std::string& path);
    void Close();
    bool IsOpen() const { return m_key != nullptr; }

    LONG SetDword(const char* name, DWORD value);
    LONG SetString(const char* name, const std::string& value, DWORD type = REG_SZ);
    // A list of texts as REG_MULTI_SZ.
    LONG SetMulti(const char* name, const std::vector<std::string>& values);
    std::optional<DWORD> GetDword(const char* name);
    std::optional<std::string> GetString(const char* name);
    // The texts of a REG_MULTI_SZ value.
    std::optional<std::vector<std::string>> GetMulti(const char* name);
    LONG DeleteValue(const char* name);
    // Names of the key's values, in the store's order.
    std::vector<std::string> ValueNames();
    std::vector<std::string> SubkeyNames();

private:
    HKEY m_key = nullptr;
};

// The registry as this process reads it at one moment: two equal stamps
// mean that no process committed a change to it between them (the header
// of the database's write-ahead log index, which every commit rewrites)
// and that the process read the same database at both (its connection).
struct RegistryStamp {
    uint64_t connection = 0;
    std::array<unsigned char, 48> header{};
    bool operator==(const RegistryStamp&) const = default;
};

// The stamp now, into *stamp; false when none can be told (no database
// opened yet, another state directory named since, one read without a log
// index, a commit writing the header): a caller then reads again whatever
// it would keep. Taken before a read, an unchanged stamp later means the
// read would give the same.
bool RegistryStampNow(RegistryStamp* stamp);

// Deletes `path` under HKEY_LOCAL_MACHINE with every key below it.
LONG DeleteKeyTree(const std::string& path);

// Reads a value's type and all its bytes, however many, with `query`: a
// registry call that takes the type, a buffer and its size (such as
// RegQueryValueExA or RegGetValueA bound to a key and a name). Most values
// fit a small buffer and take one call; a longer one reports its size.
// Another process may rewrite the value between two calls: it is asked for
// again with the new size until the bytes fit. The call's code.
template <typename Query>
LONG ReadWholeValue(Query query, DWORD& type, std::string& bytes) {
    DWORD size = 256;
    for (int attempt = 0; attempt < 9; ++attempt) {
        bytes.assign(size, '\0');
        DWORD got = size;
        const LONG rc = query(&type, reinterpret_cast<BYTE*>(bytes.data()), &got);
        if (rc == ERROR_SUCCESS) {
            bytes.resize(got);
            return rc;
        }
        if (rc != ERROR_MORE_DATA) return rc;
        size = got;
    }
    return ERROR_MORE_DATA;
}

// ReadWholeValue of the value `name` of the open `key` (RegQueryValueExA).
LONG QueryWholeValue(HKEY key, const char* name, DWORD& type, std::string& bytes);

}  // namespace platform
