// Platform state directory: where it is, that it is private, and the session number.
#include "platform/PlatformState.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/base/Posix.h"
#include "platform/winerror.h"

namespace platform {
namespace {

constexpr const char* kNotADirectory = "it is a link or not a directory";
constexpr const char* kStateLeaf = "tavro-platform";

// Writes `line` on standard error once per process, however often it is
// asked for.
void SayOnce(const std::string& line) {
    static std::mutex saidLock;
    static auto* said = new std::set<std::string>;
    std::lock_guard lock(saidLock);
    if (said->insert(line).second) std::fputs(line.c_str(), stderr);
}

// Why `path`, which could not be opened (`error`), is refused as a state
// directory; null when it is not known to be anything it should not be.
// Another user's private directory cannot be opened at all: its owner is
// read from its entry in its parent.
const char* WhyNotOpened(const std::filesystem::path& path, int error) {
    if (error == ELOOP || error == ENOTDIR) return kNotADirectory;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return nullptr;
    if (!S_ISDIR(info.st_mode)) return kNotADirectory;
    if (info.st_uid != geteuid()) return "it belongs to another user";
    return nullptr;
}

// The line on standard error of a state directory that cannot be used:
// refused for `why`, else failed with `error`. The last error: access
// denied for a refusal, else that of `error`.
bool Refuse(const std::filesystem::path& path, const char* why, int error) {
    if (!why) {
        SayStateDirUnusable(path, std::strerror(error));
        errno = error;
        SetLastErrorFromErrno();
        return false;
    }
    SayOnce("Platform state directory " + path.string() + " refused: " + why +
            " (it must be a directory of user " + std::to_string(geteuid()) +
            " with mode 0700; set " + kStateDirVar + " to choose another)\n");
    return platform::FailWith(ERROR_ACCESS_DENIED);
}

bool IsAbsolute(const char* path) { return path && path[0] == '/'; }

// The home directory of user `uid` in the user database, looked up once per
// user; empty when it has none.
std::string AccountHome(uid_t uid) {
    static std::mutex lock;
    static std::optional<uid_t> known;
    static auto* home = new std::string;
    std::lock_guard hold(lock);
    if (known == uid) return *home;
    passwd entry{};
    std::vector<char> buffer;
    const passwd* found = FindUser(uid, entry, buffer);
    const bool listed = found && IsAbsolute(found->pw_dir);
    *home = listed ? found->pw_dir : "";
    known = uid;
    return *home;
}

// The default state directory: root's under /var/lib; another user's under
// XDG_STATE_HOME, else under the home directory, which comes from the user
// database when HOME is unset or not an absolute path (a boot script, a
// cron job). Empty when the user has no home directory.
std::string DefaultStateDir() {
    const uid_t uid = geteuid();
    if (uid == 0) return std::string("/var/lib/") + kStateLeaf;
    const char* stateHome = std::getenv("XDG_STATE_HOME");
    if (IsAbsolute(stateHome)) return (std::filesystem::path(stateHome) / kStateLeaf).native();
    const char* home = std::getenv("HOME");
    const std::string base = IsAbsolute(home) ? std::string(home) : AccountHome(uid);
    if (base.empty()) return {};
    return (std::filesystem::path(base) / ".local" / "state" / kStateLeaf).native();
}

// Where earlier builds kept the state when the variable was unset: the
// session's runtime directory (a tmpfs removed at logout and at reboot),
// else, for users other than root, a directory under /var/tmp.
std::vector<std::filesystem::path> EarlierDefaults() {
    const std::string uid = std::to_string(geteuid());
    std::vector<std::filesystem::path> dirs;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (IsAbsolute(runtime)) dirs.push_back(std::filesystem::path(runtime) / kStateLeaf);
    const std::filesystem::path session = "/run/user/" + uid + "/" + kStateLeaf;
    if (dirs.empty() || dirs.front() != session) dirs.push_back(session);
    if (geteuid() != 0) dirs.push_back("/var/tmp/tavro-platform-" + uid);
    return dirs;
}

// Whether `dir` is a directory of the effective user holding state that
// lasts: a registry or an event log.
bool HoldsLastingState(const std::filesystem::path& dir) {
    struct stat info {};
    if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid())
        return false;
    return lstat((dir / "registry.db").c_str(), &info) == 0 ||
           lstat((dir / "eventlog").c_str(), &info) == 0;
}

// The default state directory `path` is not there: when an earlier
// default holds state, the user is told where it is and how to move it,
// and nothing is made (neither is used unasked). False, with the last
// error set, in that case.
bool NoEarlierState(const std::filesystem::path& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 || errno != ENOENT) return true;
    for (const std::filesystem::path& earlier : EarlierDefaults()) {
        if (!HoldsLastingState(earlier)) continue;
        SayOnce("Platform state directory " + path.string() +
                " does not exist, but platform state is at " + earlier.string() +
                ", where earlier builds kept it: stop the services that use it and move it with "
                "mv " +
                earlier.string() + " " + path.string() + ", or start anew with mkdir -m 0700 " +
                path.string() + " (or set " + kStateDirVar + " to choose a directory)\n");
        return platform::FailWith(ERROR_ACCESS_DENIED);
    }
    return true;
}

// Makes the missing directories above `path`, 0755 whatever the umask: a
// directory above the state that others may write to lets them move the
// state directory aside and put another in its place.
void MakeParents(const std::filesystem::path& path) {
    std::filesystem::path at;
    for (const std::filesystem::path& part : path.parent_path()) {
        at /= part;
        if (mkdir(at.c_str(), 0755) != 0) continue;
        // Through a descriptor of the new directory, never the path again:
        // a link put in its place meanwhile is not followed.
        const ScopedFd made(open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (made) fchmod(made.Get(), 0755);
    }
}

// Makes `path` a directory 0700 unless it exists (`made` then tells that
// it was made here); then checks that it is a private directory of the
// effective user. False with the last error set and a line on standard
// error.
bool EnsurePrivateDir(const std::filesystem::path& path, bool* made = nullptr) {
    const bool created = mkdir(path.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) return Refuse(path, nullptr, errno);
    if (made) *made = created;
    ScopedFd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!dir || fstat(dir.Get(), &info) != 0) {
        const int error = errno;
        return Refuse(path, WhyNotOpened(path, error), error);
    }
    if (info.st_uid != geteuid()) return Refuse(path, "it belongs to another user", 0);
    if ((info.st_mode & 077) != 0) return Refuse(path, "the group or others have access to it", 0);
    return true;
}

}  // namespace

std::string StateDirText() {
    const char* dir = std::getenv(kStateDirVar);
    if (dir && *dir) return dir;
    return DefaultStateDir();
}

std::filesystem::path StateDirPath() { return StateDirText(); }

void SayStateDirUnusable(const std::filesystem::path& dir, const std::string& why) {
    SayOnce("Platform state directory " + dir.string() + " cannot be used: " + why + " (set " +
            kStateDirVar + " to choose another)\n");
}

std::filesystem::path StateDir() {
    const char* named = std::getenv(kStateDirVar);
    const bool chosen = named && *named;
    std::filesystem::path path = StateDirPath();
    if (path.empty()) {
        SayOnce("Platform state directory cannot be placed: user " + std::to_string(geteuid()) +
                " has no home directory (set " + kStateDirVar + " to choose one)\n");
        return platform::FailWith(ERROR_ACCESS_DENIED);
    }
    MakeParents(path);
    if (!chosen && !NoEarlierState(path)) return {};
    bool made = false;
    if (!EnsurePrivateDir(path, &made)) return {};
    // A directory the variable names that was not there (a mistyped name,
    // say) holds none of the state the user expects: said once, by the
    // process that made it.
    if (made && chosen)
        std::fprintf(stderr,
                     "Platform state directory %s did not exist: a new, empty platform state was "
                     "made there (%s names it)\n",
                     path.c_str(), kStateDirVar);
    return path;
}

std::filesystem::path StateSubdir(const std::string& name) {
    std::filesystem::path state = StateDir();
    if (state.empty()) return {};
    std::filesystem::path path = state;
    for (const std::filesystem::path& part : std::filesystem::path(name)) {
        path /= part;
        if (!EnsurePrivateDir(path)) return {};
    }
    return path;
}

int OpenStateFile(const std::filesystem::path& path, int flags) {
    int fd = RetryOnEintr(
        [&] { return open(path.c_str(), flags | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); });
    // A file made by an older version, or under another umask, is made
    // private too; one its owner made read-only stays so.
    struct stat info {};
    if (fd >= 0 && fstat(fd, &info) == 0 && (info.st_mode & 077) != 0)
        fchmod(fd, info.st_mode & 0700);
    return fd;
}

int SessionId() {
    const char* session = std::getenv(kSessionVar);
    return (session && session[0] == '0' && session[1] == '\0') ? 0 : 1;
}

}  // namespace platform
