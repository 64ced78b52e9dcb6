// FileStamp: what tells whether a file read before has changed since.
#include "platform/base/FileStamp.h"

#include <ctime>

#include "platform/base/Files.h"

namespace {

// Seconds are widened to 64 bits before multiplying, so {2 s, 5 ns} gives 2000000005 without
// overflow.
int64_t Nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

}  // namespace

namespace platform {

FileStamp FileStamp::Of(const std::string& path) {
    const std::optional<FileStatus> status = StatusOf(path.c_str());
    // A path that cannot be examined gives the default stamp (exists false, all zero), so two such
    // stamps compare equal.
    return status ? Of(*status) : FileStamp{};
}

FileStamp FileStamp::Of(const FileStatus& file) {
    FileStamp stamp;
    stamp.exists = true;
    stamp.device = file.device;
    stamp.inode = file.inode;
    stamp.size = file.size;
    stamp.modified = file.modifiedNs;
    stamp.changed = file.changedNs;
    return stamp;
}

bool FileStamp::WrittenWithin(std::chrono::nanoseconds quiet) const {
    // An absent stamp never counts as recently written.
    if (!exists) return false;
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    // Now 10 s with quiet 2 s gives since = 8e9 ns; a file modified at 9e9 counts as written
    // within.
    const int64_t since = Nanoseconds(wall) - quiet.count();
    return modified > since || changed > since;
}

}  // namespace platform
