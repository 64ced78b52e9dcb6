// Private-profile (INI) files: GetPrivateProfileStringA and WritePrivateProfileStringA.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Posix.h"
#include "platform/winbase.h"

namespace {

using platform::AsciiEqualNoCase;
using platform::RetryOnEintr;
using platform::ScopedFd;

// ReadWhole fails with EFBIG once the bytes read would pass 16 MiB, and CodeForErrno turns that
// into ERROR_INVALID_DATA.
constexpr size_t kMaxFileSize = 16 * 1024 * 1024;
// Used only when the file does not exist yet; an existing file keeps the permission bits that
// lstat reports for it.
constexpr mode_t kNewFileMode = 0644;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Only spaces and tabs are stripped; SplitLines has already removed any CR before the line end,
// and other whitespace stays in the text.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// One line of the file: [begin, end) is its text without the line end,
// `next` where the following line starts.
struct Line {
    size_t begin;
    size_t end;
    size_t next;
};

// Each LF ends a line and any CRs before it are dropped, so "a\r\nb" gives {0,1,3} and {3,4,4}. A
// final LF adds no empty line, and empty input gives no lines.
std::vector<Line> SplitLines(const std::string& bytes) {
    std::vector<Line> lines;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t lf = bytes.find('\n', at);
        size_t next = lf == std::string::npos ? bytes.size() : lf + 1;
        size_t end = lf == std::string::npos ? bytes.size() : lf;
        while (end > at && bytes[end - 1] == '\r') --end;
        lines.push_back({at, end, next});
        at = next;
    }
    return lines;
}

// The section named by a "[name]" line, if the line is one.
std::optional<std::string_view> SectionName(std::string_view line) {
    // A line that opens with '[' but has no ']' takes the rest of the line as its name, so "[ Foo"
    // names "Foo", as does "[ Foo ] x".
    line = Trim(line);
    if (line.empty() || line.front() != '[') return std::nullopt;
    line.remove_prefix(1);
    size_t close = line.find(']');
    if (close != std::string_view::npos) line = line.substr(0, close);
    return Trim(line);
}

// The key and value of a "key=value" line, if the line is one.
bool KeyLine(std::string_view line, std::string_view& key, std::string_view& value) {
    // The split is at the first '=', so the value may contain '=' itself; a line with no '=' is
    // not a key line.
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    key = Trim(line.substr(0, equals));
    value = Trim(line.substr(equals + 1));
    return true;
}

// Quotes are removed only when both ends carry the same quote character; a lone '"' stays as it
// is.
std::string_view Unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

// Where a key stands in the file: the index of its section's header line
// (or none) and of the key's line (or none).
struct Place {
    std::optional<size_t> section;
    std::optional<size_t> key;
    size_t sectionEnd = 0;  // index one past the section's last line
};

// Only the first header matching `section` (in any letter case) is used, and the next header of
// any kind stops the scan. Key lines before that header are never matched. `sectionEnd` counts
// blank and other lines too; only the first matching key is kept.
Place Find(const std::string& bytes, const std::vector<Line>& lines, std::string_view section,
           std::string_view key) {
    Place place;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view text(bytes.data() + lines[i].begin, lines[i].end - lines[i].begin);
        if (auto name = SectionName(text)) {
            if (place.section) break;
            if (AsciiEqualNoCase(*name, section)) place.section = i;
            continue;
        }
        if (!place.section) continue;
        place.sectionEnd = i + 1;
        std::string_view lineKey;
        std::string_view lineValue;
        if (!place.key && KeyLine(text, lineKey, lineValue) && AsciiEqualNoCase(lineKey, key))
            place.key = i;
    }
    // A header with no lines after it still gets a section end one past itself, so the insertion
    // in WritePrivateProfileStringA lands right after the header.
    if (place.section && place.sectionEnd == 0) place.sectionEnd = *place.section + 1;
    return place;
}

// Reads the whole file without following a link; errno is set on failure.
std::optional<std::string> ReadWhole(const char* path) {
    // With O_NOFOLLOW, a final symlink fails with ELOOP, which CodeForErrno reports as access
    // denied.
    ScopedFd fd(RetryOnEintr([&] { return open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (fstat(fd.Get(), &info) != 0) return std::nullopt;
    // Directories, FIFOs and other non-regular files are refused, with errno set by hand so that
    // the caller's mapping sees a known code.
    if (!S_ISREG(info.st_mode)) {
        errno = EISDIR;
        return std::nullopt;
    }
    std::string bytes;
    char chunk[65536];
    for (;;) {
        ssize_t n = RetryOnEintr([&] { return read(fd.Get(), chunk, sizeof chunk); });
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        // The size is checked before appending, so the string never grows past the limit.
        if (bytes.size() + static_cast<size_t>(n) > kMaxFileSize) {
            errno = EFBIG;
            return std::nullopt;
        }
        bytes.append(chunk, static_cast<size_t>(n));
    }
    return bytes;
}

DWORD CodeForErrno(int err) {
    if (err == ELOOP || err == EISDIR) return ERROR_ACCESS_DENIED;
    if (err == EFBIG) return ERROR_INVALID_DATA;
    return platform::Win32FromErrno(err);
}

// Needs size of at least 1, or `size - 1` wraps; both callers check for that first. Text "hello"
// with size 4 copies "hel", returns 3 and sets ERROR_MORE_DATA.
DWORD CopyOut(std::string_view text, LPSTR buffer, DWORD size) {
    size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    SetLastError(n < text.size() ? ERROR_MORE_DATA : ERROR_SUCCESS);
    return static_cast<DWORD>(n);
}

// ERROR_MORE_DATA from truncation wins; otherwise `code` becomes the last error, so the caller can
// tell why the default was used.
DWORD CopyDefault(LPCSTR defaultValue, LPSTR buffer, DWORD size, DWORD code) {
    std::string_view text = defaultValue ? defaultValue : "";
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    DWORD n = CopyOut(text, buffer, size);
    if (GetLastError() == ERROR_SUCCESS) SetLastError(code);
    return n;
}

// Keeps a written entry on one line, so it reads back as a single key line.
bool BreaksLine(std::string_view text) { return text.find_first_of("\r\n") != text.npos; }

}  // namespace

// Section and key are trimmed before matching, so " Foo " finds [Foo]. Returns the count of
// characters copied, not counting the NUL.
DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                               DWORD size, LPCSTR fileName) {
    // There is nowhere to put even a NUL, so nothing is written.
    if (!buffer || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!section || !key || !fileName)
        return CopyDefault(defaultValue, buffer, size, ERROR_INVALID_PARAMETER);
    std::optional<std::string> bytes = ReadWhole(fileName);
    if (!bytes) return CopyDefault(defaultValue, buffer, size, CodeForErrno(errno));
    std::vector<Line> lines = SplitLines(*bytes);
    Place place = Find(*bytes, lines, Trim(section), Trim(key));
    // A missing section and a missing key give the same code.
    if (!place.key) return CopyDefault(defaultValue, buffer, size, ERROR_FILE_NOT_FOUND);
    const Line& line = lines[*place.key];
    std::string_view lineKey;
    std::string_view value;
    // The line is known to be a key line, because Find only marks one that KeyLine accepted.
    KeyLine(std::string_view(bytes->data() + line.begin, line.end - line.begin), lineKey, value);
    return CopyOut(Unquote(value), buffer, size);
}

BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName) {
    if (!section || !key || !value || !fileName || !*fileName)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    std::string_view sectionName = Trim(section);
    std::string_view keyName = Trim(key);
    // Each check keeps the new line parseable: ']' would end the header early, '=' would move the
    // key's end, a leading '[' would make it a header, and CR or LF would split the line.
    if (keyName.empty() || BreaksLine(sectionName) ||
        sectionName.find(']') != std::string_view::npos || BreaksLine(keyName) ||
        keyName.find('=') != std::string_view::npos || keyName.front() == '[' || BreaksLine(value))
        return platform::FailWith(ERROR_INVALID_PARAMETER);

    mode_t mode = kNewFileMode;
    std::string bytes;
    // Only a missing file starts an empty document; any other read failure ends the call.
    if (std::optional<std::string> old = ReadWhole(fileName)) {
        bytes = std::move(*old);
        struct stat info {};
        if (lstat(fileName, &info) == 0) mode = info.st_mode & 07777;
    } else if (errno != ENOENT) {
        return platform::FailWith(CodeForErrno(errno));
    }

    // New lines take the file's own line end; a new file gets CR LF.
    std::string eol = "\r\n";
    // Taken from the first LF: "a\r\nb" gives CR LF, and "a\nb" gives LF.
    if (size_t lf = bytes.find('\n'); lf != std::string::npos)
        eol = lf > 0 && bytes[lf - 1] == '\r' ? "\r\n" : "\n";
    std::string entry = std::string(keyName) + "=" + value;

    std::vector<Line> lines = SplitLines(bytes);
    Place place = Find(bytes, lines, sectionName, keyName);
    if (place.key) {
        const Line& line = lines[*place.key];
        // Only the line's text is replaced, so its line end and all other lines stay byte for
        // byte; the key takes the caller's spelling.
        bytes.replace(line.begin, line.end - line.begin, entry);
    } else if (place.section) {
        // After the section's last line that is not blank.
        size_t last = place.sectionEnd - 1;
        while (last > *place.section && Trim(std::string_view(bytes.data() + lines[last].begin,
                                                              lines[last].end - lines[last].begin))
                                            .empty())
            --last;
        const Line& line = lines[last];
        // If the last line has no LF (the end of the file), the line end goes before the entry:
        // "[s]\na=1" becomes "[s]\na=1\nb=2".
        bool ended = line.next > line.begin && bytes[line.next - 1] == '\n';
        bytes.insert(line.next, ended ? entry + eol : eol + entry);
    } else {
        // Puts a line end on an unterminated last line before the new section.
        if (!bytes.empty() && bytes.back() != '\n') bytes += eol;
        bytes += "[" + std::string(sectionName) + "]" + eol + entry + eol;
    }
    if (!platform::ReplaceWholeFile(fileName, bytes, mode))
        return platform::FailWith(errno == ENOENT ? ERROR_PATH_NOT_FOUND : CodeForErrno(errno));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
