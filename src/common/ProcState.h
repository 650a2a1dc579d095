// The role of this process, its children, its error count, seed and tick counters.
// Defined in Globals.cpp. The durations are shared with the SIGALRM handler.
#pragma once

#include <atomic>

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<long long>::is_always_lock_free);

extern int fIsSpawned;  // 0 in the parent, 1 in a child; set by DoSpawn in the child
extern int nChildID;    // -1 in the parent, the child's index in a child
extern int nChildren;   // n of the parent's last completed SPAWN, 0 before

// Error count of this process, exit status of several fatal paths. Raised by
// several writer threads at once, so every update is one atomic add.
extern std::atomic<long long> nErrors;

extern long long nSeed;  // seconds since the epoch at the start of this process

// Process id of the run's parent (the process the operator started); set by DriverMain
// before any fork, so children know their run. 0 before that (unit tests).
extern int nRunPid;
// The global cycle being run, 0 first; set by the parent's cycle loop, inherited by the
// children forked in it.
extern int nGlobalCycle;
// 1 once the parent waited in the current cycle (a WAIT, a fork); RunCycles resets it
// and pauses until the next tick after a cycle that waited for nothing.
extern int fCycleWaited;

// The first of SIGINT, SIGTERM or SIGHUP this process received; 0 while none came.
// Written only by the stop handler (a later signal keeps the first); read afresh by
// every loop that must stop: workers between pages, checkers between stretches of
// pages, waits and the reaping between naps.
extern std::atomic<int> nStopSignal;

// True once a stop signal came. A relaxed load: the loops only need to see it soon.
inline bool StopRequested() { return nStopSignal.load(std::memory_order_relaxed) != 0; }

// Ticks (seconds) counted by AlarmHandler. Loaded afresh at every loop test.
extern std::atomic<int> tCurrentDuration; // since the last reset; tick, Wait, touch workers
extern std::atomic<int> tGlobalDuration;  // since start-up; written only by the tick

// The exit status for an error count: its low 8 bits, except that a count other than 0
// never shows as 0 (a multiple of 256 becomes 255), so a failure never reads as success.
inline int ErrorCountStatus(long long nCount)
{
    const int nStatus = static_cast<int>(nCount & 0xff);
    return nCount != 0 && nStatus == 0 ? 255 : nStatus;
}
