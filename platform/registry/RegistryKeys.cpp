// The registry's calls on keys: create, open, delete, describe, flush and close.
#include <sqlite3.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/registry/RegistryCall.h"
#include "platform/registry/RegistryStore.h"
#include "platform/winreg.h"

using platform::CloseKeyHandle;
using platform::CodeForSqlite;
using platform::kRegCurrentConfigHandle;
using platform::kRegFirstRootHandle;
using platform::kRegRootCount;
using platform::NewKeyHandle;
using platform::RegistrySession;
using platform::SplitKeyPath;
using platform::SqliteStatement;
using platform::SqliteTransaction;
using platform::WalkKeyPath;

namespace {

// Whether a key named `parts` may be made: no control byte in a name (it
// would print as another line, or as another key), and not more levels
// than the platform allows.
LONG CheckNewKeyPath(const std::vector<std::string_view>& parts) {
    if (parts.size() > kRegMaxKeyDepth) return ERROR_BADKEY;
    for (std::string_view part : parts) {
        for (unsigned char c : part) {
            if (c < 0x20 || c == 0x7f) return ERROR_BADKEY;
        }
    }
    return ERROR_SUCCESS;
}

// How many levels key `id` lies below its root, counted up to one more than
// the platform allows (beyond that the answer does not matter).
LONG KeyDepth(platform::SqliteDb& db, int64_t id, size_t& depth) {
    SqliteStatement up(db,
                       "WITH RECURSIVE up(id, depth) AS ("
                       "SELECT parent, 1 FROM reg_keys WHERE id = ?1 AND parent <> 0 "
                       "UNION ALL SELECT k.parent, up.depth + 1 FROM reg_keys k "
                       "JOIN up ON k.id = up.id WHERE k.parent <> 0 AND up.depth <= ?2) "
                       "SELECT IFNULL(MAX(depth), 0) FROM up");
    int rc = up.Bind(1, id).Bind(2, static_cast<int64_t>(kRegMaxKeyDepth)).Step();
    if (rc != SQLITE_ROW) return CodeForSqlite(rc);
    depth = static_cast<size_t>(up.Int(0));
    return ERROR_SUCCESS;
}

LONG OpenOrCreate(HKEY key, LPCSTR subKey, bool create, PHKEY result, LPDWORD disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::vector<std::string_view> parts;
    if (LONG rc = SplitKeyPath(subKey, parts)) return rc;
    if (create) {
        if (LONG rc = CheckNewKeyPath(parts)) return rc;
    }
    RegistrySession session(
        key, create ? SqliteTransaction::Kind::Write : SqliteTransaction::Kind::Read);
    if (session.status() != ERROR_SUCCESS) return session.status();
    int64_t id = session.key();
    bool created = false;
    LONG rc = WalkKeyPath(session.db(), id, parts, create, created);
    // A key made below a deep one (through its handle) is counted from the
    // root; what the walk made is undone when it lies too deep.
    size_t depth = 0;
    if (rc == ERROR_SUCCESS && created) rc = KeyDepth(session.db(), id, depth);
    if (rc == ERROR_SUCCESS && depth > kRegMaxKeyDepth) rc = ERROR_BADKEY;
    rc = session.Finish(rc);
    if (rc != ERROR_SUCCESS) return rc;
    *result = NewKeyHandle(id);
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

// The existing key `parts` below `key`, the session's key, in `id`. A
// predefined root key (the current-config handle's own key included) is
// not the caller's to delete or rename: access denied.
LONG FindOwnKey(RegistrySession& session, HKEY key, const std::vector<std::string_view>& parts,
                int64_t& id) {
    id = session.key();
    bool created = false;
    if (LONG rc = WalkKeyPath(session.db(), id, parts, false, created)) return rc;
    if (id <= kRegRootCount) return ERROR_ACCESS_DENIED;
    if (parts.empty() && reinterpret_cast<uintptr_t>(key) == kRegCurrentConfigHandle)
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

}  // namespace

LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD /*reserved*/, LPSTR /*keyClass*/,
                     DWORD /*options*/, REGSAM /*access*/, LPSECURITY_ATTRIBUTES /*attributes*/,
                     PHKEY result, LPDWORD disposition) {
    return OpenOrCreate(key, subKey, true, result, disposition);
}

LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD /*options*/, REGSAM /*access*/, PHKEY result) {
    return OpenOrCreate(key, subKey, false, result, nullptr);
}

// Deletes a key without subkeys, with its values. An empty subkey deletes
// the key of the handle itself; the predefined roots cannot be deleted.
LONG RegDeleteKeyA(HKEY key, LPCSTR subKey) {
    if (!subKey) return ERROR_INVALID_PARAMETER;
    std::vector<std::string_view> parts;
    if (LONG rc = SplitKeyPath(subKey, parts)) return rc;
    RegistrySession session(key, SqliteTransaction::Kind::Write);
    if (session.status() != ERROR_SUCCESS) return session.status();
    int64_t id = 0;
    if (LONG rc = FindOwnKey(session, key, parts, id)) return rc;
    SqliteStatement children(session.db(), "SELECT 1 FROM reg_keys WHERE parent = ?1 LIMIT 1");
    int step = children.Bind(1, id).Step();
    if (step == SQLITE_ROW) return ERROR_ACCESS_DENIED;
    if (step != SQLITE_DONE) return CodeForSqlite(step);
    SqliteStatement values(session.db(), "DELETE FROM reg_values WHERE key = ?1");
    LONG rc = CodeForSqlite(values.Bind(1, id).Step());
    if (rc == ERROR_SUCCESS) {
        SqliteStatement self(session.db(), "DELETE FROM reg_keys WHERE id = ?1");
        rc = CodeForSqlite(self.Bind(1, id).Step());
    }
    return session.Finish(rc);
}

LONG RegRenameKey(HKEY key, LPCSTR subKey, LPCSTR newName) {
    if (!newName) return ERROR_INVALID_PARAMETER;
    const std::string_view name(newName);
    if (name.empty() || name.size() > kRegMaxKeyNameLength ||
        name.find('\\') != std::string_view::npos)
        return ERROR_INVALID_PARAMETER;
    if (LONG rc = CheckNewKeyPath({name})) return rc;
    std::vector<std::string_view> parts;
    if (LONG rc = SplitKeyPath(subKey, parts)) return rc;
    RegistrySession session(key, SqliteTransaction::Kind::Write);
    if (session.status() != ERROR_SUCCESS) return session.status();
    int64_t id = 0;
    if (LONG rc = FindOwnKey(session, key, parts, id)) return rc;
    // Another key of the parent with the name; the key itself may change
    // the letter case of its own.
    SqliteStatement taken(session.db(),
                          "SELECT 1 FROM reg_keys s JOIN reg_keys k ON s.parent = k.parent "
                          "WHERE k.id = ?1 AND s.fold = ?2 AND s.id <> ?1");
    int step = taken.Bind(1, id).Bind(2, platform::FoldName(name)).Step();
    if (step == SQLITE_ROW) return ERROR_ALREADY_EXISTS;
    if (step != SQLITE_DONE) return CodeForSqlite(step);
    SqliteStatement rename(session.db(), "UPDATE reg_keys SET name = ?2, fold = ?3 WHERE id = ?1");
    LONG rc =
        CodeForSqlite(rename.Bind(1, id).Bind(2, name).Bind(3, platform::FoldName(name)).Step());
    if (rc == ERROR_SUCCESS) rc = platform::TouchKey(session.db(), id);
    return session.Finish(rc);
}

LONG RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD classSize, LPDWORD reserved,
                      LPDWORD subKeys, LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values,
                      LPDWORD maxValueNameLen, LPDWORD maxValueLen, LPDWORD securityDescriptor,
                      FILETIME* lastWriteTime) {
    if (reserved || (keyClass && !classSize)) return ERROR_INVALID_PARAMETER;
    RegistrySession session(key, SqliteTransaction::Kind::Read);
    if (session.status() != ERROR_SUCCESS) return session.status();
    SqliteStatement keys(session.db(),
                         "SELECT COUNT(*), IFNULL(MAX(LENGTH(CAST(name AS BLOB))), 0) "
                         "FROM reg_keys WHERE parent = ?1 AND id <> ?1");
    int rc = keys.Bind(1, session.key()).Step();
    if (rc != SQLITE_ROW) return CodeForSqlite(rc);
    SqliteStatement vals(session.db(),
                         "SELECT COUNT(*), IFNULL(MAX(LENGTH(CAST(name AS BLOB))), 0), "
                         "IFNULL(MAX(LENGTH(data)), 0) FROM reg_values WHERE key = ?1");
    rc = vals.Bind(1, session.key()).Step();
    if (rc != SQLITE_ROW) return CodeForSqlite(rc);
    SqliteStatement self(session.db(), "SELECT written FROM reg_keys WHERE id = ?1");
    rc = self.Bind(1, session.key()).Step();
    if (rc != SQLITE_ROW) return CodeForSqlite(rc);

    // Keys carry no class.
    if (keyClass && *classSize) keyClass[0] = '\0';
    if (classSize) *classSize = 0;
    if (maxClassLen) *maxClassLen = 0;
    if (subKeys) *subKeys = static_cast<DWORD>(keys.Int(0));
    if (maxSubKeyLen) *maxSubKeyLen = static_cast<DWORD>(keys.Int(1));
    if (values) *values = static_cast<DWORD>(vals.Int(0));
    if (maxValueNameLen) *maxValueNameLen = static_cast<DWORD>(vals.Int(1));
    if (maxValueLen) *maxValueLen = static_cast<DWORD>(vals.Int(2));
    if (securityDescriptor) *securityDescriptor = 0;
    if (lastWriteTime) {
        auto written = static_cast<uint64_t>(self.Int(0));
        lastWriteTime->dwLowDateTime = static_cast<DWORD>(written);
        lastWriteTime->dwHighDateTime = static_cast<DWORD>(written >> 32);
    }
    return ERROR_SUCCESS;
}

// Every change is committed when its call returns; flushing also moves the
// log into the database file and syncs it.
LONG RegFlushKey(HKEY key) {
    RegistrySession session(key, SqliteTransaction::Kind::Read);
    if (session.status() != ERROR_SUCCESS) return session.status();
    if (LONG rc = session.Finish(ERROR_SUCCESS)) return rc;
    // Busy means another connection is checkpointing at the same moment.
    int rc = session.db().Checkpoint();
    return rc == SQLITE_BUSY ? ERROR_SUCCESS : CodeForSqlite(rc);
}

LONG RegCloseKey(HKEY key) {
    std::lock_guard<std::mutex> lock(platform::g_registryMutex);
    auto value = reinterpret_cast<uintptr_t>(key);
    if (value >= kRegFirstRootHandle && value < kRegFirstRootHandle + kRegRootCount)
        return ERROR_SUCCESS;
    if (value == kRegCurrentConfigHandle) return ERROR_SUCCESS;
    return CloseKeyHandle(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
