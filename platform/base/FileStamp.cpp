// FileStamp: what tells whether a file read before has changed since.
#include "platform/base/FileStamp.h"

#include <sys/stat.h>

#include <ctime>

#include "platform/base/Files.h"

namespace {

int64_t Nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

}  // namespace

namespace platform {

FileStamp FileStamp::Of(const std::string& path) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) return {};
    return Of(file);
}

FileStamp FileStamp::Of(const struct stat& file) {
    FileStamp stamp;
    stamp.exists = true;
    stamp.device = file.st_dev;
    stamp.inode = file.st_ino;
    stamp.size = file.st_size;
    stamp.modified = Nanoseconds(file.st_mtim);
    stamp.changed = Nanoseconds(file.st_ctim);
    return stamp;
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
    if (!exists) return false;
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const int64_t since = Nanoseconds(wall) - quiet.count();
    return modified > since || changed > since;
}

}  // namespace platform
