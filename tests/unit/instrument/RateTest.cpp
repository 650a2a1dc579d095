// The access counters and the rate log: header, line format, one line per tick, counts
// that no tick loses or counts twice while threads count on their own slots, slots that
// threads give back when they end, forks while the flush thread works, no System V
// semaphore set, and logs refused behind a symbolic link.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/Globals.h"
#include "common/Options.h"
#include "common/ProcState.h"
#include "instrument/AccessTime.h"
#include "instrument/Rate.h"
#include "support/Capture.h"
#include "support/Guards.h"

namespace {

std::string RateLogPath(pid_t pid)
{
    return "/tmp/" + std::to_string(pid) + ".access_rate.out";
}

// The keys the System V sets of the rate and time logs once had: process id plus these.
const int kOldKeys[4] = {91093, 16726, 16749, 31415};

// Ticks delivered while the test's timer runs; each one asks for a line.
std::atomic<int> nTestTicks{0};

void TestTick(int)
{
    nTestTicks.fetch_add(1);
    RateTickFromHandler();
}

// Sends SIGALRM to the process every nMicros while alive, with TestTick as handler.
class TickTimer {
  public:
    explicit TickTimer(long nMicros)
    {
        struct sigaction sa = {};
        sa.sa_handler = TestTick;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &old_);
        struct itimerval it = {{0, nMicros}, {0, nMicros}};
        setitimer(ITIMER_REAL, &it, nullptr);
    }
    ~TickTimer() { Stop(); }
    void Stop()
    {
        if (stopped_)
            return;
        struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        // A tick already sent still finds TestTick rather than the default action.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sigaction(SIGALRM, &old_, nullptr);
        stopped_ = true;
    }

  private:
    struct sigaction old_;
    bool stopped_ = false;
};

// A rate log's lines after the header, summed; the test fails on a line that does not
// parse, and on a line whose running totals show an access before its touch or write.
struct RateTotals {
    long long nTouch = 0, nWrite = 0, nAccess = 0;
    size_t nLines = 0;
};

RateTotals SumRateLog(const std::vector<std::string>& log)
{
    RateTotals t;
    EXPECT_FALSE(log.empty());
    if (log.empty())
        return t;
    EXPECT_EQ(log[0], "touch write access");
    for (size_t k = 1; k < log.size(); ++k) {
        long long a = -1, b = -1, c = -1;
        char extra = 0;
        EXPECT_EQ(sscanf(log[k].c_str(), "%lld %lld %lld%c", &a, &b, &c, &extra), 3) << log[k];
        t.nTouch += a;
        t.nWrite += b;
        t.nAccess += c;
        EXPECT_LE(t.nAccess, t.nTouch + t.nWrite)
            << "an access counted before its page, line " << k;
    }
    t.nLines = log.size() - 1;
    return t;
}

class RateTest : public testing::Test {
  protected:
    void SetUp() override
    {
        ResetGlobals();
        accessRate = 1;
        nTestTicks = 0;
    }
    void TearDown() override
    {
        ClearAccessRate();
        unlink(RateLogPath(getpid()).c_str());
    }
    // Starts the log and returns what it printed.
    static std::vector<std::string> Init()
    {
        return CaptureStdout([] { InitAccessRate(); });
    }
    static std::vector<std::string> Log() { return SplitLines(ReadFile(RateLogPath(getpid()))); }
    // The flush thread writes a tick's line soon after the tick: waits (up to 10 s)
    // until the log holds nLines lines after its header.
    static void AwaitLines(size_t nLines)
    {
        for (int k = 0; k < 1000 && Log().size() < nLines + 1; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(Log().size(), nLines + 1);
    }
};

// The log and its header; no System V semaphore set under any of the process's old keys
// with either log open; no line after the close.
TEST_F(RateTest, InitOpensTheLogAndMakesNoSemaphoreSet)
{
    EXPECT_EQ(Init(), std::vector<std::string>{"File: " + RateLogPath(getpid())});
    EXPECT_EQ(ReadFile(RateLogPath(getpid())), "touch write access\n");
    accessTime = 1;
    (void)CaptureStdout([] { InitAccessTime(); });
    for (int nKey : kOldKeys) {
        errno = 0;
        EXPECT_EQ(semget(getpid() + nKey, 0, 0), -1) << "key offset " << nKey;
        EXPECT_EQ(errno, ENOENT);
    }
    ClearAccessTime();
    accessTime = 0;
    unlink(("/tmp/" + std::to_string(getpid()) + ".access_time.out").c_str());

    ClearAccessRate();
    // A tick after the close writes nothing.
    RateTickFromHandler();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ReadFile(RateLogPath(getpid())), "touch write access\n");
}

TEST_F(RateTest, WriteAccessRateLogWritesOneFlushedLine)
{
    Init();
    const struct {
        long long nTouch, nWrite, nAccess;
        const char* szLine;
    } kRows[] = {
        {0, 0, 0, "0 0 0"},
        {12, 0, 12, "12 0 12"},
        {0, 7, 9, "0 7 9"},
        {5000000000LL, 1, 5000000001LL, "5000000000 1 5000000001"},
    };
    std::vector<std::string> want = {"touch write access"};
    for (const auto& r : kRows) {
        WriteAccessRateLog(r.nTouch, r.nWrite, r.nAccess);
        want.push_back(r.szLine);
        EXPECT_EQ(Log(), want); // on disk at once
    }
}

// Each tick writes the counts since the previous one: a process that counts nothing (the
// parent) writes lines of three zeros, and what a thread counted before the log opened
// is in no line.
TEST_F(RateTest, EachTickWritesTheSecondsCounts)
{
    RateCounts* pCounts = MyRateCounts();
    for (int k = 0; k < 40; ++k)
        IncrementTouchCount(pCounts); // before the log: not in it
    Init();
    for (int k = 0; k < 5; ++k)
        IncrementTouchCount(pCounts);
    for (int k = 0; k < 3; ++k)
        IncrementWriteCount(pCounts);
    for (int k = 0; k < 8; ++k)
        IncrementAccessCount(pCounts);
    RateTickFromHandler();
    RateTickFromHandler();
    AwaitLines(2); // the next counts belong to the next tick
    IncrementWriteCount(pCounts);
    IncrementAccessCount(pCounts);
    RateTickFromHandler();
    RateTickFromHandler();
    ClearAccessRate(); // writes the lines of the ticks already given
    EXPECT_EQ(Log(),
              (std::vector<std::string>{"touch write access", "5 3 8", "0 0 0", "0 1 1", "0 0 0"}));
}

// Ticks every 0.2 milliseconds while rounds of threads count, each thread on its own
// slot, and more threads over the test than there are slots: every tick gives one line,
// the lines add up to every count exactly (none lost or counted twice at a tick or when
// a slot passes to a new thread), and no access is in a line before its page's touch or
// write.
TEST_F(RateTest, TicksDuringCountsLoseNothing)
{
    Init();
    constexpr int kRounds = 12;
    constexpr int kThreads = 64;       // kRounds * kThreads = 768 threads, 514 slots
    constexpr long long kPages = 6000; // per thread: a touch and a write, each + access
    static_assert(kRounds * kThreads > kThreadSlots);
    {
        TickTimer timer(200);
        for (int r = 0; r < kRounds; ++r) {
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([] {
                    RateCounts* p = MyRateCounts();
                    for (long long k = 0; k < kPages; ++k) {
                        IncrementTouchCount(p);
                        IncrementAccessCount(p);
                        IncrementWriteCount(p);
                        IncrementAccessCount(p);
                    }
                });
            }
            for (auto& th : threads)
                th.join();
        }
        timer.Stop();
    }
    RateTickFromHandler(); // the counts since the last timer tick
    ClearAccessRate();
    const RateTotals t = SumRateLog(Log());
    EXPECT_EQ(static_cast<long long>(t.nLines), nTestTicks.load() + 1LL);
    EXPECT_EQ(t.nTouch, kRounds * kThreads * kPages);
    EXPECT_EQ(t.nWrite, kRounds * kThreads * kPages);
    EXPECT_EQ(t.nAccess, 2 * kRounds * kThreads * kPages);
    EXPECT_GT(nTestTicks.load(), 10);
}

// Threads that run at the same time never share a slot, and a thread keeps its slot for
// its whole life.
TEST_F(RateTest, LiveThreadsHaveSlotsOfTheirOwn)
{
    constexpr int kThreads = 100;
    std::vector<int> slots(kThreads, -1);
    std::vector<int> again(kThreads, -1);
    std::atomic<int> nStarted{0};
    std::atomic<bool> fGo{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            slots[t] = MyThreadSlot();
            nStarted.fetch_add(1);
            while (!fGo.load())
                std::this_thread::yield();
            again[t] = MyThreadSlot();
        });
    }
    while (nStarted.load() < kThreads)
        std::this_thread::yield();
    fGo = true;
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(again, slots);
    std::vector<int> sorted = slots;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a shared slot";
    EXPECT_GE(sorted.front(), 0);
    EXPECT_LT(sorted.back(), kThreadSlots);
}

// Forks while the flush thread is busy with ticks every millisecond: each child opens
// its own log, counts, ends normally; the parent's log goes on with one line per tick.
TEST_F(RateTest, ForksWhileTheFlusherRuns)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not support threads started after a fork";
#endif
#if defined(__SANITIZE_ADDRESS__)
    // Seen once in a loaded run of the suite: a child hung after the fork, which this
    // compiler's AddressSanitizer runtime does not guard for processes with several
    // threads. The plain build runs the test.
    GTEST_SKIP() << "AddressSanitizer's runtime is not fork-safe with several threads here";
#endif
    Init();
    TickTimer timer(1000);
    for (int n = 0; n < 20; ++n) {
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            freopen("/dev/null", "w", stdout);
            InitAccessRate();
            RateCounts* p = MyRateCounts();
            for (int k = 0; k < 3; ++k) {
                IncrementTouchCount(p);
                IncrementAccessCount(p);
            }
            RateTickFromHandler();
            ClearAccessRate();
            _exit(0);
        }
        int status = -1;
        pid_t got = 0;
        for (int wait = 0; wait < 1000 && got == 0; ++wait) {
            got = waitpid(pid, &status, WNOHANG);
            if (got == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (got == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "child " << pid << " hung after the fork";
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const auto log = SplitLines(ReadFile(RateLogPath(pid)));
        unlink(RateLogPath(pid).c_str());
        ASSERT_FALSE(log.empty()) << "child " << pid;
        EXPECT_EQ(log[0], "touch write access");
        EXPECT_EQ(log.back(), "3 0 3");
    }
    timer.Stop();
    ClearAccessRate();
    const auto log = Log();
    EXPECT_EQ(static_cast<long long>(log.size()) - 1, nTestTicks.load());
    for (size_t k = 1; k < log.size(); ++k)
        EXPECT_EQ(log[k], "0 0 0");
}

// A symbolic link planted at either log's name is refused like any other open failure:
// the Error line, exit status nErrors + 1, and the link's target untouched.
TEST(LogOpenTest, SymbolicLinkIsRefused)
{
    struct Case {
        void (*init)();
        const char* szSuffix;
        const char* szMessage;
        long long nErrorsBefore;
    };
    const Case kCases[] = {
        {InitAccessRate, "access_rate", "Error: Can't create ", 0},
        {InitAccessRate, "access_rate", "Error: Can't create ", 4},
        {InitAccessTime, "access_time", "Error: Can't create ", 0},
    };
    const std::string szTarget = "/tmp/pagestress-h4-target-" + std::to_string(getpid());
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szSuffix);
        ASSERT_TRUE(WriteFile(szTarget, "keep\n"));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            dup2(fds[1], STDOUT_FILENO);
            const std::string szLink =
                "/tmp/" + std::to_string(getpid()) + "." + c.szSuffix + ".out";
            if (symlink(szTarget.c_str(), szLink.c_str()) != 0)
                _exit(100);
            ResetGlobals();
            nErrors = c.nErrorsBefore;
            c.init();
            _exit(101);  // not reached: the open must fail
        }
        close(fds[1]);
        std::string out;
        char buf[512];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        int status = -1;
        waitpid(pid, &status, 0);
        const std::string szLink = "/tmp/" + std::to_string(pid) + "." + c.szSuffix + ".out";
        struct stat st = {};
        EXPECT_EQ(lstat(szLink.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        unlink(szLink.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.nErrorsBefore + 1);
        EXPECT_EQ(out, c.szMessage + szLink + ": a symbolic link is there.\n");
        EXPECT_EQ(ReadFile(szTarget), "keep\n");
        unlink(szTarget.c_str());
    }
}

} // namespace
