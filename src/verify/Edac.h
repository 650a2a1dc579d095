// The kernel's own count of memory errors (EDAC): the counters are read when the run
// starts and again after every check, with one Error line per counter that rose.
// Called by DriverMain (EdacStart) and by the checkers in a child (EdacReport).
#pragma once

#include "summary/Metrics.h"

constexpr int kMaxEdacCounters = 1024; // counters kept; more are not read
constexpr int kEdacNameLen = 96;       // a counter's path below the root, terminator included
constexpr int kEdacWhereLen = 160;     // where it counts, as its line names it
constexpr int kEdacFileLen = 32;       // a counter's file name, terminator included

// One counter: a memory controller's ce_count or ue_count, a DIMM's (or rank's)
// dimm_ce_count or dimm_ue_count, or on kernels without DIMM entries a chip-select
// row's ue_count or chN_ce_count.
struct EdacCounter {
    char szName[kEdacNameLen];    // path below the root: "mc0/ce_count", "mc0/dimm1/dimm_ce_count"
    char szWhere[kEdacWhereLen];  // "mc0", "mc0 dimm1 \"<dimm_label>\"", "mc0 csrow2 \"<label>\""
    char szCounter[kEdacFileLen]; // its file name: "ce_count", "dimm_ue_count", "ch1_ce_count"
    long long nCount;             // its value when read
};

// The counts last read, in the order of the tree (controllers, then their DIMMs or
// rows, numbered entries in numeric order). Written by EdacStart and EdacReport in
// the interpreter's thread; a child starts with the parent's copy.
extern EdacCounter edacCounters[kMaxEdacCounters];
extern int nEdacCounters; // entries in use, 0 at start

// The directory that holds mc0, mc1, ...: the environment variable PAGESTRESS_EDAC_ROOT
// when it is set and not empty, else /sys/devices/system/edac/mc.
const char* EdacRoot();

// Reads every counter under EdacRoot() into edacCounters as the run's starting point.
// Prints nothing; with no such directory there are no counters.
void EdacStart();

// Reads the counters again and prints, for each one that rose since it was last read,
//   "Error: <pid>: EDAC <where> <counter> rose by <increase> to <count>\n"
// through LogPrintf, then keeps the new counts. A counter not read before is taken as
// it stands; one that fell (the counters were reset) is taken silently. A rise of an
// uncorrected-error count (ue_count, dimm_ue_count) is bad memory (NoteBadMemory).
// Returns the number of lines printed; nothing is printed when the directory is absent.
int EdacReport();

// One DIMM as the EDAC tree shows it, for naming the DIMM of a bad page: a DIMM (or rank)
// entry of a controller, or on kernels without them one channel of a chip-select row.
constexpr int kEdacDimmLabelLen = 128; // a DIMM's label, terminator included
struct EdacDimm {
    char szName[kEdacNameLen];           // "mc0/dimm1", "mc1/csrow2/ch0"
    char szLabel[kEdacDimmLabelLen];     // its dimm_label (chN_dimm_label); when empty,
                                         // "mc<N> <dimm_location>", else "mc<N> dimm<M>"
    long long nErrors;                   // its corrected and uncorrected errors counted
};

// Reads every DIMM under EdacRoot() into pDimms (room for nMax), in the tree's order, and
// returns how many it filled: a DIMM's errors are dimm_ce_count + dimm_ue_count, a row
// channel's its chN_ce_count. Prints nothing; none without the directory.
int ReadEdacDimms(EdacDimm* pDimms, int nMax);

// For the run's metrics, in the parent at its end: reads the counters again into pRises
// (room for nMax) with how much each rose since EdacStart, and returns how many it
// filled. A counter that fell (the counters were reset) or that EdacStart did not read
// rose by 0. Prints nothing.
int EdacRises(CounterRise* pRises, int nMax);
