// The access-time log (-t): time-stamp-counter samples, one mean per 1024 accesses.
#pragma once

#include <cstdio>

constexpr int kAccessSamples = 1024;  // samples per line of the log

extern FILE* fpAccessTimeLog;  // the access-time log, or null
extern int idSemAccessTime;    // System V semaphore set guarding the samples
// The samples not yet written, in cycles; guarded by idSemAccessTime. Per process:
// a child inherits the parent's, which never takes samples.
extern unsigned long long timeAccess[kAccessSamples];
extern unsigned long long indexAccess;  // next free slot, 0 to 1023 between calls

// The processor's time-stamp counter (RDTSC, no fence).
unsigned long long GetTSC();
// Stores one sample (cycles); every 1024th writes the unsigned mean of the last 1024
// as "%lld\n" into the log's buffer (not flushed per line; the flush thread writes the
// buffer out once a second).
void StoreAccessTime(unsigned long long nCycles);
// Opens "/tmp/%d.access_time.out" (made afresh: CreateOwnFile), prints "File: %s\n",
// writes the header "atime\n" and creates the semaphore set (mode 0600). Leaves the
// samples as they are. Ends the process with status nErrors + 1 after
// "Error: Unable to open access time log %s\n" when the log cannot be opened.
void InitAccessTime();
// Closes the log, which writes out its buffered lines, and removes the semaphore set.
void ClearAccessTime();
// Writes out the log's buffered lines under the samples' lock. Called once a second by
// the flush thread of the rate log, which InitAccessTime starts when -r has not.
void FlushAccessTimeLog();
