// Service control: the services database, starting, controlling and
// querying services, and the dispatcher that a service process runs.
#pragma once

#include "platform/winerror.h"
#include "platform/wintypes.h"

// A service's configuration lives in the registry under
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\<name>. Where the
// resident manager (platform/services/ServiceManager.h) serves the platform
// state, StartServiceA and ControlService are carried out by it, so that
// it starts the services as its own children and sees them end; where it
// does not, StartServiceA runs the service's program itself as a detached
// process in session 0. Controls reach the process that runs
// StartServiceCtrlDispatcherA over a local socket in the platform state
// directory, and the last status a service reported is kept in a file
// there, so every process of the machine can read it.

struct ServiceControlHandle;
using SC_HANDLE = ServiceControlHandle*;
struct ServiceStatusHandle;
using SERVICE_STATUS_HANDLE = ServiceStatusHandle*;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

// The status with the id of the service's process, for QueryServiceStatusEx.
struct SERVICE_STATUS_PROCESS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
    DWORD dwProcessId;
    DWORD dwServiceFlags;
};
using LPSERVICE_STATUS_PROCESS = SERVICE_STATUS_PROCESS*;

// Information levels of QueryServiceStatusEx; a caller may pass any number.
enum SC_STATUS_TYPE : int { SC_STATUS_PROCESS_INFO = 0 };

using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD argc, LPSTR* argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

struct SERVICE_TABLE_ENTRYA {
    LPSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

struct SERVICE_DESCRIPTIONA {
    LPSTR lpDescription;
};

// What the manager does on a service's failure: nothing, or start it again.
// A reboot or a command is not done on this platform.
enum SC_ACTION_TYPE : int {
    SC_ACTION_NONE = 0,
    SC_ACTION_RESTART = 1,
    SC_ACTION_REBOOT = 2,
    SC_ACTION_RUN_COMMAND = 3
};

struct SC_ACTION {
    SC_ACTION_TYPE Type;
    DWORD Delay;  // milliseconds
};

// A service's recovery actions: the Nth failure within dwResetPeriod
// seconds of the one before takes the Nth action, the last one repeating.
struct SERVICE_FAILURE_ACTIONSA {
    DWORD dwResetPeriod;
    LPSTR lpRebootMsg;
    LPSTR lpCommand;
    DWORD cActions;
    SC_ACTION* lpsaActions;
};

// Whether a service that reports SERVICE_STOPPED with a non-zero exit code
// has failed too (not only one whose process ends without reporting it).
struct SERVICE_FAILURE_ACTIONS_FLAG {
    BOOL fFailureActionsOnNonCrashFailures;
};

// Access rights (accepted, not enforced).
constexpr DWORD DELETE = 0x00010000;
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// Service types, start types and error control.
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;
constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_ERROR_SEVERE = 2;
constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

// States.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

// Controls. Codes 128 to 255 are the service's own.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;

// Controls accepted.
constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;

// ChangeServiceConfig2A and QueryServiceConfig2A information levels.
constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;
constexpr DWORD SERVICE_CONFIG_FAILURE_ACTIONS = 2;
constexpr DWORD SERVICE_CONFIG_FAILURE_ACTIONS_FLAG = 4;

// The services database. Only the local machine's is available.
SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD access);
// Records a new service. The password is checked for nothing and never
// stored; an account other than LocalSystem must be a user of the system.
SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR serviceName, LPCSTR displayName, DWORD access,
                         DWORD serviceType, DWORD startType, DWORD errorControl,
                         LPCSTR binaryPathName, LPCSTR loadOrderGroup, LPDWORD tagId,
                         LPCSTR dependencies, LPCSTR serviceStartName, LPCSTR password);
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD access);
// Removes the service's record (with every key below it); a running
// service is removed when it reports that it has stopped.
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);

// Exported by name, so that a program can look it up in the system
// library ("ADVAPI32") at run time.
// The failure-actions level: a null lpsaActions leaves the actions and the
// reset period as they are, cActions 0 removes them; a null lpRebootMsg or
// lpCommand is left alone, an empty one cleared, any other refused
// (ERROR_NOT_SUPPORTED), as are the reboot and run-command actions.
extern "C" BOOL ChangeServiceConfig2A(SC_HANDLE service, DWORD infoLevel, LPVOID info);
// The description, failure-actions or failure-flag level into `buffer`: the
// structure, then what its pointers point at. A buffer too small fails with
// ERROR_INSUFFICIENT_BUFFER and sets *bytesNeeded.
BOOL QueryServiceConfig2A(SC_HANDLE service, DWORD infoLevel, LPBYTE buffer, DWORD bufferSize,
                          LPDWORD bytesNeeded);

// Runs the service's program (its image path: the program, optionally in
// double quotes, and its arguments, as platform::SplitImagePath splits
// them) and returns once the program's
// dispatcher has started the service's entry point, which gets the
// service name and `args`.
BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* args);
// Hands `control` to the service's handler and returns the status the
// service reported by then.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
// The status as QueryServiceStatus gives it, as a SERVICE_STATUS_PROCESS
// in `buffer`, with the id of the process that runs the service (0 while
// it is stopped or its process is not yet known). A buffer smaller than the
// record fails with ERROR_INSUFFICIENT_BUFFER and sets *bytesNeeded; any
// other level than SC_STATUS_PROCESS_INFO fails with ERROR_INVALID_LEVEL.
BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE infoLevel, LPBYTE buffer,
                          DWORD bufferSize, LPDWORD bytesNeeded);

// In the service's process: runs the entry point of the started service on
// a thread of its own and its control handler on the calling thread;
// returns once the service has reported SERVICE_STOPPED and its entry
// point has returned. Fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT in
// a process that StartServiceA did not start.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* serviceTable);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR serviceName, LPHANDLER_FUNCTION handler);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status);
