// The shared note of the bad pages the run found (MapBadMemory, NoteBadPage) and the
// triage's verdict on each (SetBadPageTriage). Fed by the error records (verify/Record.cpp)
// and the records of uncorrectable pages (Uncorrectable.cpp); read by the DIMM attribution
// and, at the end of the run, by the parent.
#include "summary/BadMemory.h"

#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "common/Options.h"
#include "common/ProcState.h"

EvidenceSources evidenceSources = {};

namespace {

// The note: its counters, then kMaxBadPages entries. Lives in a shared anonymous mapping,
// so the counters are atomics that work across the processes of the run.
struct BadMemoryNote {
    std::atomic<long long> nTaken; // slots handed out, may pass kMaxBadPages
    std::atomic<long long> nLost;  // pages without a slot
    BadPage pages[kMaxBadPages];
};

BadMemoryNote* pNote = nullptr;
thread_local long long iLastEntry = -1; // the entry this thread noted last

constexpr long long kWordBytes = 4; // a record's compared word

} // namespace

const char* EvidenceName(int nEvidence)
{
    switch (nEvidence) {
    case kEvidenceConfirmed:
        return "confirmed";
    case kEvidenceCorrelated:
        return "correlated";
    case kEvidenceAmbiguous:
        return "ambiguous";
    case kEvidenceDeclared:
        return "declared";
    default:
        return "none";
    }
}

void MapBadMemory()
{
    if (pNote != nullptr)
        return;
    // Pages of the mapping are only backed once written, so its size costs nothing
    // until bad pages are found.
    void* p = mmap(nullptr, sizeof(BadMemoryNote), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED)
        pNote = static_cast<BadMemoryNote*>(p); // zero-filled: counters 0, no entry ready
}

long long NoteBadPage(int nKind, const char* szCommand, long long iPage, long long nPhysical,
                      int nLsb)
{
    MapBadMemory();
    if (pNote == nullptr)
        return -1;
    const long long iEntry = pNote->nTaken.fetch_add(1);
    iLastEntry = iEntry < kMaxBadPages ? iEntry : -1;
    if (iEntry >= kMaxBadPages) {
        pNote->nLost.fetch_add(1);
        return -1;
    }
    BadPage& page = pNote->pages[iEntry];
    page.pid = getpid();
    page.nChild = nChildID;
    page.nKind = nKind;
    page.iPage = iPage;
    page.nPhysical = nPhysical;
    snprintf(page.szCommand, sizeof page.szCommand, "%s", szCommand != nullptr ? szCommand : "");
    snprintf(page.szTriage, sizeof page.szTriage, "memory");
    page.nEvidence = kEvidencePending;
    snprintf(page.szDimm, sizeof page.szDimm, "unknown");
    snprintf(page.szSource, sizeof page.szSource, "none");
    page.nBadAddress = page.nBadBytes = page.nUnit = page.nUnitBytes = -1;
    if (nPhysical >= 0) {
        // The unit to exclude is the system page frame of the address; a poisoned unit
        // larger than that (a large page) is excluded whole.
        long long nUnitBytes = nativePagesize > 0 ? nativePagesize : 4096;
        if (nKind == kBadPageUncorrectable && nLsb > 0 && nLsb < 48 && (1LL << nLsb) > nUnitBytes)
            nUnitBytes = 1LL << nLsb;
        page.nUnit = nPhysical & ~(nUnitBytes - 1);
        page.nUnitBytes = nUnitBytes;
        // What is known bad: the word a record names; the whole poisoned unit of an
        // uncorrectable page, as the hardware's report may name any line of it.
        page.nBadAddress = nKind == kBadPageChecked ? nPhysical : page.nUnit;
        page.nBadBytes = nKind == kBadPageChecked ? kWordBytes : nUnitBytes;
    }
    page.fReady.store(1, std::memory_order_release);
    return iEntry;
}

long long LastBadPageEntry()
{
    return iLastEntry;
}

void SetBadPageTriage(long long iEntry, const char* szVerdict)
{
    BadPage* pPage = BadPageAt(iEntry);
    if (pPage != nullptr && szVerdict != nullptr)
        snprintf(pPage->szTriage, sizeof pPage->szTriage, "%s", szVerdict);
}

bool BadPageExcluded(const BadPage& page)
{
    return page.nKind == kBadPageUncorrectable || strcmp(page.szTriage, "memory") == 0;
}

long long BadPageCount()
{
    if (pNote == nullptr)
        return 0;
    const long long n = pNote->nTaken.load(std::memory_order_acquire);
    return n < kMaxBadPages ? n : kMaxBadPages;
}

BadPage* BadPageAt(long long i)
{
    if (pNote == nullptr || i < 0 || i >= BadPageCount())
        return nullptr;
    return &pNote->pages[i];
}

long long LostBadPages()
{
    return pNote != nullptr ? pNote->nLost.load() : 0;
}

void ResetBadMemory()
{
    if (pNote != nullptr)
        (void)munmap(pNote, sizeof(BadMemoryNote)); // cannot fail for a mapping of our own
    pNote = nullptr;
    iLastEntry = -1;
    evidenceSources = {};
}
