// JavaCppVM: a small wrapper of the Java invocation interface.
#include "WindowsService/JavaCppVM.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>

#include "Hostsys/NTSystemError.h"
#include "Hostsys/Revision.h"
#include "platform/base/Files.h"
#include "platform/base/Posix.h"

const char* const JavaCppVM::s_pRevisionCpp =
    TAVRO_REVISION("/usr/local/cvsroot/tavro/WindowsService/JavaCppVM.cpp", "1.14");
const char* const JavaCppVM::s_pRevisionH =
    TAVRO_REVISION_WITH("/usr/local/cvsroot/tavro/WindowsService/JavaCppVM.h", "_", "1.9", "");

namespace {

// The VM message log; the VM's hook has no object, so it is process-wide.
std::mutex g_logMutex;
// Used by SetLogFile and VfprintfHook only under g_logMutex; null sends the hook's messages to
// JVMError.log in the current directory.
FILE* g_pLogFile = nullptr;

// ctime_r's text ends in a newline, so log lines built with it need no endl; 32 bytes exceed the
// 26 it writes.
std::string Now() {
    time_t now = time(nullptr);
    char text[32] = "";
    ctime_r(&now, text);
    return text;
}

}  // namespace

// Options are appended into m_Options, which m_VMArgs.options points at; with ignoreUnrecognized
// false, the VM refuses creation on any option it does not know.
JavaCppVM::JavaCppVM() {
    m_VMArgs.version = JNI_VERSION_1_2;
    m_VMArgs.nOptions = 0;
    m_VMArgs.options = m_Options;
    m_VMArgs.ignoreUnrecognized = JNI_FALSE;
}

// The VM is destroyed before the option strings are freed and before the library holding its code
// is unloaded; the strings came from strdup, hence free.
JavaCppVM::~JavaCppVM() {
    if (m_pJVM) m_pJVM->DestroyJavaVM();
    for (int i = 0; i < m_VMArgs.nOptions; ++i) std::free(m_Options[i].optionString);
    if (m_hJVMDll) FreeLibrary(m_hJVMDll);
}

// The text is copied with strdup, so the caller may change or free its buffer afterwards; null
// text becomes an empty option. Past kMaxOptions the option is logged and dropped, leaving the
// count at the limit.
bool JavaCppVM::AddOption(const char* text, void* extra) {
    if (m_VMArgs.nOptions >= kMaxOptions) {
        std::clog << "Error: JavaCppVM.AddOption too many options, dropped: " << (text ? text : "")
                  << std::endl;
        return false;
    }
    m_Options[m_VMArgs.nOptions].optionString = strdup(text ? text : "");
    m_Options[m_VMArgs.nOptions].extraInfo = extra;
    ++m_VMArgs.nOptions;
    return true;
}

// The joined string lives only for this call; AddOption keeps its own copy.
bool JavaCppVM::AddClassPath(const char* path) {
    return AddOption((std::string("-Djava.class.path=") + (path ? path : "")).c_str());
}

bool JavaCppVM::AddLibraryPath(const char* path) {
    return AddOption((std::string("-Djava.library.path=") + (path ? path : "")).c_str());
}

// The library stays loaded only when it exports JNI_CreateJavaVM; otherwise it is freed and its
// handle cleared, so CreateJavaVM refuses to run.
bool JavaCppVM::LoadJVMDll(const char* path) {
    m_hJVMDll = LoadLibraryA(path);
    if (!m_hJVMDll) {
        std::clog << "JavaCppVM::LoadJVMDll failed 0n file: " << (path ? path : "")
                  << " with the error:" << CNTSystemError().GetMsgString() << std::endl;
        return false;
    }
    m_pCreateJavaVM =
        reinterpret_cast<CreateJavaVMProc>(GetProcAddress(m_hJVMDll, "JNI_CreateJavaVM"));
    if (!m_pCreateJavaVM) {
        std::clog << "JavaCppVM::LoadJVMDll failed: " << CNTSystemError().GetMsgString()
                  << std::endl;
        FreeLibrary(m_hJVMDll);
        m_hJVMDll = nullptr;
        return false;
    }
    return true;
}

// Any result other than JNI_OK clears both pointers, so the destructor does not destroy a VM that
// was never made. The code's text and every option are then logged, e.g. a second VM in one
// process logs " VM already created " for -5.
bool JavaCppVM::CreateJavaVM() {
    if (!m_hJVMDll || !m_pCreateJavaVM) return false;
    jint result = m_pCreateJavaVM(&m_pJVM, reinterpret_cast<void**>(&m_pEnv), &m_VMArgs);
    if (result == JNI_OK) return true;
    m_pJVM = nullptr;
    m_pEnv = nullptr;
    std::clog << "Error: JavaCppVM.CreateJavaVM " << ErrorText(result) << std::endl;
    DumpOptions();
    return false;
}

// Covers JNI's codes 0 to -6; any other value, e.g. 1 or -7, gets the out-of-range text. Each text
// carries its own surrounding spaces for joining into log lines.
const char* JavaCppVM::ErrorText(jint code) {
    switch (code) {
        case 0: return " success ";
        case -1: return " unknown error ";
        case -2: return " thread detached from the VM ";
        case -3: return " JNI version error ";
        case -4: return " not enough memory ";
        case -5: return " VM already created ";
        case -6: return " invalid arguments ";
        default: return " error value out of range ";
    }
}

void JavaCppVM::DumpOptions() {
    std::clog << "VMarg.version: " << m_VMArgs.version << std::endl;
    std::clog << "VMarg.nOptions: " << m_VMArgs.nOptions << std::endl;
    for (int i = 0; i < m_VMArgs.nOptions; ++i)
        std::clog << "Option: " << i << " " << m_Options[i].optionString << std::endl;
}

// The VM is destroyed only when both the library and the VM exist and this thread could attach.
// The pointers are cleared only when FreeLibrary succeeds, and the result is whether it did.
bool JavaCppVM::UnloadJVM() {
    std::clog << "JavaCppVM.UnloadJVM start: " << Now() << std::flush;
    if (m_hJVMDll && m_pJVM) {
        // Destroying the VM detaches the thread; a detach after it would
        // reach a VM that is gone.
        JNIEnv* env = nullptr;
        if (m_pJVM->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) == JNI_OK)
            m_pJVM->DestroyJavaVM();
    }
    bool freed = false;
    if (m_hJVMDll) {
        freed = FreeLibrary(m_hJVMDll) != FALSE;
        if (freed) {
            m_hJVMDll = nullptr;
            m_pCreateJavaVM = nullptr;
            m_pJVM = nullptr;
            m_pEnv = nullptr;
        }
    }
    std::clog << "JavaCppVM.UnloadJVM end " << Now() << std::flush;
    return freed;
}

// Closes any earlier log file and opens the new one; a null path leaves none. Each call then adds
// one "vfprintf" option whose extraInfo is the hook, whether or not the file opened. The result
// says whether a file is open now.
bool JavaCppVM::SetLogFile(const char* path) {
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        if (g_pLogFile) fclose(g_pLogFile);
        // The VM's log: 0640 at most whatever the umask, never through a link.
        g_pLogFile = path ? platform::OpenStream(path, "a+", 0640) : nullptr;
    }
    AddOption("vfprintf", reinterpret_cast<void*>(&JavaCppVM::VfprintfHook));
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_pLogFile != nullptr;
}

// The stream the VM passes is ignored. Holding the lock across the write keeps messages from
// different threads apart and the file from being closed mid-write; the fallback file is opened
// and closed for each message. The result is the character count written, or 0 on failure.
jint JNICALL JavaCppVM::VfprintfHook(FILE* /*stream*/, const char* format, va_list arguments) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    FILE* out = g_pLogFile;
    bool fallback = false;
    if (!out) {
        out = platform::OpenStream("JVMError.log", "a", 0640);
        fallback = true;
    }
    if (!out) return 0;
    int written = vfprintf(out, format, arguments);
    fflush(out);
    if (fallback) fclose(out);
    return written < 0 ? 0 : written;
}
