// The five checkers VerifyIncremental, VerifyNULL, VerifyFF, VerifyCycle and VerifyRandom,
// and the checkers' own reference pages. Called by the interpreter in its own thread.
// Each compares pages from page 0 and reports the first page that differs.
#include "verify/Verify.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "common/Clones.h"
#include "common/Options.h"
#include "common/PoolState.h"
#include "common/ProcState.h"
#include "common/Random.h"
#include "common/Units.h"
#include "instrument/Log.h"
#include "instrument/Rate.h"
#include "pool/Pool.h"
#include "workers/Write.h"

namespace {

constexpr int kCycleBuffers = 16;

// The VERIFYCYCLE reference pages, kept from the first VERIFYCYCLE of a process. The set
// is complete when nCycleSetBytes is the current page size; it is 0 while no complete
// set exists (never made, or a make failed part-way). Only the interpreter's thread
// uses them.
unsigned char* pPatternBuffer[kCycleBuffers] = {};
long long nCycleSetBytes = 0;

// First page below nCheck that differs from the nBytes bytes at pRef; -1 if none.
long long FirstBadPage(long long nCheck, const unsigned char* pRef, long long nBytes)
{
    for (long long iPage = 0; iPage < nCheck; ++iPage) {
        if (memcmp(pMap[iPage], pRef, static_cast<size_t>(nBytes)) != 0)
            return iPage;
    }
    return -1;
}

// First page below nCheck that differs from reference page (index mod 16); -1 if none.
long long FirstBadCyclePage(long long nCheck, long long nBytes)
{
    for (long long iPage = 0; iPage < nCheck; ++iPage) {
        const unsigned char* pRef = pPatternBuffer[iPage % kCycleBuffers];
        if (memcmp(pMap[iPage], pRef, static_cast<size_t>(nBytes)) != 0)
            return iPage;
    }
    return -1;
}

// First page below nCheck whose words, all but the last, differ from its index; -1 if none.
// Built twice, for AVX2 and for the baseline, and picked at load time: the wider
// vectors read a page about a third faster.
HOT_LOOP_CLONES long long FirstBadIncrPage(long long nCheck)
{
    const long long nWords = static_cast<int>(static_cast<unsigned long long>(nPagesize) / 4);
    const bool fCount = accessRate != 0;
    for (long long iPage = 0; iPage < nCheck; ++iPage) {
        const auto* pWord = static_cast<const uint32_t*>(pMap[iPage]);
        const auto want = static_cast<uint32_t>(iPage);
        uint32_t diff = 0;
        for (long long w = 0; w < nWords - 1; ++w)  // the last word is not part of the pattern
            diff |= pWord[w] ^ want;
        if (diff != 0)
            return iPage;
        if (fCount) {  // per page, outside the word loop
            IncrementTouchCount();
            IncrementAccessCount();
        }
    }
    return -1;
}

// First page below nCheck whose words differ from the generator's next values; -1 if
// none. The generator must be seeded. The expected words are drawn in chunks of at most
// kChunkWords, one lock each, into a buffer on the stack, so nothing is allocated.
long long FirstBadRandomPage(long long nCheck)
{
    constexpr long long kChunkWords = 1024;
    uint32_t nWant[kChunkWords];
    const long long nWords = nPagesize / 4;
    for (long long iPage = 0; iPage < nCheck; ++iPage) {
        const auto* pWord = static_cast<const uint32_t*>(pMap[iPage]);
        for (long long w = 0; w < nWords; w += kChunkWords) {
            const long long nChunk = nWords - w < kChunkWords ? nWords - w : kChunkWords;
            FillRandomWords(nWant, nChunk);
            if (memcmp(pWord + w, nWant, static_cast<size_t>(nChunk) * 4) != 0)
                return iPage;
        }
    }
    return -1;
}

// Makes one page of nBytes bytes of nValue; null when the allocation fails.
unsigned char* MakeReferencePage(int nValue, long long nBytes)
{
    auto* pPage = static_cast<unsigned char*>(malloc(static_cast<size_t>(nBytes)));
    if (pPage != nullptr)
        (void)CreatePatternBuffer(nValue, nBytes, pPage);  // size >= 0, buffer not null
    return pPage;
}

// Makes the VERIFYCYCLE set at page size nBytes unless it is complete at that size.
// Returns 0, or -1 when an allocation failed (the set then counts as incomplete).
int MakeCycleSet(long long nBytes)
{
    if (nCycleSetBytes == nBytes)
        return 0;
    nCycleSetBytes = 0;
    for (int k = 0; k < kCycleBuffers; ++k) {
        free(pPatternBuffer[k]);
        pPatternBuffer[k] = MakeReferencePage(k, nBytes);
        if (pPatternBuffer[k] == nullptr)
            return -1;
    }
    nCycleSetBytes = nBytes;
    return 0;
}

}  // namespace

// A count above nPages would read table entries that hold no mapped page, so each
// checker refuses it with its own line before it compares anything.

int VerifyIncremental(long long nKB)
{
    const long long nCount = KbToPages(nKB);
    if (fIsSpawned == 0)
        return 0;
    if (nCount > nPages) {
        LogPrintf("Error: %d: VerifyIncremental %lld pages (%lld KB). Now %lld pages\n", getpid(),
                  nCount, nKB, nPages);
        return -1;
    }
    LogPrintf("Info: %d: VerifyIncremental Begin %lld pages (%lld KB). Now %lld pages\n", getpid(),
              nCount, nKB, nPages);
    const long long iBad = FirstBadIncrPage(nCount);
    if (iBad >= 0) {
        printf("Error: VerifyIncremental at page %d\n", static_cast<int>(iBad));
        fKeepBackingFile = 1;  // the file holds the bad page: it is kept
        return -1;
    }
    LogPrintf("Info: %d: VerifyIncremental Completed %lld pages (%lld KB). Now %lld pages\n",
              getpid(), nCount, nKB, nPages);
    return 0;
}

int VerifyNULL(long long nKB)
{
    const long long nCount = KbToPages(nKB);
    if (fIsSpawned == 0)
        return 0;
    if (nCount > nPages) {
        LogPrintf("Error: %d: VerifyNULL %lld pages (%lld KB). Now %lld pages\n", getpid(), nCount,
                  nKB, nPages);
        return -1;
    }
    const long long nBytes = nPagesize;
    unsigned char* pZeroBuffer = MakeReferencePage(0x00, nBytes);
    if (pZeroBuffer == nullptr) {
        LogPrintf("Error: %d: VerifyNULL: Malloc failed.\n", getpid());
        return -1;
    }
    LogPrintf("Info: %d: VerifyNULL Begin %lld pages (%lld KB). Now %lld pages\n", getpid(), nCount,
              nKB, nPages);
    const long long iBad = FirstBadPage(nCount, pZeroBuffer, nBytes);
    free(pZeroBuffer);  // made afresh by every call
    if (iBad >= 0) {
        printf("Error: VerifyNULL at page %d\n", static_cast<int>(iBad));
        fKeepBackingFile = 1;  // the file holds the bad page: it is kept
        return -1;
    }
    LogPrintf("Info: %d: VerifyNULL Completed %lld pages (%lld KB).\n", getpid(), nCount, nKB);
    return 0;
}

int VerifyFF(long long nKB)
{
    const long long nCount = KbToPages(nKB);
    if (fIsSpawned == 0)
        return 0;
    if (nCount > nPages) {
        LogPrintf("Error: %d: VerifyFF %lld pages (%lld KB). Now %lld pages\n", getpid(), nCount,
                  nKB, nPages);
        return -1;
    }
    const long long nBytes = nPagesize;
    unsigned char* pFFBuffer = MakeReferencePage(0xFF, nBytes);
    if (pFFBuffer == nullptr) {
        puts("Error: VerifyFF: Malloc failed.");
        return -1;
    }
    LogPrintf("Info: %d: VerifyFF Begin %lld pages (%lld KB). Now %lld pages\n", getpid(), nCount,
              nKB, nPages);
    const long long iBad = FirstBadPage(nCount, pFFBuffer, nBytes);
    free(pFFBuffer);  // made afresh by every call
    if (iBad >= 0) {
        LogPrintf("Error: %d: VerifyFF at page %d\n", getpid(), static_cast<int>(iBad));
        fKeepBackingFile = 1;  // the file holds the bad page: it is kept
        return -1;
    }
    LogPrintf("Info: %d: VerifyFF Completed %lld pages (%lld KB).\n", getpid(), nCount, nKB);
    return 0;
}

int VerifyCycle(long long nKB)
{
    const long long nCount = KbToPages(nKB);
    if (fIsSpawned == 0)
        return 0;
    if (nCount > nPages) {
        LogPrintf("Error: %d: VerifyCycle %lld pages (%lld KB). Now %lld pages\n", getpid(), nCount,
                  nKB, nPages);
        return -1;
    }
    const long long nBytes = nPagesize;
    if (MakeCycleSet(nBytes) != 0) {
        LogPrintf("Error: %d: VerifyCycle. Malloc failed.\n", getpid());
        return -1;
    }
    const long long iBad = FirstBadCyclePage(nCount, nBytes);
    if (iBad >= 0) {
        printf("Error: VerifyCycle at page %d\n", static_cast<int>(iBad));
        fKeepBackingFile = 1;  // the file holds the bad page: it is kept
        return -1;
    }
    LogPrintf("Info: %d: VerifyCycle Completed %lld pages (%lld KB).\n", getpid(), nCount, nKB);
    return 0;
}

int VerifyRandom(long long nKB)
{
    const long long nCount = KbToPages(nKB);
    if (fIsSpawned == 0)
        return 0;
    if (nCount > nPages) {
        LogPrintf("Error: %d: VerifyRandom %lld pages (%lld KB). Now %lld pages\n", getpid(),
                  nCount, nKB, nPages);
        return -1;
    }
    SeedRandom(static_cast<unsigned int>(nSeed));
    const long long iBad = FirstBadRandomPage(nCount);
    if (iBad >= 0) {
        LogPrintf("Error: %d: VerifyRandom at page %d\n", getpid(), static_cast<int>(iBad));
        fKeepBackingFile = 1;  // the file holds the bad page: it is kept
        return -1;
    }
    LogPrintf("Info: %d: VerifyRandom Completed %lld pages (%lld KB).\n", getpid(), nCount, nKB);
    return 0;
}
