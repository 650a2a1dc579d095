// WriteThread, the body of WRITENULL, WRITEFF, WRITECYCLE, WRITEINCR, WRITERANDOM and
// WRITEADDR.
// Started by the controller, one thread per worker; owns the writers' pattern buffers,
// which it fills with CreatePatternBuffer (pool/Pattern.h) as the checkers fill theirs.
#include "workers/Write.h"

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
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
#include "pool/Pattern.h"
#include "pool/SetAside.h"
#include "summary/Summary.h"
#include "summary/Uncorrectable.h"
#include "workers/ThreadArg.h"

namespace {

// The writers' pattern buffers, one set per process, made by the first writer that
// needs a kind and kept for the later ones. Each buffer's length in bytes sits beside
// it (0 = not made): a page, or kPatternBytesMax for larger pages, which are then filled
// in pieces; a buffer shorter than that for the current page is made again. All of them
// are read and written only under mtxPattern; a worker copies from them after it has
// seen, under the lock, that its kind is complete at its page size, and no other worker
// of the same command changes them after that (they all use the same page size).
std::mutex mtxPattern;
unsigned char* pZeroBuffer = nullptr;
long long nZeroBytes = 0;
unsigned char* pFFBuffer = nullptr;
long long nFFBytes = 0;
unsigned char* pPatternBuffer[kCycleBuffers] = {};
long long nPatternBytes[kCycleBuffers] = {};

// Makes *ppBuffer hold the bytes of nValue that a page of nPageBytes is filled from.
// Returns 0, or -1 when the allocation fails (the old buffer, if any, is kept).
// mtxPattern must be held.
int MakeBuffer(unsigned char** ppBuffer, long long* pnBytes, int nValue, long long nPageBytes)
{
    const long long nBytes = PatternBytes(nPageBytes);
    if (*ppBuffer != nullptr && *pnBytes >= nBytes)
        return 0;
    auto* pNew = static_cast<unsigned char*>(malloc(static_cast<size_t>(nBytes)));
    if (pNew == nullptr)
        return -1;
    (void)CreatePatternBuffer(nValue, nBytes, pNew);  // size >= 0, buffer not null: cannot fail
    free(*ppBuffer);  // no worker copies from a buffer shorter than its page
    *ppBuffer = pNew;
    *pnBytes = nBytes;
    return 0;
}

int PrepareNull(long long nBytes) { return MakeBuffer(&pZeroBuffer, &nZeroBytes, 0x00, nBytes); }
int PrepareFF(long long nBytes) { return MakeBuffer(&pFFBuffer, &nFFBytes, 0xFF, nBytes); }

int PrepareCycle(long long nBytes)
{
    for (int k = 0; k < kCycleBuffers; ++k) {
        if (MakeBuffer(&pPatternBuffer[k], &nPatternBytes[k], k, nBytes) != 0)
            return -1;  // the buffers made so far stay; the next writer makes the rest
    }
    return 0;
}

// Copies the pattern buffer pBuffer of nBufferBytes over the nBytes of pPage: one block
// copy when the buffer holds a whole page, else piece after piece.
inline void CopyPattern(void* pPage, const unsigned char* pBuffer, long long nBufferBytes,
                        long long nBytes)
{
    auto* p = static_cast<unsigned char*>(pPage);
    for (long long n = 0; n < nBytes; n += nBufferBytes) {
        const long long nPiece = nBytes - n < nBufferBytes ? nBytes - n : nBufferBytes;
        memcpy(p + n, pBuffer, static_cast<size_t>(nPiece));
    }
}

// Fills page pPage, page iPage of the pool. pRandom is the worker's own generator, which
// stands at the page's first word of the WRITERANDOM sequence; the other patterns ignore it.
void FillNull(void* pPage, long long, RandomState*, long long nBytes)
{
    CopyPattern(pPage, pZeroBuffer, nZeroBytes, nBytes);
}

void FillFF(void* pPage, long long, RandomState*, long long nBytes)
{
    CopyPattern(pPage, pFFBuffer, nFFBytes, nBytes);
}

// Page p holds the byte p mod 16, whichever worker writes it.
void FillCycle(void* pPage, long long iPage, RandomState*, long long nBytes)
{
    const int k = static_cast<int>(iPage % kCycleBuffers);
    CopyPattern(pPage, pPatternBuffer[k], nPatternBytes[k], nBytes);
}

// Words 0 to nWords - 2 get the page index; the last word is left as it was.
void FillIncr(void* pPage, long long iPage, RandomState*, long long nBytes)
{
    auto* pWord = static_cast<uint32_t*>(pPage);
    const long long nFill = nBytes / 4 - 1;
    const auto nValue = static_cast<uint32_t>(iPage);
    for (long long w = 0; w < nFill; ++w)
        pWord[w] = nValue;
}

// Every 64-bit word gets its own virtual address (AddressWord).
void FillAddr(void* pPage, long long, RandomState*, long long nBytes)
{
    auto* pWord = static_cast<uint64_t*>(pPage);
    const long long nWords = nBytes / 8;
    const uint64_t nBase = AddressWord(pPage);
    for (long long w = 0; w < nWords; ++w)
        pWord[w] = nBase + static_cast<uint64_t>(w) * 8;
}

// The next page's worth of the worker's own generator: no lock.
void FillRandom(void* pPage, long long, RandomState* pRandom, long long nBytes)
{
    FillRandomFrom(pRandom, static_cast<uint32_t*>(pPage), nBytes / 4);
}

struct WritePattern {
    const char* szName;                  // the command keyword
    int (*pfnPrepare)(long long nBytes); // makes the pattern buffers; null: none
    void (*pfnFill)(void* pPage, long long iPage, RandomState* pRandom, long long nBytes);
};

const WritePattern kWritePatterns[] = {
    {"WRITENULL", PrepareNull, FillNull},    {"WRITEFF", PrepareFF, FillFF},
    {"WRITECYCLE", PrepareCycle, FillCycle}, {"WRITEINCR", nullptr, FillIncr},
    {"WRITERANDOM", nullptr, FillRandom},    {"WRITEADDR", nullptr, FillAddr},
};

const WritePattern* FindWritePattern(const char* szName)
{
    for (const WritePattern& pattern : kWritePatterns) {
        if (strcmp(szName, pattern.szName) == 0)
            return &pattern;
    }
    return nullptr;
}

// Writes pages iFirst to iFirst + nRun - 1 with the pattern, syncing each; pRandom is the
// worker's generator, at page iFirst's place. A failed msync ends the process with
// status -1.
void WriteRun(const WritePattern& pattern, long long iFirst, long long nRun, RandomState* pRandom)
{
    // Fixed while the command runs (no other command runs beside it).
    const long long nBytes = nPagesize;
    const bool fTime = accessTime != 0;
    const bool fRate = accessRate != 0;
    // The thread's own counters and samples: no lock and no system call per page.
    RateCounts* const pCounts = fRate ? MyRateCounts() : nullptr;
    TimeSamples* const pSamples = fTime ? MyTimeSamples() : nullptr;
    auto* const pfnFill = pattern.pfnFill;
    // A stop signal ends the run at the next page; the interpreter then ends the process.
    for (long long m = 0; m < nRun && !StopRequested(); ++m) {
        const long long iPage = iFirst + m;
        void* const pPage = pMap[iPage];
        const unsigned long long t0 = fTime ? GetTSC() : 0;
        pfnFill(pPage, iPage, pRandom, nBytes);
        if (msync(pPage, static_cast<size_t>(nBytes), MS_SYNC) != 0) {
            puts("Error: Can not sync changes in memory to disk.");
            exit(-1);
        }
        if (fTime)
            StoreAccessTime(pSamples, GetTSC() - t0);
        if (fRate) {
            IncrementWriteCount(pCounts);
            IncrementAccessCount(pCounts);
        }
    }
}

}  // namespace

void* WriteThread(void* arg)
{
    if (fIsSpawned == 0)
        return reinterpret_cast<void*>(0);

    const auto* pArg = static_cast<const ThreadArg*>(arg);
    const int iThread = pArg->iThread;
    const long long nKB = pArg->nParm;
    char szName[kCmdLen];
    snprintf(szName, sizeof szName, "%s", pArg->szCmdName);

    const long long nWorkers = nThreads > 0 ? nThreads : 1;  // the controller starts nThreads
    const long long nPagesNow = nPages;
    const long long nCount = nKB * 1024 / (nWorkers * nPagesize);

    if (nKB < 0) {
        LogPrintf("Error: %d: Write %s memsize %lld\n", getpid(), szName, nKB);
        return reinterpret_cast<void*>(-1);
    }
    if (nCount > nPagesNow) {
        LogPrintf("Error: %d: Write %s memsize %lld KB (%lld pages). Now %lld pages.\n", getpid(),
                  szName, nKB, nCount, nPagesNow);
        return reinterpret_cast<void*>(-1);
    }

    const WritePattern* pPattern = FindWritePattern(szName);
    assert(pPattern != nullptr); // the interpreter sends only the write keywords
    if (pPattern == nullptr)
        return reinterpret_cast<void*>(-1);
    // The command writes pages 0 to nTotal - 1, and worker k the pages from
    // nTotal * k / nWorkers up to worker k + 1's first page, so the workers together write
    // exactly the pages a check of the same size compares, each page once.
    const long long nWant = KbToPages(nKB);
    const long long nTotal = nWant < nPagesNow ? nWant : nPagesNow;
    const long long iFirst = nTotal * iThread / nWorkers;
    const long long iEnd = nTotal * (iThread + 1) / nWorkers;
    const long long nRun = iEnd - iFirst;

    // A worker with no page to write builds no buffer.
    if (pPattern->pfnPrepare != nullptr && nRun > 0) {
        int nMade = 0;
        {
            std::lock_guard<std::mutex> lock(mtxPattern);
            nMade = pPattern->pfnPrepare(nPagesize);
        }
        if (nMade != 0) {
            printf("Error: Write %s. Malloc failed.\n", szName);
            const long long nNow = ++nErrors;
            return reinterpret_cast<void*>(static_cast<intptr_t>(nNow));
        }
    }

    // Every pattern depends on the page alone. WRITERANDOM gives page p the values p * W to
    // p * W + W - 1 of the seed's sequence (W words per page): each worker starts a copy of
    // the generator at its first page, so the workers share no lock. The process's
    // generator is left where one writer of all nTotal pages would have left it; the
    // workers that end at nTotal all store that same state.
    const long long nWords = nPagesize / 4;
    const auto seed = static_cast<unsigned int>(nSeed);
    RandomState random;
    const bool fRandom = pPattern->pfnFill == FillRandom;
    if (fRandom)
        RandomStateAt(seed, static_cast<unsigned long long>(iFirst * nWords), &random);
    else
        SeedRandom(seed);
    // Pages set aside after an uncorrectable error are passed over: the runs between them
    // are written, and the generator jumps over a page it passes.
    szPoolUser = "WriteThread";
    for (long long i = iFirst; i < iEnd;) {
        const long long iAside = NextSetAside(i, iEnd);
        WriteRun(*pPattern, i, iAside - i, &random);
        i = iAside + 1;
        if (fRandom && iAside < iEnd)
            RandomStateAt(seed, static_cast<unsigned long long>(i * nWords), &random);
    }
    szPoolUser = nullptr;
    if (fRandom && iEnd == nTotal)
        SetRandomState(&random);
    (void)ReportSetAside("WriteThread");  // the lines are the report

    if (StopRequested())
        return reinterpret_cast<void*>(0);  // stopped part way: no closing line
    nCmdPages += nRun;
    LogPrintf("Info: %d: Write %s. Thread %d. %lld pages (%lld KB). Now %lld pages.\n", getpid(),
              szName, iThread, nRun, nKB, nPagesNow);
    return reinterpret_cast<void*>(0);
}
