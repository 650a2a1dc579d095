// The stop signals SIGINT, SIGTERM and SIGHUP: StopHandler records them, and the
// interpreter's thread acts on them at its next chance (StopIfSignalled, which calls the
// driver's EndOnSignal through pfnEndOnSignal). WatchParent ends children whose parent
// was killed outright. Installed by DriverMain.
#include "common/StopSignal.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

void (*pfnEndOnSignal)() = nullptr;

void StopHandler(int nSignal)
{
    int nNone = 0;
    (void)nStopSignal.compare_exchange_strong(nNone, nSignal); // the first signal counts
}

void InstallStopHandlers()
{
    struct sigaction sa = {};
    sa.sa_handler = StopHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int nSignal : {SIGINT, SIGTERM, SIGHUP})
        (void)sigaction(nSignal, &sa, nullptr); // cannot fail for these and a valid record
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)sigaction(SIGPIPE, &ignore, nullptr);
}

void WatchParent(int nParentPid)
{
    (void)prctl(PR_SET_PDEATHSIG, SIGTERM); // cannot fail for a valid signal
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
    if (!StopRequested())
        return;
    if (pfnEndOnSignal != nullptr)
        pfnEndOnSignal();
    EndBySignal(nStopSignal.load());
}

void EndBySignal(int nSignal)
{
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
    _exit(128 + nSignal); // not reached: the default action of these signals ends us
}
