// Bridge that lets native code write into the director's Java log.
#pragma once

#include <jni.h>

#include <string>

// Sends log items from native code to the director's log class
// (TAVROLog.logItem), from any thread and any number of them. A JNIEnv is
// valid only on its own thread, so each log call takes the calling
// thread's own from the Java VM: a thread the VM does not know is attached
// for the call and detached again after it. The bridge learns the VM from
// the first JNIEnv it is given (every native entry of the library hands its
// own over); until then log calls are dropped with a line on the standard
// log stream. Such lines are written whole, one write each, whatever the
// number of threads writing at once.
class C2J_Logger {
public:
    // Level of every message this library sends.
    static constexpr int kLevel = 3;

    // With `env` (the calling thread's): the bridge learns the Java VM from
    // it. `release` is kept for the callers' sake: no logger holds anything
    // to give back.
    C2J_Logger(JNIEnv* env, bool release);
    ~C2J_Logger() = default;
    C2J_Logger(const C2J_Logger&) = delete;
    C2J_Logger& operator=(const C2J_Logger&) = delete;

    // Sends `text` (empty for null) with `level` to TAVROLog.logItem. Never
    // leaves a Java exception behind that was not pending before.
    void logItem(const char* text, int level);

    // The calling thread's JNIEnv when the thread is attached to the known
    // Java VM, or null (with a line on the log stream).
    JNIEnv* getEnvForCurThread();

    // Writes `line` and a line end to the standard log stream in one write,
    // never interleaved with another thread's line of this library.
    static void WriteLogLine(const std::string& line);

private:
    JNIEnv* m_env;  // the creating thread's, for a VM not learnt from it yet
};
