// tavroctl: the operator's command line for the registry and the services.
//
// What the platform gives its operator for its registry and its services,
// through the platform's own calls: a value read, set or deleted, a key
// listed, deleted, exported as text and imported again, a service's
// recorded status, and the service manager's steps at the machine's start
// and stop; a key an older registry made that the registry now
// refuses is renamed or deleted. Every failure says why in one line on
// standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlatformState.h"
#include "platform/Program.h"
#include "platform/RegKey.h"
#include "platform/base/BuildVersion.h"
#include "platform/base/Console.h"
#include "platform/base/Files.h"
#include "platform/base/Posix.h"
#include "platform/services/RecoveryRecord.h"
#include "platform/services/ServiceManager.h"
#include "platform/services/ServiceRecords.h"
#include "platform/tavroctl/EnvironmentCommand.h"
#include "platform/tavroctl/RegValueText.h"
#include "platform/winerror.h"
#include "platform/winreg.h"
#include "platform/winsvc.h"

namespace {

using platform::services::Reason;
using tavroctl::KeyName;
using tavroctl::ShownName;

constexpr const char* kUsage =
    "usage: tavroctl get KEY NAME             print the data of value NAME of KEY\n"
    "       tavroctl set KEY NAME TYPE [DATA...]\n"
    "                                        set value NAME of KEY, making KEY when missing\n"
    "       tavroctl delete KEY [NAME]       delete value NAME, or KEY with every key below it\n"
    "       tavroctl rename KEY NEWNAME      give KEY the name NEWNAME, with everything below it\n"
    "       tavroctl list KEY                list the values and the subkeys of KEY\n"
    "       tavroctl export KEY [FILE]       write KEY with every key below it as text\n"
    "       tavroctl import [FILE]           set the keys and values such a text holds\n"
    "       tavroctl query SERVICE           show a service's recorded status\n"
    "       tavroctl boot [-t SECONDS]       start every automatic service, dependencies first,\n"
    "                                        waiting at most SECONDS (120) for each\n"
    "       tavroctl shutdown                send every running service the shutdown control\n"
    "                                        and wait for each to stop\n"
    "       tavroctl manager [-t SECONDS] [-n]\n"
    "                                        run the service manager in the foreground: boot\n"
    "                                        (not with -n), supervise and recover the services,\n"
    "                                        and shut them down on SIGTERM or SIGINT\n"
    "       tavroctl failure SERVICE reset= SECONDS actions= ACTION/DELAY_MS[/ACTION/DELAY_MS...]\n"
    "                                        set the service's recovery actions: ACTION is\n"
    "                                        restart or none; actions= \"\" removes them\n"
    "       tavroctl failureflag SERVICE 0|1 whether a stop with a non-zero exit code is a "
    "failure\n"
    "       tavroctl qfailure SERVICE        show the service's recovery actions and flag\n"
    "       tavroctl environment SERVICE [NAME=VALUE...]\n"
    "                                        show the variables every start of the service\n"
    "                                        sets, or make them NAME=VALUE...; \"\" removes them\n"
    "       tavroctl --help | --version      print this usage, or the release and commit\n"
    "KEY   ROOT\\PATH; ROOT is HKEY_LOCAL_MACHINE (HKLM), HKEY_CURRENT_USER (HKCU),\n"
    "      HKEY_CLASSES_ROOT (HKCR), HKEY_USERS (HKU) or HKEY_CURRENT_CONFIG (HKCC);\n"
    "      or a key's name as a message shows it, in double quotes with escapes\n"
    "NAME  a value's name; \"\" is the key's unnamed value\n"
    "TYPE  REG_SZ or REG_EXPAND_SZ (one DATA), REG_MULTI_SZ (one DATA a text),\n"
    "      REG_DWORD (one DATA: decimal, or 0x and hexadecimal), REG_BINARY (hexadecimal)\n"
    "FILE  standard output (export) or input (import) when it is - or missing\n";

// The largest text import reads.
constexpr size_t kImportLimit = 64u << 20;

// The line of a failed command on standard error; its status. After the
// platform state directory was refused, with its reason on a line of its
// own, a service or key would only seem missing or denied.
int Fail(const std::string& why) {
    std::cerr << "tavroctl: "
              << (platform::StateDirRefused() ? "the platform state could not be opened" : why)
              << std::endl;
    return 1;
}

// A command line the program does not take: what is wrong and the usage.
int Misused(const std::string& why) {
    std::cerr << "tavroctl: " << why << "\n" << kUsage;
    return 2;
}

// An open key that closes itself.
class OpenKey {
public:
    OpenKey() = default;
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    ~OpenKey() {
        if (key_) RegCloseKey(key_);
    }
    LONG Open(HKEY parent, const std::string& path, bool create) {
        return create ? RegCreateKeyExA(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                        KEY_ALL_ACCESS, nullptr, &key_, nullptr)
                      : RegOpenKeyExA(parent, path.c_str(), 0, KEY_ALL_ACCESS, &key_);
    }
    HKEY Get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// Opens (or makes) the key a command names; a line on failure.
bool OpenNamed(const KeyName& name, bool create, OpenKey& key, int& status) {
    LONG rc = key.Open(name.root, name.path, create);
    if (rc == ERROR_SUCCESS) return true;
    status = rc == ERROR_FILE_NOT_FOUND ? Fail("no key " + name.Shown())
                                        : Fail(name.Shown() + ": " + Reason(rc));
    return false;
}

bool ParseKey(const std::string& text, KeyName& key, int& status) {
    std::string why;
    if (tavroctl::ParseKeyArgument(text, key, why)) return true;
    status = Misused(why);
    return false;
}

struct Value {
    std::string name;
    DWORD type = 0;
    std::string bytes;
    size_t line = 0;  // of an import's text
};

// A value's name in a message: in double quotes, escaped when it holds a
// control byte.
std::string QuotedName(const std::string& name) {
    return tavroctl::HasControlByte(name) ? tavroctl::QuotedText(name) : "\"" + name + "\"";
}

// Every value of `key` in the store's order, and its subkeys' names.
LONG ReadKey(HKEY key, std::vector<Value>& values, std::vector<std::string>& subkeys) {
    values.clear();
    subkeys.clear();
    // Each value whole, read as the platform reads one: a value another
    // process rewrites meanwhile is asked for again, a bounded number of
    // times.
    std::string valueName(kRegMaxValueNameLength + 1, '\0');
    for (DWORD index = 0;; ++index) {
        Value value;
        DWORD nameSize = 0;
        const LONG rc = platform::ReadWholeValue(
            [&](DWORD* type, BYTE* data, DWORD* size) {
                nameSize = static_cast<DWORD>(valueName.size());
                return RegEnumValueA(key, index, valueName.data(), &nameSize, nullptr, type, data,
                                     size);
            },
            value.type, value.bytes);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) return rc;
        value.name.assign(valueName.data(), nameSize);
        values.push_back(std::move(value));
    }
    // The key's longest subkey name, asked once (the question costs a look
    // at every subkey) and again only when a name has outgrown it.
    DWORD maxSubkey = 0;
    bool sized = false;
    for (DWORD index = 0;;) {
        if (!sized) {
            LONG rc = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, &maxSubkey, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr);
            if (rc != ERROR_SUCCESS) return rc;
            sized = true;
        }
        std::string name(maxSubkey + 1, '\0');
        DWORD nameSize = maxSubkey + 1;
        LONG rc =
            RegEnumKeyExA(key, index, name.data(), &nameSize, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc == ERROR_MORE_DATA) {
            sized = false;
            continue;
        }
        if (rc != ERROR_SUCCESS) return rc;
        subkeys.emplace_back(name.data(), nameSize);
        ++index;
    }
    return ERROR_SUCCESS;
}

// The spelling under which `key` keeps the value just set as `name`, when
// it is another: the registry ignores letter case and keeps a value's first
// spelling, while a setting is read by its exact name. Empty otherwise.
std::string OtherSpelling(HKEY key, const std::string& name) {
    if (RegGetValueA(key, nullptr, name.c_str(), RRF_RT_ANY | RRF_NOEXPAND | kRrfExactName, nullptr,
                     nullptr, nullptr) != ERROR_FILE_NOT_FOUND)
        return {};
    std::vector<Value> values;
    std::vector<std::string> subkeys;
    if (ReadKey(key, values, subkeys) != ERROR_SUCCESS) return {};
    for (const Value& value : values) {
        if (value.name != name && platform::AsciiEqualNoCase(value.name, name)) return value.name;
    }
    return {};
}

// Says on standard error (`where`, then the line) when the value just set
// as `name` is kept under another spelling, which a reader of `name` by
// its exact name does not find.
void TellOtherSpelling(const std::string& where, HKEY key, const KeyName& keyName,
                       const std::string& name) {
    const std::string kept = OtherSpelling(key, name);
    if (kept.empty()) return;
    std::cerr << "tavroctl: " << where << QuotedName(name) << " was set as " << QuotedName(kept)
              << ", the spelling " << keyName.Shown()
              << " holds: the registry ignores letter case, a setting is read by its exact name"
              << std::endl;
}

int Get(const std::vector<std::string>& args) {
    if (args.size() != 2) return Misused("get takes KEY and NAME");
    KeyName name;
    OpenKey key;
    int status = 0;
    if (!ParseKey(args[0], name, status) || !OpenNamed(name, false, key, status)) return status;
    DWORD type = 0;
    std::string bytes;
    LONG rc = platform::QueryWholeValue(key.Get(), args[1].c_str(), type, bytes);
    if (rc == ERROR_FILE_NOT_FOUND)
        return Fail("no value " + QuotedName(args[1]) + " in " + name.Shown());
    if (rc != ERROR_SUCCESS) return Fail(name.Shown() + ": " + Reason(rc));
    std::cout << tavroctl::DataForReading(type, bytes) << std::flush;
    return 0;
}

int Set(const std::vector<std::string>& args) {
    if (args.size() < 3) return Misused("set takes KEY, NAME, TYPE and its DATA");
    KeyName name;
    int status = 0;
    if (!ParseKey(args[0], name, status)) return status;
    DWORD type = 0;
    if (!tavroctl::TypeFromName(args[2], type)) return Misused("unknown type \"" + args[2] + "\"");
    std::string bytes;
    std::string why;
    if (!tavroctl::DataFromWords(type, {args.begin() + 3, args.end()}, bytes, why))
        return Misused(why);
    OpenKey key;
    if (!OpenNamed(name, true, key, status)) return status;
    LONG rc = RegSetValueExA(key.Get(), args[1].c_str(), 0, type,
                             reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size()));
    if (rc != ERROR_SUCCESS) return Fail(name.Shown() + ": " + Reason(rc));
    TellOtherSpelling("", key.Get(), name, args[1]);
    return 0;
}

// Deletes `path` below `parent` with every key below it, deepest first; the
// first failure. The walk keeps its own stack of open keys, so that a tree
// of any depth (an older registry made them) is deleted whole.
LONG DeleteTree(HKEY parent, const std::string& path) {
    struct Level {
        OpenKey key;
        std::string name;  // below the level above (the first: `path` below `parent`)
        std::vector<std::string> subkeys;
        size_t next = 0;
    };
    std::deque<Level> levels;
    std::vector<Value> values;
    auto enter = [&](HKEY above, const std::string& name) {
        Level& level = levels.emplace_back();
        level.name = name;
        LONG rc = level.key.Open(above, name, false);
        return rc == ERROR_SUCCESS ? ReadKey(level.key.Get(), values, level.subkeys) : rc;
    };
    if (LONG rc = enter(parent, path)) return rc;
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next < level.subkeys.size()) {
            const std::string subkey = level.subkeys[level.next++];
            LONG rc = enter(level.key.Get(), subkey);
            if (rc == ERROR_FILE_NOT_FOUND) {  // deleted in between
                levels.pop_back();
                continue;
            }
            if (rc != ERROR_SUCCESS) return rc;
            continue;
        }
        const std::string name = level.name;
        levels.pop_back();  // closes it before it goes
        LONG rc = RegDeleteKeyA(levels.empty() ? parent : levels.back().key.Get(), name.c_str());
        if (rc != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
}

int Delete(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) return Misused("delete takes KEY and maybe NAME");
    KeyName name;
    int status = 0;
    if (!ParseKey(args[0], name, status)) return status;
    if (args.size() == 1) {
        if (name.path.empty()) return Fail(name.rootName + " is a root key: it cannot be deleted");
        LONG rc = DeleteTree(name.root, name.path);
        if (rc == ERROR_FILE_NOT_FOUND) return Fail("no key " + name.Shown());
        return rc == ERROR_SUCCESS ? 0 : Fail(name.Shown() + ": " + Reason(rc));
    }
    OpenKey key;
    if (!OpenNamed(name, false, key, status)) return status;
    LONG rc = RegDeleteValueA(key.Get(), args[1].c_str());
    if (rc == ERROR_FILE_NOT_FOUND)
        return Fail("no value " + QuotedName(args[1]) + " in " + name.Shown());
    return rc == ERROR_SUCCESS ? 0 : Fail(name.Shown() + ": " + Reason(rc));
}

int List(const std::vector<std::string>& args) {
    if (args.size() != 1) return Misused("list takes KEY");
    KeyName name;
    OpenKey key;
    int status = 0;
    if (!ParseKey(args[0], name, status) || !OpenNamed(name, false, key, status)) return status;
    std::vector<Value> values;
    std::vector<std::string> subkeys;
    LONG rc = ReadKey(key.Get(), values, subkeys);
    if (rc != ERROR_SUCCESS) return Fail(name.Shown() + ": " + Reason(rc));
    std::string out;
    for (const Value& value : values)
        out += tavroctl::ValueLine(value.name, value.type, value.bytes) + "\n";
    for (const std::string& subkey : subkeys) out += ShownName(subkey) + "\\\n";
    std::cout << out << std::flush;
    return 0;
}

// The section of one key: its line and its values'.
void AppendSection(const std::string& full, const std::vector<Value>& values, std::string& out) {
    out += "[" + full + "]\n";
    for (const Value& value : values)
        out += tavroctl::ValueLine(value.name, value.type, value.bytes) + "\n";
}

// Appends the text of key `name` (open as `top`) and every key below it,
// parents first, with a stack of open keys of its own rather than the
// program's. A key below it that import could not take back (a name with a
// control byte, which would make a line of its own; one deeper than the
// registry makes keys, which an older registry made) is left out with every
// key below it, and named in `leftOut` with the reason. A key that is such a
// key itself fails it: false with `why`.
bool ExportTree(HKEY top, const KeyName& name, std::string& out, std::vector<std::string>& leftOut,
                std::string& why) {
    struct Level {
        OpenKey key;
        size_t depth = 0;
        size_t fullSize = 0;  // of `full` above this level
        std::vector<std::string> subkeys;
        size_t next = 0;
    };
    const std::string tooDeep =
        "it lies more than " + std::to_string(kRegMaxKeyDepth) + " levels below its root";
    std::string full = name.Full();
    if (tavroctl::HasControlByte(full)) {
        why = "its name holds a control byte: export cannot write it";
        return false;
    }
    std::deque<Level> levels;
    std::vector<Value> values;
    Level& first = levels.emplace_back();
    first.depth = name.rootDepth + (name.path.empty() ? 0 : 1) +
                  static_cast<size_t>(std::count(name.path.begin(), name.path.end(), '\\'));
    if (first.depth > kRegMaxKeyDepth) {
        why = tooDeep + ": export cannot write it";
        return false;
    }
    LONG rc = ReadKey(top, values, first.subkeys);
    if (rc == ERROR_SUCCESS) AppendSection(full, values, out);
    while (rc == ERROR_SUCCESS && !levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.subkeys.size()) {
            full.resize(level.fullSize);
            levels.pop_back();
            continue;
        }
        const std::string& subkey = level.subkeys[level.next++];
        const bool control = tavroctl::HasControlByte(subkey);
        if (control || level.depth + 1 > kRegMaxKeyDepth) {
            leftOut.push_back(ShownName(full + "\\" + subkey) +
                              " left out with every key below it: " +
                              (control ? "its name holds a control byte" : tooDeep));
            continue;
        }
        Level& child = levels.emplace_back();
        rc = child.key.Open(level.key.Get() ? level.key.Get() : top, subkey, false);
        if (rc == ERROR_FILE_NOT_FOUND) {  // deleted in between
            levels.pop_back();
            rc = ERROR_SUCCESS;
            continue;
        }
        child.depth = level.depth + 1;
        child.fullSize = full.size();
        (full += '\\') += subkey;
        if (rc == ERROR_SUCCESS) rc = ReadKey(child.key.Get(), values, child.subkeys);
        if (rc == ERROR_SUCCESS) AppendSection(full, values, out);
    }
    if (rc != ERROR_SUCCESS) why = Reason(rc);
    return rc == ERROR_SUCCESS;
}

// Writes `text` to the file at `path` as it stands (a device, a pipe, a
// terminal; a plain file reached through a link is cut to it first); false
// with errno set.
bool WriteInPlace(const std::string& path, const std::string& text) {
    // A reader-less pipe is refused (ENXIO) rather than waited for.
    platform::ScopedFd fd(platform::OpenFile(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY));
    if (!fd) return false;
    std::optional<platform::FileStatus> opened = platform::StatusOf(fd.Get());
    if (!opened || (opened->Regular() && ftruncate(fd.Get(), 0) != 0)) return false;
    const int flags = fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    if (!platform::WriteAll(fd.Get(), text.data(), text.size())) return false;
    return platform::RetryOnEintr([&] { return close(fd.Release()); }) == 0;
}

// Writes `text` to FILE: a plain file (or none) is replaced whole, through a
// new file (0600) renamed over it, so that it is never left half-written;
// anything else (a device, a pipe, /dev/stdout, a process substitution's
// /dev/fd/N) is written in place, through a link only when it is the
// user's own or the system's, never one another user may have planted.
int WriteExport(const std::string& file, const std::string& text) {
    const std::optional<platform::FileStatus> name = platform::LinkStatusOf(file.c_str());
    const bool replace = name ? name->Regular() : errno == ENOENT;
    if (name && name->Link() && name->owner != geteuid() && name->owner != 0)
        return Fail(ShownName(file) + ": a link another user owns is not followed");
    if (replace ? platform::ReplaceWholeFile(file, text, 0600) : WriteInPlace(file, text)) return 0;
    return Fail(ShownName(file) + ": " + std::strerror(errno));
}

// The status of an export that wrote the tree without the keys it names.
constexpr int kLeftOutStatus = 3;

// Writes the text of a key and everything below it to standard output or
// to FILE (WriteExport); then names each key left out, one line each on
// standard error, and ends with kLeftOutStatus.
int Export(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) return Misused("export takes KEY and maybe FILE");
    KeyName name;
    OpenKey key;
    int status = 0;
    if (!ParseKey(args[0], name, status) || !OpenNamed(name, false, key, status)) return status;
    std::string text;
    std::vector<std::string> leftOut;
    std::string why;
    if (!ExportTree(key.Get(), name, text, leftOut, why)) return Fail(name.Shown() + ": " + why);
    if (args.size() == 1 || args[1] == "-") {
        std::cout << text;
        // What was left out is said once the rest is surely written.
        if (!leftOut.empty() && !platform::StandardOutputWritten())
            return Fail("standard output cannot be written");
    } else {
        status = WriteExport(args[1], text);
        if (status != 0) return status;
    }
    for (const std::string& line : leftOut) Fail(line);
    return leftOut.empty() ? 0 : kLeftOutStatus;
}

// Gives KEY the name NEWNAME, with its values and every key below it: the
// way to keep a key an older registry made whose name the registry now
// refuses, named as a message shows it.
int Rename(const std::vector<std::string>& args) {
    if (args.size() != 2) return Misused("rename takes KEY and NEWNAME");
    KeyName name;
    int status = 0;
    if (!ParseKey(args[0], name, status)) return status;
    const std::string& newName = args[1];
    if (newName.empty() || newName.size() > kRegMaxKeyNameLength ||
        newName.find('\\') != std::string::npos || tavroctl::HasControlByte(newName))
        return Misused("NEWNAME is one key name: 1 to " + std::to_string(kRegMaxKeyNameLength) +
                       " bytes, without a backslash or a control byte");
    if (name.path.empty()) return Fail(name.rootName + " is a root key: it cannot be renamed");
    const LONG rc = RegRenameKey(name.root, name.path.c_str(), newName.c_str());
    if (rc == ERROR_FILE_NOT_FOUND) return Fail("no key " + name.Shown());
    if (rc == ERROR_ALREADY_EXISTS) {
        const std::string full = name.Full();
        return Fail(ShownName(full.substr(0, full.rfind('\\') + 1) + newName) + " exists already");
    }
    return rc == ERROR_SUCCESS ? 0 : Fail(name.Shown() + ": " + Reason(rc));
}

struct Section {
    KeyName key;
    std::vector<Value> values;
};

// Reads the whole text of `file` ("-": standard input), up to the limit.
bool ReadAll(const std::string& file, std::string& text, std::string& why) {
    const bool standardInput = file == "-";
    platform::ScopedFd owned(standardInput ? -1 : platform::OpenFile(file.c_str(), O_RDONLY));
    const int fd = standardInput ? STDIN_FILENO : owned.Get();
    if (fd < 0) {
        why = file + ": " + std::strerror(errno);
        return false;
    }
    char buffer[65536];
    for (;;) {
        ssize_t n = platform::RetryOnEintr([&] { return read(fd, buffer, sizeof buffer); });
        if (n == 0) return true;
        if (n < 0) {
            why = (standardInput ? "standard input" : file) + ": " + std::strerror(errno);
            return false;
        }
        if (text.size() + static_cast<size_t>(n) > kImportLimit) {
            why = (standardInput ? "standard input" : file) + ": more than 64 MiB";
            return false;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

// The sections of an import text; false with `why` naming the line.
bool ParseImport(const std::string& text, std::vector<Section>& sections, std::string& why) {
    size_t number = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::string problem;
        if (line[0] == '[') {
            Section section;
            if (tavroctl::ParseKeyLine(line, section.key, problem))
                sections.push_back(std::move(section));
        } else if (sections.empty()) {
            problem = "a value comes before any [KEY] line";
        } else {
            Value value;
            value.line = number;
            if (tavroctl::ParseValueLine(line, value.name, value.type, value.bytes, problem))
                sections.back().values.push_back(std::move(value));
        }
        if (!problem.empty()) {
            why = "line " + std::to_string(number) + ": " + problem;
            return false;
        }
    }
    return true;
}

int Import(const std::vector<std::string>& args) {
    if (args.size() > 1) return Misused("import takes maybe FILE");
    const std::string file = args.empty() ? "-" : args[0];
    const std::string source = file == "-" ? "standard input" : file;
    std::string text;
    std::string why;
    std::vector<Section> sections;
    // The whole text is read and checked before anything is set.
    if (!ReadAll(file, text, why)) return Fail(why);
    if (!ParseImport(text, sections, why)) return Fail(source + " " + why);
    for (const Section& section : sections) {
        OpenKey key;
        int status = 0;
        if (!OpenNamed(section.key, true, key, status)) return status;
        for (const Value& value : section.values) {
            LONG rc = RegSetValueExA(key.Get(), value.name.c_str(), 0, value.type,
                                     reinterpret_cast<const BYTE*>(value.bytes.data()),
                                     static_cast<DWORD>(value.bytes.size()));
            const std::string where = source + " line " + std::to_string(value.line) + ": ";
            if (rc != ERROR_SUCCESS) return Fail(where + section.key.Shown() + ": " + Reason(rc));
            TellOtherSpelling(where, key.Get(), section.key, value.name);
        }
    }
    return 0;
}

const char* StateName(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED: return "STOPPED";
        case SERVICE_START_PENDING: return "START_PENDING";
        case SERVICE_STOP_PENDING: return "STOP_PENDING";
        case SERVICE_RUNNING: return "RUNNING";
        case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
        case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
        case SERVICE_PAUSED: return "PAUSED";
        default: return "UNKNOWN";
    }
}

// A service handle that closes itself.
struct ServiceHandleCloser {
    void operator()(ServiceControlHandle* handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<ServiceControlHandle, ServiceHandleCloser>;

int Query(const std::vector<std::string>& args) {
    if (args.size() != 1) return Misused("query takes SERVICE");
    ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager)
        return Fail("the services database: " + Reason(static_cast<LONG>(GetLastError())));
    ServiceHandle service(OpenServiceA(manager.get(), args[0].c_str(), SERVICE_QUERY_STATUS));
    if (!service) return Fail(args[0] + ": " + Reason(static_cast<LONG>(GetLastError())));
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<LPBYTE>(&status), sizeof status, &needed))
        return Fail(args[0] + ": " + Reason(static_cast<LONG>(GetLastError())));
    std::string exitCode = std::to_string(status.dwWin32ExitCode);
    if (status.dwWin32ExitCode != ERROR_SUCCESS)
        exitCode += " (" + Reason(static_cast<LONG>(status.dwWin32ExitCode)) + ")";
    std::cout << "service: " << args[0] << "\n"
              << "state: " << StateName(status.dwCurrentState) << " (" << status.dwCurrentState
              << ")\n"
              << "pid: " << status.dwProcessId << "\n"
              << "exit code: " << exitCode << "\n"
              << "service exit code: " << status.dwServiceSpecificExitCode << "\n";
    // A stopped service has no progress to show.
    if (status.dwCurrentState != SERVICE_STOPPED)
        std::cout << "checkpoint: " << status.dwCheckPoint << "\n"
                  << "wait hint: " << status.dwWaitHint << " ms\n";
    std::cout << platform::services::RecoveryLines(args[0]) << std::flush;
    return 0;
}

// Opens service `name` for `access`; the handle, or null once `status`
// holds the failure said.
ServiceHandle OpenNamedService(const std::string& name, DWORD access, int& status) {
    ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        status = Fail("the services database: " + Reason(static_cast<LONG>(GetLastError())));
        return nullptr;
    }
    ServiceHandle service(OpenServiceA(manager.get(), name.c_str(), access));
    if (!service) status = Fail(name + ": " + Reason(static_cast<LONG>(GetLastError())));
    return service;
}

// A whole decimal number of at most 32 bits.
bool ParseNumber(const std::string& text, DWORD& value) {
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long number = std::stoull(text);
    if (number > 0xFFFFFFFFull) return false;
    value = static_cast<DWORD>(number);
    return true;
}

// The value of option `key` ("reset=", "actions="): the rest of its own
// word, or the next word. False when the words do not hold it.
bool OptionValue(const std::vector<std::string>& args, size_t& i, const std::string& key,
                 std::string& value) {
    if (args[i].rfind(key, 0) != 0) return false;
    if (args[i].size() > key.size()) {
        value = args[i].substr(key.size());
        return true;
    }
    if (i + 1 >= args.size()) return false;
    value = args[++i];
    return true;
}

// "restart/5000/none/0" as actions; false with `why`.
bool ParseActions(const std::string& text, std::vector<SC_ACTION>& actions, std::string& why) {
    std::vector<std::string> words;
    for (size_t begin = 0; !text.empty();) {
        const size_t slash = text.find('/', begin);
        words.push_back(text.substr(begin, slash == std::string::npos ? slash : slash - begin));
        if (slash == std::string::npos) break;
        begin = slash + 1;
    }
    if (words.size() % 2 != 0) {
        why = "actions= takes pairs ACTION/DELAY_MS";
        return false;
    }
    if (words.size() / 2 > platform::services::kMaxFailureActions) {
        why = "actions= takes at most " + std::to_string(platform::services::kMaxFailureActions) +
              " actions, not " + std::to_string(words.size() / 2);
        return false;
    }
    for (size_t i = 0; i < words.size(); i += 2) {
        SC_ACTION action{SC_ACTION_NONE, 0};
        if (words[i] == "restart") {
            action.Type = SC_ACTION_RESTART;
        } else if (words[i] == "reboot" || words[i] == "run") {
            why = "the action " + words[i] + " is not done on this platform: restart or none";
            return false;
        } else if (words[i] != "none") {
            why = "unknown action \"" + words[i] + "\": restart or none";
            return false;
        }
        if (!ParseNumber(words[i + 1], action.Delay)) {
            why = "the delay \"" + words[i + 1] + "\" is no number of milliseconds";
            return false;
        }
        actions.push_back(action);
    }
    return true;
}

// The actions in the form `failure` takes them.
std::string ActionsText(const SC_ACTION* actions, DWORD count) {
    std::string text;
    for (DWORD i = 0; i < count; ++i) {
        if (!text.empty()) text += "/";
        text += actions[i].Type == SC_ACTION_RESTART ? "restart" : "none";
        text += "/" + std::to_string(actions[i].Delay);
    }
    return text;
}

int Failure(const std::vector<std::string>& args) {
    const std::string usage = "failure takes SERVICE, reset= SECONDS and actions= ACTIONS";
    if (args.size() < 2) return Misused(usage);
    std::optional<DWORD> reset;
    std::optional<std::string> actionsText;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string value;
        if (OptionValue(args, i, "reset=", value)) {
            DWORD seconds = 0;
            if (!ParseNumber(value, seconds))
                return Misused("reset= takes a number of seconds, not \"" + value + "\"");
            reset = seconds;
        } else if (OptionValue(args, i, "actions=", value)) {
            actionsText = value;
        } else {
            return Misused(usage);
        }
    }
    if (!actionsText) return Misused("failure needs actions= (\"\" removes them)");
    std::vector<SC_ACTION> actions;
    std::string why;
    if (!ParseActions(*actionsText, actions, why)) return Misused(why);
    if (!actions.empty() && !reset) return Misused("failure needs reset= with its actions");
    int status = 0;
    ServiceHandle service = OpenNamedService(args[0], SERVICE_CHANGE_CONFIG, status);
    if (!service) return status;
    SERVICE_FAILURE_ACTIONSA info{reset.value_or(0), nullptr, nullptr,
                                  static_cast<DWORD>(actions.size()), actions.data()};
    SC_ACTION none{SC_ACTION_NONE, 0};
    if (actions.empty()) info.lpsaActions = &none;  // cActions 0: removed
    if (!ChangeServiceConfig2A(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &info))
        return Fail(args[0] + ": " + Reason(static_cast<LONG>(GetLastError())));
    return 0;
}

int FailureFlag(const std::vector<std::string>& args) {
    if (args.size() != 2 || (args[1] != "0" && args[1] != "1"))
        return Misused("failureflag takes SERVICE and 0 or 1");
    int status = 0;
    ServiceHandle service = OpenNamedService(args[0], SERVICE_CHANGE_CONFIG, status);
    if (!service) return status;
    SERVICE_FAILURE_ACTIONS_FLAG flag{args[1] == "1" ? TRUE : FALSE};
    if (!ChangeServiceConfig2A(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag))
        return Fail(args[0] + ": " + Reason(static_cast<LONG>(GetLastError())));
    return 0;
}

// Reads one level of the service's configuration into `bytes`; false once
// `status` holds the failure said.
bool QueryConfig(SC_HANDLE service, const std::string& name, DWORD level, std::string& bytes,
                 int& status) {
    DWORD needed = 0;
    if (!QueryServiceConfig2A(service, level, nullptr, 0, &needed) &&
        GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        bytes.assign(needed, '\0');
        if (QueryServiceConfig2A(service, level, reinterpret_cast<LPBYTE>(bytes.data()), needed,
                                 &needed))
            return true;
    }
    const DWORD error = GetLastError();
    status = Fail(name + ": " +
                  (level == SERVICE_CONFIG_FAILURE_ACTIONS && error == ERROR_INVALID_DATA
                       ? "its stored recovery actions cannot be read: they are kept as they are, "
                         "and no action is taken until failure sets new ones"
                       : Reason(error)));
    return false;
}

int QueryFailure(const std::vector<std::string>& args) {
    if (args.size() != 1) return Misused("qfailure takes SERVICE");
    int status = 0;
    ServiceHandle service = OpenNamedService(args[0], SERVICE_QUERY_CONFIG, status);
    if (!service) return status;
    std::string actionsBytes;
    std::string flagBytes;
    if (!QueryConfig(service.get(), args[0], SERVICE_CONFIG_FAILURE_ACTIONS, actionsBytes,
                     status) ||
        !QueryConfig(service.get(), args[0], SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, flagBytes,
                     status))
        return status;
    const auto* actions = reinterpret_cast<const SERVICE_FAILURE_ACTIONSA*>(actionsBytes.data());
    const auto* flag = reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(flagBytes.data());
    const std::string list = ActionsText(actions->lpsaActions, actions->cActions);
    std::cout << "service: " << args[0] << "\n"
              << "reset period: " << actions->dwResetPeriod << " s\n"
              << "actions: " << (list.empty() ? "none" : list) << "\n"
              << "failure flag: " << (flag->fFailureActionsOnNonCrashFailures ? 1 : 0)
              << (flag->fFailureActionsOnNonCrashFailures
                      ? " (a stop with a non-zero exit code is a failure too)\n"
                      : " (only a process that ends without reporting that it stopped fails)\n")
              << std::flush;
    return 0;
}

// The options of boot and manager: -t SECONDS, and -n where `noBoot` is
// given. False once `status` holds the misuse said.
bool StepOptions(const std::string& command, const std::vector<std::string>& args,
                 platform::services::StepOptions& options, bool* noBoot, int& status) {
    for (size_t i = 0; i < args.size(); ++i) {
        DWORD seconds = 0;
        if (args[i] == "-t" && i + 1 < args.size() && ParseNumber(args[i + 1], seconds) &&
            seconds > 0 && seconds <= 86400) {
            options.startBoundMs = seconds * 1000;
            ++i;
        } else if (noBoot && args[i] == "-n") {
            *noBoot = true;
        } else {
            status = Misused(command + " takes only -t SECONDS (1 to 86400)" +
                             (noBoot ? " and -n" : ""));
            return false;
        }
    }
    return true;
}

}  // namespace

namespace {

int Run(const std::string& command, const std::vector<std::string>& args) {
    if (command == "--help" || command == "-h") {
        std::cout << kUsage;
        return 0;
    }
    if (command == "--version") {
        platform::PrintVersion("tavroctl");
        return 0;
    }
    if (command == "get") return Get(args);
    if (command == "set") return Set(args);
    if (command == "delete") return Delete(args);
    if (command == "rename") return Rename(args);
    if (command == "list") return List(args);
    if (command == "export") return Export(args);
    if (command == "import") return Import(args);
    if (command == "query") return Query(args);
    if (command == "failure") return Failure(args);
    if (command == "failureflag") return FailureFlag(args);
    if (command == "qfailure") return QueryFailure(args);
    if (command == "environment") return tavroctl::Environment(args, {Fail, Misused});
    // The steps serve the state directory as a whole: a refused one has
    // said why on its own line, and the step says what every command says.
    const bool step = command == "boot" || command == "shutdown" || command == "manager";
    if (step && platform::StateDir().empty()) return Fail("the platform state could not be opened");
    platform::services::ManagerOptions manager;
    int status = 0;
    if (command == "boot") {
        if (!StepOptions(command, args, manager.steps, nullptr, status)) return status;
        return platform::services::BootServices(manager.steps);
    }
    if (command == "shutdown") {
        if (!args.empty()) return Misused(command + " takes nothing");
        return platform::services::ShutdownServices(manager.steps);
    }
    if (command == "manager") {
        bool noBoot = false;
        if (!StepOptions(command, args, manager.steps, &noBoot, status)) return status;
        manager.boot = !noBoot;
        return platform::services::RunServiceManager(manager);
    }
    return Misused("unknown command \"" + command + "\"");
}

}  // namespace

int main(int argc, char** argv) {
    platform::KeepStandardDescriptorsOpen();
    platform::IgnoreBrokenPipes();
    if (argc < 2) return Misused("no command");
    const int status = Run(argv[1], std::vector<std::string>(argv + 2, argv + argc));
    // What a command printed is its answer: one that could not be written
    // (a full disk, a closed pipe) is a failure, whatever the command did.
    return platform::StatusAfterAnswer("tavroctl", status);
}
