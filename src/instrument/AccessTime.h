// The access-time log (-t): time-stamp-counter samples, one mean per 1024 accesses.
#pragma once

#include <cstdio>

#include "instrument/Rate.h"

constexpr int kAccessSamples = 1024; // samples per line of the log

extern FILE* fpAccessTimeLog; // the access-time log, or null

// One thread's accesses that are not yet part of a line: how many, and the cycles they
// took together. A worker times a run of accesses between two reads of the counter, so
// that the reads cost next to nothing per access; a run never passes the end of the
// thread's block of 1024 (AccessesToLine), so every line is the exact mean of 1024
// accesses. Only the thread that owns the slot (MyThreadSlot) reads or writes them; they
// pass to the process's samples below, and back, under the log's lock.
struct alignas(64) TimeSamples {
    unsigned long long nCycles; // cycles of the accesses held, summed (unsigned: wraps)
    int nStored;                // accesses held, 0 to 1023 between calls
    bool fBound;                // the thread has taken the process's samples over (MyTimeSamples)
};
extern TimeSamples timeSamples[kThreadSlots]; // slot k's accesses

// The process's samples that are in no thread's hands and not yet part of a line: the
// part blocks of workers that ended, one sample per access (each access of a part block
// counts as the block's mean, its remainder spread over the first ones). Guarded by the
// log's lock. Per process: a child inherits the parent's, which never takes samples.
extern unsigned long long timeAccess[kAccessSamples];
extern unsigned long long indexAccess; // samples held, 0 to 1023 between calls

// The processor's time-stamp counter (RDTSC, no fence). Inline, so that a timed
// interval holds the accesses and the two reads of the counter, and no call.
inline unsigned long long GetTSC()
{
    return __builtin_ia32_rdtsc();
}

// The calling thread's samples. At the thread's first call it takes over the process's
// samples, so that with one worker every line is the mean of 1024 consecutive accesses
// of that worker, over commands too. Workers take it once, before their loop.
TimeSamples* MyTimeSamples();

// Out of line: writes the mean of the 1024 accesses held in pSamples as a line (see
// StoreAccessRun) and empties it.
void WriteAccessTimeMean(TimeSamples* pSamples);

// How many accesses the next timed run may hold: those left to the end of the thread's
// block of 1024, 1 to 1024.
inline int AccessesToLine(const TimeSamples* pSamples)
{
    return kAccessSamples - pSamples->nStored;
}

// Stores a run of nAccesses accesses (1 to AccessesToLine(pSamples)) timed together in
// nCycles. When the thread's block reaches 1024 accesses, the unsigned mean of their
// cycles goes as "%lld\n" into the log's buffer. Lines reach the file once a second (the
// flush thread) or when the buffer is full, always whole.
inline void StoreAccessRun(TimeSamples* pSamples, unsigned long long nCycles, int nAccesses)
{
    pSamples->nCycles += nCycles;
    pSamples->nStored += nAccesses;
    if (pSamples->nStored >= kAccessSamples)
        WriteAccessTimeMean(pSamples);
}

// Stores one access timed alone (a writer's page: its write and sync).
inline void StoreAccessTime(TimeSamples* pSamples, unsigned long long nCycles)
{
    StoreAccessRun(pSamples, nCycles, 1);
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
