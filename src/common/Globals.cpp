// Defines the shared globals of PoolState.h, ScriptState.h, ProcState.h and Options.h,
// and ResetGlobals for the unit tests.
#include "common/Globals.h"

#include <cstring>
#include <unistd.h>

#include "common/CommandFacts.h"
#include "common/Options.h"
#include "common/PoolState.h"
#include "common/ProcState.h"
#include "common/ScriptState.h"

// Static storage starts out zeroed, so every slot is null before the first MemSize; with 8-byte
// pointers the table takes 8 MiB, and at 4096 bytes per page its 1048576 entries span 4 GiB.
void* pMap[kMaxPages];
long long nPages = 0;
long long nPagesize = 4096;
long long iPrimaryStart = -1;
long long iPrimaryEnd = -1;

char szCmd[kMaxCmds][kCmdLen];
char szCmdParam[kMaxCmds][kCmdLen];
long long nCmdParm[kMaxCmds];
int nCmds = 0;
int fCmdShares = 0;
long long nAvailableAtStartKB = -1;

int nThreads = 1;
int nWS = -1;
int nWSAlpha = -1;
long long nMlock = -1;
int fIterations = 0;
int spawn_done = 0;

int fIsSpawned = 0;
int nChildID = -1;
int nChildren = 0;
std::atomic<long long> nErrors{0};
long long nSeed = 0;
int nRunPid = 0;
int nGlobalCycle = 0;
int fCycleWaited = 0;
// Constant-initialised, like the two tick counters below, so a signal handler can never run ahead
// of their construction.
std::atomic<int> nStopSignal{0};
std::atomic<int> tCurrentDuration{0};
std::atomic<int> tGlobalDuration{0};

int lpageflag = 0;
int filebacksize = -1;
const char* filebackpath = nullptr;
const char* filebackconfig = nullptr;
int accessRate = 0;
int accessTime = 0;
int logInfo = 0;
const char* szSummaryFile = nullptr;
const char* szMetricsFile = nullptr;
const char* szMetricsLabel = nullptr;
const char* szLogDir = nullptr;
long long nSeedOption = -1;
const char* szHugefsDir = nullptr;
long long nMaxErrors = 0;
int fMceEarly = 0;
const char* szDimmMapFile = nullptr;
int fRetire = 0;

// ResetGlobals leaves this pointer alone: a lookup installed by one unit test stays in force for
// the next until it is replaced.
const CommandFacts* (*pfnCommandFacts)(const char* szKeyword) = nullptr;

long long nativePagesize = 4096;
long long lpagesize = 0;

// Repeats the initialisers above by hand, so a new global or a changed start value has to be
// entered in both places. Most of these are plain variables written without a lock, so no worker
// thread may be running.
void ResetGlobals()
{
    memset(pMap, 0, sizeof pMap);
    nPages = 0;
    // Must come before the next line, which copies it: with 16 KiB system pages both become 16384,
    // not the 4096 of the initialisers.
    nativePagesize = getpagesize();
    nPagesize = nativePagesize;
    iPrimaryStart = -1;
    iPrimaryEnd = -1;

    memset(szCmd, 0, sizeof szCmd);
    memset(szCmdParam, 0, sizeof szCmdParam);
    memset(nCmdParm, 0, sizeof nCmdParm);
    nCmds = 0;
    fCmdShares = 0;
    nAvailableAtStartKB = -1;

    nThreads = 1;
    nWS = -1;
    nWSAlpha = -1;
    nMlock = -1;
    fIterations = 0;
    spawn_done = 0;

    fIsSpawned = 0;
    nChildID = -1;
    nChildren = 0;
    nErrors = 0;
    nSeed = 0;
    nRunPid = 0;
    nGlobalCycle = 0;
    fCycleWaited = 0;
    nStopSignal = 0;
    tCurrentDuration = 0;
    tGlobalDuration = 0;

    lpageflag = 0;
    filebacksize = -1;
    // Only the pointer is dropped, here and for the other strings; nothing is freed.
    filebackpath = nullptr;
    filebackconfig = nullptr;
    accessRate = 0;
    accessTime = 0;
    logInfo = 0;
    szSummaryFile = nullptr;
    szMetricsFile = nullptr;
    szMetricsLabel = nullptr;
    szLogDir = nullptr;
    nSeedOption = -1;
    szHugefsDir = nullptr;
    nMaxErrors = 0;
    fMceEarly = 0;
    szDimmMapFile = nullptr;
    fRetire = 0;
    lpagesize = 0;
}
