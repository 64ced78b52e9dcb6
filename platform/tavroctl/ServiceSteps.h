// The service manager's steps at the machine's start and stop: `tavroctl boot` and
// `tavroctl shutdown`.
#pragma once

#include <string>

#include "platform/wintypes.h"

namespace tavroctl {

// The text of the Win32 error `code`, or "error N" for a code without one.
std::string Reason(DWORD code);

// The status of a step that ran to its end but left one or more services
// as they were (not started, not stopped); each is named on standard error.
inline constexpr int kServiceLeftStatus = 3;

// Starts every service of the platform state whose start type is automatic
// (boot, system or auto start: 0, 1, 2), each after the automatic services
// its DependOnService list names, waiting for each to run while its
// checkpoint moves within its wait hint. A dependency that is no service of
// the platform is skipped (and said so); one that is a demand or disabled
// service must be running already. A service that does not start, a
// dependency cycle, and a service whose dependency did not start are each
// named with the reason on standard error and in the event log, and the
// other services still start. One line a service on standard output.
// 0 when every automatic service runs; kServiceLeftStatus when one does
// not; 1 when the services cannot be read.
int BootServices();

// Sends every running service the shutdown control (5), then waits for
// each to stop while its state or checkpoint moves within its wait hint. A
// service that refuses the control or does not stop in time is named with
// the reason on standard error. 0 when every service has stopped;
// kServiceLeftStatus when one has not; 1 when the services cannot be read.
int ShutdownServices();

}  // namespace tavroctl
