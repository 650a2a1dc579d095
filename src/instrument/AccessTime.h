// The access-time log (-t): time-stamp-counter samples, one mean per 1024 accesses.
#pragma once

#include <cstdio>

extern FILE* fpAccessTimeLog;  // the access-time log, or null
extern int idSemAccessTime;    // System V semaphore set guarding the samples

// The processor's time-stamp counter.
unsigned long long GetTSC();
// Stores one sample (cycles); every 1024th writes the mean of the last 1024.
void StoreAccessTime(unsigned long long nCycles);
// Opens "/tmp/%d.access_time.out" and creates the semaphore.
void InitAccessTime();
// Closes the log and removes the semaphore set.
void ClearAccessTime();
