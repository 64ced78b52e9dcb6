// The registry's store: the SQLite database of the state directory, its schema and first keys,
// and the tree of keys inside it.
#include "platform/registry/RegistryStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <string>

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
constexpr char kRegistryFile[] = "registry.db";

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

// The registry's format, kept in the database's user_version. Format 1
// is what a set-up database has held from the start: these tables with
// the machine's first keys. Format 0, a database the first builds made,
// has the tables without those keys (or no tables at all, a new file).
constexpr int64_t kRegistryFormat = 1;

// What a database file holds, as opening finds it.
struct Found {
    enum class Shape { Empty, Older, Current, Newer, Foreign, Unknown } shape = Shape::Empty;
    int64_t format = 0;
    std::string detail;  // what a refusal names
};

// The columns each table of the registry has, in their order.
struct TableColumns {
    const char* table;
    const char* columns;
};
constexpr TableColumns kTables[] = {
    {"reg_keys", "id,parent,name,fold,written"},
    {"reg_values", "id,key,name,fold,type,data"},
};

// Whether an entry of the schema is one the registry makes: its tables and
// their index, or one of SQLite's own (sqlite_sequence, the automatic
// indexes of UNIQUE, the statistics of ANALYZE).
bool IsRegistrys(const std::string& type, const std::string& name) {
    if (name.compare(0, 7, "sqlite_") == 0) return true;
    if (type == "table") return name == "reg_keys" || name == "reg_values";
    return type == "index" && name == "reg_values_order";
}

// How many entries that are not the registry's a refusal names: the first
// few name the file well enough.
constexpr size_t kForeignNamed = 3;

// An entry's name as a line shows it: control bytes as '?', and no longer
// than a line should be.
std::string Shown(std::string name) {
    constexpr size_t kLongest = 64;
    if (name.size() > kLongest) name = name.substr(0, kLongest) + "...";
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return name;
}

// The columns of `table`, comma-separated; empty when it does not exist.
int ColumnsOf(SqliteDb& db, const char* table, std::string& columns) {
    columns.clear();
    SqliteStatement query(db.handle(), "SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    query.Bind(1, std::string_view(table));
    int rc = 0;
    while ((rc = query.Step()) == SQLITE_ROW) {
        if (!columns.empty()) columns += ',';
        columns += query.Text(0);
    }
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// What the database holds, read inside the caller's transaction: its
// format, and whether its schema is the registry's and nothing else.
int Inspect(SqliteDb& db, Found& found) {
    using Shape = Found::Shape;
    found = Found{};
    SqliteStatement version(db.handle(), "PRAGMA user_version");
    int rc = version.Step();
    if (rc != SQLITE_ROW) return rc;
    found.format = version.Int(0);
    std::string foreign;
    size_t foreignCount = 0;
    size_t entries = 0;
    SqliteStatement schema(db.handle(), "SELECT type, name FROM sqlite_master ORDER BY rowid");
    while ((rc = schema.Step()) == SQLITE_ROW) {
        ++entries;
        const std::string type = schema.Text(0);
        const std::string name = schema.Text(1);
        if (IsRegistrys(type, name)) continue;
        if (++foreignCount > kForeignNamed) continue;
        if (!foreign.empty()) foreign += ", ";
        foreign += Shown(type) + " " + Shown(name);
    }
    if (rc != SQLITE_DONE) return rc;
    if (foreignCount > kForeignNamed)
        foreign += " and " + std::to_string(foreignCount - kForeignNamed) + " more";
    size_t present = 0;
    std::string differing;
    for (const TableColumns& table : kTables) {
        std::string columns;
        if ((rc = ColumnsOf(db, table.table, columns)) != SQLITE_OK) return rc;
        if (columns.empty()) continue;
        ++present;
        if (columns != table.columns && differing.empty())
            differing = std::string(table.table) + " has the columns " + columns;
    }
    const std::string format = std::to_string(found.format);
    if (found.format > kRegistryFormat && present > 0) {
        // A later format may hold more than this build knows of.
        found.shape = Shape::Newer;
        found.detail = format;
    } else if (!foreign.empty()) {
        found.shape = Shape::Foreign;
        found.detail = foreign;
    } else if (found.format == 0 && entries == 0) {
        found.shape = Shape::Empty;
    } else if (found.format < 0 || found.format > kRegistryFormat || !differing.empty() ||
               (found.format == kRegistryFormat && present < std::size(kTables))) {
        found.shape = Shape::Unknown;
        found.detail = !differing.empty() ? differing
                       : present < std::size(kTables)
                           ? "format " + format + " without the registry's tables"
                           : "format " + format;
    } else {
        found.shape = found.format < kRegistryFormat ? Shape::Older : Shape::Current;
    }
    return SQLITE_OK;
}

// Inspect in a read transaction of its own, so that a process that only
// reads never waits for a writer.
int InspectAlone(SqliteDb& db, Found& found) {
    SqliteTransaction transaction(db, SqliteTransaction::Kind::Read);
    if (transaction.status() != SQLITE_OK) return transaction.status();
    return Inspect(db, found);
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

// The keys every machine has: the services database, the control key that
// holds the shutdown wait, the current hardware profile, and the system
// version, which installers test.
int SeedMachine(SqliteDb& db) {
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
    const int rc = value.Step();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Brings a new database, or one of an older format, to the current format,
// inside the caller's write transaction: all of it or, on failure, nothing.
// A database that another process set up meanwhile, or that is not one to
// upgrade, is left as it is; the caller inspects it again.
int Upgrade(SqliteDb& db) {
    Found found;
    int rc = Inspect(db, found);
    if (rc != SQLITE_OK) return rc;
    if (found.shape != Found::Shape::Empty && found.shape != Found::Shape::Older) return SQLITE_OK;
    // Format 0 to 1: the tables (where missing) and the machine's keys.
    if ((rc = db.Exec(kSchema)) != SQLITE_OK) return rc;
    if ((rc = SeedMachine(db)) != SQLITE_OK) return rc;
    return db.Exec(("PRAGMA user_version = " + std::to_string(kRegistryFormat)).c_str());
}

// The line on standard error of a database that is refused, once per
// process, file and reason; the Win32 code of the refusal. Under the
// registry's lock, as every opening is.
LONG Refuse(const std::filesystem::path& file, LONG code, const std::string& why) {
    static auto* said = new std::set<std::string>;
    if (said->insert(file.native() + '\n' + why).second) {
        std::fprintf(stderr, "Platform registry %s refused: %s; it is left as it is\n",
                     file.c_str(), why.c_str());
    }
    return code;
}

// The state directory's line of a registry that cannot be used (`what`,
// for the system's reason `error`, else SQLite's `rc`); the Win32 code of
// `rc`.
LONG Unusable(const std::filesystem::path& state, const char* what, int error, int rc) {
    SayStateDirUnusable(state, std::string(kRegistryFile) + " " + what + ": " +
                                   (error ? std::strerror(error) : sqlite3_errstr(rc)));
    return CodeForSqlite(rc);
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
    using Shape = Found::Shape;
    const std::filesystem::path file = state / kRegistryFile;
    // Made private before SQLite opens it; its log files take its mode. Why
    // it cannot be opened for writing is the reason a refusal gives.
    const int fd = platform::OpenStateFile(file, O_RDWR);
    const int writeError = fd >= 0 ? 0 : errno;
    if (fd >= 0) close(fd);
    int rc = db.Open(file, kBusyTimeoutMs);
    Found found;
    if (rc == SQLITE_OK) rc = InspectAlone(db, found);
    if (rc == SQLITE_OK && (found.shape == Shape::Empty || found.shape == Shape::Older)) {
        if (db.ReadOnly() && found.shape == Shape::Older)
            return Refuse(file, ERROR_ACCESS_DENIED,
                          "it is of an older format (" + std::to_string(found.format) +
                              ") and cannot be written to upgrade it");
        if (db.ReadOnly()) return Unusable(state, "cannot be written", writeError, SQLITE_READONLY);
        rc = db.SetUp(Upgrade);
        if (rc == SQLITE_OK) rc = InspectAlone(db, found);
    }
    if (rc == SQLITE_NOTADB) return Refuse(file, ERROR_BADDB, "it is not an SQLite database");
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return CodeForSqlite(rc);
    if (rc != SQLITE_OK)
        return Unusable(state, "cannot be opened", writeError ? writeError : db.SystemError(), rc);
    const std::string format = std::to_string(kRegistryFormat);
    switch (found.shape) {
        case Shape::Current:
            if (!db.ReadOnly()) AddEnumerationIndex(db);
            return ERROR_SUCCESS;
        case Shape::Newer:
            return Refuse(file, ERROR_REVISION_MISMATCH,
                          "it was written by a newer format of the registry (format " +
                              found.detail + "; this build reads format " + format + " and older)");
        case Shape::Foreign:
            return Refuse(file, ERROR_NOT_REGISTRY_FILE,
                          "it holds what is not the registry's (" + found.detail +
                              "): it is another program's database");
        case Shape::Unknown:
            return Refuse(file, ERROR_BADDB,
                          "its schema is not one of the registry's formats (" + found.detail + ")");
        case Shape::Empty:
        case Shape::Older: break;
    }
    // Still not set up: another process's set-up failed in between.
    return ERROR_BUSY;
}

LONG RefuseWrite(const std::filesystem::path& state) {
    const int fd = platform::OpenStateFile(state / kRegistryFile, O_RDWR);
    const int error = fd >= 0 ? 0 : errno;
    if (fd >= 0) close(fd);
    return Unusable(state, "cannot be written", error, SQLITE_READONLY);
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
