// PrimaryStart and PrimaryEnd: the two ends of the primary range (iPrimaryStart,
// iPrimaryEnd in PoolState.h). Called by the interpreter (SETPSTART, SETPEND), by
// MemSize after every change of the pool and by the page-size remap threads.
#include "pool/Primary.h"

#include <cstdio>
#include <unistd.h>

#include "common/PoolState.h"
#include "common/ProcState.h"
#include "common/Units.h"
#include "instrument/Log.h"

int PrimaryStart(long long nKB)
{
    const long long iPage = KbToPages(nKB);
    if (fIsSpawned == 0)
        return 0;   // the parent holds no pool
    if (iPage < 0 || iPage > nPages) {
        printf("Error: PrimaryStart %lld. Now %lld\n", iPage, nPages);
        return -1;
    }
    // While the end is unset (-1) every start is refused here.
    if (iPage > iPrimaryEnd) {
        printf("Error: PrimaryStart %lld. PrimaryEnd is %lld. Now %lld pages\n", iPage,
               iPrimaryEnd, nPages);
        return -1;
    }
    iPrimaryStart = iPage;
    LogPrintf("Info: %d: PrimaryStart %lld (%lld KB). Now %lld pages\n", getpid(), iPage, nKB,
              nPages);
    return 0;
}

int PrimaryEnd(long long nKB)
{
    const long long iPage = KbToPages(nKB);
    if (fIsSpawned == 0)
        return 0;
    if (iPage < 0 || iPage > nPages) {
        printf("Error: PrimaryEnd %lld. Now %lld\n", iPage, nPages);
        return -1;
    }
    // An unset start (-1) refuses no end. Every value printed below is 0 or more,
    // so the unsigned conversions show them as they are.
    if (iPage < iPrimaryStart) {
        printf("Error: PrimaryEnd %llu. PrimaryStart is %llu. Now %llu pages\n",
               static_cast<unsigned long long>(iPage),
               static_cast<unsigned long long>(iPrimaryStart),
               static_cast<unsigned long long>(nPages));
        return -1;
    }
    iPrimaryEnd = iPage;
    LogPrintf("Info: %d: PrimaryEnd %lld (%lld KB). Now %llu pages\n", getpid(), iPage, nKB,
              static_cast<unsigned long long>(nPages));
    return 0;
}
