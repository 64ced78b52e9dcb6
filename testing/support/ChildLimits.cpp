// ReadOnlyFolder, PidsLimit: limits a test puts a child process under.
#include "testing/support/ChildLimits.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "testing/support/Wait.h"

namespace tavro::testing {

namespace {

// Runs `step` in a child and returns the errno it ended with (0: it
// succeeded).
template <class Step>
int InChild(Step step) {
    // fork keeps the step's effects (a new mount namespace, its mounts) in a process that ends at
    // once, so the test process never leaves its own namespace.
    const pid_t pid = fork();
    if (pid < 0) return errno;
    // The child reports through its exit status: 0 when the step succeeded, otherwise the errno
    // the step left, or EINVAL when the step failed without setting errno.
    if (pid == 0) _exit(step() ? 0 : (errno ? errno : EINVAL));
    int status = 0;
    // The wait is repeated only while a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal counts as EINTR, a non-zero value, so the caller sees a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
}

// The folder where the machine's pids control groups are made; empty when
// it has none.
std::string PidsHierarchy() {
    // Each line describes one mount of this process's namespace, and the first one that offers the
    // pids controller is returned.
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS ... - TYPE SOURCE SUPEROPTIONS
        std::istringstream fields(line);
        std::string skip, point, word;
        // Skips the mount id, parent id, device and root, and keeps the fifth field, the mount
        // point.
        fields >> skip >> skip >> skip >> skip >> point;
        // Optional fields of varying number come before the lone "-". Reading past them puts the
        // next read on the file system type.
        while (fields >> word && word != "-") {
        }
        std::string type, source, options;
        fields >> type >> source >> options;
        // A cgroup v1 mount names its controllers in the super options, e.g. "rw,pids". Wrapped as
        // ",rw,pids," it matches ",pids," as a whole word.
        if (type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos)
            return point;
        // A cgroup v2 mount lists its controllers, separated by blanks, in cgroup.controllers at
        // its root. Padding with blanks makes " pids " a whole-word match.
        if (type == "cgroup2") {
            std::ifstream controllers(point + "/cgroup.controllers");
            std::string names;
            std::getline(controllers, names);
            if ((" " + names + " ").find(" pids ") != std::string::npos) return point;
        }
    }
    return {};
}

}  // namespace

ReadOnlyFolder::ReadOnlyFolder(std::string folder) : folder_(std::move(folder)) {
    const std::string probe = folder_ + "/.read-only-probe";
    const int error = InChild([&] {
        // When unshare or a mount fails, errno from that call becomes the error the constructor
        // reports.
        if (!EnterInChild()) return false;
        const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            unlink(probe.c_str());
            errno = EPERM;  // written all the same: no read-only folder
            return false;
        }
        // Only EROFS shows that the bind mount is read-only. Another failure, such as EACCES,
        // returns false with that errno.
        return errno == EROFS;
    });
    if (error != 0)
        why_ =
            "this machine gives a child no read-only bind mount in a mount namespace of "
            "its own: " +
            std::string(std::strerror(error));
}

bool ReadOnlyFolder::EnterInChild() const {
    const char* folder = folder_.c_str();
    // The order matters. The namespace comes first. Then every mount is made private, so the
    // mounts that follow do not spread to other namespaces. Then the folder is bound on itself,
    // and only that bind is remounted read-only.
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(folder, folder, nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
           mount(nullptr, folder, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

PidsLimit::PidsLimit(int tasks) {
    const std::string hierarchy = PidsHierarchy();
    if (hierarchy.empty()) {
        why_ = "this machine has no pids control groups";
        return;
    }
    // Atomic, so limits made on several threads still get distinct group names.
    static std::atomic<int> made{0};
    // Example: with pid 4321, the third PidsLimit of the process names its group
    // "<hierarchy>/tavro-test-4321-2".
    group_ = hierarchy + "/tavro-test-" + std::to_string(getpid()) + "-" +
             std::to_string(made.fetch_add(1));
    if (mkdir(group_.c_str(), 0700) != 0) {
        why_ = "no pids control group can be made in " + hierarchy + ": " + std::strerror(errno);
        // group_ is cleared so that the destructor removes no group that was never made.
        group_.clear();
        return;
    }
    std::ofstream max(group_ + "/pids.max");
    max << tasks << std::flush;
    if (!max) {
        // procs_ stays empty, so EnterInChild fails, while the destructor still removes the group
        // made above.
        why_ = "the pids control group " + group_ + " takes no limit";
        return;
    }
    // Set last, so procs_ is non-empty only when the group exists and holds its limit.
    procs_ = group_ + "/cgroup.procs";
}

PidsLimit::~PidsLimit() {
    if (group_.empty()) return;
    // The group can go once its tasks have ended: a bound against a hang.
    WaitFor([&] { return rmdir(group_.c_str()) == 0 || errno != EBUSY; }, kWaitMs);
}

bool PidsLimit::EnterInChild() const {
    if (procs_.empty()) return false;
    const int fd = open(procs_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Writing "0" moves the writing process itself. Only open, write and close run here, with no
    // allocation between fork and exec.
    const bool entered = write(fd, "0", 1) == 1;
    close(fd);
    return entered;
}

}  // namespace tavro::testing
