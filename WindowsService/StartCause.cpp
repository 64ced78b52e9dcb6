// StartCause: why a start of the service failed, from what the start left in its files.
#include "WindowsService/StartCause.h"

#include <algorithm>
#include <utility>

#include "platform/base/Ascii.h"
#include "platform/base/Files.h"
#include "platform/base/Posix.h"

namespace {

// The lines of `path` from byte `from` on (at most its last kTailBytes),
// without their line ends; empty ones are left out.
std::vector<std::string> LinesFrom(const std::string& path, int64_t from) {
    platform::ScopedFd in(platform::OpenFile(path.c_str(), O_RDONLY));
    if (!in) return {};
    return platform::ShownLines(platform::ReadTail(in.Get(), from, StartCause::kTailBytes),
                                StartCause::kLineBytes);
}

// Whether a file noted as `before` was written since: made, replaced, or
// changed in size or time.
bool WrittenSince(const std::optional<platform::FileStatus>& before,
                  const std::optional<platform::FileStatus>& now) {
    if (!now) return false;
    if (!before) return true;
    return now->inode != before->inode || now->device != before->device ||
           now->size != before->size || now->modifiedNs != before->modifiedNs;
}

bool IsErrorLine(const std::string& line) {
    const size_t first = line.find_first_not_of(' ');
    return first != std::string::npos &&
           platform::AsciiEqualNoCase(std::string_view(line).substr(first, 5), "error");
}

}  // namespace

StartCause::StartCause(std::string serviceLog, std::vector<std::string> directorFiles,
                       std::string serviceOutput) {
    log_.path = std::move(serviceLog);
    log_.before = platform::StatusOf(log_.path.c_str());
    output_.path = std::move(serviceOutput);
    if (!output_.path.empty()) output_.before = platform::StatusOf(output_.path.c_str());
    for (std::string& path : directorFiles) {
        std::optional<platform::FileStatus> before = platform::StatusOf(path.c_str());
        files_.push_back({std::move(path), before});
    }
}

std::vector<std::string> StartCause::LinesSince(const Mark& mark) {
    if (mark.path.empty()) return {};
    const std::optional<platform::FileStatus> now = platform::StatusOf(mark.path.c_str());
    // The file grows by appends; one replaced since is read whole.
    const bool same = mark.before && now && now->SameFile(*mark.before);
    return LinesFrom(mark.path, same ? mark.before->size : 0);
}

std::vector<std::string> StartCause::Lines() const {
    std::vector<std::string> lines;
    const std::vector<std::string> logged = LinesSince(log_);
    const auto last = std::find_if(logged.rbegin(), logged.rend(), IsErrorLine);
    if (last != logged.rend()) lines.push_back("the service logged: " + *last);
    for (const Mark& file : files_) {
        if (!WrittenSince(file.before, platform::StatusOf(file.path.c_str()))) continue;
        std::vector<std::string> tail = LinesFrom(file.path, 0);
        if (tail.size() > kTailLines) tail.erase(tail.begin(), tail.end() - kTailLines);
        const std::string name = file.path.substr(file.path.find_last_of('/') + 1);
        for (const std::string& line : tail) lines.push_back(name + ": " + line);
    }
    const std::vector<std::string> wrote = LinesSince(output_);
    const auto lastError = std::find_if(wrote.rbegin(), wrote.rend(), IsErrorLine);
    const size_t lastErrorAt = static_cast<size_t>(wrote.rend() - lastError) - 1;
    for (size_t i = 0; i < wrote.size(); ++i) {
        if (wrote[i].rfind("TavroService: ", 0) == 0 || i == lastErrorAt)
            lines.push_back("the service wrote: " + wrote[i]);
    }
    return lines;
}
