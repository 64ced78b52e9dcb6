// Fuzz support: temporary directories of one fuzz process, removed when it ends.
#pragma once

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzz_support {

// Where scratch directories go: TMPDIR when it is set (a runner that removes
// what a killed target leaves names one), else /dev/shm when it is a memory
// file system that anyone may add to with the sticky bit set, else /tmp. A
// target that rewrites a file for every input would otherwise wait on the
// disk for most of its time.
inline std::filesystem::path ScratchRoot() {
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return tmp;
    constexpr long kTmpfsMagic = 0x01021994;
    struct statfs fs {};
    struct stat st {};
    if (statfs("/dev/shm", &fs) == 0 && static_cast<long>(fs.f_type) == kTmpfsMagic &&
        lstat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) &&
        access("/dev/shm", W_OK | X_OK) == 0)
        return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

// Makes a fresh directory "<prefix>-XXXXXX" (mode 0700) under ScratchRoot(),
// removed with all it holds when the process ends by a return from main or
// by exit(), as libFuzzer ends its runs. A forked child that exits leaves it
// to the process that made it. Aborts when no directory can be made.
inline std::string MakeScratchDir(const char* prefix) {
    // Never destroyed: the exit handler runs after static destructors of
    // objects made before it was registered.
    static auto* dirs = new std::vector<std::string>;
    static const pid_t owner = getpid();
    if (dirs->empty())
        std::atexit([] {
            if (getpid() != owner) return;
            std::error_code ignored;
            for (const std::string& dir : *dirs) std::filesystem::remove_all(dir, ignored);
        });
    std::string pattern = (ScratchRoot() / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) std::abort();
    dirs->push_back(pattern);
    return pattern;
}

}  // namespace fuzz_support
