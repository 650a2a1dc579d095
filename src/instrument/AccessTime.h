// The access-time log (-t): time-stamp-counter samples, one mean per 1024 accesses.
#pragma once

#include <cstdio>

#include "instrument/Rate.h"

constexpr int kAccessSamples = 1024; // samples per line of the log

extern FILE* fpAccessTimeLog; // the access-time log, or null

// One thread's samples that are not yet part of a line, in cycles. Only the thread that
// owns the slot (MyThreadSlot) reads or writes them; they pass to the process's samples
// below, and back, under the log's lock.
struct alignas(64) TimeSamples {
    unsigned long long nSample[kAccessSamples];
    int nStored; // samples held, 0 to 1023 between calls
    bool fBound; // the thread has taken the process's samples over (MyTimeSamples)
};
extern TimeSamples timeSamples[kThreadSlots]; // slot k's samples

// The process's samples that are in no thread's hands and not yet part of a line: the
// part blocks of workers that ended. Guarded by the log's lock. Per process: a child
// inherits the parent's, which never takes samples.
extern unsigned long long timeAccess[kAccessSamples];
extern unsigned long long indexAccess; // samples held, 0 to 1023 between calls

// The processor's time-stamp counter (RDTSC, no fence). Inline, so that a timed
// interval holds the access and the two reads of the counter, and no call.
inline unsigned long long GetTSC()
{
    return __builtin_ia32_rdtsc();
}

// The calling thread's samples. At the thread's first call it takes over the process's
// samples, so that with one worker every line is the mean of 1024 consecutive accesses
// of that worker, over commands too. Workers take it once, before their loop.
TimeSamples* MyTimeSamples();

// Out of line: writes the mean of the 1024 samples of pSamples as a line (see
// StoreAccessTime) and empties it.
void WriteAccessTimeMean(TimeSamples* pSamples);

// Stores one sample (cycles) in the thread's own samples; every 1024th writes the
// unsigned mean of the thread's last 1024 as "%lld\n" into the log's buffer. Lines reach
// the file once a second (the flush thread) or when the buffer is full, always whole.
inline void StoreAccessTime(TimeSamples* pSamples, unsigned long long nCycles)
{
    pSamples->nSample[pSamples->nStored] = nCycles;
    if (++pSamples->nStored == kAccessSamples)
        WriteAccessTimeMean(pSamples);
}

// At the end of the thread that owned slot iSlot (called by the slot's release): its
// part block joins the process's samples, which give a line whenever they reach 1024.
void EndThreadSamples(int iSlot);

// Opens "/tmp/%d.access_time.out" (made afresh: CreateOwnFile), prints "File: %s\n" and
// writes the header "atime\n". Leaves the samples as they are. Ends the process with
// status nErrors + 1 after "Error: Unable to open access time log %s\n" when the log
// cannot be opened.
void InitAccessTime();
// Closes the log, which writes out its lines. The process's samples and the calling
// thread's, fewer than 1024 each, are dropped with it.
void ClearAccessTime();
// Writes out the log's lines under its lock. Called once a second by the flush thread.
void FlushAccessTimeLog();
// Take and give the log's lock: the fork handlers hold it across a fork, so that no
// child starts with it taken.
void LockAccessTimeLog();
void UnlockAccessTimeLog();
