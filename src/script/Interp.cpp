// ParseCmds, the command interpreter with its dispatch table, and the settings
// commands THREAD, SETWSN, SETWSALPHA and MLOCK. Called by DriverMain once per cycle.
#include "script/Interp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "common/Children.h"
#include "common/CommandFacts.h"
#include "common/ProcState.h"
#include "common/ScriptState.h"
#include "common/StopSignal.h"
#include "common/Units.h"
#include "instrument/Log.h"
#include "pool/Pool.h"
#include "pool/Primary.h"
#include "script/Clock.h"
#include "script/End.h"
#include "script/Spawn.h"
#include "summary/Summary.h"
#include "summary/Uncorrectable.h"
#include "verify/Dimm.h"
#include "verify/March.h"
#include "verify/Verify.h"
#include "workers/Controller.h"
#include "workers/Pagesize.h"

namespace {

struct CmdRow;
using CmdHandler = int (*)(int iRow, const CmdRow& cmd);

// One command: what it is (its keyword, kind, what its pages count as, its return code on
// failure and its name in lines), the handler that runs it, and the function that does the
// work for the handlers shared by several commands.
struct CmdRow {
    CommandFacts facts;
    CmdHandler pfnRun;
    int (*pfnSize)(long long nKB);  // MLOCK, MEMSIZE, SETPSTART, SETPEND, the checkers
    int (*pfnCount)(int n);         // SETWSN, SETWSALPHA
};

}  // namespace

// The row's number after GetSolarisAlignMemKB, stored back into the row.
static long long AlignedParam(int iRow)
{
    nCmdParm[iRow] = GetSolarisAlignMemKB(nCmdParm[iRow]);
    return nCmdParm[iRow];
}

// The row's number as the 32-bit value it was read as.
static int IntParam(int iRow) { return static_cast<int>(nCmdParm[iRow]); }

// Ends the process with the error count as its status (never 0 for a count above 0).
[[noreturn]] static void ExitWithErrors()
{
    EndProcess(ErrorCountStatus(nErrors.load()));
}

// MLOCK and MEMSIZE: the callee printed its Error line; the failure is counted here.
static int RunCountedSize(int iRow, const CmdRow& cmd)
{
    if (cmd.pfnSize(AlignedParam(iRow)) < 0) {
        nErrors += 1;
        return cmd.facts.nFailCode;
    }
    return 0;
}

// The checkers, MARCH, SETPSTART and SETPEND. A check stopped by uncorrectable pages
// has a code of its own.
static int RunSize(int iRow, const CmdRow& cmd)
{
    fCheckStoppedUncorrectable = 0;
    if (cmd.pfnSize(AlignedParam(iRow)) < 0) {
        puts("Error: exiting");
        return fCheckStoppedUncorrectable != 0 ? kUncorrectableCode : cmd.facts.nFailCode;
    }
    return 0;
}

// A write command fails when some of its workers could not start.
static int RunWrite(int iRow, const CmdRow& cmd)
{
    if (Controller(AlignedParam(iRow), szCmd[iRow], "WRITE") != 0) {
        printf("Error: Write %s. Exiting\n", szCmd[iRow]);
        return cmd.facts.nFailCode;
    }
    return 0;
}

// WSTOUCH and SEQTOUCH fail when some of their workers could not start.
static int RunTouch(int iRow, const CmdRow& cmd)
{
    if (Controller(AlignedParam(iRow), szCmd[iRow], "TOUCH") != 0) {
        puts("Error: exiting");
        return cmd.facts.nFailCode;
    }
    return 0;
}

// A negative WAIT is reported by Wait itself and the script goes on.
static int RunWait(int iRow, const CmdRow&)
{
    (void)Wait(IntParam(iRow));
    return 0;
}

// SETWSN and SETWSALPHA.
static int RunCount(int iRow, const CmdRow& cmd)
{
    if (cmd.pfnCount(IntParam(iRow)) < 0) {
        puts("Error: exiting");
        return cmd.facts.nFailCode;
    }
    return 0;
}

static int RunSpawn(int iRow, const CmdRow& cmd)
{
    if (DoSpawn(IntParam(iRow)) < 0) {
        puts("Error: Spawning. Exiting.");
        return cmd.facts.nFailCode;
    }
    return 0;
}

// UNSPAWN ends a child; the parent passes over it.
static int RunUnspawn(int, const CmdRow& cmd)
{
    if (fIsSpawned == 0)
        return 0;
    puts("Info: Spawned child exiting.");
    return cmd.facts.nFailCode;
}

static int RunThread(int iRow, const CmdRow& cmd)
{
    if (SetThread(IntParam(iRow)) < 0) {
        printf("Error: SetThread to %lld. Exiting.\n", nCmdParm[iRow]);
        return cmd.facts.nFailCode;
    }
    return 0;
}

// Any parameter other than the two exact words leaves the setting as it is.
static int RunUse(int iRow, const CmdRow&)
{
    if (strcmp(szCmdParam[iRow], "ITERATION") == 0)
        fIterations = 1;
    else if (strcmp(szCmdParam[iRow], "DURATION") == 0)
        fIterations = 0;
    return 0;
}

// PAGESIZE sets no return code: its failures end the process with the error count.
// A size of 0 or less exits with that count as it stands, so a process with no
// error so far ends with status 0; a remap that cannot start counts one error first.
static int RunPagesize(int iRow, const CmdRow&)
{
    const long long nKB = nCmdParm[iRow];
    if (nKB <= 0) {
        printf("Error: Pagesize %lld KB. Exiting.\n", nKB);
        ExitWithErrors();
    }
    if (PagesizeBegin(nKB) < 0) {
        nErrors += 1;
        ExitWithErrors();
    }
    if (Controller(nKB, szCmd[iRow], "PAGESIZE") != 0) {
        puts("Error: exiting");
        nErrors += 1;
        ExitWithErrors();
    }
    return 0;
}

// In the order the keywords are tested; the names are all different.
// Columns: keyword, kind, writes, checks, return code, name in lines, parameter is a size
// in KB; handler, size and count functions.
static const CmdRow kCmdTable[] = {
    {{"MLOCK", kCmdSetting, 0, 0, -1, nullptr, 1}, RunCountedSize, SetMlockPages, nullptr},
    {{"MEMSIZE", kCmdPool, 0, 0, -2, "MemSize", 1}, RunCountedSize, MemSize, nullptr},
    {{"WRITERANDOM", kCmdWrite, 1, 0, -3, nullptr, 1}, RunWrite, nullptr, nullptr},
    {{"WRITECYCLE", kCmdWrite, 1, 0, -4, nullptr, 1}, RunWrite, nullptr, nullptr},
    {{"WRITEFF", kCmdWrite, 1, 0, -5, nullptr, 1}, RunWrite, nullptr, nullptr},
    {{"WRITENULL", kCmdWrite, 1, 0, -6, nullptr, 1}, RunWrite, nullptr, nullptr},
    {{"WRITEINCR", kCmdWrite, 1, 0, -7, nullptr, 1}, RunWrite, nullptr, nullptr},
    {{"VERIFYINCR", kCmdCheck, 0, 1, -9, "VerifyIncremental", 1}, RunSize, VerifyIncremental,
     nullptr},
    {{"VERIFYFF", kCmdCheck, 0, 1, -10, "VerifyFF", 1}, RunSize, VerifyFF, nullptr},
    {{"VERIFYNULL", kCmdCheck, 0, 1, -11, "VerifyNULL", 1}, RunSize, VerifyNULL, nullptr},
    {{"VERIFYCYCLE", kCmdCheck, 0, 1, -12, "VerifyCycle", 1}, RunSize, VerifyCycle, nullptr},
    {{"VERIFYRANDOM", kCmdCheck, 0, 1, -13, "VerifyRandom", 1}, RunSize, VerifyRandom, nullptr},
    {{"WAIT", kCmdFlow, 0, 0, 0, nullptr, 0}, RunWait, nullptr, nullptr},
    {{"SETPSTART", kCmdSetting, 0, 0, -14, nullptr, 1}, RunSize, PrimaryStart, nullptr},
    {{"SETPEND", kCmdSetting, 0, 0, -15, nullptr, 1}, RunSize, PrimaryEnd, nullptr},
    {{"WSTOUCH", kCmdTouch, 0, 0, -16, nullptr, 0}, RunTouch, nullptr, nullptr},
    {{"SEQTOUCH", kCmdTouch, 0, 0, -16, nullptr, 0}, RunTouch, nullptr, nullptr},
    {{"SETWSN", kCmdSetting, 0, 0, -17, nullptr, 0}, RunCount, nullptr, SetWSNumber},
    {{"SETWSALPHA", kCmdSetting, 0, 0, -18, nullptr, 0}, RunCount, nullptr, SetWSAlpha},
    {{"SPAWN", kCmdFlow, 0, 0, -19, nullptr, 0}, RunSpawn, nullptr, nullptr},
    {{"UNSPAWN", kCmdFlow, 0, 0, -20, nullptr, 0}, RunUnspawn, nullptr, nullptr},
    {{"THREAD", kCmdSetting, 0, 0, -21, nullptr, 0}, RunThread, nullptr, nullptr},
    {{"USE", kCmdSetting, 0, 0, 0, nullptr, 0}, RunUse, nullptr, nullptr},
    {{"PAGESIZE", kCmdRemap, 0, 0, 0, nullptr, 1}, RunPagesize, nullptr, nullptr},
    {{"WRITEADDR", kCmdWrite, 1, 0, -22, nullptr, 1}, RunWrite, nullptr, nullptr},
    {{"VERIFYADDR", kCmdCheck, 0, 1, -23, "VerifyAddress", 1}, RunSize, VerifyAddress, nullptr},
    {{"MARCH", kCmdCheck, 1, 1, -24, "March", 1}, RunSize, March, nullptr},
};

// The table row whose name is exactly szKey, or null: unknown keywords do nothing.
static const CmdRow* FindCmd(const char* szKey)
{
    for (const CmdRow& cmd : kCmdTable) {
        if (strcmp(cmd.facts.szKeyword, szKey) == 0)
            return &cmd;
    }
    return nullptr;
}

const CommandFacts* CommandFactsOf(const char* szKeyword)
{
    const CmdRow* cmd = FindCmd(szKeyword);
    return cmd != nullptr ? &cmd->facts : nullptr;
}

void ParseCmds()
{
    bool fHasSpawn = false;
    for (int i = 0; i < nCmds; ++i)
        fHasSpawn = fHasSpawn || strcmp(szCmd[i], "SPAWN") == 0;

    for (int i = 0; i < nCmds; ++i) {
        int nRc = 0;
        // A script without SPAWN gets one child before its first row, once per run.
        if (!fHasSpawn && spawn_done == 0) {
            if (DoSpawn(0) < 0) {
                puts("Error: Spawning. Exiting.");
                nRc = -19;   // the row still runs; the process ends after it
            } else {
                spawn_done = 1;
            }
        }
        StopIfSignalled();
        if (const CmdRow* cmd = FindCmd(szCmd[i]); cmd != nullptr) {
            NoteChildCommand(cmd->facts.szKeyword);  // what the parent names if this child fails
            // A page set aside between commands (an early warning) is recorded at the
            // boundary, under the keyword of the command about to run.
            (void)ReportSetAside(cmd->facts.szKeyword);
            SummaryCommandBegin(i);
            const int nCmdRc = cmd->pfnRun(i, *cmd);
            if (nCmdRc != 0)
                nRc = nCmdRc;
            (void)ReportSetAside(cmd->facts.szKeyword);  // one the command's own threads left
            (void)DimmAfterCommand(cmd->facts.fChecks != 0);  // the DIMM of each bad page found
            // A command cut short by a stop signal ends the process here, whatever it
            // returned; its entry in the summary then says it did not complete.
            StopIfSignalled();
            SummaryCommandEnd(i, nCmdRc);
        }
        if (nRc < 0) {
            LogPrintf("%d: Return code: %d\n", static_cast<int>(getpid()), nRc);
            EndProcess(nRc);
        }
    }
    NoteChildCommand("");
}

int SetThread(int n)
{
    if (n < 0 || n > kMaxWorkers) {
        printf("Error: SetThread %d. Now %d threads.\n", n, nThreads);
        return -1;
    }
    nThreads = n;
    printf("Info: SetThread %d. Now %d threads.\n", n, nThreads);
    return 0;
}

int SetWSNumber(int n)
{
    if (n <= 0 || n > kMaxWorkers) {
        printf("Error: SetWSNumber %d. Max is %d. Now %d\n", n, kMaxWorkers, nWS);
        return -1;
    }
    nWS = n;
    printf("Info: SetWSNumber %d.\n", n);
    return 0;
}

int SetWSAlpha(int n)
{
    if (n <= 0 || n > 100) {
        printf("Error: SetWSAlpha %d. Now %d\n", n, nWSAlpha);
        return -1;
    }
    nWSAlpha = n;
    printf("Info: SetWSAlpha %d%%\n", n);
    return 0;
}

int SetMlockPages(long long nKB)
{
    if (nKB < 0) {
        printf("Error: MemSize invalid mlock range [0, %lld]\n", nKB);
        return -1;
    }
    nMlock = KbToPages(nKB);
    printf("Info: Will mlock first %lld pages.\n", nMlock);
    return 0;
}

long long GetSolarisAlignMemKB(long long nKB) { return nKB; }
