// The access counters and the per-second access-rate log (-r).
#pragma once

#include <cstdio>
#include <sys/sem.h>

extern FILE* fpAccessRateLog;    // the rate log, or null
extern long long nTouchCount;    // pages read since the last tick; guarded by idSemTouchCount
extern long long nWriteCount;    // pages written since the last tick; idSemWriteCount
extern long long nAccessCount;   // pages read or written since the last tick; idSemAccessCount
extern int idSemTouchCount;      // System V semaphore set (one semaphore used as a lock)
extern int idSemWriteCount;
extern int idSemAccessCount;
extern struct sembuf semopWait;    // {0, -1, 0}: take
extern struct sembuf semopSignal;  // {0, +1, 0}: release

// Opens "/tmp/%d.access_rate.out", zeroes the counters and creates the semaphores.
void InitAccessRate();
void IncrementTouchCount();
void IncrementWriteCount();
void IncrementAccessCount();
// Writes "%lld %lld %lld\n" to the rate log and flushes it.
void WriteAccessRateLog(long long nTouch, long long nWrite, long long nAccess);
// Closes the rate log and removes the three semaphore sets.
void ClearAccessRate();
// Called by AlarmHandler once per tick; async-signal-safe. Starts the second's flush.
void RateTickFromHandler();
