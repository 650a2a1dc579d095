// The access-time log: time-stamp-counter samples of page accesses, one mean line per
// 1024 samples. Called by DriverMain and DoSpawn (Init/Clear) and by the writers and
// touch workers (GetTSC, StoreAccessTime).
#include "instrument/AccessTime.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/sem.h>
#include <unistd.h>

#include "common/OwnFile.h"
#include "common/ProcState.h"
#include "instrument/Log.h"
#include "instrument/Rate.h"

FILE* fpAccessTimeLog = nullptr;
int idSemAccessTime = -1;
unsigned long long timeAccess[kAccessSamples];
unsigned long long indexAccess = 0;

unsigned long long GetTSC() { return __builtin_ia32_rdtsc(); }

void StoreAccessTime(unsigned long long nCycles)
{
    const bool fSem = SemTake(&idSemAccessTime);
    // The index stays inside the array also if a lost lock once let two stores through.
    if (indexAccess >= kAccessSamples)
        indexAccess = 0;
    timeAccess[indexAccess] = nCycles;
    ++indexAccess;
    if (indexAccess >= kAccessSamples) {
        unsigned long long nSum = 0;
        for (int k = 0; k < kAccessSamples; ++k)
            nSum += timeAccess[k];
        // Written into the stream's buffer only: the file gets blocks, not a write
        // per line. Write failures on the log are not reported.
        if (fpAccessTimeLog != nullptr)
            (void)fprintf(fpAccessTimeLog, "%lld\n",
                          static_cast<long long>(nSum / kAccessSamples));
        indexAccess = 0;
    }
    SemGive(&idSemAccessTime, fSem);
}

void InitAccessTime()
{
    char szPath[kLogPathLen];
    LogFilePath(szPath, sizeof szPath, "access_time.out");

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
    printf("File: %s\n", szPath);
    fflush(stdout);
    (void)fputs("atime\n", fpAccessTimeLog);
    (void)fflush(fpAccessTimeLog);

    // Mode 0600: no other user can take, hold or remove this process's lock.
    idSemAccessTime = MakeSemLock(getpid() + 31415);
    SetTimeLogFlushing(true);
}

void FlushAccessTimeLog()
{
    const bool fSem = SemTake(&idSemAccessTime);
    if (fpAccessTimeLog != nullptr)
        (void)fflush(fpAccessTimeLog);  // write failures on the log are not reported
    SemGive(&idSemAccessTime, fSem);
}

void ClearAccessTime()
{
    SetTimeLogFlushing(false);
    if (fpAccessTimeLog != nullptr) {
        (void)fclose(fpAccessTimeLog);
        fpAccessTimeLog = nullptr;
    }
    RemoveSemLock(&idSemAccessTime);
}
