// PAGESIZE: the workers' slices and lines, every page of the pool resized (also those in
// no slice), the page size and range afterwards, the refusals, and a checker that
// compares whole pages of the new size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/Globals.h"
#include "common/Options.h"
#include "common/PoolState.h"
#include "common/ProcState.h"
#include "common/ScriptState.h"
#include "pool/Pool.h"
#include "pool/Primary.h"
#include "support/Capture.h"
#include "support/Guards.h"
#include "verify/Verify.h"
#include "workers/Controller.h"
#include "workers/Pagesize.h"

namespace {

struct Mapping {
    unsigned long long start, end;
    std::string perms;
};

std::vector<Mapping> ReadMaps()
{
    std::vector<Mapping> maps;
    std::ifstream in("/proc/self/maps");
    std::string line;
    while (std::getline(in, line)) {
        Mapping m{};
        char perms[8] = {};
        if (sscanf(line.c_str(), "%llx-%llx %7s", &m.start, &m.end, perms) == 3) {
            m.perms = perms;
            maps.push_back(m);
        }
    }
    return maps;
}

// Checks the kernel's view of the pool: every page lies whole in one readable and
// writable private mapping, and no two pages overlap.
void ExpectPoolPages(long long nBytes)
{
    const auto maps = ReadMaps();
    std::vector<std::pair<unsigned long long, unsigned long long>> pages;
    for (long long i = 0; i < nPages; ++i) {
        const auto start = reinterpret_cast<unsigned long long>(pMap[i]);
        const auto end = start + static_cast<unsigned long long>(nBytes);
        const bool fInside = std::any_of(maps.begin(), maps.end(), [&](const Mapping& m) {
            return m.start <= start && end <= m.end && m.perms.rfind("rw", 0) == 0;
        });
        EXPECT_TRUE(fInside) << "page " << i << " is not one mapping of " << nBytes << " bytes";
        pages.emplace_back(start, end);
    }
    std::sort(pages.begin(), pages.end());
    for (size_t i = 1; i < pages.size(); ++i)
        EXPECT_LE(pages[i - 1].second, pages[i].first) << "two pages overlap";
}

// Puts a mark of the page's index at the start of every page.
void MarkPages()
{
    for (long long i = 0; i < nPages; ++i)
        *static_cast<long long*>(pMap[i]) = 1000 + i;
}

// Checks the marks survived the remap, and that the whole of every page can be written.
void ExpectMarksAndWritable(long long nBytes)
{
    for (long long i = 0; i < nPages; ++i) {
        EXPECT_EQ(*static_cast<long long*>(pMap[i]), 1000 + i) << "page " << i;
        static_cast<char*>(pMap[i])[nBytes - 1] = 1;
    }
}

std::string PagesizeLine(const char* szWhat, int iThread, long long lo, long long hiLast,
                         long long nOldKB, long long nNewKB, long long nCount)
{
    char sz[256];
    snprintf(
        sz, sizeof sz,
        "Info: Pagesize PAGESIZE. %s thread %d = [%lld, %lld]. %lld => %lld KB. Now %lld pages",
        szWhat, iThread, lo, hiLast, nOldKB, nNewKB, nCount);
    return sz;
}

std::string RangeEndLine(long long iEnd, long long nKB, long long nCount)
{
    return "Info: " + std::to_string(getpid()) + ": PrimaryEnd " + std::to_string(iEnd) + " (" +
           std::to_string(nKB) + " KB). Now " + std::to_string(nCount) + " pages";
}

// Runs PAGESIZE as the interpreter does and returns what it printed.
std::vector<std::string> RunPagesize(long long nKB, int* pBegin = nullptr)
{
    return CaptureStdout([&] {
        const int rc = PagesizeBegin(nKB);
        if (pBegin != nullptr)
            *pBegin = rc;
        if (rc == 0)
            EXPECT_EQ(Controller(nKB, "PAGESIZE", "PAGESIZE"), 0);
    });
}

class PagesizeTest : public testing::Test {
  protected:
    void SetUp() override
    {
        ResetGlobals();
        fIsSpawned = 1;
        spawn_done = 1;
    }
    void TearDown() override
    {
        CaptureStdout([] { MemSize(0); });
        lpageflag = 0;
        filebacksize = -1;
    }
};

struct SliceCase {
    const char* szName;
    int nWorkers;
    long long nStartKB, nEndKB;  // SETPSTART and SETPEND before the command; -1 = none
    std::vector<std::pair<long long, long long>> slices;  // first and last page per worker
};

const SliceCase kSliceCases[] = {
    {"one worker", 1, -1, -1, {{0, 9}}},
    {"three workers leave page 9 over", 3, -1, -1, {{0, 2}, {3, 5}, {6, 8}}},
    {"narrowed range", 2, 8, 28, {{2, 3}, {4, 5}}},
    {"empty range", 2, 20, 20, {{5, 4}, {5, 4}}},
};

// A pool of 10 pages of 4 KB; PAGESIZE 8 makes 12 KB pages of all of them.
TEST_F(PagesizeTest, SlicesLinesAndEveryPageResized)
{
    if (nativePagesize != 4096)
        GTEST_SKIP() << "the cases are written for 4 KB system pages";
    for (const auto& c : kSliceCases) {
        SCOPED_TRACE(c.szName);
        CaptureStdout([&] {
            ASSERT_EQ(MemSize(40), 0);
            if (c.nStartKB >= 0) {
                ASSERT_EQ(PrimaryEnd(c.nEndKB), 0);
                ASSERT_EQ(PrimaryStart(c.nStartKB), 0);
            }
        });
        ASSERT_EQ(nPages, 10);
        MarkPages();
        nThreads = c.nWorkers;

        const auto lines = RunPagesize(8);

        for (int t = 0; t < c.nWorkers; ++t) {
            const auto [lo, last] = c.slices[t];
            EXPECT_EQ(CountLine(lines, PagesizeLine("Begin", t, lo, last, 4, 12, 10)), 1);
            EXPECT_EQ(CountLine(lines, PagesizeLine("End", t, lo, last, 4, 12, 10)), 1);
        }
        // One range reset per worker, each back to the whole pool.
        EXPECT_EQ(CountLine(lines, RangeEndLine(10, 120, 10)), c.nWorkers);
        EXPECT_EQ(nPagesize, 12 * 1024);
        EXPECT_EQ(iPrimaryStart, 0);
        EXPECT_EQ(iPrimaryEnd, 10);
        ExpectPoolPages(12 * 1024);
        ExpectMarksAndWritable(12 * 1024);

        CaptureStdout([] { MemSize(0); });
        nPagesize = nativePagesize;
    }
}

// The second PAGESIZE 8 starts from 12 KB and computes 12 KB again.
TEST_F(PagesizeTest, SameSizeTwiceKeepsThePages)
{
    if (nativePagesize != 4096)
        GTEST_SKIP() << "the case is written for 4 KB system pages";
    CaptureStdout([] { ASSERT_EQ(MemSize(40), 0); });
    nThreads = 2;
    RunPagesize(8);
    MarkPages();
    const auto lines = RunPagesize(8);
    EXPECT_EQ(CountLine(lines, PagesizeLine("Begin", 0, 0, 4, 12, 12, 10)), 1);
    EXPECT_EQ(CountLine(lines, PagesizeLine("End", 1, 5, 9, 12, 12, 10)), 1);
    EXPECT_EQ(nPagesize, 12 * 1024);
    ExpectPoolPages(12 * 1024);
    ExpectMarksAndWritable(12 * 1024);
}

struct EmptyCase {
    const char* szName;
    int fSpawned;
    long long nEndKB;       // SETPEND before the command; -1 = none
    long long iStartAfter;  // the range afterwards
    long long iEndAfter;
};

const EmptyCase kEmptyCases[] = {
    {"parent", 0, -1, -1, -1},
    {"child without a pool", 1, -1, 0, 0},
    {"child with only the end set", 1, 0, 0, 0},
};

// With no pool every slice is empty: the lines show [-1, -2] and 0 pages, and only the
// page size changes (and, in a child, the range is reset to the empty pool).
TEST_F(PagesizeTest, EmptySlicesChangeOnlyThePageSize)
{
    if (nativePagesize != 4096)
        GTEST_SKIP() << "the cases are written for 4 KB system pages";
    for (const auto& c : kEmptyCases) {
        SCOPED_TRACE(c.szName);
        ResetGlobals();
        spawn_done = 1;
        fIsSpawned = c.fSpawned;
        if (c.nEndKB >= 0)
            CaptureStdout([&] { ASSERT_EQ(PrimaryEnd(c.nEndKB), 0); });
        nThreads = 2;
        const auto lines = RunPagesize(5);
        for (int t = 0; t < 2; ++t) {
            EXPECT_EQ(CountLine(lines, PagesizeLine("Begin", t, -1, -2, 4, 8, 0)), 1);
            EXPECT_EQ(CountLine(lines, PagesizeLine("End", t, -1, -2, 4, 8, 0)), 1);
        }
        EXPECT_EQ(nPagesize, 8 * 1024);
        EXPECT_EQ(iPrimaryStart, c.iStartAfter);
        EXPECT_EQ(iPrimaryEnd, c.iEndAfter);
    }
}

// Without workers nothing is checked or changed.
TEST_F(PagesizeTest, NoWorkersChangeNothing)
{
    CaptureStdout([] { ASSERT_EQ(MemSize(40), 0); });
    nThreads = 0;
    const long long nBefore = nPagesize;
    int rc = -2;
    const auto lines = RunPagesize(8, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(nPagesize, nBefore);
    ExpectPoolPages(nBefore);
}

struct RefusalCase {
    const char* szName;
    long long nKB;
    int fLargePages;    // -L with 2 MB large pages
    int fNativeFile;    // -f
    long long nPoolKB;  // pool mapped before the command
    int nResult;
};

const RefusalCase kRefusalCases[] = {
    {"largest size that fits 32 bits", 2097147, 0, 0, 0, 0},
    {"first size that does not", 2097148, 0, 0, 0, -1},
    {"parameter at the 32-bit limit", 2147483647, 0, 0, 0, -1},
    {"large pages, a multiple of 2 MB", 2044, 1, 0, 0, 0},
    {"large pages, not a multiple", 8, 1, 0, 0, -1},
    {"large pages, 4100 KB", 4096, 1, 0, 0, -1},
    {"native file with pages", 8, 0, 1, 40, -1},
    {"native file, empty pool", 8, 0, 1, 0, 0},
};

TEST_F(PagesizeTest, RefusesWhatCannotBeDoneSoundly)
{
    if (nativePagesize != 4096)
        GTEST_SKIP() << "the cases are written for 4 KB system pages";
    for (const auto& c : kRefusalCases) {
        SCOPED_TRACE(c.szName);
        if (c.nPoolKB > 0) {
            CaptureStdout([&] { ASSERT_EQ(MemSize(c.nPoolKB), 0); });
            MarkPages();
        }
        lpageflag = c.fLargePages;
        lpagesize = c.fLargePages ? 2048 * 1024 : 0;
        filebacksize = c.fNativeFile ? 64 : -1;  // set after the pool: the pages stay anonymous
        const long long nBefore = nPagesize;
        int rc = -2;
        const auto lines = CaptureStdout([&] { rc = PagesizeBegin(c.nKB); });
        EXPECT_EQ(rc, c.nResult);
        if (c.nResult < 0) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind("Error: Pagesize " + std::to_string(c.nKB) + " KB. ", 0), 0u)
                << lines[0];
            EXPECT_EQ(nPagesize, nBefore);
            ExpectPoolPages(nBefore);
            ExpectMarksAndWritable(nBefore);
        } else {
            EXPECT_TRUE(lines.empty());
            // Clear the plan PagesizeBegin made: run its workers on the empty pool.
            nThreads = 1;
            CaptureStdout([&] { EXPECT_EQ(Controller(c.nKB, "PAGESIZE", "PAGESIZE"), 0); });
        }
        lpageflag = 0;
        filebacksize = -1;
        CaptureStdout([] { MemSize(0); });
        nPagesize = nativePagesize;
    }
}

// A map count that cannot be raised refuses the command before any page moves. The
// file is made read-only in a mount namespace of the death test's own process.
TEST_F(PagesizeTest, MapCountThatCannotBeRaised)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace";
    CaptureStdout([] { ASSERT_EQ(MemSize(40), 0); });
    if (std::stoll(ReadFile("/proc/sys/vm/max_map_count")) >= 65556)
        GTEST_SKIP() << "the map count left by MEMSIZE already has room";
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            const char* szPath = "/proc/sys/vm/max_map_count";
            if (unshare(CLONE_NEWNS) == 0 &&
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                mount(szPath, szPath, nullptr, MS_BIND, nullptr) == 0 &&
                mount(nullptr, szPath, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0) {
                const long long nBefore = nPagesize;
                void* pFirst = pMap[0];
                const int rc = PagesizeBegin(8);
                fflush(stdout);
                exit(rc == -1 && nPagesize == nBefore && pMap[0] == pFirst ? 3 : 4);
            }
            exit(5);
        },
        testing::ExitedWithCode(3),
        "Error: Pagesize 8 KB. Can't raise /proc/sys/vm/max_map_count to 65556. Read-only file "
        "system");
}

// After PAGESIZE a checker compares whole pages of the new size: a byte changed past
// the old 4 KB of a page is found.
TEST_F(PagesizeTest, CheckerComparesWholeNewPages)
{
    if (nativePagesize != 4096)
        GTEST_SKIP() << "the case is written for 4 KB system pages";
    CaptureStdout([] { ASSERT_EQ(MemSize(40), 0); });
    nThreads = 3;
    RunPagesize(8);
    ASSERT_EQ(nPagesize, 12 * 1024);
    nThreads = 2;
    CaptureStdout([] {
        EXPECT_EQ(Controller(120, "WRITEINCR", "WRITE"), 0);
        EXPECT_EQ(VerifyIncremental(120), 0);
    });
    static_cast<unsigned char*>(pMap[9])[10000] ^= 1;
    const auto lines = CaptureStdout([] { EXPECT_EQ(VerifyIncremental(120), -1); });
    EXPECT_EQ(CountLine(lines, "Error: VerifyIncremental at page 9"), 1);
}

// A pool of the largest size is remapped by two workers without running out of the
// kernel's map count.
TEST_F(PagesizeTest, LargestPoolResizedByTwoWorkers)
{
    if (nativePagesize != 4096)
        GTEST_SKIP() << "the case is written for 4 KB system pages";
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "two million mapping calls take minutes under a sanitizer; the plain "
                    "build runs this case";
#endif
    CaptureStdout([] { ASSERT_EQ(MemSize(kMaxPages * 4), 0); });
    ASSERT_EQ(nPages, kMaxPages);
    nThreads = 2;
    const auto lines = RunPagesize(4);
    EXPECT_EQ(
        CountLine(lines, PagesizeLine("End", 1, kMaxPages / 2, kMaxPages - 1, 4, 8, kMaxPages)), 1);
    EXPECT_EQ(nPagesize, 8 * 1024);
    for (long long i = 0; i < nPages; i += 4099)
        static_cast<char*>(pMap[i])[8191] = 1;  // the whole new page is there
}

}  // namespace
