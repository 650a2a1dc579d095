// March, the MARCH command: starts its own workers, runs the six elements of March C-
// over their runs of pages with a barrier between elements, and records the bad pages
// through Record.cpp under one lock. Called by the interpreter in its own thread.
#include "verify/March.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/Children.h"
#include "common/Clones.h"
#include "common/Options.h"
#include "common/PoolState.h"
#include "common/ProcState.h"
#include "common/ScriptState.h"
#include "common/Units.h"
#include "instrument/Log.h"
#include "instrument/Rate.h"
#include "pool/Pattern.h"
#include "pool/Pool.h"
#include "pool/SetAside.h"
#include "summary/Summary.h"
#include "verify/Edac.h"
#include "verify/Record.h"

namespace {

// The command's shape: set by March before its workers start, read-only while they run.
long long nMarchCount = 0; // pages of the command
long long nMarchBytes = 0; // the page size, fixed for the command
int nMarchWorkers = 1;     // workers the pages are split among

// mtxMarch guards the gate and barrier fields, the records (RecordBadPageNoted and its
// buffers) and marchTotals. The workers of one MARCH are the only threads that use them
// while it runs; the interpreter's thread waits in pthread_join.
std::mutex mtxMarch;
std::condition_variable cvMarch;
int nMarchParties = 0;          // workers the barrier waits for; 0 while the gate is shut
bool fMarchAbort = false;       // a worker did not start: the others leave at the gate
int nMarchArrived = 0;          // workers at the barrier now
long long nMarchGeneration = 0; // barriers passed
bool fMarchGoOn = true;         // the last arrival's decision: the next element runs
long long nMarchStartNs = 0;    // the gate's opening
long long nMarchEndNs[kMarchElements] = {}; // each element's end, 0: not reached
RecordTotals marchTotals;

std::atomic<int> fMarchStop{0};     // records at their limit, a stop signal, no buffer
std::atomic<int> nMarchNoBuffer{0}; // workers that could not get their buffer
std::atomic<long long> nMarchPages[kMarchElements]; // pages each element went over

long long NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The words of a page in an element that reads and writes: each word is read, its
// difference from rd kept in pXor, and wr written, word after word, up or down. Returns
// the OR of the differences.
HOT_LOOP_CLONES uint64_t MarchUpPage(uint64_t* __restrict pWord, uint64_t* __restrict pXor,
                                     long long nWords, uint64_t rd, uint64_t wr)
{
    uint64_t diff = 0;
    for (long long w = 0; w < nWords; ++w) {
        const uint64_t x = pWord[w] ^ rd;
        pXor[w] = x;
        diff |= x;
        pWord[w] = wr;
    }
    return diff;
}

HOT_LOOP_CLONES uint64_t MarchDownPage(uint64_t* __restrict pWord, uint64_t* __restrict pXor,
                                       long long nWords, uint64_t rd, uint64_t wr)
{
    uint64_t diff = 0;
    for (long long w = nWords - 1; w >= 0; --w) {
        const uint64_t x = pWord[w] ^ rd;
        pXor[w] = x;
        diff |= x;
        pWord[w] = wr;
    }
    return diff;
}

// The last element reads only: the page keeps what was found, for its record.
HOT_LOOP_CLONES uint64_t MarchReadPage(const uint64_t* pWord, long long nWords, uint64_t rd)
{
    uint64_t diff = 0;
    for (long long w = 0; w < nWords; ++w)
        diff |= pWord[w] ^ rd;
    return diff;
}

// Bad page iPage of element e: its line and record, unless the records have reached
// their limit. pXor holds the differences the element read (null: the page itself
// holds what was found). Stops the command once the limit is reached.
void MarchBadPage(int e, long long iPage, uint64_t* pXor)
{
    const MarchElement& el = kMarchCMinus[e];
    const long long nLimit = nMaxErrors > 0 ? nMaxErrors : 1;
    const long long nWords = nMarchBytes / 4;
    const auto rd = static_cast<uint32_t>(MarchWord(el.nRead));
    std::lock_guard<std::mutex> lock(mtxMarch);
    if (marchTotals.nPages >= nLimit) {
        fMarchStop.store(1);
        return;
    }
    LogPrintf("Error: %d: March at page %d element %d\n", getpid(), static_cast<int>(iPage), e + 1);
    uint32_t* pExpected = RecordExpectedBuffer(nWords);
    for (long long w = 0; pExpected != nullptr && w < nWords; ++w)
        pExpected[w] = rd;
    uint32_t* pFound = nullptr;
    if (pXor != nullptr) {
        pFound = reinterpret_cast<uint32_t*>(pXor);
        for (long long w = 0; w < nWords; ++w)
            pFound[w] ^= rd;
    }
    char szElement[48];
    snprintf(szElement, sizeof szElement, "%d %s", e + 1, el.szName);
    const auto nAfter = static_cast<uint32_t>(MarchWord(el.nWrite >= 0 ? el.nWrite : el.nRead));
    RecordBadPageNoted("March", iPage, pExpected, nWords, RecordNote{szElement, -1, pFound, nAfter},
                       &marchTotals);
    if (marchTotals.nPages >= nLimit)
        fMarchStop.store(1);
}

// Element e over pages iFirst to iEnd - 1, in the element's order.
void MarchElementRun(int e, long long iFirst, long long iEnd, uint64_t* pXor)
{
    const MarchElement& el = kMarchCMinus[e];
    const long long nBytes = nMarchBytes;
    const long long nWords = nBytes / 8;
    const uint64_t rd = MarchWord(el.nRead);
    const uint64_t wr = MarchWord(el.nWrite);
    const bool fDown = el.nOrder < 0;
    RateCounts* const pCounts = accessRate != 0 ? MyRateCounts() : nullptr;
    long long nDone = 0;
    for (long long m = 0; m < iEnd - iFirst; ++m) {
        if (fMarchStop.load(std::memory_order_relaxed) != 0)
            break;
        if (StopRequested()) {
            fMarchStop.store(1);
            break;
        }
        const long long iPage = fDown ? iEnd - 1 - m : iFirst + m;
        if (IsSetAside(iPage))
            continue; // an uncorrectable page, recorded once when it was set aside
        auto* pWord = static_cast<uint64_t*>(pMap[iPage]);
        uint64_t diff = 0;
        if (el.nRead < 0)
            memset(pWord, static_cast<int>(wr & 0xFF), static_cast<size_t>(nBytes));
        else if (el.nWrite < 0)
            diff = MarchReadPage(pWord, nWords, rd);
        else if (fDown)
            diff = MarchDownPage(pWord, pXor, nWords, rd, wr);
        else
            diff = MarchUpPage(pWord, pXor, nWords, rd, wr);
        if (el.nWrite >= 0 && msync(pWord, static_cast<size_t>(nBytes), MS_SYNC) != 0) {
            puts("Error: Can not sync changes in memory to disk.");
            exit(-1);
        }
        if (diff != 0 && !IsSetAside(iPage)) // not the fresh page of one set aside just now
            MarchBadPage(e, iPage, el.nWrite >= 0 ? pXor : nullptr);
        if (pCounts != nullptr) {
            if (el.nWrite >= 0)
                IncrementWriteCount(pCounts);
            IncrementAccessCount(pCounts);
        }
        ++nDone;
    }
    nMarchPages[e] += nDone;
}

// Waits until the launcher has started every worker; false when one did not start.
bool MarchGate()
{
    std::unique_lock<std::mutex> lock(mtxMarch);
    cvMarch.wait(lock, [] { return nMarchParties > 0 || fMarchAbort; });
    return !fMarchAbort;
}

// Waits until every worker has ended element e. The last to arrive stamps its end and
// decides for all whether the next element runs, so that all take the same way.
bool MarchBarrier(int e)
{
    std::unique_lock<std::mutex> lock(mtxMarch);
    const long long nGeneration = nMarchGeneration;
    if (++nMarchArrived == nMarchParties) {
        nMarchArrived = 0;
        nMarchEndNs[e] = NowNs();
        fMarchGoOn = fMarchStop.load() == 0;
        ++nMarchGeneration;
        cvMarch.notify_all();
    } else {
        cvMarch.wait(lock, [nGeneration] { return nMarchGeneration != nGeneration; });
    }
    return fMarchGoOn;
}

// One worker: its run of pages is split as the writers split theirs.
void* MarchThread(void* arg)
{
    const int iThread = *static_cast<const int*>(arg);
    if (!MarchGate())
        return nullptr;
    szPoolUser = "March"; // names this worker in the record of an uncorrectable page
    const long long iFirst = nMarchCount * iThread / nMarchWorkers;
    const long long iEnd = nMarchCount * (iThread + 1) / nMarchWorkers;
    uint64_t* pXor = nullptr; // the differences of the page being read, for its record
    if (iEnd > iFirst) {
        pXor = static_cast<uint64_t*>(malloc(static_cast<size_t>(nMarchBytes)));
        if (pXor == nullptr) {
            ++nMarchNoBuffer;
            fMarchStop.store(1);
        }
    }
    for (int e = 0; e < kMarchElements; ++e) {
        if (pXor != nullptr || iEnd == iFirst)
            MarchElementRun(e, iFirst, iEnd, pXor);
        if (!MarchBarrier(e))
            break;
    }
    free(pXor);
    szPoolUser = nullptr;
    return nullptr;
}

// Starts the workers, opens the gate once all have started (or tells them to leave when
// one did not), and joins them. Returns how many failed to start.
int MarchRunWorkers(int nWorkers)
{
    int iArg[kMaxWorkers];
    pthread_t th[kMaxWorkers];
    int nStarted = 0;
    int nFailed = 0;
    for (int i = 0; i < nWorkers; ++i) {
        iArg[nStarted] = i;
        if (pthread_create(&th[nStarted], nullptr, MarchThread, &iArg[nStarted]) != 0) {
            ++nFailed;
            LogPrintf("Error: %d: Unable to create worker thread for %s\n", getpid(), "MARCH");
            continue;
        }
        LogPrintf("Info: %d: Created worker thread for %s\n", getpid(), "MARCH");
        ++nStarted;
    }
    {
        std::lock_guard<std::mutex> lock(mtxMarch);
        nMarchStartNs = NowNs();
        if (nFailed > 0)
            fMarchAbort = true;
        else
            nMarchParties = nStarted;
    }
    cvMarch.notify_all();
    for (int i = 0; i < nStarted; ++i) {
        (void)pthread_join(th[i], nullptr); // a joinable thread of ours: cannot fail
        LogPrintf("Info: %d: Joined thread #%d from %s\n", getpid(), i, "MARCH");
    }
    return nFailed;
}

void MarchReset(long long nCount, int nWorkers)
{
    nMarchCount = nCount;
    nMarchBytes = nPagesize;
    nMarchWorkers = nWorkers;
    nMarchParties = 0;
    fMarchAbort = false;
    nMarchArrived = 0;
    fMarchGoOn = true;
    marchTotals = RecordTotals{};
    fMarchStop.store(0);
    nMarchNoBuffer.store(0);
    for (int e = 0; e < kMarchElements; ++e) {
        nMarchPages[e].store(0);
        nMarchEndNs[e] = 0;
    }
}

} // namespace

static int CheckMarch(long long nKB)
{
    const long long nCount = KbToPages(nKB);
    if (nCount > nPages) {
        LogPrintf("Error: %d: March %lld pages (%lld KB). Now %lld pages\n", getpid(), nCount, nKB,
                  nPages);
        return -1;
    }
    // THREAD 0 would leave the pages unchecked: a MARCH always has a worker.
    const int nWorkers = nThreads > 0 ? nThreads : 1;
    MarchReset(nCount > 0 ? nCount : 0, nWorkers);
    LogPrintf("Info: %d: March Begin %lld pages (%lld KB). Now %lld pages\n", getpid(), nCount, nKB,
              nPages);
    if (MarchRunWorkers(nWorkers) != 0)
        return -1;

    long long nPagesOf[kMarchElements];
    long long nStartNs = nMarchStartNs;
    for (int e = 0; e < kMarchElements; ++e) {
        nPagesOf[e] = nMarchPages[e].load();
        if (nMarchEndNs[e] == 0)
            continue;
        SummaryNoteElement(e + 1, kMarchCMinus[e].szName, nPagesOf[e], nPagesOf[e] * nMarchBytes,
                           static_cast<double>(nMarchEndNs[e] - nStartNs) / 1e9);
        nStartNs = nMarchEndNs[e];
    }
    if (marchTotals.nPages > 0) {
        if (nMaxErrors > 0)
            PrintRecordSummary("March", marchTotals);
        nCmdPages.store(nPagesOf[0]);
        fKeepBackingFile = 1;         // the file holds the bad pages: it is kept
        NoteBadMemory(kChildBadPage); // for the verdict: this process found bad memory
        return -1;
    }
    if (nMarchNoBuffer.load() > 0) {
        LogPrintf("Error: %d: March. Malloc failed.\n", getpid());
        return -1;
    }
    if (fMarchStop.load() != 0)
        return -1; // a stop signal: the interpreter ends the process
    nCmdPages.store(nPagesOf[0]);
    const long long b = nMarchBytes;
    LogPrintf("Info: %d: March Completed %lld pages (%lld KB). Pages/bytes per element: "
              "1 %lld/%lld, 2 %lld/%lld, 3 %lld/%lld, 4 %lld/%lld, 5 %lld/%lld, 6 %lld/%lld.\n",
              getpid(), nCount, nKB, nPagesOf[0], nPagesOf[0] * b, nPagesOf[1], nPagesOf[1] * b,
              nPagesOf[2], nPagesOf[2] * b, nPagesOf[3], nPagesOf[3] * b, nPagesOf[4],
              nPagesOf[4] * b, nPagesOf[5], nPagesOf[5] * b);
    return 0;
}

int March(long long nKB)
{
    if (fIsSpawned == 0)
        return 0;
    const int nResult = CheckMarch(nKB);
    (void)EdacReport(); // its lines are the report; the count is not needed here
    return nResult;
}
