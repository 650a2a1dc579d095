// DoSpawn forks the children that do the memory work; ReapChildren waits for them.
// The table of forked children, and the keyword each child runs, shared with the parent.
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
    long long nOomKills;       // OOM kills of the parent's memory cgroup at the fork; -1 unknown
    long long nOomKillsAtEnd;  // the same when SIGKILL ended it; -1 otherwise
};

constexpr int kUnspawnStatus = 236;  // exit status of a child ended by UNSPAWN: not a failure

// Every child of the run, in fork order; grows as children are forked (nChildRecords
// entries in use). Empty in a child.
extern ChildRecord* pChildren;
extern int nChildRecords;

constexpr int kMaxChildCmds = 65536;  // children whose keyword is kept; later ones are unknown
constexpr int kChildCmdLen = 16;      // a keyword as a child notes it, terminator included

// The keyword each child is running, entry k for the child of pChildren[k] ("" before
// its first command and after its last): a shared anonymous mapping that the first
// DoSpawn makes, so that the parent can say what a child ended in. Null before that, or
// when it could not be made (the commands are then unknown).
extern char (*pChildCmds)[kChildCmdLen];
extern int iChildCmd;  // in a child, its entry in pChildCmds; -1 in the parent or when none

// Notes in this child's entry of pChildCmds that it now runs szKeyword ("" for none).
// Called by the interpreter; does nothing in the parent or a child without an entry.
void NoteChildCommand(const char* szKeyword);

// What a child tells the parent besides its keyword, also when it is killed outright:
// bits in its entry of pChildFlags (a shared anonymous mapping made with pChildCmds,
// entry k for the child of pChildren[k]; null when it could not be made). The parent
// reads an entry once the child has ended.
constexpr int kChildBadPage = 1;      // a check found a bad page (its backing file is kept)
constexpr int kChildUncorrected = 2;  // the kernel counted uncorrected memory errors (EDAC)
constexpr int kChildBackingFile = 4;  // its backing file may exist: being made, or made and
                                      // not removed by the child itself
extern int* pChildFlags;

// Bad memory this process has found: bad pages and rises of the kernel's uncorrected
// error counts. Written by NoteBadMemory in the interpreter's thread; the run summary
// compares it before and after each command.
extern long long nBadMemoryFound;

// In a child: sets (fSet) or clears the bits nFlag in its entry of pChildFlags. Does
// nothing in the parent or a child without an entry.
void NoteChildFlag(int nFlag, bool fSet);

// In a child: one more finding of bad memory, of the kind nFlag (kChildBadPage or
// kChildUncorrected): counts it in nBadMemoryFound and sets the bit for the parent.
void NoteBadMemory(int nFlag);

// In the parent: the bits of the child of pChildren[iRecord], 0 when none are known.
int ChildFlags(int iRecord);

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
