// Where the platform layer keeps its state and which session a process is in.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// Environment variable naming the state directory (registry database,
// named objects, service records and control sockets, event log).
inline constexpr const char* kStateDirVar = "TAVRO_PLATFORM_DIR";
// Environment variable holding the session number; processes started by the
// service-manager stand-in (and their children) carry "0".
inline constexpr const char* kSessionVar = "TAVRO_SESSION";

// Where the state directory is: the variable's value when set and not
// empty, else a place that lasts whatever the session: /var/lib/tavro-platform
// for root, $XDG_STATE_HOME/tavro-platform for anyone else, or
// tavro-platform under .local/state of the home directory when
// XDG_STATE_HOME is unset or not an absolute path (the user database's home
// when HOME is). Empty when the user has no home directory.
std::filesystem::path StateDirPath();
// The same as text, for a caller that only compares it (the registry, on
// every read): no path is built.
std::string StateDirText();
// Whether StateDirText() gives `text` now; without building the text when
// the variable (or the directory a service holds) names it as it stands.
bool IsStateDirText(const std::string& text);

// The state directory, created (0700) on first use with its missing
// parents (0755, whatever the umask). It must belong to the effective user,
// be a directory (not a link) and give the group and others no access;
// otherwise it is refused: an empty path, the last error
// ERROR_ACCESS_DENIED, and one line on standard error saying why. A
// default directory that is not there while one of the earlier defaults
// ($XDG_RUNTIME_DIR/tavro-platform, /var/tmp/tavro-platform-<uid>) holds
// state is refused too, making nothing, the line saying how to move that
// state (and how to stop first a service that still runs there); one that
// is there while an earlier default holds state too is used, and a line
// names the earlier one with how to merge or remove it. The variable's
// value is taken without its empty and "." steps (a trailing slash); a
// relative one was made absolute against the directory the process started
// in (for the programs it starts too) as the layer loaded, or is refused
// where that directory could not be told.
std::filesystem::path StateDir();

// Whether the last StateDir() of this process refused the state directory:
// its line on standard error has said why, and a program's own line after
// it says only that the platform state could not be opened.
bool StateDirRefused();

// Says once per process, on standard error, that the state directory `dir`
// cannot be used and `why`, in the line of StateDir's own refusals.
void SayStateDirUnusable(const std::filesystem::path& dir, const std::string& why);

// A subdirectory of the state directory, created (0700) on first use; an
// empty path with the last error set when the state directory is refused
// or the subdirectory cannot be made.
std::filesystem::path StateSubdir(const std::string& name);

// Creates (or opens) a file of the state directory for writing, 0600
// whatever the umask, close-on-exec, never through a link. `flags` adds to
// O_CREAT | O_CLOEXEC | O_NOFOLLOW. A descriptor, or -1 with errno set.
[[nodiscard]] int OpenStateFile(const std::filesystem::path& path, int flags);

// The file the service manager gives the program of service `name` as its
// standard output and error (appended to); an empty path with the last
// error set when the state directory is refused.
std::filesystem::path ServiceOutputFile(const std::string& name);

// Session of this process: 0 for services, 1 otherwise.
int SessionId();

}  // namespace platform
