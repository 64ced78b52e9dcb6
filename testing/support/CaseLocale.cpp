// Turkish locales made with localedef into a temporary LOCPATH.
#include "testing/support/CaseLocale.h"

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <map>

#include "testing/support/ChildProcesses.h"
#include "testing/support/TempDir.h"

namespace tavro::testing {
namespace {

// localedef takes about a second; the bound is against a hang only.
constexpr int kLocaledefTimeoutMs = 120000;

// localedef as PATH finds it; empty when it is nowhere.
std::string Localedef() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t from = 0; from <= dirs.size();) {
        size_t to = dirs.find(':', from);
        if (to == std::string::npos) to = dirs.size();
        const std::string program = dirs.substr(from, to - from) + "/localedef";
        if (to > from && access(program.c_str(), X_OK) == 0) return program;
        from = to + 1;
    }
    return {};
}

// The one LOCPATH of the process, removed at exit with what it holds.
TempDir& LocaleDir() {
    static TempDir dir("tavro-locale");
    return dir;
}

}  // namespace

bool UseTurkishLocale(const std::string& charmap, std::string& why) {
    const std::string name = "tr_TR." + charmap;
    TempDir& dir = LocaleDir();
    if (dir.Path().empty()) {
        why = "no temporary directory for the locale";
        return false;
    }
    static std::map<std::string, std::string> made;  // charmap -> why it failed, or ""
    auto [it, fresh] = made.try_emplace(charmap);
    if (fresh && Localedef().empty()) it->second = "no localedef on PATH";
    if (fresh && it->second.empty()) {
        const ChildResult run =
            RunChild({Localedef(), "-i", "tr_TR", "-f", charmap, (dir.Path() / name).string()}, {},
                     kLocaledefTimeoutMs);
        // localedef says "warnings" with status 1 and still writes the locale.
        if (run.exitStatus != 0 && run.exitStatus != 1)
            it->second = "localedef of " + name + " failed: " + run.output;
    }
    if (!it->second.empty()) {
        why = it->second;
        return false;
    }
    setenv("LOCPATH", dir.Path().c_str(), 1);
    if (!std::setlocale(LC_ALL, name.c_str())) {
        why = name + " cannot be set from " + dir.Path().string();
        return false;
    }
    return true;
}

void UseCLocale() { std::setlocale(LC_ALL, "C"); }

}  // namespace tavro::testing
