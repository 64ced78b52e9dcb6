// Platform state directory: where it is, that it is private, and the session number.
#include "platform/PlatformState.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "platform/Program.h"
#include "platform/base/Posix.h"
#include "platform/winerror.h"

namespace platform {
namespace {

constexpr const char* kNotADirectory = "it is a link or not a directory";
constexpr const char* kStateLeaf = "tavro-platform";
// Root's state directory: /var/lib/<kStateLeaf>.
constexpr std::string_view kRootStateDir = "/var/lib/tavro-platform";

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

// `text` as one word of a command a shell reads: as it is when it holds
// only bytes no shell treats specially, else in single quotes (a single
// quote within written '\'').
std::string ShellWord(const std::string& text) {
    const bool plain = !text.empty() && text.find_first_not_of(
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789_-+=./:,@%") == std::string::npos;
    if (plain) return text;
    std::string word = "'";
    for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// The command that runs `program` of the tree this layer was installed
// with, as one shell word: the tree's bin/PROGRAM when this library lies in
// a tree's common/share/ and the program is there (a tree's programs are
// not on PATH), else the bare name (a build's programs).
std::string TreeCommand(const char* program) {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&TreeCommand), &info) || !info.dli_fname) return program;
    const std::filesystem::path folder =
        std::filesystem::path(info.dli_fname).lexically_normal().parent_path();
    if (!folder.is_absolute() || folder.filename() != "share" ||
        folder.parent_path().filename() != "common")
        return program;
    const std::filesystem::path command = folder.parent_path().parent_path() / "bin" / program;
    return access(command.c_str(), X_OK) == 0 ? ShellWord(command.native()) : program;
}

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
std::string DefaultStateDir(uid_t uid = geteuid()) {
    if (uid == 0) return std::string(kRootStateDir);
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

// The services (their names in lower case, as their files are named) whose
// process still holds its life lock in the state directory `dir`: the
// write lock on byte 0 of `services/<name>.live`, an open file description
// lock.
std::string RunningServices(const std::filesystem::path& dir) {
    std::string names;
    std::error_code failed;
    for (std::filesystem::directory_iterator it(dir / "services", failed), end;
         !failed && it != end; it.increment(failed)) {
        const std::filesystem::path& file = it->path();
        if (file.extension() != ".live") continue;
        const ScopedFd fd(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_len = 1;
        if (!fd || fcntl(fd.Get(), F_OFD_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) continue;
        names += (names.empty() ? "" : ", ") + file.stem().string();
    }
    return names;
}

// What a user must do first about the services still running in the
// earlier state directory `earlier`: nothing when none runs there.
std::string StopFirst(const std::filesystem::path& earlier) {
    const std::string running = RunningServices(earlier);
    if (running.empty()) return {};
    return ", and a service still runs there (" + running + "): stop it first, with " +
           kStateDirVar + "=" + ShellWord(earlier.native()) + " " + TreeCommand("TavroService") +
           " -stop,";
}

// The default state directory `path` is not there: when an earlier
// default holds state, the user is told where it is and how to move it
// (stopping first a service that still runs there), and nothing is made
// (neither is used unasked). False, with the last error set, in that case.
bool NoEarlierState(const std::filesystem::path& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 || errno != ENOENT) return true;
    for (const std::filesystem::path& earlier : EarlierDefaults()) {
        if (!HoldsLastingState(earlier)) continue;
        const std::string stop = StopFirst(earlier);
        const std::string from = ShellWord(earlier.native());
        const std::string to = ShellWord(path.native());
        // The folder above is made by the commands where it is missing:
        // nothing is made here.
        const std::filesystem::path parent = path.parent_path();
        const std::string makeParent = lstat(parent.c_str(), &info) == 0
                                           ? std::string()
                                           : "mkdir -p " + ShellWord(parent.native()) + " && ";
        SayOnce("Platform state directory " + path.string() +
                " does not exist, but platform state is at " + earlier.string() +
                ", where earlier builds kept it" +
                (stop.empty() ? ": stop the services that use it and move it with "
                              : stop + " then move it with ") +
                makeParent + "mv " + from + " " + to + ", or start anew with " + makeParent +
                "mkdir -m 0700 " + to + " (or set " + kStateDirVar + " to choose a directory)\n");
        return platform::FailWith(ERROR_ACCESS_DENIED);
    }
    return true;
}

// The default state directory `path` is there: an earlier default that
// still holds state beside it is named, with how to merge its registry
// into the one in use or remove it; it is not used. Looked at once per
// process and directory.
void SayEarlierStateBeside(const std::filesystem::path& path) {
    static std::mutex lookedLock;
    static auto* looked = new std::set<std::filesystem::path>;
    {
        std::lock_guard lock(lookedLock);
        if (!looked->insert(path).second) return;
    }
    for (const std::filesystem::path& earlier : EarlierDefaults()) {
        if (earlier == path || !HoldsLastingState(earlier)) continue;
        const std::string stop = StopFirst(earlier);
        const std::string from = ShellWord(earlier.native());
        const std::string tavroctl = TreeCommand("tavroctl");
        SayOnce("Platform state at " + earlier.string() +
                ", where earlier builds kept it, is not used: the platform state in use is at " +
                path.string() + stop + (stop.empty() ? "; " : " then ") +
                "merge its registry into the one in use with " + kStateDirVar + "=" + from + " " +
                tavroctl + " export HKLM FILE, then " + tavroctl +
                " import FILE, or remove it with rm -r " + from +
                " (mv into the existing directory would put it inside)\n");
    }
}
// `path` without the empty and "." steps a shell's completion or a typist
// leaves in it ("/srv/state/", "/srv//state/."), which would otherwise be
// taken for a directory within the state directory; ".." stays as it is.
std::string NormalPath(const std::string& path) {
    std::string normal = path[0] == '/' ? "/" : "";
    for (size_t at = 0; at < path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string_view step(path.data() + at, end - at);
        if (!step.empty() && step != ".") {
            if (!normal.empty() && normal.back() != '/') normal += '/';
            normal += step;
        }
        at = end + 1;
    }
    return normal.empty() ? "." : normal;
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

namespace {

// A service's state directory, held open from the first look at it: the
// path through that descriptor (/proc/self/fd/N), which reaches the
// directory wherever it is moved while the service runs, so that its
// status, events and registry go on where its state now is (and no write
// by the old path makes the old directory again). Set once, never freed.
std::atomic<const std::string*> g_pinned{nullptr};

// Holds `path` open and takes the path through it, where the system shows
// the directory there; otherwise the service keeps to the path.
void PinStateDir(const std::filesystem::path& path) {
    static std::mutex pinning;
    std::lock_guard lock(pinning);
    if (g_pinned.load()) return;
    const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    std::unique_ptr<std::string> through(new (std::nothrow) std::string);
    struct stat held {
    }, shown{};
    if (through) {
        *through = "/proc/self/fd/" + std::to_string(fd);
        if (fstat(fd, &held) == 0 && stat(through->c_str(), &shown) == 0 &&
            held.st_dev == shown.st_dev && held.st_ino == shown.st_ino) {
            g_pinned = through.release();
            return;
        }
    }
    close(fd);
}

// The path variables of the platform and the tree (read by this process and
// by the programs it starts, the services among them, which start in "/"):
// a relative value is made absolute against the directory this process
// started in, once, as the layer loads and before any thread of the
// program runs, for the process and everything it starts. Where that
// directory cannot be told, the value stays as it is and StateDir refuses
// it.
[[maybe_unused]] const bool g_absolutePaths = [] {
    for (const char* variable : {kStateDirVar, "VANTRIX_HOME"}) {
        const char* value = std::getenv(variable);
        if (!value || !*value || IsAbsolute(value)) continue;
        std::error_code error;
        const std::filesystem::path here = std::filesystem::current_path(error);
        if (error || !here.is_absolute()) continue;
        setenv(variable, (here / value).c_str(), 1);
    }
    return true;
}();

}  // namespace

std::string StateDirText() {
    if (const std::string* pinned = g_pinned.load()) return *pinned;
    const char* dir = std::getenv(kStateDirVar);
    if (dir && *dir) return NormalPath(dir);
    return DefaultStateDir();
}

bool IsStateDirText(const std::string& text) {
    if (const std::string* pinned = g_pinned.load()) return *pinned == text;
    const char* dir = std::getenv(kStateDirVar);
    if (dir && *dir) return text == dir || NormalPath(dir) == text;
    // Root's, the usual one for a node, compared without being made.
    const uid_t uid = geteuid();
    if (uid == 0) return text == kRootStateDir;
    return DefaultStateDir(uid) == text;
}

std::filesystem::path StateDirPath() { return StateDirText(); }

void SayStateDirUnusable(const std::filesystem::path& dir, const std::string& why) {
    SayOnce("Platform state directory " + dir.string() + " cannot be used: " + why + " (set " +
            kStateDirVar + " to choose another)\n");
}

namespace {

// Whether the last look at the state directory in this process refused it.
std::atomic<bool> g_refused{false};

// StateDir's work; its result tells g_refused.
std::filesystem::path OpenStateDir() {
    const char* named = std::getenv(kStateDirVar);
    const bool chosen = named && *named;
    std::filesystem::path path = StateDirPath();
    if (path.empty()) {
        SayOnce("Platform state directory cannot be placed: user " + std::to_string(geteuid()) +
                " has no home directory (set " + kStateDirVar + " to choose one)\n");
        return platform::FailWith(ERROR_ACCESS_DENIED);
    }
    if (!path.is_absolute()) {
        SayStateDirUnusable(path,
                            "it is a relative path, and the current directory cannot be "
                            "told to make it absolute");
        return platform::FailWith(ERROR_ACCESS_DENIED);
    }
    // A refusal makes nothing, not even the folders above the directory.
    if (!chosen && !NoEarlierState(path)) return {};
    MakeParents(path);
    bool made = false;
    if (!EnsurePrivateDir(path, &made)) return {};
    if (!chosen) SayEarlierStateBeside(path);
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

}  // namespace

std::filesystem::path StateDir() {
    if (const std::string* pinned = g_pinned.load()) return *pinned;
    std::filesystem::path path = OpenStateDir();
    g_refused = path.empty();
    if (!path.empty() && StartedAsService()) {
        PinStateDir(path);
        if (const std::string* pinned = g_pinned.load()) return *pinned;
    }
    return path;
}

bool StateDirRefused() { return g_refused; }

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
