// The registry's read cache: answers of RegGetValueA kept while no process has changed the
// database, as SQLite's write-ahead log index tells.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/registry/SqliteDb.h"
#include "platform/winerror.h"
#include "platform/wintypes.h"

namespace platform {

// The header of the database's write-ahead log index: the first bytes of
// the shared memory ("registry.db-shm") through which SQLite tells every
// connection of every process that the database changed. Each commit
// writes a new header (its change counter, last frame and checksum), the
// second of its two copies first; a connection begins each read
// transaction by comparing them and the header with the one it last saw.
// Only SQLite writes it, and only at a commit's end, when the log starts
// again from its beginning, or in a recovery that rewrites both copies, so
// a writer killed at any moment leaves it either as it was or as a whole
// new one that the next connection finds.
using WalHeader = std::array<unsigned char, 48>;

// Answers of RegGetValueA kept for one data version of the database: any
// commit, by this connection or by another process, changes the version
// that SQLite reports inside the next read transaction, and then every kept
// answer goes. What they save is the walk down the key path and the value's
// query; while the log index's header is the one seen before the answers
// were read, no process has committed since, and a read takes a kept
// answer without a transaction at all.
//
// Answers are kept by place: the key id, the folded subkey path and the
// folded value name. Not thread-safe: the registry's lock guards it.
class RegistryReadCache {
public:
    struct Answer {
        LONG rc = ERROR_SUCCESS;  // ERROR_SUCCESS or ERROR_FILE_NOT_FOUND
        DWORD type = 0;
        std::string bytes;
        std::string name;  // as stored, in its letter case
    };
    using Answers = std::unordered_map<std::string, Answer>;

    // Values longer than this are read again each time rather than kept.
    static constexpr size_t kMaxBytes = 4096;

    // db has become the process's connection: its log index is mapped
    // (opening read the database, so SQLite has mapped it already).
    void Attach(const SqliteDb& db);
    // The process's connection goes: another connection's data versions
    // mean nothing to this one, and the mapping goes with it.
    void Forget();
    // A write begins: what is kept may no longer hold.
    void DropAnswers() { answers_.clear(); }

    // The log index's header when its two copies agree (no commit is
    // writing it), else none; none too without a mapped log index.
    std::optional<WalHeader> SteadyHeader() const;
    // The answer kept for `place` of db while the log index still has
    // `header`, or null.
    const Answer* Kept(const SqliteDb& db, const WalHeader& header, const std::string& place) const;
    // The answers valid for db as it is in the caller's read transaction.
    // `header` is the log index's, read before that transaction began (none
    // when none could be had, or a commit was writing it).
    Answers& For(SqliteDb& db, const std::optional<WalHeader>& header);

private:
    static constexpr size_t kMaxAnswers = 1024;

    // The log index as the process's connection maps it; null when it has
    // none (a database that is not in write-ahead mode, or one read through
    // a private copy), and every read then takes its transaction.
    const volatile unsigned char* walIndex_ = nullptr;
    const SqliteDb* db_ = nullptr;
    unsigned version_ = 0;
    // The answers also hold while the log index has header_, when headed_.
    bool headed_ = false;
    WalHeader header_{};
    Answers answers_;
};

}  // namespace platform
