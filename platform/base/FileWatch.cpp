// FileWatch: tells, with one read of one descriptor, whether any of the
// files an answer was read from may have changed since.
#include "platform/base/FileWatch.h"

#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace {

// Events of a directory on the way to a file (names made, removed or
// renamed in it, and its own) or of a watched directory. Writes to the
// files in it are not asked for: a watched file has its own watch, and the
// writes of every other file (a busy temporary directory) would only be
// read and passed over.
constexpr uint32_t kDirectoryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR |
                                      IN_DONT_FOLLOW;
// Events of a watched file, whichever of its names it was written through.
constexpr uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW;

// File systems whose files other machines change without an event here.
bool Remote(const std::string& directory) {
    struct statfs about {};
    if (::statfs(directory.c_str(), &about) != 0) return true;
    switch (static_cast<unsigned long>(about.f_type)) {
        case 0x6969UL:      // NFS
        case 0x517BUL:      // SMB
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
        case 0x65735546UL:  // FUSE
        case 0x01021997UL:  // 9P
        case 0x00C36400UL:  // Ceph
        case 0x5346414FUL:  // AFS
            return true;
        default: return false;
    }
}

// The paths a thread found watched, per watch and set of watches: the
// thread's next look at them takes no lock while that set stands.
struct Confirmed {
    uint64_t watch = 0;
    uint64_t epoch = 0;
    std::vector<std::string> paths;
};
thread_local std::vector<Confirmed> t_confirmed;
// A thread asks for a few lists of paths (the hosts files, the services
// files, a route map): the oldest kept goes first beyond that.
constexpr size_t kConfirmedKept = 8;

// The OneLook scopes open on this thread, and the look without the lock
// that serves the others within them: of which watch, under which set of
// watches, drains and version, and until when.
thread_local int t_looks = 0;
struct HeldLook {
    uint64_t watch = 0;  // none
    uint64_t epoch = 0;
    uint64_t drains = 0;
    uint64_t version = 0;
    std::chrono::steady_clock::time_point until;
};
thread_local HeldLook t_held;

std::atomic<uint64_t> lastWatchId{0};

}  // namespace

namespace platform {

FileWatch& FileWatch::Process() {
    // Never destroyed: caches of other static objects use it until exit.
    static FileWatch* const watch = new FileWatch;
    [[maybe_unused]] static const int hooked =
        ::pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
    return *watch;
}

FileWatch::FileWatch() : id_(lastWatchId.fetch_add(1) + 1) {}

FileWatch::~FileWatch() {
    if (fd_ >= 0) ::close(fd_);
}

// The child of a fork shares the descriptor with its parent: reading it
// would take the parent's events. It makes a watch of its own instead.
void FileWatch::BeforeFork() { Process().mutex_.lock(); }
void FileWatch::AfterForkInParent() { Process().mutex_.unlock(); }
void FileWatch::AfterForkInChild() {
    FileWatch& watch = Process();
    if (watch.fd_ >= 0) ::close(watch.fd_);
    watch.fd_ = -1;
    watch.interest_.clear();
    watch.directories_.clear();
    watch.watched_.clear();
    watch.unwatchable_.clear();
    ++watch.version_;
    ++watch.epoch_;
    watch.mutex_.unlock();
}

uint64_t FileWatch::VersionWithoutLock(uint64_t epoch) {
    // An event that came in before this call either waits on the
    // descriptor (the poll sees it), or was read by a drain that ended
    // before `drains` was taken (the version shows it), or by one that
    // began or ended since (`draining_` moved).
    const uint64_t drains = draining_.load();
    if (drains % 2 != 0) return 0;
    const int fd = fd_.load();
    if (fd < 0) return 0;
    // Within a scope, a look of the last few moments holds while nothing
    // has moved since it (a drain, a new set of watches, another version).
    const auto now =
        t_looks > 0 ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    if (t_looks > 0 && t_held.watch == id_ && t_held.epoch == epoch && t_held.drains == drains &&
        now < t_held.until && version_.load() == t_held.version)
        return t_held.version;
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 0) != 0) return 0;
    const uint64_t version = version_.load();
    if (draining_.load() != drains || epoch_.load() != epoch) return 0;
    if (t_looks > 0)
        t_held = {id_, epoch, drains, version, now + std::chrono::milliseconds(kOneLookServesMs)};
    return version;
}

FileWatch::OneLook::OneLook() { ++t_looks; }

FileWatch::OneLook::~OneLook() {
    if (--t_looks == 0) t_held.watch = 0;
}

void FileWatch::Confirm(const std::vector<std::string>& paths, uint64_t epoch) {
    for (Confirmed& c : t_confirmed) {
        if (c.watch != id_ || c.paths != paths) continue;
        c.epoch = epoch;
        return;
    }
    try {
        if (t_confirmed.size() >= kConfirmedKept) t_confirmed.erase(t_confirmed.begin());
        t_confirmed.push_back({id_, epoch, paths});
    } catch (...) {
        // No memory: this thread's next look takes the lock.
    }
}

uint64_t FileWatch::PathVersion(std::string_view path) {
    const uint64_t epoch = epoch_.load();
    const bool confirmed =
        std::any_of(t_confirmed.begin(), t_confirmed.end(), [&](const Confirmed& c) {
            return c.watch == id_ && c.epoch == epoch && c.paths.size() == 1 && c.paths[0] == path;
        });
    if (confirmed)
        if (const uint64_t version = VersionWithoutLock(epoch)) return version;
    return VersionLocked(std::vector<std::string>{std::string(path)});
}

uint64_t FileWatch::Version(const std::vector<std::string>& paths) {
    const uint64_t epoch = epoch_.load();
    const bool confirmed = std::any_of(
        t_confirmed.begin(), t_confirmed.end(),
        [&](const Confirmed& c) { return c.watch == id_ && c.epoch == epoch && c.paths == paths; });
    if (confirmed)
        if (const uint64_t version = VersionWithoutLock(epoch)) return version;
    return VersionLocked(paths);
}

uint64_t FileWatch::VersionLocked(const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (unavailable_) return 0;
    if (fd_ < 0) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) {
            unavailable_ = true;
            return 0;
        }
    }
    Drain();
    if (unavailable_) return 0;
    bool all = true;
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        if (watched_.count(path) != 0) continue;
        if (watched_.size() + unwatchable_.size() >= kMaxPaths) {
            Forget();
            ++version_;
            // The paths of this call before this one went with the rest:
            // no version holds for all of them.
            if (i > 0) all = false;
        }
        if (unwatchable_.count(path) != 0 || !Watch(path)) {
            // Tried again after an event (a link on the way replaced, say).
            unwatchable_.insert(path);
            all = false;
            continue;
        }
        watched_.insert(path);
    }
    if (!all) return 0;
    Confirm(paths, epoch_.load());
    const uint64_t version = version_.load();
    // Events just read under the lock: as good a look as a poll.
    HoldLook(version);
    return version;
}

void FileWatch::HoldLook(uint64_t version) {
    if (t_looks == 0) return;
    t_held = {id_, epoch_.load(), draining_.load(), version,
              std::chrono::steady_clock::now() + std::chrono::milliseconds(kOneLookServesMs)};
}

size_t FileWatch::PathCount() {
    std::lock_guard<std::mutex> hold(mutex_);
    return watched_.size() + unwatchable_.size();
}

void FileWatch::Drain() {
    // Room for one event of the longest name: each read takes what fits,
    // the loop the rest. It is small because a thread's stack keeps every
    // page it ever used, and each connection's thread comes through here.
    alignas(inotify_event) char buffer[sizeof(inotify_event) + NAME_MAX + 1];
    bool moved = false;
    // A file written or changed in place is still the file its watch is on;
    // any other event (a name made, removed or renamed, a watch ended) may
    // have put another file or directory under a watched path, so every
    // watch is made again. Making a watch of a directory costs in proportion
    // to the names the kernel holds for it: a busy /tmp makes that dear.
    bool stale = false;
    constexpr uint32_t kInPlace = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_ISDIR;
    ++draining_;
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        if (got <= 0) {
            // The descriptor fails: the callers examine their files.
            unavailable_ = true;
            moved = stale = true;
            break;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event{};
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof event;
            at += static_cast<ssize_t>(sizeof event + event.len);
            if (event.mask & IN_Q_OVERFLOW) {
                moved = stale = true;
                continue;
            }
            const auto found = interest_.find(event.wd);
            if (found == interest_.end()) continue;  // a watch already given up
            const auto& names = found->second;
            if (event.len == 0 || names.count("") != 0 ||
                names.count(std::string(name, ::strnlen(name, event.len))) != 0) {
                moved = true;
                if (event.len != 0 || (event.mask & ~kInPlace) != 0) stale = true;
            }
        }
    }
    if (stale) Forget();
    if (moved) ++version_;
    ++draining_;
}

void FileWatch::Forget() {
    ++epoch_;
    for (const auto& [wd, names] : interest_) ::inotify_rm_watch(fd_, wd);
    interest_.clear();
    directories_.clear();
    watched_.clear();
    unwatchable_.clear();
}

bool FileWatch::WatchName(const std::string& directory, const std::string& name) {
    // Paths share their first directories: each is watched once.
    auto known = directories_.find(directory);
    if (known == directories_.end()) {
        const int wd = ::inotify_add_watch(fd_, directory.c_str(), kDirectoryEvents);
        if (wd < 0) return false;
        known = directories_.emplace(directory, wd).first;
    }
    interest_[known->second].insert(name);
    return true;
}

bool FileWatch::Watch(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    std::vector<std::string> names;
    for (size_t at = 0; at < path.size();) {
        const size_t slash = path.find('/', at);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > at) names.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    if (names.empty()) return false;
    for (const std::string& name : names)
        if (name == "." || name == "..") return false;
    if (Remote("/")) return false;
    std::string directory = "/";
    for (size_t i = 0; i < names.size(); ++i) {
        // The name is watched before it is examined: a change after that
        // comes in as an event.
        if (!WatchName(directory, names[i])) return false;
        const std::string next = (i == 0 ? "/" : directory + "/") + names[i];
        struct stat about {};
        if (::lstat(next.c_str(), &about) != 0)
            return errno == ENOENT || errno == ENOTDIR;  // its appearing is an event
        if (S_ISLNK(about.st_mode)) return false;
        if (i + 1 == names.size()) {
            const bool isDirectory = S_ISDIR(about.st_mode);
            if (isDirectory && Remote(next)) return false;
            const int wd = ::inotify_add_watch(fd_, next.c_str(),
                                               isDirectory ? kDirectoryEvents : kFileEvents);
            if (wd < 0) return false;
            interest_[wd].insert("");
            return true;
        }
        if (!S_ISDIR(about.st_mode)) return true;  // the path cannot exist until this changes
        if (Remote(next)) return false;
        directory = next;
    }
    return true;
}

}  // namespace platform
