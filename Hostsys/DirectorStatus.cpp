// The director's status file and the look-up of one process by id.
#include "Hostsys/DirectorStatus.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/base/Ascii.h"
#include "platform/base/Files.h"
#include "platform/base/Host.h"

namespace director_status {

namespace {

// The status file's path inside the home. StatusFilePath appends it to the home as given.
constexpr const char* kStatusFile = "/specific/tavro/data/tavro.stat";
// A name cut to this length may miss a longer pattern, so LookUpProcess then also searches the
// full program name.
constexpr size_t kKeptNameLength = 15;  // what /proc/<pid>/comm holds

// atol of a word, kept to the range of process ids: 0 for anything else.
DWORD ProcessId(const char* text) {
    // strtoll sets errno only on overflow, so it is cleared first to tell a fresh overflow from an
    // old one.
    errno = 0;
    const long long value = std::strtoll(text, nullptr, 10);
    // Trailing text is ignored, so "12abc" gives 12. No digits, a value of 0 or less, an overflow
    // or a value above INT32_MAX each give 0, which callers treat as no process.
    if (errno != 0 || value <= 0 || value > INT32_MAX) return 0;
    return static_cast<DWORD>(value);
}

}  // namespace

std::string StatusFilePath(const std::string& home) { return home + kStatusFile; }

bool ReadWord(std::FILE* in, std::string& word) {
    word.clear();
    int c;
    // Leading whitespace is skipped. The word then runs to the next whitespace or the end of the
    // file, and that whitespace character is consumed.
    do {
        c = std::fgetc(in);
    } while (c != EOF && platform::IsAsciiSpace(c));
    for (; c != EOF && !platform::IsAsciiSpace(c); c = std::fgetc(in)) word += static_cast<char>(c);
    return !word.empty();
}

int ReadStatusFile(bool quiet, std::string& pid) {
    pid.clear();
    const char* home = std::getenv("VANTRIX_HOME");
    // An unset or empty home gives kUnknown before any file is opened.
    if (!home || !*home) {
        if (!quiet) std::printf("The VANTRIX_HOME environment variable is not set.\n");
        return kUnknown;
    }
    const std::string path = StatusFilePath(home);
    // Only a regular file is opened, so a directory or device at this path counts as not opened.
    std::FILE* in = platform::OpenRegularFile(path.c_str());
    if (!in) {
        if (!quiet) std::printf("The TAVRO status file, %s could not be opened\n", path.c_str());
        return kUnknown;
    }
    const int status = ReadStatus(in, quiet, pid);
    std::fclose(in);
    return status;
}

int ReadStatus(std::FILE* in, bool quiet, std::string& pid) {
    pid.clear();
    std::string word;
    if (!ReadWord(in, word)) {
        if (!quiet) std::printf("Could not read status from TAVRO status file.\n");
        return kUnknown;
    }
    int status = kUnknown;
    // The checks that follow can override an earlier match. Any other word stays kUnknown.
    // SYSTEM_ERROR counts as down.
    if (word == "SYSTEM_DOWN" || word == "SYSTEM_ERROR") status = kDown;
    if (word == "SYSTEM_STARTING") status = kStarting;
    if (word == "SYSTEM_UP") status = kUp;
    if (word == "SYSTEM_SHUTDOWN") status = kShutdown;
    // Statuses below kStarting carry no process id, so none is read and pid stays empty.
    if (status < kStarting) return status;
    // A missing pid is reported but still returns the status, with pid empty.
    if (!ReadWord(in, pid) && !quiet) std::printf("Could not read PID from TAVRO status file.\n");
    return status;
}

bool ProcessName(DWORD pid, std::string& name) {
    std::optional<std::string> known = platform::ProcessName(static_cast<pid_t>(pid));
    if (!known) return false;
    // name is changed only when the process name is known.
    name = std::move(*known);
    return true;
}

Lookup LookUpProcess(const char* pidText, const char* pattern) {
    Lookup result;
    const DWORD pid = ProcessId(pidText);
    std::string name;
    // An id that is not valid, a process with no known name, or one that has ended gives a result
    // with nothing found.
    if (pid == 0 || !ProcessName(pid, name) || platform::ProcessEnded(static_cast<pid_t>(pid)))
        return result;
    // The order matters. A name holding both "java" and "TavroService" counts as found but not as
    // the service.
    if (name.find("java") != std::string::npos) {
        result.found = true;
    } else if (name.find("TavroService") != std::string::npos) {
        result.found = result.service = true;
    } else if (pattern) {
        // With no pattern, any other process is not found. The full program name is searched only
        // when the pattern is longer than the 15 characters that the short name keeps.
        result.found = name.find(pattern) != std::string::npos ||
                       (std::strlen(pattern) > kKeptNameLength &&
                        platform::ProcessProgramName(static_cast<pid_t>(pid)).find(pattern) !=
                            std::string::npos);
    }
    return result;
}

int CheckPidFile(const char* path, const char* pattern) {
    std::FILE* in = platform::OpenRegularFile(path);
    // A file that cannot be opened, or one holding no word, gives kPidFileUnreadable. Otherwise
    // the result is kPidFileRunning or kPidFileOther, as the first word's process is found or not.
    if (!in) return kPidFileUnreadable;
    const int result = CheckPid(in, pattern);
    std::fclose(in);
    return result;
}

int CheckPid(std::FILE* in, const char* pattern) {
    std::string word;
    if (!ReadWord(in, word)) return kPidFileUnreadable;
    return LookUpProcess(word.c_str(), pattern).found ? kPidFileRunning : kPidFileOther;
}

}  // namespace director_status
