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
// cut short until it has the semaphore. When the set cannot be used (it was never made,
// or another program removed it) it takes a mutex that stands in for that set instead.
// Returns true when it holds the semaphore, false when it holds the stand-in; the
// result goes to SemGive. Shared with the access-time log.
bool SemTake(const int* pIdSem);
// Releases what SemTake took: semaphore 0 of the set with semopSignal, or the stand-in.
void SemGive(const int* pIdSem, bool fSemaphore);
// Makes a set of one semaphore with the value 1 (mode 0600) under key, or a private set
// when another set already holds that key. Returns its id, or -1 when no set can be made.
int MakeSemLock(key_t key);
// Removes the set *pIdSem when this process made it (never a set inherited from a parent
// or opened by key), and sets *pIdSem to -1.
void RemoveSemLock(int* pIdSem);

// Opens "/tmp/%d.access_rate.out" (made afresh: CreateOwnFile), prints "File: %s\n",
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
// Called by AlarmHandler once per tick; async-signal-safe. While the rate log or the
// access-time log is open it wakes the flush thread, which writes the second's rate line
// (zeroing the counters) and writes out the access-time log's buffered lines.
void RateTickFromHandler();
// Starts (true) or ends (false) the once-a-second write-out of the access-time log by
// the flush thread, starting the thread when the rate log has not. Called by
// InitAccessTime and ClearAccessTime; after false the flusher no longer touches the log.
void SetTimeLogFlushing(bool fOn);
