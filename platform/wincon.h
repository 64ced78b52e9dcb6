// Console control handlers.
#pragma once

#include "platform/wintypes.h"

constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;
constexpr DWORD CTRL_LOGOFF_EVENT = 5;
constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrlType);

// Adds (`add` TRUE) or removes a routine that is offered the process's
// console events in turn, the last added first; one that answers TRUE ends
// the event's handling, and when none does the event takes its usual
// course. Interrupt (SIGINT) arrives as CTRL_C_EVENT, hang-up (SIGHUP) as
// CTRL_CLOSE_EVENT and a termination request (SIGTERM) as
// CTRL_SHUTDOWN_EVENT. As on the platform this layer stands in for, each
// event's routines run on a thread of the event's own, so a routine may do
// real work (stop a service, log, wait for it) while a later event is
// still offered; and a
// shutdown event ends the process once its routines have returned,
// whatever they answered, so that a termination request always ends a
// process, after the routines had their chance to clean up. A null routine
// with `add` TRUE ignores Ctrl+C. Adding a routine that is already in the
// list keeps one entry. The thread is the process's own: in a child made by
// fork the signals take their usual course until it adds a routine itself.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add);
