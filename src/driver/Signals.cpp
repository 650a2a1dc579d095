// EndOnSignal: the end of a process that a stop signal interrupted, with the parent's
// stop of its children. The handler that records the signals is common/StopSignal.cpp;
// DriverMain hands EndOnSignal down to StopIfSignalled there (pfnEndOnSignal).
#include "driver/Signals.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include "common/Children.h"
#include "common/Options.h"
#include "common/ProcState.h"
#include "common/StopSignal.h"
#include "instrument/AccessTime.h"
#include "instrument/Log.h"
#include "instrument/Rate.h"
#include "machine/HugeFs.h"
#include "script/Clock.h"
#include "script/End.h"
#include "script/Exclude.h"
#include "script/Spawn.h"
#include "summary/Summary.h"

namespace {

// True while some child in the table has not been reaped.
bool AnyChildAlive()
{
    for (int i = 0; i < nChildRecords; ++i) {
        if (pChildren[i].nStatus < 0)
            return true;
    }
    return false;
}

// Reaps every child that has ended; returns at once.
void ReapEnded()
{
    int wstatus = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &wstatus, WNOHANG)) > 0)
        (void)NoteChildEnd(pid, wstatus);
    if (pid < 0 && errno == ECHILD) {
        // No child is left: records of children that someone else reaped are closed.
        for (int i = 0; i < nChildRecords; ++i) {
            if (pChildren[i].nStatus < 0)
                pChildren[i].nStatus = 0;
        }
    }
}

void SignalAlive(int nSignal)
{
    for (int i = 0; i < nChildRecords; ++i) {
        if (pChildren[i].nStatus < 0)
            (void)kill(pChildren[i].pid, nSignal);  // a child that just ended is reaped below
    }
}

// The parent's children end first: SIGTERM, a grace, then SIGKILL, and all are reaped.
void StopChildren()
{
    SignalAlive(SIGTERM);
    for (int nMs = 0; nMs < kStopGraceSeconds * 1000 && AnyChildAlive(); nMs += 50) {
        ReapEnded();
        if (AnyChildAlive())
            NapMs(50);
    }
    if (AnyChildAlive()) {
        SignalAlive(SIGKILL);
        while (AnyChildAlive()) {
            ReapEnded();
            if (AnyChildAlive())
                NapMs(20);
        }
    }
}

}  // namespace

void EndOnSignal()
{
    const int nSignal = nStopSignal.load();
    const char* szName = SignalName(nSignal);
    char szNumber[32];
    if (szName == nullptr) {
        snprintf(szNumber, sizeof szNumber, "signal %d", nSignal);
        szName = szNumber;
    }
    if (fIsSpawned == 0) {
        StopChildren();
        if (accessRate)
            ClearAccessRate();
        if (accessTime)
            ClearAccessTime();
        cleanup();  // after the children: none of them holds the mount any more
        ExcludeBadMemory();  // what the children found before the stop
        printf("Error: Interrupted by %s. Exiting.\n", szName);
        (void)SummaryWrite(128 + nSignal, nSignal); // the process ends by the signal in any case
    } else {
        LogPrintf("Error: %d: Interrupted by %s. Exiting.\n", static_cast<int>(getpid()), szName);
        if (accessRate)
            ClearAccessRate();
        if (accessTime)
            ClearAccessTime();
    }
    ReleaseProcessResources();
    EndBySignal(nSignal);
}
