// The registry's store: the SQLite database of the state directory, its schema and first keys,
// and the tree of keys inside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/SqliteDb.h"
#include "platform/wintypes.h"

namespace platform {

// Row ids 1 to kRegRootCount are the predefined roots, in the order of
// their handle values; row 3 is HKEY_LOCAL_MACHINE.
constexpr int64_t kRegRootCount = 4;
constexpr int64_t kRegLocalMachineId = 3;

// The Win32 code of an SQLite result code.
LONG CodeForSqlite(int rc);

// Opens the database of the state directory `state` into db, setting it up
// when it is new and upgrading it, in one transaction, when it is of an
// older format; the Win32 code of the outcome. Opening reads it, in a read
// transaction, so that a process that only reads never waits for a writer.
// A database of a newer format (ERROR_REVISION_MISMATCH), one holding what
// the registry does not make (ERROR_NOT_REGISTRY_FILE), or one whose schema
// is no format of the registry's (ERROR_BADDB) is refused, unchanged, with
// a line on standard error saying why; so is one that cannot be opened, or
// set up for want of writing (a read-only file system), in the state
// directory's line. Under the registry's lock.
LONG OpenStore(const std::filesystem::path& state, SqliteDb& db);

// The refusal of a write to the database of `state` that was opened for
// reading only: the state directory's line says why it cannot be written;
// ERROR_ACCESS_DENIED.
LONG RefuseWrite(const std::filesystem::path& state);

// A key or value name as names are compared: in upper case, as the real
// registry orders them.
std::string FoldName(std::string_view name);

// Walks `parts` down from the key `id` (which follows the walk); with
// `create`, adds the missing keys and sets `created`. Inside the caller's
// transaction.
LONG WalkKeyPath(SqliteDb& db, int64_t& id, const std::vector<std::string_view>& parts, bool create,
                 bool& created);

// Records a change of key `id` at the current time.
LONG TouchKey(SqliteDb& db, int64_t id);

// The key of the current hardware profile, which HKEY_CURRENT_CONFIG
// names; `create` makes it where an older database lacks it.
LONG CurrentConfigKey(SqliteDb& db, bool create, int64_t& id);

}  // namespace platform
