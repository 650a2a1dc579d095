// MEMSIZE and PAGESIZE rows: growing a pool of 262,144 pages, and remapping every page
// of it to a larger size, against one mmap or one mremap per page.
#include <atomic>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <vector>

#include "Bare.h"
#include "Harness.h"
#include "Rows.h"
#include "common/Globals.h"
#include "common/PoolState.h"
#include "common/ProcState.h"
#include "common/Random.h"
#include "common/ScriptState.h"
#include "pool/Pool.h"
#include "workers/Controller.h"
#include "workers/Pagesize.h"

void BecomeChild()
{
    ResetGlobals();
    fIsSpawned = 1;
    nChildID = 0;
    spawn_done = 1;
    nSeed = kBenchSeed;
    SeedRandom(kBenchSeed);
}

void GroupMemSize()
{
    BecomeChild();
    const long long nWant = kPoolKB * 1024 / nPagesize;
    const auto nBytes = static_cast<size_t>(nPagesize);
    std::vector<void*> pages(static_cast<size_t>(nWant));
    std::string problem;
    auto tool = [&] {
        const double t0 = WallSeconds();
        const int rc = MemSize(kPoolKB);
        const double t = WallSeconds() - t0;
        if (rc != 0 || nPages != nWant || iPrimaryEnd != nWant)
            problem = "MemSize did not build the pool (result " + std::to_string(rc) + ", " +
                      std::to_string(nPages) + " pages)";
        (void)MemSize(0); // emptied for the next run; its result is the one checked above
        return t;
    };
    auto bare = [&] {
        const double t0 = WallSeconds();
        const bool ok = BareMapPages(pages.data(), nWant, nBytes);
        const double t = WallSeconds() - t0;
        if (!ok)
            problem = "the bare mmap loop failed";
        BareUnmapPages(pages.data(), nWant, nBytes);
        return t;
    };
    Row row = RateRow("MEMSIZE 1 GiB growth, 262,144 pages", "pages/s", static_cast<double>(nWant),
                      Alternate(5, tool, bare), 0.9);
    row.problem = problem;
    EmitRow(row);
}

// PAGESIZE 8 asks for 12 KB pages: the next multiple of the 4 KB system page above 8 KB.
constexpr long long kRemapKB = 8;
constexpr long long kRemapBytes = 12288;

static double ToolPagesize(int nThreadsWanted, std::string& problem)
{
    BecomeChild();
    nThreads = nThreadsWanted;
    if (MemSize(kPoolKB) != 0) {
        problem = "MemSize failed";
        return 0;
    }
    const long long n = nPages;
    PreTouch(pMap, n);
    const double t0 = WallSeconds();
    int rc = PagesizeBegin(kRemapKB);
    if (rc == 0)
        rc = Controller(kRemapKB, "PAGESIZE", "PAGESIZE");
    const double t = WallSeconds() - t0;
    if (rc != 0) {
        problem = "PAGESIZE failed to start";
    } else if (nPagesize != kRemapBytes) {
        problem =
            "the page size is " + std::to_string(nPagesize) + " bytes after PAGESIZE, not 12 KB";
    } else if (FirstUnmarked(pMap, n) >= 0) {
        problem = "a page lost its contents in the remap";
    } else {
        for (long long i : {0LL, n / 2, n - 1}) // the new last byte of a few pages is usable
            static_cast<volatile unsigned char*>(pMap[i])[kRemapBytes - 1] = 1;
    }
    return t;
}

static double BarePagesize(int nThreadsWanted, std::string& problem)
{
    const long long n = kPoolKB * 1024 / 4096;
    std::vector<void*> pages(static_cast<size_t>(n));
    if (!BareMapPages(pages.data(), n, 4096)) {
        problem = "the bare mmap loop failed";
        return 0;
    }
    PreTouch(pages.data(), n);
    // Every moved page becomes a mapping of its own; make room for them.
    if (ReadMapCount() < 2 * n)
        (void)WriteMapCount(2 * n); // a refusal shows as a failed remap below
    const long long width = n / nThreadsWanted;
    std::atomic<int> err = 0;
    const double t0 = WallSeconds();
    RunThreads(nThreadsWanted, [&](int i) {
        const int e = BareRemap(pages.data(), i * width, (i + 1) * width, 4096, kRemapBytes);
        if (e != 0)
            err = e;
    });
    const double t = WallSeconds() - t0;
    if (err != 0)
        problem = std::string("the bare mremap loop failed: ") + strerror(err);
    else if (FirstUnmarked(pages.data(), n) >= 0)
        problem = "a page lost its contents in the bare remap";
    return t;
}

// Runs one PAGESIZE run (tool or bare) in a new process. max_map_count is machine-wide:
// another program on the machine (a test suite putting its value back, another
// pagestress growing its pool) can lower it while a remap runs, which then fails. Such a
// run is repeated, up to three more times; a failure with the limit still high enough
// is the run's own and is reported. *pnRetried counts the repeated runs.
static double PagesizeRun(bool fTool, int nThr, long long n, std::string& problem, int* pnRetried)
{
    for (int nTry = 0;; ++nTry) {
        std::string p;
        const double t = RunFresh(
            [&](std::string& q) { return fTool ? ToolPagesize(nThr, q) : BarePagesize(nThr, q); },
            p);
        const long long nLimit = ReadMapCount();
        if (p.empty() || nLimit >= 2 * n || nTry == 3) {
            problem = p.empty() ? "" : p + " (max_map_count now " + std::to_string(nLimit) + ")";
            return t;
        }
        ++*pnRetried;
    }
}

void GroupPagesize()
{
    const long long n = kPoolKB * 1024 / 4096;
    for (int nThr : {1, 2}) {
        Samples s;
        std::string toolProblem;
        std::string bareProblem;
        int nRetried = 0;
        // Each run builds and touches its own 1 GiB pool in a new process: three runs.
        for (int r = 0; r < 3; ++r) {
            std::string p;
            const double tTool = PagesizeRun(true, nThr, n, p, &nRetried);
            if (p.empty())
                s.tool.push_back(tTool);
            else if (toolProblem.empty())
                toolProblem = "tool: " + p;
            const double tBare = PagesizeRun(false, nThr, n, p, &nRetried);
            if (p.empty())
                s.bare.push_back(tBare);
            else if (bareProblem.empty())
                bareProblem = "bare: " + p;
        }
        std::string problem = toolProblem;
        if (!bareProblem.empty())
            problem += (problem.empty() ? "" : "; ") + bareProblem;
        std::string name = "PAGESIZE 262,144 pages, " + std::to_string(nThr) + " thr";
        if (nRetried > 0)
            name += ", " + std::to_string(nRetried) + " retried";
        Row row = RateRow(name, "pages/s", static_cast<double>(n), s, 0.8);
        row.problem = problem;
        EmitRow(row);
    }
}
