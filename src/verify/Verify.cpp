// The checkers VerifyIncremental, VerifyNULL, VerifyFF, VerifyCycle, VerifyRandom and
// VerifyAddress, and the checkers' own reference pages. Called by the interpreter in its own
// thread. Each compares pages from page 0 and reports the first page that differs, or with
// --max-errors every bad page up to that many; each bad page gets its error record.
#include "verify/Verify.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "common/Children.h"
#include "common/Clones.h"
#include "common/Options.h"
#include "common/PoolState.h"
#include "common/ProcState.h"
#include "common/Random.h"
#include "common/Units.h"
#include "instrument/Log.h"
#include "instrument/Rate.h"
#include "pool/Pattern.h"
#include "pool/Pool.h"
#include "pool/SetAside.h"
#include "summary/Summary.h"
#include "summary/Uncorrectable.h"
#include "verify/Edac.h"
#include "verify/Record.h"

namespace {

// The VERIFYCYCLE reference pages, kept from the first VERIFYCYCLE of a process. The set
// is complete when nCycleSetBytes is the current page size; it is 0 while no complete
// set exists (never made, or a make failed part-way). Only the interpreter's thread
// uses them.
unsigned char* pPatternBuffer[kCycleBuffers] = {};
long long nCycleSetBytes = 0;

// The compares below start at page iFrom: 0 for a check, the page after a bad one when a
// check goes on. They run over stretches of about kStretchBytes and look for a stop
// signal between two stretches, never inside one; kStopped says that one came.
constexpr long long kStretchBytes = 16LL << 20;
constexpr long long kStopped = -2;

// Faults on pool pages (uncorrectable errors) before the check running now began. A check
// goes on after such a fault, as after a bad page with --max-errors, until more of them
// came than --max-errors allows (1 without it); then it stops as at a stop signal.
long long nFaultsAtCheck = 0;

// Whether the check running now stops at the next stretch: a stop signal, or too many
// uncorrectable pages.
bool CheckStops()
{
    const long long nLimit = nMaxErrors > 0 ? nMaxErrors : 1;
    if (nPoolFaults.load(std::memory_order_relaxed) - nFaultsAtCheck > nLimit)
        fCheckStoppedUncorrectable = 1;
    return StopRequested() || fCheckStoppedUncorrectable != 0;
}

// Pages in one stretch of pages of nBytes: at least one.
long long StretchPages(long long nBytes)
{
    return nBytes >= kStretchBytes ? 1 : kStretchBytes / nBytes;
}

// First page from iFrom below iEnd that differs from the reference at pRef, which holds
// nRefBytes of the page's byte (all of a page, or kPatternBytesMax of a larger one, which
// is then compared piece after piece); -1 if none.
long long BadPageIn(long long iFrom, long long iEnd, const unsigned char* pRef, long long nBytes,
                    long long nRefBytes)
{
    if (nBytes <= nRefBytes) {
        for (long long iPage = iFrom; iPage < iEnd; ++iPage) {
            if (memcmp(pMap[iPage], pRef, static_cast<size_t>(nBytes)) != 0)
                return iPage;
        }
        return -1;
    }
    for (long long iPage = iFrom; iPage < iEnd; ++iPage) {
        const auto* p = static_cast<const unsigned char*>(pMap[iPage]);
        for (long long n = 0; n < nBytes; n += nRefBytes) {
            const long long nPiece = nBytes - n < nRefBytes ? nBytes - n : nRefBytes;
            if (memcmp(p + n, pRef, static_cast<size_t>(nPiece)) != 0)
                return iPage;
        }
    }
    return -1;
}

// The first bad page from iFrom below nCheck, stretch by stretch of nStretch pages, a
// stop looked for before each: pfnBadIn(iRun, iEnd) finds the first bad page of a run
// between set-aside pages (or -1), and a page set aside while it was compared is passed
// over too. -1 if none, kStopped.
template <typename BadIn>
long long FirstBadInRuns(long long iFrom, long long nCheck, long long nStretch, BadIn pfnBadIn)
{
    for (long long i = iFrom; i < nCheck; i += nStretch) {
        if (CheckStops())
            return kStopped;
        const long long iEnd = nCheck - i < nStretch ? nCheck : i + nStretch;
        for (long long iRun = i; iRun < iEnd;) {
            const long long iAside = NextSetAside(iRun, iEnd);
            const long long iBad = pfnBadIn(iRun, iAside);
            if (iBad >= 0 && !IsSetAside(iBad))
                return iBad;
            iRun = iBad >= 0 ? iBad + 1 : iAside + 1;
        }
    }
    return CheckStops() ? kStopped : -1;
}

// First page from iFrom below nCheck that differs from the reference of its page (pRefs[0]
// for every page, or with nRefs 16 the reference of index mod 16); -1 if none, kStopped.
long long FirstBadPage(long long iFrom, long long nCheck, const unsigned char* const* pRefs,
                       int nRefs, long long nBytes, long long nRefBytes)
{
    return FirstBadInRuns(iFrom, nCheck, StretchPages(nBytes), [&](long long iRun, long long iEnd) {
        if (nRefs == 1)
            return BadPageIn(iRun, iEnd, pRefs[0], nBytes, nRefBytes);
        for (long long iPage = iRun; iPage < iEnd; ++iPage) {
            if (BadPageIn(iPage, iPage + 1, pRefs[iPage % nRefs], nBytes, nRefBytes) >= 0)
                return iPage;
        }
        return -1LL;
    });
}

// First page from iFrom below iEnd whose words, all but the last, differ from its index;
// -1 if none. Built twice, for AVX2 and for the baseline, and picked at load time: the
// wider vectors read a page about a third faster.
//
// A page is read as four quarters side by side, each ORed into its own difference, then
// the few words after them. Every page is its own mapping, so each page starts with cache
// misses that the processor's prefetcher does not foresee; one stream of reads then keeps
// too few misses in flight, and the check ran at about 0.7 of a memcmp of the same page.
// Four streams keep four times as many in flight and match it. Each quarter is a whole
// number of 8-word vectors, so the vector loop needs no remainder per stream.
HOT_LOOP_CLONES long long BadIncrPageIn(long long iFrom, long long iEnd)
{
    const long long nCompared = nPagesize / 4 - 1; // the last word is not part of the pattern
    const long long nQuarter = nCompared / 32 * 8;
    // The calling thread's own counters (null without -r): no lock per page.
    RateCounts* const pCounts = accessRate != 0 ? MyRateCounts() : nullptr;
    for (long long iPage = iFrom; iPage < iEnd; ++iPage) {
        const auto* pWord = static_cast<const uint32_t*>(pMap[iPage]);
        const auto want = static_cast<uint32_t>(iPage);
        uint32_t diff0 = 0;
        uint32_t diff1 = 0;
        uint32_t diff2 = 0;
        uint32_t diff3 = 0;
        for (long long w = 0; w < nQuarter; ++w) {
            diff0 |= pWord[w] ^ want;
            diff1 |= pWord[nQuarter + w] ^ want;
            diff2 |= pWord[2 * nQuarter + w] ^ want;
            diff3 |= pWord[3 * nQuarter + w] ^ want;
        }
        for (long long w = 4 * nQuarter; w < nCompared; ++w)
            diff0 |= pWord[w] ^ want;
        if ((diff0 | diff1 | diff2 | diff3) != 0)
            return iPage;
        if (pCounts != nullptr) { // per page, outside the word loop
            IncrementTouchCount(pCounts);
            IncrementAccessCount(pCounts);
        }
    }
    return -1;
}

// The same from iFrom below nCheck, stretch by stretch; -1 if none, kStopped.
long long FirstBadIncrPage(long long iFrom, long long nCheck)
{
    return FirstBadInRuns(iFrom, nCheck, StretchPages(nPagesize), BadIncrPageIn);
}

// First page from iFrom below iEnd whose 64-bit words do not each hold their own address
// (AddressWord); -1 if none. Read as four streams side by side, as BadIncrPageIn does.
HOT_LOOP_CLONES long long BadAddrPageIn(long long iFrom, long long iEnd)
{
    const long long nWords = nPagesize / 8;
    const long long nQuarter = nWords / 16 * 4;
    for (long long iPage = iFrom; iPage < iEnd; ++iPage) {
        const auto* pWord = static_cast<const uint64_t*>(pMap[iPage]);
        const uint64_t nBase = AddressWord(pWord);
        uint64_t diff0 = 0;
        uint64_t diff1 = 0;
        uint64_t diff2 = 0;
        uint64_t diff3 = 0;
        for (long long w = 0; w < nQuarter; ++w) {
            const auto n = static_cast<uint64_t>(w) * 8;
            diff0 |= pWord[w] ^ (nBase + n);
            diff1 |= pWord[nQuarter + w] ^ (nBase + static_cast<uint64_t>(nQuarter) * 8 + n);
            diff2 |= pWord[2 * nQuarter + w] ^ (nBase + static_cast<uint64_t>(nQuarter) * 16 + n);
            diff3 |= pWord[3 * nQuarter + w] ^ (nBase + static_cast<uint64_t>(nQuarter) * 24 + n);
        }
        for (long long w = 4 * nQuarter; w < nWords; ++w)
            diff0 |= pWord[w] ^ (nBase + static_cast<uint64_t>(w) * 8);
        if ((diff0 | diff1 | diff2 | diff3) != 0)
            return iPage;
    }
    return -1;
}

// The same from iFrom below nCheck, stretch by stretch; -1 if none, kStopped.
long long FirstBadAddrPage(long long iFrom, long long nCheck)
{
    return FirstBadInRuns(iFrom, nCheck, StretchPages(nPagesize), BadAddrPageIn);
}

// The pool page whose words the first bad 64-bit word of page iPage holds the address
// of: where a write meant for that page landed. -1 when the word differs in no 64-bit
// word any more, or holds no address of the pool (then it is not a misplaced write).
long long HoldsPageOf(long long iPage)
{
    const auto* pWord = static_cast<const uint64_t*>(pMap[iPage]);
    const uint64_t nBase = AddressWord(pWord);
    const long long nWords = nPagesize / 8;
    for (long long w = 0; w < nWords; ++w) {
        const uint64_t nFound = pWord[w];
        if (nFound == nBase + static_cast<uint64_t>(w) * 8)
            continue;
        for (long long j = 0; j < nPages; ++j) {
            const uint64_t nStart = AddressWord(pMap[j]);
            if (j != iPage && nFound >= nStart &&
                nFound - nStart < static_cast<uint64_t>(nPagesize))
                return j;
        }
        return -1;
    }
    return -1;
}

constexpr long long kChunkWords = 1024;  // expected VERIFYRANDOM words drawn at a time

// First page from iFrom below nCheck whose words differ from the generator's next values;
// -1 if none, kStopped. The generator must be seeded. The expected words are drawn in chunks of at
// most kChunkWords, one lock each, into the caller's buffer on the stack, so nothing is
// allocated. At a bad page it stops after the chunk that differed: nWant holds that
// chunk and *pwChunk its first word, and the generator has drawn up to its end.
long long FirstBadRandomPage(long long iFrom, long long nCheck, uint32_t (&nWant)[kChunkWords],
                             long long* pwChunk)
{
    const long long nWords = nPagesize / 4;
    const long long nStretch = StretchPages(nPagesize);
    for (long long iPage = iFrom; iPage < nCheck; ++iPage) {
        if ((iPage - iFrom) % nStretch == 0 && CheckStops())
            return kStopped;
        const auto* pWord = static_cast<const uint32_t*>(pMap[iPage]);
        // A set-aside page is not compared (one set aside while it was, is passed over
        // too); the generator draws its words all the same.
        const bool fAside = IsSetAside(iPage);
        for (long long w = 0; w < nWords; w += kChunkWords) {
            const long long nChunk = nWords - w < kChunkWords ? nWords - w : kChunkWords;
            FillRandomWords(nWant, nChunk);
            if (!fAside && memcmp(pWord + w, nWant, static_cast<size_t>(nChunk) * 4) != 0) {
                if (!IsSetAside(iPage)) {
                    *pwChunk = w;
                    return iPage;
                }
                for (w += kChunkWords; w < nWords; w += kChunkWords)
                    FillRandomWords(nWant, nWords - w < kChunkWords ? nWords - w : kChunkWords);
            }
        }
    }
    return CheckStops() ? kStopped : -1;
}

// The expected words of bad VERIFYRANDOM page iPage, after FirstBadRandomPage stopped in
// the chunk at word wChunk (held in nWant): the words before it had matched, so they are
// taken from the page; the chunk follows, and the rest of the page is drawn from the
// generator, which then stands at the next page as the check needs it. With no buffer
// (pExpected null) the rest is drawn into nWant all the same.
void RandomPageExpected(long long iPage, long long wChunk, uint32_t (&nWant)[kChunkWords],
                        uint32_t* pExpected)
{
    const long long nWords = nPagesize / 4;
    const long long nChunk = nWords - wChunk < kChunkWords ? nWords - wChunk : kChunkWords;
    const long long wRest = wChunk + nChunk;
    if (pExpected != nullptr) {
        memcpy(pExpected, pMap[iPage], static_cast<size_t>(wChunk) * 4);
        memcpy(pExpected + wChunk, nWant, static_cast<size_t>(nChunk) * 4);
        FillRandomWords(pExpected + wRest, nWords - wRest);
        return;
    }
    for (long long w = wRest; w < nWords; w += kChunkWords)
        FillRandomWords(nWant, nWords - w < kChunkWords ? nWords - w : kChunkWords);
}

// Whether a check that has recorded nRecorded bad pages looks for the next one: only
// with --max-errors, and only up to that many.
bool GoOn(long long nRecorded) { return nMaxErrors > 0 && nRecorded < nMaxErrors; }

// After the records of a check: the summary line, with --max-errors only.
void EndRecords(const char* szChecker, const RecordTotals& totals)
{
    if (nMaxErrors > 0)
        PrintRecordSummary(szChecker, totals);
}

// Makes the reference for pages of nBytes bytes of nValue: a page, or kPatternBytesMax
// of a larger one; null when the allocation fails.
unsigned char* MakeReferencePage(int nValue, long long nBytes)
{
    const long long nRefBytes = PatternBytes(nBytes);
    auto* pPage = static_cast<unsigned char*>(malloc(static_cast<size_t>(nRefBytes)));
    if (pPage != nullptr)
        (void)CreatePatternBuffer(nValue, nRefBytes, pPage);  // size >= 0, buffer not null
    return pPage;
}

// Makes the VERIFYCYCLE set for page size nBytes unless it is complete for that size.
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

// The expected words of a bad page of nBytes whose reference pRef holds nRefBytes of its
// byte: the reference itself when it holds a whole page, else a page-long buffer of that
// byte (null when it cannot be had; the record then says so).
const uint32_t* ExpectedOf(const unsigned char* pRef, long long nBytes)
{
    if (nBytes <= PatternBytes(nBytes))
        return reinterpret_cast<const uint32_t*>(pRef);
    uint32_t* pExpected = RecordExpectedBuffer(nBytes / 4);
    if (pExpected != nullptr)
        memset(pExpected, pRef[0], static_cast<size_t>(nBytes));
    return pExpected;
}

// The pages a check compared, for the summary: all of them, or up to the last bad page
// it recorded when it stopped there.
void NoteCompared(long long nCount, long long iLastBad, bool fStoppedAtBad)
{
    nCmdPages.store(fStoppedAtBad ? iLastBad + 1 : (nCount > 0 ? nCount : 0));
}

}  // namespace

// A count above nPages would read table entries that hold no mapped page, so each
// checker refuses it with its own line before it compares anything. A bad page gets the
// checker's own line, as it always had, and its record right after it; records are made
// only once the fast compare has found a page that differs. Each loop over the bad pages
// records one, then, while GoOn allows, compares on from the page after it.

static int CheckIncremental(long long nKB)
{
    const long long nCount = KbToPages(nKB);
    if (nCount > nPages) {
        LogPrintf("Error: %d: VerifyIncremental %lld pages (%lld KB). Now %lld pages\n", getpid(),
                  nCount, nKB, nPages);
        return -1;
    }
    LogPrintf("Info: %d: VerifyIncremental Begin %lld pages (%lld KB). Now %lld pages\n", getpid(),
              nCount, nKB, nPages);
    const long long iFirst = FirstBadIncrPage(0, nCount);
    if (iFirst == kStopped)
        return -1;  // a stop signal: the interpreter ends the process
    if (iFirst >= 0) {
        const long long nWords = nPagesize / 4 - 1;  // the last word is not part of the pattern
        RecordTotals totals;
        long long iLast = iFirst;
        for (long long iBad = iFirst; iBad >= 0;
             iBad = GoOn(totals.nPages) ? FirstBadIncrPage(iBad + 1, nCount) : -1) {
            printf("Error: VerifyIncremental at page %d\n", static_cast<int>(iBad));
            uint32_t* pExpected = RecordExpectedBuffer(nWords);
            for (long long w = 0; pExpected != nullptr && w < nWords; ++w)
                pExpected[w] = static_cast<uint32_t>(iBad);
            RecordBadPage("VerifyIncremental", iBad, pExpected, nWords, &totals);
            iLast = iBad;
        }
        EndRecords("VerifyIncremental", totals);
        NoteCompared(nCount, iLast, !GoOn(totals.nPages));
        fKeepBackingFile = 1;  // the file holds the bad pages: it is kept
        NoteBadMemory(kChildBadPage);  // for the verdict: this process found bad memory
        return -1;
    }
    NoteCompared(nCount, 0, false);
    LogPrintf("Info: %d: VerifyIncremental Completed %lld pages (%lld KB). Now %lld pages\n",
              getpid(), nCount, nKB, nPages);
    return 0;
}

// The records of a byte-pattern check that found page iFirst bad: each bad page gets the
// checker's line (through printLine) and its record, while GoOn allows. Returns -1.
static int RecordBytePages(const char* szChecker, void (*printLine)(long long iPage),
                           long long iFirst, long long nCount,
                           const unsigned char* const* pRefs, int nRefs, long long nBytes)
{
    const long long nRefBytes = PatternBytes(nBytes);
    RecordTotals totals;
    long long iLast = iFirst;
    for (long long iBad = iFirst; iBad >= 0;
         iBad = GoOn(totals.nPages) ? FirstBadPage(iBad + 1, nCount, pRefs, nRefs, nBytes, nRefBytes)
                                    : -1) {
        printLine(iBad);
        RecordBadPage(szChecker, iBad, ExpectedOf(pRefs[iBad % nRefs], nBytes), nBytes / 4,
                      &totals);
        iLast = iBad;
    }
    EndRecords(szChecker, totals);
    NoteCompared(nCount, iLast, !GoOn(totals.nPages));
    fKeepBackingFile = 1;  // the file holds the bad pages: it is kept
    NoteBadMemory(kChildBadPage);  // for the verdict: this process found bad memory
    return -1;
}

static void PrintBadNull(long long iPage)
{
    printf("Error: VerifyNULL at page %d\n", static_cast<int>(iPage));
}

static void PrintBadFF(long long iPage)
{
    LogPrintf("Error: %d: VerifyFF at page %d\n", getpid(), static_cast<int>(iPage));
}

static void PrintBadCycle(long long iPage)
{
    printf("Error: VerifyCycle at page %d\n", static_cast<int>(iPage));
}

// A check of no page makes no reference page: there is nothing to compare it with.

static int CheckNULL(long long nKB)
{
    const long long nCount = KbToPages(nKB);
    if (nCount > nPages) {
        LogPrintf("Error: %d: VerifyNULL %lld pages (%lld KB). Now %lld pages\n", getpid(), nCount,
                  nKB, nPages);
        return -1;
    }
    const long long nBytes = nPagesize;
    unsigned char* pZeroBuffer = nullptr;
    if (nCount > 0 && (pZeroBuffer = MakeReferencePage(0x00, nBytes)) == nullptr) {
        LogPrintf("Error: %d: VerifyNULL: Malloc failed.\n", getpid());
        return -1;
    }
    LogPrintf("Info: %d: VerifyNULL Begin %lld pages (%lld KB). Now %lld pages\n", getpid(), nCount,
              nKB, nPages);
    const unsigned char* const pRefs[1] = {pZeroBuffer};
    const long long iFirst = FirstBadPage(0, nCount, pRefs, 1, nBytes, PatternBytes(nBytes));
    int nResult = 0;
    if (iFirst == kStopped)
        nResult = -1;  // a stop signal: the interpreter ends the process
    else if (iFirst >= 0)
        nResult = RecordBytePages("VerifyNULL", PrintBadNull, iFirst, nCount, pRefs, 1, nBytes);
    free(pZeroBuffer);  // made afresh by every call
    if (nResult != 0)
        return nResult;
    NoteCompared(nCount, 0, false);
    LogPrintf("Info: %d: VerifyNULL Completed %lld pages (%lld KB).\n", getpid(), nCount, nKB);
    return 0;
}

static int CheckFF(long long nKB)
{
    const long long nCount = KbToPages(nKB);
    if (nCount > nPages) {
        LogPrintf("Error: %d: VerifyFF %lld pages (%lld KB). Now %lld pages\n", getpid(), nCount,
                  nKB, nPages);
        return -1;
    }
    const long long nBytes = nPagesize;
    unsigned char* pFFBuffer = nullptr;
    if (nCount > 0 && (pFFBuffer = MakeReferencePage(0xFF, nBytes)) == nullptr) {
        puts("Error: VerifyFF: Malloc failed.");
        return -1;
    }
    LogPrintf("Info: %d: VerifyFF Begin %lld pages (%lld KB). Now %lld pages\n", getpid(), nCount,
              nKB, nPages);
    const unsigned char* const pRefs[1] = {pFFBuffer};
    const long long iFirst = FirstBadPage(0, nCount, pRefs, 1, nBytes, PatternBytes(nBytes));
    int nResult = 0;
    if (iFirst == kStopped)
        nResult = -1;  // a stop signal: the interpreter ends the process
    else if (iFirst >= 0)
        nResult = RecordBytePages("VerifyFF", PrintBadFF, iFirst, nCount, pRefs, 1, nBytes);
    free(pFFBuffer);  // made afresh by every call
    if (nResult != 0)
        return nResult;
    NoteCompared(nCount, 0, false);
    LogPrintf("Info: %d: VerifyFF Completed %lld pages (%lld KB).\n", getpid(), nCount, nKB);
    return 0;
}

static int CheckCycle(long long nKB)
{
    const long long nCount = KbToPages(nKB);
    if (nCount > nPages) {
        LogPrintf("Error: %d: VerifyCycle %lld pages (%lld KB). Now %lld pages\n", getpid(), nCount,
                  nKB, nPages);
        return -1;
    }
    const long long nBytes = nPagesize;
    if (nCount > 0 && MakeCycleSet(nBytes) != 0) {
        LogPrintf("Error: %d: VerifyCycle. Malloc failed.\n", getpid());
        return -1;
    }
    const unsigned char* const* pRefs = pPatternBuffer;
    const long long iFirst =
        FirstBadPage(0, nCount, pRefs, kCycleBuffers, nBytes, PatternBytes(nBytes));
    if (iFirst == kStopped)
        return -1;  // a stop signal: the interpreter ends the process
    if (iFirst >= 0)
        return RecordBytePages("VerifyCycle", PrintBadCycle, iFirst, nCount, pRefs, kCycleBuffers,
                               nBytes);
    NoteCompared(nCount, 0, false);
    LogPrintf("Info: %d: VerifyCycle Completed %lld pages (%lld KB).\n", getpid(), nCount, nKB);
    return 0;
}

static int CheckRandom(long long nKB)
{
    const long long nCount = KbToPages(nKB);
    if (nCount > nPages) {
        LogPrintf("Error: %d: VerifyRandom %lld pages (%lld KB). Now %lld pages\n", getpid(),
                  nCount, nKB, nPages);
        return -1;
    }
    SeedRandom(static_cast<unsigned int>(nSeed));
    uint32_t nWant[kChunkWords];
    long long wChunk = 0;
    const long long iFirst = FirstBadRandomPage(0, nCount, nWant, &wChunk);
    if (iFirst == kStopped)
        return -1;  // a stop signal: the interpreter ends the process
    if (iFirst >= 0) {
        const long long nWords = nPagesize / 4;
        RecordTotals totals;
        long long iLast = iFirst;
        for (long long iBad = iFirst; iBad >= 0;
             iBad = GoOn(totals.nPages) ? FirstBadRandomPage(iBad + 1, nCount, nWant, &wChunk)
                                        : -1) {
            LogPrintf("Error: %d: VerifyRandom at page %d\n", getpid(), static_cast<int>(iBad));
            uint32_t* pExpected = RecordExpectedBuffer(nWords);
            RandomPageExpected(iBad, wChunk, nWant, pExpected);
            RecordBadPage("VerifyRandom", iBad, pExpected, nWords, &totals);
            iLast = iBad;
        }
        EndRecords("VerifyRandom", totals);
        NoteCompared(nCount, iLast, !GoOn(totals.nPages));
        fKeepBackingFile = 1;  // the file holds the bad pages: it is kept
        NoteBadMemory(kChildBadPage);  // for the verdict: this process found bad memory
        return -1;
    }
    NoteCompared(nCount, 0, false);
    LogPrintf("Info: %d: VerifyRandom Completed %lld pages (%lld KB).\n", getpid(), nCount, nKB);
    return 0;
}

int fCheckStoppedUncorrectable = 0;

// Runs the check pfnCheck of szChecker over nKB: the faults it meets are recorded under
// its name after it, and the pages it passed over as set aside are counted in one line.
static int RunCheck(const char* szChecker, int (*pfnCheck)(long long nKB), long long nKB)
{
    fCheckStoppedUncorrectable = 0;
    nFaultsAtCheck = nPoolFaults.load();
    const long long nAsideBefore = nSetAsidePages.load();
    szPoolUser = szChecker;
    int nResult = pfnCheck(nKB);
    szPoolUser = nullptr;
    (void)ReportSetAside(szChecker);  // the lines are the report
    const long long nCount = KbToPages(nKB) < nPages ? KbToPages(nKB) : nPages;
    const long long nAside = nAsideBefore > 0 ? SetAsideIn(0, nCount) : 0;
    if (nAside > 0)
        LogPrintf("Info: %d: %s passed over %lld pages set aside as uncorrectable.\n", getpid(),
                  szChecker, nAside);
    if (fCheckStoppedUncorrectable != 0) {
        LogPrintf("Error: %d: %s stopped after %lld uncorrectable pages.\n", getpid(), szChecker,
                  nPoolFaults.load() - nFaultsAtCheck);
        nResult = -1;
    }
    return nResult;
}

// VERIFYADDR: each 64-bit word must hold its own address. A record compares 32-bit words,
// as every record does: the word at offset 8k holds the low half of the address of word
// k, the word at 8k + 4 its high half (the machine's byte order). It also names the page
// whose address it found, when there is one.
static int CheckAddress(long long nKB)
{
    const long long nCount = KbToPages(nKB);
    if (nCount > nPages) {
        LogPrintf("Error: %d: VerifyAddress %lld pages (%lld KB). Now %lld pages\n", getpid(),
                  nCount, nKB, nPages);
        return -1;
    }
    LogPrintf("Info: %d: VerifyAddress Begin %lld pages (%lld KB). Now %lld pages\n", getpid(),
              nCount, nKB, nPages);
    const long long iFirst = FirstBadAddrPage(0, nCount);
    if (iFirst == kStopped)
        return -1; // a stop signal: the interpreter ends the process
    if (iFirst >= 0) {
        const long long nWords = nPagesize / 4;
        RecordTotals totals;
        long long iLast = iFirst;
        for (long long iBad = iFirst; iBad >= 0;
             iBad = GoOn(totals.nPages) ? FirstBadAddrPage(iBad + 1, nCount) : -1) {
            LogPrintf("Error: %d: VerifyAddress at page %d\n", getpid(), static_cast<int>(iBad));
            auto* pExpected = reinterpret_cast<uint64_t*>(RecordExpectedBuffer(nWords));
            const uint64_t nBase = AddressWord(pMap[iBad]);
            for (long long w = 0; pExpected != nullptr && w < nWords / 2; ++w)
                pExpected[w] = nBase + static_cast<uint64_t>(w) * 8;
            RecordBadPageNoted("VerifyAddress", iBad, reinterpret_cast<uint32_t*>(pExpected),
                               nWords, RecordNote{nullptr, HoldsPageOf(iBad), nullptr, 0}, &totals);
            iLast = iBad;
        }
        EndRecords("VerifyAddress", totals);
        NoteCompared(nCount, iLast, !GoOn(totals.nPages));
        fKeepBackingFile = 1;         // the file holds the bad pages: it is kept
        NoteBadMemory(kChildBadPage); // for the verdict: this process found bad memory
        return -1;
    }
    NoteCompared(nCount, 0, false);
    LogPrintf("Info: %d: VerifyAddress Completed %lld pages (%lld KB).\n", getpid(), nCount, nKB);
    return 0;
}

// Each checker compares nothing in the parent. In a child, the kernel's memory-error
// counters are read after every check, whatever its result.

int VerifyIncremental(long long nKB)
{
    if (fIsSpawned == 0)
        return 0;
    const int nResult = RunCheck("VerifyIncremental", CheckIncremental, nKB);
    (void)EdacReport();  // its lines are the report; the count is not needed here
    return nResult;
}

int VerifyNULL(long long nKB)
{
    if (fIsSpawned == 0)
        return 0;
    const int nResult = RunCheck("VerifyNULL", CheckNULL, nKB);
    (void)EdacReport();
    return nResult;
}

int VerifyFF(long long nKB)
{
    if (fIsSpawned == 0)
        return 0;
    const int nResult = RunCheck("VerifyFF", CheckFF, nKB);
    (void)EdacReport();
    return nResult;
}

int VerifyCycle(long long nKB)
{
    if (fIsSpawned == 0)
        return 0;
    const int nResult = RunCheck("VerifyCycle", CheckCycle, nKB);
    (void)EdacReport();
    return nResult;
}

int VerifyRandom(long long nKB)
{
    if (fIsSpawned == 0)
        return 0;
    const int nResult = RunCheck("VerifyRandom", CheckRandom, nKB);
    (void)EdacReport();
    return nResult;
}

int VerifyAddress(long long nKB)
{
    if (fIsSpawned == 0)
        return 0;
    const int nResult = RunCheck("VerifyAddress", CheckAddress, nKB);
    (void)EdacReport();
    return nResult;
}
