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

#include "common/OwnFile.h"
#include "common/ProcState.h"
#include "instrument/Log.h"
#include "instrument/AccessTime.h"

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
// 1 while the access-time log is open: the flusher then writes it out once a second, so
// a process killed outright keeps its samples up to the last second. Changed under
// mtxRateFlush; the handler reads it.
static std::atomic<int> fTimeLogOpen{0};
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

// Stand-ins for semaphore sets that are gone (another program removed them) or could not
// be made: a take that cannot use the set holds the stand-in of that set instead, so no
// caller ever goes on unguarded. One per set this process uses, found by the address of
// the set's id; taken only after a semop has failed.
struct SemFallback {
    const int* pIdSem;
    std::mutex mtx;
};
static SemFallback semFallbacks[] = {
    {&idSemTouchCount, {}}, {&idSemWriteCount, {}}, {&idSemAccessCount, {}},
    {&idSemAccessTime, {}}, {nullptr, {}},
};

static std::mutex& FallbackFor(const int* pIdSem)
{
    for (SemFallback& f : semFallbacks) {
        if (f.pIdSem == pIdSem)
            return f.mtx;
    }
    // Any other set (none in the program today) shares the last stand-in.
    return semFallbacks[sizeof semFallbacks / sizeof semFallbacks[0] - 1].mtx;
}

bool SemTake(const int* pIdSem)
{
    // System V waits are never restarted after a signal handler: wait again until the
    // semaphore is ours.
    for (;;) {
        if (semop(*pIdSem, &semopWait, 1) == 0) {
            SemAcquired(pIdSem);
            return true;
        }
        if (errno != EINTR)
            break;
    }
    FallbackFor(pIdSem).lock();
    return false;
}

void SemGive(const int* pIdSem, bool fSemaphore)
{
    if (!fSemaphore) {
        FallbackFor(pIdSem).unlock();
        return;
    }
    SemReleasing(pIdSem);
    (void)semop(*pIdSem, &semopSignal, 1); // fails only when the set has gone meanwhile
}

// The sets this process made, by id and maker; a child inherits the list but never
// matches its entries, so it never removes a set of its parent. Written only by the
// interpreter's thread (the logs' set-up and clean-up).
struct SemMade {
    int idSem;
    pid_t pid;
};
static SemMade semsMade[8] = {{-1, 0}, {-1, 0}, {-1, 0}, {-1, 0},
                              {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}};

int MakeSemLock(key_t key)
{
    // Keys are the process id plus fixed offsets, so another process's key can equal ours
    // (two offsets differ by 23). A key that is taken is never shared: the set is then
    // made private, which nothing else can open.
    int idSem = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
    if (idSem < 0 && errno == EEXIST)
        idSem = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    if (idSem < 0)
        return -1; // takes then use the stand-in lock
    semArg.val = 1;
    (void)semctl(idSem, 0, SETVAL, semArg); // a set just made by us takes its value
    for (SemMade& made : semsMade) {
        if (made.idSem < 0 || made.pid != getpid()) {
            made = {idSem, getpid()};
            break;
        }
    }
    return idSem;
}

void RemoveSemLock(int* pIdSem)
{
    for (SemMade& made : semsMade) {
        if (made.idSem == *pIdSem && made.idSem >= 0 && made.pid == getpid()) {
            (void)semctl(made.idSem, 0, IPC_RMID); // it may be gone already
            made = {-1, 0};
        }
    }
    *pIdSem = -1;
}

void IncrementTouchCount()
{
    const bool fSem = SemTake(&idSemTouchCount);
    ++nTouchCount;
    SemGive(&idSemTouchCount, fSem);
}

void IncrementWriteCount()
{
    const bool fSem = SemTake(&idSemWriteCount);
    ++nWriteCount;
    SemGive(&idSemWriteCount, fSem);
}

void IncrementAccessCount()
{
    const bool fSem = SemTake(&idSemAccessCount);
    ++nAccessCount;
    SemGive(&idSemAccessCount, fSem);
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
    const bool fTouch = SemTake(&idSemTouchCount);
    const bool fWrite = SemTake(&idSemWriteCount);
    const bool fAccess = SemTake(&idSemAccessCount);
    WriteAccessRateLog(nTouchCount, nWriteCount, nAccessCount);
    nTouchCount = 0;
    nWriteCount = 0;
    nAccessCount = 0;
    SemGive(&idSemAccessCount, fAccess);
    SemGive(&idSemWriteCount, fWrite);
    SemGive(&idSemTouchCount, fTouch);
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
    fTimeLogOpen.store(0);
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

    nTouchCount = 0;
    nWriteCount = 0;
    nAccessCount = 0;
    const int pid = getpid();
    idSemTouchCount = MakeSemLock(pid + 91093);
    idSemWriteCount = MakeSemLock(pid + 16726);
    idSemAccessCount = MakeSemLock(pid + 16749);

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
    RemoveSemLock(&idSemTouchCount);
    RemoveSemLock(&idSemWriteCount);
    RemoveSemLock(&idSemAccessCount);
    if (fTimeLogOpen.load() != 0)
        StartRateFlusher();  // the access-time log is still written out once a second
}

void SetTimeLogFlushing(bool fOn)
{
    if (fOn) {
        (void)pthread_once(&onceRateAtFork, RegisterRateAtFork);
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
