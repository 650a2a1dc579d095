// The hardware's reports of memory errors in the kernel log, read from /dev/kmsg from the
// run's start without changing it: the EDAC core's lines ("EDAC MC<n>: <count> CE|UE ...
// on <label> (... page:0x<p> offset:0x<o> grain:<g> ...)") and firmware-first records
// ("[Hardware Error]: ... physical_address: 0x..." with their "DIMM location:" line).
// The parent notes where the log stood at the start (KernelLogStart); each child reads
// what came since after every command (PollKernelLog, for verify/Dimm.cpp).
#pragma once

#include <cstddef>

constexpr int kReportLabelLen = 128; // a report's DIMM label(s), terminator included

// Where a report comes from.
constexpr int kSourceEdacLog = 1;      // an EDAC line of the kernel log
constexpr int kSourceFirmwareLog = 2;  // a firmware-first record of the kernel log
constexpr int kSourceRasdaemon = 4;    // a row of rasdaemon's mc_event table
constexpr int kSourceEdacCounters = 8; // a DIMM's EDAC counter that rose
constexpr int kSourceDimmMap = 16;     // the operator's --dimm-map

// One hardware report of a memory error.
struct MemoryReport {
    int nSource;                   // kSourceEdacLog, kSourceFirmwareLog or kSourceRasdaemon
    char szLabel[kReportLabelLen]; // the DIMM(s) as the report names them ("A", "A or B"),
                                   // "" when it names none ("any memory", "unknown memory",
                                   // a firmware record without a DIMM location)
    long long nAddress;            // first byte of the range it reports, -1: no address
    long long nBytes;              // the range's length (the grain), at least 1
    long long nWindow;             // the check during which it came (see verify/Dimm.h)
};

// Copies the label of nLen characters at p into szOut as a report keeps it: quotes and
// control characters made blanks, outer blanks removed, and the kernel's words for "no
// DIMM" ("any memory", "unknown memory") made "".
void CleanReportLabel(const char* p, size_t nLen, char (&szOut)[kReportLabelLen]);

// Where reports are kept: a ring of nMax reports; once it is full the newest take the
// places of the oldest. nCount counts every report added.
struct ReportSink {
    MemoryReport* pReports;
    int nMax;
    long long nCount;
};

// Adds a report to the sink.
void AddReport(ReportSink* pSink, const MemoryReport& report);

// The reports the sink holds (at most nMax), and the k-th of them, oldest first.
int ReportsHeld(const ReportSink& sink);
const MemoryReport& ReportAt(const ReportSink& sink, int k);

// A firmware-first record being read: its lines come one message at a time.
struct FirmwareRecord {
    int fOpen;                     // lines of a memory section have been seen
    int nGroup;                    // the record's "{<n>}" sequence number, 0 when none
    long long nAddress;            // physical_address, -1: none yet
    long long nMask;               // physical_address_mask, 0: none
    char szLabel[kReportLabelLen]; // from its "DIMM location:" line
};

// Reads one message of the kernel log (the text after a /dev/kmsg record's header) and adds
// the reports it completes to pSink, each with nWindow: an EDAC line is one report; a
// firmware line may complete the record before it. Lines of other kinds are passed over.
// Returns how many reports it added.
int KernelLogMessage(FirmwareRecord* pRecord, const char* szMessage, long long nWindow,
                     ReportSink* pSink);

// Completes the firmware record being read, if any, into pSink; returns 0 or 1.
int KernelLogFlush(FirmwareRecord* pRecord, long long nWindow, ReportSink* pSink);

// Splits a /dev/kmsg record "<prio>,<seq>,<usec>,<flags>[,...];<message>" into its
// sequence number and message. False for a line that is not a record's first line (the
// continuation lines start with a blank).
bool SplitKmsgRecord(const char* szLine, long long* pnSeq, const char** pszMessage);

// Reads the records of szText (lines in /dev/kmsg's format) whose sequence number is above
// nAfterSeq into pSink, each with nWindow, and returns how many reports it added.
int ParseKernelLogText(const char* szText, long long nAfterSeq, long long nWindow,
                       ReportSink* pSink);

// The kernel log read: the environment variable PAGESTRESS_KMSG when it is set and not
// empty (a file of records in /dev/kmsg's format), else /dev/kmsg.
const char* KernelLogPath();

// In the parent at the run's start: notes the last record of the log, so that only later
// ones count. Returns false when the log cannot be read (no kernel-log evidence then).
bool KernelLogStart();

// Reads the records that came since the last call (in a process's first call: since the
// run's start) into pSink, each with nWindow, and returns how many reports it added. Keeps
// the log open in this process. Prints nothing.
int PollKernelLog(long long nWindow, ReportSink* pSink);

// Puts the reader back as at the start of a run (unit tests).
void ResetKernelLog();
