// A small disk for one test: a tmpfs in a mount name space of the test's own, filled at will.
#include "testing/support/SmallDisk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tavro::testing {
namespace {

constexpr const char* kFiller = ".filler";

// Moves the calling thread into a mount name space of its own whose mounts
// propagate nowhere; an empty text on success.
std::string PrivateMounts() {
    static thread_local bool done = false;
    if (done) return {};
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("no mount name space of the test's own (unshare: ") +
               std::strerror(errno) + ")";
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("the mounts cannot be made private (") + std::strerror(errno) + ")";
    done = true;
    return {};
}

}  // namespace

SmallDisk::SmallDisk(std::filesystem::path at, size_t bytes) : at_(std::move(at)) {
    why_ = PrivateMounts();
    if (!why_.empty()) return;
    std::error_code ignored;
    std::filesystem::create_directories(at_, ignored);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (mount("tavro-small", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        why_ = std::string("no tmpfs could be mounted (") + std::strerror(errno) + ")";
        return;
    }
    mounted_ = true;
}

SmallDisk::~SmallDisk() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
}

bool SmallDisk::Fill() {
    const std::string path = (at_ / kFiller).string();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<char> chunk(64 * 1024, 'f');
    // Large pieces first, then single bytes for the last partial page.
    for (size_t size = chunk.size(); size > 0; size /= 2) {
        while (write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
        }
    }
    close(fd);
    return FreeBytes() == 0;
}

void SmallDisk::Free() { unlink((at_ / kFiller).c_str()); }

size_t SmallDisk::FreeBytes() const {
    struct statvfs info {};
    if (statvfs(at_.c_str(), &info) != 0) return 0;
    return static_cast<size_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace tavro::testing
