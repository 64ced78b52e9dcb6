// FileStamp: what tells whether a file read before has changed since.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

struct stat;

namespace platform {

struct FileStatus;

// The state of a file an answer was read from: device, inode, size and the
// modification and change times in nanoseconds; all zero when it is absent.
// Two equal stamps of the same path mean the file was neither written nor
// replaced between them, unless a write fell in the same tick of the file
// system's clock as the one before it: an answer read from a file written
// lately (WrittenWithin) is not to be trusted for long.
struct FileStamp {
    bool exists = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modified = 0;
    int64_t changed = 0;

    bool operator==(const FileStamp&) const = default;

    // The stamp of the file at `path` (a link is followed); absent when it
    // cannot be examined.
    static FileStamp Of(const std::string& path);
    // The stamp of a file the platform examined (Files.h StatusOf).
    static FileStamp Of(const FileStatus& file);

    // Whether the file was written, or changed otherwise, within `quiet`
    // before now. The change time counts too: it moves with every write and
    // cannot be set back as the modification time can.
    bool WrittenWithin(std::chrono::nanoseconds quiet) const;
};

}  // namespace platform
