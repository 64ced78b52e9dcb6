// CNTService: the base class of a service that lives in its own process.
#include "WindowsService/NTService.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "Hostsys/DSEnv.h"
#include "Hostsys/NTSystemError.h"
#include "Hostsys/Revision.h"
#include "WindowsService/DSRegistry.h"
#include "WindowsService/LSAPrivs.h"
#include "WindowsService/NTServMsg.h"
#include "platform/ImagePath.h"
#include "platform/PlatformState.h"
#include "platform/Program.h"
#include "platform/base/Posix.h"
#include "platform/winevt.h"
#include "platform/winreg.h"

const char* const CNTService::s_pRevisionCpp =
    TAVRO_REVISION("/usr/local/cvsroot/tavro/WindowsService/NTService.cpp", "1.40");
const char* const CNTService::s_pRevisionH =
    TAVRO_REVISION("/usr/local/cvsroot/tavro/WindowsService/NTService.h", "1.12");

CNTService* CNTService::m_pThis = nullptr;
HANDLE CNTService::m_hShutdownEvent = nullptr;

namespace {

constexpr const char* kEventSourcesKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
// SERVICE_ALL_ACCESS with generic read, write and execute.
constexpr DWORD kCreateAccess = 0xA00F01FF;
constexpr DWORD kDescriptionLevel = 1;
constexpr DWORD kEventTypesSupported = 7;

using platform::LocalTime;

// Frees a password, wiping it first: it is never kept longer than needed.
void FreePassword(char*& password) {
    if (!password) return;
    explicit_bzero(password, std::strlen(password));
    std::free(password);
    password = nullptr;
}

// The account the last -a of the command line names, its password read
// from the console into `password` (which stays null when standard input
// ended before it was given twice); null without -a.
const char* AccountAndPassword(int argc, char** argv, char*& password) {
    const char* account = nullptr;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "-a") != 0 || i + 1 >= argc) continue;
        account = argv[++i];
        FreePassword(password);
        password = LSAPrivs(std::string()).PromptPassword();
    }
    return account;
}

// The -env command line of an installation: the user's name/value pairs,
// wherever the install switch stands among them ("-Port 9300 -i" stores
// -Port = 9300), without the install switch and the account switch.
std::vector<std::string> InstallEnvLine(int argc, char** argv) {
    std::vector<std::string> line = {argc > 0 ? argv[0] : "", "-env"};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-i") == 0) continue;
        if (std::strcmp(argv[i], "-a") == 0) {
            ++i;
            continue;
        }
        line.push_back(argv[i]);
    }
    return line;
}

// Gives the service its description where the service manager takes one
// (ChangeServiceConfig2).
void DescribeService(SC_HANDLE service, const char* name) {
    if (!DSRegistry(name).W2kp()) return;
    if (HMODULE advapi = LoadLibraryA("ADVAPI32")) {
        using ChangeConfig2 = BOOL (*)(SC_HANDLE, DWORD, LPVOID);
        auto change =
            reinterpret_cast<ChangeConfig2>(GetProcAddress(advapi, "ChangeServiceConfig2A"));
        if (change) {
            char description[] = "Tesk, Plov, services";
            SERVICE_DESCRIPTIONA info{description};
            change(service, kDescriptionLevel, &info);
        }
        FreeLibrary(advapi);
    }
}

// Makes `file` the message file of the service's event source, with the
// event types it reports; throws CNTSystemError. `key` stays open for the
// caller to close, also when it throws.
void RecordEventSource(const char* name, const std::string& file, HKEY& key) {
    std::string sourceKey = std::string(kEventSourcesKey) + "\\" + name;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, sourceKey.c_str(), 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) throw CNTSystemError(static_cast<DWORD>(rc));
    rc = RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ,
                        reinterpret_cast<const BYTE*>(file.c_str()),
                        static_cast<DWORD>(file.size() + 1));
    if (rc != ERROR_SUCCESS)
        throw CNTSystemError("NTService::Install.RegSetValueEx", static_cast<DWORD>(rc));
    DWORD types = kEventTypesSupported;
    rc = RegSetValueExA(key, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                        sizeof types);
    if (rc != ERROR_SUCCESS)
        throw CNTSystemError("NTService::Install.RegSetValueEx", static_cast<DWORD>(rc));
}

using Clock = std::chrono::steady_clock;

// How often a start is looked at while it goes on.
constexpr DWORD kStartPollMs = 100;
// The least time a start may go without progress, whatever wait hint the
// service gave (none at all before its first report).
constexpr DWORD kLeastStartProgressMs = 10000;

// Waits while `service` starts (or stops again): until it runs or has
// stopped, or until its state and checkpoint stay as they are for longer
// than its wait hint. The last status seen; state 0 (last error set) when
// it cannot be queried.
SERVICE_STATUS WaitWhileStarting(SC_HANDLE service) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) return {};
    SERVICE_STATUS seen = status;
    Clock::time_point progress = Clock::now();
    while (status.dwCurrentState == SERVICE_START_PENDING ||
           status.dwCurrentState == SERVICE_STOP_PENDING) {
        Sleep(kStartPollMs);
        if (!QueryServiceStatus(service, &status)) return {};
        if (status.dwCurrentState != seen.dwCurrentState ||
            status.dwCheckPoint != seen.dwCheckPoint) {
            seen = status;
            progress = Clock::now();
            continue;
        }
        const auto bound =
            std::chrono::milliseconds(std::max(status.dwWaitHint, kLeastStartProgressMs));
        if (Clock::now() - progress > bound) break;
    }
    return status;
}

// `now` plus `ms`, at most the clock's own limit.
Clock::time_point After(uint64_t ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// Waits until `service` reports SERVICE_STOPPED or `deadline` passes. The
// last status seen; state 0 (last error set) when it cannot be queried.
SERVICE_STATUS WaitWhileStopping(SC_HANDLE service, Clock::time_point deadline) {
    SERVICE_STATUS status{};
    for (;;) {
        if (!QueryServiceStatus(service, &status)) return {};
        if (status.dwCurrentState == SERVICE_STOPPED || Clock::now() >= deadline) return status;
        Sleep(kStartPollMs);
    }
}

// Starts `service`. While it is stopping, or its process still ends after
// its stopped report, the start is tried again until `deadline`.
// ERROR_SUCCESS once the start was taken; ERROR_SERVICE_ALREADY_RUNNING when
// the service runs or starts already; otherwise why it could not start
// (ERROR_SERVICE_REQUEST_TIMEOUT when the stop has not ended in time).
DWORD StartOnceStopped(SC_HANDLE service, Clock::time_point deadline) {
    for (;;) {
        if (StartServiceA(service, 0, nullptr)) return ERROR_SUCCESS;
        const DWORD error = GetLastError();
        if (error != ERROR_SERVICE_ALREADY_RUNNING) return error;
        SERVICE_STATUS status{};
        if (!QueryServiceStatus(service, &status)) return GetLastError();
        if (status.dwCurrentState != SERVICE_STOP_PENDING &&
            status.dwCurrentState != SERVICE_STOPPED)
            return ERROR_SERVICE_ALREADY_RUNNING;
        if (Clock::now() >= deadline) return ERROR_SERVICE_REQUEST_TIMEOUT;
        Sleep(kStartPollMs);
    }
}

}  // namespace

std::string CNTService::CauseOf(const CNTSystemError& error) {
    std::string text = error.GetMessage();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text.empty() ? "error " + std::to_string(error.GetError()) : text;
}

CNTService::CNTService(const char* name) {
    std::snprintf(m_szServiceName, sizeof m_szServiceName, "%s", name ? name : "GenericService");
    m_Status = {SERVICE_WIN32_OWN_PROCESS,
                SERVICE_STOPPED,
                SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN,
                0,
                0,
                0,
                0};
    m_pThis = this;
    platform::RegisterMessageTable(kNTServMessages, kNTServMessageCount);

    std::string file = platform::ModuleFileName();
    if (!file.empty()) {
        m_pModuleFile = strdup(file.c_str());
        DebugMsg("filepath found");
    } else {
        DebugMsg("filepath not found");
    }

    if (!m_hShutdownEvent) {
        char eventName[32];
        std::snprintf(eventName, sizeof eventName, "Qim-%d",
                      static_cast<int>(GetCurrentProcessId()));
        m_hShutdownEvent = CreateEventA(nullptr, TRUE, FALSE, eventName);
        // A refused platform state directory has been named with its reason
        // on standard error already.
        if (!m_hShutdownEvent && !platform::StateDir().empty())
            std::clog << "NTServer failed to create shutdown event: " << LastErrorText()
                      << std::endl;
    }
}

CNTService::~CNTService() {
    if (m_hEventSource) DeregisterEventSource(m_hEventSource);
    std::free(m_pModuleFile);
    if (m_hShutdownEvent) {
        CloseHandle(m_hShutdownEvent);
        m_hShutdownEvent = nullptr;
    }
    if (m_pThis == this) m_pThis = nullptr;
}

SERVICE_STATUS CNTService::Status() {
    std::lock_guard<std::recursive_mutex> lock(m_statusLock);
    return m_Status;
}

int CNTService::ParseStandardArgs(int argc, char** argv) {
    if (argc < 2) return 0;
    const char* arg = argv[1];
    if (platform::AsciiEqualNoCase(arg, "-v")) {
        std::printf("%s Version %d.%d\n", m_szServiceName, m_iMajorVersion, m_iMinorVersion);
        std::printf("The service is %s installed\n", IsInstalled() ? "currently" : "not");
        return 1;
    }
    if (platform::AsciiEqualNoCase(arg, "-i")) {
        if (IsInstalled()) {
            std::printf("%s is already installed\n", m_szServiceName);
        } else if (Install(argc, argv)) {
            std::printf("%s installed\n", m_szServiceName);
        } else {
            std::printf("%s failed to install. Error %d\n", m_szServiceName,
                        static_cast<int>(GetLastError()));
        }
        return 1;
    }
    if (platform::AsciiEqualNoCase(arg, "-u")) {
        if (!IsInstalled()) {
            std::printf("%s is not installed\n", m_szServiceName);
        } else if (Uninstall()) {
            std::printf("%s removed. (You must delete the file (%s) yourself.)\n", m_szServiceName,
                        m_pModuleFile ? m_pModuleFile : "");
        } else {
            std::printf("Could not remove %s. Error %d\n", m_szServiceName,
                        static_cast<int>(GetLastError()));
        }
        return 1;
    }
    return 0;
}

bool CNTService::IsInstalled() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return false;
    SC_HANDLE service = OpenServiceA(manager, m_szServiceName, SERVICE_QUERY_CONFIG);
    bool installed = service != nullptr;
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return installed;
}

bool CNTService::Install(int argc, char** argv) {
    m_bInstallCompleted = false;
    failureCause_.clear();
    std::string file = platform::ModuleFileName();
    DSEnv env;
    std::vector<std::string> line = InstallEnvLine(argc, argv);
    std::vector<char*> words;
    for (std::string& word : line) words.push_back(word.data());
    // Switches that cannot be stored would leave a service that starts with
    // other settings than the ones given: nothing is installed then.
    if (line.size() >= 4 && !env.Interface(static_cast<int>(words.size()), words.data())) {
        installRefusal_ = "the install switches cannot be stored in the private environment file";
        std::clog << "Error: CNTService.Install: " << installRefusal_ << std::endl;
        return false;
    }
    env.GetVantrixHome(file.c_str());

    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        failureCause_ = CauseOf(CNTSystemError());
        return false;
    }
    SC_HANDLE service = nullptr;
    HKEY key = nullptr;
    char* password = nullptr;
    const char* account = nullptr;

    try {
        account = AccountAndPassword(argc, argv, password);
    } catch (...) {
        std::clog << "Error: CNTService.Install invalid install arguments" << std::endl;
    }
    if (account && !password) {
        // The account would be recorded without the password it needs.
        installRefusal_ = std::string("the password of ") + account +
                          " could not be read: standard input ended before it was given twice";
        CloseServiceHandle(manager);
        return false;
    }

    try {
        std::string imagePath = platform::QuotedImagePathWord(file);
        DWORD startType = env.getNoAutoStart() ? SERVICE_DEMAND_START : SERVICE_AUTO_START;
        static const char kDependencies[] = "TcpIp\0QimProxy\0";
        service =
            CreateServiceA(manager, m_szServiceName, m_szServiceName, kCreateAccess,
                           SERVICE_WIN32_OWN_PROCESS, startType, SERVICE_ERROR_NORMAL,
                           imagePath.c_str(), nullptr, nullptr, kDependencies, account, password);
        DWORD created = GetLastError();
        FreePassword(password);
        if (!service) throw CNTSystemError("NTService::Install.CreateService", created);

        DescribeService(service, m_szServiceName);
        RecordEventSource(m_szServiceName, file, key);
        RegCloseKey(key);
        key = nullptr;

        LogEvent(EVENTLOG_INFORMATION_TYPE, EVMSG_INSTALLED, m_szServiceName);
        m_bInstallCompleted = true;
    } catch (const CNTSystemError& error) {
        std::clog << "Error: CNTService.Install " << error.GetMsgString() << std::endl;
        failureCause_ = CauseOf(error);
    } catch (...) {
        std::clog << "Error: NTService::Install caught an unexpected exception" << std::endl;
        failureCause_ = "an unexpected exception";
    }

    FreePassword(password);
    if (key) RegCloseKey(key);
    if (service && !CloseServiceHandle(service))
        std::clog << "Error: CNTService.Install " << LastErrorText()
                  << " ID:CloseServiceHandle.hService" << std::endl;
    if (!CloseServiceHandle(manager))
        std::clog << "Error: CNTService.Install " << LastErrorText()
                  << " ID:CloseServiceHandle.hSCM" << std::endl;
    return true;
}

bool CNTService::Uninstall() {
    failureCause_.clear();
    m_bRecordDeleted = false;
    m_bNotInstalled = false;
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        failureCause_ = CauseOf(CNTSystemError());
        return false;
    }
    SC_HANDLE service = nullptr;
    bool result = false;
    try {
        service = OpenServiceA(manager, m_szServiceName, DELETE);
        // Nothing to remove is no failure of a removal: no error event.
        m_bNotInstalled = !service && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
        if (!service) throw CNTSystemError("CNTService::Uninstall.OpenService", GetLastError());
        if (!DeleteService(service))
            throw CNTSystemError("CNTService::Uninstall.DeleteService", GetLastError());
        m_bRecordDeleted = true;
        LogEvent(EVENTLOG_INFORMATION_TYPE, EVMSG_REMOVED, m_szServiceName);
        SC_HANDLE closing = service;
        service = nullptr;
        if (!CloseServiceHandle(closing))
            throw CNTSystemError("CNTService::Uninstall CloseServiceHandle(hService)",
                                 GetLastError());
        closing = manager;
        manager = nullptr;
        if (!CloseServiceHandle(closing))
            throw CNTSystemError("CNTService::Uninstall.CloseServiceHandle(hSCM)", GetLastError());
        result = true;
    } catch (const CNTSystemError& error) {
        if (!m_bNotInstalled) LogEvent(EVENTLOG_ERROR_TYPE, EVMSG_NOTREMOVED, m_szServiceName);
        std::clog << "Error: CNTService.Uninstall " << error.GetMsgString() << std::endl;
        failureCause_ = CauseOf(error);
        result = false;
    } catch (...) {
        std::clog << "Error: CNTService::Uninistall caught an unexpected exception" << std::endl;
        failureCause_ = "an unexpected exception";
        result = false;
    }
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);

    // The event source goes in every case; a source that is not there is
    // already gone.
    HKEY sources = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kEventSourcesKey, 0, KEY_ALL_ACCESS, &sources) ==
        ERROR_SUCCESS) {
        try {
            LONG rc = RegDeleteKeyA(sources, m_szServiceName);
            if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
                throw CNTSystemError(
                    "NTService::Uninstall.DeleteKey-- .. EventLog\\Application\\TavroService",
                    static_cast<DWORD>(rc));
        } catch (const CNTSystemError& error) {
            std::clog << "Error: CNTService.Uninistall " << error.GetMsgString() << std::endl;
            if (failureCause_.empty())
                failureCause_ = "the event source cannot be removed: " + CauseOf(error);
            result = false;
        } catch (...) {
            std::clog << "Error: CNTService::Uninstall caught unexpeected exception" << std::endl;
            if (failureCause_.empty()) failureCause_ = "an unexpected exception";
            result = false;
        }
        RegCloseKey(sources);
    }
    return result;
}

namespace {

// Starts `service` and follows the start (waiting first for a stop under
// way, until `stopDeadline`). ERROR_SUCCESS once it runs; `startedHere`
// tells whether this start started it (a service that runs or starts
// already counts once it runs). Otherwise why it does not run.
DWORD StartUntilRunning(SC_HANDLE service, Clock::time_point stopDeadline, bool& startedHere) {
    DWORD error = StartOnceStopped(service, stopDeadline);
    startedHere = error == ERROR_SUCCESS;
    if (error != ERROR_SUCCESS)
        std::clog << "NTService.control " << CNTService::CauseOf(CNTSystemError(error))
                  << std::endl;
    if (error != ERROR_SUCCESS && error != ERROR_SERVICE_ALREADY_RUNNING) return error;
    const SERVICE_STATUS started = WaitWhileStarting(service);
    if (started.dwCurrentState == SERVICE_RUNNING) return ERROR_SUCCESS;
    if (started.dwCurrentState == SERVICE_STOPPED)
        error = started.dwWin32ExitCode ? started.dwWin32ExitCode : ERROR_SERVICE_NOT_ACTIVE;
    else if (started.dwCurrentState != 0)
        error = ERROR_SERVICE_REQUEST_TIMEOUT;
    else
        error = GetLastError();
    std::clog << "NTService.control the start did not end running: "
              << CNTService::CauseOf(CNTSystemError(error)) << std::endl;
    return error;
}

// Sends `code` (a stop or a shutdown) to `service` and waits until it has
// stopped, or `deadline` passes. A stop already under way is waited for
// the same way. ERROR_SUCCESS once it has stopped, else why not.
DWORD StopUntilStopped(SC_HANDLE service, DWORD code, Clock::time_point deadline) {
    SERVICE_STATUS status{};
    if (!ControlService(service, code, &status)) {
        const DWORD error = GetLastError();
        std::clog << "NTServer.control " << LastErrorText() << std::endl;
        // A service that ran when the control went out and ended before it
        // answered is waited for below like any other stop.
        const bool endedMeanwhile = error == ERROR_SERVICE_NOT_ACTIVE &&
                                    status.dwCurrentState != 0 &&
                                    status.dwCurrentState != SERVICE_STOPPED;
        SERVICE_STATUS now{};
        if (!endedMeanwhile &&
            (error != ERROR_SERVICE_CANNOT_ACCEPT_CTRL || !QueryServiceStatus(service, &now) ||
             now.dwCurrentState != SERVICE_STOP_PENDING))
            return error;
    }
    const SERVICE_STATUS stopped = WaitWhileStopping(service, deadline);
    if (stopped.dwCurrentState == SERVICE_STOPPED) return ERROR_SUCCESS;
    const DWORD error =
        stopped.dwCurrentState != 0 ? ERROR_SERVICE_REQUEST_TIMEOUT : GetLastError();
    std::clog << "NTService.control the stop did not end: "
              << CNTService::CauseOf(CNTSystemError(error)) << std::endl;
    return error;
}

}  // namespace

bool CNTService::Control(DWORD code, DWORD stopWaitMs) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return false;
    const bool stop = code == SERVICE_CONTROL_STOP || code == SERVICE_CONTROL_SHUTDOWN;
    DWORD access = SERVICE_USER_DEFINED_CONTROL;
    if (stop) access = SERVICE_STOP | SERVICE_QUERY_STATUS;
    if (code == SERVICE_CONTROL_INTERROGATE) access = SERVICE_INTERROGATE;
    if (code == kControlStart) access |= SERVICE_START | SERVICE_QUERY_STATUS;
    SC_HANDLE service = OpenServiceA(manager, m_szServiceName, access);
    if (!service) {
        DWORD error = GetLastError();
        CloseServiceHandle(manager);
        SetLastError(error);
        return false;
    }
    // One deadline for the whole wait on a stop, whatever the service
    // reports meanwhile.
    const Clock::time_point stopDeadline = After(uint64_t{stopWaitMs} + kStopGraceMs);
    DWORD error = ERROR_SUCCESS;
    bool send = code != SERVICE_CONTROL_INTERROGATE && !stop;
    if (code == kControlStart) {
        bool startedHere = false;
        error = StartUntilRunning(service, stopDeadline, startedHere);
        // A service that ran already is sent nothing.
        send = error == ERROR_SUCCESS && startedHere;
    } else if (stop) {
        error = StopUntilStopped(service, code, stopDeadline);
    }
    SERVICE_STATUS status{};
    if (send && !ControlService(service, code, &status)) {
        // The code that follows a start is for the service to take or
        // refuse; the start itself has succeeded.
        if (code != kControlStart) error = GetLastError();
        std::clog << "NTServer.control " << LastErrorText() << std::endl;
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    SetLastError(error);
    return error == ERROR_SUCCESS;
}

bool CNTService::LogEvent(WORD type, DWORD id, const char* s1, const char* s2, const char* s3) {
    const char* strings[3];
    WORD count = 0;
    for (const char* s : {s1, s2, s3}) {
        if (s) strings[count++] = s;
    }
    std::lock_guard<std::mutex> lock(m_eventLock);
    if (!m_hEventSource) m_hEventSource = RegisterEventSourceA(nullptr, m_szServiceName);
    if (!m_hEventSource) return false;
    return ReportEventA(m_hEventSource, type, 0, id, nullptr, count, 0, strings, nullptr) != FALSE;
}

bool CNTService::StartService() {
    char name[kNameSize];
    std::memcpy(name, m_szServiceName, sizeof name);
    SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    DebugMsg("Calling StartServiceCtrlDispatcher()");
    BOOL result = StartServiceCtrlDispatcherA(table);
    const DWORD error = GetLastError();
    std::clog << "NTService.StartService exiting:" << LocalTime("%H:%M.%S%p %A, %B %d, %Y")
              << std::endl;
    DebugMsg("Returned from StartServiceCtrlDispatcher():");
    // The caller tells a start outside the service manager by this error.
    SetLastError(error);
    return result != FALSE;
}

void CNTService::ServiceMain(DWORD /*argc*/, LPSTR* /*argv*/) {
    CNTService* service = m_pThis;
    if (!service) return;
    service->DebugMsg("Entering CNTService::ServiceMain()");
    {
        std::lock_guard<std::recursive_mutex> lock(service->m_statusLock);
        service->m_Status.dwCurrentState = SERVICE_START_PENDING;
    }
    service->m_hServiceStatus = RegisterServiceCtrlHandlerA(service->m_szServiceName, Handler);
    if (!service->m_hServiceStatus) {
        service->LogEvent(EVENTLOG_ERROR_TYPE, EVMSG_CTRLHANDLERNOTINSTALLED);
        return;
    }
    if (service->Initialize()) {
        service->m_bIsRunning = 1;
        {
            std::lock_guard<std::recursive_mutex> lock(service->m_statusLock);
            service->m_Status.dwWin32ExitCode = 0;
            service->m_Status.dwCheckPoint = 0;
            service->m_Status.dwWaitHint = 0;
        }
        service->DebugMsg("starting TavroService");
        service->Run();
    }
    service->SetStatus(SERVICE_STOPPED);
    std::clog << "NTService::ServiceMain exiting\n"
              << LocalTime("%H:%M.%S%p %A, %B %d, %Y") << std::endl;
    service->DebugMsg("Leaving CNTService::ServiceMain():");
}

bool CNTService::Initialize() {
    DebugMsg("Entering CNTService::Initialize()");
    SetStatus(SERVICE_START_PENDING);
    SetLastError(ERROR_SUCCESS);
    bool initialized = OnInit();
    DWORD error = GetLastError();
    {
        std::lock_guard<std::recursive_mutex> lock(m_statusLock);
        // A failed start never reports success as its exit code; a
        // successful one carries no stale error.
        m_Status.dwWin32ExitCode =
            initialized ? ERROR_SUCCESS : (error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE);
        m_Status.dwCheckPoint = 0;
        m_Status.dwWaitHint = 0;
    }
    if (!initialized) {
        LogEvent(EVENTLOG_ERROR_TYPE, EVMSG_FAILEDINIT);
        SetStatus(SERVICE_STOPPED);
        return false;
    }
    LogEvent(EVENTLOG_INFORMATION_TYPE, EVMSG_STARTED);
    if (!runningReportedByRun_) SetStatus(SERVICE_RUNNING);
    DebugMsg("Leaving CNTService::Initialize()");
    return true;
}

void CNTService::Handler(DWORD control) {
    CNTService* service = m_pThis;
    if (!service) return;
    service->DebugMsg("CNTService::Handler(%lu)", static_cast<unsigned long>(control));
    switch (control) {
        case SERVICE_CONTROL_SHUTDOWN:
            service->DebugMsg("Service_control_shutdown OnShutdown called");
            [[fallthrough]];
        case SERVICE_CONTROL_STOP:
            // Asked before anything can end the service: its end is then a
            // stop, and its stopped report writes event 108.
            service->stopAsked_ = true;
            service->SetStatus(SERVICE_STOP_PENDING);
            service->OnStop();
            // Only now may a main loop that watches the running flag end:
            // its stopped report would drop the pending ones still to come.
            service->m_bIsRunning = 0;
            break;
        case SERVICE_CONTROL_PAUSE: service->OnPause(); break;
        case SERVICE_CONTROL_CONTINUE: service->OnContinue(); break;
        case SERVICE_CONTROL_INTERROGATE: service->OnInterrogate(); break;
        default:
            if (control < kFirstUserControl || !service->OnUserControl(control))
                service->LogEvent(EVENTLOG_ERROR_TYPE, EVMSG_BADREQUEST);
            break;
    }
    std::lock_guard<std::recursive_mutex> lock(service->m_statusLock);
    service->DebugMsg(
        "Updating status (%lu, %lu)",
        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(service->m_hServiceStatus)),
        static_cast<unsigned long>(service->m_Status.dwCurrentState));
    SetServiceStatus(service->m_hServiceStatus, &service->m_Status);
}

bool CNTService::SetStatus(DWORD state) {
    std::lock_guard<std::recursive_mutex> lock(m_statusLock);
    if (m_bStopReported && state != SERVICE_STOPPED) return true;
    if (state == SERVICE_STOPPED && !m_bStopReported && stopAsked_)
        LogEvent(EVENTLOG_INFORMATION_TYPE, EVMSG_STOPPED);
    if (state == SERVICE_STOPPED) m_bStopReported = true;
    DebugMsg("CNTService::SetStatus(%lu, %lu)",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(m_hServiceStatus)),
             static_cast<unsigned long>(state));
    m_Status.dwCurrentState = state;
    return SetServiceStatus(m_hServiceStatus, &m_Status) != FALSE;
}

void CNTService::DebugMsg(const char* format, ...) {
    if (!m_bDebug) return;
    char text[1024];
    int prefix = std::snprintf(text, sizeof text, "[%s](%lu): ", m_szServiceName,
                               static_cast<unsigned long>(GetCurrentThreadId()));
    if (prefix < 0 || static_cast<size_t>(prefix) >= sizeof text) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(text + prefix, sizeof text - static_cast<size_t>(prefix), format, args);
    va_end(args);
    std::clog << text << std::endl;
}

void CNTService::Run() {
    DebugMsg("Entering CNTService::Run()");
    while (m_bIsRunning) {
        DebugMsg("Sleeping...");
        Sleep(5000);
    }
    DebugMsg("Leaving CNTService::Run()");
}

bool CNTService::OnInit() {
    DebugMsg("CNTService::OnInit()");
    return true;
}

void CNTService::OnStop() {
    // Pending first: once the event is set, the main thread may report the
    // stop at any moment.
    SetStatus(SERVICE_STOP_PENDING);
    if (m_hShutdownEvent) SetEvent(m_hShutdownEvent);
    DebugMsg("CNTService::OnStop()");
}

void CNTService::OnInterrogate() { DebugMsg("CNTService::OnInterrogate()"); }

void CNTService::OnPause() { SetStatus(SERVICE_PAUSED); }

void CNTService::OnContinue() {
    DebugMsg("CNTService::OnContinue()");
    SetStatus(SERVICE_RUNNING);
}

bool CNTService::OnUserControl(DWORD code) {
    DebugMsg("CNTService::OnUserControl(%8.8lXH)", static_cast<unsigned long>(code));
    return false;
}
