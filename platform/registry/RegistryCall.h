// One registry call: the process's lock, connection and handles, the call's transaction, and
// what the calls share in reading their arguments and filling their callers' buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/EnumPlaces.h"
#include "platform/registry/RegistryReadCache.h"
#include "platform/registry/SqliteDb.h"
#include "platform/winreg.h"

namespace platform {

// The handle values of the predefined keys: HKEY_CLASSES_ROOT and the
// three after it are roots of their own; HKEY_CURRENT_CONFIG has no row of
// its own, and each call finds its key below HKEY_LOCAL_MACHINE
// (CurrentConfigKey).
constexpr uintptr_t kRegFirstRootHandle = 0x80000000;
constexpr uintptr_t kRegCurrentConfigHandle = 0x80000005;
constexpr int64_t kRegCurrentConfigId = -1;

// Guards what every registry call of the process shares: the connection
// (one per process, opened on first use), the set of live handles, the
// read cache and the walks' places. A fork() while another thread is inside
// a registry call does not leave the child with it locked.
extern std::mutex g_registryMutex;

// The process's connection, opened on first use; a child after fork() and a
// process that names another state directory open their own. Under
// g_registryMutex.
LONG RegistryDatabase(SqliteDb*& db);
// The process's kept answers and walks' places, under g_registryMutex.
RegistryReadCache& ProcessReadCache();
EnumPlaces& ProcessEnumPlaces();

// The key id of a handle, or nullopt for a closed or unknown one; a new
// handle to key `id`; whether a handle of an open key was closed. Under
// g_registryMutex.
std::optional<int64_t> KeyIdOf(HKEY key);
HKEY NewKeyHandle(int64_t id);
bool CloseKeyHandle(HKEY key);

// One registry call: holds the process's lock, checks the handle, and runs
// a transaction in which the key is known to exist.
class RegistrySession {
public:
    RegistrySession(HKEY key, SqliteTransaction::Kind kind);
    RegistrySession(const RegistrySession&) = delete;
    RegistrySession& operator=(const RegistrySession&) = delete;

    LONG status() const { return status_; }
    int64_t key() const { return key_; }
    SqliteDb& db() const { return *db_; }

    // Commits the work when `rc` is success; otherwise it is rolled back.
    LONG Finish(LONG rc);

private:
    std::unique_lock<std::mutex> lock_;
    LONG status_ = ERROR_SUCCESS;
    int64_t key_ = 0;
    SqliteDb* db_ = nullptr;
    std::optional<SqliteTransaction> transaction_;
};

// Splits a subkey path at its backslashes. Null or empty names the key
// itself; one trailing backslash is allowed; a leading backslash or an empty
// component is a bad path.
LONG SplitKeyPath(LPCSTR subKey, std::vector<std::string_view>& parts);

// Copies a name with its NUL into a caller's buffer of *size characters;
// on success *size is the length without the NUL.
LONG CopyName(const std::string& name, LPSTR buffer, LPDWORD size);

// Copies value data into a caller's buffer following the query rules: no
// buffer asks for the size, a short buffer gets ERROR_MORE_DATA and the size.
LONG CopyData(DWORD type, const void* bytes, size_t size, LPBYTE data, LPDWORD dataSize);

}  // namespace platform
