// The registry's calls on values: query, get, set and delete.
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/RegistryCall.h"
#include "platform/registry/RegistryReadCache.h"
#include "platform/registry/RegistryStore.h"
#include "platform/winreg.h"

using platform::CodeForSqlite;
using platform::CopyData;
using platform::FoldName;
using platform::KeyIdOf;
using platform::RegistryDatabase;
using platform::RegistryReadCache;
using platform::RegistrySession;
using platform::SplitKeyPath;
using platform::SqliteStatement;
using platform::SqliteTransaction;
using platform::TouchKey;
using platform::WalkKeyPath;

namespace {

// A null name stands for the default value and passes; only a name longer than
// kRegMaxValueNameLength is refused, as a name of 16384 bytes is.
LONG CheckValueName(LPCSTR name) {
    if (name && std::strlen(name) > kRegMaxValueNameLength) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

// Reads value `valueName` of key `id` inside the session's transaction.
LONG QueryValue(const RegistrySession& session, int64_t id, LPCSTR valueName, LPDWORD type,
                LPBYTE data, LPDWORD dataSize) {
    // Names are matched by their folded (upper-case) form, so "Path" and "PATH" find the same row;
    // ON CONFLICT(key, fold) in RegSetValueExA relies on there being at most one such row per key.
    SqliteStatement query(session.db(),
                          "SELECT type, data FROM reg_values WHERE key = ?1 AND fold = ?2");
    // A null name folds to "", which is the row the default value is stored under.
    int rc = query.Bind(1, id).Bind(2, FoldName(valueName ? valueName : "")).Step();
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return CodeForSqlite(rc);
    // The type is written out even when CopyData then reports that the caller's buffer is too
    // small.
    auto stored = static_cast<DWORD>(query.Int(0));
    if (type) *type = stored;
    const void* bytes = query.BlobData(1);
    return CopyData(stored, bytes, query.BlobSize(1), data, dataSize);
}

// Reads the value at `parts` below the session's key: its type and bytes, or
// ERROR_FILE_NOT_FOUND, or another failure.
LONG ReadValueAt(const RegistrySession& session, const std::vector<std::string_view>& parts,
                 LPCSTR valueName, RegistryReadCache::Answer& value) {
    // id starts at the session's key and is moved down by the walk. With create false, a missing
    // subkey ends the read with the walk's code instead of making the key.
    int64_t id = session.key();
    bool created = false;
    if (LONG rc = WalkKeyPath(session.db(), id, parts, false, created)) return rc;
    SqliteStatement query(session.db(),
                          "SELECT type, data, name FROM reg_values WHERE key = ?1 AND fold = ?2");
    int rc = query.Bind(1, id).Bind(2, FoldName(valueName ? valueName : "")).Step();
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return CodeForSqlite(rc);
    value.type = static_cast<DWORD>(query.Int(0));
    const auto* bytes = static_cast<const char*>(query.BlobData(1));
    // An empty blob may come back as a null pointer; it is kept as zero bytes instead of building
    // a string from null.
    value.bytes.assign(bytes ? bytes : "", bytes ? query.BlobSize(1) : 0);
    value.name = query.Text(2);
    return ERROR_SUCCESS;
}

}  // namespace

LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD dataSize) {
    // reserved must be null, and a buffer is refused without a size that says how long it is.
    if (reserved || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
    if (LONG rc = CheckValueName(valueName)) return rc;
    RegistrySession session(key, SqliteTransaction::Kind::Read);
    if (session.status() != ERROR_SUCCESS) return session.status();
    return QueryValue(session, session.key(), valueName, type, data, dataSize);
}

// The key's walk and the value's read share one read transaction.
LONG RegGetValueA(HKEY key, LPCSTR subKey, LPCSTR valueName, DWORD flags, LPDWORD type, LPVOID data,
                  LPDWORD dataSize) {
    // RRF_RT_ANY and RRF_NOEXPAND must both be set, and kRrfExactName is the only extra flag
    // taken. RRF_RT_ANY alone gives ERROR_INVALID_PARAMETER.
    const bool exactName = (flags & kRrfExactName) != 0;
    if ((flags & ~kRrfExactName) != (RRF_RT_ANY | RRF_NOEXPAND) || (data && !dataSize))
        return ERROR_INVALID_PARAMETER;
    if (LONG rc = CheckValueName(valueName)) return rc;
    std::vector<std::string_view> parts;
    if (LONG rc = SplitKeyPath(subKey, parts)) return rc;
    // The same check and copy serve an answer kept from before and one just read. value.rc is part
    // of the answer, so a kept ERROR_FILE_NOT_FOUND is replayed as it is.
    auto answer = [&](const RegistryReadCache::Answer& value) -> LONG {
        if (value.rc != ERROR_SUCCESS) return value.rc;
        // No name is the default value's, stored as "".
        if (exactName && value.name != (valueName ? valueName : "")) return ERROR_FILE_NOT_FOUND;
        if (type) *type = value.type;
        return CopyData(value.type, value.bytes.data(), value.bytes.size(),
                        static_cast<LPBYTE>(data), dataSize);
    };
    std::optional<platform::WalHeader> header;
    std::string place;
    {
        // Without a transaction while no process has committed since the
        // answers were read.
        std::lock_guard<std::mutex> hold(platform::g_registryMutex);
        // The handle is resolved first, so a closed handle gives ERROR_INVALID_HANDLE before the
        // database is touched.
        std::optional<int64_t> keyId = KeyIdOf(key);
        if (!keyId) return ERROR_INVALID_HANDLE;
        // The cache key is the key id, each folded path part after a backslash, then a NUL and the
        // folded value name. For example, key 3 with "Software\Get" and "path" gives
        // "3\SOFTWARE\GET", NUL, "PATH". No C-string name can hold a NUL, so the path and the name
        // cannot run together.
        place = std::to_string(*keyId);
        for (std::string_view part : parts) (place += '\\') += FoldName(part);
        (place += '\0') += FoldName(valueName ? valueName : "");
        platform::SqliteDb* db = nullptr;
        if (RegistryDatabase(db) == ERROR_SUCCESS) {
            RegistryReadCache& cache = platform::ProcessReadCache();
            // The header is also handed to For below, whether or not Kept could answer from it.
            header = cache.SteadyHeader();
            if (header) {
                if (const RegistryReadCache::Answer* kept = cache.Kept(*db, *header, place))
                    return answer(*kept);
            }
        }
    }
    RegistrySession session(key, SqliteTransaction::Kind::Read);
    if (session.status() != ERROR_SUCCESS) return session.status();
    // Only two outcomes are kept for later calls: a value that was found and ERROR_FILE_NOT_FOUND.
    // Any other failure is returned before it is stored.
    RegistryReadCache::Answers& answers = platform::ProcessReadCache().For(session.db(), header);
    auto at = answers.find(place);
    if (at == answers.end()) {
        RegistryReadCache::Answer value;
        value.rc = ReadValueAt(session, parts, valueName, value);
        if (value.rc != ERROR_SUCCESS && value.rc != ERROR_FILE_NOT_FOUND) return value.rc;
        // A value larger than kMaxBytes is answered but never kept.
        if (value.bytes.size() > RegistryReadCache::kMaxBytes) return answer(value);
        at = answers.emplace(std::move(place), std::move(value)).first;
    }
    return answer(at->second);
}

LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD /*reserved*/, DWORD type, const BYTE* data,
                    DWORD dataSize) {
    // Null data with a size of zero is taken and stores an empty value.
    if (!data && dataSize) return ERROR_INVALID_PARAMETER;
    if (LONG rc = CheckValueName(valueName)) return rc;
    RegistrySession session(key, SqliteTransaction::Kind::Write);
    if (session.status() != ERROR_SUCCESS) return session.status();
    std::string_view name = valueName ? valueName : "";
    // An existing value keeps its name's letter case and its place in the
    // enumeration order.
    SqliteStatement set(session.db(),
                        "INSERT INTO reg_values(key, name, fold, type, data) "
                        "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(key, fold) "
                        "DO UPDATE SET type = excluded.type, data = excluded.data");
    // The type is bound as int64_t, so a type of any DWORD value, such as 0x1234, is stored
    // unchanged.
    set.Bind(1, session.key()).Bind(2, name).Bind(3, FoldName(name)).Bind(4, int64_t{type});
    set.BindBlob(5, data, dataSize);
    LONG rc = CodeForSqlite(set.Step());
    // The key's change time is recorded only after the value was stored, and session.Finish is
    // then given the combined outcome.
    if (rc == ERROR_SUCCESS) rc = TouchKey(session.db(), session.key());
    return session.Finish(rc);
}

LONG RegDeleteValueA(HKEY key, LPCSTR valueName) {
    if (LONG rc = CheckValueName(valueName)) return rc;
    RegistrySession session(key, SqliteTransaction::Kind::Write);
    if (session.status() != ERROR_SUCCESS) return session.status();
    SqliteStatement remove(session.db(), "DELETE FROM reg_values WHERE key = ?1 AND fold = ?2");
    LONG rc = CodeForSqlite(
        remove.Bind(1, session.key()).Bind(2, FoldName(valueName ? valueName : "")).Step());
    // A DELETE that matches nothing still succeeds. The count of changed rows is what turns that
    // case into ERROR_FILE_NOT_FOUND, and then the key is not touched.
    if (rc == ERROR_SUCCESS && sqlite3_changes(session.db().handle()) == 0)
        rc = ERROR_FILE_NOT_FOUND;
    if (rc == ERROR_SUCCESS) rc = TouchKey(session.db(), session.key());
    return session.Finish(rc);
}
