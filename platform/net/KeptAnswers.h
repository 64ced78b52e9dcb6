// KeptAnswers: answers kept by key until a time of their own, in a table of bounded size.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

namespace platform {

// Answers kept for a while each, at most `capacity` of them. A full table
// makes room for a new answer by dropping the expired ones first, then the
// one kept longest ago: never the whole table, so that a busy process keeps
// the answers it still uses. Not thread-safe: the owner locks. Keep may
// throw std::bad_alloc (the answer is then not kept).
template <class Value>
class KeptAnswers {
public:
    using Clock = std::chrono::steady_clock;

    explicit KeptAnswers(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

    // The answer kept for `key` while it holds at `now`; an expired one is
    // dropped.
    const Value* Find(const std::string& key, Clock::time_point now) {
        auto at = entries_.find(key);
        if (at == entries_.end()) return nullptr;
        if (now < at->second.until) return &at->second.value;
        entries_.erase(at);
        return nullptr;
    }

    // Keeps `value` for `key` until `until`, in place of any answer kept for it.
    void Keep(const std::string& key, Value value, Clock::time_point until, Clock::time_point now) {
        auto at = entries_.find(key);
        if (at == entries_.end()) {
            MakeRoom(now);
            at = entries_.try_emplace(key).first;
        }
        at->second = Entry{std::move(value), until, ++kept_};
    }

    void Erase(const std::string& key) { entries_.erase(key); }
    void Clear() { entries_.clear(); }
    size_t Size() const { return entries_.size(); }

private:
    struct Entry {
        Value value;
        Clock::time_point until;
        uint64_t order = 0;  // when it was kept, in the order of Keep calls
    };

    void MakeRoom(Clock::time_point now) {
        if (entries_.size() < capacity_) return;
        std::erase_if(entries_, [now](const auto& entry) { return entry.second.until <= now; });
        while (entries_.size() >= capacity_) {
            auto oldest = entries_.begin();
            for (auto it = entries_.begin(); it != entries_.end(); ++it)
                if (it->second.order < oldest->second.order) oldest = it;
            entries_.erase(oldest);
        }
    }

    const size_t capacity_;
    uint64_t kept_ = 0;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace platform
