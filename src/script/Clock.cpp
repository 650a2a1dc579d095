// The one-second tick (AlarmHandler, StartTick), the WAIT command (Wait) and
// SleepToTick. Called by DriverMain, DoSpawn and the interpreter.
#include "script/Clock.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <unistd.h>

#include "common/Options.h"
#include "common/ProcState.h"
#include "common/StopSignal.h"
#include "instrument/Log.h"
#include "instrument/Rate.h"

// Longest nap between two looks at the tick counters. The tick normally lands on
// the sleeping thread and ends the nap at once; when it lands on another thread,
// the sleeper sees the new count no later than this.
constexpr long kPollNs = 20 * 1000 * 1000;

void AlarmHandler(int)
{
    const int err = errno;  // the interrupted code may be about to read errno
    tCurrentDuration.fetch_add(1);
    tGlobalDuration.fetch_add(1);
    if (accessRate || accessTime)
        RateTickFromHandler();
    alarm(1);  // re-armed only now, so a tick never overlaps the previous one's flush
    errno = err;
}

void StartTick()
{
    struct sigaction sa = {};
    sa.sa_handler = AlarmHandler;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART: a write to a slow reader that a tick interrupts goes on instead of
    // failing, which would make the C library drop what it had buffered. The naps of
    // WAIT and the pauses end at a tick all the same.
    sa.sa_flags = SA_RESTART;
    (void)sigaction(SIGALRM, &sa, nullptr);  // cannot fail for SIGALRM and a valid record

    // A blocked SIGALRM inherited from whoever started us would leave WAIT and the
    // pauses to their polling alone; the tick belongs on this thread.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    (void)pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // fails only for a bad argument
    alarm(1);
}

// One nap of at most kPollNs; a tick on this thread ends it early (EINTR).
static void Nap()
{
    struct timespec ts = {0, kPollNs};
    (void)nanosleep(&ts, nullptr);  // an early end is what we want
}

void NapMs(int nMs)
{
    // A nap the tick cuts short goes on for the time left: the callers count their naps
    // (the grace a stopped child is given), and a stop signal waits at most one nap.
    struct timespec ts = {nMs / 1000, (nMs % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int Wait(int n)
{
    if (n < 0) {
        LogPrintf("Error: Wait %d.\n", n);
        return -1;
    }
    tCurrentDuration.store(0);
    LogPrintf("Info: Wait %d seconds.\n", n);
    fCycleWaited = 1;
    // Ends at the tick that makes the count n + 1: more than n and at most n + 1 s.
    while (tCurrentDuration.load() <= n) {
        StopIfSignalled();
        Nap();
    }
    return 0;
}

void SleepToTick(int nMaxSeconds)
{
    const int tStart = tGlobalDuration.load();
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long nEndNs = (now.tv_sec + (long long)nMaxSeconds) * 1000000000LL + now.tv_nsec;
    while (tGlobalDuration.load() == tStart && !StopRequested()) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long nLeftNs = nEndNs - (now.tv_sec * 1000000000LL + now.tv_nsec);
        if (nLeftNs <= 0)
            break;
        struct timespec ts = {0, nLeftNs < kPollNs ? nLeftNs : kPollNs};
        (void)nanosleep(&ts, nullptr);  // the tick ends it early
    }
}
