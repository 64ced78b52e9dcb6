// tavrostat: tells from the status file and the running processes whether the director runs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Hostsys/DirectorStatus.h"
#include "platform/Program.h"
#include "platform/base/BuildVersion.h"
#include "platform/base/Console.h"

namespace {

namespace status = director_status;

// Exit statuses of the report.
constexpr int kNotRunning = 1;
constexpr int kRunning = 3;
constexpr int kStartingUp = 5;
constexpr int kShuttingDown = 7;
constexpr int kProcessGone = 9;
constexpr int kUndetermined = 99;

bool IsActive(int state) { return state >= status::kStarting && state <= status::kShutdown; }

int Report(bool quiet) {
    std::string pid;
    const int state = status::ReadStatusFile(quiet, pid);
    if (state == status::kDown) {
        if (!quiet) std::printf("The Director process is NOT running.\n");
        return kNotRunning;
    }
    if (!IsActive(state) || pid.empty()) {
        if (!quiet) std::printf("The status of the Director process could not be determined\n");
        return kUndetermined;
    }
    if (!quiet) std::printf("Checking for TAVRO director with PID %s\n", pid.c_str());
    if (!status::LookUpProcess(pid.c_str(), nullptr).found) {
        if (!quiet)
            std::printf(
                "The Director's status file indicates it is running, but the process ID\n"
                "was not found, so the Director process is NOT running.\n");
        return kProcessGone;
    }
    struct Outcome {
        const char* message;
        int exit;
    };
    static constexpr Outcome kOutcomes[] = {
        {"The Director process is starting up.\n", kStartingUp},
        {"The Director process is running.\n", kRunning},
        {"The Director process is shutting down.\n", kShuttingDown},
    };
    const Outcome& outcome = kOutcomes[state - status::kStarting];
    if (!quiet) std::fputs(outcome.message, stdout);
    return outcome.exit;
}

// The director's process id as the exit status (mapped so that an id above
// 255 never reads as 0) and on standard output; 0 when it does not run.
int PidQuery() {
    std::string pid;
    const int state = status::ReadStatusFile(false, pid);
    if (!IsActive(state) || pid.empty()) return 0;
    if (!status::LookUpProcess(pid.c_str(), nullptr).found) return 0;
    const auto id = static_cast<DWORD>(std::strtol(pid.c_str(), nullptr, 10));
    std::printf("%lu\n", static_cast<unsigned long>(id));
    return platform::ExitStatusFromWin32(id);
}

// 3 when the director runs inside the service program, else 1.
int ServiceCheck() {
    std::string pid;
    if (status::ReadStatusFile(false, pid) != status::kUp || pid.empty()) return kNotRunning;
    const status::Lookup process = status::LookUpProcess(pid.c_str(), nullptr);
    return process.found && process.service ? kRunning : kNotRunning;
}

constexpr const char* kUsage =
    "usage: tavrostat [silent]            the director's state, as the status\n"
    "       tavrostat pid                 the running director's pid\n"
    "       tavrostat -f PIDFILE -m NAME  whether PIDFILE's process runs as java, TavroService\n"
    "                                     or NAME\n"
    "       tavrostat -tavro              whether the director runs inside TavroService\n"
    "       tavrostat --help | --version  this usage, or the release and the build's commit\n";

// The status of a command line the program does not take (the report's own
// statuses are odd numbers and 99).
constexpr int kMisused = 2;

int Run(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    const bool alone = argc <= 2;
    if (alone && (!std::strcmp(mode, "--help") || !std::strcmp(mode, "-h"))) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (alone && !std::strcmp(mode, "--version")) {
        platform::PrintVersion("tavrostat");
        return 0;
    }
    if (alone && !std::strcmp(mode, "pid")) return PidQuery();
    if (alone && !std::strcmp(mode, "silent")) return Report(true);
    if (!std::strcmp(mode, "-f") && argc == 5 && !std::strcmp(argv[3], "-m"))
        return status::CheckPidFile(argv[2], argv[4]);
    if (alone && !std::strcmp(mode, "-tavro")) return ServiceCheck();
    if (argc == 1) return Report(false);
    std::fprintf(stderr, "tavrostat: the arguments are not a form it takes\n%s", kUsage);
    return kMisused;
}

}  // namespace

// The status is the answer, whether or not its text could be written; a
// successful exit has its output written.
int main(int argc, char** argv) {
    platform::KeepStandardDescriptorsOpen();
    platform::IgnoreBrokenPipes();
    return platform::StatusAfterAnswer("tavrostat", Run(argc, argv));
}
