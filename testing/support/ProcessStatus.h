// What a process's status shows of its resources: resident memory, threads, descriptors,
// processor time; how its log reports a shortage of descriptors; the pid of an ended process.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace tavro::testing {

// A number field of /proc/self/status ("VmRSS:" and "VmHWM:" in KiB,
// "Threads:"); -1 when it is not there.
inline long StatusField(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// Starts the peak resident size ("VmHWM:") afresh from the current one;
// false when the system does not let it.
inline bool ResetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// The descriptors this process has open; -1 when they cannot be listed.
inline int OpenDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int count = 0;
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count - 1;  // the one listing them
}

// The entries of /proc/PID/FOLDER: a process's open descriptors ("fd") or
// its threads ("task"); -1 when they cannot be listed.
inline int ProcessEntries(pid_t pid, const char* folder) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/" + folder).c_str());
    if (!dir) return -1;
    int count = 0;
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;
}

// The pipes this process has open; -1 when they cannot be listed.
inline int OpenPipes() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int pipes = 0;
    char target[64];
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0 && std::strncmp(target, "pipe:", 5) == 0) ++pipes;
    }
    ::closedir(dir);
    return pipes;
}

// The processor time process `pid` has used so far (user and system), in
// clock ticks; -1 when it cannot be read.
inline long CpuTicks(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold spaces: the fields follow its last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    long utime = -1, stime = -1;
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i == 12) utime = std::stol(field);
        if (i == 13) stime = std::stol(field);
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// The pid of a process that has ended and been reaped: no process has it
// until the system hands it out again. -1 when no process could be started
// or reaped.
inline pid_t DeadPid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    if (child < 0) return -1;
    pid_t reaped;
    while ((reaped = ::waitpid(child, nullptr, 0)) < 0 && errno == EINTR) {
    }
    return reaped == child ? child : -1;
}

// Whether a program's log (its standard error) reports each shortage of
// descriptors once, not at every try: no line with "retrying" follows
// another before a line with "accepting again" ends that shortage.
inline bool EachShortageReportedOnce(const std::string& log) {
    bool shortage = false;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("retrying") != std::string::npos) {
            if (shortage) return false;
            shortage = true;
        } else if (line.find("accepting again") != std::string::npos) {
            shortage = false;
        }
    }
    return true;
}

}  // namespace tavro::testing
