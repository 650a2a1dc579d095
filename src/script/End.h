// How a process of the run ends: EndProcess (a failing command, UNSPAWN, PAGESIZE's
// exits), the release every end makes (ReleaseProcessResources), and the parent's count
// of the children that failed over the run (ReapAllChildren). Called by the interpreter
// and by DriverMain; the end of an interrupted process (EndOnSignal) uses the release.
#pragma once

// Children that failed in this run, over all cycles, and the shell status of the first
// of them (0 while none failed). Written only by the parent's ReapAllChildren.
extern int nFailedChildren;
extern int nFirstChildFailure;

// Waits for every child of the parent that is still alive (ReapChildren) and adds those
// that failed to nFailedChildren.
void ReapAllChildren();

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
