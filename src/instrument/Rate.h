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

// The semctl argument, which the caller defines on Linux.
union SemArg {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};
extern union SemArg semArg;  // val is set to 1 before each SETVAL; shared with the access-time log

// Takes semaphore 0 of the set *pIdSem with semopWait, repeating a wait that a signal
// cut short until it has the semaphore. A set that does not exist (id -1) is not
// waited for. Shared with the access-time log.
void SemTake(const int* pIdSem);
// Releases semaphore 0 of the set *pIdSem with semopSignal.
void SemGive(const int* pIdSem);

// Opens "/tmp/%d.access_rate.out" (no symbolic link followed), prints "File: %s\n",
// writes the header, zeroes the counters, creates the three semaphore sets (mode 0600)
// and starts the thread that writes one line per tick. Ends the process with status
// nErrors + 1 after "Error: Unable to open access rate log %s\n" when the log cannot
// be opened, and likewise after its own Error line when the thread cannot start.
void InitAccessRate();
// Each adds 1 to its counter under the counter's semaphore.
void IncrementTouchCount();
void IncrementWriteCount();
void IncrementAccessCount();
// Writes "%lld %lld %lld\n" to the rate log and flushes it.
void WriteAccessRateLog(long long nTouch, long long nWrite, long long nAccess);
// Stops the flush thread (writing the lines of ticks already counted), closes the rate
// log and removes the three semaphore sets. No line is written after it.
void ClearAccessRate();
// Called by AlarmHandler once per tick; async-signal-safe. While the log is open it
// wakes the flush thread, which writes the second's line and zeroes the counters.
void RateTickFromHandler();
