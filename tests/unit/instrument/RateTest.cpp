// The access counters and the rate log: header, line format, one line per tick, the
// semaphore sets' life, ticks that land while a thread holds a counter's semaphore,
// forks while the flush thread works, and logs refused behind a symbolic link.
#include <gtest/gtest.h>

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

std::string RateLogPath(pid_t pid) { return "/tmp/" + std::to_string(pid) + ".access_rate.out"; }

const int kRateKeys[3] = {91093, 16726, 16749};  // touch, write, access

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

// The semaphore set under this process's key, or -1 (errno ENOENT) when there is none.
int SetAt(pid_t pid, int nKey) { return semget(pid + nKey, 0, 0); }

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
    static std::vector<std::string> Init() { return CaptureStdout([] { InitAccessRate(); }); }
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

TEST_F(RateTest, InitOpensTheLogAndCreatesPrivateSets)
{
    EXPECT_EQ(Init(), std::vector<std::string>{"File: " + RateLogPath(getpid())});
    EXPECT_EQ(ReadFile(RateLogPath(getpid())), "touch write access\n");
    for (int nKey : kRateKeys) {
        const int idSem = SetAt(getpid(), nKey);
        ASSERT_GE(idSem, 0) << "key offset " << nKey;
        EXPECT_EQ(semctl(idSem, 0, GETVAL), 1);  // free
        struct semid_ds ds = {};
        union SemArg arg;
        arg.buf = &ds;
        ASSERT_EQ(semctl(idSem, 0, IPC_STAT, arg), 0);
        EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
    }
    EXPECT_EQ(idSemTouchCount, SetAt(getpid(), 91093));
    EXPECT_EQ(idSemWriteCount, SetAt(getpid(), 16726));
    EXPECT_EQ(idSemAccessCount, SetAt(getpid(), 16749));

    ClearAccessRate();
    for (int nKey : kRateKeys) {
        errno = 0;
        EXPECT_EQ(SetAt(getpid(), nKey), -1) << "key offset " << nKey;
        EXPECT_EQ(errno, ENOENT);
    }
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
        EXPECT_EQ(Log(), want);  // on disk at once
    }
}

// Each tick writes the counts since the previous one and starts them again at zero: a
// process that counts nothing (the parent) writes lines of three zeros.
TEST_F(RateTest, EachTickWritesTheSecondsCounts)
{
    Init();
    for (int k = 0; k < 5; ++k)
        IncrementTouchCount();
    for (int k = 0; k < 3; ++k)
        IncrementWriteCount();
    for (int k = 0; k < 8; ++k)
        IncrementAccessCount();
    EXPECT_EQ(nTouchCount, 5);
    EXPECT_EQ(nWriteCount, 3);
    EXPECT_EQ(nAccessCount, 8);
    RateTickFromHandler();
    RateTickFromHandler();
    AwaitLines(2);  // the next counts belong to the next tick
    IncrementWriteCount();
    IncrementAccessCount();
    RateTickFromHandler();
    RateTickFromHandler();
    ClearAccessRate();  // writes the lines of the ticks already given
    EXPECT_EQ(Log(), (std::vector<std::string>{"touch write access", "5 3 8", "0 0 0", "0 1 1",
                                               "0 0 0"}));
    EXPECT_EQ(nTouchCount, 0);
    EXPECT_EQ(nWriteCount, 0);
    EXPECT_EQ(nAccessCount, 0);
}

// Ticks every millisecond land on the threads while they hold counter semaphores. No
// thread hangs, every tick gives one line, and the lines add up to every increment.
TEST_F(RateTest, TicksDuringIncrementsNeverDeadlock)
{
    Init();
    constexpr int kThreads = 8;
    constexpr long long kPages = 20000;  // per thread: a touch and a write, each + access
    {
        TickTimer timer(1000);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([] {
                for (long long k = 0; k < kPages; ++k) {
                    IncrementTouchCount();
                    IncrementAccessCount();
                    IncrementWriteCount();
                    IncrementAccessCount();
                }
            });
        }
        for (auto& th : threads)
            th.join();
        timer.Stop();
    }
    RateTickFromHandler();  // the counts since the last timer tick
    ClearAccessRate();
    const auto log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "touch write access");
    EXPECT_EQ(static_cast<long long>(log.size()) - 1, nTestTicks.load() + 1LL);
    long long nTouch = 0, nWrite = 0, nAccess = 0;
    for (size_t k = 1; k < log.size(); ++k) {
        long long a = -1, b = -1, c = -1;
        ASSERT_EQ(sscanf(log[k].c_str(), "%lld %lld %lld", &a, &b, &c), 3) << log[k];
        nTouch += a;
        nWrite += b;
        nAccess += c;
    }
    EXPECT_EQ(nTouch, kThreads * kPages);
    EXPECT_EQ(nWrite, kThreads * kPages);
    EXPECT_EQ(nAccess, 2 * kThreads * kPages);
    EXPECT_GT(nTestTicks.load(), 0);
}

// Keys are the process id plus fixed offsets, so another process's set can sit at one of
// ours (the write and access offsets differ by 23). Sets planted at all four keys, as
// another process would hold them: this process makes private sets of its own, counts
// correctly under its own locks, never touches the planted sets (their values stay 1)
// and removes only its own sets at the end.
TEST_F(RateTest, TakenKeysGivePrivateSetsAndOthersAreLeftAlone)
{
    const int kAllKeys[] = {91093, 16726, 16749, 31415};
    std::vector<int> planted;
    for (int nKey : kAllKeys) {
        const int id = semget(getpid() + nKey, 1, IPC_CREAT | IPC_EXCL | 0600);
        ASSERT_GE(id, 0) << "key offset " << nKey;
        union SemArg arg;
        arg.val = 1;
        ASSERT_EQ(semctl(id, 0, SETVAL, arg), 0);
        planted.push_back(id);
    }
    struct Planted { // removes the planted sets also when an assertion fails
        std::vector<int>& ids;
        ~Planted()
        {
            for (int id : ids)
                (void)semctl(id, 0, IPC_RMID);
        }
    } guard{planted};

    Init();
    accessTime = 1;
    (void)CaptureStdout([] { InitAccessTime(); });
    const int mine[] = {idSemTouchCount, idSemWriteCount, idSemAccessCount, idSemAccessTime};
    for (int k = 0; k < 4; ++k) {
        EXPECT_GE(mine[k], 0) << "key offset " << kAllKeys[k];
        EXPECT_NE(mine[k], planted[static_cast<size_t>(k)]) << "key offset " << kAllKeys[k];
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int k = 0; k < 5000; ++k) {
                IncrementTouchCount();
                IncrementAccessCount();
                StoreAccessTime(1);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(nTouchCount, 20000);
    EXPECT_EQ(nAccessCount, 20000);
    ClearAccessTime();
    ClearAccessRate();
    accessTime = 0;
    unlink(("/tmp/" + std::to_string(getpid()) + ".access_time.out").c_str());
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(semctl(planted[static_cast<size_t>(k)], 0, GETVAL), 1) << kAllKeys[k];
        errno = 0;
        EXPECT_EQ(semctl(mine[k], 0, GETVAL), -1) << "own set left behind, " << kAllKeys[k];
    }
}

// A set removed under the process (by another program, as ipcrm would) leaves its
// callers guarded by the stand-in lock: counts stay exact, the sample buffer's index
// stays inside the array, and nothing crashes.
TEST_F(RateTest, RemovedSetsLeaveCallersGuarded)
{
    Init();
    accessTime = 1;
    (void)CaptureStdout([] { InitAccessTime(); });
    ASSERT_EQ(semctl(idSemTouchCount, 0, IPC_RMID), 0);
    ASSERT_EQ(semctl(idSemAccessTime, 0, IPC_RMID), 0);
    indexAccess = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int k = 0; k < 20000; ++k) {
                IncrementTouchCount();
                StoreAccessTime(2);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(nTouchCount, 160000);
    EXPECT_EQ(indexAccess, 160000u % kAccessSamples);
    ClearAccessTime();
    accessTime = 0;
    const auto lines =
        SplitLines(ReadFile("/tmp/" + std::to_string(getpid()) + ".access_time.out"));
    unlink(("/tmp/" + std::to_string(getpid()) + ".access_time.out").c_str());
    ASSERT_EQ(lines.size(), 1 + 160000u / kAccessSamples);
    for (size_t k = 1; k < lines.size(); ++k)
        EXPECT_EQ(lines[k], "2");
}

// Forks while the flush thread is busy with ticks every millisecond: each child opens
// its own log and sets, counts, ends normally and leaves no set behind; the parent's
// log goes on with one line per tick.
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
            for (int k = 0; k < 3; ++k) {
                IncrementTouchCount();
                IncrementAccessCount();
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
        for (int nKey : kRateKeys)
            EXPECT_EQ(SetAt(pid, nKey), -1) << "child " << pid << " key offset " << nKey;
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

}  // namespace
