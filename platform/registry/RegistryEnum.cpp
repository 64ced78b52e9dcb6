// The registry's enumerations of a key's subkeys and values, each call going on from where the
// walk before it stood.
#include <sqlite3.h>

#include <string>

#include "platform/registry/EnumPlaces.h"
#include "platform/registry/RegistryCall.h"
#include "platform/registry/RegistryStore.h"
#include "platform/winreg.h"

using platform::CodeForSqlite;
using platform::CopyData;
using platform::CopyName;
using platform::RegistrySession;
using platform::SqliteStatement;
using platform::SqliteTransaction;

namespace {

// This call's walk, from the place the process's walks of the key reached
// that lies nearest before `index`.
platform::EnumPlaces::Walk StartWalk(const RegistrySession& session, bool values, DWORD index) {
    return {platform::ProcessEnumPlaces(), session.db().handle(), session.key(), values, index};
}

// Steps an enumeration query to its one row.
LONG StepToItem(SqliteStatement& query) {
    int rc = query.Step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    return rc == SQLITE_ROW ? ERROR_SUCCESS : CodeForSqlite(rc);
}

}  // namespace

// Subkeys in the order of their names without regard to case. A short name
// buffer gives ERROR_MORE_DATA with the size it needs (NUL included).
LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved,
                   LPSTR keyClass, LPDWORD classSize, FILETIME* lastWriteTime) {
    if (!name || !nameSize || reserved || (keyClass && !classSize)) return ERROR_INVALID_PARAMETER;
    RegistrySession session(key, SqliteTransaction::Kind::Read);
    if (session.status() != ERROR_SUCCESS) return session.status();
    // Folded names are unique under a parent, so the item at a kept place
    // is the first whose name is not below it.
    platform::EnumPlaces::Walk walk = StartWalk(session, false, index);
    SqliteStatement enumerate(session.db(),
                              walk.from() ? "SELECT name, written, fold FROM reg_keys "
                                            "WHERE parent = ?1 AND fold >= ?3 "
                                            "ORDER BY fold LIMIT 1 OFFSET ?2"
                                          : "SELECT name, written, fold FROM reg_keys "
                                            "WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
    enumerate.Bind(1, session.key()).Bind(2, walk.skip());
    if (walk.from()) enumerate.Bind(3, walk.from()->fold);
    if (LONG rc = StepToItem(enumerate)) return rc;
    walk.Reached(0, enumerate.Text(2));
    if (LONG copied = CopyName(enumerate.Text(0), name, nameSize)) return copied;
    // Keys carry no class.
    if (keyClass && *classSize) keyClass[0] = '\0';
    if (classSize) *classSize = 0;
    if (lastWriteTime) {
        auto written = static_cast<uint64_t>(enumerate.Int(1));
        lastWriteTime->dwLowDateTime = static_cast<DWORD>(written);
        lastWriteTime->dwHighDateTime = static_cast<DWORD>(written >> 32);
    }
    return ERROR_SUCCESS;
}

// Values in the order they were first set. A short name buffer gives
// ERROR_MORE_DATA and nothing else; a short data buffer gives the name, the
// type, ERROR_MORE_DATA and the data size.
LONG RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameSize, LPDWORD reserved,
                   LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    if (!valueName || !valueNameSize || reserved || (data && !dataSize))
        return ERROR_INVALID_PARAMETER;
    RegistrySession session(key, SqliteTransaction::Kind::Read);
    if (session.status() != ERROR_SUCCESS) return session.status();
    platform::EnumPlaces::Walk walk = StartWalk(session, true, index);
    SqliteStatement enumerate(session.db(), walk.from()
                                                ? "SELECT name, type, data, id FROM reg_values "
                                                  "WHERE key = ?1 AND id >= ?3 "
                                                  "ORDER BY id LIMIT 1 OFFSET ?2"
                                                : "SELECT name, type, data, id FROM reg_values "
                                                  "WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
    enumerate.Bind(1, session.key()).Bind(2, walk.skip());
    if (walk.from()) enumerate.Bind(3, walk.from()->id);
    if (LONG rc = StepToItem(enumerate)) return rc;
    walk.Reached(enumerate.Int(3), std::string());
    if (LONG copied = CopyName(enumerate.Text(0), valueName, valueNameSize)) return copied;
    auto stored = static_cast<DWORD>(enumerate.Int(1));
    if (type) *type = stored;
    const void* bytes = enumerate.BlobData(2);
    return CopyData(stored, bytes, enumerate.BlobSize(2), data, dataSize);
}
