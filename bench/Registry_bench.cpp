// Benchmarks of registry reads (one value, a whole look-up, a settings look-up) beside a prepared
// SQLite query of the same row of the same database, reads after writers killed in their
// writes, and walks of a large key's values and subkeys beside the same walks in raw SQLite.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/PeerRatio.h"
#include "jexlink/core/JexConfig.h"
#include "platform/PlatformState.h"
#include "platform/winreg.h"
#include "testing/support/JexConfigTestSupport.h"
#include "testing/support/TempDir.h"

namespace {

using tavro::testing::SettingsPlace;

constexpr const char* kName = "Local.Node";
constexpr const char* kText = "bench-node";

// A platform state of its own holding one setting.
struct Environment {
    tavro::testing::TempDir temp{"registry-bench"};
    std::string dir = temp.Path().string();
    bool ok = false;
    Environment() {
        if (dir.empty()) std::abort();
        mkdir((dir + "/state").c_str(), 0700);
        setenv(platform::kStateDirVar, (dir + "/state").c_str(), 1);
        ok = tavro::testing::WriteText(JexConfig::kApplications, kName, kText);
    }
};

Environment& Env() {
    static Environment env;
    return env;
}

// The peer: a connection of its own to the registry's database and one
// statement, prepared once, that reads the setting's row by key and name.
void BM_SqlitePreparedRow(benchmark::State& state) {
    if (!Env().ok) return state.SkipWithError("no registry");
    sqlite3* db = nullptr;
    const std::string file = Env().dir + "/state/registry.db";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK)
        return state.SkipWithError("no database");
    // The key's row id, found once by walking its path.
    sqlite3_int64 key = 0;
    {
        HKEY open = nullptr;
        const auto place = SettingsPlace(JexConfig::kApplications);
        RegOpenKeyExA(place.root, place.path.c_str(), 0, KEY_READ, &open);
        sqlite3_stmt* find = nullptr;
        sqlite3_prepare_v2(db, "SELECT key FROM reg_values WHERE fold = 'LOCAL.NODE'", -1, &find,
                           nullptr);
        if (sqlite3_step(find) == SQLITE_ROW) key = sqlite3_column_int64(find, 0);
        sqlite3_finalize(find);
        RegCloseKey(open);
    }
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(db, "SELECT type, data FROM reg_values WHERE key = ?1 AND fold = ?2", -1,
                       &query, nullptr);
    char data[64];
    for (auto _ : state) {
        sqlite3_bind_int64(query, 1, key);
        sqlite3_bind_text(query, 2, "LOCAL.NODE", -1, SQLITE_STATIC);
        if (sqlite3_step(query) != SQLITE_ROW) {
            state.SkipWithError("no row");
            break;
        }
        const int size = sqlite3_column_bytes(query, 1);
        std::memcpy(data, sqlite3_column_blob(query, 1), static_cast<size_t>(size));
        benchmark::DoNotOptimize(data);
        sqlite3_reset(query);
    }
    sqlite3_finalize(query);
    sqlite3_close_v2(db);
}

// One value read from a key held open.
void BM_RegQueryValue(benchmark::State& state) {
    if (!Env().ok) return state.SkipWithError("no registry");
    const auto place = SettingsPlace(JexConfig::kApplications);
    HKEY key = nullptr;
    if (RegOpenKeyExA(place.root, place.path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return state.SkipWithError("no key");
    BYTE data[64];
    for (auto _ : state) {
        DWORD type = 0;
        DWORD size = sizeof data;
        if (RegQueryValueExA(key, kName, nullptr, &type, data, &size) != ERROR_SUCCESS) {
            state.SkipWithError("no value");
            break;
        }
        benchmark::DoNotOptimize(data);
    }
    RegCloseKey(key);
}

// A whole look-up: open the key by its path, read the value, close.
void BM_RegOpenQueryClose(benchmark::State& state) {
    if (!Env().ok) return state.SkipWithError("no registry");
    const auto place = SettingsPlace(JexConfig::kApplications);
    BYTE data[64];
    for (auto _ : state) {
        HKEY key = nullptr;
        DWORD type = 0;
        DWORD size = sizeof data;
        if (RegOpenKeyExA(place.root, place.path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS ||
            RegQueryValueExA(key, kName, nullptr, &type, data, &size) != ERROR_SUCCESS) {
            state.SkipWithError("no value");
            break;
        }
        RegCloseKey(key);
        benchmark::DoNotOptimize(data);
    }
}

// A settings look-up as the library makes them, fresh from the registry.
void BM_JexConfigValue(benchmark::State& state) {
    if (!Env().ok) return state.SkipWithError("no registry");
    JexConfig config;
    for (auto _ : state) benchmark::DoNotOptimize(config.Value(kName, "").Text());
}

constexpr const char* kWalkedPath = "Software\\Ferrandia\\Walked";
constexpr int kWalkedItems = 10000;

std::string WalkedName(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "walk%05d", i);
    return name;
}

// A key of kWalkedItems values and as many subkeys, made once.
HKEY WalkedKey() {
    static HKEY key = [] {
        HKEY made = nullptr;
        if (!Env().ok || RegCreateKeyExA(HKEY_LOCAL_MACHINE, kWalkedPath, 0, nullptr, 0,
                                         KEY_ALL_ACCESS, nullptr, &made, nullptr) != ERROR_SUCCESS)
            return static_cast<HKEY>(nullptr);
        DWORD count = 0;
        RegQueryInfoKeyA(made, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                         nullptr, nullptr, nullptr, nullptr);
        for (int i = static_cast<int>(count); i < kWalkedItems; ++i) {
            const std::string name = WalkedName(i);
            const DWORD value = static_cast<DWORD>(i);
            HKEY child = nullptr;
            if (RegSetValueExA(made, name.c_str(), 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&value),
                               sizeof value) != ERROR_SUCCESS ||
                RegCreateKeyExA(made, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child,
                                nullptr) != ERROR_SUCCESS)
                return static_cast<HKEY>(nullptr);
            RegCloseKey(child);
        }
        return made;
    }();
    return key;
}

// Walks every value of the walked key, name, type and data, one call each.
void BM_RegEnumValueWalk(benchmark::State& state) {
    const HKEY key = WalkedKey();
    if (!key) return state.SkipWithError("no walked key");
    char name[64];
    BYTE data[64];
    for (auto _ : state) {
        DWORD index = 0;
        for (;; ++index) {
            DWORD nameSize = sizeof name;
            DWORD dataSize = sizeof data;
            DWORD type = 0;
            if (RegEnumValueA(key, index, name, &nameSize, nullptr, &type, data, &dataSize) !=
                ERROR_SUCCESS)
                break;
            benchmark::DoNotOptimize(data);
        }
        if (index != kWalkedItems) return state.SkipWithError("short walk");
    }
    state.SetItemsProcessed(state.iterations() * kWalkedItems);
}

// Walks every subkey of the walked key, name and time of its last write.
void BM_RegEnumKeyWalk(benchmark::State& state) {
    const HKEY key = WalkedKey();
    if (!key) return state.SkipWithError("no walked key");
    char name[64];
    for (auto _ : state) {
        DWORD index = 0;
        for (;; ++index) {
            DWORD nameSize = sizeof name;
            FILETIME written{};
            if (RegEnumKeyExA(key, index, name, &nameSize, nullptr, nullptr, nullptr, &written) !=
                ERROR_SUCCESS)
                break;
            benchmark::DoNotOptimize(name);
        }
        if (index != kWalkedItems) return state.SkipWithError("short walk");
    }
    state.SetItemsProcessed(state.iterations() * kWalkedItems);
}

// The peers of the walks: a connection of their own and, for each item, one
// step of a statement prepared once that reads the item after the last one
// read, in the registry's order. Each step is a transaction of its own, as
// each registry call is: a statement kept stepping across calls would hold
// its read transaction, and with it a snapshot of the database, from one
// call to the next. The values' peer walks the table in row id order (the
// walked key's values lie side by side), so that it owes nothing to the
// registry's own indexes.
struct RawWalk {
    sqlite3* db = nullptr;
    sqlite3_stmt* next = nullptr;
    sqlite3_int64 key = 0;

    RawWalk(const char* findKey, const char* nextItem) {
        const std::string file = Env().dir + "/state/registry.db";
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK)
            return;
        sqlite3_stmt* find = nullptr;
        sqlite3_prepare_v2(db, findKey, -1, &find, nullptr);
        if (sqlite3_step(find) == SQLITE_ROW) key = sqlite3_column_int64(find, 0);
        sqlite3_finalize(find);
        sqlite3_prepare_v2(db, nextItem, -1, &next, nullptr);
    }
    ~RawWalk() {
        sqlite3_finalize(next);
        sqlite3_close_v2(db);
    }
};

void BM_SqliteValueWalk(benchmark::State& state) {
    if (!WalkedKey()) return state.SkipWithError("no walked key");
    RawWalk walk("SELECT key FROM reg_values WHERE fold = 'WALK00000'",
                 "SELECT name, type, data, id FROM reg_values WHERE +key = ?1 AND id > ?2 "
                 "ORDER BY id LIMIT 1");
    if (!walk.next || !walk.key) return state.SkipWithError("no database");
    char name[64];
    BYTE data[64];
    for (auto _ : state) {
        int count = 0;
        sqlite3_int64 after = 0;
        for (;; ++count) {
            sqlite3_bind_int64(walk.next, 1, walk.key);
            sqlite3_bind_int64(walk.next, 2, after);
            if (sqlite3_step(walk.next) != SQLITE_ROW) {
                sqlite3_reset(walk.next);
                break;
            }
            std::snprintf(name, sizeof name, "%s", sqlite3_column_text(walk.next, 0));
            const int size = sqlite3_column_bytes(walk.next, 2);
            std::memcpy(data, sqlite3_column_blob(walk.next, 2), static_cast<size_t>(size));
            after = sqlite3_column_int64(walk.next, 3);
            sqlite3_reset(walk.next);
            benchmark::DoNotOptimize(data);
        }
        if (count != kWalkedItems) return state.SkipWithError("short walk");
    }
    state.SetItemsProcessed(state.iterations() * kWalkedItems);
}

void BM_SqliteKeyWalk(benchmark::State& state) {
    if (!WalkedKey()) return state.SkipWithError("no walked key");
    RawWalk walk("SELECT parent FROM reg_keys WHERE fold = 'WALK00000'",
                 "SELECT name, written, fold FROM reg_keys WHERE parent = ?1 AND fold > ?2 "
                 "ORDER BY fold LIMIT 1");
    if (!walk.next || !walk.key) return state.SkipWithError("no database");
    char name[64];
    for (auto _ : state) {
        int count = 0;
        std::string after;
        for (;; ++count) {
            sqlite3_bind_int64(walk.next, 1, walk.key);
            sqlite3_bind_text(walk.next, 2, after.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(walk.next) != SQLITE_ROW) {
                sqlite3_reset(walk.next);
                break;
            }
            std::snprintf(name, sizeof name, "%s", sqlite3_column_text(walk.next, 0));
            benchmark::DoNotOptimize(sqlite3_column_int64(walk.next, 1));
            after = reinterpret_cast<const char*>(sqlite3_column_text(walk.next, 2));
            sqlite3_reset(walk.next);
            benchmark::DoNotOptimize(name);
        }
        if (count != kWalkedItems) return state.SkipWithError("short walk");
    }
    state.SetItemsProcessed(state.iterations() * kWalkedItems);
}

// Kills `count` writers, each a process of its own that sets a value
// without end, with SIGKILL once it has begun: inside a write, most likely.
bool KillWriters(int count) {
    for (int i = 0; i < count; ++i) {
        int ready[2];
        if (pipe(ready) != 0) return false;
        const pid_t writer = fork();
        if (writer == 0) {
            close(ready[0]);
            const auto place = SettingsPlace(JexConfig::kApplications);
            HKEY key = nullptr;
            if (RegOpenKeyExA(place.root, place.path.c_str(), 0, KEY_WRITE, &key)) _exit(1);
            for (DWORD n = 0;; ++n) {
                RegSetValueExA(key, "Bench.Killed", 0, REG_DWORD, reinterpret_cast<BYTE*>(&n),
                               sizeof n);
                if (n == 0 && write(ready[1], "w", 1) != 1) _exit(2);
            }
        }
        close(ready[1]);
        // A writer that never gets to its first value (stuck behind what
        // an earlier one left) fails the run within a bound, not hangs it.
        char note = 0;
        pollfd wait{ready[0], POLLIN, 0};
        const bool began =
            writer > 0 && poll(&wait, 1, 10000) == 1 && read(ready[0], &note, 1) == 1;
        close(ready[0]);
        if (writer > 0) {
            kill(writer, SIGKILL);
            waitpid(writer, nullptr, 0);
        }
        if (!began) return false;
    }
    return true;
}

// A value read as the library reads its settings (RegGetValueA, which keeps
// its answers while the database is unchanged).
void ReadSettingsValue(benchmark::State& state) {
    const auto place = SettingsPlace(JexConfig::kApplications);
    char data[64];
    for (auto _ : state) {
        DWORD size = sizeof data;
        if (RegGetValueA(place.root, place.path.c_str(), kName, RRF_RT_ANY | RRF_NOEXPAND, nullptr,
                         data, &size) != ERROR_SUCCESS) {
            state.SkipWithError("no value");
            break;
        }
        benchmark::DoNotOptimize(data);
    }
}

void BM_RegGetValue(benchmark::State& state) {
    if (!Env().ok) return state.SkipWithError("no registry");
    ReadSettingsValue(state);
}

// The same once 200 writers have been killed in their writes: a writer's
// death costs the readers nothing.
void BM_RegGetValueAfterKilledWriters(benchmark::State& state) {
    if (!Env().ok) return state.SkipWithError("no registry");
    static const bool killed = KillWriters(200);
    if (!killed) return state.SkipWithError("no writer could be killed");
    ReadSettingsValue(state);
}

BENCHMARK(BM_SqlitePreparedRow);
BENCHMARK(BM_RegQueryValue);
BENCHMARK(BM_RegOpenQueryClose);
BENCHMARK(BM_JexConfigValue);
BENCHMARK(BM_RegGetValue);
BENCHMARK(BM_RegGetValueAfterKilledWriters);
BENCHMARK(BM_SqliteValueWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegEnumValueWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteKeyWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegEnumKeyWalk)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return tavro::bench::RunWithRatios(
        argc, argv,
        {
            {"BM_RegQueryValue", "BM_SqlitePreparedRow"},
            {"BM_RegOpenQueryClose", "BM_SqlitePreparedRow"},
            {"BM_JexConfigValue", "BM_SqlitePreparedRow"},
            {"BM_RegGetValueAfterKilledWriters", "BM_RegGetValue", 1.25},
            {"BM_RegEnumValueWalk", "BM_SqliteValueWalk", 3},
            {"BM_RegEnumKeyWalk", "BM_SqliteKeyWalk", 3},
        });
}
