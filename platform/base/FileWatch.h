// FileWatch: tells, with one read of one descriptor, whether any of the
// files an answer was read from may have changed since.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace platform {

// The process's watch over files that answers are read from (inotify). Each
// file is watched itself (a write through any of its names) and by its name
// in every directory of its path (the file, or a directory on the way,
// created, removed or replaced by a rename). Version() gives a number that
// changes whenever such an event has come in since it was last given; the
// number is taken before a file is read, so that an answer kept with it is
// reused only while nothing has happened to its files. Where a path cannot
// be watched (inotify unavailable, a relative path, a symbolic link or "."
// and ".." on the way, too many watches) Version() gives 0 and the caller
// examines the files itself. Thread-safe; a forked child starts afresh.
//
// A thread that asks again for paths it found watched before takes no
// lock: it looks whether events wait on the descriptor (one poll) and, when
// none do and no other thread is reading them meanwhile, gives the version
// as it stands. Only a waiting event, or a path not yet watched, takes the
// lock to read the events and make watches.
class FileWatch {
public:
    // The watch of this process.
    static FileWatch& Process();

    // The version under which `paths` are watched now: any event on one of
    // them (or a lost event) since gives another. 0 when one of them cannot
    // be watched.
    uint64_t Version(const std::vector<std::string>& paths);
    // Version of the one path, without a copy of it when this thread found
    // it watched before (a route map asks so for every connection).
    uint64_t PathVersion(std::string_view path);

    // The paths it keeps now, watched or not. At most kMaxPaths: the names
    // looked up can come from peers, so a new path beyond that starts the
    // watch afresh (with a new version) instead of growing it.
    size_t PathCount();
    static constexpr size_t kMaxPaths = 1024;

    // While one lives on a thread, the first look there without the lock
    // (one poll) serves the thread's later looks of the next
    // kOneLookServesMs too, for paths found watched before, as long as no
    // event has been read, no watch given up and the version has not
    // moved meanwhile: a connection's files (its hosts and services files,
    // its route map) are examined once. A change after that first look is
    // seen by the first look of the next scope, or by a look after the
    // bound. Scopes nest; the outermost decides.
    class OneLook {
    public:
        OneLook();
        ~OneLook();
        OneLook(const OneLook&) = delete;
        OneLook& operator=(const OneLook&) = delete;
    };
    static constexpr int kOneLookServesMs = 100;

    FileWatch();
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

private:
    // The version for paths this thread found watched under the set of
    // watches `epoch` (read before it looked), when no event waits and
    // none is being read; 0 when the lock must be taken.
    uint64_t VersionWithoutLock(uint64_t epoch);
    // Version under the lock: reads the events, watches what is new.
    uint64_t VersionLocked(const std::vector<std::string>& paths);
    // Keeps, for this thread, that `paths` are watched under the set of
    // watches `epoch`.
    void Confirm(const std::vector<std::string>& paths, uint64_t epoch);
    // Within a OneLook scope, keeps `version` as this thread's look now.
    void HoldLook(uint64_t version);
    // Reads the events that came in; on one that matters, forgets every
    // watch (they are made again on the next call) and moves the version.
    void Drain();
    void Forget();
    bool Watch(const std::string& path);
    bool WatchName(const std::string& directory, const std::string& name);

    static void BeforeFork();
    static void AfterForkInParent();
    static void AfterForkInChild();

    std::mutex mutex_;
    std::atomic<int> fd_{-1};
    bool unavailable_ = false;
    std::atomic<uint64_t> version_{1};
    // Odd while a thread reads events (Drain): a look without the lock at
    // that time, or across it, cannot tell whether it missed one.
    std::atomic<uint64_t> draining_{0};
    // Moves whenever watches are given up (Forget, a fork): what a thread
    // found watched before holds only while it stays.
    std::atomic<uint64_t> epoch_{1};
    // This watch among all made in the process, for what threads keep.
    const uint64_t id_;
    std::unordered_set<std::string> watched_;
    std::unordered_set<std::string> unwatchable_;
    // Per watch descriptor: the names in the directory that matter ("" for
    // every name, and for the events of the file or directory itself).
    std::unordered_map<int, std::unordered_set<std::string>> interest_;
    // The watch descriptor of each directory watched for names in it.
    std::unordered_map<std::string, int> directories_;
};

}  // namespace platform
