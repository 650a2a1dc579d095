// The state the files of the run summary share (Summary.cpp, SummaryParts.cpp,
// SummaryDocument.cpp) and the helpers more than one of them uses: the run as the parent
// started it, the children's parts, and the command running in a child. Defined in
// Summary.cpp. Included by the summary's own files only.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "summary/LogStats.h"

constexpr int kSummaryPathLen = 4096; // a path the summary keeps, terminator included

// The run as the parent started it; children inherit it at the fork.
extern long long nStartNs;        // CLOCK_MONOTONIC at the start, ns
extern struct timespec tsStarted; // wall-clock start
extern double dTscHz;             // time-stamp counter ticks per second, 0 = unknown
extern int tAskedRunTime;         // seconds
extern SummaryJson* pRun;         // the parent's record: command line, script
extern SummaryJson* pPart;        // a child's part; null in the parent
// The logs' directory as an absolute path (--log-dir may be relative to where the run
// started), so that a reader elsewhere finds the logs the summary names; "" when unknown.
extern char szLogDirAbsolute[kSummaryPathLen];

// The children's parts come through memory files (memfd), one per child, which need no
// file system: the parent makes one before each fork and keeps its descriptor; the
// child writes its part into it at its end; the parent reads it once it has reaped the
// child. By child record index (pChildren): the descriptor (-1 once read, or when none
// could be made) and the part read (null when the child handed in none).
extern std::vector<int>* pPartFds;
extern SummaryJson* pParts;
extern int errPartOpen; // why the last memory file could not be made; a child inherits it
extern int fdOwnPart;   // in a child: where its part goes, -1 when nowhere

extern int iCmdRow;        // the row of the command running in a child, -1 when none runs
extern bool fChildWritten; // a child's part has been written
extern bool fRunWritten;   // the parent's document has been written

// CLOCK_MONOTONIC now, in ns.
long long MonotonicNs();
// A duration in seconds to the microsecond: short commands must not round to 0.
double Seconds(long long nNs);
// The wall clock now.
struct timespec WallClockNow();
// The whole content of a file ("" when it cannot be read).
std::string FileText(const char* szPath);

// Whether --summary's path may be written now (OutputRefused); prints
// "Error: Can't write the summary %s: %s.\n" when not. True without --summary. Called at
// start-up and again at the end.
bool SummaryWritable();

// The memory the machine says is installed (host.memory_installed): null when neither
// the EDAC tree nor dmidecode told anything, else each source's DIMMs or null.
SummaryJson InstalledMemoryJson();

// The entry of the command of row iRow that ended (or was still running, fDone false) at
// nEndNs with nResult.
SummaryJson CommandEntry(int iRow, int nResult, long long nEndNs, bool fDone);

// The part the child of record iRecord handed in, once it has been read (null: none).
SummaryJson PartOf(int iRecord);
// Closes every part descriptor still held.
void ClosePartFds();
