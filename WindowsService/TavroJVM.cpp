// TavroJVM: the director host that starts and watches the Tavro director.
#include "WindowsService/TavroJVM.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Hostsys/DSEnv.h"
#include "Hostsys/NTSystemError.h"
#include "Hostsys/Revision.h"
#include "platform/Program.h"
#include "platform/ProgramRun.h"
#include "platform/base/Files.h"
#include "platform/base/Posix.h"
#include "platform/base/Utf16.h"
#include "platform/paths.h"

extern char** environ;

const char* const TavroJVM::s_pRevisionCpp =
    TAVRO_REVISION("/usr/local/cvsroot/tavro/WindowsService/TavroJVM.cpp", "1.61");
const char* const TavroJVM::s_pRevisionH =
    TAVRO_REVISION("/usr/local/cvsroot/tavro/WindowsService/TavroJVM.h", "1.22");

TavroJVM* TavroJVM::s_pCurrent = nullptr;
std::atomic<HANDLE> TavroJVM::s_hDirector{nullptr};
HANDLE TavroJVM::s_hWatchThread = nullptr;

namespace {

constexpr const char* kMainClass = "com/pelmar/vantrix/tavro/core/TAVROController";
constexpr const char* kRuntimeLibrary = "/common/jre/bin/hotspot/libjvm.so";
constexpr const char* kVMLogFile = "/specific/norba/logs/jvm.log";
constexpr const char* kBatchScript = "/bin/tavro.bat";
constexpr int kPidGraceOnStopMs = 3000;
// The most lines of a failed start's own error output copied into the log.
constexpr size_t kStartErrorLines = 10;
// The most the director's output files may grant, as every file of the tree.
constexpr mode_t kDirectorFileMode = 0640;
// The locale a director gets when its environment names no UTF-8 one.
constexpr const char* kUtf8Locale = "C.UTF-8";

// The optional VM switches of the private environment file, in the order
// they are added; "(-Xmx" stands in for the heap size of TAVRO.REG.
constexpr const char* kExtraOptionsBeforeHeap[] = {"(-Xmixed",     "(-Xint",   "(-Xbootclasspath",
                                                   "(-Xnoclassgc", "(-Xincgc", "(-Xms"};
constexpr const char* kExtraOptionsAfterHeap[] = {"(-Xprof", "(-Xrunhprof", "(-Xdebug"};

std::string TrimLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '\t'))
        text.pop_back();
    return text;
}

// The system's reason for the error `error`, as strerror gives it.
std::string SystemReason(int error) { return std::generic_category().message(error); }

// The last `lines` lines (of at most the last 4 KiB) of the file open on
// `fd` from offset `from` on.
std::vector<std::string> LinesSince(int fd, off_t from, size_t lines) {
    constexpr size_t kTail = 4096;
    std::vector<std::string> found;
    const std::string text = platform::ReadTail(fd, from, kTail);
    for (size_t begin = 0; begin < text.size();) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string line = TrimLineEnd(text.substr(begin, end - begin));
        if (!line.empty()) found.push_back(line);
        begin = end + 1;
    }
    if (found.size() > lines) found.erase(found.begin(), found.end() - static_cast<long>(lines));
    return found;
}

// Whether a locale name names UTF-8 as its character set.
bool NamesUtf8(const char* locale) {
    const std::string lower = platform::AsciiLower(locale ? locale : "");
    return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

// The variable that gives the director a UTF-8 character set (C.UTF-8)
// when the environment names none, as under a service manager: a Java VM
// without one cannot open a path that is not ASCII, the director's own
// class path among them. LC_ALL, when set, overrides the other variables
// and is replaced itself; else LC_CTYPE is set. Empty when the environment
// names UTF-8 already.
std::string Utf8LocaleSetting() {
    const char* all = std::getenv("LC_ALL");
    const char* ctype = std::getenv("LC_CTYPE");
    const char* lang = std::getenv("LANG");
    for (const char* value : {all, ctype, lang}) {
        if (!value || !*value) continue;
        if (NamesUtf8(value)) return {};
        break;
    }
    return std::string(all && *all ? "LC_ALL" : "LC_CTYPE") + "=" + kUtf8Locale;
}

// This process's environment for the director's batch start, with the
// setting of Utf8LocaleSetting; empty when this process's own serves.
std::vector<std::string> DirectorEnvironment() {
    const std::string setting = Utf8LocaleSetting();
    if (setting.empty()) return {};
    const std::string name = setting.substr(0, setting.find('=') + 1);
    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry)
        if (std::string_view(*entry).rfind(name, 0) != 0) environment.push_back(*entry);
    environment.push_back(setting);
    return environment;
}

}  // namespace

TavroJVM::TavroJVM() {
    m_hReady = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    m_hUp = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

TavroJVM::~TavroJVM() {
    if (m_hWatchThread) {
        if (m_bWatching) WaitForSingleObject(m_hWatchThread, 30000);
    }
    m_pListener.reset();
    if (s_pCurrent == this) {
        CloseDirectorHandle();
        s_hDirector = nullptr;
        s_pCurrent = nullptr;
    }
    if (m_hWatchThread && !m_bWatching) {
        if (s_hWatchThread == m_hWatchThread) s_hWatchThread = nullptr;
        CloseHandle(m_hWatchThread);
    }
    if (HANDLE shutdownEvent = ShutdownEvent()) SetEvent(shutdownEvent);
    Sleep(30);
    if (m_hReady) CloseHandle(m_hReady);
    if (m_hUp) CloseHandle(m_hUp);
}

HANDLE TavroJVM::ShutdownEvent() const {
    return m_hShutdown ? m_hShutdown : basesocket::s_hShutdownEvent;
}

std::string TavroJVM::ModulePath() const { return platform::ModuleFileName(); }

void TavroJVM::CloseDirectorHandle() {
    HANDLE director = s_hDirector.exchange(nullptr);
    if (director && director != s_hWatchThread) CloseHandle(director);
}

bool TavroJVM::DirectorIsProcess() {
    HANDLE director = s_hDirector;
    return director && director != s_hWatchThread;
}

void TavroJVM::FailStart(const std::string& why) {
    std::lock_guard<std::mutex> lock(m_failureLock);
    if (m_StartFailure.empty()) m_StartFailure = why;
}

std::string TavroJVM::StartFailure() const {
    std::lock_guard<std::mutex> lock(m_failureLock);
    return m_StartFailure;
}

TavroJVM::StartOutcome TavroJVM::WaitForStart(HANDLE stopEvent, DWORD periodMs) {
    HANDLE handles[3] = {m_hUp, m_hWatchThread, stopEvent};
    DWORD count = stopEvent ? 3 : 2;
    if (!m_hWatchThread) return StartOutcome::kFailed;
    for (;;) {
        DWORD result = WaitForMultipleObjects(count, handles, FALSE, periodMs);
        // A failure is recorded before the watch thread sets any event, so
        // it wins over the stop that the failing thread itself requests.
        if (!StartFailure().empty()) return StartOutcome::kFailed;
        if (result == WAIT_TIMEOUT) return StartOutcome::kStarting;
        if (result == WAIT_OBJECT_0) return StartOutcome::kUp;
        if (result == WAIT_OBJECT_0 + 1) {
            // The watch thread ended: up only when it got so far.
            if (WaitForSingleObject(m_hUp, 0) == WAIT_OBJECT_0) return StartOutcome::kUp;
            FailStart("the director ended before it was up");
            return StartOutcome::kFailed;
        }
        if (result == WAIT_OBJECT_0 + 2) return StartOutcome::kStopRequested;
        FailStart("the wait for the director's start failed: " + LastErrorText());
        return StartOutcome::kFailed;
    }
}

bool TavroJVM::Init(DSEnv* env, HANDLE shutdownEvent) {
    m_pDSEnv = env;
    if (shutdownEvent) m_hShutdown = shutdownEvent;
    m_bDoNothing = env->getDoNothing();
    if (env->getJVMProcess())
        m_nMode = kInProcess;
    else if (env->getJavaProcess())
        m_nMode = kJavaProcessSwitch;
    else
        m_nMode = kJavaProcess;
    if (m_nMode == kInProcess) return StartJVM();
    return true;
}

std::string TavroJVM::GetLibraryPath() {
    std::string module = ModulePath();
    std::string home = m_pDSEnv->GetVantrixHome(module.c_str());
    const char list = platform::kPathListSeparator;
    return m_pDSEnv->GetVantrixShare(module.c_str()) + list + home + "/common/jre/bin" + list +
           home + "/common/jre/bin/hotspot" + list;
}

void TavroJVM::AddExtraOptions() {
    // A record "(-Xms=-Xms64m" adds the option -Xms64m: the value, not the
    // whole record, is the option.
    auto addRecord = [this](const char* key) {
        std::string record = m_pDSEnv->ReadEnvVar(key);
        size_t equals = record.find('=');
        if (record.empty() || equals == std::string::npos) return false;
        std::string value = record.substr(equals + 1);
        if (value.empty()) return false;
        AddOption(value.c_str());
        return true;
    };
    for (const char* key : kExtraOptionsBeforeHeap) addRecord(key);
    std::string heap;
    m_pDSEnv->ReadRegistry("tavro.director.maxHeapSize", heap);
    std::string maxHeap = TrimLineEnd(heap);
    if (!maxHeap.empty())
        AddOption(("-Xmx" + maxHeap).c_str());
    else
        addRecord("(-Xmx");
    for (const char* key : kExtraOptionsAfterHeap) addRecord(key);
}

bool TavroJVM::StartJVM() {
    std::string module = ModulePath();
    m_dwStackSize = m_pDSEnv->getJVMThreadStack();
    std::string home = m_pDSEnv->GetVantrixHome(module.c_str());
    if (m_pDSEnv->GetVerbose()) SetLogFile((home + kVMLogFile).c_str());

    AddOption("-Xverify:none");
    AddOption("-DSystem.Exit=no");
    AddClassPath(std::string(m_pDSEnv->GetVantrixPath(module.c_str())).c_str());
    AddLibraryPath(GetLibraryPath().c_str());
    AddOption(("-DVantrix.Home=" + home).c_str());
    // The system directory is the platform's (SYSTEMROOT plus System32).
    char systemDir[MAX_PATH + 1] = "";
    UINT length = GetSystemDirectoryA(systemDir, sizeof systemDir);
    if (length == 0 || length >= sizeof systemDir) systemDir[0] = '\0';
    AddOption((std::string("-DZota.Home=") + systemDir + "/ZOTASupLogs").c_str());
    std::string jvm = m_pDSEnv->GetJVM();
    if (!jvm.empty()) AddOption(jvm.c_str());
    AddExtraOptions();

    m_pDSEnv->SetPath();
    // The VM takes its character set from the environment as it is made.
    const std::string locale = Utf8LocaleSetting();
    if (!locale.empty()) {
        std::clog << "TavroJVM.StartJVM the environment names no UTF-8 locale: the director gets "
                  << locale << std::endl;
        setenv(locale.substr(0, locale.find('=')).c_str(), kUtf8Locale, 1);
    }

    m_ErrFile = m_pDSEnv->GetErrFile(module.c_str());
    m_OutFile = m_pDSEnv->GetLogFile(module.c_str());
    m_MainArgs[1] = m_ErrFile.c_str();
    m_MainArgs[3] = m_OutFile.c_str();

    std::string library = m_pDSEnv->GetJVMDll();
    if (library.empty()) library = home + kRuntimeLibrary;
    return LoadJVMDll(library.c_str());
}

bool TavroJVM::StartJavaThread() {
    s_pCurrent = this;
    m_hWatchThread = CreateThread(nullptr, m_dwStackSize, WatchThread, this, CREATE_SUSPENDED,
                                  &m_dwWatchThreadId);
    if (!m_hWatchThread) {
        std::clog << "Error: TavroJVM.StartJavaThread failed to create thread for watching "
                     "director: "
                  << LastErrorText() << std::endl;
        return false;
    }
    // The director handle is in place before the thread can replace it.
    s_hWatchThread = m_hWatchThread;
    s_hDirector = m_hWatchThread;
    m_bWatching = true;
    if (ResumeThread(m_hWatchThread) == static_cast<DWORD>(-1)) {
        m_bWatching = false;
        std::clog << "Error: TavroJVM.StartJavaThread failed to resume thread for watching "
                     "director: "
                  << LastErrorText() << std::endl;
        return false;
    }
    return true;
}

DWORD WINAPI TavroJVM::WatchThread(LPVOID self) {
    auto* host = static_cast<TavroJVM*>(self);
    host->StartJava();
    host->UnloadJVM();
    host->m_bWatching = false;
    return 0;
}

bool TavroJVM::StartJava() {
    HANDLE shutdownEvent = ShutdownEvent();
    m_pListener = std::make_unique<TavroCom>(shutdownEvent);
    TavroCom::s_pEnv = m_pDSEnv;
    if (!m_pListener->StartListener()) {
        const std::string reason =
            TrimLineEnd(CNTSystemError(static_cast<DWORD>(WSAGetLastError())).GetMessage());
        const int port = m_pListener->GetPort() + 1;
        const std::string holder = TavroCom::PortHolder(port);
        // A host name without an address says so, not the last socket error.
        const std::string unresolved = m_pListener->Socket().ResolveFailure();
        FailStart("the link listener could not listen on port " + std::to_string(port) +
                  (!unresolved.empty()
                       ? ": " + unresolved
                       : (holder.empty() ? std::string() : ": " + holder + " holds it") +
                             (reason.empty() ? std::string() : ": " + reason)));
        std::clog << "TavroJVM.StartJava (process) failed to start listener" << std::endl;
        if (shutdownEvent) SetEvent(shutdownEvent);
        return false;
    }
    if (m_nMode == kInProcess) return RunInProcess();

    if (!StartBatch()) {
        FailStart(StartFailure().empty() ? "tavro.bat did not start the director" : StartFailure());
        std::clog << "Error TavroJVM.StartJava java.exe did not start through tavro.bat"
                  << std::endl;
        return false;
    }
    bool opened = SynchWithJava();
    SetEvent(basesocket::DirectorStartedEvent());
    if (!opened) {
        // Whatever answers on the link port is asked to stop all the same.
        m_Com.SendStop();
        return false;
    }
    SetEvent(m_hUp);

    while (!m_bStop) {
        HANDLE handles[2] = {shutdownEvent, s_hDirector.load()};
        DWORD result = WaitForMultipleObjects(2, handles, FALSE, 10000);
        if (result != WAIT_TIMEOUT) m_bStop = true;
        // What the director's programs leave behind comes to this process:
        // it is reaped here, the director itself once the service has read
        // how it ended.
        if (!m_bStop) platform::ReapEndedChildren(static_cast<int>(TavroCom::s_dwDirectorPid));
    }
    m_Com.SendStop();
    std::clog << "TavroJVM.StartJava is exiting java.exe is assumed to be stopped" << std::endl;
    if (shutdownEvent) SetEvent(shutdownEvent);
    return true;
}

bool TavroJVM::RunInProcess() {
    if (!CreateJavaVM()) {
        FailStart("the Java VM could not be created");
        return false;
    }
    return RunClass();
}

bool TavroJVM::RunClass() {
    HANDLE shutdownEvent = ShutdownEvent();
    if (m_bDoNothing) {
        SetEvent(m_hUp);
        WaitForSingleObject(shutdownEvent, INFINITE);
        Sleep(1000);
        return true;
    }
    JNIEnv* env = m_pEnv;
    jclass mainClass = env->FindClass(kMainClass);
    jmethodID main = nullptr;
    if (!mainClass) {
        std::clog << "TavroJVM.RunClass Couldn't find class " << kMainClass << std::endl;
    } else {
        main = env->GetStaticMethodID(mainClass, "main", "([Ljava/lang/String;)V");
        if (!main)
            std::clog << "TavroJVM.Couldn't find method main() in class " << kMainClass
                      << std::endl;
    }
    if (!main) {
        FailStart(std::string("the director's class ") + kMainClass + " or its main is missing");
        env->ExceptionClear();
        DumpOptions();
        if (shutdownEvent) SetEvent(shutdownEvent);
        return false;
    }
    env->ExceptionClear();
    jclass stringClass = env->FindClass("java/lang/String");
    jsize count = m_MainArgs[0] && m_MainArgs[1] && m_MainArgs[3] ? 4 : 0;
    jobjectArray arguments = env->NewObjectArray(count, stringClass, nullptr);
    for (jsize i = 0; i < count; ++i) {
        jstring text = platform::NewJavaString(env, m_MainArgs[i]);
        env->SetObjectArrayElement(arguments, i, text);
        env->DeleteLocalRef(text);
    }
    SetEvent(m_hUp);
    env->CallStaticVoidMethod(mainClass, main, arguments);
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
    return true;
}

bool TavroJVM::StartBatch() {
    if (m_bDoNothing) {
        SetEvent(m_hUp);
        WaitForSingleObject(ShutdownEvent(), INFINITE);
        Sleep(1000);
        return true;
    }
    // The script runs with its path and "start" as its arguments, no shell
    // between: no byte of the tree's path is read as a command. Its output
    // replaces the director's output file, its errors are appended to the
    // error file, both opened here. Both are written by appending, so that
    // a rotation that copies a file and cuts it (copytruncate) leaves no
    // hole before the next line.
    std::string module = ModulePath();
    const std::string script = m_pDSEnv->GetVantrixHome(module.c_str()) + kBatchScript;
    const std::string outFile = m_pDSEnv->GetLogFile(module.c_str());
    const std::string errFile = m_pDSEnv->GetErrFile(module.c_str());
    platform::ScopedFd out(
        platform::OpenOwnFile(outFile.c_str(), O_WRONLY | O_TRUNC | O_APPEND, kDirectorFileMode));
    platform::ScopedFd err(
        out ? platform::OpenOwnFile(errFile.c_str(), O_RDWR | O_APPEND, kDirectorFileMode) : -1);
    if (!out || !err) {
        const std::string why = "the director's " + std::string(out ? "error" : "output") +
                                " file " + (out ? errFile : outFile) +
                                " cannot be opened: " + SystemReason(errno);
        std::clog << "Error TavroJVM.StartBatch " << why << std::endl;
        FailStart(why);
        return false;
    }
    const std::optional<platform::FileStatus> errBefore = platform::StatusOf(err.Get());
    const std::string locale = Utf8LocaleSetting();
    if (!locale.empty())
        std::clog << "TavroJVM.StartBatch the environment names no UTF-8 locale: the director "
                     "gets "
                  << locale << std::endl;
    startErrFile_ = errFile;
    startErrFrom_ = errBefore ? static_cast<int64_t>(errBefore->size) : 0;
    // The director outlives the script that starts it in the background:
    // adopted by this process, its end and exit status are the service's
    // to read (EndOfDirector), not lost to whoever would reap it otherwise.
    if (!platform::AdoptLeftRunning())
        std::clog << "TavroJVM.StartBatch the director's exit status will not be known: "
                  << LastErrorText() << std::endl;
    platform::ProgramRun run{{script, "start"}, out.Get(), err.Get(), DirectorEnvironment()};
    errno = 0;
    // The programs the script leaves running (the director) are watched
    // from here on: one that ends before it reports its pid ends the start.
    HANDLE leftRunning = nullptr;
    int status = platform::RunProgram(run, &leftRunning);
    leftRunning_.Reset(leftRunning);
    if (status == -1) {
        const int error = errno;
        FailStart(script + " cannot be run: " + SystemReason(error));
        errno = error;
        return ReportSystemError();
    }
    // The script starts the director in the background and returns: a
    // script that fails has started nothing. What it said of it goes into
    // the log beside the failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        for (const std::string& line :
             LinesSince(err.Get(), errBefore ? errBefore->size : 0, kStartErrorLines))
            std::clog << "Error TavroJVM.StartBatch tavro.bat start said: " << line << std::endl;
        FailStart(WIFEXITED(status)
                      ? "tavro.bat start ended with status " + std::to_string(WEXITSTATUS(status))
                      : std::string("tavro.bat start was killed by a signal"));
        return false;
    }
    return true;
}

std::vector<std::string> TavroJVM::StartErrorLines() const {
    if (startErrFile_.empty()) return {};
    platform::ScopedFd err(platform::OpenFile(startErrFile_.c_str(), O_RDONLY));
    if (!err) return {};
    const std::string name = startErrFile_.substr(startErrFile_.find_last_of('/') + 1);
    std::vector<std::string> lines;
    for (std::string line : LinesSince(err.Get(), startErrFrom_, kStartErrorLines)) {
        line.resize(std::min(line.size(), kStartErrorLineBytes));
        for (char& c : line)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        lines.push_back(name + ": " + line);
    }
    return lines;
}

TavroJVM::DirectorEnd TavroJVM::EndOfDirector() {
    if (m_nMode == kInProcess) return {"its main class returned in the service's Java VM", {}};
    if (!DirectorIsProcess()) return {"it ended before it reported its process id", {}};
    const int pid = static_cast<int>(TavroCom::s_dwDirectorPid);
    const std::string process = "its process " + std::to_string(pid);
    constexpr int kEndRecordMs = 1000;
    const std::optional<platform::ChildEnd> end = platform::ReapChild(pid, kEndRecordMs);
    if (!end) return {process + " ended; how is not known to the service", {}};
    return {process + " " + end->How(), end->ExitCode()};
}

bool TavroJVM::FailEndedStart() {
    FailStart(TavroCom::s_bLinkAccepted ? "the director ended before it reported its process id"
                                        : "the director ended before it connected to the link");
    std::clog << " ERROR TavroJVM::SynchWithJava failed: " << StartFailure() << std::endl;
    return false;
}

bool TavroJVM::ReportSystemError() {
    int error = errno;
    if (error == 0) return true;
    switch (error) {
        case ENOENT: std::clog << "File or path is not found" << std::endl; break;
        case E2BIG: std::clog << " Argument list exceeds 1024 bytes" << std::endl; break;
        case ENOEXEC:
            std::clog << " Specified file is not executable or has invalid executable-file format"
                      << std::endl;
            break;
        case ENOMEM:
            std::clog << " Not enough memory is available to execute new process" << std::endl;
            break;
        case EINVAL: std::clog << "mode argument is invalid" << std::endl; break;
        default: std::clog << "unknown error:" << error << std::endl; break;
    }
    std::clog << "getLastError::" << LastErrorText() << std::endl;
    return false;
}

bool TavroJVM::SynchWithJava() {
    // The pid must come within the start wait. A stop shortens the wait to
    // a few seconds: a director that has just taken the hello still gets
    // to name itself, so that the stop can end it if it does not stop.
    // The end of what the start left running ends the wait at once, unless
    // the director has connected: its connection then tells how it ended.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_dwStartWaitMs);
    bool stopping = false;
    bool ended = false;
    while (TavroCom::s_dwDirectorPid == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 && stopping) return false;
        if (left <= 0 && ended) return FailEndedStart();
        if (left <= 0) {
            FailStart("the director did not report its process id within " +
                      std::to_string(m_dwStartWaitMs / 1000) +
                      " seconds, the service's stop wait (-MSW times -WS seconds)");
            std::clog << " ERROR TavroJVM::SynchWithJava failed: " << StartFailure() << std::endl;
            return false;
        }
        const HANDLE stop = stopping ? nullptr : ShutdownEvent();
        const HANDLE end = ended ? nullptr : leftRunning_.Get();
        HANDLE handles[3] = {TavroCom::PidArrivedEvent()};
        DWORD count = 1;
        for (HANDLE handle : {stop, end})
            if (handle) handles[count++] = handle;
        DWORD result = WaitForMultipleObjects(count, handles, FALSE, static_cast<DWORD>(left));
        const HANDLE woke =
            result - WAIT_OBJECT_0 < count ? handles[result - WAIT_OBJECT_0] : nullptr;
        if (TavroCom::s_dwDirectorPid == 0 && TavroCom::s_bLinkClosed) {
            if (stopping) return false;
            FailStart("the director closed its link before it reported its process id");
            std::clog << " ERROR TavroJVM::SynchWithJava failed: " << StartFailure() << std::endl;
            return false;
        }
        if (woke && woke == end && TavroCom::s_dwDirectorPid == 0) {
            if (stopping) return false;
            if (!TavroCom::s_bLinkAccepted) return FailEndedStart();
            ended = true;
            deadline = std::min(deadline, std::chrono::steady_clock::now() +
                                              std::chrono::milliseconds(kPidGraceOnStopMs));
        }
        if (woke && woke == stop) {
            stopping = true;
            deadline = std::min(deadline, std::chrono::steady_clock::now() +
                                              std::chrono::milliseconds(kPidGraceOnStopMs));
        }
        if (result == WAIT_FAILED) Sleep(100);
    }
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, TavroCom::s_dwDirectorPid);
    if (!process) {
        FailStart("the director's process " + std::to_string(TavroCom::s_dwDirectorPid.load()) +
                  " could not be opened");
        std::clog << " ERROR TavroJVM::SynchWithJava failed: " << LastErrorText() << std::endl;
    } else {
        s_hDirector = process;
    }
    SetEvent(m_hReady);
    return process != nullptr;
}
