// EndProcess, ReleaseProcessResources and the parent's count of failed children: how a
// process of the run ends when a command fails or the run is over. Called by the
// interpreter, DriverMain (at its end, and through atexit) and EndOnSignal.
#include "script/End.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "common/Options.h"
#include "common/ProcState.h"
#include "instrument/AccessTime.h"
#include "instrument/Rate.h"
#include "machine/HugeFs.h"
#include "pool/Pool.h"
#include "script/ChildReport.h"
#include "script/Exclude.h"
#include "script/Spawn.h"
#include "summary/Summary.h"
#include "summary/Uncorrectable.h"
#include "verify/Dimm.h"

int nFailedChildren = 0;
int nFirstChildFailure = 0;

void ReapAllChildren()
{
    nFailedChildren += ReapChildren(INT_MAX, &nFirstChildFailure);
}

// The parent's end, once no child is left: its logs, then the machine settings the run
// changed.
static void EndParent()
{
    if (accessRate)
        ClearAccessRate();
    if (accessTime)
        ClearAccessTime();
    cleanup();
}

void ReleaseProcessResources()
{
    if (fIsSpawned != 0) {
        (void)ReportSetAside("exit");  // a page set aside after the last command
        (void)DimmAfterCommand(false); // and the DIMM of such a page
        SummaryChildEnd();
        RemoveBackingFile();
    } else if (nRunPid == getpid()) {
        cleanup();        // ends with nothing to do when the run already left the state
        SummaryDiscard(); // likewise when the summary was written
    }
}

void EndProcess(int nStatus)
{
    if (fIsSpawned == 0) {
        // The children run on to their own end; their failures are the run's.
        ReapAllChildren();
        PrintFailedChildren();
        if (nFailedChildren > 0)
            printf("Error: %d childred failed to exit with 0 status\n", nFailedChildren);
        ExcludeBadMemory();
        if (nStatus == 0)
            nStatus = nFirstChildFailure;
        EndParent();
        nStatus = SummaryWrite(nStatus, 0); // a run that lost its summary or metrics fails
    } else {
        (void)ReportSetAside("exit");
        nStatus = SetAsideStatus(nStatus);  // a child that set aside pages says so
    }
    exit(nStatus);
}
