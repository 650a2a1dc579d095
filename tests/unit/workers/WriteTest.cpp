// The write workers: each worker's run of pages, the five patterns and their checks at
// every worker count, the refused sizes, the pattern buffers after the page size grew, and
// a failed pattern buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "TestPool.h"
#include "common/Globals.h"
#include "common/ProcState.h"
#include "common/Random.h"
#include "common/ScriptState.h"
#include "support/Capture.h"
#include "support/Guards.h"
#include "verify/Verify.h"
#include "workers/Controller.h"
#include "workers/ThreadArg.h"
#include "workers/Write.h"

namespace {

std::string Pid() { return std::to_string(getpid()); }

std::string Closing(const char* szName, int iThread, long long nRun, long long nKB)
{
    return "Info: " + Pid() + ": Write " + szName + ". Thread " + std::to_string(iThread) + ". " +
           std::to_string(nRun) + " pages (" + std::to_string(nKB) + " KB). Now " +
           std::to_string(nPages) + " pages.";
}

// The lines the workers printed (the controller's own lines left out).
std::vector<std::string> WorkerLines(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const auto& l : lines) {
        if (l.find("worker thread for") == std::string::npos &&
            l.find(": Joined thread #") == std::string::npos)
            out.push_back(l);
    }
    return out;
}

uint32_t Word(long long iPage, long long w) { return static_cast<const uint32_t*>(pMap[iPage])[w]; }

// True when every byte of page iPage is b.
bool PageIs(long long iPage, unsigned char b)
{
    const auto* p = static_cast<const unsigned char*>(pMap[iPage]);
    for (long long i = 0; i < nPagesize; ++i) {
        if (p[i] != b)
            return false;
    }
    return true;
}

// True when words 0 to W - 2 of page iPage hold the value v.
bool IncrWordsAre(long long iPage, uint32_t v)
{
    for (long long w = 0; w < nPagesize / 4 - 1; ++w) {
        if (Word(iPage, w) != v)
            return false;
    }
    return true;
}

class WriteTest : public testing::Test {
protected:
    void SetUp() override
    {
        ResetGlobals();
        fIsSpawned = 1;
        spawn_done = 1;
    }
    void TearDown() override { UnmapTestPool(); }

    std::vector<std::string> Write(const char* szName, long long nKB, int* pnResult = nullptr)
    {
        int nResult = -1;
        auto lines = CaptureStdout([&] { nResult = Controller(nKB, szName, "WRITE"); });
        if (pnResult != nullptr)
            *pnResult = nResult;
        return WorkerLines(lines);
    }
};

struct RunCase {
    long long nPool;     // pages in the pool
    int nWorkers;        // nThreads
    long long nKB;       // WRITEINCR size
    std::vector<std::pair<long long, long long>> runs;  // per worker: first page, pages written
};

// The workers together write pages 0 to N - 1 (N: the size's pages, at most the pool),
// worker k the pages from N * k / t up to worker k + 1's first page.
TEST_F(WriteTest, EachWorkerWritesItsRun)
{
    const long long kPage = getpagesize();
    const long long k4 = kPage / 1024;  // KB per page
    const RunCase kCases[] = {
        {1000, 4, 400 * k4, {{0, 100}, {100, 100}, {200, 100}, {300, 100}}},
        {1000, 4, 1000 * k4, {{0, 250}, {250, 250}, {500, 250}, {750, 250}}},
        {1001, 4, 1001 * k4, {{0, 250}, {250, 250}, {500, 250}, {750, 251}}},
        {1000, 4, 401 * k4 - 1, {{0, 100}, {100, 100}, {200, 100}, {300, 100}}}, // fraction
        {1000, 4, 2000 * k4, {{0, 250}, {250, 250}, {500, 250}, {750, 250}}},    // kept to the pool
        {1001, 4, 4000 * k4, {{0, 250}, {250, 250}, {500, 250}, {750, 251}}},
        {10, 3, 12 * k4, {{0, 3}, {3, 3}, {6, 4}}},
        {3, 4, 12 * k4, {{0, 0}, {0, 1}, {1, 1}, {2, 1}}}, // fewer pages than workers
        {101, 7, 101 * k4, {{0, 14}, {14, 14}, {28, 15}, {43, 14}, {57, 15}, {72, 14}, {86, 15}}},
        {1, 1, 1 * k4, {{0, 1}}},
    };
    for (const RunCase& c : kCases) {
        ASSERT_TRUE(MapTestPool(c.nPool, kPage));
        nThreads = c.nWorkers;
        for (long long i = 0; i < c.nPool; ++i)
            memset(pMap[i], 0xAB, static_cast<size_t>(kPage));
        const auto lines = Write("WRITEINCR", c.nKB);
        std::vector<bool> fWritten(c.nPool, false);
        for (int k = 0; k < c.nWorkers; ++k) {
            EXPECT_EQ(CountLine(lines, Closing("WRITEINCR", k, c.runs[k].second, c.nKB)), 1)
                << "pool " << c.nPool << " size " << c.nKB << " worker " << k;
            for (long long i = 0; i < c.runs[k].second; ++i) {
                EXPECT_FALSE(fWritten[c.runs[k].first + i]) << "page written twice";
                fWritten[c.runs[k].first + i] = true;
            }
        }
        EXPECT_EQ(lines.size(), static_cast<size_t>(c.nWorkers));
        for (long long i = 0; i < c.nPool; ++i) {
            EXPECT_EQ(IncrWordsAre(i, static_cast<uint32_t>(i)), fWritten[i])
                << "pool " << c.nPool << " size " << c.nKB << " page " << i;
            if (!fWritten[i])
                EXPECT_TRUE(PageIs(i, 0xAB)) << "pool " << c.nPool << " page " << i;
            EXPECT_EQ(Word(i, kPage / 4 - 1), 0xABABABABu) << "the last word is left alone, page " << i;
        }
        UnmapTestPool();
    }
}

// The checker of every pattern passes on what any number of workers just wrote, over the
// whole pool, part of it, a pool no worker count above 1 divides and a size that is not a
// whole number of pages; and a bit flipped in the last page written is still found there.
TEST_F(WriteTest, ChecksPassAtEveryThreadCount)
{
    struct Pattern {
        const char* szWrite;
        int (*pfnVerify)(long long nKB);
        const char* szOther; // written first by one worker, so that stale pages would show
    };
    const Pattern kPatterns[] = {
        {"WRITENULL", VerifyNULL, "WRITEFF"},       {"WRITEFF", VerifyFF, "WRITENULL"},
        {"WRITECYCLE", VerifyCycle, "WRITEINCR"},   {"WRITEINCR", VerifyIncremental, "WRITECYCLE"},
        {"WRITERANDOM", VerifyRandom, "WRITEINCR"},
    };
    const long long kPage = getpagesize();
    const long long k4 = kPage / 1024;
    struct PoolSize {
        long long nPool; // pages
        long long nKB;   // write and check size
    };
    const PoolSize kSizes[] = {{64, 64 * k4}, {64, 32 * k4}, {101, 101 * k4}, {101, 50 * k4 + 1}};
    nSeed = 1765803611;
    for (const PoolSize& size : kSizes) {
        ASSERT_TRUE(MapTestPool(size.nPool, kPage));
        const long long nLast = size.nKB * 1024 / kPage - 1; // last page written and checked
        for (const Pattern& p : kPatterns) {
            for (int nWorkers : {1, 2, 3, 4, 7}) {
                const std::string where =
                    std::string(p.szWrite) + " pool " + std::to_string(size.nPool) + " size " +
                    std::to_string(size.nKB) + " workers " + std::to_string(nWorkers);
                nThreads = 1;
                Write(p.szOther, size.nPool * k4);
                nThreads = nWorkers;
                Write(p.szWrite, size.nKB);
                int nResult = -1;
                (void)CaptureStdout([&] { nResult = p.pfnVerify(size.nKB); });
                EXPECT_EQ(nResult, 0) << where;
                // Bit 3 of the second word: inside the compared words of every pattern.
                static_cast<unsigned char*>(pMap[nLast])[4] ^= 0x08;
                const auto lines = CaptureStdout([&] { nResult = p.pfnVerify(size.nKB); });
                static_cast<unsigned char*>(pMap[nLast])[4] ^= 0x08;
                EXPECT_EQ(nResult, -1) << where;
                bool fNamed = false;
                for (const auto& l : lines)
                    fNamed = fNamed || l.ends_with(" at page " + std::to_string(nLast));
                EXPECT_TRUE(fNamed) << where;
            }
        }
        UnmapTestPool();
    }
}

// Refused sizes: one line per worker, nothing written. Size 0: the closing line with 0
// pages, nothing written.
TEST_F(WriteTest, RefusedAndEmptySizes)
{
    ASSERT_TRUE(MapTestPool(8, getpagesize()));
    nThreads = 2;
    const long long kKB = getpagesize() / 1024;
    for (long long nKB : {-1LL, -4096LL, 9 * 2 * kKB, 0LL}) {
        for (int i = 0; i < 8; ++i)
            memset(pMap[i], 0xAB, static_cast<size_t>(nPagesize));
        int nResult = -1;
        const auto lines = Write("WRITENULL", nKB, &nResult);
        EXPECT_EQ(nResult, 0);
        std::string want;
        if (nKB < 0) {
            want = "Error: " + Pid() + ": Write WRITENULL memsize " + std::to_string(nKB);
        } else if (nKB > 0) {
            want = "Error: " + Pid() + ": Write WRITENULL memsize " + std::to_string(nKB) +
                   " KB (9 pages). Now 8 pages.";
        }
        for (int k = 0; k < 2; ++k) {
            const std::string line = nKB == 0 ? Closing("WRITENULL", k, 0, 0) : want;
            EXPECT_EQ(CountLine(lines, line), nKB == 0 ? 1 : 2) << line;
        }
        EXPECT_EQ(lines.size(), 2u) << nKB;
        for (int i = 0; i < 8; ++i)
            EXPECT_TRUE(PageIs(i, 0xAB)) << "size " << nKB << " page " << i;
    }
}

// WRITECYCLE: page p holds p mod 16, whichever worker writes it.
TEST_F(WriteTest, CycleFollowsThePage)
{
    ASSERT_TRUE(MapTestPool(40, getpagesize()));
    nThreads = 2;
    Write("WRITECYCLE", 40 * getpagesize() / 1024);
    for (long long i = 0; i < 40; ++i)
        EXPECT_TRUE(PageIs(i, static_cast<unsigned char>(i % 16))) << "page " << i;
}

// The byte patterns cover whole pages; WRITEINCR after WRITEFF keeps the last word.
TEST_F(WriteTest, PatternsOverEachOther)
{
    ASSERT_TRUE(MapTestPool(6, getpagesize()));
    nThreads = 3;
    const long long nKB = 6 * getpagesize() / 1024;
    Write("WRITEFF", nKB);
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(PageIs(i, 0xFF)) << "page " << i;
    Write("WRITEINCR", nKB);
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(IncrWordsAre(i, static_cast<uint32_t>(i))) << "page " << i;
        EXPECT_EQ(Word(i, nPagesize / 4 - 1), 0xFFFFFFFFu) << "page " << i;
    }
    Write("WRITENULL", nKB);
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(PageIs(i, 0x00)) << "page " << i;
}

// The pages hold the generator's sequence from nSeed, word 0 of page 0 first, as the C
// library's srandom/rand would give it, written by one worker or by several; afterwards
// the process's generator goes on where one writer would have left it.
TEST_F(WriteTest, RandomHoldsTheSequenceOfTheSeed)
{
    ASSERT_TRUE(MapTestPool(13, getpagesize()));
    nSeed = 1765803611;
    for (int nWorkers : {1, 4}) {
        for (long long i = 0; i < 13; ++i)
            memset(pMap[i], 0, static_cast<size_t>(nPagesize));
        nThreads = nWorkers;
        Write("WRITERANDOM", 11 * getpagesize() / 1024);
        srandom(static_cast<unsigned int>(nSeed));
        long long iBad = -1;
        for (long long i = 0; i < 11 && iBad < 0; ++i) {
            for (long long w = 0; w < nPagesize / 4 && iBad < 0; ++w) {
                if (Word(i, w) != static_cast<uint32_t>(rand()))
                    iBad = i;
            }
        }
        EXPECT_EQ(iBad, -1) << nWorkers << " workers";
        EXPECT_TRUE(PageIs(11, 0)) << "beyond the size, " << nWorkers << " workers";
        EXPECT_EQ(NextRandom(), rand())
            << "the generator after the write, " << nWorkers << " workers";
    }
}

// Buffers made at a small page size are made again when pages grew: every byte of a
// larger page gets the pattern.
TEST_F(WriteTest, BuffersFollowALargerPageSize)
{
    const long long kPage = getpagesize();
    ASSERT_TRUE(MapTestPool(2, kPage));
    Write("WRITEFF", 2 * kPage / 1024);
    Write("WRITECYCLE", 2 * kPage / 1024);
    UnmapTestPool();
    ASSERT_TRUE(MapTestPool(18, 4 * kPage));
    Write("WRITEFF", 18 * 4 * kPage / 1024);
    for (int i = 0; i < 18; ++i)
        EXPECT_TRUE(PageIs(i, 0xFF)) << "page " << i;
    Write("WRITECYCLE", 18 * 4 * kPage / 1024);
    for (int i = 0; i < 18; ++i)
        EXPECT_TRUE(PageIs(i, static_cast<unsigned char>(i % 16))) << "page " << i;
}

// The parent writes nothing and prints nothing.
TEST_F(WriteTest, ParentWritesNothing)
{
    ASSERT_TRUE(MapTestPool(4, getpagesize()));
    fIsSpawned = 0;
    nThreads = 2;
    const auto lines = Write("WRITEFF", 4 * getpagesize() / 1024);
    EXPECT_TRUE(lines.empty());
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(PageIs(i, 0x00)) << "page " << i;
}

// Runs one writer of szName over the 1 MiB page 0 with the address space limited to what
// the process holds plus 256 KiB, then again without the limit, and prints what came of
// both; ends the process. For a death test.
[[noreturn]] void WriteUnderTightLimit(const char* szName)
{
    dup2(STDERR_FILENO, STDOUT_FILENO);
    nErrors = 5;
    ThreadArg arg = {0, 1024, {}};
    snprintf(arg.szCmdName, sizeof arg.szCmdName, "%s", szName);
    const std::string status = ReadFile("/proc/self/status");
    const long long nHeldKB = std::stoll(status.substr(status.find("VmSize:") + 7));
    struct rlimit lim = {};
    getrlimit(RLIMIT_AS, &lim);
    const rlim_t nWas = lim.rlim_cur;
    lim.rlim_cur = static_cast<rlim_t>(nHeldKB * 1024 + (256 << 10));
    setrlimit(RLIMIT_AS, &lim);
    const auto nStatus = reinterpret_cast<intptr_t>(WriteThread(&arg));
    const bool fUntouched = PageIs(0, 0x5A);
    lim.rlim_cur = nWas;
    setrlimit(RLIMIT_AS, &lim);
    const auto nAgain = reinterpret_cast<intptr_t>(WriteThread(&arg));
    const unsigned char want = std::string(szName) == "WRITEFF" ? 0xFF : 0x00;
    printf("status %d untouched %d errors %lld again %d pattern %d\n", static_cast<int>(nStatus),
           fUntouched ? 1 : 0, nErrors.load(), static_cast<int>(nAgain), PageIs(0, want) ? 1 : 0);
    fflush(stdout);
    _exit(0);
}

// A pattern buffer that cannot be allocated (an address-space limit set just above what
// the process holds) is reported by the worker and counted; nothing is written. Once the
// limit is lifted the next writer makes the kind and writes the page.
TEST_F(WriteTest, FailedPatternBufferIsCounted)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve address space that an address-space limit breaks";
#endif
    // A page of 1 MiB: its buffer is mapped, not taken from the heap.
    ASSERT_TRUE(MapTestPool(1, 1 << 20));
    for (const char* szName : {"WRITENULL", "WRITEFF", "WRITECYCLE"}) {
        memset(pMap[0], 0x5A, 1 << 20);
        const std::string want = std::string("Error: Write ") + szName +
                                 ". Malloc failed.\n(.|\n)*status 6 untouched 1 errors 6 "
                                 "again 0 pattern 1";
        EXPECT_EXIT(WriteUnderTightLimit(szName), testing::ExitedWithCode(0), want) << szName;
    }
}

// Pages larger than the largest pattern buffer are filled piece after piece: every byte
// of pages of 1.5 MiB gets its pattern.
TEST_F(WriteTest, PagesLargerThanTheBufferAreFilledWhole)
{
    const long long kBytes = 3 << 19;
    ASSERT_TRUE(MapTestPool(3, kBytes));
    nThreads = 2;
    Write("WRITEFF", 3 * kBytes / 1024);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(PageIs(i, 0xFF)) << "page " << i;
    Write("WRITECYCLE", 3 * kBytes / 1024);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(PageIs(i, static_cast<unsigned char>(i))) << "page " << i;
}

}  // namespace
