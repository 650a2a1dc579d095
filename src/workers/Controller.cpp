// Controller: starts the worker threads of one command, each with its own ThreadArg
// record, and joins them all before returning. Called by the interpreter for the write
// commands, SEQTOUCH, WSTOUCH and PAGESIZE.
#include "workers/Controller.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "common/ScriptState.h"
#include "instrument/Log.h"
#include "pool/SetAside.h"
#include "workers/Pagesize.h"
#include "workers/ThreadArg.h"
#include "workers/Touch.h"
#include "workers/Write.h"

namespace {

struct WorkerMode {
    const char* szMode;          // the mode name the interpreter passes
    void* (*pfnBody)(void* arg); // the body every worker of that mode runs
};

const WorkerMode kWorkerModes[] = {
    {"WRITE", WriteThread},
    {"TOUCH", TouchThread},
    {"PAGESIZE", PagesizeThread},
};

// A handle slot whose thread did not start.
const pthread_t kNotStarted = static_cast<pthread_t>(-1);

// What a worker thread starts with: its body and the body's record.
struct WorkerStart {
    void* (*pfnBody)(void* arg);
    ThreadArg* pArg;
};

// Every worker runs its body with an alternate signal stack of its own, on which the
// SIGBUS handler of an uncorrectable page runs.
void* StartWorker(void* arg)
{
    const auto* pStart = static_cast<const WorkerStart*>(arg);
    void* pStack = SignalStackBegin();
    void* pResult = pStart->pfnBody(pStart->pArg);
    SignalStackEnd(pStack);
    return pResult;
}

}  // namespace

int Controller(long long nParm, const char* szCmdName, const char* szMode)
{
    // Read once: the count holds for the whole call.
    const int nCount = strcmp(szCmdName, "WSTOUCH") == 0 ? nWS : nThreads;

    void* (*pfnBody)(void*) = nullptr;
    for (const WorkerMode& mode : kWorkerModes) {
        if (strcmp(szMode, mode.szMode) == 0)
            pfnBody = mode.pfnBody;
    }
    if (pfnBody == nullptr)
        return 0;  // no body for this mode: nothing is started, so nothing failed
    assert(nCount <= kMaxWorkers);

    // The records live in this call and outlive every worker, which reads its record
    // while it runs.
    ThreadArg args[kMaxWorkers];
    WorkerStart starts[kMaxWorkers];
    pthread_t th[kMaxWorkers];
    int nFailed = 0;
    int nStarted = 0;
    for (int i = 0; i < nCount; ++i) {
        args[i].iThread = i;
        args[i].nParm = nParm;
        snprintf(args[i].szCmdName, sizeof args[i].szCmdName, "%s", szCmdName);
        starts[i] = {pfnBody, &args[i]};
        if (pthread_create(&th[i], nullptr, StartWorker, &starts[i]) != 0) {
            th[i] = kNotStarted;
            ++nFailed;
            LogPrintf("Error: %d: Unable to create worker thread for %s\n", getpid(), szMode);
            continue;
        }
        LogPrintf("Info: %d: Created worker thread for %s\n", getpid(), szMode);
        ++nStarted;
        assert(!pthread_equal(th[i], kNotStarted));
    }

    for (int i = 0; i < nStarted + nFailed; ++i) {
        if (pthread_equal(th[i], kNotStarted))
            continue;
        void* pStatus = nullptr;  // the bodies' status is not used here
        (void)pthread_join(th[i], &pStatus);  // a joinable thread of ours: cannot fail
        LogPrintf("Info: %d: Joined thread #%d from %s\n", getpid(), i, szMode);
    }
    return nFailed;
}
