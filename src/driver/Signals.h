// Interruption: SIGINT, SIGTERM and SIGHUP recorded by a handler and acted on by the
// process at its next chance, and the end of a process that was interrupted.
#pragma once

#include "common/ProcState.h"  // nStopSignal, StopRequested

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

// The signal's name ("SIGTERM"), or "signal N" for one without a name here.
const char* SignalName(int nSignal);

// When a stop signal came, ends the process: see EndOnSignal. Otherwise returns.
// Called by the interpreter's thread only, never by a worker.
void StopIfSignalled();

// Ends an interrupted process. The parent sends SIGTERM to every child still alive,
// waits up to kStopGraceSeconds for them (then SIGKILL), reaps them, runs the end-of-run
// clean-up (logs, the large-page mount and the tunables it changed), prints
// "Error: Interrupted by %s. Exiting.\n" and ends by the signal's default action.
// A child prints "Error: %d: Interrupted by %s. Exiting.\n" through LogPrintf, runs its
// own clean-up and ends the same way.
[[noreturn]] void EndOnSignal();

constexpr int kStopGraceSeconds = 5;  // children's time to end after the parent's SIGTERM
