// Fuzz target: the value lines and key names that tavroctl import reads.
//
// Reaches: the parsing of one line of an import text of any bytes: quoted names and texts with
// their escapes, every type name, lists, numbers, binary digits and hex(N): data; and the same
// bytes as a key line and as a command line's KEY.
// Cannot reach: the reading of the file itself, the registry writes import makes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/tavroctl/RegValueText.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// The line's data written in raw form, hex(N):DIGITS, rather than its type's own.
bool WrittenRaw(const std::string& line, const std::string& name) {
    // The quoted name and "=" are what a line with no data of a named type starts with.
    std::string prefix = tavroctl::ValueLine(name, REG_BINARY, "");
    prefix.resize(prefix.size() - std::string_view("REG_BINARY:").size());
    return line.compare(prefix.size(), 4, "hex(") == 0;
}

// An accepted key line names the key the registry will make of it: a path of
// names it can make, none of them holding what would end the C string
// early (a NUL) or print as another line; and export's line for that key
// reads back as the same key.
void CheckKeyLine(std::string_view input) {
    tavroctl::KeyName key;
    std::string why;
    if (!tavroctl::ParseKeyLine(input, key, why)) {
        Check(!why.empty());
        return;
    }
    Check(key.root != nullptr && !key.rootName.empty());
    size_t depth = key.rootDepth;
    for (size_t start = 0; !key.path.empty(); start = key.path.find('\\', start) + 1) {
        const size_t end = std::min(key.path.find('\\', start), key.path.size());
        Check(end > start && end - start <= kRegMaxKeyNameLength);
        for (size_t i = start; i < end; ++i) {
            const auto c = static_cast<unsigned char>(key.path[i]);
            Check(c >= 0x20 && c != 0x7f);
        }
        ++depth;
        if (end == key.path.size()) break;
    }
    Check(depth <= kRegMaxKeyDepth);
    tavroctl::KeyName again;
    Check(tavroctl::ParseKeyLine("[" + key.Full() + "]", again, why));
    Check(again.root == key.root && again.path == key.path);
}

// A KEY the command line accepts reaches the registry as a C string (no
// NUL), and the name a message shows for it, given back as KEY, names the
// same key: the way an operator names a key an older registry made.
void CheckKeyArgument(std::string_view input) {
    tavroctl::KeyName key;
    std::string why;
    if (!tavroctl::ParseKeyArgument(input, key, why)) {
        Check(!why.empty());
        return;
    }
    Check(key.root != nullptr && key.path.find('\0') == std::string::npos);
    // A path still ending in a backslash (one is dropped) holds an empty
    // name, which the registry refuses whatever its spelling.
    if (!key.path.empty() && key.path.back() == '\\') return;
    tavroctl::KeyName again;
    Check(tavroctl::ParseKeyArgument(key.Shown(), again, why));
    Check(again.root == key.root && again.path == key.path);
}

}  // namespace

// An accepted line names a value the registry calls can take, and comes back
// from export's form of it as it was; data in its type's own form stays in
// that form.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    CheckKeyLine(input);
    CheckKeyArgument(input);

    std::string why;
    std::string name;
    std::string bytes;
    DWORD type = 0;
    why.clear();
    if (!tavroctl::ParseValueLine(input, name, type, bytes, why)) {
        Check(!why.empty());
        return 0;
    }
    // The name reaches the registry as a C string: a NUL in it would name another value.
    Check(name.find('\0') == std::string::npos && name.size() <= kRegMaxValueNameLength);

    const std::string line = tavroctl::ValueLine(name, type, bytes);
    Check(line.find_first_of("\r\n") == std::string::npos);
    std::string name2;
    std::string bytes2;
    DWORD type2 = 0;
    Check(tavroctl::ParseValueLine(line, name2, type2, bytes2, why));
    Check(name2 == name && type2 == type && bytes2 == bytes);
    if (input.find("=hex(") == std::string_view::npos) Check(!WrittenRaw(line, name));
    return 0;
}
