// The registry's read cache: answers of RegGetValueA kept while no process has changed the
// database, as SQLite's write-ahead log index tells.
#include "platform/registry/RegistryReadCache.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace platform {

namespace {

constexpr int kWalIndexRegion = 32768;
constexpr size_t kWalHeaderIsInit = 12;

const volatile unsigned char* MapWalIndex(const SqliteDb& db) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        !file || !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap)
        return nullptr;
    volatile void* region = nullptr;
    if (file->pMethods->xShmMap(file, 0, kWalIndexRegion, 0, &region) != SQLITE_OK) return nullptr;
    return static_cast<const volatile unsigned char*>(region);
}

}  // namespace

void RegistryReadCache::Attach(const SqliteDb& db) { walIndex_ = MapWalIndex(db); }

void RegistryReadCache::Forget() {
    walIndex_ = nullptr;
    answers_.clear();
    db_ = nullptr;
    headed_ = false;
}

std::optional<WalHeader> RegistryReadCache::SteadyHeader() const {
    if (!walIndex_) return std::nullopt;
    // In words (the mapping starts a page, and a header is six of them),
    // in the order opposite to a writer's: equal copies are one header.
    constexpr size_t kWords = sizeof(WalHeader) / sizeof(uint64_t);
    static_assert(kWords * sizeof(uint64_t) == sizeof(WalHeader));
    const auto* words = reinterpret_cast<const volatile uint64_t*>(walIndex_);
    uint64_t first[kWords];
    uint64_t second[kWords];
    for (size_t i = 0; i < kWords; ++i) first[i] = words[i];
    std::atomic_thread_fence(std::memory_order_acquire);
    for (size_t i = 0; i < kWords; ++i) second[i] = words[kWords + i];
    if (std::memcmp(first, second, sizeof first) != 0) return std::nullopt;
    WalHeader header;
    std::memcpy(header.data(), first, sizeof first);
    if (header[kWalHeaderIsInit] == 0) return std::nullopt;
    return header;
}

const RegistryReadCache::Answer* RegistryReadCache::Kept(const SqliteDb& db,
                                                         const WalHeader& header,
                                                         const std::string& place) const {
    if (db_ != &db || !headed_ || header_ != header) return nullptr;
    auto at = answers_.find(place);
    return at == answers_.end() ? nullptr : &at->second;
}

RegistryReadCache::Answers& RegistryReadCache::For(SqliteDb& db,
                                                   const std::optional<WalHeader>& header) {
    unsigned version = 0;
    if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_DATA_VERSION, &version) !=
            SQLITE_OK ||
        db_ != &db || version_ != version || answers_.size() >= kMaxAnswers) {
        answers_.clear();
        db_ = &db;
        version_ = version;
        headed_ = false;
    }
    // The transaction sees every commit whose header was written before it
    // began, so the answers (all of this data version) hold while the
    // header stays the one read then.
    headed_ = header.has_value();
    if (header) header_ = *header;
    return answers_;
}

}  // namespace platform
