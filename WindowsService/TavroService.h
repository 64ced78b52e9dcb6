// CTavroService: the Tavro service that starts, watches and stops the director.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Hostsys/DSEnv.h"
#include "WindowsService/DSRegistry.h"
#include "WindowsService/NTService.h"
#include "WindowsService/TavroJVM.h"

// A fixed-capacity list of owned texts: the private settings that the
// installation writes into the tree's private environment file.
class DefArgs {
public:
    explicit DefArgs(int capacity);
    DefArgs(const DefArgs& other);
    DefArgs& operator=(const DefArgs&) = delete;
    ~DefArgs();

    // Appends a copy; a full list throws the text "DefArgs::LoadArg Array full".
    void LoadArg(const char* text);
    int Count() const { return m_nCount; }
    int Capacity() const { return m_nCapacity; }
    int TotalLength() const { return m_nTotal; }
    const char* operator[](int index) const { return m_ppArgs[index]; }

private:
    int m_nCapacity;
    int m_nCount = 0;
    int m_nTotal = 0;
    std::unique_ptr<char*[]> m_ppArgs;
};

// The service "Tavro_Service": prepares the tree, refuses to start while a
// director already answers on its port, runs the director through the
// director host, reports its state and stops the director within a
// bounded number of wait rounds. The control handler and the service's own
// thread both change the status record, so every change holds a lock.
class CTavroService : public CNTService {
public:
    static constexpr const char* kServiceName = "Tavro_Service";

    // Creates the shutdown event (through the framework), hands it to the
    // socket link and lowers the process to idle priority.
    CTavroService();
    // Waits up to 10 s for the director's watch thread, then logs the end.
    ~CTavroService() override;

    // Whether `argument` is an action of the command line when it stands
    // first: -Interactive and -env (exactly), -stop, -start, -shutdown,
    // -interrogate, -version, -?, -h and --help (in any letter case).
    static bool IsAction(const char* argument);
    // The first argument that is exactly "-i" or "-u" (the program name
    // included), looked for only when the first argument after the program
    // name is not an action: after an action they are its arguments (an
    // -env value, say), never an install or a removal. Null for none.
    static const char* StandardSwitch(int argc, char** argv);
    // Installs at the StandardSwitch "-i", removes at "-u"; 0 when there is
    // neither.
    int ParseStandardArgs(int argc, char** argv) override;
    // Stores the tree home and the install switches in the private
    // environment file, installs through the framework, grants the logon
    // right to each "-a" account and creates the parameter key. A private
    // environment file that cannot be written ends it first: false, with
    // InstallRefusal saying so. Like the framework's Install it answers true
    // once the service manager could be opened, even when the creation then
    // failed and was only logged: InstallCompleted tells. A switch given twice throws the text
    // "DefArgs::LoadArg Array full" once the list is full; the program
    // refuses repeated switches before it gets here.
    bool Install(int argc, char** argv) override;
    // Removes the service through the framework; once its record is gone,
    // also the suite's registry value, the logon right that the
    // installation granted (by the NTRight record), that record and the
    // private environment file. A removal that fails leaves them all (the
    // files of a tree whose service is installed elsewhere, or not found
    // in this platform state, are never lost). The framework's result.
    bool Uninstall() override;
    // What the last Uninstall could not delete of the tree's private files
    // once the record was gone: one line a file, with the system's reason
    // and what it means that it stays; empty when nothing stayed.
    const std::vector<std::string>& RemovalLeftovers() const { return removalLeftovers_; }
    // Starts the director and waits until it is up, reporting the start
    // pending meanwhile (Initialize leaves it so); a start that fails is
    // logged (and written to standard error in the console run), reported
    // as events 104 and 111 (the latter with why, and the last lines the
    // start wrote to the director's error file) and leaves the exit code
    // ERROR_PROCESS_ABORTED. Then waits for a stop or the director's end.
    // A director that ends while no stop was asked is a failure: logged,
    // event 109 with how it ended, and the exit code
    // ERROR_SERVICE_SPECIFIC_ERROR with the director's exit code (its exit
    // status, or 128 plus the signal) as the service's own, or
    // ERROR_PROCESS_ABORTED when how it ended is not known. At a stop,
    // waits for the director in -WS rounds for the stop wait (-MSW times
    // -WS seconds), then terminates its process, which event 110 (a
    // warning) records. A director inside this process's VM that does not
    // stop ends this whole process after the stopped report.
    void Run() override;
    // Prepares the tree, the affinity and the director host and reads the
    // timings; false when the home is unknown, a director already answers
    // the probe on its port (9292, or -Port), or the parameter key is missing.
    bool OnInit() override;
    // Sets the shutdown event, waits (bounded by the stop wait) while the
    // service is still starting, then reports stop-pending.
    void OnStop() override;
    // Reports the status again (stepping the checkpoint while stopping);
    // sets the shutdown event when no director answers while not running.
    void OnInterrogate() override;
    // Does nothing: the service takes no pause.
    void OnPause() override;
    // Takes kControlSaveStatus (writes the saved registry values); refuses
    // every other code, kControlStart included.
    bool OnUserControl(DWORD code) override;

    // The state of the status record (under the status lock).
    DWORD GetState();
    bool IsStartingOrRunning();
    bool IsStoppingOrStopped();
    // Reports `state`; `step` advances the checkpoint and sets the wait
    // hint (-FF plus 1000 times -WS ms, clamped); running clears both.
    // True when the thread's last error is 0 afterwards.
    bool SetState(DWORD state, bool step);
    // Reports the current state again, with a checkpoint step when asked.
    bool UpdateStatus(bool step);
    // Idle or normal priority class for `process`; false (logged) when
    // the system refuses.
    bool SetPriorityLow(HANDLE process);
    bool SetPriorityNormal(HANDLE process);
    // The private settings every installation stores: the home variable
    // and the tree home, in a list with room for the four switch pairs.
    DefArgs LoadDefArgs();
    // Stores the known private variables of `list` (name, value pairs) in
    // the private environment file; false when the file cannot be opened
    // or a value cannot be stored. An exception is logged and gives true.
    bool SetSubProcessEnv(const DefArgs& list);
    // Why the private environment file cannot hold `name` set to `value`
    // (its record would be longer than a record may be), with the length
    // and the limit; empty when it can.
    static std::string RecordRefusal(const std::string& name, const std::string& value);

    // Reads the timings -FF, -WS and -MSW of the private environment file
    // (a value of 0 keeps the default).
    void ReadTimings();
    // The stop wait: -MSW rounds of -WS seconds, in milliseconds (clamped).
    DWORD StopWaitMs() const;

    DSEnv& Env() { return m_Env; }
    TavroJVM& Director() { return m_JVM; }
    DWORD GetMaxStartupWait() const { return m_dwMaxStartupWait; }
    DWORD GetWaitSec() const { return m_dwWaitSec; }
    DWORD GetFudgeFactor() const { return m_dwFudgeFactor; }

    static const char* const s_pRevisionH;
    static const char* const s_pRevisionCpp;

    // Start failures also go to standard error (the console run).
    void SetInteractive(bool interactive) { m_bInteractive = interactive; }

private:
    std::string ModulePath() const;
    bool Verbose() const { return m_bDebug; }
    void LogCheckPoint();
    DWORD CheckPoint();
    void SaveStatus();
    DWORD WaitHint() const;
    DWORD WaitRoundMs() const;
    void ReportStartFailure(const std::string& why);
    // Steps the checkpoint of a start that is still pending.
    void ReportStartProgress();
    void FailRun();
    void StopDirector();
    // Whether the director handle is signalled: the director has ended.
    bool DirectorEnded();
    // Records the director's end while no stop was asked as the service's
    // failure (log, event 109, exit codes).
    void FailOnDirectorEnd();
    // Event 110: the stop had to end the director, `how`.
    void WarnDirectorEndedByStop(const std::string& how);
    [[noreturn]] void EndProcessWithDirector();
    // Deletes `file` of the tree; one that stays (but for one that is not
    // there) is logged and noted in RemovalLeftovers with `meaning`.
    void NoteLeftover(const std::string& file, const std::string& meaning);

    DWORD m_dwMaxStartupWait = 30;
    DWORD m_dwWaitSec = 2;
    DWORD m_dwFudgeFactor = 100;
    DWORD m_dwMillisPerWait = 1000;
    DSEnv m_Env;
    DWORD m_dwSavedStatus = 0;
    DWORD m_dwSavedInc = 1;
    DWORD m_dwSavedControls = 0;
    TavroJVM m_JVM;
    DSRegistry m_Registry{kServiceName};
    bool m_bDoNothing = false;
    bool m_bInteractive = false;
    std::vector<std::string> removalLeftovers_;
};
