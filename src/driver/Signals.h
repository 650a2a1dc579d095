// Interruption: the end of a process that a stop signal (SIGINT, SIGTERM, SIGHUP)
// interrupted. The handler records the signal (common/StopSignal.h); the process acts on
// it at its next chance through StopIfSignalled, which DriverMain points at EndOnSignal.
#pragma once

// Ends an interrupted process. The parent sends SIGTERM to every child still alive,
// waits up to kStopGraceSeconds for them (then SIGKILL), reaps them, runs the end-of-run
// clean-up (logs, the large-page mount and the tunables it changed), prints
// "Error: Interrupted by %s. Exiting.\n" and ends by the signal's default action.
// A child prints "Error: %d: Interrupted by %s. Exiting.\n" through LogPrintf, runs its
// own clean-up and ends the same way.
[[noreturn]] void EndOnSignal();

constexpr int kStopGraceSeconds = 5;  // children's time to end after the parent's SIGTERM
