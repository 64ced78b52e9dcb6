// Bridge from native code to the director's Java log class.
#include "C2JavaAPI/C2J_Logger.h"

#include <atomic>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "C2JavaAPI/JNIError.h"
#include "platform/base/Utf16.h"
#include "platform/winbase.h"

namespace {

constexpr const char* kLogClass = "com/pelmar/vantrix/tavro/util/TAVROLog";
constexpr const char* kLogMethod = "logItem";
constexpr const char* kLogSignature = "(Ljava/lang/String;I)Z";

// The process's Java VM (there is only one), learnt from the first JNIEnv
// the bridge is given.
std::atomic<JavaVM*> g_vm{nullptr};

// Learns the VM from `env` of the calling thread. Not while a Java
// exception is pending, when no JNI call other than exception handling is
// allowed: a later call teaches it.
JavaVM* LearnVm(JNIEnv* env) {
    JavaVM* known = g_vm.load();
    if (known || !env || env->ExceptionCheck()) return known;
    if (env->GetJavaVM(&known) != JNI_OK) return nullptr;
    g_vm = known;
    return known;
}

// The calling thread's JNIEnv from the VM while the object lives (null
// without a VM or when the thread cannot join it). A thread the VM does not
// know is attached for that time, as a daemon so that it never holds up the
// VM's end, and detached again.
struct Attachment {
    explicit Attachment(JavaVM* javaVm) : vm(javaVm) {
        if (!vm) return;
        void* found = nullptr;
        const jint got = vm->GetEnv(&found, JNI_VERSION_1_2);
        if (got == JNI_EDETACHED && vm->AttachCurrentThreadAsDaemon(&found, nullptr) == JNI_OK)
            attached = true;
        else if (got != JNI_OK)
            found = nullptr;
        env = static_cast<JNIEnv*>(found);
    }
    ~Attachment() {
        if (attached) vm->DetachCurrentThread();
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

    JavaVM* vm;
    JNIEnv* env = nullptr;
    bool attached = false;
};

void MissingEnvLine() {
    C2J_Logger::WriteLogLine(" C2J_Logger.getEnvForCurThread did not find a JNIEnv for thread " +
                             std::to_string(GetCurrentThreadId()));
}

// TAVROLog and its logItem, found once and kept for the library's life (the
// class as a global reference).
struct LogTarget {
    std::mutex lock;
    jclass logClass = nullptr;
    jmethodID logItem = nullptr;
};

LogTarget& TheLogTarget() {
    static auto* target = new LogTarget;
    return *target;
}

// Finds TAVROLog.logItem once; a failed look-up is tried again next time.
bool LogMethod(JNIEnv* env, JNIError& error, jclass& logClass, jmethodID& logItem) {
    LogTarget& target = TheLogTarget();
    {
        std::lock_guard guard(target.lock);
        logClass = target.logClass;
        logItem = target.logItem;
    }
    if (logClass) return true;
    jclass local = env->FindClass(kLogClass);
    if (!local) {
        error.checkJNIError("FindCalls... TAVROLog");
        return false;
    }
    jmethodID method = env->GetStaticMethodID(local, kLogMethod, kLogSignature);
    if (!method) {
        error.checkJNIError("GetStaticMethodID logItem");
        env->DeleteLocalRef(local);
        return false;
    }
    auto global = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    if (!global) {
        error.checkJNIError("NewGlobalRef TAVROLog");
        return false;
    }
    std::lock_guard guard(target.lock);
    if (target.logClass)
        env->DeleteGlobalRef(global);
    else {
        target.logClass = global;
        target.logItem = method;
    }
    logClass = target.logClass;
    logItem = target.logItem;
    return true;
}

void Send(JNIEnv* env, const char* text, int level) {
    JNIError error(env, "C2J_Logger.logItem");
    jclass logClass = nullptr;
    jmethodID logItem = nullptr;
    if (!LogMethod(env, error, logClass, logItem)) return;
    jstring message = platform::NewJavaString(env, text);
    if (message) env->CallStaticBooleanMethod(logClass, logItem, message, static_cast<jint>(level));
    error.checkJNIError("CallStaticBooleanMethod(LogItem)");
    if (message) env->DeleteLocalRef(message);
}

}  // namespace

C2J_Logger::C2J_Logger(JNIEnv* env, bool /*release*/) : m_env(env) { LearnVm(env); }

JNIEnv* C2J_Logger::getEnvForCurThread() {
    void* env = nullptr;
    JavaVM* vm = g_vm.load();
    if (vm && vm->GetEnv(&env, JNI_VERSION_1_2) == JNI_OK) return static_cast<JNIEnv*>(env);
    MissingEnvLine();
    return nullptr;
}

void C2J_Logger::logItem(const char* text, int level) {
    try {
        JavaVM* vm = g_vm.load();
        if (!vm && m_env) {
            // Given while an exception was pending: learn the VM now.
            jthrowable pending = m_env->ExceptionOccurred();
            if (pending) m_env->ExceptionClear();
            vm = LearnVm(m_env);
            if (pending) {
                m_env->Throw(pending);
                m_env->DeleteLocalRef(pending);
            }
        }
        Attachment thread(vm);
        if (!thread.env) {
            MissingEnvLine();
            return;
        }
        JNIEnv* env = thread.env;
        // A caller's pending exception would make every JNI call below
        // illegal: keep it aside and raise it again afterwards.
        jthrowable pending = env->ExceptionOccurred();
        if (pending) env->ExceptionClear();
        Send(env, text, level);
        if (pending) {
            env->Throw(pending);
            env->DeleteLocalRef(pending);
        }
    } catch (...) {
        WriteLogLine("C2J_Logger unexpected exception caught");
    }
}

void C2J_Logger::WriteLogLine(const std::string& line) {
    static auto* lock = new std::mutex;
    const std::string whole = line + "\n";
    std::lock_guard guard(*lock);
    std::clog.write(whole.data(), static_cast<std::streamsize>(whole.size()));
    std::clog.flush();
}
