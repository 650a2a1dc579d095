// The bad memory the run found, page by page: a note that every process of the run shares
// (a shared anonymous mapping the parent makes before its first fork), fed by the error
// records and by the records of uncorrectable pages, completed by the DIMM attribution
// after each command, and read by the parent at the end of the run (the exclusions,
// --retire, the summary), also for children killed outright and without --summary.
#pragma once

#include <atomic>

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<long long>::is_always_lock_free);

constexpr int kBadPageCommandLen = 24; // a command's name in lines, terminator included
constexpr int kTriageLen = 32;         // a triage verdict, terminator included
constexpr int kDimmTextLen = 192;      // the DIMM (labels joined with " or "), terminator included
constexpr int kDimmSourceLen = 64;     // the evidence's sources (comma-joined), terminator included
constexpr long long kMaxBadPages = 8192; // pages the note keeps; later ones are counted only

// What found the page.
constexpr int kBadPageChecked = 0;       // a check's error record
constexpr int kBadPageUncorrectable = 1; // a page set aside after an uncorrectable error

// How sure the DIMM of a page is, weakest first.
constexpr int kEvidencePending = -1;   // not attributed yet
constexpr int kEvidenceNone = 0;       // nothing names a DIMM
constexpr int kEvidenceDeclared = 1;   // the operator's --dimm-map names it
constexpr int kEvidenceAmbiguous = 2;  // the hardware names several
constexpr int kEvidenceCorrelated = 3; // named without an address: a report, or one counter
constexpr int kEvidenceConfirmed = 4;  // a hardware report names it, with the page's address

// The word of an evidence level in lines and in the summary ("confirmed", ...).
const char* EvidenceName(int nEvidence);

// One bad page. Written by the process that found it (one slot each, taken atomically),
// read by the parent once that process has ended.
struct BadPage {
    std::atomic<int> fReady; // 1 once the entry is whole; a process killed while writing leaves 0
    int pid;                 // the process that found it
    int nChild;              // its index in its SPAWN, -1 in the parent
    int nKind;               // kBadPageChecked or kBadPageUncorrectable
    long long iPage;         // the page's index in that process's pool
    long long nPhysical;     // physical address of the record (its first bad word, or the
                             // faulting byte), -1: unknown
    long long nBadAddress;   // the physical bytes known bad: from here, -1: unknown
    long long nBadBytes;     //   this many (a 32-bit word, or the poisoned unit)
    long long nUnit;         // the physical unit to exclude (its system page frame, or the
                             // poisoned unit when larger), -1: unknown
    long long nUnitBytes;    //   and its size
    char szCommand[kBadPageCommandLen]; // the checker or worker that found it
    // The CPU triage's verdict on the page: "memory" (the memory itself is bad) until a
    // triage blames a CPU ("reading-cpu <n>", "writing-cpu <n>", ...); set only through
    // SetBadPageTriage. Pages blamed on a CPU are listed apart and never excluded.
    char szTriage[kTriageLen];
    int nEvidence;                 // kEvidence..., kEvidencePending until attributed
    char szDimm[kDimmTextLen];     // "unknown", a label, or labels joined with " or "
    char szSource[kDimmSourceLen]; // "edac-log", "rasdaemon,edac-log", ..., "none"
};

// Makes the shared note, once (later calls do nothing). The parent calls it before its
// first fork (DimmStart); a process without it makes a note of its own at its first page,
// which only that process sees. Prints nothing; without memory the pages are only counted.
void MapBadMemory();

// Notes one bad page of kind nKind, found by szCommand at pool page iPage, with the
// physical address of its record (-1: unknown) and, for an uncorrectable page, the log2
// of the poisoned unit's size (nLsb; 0: one system page). Returns its entry's index, or
// -1 when the note is full (the page is then counted in LostBadPages). Any thread, once
// the note is made (a process that makes its own at its first page does so unlocked).
long long NoteBadPage(int nKind, const char* szCommand, long long iPage, long long nPhysical,
                      int nLsb);

// The entry the calling thread noted last (NoteBadPage), -1 when none: the triage that
// follows a record finds the record's page here.
long long LastBadPageEntry();

// The CPU triage's one entry point: sets the verdict of entry iEntry (from NoteBadPage or
// LastBadPageEntry). Only "memory" keeps a checked page among the pages to exclude.
void SetBadPageTriage(long long iEntry, const char* szVerdict);

// Whether the page is one to exclude: uncorrectable, or a triage that blames the memory.
bool BadPageExcluded(const BadPage& page);

// Entries taken so far (whole or not: test fReady), and the entry at i (null past them).
long long BadPageCount();
BadPage* BadPageAt(long long i);
// Pages found after the note was full.
long long LostBadPages();

// Where the DIMM evidence comes from, as DimmStart found it at the run's start: each a
// path, or "" when that source is absent here. Kept for the summary.
struct EvidenceSources {
    char szKernelLog[256];
    char szEdac[256];
    char szRasdaemon[256];
    char szDimmMap[256];
};
extern EvidenceSources evidenceSources;

// Forgets every page and unmaps the note (unit tests).
void ResetBadMemory();
