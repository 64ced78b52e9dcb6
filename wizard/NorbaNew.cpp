// NorbaNew: the configuration wizard, served as a local web page or run from an answers file.
#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "platform/PlatformState.h"
#include "platform/Program.h"
#include "platform/base/Console.h"
#include "platform/base/Files.h"
#include "wizard/AnswersFile.h"
#include "wizard/WizardServer.h"

namespace {

constexpr char kUsage[] =
    "usage: NorbaNew [--port N] [--idle SECONDS] [--service-obligation] [--answers FILE]\n";
constexpr long kDefaultIdleSeconds = 30 * 60;
constexpr size_t kMaxAnswersFile = 1024 * 1024;

std::optional<long> Number(const char* text, long low, long high) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno || end == text || *end || value < low || value > high) return std::nullopt;
    return value;
}

// The whole answers file, at most kMaxAnswersFile bytes.
std::optional<std::string> ReadAnswers(const std::string& path, std::string& why) {
    platform::ScopedFd fd(platform::OpenFile(path.c_str(), O_RDONLY));
    if (!fd) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    std::string bytes;
    char chunk[65536];
    ssize_t n = 0;
    while ((n = read(fd.Get(), chunk, sizeof chunk)) > 0) {
        bytes.append(chunk, static_cast<size_t>(n));
        if (bytes.size() > kMaxAnswersFile) {
            why = "the file is larger than 1 MiB";
            return std::nullopt;
        }
    }
    if (n < 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    platform::IgnoreBrokenPipes();
    int port = 0;
    long idle = kDefaultIdleSeconds;
    bool serviceObligation = false;
    std::optional<std::string> answersPath;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--service-obligation") {
            serviceObligation = true;
        } else if (arg == "--port" && hasValue) {
            auto value = Number(argv[++i], 1, 65535);
            if (!value) {
                std::cerr << "NorbaNew: --port takes a port number from 1 to 65535\n";
                return 2;
            }
            port = static_cast<int>(*value);
        } else if (arg == "--idle" && hasValue) {
            auto value = Number(argv[++i], 1, 7 * 24 * 3600);
            if (!value) {
                std::cerr << "NorbaNew: --idle takes a number of seconds\n";
                return 2;
            }
            idle = *value;
        } else if (arg == "--answers" && hasValue) {
            answersPath = argv[++i];
        } else {
            std::cerr << kUsage;
            return 2;
        }
    }

    // Every page reads and writes the registry: a refused platform state
    // directory has been named with its reason, and nothing is done.
    if (platform::StateDir().empty()) {
        std::cerr << "NorbaNew: the platform state could not be opened: nothing is written\n";
        return 2;
    }
    wizard::SystemWizardHost host;
    if (answersPath) {
        std::string why;
        std::optional<std::string> text = ReadAnswers(*answersPath, why);
        if (!text) {
            std::cerr << "NorbaNew: " << *answersPath << ": " << why << "\n";
            return 2;
        }
        std::optional<std::vector<wizard::Answer>> answers = wizard::ParseAnswers(*text, why);
        if (!answers) {
            std::cerr << "NorbaNew: " << *answersPath << ": " << why << "\n";
            return 2;
        }
        // What the run printed is its account: one that could not be
        // written is a failure.
        return platform::StatusAfterAnswer(
            "NorbaNew",
            wizard::RunAnswers(host, *answers, serviceObligation, std::cout, std::cerr));
    }

    wizard::UserControl1 control(host);
    wizard::Effects shown = control.Show();
    for (const wizard::MessageBox& box : shown.messages)
        std::cout << wizard::MessageLine(box) << "\n";
    if (serviceObligation) control.ShowServiceObligationPage();
    wizard::WizardServer server(control);
    server.ShowOnNextLoad(shown.messages);
    if (!server.Start(port)) {
        // A port that cannot be bound, or no thread to accept on it.
        std::cerr << "NorbaNew: cannot listen on 127.0.0.1:" << port << ": " << std::strerror(errno)
                  << "\n";
        return 2;
    }
    std::cout << server.Url() << std::endl;
    // Without its address printed, nobody can open the page.
    if (platform::StatusAfterAnswer("NorbaNew", 0) != 0) return 1;
    return server.Wait(std::chrono::seconds(idle));
}
