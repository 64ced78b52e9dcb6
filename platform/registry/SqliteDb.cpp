// A small wrapper over an SQLite database file shared by several processes.
#include "platform/registry/SqliteDb.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace platform {

namespace {

// Switches the file to write-ahead logging. Two processes opening a fresh
// file may both try the switch; the loser is told SQLITE_BUSY and retries.
int UseWriteAheadLog(sqlite3* db, int busyTimeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyTimeoutMs);
    for (;;) {
        SqliteStatement pragma(db, "PRAGMA journal_mode=WAL");
        int rc = pragma.Step();
        if (rc == SQLITE_ROW || rc == SQLITE_DONE) return SQLITE_OK;
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) return rc;
        if (std::chrono::steady_clock::now() >= deadline) return rc;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

constexpr char kFolderPrefix[] = "/proc/self/fd/";

// SQLite's default file system, which takes a name under /proc/self/fd as
// it stands. SQLite itself resolves that link to the folder's path, and
// refuses a path of more than 512 bytes; through the descriptor's name a
// database, its log and its shared index open in a folder of any path.
// Locks are taken on the files themselves, whatever name opened them, so
// processes that open one database by different names still share them.
sqlite3_vfs* FolderVfs() {
    static sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (!base) return nullptr;
    static sqlite3_vfs vfs = [] {
        sqlite3_vfs copy = *base;
        copy.zName = "tavro-folder";
        copy.xFullPathname = [](sqlite3_vfs*, const char* name, int size, char* out) {
            if (std::strncmp(name, kFolderPrefix, sizeof kFolderPrefix - 1) != 0)
                return base->xFullPathname(base, name, size, out);
            const size_t length = std::strlen(name);
            if (length >= static_cast<size_t>(size)) return SQLITE_CANTOPEN;
            std::memcpy(out, name, length + 1);
            return SQLITE_OK;
        };
        return copy;
    }();
    static const bool registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
    return registered ? &vfs : nullptr;
}

}  // namespace

SqliteDb::~SqliteDb() { Close(); }

void SqliteDb::Close() {
    for (auto& [sql, prepared] : prepared_) sqlite3_finalize(prepared.stmt);
    prepared_.clear();
    // The files' names hold the folder's descriptor: it stays open while
    // SQLite still holds the connection (a statement not yet finalized).
    if (db_ && sqlite3_close(db_) != SQLITE_OK) {
        sqlite3_close_v2(db_);
        static_cast<void>(folder_.Release());
    }
    db_ = nullptr;
    folder_.Reset();
}

SqliteDb::Prepared* SqliteDb::Borrow(const char* sql, int* rc) {
    *rc = SQLITE_OK;
    auto [at, added] = prepared_.try_emplace(sql);
    Prepared& prepared = at->second;
    if (prepared.inUse) return nullptr;
    if (added)
        *rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &prepared.stmt, nullptr);
    if (*rc != SQLITE_OK || !prepared.stmt) {
        sqlite3_finalize(prepared.stmt);
        prepared_.erase(at);
        if (*rc == SQLITE_OK) *rc = SQLITE_MISUSE;
        return nullptr;
    }
    prepared.inUse = true;
    return &prepared;
}

int SqliteDb::Open(const std::filesystem::path& file, int busyTimeoutMs) {
    Close();
    systemError_ = 0;
    std::filesystem::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    folder_.Reset(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    sqlite3_vfs* vfs = FolderVfs();
    if (!folder_ || !vfs) {
        systemError_ = folder_ ? 0 : errno;
        folder_.Reset();
        return SQLITE_CANTOPEN;
    }
    const std::string name =
        kFolderPrefix + std::to_string(folder_.Get()) + "/" + file.filename().native();
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             vfs->zName);
    if (rc == SQLITE_CANTOPEN || rc == SQLITE_PERM || rc == SQLITE_READONLY) {
        sqlite3_close_v2(db);
        db = nullptr;
        rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                             vfs->zName);
    }
    if (rc != SQLITE_OK) {
        systemError_ = db ? sqlite3_system_errno(db) : 0;
        sqlite3_close_v2(db);
        folder_.Reset();
        return rc;
    }
    db_ = db;
    busyTimeoutMs_ = busyTimeoutMs;
    sqlite3_busy_timeout(db_, busyTimeoutMs);
    if (ReadOnly()) return SQLITE_OK;
    // With a write-ahead log, NORMAL keeps every commit across a crash of
    // the process; only a power loss may lose the last ones.
    Exec("PRAGMA synchronous=NORMAL");
    Exec(("PRAGMA journal_size_limit=" + std::to_string(kLogSizeLimit)).c_str());
    // In place of SQLite's own checkpoint after a commit, which never
    // shortens the file, and which processes writing at once may keep from
    // ever starting the log again: it then grows for as long as they write.
    sqlite3_wal_hook(db_, &SqliteDb::AfterCommit, this);
    return SQLITE_OK;
}

int SqliteDb::AfterCommit(void* self, sqlite3* db, const char* name, int pages) {
    if (pages < kLogCutPages) return SQLITE_OK;
    const int busyTimeoutMs = static_cast<SqliteDb*>(self)->busyTimeoutMs_;
    // Without a busy handler the checkpoint waits for no one: with another
    // writer at work it only copies what it can, and with a reader still in
    // the log it leaves the log as it is. Either way the commit stands.
    sqlite3_busy_timeout(db, 0);
    int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    // Past the bound this writer writes no more until the log is cut. The
    // others that reach it stop too, so the write lock comes free and one of
    // them cuts the log; a checkpoint another connection runs meanwhile is
    // SQLITE_BUSY at once, and the next try finds the log cut.
    if (pages >= kLogBoundPages) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(busyTimeoutMs);
        sqlite3_busy_timeout(db, std::min(busyTimeoutMs, 100));
        while (rc == SQLITE_BUSY && std::chrono::steady_clock::now() < deadline) {
            sqlite3_sleep(1);
            rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        }
    }
    sqlite3_busy_timeout(db, busyTimeoutMs);
    return SQLITE_OK;
}

int SqliteDb::SystemError() const { return db_ ? sqlite3_system_errno(db_) : systemError_; }

bool SqliteDb::ReadOnly() const { return db_ && sqlite3_db_readonly(db_, "main") == 1; }

int SqliteDb::SetUp(int (*fill)(SqliteDb&)) {
    int rc = UseWriteAheadLog(db_, busyTimeoutMs_);
    if (rc != SQLITE_OK) return rc;
    SqliteTransaction transaction(*this, SqliteTransaction::Kind::Write);
    rc = transaction.status();
    if (rc == SQLITE_OK) rc = fill(*this);
    if (rc == SQLITE_OK) rc = transaction.Commit();
    return rc;
}

int SqliteDb::Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

int SqliteDb::Run(const char* sql) {
    SqliteStatement statement(*this, sql);
    const int rc = statement.Step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

int SqliteDb::Checkpoint() {
    return sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

SqliteStatement::SqliteStatement(sqlite3* db, const char* sql)
    : status_(sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr)) {}

SqliteStatement::SqliteStatement(SqliteDb& db, const char* sql) : status_(SQLITE_OK) {
    borrowed_ = db.Borrow(sql, &status_);
    if (borrowed_)
        stmt_ = borrowed_->stmt;
    else if (status_ == SQLITE_OK)
        status_ = sqlite3_prepare_v2(db.handle(), sql, -1, &stmt_, nullptr);
}

SqliteStatement::~SqliteStatement() {
    if (!borrowed_) {
        sqlite3_finalize(stmt_);
        return;
    }
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    borrowed_->inUse = false;
}

void SqliteStatement::Keep(int rc) {
    if (status_ == SQLITE_OK) status_ = rc;
}

SqliteStatement& SqliteStatement::Bind(int index, int64_t value) {
    if (status_ == SQLITE_OK) Keep(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

SqliteStatement& SqliteStatement::Bind(int index, std::string_view text) {
    // A null pointer would bind SQL NULL; an empty name is an empty text.
    if (status_ == SQLITE_OK)
        Keep(sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(),
                                 SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

SqliteStatement& SqliteStatement::BindBlob(int index, const void* data, size_t size) {
    if (status_ != SQLITE_OK) return *this;
    if (size == 0) {
        Keep(sqlite3_bind_zeroblob(stmt_, index, 0));
        return *this;
    }
    Keep(sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT));
    return *this;
}

int SqliteStatement::Step() {
    if (status_ != SQLITE_OK) return status_;
    return sqlite3_step(stmt_);
}

int64_t SqliteStatement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string SqliteStatement::Text(int column) const {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

const void* SqliteStatement::BlobData(int column) const {
    return sqlite3_column_blob(stmt_, column);
}

size_t SqliteStatement::BlobSize(int column) const {
    return static_cast<size_t>(sqlite3_column_bytes(stmt_, column));
}

SqliteTransaction::SqliteTransaction(SqliteDb& db, Kind kind)
    : db_(db),
      status_(db.Run(kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN")),
      open_(status_ == SQLITE_OK) {}

SqliteTransaction::~SqliteTransaction() {
    if (open_) db_.Run("ROLLBACK");
}

int SqliteTransaction::Commit() {
    int rc = db_.Run("COMMIT");
    if (rc == SQLITE_OK) open_ = false;
    return rc;
}

}  // namespace platform
