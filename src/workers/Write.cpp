// WriteThread, the body of WRITENULL, WRITEFF, WRITECYCLE, WRITEINCR and WRITERANDOM,
// and CreatePatternBuffer. Started by the controller, one thread per worker; owns the
// writers' pattern buffers.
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
#include "instrument/AccessTime.h"
#include "instrument/Log.h"
#include "instrument/Rate.h"
#include "workers/Controller.h"

int CreatePatternBuffer(int nValue, long long nSize, unsigned char* pBuffer)
{
    if (nSize < 0 || pBuffer == nullptr) {
        printf("Error: CreatePatternBuffer %lld.\n", nSize);
        return -1;
    }
    memset(pBuffer, nValue & 0xFF, static_cast<size_t>(nSize));
    return 0;
}

namespace {

constexpr int kCycleBuffers = 16;

// The writers' pattern buffers, one set per process, made by the first writer that
// needs a kind and kept for the later ones. Each buffer's length in bytes sits beside
// it (0 = not made); a buffer shorter than the current page is made again. All of them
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

// Makes *ppBuffer hold at least nBytes bytes of nValue. Returns 0, or -1 when the
// allocation fails (the old buffer, if any, is kept). mtxPattern must be held.
int MakeBuffer(unsigned char** ppBuffer, long long* pnBytes, int nValue, long long nBytes)
{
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

// Fills page pPage, the m-th page of the worker's run and page iPage of the pool.
void FillNull(void* pPage, long long, long long, long long nBytes)
{
    memcpy(pPage, pZeroBuffer, static_cast<size_t>(nBytes));
}

void FillFF(void* pPage, long long, long long, long long nBytes)
{
    memcpy(pPage, pFFBuffer, static_cast<size_t>(nBytes));
}

// Every worker starts at buffer 0 on the first page of its run.
void FillCycle(void* pPage, long long, long long m, long long nBytes)
{
    memcpy(pPage, pPatternBuffer[m % kCycleBuffers], static_cast<size_t>(nBytes));
}

// Words 0 to nWords - 2 get the page index; the last word is left as it was.
void FillIncr(void* pPage, long long iPage, long long, long long nBytes)
{
    auto* pWord = static_cast<uint32_t*>(pPage);
    const long long nFill = nBytes / 4 - 1;
    const auto nValue = static_cast<uint32_t>(iPage);
    for (long long w = 0; w < nFill; ++w)
        pWord[w] = nValue;
}

// One lock on the shared generator per page.
void FillRandom(void* pPage, long long, long long, long long nBytes)
{
    FillRandomWords(static_cast<uint32_t*>(pPage), nBytes / 4);
}

struct WritePattern {
    const char* szName;                          // the command keyword
    int (*pfnPrepare)(long long nBytes);         // makes the pattern buffers; null: none
    void (*pfnFill)(void* pPage, long long iPage, long long m, long long nBytes);
};

const WritePattern kWritePatterns[] = {
    {"WRITENULL", PrepareNull, FillNull},     {"WRITEFF", PrepareFF, FillFF},
    {"WRITECYCLE", PrepareCycle, FillCycle},  {"WRITEINCR", nullptr, FillIncr},
    {"WRITERANDOM", nullptr, FillRandom},
};

const WritePattern* FindWritePattern(const char* szName)
{
    for (const WritePattern& pattern : kWritePatterns) {
        if (strcmp(szName, pattern.szName) == 0)
            return &pattern;
    }
    return nullptr;
}

// Writes pages iFirst to iFirst + nRun - 1 with the pattern, syncing each. A failed
// msync ends the process with status -1.
void WriteRun(const WritePattern& pattern, long long iFirst, long long nRun)
{
    // Fixed while the command runs (no other command runs beside it).
    const long long nBytes = nPagesize;
    const bool fTime = accessTime != 0;
    const bool fRate = accessRate != 0;
    auto* const pfnFill = pattern.pfnFill;
    for (long long m = 0; m < nRun; ++m) {
        const long long iPage = iFirst + m;
        void* const pPage = pMap[iPage];
        const unsigned long long t0 = fTime ? GetTSC() : 0;
        pfnFill(pPage, iPage, m, nBytes);
        if (msync(pPage, static_cast<size_t>(nBytes), MS_SYNC) != 0) {
            puts("Error: Can not sync changes in memory to disk.");
            exit(-1);
        }
        if (fTime)
            StoreAccessTime(GetTSC() - t0);
        if (fRate) {
            IncrementWriteCount();
            IncrementAccessCount();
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
    assert(pPattern != nullptr);  // the interpreter sends only the five write keywords
    if (pPattern == nullptr)
        return reinterpret_cast<void*>(-1);
    if (pPattern->pfnPrepare != nullptr) {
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

    SeedRandom(static_cast<unsigned int>(nSeed));

    // Worker k owns the pages from (nPages / nThreads) * k up to where worker k + 1's
    // part begins (the last worker up to nPages), and writes its run at the start of
    // that part. A run longer than the part stops at the part's end, so no page is
    // written by two workers and none lies outside the pool.
    const long long nPart = nPagesNow / nWorkers;
    const long long iFirst = nPart * iThread;
    const long long iEnd = iThread + 1 >= nWorkers ? nPagesNow : iFirst + nPart;
    const long long nRun = nCount < iEnd - iFirst ? nCount : iEnd - iFirst;
    WriteRun(*pPattern, iFirst, nRun);

    LogPrintf("Info: %d: Write %s. Thread %d. %lld pages (%lld KB). Now %lld pages.\n", getpid(),
              szName, iThread, nRun, nKB, nPagesNow);
    return reinterpret_cast<void*>(0);
}
