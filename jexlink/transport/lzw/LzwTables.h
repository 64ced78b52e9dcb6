// The memory of the LZW coders' tables: zeroed tables, tables made page by page as codes reach
// them, and the spare tables that ended coders leave for the next ones.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "jexlink/transport/lzw/LzwBitIO.h"

// A dictionary table from calloc: large zeroed tables then cost neither a
// memset nor a page fault per page that is never touched.
struct LzwFree {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using LzwTable = std::unique_ptr<T[], LzwFree>;

// A table with an entry per code, made in zeroed pages of 64 entries as
// they are first written, so that its memory follows the codes that use it.
template <typename T>
class LzwPages {
public:
    LzwPages() = default;
    LzwPages(const LzwPages&) = delete;
    LzwPages& operator=(const LzwPages&) = delete;

    // The entry of code, or null when its page was never made.
    T* Find(int code) const {
        T* page = pages_[static_cast<size_t>(code >> kPageBits)].get();
        return page ? page + (code & kPageMask) : nullptr;
    }
    // The entry of code, its page made if need be; null without memory.
    T* Make(int code) {
        if (!owned_) {
            owned_.reset(new (std::nothrow) LzwTable<T>[kPages]());
            if (!owned_) return nullptr;
            pages_ = owned_.get();
        }
        LzwTable<T>& page = pages_[static_cast<size_t>(code >> kPageBits)];
        if (!page) page.reset(static_cast<T*>(std::calloc(kPageMask + 1, sizeof(T))));
        return page ? page.get() + (code & kPageMask) : nullptr;
    }
    // The entry of a code whose page was made.
    T& operator[](int code) const {
        return pages_[static_cast<size_t>(code >> kPageBits)]
                     [static_cast<size_t>(code & kPageMask)];
    }
    void Clear() {
        if (!owned_) return;
        for (size_t i = 0; i < kPages; ++i) {
            const LzwTable<T>& page = pages_[i];
            if (page) std::memset(static_cast<void*>(page.get()), 0, sizeof(T) * (kPageMask + 1));
        }
    }

private:
    static constexpr int kPageBits = 6;
    static constexpr int kPageMask = (1 << kPageBits) - 1;
    static constexpr size_t kPages = (LzwCodeWidth::kCodeLimit >> kPageBits) + 1;
    // No page made: shared by every codec that has made none, never written.
    static LzwTable<T>* None() {
        static LzwTable<T> none[kPages];
        return none;
    }
    // The page pointers are made with the first page: a codec that never
    // codes anything (a session that ends before its first data) neither
    // zeroes nor destroys its 1,024 of them. pages_ is owned_ once made,
    // else None(), so that a look-up never tests which.
    std::unique_ptr<LzwTable<T>[]> owned_;
    LzwTable<T>* pages_ = None();
};

// Emptied tables of ended coders, kept for the next connection's (a process
// that serves one connection after the other would otherwise zero fresh
// ones for each: a megabyte for an encoder). At most kKept are kept; any
// thread may take and give.
template <class Tables>
class LzwSparePool {
public:
    static constexpr size_t kKept = 4;

    // The pool of one coder's kind of tables; it lives as long as the process.
    static LzwSparePool& Of() {
        static auto* spares = new LzwSparePool;
        return *spares;
    }

    bool Take(Tables& tables) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (spares_.empty()) return false;
        tables = std::move(spares_.back());
        spares_.pop_back();
        return true;
    }
    // Keeps tables in their first state, or lets them go when enough are
    // kept.
    void Give(Tables&& tables) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (spares_.size() >= kKept) return;
        try {
            spares_.push_back(std::move(tables));
        } catch (...) {
            // Without memory to keep them, the tables are simply freed.
        }
    }

private:
    std::mutex mutex_;
    std::vector<Tables> spares_;
};
