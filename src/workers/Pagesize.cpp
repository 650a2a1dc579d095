// PagesizeBegin and PagesizeThread: PAGESIZE grows (or shrinks) every page of the pool
// to the next multiple of the system page size above the size asked for.
// PagesizeBegin runs in the interpreter's thread, the workers under the controller.
#include "workers/Pagesize.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

#include "common/Options.h"
#include "common/PoolState.h"
#include "common/ScriptState.h"
#include "machine/MachineState.h"
#include "pool/Primary.h"
#include "pool/SetAside.h"
#include "summary/Uncorrectable.h"
#include "workers/ThreadArg.h"

namespace {

constexpr long long kMaxPageKB = 2097151;    // the largest page whose bytes fit in 32 bits
constexpr long long kMapCountSlack = 65536;  // maps the process needs besides the pool

// What one PAGESIZE command starts from. Written by PagesizeBegin before the workers
// start and read-only while they run; the last worker to finish marks it used.
struct PagesizePlan {
    bool fReady;          // prepared by PagesizeBegin and not yet used up
    long long nOldBytes;  // page size when the command began
    long long nNewKB;     // the new page size
    long long iStart;     // primary start when the command began
    long long nWidth;     // pages per worker slice
};
PagesizePlan plan = {false, 0, 0, 0, 0};
std::atomic<int> nWorkersLeft{0};  // workers of the prepared plan that have not finished

// Guards the stores that end a worker (nPagesize, the primary range, the plan), so that
// workers finishing together store them one after the other.
std::mutex mtxPagesizeEnd;
// Taken by a worker that meets a fatal failure and never released: a second failing
// worker waits here while the first one ends the process.
std::mutex mtxPagesizeFatal;

// The new page size in KB for a parameter: the next multiple of the system page size
// above it, also when it already is one. The parameter counts by its low 32 bits.
long long NewPageKB(long long nParm)
{
    const long long nBaseKB = nativePagesize / 1024;
    const long long n = static_cast<int>(nParm);
    return (n / nBaseKB + 1) * nBaseKB;
}

// Slice width for a range and a worker count; an unset end makes every slice empty,
// so no worker reaches below page 0.
long long SliceWidth(long long iStart, long long iEnd, int nWorkers)
{
    if (iStart < 0 || iEnd < 0 || nWorkers < 1 || iEnd <= iStart)
        return 0;
    return (iEnd - iStart) / nWorkers;
}

// Makes sure the kernel lets this process hold the maps a remap of nPages pages may
// need. Raises max_map_count only when it is lower, through the machine state, which
// records the value found and registers the run, like a growth of the pool.
// Returns 0, or -1 after its Error line.
int EnsureMapCount(long long nKB)
{
    const long long nNeeded = MapCountForRemap(nPages);
    if (RaiseMapCount(nNeeded) != 0) {
        const int err = errno;
        printf("Error: Pagesize %lld KB. Can't raise /proc/sys/vm/max_map_count to %lld. %s\n", nKB,
               nNeeded, strerror(err));
        return -1;
    }
    return 0;
}

// Resizes pages iFirst to iLast - 1 from the plan's old size to the new one, letting
// the system move them. Returns the first page that could not be resized, or -1.
long long RemapPages(long long iFirst, long long iLast, long long nOldBytes, long long nNewBytes)
{
    for (long long iPage = iFirst; iPage < iLast; ++iPage) {
        void* pNew = mremap(pMap[iPage], static_cast<size_t>(nOldBytes),
                            static_cast<size_t>(nNewBytes), MREMAP_MAYMOVE);
        if (pNew == MAP_FAILED)
            return iPage;
        pMap[iPage] = pNew;
    }
    return -1;
}

// Resizes the pages of the pool that lie in no worker's slice: before the primary
// range, the remainder at its end, and after it. Ends the process on a failure.
void RemapPagesOutsideSlices(long long nKB, int nWorkers)
{
    const long long nNewBytes = plan.nNewKB * 1024;
    long long iCoverStart = 0;  // the slices together cover iCoverStart to iCoverEnd - 1
    long long iCoverEnd = 0;
    if (plan.nWidth > 0) {
        iCoverStart = plan.iStart;
        iCoverEnd = plan.iStart + nWorkers * plan.nWidth;
    }
    const long long ranges[2][2] = {{0, iCoverStart}, {iCoverEnd, nPages}};
    for (const auto& range : ranges) {
        const long long iBad = RemapPages(range[0], range[1], plan.nOldBytes, nNewBytes);
        if (iBad >= 0) {
            const int err = errno;
            printf("Error: Pagesize %lld KB. Remap failed page #%lld. %s. Terminating. Now %lld "
                   "pages\n",
                   nKB, iBad, strerror(err), nPages);
            exit(-1);
        }
    }
}

}  // namespace

int PagesizeBegin(long long nKB)
{
    const int nWorkers = nThreads;
    if (nWorkers < 1)
        return 0;  // no worker runs, so the command changes nothing
    const long long nNewKB = NewPageKB(nKB);
    if (nNewKB > kMaxPageKB) {
        printf("Error: Pagesize %lld KB. Pages of %lld KB are too large, at most %lld KB.\n", nKB,
               nNewKB, kMaxPageKB);
        return -1;
    }
    if (lpageflag != 0 && lpagesize > 0 && (nNewKB * 1024) % lpagesize != 0) {
        printf("Error: Pagesize %lld KB. Pages of %lld KB are not a multiple of the large page "
               "size %lld KB.\n",
               nKB, nNewKB, lpagesize / 1024);
        return -1;
    }
    // A mapping of the backing file can't grow without covering the next page's part of
    // the file, so pages that are mapped already are not resized there. An empty pool
    // only takes the new size for the pages it maps later.
    if ((lpageflag != 0 || filebacksize != -1) && nPages > 0) {
        printf("Error: Pagesize %lld KB. Pages of a file-backed pool can't be resized. Now %lld "
               "pages\n",
               nKB, nPages);
        return -1;
    }
    if (nPages > 0 && EnsureMapCount(nKB) != 0)
        return -1;

    plan.nOldBytes = nPagesize;
    plan.nNewKB = nNewKB;
    plan.iStart = iPrimaryStart;
    plan.nWidth = SliceWidth(iPrimaryStart, iPrimaryEnd, nWorkers);
    plan.fReady = true;
    nWorkersLeft.store(nWorkers);
    RemapPagesOutsideSlices(nKB, nWorkers);
    return 0;
}

void* PagesizeThread(void* arg)
{
    const auto* pArg = static_cast<const ThreadArg*>(arg);
    char szName[kCmdLen];
    snprintf(szName, sizeof szName, "%s", pArg->szCmdName);
    const int iThread = pArg->iThread;

    // Without a plan (the command was started without PagesizeBegin) the values in force
    // now are the start values; the lock keeps that read apart from a finishing worker.
    std::unique_lock<std::mutex> lockStart(mtxPagesizeEnd);
    const bool fPlanned = plan.fReady;
    const long long nOldBytes = fPlanned ? plan.nOldBytes : nPagesize;
    const long long nNewKB = fPlanned ? plan.nNewKB : NewPageKB(pArg->nParm);
    const long long iStart = fPlanned ? plan.iStart : iPrimaryStart;
    const long long nWidth =
        fPlanned ? plan.nWidth : SliceWidth(iPrimaryStart, iPrimaryEnd, nThreads);
    lockStart.unlock();
    const long long lo = iStart + iThread * nWidth;
    const long long hi = iStart + (iThread + 1) * nWidth;
    const long long nPool = nPages;  // fixed while the command runs

    printf("Info: Pagesize %s. Begin thread %d = [%lld, %lld]. %lld => %d KB. Now %lld pages\n",
           szName, iThread, lo, hi - 1, nOldBytes / 1024, static_cast<int>(nNewKB), nPool);
    szPoolUser = "PagesizeThread";
    const long long iFailed = RemapPages(lo, hi, nOldBytes, nNewKB * 1024);
    szPoolUser = nullptr;
    (void)ReportSetAside("PagesizeThread");  // the lines are the report
    if (iFailed >= 0) {
        mtxPagesizeFatal.lock();  // never released: this worker ends the process
        printf("Error: Pagesize %s. Remap failed thread %d = [%lld, %lld]. Terminating. Now %lld "
               "pages\n",
               szName, iThread, lo, hi - 1, nPool);
        exit(-1);
    }
    printf("Info: Pagesize %s. End thread %d = [%lld, %lld]. %lld => %d KB. Now %lld pages\n",
           szName, iThread, lo, hi - 1, nOldBytes / 1024, static_cast<int>(nNewKB), nPool);

    // Every worker stores the same values, so the result does not depend on their order;
    // the range reset prints one pair of lines per worker.
    const std::lock_guard<std::mutex> lock(mtxPagesizeEnd);
    nPagesize = nNewKB * 1024;
    (void)PrimaryEnd(nNewKB * nPool);  // the reset cannot be refused: the end is nPages
    (void)PrimaryStart(0);
    if (fPlanned && nWorkersLeft.fetch_sub(1) == 1)
        plan.fReady = false;
    return nullptr;
}

long long MapCountForRemap(long long nPagesTotal)
{
    return 2 * nPagesTotal + kMapCountSlack;
}
