// What to exclude of the bad memory a run found: the kernel's memmap= reservations (for its
// command line and for GRUB's configuration) and a badram= list, made from the distinct
// physical units of the pages to exclude (BadMemory.h), and the summary's "bad_memory"
// section with the DIMM of each page and what --retire did. Called by the parent at the
// end of the run (script/Exclude.cpp, SummaryWrite).
#pragma once

#include <string>
#include <vector>

#include "machine/Retire.h"
#include "summary/LogStats.h"

// Physical memory from nStart, nBytes long.
struct PhysRange {
    unsigned long long nStart;
    unsigned long long nBytes;
};

// The ranges sorted by address, with overlapping and adjacent ones joined into one.
std::vector<PhysRange> MergeRanges(std::vector<PhysRange> units);

// The naturally aligned blocks of a power-of-two size, as few as can be, that make up the
// merged ranges exactly: each one a badram address and mask.
std::vector<PhysRange> AlignedBlocks(const std::vector<PhysRange>& ranges);

// memmap= reservations of the ranges, one per range, separated by blanks:
// "memmap=4K$0x1000 memmap=8K$0x5000"; with fGrub each "$" as "\$", as GRUB's configuration
// needs it. Sizes in G, M or K where they divide exactly, else in bytes.
std::string MemmapText(const std::vector<PhysRange>& ranges, bool fGrub);

// "badram=<address>,<mask>,..." for the blocks: a page is bad when its address ANDed with
// a mask equals that pair's address.
std::string BadramText(const std::vector<PhysRange>& blocks);

// Ranges above which the kernel no longer places itself at a random address (KASLR).
constexpr int kMaxMemmapRangesForKaslr = 4;
// The longest kernel command line on x86-64, in characters.
constexpr int kCommandLineMax = 2048;

// What the end of the run makes of the note of bad pages.
struct ExclusionPlan {
    long long nPages = 0;              // distinct units to exclude
    long long nWithoutAddress = 0;     // pages to exclude whose physical address is unknown
    long long nBlamedOnCpu = 0;        // pages a triage blamed on a CPU: listed apart
    long long nLost = 0;               // pages the note had no room for
    std::vector<PhysRange> units;      // the distinct units, sorted: what --retire asks out
    std::vector<PhysRange> ranges;     // merged
    std::vector<PhysRange> blocks;     // for badram
    std::vector<long long> cpuEntries; // note entries blamed on a CPU
};

// The plan from every whole entry of the note; empty when no bad page was found.
ExclusionPlan PlanExclusion();

// Whether the note holds any bad page (or lost one).
bool AnyBadMemory();

// The block of lines that gives the plan (without their "Info: " prefix and newline):
//   "Bad memory to exclude: <n> pages in <r> ranges; <k> without a physical address,
//    <c> blamed on a CPU" (one line), then, when there are ranges,
//   "Kernel command line: memmap=..."
//   "GRUB_CMDLINE_LINUX (/etc/default/grub): memmap=...\$..."
//   "BadRAM list: badram=..."
//   "Warning: <r> memmap ranges: with more than 4 the kernel no longer places itself at a
//    random address (KASLR)" when r > 4, "Warning: the memmap reservations take <n>
//    characters; the kernel command line holds at most 2048" when they do,
// then one line per page blamed on a CPU:
//   "Blamed on a CPU, not excluded: pid <pid> page <i> physical 0x%016llx triage <verdict>"
// and "Warning: <n> more bad pages were found than the run could keep" when some were lost.
std::vector<std::string> ExclusionLines(const ExclusionPlan& plan);

// What --retire found and did, for the summary: whether it was asked for, available (szWhy
// when not), and the result of each request. Written by the end of the run.
void NoteRetire(bool fAvailable, const char* szWhy, const std::vector<RetireResult>& results);

// Adds "bad_memory" to the run summary's document when the run found bad memory or
// --retire was given: the evidence sources, each page with its DIMM, the exclusions and
// what --retire did.
void AddBadMemorySection(SummaryJson* pDoc);

// Forgets what NoteRetire kept (unit tests).
void ResetExclusion();
