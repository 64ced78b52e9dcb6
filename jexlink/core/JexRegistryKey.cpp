// JexRegistryKey: a thin layer over the registry calls, with multi-string and record helpers.
#include "jexlink/core/JexRegistryKey.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "jexlink/core/JexFieldedString.h"
#include "jexlink/core/JexThread.h"
#include "platform/RegKey.h"
#include "platform/winbase.h"

namespace {

// Subkey names hold at most 255 characters, value names 511.
constexpr DWORD kKeyNameChars = 256;
// Buffer sizes count the terminating NUL. A longer name makes the enumeration call fail, and that
// failure ends the walk with its code.
constexpr DWORD kValueNameChars = 512;

// Saturates instead of wrapping, so strtoll's 64-bit result fits: 3000000000 gives INT32_MAX and
// -3000000000 gives INT32_MIN.
int32_t ClampToInt32(long long v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// The whole value of an environment variable; false when it is unset.
bool EnvironmentValue(const std::string& name, std::string& value) {
    // Starts at 256 bytes and grows to the size the call asks for. A 300-character value returns
    // 301 on the first call, the buffer becomes 301 bytes, and the second call returns 300, which
    // fits.
    std::string buffer(256, '\0');
    for (;;) {
        DWORD n =
            GetEnvironmentVariableA(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        // Zero means either that the variable is unset or that it is set but empty; only the unset
        // case reports false.
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
            value.clear();
            return true;
        }
        // On success the count excludes the NUL, so it is below the buffer size; a count at or
        // above it is the size needed.
        if (n < buffer.size()) {
            value.assign(buffer.data(), n);
            return true;
        }
        buffer.assign(n, '\0');  // n counts the NUL the value needs
    }
}

}  // namespace

// Replaces each %NAME% with the variable's value. An unset name and the empty pair %% both vanish,
// so "a%%b" gives "ab". A lone % with no partner stays, so "50%" is unchanged. Null text gives an
// empty string.
JexString JexExpandEnvironmentText(const char* text) {
    std::string out;
    const char* p = text ? text : "";
    while (*p) {
        const char* open = std::strchr(p, '%');
        if (!open) {
            out += p;
            break;
        }
        out.append(p, open);
        const char* close = std::strchr(open + 1, '%');
        if (!close) {
            out += open;  // no closing "%": the rest stands as it is
            break;
        }
        std::string value;
        if (close > open + 1 && EnvironmentValue(std::string(open + 1, close), value)) out += value;
        p = close + 1;
    }
    return JexString(out.c_str());
}

// Creates the key, or opens it if it exists, and disposition tells which when given. Callers see
// only nullptr on failure, not the error code.
HKEY JexRegistryKey::CreateKey(HKEY root, const char* subkey, REGSAM access, DWORD* disposition) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(root, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key,
                        disposition) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

// Always asks for nullptr on failure.
HKEY JexRegistryKey::OpenKey(HKEY root, const char* subkey, REGSAM access) {
    return OpenKey(root, subkey, access, 1);
}

HKEY JexRegistryKey::OpenKey(HKEY root, const char* subkey, REGSAM access, int returnOnFailure) {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExA(root, subkey, 0, access, &key);
    if (rc != ERROR_SUCCESS && returnOnFailure) return nullptr;
    return key;
}

LONG JexRegistryKey::CloseKey(HKEY key) { return RegCloseKey(key); }

LONG JexRegistryKey::FlushKey(HKEY key) { return RegFlushKey(key); }

LONG JexRegistryKey::DeleteValue(HKEY key, const char* name) { return RegDeleteValueA(key, name); }

// Appends to names without clearing it, walking indexes from 0 until the call stops succeeding.
// The code returned is that final one, so a complete walk ends with ERROR_NO_MORE_ITEMS rather
// than ERROR_SUCCESS. size is reset each round because the call overwrites it with the name's
// length.
LONG JexRegistryKey::EnumKeys(HKEY key, std::vector<std::string>& names) {
    for (DWORD index = 0;; ++index) {
        char name[kKeyNameChars];
        DWORD size = kKeyNameChars;
        LONG rc = RegEnumKeyExA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS) return rc;
        names.emplace_back(name, size);
    }
}

// Same walk as EnumKeys, and value data is not read. names and types grow in step, so types[i] is
// the type of names[i].
LONG JexRegistryKey::EnumValues(HKEY key, std::vector<std::string>& names,
                                std::vector<uint32_t>& types) {
    for (DWORD index = 0;; ++index) {
        char name[kValueNameChars];
        DWORD size = kValueNameChars;
        DWORD type = 0;
        LONG rc = RegEnumValueA(key, index, name, &size, nullptr, &type, nullptr, nullptr);
        if (rc != ERROR_SUCCESS) return rc;
        names.emplace_back(name, size);
        types.push_back(type);
    }
}

LONG JexRegistryKey::QueryInfo(HKEY key, KeyInfo& info) {
    char keyClass[kKeyNameChars];
    DWORD classSize = kKeyNameChars;
    LONG rc =
        RegQueryInfoKeyA(key, keyClass, &classSize, nullptr, &info.subKeys, &info.maxSubKeyLen,
                         &info.maxClassLen, &info.values, &info.maxValueNameLen, &info.maxValueLen,
                         &info.securityDescriptor, &info.lastWriteTime);
    // keyClass is left untouched when the query fails.
    if (rc == ERROR_SUCCESS) info.keyClass.assign(keyClass, classSize);
    return rc;
}

namespace {

// A value's bytes as text, as QueryValue gives them.
JexString ValueText(DWORD valueType, std::string& bytes) {
    switch (valueType) {
        case REG_SZ:
        case REG_BINARY: return JexString(bytes.c_str());
        case REG_EXPAND_SZ: return JexExpandEnvironmentText(bytes.c_str());
        // Reads at most four bytes into a zeroed word, so a shorter value leaves the rest zero.
        // The word is printed as signed, so 0xFFFFFFFF gives "-1".
        case REG_DWORD: {
            uint32_t v = 0;
            std::memcpy(&v, bytes.data(), bytes.size() < 4 ? bytes.size() : 4);
            return JexString(std::to_string(static_cast<int32_t>(v)).c_str());
        }
        case REG_MULTI_SZ: {
            // Only whole elements count: a block cut at the limit ends at the
            // last NUL before it, so no element is handed on half read.
            constexpr size_t kLimit = JexRegistryKey::kMaxMultiStringValue;
            // If the limit were 10, the bytes "abc\0defgh\0ij\0" would find their last NUL at
            // index 9 and keep 10 bytes, "abc" and "defgh". With no NUL before the limit, the
            // block becomes empty.
            if (bytes.size() > kLimit) {
                size_t end = bytes.rfind('\0', kLimit - 1);
                bytes.resize(end == std::string::npos ? 0 : end + 1);
            }
            return JexString::FromBytes(bytes.data(), static_cast<int>(bytes.size()));
        }
        // Any type not listed, such as REG_QWORD, comes back as an empty string.
        default: return JexString();
    }
}

}  // namespace

JexString JexRegistryKey::QueryValue(HKEY key, const char* name, DWORD* type) {
    DWORD valueType = 0;
    std::string bytes;
    // Zeroed first so that a failed read reports type 0, not a value left over from the caller.
    if (type) *type = 0;
    if (platform::QueryWholeValue(key, name, valueType, bytes) != ERROR_SUCCESS) return JexString();
    if (type) *type = valueType;
    return ValueText(valueType, bytes);
}

JexString JexRegistryKey::QueryValueAt(HKEY root, const char* subkey, const char* name, DWORD* type,
                                       LONG* status) {
    DWORD valueType = 0;
    std::string bytes;
    if (type) *type = 0;
    // RRF_NOEXPAND keeps REG_EXPAND_SZ raw here, so ValueText expands it exactly as it does for
    // QueryValue.
    const LONG rc = platform::ReadWholeValue(
        [&](DWORD* t, BYTE* data, DWORD* size) {
            return RegGetValueA(root, subkey, name, RRF_RT_ANY | RRF_NOEXPAND | kRrfExactName, t,
                                data, size);
        },
        valueType, bytes);
    // status receives the code on failure too, so callers can tell a missing value from an empty
    // one.
    if (status) *status = rc;
    if (rc != ERROR_SUCCESS) return JexString();
    if (type) *type = valueType;
    return ValueText(valueType, bytes);
}

// Only REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ are accepted; numbers go through SetDWord. Each size
// includes the terminator.
LONG JexRegistryKey::SetValue(HKEY key, const char* name, DWORD type, const char* text) {
    if (!text) return ERROR_INVALID_PARAMETER;
    size_t size = 0;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        size = std::strlen(text) + 1;
    } else if (type == REG_MULTI_SZ) {
        // An empty block is its one NUL; otherwise up to the double NUL.
        if (text[0] == '\0') {
            size = 1;
        } else {
            const char* end = nullptr;
            // For "a\0b\0\0", the first adjacent pair of NULs is at indexes 3 and 4, so end points
            // at 4 and size is 5. A block with no double NUL within kMaxMultiStringChars is
            // refused.
            for (size_t i = 1; i < kMaxMultiStringChars; ++i) {
                if (text[i] == '\0' && text[i - 1] == '\0') {
                    end = text + i;
                    break;
                }
            }
            if (!end) return ERROR_INVALID_PARAMETER;
            size = static_cast<size_t>(end - text) + 1;
        }
    } else {
        return ERROR_INVALID_PARAMETER;
    }
    return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(text),
                          static_cast<DWORD>(size));
}

// Stores the four bytes of value in host byte order.
LONG JexRegistryKey::SetDWord(HKEY key, const char* name, uint32_t value) {
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
}

// Builds the NUL-separated, double-NUL-ended block in member storage, so the pointer holds only
// until the next call on this object. Empty fields are dropped because an empty element would read
// as the end of the block: fields "a", "", "b" give "a\0b\0\0".
const char* JexRegistryKey::MultiString(const JexFieldedString& list) {
    multiString_.clear();
    JexFieldedString fields(list);
    for (int i = 0; i < fields.Count(); ++i) {
        const char* field = fields[i].Text();
        if (!*field) continue;
        multiString_ += field;
        multiString_.push_back('\0');
    }
    // A list with no non-empty field leaves just this NUL, the empty block that SetValue sizes as
    // one byte.
    multiString_.push_back('\0');
    lastMultiString_ = multiString_.c_str();
    return lastMultiString_;
}

// Appends to out. Stops at the first empty element, which is the double NUL, or after length
// bytes. A last element with no NUL inside length is taken up to length. "a\0bc\0\0" with length 6
// gives "a" and "bc".
void JexRegistryKey::SplitMultiString(const char* block, size_t length,
                                      std::vector<std::string>& out) {
    if (!block) return;
    if (length > kMaxMultiStringChars) length = kMaxMultiStringChars;
    size_t i = 0;
    while (i < length && block[i] != '\0') {
        const void* nul = std::memchr(block + i, '\0', length - i);
        size_t end = nul ? static_cast<size_t>(static_cast<const char*>(nul) - block) : length;
        out.emplace_back(block + i, end - i);
        i = end + 1;
    }
}

// Deletes depth first. A null or empty subkey does nothing and reports success; a key that cannot
// be opened reports ERROR_BADKEY.
LONG JexRegistryKey::DeleteKeyTree(HKEY root, const char* subkey) {
    if (!subkey || !*subkey) return ERROR_SUCCESS;
    HKEY key = OpenKey(root, subkey, KEY_WRITE | KEY_ENUMERATE_SUB_KEYS);
    if (!key) return ERROR_BADKEY;
    for (;;) {
        char name[kKeyNameChars];
        DWORD size = kKeyNameChars;
        // Always index 0: each deletion shifts the remaining subkeys down, so advancing the index
        // would skip them.
        LONG rc = RegEnumKeyExA(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc == ERROR_SUCCESS) rc = DeleteKeyTree(key, name);
        if (rc != ERROR_SUCCESS) {
            // A subkey that cannot go would be met again at index 0 for ever.
            CloseKey(key);
            return rc;
        }
    }
    CloseKey(key);
    return RegDeleteKeyA(root, subkey);
}

// strtoll stops at the first non-digit without complaint, so "12abc" reads 12 and "abc" reads 0.
// The result is clamped and kept in number_.
int32_t JexRegistryKey::ReadNumber(const char* text) {
    number_ = ClampToInt32(text ? std::strtoll(text, nullptr, 10) : 0);
    return number_;
}

// Writes each number and then each byte in decimal, each followed by a comma, then the text as it
// is; RecordFromText reads this layout back. The returned reference is overwritten by the next
// call.
const std::string& JexRegistryKey::RecordToText(const Record& record) {
    recordText_.clear();
    for (int32_t n : record.numbers) recordText_ += std::to_string(n) + ",";
    for (uint8_t b : record.bytes) recordText_ += std::to_string(b) + ",";
    recordText_ += record.text;
    return recordText_;
}

// Reads the fields in the order RecordToText writes them, and the text is everything after the
// last one, commas included. record_ changes only when every field parses, so a failure keeps the
// previous record.
bool JexRegistryKey::RecordFromText(const char* text) {
    if (!text) return false;
    Record record;
    const char* p = text;
    // The next comma-ended field as a decimal number within [low, high].
    auto nextNumber = [&p](long long low, long long high, long long& out) {
        const char* comma = std::strchr(p, ',');
        if (!comma || comma == p) return false;
        errno = 0;
        char* end = nullptr;
        long long v = std::strtoll(p, &end, 10);
        // Refuses an empty field, other characters before the comma, overflow and values out of
        // range. "300," fails for a byte and "7x," fails anywhere.
        if (end != comma || errno == ERANGE || v < low || v > high) return false;
        out = v;
        p = comma + 1;
        return true;
    };
    long long v = 0;
    for (int32_t& n : record.numbers) {
        if (!nextNumber(INT32_MIN, INT32_MAX, v)) return false;
        n = static_cast<int32_t>(v);
    }
    for (uint8_t& b : record.bytes) {
        if (!nextNumber(0, UINT8_MAX, v)) return false;
        b = static_cast<uint8_t>(v);
    }
    record.text = p;
    record_ = record;
    return true;
}
