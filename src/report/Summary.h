// The run summary (--summary FILE): one JSON document per run, written by the parent at
// its end. Children record each command they run and hand their part to the parent as a
// file in a private directory, which the parent removes. Called at a few fixed points:
// DriverMain (start, end), the cycle loop (the script), DoSpawn (a child's start), the
// interpreter (around each command), the error records, and every end of a process.
// Nothing here runs when no summary was asked for.
#pragma once

#include <atomic>
#include <cstdint>

static_assert(std::atomic<long long>::is_always_lock_free);

// What the command running now did, for its entry: pages worked on (each writer adds its
// pages when it ends, a checker sets the pages it compared) and touch iterations (each
// touch worker adds its own when it ends). SummaryCommandBegin sets both to 0.
extern std::atomic<long long> nCmdPages;
extern std::atomic<long long> nCmdIterations;

// True when a summary is being made (--summary given).
bool SummaryOn();

// In the parent at start-up, after the options: keeps the command line, the script's path
// and the run time, the start time, and with -t the time-stamp counter's frequency
// (calibrated over about 50 ms); makes the private directory for the children's parts.
// Refuses a summary path that is a symbolic link or whose directory does not exist.
// Returns 0, or -1 after its Error line.
int SummaryBegin(int argc, char** argv, const char* szScript, int tRunTime);

// In the parent after each reading of the script: the script's SHA-256 and its commands.
void SummaryNoteScript(const char* szScript);

// In a new child: starts its part (its pid, index, cycle and seed).
void SummaryChildStart();

// In a child, around each command of the interpreter: its row, and its return code.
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
};
void SummaryNoteRecord(const SummaryRecord& record);

// The totals of a check that went on after bad pages (--max-errors): pages, words, the
// count of each bit position in error (32 entries), the physical range (-1: unknown).
void SummaryNoteTotals(long long nBadPages, long long nWords, const long long* pBitCount,
                       long long nPhysLow, long long nPhysHigh);

// At any end of a child: writes its part for the parent (once).
void SummaryChildEnd();

// In the parent at the end of the run, once no child is left: writes the document, to a
// temporary name in FILE's directory and then renamed (mode 0600). nStatus is the exit
// status, nSignal the signal that interrupted the run (0: none). Prints an Error line
// when the file cannot be written; the run's status stays as it is. Writes once.
void SummaryWrite(int nStatus, int nSignal);

// In the parent when it ends without a summary (a fatal failure): removes the children's
// parts and their directory.
void SummaryDiscard();
