// Which DIMM holds a bad page, and how sure that is: the evidence of the hardware's
// reports (the kernel log's EDAC lines and firmware-first records, rasdaemon's database),
// of the EDAC per-DIMM counters that rose during the check, and of the operator's
// --dimm-map, weighed for each bad page with a physical address. DimmStart is called by
// DriverMain at start-up; DimmAfterCommand by the interpreter after every command (and at
// a child's end), where it prints one line per new bad page:
//   "Info: <pid>: page <i> physical 0x%016llx dimm <label|unknown> evidence
//    <confirmed|correlated|ambiguous|declared|none> <source>"
#pragma once

#include "summary/BadMemory.h"
#include "verify/DimmMap.h"
#include "verify/KernelLog.h"

constexpr int kMaxNamedDimms = 8; // DIMMs one verdict names; more are left out

// A DIMM whose EDAC counter rose during the check.
struct DimmRise {
    char szLabel[kReportLabelLen];
};

// The verdict on one bad address.
struct DimmVerdict {
    int nEvidence;                 // kEvidenceNone to kEvidenceConfirmed (BadMemory.h)
    char szDimm[kDimmTextLen];     // the label, labels joined with " or ", or "unknown"
    char szSource[kDimmSourceLen]; // the sources that named it, comma-joined, or "none"
};

// The verdict on the nBytes physical bytes from nAddress, found bad in period nWindow (the
// checks that end each period number them),
// weakest evidence last:
//   confirmed  one DIMM named by every report whose address range (masked by its grain)
//              covers some of the bytes;
//   ambiguous  such reports name several DIMMs (all are named);
//   correlated no such report names one, and exactly one DIMM is named by the reports
//              without an address that came in the period together with the counters
//              that rose in it;
//   ambiguous  several are;
//   declared   the --dimm-map ranges that hold the bytes name it;
//   none       nothing does.
// A report that names no DIMM ("unknown memory", "any memory") counts for none. A report
// of another address says nothing about this one.
DimmVerdict AttributeBadAddress(long long nAddress, long long nBytes, long long nWindow,
                                const ReportSink& reports, const DimmRise* pRises, int nRises,
                                const DimmRange* pMap, int nMap);

// In the parent at start-up, before anything changes the machine: reads the --dimm-map
// file (when given), makes the shared note of bad pages, and notes where each source of
// evidence stands (the kernel log's last record, rasdaemon's last row, the DIMM counters).
// Returns 0, or -1 after LoadDimmMap's Error line.
int DimmStart();

// After a command: reads what the sources added, then weighs the evidence for every bad
// page this process found since the last call (those with a physical address), notes the
// verdict in the shared note and prints its line (one per page and physical frame). The
// reports without an address and the counters' rises count from the end of the check
// before (or the run's start) on: fCheckEnded says that this command was a check, which
// ends that period. Returns the number of lines printed.
int DimmAfterCommand(bool fCheckEnded);

// Puts the attribution back as at the start of a run (unit tests).
void ResetDimm();
