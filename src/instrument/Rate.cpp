// The access counters with their per-thread slots, the per-second rate log (-r), and the
// flush thread that writes the rate and time logs. Called by DriverMain and DoSpawn
// (Init/Clear), the writers, the touch workers and VERIFYINCR (MyRateCounts, Increment*),
// the access-time log (MyThreadSlot), and AlarmHandler (RateTickFromHandler).
// Shares state with AccessTime.cpp: a thread's slot holds its time samples too, and the
// flush thread and the fork handlers write out and lock the time log.
#include "instrument/Rate.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include "common/OwnFile.h"
#include "common/ProcState.h"
#include "instrument/AccessTime.h"
#include "instrument/Log.h"

FILE* fpAccessRateLog = nullptr;
RateCounts rateCounts[kThreadSlots];

// 1 while a thread owns slot k. Taken with acquire and freed with release order, so the
// next owner sees all that the last one stored in the slot's counts and samples.
static std::atomic<int> fSlotTaken[kThreadSlots];
// One more than the highest slot ever taken in this process: slots from here on were
// never used, and the flush and the fork handler pass them over.
static std::atomic<int> nSlotsUsed{0};
static thread_local int iMySlot = -1; // the calling thread's slot; -1 before its first claim
// Holds slot + 1 for each thread that owns one, so that the slot is given back when the
// thread ends (ReleaseThreadSlot).
static pthread_key_t keyThreadSlot;
static pthread_once_t onceInstrument = PTHREAD_ONCE_INIT;

// Each slot's counts as the last rate line took them: a line is the growth since. Read
// and written by the flush thread and by InitAccessRate, under mtxRateFlush.
struct RateFlushed {
    long long nTouch;
    long long nWrite;
    long long nAccess;
};
static RateFlushed rateFlushed[kThreadSlots];

// The flush runs in a thread of its own, never in the signal handler: stdio is not
// async-signal-safe. The handler only counts the tick and posts semRateTick.
static std::atomic<int> fRateLogOpen{0}; // 1 while the tick may ask for lines; handler reads
// 1 while the access-time log is open: the flusher then writes it out once a second, so
// a process killed outright keeps its samples up to the last second. Changed under
// mtxRateFlush; the handler reads it.
static std::atomic<int> fTimeLogOpen{0};
static std::atomic<int> nTicksPending{0}; // ticks not yet written; handler adds, flusher takes
static std::atomic<int> fFlusherStop{0};  // 1: the flusher ends after the pending lines
static sem_t semRateTick;                 // posted once per tick; the flusher waits on it
static pthread_t thRateFlusher;           // valid while fFlusherRunning
static int fFlusherRunning = 0;           // written by Init/Clear and the fork child handler
// Held by the flusher for each round of lines, and by fork (through pthread_atfork)
// so that no fork happens while the flusher holds a stdio lock.
static std::mutex mtxRateFlush;

static_assert(std::atomic<int>::is_always_lock_free);

// Runs in the ending thread that owned slot pValue - 1: its part block of time samples
// joins the process's, then the slot is free for the next thread.
static void ReleaseThreadSlot(void* pValue)
{
    const int iSlot = static_cast<int>(reinterpret_cast<intptr_t>(pValue)) - 1;
    EndThreadSamples(iSlot);
    fSlotTaken[iSlot].store(0, std::memory_order_release);
}

static void RateAtForkPrepare()
{
    mtxRateFlush.lock();
    LockAccessTimeLog(); // after the flush lock, in the order the flusher takes them
}

static void RateAtForkParent()
{
    UnlockAccessTimeLog();
    mtxRateFlush.unlock();
}

// The child has only the thread that forked: the slots of the others are free, and
// nothing of theirs is left in them. The flusher does not exist in the child either: it
// opens its own logs and starts its own flusher in InitAccessRate or InitAccessTime.
// Until then its tick asks for nothing.
static void RateAtForkChild()
{
    const int nUsed = nSlotsUsed.load(std::memory_order_relaxed);
    for (int i = 0; i < nUsed; ++i) {
        if (i == iMySlot)
            continue;
        fSlotTaken[i].store(0, std::memory_order_relaxed);
        timeSamples[i].nCycles = 0;
        timeSamples[i].nStored = 0;
        timeSamples[i].fBound = false;
    }
    fRateLogOpen.store(0);
    fTimeLogOpen.store(0);
    nTicksPending.store(0);
    fFlusherRunning = 0;
    UnlockAccessTimeLog();
    mtxRateFlush.unlock();
}

static void SetUpInstrument()
{
    // Fails only when the process has used up its keys (1024), which it does not; a
    // thread's slot would then stay taken after it ends.
    (void)pthread_key_create(&keyThreadSlot, ReleaseThreadSlot);
    (void)pthread_atfork(RateAtForkPrepare, RateAtForkParent, RateAtForkChild);
}

int MyThreadSlot()
{
    if (iMySlot >= 0)
        return iMySlot;
    (void)pthread_once(&onceInstrument, SetUpInstrument);
    for (;;) {
        for (int i = 0; i < kThreadSlots; ++i) {
            int nFree = 0;
            if (fSlotTaken[i].load(std::memory_order_relaxed) == 0 &&
                fSlotTaken[i].compare_exchange_strong(nFree, 1, std::memory_order_acquire,
                                                      std::memory_order_relaxed)) {
                iMySlot = i;
                int nUsed = nSlotsUsed.load(std::memory_order_relaxed);
                while (nUsed < i + 1 &&
                       !nSlotsUsed.compare_exchange_weak(nUsed, i + 1, std::memory_order_release,
                                                         std::memory_order_relaxed)) {
                }
                // Fails only without memory for the value; the slot would then stay taken.
                (void)pthread_setspecific(keyThreadSlot,
                                          reinterpret_cast<void*>(static_cast<intptr_t>(i + 1)));
                return i;
            }
        }
        // Every slot is taken, which the tool's threads never make happen: wait for one
        // of their threads to end.
        struct timespec ts = {0, 1000000};
        (void)nanosleep(&ts, nullptr);
    }
}

RateCounts* MyRateCounts()
{
    return &rateCounts[MyThreadSlot()];
}

void WriteAccessRateLog(long long nTouch, long long nWrite, long long nAccess)
{
    if (fpAccessRateLog == nullptr)
        return;
    // Write failures on the log are not reported.
    (void)fprintf(fpAccessRateLog, "%lld %lld %lld\n", nTouch, nWrite, nAccess);
    (void)fflush(fpAccessRateLog);
}

// One second's line: what every slot counted since the line before. mtxRateFlush held.
static void FlushRateSecond()
{
    long long nTouch = 0;
    long long nWrite = 0;
    long long nAccess = 0;
    // A slot taken since this load is read by the next line: its counts only grow.
    const int nUsed = nSlotsUsed.load(std::memory_order_acquire);
    for (int i = 0; i < nUsed; ++i) {
        const RateCounts& counts = rateCounts[i];
        // The access count first: a touch or write stored before it is then seen too.
        const long long nA = counts.nAccessCount.load(std::memory_order_acquire);
        const long long nT = counts.nTouchCount.load(std::memory_order_relaxed);
        const long long nW = counts.nWriteCount.load(std::memory_order_relaxed);
        RateFlushed& last = rateFlushed[i];
        nTouch += nT - last.nTouch;
        nWrite += nW - last.nWrite;
        nAccess += nA - last.nAccess;
        last = {nT, nW, nA};
    }
    WriteAccessRateLog(nTouch, nWrite, nAccess);
}

static void* RateFlusher(void*)
{
    // Blocks every signal, so the tick always lands on the interpreter or a worker.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
        while (sem_wait(&semRateTick) == -1 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> lock(mtxRateFlush);
        // One line for every tick counted since the last round, also those that
        // came while this thread waited for its turn.
        const int nTicks = nTicksPending.exchange(0);
        if (fpAccessRateLog != nullptr) {
            for (int n = nTicks; n > 0; --n)
                FlushRateSecond();
        }
        if (fTimeLogOpen.load() != 0)
            FlushAccessTimeLog();
        if (fFlusherStop.load() != 0)
            return nullptr;
    }
}

void RateTickFromHandler()
{
    if (fRateLogOpen.load() == 0 && fTimeLogOpen.load() == 0)
        return;
    const int err = errno; // the interrupted thread's errno survives the tick
    nTicksPending.fetch_add(1);
    (void)sem_post(&semRateTick); // fails only on overflow, after 2^31 lost wake-ups
    errno = err;
}

// Writes the lines of the ticks counted so far, then ends and joins the flusher.
static void StopRateFlusher()
{
    if (fFlusherRunning == 0)
        return;
    fFlusherStop.store(1);
    (void)sem_post(&semRateTick);
    (void)pthread_join(thRateFlusher, nullptr);
    (void)sem_destroy(&semRateTick);
    fFlusherRunning = 0;
}

static void StartRateFlusher()
{
    (void)sem_init(&semRateTick, 0, 0);
    nTicksPending.store(0);
    fFlusherStop.store(0);
    // The new thread starts with every signal blocked, so no tick ever lands on it.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    const int rc = pthread_create(&thRateFlusher, nullptr, RateFlusher, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        printf("Error: Unable to start the access rate thread. %s\n", strerror(rc));
        nErrors += 1;
        exit(static_cast<int>(nErrors.load()));
    }
    fFlusherRunning = 1;
}

void InitAccessRate()
{
    char szPath[kLogPathLen];
    LogFilePath(szPath, sizeof szPath, "access_rate.out");

    // A second start in the same process first ends the flusher of the first.
    fRateLogOpen.store(0);
    StopRateFlusher();
    if (fpAccessRateLog != nullptr) {
        // In a child this is the stream inherited from the parent (already written
        // out before the fork); the parent's file stays open in the parent.
        (void)fclose(fpAccessRateLog);
        fpAccessRateLog = nullptr;
    }

    // The tool runs as root and the name is predictable: only a file this process has
    // just made is used (CreateOwnFile).
    const int fd = CreateOwnFile(szPath, O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0) {
        fpAccessRateLog = fdopen(fd, "w+");
        if (fpAccessRateLog == nullptr)
            (void)close(fd);
    }
    if (fpAccessRateLog == nullptr) {
        if (fd != kFileRefused)  // a refused name has printed its own line
            printf("Error: Unable to open access rate log %s\n", szPath);
        nErrors += 1;
        exit(static_cast<int>(nErrors.load()));
    }
    printf("File: %s\n", szPath);
    fflush(stdout);
    (void)fputs("touch write access\n", fpAccessRateLog);
    (void)fflush(fpAccessRateLog);

    (void)pthread_once(&onceInstrument, SetUpInstrument);
    {
        // The first line counts from here: what the slots hold now is left out.
        std::lock_guard<std::mutex> lock(mtxRateFlush);
        for (int i = 0; i < kThreadSlots; ++i) {
            rateFlushed[i] = {rateCounts[i].nTouchCount.load(std::memory_order_relaxed),
                              rateCounts[i].nWriteCount.load(std::memory_order_relaxed),
                              rateCounts[i].nAccessCount.load(std::memory_order_relaxed)};
        }
    }
    StartRateFlusher();
    fRateLogOpen.store(1);
}

void ClearAccessRate()
{
    fRateLogOpen.store(0); // from here on the tick asks for no line
    StopRateFlusher();
    if (fpAccessRateLog != nullptr) {
        (void)fclose(fpAccessRateLog);
        fpAccessRateLog = nullptr;
    }
    if (fTimeLogOpen.load() != 0)
        StartRateFlusher(); // the access-time log is still written out once a second
}

void SetTimeLogFlushing(bool fOn)
{
    if (fOn) {
        (void)pthread_once(&onceInstrument, SetUpInstrument);
        if (fFlusherRunning == 0)
            StartRateFlusher();
        std::lock_guard<std::mutex> lock(mtxRateFlush);
        fTimeLogOpen.store(1);
        return;
    }
    {
        // Once this is done the flusher no longer touches the log, which may then close.
        std::lock_guard<std::mutex> lock(mtxRateFlush);
        fTimeLogOpen.store(0);
    }
    if (fRateLogOpen.load() == 0)
        StopRateFlusher();
}
