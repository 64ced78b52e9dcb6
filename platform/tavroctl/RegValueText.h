// RegValueText: registry keys and values as the operator's text gives them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/winreg.h"

namespace tavroctl {

// A key as the operator names it: a root (long or short name, any letter
// case) and the path below it, separated by backslashes.
struct KeyName {
    HKEY root = nullptr;
    std::string rootName;  // the long name, HKEY_LOCAL_MACHINE ...
    std::string path;      // below the root; empty for the root itself
    // How many levels the root's own key lies below a root of the store
    // (HKEY_CURRENT_CONFIG is a key of HKEY_LOCAL_MACHINE).
    size_t rootDepth = 0;

    // The whole name with the root's long name.
    std::string Full() const { return path.empty() ? rootName : rootName + "\\" + path; }
    // The whole name as a message shows it (ShownName).
    std::string Shown() const;
};

// Reads "ROOT\PATH" (a trailing backslash is dropped); false, with `why`,
// for an unknown root.
bool ParseKeyName(std::string_view text, KeyName& key, std::string& why);

// Reads KEY as a command line gives it: "ROOT\PATH" as ParseKeyName reads
// it, or, starting with a double quote, the form a message shows a name
// with a control byte in (ShownName: in double quotes, with a value's
// escapes), so that a key an older registry made can be named. False, with
// `why`, for a root that is not one or a quoted form that is not whole.
bool ParseKeyArgument(std::string_view text, KeyName& key, std::string& why);

// Reads an import's key line, "[ROOT\PATH]", and checks its key as the
// registry will when it makes it: no NUL or other control byte in a name,
// no empty name, none longer than kRegMaxKeyNameLength, and not more than
// kRegMaxKeyDepth levels below the root. False, with `why`, when it is not
// one; `key.path` as the registry walks it (no trailing backslash).
bool ParseKeyLine(std::string_view line, KeyName& key, std::string& why);

// Whether `text` holds a control byte (below 0x20, or 0x7f).
bool HasControlByte(std::string_view text);

// A text in double quotes with the escapes of a value's line (\\, \",
// \n, \r, \t, \xHH).
std::string QuotedText(std::string_view text);

// A name as a line or a message shows it: as it stands, or, when it holds
// a control byte (a line break, a terminal's escape), as a QuotedText, so
// that it can neither break a line nor steer a terminal. (A key's own name
// holds no backslash, so a shown name with one was quoted.)
std::string ShownName(std::string_view name);

// The value types by the names the operator writes; 0 and false for a name
// that is not one of REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD,
// REG_BINARY.
bool TypeFromName(std::string_view name, DWORD& type);

// A value's data as `set` takes it: the words after its type. Texts are
// stored with their NUL, a list with a NUL after each text and one more.
// False, with `why`, for data that does not fit the type.
bool DataFromWords(DWORD type, const std::vector<std::string>& words, std::string& bytes,
                   std::string& why);

// A value's data as `get` prints it: a text as it stands, a list one text
// a line, a number in decimal, anything else in hexadecimal digits. Ends
// with a line feed.
std::string DataForReading(DWORD type, const std::string& bytes);

// One value as export and list write it, and import reads it back:
// "NAME"=TYPE:DATA, with NAME and each text in double quotes (\\, \",
// \n, \r, \t and \xHH for other control bytes), TYPE one of the five
// names. Data that its type's form cannot carry exactly (a text without
// its NUL, another type) is written as hex(N):DIGITS, the type's number
// and the bytes, so that every value comes back as it was.
std::string ValueLine(const std::string& name, DWORD type, const std::string& bytes);
// Reads such a line; false, with `why`, when it is not one (a name with a
// NUL or longer than kRegMaxValueNameLength included).
bool ParseValueLine(std::string_view line, std::string& name, DWORD& type, std::string& bytes,
                    std::string& why);

}  // namespace tavroctl
