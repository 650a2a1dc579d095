// The command line, the global cycles and the shutdown of a run. Called by main.
#pragma once

// Runs the tool: parses the options, sets up the page size, logs and tick, runs
// global cycles until the run time has passed, and shuts down. Returns the exit
// status (or ends the process on the fatal start-up paths).
int DriverMain(int argc, char** argv);

// Ends this process with nStatus. In the parent it first waits for every child it forked
// (they run on to their own end), prints one line per failed child (PrintFailedChildren)
// and "Error: %d childred failed to exit with 0 status\n" when any failed, closes its
// logs, puts back the machine settings the run changed, and exits with nStatus, or when
// that is 0 with the first failed child's status. In a child it exits with nStatus (see
// ReleaseProcessResources).
[[noreturn]] void EndProcess(int nStatus);

// What every end of a process releases, whichever way it ends (also a fatal exit from
// a worker, through atexit): in a child its backing file (kept as evidence after bad
// memory); in the run's parent the machine settings (a second call finds nothing left
// to do).
void ReleaseProcessResources();
