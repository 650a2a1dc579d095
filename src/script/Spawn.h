// DoSpawn forks the children that do the memory work; ReapChildren waits for them.
// Called by the interpreter (SPAWN, the implicit spawn) and by DriverMain.
#pragma once

#include <sys/types.h>

// One child the parent forked, in fork order. Written only by the parent's main thread.
struct ChildRecord {
    int pid;
    int nIndex;       // 0 to n of the SPAWN that forked it
    int nCycle;       // the global cycle that forked it
    int nStatus;      // as a shell shows it (exit status, or 128 + signal); -1 while alive
    int nWaitStatus;  // the status wait gave; -1 while alive
};

// Every child of the run, in fork order; grows as children are forked (nChildRecords
// entries in use). Empty in a child.
extern ChildRecord* pChildren;
extern int nChildRecords;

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

// Notes in the table that child pid ended with the wait status wstatus. Returns its
// status as a failure counts it: 0 for a clean end or UNSPAWN, else as a shell shows it.
int NoteChildEnd(pid_t pid, int wstatus);
