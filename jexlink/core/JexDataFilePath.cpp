// JexDataFilePath and JexServicesFilePath: full paths of the files the library needs.
#include "jexlink/core/JexDataFilePath.h"

#include <cstring>
#include <string>

#include "jexlink/core/JexConfig.h"
#include "jexlink/core/JexThread.h"
#include "platform/paths.h"

namespace {

// A path as the registry or a default writes it, in the platform's form.
std::string PlatformForm(const char* path) {
    std::string out = path ? path : "";
    for (char& c : out)
        if (c == '\\') c = platform::kPathSeparator;
    return out;
}

// The same appended to `out`.
void AppendPlatformForm(std::string& out, const char* path) {
    for (const char* c = path; *c; ++c) out += *c == '\\' ? platform::kPathSeparator : *c;
}

// `base` and `relative` with one separator between them.
std::string JoinPath(std::string base, const std::string& relative) {
    if (!base.empty() && base.back() != platform::kPathSeparator && !relative.empty())
        base += platform::kPathSeparator;
    return base + relative;
}

}  // namespace

JexString JexDataFilePath(const char* setting, const char* relativePath, int /*flags*/) {
    JexConfig config;
    std::string relative = PlatformForm(relativePath);
    if (setting && *setting) {
        const JexString& stored = config.Value(setting, "");
        if (*stored.Text()) relative = PlatformForm(stored.Text());
    }
    if (!relative.empty() && relative.front() == platform::kPathSeparator)
        return JexString(relative.c_str(), 1);
    const std::string base = PlatformForm(config.GetApplicationPath().Text());
    return JexString(JoinPath(base, relative).c_str(), 1);
}

JexString JexServicesFilePath(LONG* status) {
    JexConfig config;
    const char* root = config.GetSystemRoot(status).Text();
    const char* relative = JexWindows9xFamily() ? "services" : "system32\\drivers\\etc\\services";
    // Read on every connection a relay names: put together in one buffer,
    // as JoinPath(PlatformForm(root), PlatformForm(relative)) would.
    std::string path;
    path.reserve(std::strlen(root) + 1 + std::strlen(relative));
    AppendPlatformForm(path, root);
    if (!path.empty() && path.back() != platform::kPathSeparator) path += platform::kPathSeparator;
    AppendPlatformForm(path, relative);
    return JexString(path.c_str(), 1);
}
