// The wizard's real host: the platform's registry and profile calls, files, clock, host facts,
// launcher.
#include <cerrno>
#include <cstring>
#include <sstream>

#include "platform/RegKey.h"
#include "platform/base/Files.h"
#include "platform/base/Host.h"
#include "platform/base/Posix.h"
#include "platform/paths.h"
#include "platform/winbase.h"
#include "platform/winreg.h"
#include "wizard/WizardHost.h"

namespace wizard {
namespace {

using platform::RetryOnEintr;
using platform::ScopedFd;

// The mode every written file gets; the write test clears the umask first, so finding exactly 0644
// shows the mode comes from here and not from the process's umask.
constexpr mode_t kFileMode = 0644;
constexpr int kLaunchWaitMs = 5000;
// Size of the buffer that profile strings are read into; by GetPrivateProfileStringA's rules, a
// longer value comes back cut to fit.
constexpr DWORD kProfileBufferSize = 255;

// Root keys travel as 32-bit numbers; widening through uintptr_t gives the pointer-sized HKEY the
// same value back.
HKEY RootKey(uint32_t root) { return reinterpret_cast<HKEY>(static_cast<uintptr_t>(root)); }

// A readable regular file, opened; invalid (errno set) otherwise.
ScopedFd OpenRegular(const std::string& path) {
    return ScopedFd(platform::OpenRegularDescriptor(path.c_str()));
}

// A link or a directory met where a file was wanted reports as access denied, as WriteFile's own
// check does; every other errno goes through the platform's usual mapping.
DWORD CodeForErrno(int err) {
    if (err == ELOOP || err == EISDIR) return ERROR_ACCESS_DENIED;
    return platform::Win32FromErrno(err);
}

}  // namespace

std::string ResolveNoCase(const std::string& root, const std::string& relative) {
    std::string path = root;
    size_t from = 0;
    // `<=` lets the part after the last separator be read; `from` then passes size() and the loop
    // ends.
    while (from <= relative.size()) {
        size_t to = relative.find(platform::kPathSeparator, from);
        if (to == std::string::npos) to = relative.size();
        std::string part = relative.substr(from, to - from);
        from = to + 1;
        if (part.empty()) continue;
        if (!path.empty() && path.back() != platform::kPathSeparator)
            path += platform::kPathSeparator;
        if (platform::LinkStatusOf((path + part).c_str())) {
            path += part;
            continue;
        }
        // No such name: the first of the folder's names, in byte order,
        // that is `part` in any case.
        const std::string found = platform::FindNoCase(path + part);
        path = found.empty() ? path + part : found;
    }
    return path;
}

// A "domain" line wins wherever it stands; failing that, the first word after the first "search".
// A line with fewer than two words is skipped, so a bare "domain" yields nothing.
std::string DomainFromResolvConf(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    std::string search;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        std::string value;
        if (!(words >> word >> value)) continue;
        if (word == "domain") return value;
        if (word == "search" && search.empty()) search = value;
    }
    return search;
}

// A missing key returns the open's error without querying; the key is closed on both paths.
LONG SystemWizardHost::QueryValue(uint32_t root, const std::string& subKey, const std::string& name,
                                  DWORD& type, std::string& data) {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExA(RootKey(root), subKey.c_str(), 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) return rc;
    rc = platform::QueryWholeValue(key, name.c_str(), type, data);
    RegCloseKey(key);
    return rc;
}

LONG SystemWizardHost::SetStringValue(uint32_t root, const std::string& subKey,
                                      const std::string& name, const std::string& text) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExA(RootKey(root), subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    // The size counts the terminating NUL, which a REG_SZ value stores.
    rc = RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
    return rc;
}

// Only a readable regular file counts; a directory of that name gives false.
bool SystemWizardHost::FileExists(const std::string& root, const std::string& relative) {
    return OpenRegular(ResolveNoCase(root, relative)).Valid();
}

// Reads at most `limit` bytes and ignores the rest of the file. A failed read gives nullopt rather
// than the bytes read so far.
std::optional<std::string> SystemWizardHost::ReadFile(const std::string& root,
                                                      const std::string& relative, size_t limit) {
    ScopedFd fd = OpenRegular(ResolveNoCase(root, relative));
    if (!fd) return std::nullopt;
    std::string bytes;
    char chunk[65536];
    while (bytes.size() < limit) {
        size_t want = std::min(sizeof chunk, limit - bytes.size());
        ssize_t n = RetryOnEintr([&] { return read(fd.Get(), chunk, want); });
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(chunk, static_cast<size_t>(n));
    }
    return bytes;
}

// The whole file is replaced in one step. A write that fails, even at a size limit, leaves the old
// file and nothing beside it. A missing folder is reported and never created.
DWORD SystemWizardHost::WriteFile(const std::string& root, const std::string& relative,
                                  const std::string& bytes) {
    std::string path = ResolveNoCase(root, relative);
    // Anything but a file in its place (a link, a directory) is refused, not replaced.
    const std::optional<platform::FileStatus> status = platform::LinkStatusOf(path.c_str());
    // No status means no file yet, so a new one is written.
    if (status && !status->Regular()) return ERROR_ACCESS_DENIED;
    if (platform::ReplaceWholeFile(path, bytes, kFileMode)) return ERROR_SUCCESS;
    return errno == ENOENT ? ERROR_PATH_NOT_FOUND : CodeForErrno(errno);
}

DWORD SystemWizardHost::ShutToOthers(const std::string& root, const std::string& relative) {
    if (platform::ShutToOthers(ResolveNoCase(root, relative).c_str())) return ERROR_SUCCESS;
    return errno == EMLINK || errno == EINVAL ? ERROR_ACCESS_DENIED : CodeForErrno(errno);
}

// Clears what earlier writers left beside the file; the test shows leftovers tagged with a dead
// process's id go, while a living one's stay.
void SystemWizardHost::RemoveUnfinishedWrites(const std::string& root,
                                              const std::string& relative) {
    platform::RemoveUnfinishedReplacements(ResolveNoCase(root, relative));
}

std::string SystemWizardHost::ProfileString(const std::string& root, const std::string& relative,
                                            const std::string& section, const std::string& key) {
    char buffer[kProfileBufferSize] = "";
    DWORD n = GetPrivateProfileStringA(section.c_str(), key.c_str(), "", buffer, sizeof buffer,
                                       ResolveNoCase(root, relative).c_str());
    // `n` is the number of characters copied, so the string ends there and not at the buffer's
    // size.
    return std::string(buffer, n);
}

DWORD SystemWizardHost::WriteProfileString(const std::string& root, const std::string& relative,
                                           const std::string& section, const std::string& key,
                                           const std::string& value) {
    if (WritePrivateProfileStringA(section.c_str(), key.c_str(), value.c_str(),
                                   ResolveNoCase(root, relative).c_str()))
        return ERROR_SUCCESS;
    return GetLastError();
}

std::tm SystemWizardHost::LocalNow() {
    time_t now = time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

std::optional<std::string> SystemWizardHost::HostName() {
    const std::string host = platform::HostName();
    if (host.empty()) return std::nullopt;
    // Keeps the name before its first dot: "pc.corp.example.com" gives "pc".
    return host.substr(0, host.find('.'));
}

std::optional<std::string> SystemWizardHost::DnsDomain() {
    const std::string canonical = platform::CanonicalHostName(platform::HostName());
    const size_t dot = canonical.find('.');
    // Uses the canonical name only when something follows its first dot, so "pc." falls through to
    // resolv.conf.
    if (dot != std::string::npos && dot + 1 < canonical.size()) return canonical.substr(dot + 1);
    ScopedFd fd = OpenRegular("/etc/resolv.conf");
    std::string text;
    char chunk[4096];
    ssize_t n = 0;
    // The cap is checked before each read, so up to one chunk past 65536 bytes may be kept.
    while (fd && text.size() < 65536 &&
           (n = RetryOnEintr([&] { return read(fd.Get(), chunk, sizeof chunk); })) > 0)
        text.append(chunk, static_cast<size_t>(n));
    std::string domain = DomainFromResolvConf(text);
    if (domain.empty()) return std::nullopt;
    return domain;
}

DWORD SystemWizardHost::Launch(const std::string& root, const std::string& relative,
                               const std::vector<std::string>& arguments) {
    const int failure =
        platform::StartDetachedProgram(ResolveNoCase(root, relative), arguments, kLaunchWaitMs);
    // Negative means no errno to report; zero is success; a positive value is an errno, so a
    // script without execute permission comes back as access denied.
    if (failure < 0) return ERROR_GEN_FAILURE;
    return failure == 0 ? ERROR_SUCCESS : CodeForErrno(failure);
}

}  // namespace wizard
