// JexConfig: the library's settings store over four registry keys.
#include "jexlink/core/JexConfig.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "jexlink/core/JexTrace.h"
#include "platform/base/Ascii.h"
#include "platform/winbase.h"

namespace {

// The file name every JexTrace in this file reports under.
constexpr const char* kTraceFile = "R:\\JexConfig.cxx";

// One place a setting can live: the registry root, the key path beneath it, and the code that
// Found() reports and SetValue takes for it.
struct SettingsKey {
    HKEY root;
    const char* path;
    int where;
};

// In look-up order.
const SettingsKey kSettingsKeys[] = {
    {HKEY_LOCAL_MACHINE, "SOFTWARE\\Ferrandia\\JEXlink\\2.2\\GlobalParameters",
     JexConfig::kGlobalParameters},
    {HKEY_CURRENT_USER, "Software\\Ferrandia\\JEXlink\\2.2\\Applications",
     JexConfig::kApplications},
    {HKEY_CURRENT_USER, "Software\\Ferrandia\\JEXlink\\2.2\\UserInterface",
     JexConfig::kUserInterface},
    {HKEY_LOCAL_MACHINE, "SOFTWARE\\Ferrandia\\JEXlink\\2.2", JexConfig::kProduct},
};

// A linear search over the table. A code no entry carries, such as 0, 1, 6 or a negative number,
// gives null.
const SettingsKey* KeyFor(int where) {
    for (const SettingsKey& k : kSettingsKeys)
        if (k.where == where) return &k;
    return nullptr;
}

// GetSystemRoot reads one of these two keys, chosen by JexWindows9xFamily.
constexpr const char* kSystemRootKeyNt = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char* kSystemRootKey9x = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
constexpr const char* kAppPathKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Jexlink.exe";

// Opens a settings key for a write, writes, closes.
template <typename Write>
bool WriteInto(JexConfig& config, int where, Write write) {
    const SettingsKey* k = KeyFor(where);
    if (!k) return false;
    HKEY key = config.OpenKey(k->root, k->path, KEY_ALL_ACCESS);
    if (!key) return false;
    const LONG rc = write(key);
    // The key is closed whether or not the write succeeded, and only then is the result judged.
    config.CloseKey(key);
    return rc == ERROR_SUCCESS;
}

}  // namespace

bool JexWindows9xFamily() { return (GetVersion() & 0x80000000u) != 0; }

JexConfig::JexConfig() : value_("", 1) { JexTrace trace(kTraceFile, "JexConfig", __LINE__); }

JexConfig::~JexConfig() { JexTrace trace(kTraceFile, "~JexConfig", __LINE__); }

// Walks kSettingsKeys in order and answers from the first key whose read succeeds; any failed
// read, an absent value included, passes on to the next key. For example, with "Local.Node" held
// by both the product key and GlobalParameters, GlobalParameters comes first, so its text wins and
// found_ becomes 3.
JexString& JexConfig::Value(const char* name, const char* fallback, int index, int /*flags*/) {
    JexTrace trace(kTraceFile, "JexString Value()", __LINE__);
    // Reset on every call; ValueList copies this flag into each field it fills.
    value_.SetCaseSensitive(1);
    // Checked before any registry read, so found_ keeps the previous look-up's code.
    if (!name || !*name) {
        value_ = fallback;
        return value_;
    }
    // Each key is asked afresh, in one registry call: a value another
    // process wrote is seen at once.
    for (const SettingsKey& k : kSettingsKeys) {
        DWORD type = 0;
        LONG rc = ERROR_SUCCESS;
        JexString text = QueryValueAt(k.root, k.path, name, &type, &rc);
        if (rc != ERROR_SUCCESS) continue;
        // The first key holding the name decides. A scalar there ends the search with the empty
        // text even if a later key holds a list under the same name.
        if (index >= 1 && type != REG_MULTI_SZ) {
            // An element of a value that is not a list: empty, and the
            // found code of the previous look-up stays.
            value_ = "";
            return value_;
        }
        found_ = k.where;
        switch (type) {
            case REG_SZ:
            case REG_EXPAND_SZ:
            case REG_DWORD: value_ = text; break;
            case REG_MULTI_SZ: {
                std::vector<std::string> elements;
                // Split by the value's byte length rather than at its first NUL, so later elements
                // are reachable: "a\0b\0c\0\0" gives a, b and c.
                SplitMultiString(text.Data(), static_cast<size_t>(text.Length()), elements);
                // A negative index, or one past the last element, gives the empty text, which
                // ValueList and Path take as the end of the list.
                const bool inList = index >= 0 && static_cast<size_t>(index) < elements.size();
                value_ = inList ? elements[static_cast<size_t>(index)].c_str() : "";
                break;
            }
            // REG_NONE, REG_BINARY and every other type.
            default: value_ = kInvalidDataType; break;
        }
        return value_;
    }
    // Reached only when no key holds the name.
    found_ = kNotFound;
    value_ = fallback;
    return value_;
}

int JexConfig::Value(const char* name, int fallback, int index, int flags) {
    JexTrace trace(kTraceFile, "int Value()", __LINE__);
    // The empty fallback lets an absent setting and a stored empty text both fall through to
    // `fallback` below.
    const JexString& text = Value(name, "", index, flags);
    const char* t = text.Text();
    if (!*t) return fallback;
    // strtoll with base 0 reads "0x10" as 16 and "010" as 8, and stops at the first non-digit, so
    // "25 apples" gives 25. A leading "+" or space fails this test and reaches the y/t check,
    // giving 0.
    if (platform::IsAsciiDigit(*t) || *t == '-') {
        const long long v = std::strtoll(t, nullptr, 0);
        // Clamped, so "99999999999" gives INT_MAX instead of a wrapped value.
        if (v > INT_MAX) return INT_MAX;
        if (v < INT_MIN) return INT_MIN;
        return static_cast<int>(v);
    }
    return (*t == 'y' || *t == 't' || *t == 'Y' || *t == 'T') ? 1 : 0;
}

JexFieldedString JexConfig::ValueList(const char* name, const JexFieldedString& defaults) {
    JexTrace trace(kTraceFile, "JexFieldedString ValueList()", __LINE__);
    // The name may live in this object's last result, which each read replaces.
    const std::string setting = name ? name : "";
    // Fields of `defaults` beyond the list's length survive: defaults d0 to d3 under the list a,
    // b, c give a, b, c, d3.
    JexFieldedString result(defaults);
    result.SetSeparator(':');
    for (int i = 0;; ++i) {
        const JexString& v = Value(setting.c_str(), "", i);
        // A non-list setting gives its text at index 0 and the empty text at index 1, so it reads
        // as a one-element list; an absent setting stops at 0.
        if (!*v.Text()) break;
        // Indexing past the current count adds the field, so empty defaults yield exactly the
        // list's elements.
        JexString& field = result[i];
        field = v;
        field.SetCaseSensitive(v.CaseSensitive());
    }
    return result;
}

JexFieldedString JexConfig::Path(const char* name) {
    JexTrace trace(kTraceFile, "Path()", __LINE__);
    const std::string setting = name ? name : "";
    JexString joined("", 1);
    for (int i = 0;; ++i) {
        const JexString& v = Value(setting.c_str(), "", i);
        // Testing found_ as well ends the loop for an absent setting. An element holding commas is
        // split by the re-parse below, so {"x,y", "", "z"} gives x and y.
        if (found_ == kNotFound || !*v.Text()) break;
        if (i > 0) joined += ",";
        joined += v;
    }
    return JexFieldedString(joined, ',');
}

int JexConfig::Found() {
    JexTrace trace(kTraceFile, "Found()", __LINE__);
    return found_;
}

bool JexConfig::SetValue(const char* name, int value, int where) {
    // The int is stored as its 32-bit pattern, and it reads back signed: -300 returns as "-300".
    return WriteInto(*this, where,
                     [&](HKEY key) { return SetDWord(key, name, static_cast<uint32_t>(value)); });
}

bool JexConfig::SetValue(const char* name, const char* text, int where) {
    return WriteInto(*this, where,
                     [&](HKEY key) { return JexRegistryKey::SetValue(key, name, REG_SZ, text); });
}

bool JexConfig::SetValue(const char* name, const JexFieldedString& list, int where) {
    return WriteInto(*this, where, [&](HKEY key) {
        return JexRegistryKey::SetValue(key, name, REG_MULTI_SZ, MultiString(list));
    });
}

// Reads only under HKEY_LOCAL_MACHINE, outside kSettingsKeys, and leaves found_ unchanged.
JexString& JexConfig::ReadOne(const char* keyPath, const char* name, LONG* status) {
    value_.SetCaseSensitive(1);
    LONG rc = ERROR_SUCCESS;
    JexString text = QueryValueAt(HKEY_LOCAL_MACHINE, keyPath, name, nullptr, &rc);
    // The code is passed out before the check, so a caller gets the failure's code along with the
    // sentinel text.
    if (status) *status = rc;
    if (rc != ERROR_SUCCESS) {
        value_ = kLookupError;
        return value_;
    }
    value_ = text;  // a list gives its first element
    return value_;
}

JexString& JexConfig::GetSystemRoot(LONG* status) {
    JexTrace trace(kTraceFile, "JexString GetSystemRoot()", __LINE__);
    return ReadOne(JexWindows9xFamily() ? kSystemRootKey9x : kSystemRootKeyNt, "SystemRoot",
                   status);
}

JexString& JexConfig::GetApplicationPath() {
    JexTrace trace(kTraceFile, "JexString GetApplicationPath()", __LINE__);
    return ReadOne(kAppPathKey, "Path");
}
