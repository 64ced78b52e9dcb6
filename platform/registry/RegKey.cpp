// A registry key that closes itself, for the layer's own records.
#include "platform/RegKey.h"

#include <algorithm>
#include <initializer_list>

namespace platform {

LONG RegKey::Open(const std::string& path, REGSAM access) {
    // Closing first means the object holds at most one handle. Paths are relative to
    // HKEY_LOCAL_MACHINE.
    Close();
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &m_key);
}

LONG RegKey::Create(const std::string& path) {
    Close();
    return RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_ALL_ACCESS, nullptr, &m_key, nullptr);
}

// Resetting to null makes a second Close, or the one in Open and Create, do nothing.
void RegKey::Close() {
    if (m_key) RegCloseKey(m_key);
    m_key = nullptr;
}

LONG RegKey::SetDword(const char* name, DWORD value) {
    return RegSetValueExA(m_key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
}

// The size counts the terminating NUL; `type` lets the caller store REG_SZ or REG_EXPAND_SZ.
LONG RegKey::SetString(const char* name, const std::string& value, DWORD type) {
    return RegSetValueExA(m_key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>(value.size() + 1));
}

// Each text ends with a NUL and one more NUL ends the list: {"a","bc"} gives "a\0bc\0\0", 6 bytes,
// and an empty vector gives 1 byte. An empty text inside the list would read back as the list's
// end.
LONG RegKey::SetMulti(const char* name, const std::vector<std::string>& values) {
    std::string data;
    for (const std::string& value : values) {
        data += value;
        data += '\0';
    }
    data += '\0';
    return RegSetValueExA(m_key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size()));
}

std::optional<DWORD> RegKey::GetDword(const char* name) {
    DWORD value = 0;
    DWORD type = 0;
    DWORD size = sizeof value;
    // A value of another type, or of any size other than four bytes, gives no result.
    if (RegQueryValueExA(m_key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value)
        return std::nullopt;
    return value;
}

namespace {

// The data of value `name` of `key` when its type is one of `types`.
std::optional<std::string> ValueData(HKEY key, const char* name,
                                     std::initializer_list<DWORD> types) {
    DWORD type = 0;
    std::string data;
    if (QueryWholeValue(key, name, type, data) != ERROR_SUCCESS ||
        std::find(types.begin(), types.end(), type) == types.end())
        return std::nullopt;
    return data;
}

}  // namespace

std::optional<std::string> RegKey::GetString(const char* name) {
    std::optional<std::string> value = ValueData(m_key, name, {REG_SZ, REG_EXPAND_SZ});
    while (value && !value->empty() && value->back() == '\0') value->pop_back();
    return value;
}

std::optional<std::vector<std::string>> RegKey::GetMulti(const char* name) {
    const std::optional<std::string> data = ValueData(m_key, name, {REG_MULTI_SZ});
    if (!data) return std::nullopt;
    std::vector<std::string> texts;
    for (size_t at = 0; at < data->size();) {
        // Data lacking its final NUL still yields its last text, because npos is clamped to the
        // size: "a\0bc" gives "a" and "bc".
        const size_t end = std::min(data->find('\0', at), data->size());
        if (end == at) break;  // the empty text that ends the list
        texts.push_back(data->substr(at, end - at));
        at = end + 1;
    }
    return texts;
}

LONG RegKey::DeleteValue(const char* name) { return RegDeleteValueA(m_key, name); }

namespace {

// Names the enumeration `next` gives for index 0, 1, ... until it fails;
// a name has at most `longest` bytes.
template <class Next>
std::vector<std::string> Names(size_t longest, Next next) {
    std::vector<std::string> names;
    // There is room for `longest` bytes plus the NUL.
    std::string name(longest + 1, '\0');
    for (DWORD index = 0;; ++index) {
        // The size is reset each time because a successful call overwrites it with the name's
        // length.
        DWORD size = static_cast<DWORD>(name.size());
        if (next(index, name.data(), &size) != ERROR_SUCCESS) break;
        names.emplace_back(name.data(), size);
    }
    return names;
}

}  // namespace

std::vector<std::string> RegKey::ValueNames() {
    return Names(kRegMaxValueNameLength, [this](DWORD index, char* name, DWORD* size) {
        return RegEnumValueA(m_key, index, name, size, nullptr, nullptr, nullptr, nullptr);
    });
}

std::vector<std::string> RegKey::SubkeyNames() {
    return Names(kRegMaxKeyNameLength, [this](DWORD index, char* name, DWORD* size) {
        return RegEnumKeyExA(m_key, index, name, size, nullptr, nullptr, nullptr, nullptr);
    });
}

LONG DeleteKeyTree(const std::string& path) {
    std::vector<std::string> children;
    {
        // The handle closes at the end of this block, before any child is deleted.
        RegKey key;
        if (LONG rc = key.Open(path, KEY_ALL_ACCESS); rc != ERROR_SUCCESS) return rc;
        // Collect the children first: deleting while enumerating shifts indexes.
        children = key.SubkeyNames();
    }
    for (const std::string& child : children) {
        // The deletion is depth first and stops at the first failure, leaving the keys already
        // deleted gone.
        if (LONG rc = DeleteKeyTree(path + "\\" + child); rc != ERROR_SUCCESS) return rc;
    }
    return RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
}

LONG QueryWholeValue(HKEY key, const char* name, DWORD& type, std::string& bytes) {
    return ReadWholeValue(
        [&](DWORD* t, BYTE* data, DWORD* size) {
            return RegQueryValueExA(key, name, nullptr, t, data, size);
        },
        type, bytes);
}

}  // namespace platform
