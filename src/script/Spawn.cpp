// DoSpawn, which forks the children that do the memory work and lists them in the table
// of forked children (Children.h), and ReapChildren, which waits for them at the end of a
// global cycle. Called by the interpreter (SPAWN, the implicit spawn), by DriverMain and
// by the end of a run.
#include "script/Spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

#include "common/Children.h"
#include "common/Options.h"
#include "common/ProcState.h"
#include "common/Random.h"
#include "common/StopSignal.h"
#include "instrument/AccessTime.h"
#include "instrument/Log.h"
#include "instrument/Rate.h"
#include "pool/Pool.h"
#include "pool/SetAside.h"
#include "script/ChildReport.h"
#include "script/Clock.h"
#include "summary/Summary.h"

int NoteChildEnd(pid_t pid, int wstatus)
{
    int nStatus = 0;
    if (WIFSIGNALED(wstatus))
        nStatus = 128 + WTERMSIG(wstatus);
    else if (WIFEXITED(wstatus))
        nStatus = WEXITSTATUS(wstatus);
    for (int i = nChildRecords - 1; i >= 0; --i) {
        if (pChildren[i].pid == pid && pChildren[i].nStatus < 0) {
            pChildren[i].nStatus = nStatus;
            pChildren[i].nWaitStatus = wstatus;
            if (WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL)
                pChildren[i].nOomKillsAtEnd = ReadOomKills();
            // A child killed outright (SIGKILL, the OOM killer) could not remove its
            // backing file, which holds its whole pool; a kept one is evidence.
            const int nFlags = ChildFlags(i);
            if ((nFlags & kChildBackingFile) != 0)
                SettleChildBackingFile(pid, (nFlags & kChildBadPage) != 0);
            SummaryPartTake(i);
            break;
        }
    }
    return nStatus == kUnspawnStatus ? 0 : nStatus;
}

// Starts the new child's own tick, seed and logs; the rest of the process is the
// parent's copy, so the child goes on with the same interpreter pass.
static void StartChild(int k, pid_t parent, int fdPart)
{
    fIsSpawned = 1;
    nChildID = k;
    WatchParent(parent);  // a parent killed outright takes its children with it
    InstallSigbusHandler(fMceEarly != 0);  // an uncorrectable page is a finding, not a crash
    StartTick();  // alarms are not inherited across fork
    // With --seed N child k uses N + k, so children differ and a run can be replayed;
    // without it the time, which the child then prints.
    nSeed = nSeedOption >= 0 ? (nSeedOption + k) & 0xffffffffLL : time(nullptr);
    SeedRandom(static_cast<unsigned>(nSeed));
    if (nSeedOption < 0)
        LogPrintf("Info: %d: Seed %lld\n", static_cast<int>(getpid()), nSeed);
    SummaryChildStart(fdPart);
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
    MapChildCmds();
    // SPAWN n forks n + 1 children, numbered 0 to n; the message reports n.
    for (long long k = 0; k <= n; ++k) {
        SleepToTick(1);  // the forks follow the ticks, about a second apart
        if (StopRequested())
            return 0;  // the interpreter ends the run after this row
        // The child's keyword entry is the index its record will have.
        const int iCmd = nChildRecords < kMaxChildCmds ? nChildRecords : -1;
        if (iCmd >= 0 && pChildFlags != nullptr)
            pChildFlags[iCmd] = 0;  // left by a child whose record could not be stored
        if (iCmd >= 0 && pChildSetAside != nullptr)
            pChildSetAside[iCmd] = 0;
        const long long nOomKills = ReadOomKills();
        const int fdPart = SummaryPartOpen();  // where the child hands in its summary part
        fflush(nullptr);  // otherwise the child would print our buffered lines again
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid < 0) {
            const int err = errno;
            SummaryPartForked(-1, fdPart);
            printf("Error: Spawn. While spawning child %d. %s\n", static_cast<int>(k),
                   strerror(err));
            return -1;
        }
        if (pid == 0) {
            iChildCmd = iCmd;
            StartChild(static_cast<int>(k), parent, fdPart);
            return 0;
        }
        SummaryPartForked(AddChildRecord(pid, static_cast<int>(k), nOomKills), fdPart);
        fCycleWaited = 1;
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
        const pid_t pid = waitpid(-1, &wstatus, WNOHANG);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break;  // ECHILD: no child is left
        }
        if (pid == 0) {
            // Children are alive: look for a stop signal now and then while they run.
            StopIfSignalled();
            NapMs(kReapNapMs);
            continue;
        }
        ++nReaped;
        const int nStatus = NoteChildEnd(pid, wstatus);
        if (nStatus != 0) {
            ++nFailed;
            if (pFirstFailure != nullptr && *pFirstFailure == 0)
                *pFirstFailure = nStatus;
        }
    }
    return nFailed;
}
