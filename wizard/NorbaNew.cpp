// NorbaNew: the configuration wizard, served as a local web page or run from an answers file.
#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "platform/PlatformState.h"
#include "platform/Program.h"
#include "platform/base/BuildVersion.h"
#include "platform/base/Console.h"
#include "platform/base/Files.h"
#include "wizard/AnswersFile.h"
#include "wizard/WizardKeys.h"
#include "wizard/WizardServer.h"

namespace {

constexpr char kUsage[] =
    "usage: NorbaNew [--port N] [--idle SECONDS] [--service-obligation] [--answers FILE]\n"
    "       NorbaNew --help | --version\n";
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

// What the command line asks for.
struct Options {
    int port = 0;
    long idle = kDefaultIdleSeconds;
    bool serviceObligation = false;
    std::optional<std::string> answersPath;
};

// Reads the command line into `options`; answers --help and --version, and
// refuses what it does not take (status 2, with the usage). -1 when the
// wizard is to run.
int ParseArguments(int argc, char** argv, Options& options) {
    const std::string first = argc == 2 ? argv[1] : "";
    if (first == "--help" || first == "-h") {
        std::cout << kUsage;
        return platform::StatusAfterAnswer("NorbaNew", 0);
    }
    if (first == "--version") {
        platform::PrintVersion("NorbaNew");
        return platform::StatusAfterAnswer("NorbaNew", 0);
    }
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--service-obligation") {
            options.serviceObligation = true;
        } else if (arg == "--port" && hasValue) {
            auto value = Number(argv[++i], 1, 65535);
            if (!value) {
                std::cerr << "NorbaNew: --port takes a port number from 1 to 65535\n";
                return 2;
            }
            options.port = static_cast<int>(*value);
        } else if (arg == "--idle" && hasValue) {
            auto value = Number(argv[++i], 1, 7 * 24 * 3600);
            if (!value) {
                std::cerr << "NorbaNew: --idle takes a number of seconds\n";
                return 2;
            }
            options.idle = *value;
        } else if (arg == "--answers" && hasValue) {
            options.answersPath = argv[++i];
        } else {
            const bool takesValue = arg == "--port" || arg == "--idle" || arg == "--answers";
            std::cerr << "NorbaNew: " << arg
                      << (takesValue ? " needs a value" : ": not an argument it takes") << "\n"
                      << kUsage;
            return 2;
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    platform::KeepStandardDescriptorsOpen();
    platform::IgnoreBrokenPipes();
    Options options;
    if (const int answered = ParseArguments(argc, argv, options); answered >= 0) return answered;
    const long idle = options.idle;
    const int port = options.port;
    const bool serviceObligation = options.serviceObligation;
    const std::optional<std::string>& answersPath = options.answersPath;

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
    // The page's own box says only "TARGETDIR not found": what it means,
    // as a run from an answers file says it.
    if (control.InstallRoot.empty())
        std::cerr << "NorbaNew: the Qim install path is not set (" << wizard::kInstallPathValue
                  << " of HKEY_LOCAL_MACHINE\\" << wizard::kQimStateKey
                  << " is missing or empty): the pages write no settings file until it is set "
                     "(tavroctl set) and the wizard is started again\n";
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
