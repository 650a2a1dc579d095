// TouchThread, the worker body of SEQTOUCH and WSTOUCH: reads the pages of its slice of
// the primary range for a number of seconds or iterations. Started by Controller.
#include "workers/Touch.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "common/Options.h"
#include "common/PoolState.h"
#include "common/ProcState.h"
#include "common/Random.h"
#include "common/ScriptState.h"
#include "common/Units.h"
#include "instrument/AccessTime.h"
#include "instrument/Log.h"
#include "instrument/Rate.h"
#include "pool/SetAside.h"
#include "summary/Summary.h"
#include "summary/Uncorrectable.h"
#include "workers/ThreadArg.h"

// One worker's stopping rule: seconds (the tick's count) or iterations, or a stop
// signal. Both are loaded afresh at every test; the test comes only between iterations.
static inline bool TouchDone(bool fIter, int nLimit, long long j)
{
    if (StopRequested())
        return true;  // the interpreter ends the process after the command
    if (fIter)
        return j > nLimit;
    return tCurrentDuration.load(std::memory_order_relaxed) > nLimit;
}

// The counts of one page read, after its time sample: the thread's own counters (null
// without -r).
static inline void CountRead(RateCounts* pCounts)
{
    if (pCounts != nullptr) {
        IncrementTouchCount(pCounts);
        IncrementAccessCount(pCounts);
    }
}

// The counts of a run of nReads page reads, after its time sample (null without -r).
static inline void CountReads(RateCounts* pCounts, long long nReads)
{
    if (pCounts == nullptr)
        return;
    for (long long k = 0; k < nReads; ++k) {
        IncrementTouchCount(pCounts);
        IncrementAccessCount(pCounts);
    }
}

// Reads the first byte of pages [iFirst, iEnd) of the pool in timed runs: each run lies
// between two reads of the counter and ends at the end of the thread's block of 1024
// accesses, so a line of the time log is still the mean cycles of one read.
static inline void TimedReads(long long iFirst, long long iEnd, TimeSamples* pSamples,
                              RateCounts* pCounts)
{
    for (long long iPage = iFirst; iPage < iEnd;) {
        const long long nRoom = AccessesToLine(pSamples);
        const long long iStop = iEnd - iPage < nRoom ? iEnd : iPage + nRoom;
        const unsigned long long t0 = GetTSC();
        for (long long k = iPage; k < iStop; ++k)
            TouchByte(pMap[k]);
        StoreAccessRun(pSamples, GetTSC() - t0, static_cast<int>(iStop - iPage));
        CountReads(pCounts, iStop - iPage);
        iPage = iStop;
    }
}

// Reads the first byte of every page of [iFirst, iEnd) once per iteration. Returns the
// number of iterations done.
static long long SeqTouch(long long iFirst, long long iEnd, bool fIter, int nLimit)
{
    const bool fTime = accessTime != 0;
    const bool fRate = accessRate != 0;
    // The thread's own counters and samples: no lock and no system call per page.
    RateCounts* const pCounts = fRate ? MyRateCounts() : nullptr;
    TimeSamples* const pSamples = fTime ? MyTimeSamples() : nullptr;
    long long j = 0;
    if (!fTime && !fRate) {
        // The plain pass: nothing but the reads, in the runs between set-aside pages.
        for (; !TouchDone(fIter, nLimit, j); ++j) {
            for (long long iRun = iFirst; iRun < iEnd;) {
                const long long iAside = NextSetAside(iRun, iEnd);
                for (long long iPage = iRun; iPage < iAside; ++iPage)
                    TouchByte(pMap[iPage]);
                iRun = iAside + 1;
            }
        }
        return j;
    }
    for (; !TouchDone(fIter, nLimit, j); ++j) {
        for (long long iRun = iFirst; iRun < iEnd;) {
            const long long iAside = NextSetAside(iRun, iEnd);
            if (fTime) {
                TimedReads(iRun, iAside, pSamples, pCounts);
            } else {
                for (long long iPage = iRun; iPage < iAside; ++iPage) {
                    TouchByte(pMap[iPage]);
                    CountRead(pCounts);
                }
            }
            iRun = iAside + 1;
        }
    }
    return j;
}

// WSTOUCH's working-set window in a worker's slice [iFirst, iEnd) of a pool of nPool
// pages: it starts as [0, 0], so every read goes to page 0 of the pool until it first
// moves.
struct WsWindow {
    long long iFirst;
    long long iEnd;
    long long nPool;
    long long nAlpha; // percent of the slice, 1 to 100
    long long iWinStart;
    long long iWinEnd;
};

// One WSTOUCH iteration's pick: the page to read, or -1 when there is none to read (an
// empty pool has no page 0; a page set aside is passed over). Then, now and then, the
// window jumps to a random place in the slice, for the picks that follow. Every page
// picked lies in the pool: the slice does, and the pick is kept below the window end.
static inline long long NextWsPage(WsWindow& w)
{
    // f1 picks the page and f2 decides on a move: both drawn under one lock.
    const RandomPair draw = NextRandomPair();
    const double f1 = draw.nFirst / 2147483647.0;
    long long iPage = w.iWinStart + static_cast<long long>((w.iWinEnd - w.iWinStart) * f1);
    if (iPage >= w.iWinEnd && w.iWinEnd > w.iWinStart)
        iPage = w.iWinEnd - 1;  // f1 exactly 1 would pick the page past the window
    if (iPage >= w.nPool || IsSetAside(iPage))
        iPage = -1;
    const float f2 = static_cast<float>(draw.nSecond / 2147483647.0);
    if (f2 > 0.99999) {
        const long long nSlice = w.iEnd - w.iFirst;
        const long long nWin = nSlice * w.nAlpha / 100;
        const float f3 = static_cast<float>(NextRandom() / 2147483647.0);
        long long iNew = static_cast<long long>(f3 * static_cast<float>(nSlice - nWin) +
                                                static_cast<float>(w.iFirst));
        // Single precision may round past either end; the window stays in the slice.
        if (iNew > w.iEnd - nWin)
            iNew = w.iEnd - nWin;
        if (iNew < w.iFirst)
            iNew = w.iFirst;
        w.iWinStart = iNew;
        w.iWinEnd = iNew + nWin;
    }
    return iPage;
}

// The most WSTOUCH iterations picked ahead and then read in one timed run: enough that
// the two reads of the counter cost little per read, few enough that a limit in seconds
// is tested every few microseconds.
constexpr long long kWsTimedRun = 64;

// With the time log: the picks of up to kWsTimedRun iterations (fewer when the limit in
// iterations or the thread's block of 1024 comes first) are drawn first, then their
// reads are timed as one run, the draws and their lock outside it. The reads of a run
// overlap as far as the processor lets them, as a SEQTOUCH pass's do; a line is their
// mean. Returns the number of iterations done.
static long long WsTouchTimed(WsWindow& w, bool fIter, int nLimit, TimeSamples* pSamples,
                              RateCounts* pCounts)
{
    const volatile uint32_t* apWord[kWsTimedRun];
    long long j = 0;
    while (!TouchDone(fIter, nLimit, j)) {
        long long nIter = AccessesToLine(pSamples) < kWsTimedRun ? AccessesToLine(pSamples)
                                                                  : kWsTimedRun;
        if (fIter && nLimit + 1LL - j < nIter)
            nIter = nLimit + 1LL - j;  // the limit counts limit + 1 iterations
        int nReads = 0;
        for (long long k = 0; k < nIter; ++k) {
            const long long iPage = NextWsPage(w);
            if (iPage >= 0)
                apWord[nReads++] = static_cast<const volatile uint32_t*>(pMap[iPage]);
        }
        if (nReads > 0) {
            const unsigned long long t0 = GetTSC();
            for (int k = 0; k < nReads; ++k)
                (void)*apWord[k];
            StoreAccessRun(pSamples, GetTSC() - t0, nReads);
            CountReads(pCounts, nReads);
        }
        j += nIter;
    }
    return j;
}

// One read per iteration at a random page of the working-set window, which now and
// then jumps to a random place in the slice [iFirst, iEnd).
static long long WsTouch(long long iFirst, long long iEnd, long long nPool, bool fIter,
                         int nLimit)
{
    RateCounts* const pCounts = accessRate != 0 ? MyRateCounts() : nullptr;
    // Before any SETWSALPHA the window is the whole slice: a negative size would put
    // picks outside it.
    const long long nAlpha = (nWSAlpha >= 1 && nWSAlpha <= 100) ? nWSAlpha : 100;
    WsWindow w{iFirst, iEnd, nPool, nAlpha, 0, 0};
    if (accessTime != 0)
        return WsTouchTimed(w, fIter, nLimit, MyTimeSamples(), pCounts);
    long long j = 0;
    for (; !TouchDone(fIter, nLimit, j); ++j) {
        const long long iPage = NextWsPage(w);
        if (iPage >= 0) {
            (void)*static_cast<const volatile uint32_t*>(pMap[iPage]);
            CountRead(pCounts);
        }
    }
    return j;
}

void* TouchThread(void* arg)
{
    const auto* pArg = static_cast<const ThreadArg*>(arg);
    const int iThread = pArg->iThread;
    const int nLimit = static_cast<int>(pArg->nParm);  // seconds or iterations, 32-bit
    char szName[kCmdLen];
    snprintf(szName, sizeof szName, "%s", pArg->szCmdName);
    const bool fWS = strcmp(szName, "WSTOUCH") == 0;

    // The duration of a touch command counts from the start of its last worker.
    tCurrentDuration.store(0);
    if (fIsSpawned == 0)
        return nullptr;
    if (iPrimaryStart < 0 || iPrimaryEnd < 0) {
        // The same text for WSTOUCH.
        printf("Error: SeqTouch Primary not set. Pages. %lld to %lld\n", iPrimaryStart,
               iPrimaryEnd);
        return reinterpret_cast<void*>(static_cast<intptr_t>(-1));
    }

    // The values in force when the command began.
    const long long nPool = nPages;
    const bool fIter = fIterations != 0;
    // The controller starts a worker only for a count of 1 or more; a direct call with
    // another count works as one worker rather than dividing by zero.
    const int nCount = fWS ? nWS : nThreads;
    const long long nWorkers = nCount > 0 ? nCount : 1;
    // A range left beyond a shrunk pool is cut at the pool's end.
    const long long iRangeEnd = iPrimaryEnd < nPool ? iPrimaryEnd : nPool;
    const long long iRangeStart = iPrimaryStart < iRangeEnd ? iPrimaryStart : iRangeEnd;
    const long long q = (iRangeEnd - iRangeStart) / nWorkers;
    const long long iFirst = iRangeStart + iThread * q;
    const long long iEnd = iRangeStart + (iThread + 1) * q;

    if (fIter) {
        LogPrintf("Info: %d: Touch %s. Begin thread %d = [%lld, %lld] for %d iterations. Now %lld pages.\n",
                  getpid(), szName, iThread, iFirst, iEnd - 1, nLimit, nPool);
    } else {
        LogPrintf("Info: %d: Touch %s. Begin thread %d = [%lld, %lld] for %d seconds. Now %lld pages\n",
                  getpid(), szName, iThread, iFirst, iEnd - 1, nLimit, nPool);
    }

    // The count is 64-bit: a long run passes 2147483647 iterations, and a limit of
    // 2147483647 in iterations mode still ends.
    szPoolUser = "TouchThread";
    const long long j = fWS ? WsTouch(iFirst, iEnd, nPool, fIter, nLimit)
                            : SeqTouch(iFirst, iEnd, fIter, nLimit);
    szPoolUser = nullptr;
    nCmdIterations += j;
    (void)ReportSetAside("TouchThread");  // the lines are the report

    printf("Info: Touch %s. End thread %d = [%lld, %lld] for %d seconds, %lld iterations. Now %lld pages\n",
           szName, iThread, iFirst, iEnd - 1, tCurrentDuration.load(), j, nPool);
    return nullptr;
}
