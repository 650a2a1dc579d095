// The rows of the own-address pattern and MARCH: WRITEADDR over a 1 GiB pool against a
// fill of each word's address plus msync per page, VERIFYADDR against a branch-free
// compare of each word with its address, and MARCH against the same six passes done
// plainly; MARCH's figure is bytes of one element (one pass over the pool) per second.
#include <string>

#include "Bare.h"
#include "Harness.h"
#include "Rows.h"
#include "common/PoolState.h"
#include "common/ProcState.h"
#include "common/ScriptState.h"
#include "pool/Pool.h"
#include "verify/March.h"
#include "verify/Verify.h"
#include "workers/Controller.h"

namespace {

// Emits one WRITEADDR row from five alternating pairs of runs on the pool GroupPatterns has
// already touched. Both sides write the same pattern to the same pages, so neither needs the pool
// reset between runs.
void WriteAddrRow(int nThr, long long n, size_t nBytes)
{
    std::string problem;
    auto tool = [&] {
        // Controller takes its thread count from this global, so it is set before the clock
        // starts.
        nThreads = nThr;
        const double t0 = WallSeconds();
        const int rc = Controller(kPoolKB, "WRITEADDR", "WRITE");
        const double t = WallSeconds() - t0;
        // The clock stops before the compare below, which reads the whole pool and would otherwise
        // be charged to the tool.
        if (rc != 0)
            problem = "Controller reported workers that did not start";
        else if (BareCompareAddr(pMap, n, nBytes) >= 0)
            problem = "a page does not hold its addresses after the write";
        return t;
    };
    auto bare = [&] {
        const double t0 = WallSeconds();
        RunThreads(nThr, [&](int i) {
            // Multiplying before dividing makes neighbouring slices meet exactly: with 262,144
            // pages and 2 threads they are 0 to 131,071 and 131,072 to 262,143.
            const long long iFirst = n * i / nThr;
            BareAddrSync(pMap, iFirst, n * (i + 1) / nThr - iFirst, nBytes);
        });
        return WallSeconds() - t0;
    };
    // The work is 262,144 * 4,096 / 1e9 = 1.074 GB, so a median of 0.5 s shows as about 2.15 GB/s.
    Row row = RateRow("WRITEADDR 1 GiB, " + std::to_string(nThr) + " thr", "GB/s",
                      static_cast<double>(n) * static_cast<double>(nBytes) / kGB,
                      Alternate(5, tool, bare), 0.9);
    row.problem = problem;
    EmitRow(row);
}

// Writes the pattern itself, so it does not depend on what earlier rows left in the pool. One
// write serves all runs, as both sides only compare.
void VerifyAddrRow(long long n, size_t nBytes)
{
    std::string problem;
    // Replaces the 2 left by the last WRITEADDR row.
    nThreads = 1;
    if (Controller(kPoolKB, "WRITEADDR", "WRITE") != 0)
        problem = "WRITEADDR did not prepare the pool";
    auto tool = [&] {
        const double t0 = WallSeconds();
        const int rc = VerifyAddress(kPoolKB);
        const double t = WallSeconds() - t0;
        // Keeps the first message, so a failed preparation is not hidden by the check failures
        // that follow from it.
        if (rc != 0 && problem.empty())
            problem = "the checker failed a correct pool";
        return t;
    };
    auto bare = [&] {
        const double t0 = WallSeconds();
        const long long bad = BareCompareAddr(pMap, n, nBytes);
        const double t = WallSeconds() - t0;
        if (bad >= 0 && problem.empty())
            problem = "the bare compare found page " + std::to_string(bad) + " different";
        return t;
    };
    Row row = RateRow("VERIFYADDR 1 GiB", "GB/s",
                      static_cast<double>(n) * static_cast<double>(nBytes) / kGB,
                      Alternate(3, tool, bare), 0.8);
    row.problem = problem;
    EmitRow(row);
}

void MarchRow(int nThr, long long n, size_t nBytes)
{
    std::string problem;
    auto tool = [&] {
        nThreads = nThr;
        const double t0 = WallSeconds();
        const int rc = March(kPoolKB);
        const double t = WallSeconds() - t0;
        if (rc != 0)
            problem = "MARCH failed a correct pool";
        return t;
    };
    auto bare = [&] {
        const double t0 = WallSeconds();
        // One result per thread, so nThr must not exceed 2.
        unsigned long long d[2] = {0, 0};
        RunThreads(nThr, [&](int i) {
            const long long iFirst = n * i / nThr;
            d[i] = BareMarch(pMap, iFirst, n * (i + 1) / nThr - iFirst, nBytes);
        });
        const double t = WallSeconds() - t0;
        if ((d[0] | d[1]) != 0 && problem.empty())
            problem = "the bare passes read a difference";
        return t;
    };
    // The factor 6 counts the six passes: 6 * 1.074 = 6.44 GB of work per run.
    Row row = RateRow("MARCH 1 GiB, " + std::to_string(nThr) + " thr (per element)", "GB/s",
                      6.0 * static_cast<double>(n) * static_cast<double>(nBytes) / kGB,
                      Alternate(3, tool, bare), 0.9);
    row.problem = problem;
    EmitRow(row);
}

} // namespace

void GroupPatterns()
{
    // Must come before MemSize, because it resets the globals that describe the pool.
    BecomeChild();
    if (MemSize(kPoolKB) != 0) {
        Row failed;
        failed.name = "WRITEADDR, VERIFYADDR and MARCH";
        failed.problem = "MEMSIZE of 1 GiB failed";
        EmitRow(failed);
        return;
    }
    // Read only after MemSize has succeeded, since it sets the page count.
    const long long n = nPages;
    const auto nBytes = static_cast<size_t>(nPagesize);
    PreTouch(pMap, n);
    for (int nThr : {1, 2})
        WriteAddrRow(nThr, n, nBytes);
    VerifyAddrRow(n, nBytes);
    for (int nThr : {1, 2})
        MarchRow(nThr, n, nBytes);
}
