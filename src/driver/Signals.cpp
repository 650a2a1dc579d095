// The stop signals SIGINT, SIGTERM and SIGHUP: StopHandler records them, and the
// interpreter's thread acts on them at its next chance (StopIfSignalled, EndOnSignal).
// WatchParent ends children whose parent was killed outright. Installed by DriverMain.
#include "driver/Signals.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/Options.h"
#include "driver/Clock.h"
#include "driver/HugeFs.h"
#include "driver/Run.h"
#include "instrument/AccessTime.h"
#include "instrument/Log.h"
#include "instrument/Rate.h"
#include "report/Summary.h"
#include "script/Spawn.h"

void StopHandler(int nSignal)
{
    int nNone = 0;
    (void)nStopSignal.compare_exchange_strong(nNone, nSignal);  // the first signal counts
}

void InstallStopHandlers()
{
    struct sigaction sa = {};
    sa.sa_handler = StopHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int nSignal : {SIGINT, SIGTERM, SIGHUP})
        (void)sigaction(nSignal, &sa, nullptr);  // cannot fail for these and a valid record
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)sigaction(SIGPIPE, &ignore, nullptr);
}

void WatchParent(int nParentPid)
{
    (void)prctl(PR_SET_PDEATHSIG, SIGTERM);  // cannot fail for a valid signal
    // A parent that died before the request was made sends nothing: look once.
    if (getppid() != nParentPid)
        StopHandler(SIGTERM);
}

const char* SignalName(int nSignal)
{
    switch (nSignal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    case SIGKILL:
        return "SIGKILL";
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGABRT:
        return "SIGABRT";
    case SIGPIPE:
        return "SIGPIPE";
    case SIGALRM:
        return "SIGALRM";
    case SIGQUIT:
        return "SIGQUIT";
    default:
        return nullptr;
    }
}

void StopIfSignalled()
{
    if (StopRequested())
        EndOnSignal();
}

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
        printf("Error: Interrupted by %s. Exiting.\n", szName);
        SummaryWrite(128 + nSignal, nSignal);
    } else {
        LogPrintf("Error: %d: Interrupted by %s. Exiting.\n", static_cast<int>(getpid()), szName);
        if (accessRate)
            ClearAccessRate();
        if (accessTime)
            ClearAccessTime();
    }
    ReleaseProcessResources();
    fflush(nullptr);
    // The shell convention: the process ends by the signal's own default action.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    (void)sigaction(nSignal, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, nSignal);
    (void)pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    (void)raise(nSignal);
    _exit(128 + nSignal);  // not reached: the default action of these signals ends us
}
