// Key files of the signing methods: safe names, lookup in a key directory, reading and normalising
// a key.
#include "jexlink/session/JexKeyFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/base/Files.h"

namespace jex_key_file {

namespace {

// Opens `path` only when it is a regular file, without waiting on a pipe or
// a device planted under a key name.
FILE* OpenRegular(const std::string& path) {
    platform::FileStatus status;
    FILE* file = platform::OpenRegularFile(path.c_str(), &status);
    // A key that other users may change is used, but not silently.
    if (file && status.WritableByOthers()) {
        std::fprintf(stderr, "Warning: key file %s can be written by other users\n", path.c_str());
        std::fflush(stderr);
    }
    return file;
}

}  // namespace

bool SafeName(const JexString& name) {
    const char* text = name.Data();
    const int n = name.Length();
    if (!text || n <= 0) return true;
    if (std::memchr(text, '\0', static_cast<size_t>(n))) return false;
    return !std::strpbrk(text, "/\\") && !std::strstr(text, "..");
}

FILE* Open(const JexString& path) {
    const std::string full = path.Text();
    FILE* file = OpenRegular(full);
    if (file || errno != ENOENT) return file;
    // Key sets made on a system whose file names ignore case: the first
    // entry, in byte order, whose name is the key's in any case, as the
    // library's strings fold it.
    const std::string other =
        platform::FindNoCase(full, [](std::string_view entry, std::string_view name) {
            return JexStrCaseCmp(std::string(entry).c_str(), std::string(name).c_str()) == 0;
        });
    if (other.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    return OpenRegular(other);
}

void Normalise(const char* line, int n, JexBuffer& key) {
    int len = 0;
    while (len < n && !std::strchr("\t \r\n", line[len]) && line[len] != '\0') ++len;
    const int padded = (len + 7) / 8 * 8;
    key.Free();
    if (padded == 0) return;
    key.SetLength(padded);
    if (key.Length() != padded) return;
    for (int i = 0; i < padded; ++i) {
        const char c = i < len ? line[i] : '\0';
        key[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
}

int Read(FILE* file, JexBuffer& key) {
    char line[kMaxKeyLine + 1];
    int n = 0;
    int c = 0;
    while (n < kMaxKeyLine && (c = std::getc(file)) != EOF && c != '\n')
        line[n++] = static_cast<char>(c);
    if (std::ferror(file)) {
        const int err = errno ? errno : EIO;
        explicit_bzero(line, sizeof line);
        key.Free();
        return err;
    }
    Normalise(line, n, key);
    explicit_bzero(line, sizeof line);
    return 0;
}

}  // namespace jex_key_file
