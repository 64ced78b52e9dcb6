// Tests of the registry: names, typed values, sizes, enumeration, deletion,
// handles, and sharing between threads and processes.
//
// The registry is the process's: one database in the platform state
// directory (the test program's main makes one for the process), with its
// connection, kept answers and enumeration places held for the process. The
// cases add fixed keys and remove seeded ones, so each runs against a state
// directory of its own (the fixture), which the registry takes on its next
// call: the cases hold in one process in any order and repeated.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/PlatformState.h"
#include "platform/RegKey.h"
#include "platform/winreg.h"
#include "testing/support/ChildProcesses.h"
#include "testing/support/KernelTestSupport.h"
#include "testing/support/TempDir.h"

namespace {

// An open key, closed at the end of the scope.
class Key {
public:
    Key() = default;
    ~Key() {
        if (key_) RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }
    operator HKEY() const { return key_; }

private:
    HKEY key_ = nullptr;
};

LONG Create(HKEY root, const char* path, Key& key, DWORD* disposition = nullptr) {
    return RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                           key.out(), disposition);
}

LONG Open(HKEY root, const char* path, Key& key) {
    return RegOpenKeyExA(root, path, 0, KEY_READ, key.out());
}

LONG SetBytes(HKEY key, const char* name, DWORD type, const std::string& bytes) {
    return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                          static_cast<DWORD>(bytes.size()));
}

LONG SetText(HKEY key, const char* name, const char* text) {
    return SetBytes(key, name, REG_SZ, std::string(text, std::strlen(text) + 1));
}

LONG SetDword(HKEY key, const char* name, DWORD value) {
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
}

// The value's type and bytes, read with a buffer of exactly its size.
LONG Query(HKEY key, const char* name, DWORD& type, std::string& bytes) {
    DWORD size = 0;
    LONG rc = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return rc;
    bytes.assign(size, '\0');
    rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size);
    bytes.resize(size);
    return rc;
}

DWORD QueryDword(HKEY key, const char* name) {
    DWORD value = 0xFFFFFFFF;
    DWORD size = sizeof value;
    RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    return value;
}

// Every name an enumeration gives; it must end with ERROR_NO_MORE_ITEMS.
template <typename Enumerate>
std::vector<std::string> Names(HKEY key, Enumerate enumerate) {
    std::vector<std::string> names;
    for (DWORD index = 0;; ++index) {
        char name[512];
        DWORD size = sizeof name;
        LONG rc = enumerate(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS) {
            EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
            return names;
        }
        names.emplace_back(name, size);
    }
}

std::vector<std::string> SubkeyNames(HKEY key) { return Names(key, RegEnumKeyExA); }
std::vector<std::string> ValueNames(HKEY key) { return Names(key, RegEnumValueA); }

// A registry of the case's own, gone with the case.
class RegistryTest : public ::testing::Test {
protected:
    tavro::testing::FreshState state_;
};
class RegistryDelete : public RegistryTest {};
class RegistryEnumeration : public RegistryTest {};
class RegistryHandles : public RegistryTest {};
class RegistryKeys : public RegistryTest {};
class RegistryProcesses : public RegistryTest {};
class RegistryRename : public RegistryTest {};
class RegistrySeed : public RegistryTest {};
class RegistryStore : public RegistryTest {};
class RegistryValues : public RegistryTest {};

TEST_F(RegistryKeys, NamesIgnoreCaseAndKeepTheirs) {
    Key created;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZM\\vantrix\\Norba", created), ERROR_SUCCESS);
    Key opened;
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "software\\zm\\VANTRIX\\nORBA", opened), ERROR_SUCCESS);
    Key parent;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\Zm", parent), ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(parent), std::vector<std::string>{"vantrix"});
}

TEST_F(RegistryKeys, CreateMakesIntermediateKeysAndReportsDisposition) {
    Key first;
    DWORD disposition = 0;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Svc\\Parameters",
                     first, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    Key again;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "system\\currentcontrolset\\services\\svc\\parameters",
                     again, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    Key middle;
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services", middle),
              ERROR_SUCCESS);
    // The predefined roots are separate trees.
    Key elsewhere;
    EXPECT_EQ(Open(HKEY_CURRENT_USER, "SYSTEM", elsewhere), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(elsewhere.get(), nullptr);
}

TEST_F(RegistryKeys, EmptyOrNullSubkeyOpensTheSameKey) {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\Same", key), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, "n", 7), ERROR_SUCCESS);
    for (const char* subKey : {static_cast<const char*>(nullptr), ""}) {
        Key same;
        ASSERT_EQ(Open(key, subKey, same), ERROR_SUCCESS);
        EXPECT_NE(same.get(), key.get());
        EXPECT_EQ(QueryDword(same, "n"), 7u);
    }
    DWORD disposition = 0;
    Key created;
    ASSERT_EQ(Create(key, "", created, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
}

TEST_F(RegistryKeys, PathSyntax) {
    struct Case {
        std::string path;
        LONG code;
    };
    const Case cases[] = {
        {"Software\\Trailing\\", ERROR_SUCCESS},
        {"\\Software\\Leading", ERROR_BAD_PATHNAME},
        {"Software\\\\Doubled", ERROR_BAD_PATHNAME},
        {"Software\\" + std::string(255, 'k'), ERROR_SUCCESS},
        {"Software\\" + std::string(256, 'k'), ERROR_INVALID_PARAMETER},
        {"Software\\forward/slash", ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        Key key;
        EXPECT_EQ(Create(HKEY_CURRENT_USER, c.path.c_str(), key), c.code) << c.path;
    }
    Key slash;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, "Software", slash), ERROR_SUCCESS);
    Key child;
    EXPECT_EQ(Open(slash, "forward/slash", child), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, nullptr),
              ERROR_INVALID_PARAMETER);
}

// A key is made only with a name that prints as itself and within the
// platform's depth, counted from the root even through a deep handle; a
// refused path leaves nothing behind. Other bytes (UTF-8) are names.
TEST_F(RegistryKeys, CreateRefusesControlBytesAndKeysTooDeep) {
    const std::string name255(255, 'k');
    const struct {
        std::string path;
        LONG code;
    } names[] = {
        {"Software\\line\nbreak", ERROR_BADKEY}, {"Software\\line\n[HKLM\\Evil]", ERROR_BADKEY},
        {"Software\\tab\there", ERROR_BADKEY},   {"Software\\escape\x1b[31m", ERROR_BADKEY},
        {"Software\\del\x7f", ERROR_BADKEY},     {"Software\\\xc3\xa9t\xc3\xa9", ERROR_SUCCESS},
    };
    for (const auto& c : names) {
        Key key;
        EXPECT_EQ(Create(HKEY_CURRENT_USER, c.path.c_str(), key), c.code) << c.path;
    }
    Key software;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, "Software", software), ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(software), (std::vector<std::string>{"\xc3\xa9t\xc3\xa9"}));

    // 512 levels below the root, and not one more.
    std::string path = "Deep";
    for (size_t depth = 1; depth < kRegMaxKeyDepth; ++depth) path += "\\d";
    Key deepest;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, (path + "\\" + name255).c_str(), deepest), ERROR_BADKEY);
    Key absent;
    EXPECT_EQ(Open(HKEY_CURRENT_USER, "Deep", absent), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(Create(HKEY_CURRENT_USER, path.c_str(), deepest), ERROR_SUCCESS);
    Key below;
    EXPECT_EQ(Create(deepest, "one", below), ERROR_BADKEY);
    EXPECT_EQ(Open(deepest, "one", below), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(SubkeyNames(deepest), std::vector<std::string>{});
    // Made through a handle two levels up: two more fit, a third undoes all.
    path.resize(path.size() - 4);
    Key upper;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, path.c_str(), upper), ERROR_SUCCESS);
    EXPECT_EQ(Create(upper, "x\\y\\z", below), ERROR_BADKEY);
    EXPECT_EQ(Open(upper, "x", below), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Create(upper, "x\\y", below), ERROR_SUCCESS);
    // A path longer than any key may be is refused before it is walked.
    std::string tooLong;
    for (size_t depth = 0; depth <= kRegMaxKeyDepth; ++depth) tooLong += "t\\";
    EXPECT_EQ(Create(HKEY_CURRENT_USER, tooLong.c_str(), below), ERROR_BADKEY);
    EXPECT_EQ(Open(HKEY_CURRENT_USER, "t", below), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryValues, EveryTypeRoundTripsExactly) {
    struct Case {
        const char* name;
        DWORD type;
        std::string bytes;
    };
    const DWORD seven = 7;
    const Case cases[] = {
        {"Text", REG_SZ, std::string("C:\\Vantrix\0", 11)},
        {"TextWithoutNul", REG_SZ, "20000"},
        {"Expand", REG_EXPAND_SZ, std::string("%VANTRIX_HOME%\\bin\0", 19)},
        {"Multi", REG_MULTI_SZ, std::string("one\0two\0\0", 9)},
        {"Number", REG_DWORD, std::string(reinterpret_cast<const char*>(&seven), 4)},
        {"Binary", REG_BINARY, std::string("\0\xff\x01\0\x80", 5)},
        {"Empty", REG_BINARY, ""},
        {"Link", REG_LINK, std::string("\\Registry\\Machine\\Target\0", 26)},
        {"BigEndian", REG_DWORD_BIG_ENDIAN, std::string("\0\0\0\x07", 4)},
        {"OddType", 0x1234, "x"},
    };
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Types", key), ERROR_SUCCESS);
    for (const Case& c : cases) ASSERT_EQ(SetBytes(key, c.name, c.type, c.bytes), ERROR_SUCCESS);
    for (const Case& c : cases) {
        DWORD type = 0;
        std::string bytes;
        ASSERT_EQ(Query(key, c.name, type, bytes), ERROR_SUCCESS) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(bytes, c.bytes) << c.name;
    }
}

TEST_F(RegistryValues, NamesIgnoreCaseAndKeepTheFirstSpelling) {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\Ferrandia\\JEXlink\\2.2", key), ERROR_SUCCESS);
    ASSERT_EQ(SetText(key, "Contact.EMailAddr", "first"), ERROR_SUCCESS);
    ASSERT_EQ(SetText(key, "contact.emailaddr", "second"), ERROR_SUCCESS);
    DWORD type = 0;
    std::string bytes;
    ASSERT_EQ(Query(key, "Contact.EmailAddr", type, bytes), ERROR_SUCCESS);
    EXPECT_EQ(bytes, std::string("second", 7));
    EXPECT_EQ(ValueNames(key), std::vector<std::string>{"Contact.EMailAddr"});
}

TEST_F(RegistryValues, QueryReportsSizes) {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\Sizes", key), ERROR_SUCCESS);
    ASSERT_EQ(SetText(key, "Path", "C:\\Tools"), ERROR_SUCCESS);

    DWORD type = 0;
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "Path", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 9u);

    BYTE small[4];
    size = sizeof small;
    EXPECT_EQ(RegQueryValueExA(key, "Path", nullptr, nullptr, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 9u);

    BYTE exact[9];
    size = sizeof exact;
    EXPECT_EQ(RegQueryValueExA(key, "Path", nullptr, nullptr, exact, &size), ERROR_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(exact), "C:\\Tools");

    EXPECT_EQ(RegQueryValueExA(key, "Path", nullptr, nullptr, exact, nullptr),
              ERROR_INVALID_PARAMETER);
    DWORD reserved = 0;
    EXPECT_EQ(RegQueryValueExA(key, "Path", &reserved, nullptr, nullptr, &size),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, &type, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueExA(key, "Path", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
}

// A subkey's value found and read in one call, with the query's rules.
TEST_F(RegistryValues, GetValueReadsASubkeysValueInOneCall) {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\Get\\Inner", key), ERROR_SUCCESS);
    ASSERT_EQ(SetText(key, "Path", "C:\\Tools"), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, "Count", 7), ERROR_SUCCESS);
    Key parent;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, "Software\\Get", parent), ERROR_SUCCESS);
    constexpr DWORD kFlags = RRF_RT_ANY | RRF_NOEXPAND;
    struct Case {
        HKEY root;
        const char* subkey;
        const char* name;
        DWORD flags;
        DWORD buffer;  // bytes offered; 0: no buffer, only the size asked
        LONG rc;
        DWORD type;
        DWORD size;
    } const cases[] = {
        {HKEY_CURRENT_USER, "software\\GET\\inner", "path", kFlags, 64, ERROR_SUCCESS, REG_SZ, 9},
        {parent, "Inner", "Count", kFlags, 64, ERROR_SUCCESS, REG_DWORD, 4},
        {key, nullptr, "Path", kFlags, 64, ERROR_SUCCESS, REG_SZ, 9},
        {key, "", "Path", kFlags, 0, ERROR_SUCCESS, REG_SZ, 9},
        {HKEY_CURRENT_USER, "Software\\Get\\Inner", "Path", kFlags, 4, ERROR_MORE_DATA, REG_SZ, 9},
        {HKEY_CURRENT_USER, "Software\\Get\\Inner", "Missing", kFlags, 64, ERROR_FILE_NOT_FOUND, 0,
         64},
        {HKEY_CURRENT_USER, "Software\\Get\\Gone", "Path", kFlags, 64, ERROR_FILE_NOT_FOUND, 0, 64},
        {HKEY_CURRENT_USER, "Software\\\\Get", "Path", kFlags, 64, ERROR_BAD_PATHNAME, 0, 64},
        {HKEY_CURRENT_USER, "Software\\Get\\Inner", "Path", RRF_RT_ANY, 64, ERROR_INVALID_PARAMETER,
         0, 64},
        // The exact name only: the key path still ignores case.
        {HKEY_CURRENT_USER, "software\\GET\\inner", "Path", kFlags | kRrfExactName, 64,
         ERROR_SUCCESS, REG_SZ, 9},
        {HKEY_CURRENT_USER, "Software\\Get\\Inner", "path", kFlags | kRrfExactName, 64,
         ERROR_FILE_NOT_FOUND, 0, 64},
        {HKEY_CURRENT_USER, "Software\\Get\\Inner", "path", kFlags | kRrfExactName, 0,
         ERROR_FILE_NOT_FOUND, 0, 64},
        {parent, "Inner", "COUNT", kFlags | kRrfExactName, 64, ERROR_FILE_NOT_FOUND, 0, 64},
        {HKEY_CURRENT_USER, "Software\\Get\\Inner", "Path", RRF_RT_ANY | kRrfExactName, 64,
         ERROR_INVALID_PARAMETER, 0, 64},
    };
    for (const Case& c : cases) {
        char data[64] = {};
        DWORD type = 0;
        DWORD size = c.buffer ? c.buffer : 64;
        EXPECT_EQ(RegGetValueA(c.root, c.subkey, c.name, c.flags, &type, c.buffer ? data : nullptr,
                               &size),
                  c.rc)
            << c.subkey << " " << c.name;
        EXPECT_EQ(type, c.type) << c.subkey << " " << c.name;
        EXPECT_EQ(size, c.size) << c.subkey << " " << c.name;
        if (c.rc == ERROR_SUCCESS && c.buffer && c.type == REG_SZ) {
            EXPECT_STREQ(data, "C:\\Tools");
        }
    }
    DWORD count = 0;
    DWORD size = sizeof count;
    ASSERT_EQ(RegGetValueA(parent, "Inner", "Count", kFlags, nullptr, &count, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(RegGetValueA(key, nullptr, "Path", kFlags, nullptr, &count, nullptr),
              ERROR_INVALID_PARAMETER);
    // The default value (no name) by its exact name.
    ASSERT_EQ(SetText(key, nullptr, "default"), ERROR_SUCCESS);
    char text[16] = {};
    size = sizeof text;
    EXPECT_EQ(RegGetValueA(key, nullptr, nullptr, kFlags | kRrfExactName, nullptr, text, &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(text, "default");
    // A closed handle is refused like any other call's.
    HKEY closed = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Get", 0, KEY_READ, &closed),
              ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    size = sizeof count;
    EXPECT_EQ(RegGetValueA(closed, "Inner", "Count", kFlags, nullptr, &count, &size),
              ERROR_INVALID_HANDLE);
}

TEST_F(RegistryValues, TextStoredWithoutNulReadsTerminatedWhenRoomAllows) {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control", key), ERROR_SUCCESS);
    ASSERT_EQ(SetBytes(key, "WaitToKillServiceTimeout", REG_SZ, "20000"), ERROR_SUCCESS);
    char buffer[19];
    std::memset(buffer, 'x', sizeof buffer);
    DWORD size = sizeof buffer;
    ASSERT_EQ(RegQueryValueExA(key, "WaitToKillServiceTimeout", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(buffer), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 5u);
    EXPECT_STREQ(buffer, "20000");
}

TEST_F(RegistryValues, NullAndEmptyNameAreTheDefaultValue) {
    Key key;
    ASSERT_EQ(Create(HKEY_CLASSES_ROOT, "Norba.Wizard", key), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, nullptr, 3), ERROR_SUCCESS);
    EXPECT_EQ(QueryDword(key, ""), 3u);
    EXPECT_EQ(ValueNames(key), std::vector<std::string>{""});
    EXPECT_EQ(RegDeleteValueA(key, ""), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(key, nullptr), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryValues, SetRejectsMissingData) {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\Null", key), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, "v", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueExA(key, "v", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, std::string(16384, 'n').c_str(), 0, REG_BINARY, nullptr, 0),
              ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryValues, DeleteValue) {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZM\\vantrix\\norba", key), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(key, "-RunPriority"), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(SetText(key, "-RunPriority", "Idle"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(key, "-runpriority"), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "-RunPriority", nullptr, nullptr, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryEnumeration, SubkeysAreSortedWithoutRegardToCase) {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Sorted", key), ERROR_SUCCESS);
    for (const char* name : {"beta", "_under", "Alpha", "GAMMA", "b2"}) {
        Key child;
        ASSERT_EQ(Create(key, name, child), ERROR_SUCCESS);
    }
    // Letters compare as capitals, so '_' sorts after them.
    EXPECT_EQ(SubkeyNames(key),
              (std::vector<std::string>{"Alpha", "b2", "beta", "GAMMA", "_under"}));
}

TEST_F(RegistryEnumeration, SubkeyNameBufferTooSmall) {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Short\\Parameters", key), ERROR_SUCCESS);
    Key parent;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\Short", parent), ERROR_SUCCESS);
    char name[10];
    DWORD size = 5;
    EXPECT_EQ(RegEnumKeyExA(parent, 0, name, &size, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 11u);
    size = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(parent, 0, name, &size, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    char fits[11];
    size = sizeof fits;
    char keyClass[4] = "xx";
    DWORD classSize = sizeof keyClass;
    FILETIME written{};
    EXPECT_EQ(RegEnumKeyExA(parent, 0, fits, &size, nullptr, keyClass, &classSize, &written),
              ERROR_SUCCESS);
    EXPECT_EQ(std::string(fits, size), "Parameters");
    EXPECT_EQ(classSize, 0u);
    EXPECT_STREQ(keyClass, "");
    EXPECT_NE(written.dwHighDateTime, 0u);
    EXPECT_EQ(RegEnumKeyExA(parent, 1, fits, &size, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegEnumKeyExA(parent, 0, nullptr, &size, nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryEnumeration, KeyInformationCountsAndMeasuresInBytes) {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Measured", key), ERROR_SUCCESS);
    for (const char* name : {"a", "Longest-Subkey", "b\xC3\xA9"}) {
        Key child;
        ASSERT_EQ(Create(key, name, child), ERROR_SUCCESS);
    }
    const std::string data(300, 'd');
    ASSERT_EQ(RegSetValueExA(key, "Value-Name-17", 0, REG_BINARY,
                             reinterpret_cast<const BYTE*>(data.data()), 300),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2),
              ERROR_SUCCESS);

    char keyClass[4] = "xx";
    DWORD classSize = sizeof keyClass;
    DWORD subKeys = 0, maxSubKey = 0, maxClass = 9, values = 0, maxName = 0, maxData = 0,
          security = 9;
    FILETIME written{};
    ASSERT_EQ(RegQueryInfoKeyA(key, keyClass, &classSize, nullptr, &subKeys, &maxSubKey, &maxClass,
                               &values, &maxName, &maxData, &security, &written),
              ERROR_SUCCESS);
    EXPECT_STREQ(keyClass, "");
    EXPECT_EQ(classSize, 0u);
    EXPECT_EQ(subKeys, 3u);
    EXPECT_EQ(maxSubKey, 14u);
    EXPECT_EQ(maxClass, 0u);
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(maxName, 13u);
    EXPECT_EQ(maxData, 300u);
    EXPECT_EQ(security, 0u);
    EXPECT_NE(written.dwHighDateTime, 0u);

    // Every output may be left out; an empty key counts nothing.
    Key empty;
    ASSERT_EQ(Create(key, "a", empty), ERROR_SUCCESS);
    ASSERT_EQ(RegQueryInfoKeyA(empty, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr,
                               &values, &maxName, &maxData, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys + maxSubKey + values + maxName + maxData, 0u);
    // A root key counts its subkeys, not itself.
    ASSERT_EQ(RegQueryInfoKeyA(HKEY_LOCAL_MACHINE, nullptr, nullptr, nullptr, &subKeys, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_GE(subKeys, 1u);

    DWORD reserved = 0;
    EXPECT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, &reserved, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryInfoKeyA(key, keyClass, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryInfoKeyA(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_HANDLE);
}

TEST_F(RegistryEnumeration, ValuesComeInTheOrderFirstSet) {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Ordered", key), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, "CtrlAccepted", 0), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, "Inc", 0), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, "Status", 0), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, "CtrlAccepted", 5), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"CtrlAccepted", "Inc", "Status"}));
    ASSERT_EQ(RegDeleteValueA(key, "Inc"), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, "Inc", 1), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"CtrlAccepted", "Status", "Inc"}));
}

TEST_F(RegistryEnumeration, ValueBuffersTooSmall) {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\ValueSizes", key), ERROR_SUCCESS);
    ASSERT_EQ(SetText(key, "Counters", "1 System 2 Memory"), ERROR_SUCCESS);

    char name[4];
    DWORD nameSize = sizeof name;
    EXPECT_EQ(RegEnumValueA(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);

    char longName[16];
    nameSize = sizeof longName;
    DWORD type = 0;
    BYTE data[4];
    DWORD dataSize = sizeof data;
    EXPECT_EQ(RegEnumValueA(key, 0, longName, &nameSize, nullptr, &type, data, &dataSize),
              ERROR_MORE_DATA);
    EXPECT_EQ(std::string(longName, nameSize), "Counters");
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(dataSize, 18u);

    BYTE full[18];
    nameSize = sizeof longName;
    dataSize = sizeof full;
    EXPECT_EQ(RegEnumValueA(key, 0, longName, &nameSize, nullptr, &type, full, &dataSize),
              ERROR_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(full), "1 System 2 Memory");
    EXPECT_EQ(RegEnumValueA(key, 1, longName, &nameSize, nullptr, &type, full, &dataSize),
              ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryDelete, KeyRules) {
    Key key;
    ASSERT_EQ(
        Create(HKEY_LOCAL_MACHINE,
               "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tavro_Service", key),
        ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, "TypesSupported", 7), ERROR_SUCCESS);
    Key application;
    ASSERT_EQ(
        Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog", application),
        ERROR_SUCCESS);

    struct Case {
        HKEY key;
        const char* subKey;
        LONG code;
    };
    const Case cases[] = {
        {application, "Application", ERROR_ACCESS_DENIED},  // still has a subkey
        {application, "Missing", ERROR_FILE_NOT_FOUND},
        {application, nullptr, ERROR_INVALID_PARAMETER},
        {HKEY_LOCAL_MACHINE, "", ERROR_ACCESS_DENIED},  // a predefined root
        {application, "application\\TAVRO_SERVICE", ERROR_SUCCESS},
        {application, "Application\\Tavro_Service", ERROR_FILE_NOT_FOUND},
        {application, "Application", ERROR_SUCCESS},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RegDeleteKeyA(c.key, c.subKey), c.code) << (c.subKey ? c.subKey : "(null)");

    // A key made again under the same name starts without values.
    Key again;
    ASSERT_EQ(Create(application, "Application\\Tavro_Service", again), ERROR_SUCCESS);
    EXPECT_TRUE(ValueNames(again).empty());
}

// A key is renamed with its values and the keys below it, and an open
// handle to it stays open; a key an older registry made with a control byte
// in its name is renamed to one the registry makes.
TEST_F(RegistryRename, KeyRules) {
    Key ren;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Ren", ren), ERROR_SUCCESS);
    Key old;
    ASSERT_EQ(Create(ren, "Old\\Sub", old), ERROR_SUCCESS);
    Key oldKey;
    ASSERT_EQ(Create(ren, "Old", oldKey), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(oldKey, "v", 7), ERROR_SUCCESS);
    Key taken;
    ASSERT_EQ(Create(ren, "Taken", taken), ERROR_SUCCESS);
    {
        // As an older registry made it, straight into the database.
        sqlite3* db = nullptr;
        const std::string file = (platform::StateDir() / "registry.db").string();
        ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 30000);
        EXPECT_EQ(sqlite3_exec(db,
                               "INSERT INTO reg_keys(parent, name, fold, written) SELECT id, "
                               "'Bad' || char(1), 'BAD' || char(1), 0 FROM reg_keys WHERE "
                               "fold = 'REN'",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close_v2(db);
    }
    const std::string tooLong(kRegMaxKeyNameLength + 1, 'n');
    struct Case {
        HKEY key;
        const char* subKey;
        const char* newName;
        LONG code;
    };
    const Case cases[] = {
        {ren, "Old", "Taken", ERROR_ALREADY_EXISTS},
        {ren, "Old", "tAKEN", ERROR_ALREADY_EXISTS},
        {ren, "Old", "", ERROR_INVALID_PARAMETER},
        {ren, "Old", nullptr, ERROR_INVALID_PARAMETER},
        {ren, "Old", "a\\b", ERROR_INVALID_PARAMETER},
        {ren, "Old", tooLong.c_str(), ERROR_INVALID_PARAMETER},
        {ren, "Old", "x\ny", ERROR_BADKEY},
        {ren, "Missing", "X", ERROR_FILE_NOT_FOUND},
        {HKEY_LOCAL_MACHINE, "", "X", ERROR_ACCESS_DENIED},
        {HKEY_CURRENT_CONFIG, nullptr, "X", ERROR_ACCESS_DENIED},
        {ren, "Old", "OLD", ERROR_SUCCESS},  // its own name in another letter case
        {ren, "old", "New", ERROR_SUCCESS},
        {ren, "Bad\x01", "Rescued", ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RegRenameKey(c.key, c.subKey, c.newName), c.code)
            << (c.subKey ? c.subKey : "(null)") << " to " << (c.newName ? c.newName : "(null)");
    }
    EXPECT_EQ(SubkeyNames(ren), (std::vector<std::string>{"New", "Rescued", "Taken"}));
    Key renamed;
    ASSERT_EQ(Open(ren, "New", renamed), ERROR_SUCCESS);
    EXPECT_EQ(QueryDword(renamed, "v"), 7u);
    EXPECT_EQ(SubkeyNames(renamed), std::vector<std::string>{"Sub"});
    EXPECT_EQ(QueryDword(oldKey, "v"), 7u) << "a handle opened before stays open";
    Key gone;
    EXPECT_EQ(Open(ren, "Old", gone), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryDelete, EmptySubkeyDeletesTheKeyItself) {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, "Software\\Self", key), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(key, ""), ERROR_SUCCESS);
    Key gone;
    EXPECT_EQ(Open(HKEY_CURRENT_USER, "Software\\Self", gone), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryDelete, HandleToDeletedKeyGivesKeyDeleted) {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Doomed", key), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Doomed"), ERROR_SUCCESS);
    // A key made again under the same name is another key.
    Key again;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Doomed", again), ERROR_SUCCESS);

    DWORD size = 0;
    char name[16];
    DWORD nameSize = sizeof name;
    Key child;
    EXPECT_EQ(RegQueryValueExA(key, "v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(SetDword(key, "v", 1), ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteValueA(key, "v"), ERROR_KEY_DELETED);
    EXPECT_EQ(Create(key, "Child", child), ERROR_KEY_DELETED);
    EXPECT_EQ(RegEnumKeyExA(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegEnumValueA(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegFlushKey(key), ERROR_KEY_DELETED);
    EXPECT_TRUE(ValueNames(again).empty());
}

TEST_F(RegistryHandles, ClosedOrUnknownHandlesGiveInvalidHandle) {
    HKEY closed = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Closed", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &closed, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    int notAKey = 0;
    const HKEY bad[] = {closed, nullptr, reinterpret_cast<HKEY>(&notAKey),
                        reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000004))};
    for (HKEY key : bad) {
        DWORD size = 0;
        char name[16];
        DWORD nameSize = sizeof name;
        HKEY result = nullptr;
        EXPECT_EQ(RegQueryValueExA(key, "v", nullptr, nullptr, nullptr, &size),
                  ERROR_INVALID_HANDLE);
        EXPECT_EQ(SetDword(key, "v", 1), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegOpenKeyExA(key, "x", 0, KEY_READ, &result), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegEnumKeyExA(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
                  ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegDeleteKeyA(key, "x"), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegFlushKey(key), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    }
    // Closing a predefined root is allowed and leaves it usable.
    EXPECT_EQ(RegCloseKey(HKEY_USERS), ERROR_SUCCESS);
    EXPECT_EQ(RegFlushKey(HKEY_USERS), ERROR_SUCCESS);
}

TEST_F(RegistryStore, DatabaseLivesInTheStateDirectory) {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Stored", key), ERROR_SUCCESS);
    ASSERT_EQ(RegFlushKey(key), ERROR_SUCCESS);
    // Private, whatever the umask; its log files take its mode.
    struct stat st {};
    ASSERT_EQ(lstat((platform::StateDir() / "registry.db").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistryStore, ThreadsWriteConcurrently) {
    constexpr int kThreads = 4;
    constexpr int kWrites = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kWrites; ++i) {
                Key key;
                std::string path = "Software\\Threads\\T" + std::to_string(t);
                if (Create(HKEY_LOCAL_MACHINE, path.c_str(), key) != ERROR_SUCCESS) return;
                SetDword(key, ("v" + std::to_string(i)).c_str(), static_cast<DWORD>(i));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        Key key;
        ASSERT_EQ(
            Open(HKEY_LOCAL_MACHINE, ("Software\\Threads\\T" + std::to_string(t)).c_str(), key),
            ERROR_SUCCESS);
        EXPECT_EQ(ValueNames(key).size(), static_cast<size_t>(kWrites));
    }
}

// A forked child running `body`; its result is the exit status. A child
// still running when the object goes is killed and reaped.
class Child {
public:
    explicit Child(const std::function<int()>& body) : pid_(fork()) {
        if (pid_ == 0) _exit(body());
    }
    ~Child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }

    // The exit status, or -1 when the child did not end in time.
    int Wait(std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (done < 0) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t pid_;
};

constexpr auto kChildLimit = std::chrono::seconds(60);

TEST_F(RegistryStore, DamagedDatabaseGivesBadDbWithoutCrashing) {
    // In a child with a state directory of its own, so that this process's
    // database stays sound.
    tavro::testing::TempDir state("damaged-state");
    ASSERT_FALSE(state.Path().empty());
    std::filesystem::path dir = state.Path();
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    tavro::testing::WriteFile(dir / "registry.db", std::string(4096, '\x5a'));
    Child child([&dir] {
        setenv(platform::kStateDirVar, dir.c_str(), 1);
        Key key;
        if (Create(HKEY_LOCAL_MACHINE, "Software\\Damaged", key) != ERROR_BADDB) return 30;
        if (key.get() != nullptr) return 31;
        DWORD size = 0;
        if (RegQueryValueExA(HKEY_LOCAL_MACHINE, "v", nullptr, nullptr, nullptr, &size) !=
            ERROR_BADDB)
            return 32;
        return 0;
    });
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.Wait(kChildLimit), 0);
}

// A folder below `top` whose path is at least `bytes` long, of folders
// named in two-byte letters.
std::filesystem::path LongPath(const std::filesystem::path& top, size_t bytes) {
    std::string name;
    for (int i = 0; i < 100; ++i) name += "\xc3\xb8";  // U+00F8
    std::filesystem::path path = top;
    while (path.native().size() < bytes) path /= name;
    return path;
}

// The database opens in a state directory of any path the system takes,
// longer than SQLite takes for a file name (512 bytes); a path the system
// does not take fails with the system's reason.
TEST_F(RegistryStore, StateDirectoryOfAnyPathTheSystemTakes) {
    struct Case {
        size_t bytes;
        LONG code;
    };
    const Case cases[] = {{600, ERROR_SUCCESS}, {2000, ERROR_SUCCESS}, {4200, ERROR_INVALID_NAME}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        tavro::testing::TempDir top("long-state");
        ASSERT_FALSE(top.Path().empty());
        const std::filesystem::path dir = LongPath(top.Path(), c.bytes);
        Child child([&] {
            setenv(platform::kStateDirVar, dir.c_str(), 1);
            Key key;
            if (Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Long", key) != c.code) return 1;
            if (c.code != ERROR_SUCCESS) return 0;
            const char text[] = "kept";
            if (RegSetValueExA(key.get(), "V", 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                               sizeof text) != ERROR_SUCCESS)
                return 2;
            char read[16] = {};
            DWORD size = sizeof read;
            if (RegQueryValueExA(key.get(), "V", nullptr, nullptr, reinterpret_cast<BYTE*>(read),
                                 &size) != ERROR_SUCCESS ||
                std::string(read) != text)
                return 3;
            return 0;
        });
        ASSERT_TRUE(child.started());
        EXPECT_EQ(child.Wait(kChildLimit), 0);
        std::error_code missing;
        EXPECT_EQ(std::filesystem::exists(dir / "registry.db", missing), c.code == ERROR_SUCCESS);
    }
}

TEST_F(RegistryProcesses, ValueWrittenByOneProcessIsReadByAnother) {
    // The parent uses the registry before forking, so the child starts with
    // an inherited connection that it must not share.
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZM\\vantrix\\norba", key), ERROR_SUCCESS);
    ASSERT_EQ(SetText(key, "-RunPriority", "Idle"), ERROR_SUCCESS);

    Child child([] {
        Key settings;
        if (Open(HKEY_LOCAL_MACHINE, "software\\zm\\VANTRIX\\NORBA", settings)) return 10;
        DWORD type = 0;
        std::string bytes;
        if (Query(settings, "-RUNPRIORITY", type, bytes)) return 11;
        if (type != REG_SZ || bytes != std::string("Idle", 5)) return 12;
        Key parameters;
        if (Create(HKEY_LOCAL_MACHINE,
                   "SYSTEM\\CurrentControlSet\\Services\\Tavro_Service\\Parameters", parameters))
            return 13;
        if (SetDword(parameters, "Status", 4)) return 14;
        return 0;
    });
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.Wait(kChildLimit), 0);

    Key parameters;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE,
                   "system\\currentcontrolset\\SERVICES\\tavro_service\\parameters", parameters),
              ERROR_SUCCESS);
    EXPECT_EQ(QueryDword(parameters, "STATUS"), 4u);
}

// The text RegGetValueA reads at HKLM\SOFTWARE\ZM\cached, or "(code N)".
std::string CachedText(const char* name) {
    char data[64] = {};
    DWORD size = sizeof data;
    const LONG rc = RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZM\\cached", name,
                                 RRF_RT_ANY | RRF_NOEXPAND, nullptr, data, &size);
    if (rc != ERROR_SUCCESS) return "(code " + std::to_string(rc) + ")";
    return data;
}

// Reads are answered from what the process has read before only while the
// database has not changed: every change, by another process or by this
// one, is seen by the next read.
TEST_F(RegistryProcesses, RepeatedReadsSeeEveryChangeAtOnce) {
    {
        Key key;
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZM\\cached", key), ERROR_SUCCESS);
        ASSERT_EQ(SetText(key, "Node", "first"), ERROR_SUCCESS);
    }
    const std::string missing = "(code " + std::to_string(ERROR_FILE_NOT_FOUND) + ")";
    EXPECT_EQ(CachedText("Node"), "first");
    EXPECT_EQ(CachedText("NODE"), "first");
    EXPECT_EQ(CachedText("Absent"), missing);

    auto inChild = [](const std::function<LONG(HKEY)>& change) {
        Child child([&change] {
            Key key;
            if (Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZM\\cached", key)) return 10;
            return change(key) == ERROR_SUCCESS ? 0 : 11;
        });
        ASSERT_TRUE(child.started());
        ASSERT_EQ(child.Wait(kChildLimit), 0);
    };
    inChild([](HKEY key) { return SetText(key, "Node", "second"); });
    EXPECT_EQ(CachedText("Node"), "second");
    inChild([](HKEY key) { return SetText(key, "Absent", "now here"); });
    EXPECT_EQ(CachedText("absent"), "now here");
    inChild([](HKEY key) { return RegDeleteValueA(key, "Node"); });
    EXPECT_EQ(CachedText("Node"), missing);

    Key key;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZM\\cached", key), ERROR_SUCCESS);
    ASSERT_EQ(SetText(key, "Node", "third"), ERROR_SUCCESS);
    EXPECT_EQ(CachedText("Node"), "third");
    ASSERT_EQ(RegDeleteValueA(key, "Node"), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueA(key, "Absent"), ERROR_SUCCESS);
    inChild([](HKEY) { return RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZM\\cached"); });
    EXPECT_EQ(CachedText("Node"), missing);
}

TEST_F(RegistryProcesses, ConcurrentWritersLoseNothing) {
    // Nothing is opened before the fork: the children also race to create
    // the database and its tables.
    constexpr int kProcesses = 4;
    constexpr int kWrites = 200;
    std::vector<std::unique_ptr<Child>> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(std::make_unique<Child>([p] {
            for (int i = 0; i < kWrites; ++i) {
                Key key;
                // Every process creates and writes the same shared key.
                if (Create(HKEY_LOCAL_MACHINE, "Software\\Shared\\Counters", key)) return 20;
                std::string name = "p" + std::to_string(p) + "." + std::to_string(i);
                if (SetDword(key, name.c_str(), static_cast<DWORD>(p * 1000 + i))) return 21;
                Key own;
                std::string path = "Software\\Shared\\Process" + std::to_string(p);
                if (Create(HKEY_LOCAL_MACHINE, path.c_str(), own)) return 22;
                if (SetDword(own, "Last", static_cast<DWORD>(i))) return 23;
            }
            return 0;
        }));
        ASSERT_TRUE(children.back()->started());
    }
    for (auto& child : children) EXPECT_EQ(child->Wait(kChildLimit), 0);

    Key counters;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\Shared\\Counters", counters), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(counters).size(), static_cast<size_t>(kProcesses * kWrites));
    for (int p = 0; p < kProcesses; ++p) {
        for (int i = 0; i < kWrites; ++i) {
            std::string name = "p" + std::to_string(p) + "." + std::to_string(i);
            ASSERT_EQ(QueryDword(counters, name.c_str()), static_cast<DWORD>(p * 1000 + i)) << name;
        }
        Key own;
        ASSERT_EQ(Open(HKEY_LOCAL_MACHINE,
                       ("Software\\Shared\\Process" + std::to_string(p)).c_str(), own),
                  ERROR_SUCCESS);
        EXPECT_EQ(QueryDword(own, "Last"), static_cast<DWORD>(kWrites - 1));
    }
}

// The size of the write-ahead log beside the database; 0 when there is none.
uintmax_t LogSize() {
    std::error_code missing;
    const uintmax_t size =
        std::filesystem::file_size(platform::StateDir() / "registry.db-wal", missing);
    return missing ? 0 : size;
}

// Writes from several processes at once, while this process holds the
// database open: the write-ahead log beside the database stays small all
// along, far below what the writes put through it (some 10 MiB), and so it
// ends. A writer that leaves 2 MiB in the log waits until it is cut, so the
// log passes that by at most a commit of each writer, however the writers
// are scheduled; the bound leaves room for those and stays below the 4 MiB
// that SQLite's own checkpoints let the log reach before they begin.
TEST_F(RegistryProcesses, WriteAheadLogStaysSmallWhileTheDatabaseIsOpen) {
    constexpr int kProcesses = 3;
    constexpr int kWrites = 300;
    constexpr uintmax_t kLogBound = 3584u << 10;
    Key held;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Logged", held), ERROR_SUCCESS);
    ASSERT_EQ(SetText(held, "Mark", "read"), ERROR_SUCCESS);

    std::vector<std::unique_ptr<Child>> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(std::make_unique<Child>([p] {
            Key own;
            const std::string path = "Software\\Logged\\P" + std::to_string(p);
            if (Create(HKEY_LOCAL_MACHINE, path.c_str(), own)) return 20;
            for (int i = 0; i < kWrites; ++i) {
                const std::string name = "v" + std::to_string(i);
                const std::string data(2000, static_cast<char>('a' + i % 26));
                if (SetBytes(own, name.c_str(), REG_BINARY, data)) return 21;
                if (LogSize() > kLogBound) {
                    std::fprintf(stderr, "a log of %ju bytes after write %d of process %d\n",
                                 LogSize(), i, p);
                    return 22;
                }
            }
            return 0;
        }));
        ASSERT_TRUE(children.back()->started());
    }
    for (auto& child : children) EXPECT_EQ(child->Wait(kChildLimit), 0);
    EXPECT_LE(LogSize(), kLogBound);

    // Every write is there, read through the connection held all along.
    DWORD type = 0;
    std::string mark;
    EXPECT_EQ(Query(held, "Mark", type, mark), ERROR_SUCCESS);
    EXPECT_EQ(mark, std::string("read", 5));
    for (int p = 0; p < kProcesses; ++p) {
        Key own;
        ASSERT_EQ(Open(held, ("P" + std::to_string(p)).c_str(), own), ERROR_SUCCESS);
        EXPECT_EQ(ValueNames(own).size(), static_cast<size_t>(kWrites)) << p;
    }
}

// What the writers of CachedReadsAreNeverStale have finished, in memory
// shared by the processes (mapped before they fork).
struct WriteBoard {
    static constexpr int kWriters = 3;  // one per process
    // The last number each writer's RegSetValueExA has returned from.
    std::atomic<uint32_t> done[kWriters];
    std::atomic<int> finished;
    // Set by a reader that saw a value older than one already written, and
    // what it saw.
    std::atomic<int> stale;
    std::atomic<uint32_t> staleSeen;
    std::atomic<uint32_t> staleFloor;
};

// A board in memory shared with the children forked later, and every
// writer's value set to 0; null when either could not be had.
using BoardPtr = std::unique_ptr<WriteBoard, void (*)(WriteBoard*)>;
BoardPtr FreshBoard();

constexpr int kStaleWrites = 300;
constexpr const char* kStalePath = "SOFTWARE\\ZM\\stale";

std::string WriterName(int writer) { return "w" + std::to_string(writer); }

BoardPtr FreshBoard() {
    BoardPtr none(nullptr, [](WriteBoard*) {});
    Key key;
    if (Create(HKEY_LOCAL_MACHINE, kStalePath, key) != ERROR_SUCCESS) return none;
    for (int w = 0; w < WriteBoard::kWriters; ++w)
        if (SetDword(key, WriterName(w).c_str(), 0) != ERROR_SUCCESS) return none;
    void* mapped = mmap(nullptr, sizeof(WriteBoard), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return none;
    return BoardPtr(new (mapped) WriteBoard{},
                    [](WriteBoard* b) { munmap(b, sizeof(WriteBoard)); });
}

// Writes 1..kStaleWrites to the writer's value, each published once written.
bool WriteNumbers(WriteBoard& board, int writer) {
    Key key;
    bool ok = Create(HKEY_LOCAL_MACHINE, kStalePath, key) == ERROR_SUCCESS;
    for (uint32_t n = 1; ok && n <= kStaleWrites; ++n) {
        ok = SetDword(key, WriterName(writer).c_str(), n) == ERROR_SUCCESS;
        if (ok) board.done[writer].store(n);
    }
    board.finished.fetch_add(1);
    return ok;
}

// Reads every writer's value through RegGetValueA (which answers from what
// the process read before while nothing has been written since) until all
// writers are done: a value is never older than the last one its writer
// had finished writing before the read began, and never goes back.
bool ReadNumbers(WriteBoard& board, std::chrono::steady_clock::time_point deadline) {
    uint32_t last[WriteBoard::kWriters] = {};
    bool allDone = false;
    while (!allDone && std::chrono::steady_clock::now() < deadline) {
        allDone = board.finished.load() == WriteBoard::kWriters;
        for (int w = 0; w < WriteBoard::kWriters; ++w) {
            const uint32_t floor = board.done[w].load();
            DWORD value = 0;
            DWORD size = sizeof value;
            const LONG rc = RegGetValueA(HKEY_LOCAL_MACHINE, kStalePath, WriterName(w).c_str(),
                                         RRF_RT_ANY | RRF_NOEXPAND, nullptr, &value, &size);
            if (rc != ERROR_SUCCESS) return false;
            if (value < floor || value < last[w]) {
                board.staleSeen.store(value);
                board.staleFloor.store(std::max(floor, last[w]));
                board.stale.store(1);
                return false;
            }
            last[w] = value;
        }
    }
    return allDone;
}

// Many writers and readers at once, as threads of one process and as
// processes: no read that begins after a write returned answers with what
// was there before it.
TEST_F(RegistryProcesses, CachedReadsAreNeverStale) {
    const BoardPtr board = FreshBoard();
    ASSERT_TRUE(board);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);

    // Each process (two children, then this one: the children are forked
    // while it has no threads) runs one writer and two readers.
    auto runProcess = [&board, deadline](int writer) {
        bool readsOk[2] = {false, false};
        std::thread readers[2];
        for (int r = 0; r < 2; ++r)
            readers[r] = std::thread([&, r] { readsOk[r] = ReadNumbers(*board, deadline); });
        const bool wrote = WriteNumbers(*board, writer);
        for (std::thread& reader : readers) reader.join();
        return (wrote ? 0 : 1) | (readsOk[0] && readsOk[1] ? 0 : 2);
    };
    std::vector<std::unique_ptr<Child>> children;
    for (int writer = 1; writer < WriteBoard::kWriters; ++writer) {
        children.push_back(
            std::make_unique<Child>([&runProcess, writer] { return runProcess(writer); }));
        ASSERT_TRUE(children.back()->started());
    }
    EXPECT_EQ(runProcess(0), 0);
    for (auto& child : children) EXPECT_EQ(child->Wait(kChildLimit), 0);
    EXPECT_EQ(board->stale.load(), 0) << "a read answered " << board->staleSeen.load() << " after "
                                      << board->staleFloor.load() << " had been written";
    for (int w = 0; w < WriteBoard::kWriters; ++w)
        EXPECT_EQ(board->done[w].load(), static_cast<uint32_t>(kStaleWrites)) << w;
}

// A writer killed inside its writes, and every file beside the database
// that is not SQLite's own removed: reads of a process started before and
// of one started after still see each value at once as another process
// that opened the registry before sets it.
TEST_F(RegistryProcesses, ReadsStayFreshAfterAKilledWriterAndRemovedFiles) {
    const BoardPtr board = FreshBoard();
    ASSERT_TRUE(board);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    auto reader = [&board, deadline] { return ReadNumbers(*board, deadline) ? 0 : 1; };

    Child before(reader);
    ASSERT_TRUE(before.started());
    {
        // Writes without end (publishing what it finished) until killed.
        Child killed([&board] {
            Key key;
            if (Create(HKEY_LOCAL_MACHINE, kStalePath, key)) return 1;
            for (uint32_t n = 1;; ++n) {
                if (SetDword(key, WriterName(2).c_str(), n)) return 2;
                board->done[2].store(n);
            }
        });
        ASSERT_TRUE(killed.started());
        ASSERT_TRUE(tavro::testing::WaitFor([&] { return board->done[2].load() >= 20; }));
    }
    for (const auto& entry : std::filesystem::directory_iterator(platform::StateDir())) {
        if (entry.path().filename().string().rfind("registry.db", 0) != 0)
            std::filesystem::remove_all(entry.path());
    }
    Child after(reader);
    ASSERT_TRUE(after.started());
    // This process opened the registry before the removal.
    board->finished.fetch_add(2);
    EXPECT_TRUE(WriteNumbers(*board, 0));
    EXPECT_EQ(before.Wait(kChildLimit), 0);
    EXPECT_EQ(after.Wait(kChildLimit), 0);
    EXPECT_EQ(board->stale.load(), 0) << "a read answered " << board->staleSeen.load() << " after "
                                      << board->staleFloor.load() << " had been written";
}

TEST_F(RegistrySeed, NewMachineHasSystemKeys) {
    for (const char* path :
         {"SYSTEM\\CurrentControlSet\\Control", "SYSTEM\\CurrentControlSet\\Services"}) {
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key), ERROR_SUCCESS)
            << path;
        RegCloseKey(key);
    }
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\microsoft\\windows nt\\currentversion",
                            0, KEY_QUERY_VALUE, &key),
              ERROR_SUCCESS);
    char version[20] = {};
    DWORD size = sizeof version;
    EXPECT_EQ(RegQueryValueExA(key, "CurrentVersion", nullptr, nullptr,
                               reinterpret_cast<LPBYTE>(version), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(version, "6.3");
    RegCloseKey(key);
}

// HKEY_CURRENT_CONFIG reaches the current hardware profile's key, also in a
// database made before it had one.
TEST_F(RegistryKeys, CurrentConfigIsTheCurrentHardwareProfile) {
    constexpr char kProfile[] = "SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current";
    {
        Key profile;
        EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, kProfile, profile), ERROR_SUCCESS);
        Key parent;
        ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet", parent), ERROR_SUCCESS);
        ASSERT_EQ(RegDeleteKeyA(parent, "Hardware Profiles\\Current"), ERROR_SUCCESS);
    }
    Key missing;
    EXPECT_EQ(Open(HKEY_CURRENT_CONFIG, "Software", missing), ERROR_FILE_NOT_FOUND);
    {
        Key fonts;
        ASSERT_EQ(Create(HKEY_CURRENT_CONFIG, "Software\\Fonts", fonts), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(fonts, "LogPixels", 96), ERROR_SUCCESS);
    }
    Key viaMachine;
    ASSERT_EQ(
        Open(HKEY_LOCAL_MACHINE, (std::string(kProfile) + "\\Software\\Fonts").c_str(), viaMachine),
        ERROR_SUCCESS);
    EXPECT_EQ(QueryDword(viaMachine, "LogPixels"), 96u);
    EXPECT_EQ(SubkeyNames(HKEY_CURRENT_CONFIG), std::vector<std::string>{"Software"});
    EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_CONFIG, ""), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCloseKey(HKEY_CURRENT_CONFIG), ERROR_SUCCESS);
    Key again;
    EXPECT_EQ(Open(HKEY_CURRENT_CONFIG, "software\\fonts", again), ERROR_SUCCESS);
}

TEST_F(RegistrySeed, DeletedSystemKeyStaysDeleted) {
    HKEY services = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet", 0, KEY_ALL_ACCESS,
                            &services),
              ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyA(services, "Control"), ERROR_SUCCESS);
    RegCloseKey(services);
    // A second process opening the same database must not seed it again.
    Child child([] {
        HKEY key = nullptr;
        return RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control", 0, KEY_READ,
                             &key) == ERROR_FILE_NOT_FOUND
                   ? 0
                   : 1;
    });
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.Wait(kChildLimit), 0);
}

// A process's first registry call only reads: it opens the registry and
// reads while another process holds a write transaction.
TEST_F(RegistryStore, FirstReadDoesNotWaitForAWriter) {
    {
        Key key;
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Probe", key), ERROR_SUCCESS);
        ASSERT_EQ(SetText(key, "v", "before"), ERROR_SUCCESS);
    }
    const std::string file = (platform::StateDir() / "registry.db").string();
    int locked[2];
    int release[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t writer = fork();
    if (writer == 0) {
        close(locked[0]);
        close(release[1]);
        sqlite3* db = nullptr;
        if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) _exit(1);
        if (sqlite3_exec(db, "BEGIN IMMEDIATE; UPDATE reg_values SET type = type;", nullptr,
                         nullptr, nullptr) != SQLITE_OK)
            _exit(2);
        char c = 'L';
        [[maybe_unused]] ssize_t n = write(locked[1], &c, 1);
        n = read(release[0], &c, 1);  // until the test ends
        _exit(0);
    }
    ASSERT_GT(writer, 0);
    close(locked[1]);
    close(release[0]);
    char c = 0;
    ASSERT_EQ(read(locked[0], &c, 1), 1) << "the writer holds its transaction";
    int status = tavro::testing::RunInChild([] {
        Key key;
        if (Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Probe", key) != ERROR_SUCCESS) return 1;
        DWORD type = 0;
        std::string bytes;
        if (Query(key, "v", type, bytes) != ERROR_SUCCESS) return 2;
        return bytes == std::string("before", 7) ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
    close(release[1]);
    close(locked[0]);
    tavro::testing::ChildGuard::WaitChild(writer, 20000);
}

// A registry its owner made read-only still reads; writes are refused
// with ERROR_ACCESS_DENIED.
TEST_F(RegistryStore, ReadOnlyRegistryReads) {
    using tavro::testing::As;
    As as = tavro::testing::CanActAsOtherUser() ? As::OtherUser : As::ThisUser;
    int status = tavro::testing::RunInChild(
        [] {
            tavro::testing::FreshState state;
            int made = tavro::testing::RunInChild([] {
                Key key;
                if (Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Probe", key) != ERROR_SUCCESS) return 1;
                return SetText(key, "v", "kept") == ERROR_SUCCESS ? 0 : 2;
            });
            if (made != 0) return 10 + made;
            if (chmod((platform::StateDir() / "registry.db").c_str(), 0400) != 0) return 20;
            return tavro::testing::RunInChild([] {
                Key key;
                if (Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Probe", key) != ERROR_SUCCESS) return 31;
                DWORD type = 0;
                std::string bytes;
                if (Query(key, "v", type, bytes) != ERROR_SUCCESS) return 32;
                if (bytes != std::string("kept", 5)) return 33;
                Key written;
                if (Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Other", written) != ERROR_ACCESS_DENIED)
                    return 34;
                return 0;
            });
        },
        as);
    EXPECT_EQ(status, 0);
}

// The item an enumeration gives at `index`: a value's or a subkey's name, or
// "(code N)".
std::string ItemAt(HKEY key, bool values, DWORD index) {
    char name[512];
    DWORD size = sizeof name;
    const LONG rc =
        values ? RegEnumValueA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr)
               : RegEnumKeyExA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return "(code " + std::to_string(rc) + ")";
    return std::string(name, size);
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// What a key's enumerations must give: values in the order first set,
// subkeys by their names in capitals; names keep their first spelling.
struct KeyModel {
    std::vector<std::string> values;
    std::vector<std::string> subkeys;

    static std::vector<std::string>::iterator Find(std::vector<std::string>& list,
                                                   const std::string& name) {
        return std::find_if(list.begin(), list.end(),
                            [&](const std::string& n) { return Upper(n) == Upper(name); });
    }
    void SetValue(const std::string& name) {
        if (Find(values, name) == values.end()) values.push_back(name);
    }
    void DeleteValue(const std::string& name) { values.erase(Find(values, name)); }
    void AddSubkey(const std::string& name) {
        if (Find(subkeys, name) != subkeys.end()) return;
        subkeys.push_back(name);
        std::sort(subkeys.begin(), subkeys.end(),
                  [](const std::string& a, const std::string& b) { return Upper(a) < Upper(b); });
    }
    void DeleteSubkey(const std::string& name) { subkeys.erase(Find(subkeys, name)); }
    std::string At(bool ofValues, DWORD index) const {
        const std::vector<std::string>& list = ofValues ? values : subkeys;
        if (index < list.size()) return list[index];
        return "(code " + std::to_string(ERROR_NO_MORE_ITEMS) + ")";
    }
};

// Walks that go on from where they stood, ask an index again, jump back or
// past the end, with values and subkeys set, set again and deleted in any
// case between the calls: every call gives the item that stands at its
// index when it is made.
TEST_F(RegistryEnumeration, WalksSeeEveryChangeMadeBetweenCalls) {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Walked", key), ERROR_SUCCESS);
    KeyModel model;
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % bound;
    };
    // A name in a random spelling of one of 40.
    auto anyName = [&next](const char* stem) {
        std::string name = stem + std::to_string(next(40));
        for (char& c : name)
            if (next(2)) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return name;
    };
    for (int i = 0; i < 30; ++i) {
        const std::string name = anyName("value");
        ASSERT_EQ(SetDword(key, name.c_str(), 1), ERROR_SUCCESS);
        model.SetValue(name);
        const std::string subkey = anyName("sub");
        Key child;
        ASSERT_EQ(Create(key, subkey.c_str(), child), ERROR_SUCCESS);
        model.AddSubkey(subkey);
    }
    DWORD at[2] = {0, 0};  // where the walks of subkeys and of values stand
    for (int step = 0; step < 3000; ++step) {
        const bool values = next(2) == 1;
        const uint32_t what = next(100);
        if (what < 60) {
            ++at[values];
        } else if (what < 66) {
            at[values] = next(45);  // back, or beyond the end
        } else if (what < 76) {
            // Again the same index, as after a buffer that was too small.
        } else if (what < 84) {
            const std::string name = anyName(values ? "value" : "sub");
            if (values) {
                ASSERT_EQ(SetDword(key, name.c_str(), 2), ERROR_SUCCESS);
                model.SetValue(name);
            } else {
                Key child;
                ASSERT_EQ(Create(key, name.c_str(), child), ERROR_SUCCESS);
                model.AddSubkey(name);
            }
            continue;
        } else if (what < 92) {
            const std::vector<std::string>& list = values ? model.values : model.subkeys;
            if (list.empty()) continue;
            const std::string name = Upper(list[next(static_cast<uint32_t>(list.size()))]);
            if (values) {
                ASSERT_EQ(RegDeleteValueA(key, name.c_str()), ERROR_SUCCESS);
                model.DeleteValue(name);
            } else {
                ASSERT_EQ(RegDeleteKeyA(key, name.c_str()), ERROR_SUCCESS);
                model.DeleteSubkey(name);
            }
            continue;
        } else if (!model.values.empty()) {
            // Set again: the value keeps its place.
            const std::string name = model.values[next(static_cast<uint32_t>(model.values.size()))];
            ASSERT_EQ(SetDword(key, Upper(name).c_str(), 3), ERROR_SUCCESS);
            continue;
        }
        ASSERT_EQ(ItemAt(key, values, at[values]), model.At(values, at[values]))
            << "step " << step << (values ? ", value " : ", subkey ") << at[values];
    }
}

// Several walks of one key at once, each through a handle of its own, and
// walks of other keys between them: each gives the whole list in order.
TEST_F(RegistryEnumeration, InterleavedWalksEachGiveTheWholeList) {
    constexpr int kWalks = 12;  // more than the places kept
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Interleaved", key), ERROR_SUCCESS);
    std::vector<std::string> expected;
    for (int i = 0; i < 50; ++i) {
        expected.push_back("v" + std::to_string(i));
        ASSERT_EQ(SetDword(key, expected.back().c_str(), 0), ERROR_SUCCESS);
    }
    std::vector<std::unique_ptr<Key>> handles;
    std::vector<std::vector<std::string>> walked(kWalks);
    for (int w = 0; w < kWalks; ++w) {
        handles.push_back(std::make_unique<Key>());
        ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\Interleaved", *handles.back()),
                  ERROR_SUCCESS);
    }
    // Walk w begins at round w, so the walks stand at different places.
    for (int round = 0; round < 50 + kWalks; ++round) {
        for (int w = 0; w < kWalks && w <= round; ++w) {
            const DWORD index = static_cast<DWORD>(round - w);
            const std::string item = ItemAt(*handles[static_cast<size_t>(w)], true, index);
            if (index < expected.size()) walked[static_cast<size_t>(w)].push_back(item);
        }
    }
    for (int w = 0; w < kWalks; ++w) EXPECT_EQ(walked[static_cast<size_t>(w)], expected) << w;
}

// Threads walk keys at once while another thread writes elsewhere.
TEST_F(RegistryEnumeration, ThreadsWalkAtOnceWhileAnotherWrites) {
    constexpr int kKeys = 3;
    constexpr int kItems = 40;
    for (int k = 0; k < kKeys; ++k) {
        Key key;
        const std::string path = "Software\\Walks\\K" + std::to_string(k);
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, path.c_str(), key), ERROR_SUCCESS);
        for (int i = 0; i < kItems; ++i) {
            ASSERT_EQ(SetDword(key, ("v" + std::to_string(i)).c_str(), 0), ERROR_SUCCESS);
            Key child;
            ASSERT_EQ(Create(key, ("s" + std::to_string(100 + i)).c_str(), child), ERROR_SUCCESS);
        }
    }
    std::atomic<bool> walking{true};
    std::thread writer([&walking] {
        Key key;
        if (Create(HKEY_LOCAL_MACHINE, "Software\\Walks\\Written", key) != ERROR_SUCCESS) return;
        for (DWORD i = 0; walking.load(); ++i) SetDword(key, "n", i);
    });
    std::atomic<int> wrong{0};
    std::vector<std::thread> walkers;
    for (int t = 0; t < 10; ++t) {
        walkers.emplace_back([t, &wrong] {
            Key key;
            const std::string path = "Software\\Walks\\K" + std::to_string(t % kKeys);
            if (Open(HKEY_LOCAL_MACHINE, path.c_str(), key) != ERROR_SUCCESS) {
                ++wrong;
                return;
            }
            for (int round = 0; round < 5; ++round) {
                const std::vector<std::string> values = ValueNames(key);
                const std::vector<std::string> subkeys = SubkeyNames(key);
                bool ok = values.size() == kItems && subkeys.size() == kItems;
                for (int i = 0; ok && i < kItems; ++i)
                    ok = values[static_cast<size_t>(i)] == "v" + std::to_string(i) &&
                         subkeys[static_cast<size_t>(i)] == "s" + std::to_string(100 + i);
                if (!ok) ++wrong;
            }
        });
    }
    for (std::thread& walker : walkers) walker.join();
    walking = false;
    writer.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A change made by another process between two calls of a walk moves the
// items that follow; the walk sees them where they now stand.
TEST_F(RegistryProcesses, WalkSeesAChangeByAnotherProcessBetweenCalls) {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\WalkedElsewhere", key), ERROR_SUCCESS);
    for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
        ASSERT_EQ(SetDword(key, name, 0), ERROR_SUCCESS);
        Key child;
        ASSERT_EQ(Create(key, name, child), ERROR_SUCCESS);
    }
    for (DWORD i = 0; i < 3; ++i) {
        ASSERT_EQ(ItemAt(key, true, i), std::string(1, static_cast<char>('a' + i)));
        ASSERT_EQ(ItemAt(key, false, i), std::string(1, static_cast<char>('a' + i)));
    }
    Child child([] {
        Key other;
        if (Open(HKEY_LOCAL_MACHINE, "Software\\WalkedElsewhere", other)) return 10;
        if (RegDeleteValueA(other, "A") || RegDeleteKeyA(other, "B")) return 11;
        if (SetDword(other, "g", 0)) return 12;
        Key added;
        return Create(other, "0", added) == ERROR_SUCCESS ? 0 : 13;
    });
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.Wait(kChildLimit), 0);
    // Values: b c d e f g; subkeys: 0 a c d e f.
    EXPECT_EQ(ItemAt(key, true, 3), "e");
    EXPECT_EQ(ItemAt(key, false, 3), "d");
    EXPECT_EQ(ItemAt(key, true, 5), "g");
    EXPECT_EQ(ItemAt(key, false, 5), "f");
    EXPECT_EQ(ItemAt(key, true, 6), "(code " + std::to_string(ERROR_NO_MORE_ITEMS) + ")");
}

// A database made before values had their enumeration index enumerates in
// the same order, and gets the index from the next process that opens it.
TEST_F(RegistryStore, DatabaseWithoutTheEnumerationIndexEnumeratesAlike) {
    std::vector<std::string> expected;
    {
        Key key;
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, "Software\\Older", key), ERROR_SUCCESS);
        for (const char* name : {"zeta", "Alpha", "mid", "Beta"}) {
            ASSERT_EQ(SetDword(key, name, 0), ERROR_SUCCESS);
            expected.push_back(name);
        }
        ASSERT_EQ(RegFlushKey(key), ERROR_SUCCESS);
    }
    const std::string file = (platform::StateDir() / "registry.db").string();
    auto indexes = [&file] {
        sqlite3* db = nullptr;
        int count = -1;
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 10000);
            sqlite3_stmt* query = nullptr;
            sqlite3_prepare_v2(db,
                               "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                               "tbl_name = 'reg_values' AND sql IS NOT NULL",
                               -1, &query, nullptr);
            if (sqlite3_step(query) == SQLITE_ROW) count = sqlite3_column_int(query, 0);
            sqlite3_finalize(query);
        }
        sqlite3_close_v2(db);
        return count;
    };
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 10000);
        EXPECT_EQ(sqlite3_exec(db, "DROP INDEX reg_values_order", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close_v2(db);
    }
    ASSERT_EQ(indexes(), 0);
    Key key;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "Software\\Older", key), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(key), expected);
    Child child([&expected] {
        Key older;
        if (Open(HKEY_LOCAL_MACHINE, "Software\\Older", older)) return 10;
        return ValueNames(older) == expected ? 0 : 11;
    });
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.Wait(kChildLimit), 0);
    EXPECT_EQ(indexes(), 1);
    EXPECT_EQ(ValueNames(key), expected);
}

// Runs `sql` on the database file as another program (or another build)
// would, straight through SQLite; false when it fails.
bool RunSql(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              nullptr) == SQLITE_OK;
    if (ok) sqlite3_busy_timeout(db, 30000);
    ok = ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close_v2(db);
    return ok;
}

// The database's user_version, or -1 when it cannot be read.
int64_t FileFormat(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    int64_t format = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* query = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &query, nullptr);
        if (sqlite3_step(query) == SQLITE_ROW) format = sqlite3_column_int64(query, 0);
        sqlite3_finalize(query);
    }
    sqlite3_close_v2(db);
    return format;
}

// Whether HKLM\SOFTWARE\Kept holds "v" = "kept" and the machine's keys are there.
int ReadsKeptValue() {
    Key kept;
    if (Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kept", kept)) return 1;
    DWORD type = 0;
    std::string bytes;
    if (Query(kept, "v", type, bytes) || type != REG_SZ || bytes != std::string("kept", 5))
        return 2;
    Key services;
    if (Open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services", services)) return 3;
    return 0;
}

// Each shape a registry file can have that the current build did not leave:
// a newer format, refused; an older one, upgraded and read; another
// program's database, or one beside the registry's tables, refused; an
// unknown schema, refused. A refusal changes nothing in the file and says
// why on standard error, once; the calls give its code.
TEST_F(RegistryStore, EachFormatIsUpgradedOrRefusedUnchanged) {
    // The tables and first keys of the first builds (format 0), without
    // the machine's keys, and a key of their own.
    const std::string formatZero =
        "CREATE TABLE reg_keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, "
        "name TEXT NOT NULL, fold TEXT NOT NULL, written INTEGER NOT NULL, UNIQUE(parent, fold));"
        "CREATE TABLE reg_values(id INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL, "
        "name TEXT NOT NULL, fold TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, "
        "UNIQUE(key, fold));"
        "INSERT INTO reg_keys VALUES (1, 0, 'HKEY_CLASSES_ROOT', 'HKEY_CLASSES_ROOT', 0),"
        "(2, 0, 'HKEY_CURRENT_USER', 'HKEY_CURRENT_USER', 0),"
        "(3, 0, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE', 0),"
        "(4, 0, 'HKEY_USERS', 'HKEY_USERS', 0),"
        "(5, 3, 'SOFTWARE', 'SOFTWARE', 0), (6, 5, 'Kept', 'KEPT', 0);"
        "INSERT INTO reg_values(key, name, fold, type, data) VALUES (6, 'v', 'V', 1, "
        "CAST('kept' || char(0) AS BLOB));"
        "PRAGMA journal_mode=WAL;";
    struct Case {
        const char* name;
        bool madeByThisBuild;  // with HKLM\SOFTWARE\Kept, before `sql`
        std::string sql;       // "NEXT" stands for the format after this build's
        LONG expected;
        const char* said;  // in the line on standard error; null: no line
    };
    const Case cases[] = {
        {"newer format", true, "PRAGMA user_version = NEXT", ERROR_REVISION_MISMATCH,
         "refused: it was written by a newer format of the registry (format "},
        {"older format", false, formatZero, ERROR_SUCCESS, nullptr},
        {"another program's database", false,
         "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes(body) "
         "VALUES ('mine');",
         ERROR_NOT_REGISTRY_FILE, "refused: it holds what is not the registry's (table notes)"},
        {"another program's table beside the registry's", true,
         "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);", ERROR_NOT_REGISTRY_FILE,
         "refused: it holds what is not the registry's (table notes)"},
        {"unknown schema", true,
         "DROP TABLE reg_values; "
         "CREATE TABLE reg_values(id INTEGER PRIMARY KEY, key INTEGER, data BLOB);",
         ERROR_BADDB, "refused: its schema is not one of the registry's formats (reg_values "},
    };
    int64_t current = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavro::testing::TempDir dir("format-state");
        ASSERT_FALSE(dir.Path().empty());
        std::filesystem::permissions(dir.Path(), std::filesystem::perms::owner_all);
        const std::filesystem::path file = dir.Path() / "registry.db";
        const std::string state = dir.Path().string();
        if (c.madeByThisBuild) {
            ASSERT_EQ(tavro::testing::RunInChild([&state] {
                          setenv(platform::kStateDirVar, state.c_str(), 1);
                          Key kept;
                          if (Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kept", kept)) return 1;
                          return SetText(kept, "v", "kept") ? 2 : 0;
                      }),
                      0);
            current = FileFormat(file);
        }
        std::string sql = c.sql;
        if (size_t at = sql.find("NEXT"); at != std::string::npos)
            sql.replace(at, 4, std::to_string(current + 1));
        ASSERT_TRUE(RunSql(file, sql));
        const std::string before = tavro::testing::ReadFile(file);
        ASSERT_FALSE(before.empty());

        const std::filesystem::path said = dir.Path() / "said.txt";
        const int status = tavro::testing::RunInChild([&] {
            setenv(platform::kStateDirVar, state.c_str(), 1);
            if (!std::freopen(said.c_str(), "w", stderr)) return 100;
            if (c.expected == ERROR_SUCCESS) return ReadsKeptValue();
            Key kept;
            if (Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kept", kept) != c.expected) return 1;
            Key made;
            if (Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Made", made) != c.expected) return 2;
            return made.get() == nullptr ? 0 : 3;
        });
        EXPECT_EQ(status, 0);
        const std::string line = tavro::testing::ReadFile(said);
        if (!c.said) {
            EXPECT_EQ(line, "");
            EXPECT_EQ(FileFormat(file), current);
            EXPECT_EQ(tavro::testing::RunInChild([&state] {
                          setenv(platform::kStateDirVar, state.c_str(), 1);
                          return ReadsKeptValue();
                      }),
                      0);
            continue;
        }
        EXPECT_TRUE(tavro::testing::ReadFile(file) == before) << "the refused file is unchanged";
        EXPECT_THAT(line, ::testing::StartsWith("Platform registry " + file.string() + " "));
        EXPECT_THAT(line, ::testing::HasSubstr(c.said));
        EXPECT_THAT(line, ::testing::EndsWith("; it is left as it is\n"));
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    }
}

// The layer's own key class and whole reads take names and values of any
// length the registry holds: a value name past 255 bytes is listed (with the
// names after it), a long value comes back whole.
TEST_F(RegistryKeys, RegKeyListsLongNamesAndReadsLongValuesWhole) {
    platform::RegKey key;
    ASSERT_EQ(key.Create("SOFTWARE\\Long"), ERROR_SUCCESS);
    const std::string longName(300, 'n');
    const std::string longValue(5000, 'v');
    ASSERT_EQ(key.SetString(longName.c_str(), longValue), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString("after", "a"), ERROR_SUCCESS);
    std::vector<std::string> names = key.ValueNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"after", longName}));
    EXPECT_EQ(key.GetString(longName.c_str()), longValue);
    DWORD type = 0;
    std::string bytes;
    HKEY raw = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Long", 0, KEY_READ, &raw),
              ERROR_SUCCESS);
    EXPECT_EQ(platform::QueryWholeValue(raw, longName.c_str(), type, bytes), ERROR_SUCCESS);
    RegCloseKey(raw);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(bytes, longValue + '\0');
}

}  // namespace
