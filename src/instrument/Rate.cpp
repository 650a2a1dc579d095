// The access counters, their System V semaphores and the per-second rate log (-r).
// Called by DriverMain and DoSpawn (Init/Clear), the writers, the touch workers and
// VERIFYINCR (Increment*), and AlarmHandler (RateTickFromHandler).
#include "instrument/Rate.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include "common/ProcState.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

FILE* fpAccessRateLog = nullptr;
long long nTouchCount = 0;
long long nWriteCount = 0;
long long nAccessCount = 0;
int idSemTouchCount = -1;
int idSemWriteCount = -1;
int idSemAccessCount = -1;
struct sembuf semopWait = {0, -1, 0};
struct sembuf semopSignal = {0, 1, 0};
union SemArg semArg;

// The flush runs in a thread of its own, never in the signal handler: the tick may
// land on a thread that holds a counter's semaphore, and stdio and semop are not
// async-signal-safe. The handler only counts the tick and posts semRateTick.
static std::atomic<int> fRateLogOpen{0};    // 1 while the tick may ask for lines; handler reads
static std::atomic<int> nTicksPending{0};   // ticks not yet written; handler adds, flusher takes
static std::atomic<int> fFlusherStop{0};    // 1: the flusher ends after the pending lines
static sem_t semRateTick;                   // posted once per tick; the flusher waits on it
static pthread_t thRateFlusher;             // valid while fFlusherRunning
static int fFlusherRunning = 0;             // written by Init/Clear and the fork child handler
// Held by the flusher for each round of lines, and by fork (through pthread_atfork)
// so that no fork happens while the flusher holds a stdio lock or a semaphore.
static std::mutex mtxRateFlush;
static pthread_once_t onceRateAtFork = PTHREAD_ONCE_INIT;

static_assert(std::atomic<int>::is_always_lock_free);

// ThreadSanitizer cannot see System V semaphores; these tell it that a take and a
// give order memory like a lock, so it checks the guarded data as lock-protected.
static inline void SemAcquired(const int* pIdSem)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<int*>(pIdSem));
#else
    (void)pIdSem;
#endif
}

static inline void SemReleasing(const int* pIdSem)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<int*>(pIdSem));
#else
    (void)pIdSem;
#endif
}

void SemTake(const int* pIdSem)
{
    // System V waits are never restarted after a signal handler: wait again until
    // the semaphore is ours. Other failures (a set that does not exist) are not
    // examined; the caller then goes on without the guard.
    while (semop(*pIdSem, &semopWait, 1) == -1 && errno == EINTR) {
    }
    SemAcquired(pIdSem);
}

void SemGive(const int* pIdSem)
{
    SemReleasing(pIdSem);
    (void)semop(*pIdSem, &semopSignal, 1);  // results of releases are not examined
}

void IncrementTouchCount()
{
    SemTake(&idSemTouchCount);
    ++nTouchCount;
    SemGive(&idSemTouchCount);
}

void IncrementWriteCount()
{
    SemTake(&idSemWriteCount);
    ++nWriteCount;
    SemGive(&idSemWriteCount);
}

void IncrementAccessCount()
{
    SemTake(&idSemAccessCount);
    ++nAccessCount;
    SemGive(&idSemAccessCount);
}

void WriteAccessRateLog(long long nTouch, long long nWrite, long long nAccess)
{
    if (fpAccessRateLog == nullptr)
        return;
    // Write failures on the log are not reported.
    (void)fprintf(fpAccessRateLog, "%lld %lld %lld\n", nTouch, nWrite, nAccess);
    (void)fflush(fpAccessRateLog);
}

// One second's line: the three semaphores in the fixed order touch, write, access,
// released in reverse, so no cycle of waiting can form with the incrementing threads.
static void FlushRateSecond()
{
    SemTake(&idSemTouchCount);
    SemTake(&idSemWriteCount);
    SemTake(&idSemAccessCount);
    WriteAccessRateLog(nTouchCount, nWriteCount, nAccessCount);
    nTouchCount = 0;
    nWriteCount = 0;
    nAccessCount = 0;
    SemGive(&idSemAccessCount);
    SemGive(&idSemWriteCount);
    SemGive(&idSemTouchCount);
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
        // came while this thread waited for a semaphore.
        for (int n = nTicksPending.exchange(0); n > 0; --n)
            FlushRateSecond();
        if (fFlusherStop.load() != 0)
            return nullptr;
    }
}

void RateTickFromHandler()
{
    if (fRateLogOpen.load() == 0)
        return;
    const int err = errno;  // the interrupted thread's errno survives the tick
    nTicksPending.fetch_add(1);
    (void)sem_post(&semRateTick);  // fails only on overflow, after 2^31 lost wake-ups
    errno = err;
}

static void RateAtForkPrepare() { mtxRateFlush.lock(); }

static void RateAtForkParent() { mtxRateFlush.unlock(); }

// The flusher does not exist in the child: it opens its own log, creates its own
// sets and starts its own flusher in InitAccessRate. Until then its tick asks for
// nothing, and the parent's sets are out of its reach.
static void RateAtForkChild()
{
    fRateLogOpen.store(0);
    nTicksPending.store(0);
    fFlusherRunning = 0;
    idSemTouchCount = -1;
    idSemWriteCount = -1;
    idSemAccessCount = -1;
    mtxRateFlush.unlock();
}

static void RegisterRateAtFork()
{
    (void)pthread_atfork(RateAtForkPrepare, RateAtForkParent, RateAtForkChild);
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

// Creates (or opens) the set under key and gives its semaphore the value 1.
static int CreateSemSet(key_t key)
{
    // Mode 0600: no other user can take, hold or remove this process's locks.
    const int idSem = semget(key, 1, IPC_CREAT | 0600);
    semArg.val = 1;
    (void)semctl(idSem, 0, SETVAL, semArg);  // results are not examined
    return idSem;
}

void InitAccessRate()
{
    char szPath[64];
    snprintf(szPath, sizeof szPath, "/tmp/%d.access_rate.out", getpid());

    // A second start in the same process first ends the flusher of the first.
    fRateLogOpen.store(0);
    StopRateFlusher();
    if (fpAccessRateLog != nullptr) {
        // In a child this is the stream inherited from the parent (already written
        // out before the fork); the parent's file stays open in the parent.
        (void)fclose(fpAccessRateLog);
        fpAccessRateLog = nullptr;
    }

    // The tool runs as root and the name is predictable: a symbolic link planted at
    // it is refused like any other open failure.
    const int fd = open(szPath, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
        fpAccessRateLog = fdopen(fd, "w+");
        if (fpAccessRateLog == nullptr)
            (void)close(fd);
    }
    if (fpAccessRateLog == nullptr) {
        printf("Error: Unable to open access rate log %s\n", szPath);
        nErrors += 1;
        exit(static_cast<int>(nErrors.load()));
    }
    printf("File: %s\n", szPath);
    fflush(stdout);
    (void)fputs("touch write access\n", fpAccessRateLog);
    (void)fflush(fpAccessRateLog);

    nTouchCount = 0;
    nWriteCount = 0;
    nAccessCount = 0;
    const int pid = getpid();
    idSemTouchCount = CreateSemSet(pid + 91093);
    idSemWriteCount = CreateSemSet(pid + 16726);
    idSemAccessCount = CreateSemSet(pid + 16749);

    (void)pthread_once(&onceRateAtFork, RegisterRateAtFork);
    StartRateFlusher();
    fRateLogOpen.store(1);
}

void ClearAccessRate()
{
    fRateLogOpen.store(0);  // from here on the tick asks for no line
    StopRateFlusher();
    if (fpAccessRateLog != nullptr) {
        (void)fclose(fpAccessRateLog);
        fpAccessRateLog = nullptr;
    }
    (void)semctl(idSemTouchCount, 0, IPC_RMID);
    (void)semctl(idSemWriteCount, 0, IPC_RMID);
    (void)semctl(idSemAccessCount, 0, IPC_RMID);
    idSemTouchCount = -1;
    idSemWriteCount = -1;
    idSemAccessCount = -1;
}
