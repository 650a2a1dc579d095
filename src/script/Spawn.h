// DoSpawn forks the children that do the memory work; ReapChildren waits for them and
// NoteChildEnd notes how each ended, in the table of forked children (Children.h).
// Called by the interpreter (SPAWN, the implicit spawn), DriverMain and the end of a run.
#pragma once

#include <sys/types.h>

#include "common/Children.h"  // the table of forked children these fill

// Ms between two looks at the children while waiting for them.
constexpr int kReapNapMs = 100;

// Forks n + 1 children, numbered 0 to n, about a second apart. Returns -1 after its
// Error line for a negative n or a failed fork; 0 in the parent after the forks, in
// every new child, and in a child asked to spawn ("Info: fIsSpawned is %d\n").
int DoSpawn(int n);

// Waits for up to nWanted children to end, stopping early when no child is left. Looks
// for a stop signal every kReapNapMs while children are alive (and ends the run when
// one came). Returns the number of
// children that failed: ended by a signal, or exited with a status other than 0 and
// 236 (UNSPAWN). When *pFirstFailure is 0 it receives the status of the first failed
// child (its exit status, or 128 + the signal number); it may be null.
int ReapChildren(int nWanted, int* pFirstFailure);

// Notes in the table that child pid ended with the wait status wstatus (and, when SIGKILL
// ended it, the OOM-kill count of the moment), takes its part of the run summary, and
// removes the backing file a child that could not clean up left behind (unless a check
// kept it as evidence). Returns its status as a failure counts it: 0 for a clean end or
// UNSPAWN, else as a shell shows it.
int NoteChildEnd(pid_t pid, int wstatus);
