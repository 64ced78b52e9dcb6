// The resident service manager: starts the services as its own children, notices their
// unexpected ends and applies their recovery actions; the seam through which the service calls
// reach it.
#pragma once

#include <optional>
#include <string>

#include "platform/services/ServiceSteps.h"
#include "platform/winsvc.h"

namespace platform::services {

// --- The seam ------------------------------------------------------------------

// StartServiceA and ControlService carried out by the manager that serves
// this process's platform state: its result (the last error set), or
// nullopt when no manager serves it (nor is this process that manager), so
// that the caller takes the direct path. No manager serves it when its
// socket is missing, is not a private socket of this user in the state
// directory, or refuses the connection (nothing listens on it). A manager
// that does not take the connection, or answer, within the call's bound
// fails the call with ERROR_SERVICE_REQUEST_TIMEOUT, and one that lets the
// connection go with ERROR_SERVICE_NOT_ACTIVE: never a start around it.
std::optional<BOOL> StartThroughManager(const std::string& name, DWORD argc, LPCSTR* args);
std::optional<BOOL> ControlThroughManager(const std::string& name, DWORD control,
                                          LPSERVICE_STATUS status);

// Tells the manager running in this process, if any, that a start made
// here has run the service's program, so that it supervises the service
// from then on.
void NoteStarted(const std::string& name);

// --- The manager -----------------------------------------------------------------

struct ManagerOptions {
    StepOptions steps;
    // Whether it starts the automatic services first (the boot step).
    bool boot = true;
};

// Runs the manager in this process, in the foreground, until SIGTERM or
// SIGINT: takes the state directory's manager lock (one manager a state),
// listens on its socket (0600, this user and root only), runs the boot
// step, tells systemd (READY=1 and a STATUS= line naming the services that
// did not start) when NOTIFY_SOCKET is set, and supervises every service of
// the state, those it finds running by their life locks too.
//
// A service whose process ends without reporting SERVICE_STOPPED, or that
// reports it with a non-zero exit code while its failure flag is set, has
// failed: event 7031 when a restart follows (after its delay, never sooner
// than a second after the failure), 7034 otherwise, each with the reason,
// and a line on standard error. The Nth failure within the reset period of
// the one before takes the Nth action, the last one repeating; a service a
// stop or shutdown control was sent to through the manager is not started
// again. On SIGTERM or SIGINT it runs the shutdown step and ends: 0 when
// every service stopped, kServiceLeftStatus when one did not; 1 when it
// could not serve at all (said why on standard error).
int RunServiceManager(const ManagerOptions& options);

}  // namespace platform::services
