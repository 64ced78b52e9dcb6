// Where walks of the registry's keys stand between enumeration calls.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// The places enumerations of keys have reached: the item at an index and its
// place in the order the enumeration walks (a subkey's folded name, a value's
// row id). Each registry call is a transaction of its own, so no SQLite
// cursor outlives it; instead the next call, while the database is as the
// place saw it (the same connection and data version), starts from the place
// and steps over only the items between, rather than counting from the first
// item again. Any change to the database, by any process, changes its data
// version and so sets every kept place aside.
//
// Not thread-safe: the registry's lock guards it. A connection that is
// closed must be forgotten (Clear) before another can take its address.
class EnumPlaces {
public:
    struct Place {
        const sqlite3* db = nullptr;
        unsigned version = 0;
        int64_t key = 0;
        bool values = false;
        uint32_t index = 0;
        int64_t id = 0;
        std::string fold;
        uint64_t used = 0;
    };

    // One call's walk over the values or subkeys of `key` to the item at
    // `index`, inside the call's read transaction on `db`.
    class Walk {
    public:
        Walk(EnumPlaces& places, sqlite3* db, int64_t key, bool values, uint32_t index)
            : places_(places), db_(db), key_(key), values_(values), index_(index) {
            versioned_ =
                sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version_) == SQLITE_OK;
            if (!versioned_) return;
            for (Place& p : places_.places_) {
                if (!Current(p) || p.key != key || p.values != values || p.index > index) continue;
                if (!from_ || p.index > from_->index) from_ = &p;
            }
        }

        // The place to start from, or null to count from the first item.
        const Place* from() const { return from_; }
        // How many items lie between the start and the item asked for.
        int64_t skip() const { return int64_t{index_} - (from_ ? int64_t{from_->index} : 0); }

        // Keeps the place of the item found, moving on the place it came
        // from, so that several walks of one key each keep their own.
        void Reached(int64_t id, std::string fold) {
            if (!versioned_) return;
            std::vector<Place>& all = places_.places_;
            Place* slot = from_;
            if (!slot && all.size() < kMaxPlaces) slot = &all.emplace_back();
            if (!slot) {
                // A place of another connection or data version is of no
                // more use and goes first; then the least recently used.
                slot = &*std::min_element(all.begin(), all.end(),
                                          [this](const Place& a, const Place& b) {
                                              return std::make_pair(Current(a), a.used) <
                                                     std::make_pair(Current(b), b.used);
                                          });
            }
            *slot =
                Place{db_, version_, key_, values_, index_, id, std::move(fold), ++places_.uses_};
        }

    private:
        bool Current(const Place& p) const { return p.db == db_ && p.version == version_; }

        EnumPlaces& places_;
        sqlite3* db_;
        int64_t key_;
        bool values_;
        uint32_t index_;
        bool versioned_ = false;
        unsigned version_ = 0;
        Place* from_ = nullptr;
    };

    EnumPlaces() { places_.reserve(kMaxPlaces); }
    void Clear() { places_.clear(); }

private:
    // Enough for a few threads walking keys at once.
    static constexpr size_t kMaxPlaces = 8;

    std::vector<Place> places_;
    uint64_t uses_ = 0;
};

}  // namespace platform
