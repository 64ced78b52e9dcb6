// The process-wide file lock: one recursive mutex around the library's shared files.
#include "jexlink/core/JexPrivLock.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include "jexlink/core/JexThread.h"
#include "jexlink/core/JexTrace.h"
#include "platform/base/Files.h"

namespace {

std::atomic<bool> initialised{false};
std::atomic<int> privilegedFlag{0};

// Creates the mutex once; it lives until the process ends.
JexMutex& ProcessMutex() {
    static JexMutex* const mutex = new JexMutex(2);
    return *mutex;
}

}  // namespace

JexPrivLock::JexPrivLock(int privileged) {
    JexTrace trace("JexPrivLock", "JexPrivLock()", __LINE__);
    ProcessMutex().Lock();
    privilegedFlag = privileged != 0;
}

JexPrivLock::~JexPrivLock() {
    JexTrace trace("JexPrivLock", "~JexPrivLock()", __LINE__);
    privilegedFlag = 0;
    ProcessMutex().Unlock();
}

void JexPrivLock::Initialize() {
    JexTrace trace("JexPrivLock", "Initialize()", __LINE__);
    if (initialised.exchange(true)) return;
    ProcessMutex();
    privilegedFlag = 0;
}

void JexPrivLock::Reinitialize() {
    JexTrace trace("JexPrivLock", "Reinitialize()", __LINE__);
    JexMutex& mutex = ProcessMutex();
    JexMutexLock hold(mutex);
    initialised = false;
    Initialize();
}

FILE* JexPrivLock::fopen(const char* path, const char* mode, int privileged) {
    JexTrace trace("JexPrivLock", "fopen()", __LINE__);
    JexPrivLock hold(privileged);
    // Close-on-exec whatever the mode; a file written here (a log, a map
    // appended to) is made 0640 at most whatever the umask, and never
    // through a link planted in its place.
    return platform::OpenStream(path, mode, kWrittenFileMode);
}

int JexPrivLock::fclose(FILE* stream, int privileged) {
    JexTrace trace("JexPrivLock", "fclose()", __LINE__);
    JexPrivLock hold(privileged);
    if (!stream) {
        errno = EINVAL;
        return EOF;
    }
    return std::fclose(stream);
}

int JexPrivLock::Privileged() { return privilegedFlag; }

bool JexPrivLock::LockFile(int fd, int waitMs) { return platform::LockFile(fd, waitMs); }
