// DoSpawn, which forks the children that do the memory work, and ReapChildren,
// which waits for them at the end of a global cycle. Called by the interpreter
// (SPAWN, the implicit spawn) and by DriverMain.
#include "script/Spawn.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

#include "common/Options.h"
#include "common/ProcState.h"
#include "common/Random.h"
#include "driver/Clock.h"
#include "instrument/AccessTime.h"
#include "instrument/Rate.h"

// Exit status of a child that ended through UNSPAWN; such a child has not failed.
constexpr int kUnspawnStatus = 236;

// Starts the new child's own tick, seed and logs; the rest of the process is the
// parent's copy, so the child goes on with the same interpreter pass.
static void StartChild(int k)
{
    fIsSpawned = 1;
    nChildID = k;
    StartTick();  // alarms are not inherited across fork
    nSeed = time(nullptr);
    SeedRandom(static_cast<unsigned>(nSeed));
    if (accessRate)
        InitAccessRate();
    if (accessTime)
        InitAccessTime();
}

int DoSpawn(int n)
{
    if (n < 0) {
        printf("Error: Spawn %d\n", n);
        return -1;
    }
    if (fIsSpawned == 1) {
        printf("Info: fIsSpawned is %d\n", fIsSpawned);
        return 0;
    }
    // SPAWN n forks n + 1 children, numbered 0 to n; the message reports n.
    for (long long k = 0; k <= n; ++k) {
        SleepToTick(1);  // the forks follow the ticks, about a second apart
        fflush(nullptr);  // otherwise the child would print our buffered lines again
        const pid_t pid = fork();
        if (pid < 0) {
            const int err = errno;
            printf("Error: Spawn. While spawning child %d. %s\n", static_cast<int>(k),
                   strerror(err));
            return -1;
        }
        if (pid == 0) {
            StartChild(static_cast<int>(k));
            return 0;
        }
    }
    nChildren = n;
    printf("Info: Spawned %d children.\n", n);
    return 0;
}

int ReapChildren(int nWanted, int* pFirstFailure)
{
    int nFailed = 0;
    int nReaped = 0;
    while (nReaped < nWanted) {
        int wstatus = 0;
        if (wait(&wstatus) < 0) {
            const int err = errno;
            if (err == EINTR)
                continue;  // the tick interrupted the wait
            break;         // ECHILD: this cycle has fewer children than wanted
        }
        ++nReaped;
        int nStatus = 0;
        if (WIFSIGNALED(wstatus))
            nStatus = 128 + WTERMSIG(wstatus);
        else if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != kUnspawnStatus)
            nStatus = WEXITSTATUS(wstatus);
        if (nStatus != 0) {
            ++nFailed;
            if (pFirstFailure != nullptr && *pFirstFailure == 0)
                *pFirstFailure = nStatus;
        }
    }
    return nFailed;
}
