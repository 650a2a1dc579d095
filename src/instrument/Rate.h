// The access counters and the per-second access-rate log (-r), the slots that hold each
// counting thread's counts and time samples, and the flush thread that writes the rate
// and time logs out once a second.
#pragma once

#include <atomic>
#include <cstdio>

#include "common/ScriptState.h"

extern FILE* fpAccessRateLog; // the rate log, or null

// One thread's counts. They only grow: each line of the log is their growth, summed over
// the slots, since the line before. Only the thread that owns the slot writes them (a
// load and a store, which compile to a plain add), and the flush thread only reads them,
// so a count costs no lock, no locked instruction and no system call. Each slot has a
// cache line of its own, so threads that count never write the same line.
struct alignas(64) RateCounts {
    std::atomic<long long> nTouchCount{0};  // pages read
    std::atomic<long long> nWriteCount{0};  // pages written
    std::atomic<long long> nAccessCount{0}; // pages read or written
};
static_assert(std::atomic<long long>::is_always_lock_free);

// Threads that count or sample at once, at most: a command's workers and the
// interpreter's thread, with room to spare for callers of the library beside them.
constexpr int kThreadSlots = 2 * kMaxWorkers + 2;
// Slot k's counts; slot k is owned by one thread at a time (see MyThreadSlot).
extern RateCounts rateCounts[kThreadSlots];

// The calling thread's slot, 0 to kThreadSlots - 1: claimed at the thread's first call and
// kept until the thread ends, when its partial block of time samples joins the process's
// (EndThreadSamples) and the slot becomes free. When every slot is taken (more than
// kThreadSlots threads counting at once, which the tool never starts) it waits for one.
int MyThreadSlot();
// The calling thread's counts. Workers take it once, before their loop.
RateCounts* MyRateCounts();

// Each adds 1 to its counter of the thread's own counts. The access count is stored
// last and with release order, and the flush reads it first: a page's access is never
// in an earlier line than its touch or write.
inline void IncrementTouchCount(RateCounts* pCounts)
{
    const long long n = pCounts->nTouchCount.load(std::memory_order_relaxed);
    pCounts->nTouchCount.store(n + 1, std::memory_order_relaxed);
}
inline void IncrementWriteCount(RateCounts* pCounts)
{
    const long long n = pCounts->nWriteCount.load(std::memory_order_relaxed);
    pCounts->nWriteCount.store(n + 1, std::memory_order_relaxed);
}
inline void IncrementAccessCount(RateCounts* pCounts)
{
    const long long n = pCounts->nAccessCount.load(std::memory_order_relaxed);
    pCounts->nAccessCount.store(n + 1, std::memory_order_release);
}

// Opens "/tmp/%d.access_rate.out" (made afresh: CreateOwnFile), prints "File: %s\n",
// writes the header, starts the counts from zero and starts the thread that writes one
// line per tick. Ends the process with status nErrors + 1 after
// "Error: Unable to open access rate log %s\n" when the log cannot be opened, and
// likewise after its own Error line when the thread cannot start.
void InitAccessRate();
// Writes "%lld %lld %lld\n" to the rate log and flushes it.
void WriteAccessRateLog(long long nTouch, long long nWrite, long long nAccess);
// Stops the flush thread (writing the lines of ticks already counted) and closes the
// rate log. No line is written after it; counts since the last tick are dropped.
void ClearAccessRate();
// Called by AlarmHandler once per tick; async-signal-safe. While the rate log or the
// access-time log is open it wakes the flush thread, which writes the second's rate line
// and writes out the access-time log's lines.
void RateTickFromHandler();
// Starts (true) or ends (false) the once-a-second write-out of the access-time log by
// the flush thread, starting the thread when the rate log has not. Called by
// InitAccessTime and ClearAccessTime; after false the flusher no longer touches the log.
void SetTimeLogFlushing(bool fOn);
