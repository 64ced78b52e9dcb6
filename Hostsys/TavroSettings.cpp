// TavroSettings: the reader of TAVRO.REG and the affinity it selects.
#include "Hostsys/TavroSettings.h"

#include <cstdio>
#include <cstring>

#include "platform/base/Ascii.h"
#include "platform/base/Posix.h"
#include "platform/winerror.h"

namespace tavro_settings {

// Returns false only when the file cannot be opened, with the last error taken from errno;
// otherwise true, even when nothing matched and `out` stays empty. Only the first strlen(name)
// characters of a line are compared, ignoring ASCII case, and the first match ends the search.
bool ReadValue(const std::string& path, const char* name, std::string& out) {
    out.clear();
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (!file) {
        platform::SetLastErrorFromErrno();
        return false;
    }
    if (!name || !*name) {
        std::fclose(file);
        return true;
    }
    size_t nameLength = std::strlen(name);
    char line[80];
    bool atLineStart = true;
    // A line longer than 79 characters arrives in several pieces; atLineStart tells whether this
    // piece began a line, so a continuation is never matched as a name.
    while (std::fgets(line, sizeof line, file)) {
        size_t length = std::strlen(line);
        bool startsLine = atLineStart;
        atLineStart = length > 0 && line[length - 1] == '\n';
        if (!startsLine || length < nameLength ||
            !platform::AsciiEqualNoCase(std::string_view(line, nameLength), name))
            continue;
        // A matching line without '=' leaves `out` empty; the first '=' splits, so "A=b=c" read
        // for "A" gives "b=c".
        if (const char* equals = std::strchr(line, '=')) out = equals + 1;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        break;
    }
    std::fclose(file);
    return true;
}

// With fewer than two processors the setting is ignored. 'f' keeps all, 't' picks the highest bit
// (0x80000001 gives 0x80000000), and leading digits pick that bit when present, e.g. "2" on 0xF
// gives 0x4.
uint32_t AffinityMask(uint32_t systemMask, const std::string& value) {
    int highest = -1;
    int count = 0;
    for (int bit = 31; bit >= 0; --bit) {
        if (!(systemMask & (1u << bit))) continue;
        if (highest < 0) highest = bit;
        ++count;
    }
    if (count < 2) return systemMask;
    const char first = platform::AsciiLower(value.empty() ? '\0' : value[0]);
    if (first == 'f') return systemMask;
    if (first == 't') return 1u << highest;
    uint64_t number = 0;
    size_t digits = 0;
    for (; digits < value.size() && platform::IsAsciiDigit(value[digits]); ++digits) {
        // The number stops growing once it reaches 32, so it cannot wrap: "4294967298" stops at 42
        // and keeps the whole mask.
        if (number < 32) number = number * 10 + static_cast<uint64_t>(value[digits] - '0');
    }
    if (digits > 0 && number < 32 && (systemMask & (1u << number))) return 1u << number;
    return systemMask;
}

}  // namespace tavro_settings
