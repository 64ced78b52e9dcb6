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

    // The whole name with the root's long name.
    std::string Full() const { return path.empty() ? rootName : rootName + "\\" + path; }
};

// Reads "ROOT\PATH" (a trailing backslash is dropped); false, with `why`,
// for an unknown root.
bool ParseKeyName(std::string_view text, KeyName& key, std::string& why);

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
// Reads such a line; false, with `why`, when it is not one.
bool ParseValueLine(std::string_view line, std::string& name, DWORD& type, std::string& bytes,
                    std::string& why);

}  // namespace tavroctl
