// The access-time log: one mean line per 1024 samples, buffered until the close, the
// header alone when nothing was sampled, and the semaphore set's life.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/sem.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/Globals.h"
#include "common/Options.h"
#include "instrument/AccessTime.h"
#include "instrument/Rate.h"
#include "support/Capture.h"
#include "support/Guards.h"

namespace {

std::string TimeLogPath() { return "/tmp/" + std::to_string(getpid()) + ".access_time.out"; }

class AccessTimeTest : public testing::Test {
protected:
    void SetUp() override
    {
        ResetGlobals();
        accessTime = 1;
        indexAccess = 0;
    }
    void TearDown() override
    {
        ClearAccessTime();
        unlink(TimeLogPath().c_str());
        indexAccess = 0;
    }
};

// Lines are whole blocks of 1024 samples, each the integer mean of its block; the
// samples of a part block are never written. Nothing reaches the file before the close.
TEST_F(AccessTimeTest, OneMeanLinePerFullBlock)
{
    struct Case {
        std::vector<std::pair<int, unsigned long long>> runs;  // count, value
        std::string szLines;
    };
    const Case kCases[] = {
        {{}, ""},                        // a process that samples nothing: header only
        {{{1023, 7}}, ""},
        {{{1024, 7}}, "7\n"},
        {{{2047, 7}}, "7\n"},
        {{{2048, 7}}, "7\n7\n"},
        {{{512, 1}, {512, 2}}, "1\n"},   // 1536 / 1024, the remainder dropped
        {{{1024, 5}, {1023, 3000000000ULL}, {1, 0}}, "5\n2997070312\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szLines);
        indexAccess = 0;
        EXPECT_EQ(CaptureStdout([] { InitAccessTime(); }),
                  std::vector<std::string>{"File: " + TimeLogPath()});
        for (const auto& [nCount, nValue] : c.runs)
            for (int k = 0; k < nCount; ++k)
                StoreAccessTime(nValue);
        EXPECT_EQ(ReadFile(TimeLogPath()), "atime\n");  // lines wait in the buffer
        ClearAccessTime();
        EXPECT_EQ(ReadFile(TimeLogPath()), "atime\n" + c.szLines);
    }
}

// Threads storing at once: every sample lands in exactly one block.
TEST_F(AccessTimeTest, ConcurrentStoresFillWholeBlocks)
{
    CaptureStdout([] { InitAccessTime(); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int k = 0; k < 2560; ++k)
                StoreAccessTime(9);
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(indexAccess, 0u);  // 10240 samples: ten full blocks
    ClearAccessTime();
    std::string want = "atime\n";
    for (int k = 0; k < 10; ++k)
        want += "9\n";
    EXPECT_EQ(ReadFile(TimeLogPath()), want);
}

TEST_F(AccessTimeTest, SemaphoreSetLivesFromInitToClear)
{
    const key_t key = getpid() + 31415;
    CaptureStdout([] { InitAccessTime(); });
    const int idSem = semget(key, 0, 0);
    ASSERT_GE(idSem, 0);
    EXPECT_EQ(idSem, idSemAccessTime);
    EXPECT_EQ(semctl(idSem, 0, GETVAL), 1);
    struct semid_ds ds = {};
    union SemArg arg;
    arg.buf = &ds;
    ASSERT_EQ(semctl(idSem, 0, IPC_STAT, arg), 0);
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
    ClearAccessTime();
    errno = 0;
    EXPECT_EQ(semget(key, 0, 0), -1);
    EXPECT_EQ(errno, ENOENT);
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

}  // namespace
