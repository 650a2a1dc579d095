// The access-time log: one mean line per 1024 samples of a process, gathered per thread
// and buffered until the close or the once-a-second write-out; part blocks of threads
// that end join the process's, a thread that starts takes them over, and the file only
// ever ends with a whole line.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/Globals.h"
#include "common/Options.h"
#include "instrument/AccessTime.h"
#include "instrument/Rate.h"
#include "support/Capture.h"
#include "support/Guards.h"

namespace {

std::string TimeLogPath()
{
    return "/tmp/" + std::to_string(getpid()) + ".access_time.out";
}

using Runs = std::vector<std::pair<int, unsigned long long>>; // count, value

// Stores the runs of samples from a new thread, which then ends.
void StoreInThread(const Runs& runs)
{
    std::thread th([&runs] {
        TimeSamples* p = MyTimeSamples();
        for (const auto& [nCount, nValue] : runs)
            for (int k = 0; k < nCount; ++k)
                StoreAccessTime(p, nValue);
    });
    th.join();
}

class AccessTimeTest : public testing::Test {
  protected:
    void SetUp() override
    {
        ResetGlobals();
        accessTime = 1;
    }
    void TearDown() override
    {
        ClearAccessTime();
        unlink(TimeLogPath().c_str());
    }
    static void Init()
    {
        EXPECT_EQ(CaptureStdout([] { InitAccessTime(); }),
                  std::vector<std::string>{"File: " + TimeLogPath()});
    }
};

// Lines are whole blocks of 1024 samples, each the integer mean of its block; the
// samples of a part block are never written. Nothing reaches the file before the close.
TEST_F(AccessTimeTest, OneMeanLinePerFullBlock)
{
    struct Case {
        Runs runs;
        std::string szLines;
    };
    const Case kCases[] = {
        {{}, ""}, // a process that samples nothing: header only
        {{{1023, 7}}, ""},
        {{{1024, 7}}, "7\n"},
        {{{2047, 7}}, "7\n"},
        {{{2048, 7}}, "7\n7\n"},
        {{{512, 1}, {512, 2}}, "1\n"}, // 1536 / 1024, the remainder dropped
        {{{1024, 5}, {1023, 3000000000ULL}, {1, 0}}, "5\n2997070312\n"},
        // The sum of a block passes 2^63: unsigned arithmetic keeps it.
        {{{1024, 1ULL << 53}}, "9007199254740992\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szLines);
        Init();
        StoreInThread(c.runs);
        EXPECT_EQ(ReadFile(TimeLogPath()), "atime\n"); // lines wait in the buffer
        ClearAccessTime(); // also drops the part block left by this case
        EXPECT_EQ(ReadFile(TimeLogPath()), "atime\n" + c.szLines);
    }
}

// Accesses timed together in runs: a line is the cycles of its 1024 accesses over 1024,
// whatever the runs were; the runs of a block end where the block ends.
TEST_F(AccessTimeTest, RunsGiveTheMeanOfTheirAccesses)
{
    struct Case {
        std::vector<std::pair<int, unsigned long long>> runs; // accesses, cycles
        std::string szLines;
    };
    const Case kCases[] = {
        {{{1024, 1024 * 40 + 1023}}, "40\n"},                 // one run, remainder dropped
        {{{1000, 1000000}, {24, 25024}}, "1001\n"},           // 1,025,024 / 1024
        {{{1, 5}, {1023, 0}, {512, 3 * 512}, {512, 0}}, "0\n1\n"},
        {{{1023, 1023}}, ""},                                 // a part block: no line
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szLines);
        Init();
        std::thread th([&c] {
            TimeSamples* p = MyTimeSamples();
            for (const auto& [nAccesses, nCycles] : c.runs) {
                ASSERT_LE(nAccesses, AccessesToLine(p));
                StoreAccessRun(p, nCycles, nAccesses);
            }
        });
        th.join();
        ClearAccessTime();
        EXPECT_EQ(ReadFile(TimeLogPath()), "atime\n" + c.szLines);
    }
}

// The part block of a thread that timed runs passes on with its cycles whole: 2 accesses
// of 2049 cycles and 1022 of 1023 are 3072 cycles, line 3 (each access of the part taken
// as 1024 would give 2).
TEST_F(AccessTimeTest, PartBlockOfRunsKeepsItsCycles)
{
    Init();
    std::thread first([] { StoreAccessRun(MyTimeSamples(), 2049, 2); });
    first.join();
    EXPECT_EQ(indexAccess, 2u);
    std::thread second([] { StoreAccessRun(MyTimeSamples(), 1023, 1022); });
    second.join();
    ClearAccessTime();
    EXPECT_EQ(ReadFile(TimeLogPath()), "atime\n3\n");
}

// A worker's part block passes to the next worker, so that with one worker at a time
// every line is the mean of 1024 consecutive samples, across commands too: 476 samples
// of 1000 left by the first thread and 548 of 0 from the second make one line,
// 476,000 / 1024 = 464.
TEST_F(AccessTimeTest, OneWorkerAtATimeGivesConsecutiveBlocks)
{
    Init();
    StoreInThread({{1024, 1}, {476, 1000}});
    EXPECT_EQ(indexAccess, 476u);
    StoreInThread({{548, 0}, {1024, 3}, {10, 9}});
    EXPECT_EQ(indexAccess, 10u);
    ClearAccessTime();
    EXPECT_EQ(ReadFile(TimeLogPath()), "atime\n1\n464\n3\n");
}

// Threads storing at once, each with a part block at its end: every sample lands in
// exactly one block, so the lines are floor(samples / 1024).
TEST_F(AccessTimeTest, ConcurrentThreadsLoseNoSample)
{
    struct Case {
        int nThreads;
        int nEach;
    };
    const Case kCases[] = {{4, 2560}, {7, 1000}, {2, 1023}, {16, 3333}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.nThreads) + " threads of " + std::to_string(c.nEach));
        Init();
        std::vector<std::thread> threads;
        for (int t = 0; t < c.nThreads; ++t) {
            threads.emplace_back([&c] {
                TimeSamples* p = MyTimeSamples();
                for (int k = 0; k < c.nEach; ++k)
                    StoreAccessTime(p, 9);
            });
        }
        for (auto& th : threads)
            th.join();
        const long long nSamples = static_cast<long long>(c.nThreads) * c.nEach;
        EXPECT_EQ(static_cast<long long>(indexAccess), nSamples % kAccessSamples);
        ClearAccessTime();
        std::string want = "atime\n";
        for (long long k = 0; k < nSamples / kAccessSamples; ++k)
            want += "9\n";
        EXPECT_EQ(ReadFile(TimeLogPath()), want);
    }
}

// Lines reach the file in whole blocks of the log's buffer, before the close too: the
// file read at any moment ends with a whole line. 20,000 lines of 11 bytes fill the
// buffer a few times.
TEST_F(AccessTimeTest, TheFileEndsWithAWholeLine)
{
    Init();
    std::thread th([] {
        TimeSamples* p = MyTimeSamples();
        for (int n = 0; n < 20000; ++n) {
            for (int k = 0; k < kAccessSamples; ++k)
                StoreAccessTime(p, 1234567890);
            if (n % 997 == 0) {
                const std::string text = ReadFile(TimeLogPath());
                ASSERT_EQ(text.back(), '\n') << "after " << n << " lines";
            }
        }
    });
    th.join();
    const std::string before = ReadFile(TimeLogPath());
    EXPECT_GT(before.size(), 65536u) << "the buffer was never written out";
    EXPECT_EQ(before.back(), '\n');
    EXPECT_EQ(SplitLines(before).size() - 1, (before.size() - 6) / 11);
    FlushAccessTimeLog(); // the once-a-second write-out
    EXPECT_EQ(SplitLines(ReadFile(TimeLogPath())).size(), 20001u);
}

// The counter runs: two readings around some work differ.
TEST(GetTscTest, CounterAdvances)
{
    const unsigned long long t0 = GetTSC();
    volatile unsigned sink = 0;
    for (unsigned k = 0; k < 100000; ++k)
        sink = sink + k;
    EXPECT_GT(GetTSC(), t0);
}

} // namespace
