// The stop signals SIGINT, SIGTERM and SIGHUP: the handler that records them, the watch
// a new child keeps on its parent, their names, and StopIfSignalled, which every loop of
// the interpreter's thread that waits calls to end the process once one came. How an
// interrupted process ends belongs to the driver (EndOnSignal), which hands it down here
// at start-up (pfnEndOnSignal), so that the waits below it need not include it.
#pragma once

#include "common/ProcState.h" // nStopSignal, StopRequested

// Installs StopHandler for SIGINT, SIGTERM and SIGHUP (with SA_RESTART, so no write or
// wait is cut short and nothing printed is lost) and ignores SIGPIPE, so that a reader
// that goes away costs the copies it would have read and nothing else. Called once by
// DriverMain before anything changes the machine; children inherit both.
void InstallStopHandlers();

// The handler: records the signal and nothing else (async-signal-safe).
void StopHandler(int nSignal);

// In a new child, right after the fork: asks the kernel for SIGTERM when the parent
// dies, and raises it at once when the parent (process nParentPid) is already gone.
void WatchParent(int nParentPid);

// The signal's name ("SIGTERM"), or null for one without a name here.
const char* SignalName(int nSignal);

// How this process ends once a stop signal came: EndOnSignal, set by DriverMain at
// start-up before the stop handlers are installed; it does not return. Null until then
// (a unit test calls the library without DriverMain).
extern void (*pfnEndOnSignal)();

// When a stop signal came, ends the process through pfnEndOnSignal (or, while that is
// null, by the signal's default action, as EndBySignal). Otherwise returns. Called by
// the interpreter's thread only, never by a worker.
void StopIfSignalled();

// The last step of an interrupted process: writes out every stream, then ends the
// process by nSignal's default action, so that a shell sees it ended by that signal.
[[noreturn]] void EndBySignal(int nSignal);
