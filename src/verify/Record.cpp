// Error records: CompareWords, PhysicalAddress, RecordBadPage and PrintRecordSummary, and
// the buffer of a bad page's expected words. Called by the checkers in Verify.cpp, only
// after a page failed the fast compare, so nothing here costs a good page any time. Each
// record and summary also goes to the run summary (--summary).
#include "verify/Record.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <emmintrin.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/Options.h"
#include "common/PoolState.h"
#include "instrument/Log.h"
#include "pool/Pool.h"
#include "summary/BadMemory.h"
#include "summary/Summary.h"

namespace {

// The expected words of the page being recorded; grown to the largest page seen.
uint32_t* pExpectedWords = nullptr;
long long nExpectedWords = 0;

constexpr unsigned long long kPagemapPresent = 1ULL << 63;
constexpr unsigned long long kPagemapFrame = (1ULL << 55) - 1; // bits 0-54

uint32_t LoadWord(const unsigned char* p)
{
    uint32_t n;
    memcpy(&n, p, sizeof n);
    return n;
}

// The word at p read again about a millisecond after the compare, from memory: its
// cache line is flushed and the flush fenced first, so a value that only the cache
// still holds cannot hide a cell that changed, and the compiler reads the mapping
// itself rather than a copy it kept.
uint32_t RereadWord(const void* p)
{
    timespec pause = {0, 1000000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        // the tick interrupted the pause; sleep what is left
    }
    _mm_mfence();
    _mm_clflush(p);
    _mm_mfence();
    return *static_cast<const volatile uint32_t*>(p);
}

// "stuck" when the word still holds what was found, "transient" when it is back to the
// expected value, "changing" otherwise.
const char* RereadState(uint32_t nReread, uint32_t nFound, uint32_t nExpected)
{
    if (nReread == nFound)
        return "stuck";
    if (nReread == nExpected)
        return "transient";
    return "changing";
}

} // namespace

void CompareWords(const void* pFound, const void* pExpected, long long nWords, WordDiff* pDiff)
{
    const auto* pF = static_cast<const unsigned char*>(pFound);
    const auto* pE = static_cast<const unsigned char*>(pExpected);
    *pDiff = WordDiff{};
    pDiff->iFirstWord = -1;
    for (long long w = 0; w < nWords; ++w) {
        const uint32_t nFound = LoadWord(pF + w * 4);
        const uint32_t nExpected = LoadWord(pE + w * 4);
        const uint32_t nXor = nFound ^ nExpected;
        if (nXor == 0)
            continue;
        if (pDiff->iFirstWord < 0) {
            pDiff->iFirstWord = w;
            pDiff->nExpected = nExpected;
            pDiff->nFound = nFound;
        }
        ++pDiff->nBadWords;
        pDiff->nBadBits += __builtin_popcount(nXor);
        for (int b = 0; b < kWordBits; ++b)
            pDiff->nBitCount[b] += (nXor >> b) & 1;
    }
}

long long PhysicalAddress(const void* p)
{
    const auto nVirtual = reinterpret_cast<unsigned long long>(p);
    const auto nSysPage = static_cast<unsigned long long>(nativePagesize);
    const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    unsigned long long nEntry = 0;
    const ssize_t got =
        pread(fd, &nEntry, sizeof nEntry, static_cast<off_t>(nVirtual / nSysPage * sizeof nEntry));
    close(fd);
    if (got != static_cast<ssize_t>(sizeof nEntry) || (nEntry & kPagemapPresent) == 0)
        return -1;
    const unsigned long long nFrame = nEntry & kPagemapFrame;
    if (nFrame == 0) // what the kernel shows a process without CAP_SYS_ADMIN
        return -1;
    return static_cast<long long>(nFrame * nSysPage + nVirtual % nSysPage);
}

uint32_t* RecordExpectedBuffer(long long nWords)
{
    if (nWords <= nExpectedWords)
        return pExpectedWords;
    auto* pNew = static_cast<uint32_t*>(malloc(static_cast<size_t>(nWords) * 4));
    if (pNew == nullptr)
        return nullptr;
    free(pExpectedWords);
    pExpectedWords = pNew;
    nExpectedWords = nWords;
    return pExpectedWords;
}

void RecordBadPage(const char* szChecker, long long iPage, const uint32_t* pExpected,
                   long long nWords, RecordTotals* pTotals)
{
    RecordBadPageNoted(szChecker, iPage, pExpected, nWords, RecordNote{nullptr, -1, nullptr, 0},
                       pTotals);
}

void RecordBadPageNoted(const char* szChecker, long long iPage, const uint32_t* pExpected,
                        long long nWords, const RecordNote& note, RecordTotals* pTotals)
{
    const int pid = getpid();
    ++pTotals->nPages;
    if (pExpected == nullptr) {
        LogPrintf("Error: %d: %s bad page %lld: no record, malloc failed.\n", pid, szChecker,
                  iPage);
        return;
    }
    const auto* pPage = static_cast<const unsigned char*>(pMap[iPage]);
    WordDiff diff;
    CompareWords(note.pFound != nullptr ? static_cast<const void*>(note.pFound) : pPage, pExpected,
                 nWords, &diff);
    if (diff.iFirstWord < 0) {
        // The fast compare saw a difference that was gone before this second compare.
        LogPrintf("Error: %d: %s bad page %lld: no word differs when compared again.\n", pid,
                  szChecker, iPage);
        return;
    }
    const long long nOffset = diff.iFirstWord * 4; // bytes into the page
    const unsigned char* pWord = pPage + nOffset;
    uint32_t nReread = 0;
    if (note.pFound != nullptr) {
        // The page was written since it was read: the word gets its expected value again,
        // and a cell that does not keep it shows its fault in the reread.
        auto* pCell =
            static_cast<volatile uint32_t*>(static_cast<void*>(const_cast<unsigned char*>(pWord)));
        *pCell = diff.nExpected;
        nReread = RereadWord(pWord);
        *pCell = note.nAfter;
    } else {
        nReread = RereadWord(pWord);
    }
    const long long nPhysical = PhysicalAddress(pWord);

    char szPhysical[32];
    if (nPhysical >= 0)
        snprintf(szPhysical, sizeof szPhysical, "0x%016llx", nPhysical);
    else
        snprintf(szPhysical, sizeof szPhysical, "unknown");
    // The pool's pages lie in its backing file one after another (see MemSize).
    char szBacking[kBackingPathLen + 32];
    if ((lpageflag == 1 || filebacksize != -1) && szBackingPath[0] != '\0')
        snprintf(szBacking, sizeof szBacking, "%s:%lld", szBackingPath,
                 iPage * nPagesize + nOffset);
    else
        snprintf(szBacking, sizeof szBacking, "anonymous");
    // The note's words between the page and its offset.
    char szNote[64] = "";
    if (note.szElement != nullptr)
        snprintf(szNote, sizeof szNote, " element %s", note.szElement);
    else if (note.iHoldsPage >= 0)
        snprintf(szNote, sizeof szNote, " holds page %lld", note.iHoldsPage);

    LogPrintfLong("Error: %d: %s bad page %lld%s offset %lld expected 0x%08x found 0x%08x xor "
                  "0x%08x reread 0x%08x %s words %lld bits %lld virtual 0x%016llx physical %s "
                  "backing %s\n",
                  pid, szChecker, iPage, szNote, nOffset, diff.nExpected, diff.nFound,
                  diff.nExpected ^ diff.nFound, nReread,
                  RereadState(nReread, diff.nFound, diff.nExpected), diff.nBadWords, diff.nBadBits,
                  reinterpret_cast<unsigned long long>(pWord), szPhysical, szBacking);

    (void)NoteBadPage(kBadPageChecked, szChecker, iPage, nPhysical, 0); // for DIMM and exclusion
    // The run summary (--summary) keeps the same fields.
    SummaryNoteRecord({szChecker, iPage, nOffset, diff.nExpected, diff.nFound, nReread,
                       RereadState(nReread, diff.nFound, diff.nExpected), diff.nBadWords,
                       diff.nBadBits, reinterpret_cast<unsigned long long>(pWord), nPhysical,
                       szBacking, note.szElement, note.iHoldsPage});

    pTotals->nWords += diff.nBadWords;
    for (int b = 0; b < kWordBits; ++b)
        pTotals->nBitCount[b] += diff.nBitCount[b];
    if (nPhysical >= 0) {
        if (pTotals->nPhysLow < 0 || nPhysical < pTotals->nPhysLow)
            pTotals->nPhysLow = nPhysical;
        if (nPhysical > pTotals->nPhysHigh)
            pTotals->nPhysHigh = nPhysical;
    }
}

void PrintRecordSummary(const char* szChecker, const RecordTotals& totals)
{
    // "bit:count" for each bit that occurred, ascending; 32 of them fit easily.
    char szBits[kWordBits * 32] = "none";
    int nLen = 0; // characters written; "none" stays when no bit occurred
    for (int b = 0; b < kWordBits; ++b) {
        if (totals.nBitCount[b] == 0)
            continue;
        nLen += snprintf(szBits + nLen, sizeof szBits - static_cast<size_t>(nLen), "%s%d:%lld",
                         nLen > 0 ? "," : "", b, totals.nBitCount[b]);
    }
    char szPhysical[64];
    if (totals.nPhysLow >= 0)
        snprintf(szPhysical, sizeof szPhysical, "0x%016llx to 0x%016llx", totals.nPhysLow,
                 totals.nPhysHigh);
    else
        snprintf(szPhysical, sizeof szPhysical, "unknown");
    LogPrintfLong("Error: %d: %s %lld bad pages, %lld bad words, bits in error %s, physical %s\n",
                  getpid(), szChecker, totals.nPages, totals.nWords, szBits, szPhysical);
    SummaryNoteTotals(totals.nPages, totals.nWords, totals.nBitCount, totals.nPhysLow,
                      totals.nPhysHigh);
}
