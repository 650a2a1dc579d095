// TouchThread: slices, the begin and end lines, the two stopping rules, the working-set
// window and the pages actually read (seen through mincore on fresh zero pages).
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "common/Globals.h"
#include "common/Options.h"
#include "common/PoolState.h"
#include "common/ProcState.h"
#include "common/Random.h"
#include "common/ScriptState.h"
#include "instrument/AccessTime.h"
#include "instrument/Rate.h"
#include "support/Capture.h"
#include "support/Guards.h"
#include "workers/Controller.h"
#include "workers/ThreadArg.h"
#include "workers/Touch.h"

namespace {

// A stand-in for the tick: advances the stopwatch, every few milliseconds.
void FastTick(int) { tCurrentDuration.fetch_add(1); }

class FastTickGuard {
public:
    FastTickGuard()
    {
        struct sigaction sa = {};
        sa.sa_handler = FastTick;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &old_);
        struct itimerval it = {{0, 20000}, {0, 20000}};
        setitimer(ITIMER_REAL, &it, nullptr);
    }
    ~FastTickGuard()
    {
        struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        // A tick already sent still finds FastTick rather than the default action.
        struct timespec ts = {0, 20 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }

private:
    struct sigaction old_;
};

// Seeds the generator with the first seed from 1 up whose first nDraws values hold no
// window move (a value above 0.99999), and returns it.
unsigned SeedWithoutMove(int nDraws)
{
    for (unsigned seed = 1;; ++seed) {
        SeedRandom(seed);
        bool fMove = false;
        for (int k = 0; k < nDraws; ++k)
            fMove = fMove || NextRandom() / 2147483647.0 > 0.99999;
        if (!fMove) {
            SeedRandom(seed);
            return seed;
        }
    }
}

class TouchTest : public testing::Test {
protected:
    void SetUp() override
    {
        ResetGlobals();
        fIsSpawned = 1;
        spawn_done = 1;
    }
    void TearDown() override
    {
        if (pBase_ != nullptr)
            munmap(pBase_, nMapped_ * nPagesize);
        ResetGlobals();
    }

    // Maps nMapped fresh zero pages as pMap[0..nMapped-1]; the pool is nPool of them
    // (the table entries past it stay null, so a read there crashes the test) and the
    // primary range is [iStart, iEnd).
    void MapPool(long long nMapped, long long nPool, long long iStart, long long iEnd)
    {
        nMapped_ = nMapped;
        if (nMapped > 0) {
            pBase_ = static_cast<char*>(mmap(nullptr, nMapped * nPagesize, PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            ASSERT_NE(pBase_, MAP_FAILED);
        }
        for (long long k = 0; k < nPool; ++k)
            pMap[k] = pBase_ + k * nPagesize;
        nPages = nPool;
        iPrimaryStart = iStart;
        iPrimaryEnd = iEnd;
    }

    // The mapped pages that have been read since MapPool.
    std::vector<long long> ReadPages() const
    {
        std::vector<long long> pages;
        if (nMapped_ == 0)
            return pages;
        std::vector<unsigned char> v(nMapped_);
        EXPECT_EQ(mincore(pBase_, nMapped_ * nPagesize, v.data()), 0);
        for (long long k = 0; k < nMapped_; ++k)
            if (v[k] & 1)
                pages.push_back(k);
        return pages;
    }

    // Runs one worker on this thread and returns its lines; *pStatus gets its result.
    std::vector<std::string> Run(const char* szName, int iThread, long long nParm,
                                 intptr_t* pStatus = nullptr)
    {
        ThreadArg arg = {};
        arg.iThread = iThread;
        arg.nParm = nParm;
        snprintf(arg.szCmdName, sizeof arg.szCmdName, "%s", szName);
        void* ret = nullptr;
        auto lines = CaptureStdout([&] { ret = TouchThread(&arg); });
        if (pStatus != nullptr)
            *pStatus = reinterpret_cast<intptr_t>(ret);
        return lines;
    }

    static std::string Begin(const char* szName, int i, long long a, long long b, int n,
                             bool fIter, long long nPool)
    {
        char sz[256];
        if (fIter)
            snprintf(sz, sizeof sz,
                     "Info: %d: Touch %s. Begin thread %d = [%lld, %lld] for %d iterations. Now %lld pages.",
                     getpid(), szName, i, a, b, n, nPool);
        else
            snprintf(sz, sizeof sz,
                     "Info: %d: Touch %s. Begin thread %d = [%lld, %lld] for %d seconds. Now %lld pages",
                     getpid(), szName, i, a, b, n, nPool);
        return sz;
    }

    static std::string End(const char* szName, int i, long long a, long long b, int nSec,
                           long long nIter, long long nPool)
    {
        char sz[256];
        snprintf(sz, sizeof sz,
                 "Info: Touch %s. End thread %d = [%lld, %lld] for %d seconds, %lld iterations. Now %lld pages",
                 szName, i, a, b, nSec, nIter, nPool);
        return sz;
    }

    char* pBase_ = nullptr;
    long long nMapped_ = 0;
};

// A primary range of 100 to 1100 over 3 workers: slices of 333 pages, the last page
// of the range and the remainder in none. The count is nThreads for SEQTOUCH and nWS
// for WSTOUCH.
TEST_F(TouchTest, SlicesSplitTheRangeEvenly)
{
    MapPool(1100, 1100, 100, 1100);
    fIterations = 1;
    const long long kSlices[3][2] = {{100, 432}, {433, 765}, {766, 1098}};
    for (const char* szName : {"SEQTOUCH", "WSTOUCH"}) {
        SCOPED_TRACE(szName);
        const bool fWS = strcmp(szName, "WSTOUCH") == 0;
        nThreads = fWS ? 1 : 3;
        nWS = fWS ? 3 : -1;
        for (int i = 0; i < 3; ++i) {
            const auto lines = Run(szName, i, 0);
            const std::vector<std::string> want = {
                Begin(szName, i, kSlices[i][0], kSlices[i][1], 0, true, 1100),
                End(szName, i, kSlices[i][0], kSlices[i][1], 0, 1, 1100)};
            EXPECT_EQ(lines, want);
        }
        if (!fWS) {
            // One SEQTOUCH pass per worker read exactly the pages of the three slices.
            std::vector<long long> want;
            for (long long k = 100; k <= 1098; ++k)
                want.push_back(k);
            EXPECT_EQ(ReadPages(), want);
        }
    }
}

// The stopping rules: iterations mode runs limit + 1 iterations, a negative limit none
// in either mode. With -r every read is counted once as a touch and once as an access.
TEST_F(TouchTest, LimitsGiveTheirIterationCounts)
{
    struct Case {
        const char* szName;
        int fIter;
        int nLimit;
        long long nIterations;
    };
    const Case kCases[] = {
        {"SEQTOUCH", 1, 0, 1}, {"SEQTOUCH", 1, 2, 3},  {"SEQTOUCH", 1, -1, 0},
        {"SEQTOUCH", 0, -1, 0}, {"WSTOUCH", 1, 0, 1},  {"WSTOUCH", 1, 4, 5},
        {"WSTOUCH", 1, -3, 0},  {"WSTOUCH", 0, -1, 0},
    };
    // With -t the reads are timed in runs: the same iterations, counts and pages.
    for (const int fTime : {0, 1}) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(c.szName) + " fIterations " + std::to_string(c.fIter) +
                         " limit " + std::to_string(c.nLimit) + " -t " + std::to_string(fTime));
            MapPool(8, 8, 0, 8);
            nWS = 1;
            nWSAlpha = 50;
            fIterations = c.fIter;
            accessRate = 1;
            accessTime = fTime;  // no log open: the means go nowhere
            SeedWithoutMove(20);
            CaptureStdout([] { InitAccessRate(); });
            const auto lines = Run(c.szName, 0, c.nLimit);
            RateTickFromHandler();  // one line with this worker's counts
            ClearAccessRate();
            accessRate = 0;
            const std::string szLog = "/tmp/" + std::to_string(getpid()) + ".access_rate.out";
            const auto log = SplitLines(ReadFile(szLog));
            unlink(szLog.c_str());

            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[1], End(c.szName, 0, 0, 7, 0, c.nIterations, 8));
            const bool fWS = strcmp(c.szName, "WSTOUCH") == 0;
            // A SEQTOUCH iteration reads all 8 pages; a WSTOUCH one reads one page, and
            // before the window first moves that is page 0.
            const long long nReads = c.nIterations * (fWS ? 1 : 8);
            const std::string szCounts =
                std::to_string(nReads) + " 0 " + std::to_string(nReads);
            EXPECT_EQ(log, (std::vector<std::string>{"touch write access", szCounts}));
            std::vector<long long> want;
            for (long long k = 0; k < (c.nIterations == 0 ? 0 : fWS ? 1 : 8); ++k)
                want.push_back(k);
            EXPECT_EQ(ReadPages(), want);
            munmap(pBase_, nMapped_ * nPagesize);
            pBase_ = nullptr;
        }
    }
}

// Fewer pages than workers: every slice is empty ([s, s - 1]), and in seconds mode the
// worker counts empty iterations until the clock passes the limit.
TEST_F(TouchTest, EmptySliceInSecondsModeEndsOnTime)
{
    for (const char* szName : {"SEQTOUCH", "WSTOUCH"}) {
        SCOPED_TRACE(szName);
        MapPool(1, 1, 0, 1);
        nThreads = 2;
        nWS = 2;
        nWSAlpha = 10;
        std::vector<std::string> lines;
        {
            FastTickGuard tick;
            lines = Run(szName, 1, 2);
        }
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], Begin(szName, 1, 0, -1, 2, false, 1));
        const std::regex kEnd(std::string("Info: Touch ") + szName +
                              R"(. End thread 1 = \[0, -1\] for ([0-9]+) seconds, ([0-9]+) iterations. Now 1 pages)");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[1], m, kEnd)) << lines[1];
        EXPECT_GE(std::stoll(m[1]), 3);  // the loop ends once the clock has passed 2
        EXPECT_GT(std::stoll(m[2]), 0);
        munmap(pBase_, nMapped_ * nPagesize);
        pBase_ = nullptr;
    }
}

// Until the window first moves, every WSTOUCH read goes to page 0, even from a worker
// whose slice does not hold it.
TEST_F(TouchTest, WsTouchReadsPageZeroBeforeTheWindowMoves)
{
    const unsigned seed = SeedWithoutMove(400);  // 200 iterations take 400 draws
    MapPool(16, 16, 0, 16);
    nWS = 2;
    nWSAlpha = 50;
    fIterations = 1;
    const auto lines = Run("WSTOUCH", 1, 199);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], End("WSTOUCH", 1, 8, 15, 0, 200, 16)) << "seed " << seed;
    EXPECT_EQ(ReadPages(), std::vector<long long>{0}) << "seed " << seed;
}

// Every read lies inside the pool in the cases the plain arithmetic would leave it:
// no SETWSALPHA yet (the window is then the whole slice), an empty range at the pool's
// end, a range left beyond a shrunk pool (cut at the pool's end), an empty pool.
// Table entries past the pool are null, so a stray read crashes the test.
TEST_F(TouchTest, ReadsStayInsideThePool)
{
    struct Case {
        const char* szWhat;
        const char* szName;
        long long nMapped, nPool, iStart, iEnd;
        int nWorkers, iThread, nAlpha, nLimit;
        long long iFirst, iLast;      // the slice the lines show
        long long iReadLo, iReadHi;   // reads besides page 0 lie in [lo, hi)
        bool fSliceRead;              // some page of the slice was read
    };
    // Two million WSTOUCH iterations move the window about twenty times.
    const Case kCases[] = {
        {"no SETWSALPHA", "WSTOUCH", 64, 64, 0, 64, 2, 1, -1, 2000000, 32, 63, 32, 64, true},
        {"empty range at the pool's end", "WSTOUCH", 5, 5, 5, 5, 1, 0, 50, 2000000, 5, 4, 0, 0,
         false},
        {"range beyond a shrunk pool", "SEQTOUCH", 16, 8, 0, 16, 2, 1, 50, 0, 4, 7, 4, 8, true},
        {"range beyond a shrunk pool", "WSTOUCH", 16, 8, 0, 16, 2, 1, 100, 2000000, 4, 7, 4, 8,
         true},
        {"empty pool", "WSTOUCH", 0, 0, 0, 0, 1, 0, 50, 1000, 0, -1, 0, 0, false},
    };
    // With -t the picks are drawn ahead and read in timed runs: the same rule holds.
    for (const int fTime : {0, 1}) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(c.szWhat) + " " + c.szName + " -t " + std::to_string(fTime));
            MapPool(c.nMapped, c.nPool, c.iStart, c.iEnd);
            accessTime = fTime;
            nThreads = c.nWorkers;
            nWS = c.nWorkers;
            nWSAlpha = c.nAlpha;
            fIterations = 1;
            const auto lines = Run(c.szName, c.iThread, c.nLimit);
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[1], End(c.szName, c.iThread, c.iFirst, c.iLast, 0, c.nLimit + 1LL,
                                    c.nPool));
            bool fSliceRead = false;
            for (long long k : ReadPages()) {
                EXPECT_LT(k, c.nPool);
                if (k != 0 || strcmp(c.szName, "SEQTOUCH") == 0) {
                    EXPECT_GE(k, c.iReadLo);
                    EXPECT_LT(k, c.iReadHi);
                    fSliceRead = true;
                }
            }
            EXPECT_EQ(fSliceRead, c.fSliceRead);
            if (pBase_ != nullptr)
                munmap(pBase_, nMapped_ * nPagesize);
            pBase_ = nullptr;
            memset(pMap, 0, sizeof(void*) * 64);
        }
    }
}

// An unset end: one error line per worker, with the same text for WSTOUCH; nothing read.
TEST_F(TouchTest, UnsetRangeIsRefused)
{
    struct Case {
        const char* szName;
        long long iStart, iEnd;
        const char* szLine;
    };
    const Case kCases[] = {
        {"SEQTOUCH", -1, -1, "Error: SeqTouch Primary not set. Pages. -1 to -1"},
        {"WSTOUCH", -1, -1, "Error: SeqTouch Primary not set. Pages. -1 to -1"},
        {"SEQTOUCH", -1, 4, "Error: SeqTouch Primary not set. Pages. -1 to 4"},
        {"WSTOUCH", 0, -1, "Error: SeqTouch Primary not set. Pages. 0 to -1"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szLine);
        MapPool(4, 4, c.iStart, c.iEnd);
        nWS = 1;
        nWSAlpha = 50;
        fIterations = 1;
        tCurrentDuration = 9;
        intptr_t status = 0;
        const auto lines = Run(c.szName, 0, 3, &status);
        EXPECT_EQ(status, -1);
        EXPECT_EQ(lines, std::vector<std::string>{c.szLine});
        EXPECT_EQ(tCurrentDuration.load(), 0);
        EXPECT_TRUE(ReadPages().empty());
        munmap(pBase_, nMapped_ * nPagesize);
        pBase_ = nullptr;
    }
}

// In the parent a touch worker only resets the clock: no line, no read, status 0.
TEST_F(TouchTest, ParentOnlyResetsTheClock)
{
    MapPool(4, 4, 0, 4);
    fIsSpawned = 0;
    nWS = 1;
    fIterations = 1;
    for (const char* szName : {"SEQTOUCH", "WSTOUCH"}) {
        tCurrentDuration = 5;
        intptr_t status = -1;
        EXPECT_TRUE(Run(szName, 0, 3, &status).empty());
        EXPECT_EQ(status, 0);
        EXPECT_EQ(tCurrentDuration.load(), 0);
    }
    EXPECT_TRUE(ReadPages().empty());
}

// With -t the reads are timed in runs of up to 1024 that end where the worker's block of
// 1024 accesses ends: every access is in exactly one line or in the part block left, so
// the log has one line per whole 1024 reads, each a mean of real cycles, and -r counts
// every read. Part blocks carry on to the next command of the same thread.
TEST_F(TouchTest, TimedReadsMakeOneLinePer1024)
{
    struct Case {
        const char* szName;
        long long nPool;
        int nLimit;      // iterations: limit + 1
        long long nReads;
    };
    const Case kCases[] = {
        {"SEQTOUCH", 1000, 2, 3000},  // runs cut at 1024 and 2048, mid-pass
        {"SEQTOUCH", 1024, 0, 1024},  // exactly one block
        {"SEQTOUCH", 3, 699, 2100},   // runs of 3, and a pass across each block's end
        {"WSTOUCH", 64, 2999, 3000},
        {"WSTOUCH", 64, 1022, 1023},  // a part block only: no line
    };
    const std::string szLog = "/tmp/" + std::to_string(getpid()) + ".access_time.out";
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.szName) + " " + std::to_string(c.nReads) + " reads");
        MapPool(c.nPool, c.nPool, 0, c.nPool);
        nWS = 1;
        nWSAlpha = 50;
        fIterations = 1;
        accessRate = 1;
        accessTime = 1;
        CaptureStdout([] {
            InitAccessRate();
            InitAccessTime();
        });
        TimeSamples* pSamples = MyTimeSamples();  // this thread's: the worker's below
        pSamples->nCycles = 0;  // nothing left from an earlier case
        pSamples->nStored = 0;
        const long long nBefore = rateCounts[MyThreadSlot()].nTouchCount.load();
        const auto lines = Run(c.szName, 0, c.nLimit);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], End(c.szName, 0, 0, c.nPool - 1, 0, c.nLimit + 1LL, c.nPool));
        EXPECT_EQ(rateCounts[MyThreadSlot()].nTouchCount.load() - nBefore, c.nReads);
        EXPECT_EQ(pSamples->nStored, c.nReads % kAccessSamples);
        ClearAccessRate();
        ClearAccessTime();
        accessRate = 0;
        accessTime = 0;
        const auto log = SplitLines(ReadFile(szLog));
        unlink(szLog.c_str());
        unlink(("/tmp/" + std::to_string(getpid()) + ".access_rate.out").c_str());
        ASSERT_EQ(static_cast<long long>(log.size()), 1 + c.nReads / kAccessSamples);
        EXPECT_EQ(log[0], "atime");
        // A line is the unsigned mean of 1024 reads' cycles. Reads of a pool this small hit
        // the cache and overlap within a timed run, so their mean may be under one cycle,
        // which the integer mean shows as 0.
        for (size_t k = 1; k < log.size(); ++k) {
            EXPECT_TRUE(std::regex_match(log[k], std::regex("0|[1-9][0-9]*"))) << log[k];
        }
        munmap(pBase_, nMapped_ * nPagesize);
        pBase_ = nullptr;
    }
}

// The iteration count is 64-bit: a limit of 2147483647 in iterations mode ends after
// 2147483648 iterations (empty slices make each one cheap).
TEST_F(TouchTest, CountPassesTheLargest32BitValue)
{
    MapPool(1, 1, 0, 1);
    nThreads = 2;
    fIterations = 1;
    const auto lines = Run("SEQTOUCH", 0, INT_MAX);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], End("SEQTOUCH", 0, 0, -1, 0, 2147483648LL, 1));
}

}  // namespace
