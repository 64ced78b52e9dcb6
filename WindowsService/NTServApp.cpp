// TavroService program entry: single instance, service log and command line.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "Hostsys/DSEnv.h"
#include "Hostsys/Env.h"
#include "Hostsys/NTSystemError.h"
#include "Hostsys/Revision.h"
#include "WindowsService/DSRegistry.h"
#include "WindowsService/JavaCppVM.h"
#include "WindowsService/LSAPrivs.h"
#include "WindowsService/NTServMsg.h"
#include "WindowsService/ServiceLogBuf.h"
#include "WindowsService/StartCause.h"
#include "WindowsService/TavroCom.h"
#include "WindowsService/TavroJVM.h"
#include "WindowsService/TavroService.h"
#include "platform/PlatformState.h"
#include "platform/Program.h"
#include "platform/base/Ascii.h"
#include "platform/base/BuildVersion.h"
#include "platform/base/Console.h"
#include "platform/base/Files.h"
#include "platform/base/Posix.h"
#include "platform/wincon.h"
#include "platform/winlsa.h"

// The process-control singleton prints the library's own revision lines.
#if __has_include("Hostsys/Hostsys.h")
#include "Hostsys/Hostsys.h"
#define TAVRO_HAS_HOSTSYS_REVISIONS 1
#endif

namespace {

const char* const kRevisionCpp =
    TAVRO_REVISION("/usr/local/cvsroot/tavro/WindowsService/NTServApp.cpp", "1.28");
const char* const kRevisionH =
    TAVRO_REVISION("/usr/local/cvsroot/tavro/WindowsService/NTServApp.h", "1.2");

constexpr const char* kInstanceMutex = "Only.one.TavroService";
constexpr const char* kHelpFile = "/common/share/DSHelp.txt";
constexpr int kHelpPageLines = 20;
// The port of the service's link listener: the default port plus one,
// whatever -Port says.
constexpr unsigned long kLinkListenerPort = DSEnv::kDefaultPort + 1;

constexpr const char* kUsage =
    "usage: TavroService                  run as the service (the service manager starts it so)\n"
    "       TavroService -i [-a ACCOUNT] [NAME VALUE ...]\n"
    "                                     install the service, storing the NAME VALUE switches\n"
    "                                     (-Port, -RunPriority, -Affinity, -Verbose, ...)\n"
    "       TavroService -u               remove the service\n"
    "       TavroService -Interactive     run the service in this console\n"
    "       TavroService -env [-a|-d] NAME VALUE ...\n"
    "                                     edit the private environment file\n"
    "       TavroService -stop | -start | -shutdown | -interrogate\n"
    "                                     send the running service a control request\n"
    "       TavroService -version         print the release, the build's commit and the\n"
    "                                     revision strings (--version: the first two)\n"
    "       TavroService -?               page through the help file\n";

bool Is(const char* argument, const char* name) {
    return platform::AsciiEqualNoCase(argument, name);
}

void PrintRevisions() {
    std::cout << "Revisions for TavroService" << std::endl;
    // The release and the build's commit first, as --version says them.
    platform::PrintVersion("TavroService");
    const char* const lines[] = {basesocket::s_pRevisionCpp,
                                 basesocket::s_pRevisionH,
                                 TavroCom::s_pRevisionCpp,
                                 TavroCom::s_pRevisionH,
                                 TavroJVM::s_pRevisionCpp,
                                 TavroJVM::s_pRevisionH,
                                 CTavroService::s_pRevisionCpp,
                                 CTavroService::s_pRevisionH,
                                 DSEnv::s_pRevisionCpp,
                                 DSEnv::s_pRevisionH,
                                 DSRegistry::s_pRevisionCpp,
                                 DSRegistry::s_pRevisionH,
                                 Env::s_pRevisionCpp,
                                 Env::s_pRevisionH,
                                 JavaCppVM::s_pRevisionCpp,
                                 JavaCppVM::s_pRevisionH,
                                 LSAPrivs::s_pRevisionCpp,
                                 LSAPrivs::s_pRevisionH,
                                 kRevisionCpp,
                                 kRevisionH,
                                 CNTSystemError::s_pRevisionCpp,
                                 CNTSystemError::s_pRevisionH,
                                 CNTService::s_pRevisionCpp,
                                 CNTService::s_pRevisionH};
    for (const char* line : lines) std::cout << line << std::endl;
#ifdef TAVRO_HAS_HOSTSYS_REVISIONS
    CHostsys::printDllRevisions();
#endif
}

// Pages through the tree's help text on the console, 20 lines at a time.
// The path of the help file when there is none, else empty.
std::string Help(CTavroService& service, const std::string& module) {
    std::string path = service.Env().GetVantrixHome(module.c_str()) + kHelpFile;
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file) {
        std::cout << "failed to find help file DSHelp.txt" << std::endl;
        return path;
    }
    char line[128];
    bool more = true;
    while (more) {
        int shown = 0;
        while (shown < kHelpPageLines) {
            if (!std::fgets(line, sizeof line, file)) {
                more = false;
                break;
            }
            std::string text = line;
            if (!text.empty() && text.back() == '\n') {
                text.pop_back();
            } else if (text.size() == sizeof line - 1) {
                // A full buffer: the line may end right here, or go on as
                // the next line (nothing is dropped).
                int next = std::fgetc(file);
                if (next != '\n' && next != EOF) std::ungetc(next, file);
            }
            std::cout << text << std::endl;
            ++shown;
        }
        // The file is at its end only once a read has found the end: a
        // page that ends with the last line still shows the prompt.
        const bool prompted = more && !std::feof(file);
        if (prompted) std::cout << "more>>" << std::flush;
        // One line of input, whatever it holds, is one key: its line end
        // does not show a second page. Without input no more is shown.
        std::string key;
        if (!std::getline(std::cin, key)) {
            if (prompted) std::cout << std::endl;
            break;
        }
    }
    std::fclose(file);
    return {};
}

std::string ModulePath() { return platform::ModuleFileName(); }

// A failed action says why in one line on standard error (the log stream
// goes to the service log, or nowhere for a command); the program then
// exits non-zero.
class Failure {
public:
    void operator()(const std::string& why) {
        const bool inHome = !homeNote_.empty() && why.find(home_) != std::string::npos;
        std::cerr << "TavroService: " << why << (inHome ? homeNote_ : "") << std::endl;
        failed_ = true;
    }
    // A failure that names a path under `home` adds `note`.
    void NoteHome(const std::string& home, const std::string& note) {
        home_ = home + "/";
        homeNote_ = note;
    }
    // A command line the program does not take: status 2, as every
    // program of the system ends after a wrong use.
    void Misused(const std::string& why) {
        (*this)(why);
        misused_ = true;
    }
    bool Failed() const { return failed_; }
    bool Misused() const { return misused_; }

private:
    bool failed_ = false;
    bool misused_ = false;
    std::string home_;
    std::string homeNote_;
};

// The tree home is the first folder named vantrix in the program's path. A
// program in none takes its own folder for the home, where the tree's
// files are not: what a failure that names a path there adds to say so;
// empty for a program in a tree.
std::string HomeNote(const std::string& module, const std::string& home) {
    if (platform::AsciiLower(module).find("/vantrix/") != std::string::npos) return {};
    return " (the tree home is taken from the first folder named vantrix in the program's "
           "path; " +
           module + " lies in none, so the home is taken to be its own folder " + home + ")";
}

// Whether the service reads the setting `name` as a number: the port and
// the timings.
bool IsNumberSetting(const std::string& name) {
    static const char* const kNumbers[] = {"-Port", "-FF", "-WS", "-MSW", "-PingWaitMs"};
    return std::find(std::begin(kNumbers), std::end(kNumbers), name) != std::end(kNumbers);
}

// Why `value` cannot be stored under `name`, a setting read as a number;
// empty when it can, or when `name` is no such setting. -i and -env refuse
// alike.
std::string ValueRefusal(const std::string& name, const std::string& value) {
    if (!IsNumberSetting(name)) return {};
    const bool port = name == "-Port";
    if (value.empty()) return name + " needs a value";
    const bool digits = value.find_first_not_of("0123456789") == std::string::npos;
    const unsigned long long number = digits && value.size() <= 10 ? std::stoull(value) : ~0ull;
    if (port) {
        if (number == 0 || number > 65535)
            return "-Port " + value + " is not a port number (1 to 65535)";
        // The director serves this port; the service's link listens on
        // 9293 whatever -Port says, so the director cannot serve that.
        if (number == kLinkListenerPort)
            return "-Port " + value +
                   " is the port the service's link listens on for its director: the "
                   "director needs another";
        return {};
    }
    if (number > 0xFFFFFFFFull)
        return name + " " + value + " is not a whole number from 0 to 4294967295";
    return {};
}

// Why the account `account` cannot run the service; empty when it can.
std::string AccountRefusal(const char* account) {
    if (platform::AsciiEqualNoCase(account, "LocalSystem") ||
        platform::AsciiEqualNoCase(account, ".\\LocalSystem"))
        return {};
    DWORD sidSize = 0;
    DWORD domainSize = 0;
    SID_NAME_USE use;
    if (LookupAccountNameA(nullptr, account, nullptr, &sidSize, nullptr, &domainSize, &use) ||
        GetLastError() == ERROR_INSUFFICIENT_BUFFER)
        return {};
    if (GetLastError() == ERROR_NONE_MAPPED)
        return std::string("the account ") + account + " does not exist";
    return std::string("the account ") + account +
           " cannot be looked up: " + CNTService::CauseOf(CNTSystemError());
}

// Why the install command line cannot be carried out; empty when it can.
// Its words, but for the install switch, are "-a ACCOUNT" and NAME VALUE
// pairs: a switch without its value is refused, as a repeated one of the
// four install switches (not half-applied), a value the service cannot
// read as a number, and an account that does not exist (before any
// password is asked for).
std::string RefuseInstall(int argc, char** argv) {
    // The words as the install stores them: without the install switches,
    // each account switch with the account that follows it.
    std::vector<std::string> words;
    std::vector<const char*> accounts;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-i") == 0) continue;
        if (std::strcmp(argv[i], "-a") == 0) {
            if (i + 1 >= argc) return "-a needs a value";
            accounts.push_back(argv[++i]);
            continue;
        }
        words.push_back(argv[i]);
    }
    // A switch followed by another switch the install knows lacks its value.
    static const char* const kValued[] = {"-RunPriority", "-Affinity", "-Verbose", "-Port",
                                          "-FF",          "-WS",       "-MSW",     "-PingWaitMs"};
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t i = 0; i < words.size(); i += 2) {
        if (i + 1 >= words.size() ||
            std::find(std::begin(kValued), std::end(kValued), words[i + 1]) != std::end(kValued))
            return words[i] + " needs a value";
        pairs.emplace_back(words[i], words[i + 1]);
    }
    static const char* const kSwitches[] = {"-RunPriority", "-Affinity", "-Verbose", "-Port"};
    for (const char* name : kSwitches) {
        if (std::count_if(pairs.begin(), pairs.end(),
                          [&](const auto& p) { return p.first == name; }) > 1)
            return std::string(name) + " is given more than once";
    }
    for (const auto& [name, value] : pairs) {
        std::string why = ValueRefusal(name, value);
        if (!why.empty()) return why;
    }
    for (const char* account : accounts) {
        std::string why = AccountRefusal(account);
        if (!why.empty()) return why;
    }
    return {};
}

std::string LastErrorLine() { return CNTService::CauseOf(CNTSystemError()); }

// `what` failed, and why when the cause is known.
std::string Because(const std::string& what, const std::string& cause) {
    return cause.empty() ? what : what + ": " + cause;
}

// Why -env did not change the private environment file as asked: the
// system's reason when a call failed (the file cannot be opened or
// written), else the last name it was given, which the file does not hold
// (-a and -d change only names that are there). The command's result is
// that of its last name, as it is its last change.
std::string EnvRefusal(DSEnv& edit, const std::string& module, int argc, char** argv) {
    const DWORD error = GetLastError();
    const std::string home = edit.GetVantrixHome(module.c_str());
    if (home.empty()) return "-env: the tree home cannot be found from " + module;
    // An edit refused its lock names the lock (and its holder).
    const std::string file =
        edit.EditLockRefusal().empty() ? home + DSEnv::pKNTPrivEnv : edit.EditLockRefusal();
    if (error != ERROR_SUCCESS)
        return "-env: " + file + ": " + CNTService::CauseOf(CNTSystemError(error));
    const bool named = std::strcmp(argv[2], "-a") == 0 || std::strcmp(argv[2], "-d") == 0;
    const int first = named ? 3 : 2;
    const int last = first + (argc - 1 - first) / 2 * 2;
    return std::string("-env: ") + argv[last] + " is not in the private environment file " + file;
}

// ---- Console events ----
// A console event stops the running service as the service manager's
// controls do: Ctrl-C and a closed terminal (SIGINT, SIGHUP) as a stop, a
// termination request (SIGTERM, what a process manager sends) as a
// shutdown. The director is then stopped as at -stop, and the stop is
// logged and its event written. A close event while the service stops
// joins that stop, and so does a termination request that comes with a
// close event (the end of a login session sends both at once, in either
// order): the program still ends by its stop. Any other second event takes
// its usual course: it ends the program at once.

std::mutex g_consoleLock;                   // held while a routine uses the service
CTavroService* g_consoleService = nullptr;  // guarded by g_consoleLock
// The event that began the stop; kNoConsoleEvent before.
constexpr DWORD kNoConsoleEvent = ~DWORD{0};
std::atomic<DWORD> g_consoleStop{kNoConsoleEvent};
// The service's stop wait, as last read (guarded by g_consoleLock).
uint64_t g_consoleStopWaitMs = 0;

const char* ConsoleEventName(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT: return "an interrupt (SIGINT)";
        case CTRL_CLOSE_EVENT: return "a hang-up (SIGHUP)";
        default: return "a termination request (SIGTERM)";
    }
}

// Whether `event`, coming while the stop `first` began runs, joins it.
bool JoinsTheStop(DWORD event, DWORD first) {
    return event == CTRL_CLOSE_EVENT || (event == CTRL_SHUTDOWN_EVENT && first == CTRL_CLOSE_EVENT);
}

// A termination request ends the process once its routine returns: the
// routine returns once the program should have ended by itself, within its
// stop wait, and only when it has not by then does the request take its
// course.
void AwaitTheStop(DWORD event) {
    if (event != CTRL_SHUTDOWN_EVENT) return;
    uint64_t stopWaitMs = 0;
    {
        // The service's own, once it has read its timings; the last one
        // read once the program ends.
        std::lock_guard<std::mutex> lock(g_consoleLock);
        if (g_consoleService) g_consoleStopWaitMs = g_consoleService->StopWaitMs();
        stopWaitMs = g_consoleStopWaitMs;
    }
    constexpr uint64_t kEndGraceMs = 10000;
    constexpr uint64_t kLongest = 0xFFFFFFFEu;
    Sleep(static_cast<DWORD>(std::min(stopWaitMs + kEndGraceMs, kLongest)));
}

BOOL StopOnConsoleEvent(DWORD event) {
    DWORD first = kNoConsoleEvent;
    if (!g_consoleStop.compare_exchange_strong(first, event)) {
        if (!JoinsTheStop(event, first)) return FALSE;
        std::clog << "TavroService.Console: " << ConsoleEventName(event)
                  << " joins the stop under way" << std::endl;
        AwaitTheStop(event);
        return TRUE;
    }
    {
        std::lock_guard<std::mutex> lock(g_consoleLock);
        if (!g_consoleService) return FALSE;
        std::clog << "TavroService.Console: " << ConsoleEventName(event) << " stops the service"
                  << std::endl;
        CNTService::Handler(event == CTRL_SHUTDOWN_EVENT ? SERVICE_CONTROL_SHUTDOWN
                                                         : SERVICE_CONTROL_STOP);
    }
    AwaitTheStop(event);
    return TRUE;
}

// Console events reach the service for as long as it runs in this process.
void TakeConsoleEvents(CTavroService& service) {
    {
        std::lock_guard<std::mutex> lock(g_consoleLock);
        g_consoleService = &service;
    }
    if (!SetConsoleCtrlHandler(StopOnConsoleEvent, TRUE))
        std::clog << "TavroService.Console: console events cannot be taken: " << LastErrorLine()
                  << std::endl;
}

void LeaveConsoleEvents() {
    SetConsoleCtrlHandler(StopOnConsoleEvent, FALSE);
    std::lock_guard<std::mutex> lock(g_consoleLock);
    g_consoleService = nullptr;
}

// Whether the command line asks for what changes nothing: the revisions,
// the help, or the usage of a switch RunAction does not know (a mistyped
// one is told so at once, not once another run has ended).
bool ChangesNothing(int argc, char** argv) {
    if (argc < 2 || CTavroService::StandardSwitch(argc, argv)) return false;
    const std::string first = argv[1];
    if (Is(argv[1], "-version") || Is(argv[1], "-?")) return true;
    const bool carriedOut = first == "-Interactive" || first == "-env" || Is(argv[1], "-stop") ||
                            Is(argv[1], "-start") || Is(argv[1], "-shutdown") ||
                            Is(argv[1], "-interrogate");
    return !carriedOut;
}

// Why the -env command line cannot be carried out; empty when it can. The
// value a setting would hold after the edit (an appended value with the one
// the file holds) must fit a record, and a setting the service reads as a
// number is checked as -i checks it. Nothing is changed when one is refused.
std::string RefuseEnv(const std::string& file, int argc, char** argv) {
    const bool append = std::strcmp(argv[2], "-a") == 0;
    if (std::strcmp(argv[2], "-d") == 0) return {};
    for (int i = append ? 3 : 2; i < argc; i += 2) {
        const std::string name = argv[i];
        std::string value = i + 1 < argc ? argv[i + 1] : "";
        if (append) {
            ::Env held(file);
            const std::string record = held.ReadEnvVar(name);
            held.Close();
            const size_t equals = record.find('=');
            if (equals != std::string::npos) value = record.substr(equals + 1) + value;
        }
        std::string why = ValueRefusal(name, value);
        if (why.empty()) why = CTavroService::RecordRefusal(name, value);
        if (!why.empty()) return "-env: " + why;
    }
    return {};
}

// Asks the service to stop (`code`: SERVICE_CONTROL_STOP or _SHUTDOWN, given
// as the switch `name`) and waits until it has stopped, within its stop
// wait (the tree's -MSW times -WS seconds) and a grace.
void Stop(CTavroService& service, DWORD code, const std::string& name, Failure& fail) {
    service.ReadTimings();
    if (service.Control(code, service.StopWaitMs())) return;
    const DWORD error = GetLastError();
    if (error != ERROR_SERVICE_REQUEST_TIMEOUT) {
        fail(name + " failed: " + LastErrorLine());
        return;
    }
    const uint64_t waitMs = uint64_t{service.StopWaitMs()} + CNTService::kStopGraceMs;
    fail(name + " failed: the service has not stopped within " + std::to_string(waitMs / 1000) +
         " seconds, its stop wait (-MSW times -WS seconds) and " +
         std::to_string(CNTService::kStopGraceMs / 1000) + " more; it is still stopping");
}

// Hands the process to the service control dispatcher; says why to `fail`
// when it did not run the service.
void RunAsService(CTavroService& service, Failure& fail) {
    TakeConsoleEvents(service);
    const bool dispatched = service.StartService();
    const DWORD error = GetLastError();
    if (service.IsRunning()) service.OnStop();
    if (dispatched) return;
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        fail(
            "this program must be started by the service manager (or run with -Interactive to "
            "run the service in this console)");
        return;
    }
    // The service never ran (no thread for it, say): the log and the
    // service manager's watcher of this process are told why.
    const std::string why =
        "the service could not run: " + CNTService::CauseOf(CNTSystemError(error));
    LogFileOnly() << "Error: NTServApp " << why << std::endl;
    fail(why);
}

// Starts the service and waits until it runs. A start that fails says
// why: what the service (its log, and its standard error where the service
// manager sends it) and the director's start wrote meanwhile.
void Start(CTavroService& service, const std::string& module, Failure& fail) {
    DSEnv& env = service.Env();
    const StartCause cause(env.GetDSLogFile(module.c_str()),
                           {env.GetLogFile(module.c_str()), env.GetErrFile(module.c_str())},
                           platform::ServiceOutputFile(service.ServiceName()).string());
    service.ReadTimings();
    if (service.Control(CNTService::kControlStart, service.StopWaitMs())) return;
    fail("-start failed: " + LastErrorLine());
    for (const std::string& line : cause.Lines())
        std::cerr << "TavroService: " << line << std::endl;
}

// Runs the service in this console, reported as the service manager's run
// reports it: event 105 once started, 108 after a stop. A start that fails
// has said why on standard error.
void RunInteractive(CTavroService& service, Failure& fail) {
    service.SetInteractive(true);
    TakeConsoleEvents(service);
    if (!service.OnInit()) {
        fail("the service did not start");
        return;
    }
    service.LogEvent(EVENTLOG_INFORMATION_TYPE, EVMSG_STARTED);
    service.Run();
    service.SetStatus(SERVICE_STOPPED);
}

// Carries out what the command line asks of the program; a failure is
// told to `fail`.
void RunAction(CTavroService& service, int argc, char** argv, const std::string& module,
               Failure& fail) {
    const char* standard = CTavroService::StandardSwitch(argc, argv);
    const char* first = argc > 1 ? argv[1] : nullptr;
    if (standard && std::string(standard) == "-i") {
        std::string refusal = RefuseInstall(argc, argv);
        if (!refusal.empty()) {
            fail("not installed: " + refusal);
        } else if (!service.ParseStandardArgs(argc, argv) || !service.InstallCompleted()) {
            const std::string& why = service.InstallRefusal();
            fail(why.empty() ? Because("the install did not complete", service.FailureCause())
                             : "not installed: " + why);
            // An install that got as far as the service manager has stored
            // its switches already: they stay for the next start.
            if (why.empty())
                std::cerr << "TavroService: the install switches were stored all the same in "
                          << service.Env().GetVantrixHome(module.c_str()) << DSEnv::pKNTPrivEnv
                          << std::endl;
        }
    } else if (standard) {
        if (!service.ParseStandardArgs(argc, argv))
            fail(service.WasNotInstalled()
                     ? "the service is not installed: there was nothing to remove"
                     : Because("the service was not removed completely", service.FailureCause()));
        // A tree file that stays changes what the next install does.
        for (const std::string& leftover : service.RemovalLeftovers())
            fail("the service was removed, but " + leftover);
    } else if (!first) {
        RunAsService(service, fail);
    } else if (std::string(first) == "-Interactive") {
        RunInteractive(service, fail);
    } else if (std::string(first) == "-env") {
        DSEnv edit;
        const std::string refusal =
            argc < 4
                ? std::string()
                : RefuseEnv(edit.GetVantrixHome(module.c_str()) + DSEnv::pKNTPrivEnv, argc, argv);
        SetLastError(ERROR_SUCCESS);
        if (argc < 4)
            fail("-env needs a name and a value (-env [-a|-d] NAME VALUE ...)");
        else if (!refusal.empty())
            fail(refusal);
        else if (!edit.Interface(argc, argv))
            fail(EnvRefusal(edit, module, argc, argv));
    } else if (Is(first, "-stop") || Is(first, "-shutdown")) {
        Stop(service, Is(first, "-stop") ? SERVICE_CONTROL_STOP : SERVICE_CONTROL_SHUTDOWN, first,
             fail);
    } else if (Is(first, "-start")) {
        Start(service, module, fail);
    } else if (Is(first, "-interrogate")) {
        if (!service.Control(SERVICE_CONTROL_INTERROGATE, 0))
            fail("-interrogate failed: " + LastErrorLine());
    } else if (Is(first, "-version")) {
        PrintRevisions();
        // The revisions are the answer: lost, they are a failure.
        if (!platform::StandardOutputWritten()) fail("standard output cannot be written");
    } else if (Is(first, "-?")) {
        const std::string missing = Help(service, module);
        if (!missing.empty()) fail("no help file " + missing);
    } else if (std::string(first) == "--version") {
        platform::PrintVersion("TavroService");
        if (!platform::StandardOutputWritten()) fail("standard output cannot be written");
    } else if (Is(first, "--help") || Is(first, "-h")) {
        std::cout << kUsage;
        if (!platform::StandardOutputWritten()) fail("standard output cannot be written");
    } else {
        // The service manager starts the program without arguments: an
        // argument it does not know is a user's mistake, not a service start.
        fail.Misused(std::string("unknown switch ") + first);
        std::cerr << kUsage;
    }
}

// The arguments of process `pid`, its program first; empty when they
// cannot be read. At most the first 4 KiB are read.
std::vector<std::string> ArgumentsOf(pid_t pid) {
    constexpr size_t kLongest = 4096;
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    platform::ScopedFd fd(platform::OpenFile(path.c_str(), O_RDONLY));
    if (!fd) return {};
    std::string bytes(kLongest, '\0');
    const ssize_t n =
        platform::RetryOnEintr([&] { return read(fd.Get(), bytes.data(), bytes.size()); });
    if (n <= 0) return {};
    bytes.resize(static_cast<size_t>(n));
    std::vector<std::string> arguments;
    for (size_t at = 0; at < bytes.size();) {
        size_t end = bytes.find('\0', at);
        if (end == std::string::npos) end = bytes.size();
        arguments.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    return arguments;
}

// What ending the run with `arguments` does, for the line of a waiting run.
std::string WhatEndingDoes(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return "ends it";
    if (arguments.size() == 1)
        return platform::SessionId() == 0 ? "stops the service as -stop does" : "ends it";
    const char* first = arguments[1].c_str();
    if (arguments[1] == "-Interactive") return "ends it, stopping its director as -stop does";
    if (Is(first, "-start")) return "ends only that command; the service goes on starting";
    if (Is(first, "-stop") || Is(first, "-shutdown"))
        return "ends only that command; the service goes on stopping";
    return "ends that command";
}

// Says once, on standard error, which run of the program this one waits
// for and what ending it does.
void TellWait(pid_t holder) {
    std::cerr << "TavroService is already running try again later: ";
    if (holder <= 0) {
        std::cerr << "a process this one cannot see holds the single-instance lock; waiting "
                     "until it ends"
                  << std::endl;
        return;
    }
    constexpr size_t kShownLongest = 200;
    const std::vector<std::string> arguments = ArgumentsOf(holder);
    std::string command;
    for (const std::string& argument : arguments)
        command += (command.empty() ? "" : " ") + argument;
    if (command.size() > kShownLongest) command = command.substr(0, kShownLongest) + "...";
    std::cerr << "process " << holder << (command.empty() ? "" : " (" + command + ")")
              << " holds the single-instance lock; waiting until it ends (kill " << holder << " "
              << WhatEndingDoes(arguments) << ")" << std::endl;
}

// The program's single instance in its session: a record lock on a file of
// the platform state directory, one file a session as the platform's names
// are. The file is made once and kept, never removed, so that a later run
// only opens it and needs no room on the disk (a stop works on a full
// disk). It holds nothing: the kernel keeps which process holds the lock,
// so the holder a waiting run names can be neither stale nor forged.
class InstanceLock {
public:
    InstanceLock() = default;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock, waiting while another run holds it (said once on
    // standard error). False, and why on standard error, when it cannot.
    bool Take() {
        const std::filesystem::path dir = platform::StateSubdir("locks");
        // A refused platform state directory has been named with its reason
        // on standard error: that one line says why.
        if (dir.empty() && platform::StateDir().empty()) return false;
        if (dir.empty()) return Refuse();
        const std::string name =
            std::string(kInstanceMutex) + "-Session" + std::to_string(platform::SessionId());
        fd_.Reset(platform::OpenStateFile(dir / name, O_RDWR));
        const std::optional<platform::FileStatus> status =
            fd_ ? platform::StatusOf(fd_.Get()) : std::nullopt;
        if (!status) return RefuseErrno();
        if (!status->Regular() || status->owner != geteuid()) {
            errno = EACCES;
            return RefuseErrno();
        }
        return platform::LockRecord(fd_.Get(), TellWait) || RefuseErrno();
    }
    void Release() { fd_.Reset(); }

private:
    bool RefuseErrno() {
        platform::SetLastErrorFromErrno();
        return Refuse();
    }
    bool Refuse() {
        std::cerr << "TavroService failed to create an exclusive mutex exiting: " << LastErrorLine()
                  << std::endl;
        Release();
        return false;
    }

    platform::ScopedFd fd_;
};

// The log stream of a command: its lines are meant for the service log,
// which only the service writes into, and are dropped.
class DroppedLines : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

int main(int argc, char** argv) {
    platform::KeepStandardDescriptorsOpen();
    platform::IgnoreBrokenPipes();
    // The service log is the service's own: its run (started by the service
    // manager, or -Interactive) writes into it, never a command beside it
    // (-i, -u, -env, a control request, the revisions, a mistyped switch,
    // the program run from a console without arguments). What a command's
    // user must know goes to its standard output and error; its log lines,
    // from the first, are dropped.
    const bool serviceRun =
        argc < 2 ? platform::StartedAsService() : std::strcmp(argv[1], "-Interactive") == 0;
    DroppedLines dropped;
    std::streambuf* previous = serviceRun ? nullptr : std::clog.rdbuf(&dropped);
    auto service = std::make_unique<CTavroService>();
    // What changes nothing answers at once, beside a run that holds the
    // single instance.
    InstanceLock instance;
    const bool changesNothing = ChangesNothing(argc, argv);
    if (!changesNothing && !instance.Take()) {
        service.reset();
        if (previous) std::clog.rdbuf(previous);
        return 1;
    }

    std::string module = ModulePath();
    DSEnv env;
    const std::string logFile = env.GetDSLogFile(module.c_str());
    // The log is the service user's own (0640 whatever the umask), and a
    // link planted in its place is refused.
    // Every thread logs through std::clog: whole lines, one write each.
    std::unique_ptr<ServiceLogBuf> log;
    if (serviceRun) {
        const int logFd = platform::OpenOwnFile(logFile.c_str(), O_WRONLY | O_APPEND, 0640);
        if (logFd >= 0) log = std::make_unique<ServiceLogBuf>(logFd);
        // Without its log file the service's diagnostics stay on standard
        // error.
        if (log)
            previous = std::clog.rdbuf(log.get());
        else
            std::cerr << "TavroService: cannot open the service log " << logFile
                      << "; diagnostics go to standard error" << std::endl;
    }

    Failure fail;
    fail.NoteHome(env.GetVantrixHome(module.c_str()),
                  HomeNote(module, env.GetVantrixHome(module.c_str())));
    // Every exception is caught here, so that the end sequence below always
    // runs (the mutex is released, the log is closed); the action that it
    // ended counts as failed.
    try {
        RunAction(*service, argc, argv, module, fail);
    } catch (...) {
        fail("the action ended by an unexpected error");
    }

    LeaveConsoleEvents();
    DWORD code = service->Status().dwWin32ExitCode;
    instance.Release();
    // The service's end goes into its log before the log is closed.
    service.reset();
    if (serviceRun) {
        time_t now = time(nullptr);
        char when[32] = "";
        ctime_r(&now, when);
        std::clog << "NTServApp exiting " << when << std::flush;
    }
    if (previous) std::clog.rdbuf(previous);
    log.reset();
    int status = platform::ExitStatusFromWin32(code);
    if (fail.Misused()) return 2;
    return fail.Failed() && status == 0 ? 1 : status;
}
