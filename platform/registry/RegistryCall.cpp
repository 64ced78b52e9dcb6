// One registry call: the process's lock, connection and handles, the call's transaction, and
// what the calls share in reading their arguments and filling their callers' buffers.
#include "platform/registry/RegistryCall.h"

#include <pthread.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/PlatformState.h"
#include "platform/RegKey.h"
#include "platform/base/LiveSet.h"
#include "platform/registry/RegistryStore.h"

// An open key: the row id of the key in the database. A deleted key's id is
// never handed out again, so a handle to it can tell that it is gone.
struct RegistryKey {
    int64_t id;
};

namespace platform {

std::mutex g_registryMutex;

namespace {

// The connection, under g_registryMutex.
SqliteDb* g_db = nullptr;
// Set in a child after fork(): the connection it inherited is its parent's.
// (Asking getpid() on every call would cost a system call each.)
bool g_dbInherited = false;
// How many connections the process has opened: a stamp's connection.
uint64_t g_dbOpened = 0;

// The state directory the connection was opened in (under g_registryMutex).
std::filesystem::path& DbState() {
    static auto* state = new std::filesystem::path;
    return *state;
}

void LockBeforeFork() { g_registryMutex.lock(); }
void UnlockAfterFork() { g_registryMutex.unlock(); }
void ChildAfterFork() {
    g_dbInherited = g_db != nullptr;
    g_registryMutex.unlock();
}

LiveSet<RegistryKey>& Handles() {
    static auto* handles = new LiveSet<RegistryKey>;
    return *handles;
}

// The process's connection goes: what was kept for it is of no more use,
// and another connection may take its address.
void DropConnection() {
    delete g_db;
    g_db = nullptr;
    ProcessReadCache().Forget();
    ProcessEnumPlaces().Clear();
}

}  // namespace

RegistryReadCache& ProcessReadCache() {
    static auto* cache = new RegistryReadCache;  // lives as long as the process
    return *cache;
}

EnumPlaces& ProcessEnumPlaces() {
    static auto* places = new EnumPlaces;  // lives as long as the process
    return *places;
}

LONG RegistryDatabase(SqliteDb*& db) {
    static std::once_flag atFork;
    std::call_once(atFork, [] { pthread_atfork(LockBeforeFork, UnlockAfterFork, ChildAfterFork); });
    if (g_db && g_dbInherited) {
        g_db->Abandon();
        DropConnection();
    }
    // A process that names another state directory reaches its registry
    // (compared as text: the same directory spelt otherwise opens it again).
    if (g_db && !IsStateDirText(DbState().native())) DropConnection();
    if (!g_db) {
        const std::string statePath = StateDirText();
        std::filesystem::path state = StateDir();
        if (state.empty()) return static_cast<LONG>(GetLastError());
        auto opened = std::make_unique<SqliteDb>();
        LONG rc = OpenStore(state, *opened);
        if (rc != ERROR_SUCCESS) return rc;
        g_db = opened.release();
        ProcessReadCache().Attach(*g_db);
        g_dbInherited = false;
        ++g_dbOpened;
        DbState() = statePath;
    }
    db = g_db;
    return ERROR_SUCCESS;
}

bool RegistryStampNow(RegistryStamp* stamp) {
    std::lock_guard<std::mutex> hold(g_registryMutex);
    if (!g_db || g_dbInherited || !IsStateDirText(DbState().native())) return false;
    const std::optional<WalHeader> header = ProcessReadCache().SteadyHeader();
    if (!header) return false;
    stamp->connection = g_dbOpened;
    stamp->header = *header;
    return true;
}

std::optional<int64_t> KeyIdOf(HKEY key) {
    auto value = reinterpret_cast<uintptr_t>(key);
    if (value >= kRegFirstRootHandle && value < kRegFirstRootHandle + kRegRootCount)
        return static_cast<int64_t>(value - kRegFirstRootHandle) + 1;
    if (value == kRegCurrentConfigHandle) return kRegCurrentConfigId;
    std::optional<int64_t> id;
    Handles().With(key, [&](RegistryKey& open) { id = open.id; });
    return id;
}

HKEY NewKeyHandle(int64_t id) {
    return Handles().Add(std::make_unique<RegistryKey>(RegistryKey{id}));
}

bool CloseKeyHandle(HKEY key) { return Handles().Remove(key); }

RegistrySession::RegistrySession(HKEY key, SqliteTransaction::Kind kind) : lock_(g_registryMutex) {
    std::optional<int64_t> id = KeyIdOf(key);
    if (!id) {
        status_ = ERROR_INVALID_HANDLE;
        return;
    }
    key_ = *id;
    SqliteDb* db = nullptr;
    status_ = RegistryDatabase(db);
    if (status_ != ERROR_SUCCESS) return;
    if (kind == SqliteTransaction::Kind::Write && db->ReadOnly()) {
        status_ = RefuseWrite(DbState());
        return;
    }
    db_ = db;
    if (kind == SqliteTransaction::Kind::Write) ProcessReadCache().DropAnswers();
    transaction_.emplace(*db_, kind);
    status_ = CodeForSqlite(transaction_->status());
    if (status_ != ERROR_SUCCESS) return;
    if (key_ == kRegCurrentConfigId) {
        status_ = CurrentConfigKey(*db_, kind == SqliteTransaction::Kind::Write, key_);
        if (status_ != ERROR_SUCCESS) return;
    }
    SqliteStatement exists(*db_, "SELECT 1 FROM reg_keys WHERE id = ?1");
    int rc = exists.Bind(1, key_).Step();
    if (rc == SQLITE_DONE)
        status_ = ERROR_KEY_DELETED;
    else if (rc != SQLITE_ROW)
        status_ = CodeForSqlite(rc);
}

LONG RegistrySession::Finish(LONG rc) {
    if (rc != ERROR_SUCCESS) return rc;
    return CodeForSqlite(transaction_->Commit());
}

LONG SplitKeyPath(LPCSTR subKey, std::vector<std::string_view>& parts) {
    parts.clear();
    if (!subKey || !*subKey) return ERROR_SUCCESS;
    std::string_view path(subKey);
    if (path.back() == '\\') path.remove_suffix(1);
    for (;;) {
        size_t end = path.find('\\');
        std::string_view part = path.substr(0, end);
        if (part.empty()) return ERROR_BAD_PATHNAME;
        if (part.size() > kRegMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
        parts.push_back(part);
        if (end == std::string_view::npos) return ERROR_SUCCESS;
        path.remove_prefix(end + 1);
    }
}

LONG CopyName(const std::string& name, LPSTR buffer, LPDWORD size) {
    if (name.size() + 1 > *size) {
        *size = static_cast<DWORD>(name.size() + 1);
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    *size = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

LONG CopyData(DWORD type, const void* bytes, size_t size, LPBYTE data, LPDWORD dataSize) {
    if (!data) {
        if (dataSize) *dataSize = static_cast<DWORD>(size);
        return ERROR_SUCCESS;
    }
    if (*dataSize < size) {
        *dataSize = static_cast<DWORD>(size);
        return ERROR_MORE_DATA;
    }
    if (size) std::memcpy(data, bytes, size);
    // A text stored without its NUL still reads as a terminated string when
    // the buffer has room; the reported size stays the stored one.
    const bool text = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
    if (text && size < *dataSize && (size == 0 || data[size - 1] != '\0')) data[size] = '\0';
    *dataSize = static_cast<DWORD>(size);
    return ERROR_SUCCESS;
}

}  // namespace platform
