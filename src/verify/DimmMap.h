// The operator's map of physical memory to DIMMs (--dimm-map FILE): one range per line,
// "<first address>-<last address> <label>" (addresses in hex with 0x, or decimal; both
// inclusive), "#" comments and blank lines passed over. Read by the parent at start-up
// (DimmStart), which children inherit; a page it covers is "declared" to be on that DIMM,
// never more.
#pragma once

#include "verify/KernelLog.h"

constexpr int kMaxDimmRanges = 4096; // ranges a map may hold

struct DimmRange {
    unsigned long long nFirst;     // first physical address
    unsigned long long nLast;      // last, inclusive
    char szLabel[kReportLabelLen]; // the DIMM
};

// The map read, in the file's order; nDimmRanges entries in use (0 without --dimm-map).
extern DimmRange dimmRanges[kMaxDimmRanges];
extern int nDimmRanges;

// Reads the map at szPath into dimmRanges. Returns 0, or -1 after one line
//   "Error: Can't read the DIMM map <path>: <reason>." or
//   "Error: DIMM map <path> line <n>: <what is wrong>."
// for a file that cannot be read, a line that is not a range and a label, a range that
// ends before it starts, one that overlaps an earlier line's, or more than
// kMaxDimmRanges ranges; the map is then empty.
int LoadDimmMap(const char* szPath);
