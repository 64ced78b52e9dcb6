// Helper process of the writer fault tests: one write (or read) from its arguments.
//
//   reg NAME TEXT COUNT  sets HKLM\SOFTWARE\ZM\faults\NAME to TEXT repeated COUNT times
//   regget NAME          prints that value and a newline
//   line NAME            registers the modem line NAME for this process, and ends
//                        without removing it (as a daemon that keeps its line)
//   server NAME          registers the modem server NAME in the same way
//   log TEXT             appends a history-log record whose Description is TEXT
// Each prints "done" once its write returned success. A failure is said on
// standard error and ends the process with status 1 (the history log
// reports its own failures there, and the process goes on as its callers do).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jexlink/core/JexLogger.h"
#include "jexlink/modem/JexModemLineDb.h"
#include "jexlink/modem/JexModemServDb.h"
#include "platform/winerror.h"
#include "platform/winreg.h"

namespace {

constexpr const char* kKey = "SOFTWARE\\ZM\\faults";

int Failed(const char* what, const std::string& why) {
    std::fprintf(stderr, "Writer_testapp: %s: %s\n", what, why.c_str());
    return 1;
}

int Done() {
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
}

int SetValue(const char* name, const std::string& text) {
    HKEY key = nullptr;
    LONG rc =
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (rc == ERROR_SUCCESS) {
        rc = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>(text.size() + 1));
        RegCloseKey(key);
    }
    if (rc != ERROR_SUCCESS) return Failed("reg", platform::Win32ErrorText(static_cast<DWORD>(rc)));
    return Done();
}

int PrintValue(const char* name) {
    std::string data(1 << 20, '\0');
    DWORD size = static_cast<DWORD>(data.size());
    const LONG rc = RegGetValueA(HKEY_LOCAL_MACHINE, kKey, name, RRF_RT_ANY | RRF_NOEXPAND, nullptr,
                                 data.data(), &size);
    if (rc != ERROR_SUCCESS)
        return Failed("regget", platform::Win32ErrorText(static_cast<DWORD>(rc)));
    std::printf("%s\n", data.c_str());
    return 0;
}

// A registered record stays: the process ends without its objects' ends.
template <class Db, class... Args>
int Register(const char* what, Args... args) {
    auto* db = new Db;
    if (db->Register(args...) != Db::OK) return Failed(what, db->Describe(1).Text());
    Done();
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "reg" && argc == 5) {
        std::string text;
        for (int i = std::atoi(argv[4]); i > 0; --i) text += argv[3];
        return SetValue(argv[2], text);
    }
    if (command == "regget" && argc == 3) return PrintValue(argv[2]);
    if (command == "line" && argc == 3)
        return Register<JexModemLineDb>("line", argv[2], static_cast<int32_t>(getpid()));
    if (command == "server" && argc == 3)
        return Register<JexModemServDb>("server", argv[2], "Cb", static_cast<int32_t>(getpid()));
    if (command == "log" && argc == 3) {
        {
            JexLogger logger;
            logger["Description"] = argv[2];
        }
        return Done();
    }
    std::fprintf(stderr,
                 "usage: %s reg NAME TEXT COUNT | regget NAME | line NAME | server NAME | log "
                 "TEXT\n",
                 argv[0]);
    return 2;
}
