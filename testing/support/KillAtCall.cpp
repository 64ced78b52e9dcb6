// A library that tests preload into a writer: it kills the process at a chosen file call.
//
// Its settings come from the environment:
//   TAVRO_KILL_CALL  "open": a call that opens a file for writing, makes or
//                    empties it (open for writing or with O_CREAT or O_TRUNC,
//                    creat, mkstemp and its kin, ftruncate); the call is made,
//                    then the process is killed.
//                    "write": a write (write, pwrite, writev, pwritev); half
//                    of its bytes are written, then the process is killed.
//   TAVRO_KILL_PATH  only calls on a file whose path contains this text count
//   TAVRO_KILL_AT    which matching call kills (1 the first; default 1)
// Without TAVRO_KILL_CALL the library only passes every call on. The kill is
// SIGKILL: no handler, no exit code, nothing flushed, as a `kill -9` at that
// moment would leave it.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace {

enum class Kind { kNone, kOpen, kWrite };

struct Settings {
    Kind kind = Kind::kNone;
    const char* path = "";
    long at = 1;
};

const Settings& Read() {
    static const Settings settings = [] {
        Settings s;
        const char* call = getenv("TAVRO_KILL_CALL");
        if (call && strcmp(call, "open") == 0) s.kind = Kind::kOpen;
        if (call && strcmp(call, "write") == 0) s.kind = Kind::kWrite;
        if (const char* path = getenv("TAVRO_KILL_PATH")) s.path = path;
        if (const char* at = getenv("TAVRO_KILL_AT")) s.at = strtol(at, nullptr, 10);
        return s;
    }();
    return settings;
}

std::atomic<long> g_seen{0};

template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Whether this call is the one that kills: of the right kind, on a
// matching path, and the chosen one of those.
bool Chosen(Kind kind, const char* path) {
    const Settings& s = Read();
    if (s.kind != kind || !path || !strstr(path, s.path)) return false;
    return ++g_seen == s.at;
}

bool ChosenFd(Kind kind, int fd) {
    if (Read().kind != kind) return false;
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0) return false;
    path[n] = '\0';
    return Chosen(kind, path);
}

[[noreturn]] void Die() {
    kill(getpid(), SIGKILL);
    for (;;) pause();
}

int AfterOpen(int fd, int flags, const char* path) {
    const bool writes = (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
    if (fd >= 0 && writes && Chosen(Kind::kOpen, path)) Die();
    return fd;
}

mode_t ModeOf(int flags, va_list args) {
    // O_TMPFILE holds O_DIRECTORY's bit: a directory's open passes no mode.
    const bool made = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return made ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

size_t Half(size_t size) { return size / 2; }

}  // namespace

extern "C" {

#define TAVRO_OPEN(name)                                                   \
    int name(const char* path, int flags, ...) {                           \
        va_list args;                                                      \
        va_start(args, flags);                                             \
        const mode_t mode = ModeOf(flags, args);                           \
        va_end(args);                                                      \
        static auto real = Next<int (*)(const char*, int, mode_t)>(#name); \
        return AfterOpen(real(path, flags, mode), flags, path);            \
    }
#define TAVRO_OPENAT(name)                                                      \
    int name(int dir, const char* path, int flags, ...) {                       \
        va_list args;                                                           \
        va_start(args, flags);                                                  \
        const mode_t mode = ModeOf(flags, args);                                \
        va_end(args);                                                           \
        static auto real = Next<int (*)(int, const char*, int, mode_t)>(#name); \
        return AfterOpen(real(dir, path, flags, mode), flags, path);            \
    }
TAVRO_OPEN(open)
TAVRO_OPEN(open64)
TAVRO_OPENAT(openat)
TAVRO_OPENAT(openat64)

int creat(const char* path, mode_t mode) {
    static auto real = Next<int (*)(const char*, mode_t)>("creat");
    return AfterOpen(real(path, mode), O_CREAT | O_TRUNC, path);
}

#define TAVRO_MKSTEMP(name, params, args)                   \
    int name params {                                       \
        static auto real = Next<int(*) params>(#name);      \
        const int fd = real args;                           \
        if (fd >= 0 && Chosen(Kind::kOpen, pattern)) Die(); \
        return fd;                                          \
    }
TAVRO_MKSTEMP(mkstemp, (char* pattern), (pattern))
TAVRO_MKSTEMP(mkstemp64, (char* pattern), (pattern))
TAVRO_MKSTEMP(mkostemp, (char* pattern, int flags), (pattern, flags))
TAVRO_MKSTEMP(mkostemp64, (char* pattern, int flags), (pattern, flags))
TAVRO_MKSTEMP(mkstemps, (char* pattern, int suffix), (pattern, suffix))
TAVRO_MKSTEMP(mkostemps, (char* pattern, int suffix, int flags), (pattern, suffix, flags))

#define TAVRO_FTRUNCATE(name)                                \
    int name(int fd, off_t length) {                         \
        static auto real = Next<int (*)(int, off_t)>(#name); \
        const int rc = real(fd, length);                     \
        if (rc == 0 && ChosenFd(Kind::kOpen, fd)) Die();     \
        return rc;                                           \
    }
TAVRO_FTRUNCATE(ftruncate)
TAVRO_FTRUNCATE(ftruncate64)

ssize_t write(int fd, const void* bytes, size_t size) {
    static auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
    if (!ChosenFd(Kind::kWrite, fd)) return real(fd, bytes, size);
    real(fd, bytes, Half(size));
    Die();
}

#define TAVRO_PWRITE(name)                                                            \
    ssize_t name(int fd, const void* bytes, size_t size, off_t offset) {              \
        static auto real = Next<ssize_t (*)(int, const void*, size_t, off_t)>(#name); \
        if (!ChosenFd(Kind::kWrite, fd)) return real(fd, bytes, size, offset);        \
        real(fd, bytes, Half(size), offset);                                          \
        Die();                                                                        \
    }
TAVRO_PWRITE(pwrite)
TAVRO_PWRITE(pwrite64)

// A vector write killed half-way writes half of its first piece.
ssize_t writev(int fd, const struct iovec* pieces, int count) {
    static auto real = Next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    if (!ChosenFd(Kind::kWrite, fd)) return real(fd, pieces, count);
    if (count > 0) {
        static auto plain = Next<ssize_t (*)(int, const void*, size_t)>("write");
        plain(fd, pieces[0].iov_base, Half(pieces[0].iov_len));
    }
    Die();
}

ssize_t pwritev(int fd, const struct iovec* pieces, int count, off_t offset) {
    static auto real = Next<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev");
    if (!ChosenFd(Kind::kWrite, fd)) return real(fd, pieces, count, offset);
    if (count > 0) {
        static auto plain = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
        plain(fd, pieces[0].iov_base, Half(pieces[0].iov_len), offset);
    }
    Die();
}

}  // extern "C"
