// The service manager's steps at the machine's start and stop: the automatic services started,
// the running ones sent the shutdown control.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/winsvc.h"
#include "platform/wintypes.h"

namespace platform::services {

// The status of a step that ran to its end but left one or more services
// as they were (not started, not stopped); each is named on standard error.
inline constexpr int kServiceLeftStatus = 3;

// The text of the Win32 error `code`, or "error N" for a code without one.
std::string Reason(DWORD code);

// What a stopped service's status says of why it stopped: "it stopped",
// with its exit codes where they are not 0.
std::string StoppedReason(const SERVICE_STATUS& status);

// How long the boot step waits for one service to run, at most, unless told
// otherwise: well under the 15 minutes the installed unit gives the start.
inline constexpr DWORD kDefaultStartBoundMs = 120000;

struct StepOptions {
    // The program named at the head of each line on standard error.
    std::string program = "tavroctl";
    // The most the boot step waits for one service, however its checkpoint
    // moves; a service still pending then is named and the boot moves on.
    DWORD startBoundMs = kDefaultStartBoundMs;
    // Why the boot step leaves an automatic service as it is (the manager's
    // promises for this boot of the machine); empty to start it. Without
    // one, the services' recovery records say (WhyLeftAsRecorded).
    std::function<std::string(const std::string& name)> leave;
};

// What a boot step found and left.
struct BootSummary {
    size_t automatic = 0;
    size_t running = 0;
    // "NAME did not start: why" of each automatic service that does not run.
    std::vector<std::string> notRunning;
    // One line for the service manager's status: "R of A automatic services
    // running", then the first service that did not start and why.
    std::string Line() const;
};

// Starts every service of the platform state whose start type is automatic
// (boot, system or auto start: 0, 1, 2), each after the automatic services
// its DependOnService list names, waiting for each to run while its
// checkpoint moves within its wait hint, and at most the options' bound. A
// service whose previous process is still ending is waited for and then
// started. A dependency that is no service of the platform is skipped (and
// said so); one that is a demand or disabled service must be running
// already. A service that does not start (with the reason it gave, and
// what its program wrote meanwhile), a dependency cycle, and a service
// whose dependency did not start are each named with the reason on
// standard error and in the event log, and the other services still start.
// One that options.leave gives a reason for is left as it is, and said so.
// First a line naming the state directory and the number of automatic
// services, then one line a service, on standard output. 0 when every
// automatic service runs; kServiceLeftStatus when one does not; 1 when the
// services cannot be read.
int BootServices(const StepOptions& options, BootSummary* summary = nullptr);

// Sends every running service the shutdown control (5), then waits for
// each to stop while its state or checkpoint moves within its wait hint. A
// service that refuses the control or does not stop in time is named with
// the reason on standard error. 0 when every service has stopped;
// kServiceLeftStatus when one has not; 1 when the services cannot be read.
int ShutdownServices(const StepOptions& options);

}  // namespace platform::services
