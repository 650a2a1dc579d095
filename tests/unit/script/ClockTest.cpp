// The tick (AlarmHandler, StartTick), Wait and SleepToTick, against the real alarm.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <thread>
#include <unistd.h>

#include "common/Globals.h"
#include "common/ProcState.h"
#include "script/Clock.h"
#include "support/Capture.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

class ClockTest : public testing::Test {
protected:
    void SetUp() override { ResetGlobals(); }
    // The handler stays installed, so a tick still in flight only counts.
    void TearDown() override { alarm(0); }

    // Starts the tick and returns half a second after one of its ticks, so that a
    // measured interval has room on both sides of the bounds it is held to.
    static void StartTickAtHalfSecond()
    {
        StartTick();
        const int tStart = tGlobalDuration.load();
        while (tGlobalDuration.load() == tStart)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
};

TEST_F(ClockTest, HandlerCountsBothDurationsRearmsAndKeepsErrno)
{
    tCurrentDuration = 5;
    tGlobalDuration = 40;
    alarm(0);
    errno = EAGAIN;
    AlarmHandler(SIGALRM);
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_EQ(6, tCurrentDuration.load());
    EXPECT_EQ(41, tGlobalDuration.load());
    EXPECT_EQ(1u, alarm(0)) << "the handler arms the alarm for one second";
}

// The tick restarts the blocking call it interrupts (a write to a slow reader must not
// fail and lose what the C library buffered), while a nap still ends at the tick.
TEST_F(ClockTest, StartTickRestartsBlockingCallsAndEndsNaps)
{
    StartTick();
    struct sigaction sa;
    ASSERT_EQ(0, sigaction(SIGALRM, nullptr, &sa));
    EXPECT_EQ(&AlarmHandler, sa.sa_handler);
    EXPECT_EQ(SA_RESTART, sa.sa_flags & (SA_RESTART | SA_SIGINFO | SA_RESETHAND));
    EXPECT_EQ(1, sigisemptyset(&sa.sa_mask));

    // A read from a pipe whose data comes 1.5 s later: the tick at 1 s does not end it.
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        (void)!write(fds[1], "x", 1);
    });
    char c = 0;
    const ssize_t n = read(fds[0], &c, 1);
    writer.join();
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(1, n);
    EXPECT_EQ('x', c);
    EXPECT_GE(tGlobalDuration.load(), 1);

    // A nap of 5 s ends at the next tick.
    const int tBefore = tGlobalDuration.load();
    struct timespec ts = {5, 0};
    EXPECT_EQ(-1, nanosleep(&ts, nullptr));
    EXPECT_EQ(EINTR, errno);
    EXPECT_EQ(tBefore + 1, tGlobalDuration.load());
}

TEST_F(ClockTest, NegativeWaitIsRefusedWithoutWaiting)
{
    for (const int n : {-1, -2, INT_MIN}) {
        tCurrentDuration = 3;   // no tick runs: a wait that started would never end
        int nResult = 0;
        const auto lines = CaptureStdout([&] { nResult = Wait(n); });
        EXPECT_EQ(-1, nResult);
        EXPECT_EQ(std::vector<std::string>{"Error: Wait " + std::to_string(n) + "."}, lines);
        EXPECT_EQ(3, tCurrentDuration.load()) << "a refused wait leaves the stopwatch alone";
    }
}

// WAIT n ends at the tick that makes the stopwatch n + 1: more than n seconds and
// at most n + 1 seconds after it began.
TEST_F(ClockTest, WaitLastsMoreThanNAndAtMostNPlusOneSeconds)
{
    for (const int n : {0, 3}) {
        StartTickAtHalfSecond();
        std::vector<std::string> lines;
        int nResult = -1;
        const auto t0 = Clock::now();
        lines = CaptureStdout([&] { nResult = Wait(n); });
        const double elapsed = SecondsSince(t0);
        EXPECT_EQ(0, nResult);
        EXPECT_GT(elapsed, n) << "WAIT " << n;
        EXPECT_LE(elapsed, n + 1) << "WAIT " << n;
        EXPECT_EQ(n + 1, tCurrentDuration.load());
        EXPECT_EQ(std::vector<std::string>{"Info: Wait " + std::to_string(n) + " seconds."},
                  lines);
    }
}

// When SIGALRM is delivered to another thread, the waiting thread still sees the
// ticks and keeps to the same bounds.
TEST_F(ClockTest, WaitKeepsItsBoundsWhenTheTickLandsOnAnotherThread)
{
    std::atomic<bool> fStop{false};
    StartTick();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &set, nullptr));
    std::thread other([&] {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        while (!fStop.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    const int tStart = tGlobalDuration.load();
    while (tGlobalDuration.load() == tStart)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const auto t0 = Clock::now();
    (void)CaptureStdout([] { (void)Wait(1); });
    const double elapsed = SecondsSince(t0);
    alarm(0);
    fStop = true;
    other.join();
    ASSERT_EQ(0, pthread_sigmask(SIG_UNBLOCK, &set, nullptr));
    EXPECT_GT(elapsed, 1.0);
    EXPECT_LE(elapsed, 2.0);
}

TEST_F(ClockTest, SleepToTickEndsAtTheNextTickOrAfterItsLimit)
{
    // No tick armed: the limit ends the sleep.
    auto t0 = Clock::now();
    SleepToTick(1);
    EXPECT_GE(SecondsSince(t0), 1.0);

    // With the tick: the next tick ends a sleep of up to 15 seconds.
    StartTickAtHalfSecond();
    const int tBefore = tGlobalDuration.load();
    t0 = Clock::now();
    SleepToTick(15);
    EXPECT_LE(SecondsSince(t0), 1.0);
    EXPECT_EQ(tBefore + 1, tGlobalDuration.load());
}

}  // namespace
