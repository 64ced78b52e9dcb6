// CTavroService: the Tavro service that starts, watches and stops the director.
#include "WindowsService/TavroService.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>

#include "Hostsys/Env.h"
#include "Hostsys/NTSystemError.h"
#include "Hostsys/Revision.h"
#include "WindowsService/LSAPrivs.h"
#include "WindowsService/NTServMsg.h"
#include "WindowsService/ServiceLogBuf.h"
#include "platform/Program.h"
#include "platform/ProgramRun.h"
#include "platform/RegKey.h"
#include "platform/base/Files.h"
#include "platform/base/Posix.h"

const char* const CTavroService::s_pRevisionCpp =
    TAVRO_REVISION_WITH("/usr/local/cvsroot/tavro/WindowsService/TavroService.cpp", "", "1.73",
                        " $Date: 2003/12/12 18:03:17 $");
const char* const CTavroService::s_pRevisionH =
    TAVRO_REVISION("/usr/local/cvsroot/tavro/WindowsService/TavroService.h", "1.34");

namespace {

void Log(const std::string& text) { std::clog << "TavroService." << text << std::endl; }
void LogError(const std::string& text) {
    std::clog << "Error - TavroService." << text << std::endl;
}

using platform::LocalTime;

std::string CTimeNow() {
    time_t now = time(nullptr);
    char text[32] = "";
    ctime_r(&now, text);
    return text;
}

constexpr const char* kLogTimeFormat = "%H:%M%p %A, %B %d, %Y";
constexpr DWORD kStopPollMs = 100;
// The longest wait in milliseconds that is not INFINITE.
constexpr uint64_t kLongestWaitMs = 0xFFFFFFFEu;

// Sums and products of the timing switches, clamped to the longest finite
// wait instead of wrapping around to a short one.
DWORD Clamped(uint64_t value) { return static_cast<DWORD>(std::min(value, kLongestWaitMs)); }

}  // namespace

// ---- DefArgs ----

DefArgs::DefArgs(int capacity)
    : m_nCapacity(capacity), m_ppArgs(std::make_unique<char*[]>(static_cast<size_t>(capacity))) {}

DefArgs::DefArgs(const DefArgs& other)
    : m_nCapacity(other.m_nCapacity),
      m_nCount(other.m_nCount),
      m_nTotal(other.m_nTotal),
      m_ppArgs(std::make_unique<char*[]>(static_cast<size_t>(other.m_nCapacity))) {
    for (int i = 0; i < m_nCount; ++i) m_ppArgs[i] = strdup(other.m_ppArgs[i]);
}

DefArgs::~DefArgs() {
    for (int i = 0; i < m_nCount; ++i) free(m_ppArgs[i]);
}

void DefArgs::LoadArg(const char* text) {
    if (m_nCount >= m_nCapacity) throw std::string("DefArgs::LoadArg Array full");
    m_ppArgs[m_nCount++] = strdup(text ? text : "");
    m_nTotal += static_cast<int>(std::strlen(m_ppArgs[m_nCount - 1])) + 2;
}

namespace {

// The Vrn settings file below the Qim install path, where the wizard puts
// the FTP password, and the key that names that path.
constexpr const char* kQimStateKey = "SOFTWARE\\ZM\\InstallState\\QIM";
constexpr const char* kVrnConfigIni = "COMMON/VRN/vrn_config.INI";

// An earlier wizard wrote the FTP password into the Vrn settings file
// without shutting it to others first. Such a file is shut to all but its
// owner as the service starts (the wizard keeps it so), and said so in the
// log; one of another user's, which the service may not change, is named
// there with what to do.
void ShutWizardPasswordFile() {
    platform::RegKey qim;
    if (qim.Open(kQimStateKey) != ERROR_SUCCESS) return;
    const std::optional<std::string> root = qim.GetString("INSTALLPATH");
    if (!root || root->empty()) return;
    const std::string path = platform::ResolveNoCase(*root, kVrnConfigIni);
    const std::optional<platform::FileStatus> status = platform::LinkStatusOf(path.c_str());
    if (!status || !status->Regular() || (status->mode & 077) == 0) return;
    char password[2] = "";
    GetPrivateProfileStringA("Configuration", "LocalFTPPassword", "", password, sizeof password,
                             path.c_str());
    if (!*password) return;
    if (platform::ShutToOthers(path.c_str())) {
        Log("Start: " + path + " holds an FTP password: it is now shut to all but its owner");
        return;
    }
    LogError("Start: " + path +
             " holds an FTP password that the group or others may read, and cannot be shut to "
             "them here: chmod go= it as its owner");
}

}  // namespace

// ---- CTavroService ----

CTavroService::CTavroService() : CNTService(kServiceName) {
    // The start goes on in Run until the director is up.
    runningReportedByRun_ = true;
    basesocket::s_hShutdownEvent = m_hShutdownEvent;
    SetPriorityLow(GetCurrentProcess());
}

CTavroService::~CTavroService() {
    if (m_JVM.WatchThreadRunning()) {
        for (int waited = 0; waited < 10000 && m_JVM.WatchThreadRunning(); waited += 100)
            Sleep(100);
    }
    // The end of the log file, not a word to a console.
    LogFileOnly() << "TavroService."
                  << "~TavroSevice Output log ended at:" << LocalTime(kLogTimeFormat) << std::endl;
}

std::string CTavroService::ModulePath() const { return platform::ModuleFileName(); }

bool CTavroService::IsAction(const char* argument) {
    if (std::strcmp(argument, "-Interactive") == 0 || std::strcmp(argument, "-env") == 0)
        return true;
    for (const char* action :
         {"-stop", "-start", "-shutdown", "-interrogate", "-version", "-?", "-h", "--help"}) {
        if (platform::AsciiEqualNoCase(argument, action)) return true;
    }
    return false;
}

const char* CTavroService::StandardSwitch(int argc, char** argv) {
    if (argc > 1 && IsAction(argv[1])) return nullptr;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "-i") == 0 || std::strcmp(argv[i], "-u") == 0) return argv[i];
    }
    return nullptr;
}

int CTavroService::ParseStandardArgs(int argc, char** argv) {
    const char* standard = StandardSwitch(argc, argv);
    if (!standard) return 0;
    return std::strcmp(standard, "-i") == 0 ? Install(argc, argv) : Uninstall();
}

DWORD CTavroService::GetState() {
    std::lock_guard<std::recursive_mutex> lock(StatusLock());
    return m_Status.dwCurrentState;
}

bool CTavroService::IsStartingOrRunning() {
    DWORD state = GetState();
    return state == SERVICE_START_PENDING || state == SERVICE_RUNNING;
}

bool CTavroService::IsStoppingOrStopped() {
    DWORD state = GetState();
    return state == SERVICE_STOPPED || state == SERVICE_STOP_PENDING;
}

DWORD CTavroService::WaitHint() const {
    return Clamped(uint64_t{m_dwFudgeFactor} + uint64_t{m_dwMillisPerWait} * m_dwWaitSec);
}

DWORD CTavroService::WaitRoundMs() const {
    return Clamped(uint64_t{m_dwMillisPerWait} * m_dwWaitSec);
}

DWORD CTavroService::StopWaitMs() const {
    return Clamped(uint64_t{m_dwMaxStartupWait} * m_dwWaitSec * m_dwMillisPerWait);
}

DWORD CTavroService::CheckPoint() {
    std::lock_guard<std::recursive_mutex> lock(StatusLock());
    return m_Status.dwCheckPoint;
}

void CTavroService::SaveStatus() {
    std::lock_guard<std::recursive_mutex> lock(StatusLock());
    m_Registry.SaveStatus(m_Status.dwCurrentState, m_Status.dwCheckPoint,
                          m_Status.dwControlsAccepted);
}

void CTavroService::ReportStartFailure(const std::string& why) {
    LogError("Run: the director did not start: " + why);
    // On the console, or, run as a service, in the output file the service
    // manager gives it, where the manager and -start find why it ended.
    std::cerr << "TavroService: the director did not start: " << why << std::endl;
}

bool CTavroService::SetState(DWORD state, bool step) {
    std::lock_guard<std::recursive_mutex> lock(StatusLock());
    if (step) {
        ++m_Status.dwCheckPoint;
        m_Status.dwWaitHint = WaitHint();
    }
    if (state == SERVICE_RUNNING) {
        m_Status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        m_Status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
        m_Status.dwWin32ExitCode = 0;
        m_Status.dwServiceSpecificExitCode = 0;
        m_Status.dwCheckPoint = 0;
        m_Status.dwWaitHint = 0;
    }
    return SetStatus(state) != FALSE;
}

bool CTavroService::UpdateStatus(bool step) {
    std::lock_guard<std::recursive_mutex> lock(StatusLock());
    if (step) {
        ++m_Status.dwCheckPoint;
        m_Status.dwWaitHint = WaitHint();
    }
    return SetStatus(m_Status.dwCurrentState) != FALSE;
}

bool CTavroService::SetPriorityLow(HANDLE process) {
    if (SetPriorityClass(process, IDLE_PRIORITY_CLASS)) return true;
    LogError("SetPriorityLow: CTavroService::SetPriority message:" +
             CNTSystemError().GetMsgString());
    return false;
}

bool CTavroService::SetPriorityNormal(HANDLE process) {
    // A user whose nice limit keeps a raised priority from them (most
    // users but root) keeps the low one: not asked for, nor an error at
    // every stop.
    if (!platform::MayRaisePriorityToNormal()) return false;
    if (SetPriorityClass(process, NORMAL_PRIORITY_CLASS)) return true;
    LogError("SetPriorityNormal: CTavroService::SetPriority message:" +
             CNTSystemError().GetMsgString());
    return false;
}

void CTavroService::LogCheckPoint() {
    if (Verbose()) Log("CheckPoint:" + std::to_string(CheckPoint()));
}

bool CTavroService::OnInit() {
    std::string module = ModulePath();
    m_Env.OpenEnvFile();
    if (m_Env.GetVantrixHome(module.c_str()).empty()) {
        LogError("Run: TavroService.Run failed to find Vantrix_home");
        if (m_bInteractive)
            std::cerr << "TavroService: the tree home could not be found from " << module
                      << std::endl;
        return false;
    }
    DebugMsg("TavroService::OnInit");
    {
        std::lock_guard<std::recursive_mutex> lock(StatusLock());
        m_Status.dwCheckPoint = 0;
    }
    SetState(SERVICE_START_PENDING, true);
    LogCheckPoint();

    m_Env.SetAffinity();
    Log("Run: logging started at:" + LocalTime(kLogTimeFormat));
    ShutWizardPasswordFile();
    SetState(SERVICE_START_PENDING, true);

    // The start-up probe goes to the port the director would serve: a
    // director that already runs there is not started again, nor stopped.
    int32_t port = 0;
    if (m_Env.GetConfiguredPort(port)) m_JVM.Link().SetPort(port);
    if (m_JVM.Link().Probe()) {
        LogError(
            "Run: tavro is running in a developer environment TavroSerivce \n TavroSerivce will "
            "not be starting ");
        const int probed = m_JVM.Link().GetPort();
        const std::optional<uid_t> other = m_JVM.Link().ProbeAnsweredByOtherUser();
        const std::string why =
            other ? TavroCom::AnotherUser(*other) + " holds port " + std::to_string(probed) +
                        ", where a program answers as a director"
                  : "a director already answers on port " + std::to_string(probed);
        LogError("Run: " + why + ": not starting");
        if (m_bInteractive) std::cerr << "TavroService: " << why << ": not starting" << std::endl;
        SetState(SERVICE_STOPPED, false);
        return false;
    }

    SetState(SERVICE_START_PENDING, true);
    LogCheckPoint();
    m_Env.GetClassPath(module.c_str());
    m_Env.GetVantrixHome(module.c_str());
    m_Env.GetVantrixPath(module.c_str());
    m_Env.GetVantrixShare(module.c_str());
    m_Env.GetLogFile(module.c_str());
    SetState(SERVICE_START_PENDING, true);
    LogCheckPoint();

    if (!m_bDoNothing) {
        m_JVM.Init(&m_Env, m_hShutdownEvent);
        SetState(SERVICE_START_PENDING, true);
        LogCheckPoint();
    }

    ReadTimings();
    m_bDoNothing = m_Env.getDoNothing();
    m_bDebug = m_Env.GetVerbose();
    if (m_bDebug) m_JVM.Link().SetVerbose(true);

    m_Env.getTavroComPort(m_JVM.Link());

    if (m_Registry.ServiceInstall(&m_dwSavedStatus, &m_dwSavedInc, &m_dwSavedControls)) return true;
    if (m_bInteractive)
        std::cerr << "TavroService: the service's parameters are missing: install it first"
                  << std::endl;
    return false;
}

void CTavroService::ReadTimings() {
    m_Env.OpenEnvFile();
    if (DWORD value = m_Env.getFudgeFactor()) m_dwFudgeFactor = value;
    if (DWORD value = m_Env.getWaitSec()) m_dwWaitSec = value;
    if (DWORD value = m_Env.getMaxStartupWait()) m_dwMaxStartupWait = value;
}

void CTavroService::Run() {
    std::clog << "TavroService.Run" << std::endl;
    // Only a start of a director moves the last one's output aside, never a
    // command beside a director that still writes it.
    if (!m_bDoNothing) m_Env.RenameOutputFiles(ModulePath().c_str());
    m_JVM.SetStartWait(StopWaitMs());
    if (!m_JVM.StartJavaThread()) {
        const std::string why = CauseOf(CNTSystemError());
        LogError("Run: failed to start JavaThread");
        ReportStartFailure("the thread that watches the director could not start: " + why);
        FailRun();
        return;
    }
    // The director is up once its process is open (or the Java VM in this
    // process runs its main class): only then is the start a success, and
    // until then the start is reported pending, a checkpoint well within
    // each wait hint.
    TavroJVM::StartOutcome outcome;
    while ((outcome = m_JVM.WaitForStart(m_hShutdownEvent, WaitHint() / 2)) ==
           TavroJVM::StartOutcome::kStarting)
        ReportStartProgress();
    if (outcome == TavroJVM::StartOutcome::kFailed) {
        ReportStartFailure(m_JVM.StartFailure());
        LogEvent(EVENTLOG_ERROR_TYPE, EVMSG_FAILEDINIT);
        // Why, for whoever reads the event log (the service manager's own
        // lines among them): the cause and what the start wrote of it.
        std::string why = m_JVM.StartFailure();
        for (const std::string& line : m_JVM.StartErrorLines()) why += "; " + line;
        LogEvent(EVENTLOG_ERROR_TYPE, EVMSG_DIRECTORNOTSTARTED, m_szServiceName, why.c_str());
        SetEvent(m_hShutdownEvent);
        FailRun();
        return;
    }
    if (outcome == TavroJVM::StartOutcome::kUp) {
        SetState(SERVICE_RUNNING, false);
        Log("Tavro Director is up ");
        SaveStatus();
    }
    {
        std::lock_guard<std::recursive_mutex> lock(StatusLock());
        m_Status.dwCheckPoint = 0;
    }
    m_bIsRunning = 1;

    HANDLE handles[2] = {m_hShutdownEvent, TavroJVM::DirectorHandle()};
    DWORD waited = WaitForMultipleObjects(handles[1] ? 2 : 1, handles, FALSE, INFINITE);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_OBJECT_0 + 1) {
        LogError("Run: Wait on Handles failed: " + CNTSystemError().GetMsgString());
        m_bIsRunning = 0;
    } else if (!StopAsked() && DirectorEnded()) {
        // The director ended while no stop was asked (the watch thread then
        // sets the shutdown event too): the service has failed.
        m_bIsRunning = 0;
        Log("Run: VM exited or was stopped by tavro stop command");
        FailOnDirectorEnd();
    } else {
        // A stop, also one asked while the director was ending.
        StopDirector();
    }
    if (TavroJVM::DirectorHandle() && !m_Env.getJVMProcess()) TavroJVM::CloseDirectorHandle();
    // What the director's programs left to this process is reaped.
    if (!m_Env.getJVMProcess()) platform::ReapEndedChildren(0);
    Log("Run. exiting ");
    SaveStatus();
    m_bIsRunning = 0;
}

void CTavroService::ReportStartProgress() {
    std::lock_guard<std::recursive_mutex> lock(StatusLock());
    if (m_Status.dwCurrentState == SERVICE_START_PENDING) SetState(SERVICE_START_PENDING, true);
}

void CTavroService::FailRun() {
    // Ends the watch thread (within its own bounds) before the service
    // reports stopped, so that nothing is left running behind the report.
    SetEvent(m_hShutdownEvent);
    for (DWORD waited = 0; m_JVM.WatchThreadRunning() && waited < StopWaitMs();
         waited += kStopPollMs)
        Sleep(kStopPollMs);
    {
        std::lock_guard<std::recursive_mutex> lock(StatusLock());
        m_Status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    }
    if (TavroJVM::DirectorHandle() && !m_Env.getJVMProcess()) TavroJVM::CloseDirectorHandle();
    Log("Run. exiting ");
    SaveStatus();
    m_bIsRunning = 0;
}

bool CTavroService::DirectorEnded() {
    HANDLE director = TavroJVM::DirectorHandle();
    return director && WaitForSingleObject(director, 0) == WAIT_OBJECT_0;
}

void CTavroService::FailOnDirectorEnd() {
    const TavroJVM::DirectorEnd end = m_JVM.EndOfDirector();
    const std::string why = "the director ended while no stop was asked: " + end.how;
    LogError("Run: " + why);
    // On the console, or in the service's output file, where the service
    // manager quotes it as the cause of the service's end.
    std::cerr << "TavroService: " << why << std::endl;
    LogEvent(EVENTLOG_ERROR_TYPE, EVMSG_DIRECTORENDED, m_szServiceName, end.how.c_str());
    // The director's own exit code where it is known; the service's end is
    // a failure either way, never exit code 0.
    std::lock_guard<std::recursive_mutex> lock(StatusLock());
    m_Status.dwWin32ExitCode = end.exitCode ? ERROR_SERVICE_SPECIFIC_ERROR : ERROR_PROCESS_ABORTED;
    m_Status.dwServiceSpecificExitCode = end.exitCode.value_or(0);
}

void CTavroService::WarnDirectorEndedByStop(const std::string& how) {
    LogEvent(EVENTLOG_WARNING_TYPE, EVMSG_DIRECTORENDEDBYSTOP, m_szServiceName, how.c_str());
}

void CTavroService::StopDirector() {
    m_bIsRunning = 0;
    DebugMsg("Stop or Shutdown signalled");
    SetState(SERVICE_STOP_PENDING, true);
    SetPriorityNormal(GetCurrentProcess());
    if (Verbose()) Log("Run: starting to shutdown the JVM");
    DebugMsg("Java Shutdown called");
    if (Verbose()) Log("Run waiting for JVM to exit");
    // The stop wait is -MSW times -WS seconds, one deadline for the whole
    // wait: its rounds of -WS seconds each step the checkpoint, and an
    // interrogation that steps it too does not cut the wait short.
    const DWORD stopWaitMs = StopWaitMs();
    const std::string seconds = std::to_string(stopWaitMs / 1000);
    Log(" :" + seconds + " seconds before shutdown treminates");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stopWaitMs);

    bool timedOut = false;
    while (HANDLE director = TavroJVM::DirectorHandle()) {
        SetEvent(m_hShutdownEvent);
        DebugMsg("Waiting for JVM to Shutdown");
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        const DWORD round = static_cast<DWORD>(
            std::min<int64_t>(WaitRoundMs(), static_cast<int64_t>(left.count())));
        if (WaitForSingleObject(director, round) != WAIT_TIMEOUT) {
            // The watch thread ends when it hands over to the director's
            // process (a stop during the pid exchange): wait for that.
            if (TavroJVM::DirectorHandle() != director) continue;
            break;
        }
        SetState(SERVICE_STOP_PENDING, true);
    }
    if (!timedOut) {
        m_JVM.EndOfDirector();  // reaps its process
        std::clog << "TavroService."
                  << "Run: JVM shutdown completed successfully " << CTimeNow() << std::flush;
        return;
    }
    LogError("Run: JVM did not shutdown with in " + seconds + " seconds");
    LogError("Run: now aborting");
    std::clog.flush();
    const std::string waited =
        "it did not stop within " + seconds + " seconds, the stop wait (-MSW times -WS seconds)";
    if (m_Env.getJVMProcess()) {
        WarnDirectorEndedByStop(waited + ", and runs inside the service: the service process ends");
        EndProcessWithDirector();
    }
    // Only the director's process can be terminated: while no pid has
    // arrived, the handle is the watch thread's, and nothing runs there
    // that terminating it would end.
    if (!TavroJVM::DirectorIsProcess()) {
        LogError("Run: failed to terminate java process: the director never reported its pid");
        WarnDirectorEndedByStop(waited + "; it never reported its process id and was left running");
        return;
    }
    const std::string process = "its process " + std::to_string(TavroCom::s_dwDirectorPid.load());
    if (!TerminateProcess(TavroJVM::DirectorHandle(), 9)) {
        const CNTSystemError error;
        LogError("Run: failed to terminate java process:" + error.GetMsgString());
        WarnDirectorEndedByStop(waited + "; " + process +
                                " could not be killed: " + CauseOf(error));
        return;
    }
    m_JVM.EndOfDirector();  // reaps its process
    WarnDirectorEndedByStop(waited + ", and " + process + " was killed");
}

void CTavroService::EndProcessWithDirector() {
    // The director runs on a thread of this process's Java VM and ignored
    // the stop. A thread cannot be ended on its own, and the VM cannot be
    // destroyed while its main thread runs: the process ends instead,
    // after reporting stopped, which also frees the director's ports.
    LogError(
        "Run: the director runs inside the service and did not stop: the service process ends");
    Log("Run. exiting ");
    SaveStatus();
    SetState(SERVICE_STOPPED, false);
    SaveStatus();
    std::clog << "NTServApp exiting " << CTimeNow() << std::flush;
    std::cout.flush();
    std::_Exit(0);
}

void CTavroService::OnStop() {
    // The stop is signalled first, so that a service still starting sees
    // it as soon as it runs; the wait for the start is bounded by the stop
    // wait the service announces.
    SetEvent(m_hShutdownEvent);
    for (DWORD waited = 0; GetState() == SERVICE_START_PENDING && waited < StopWaitMs();
         waited += kStopPollMs)
        Sleep(kStopPollMs);
    CNTService::OnStop();
}

void CTavroService::OnInterrogate() {
    if (m_bDoNothing) return;
    if (IsStoppingOrStopped()) {
        UpdateStatus(true);
        return;
    }
    if (IsStartingOrRunning() || m_JVM.Link().Probe()) {
        UpdateStatus(false);
        return;
    }
    LogError("OnInterrogate setting service to stopped");
    SetEvent(m_hShutdownEvent);
}

void CTavroService::OnPause() {}

bool CTavroService::OnUserControl(DWORD code) {
    if (code != kControlSaveStatus) return false;
    m_Registry.SaveStatus(m_dwSavedControls, 0, 0);
    return true;
}

DefArgs CTavroService::LoadDefArgs() {
    DefArgs list(2 * DSEnv::nKNumPrivArgs);
    try {
        list.LoadArg(DSEnv::pKVantrixHome);
        list.LoadArg(m_Env.GetVantrixHome(ModulePath().c_str()).c_str());
    } catch (const std::string& text) {
        LogError("LoadDefArgs: " + text);
    } catch (...) {
        LogError("LoadDefArgs: caught unexpected exception in LoadDefArgs");
    }
    return list;
}

std::string CTavroService::RecordRefusal(const std::string& name, const std::string& value) {
    const size_t length = name.size() + 1 + value.size();
    const size_t most = static_cast<size_t>(::Env::kMaxRecordText);
    if (length <= most) return {};
    const std::string what =
        name == DSEnv::pKVantrixHome ? "the tree home" : "the value of " + name;
    return "the record of " + name + " would be " + std::to_string(length) +
           " bytes long, over the " + std::to_string(most) + " bytes a record holds: " + what +
           " is " + std::to_string(value.size()) + " bytes long, and may be at most " +
           std::to_string(most - name.size() - 1);
}

bool CTavroService::SetSubProcessEnv(const DefArgs& list) {
    try {
        if (!m_Env.OpenEnvFile()) {
            LogError("SetSubProcessEnv: failed to open EnvFile");
            // The install is refused all the same. It is a command, whose
            // log lines are dropped: its user is told by the refusal alone.
            LogFileOnly() << "Error - TavroService."
                          << "SetSubProcessEnv: this can be ignored if this is a development "
                             "environment"
                          << std::endl;
            return false;
        }
        for (int i = 0; i + 1 < list.Count(); ++i) {
            if (!DSEnv::IsKnownArg(list[i])) continue;
            if (!m_Env.AddEnvVar(list[i], list[i + 1])) {
                // The console is told why by the install's refusal.
                LogFileOnly() << "Error - TavroService."
                              << "SetSubProcessEnv: failed to add private " << list[i] << "="
                              << list[i + 1] << std::endl;
                return false;
            }
        }
        m_Env.Close();
        return true;
    } catch (const std::exception& error) {
        LogError(std::string("SetSubProcessEnv: ") + std::string(error.what()).substr(0, 1024));
        return true;
    } catch (...) {
        LogError("SetSubProcessEnv: caught unexpected exception in SetSubProcessEnv");
        return true;
    }
}

bool CTavroService::Install(int argc, char** argv) {
    std::string module = ModulePath();
    const std::string home = m_Env.GetVantrixHome(module.c_str());
    m_Registry.DefNTRegKeyValues(m_Env, module.c_str());

    DefArgs list = LoadDefArgs();
    static const char* const kInstallSwitches[] = {"-RunPriority", "-Affinity", "-Verbose",
                                                   "-Port"};
    for (int i = 0; i + 1 < argc; ++i) {
        for (const char* name : kInstallSwitches) {
            if (std::strcmp(argv[i], name) != 0) continue;
            list.LoadArg(argv[i]);  // a switch given twice throws: the install ends here
            list.LoadArg(argv[i + 1]);
        }
    }
    // Without its switches the service would start with other settings than
    // the ones given: a file that cannot be written (a link planted in its
    // place is refused), or a record it cannot hold, ends the install before
    // the service is created.
    for (int i = 0; i + 1 < list.Count(); i += 2) {
        const std::string why = RecordRefusal(list[i], list[i + 1]);
        if (why.empty()) continue;
        installRefusal_ =
            "the install switches cannot be stored in " + home + DSEnv::pKNTPrivEnv + ": " + why;
        return false;
    }
    SetLastError(ERROR_SUCCESS);
    if (!SetSubProcessEnv(list)) {
        const DWORD cause = GetLastError();
        installRefusal_ = "the install switches cannot be stored in " + home + DSEnv::pKNTPrivEnv;
        if (!m_Env.EditLockRefusal().empty()) installRefusal_ += ": " + m_Env.EditLockRefusal();
        if (cause != ERROR_SUCCESS) installRefusal_ += ": " + CauseOf(CNTSystemError(cause));
        return false;
    }

    bool installed = CNTService::Install(argc, argv);
    if (!installRefusal_.empty()) return false;  // it stopped before creating anything
    if (!installed || !InstallCompleted()) return installed;
    // The service keeps its status in its Parameters key: without it, what
    // was installed is removed again and the install fails with the reason.
    if (!m_Registry.ServiceInit()) {
        const DWORD cause = GetLastError();
        installRefusal_ = "the key " + m_Registry.ParametersKey() +
                          " cannot be made: " + CauseOf(CNTSystemError(cause));
        // The record goes with its whole key and its event source.
        CNTService::Uninstall();
        return false;
    }
    {
        std::string record = home + DSEnv::pKNTRight;
        for (int i = 0; i + 1 < argc; ++i) {
            if (std::strncmp(argv[i], "-a", 2) != 0) continue;
            LSAPrivs privileges(record);
            privileges.SetMode(LSAPrivs::Mode::kGrant);
            privileges.SetLogonRight(argv[i + 1]);
        }
    }
    return installed;
}

bool CTavroService::Uninstall() {
    const bool removed = CNTService::Uninstall();
    if (!RecordDeleted()) return removed;
    m_Registry.ServiceUninstall();
    std::string home = m_Env.GetVantrixHome(ModulePath().c_str());
    std::string record = home + DSEnv::pKNTRight;
    {
        ::Env rights(record);
        if (rights.Open(true)) {
            auto valueOf = [](const std::string& text) {
                size_t equals = text.find('=');
                return equals == std::string::npos ? std::string() : text.substr(equals + 1);
            };
            if (valueOf(rights.ReadEnvVar("Priv")) == "Remove") {
                std::string account = valueOf(rights.ReadEnvVar("Acc"));
                LSAPrivs privileges(record);
                privileges.SetMode(LSAPrivs::Mode::kRemove);
                privileges.SetLogonRight(account.c_str());
            }
            rights.Close();
        }
    }
    removalLeftovers_.clear();
    NoteLeftover(record,
                 "The next removal takes the logon right it records from its account again.");
    NoteLeftover(home + DSEnv::pKNTPrivEnv,
                 "The next -i keeps every setting stored there that it is not given anew, such "
                 "as -Port or a timing.");
    return removed;
}

void CTavroService::NoteLeftover(const std::string& file, const std::string& meaning) {
    // A read-only file system refuses the removal of a file that is not
    // there too: only a file that is there stays behind.
    if (!platform::LinkStatusOf(file.c_str()) && errno == ENOENT) return;
    if (platform::RemoveFile(file.c_str()) || errno == ENOENT) return;
    const std::string why =
        file + " could not be deleted: " + CauseOf(CNTSystemError(platform::Win32FromErrno(errno)));
    // The console is told with what it means (RemovalLeftovers).
    LogFileOnly() << "Error - TavroService.Uninstall: " << why << std::endl;
    removalLeftovers_.push_back(why + " " + meaning);
}
