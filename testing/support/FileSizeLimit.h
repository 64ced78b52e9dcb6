// A lowered file size limit for one test: writes past it fail as on a full disk.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace tavro::testing {

// Lowers the process's file size limit to `bytes` and ignores SIGXFSZ, so
// that a write past the limit fails with EFBIG instead of ending the
// process. The object's end (or Restore()) puts back the limit and the
// signal's disposition as they were, also when an assertion leaves the test
// between the two.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        if (sigaction(SIGXFSZ, &ignore, &signal_) != 0) return;
        signalSaved_ = true;
        if (getrlimit(RLIMIT_FSIZE, &limit_) != 0) return;
        limitSaved_ = true;
        rlimit lowered = limit_;
        lowered.rlim_cur = bytes;
        set_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit() { Restore(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // Whether the limit is in force.
    bool Set() const { return set_; }

    // Puts back the limit and SIGXFSZ's disposition; true when both are
    // back as they were (also when called again).
    bool Restore() {
        bool restored = true;
        if (limitSaved_) {
            restored = setrlimit(RLIMIT_FSIZE, &limit_) == 0;
            limitSaved_ = !restored;
        }
        if (signalSaved_) {
            const bool back = sigaction(SIGXFSZ, &signal_, nullptr) == 0;
            signalSaved_ = !back;
            restored = restored && back;
        }
        set_ = false;
        return restored;
    }

private:
    struct sigaction signal_ {};
    rlimit limit_{};
    bool signalSaved_ = false;
    bool limitSaved_ = false;
    bool set_ = false;
};

}  // namespace tavro::testing
