// Platform state directory: where it is, that it is private, and the session number.
#include "platform/PlatformState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/base/Posix.h"
#include "platform/winerror.h"

namespace platform {
namespace {

constexpr const char* kNotADirectory = "it is a link or not a directory";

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
// refused for `why`, else failed with `error`. Said once per process and
// directory, however often it is asked for. The last error: access denied
// for a refusal, else that of `error`.
bool Refuse(const std::filesystem::path& path, const char* why, int error) {
    static std::mutex saidLock;
    static auto* said = new std::set<std::string>;
    std::lock_guard lock(saidLock);
    if (said->insert(path.string()).second) {
        if (why) {
            std::fprintf(stderr,
                         "Platform state directory %s refused: %s (it must be a directory of user "
                         "%u with mode 0700; set %s to choose another)\n",
                         path.c_str(), why, static_cast<unsigned>(geteuid()), kStateDirVar);
        } else {
            std::fprintf(
                stderr,
                "Platform state directory %s cannot be used: %s (set %s to choose another)\n",
                path.c_str(), std::strerror(error), kStateDirVar);
        }
    }
    if (why) return platform::FailWith(ERROR_ACCESS_DENIED);
    errno = error;
    SetLastErrorFromErrno();
    return false;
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
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return (std::filesystem::path(runtime) / "tavro-platform").native();
    const uid_t uid = geteuid();
    if (uid == 0) return "/var/lib/tavro-platform";
    return "/var/tmp/tavro-platform-" + std::to_string(uid);
}

std::filesystem::path StateDirPath() { return StateDirText(); }

std::filesystem::path StateDir() {
    std::filesystem::path path = StateDirPath();
    // The parents of a directory named by the variable are the caller's to
    // make; only the state directory itself is made private.
    std::error_code ignored;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
    bool made = false;
    if (!EnsurePrivateDir(path, &made)) return {};
    // A directory the variable names that was not there (a mistyped name,
    // say) holds none of the state the user expects: said once, by the
    // process that made it.
    const char* named = std::getenv(kStateDirVar);
    if (made && named && *named)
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
