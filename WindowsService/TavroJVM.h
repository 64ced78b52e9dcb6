// TavroJVM: the director host that starts and watches the Tavro director.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "WindowsService/JavaCppVM.h"
#include "WindowsService/TavroCom.h"
#include "platform/ScopedHandle.h"

class DSEnv;

// Starts the Tavro director for the service and watches it on a thread of
// its own: either inside this process (a Java VM running the director's
// main class) or as the Java process that the tree's batch script starts,
// which reports its process id over the socket link. The service waits on
// the director handle and terminates it when a stop takes too long.
class TavroJVM : public JavaCppVM {
public:
    enum Mode { kInProcess = 0, kJavaProcess = 1, kJavaProcessSwitch = 2 };

    TavroJVM();
    // Waits up to 30 s for a running watch thread, closes the director's
    // process handle and sets the shutdown event.
    ~TavroJVM() override;

    // Takes the tree environment (not owned) and the service's shutdown
    // event, and picks the mode from -JVMProcess and -JavaProcess. In
    // process mode it also prepares the VM (StartJVM) and returns that
    // result; otherwise true.
    bool Init(DSEnv* env, HANDLE shutdownEvent);
    // Builds the director's VM options and main arguments, puts the tree
    // in front of PATH and loads the Java runtime library; false when the
    // library cannot be loaded.
    bool StartJVM();
    // Adds the optional VM switches that the private environment file and
    // TAVRO.REG (the maximum heap) name, in their fixed order.
    void AddExtraOptions();
    // The share path and the runtime's bin directories, each followed by
    // the list separator.
    std::string GetLibraryPath();
    // Starts the watch thread, which runs the director (StartJava) and
    // then unloads the VM; the watch thread's handle becomes the director
    // handle. False when the thread cannot be created or resumed.
    bool StartJavaThread();
    // The watch thread's body: starts the link listener, then runs the VM
    // in this process (until the director's main returns) or the batch
    // script, waits for the director's pid and watches its process until
    // it ends or the service stops, and finally sends it the stop byte.
    // False when the start failed (StartFailure says why).
    bool StartJava();
    // Creates the VM and runs the director's main class in it; false when
    // the VM cannot be created or the class or its main is missing.
    bool RunInProcess();
    // Calls the director's static main with its four arguments; returns
    // only when main returns (or at the stop, with -DoNothing).
    bool RunClass();
    // Runs <home>/bin/tavro.bat with the argument "start" (no shell), its
    // output replacing the director's output file and its errors appended
    // to the error file (both 0640 at most), and with a UTF-8 locale when
    // the environment names none; false when a file cannot be opened, the
    // script cannot be run, or it fails (its exit status is not 0). The
    // service's process adopts what the script leaves running (the
    // director), so that it can tell how the director ended.
    bool StartBatch();
    // Logs why the script could not be run, from errno; true only when
    // errno is 0.
    static bool ReportSystemError();
    // Waits for the director's pid (bounded by the start wait; a stop cuts
    // it to a few seconds), then opens its process as the director handle.
    // False when no pid came or the process cannot be opened.
    bool SynchWithJava();

    // The link object that probes and stops the director.
    TavroCom& Link() { return m_Com; }
    int GetMode() const { return m_nMode; }
    bool GetDoNothing() const { return m_bDoNothing; }
    SIZE_T GetThreadStackSize() const { return m_dwStackSize; }
    const char* MainArg(int index) const { return m_MainArgs[index]; }
    // Whether the watch thread is still running.
    bool WatchThreadRunning() const { return m_bWatching; }

    // How a start ends, as WaitForStart sees it.
    enum class StartOutcome { kUp, kFailed, kStopRequested, kStarting };
    // How long the batch start may take until the director reports its
    // pid (the service passes its stop wait); 120 s until set.
    void SetStartWait(DWORD ms) { m_dwStartWaitMs = ms; }
    // Waits until the director is up (its process opened, or the in-process
    // VM about to run the main class), the start has failed (the watch
    // thread ended first, or recorded why), or `stopEvent` is set. The
    // wait is bounded: the watch thread gives up after the start wait.
    // With `periodMs`, kStarting when none of these came within it.
    StartOutcome WaitForStart(HANDLE stopEvent, DWORD periodMs = INFINITE);
    // Why the start failed, in one line; empty while nothing failed.
    std::string StartFailure() const;
    // The last lines the batch start and its director wrote to the
    // director's error file since the start (a Java exception, say), each
    // "director_err.txt: LINE" of at most kStartErrorLineBytes, control
    // bytes shown as '?'; empty in process mode.
    std::vector<std::string> StartErrorLines() const;
    static constexpr size_t kStartErrorLineBytes = 300;

    // How the director ended, once it has.
    struct DirectorEnd {
        // "its process 1234 was killed by signal 9 (SIGKILL)", "its process
        // 1234 exited with status 3", "its main class returned in the
        // service's Java VM", ...
        std::string how;
        // The exit status, or 128 plus the signal; none when not known.
        std::optional<DWORD> exitCode;
    };
    // How the director ended; reaps its process (which the batch start has
    // made a child of the service's process once the script ended). Waits
    // up to a second for a process whose end is still being recorded.
    DirectorEnd EndOfDirector();

    // The director's handle: the watch thread's, then the director
    // process's once its pid has arrived; null when there is none.
    static HANDLE DirectorHandle() { return s_hDirector; }
    // Closes the director handle when it is the director's process (the
    // watch thread's handle stays with its host) and forgets it.
    static void CloseDirectorHandle();
    // Whether the director handle is the director's process (and not the
    // watch thread, which stands in until the pid has arrived).
    static bool DirectorIsProcess();
    static TavroJVM* s_pCurrent;

    static const char* const s_pRevisionH;
    static const char* const s_pRevisionCpp;

private:
    static DWORD WINAPI WatchThread(LPVOID self);
    void FailStart(const std::string& why);
    // Records that what the start left running ended before the director
    // reported its pid; false.
    bool FailEndedStart();
    HANDLE ShutdownEvent() const;
    std::string ModulePath() const;

    HANDLE m_hWatchThread = nullptr;
    DWORD m_dwWatchThreadId = 0;
    TavroCom m_Com;
    std::unique_ptr<TavroCom> m_pListener;
    int m_nMode = kJavaProcess;
    bool m_bDoNothing = false;
    std::string m_ErrFile;
    std::string m_OutFile;
    const char* m_MainArgs[5] = {"-errf", nullptr, "-outf", nullptr, nullptr};
    SIZE_T m_dwStackSize = 0;
    std::atomic<bool> m_bStop{false};
    DSEnv* m_pDSEnv = nullptr;
    HANDLE m_hReady = nullptr;
    HANDLE m_hShutdown = nullptr;
    std::atomic<bool> m_bWatching{false};
    DWORD m_dwStartWaitMs = 120000;
    HANDLE m_hUp = nullptr;  // manual-reset: the director is up
    // Signalled once the programs the batch start left running have ended.
    platform::ScopedHandle leftRunning_;
    mutable std::mutex m_failureLock;
    std::string m_StartFailure;
    // The director's error file of the batch start and its size before it.
    std::string startErrFile_;
    int64_t startErrFrom_ = 0;

    static std::atomic<HANDLE> s_hDirector;
    static HANDLE s_hWatchThread;
};
