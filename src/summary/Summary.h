// The run summary (--summary FILE): one JSON document per run, written by the parent at
// its end. Children record each command they run and hand their part to the parent
// through a memory file the parent made for them before the fork (no file system is
// written). Called at a few fixed points:
// DriverMain (start, end), the cycle loop (the script), DoSpawn (a child's start), the
// interpreter (around each command), the error records, and every end of a process.
// Nothing here runs when no summary was asked for, except the count of bad memory found
// (NoteBadMemory), which the parent's flags need in any case. It includes nothing above
// the pool and calls nothing back: the layers above hand it what it keeps.
#pragma once

#include <atomic>
#include <cstdint>

static_assert(std::atomic<long long>::is_always_lock_free);

// What the command running now did, for its entry: pages worked on (each writer adds its
// pages when it ends, a checker sets the pages it compared) and touch iterations (each
// touch worker adds its own when it ends). SummaryCommandBegin sets both to 0.
extern std::atomic<long long> nCmdPages;
extern std::atomic<long long> nCmdIterations;

// Bad memory this process has found: bad pages and rises of the kernel's uncorrected
// error counts. Written by NoteBadMemory in the interpreter's thread; each command's
// verdict compares it before and after the command.
extern long long nBadMemoryFound;

// In a child: one more finding of bad memory, of the kind nFlag (kChildBadPage or
// kChildUncorrected of Children.h): counts it in nBadMemoryFound and sets the bit for
// the parent. Called by the checkers, also without a summary.
void NoteBadMemory(int nFlag);

// True when a summary is being made: --summary or --metrics (which is made from it) given.
bool SummaryOn();

// In the parent at start-up, after the options: keeps the command line, the script's path
// and the run time, the start time, and with -t the time-stamp counter's frequency
// (calibrated over about 50 ms).
// Refuses a summary path that OutputRefused refuses (a symbolic link, anything but a
// regular file, another user's file, a directory that does not exist) with
// "Error: Can't write the summary %s: %s.\n", and a metrics path that MetricsBegin
// refuses, checked alike. Returns 0, or -1 after its Error line.
int SummaryBegin(int argc, char** argv, const char* szScript, int tRunTime);

// In the parent after each reading of the script: the script's SHA-256 and its commands.
void SummaryNoteScript(const char* szScript);

// In the parent right before a fork: a memory file (memfd, closed on exec) for the new
// child's part. -1 when no summary is made or the file cannot be made; the child then
// says so at its end.
int SummaryPartOpen();

// In the parent after a fork: the part of the child of pChildren[iRecord] comes through
// fdPart (from SummaryPartOpen). With iRecord -1 (a failed fork, or a child the table
// could not list) the descriptor is closed.
void SummaryPartForked(int iRecord, int fdPart);

// In the parent once the child of pChildren[iRecord] has ended: reads the part it handed
// in (a part that is empty or does not parse counts as none) and closes its descriptor.
// Does nothing for a child whose part was read already.
void SummaryPartTake(int iRecord);

// In a new child: starts its part (its pid, index, cycle and seed), to be written into
// fdPart at its end, and closes the parts' descriptors of the children forked before it.
void SummaryChildStart(int fdPart);

// In a child, around each command of the interpreter: its row, and its return code.
// Each command's entry gets its verdict: fail when bad memory was found while it ran
// (nBadMemoryFound rose), pass when it returned 0, interrupted when a stop signal cut it
// short, error otherwise.
void SummaryCommandBegin(int iRow);
void SummaryCommandEnd(int iRow, int nResult);

// One error record of the command running, with the fields of its record line; a
// physical address of -1 is unknown. szBacking is "anonymous" or "path:offset".
struct SummaryRecord {
    const char* szChecker;
    long long iPage;
    long long nOffset;
    uint32_t nExpected;
    uint32_t nFound;
    uint32_t nReread;
    const char* szState;
    long long nWords;
    long long nBits;
    unsigned long long nVirtual;
    long long nPhysical;
    const char* szBacking;
    const char* szElement; // MARCH: the element that found the page; null: none
    long long iHoldsPage;  // VERIFYADDR: the page whose address was found; -1: none
};
void SummaryNoteRecord(const SummaryRecord& record);

// One page set aside after an uncorrectable memory error, with the fields of its record
// line; kept under the child ("uncorrectable", each with "kind": "uncorrectable"), as it
// may come between commands. A physical address of -1 is unknown.
struct SummaryUncorrectable {
    const char* szCommand;
    long long iPage;
    long long nOffset;
    unsigned long long nVirtual;
    long long nPhysical;
    const char* szBacking;
    const char* szCode;
    int nLsb;
};
void SummaryNoteUncorrectable(const SummaryUncorrectable& record);

// MARCH, after each element of the command running: its number (from 1), name, the pages
// it went over, their bytes, and its seconds (barrier to barrier).
void SummaryNoteElement(int iElement, const char* szName, long long nElementPages, long long nBytes,
                        double dSeconds);

// The totals of a check that went on after bad pages (--max-errors): pages, words, the
// count of each bit position in error (32 entries), the physical range (-1: unknown).
void SummaryNoteTotals(long long nBadPages, long long nWords, const long long* pBitCount,
                       long long nPhysLow, long long nPhysHigh);

// At any end of a child: writes its part for the parent (once). When it cannot be handed
// over (no memory file, a failed write) prints
// "Error: %d: Can't hand the summary part to the parent: %s\n" through LogPrintf.
void SummaryChildEnd();

// The exit status of a run that would have ended with 0 but lost its summary or its
// metrics at the end: 1, the status of an output path refused at start-up.
constexpr int kOutputLostStatus = 1;

// In the parent at the end of the run, once no child is left: writes the document with
// ReplaceOutputFile (mode 0600). nStatus is the exit status, nSignal the signal that
// interrupted the run (0: none). The run's verdict is fail when a child found bad
// memory, however the run ended; else interrupted after a signal, pass for status 0 and
// error otherwise; "interrupted" says whether a signal ended it, beside the verdict.
// Each child's verdict is fail, interrupted, pass or error likewise. With --metrics, the
// metrics are written from the same document (MetricsWrite); with --metrics alone, only
// they. Both paths are checked again first (OutputRefused): one that is refused, or a
// write that fails, prints its Error line, and a run whose status was 0 ends with
// kOutputLostStatus instead; the document then says so to the file written after it.
// Returns the status the run ends with. Writes once; later calls return nStatus.
int SummaryWrite(int nStatus, int nSignal);

// In the parent when it ends without a summary (a fatal failure): closes the
// descriptors of the children's parts.
void SummaryDiscard();
