// DoSpawn and ReapChildren, with real children of the test process.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include "common/Globals.h"
#include "common/ProcState.h"
#include "common/ScriptState.h"
#include "script/Clock.h"
#include "script/Spawn.h"
#include "support/Capture.h"

namespace {

class SpawnTest : public testing::Test {
protected:
    void SetUp() override { ResetGlobals(); }
    void TearDown() override
    {
        alarm(0);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {  // leave no zombie to the next test
        }
    }
};

// True when this process has no child left to wait for.
bool NoChildLeft()
{
    return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

// Forks one child that runs body and then exits with status 0.
pid_t ForkChild(const std::function<void()>& body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    return pid;
}

TEST_F(SpawnTest, NegativeCountIsRefusedWithoutFork)
{
    for (const int n : {-1, INT_MIN}) {
        int nResult = 0;
        const auto lines = CaptureStdout([&] { nResult = DoSpawn(n); });
        EXPECT_EQ(-1, nResult);
        EXPECT_EQ(std::vector<std::string>{"Error: Spawn " + std::to_string(n)}, lines);
        EXPECT_EQ(0, nChildren);
        EXPECT_TRUE(NoChildLeft());
    }
}

TEST_F(SpawnTest, AChildAskedToSpawnForksNothing)
{
    fIsSpawned = 1;
    nChildren = 4;
    int nResult = -1;
    const auto lines = CaptureStdout([&] { nResult = DoSpawn(3); });
    EXPECT_EQ(0, nResult);
    EXPECT_EQ(std::vector<std::string>{"Info: fIsSpawned is 1"}, lines);
    EXPECT_EQ(4, nChildren);
    EXPECT_TRUE(NoChildLeft());
}

// What each new child reports about itself through a pipe.
struct ChildReport {
    int nChildID;
    int fIsSpawned;
    int nThreads;
    unsigned nAlarmLeft;   // seconds left on the child's own alarm
    long long nSeed;
    timespec tStarted;     // when DoSpawn returned in the child
};

TEST_F(SpawnTest, SpawnForksNPlusOneChildrenInOrderEachWithItsOwnTickAndSeed)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    nThreads = 7;   // a setting made before the fork is inherited
    StartTick();
    const long long tBefore = time(nullptr);
    int nResult = -1;
    const auto lines = CaptureStdout([&] {
        nResult = DoSpawn(2);
        if (fIsSpawned == 1) {
            ChildReport report = {nChildID, fIsSpawned, nThreads, alarm(0), nSeed, {}};
            clock_gettime(CLOCK_MONOTONIC, &report.tStarted);
            _exit(write(fds[1], &report, sizeof report) == sizeof report && nResult == 0 ? 0 : 1);
        }
    });
    close(fds[1]);
    EXPECT_EQ(0, nResult);
    EXPECT_EQ(2, nChildren);
    EXPECT_EQ(0, fIsSpawned);
    EXPECT_EQ(-1, nChildID);
    EXPECT_EQ(std::vector<std::string>{"Info: Spawned 2 children."}, lines);

    std::vector<ChildReport> reports;
    ChildReport report;
    while (read(fds[0], &report, sizeof report) == sizeof report)
        reports.push_back(report);
    close(fds[0]);
    int nFirst = 0;
    EXPECT_EQ(0, ReapChildren(3, &nFirst));
    EXPECT_TRUE(NoChildLeft());

    ASSERT_EQ(3u, reports.size());
    std::sort(reports.begin(), reports.end(), [](const ChildReport& a, const ChildReport& b) {
        return a.tStarted.tv_sec != b.tStarted.tv_sec ? a.tStarted.tv_sec < b.tStarted.tv_sec
                                                      : a.tStarted.tv_nsec < b.tStarted.tv_nsec;
    });
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE("child started as number " + std::to_string(k));
        EXPECT_EQ(k, reports[k].nChildID) << "children are numbered in the order of forking";
        EXPECT_EQ(1, reports[k].fIsSpawned);
        EXPECT_EQ(7, reports[k].nThreads);
        EXPECT_EQ(1u, reports[k].nAlarmLeft) << "a child arms its own tick";
        EXPECT_GE(reports[k].nSeed, tBefore) << "a child seeds itself with its start time";
    }
}

// Lines printed before a fork appear once, also when the child flushes its stdio
// buffers on the way out.
TEST_F(SpawnTest, OutputBufferedBeforeTheForkIsNotRepeatedByTheChild)
{
    const auto lines = CaptureStdout([] {
        printf("Info: printed before the fork\n");   // stdout is a file here: block-buffered
        (void)DoSpawn(0);
        if (fIsSpawned == 1) {
            fflush(stdout);
            _exit(0);
        }
        int nFirst = 0;
        (void)ReapChildren(1, &nFirst);
    });
    EXPECT_EQ(1, CountLine(lines, "Info: printed before the fork"));
    EXPECT_EQ(1, CountLine(lines, "Info: Spawned 0 children."));
}

struct ReapCase {
    const char* szWhat;
    std::function<void()> end;   // how the child ends
    int nFailed;
    int nFirstFailure;
};

TEST_F(SpawnTest, ReapCountsSignalsAndFailingStatusesButNotUnspawn)
{
    const ReapCase kCases[] = {
        {"status 0", [] { _exit(0); }, 0, 0},
        {"UNSPAWN", [] { _exit(236); }, 0, 0},
        {"MEMSIZE failed", [] { _exit(254); }, 1, 254},
        {"status 1", [] { _exit(1); }, 1, 1},
        {"SIGKILL", [] { raise(SIGKILL); }, 1, 128 + SIGKILL},
        {"SIGTERM", [] { raise(SIGTERM); }, 1, 128 + SIGTERM},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        ASSERT_GT(ForkChild(c.end), 0);
        int nFirst = 0;
        EXPECT_EQ(c.nFailed, ReapChildren(1, &nFirst));
        EXPECT_EQ(c.nFirstFailure, nFirst);
        EXPECT_TRUE(NoChildLeft());
    }
}

TEST_F(SpawnTest, ReapKeepsTheFirstFailureAndCountsEveryOne)
{
    for (const int nStatus : {0, 236, 9, 9})
        ASSERT_GT(ForkChild([nStatus] { _exit(nStatus); }), 0);
    int nFirst = 0;
    EXPECT_EQ(2, ReapChildren(4, &nFirst));
    EXPECT_EQ(9, nFirst);

    // A failure recorded in an earlier cycle stays the first one.
    ASSERT_GT(ForkChild([] { _exit(7); }), 0);
    EXPECT_EQ(1, ReapChildren(1, &nFirst));
    EXPECT_EQ(9, nFirst);
}

TEST_F(SpawnTest, ReapWaitsOnlyForTheChildrenAsked)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    const pid_t pidFirst = ForkChild([] { _exit(3); });
    ASSERT_GT(pidFirst, 0);
    siginfo_t info;   // wait until the first child has ended, without reaping it
    EXPECT_EQ(0, waitid(P_PID, pidFirst, &info, WEXITED | WNOWAIT));
    const pid_t pidSecond = ForkChild([&] {   // ends when the test closes the pipe
        close(fds[1]);
        char c;
        (void)read(fds[0], &c, 1);
    });
    ASSERT_GT(pidSecond, 0);
    int nFirst = 0;
    EXPECT_EQ(1, ReapChildren(1, &nFirst));
    EXPECT_EQ(3, nFirst);
    EXPECT_EQ(0, waitpid(pidSecond, nullptr, WNOHANG)) << "the second child was left alone";
    close(fds[1]);
    close(fds[0]);
    EXPECT_EQ(pidSecond, waitpid(pidSecond, nullptr, 0));
}

TEST_F(SpawnTest, ReapStopsWhenFewerChildrenExistThanWanted)
{
    int nFirst = 0;
    EXPECT_EQ(0, ReapChildren(1, &nFirst)) << "no child at all";
    ASSERT_GT(ForkChild([] { _exit(5); }), 0);
    EXPECT_EQ(1, ReapChildren(3, &nFirst));
    EXPECT_EQ(5, nFirst);
}

// The tick interrupts the wait (no automatic restart); the reaping waits on.
TEST_F(SpawnTest, ReapRepeatsAWaitThatTheTickInterrupts)
{
    StartTick();
    ASSERT_GT(ForkChild([] {
                  alarm(0);
                  sleep(3);
                  _exit(4);
              }),
              0);
    int nFirst = 0;
    EXPECT_EQ(1, ReapChildren(1, &nFirst));
    EXPECT_EQ(4, nFirst);
    EXPECT_GE(tGlobalDuration.load(), 2) << "ticks came while the parent waited";
}

}  // namespace
