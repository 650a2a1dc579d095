// The access-time log: time-stamp-counter cycles of page accesses, gathered per thread,
// one mean line per 1024 accesses. Called by DriverMain and DoSpawn (Init/Clear), the
// writers and touch workers (MyTimeSamples, WriteAccessTimeMean), and the rate log's
// flush thread and thread slots (FlushAccessTimeLog, EndThreadSamples, the lock).
// Shares state with Rate.cpp: the samples live in the thread slots it hands out and frees,
// and its flush thread writes the log out once a second.
#include "instrument/AccessTime.h"

#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "common/OwnFile.h"
#include "common/ProcState.h"
#include "instrument/Log.h"

FILE* fpAccessTimeLog = nullptr;
TimeSamples timeSamples[kThreadSlots];
unsigned long long timeAccess[kAccessSamples];
unsigned long long indexAccess = 0;

// The log's lock: guards timeAccess, indexAccess, the log stream and nTimeLogPending.
// Taken once per 1024 samples, at a thread's start and end, and by the flusher once a
// second; never in a signal handler.
static std::mutex mtxAccessTime;
// The stream's buffer. Lines are put in whole and the buffer is written out before a
// line would not fit, so the file only ever ends with a whole line, also when the
// process is killed outright.
static char timeLogBuffer[65536];
static size_t nTimeLogPending = 0; // bytes in timeLogBuffer; under mtxAccessTime

void LockAccessTimeLog()
{
    mtxAccessTime.lock();
}
void UnlockAccessTimeLog()
{
    mtxAccessTime.unlock();
}

// Puts the line "%lld\n" of nMean into the log's buffer. mtxAccessTime held.
static void AppendTimeLine(unsigned long long nMean)
{
    if (fpAccessTimeLog == nullptr)
        return;
    char szLine[32];
    const int n = snprintf(szLine, sizeof szLine, "%lld\n", static_cast<long long>(nMean));
    const auto nBytes = static_cast<size_t>(n); // at most 21 characters: it fits
    if (nTimeLogPending + nBytes > sizeof timeLogBuffer) {
        (void)fflush(fpAccessTimeLog); // write failures on the log are not reported
        nTimeLogPending = 0;
    }
    (void)fwrite(szLine, 1, nBytes, fpAccessTimeLog);
    nTimeLogPending += nBytes;
}

// The mean of the 1024 samples of the process, in unsigned 64-bit arithmetic, the
// remainder dropped.
static unsigned long long MeanOf(const unsigned long long* pSamples)
{
    unsigned long long nSum = 0;
    for (int k = 0; k < kAccessSamples; ++k)
        nSum += pSamples[k];
    return nSum / kAccessSamples;
}

TimeSamples* MyTimeSamples()
{
    TimeSamples* p = &timeSamples[MyThreadSlot()];
    if (!p->fBound) {
        // The process's samples come first: with one worker they are that worker's
        // last ones of the command before.
        std::lock_guard<std::mutex> lock(mtxAccessTime);
        unsigned long long nCycles = 0;
        for (unsigned long long k = 0; k < indexAccess; ++k)
            nCycles += timeAccess[k];
        p->nCycles = nCycles;
        p->nStored = static_cast<int>(indexAccess);
        indexAccess = 0;
        p->fBound = true;
    }
    return p;
}

void WriteAccessTimeMean(TimeSamples* pSamples)
{
    const unsigned long long nMean = pSamples->nCycles / kAccessSamples;
    pSamples->nCycles = 0;
    pSamples->nStored = 0;
    std::lock_guard<std::mutex> lock(mtxAccessTime);
    AppendTimeLine(nMean);
}

void EndThreadSamples(int iSlot)
{
    TimeSamples* p = &timeSamples[iSlot];
    if (!p->fBound)
        return;
    const int nStored = p->nStored;
    {
        std::lock_guard<std::mutex> lock(mtxAccessTime);
        // The index stays inside the array however the samples came.
        if (indexAccess >= kAccessSamples)
            indexAccess = 0;
        // The accesses were timed in runs: each counts as their mean, and the remainder
        // goes one cycle each to the first ones, so that the cycles add up exactly.
        const unsigned long long nEach = nStored > 0 ? p->nCycles / nStored : 0;
        const unsigned long long nOver = nStored > 0 ? p->nCycles % nStored : 0;
        for (int k = 0; k < nStored; ++k) {
            timeAccess[indexAccess] = nEach + (static_cast<unsigned long long>(k) < nOver ? 1 : 0);
            if (++indexAccess == kAccessSamples) {
                AppendTimeLine(MeanOf(timeAccess));
                indexAccess = 0;
            }
        }
    }
    p->nCycles = 0;
    p->nStored = 0;
    p->fBound = false;
}

void InitAccessTime()
{
    char szPath[kLogPathLen];
    LogFilePath(szPath, sizeof szPath, "access_time.out");

    SetTimeLogFlushing(false); // a second start: the flusher lets go of the old stream
    if (fpAccessTimeLog != nullptr) {
        // In a child this is the stream inherited from the parent (written out before
        // the fork); the parent's file stays open in the parent.
        (void)fclose(fpAccessTimeLog);
        fpAccessTimeLog = nullptr;
    }
    // The tool runs as root and the name is predictable: only a file this process has
    // just made is used (CreateOwnFile).
    const int fd = CreateOwnFile(szPath, O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0) {
        fpAccessTimeLog = fdopen(fd, "w+");
        if (fpAccessTimeLog == nullptr)
            (void)close(fd);
    }
    if (fpAccessTimeLog == nullptr) {
        if (fd != kFileRefused)  // a refused name has printed its own line
            printf("Error: Unable to open access time log %s\n", szPath);
        nErrors += 1;
        exit(static_cast<int>(nErrors.load()));
    }
    // Before the first output on the stream, which cannot fail then.
    (void)setvbuf(fpAccessTimeLog, timeLogBuffer, _IOFBF, sizeof timeLogBuffer);
    printf("File: %s\n", szPath);
    fflush(stdout);
    (void)fputs("atime\n", fpAccessTimeLog);
    (void)fflush(fpAccessTimeLog);
    nTimeLogPending = 0; // no thread samples while the log opens

    SetTimeLogFlushing(true);
}

void FlushAccessTimeLog()
{
    std::lock_guard<std::mutex> lock(mtxAccessTime);
    if (fpAccessTimeLog != nullptr)
        (void)fflush(fpAccessTimeLog); // write failures on the log are not reported
    nTimeLogPending = 0;
}

void ClearAccessTime()
{
    SetTimeLogFlushing(false);
    std::lock_guard<std::mutex> lock(mtxAccessTime);
    if (fpAccessTimeLog != nullptr) {
        (void)fclose(fpAccessTimeLog);
        fpAccessTimeLog = nullptr;
    }
    nTimeLogPending = 0;
    indexAccess = 0; // fewer than 1024: never a line
}
