// The children of the run as the parent sees them: the table of the children it forked
// (written by DoSpawn and the reaping), and what each child notes for the parent in
// shared memory, its keyword and its flags, which the parent reads after the child's end
// even when it was killed outright. Written by spawning and reaping, the interpreter
// (keywords), the pool (backing file) and the checkers (bad memory); read by the
// failed-child lines, the run summary and the end of the run.
#pragma once

#include <sys/types.h>

// One child the parent forked, in fork order. Written only by the parent's main thread.
struct ChildRecord {
    int pid;
    int nIndex;               // 0 to n of the SPAWN that forked it
    int nCycle;               // the global cycle that forked it
    int nStatus;              // as a shell shows it (exit status, or 128 + signal); -1 while alive
    int nWaitStatus;          // the status wait gave; -1 while alive
    long long nOomKills;      // OOM kills of the parent's memory cgroup at the fork; -1 unknown
    long long nOomKillsAtEnd; // the same when SIGKILL ended it; -1 otherwise
};

constexpr int kUnspawnStatus = 236; // exit status of a child ended by UNSPAWN: not a failure
constexpr int kUncorrectableStatus = 231; // a child that set aside uncorrectable pages

// Every child of the run, in fork order; grows as children are forked (nChildRecords
// entries in use). Empty in a child.
extern ChildRecord* pChildren;
extern int nChildRecords;

// Adds the record of child pid, index k of its SPAWN, forked in the current global cycle
// with nOomKills OOM kills counted at the fork, and returns its index. A record that
// cannot be stored (no memory) leaves the child unlisted, which only its reaping then
// does not note, and returns -1.
int AddChildRecord(pid_t pid, int k, long long nOomKills);

constexpr int kMaxChildCmds = 65536; // children whose keyword is kept; later ones are unknown
constexpr int kChildCmdLen = 16;     // a keyword as a child notes it, terminator included

// The keyword each child is running, entry k for the child of pChildren[k] ("" before
// its first command and after its last): a shared anonymous mapping that the first
// DoSpawn makes, so that the parent can say what a child ended in. Null before that, or
// when it could not be made (the commands are then unknown).
extern char (*pChildCmds)[kChildCmdLen];
extern int iChildCmd; // in a child, its entry in pChildCmds; -1 in the parent or when none

// Makes the shared keyword and flag mappings, once; without them the commands stay
// unknown and the flags 0. Called by DoSpawn before its first fork.
void MapChildCmds();

// Notes in this child's entry of pChildCmds that it now runs szKeyword ("" for none).
// Called by the interpreter; does nothing in the parent or a child without an entry.
void NoteChildCommand(const char* szKeyword);

// What a child tells the parent besides its keyword, also when it is killed outright:
// bits in its entry of pChildFlags (a shared anonymous mapping made with pChildCmds,
// entry k for the child of pChildren[k]; null when it could not be made). The parent
// reads an entry once the child has ended.
constexpr int kChildBadPage = 1;     // a check found a bad page (its backing file is kept)
constexpr int kChildUncorrected = 2; // the kernel counted uncorrected memory errors (EDAC)
constexpr int kChildBackingFile = 4; // its backing file may exist: being made, or made and
                                     // not removed by the child itself
constexpr int kChildSetAside = 8; // a page was set aside after an uncorrectable error
extern int* pChildFlags;
// Pages each child set aside after uncorrectable errors, entry k for the child of
// pChildren[k]: a shared anonymous mapping made with pChildCmds (null when it could not
// be made). Written by the child (NoteChildSetAside), read by the parent after its end.
extern int* pChildSetAside;

// In a child: sets (fSet) or clears the bits nFlag in its entry of pChildFlags. Does
// nothing in the parent or a child without an entry.
void NoteChildFlag(int nFlag, bool fSet);

// In the parent: the bits of the child of pChildren[iRecord], 0 when none are known.
int ChildFlags(int iRecord);

// In a child: notes that it has set aside nPages pages in all (sets kChildSetAside
// too). In the parent: the pages the child of pChildren[iRecord] set aside, 0 when none
// are known.
void NoteChildSetAside(long long nPages);
int ChildSetAside(int iRecord);
