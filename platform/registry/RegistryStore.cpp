// The registry's store: the SQLite database of the state directory, its schema and first keys,
// and the tree of keys inside it.
#include "platform/registry/RegistryStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>

#include "platform/PlatformState.h"
#include "platform/base/Posix.h"
#include "platform/winerror.h"
#include "platform/winreg.h"

namespace platform {

namespace {

// Key names are compared in upper case, as the real registry orders them;
// `name` keeps the letter case of the creator. Row ids 1 to 4 are the
// predefined roots, in the order of their handle values (kRegRootCount).
constexpr char kSchema[] = R"(
CREATE TABLE IF NOT EXISTS reg_keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  written INTEGER NOT NULL,
  UNIQUE(parent, fold));
CREATE TABLE IF NOT EXISTS reg_values(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key INTEGER NOT NULL,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, fold));
CREATE INDEX IF NOT EXISTS reg_values_order ON reg_values(key);
INSERT OR IGNORE INTO reg_keys(id, parent, name, fold, written) VALUES
  (1, 0, 'HKEY_CLASSES_ROOT', 'HKEY_CLASSES_ROOT', 0),
  (2, 0, 'HKEY_CURRENT_USER', 'HKEY_CURRENT_USER', 0),
  (3, 0, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE', 0),
  (4, 0, 'HKEY_USERS', 'HKEY_USERS', 0);
)";
constexpr int kBusyTimeoutMs = 10000;

// Time of a change as a FILETIME count (100 ns since 1601).
int64_t Now() {
    constexpr int64_t kUnixEpochAsFileTime = 116444736000000000;
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return kUnixEpochAsFileTime +
           std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
}

// The child of `parent` named `name` (any case): 0 and its id, or 2.
LONG FindChild(SqliteDb& db, int64_t parent, std::string_view name, int64_t& id) {
    SqliteStatement find(db, "SELECT id FROM reg_keys WHERE parent = ?1 AND fold = ?2");
    find.Bind(1, parent).Bind(2, FoldName(name));
    int rc = find.Step();
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return CodeForSqlite(rc);
    id = find.Int(0);
    return ERROR_SUCCESS;
}

LONG AddChild(SqliteDb& db, int64_t parent, std::string_view name, int64_t& id) {
    SqliteStatement insert(
        db, "INSERT INTO reg_keys(parent, name, fold, written) VALUES(?1, ?2, ?3, ?4)");
    insert.Bind(1, parent).Bind(2, name).Bind(3, FoldName(name)).Bind(4, Now());
    int rc = insert.Step();
    if (rc != SQLITE_DONE) return CodeForSqlite(rc);
    id = sqlite3_last_insert_rowid(db.handle());
    return ERROR_SUCCESS;
}

// Whether the database has its schema and first keys; read in a read
// transaction, so that a process that only reads never waits for a writer.
int IsSetUp(SqliteDb& db, bool& setUp) {
    SqliteTransaction transaction(db, SqliteTransaction::Kind::Read);
    if (transaction.status() != SQLITE_OK) return transaction.status();
    SqliteStatement version(db.handle(), "PRAGMA user_version");
    int rc = version.Step();
    if (rc != SQLITE_ROW) return rc;
    setUp = version.Int(0) != 0;
    return SQLITE_OK;
}

// The index that enumerates a key's values in the order they were first
// set (within one key its entries run in row id order). A database made
// before it existed gets it when a process that may write opens it, unless
// another process is writing just then: opening never waits for a writer.
// Without it enumeration gives the same items, only more slowly.
void AddEnumerationIndex(SqliteDb& db) {
    sqlite3_busy_timeout(db.handle(), 0);
    db.Exec("CREATE INDEX IF NOT EXISTS reg_values_order ON reg_values(key)");
    sqlite3_busy_timeout(db.handle(), kBusyTimeoutMs);
}

// A new database gets the keys every machine has: the services database, the
// control key that holds the shutdown wait, and the system version, which
// installers test. The database's user_version marks it as seeded.
int SeedNewMachine(SqliteDb& db) {
    SqliteStatement version(db.handle(), "PRAGMA user_version");
    int rc = version.Step();
    if (rc != SQLITE_ROW) return rc;
    if (version.Int(0) != 0) return SQLITE_OK;

    const std::vector<std::vector<std::string_view>> paths = {
        {"SYSTEM", "CurrentControlSet", "Control"},
        {"SYSTEM", "CurrentControlSet", "Services"},
        {"SYSTEM", "CurrentControlSet", "Hardware Profiles", "Current"},
        {"SOFTWARE", "Microsoft", "Windows NT", "CurrentVersion"},
    };
    int64_t id = 0;
    bool created = false;
    for (const auto& path : paths) {
        id = kRegLocalMachineId;
        if (WalkKeyPath(db, id, path, true, created) != ERROR_SUCCESS) return SQLITE_ERROR;
    }
    static constexpr char kVersion[] = "6.3";
    SqliteStatement value(db.handle(),
                          "INSERT OR IGNORE INTO reg_values(key, name, fold, type, data) "
                          "VALUES(?1, 'CurrentVersion', 'CURRENTVERSION', ?2, ?3)");
    value.Bind(1, id).Bind(2, static_cast<int64_t>(REG_SZ)).BindBlob(3, kVersion, sizeof kVersion);
    rc = value.Step();
    if (rc != SQLITE_DONE) return rc;
    return db.Exec("PRAGMA user_version = 1");
}

}  // namespace

// SQLite result codes as Win32 codes.
LONG CodeForSqlite(int rc) {
    switch (rc) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE: return ERROR_SUCCESS;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: return ERROR_BADDB;
        case SQLITE_FULL: return ERROR_DISK_FULL;
        case SQLITE_NOMEM: return ERROR_OUTOFMEMORY;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
        case SQLITE_CANTOPEN: return ERROR_ACCESS_DENIED;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return ERROR_BUSY;
        default: return ERROR_REGISTRY_IO_FAILED;
    }
}

LONG OpenStore(const std::filesystem::path& state, SqliteDb& db) {
    const std::filesystem::path file = state / "registry.db";
    // Made private before SQLite opens it; its log files take its mode.
    int fd = platform::OpenStateFile(file, O_RDWR);
    if (fd >= 0) close(fd);
    int rc = db.Open(file, kBusyTimeoutMs);
    bool setUp = false;
    if (rc == SQLITE_OK) rc = IsSetUp(db, setUp);
    if (rc == SQLITE_OK && setUp && !db.ReadOnly()) AddEnumerationIndex(db);
    if (rc != SQLITE_OK || setUp) return CodeForSqlite(rc);
    if (db.ReadOnly()) return ERROR_ACCESS_DENIED;
    return CodeForSqlite(db.SetUp(kSchema, SeedNewMachine));
}

std::string FoldName(std::string_view name) { return platform::AsciiUpper(name); }

LONG WalkKeyPath(SqliteDb& db, int64_t& id, const std::vector<std::string_view>& parts, bool create,
                 bool& created) {
    created = false;
    for (std::string_view part : parts) {
        int64_t child = 0;
        LONG rc = FindChild(db, id, part, child);
        if (rc == ERROR_FILE_NOT_FOUND && create) {
            rc = AddChild(db, id, part, child);
            created = true;
        }
        if (rc != ERROR_SUCCESS) return rc;
        id = child;
    }
    return ERROR_SUCCESS;
}

LONG TouchKey(SqliteDb& db, int64_t id) {
    SqliteStatement touch(db, "UPDATE reg_keys SET written = ?2 WHERE id = ?1");
    return CodeForSqlite(touch.Bind(1, id).Bind(2, Now()).Step());
}

LONG CurrentConfigKey(SqliteDb& db, bool create, int64_t& id) {
    static const std::vector<std::string_view> kCurrentConfigPath = {
        "SYSTEM", "CurrentControlSet", "Hardware Profiles", "Current"};
    id = kRegLocalMachineId;
    bool created = false;
    return WalkKeyPath(db, id, kCurrentConfigPath, create, created);
}

}  // namespace platform
