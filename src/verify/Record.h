// Error records: the line that locates a fault in a page that failed a checker's fast
// compare, the summary of a check that went on after bad pages, and the word comparison
// both rest on. Called by the checkers, and only for a page that already differed.
#pragma once

#include <cstdint>

constexpr int kWordBits = 32; // bits of a compared word

// How a page differs from what was expected, word by word.
struct WordDiff {
    long long iFirstWord;           // first word that differs, -1 when none does
    uint32_t nExpected;             // that word as expected (0 when none differs)
    uint32_t nFound;                // and as found
    long long nBadWords;            // words that differ
    long long nBadBits;             // bits that differ, over all words
    long long nBitCount[kWordBits]; // per bit position of a word: words where it differs
};

// What the records of one check add up to; start from RecordTotals{} with both
// physical addresses at -1.
struct RecordTotals {
    long long nPages = 0;                // bad pages recorded
    long long nWords = 0;                // bad words in them
    long long nBitCount[kWordBits] = {}; // per bit position, bad words where it differs
    long long nPhysLow = -1;             // lowest physical address of a record, -1: none known
    long long nPhysHigh = -1;            // highest
};

// Compares nWords 32-bit words at pFound with those at pExpected (any alignment) and
// fills *pDiff. Prints nothing.
void CompareWords(const void* pFound, const void* pExpected, long long nWords, WordDiff* pDiff);

// Physical address of the byte at p, from /proc/self/pagemap (frame number x system page
// size + offset in the system page), or -1 when the frame number cannot be read: the
// page is not present, or the process lacks CAP_SYS_ADMIN (the kernel then shows 0).
long long PhysicalAddress(const void* p);

// A buffer of at least nWords words for a bad page's expected values, kept for later
// records; null when it cannot be allocated. Only the interpreter's thread uses it, or a
// MARCH worker under March's record lock while the interpreter's thread waits for it.
uint32_t* RecordExpectedBuffer(long long nWords);

// The record of bad page iPage of the pool, whose first nWords words should hold
// pExpected (null: the buffer could not be allocated). Prints one line through
// LogPrintfLong:
//   "Error: <pid>: <szChecker> bad page <i>[ <note>] offset <byte> expected 0x%08x found 0x%08x
//    xor 0x%08x reread 0x%08x <stuck|transient|changing> words <n> bits <n>
//    virtual 0x%016llx physical <0x%016llx|unknown> backing <anonymous|path:byte>"
// (one line), or, when no word differs any more or pExpected is null, a line saying so.
// The reread comes about a millisecond later, from memory. Adds the page to *pTotals.
void RecordBadPage(const char* szChecker, long long iPage, const uint32_t* pExpected,
                   long long nWords, RecordTotals* pTotals);

// What the records of VERIFYADDR and MARCH add. szElement names the March element that
// found the page ("2 up(r0,w1)"); iHoldsPage is, for VERIFYADDR, the pool page whose
// address the first bad 64-bit word holds (a write meant for that page landed here).
// pFound, when not null, holds the page's words as the element read them (MARCH has
// written the page since): the first bad word is then probed, by writing its expected
// value and rereading it about a millisecond later, and nAfter is written back into it.
struct RecordNote {
    const char* szElement;  // null: none
    long long iHoldsPage;   // -1: none
    const uint32_t* pFound; // null: the page itself holds what was found
    uint32_t nAfter;        // with pFound: the word's value once the record is made
};

// RecordBadPage with a note: "bad page <i> element <k> <name>" or "bad page <i> holds
// page <j>" in the line, "element" or "holds_page" in the summary's record.
void RecordBadPageNoted(const char* szChecker, long long iPage, const uint32_t* pExpected,
                        long long nWords, const RecordNote& note, RecordTotals* pTotals);

// The summary of a check that went on after bad pages, through LogPrintfLong:
//   "Error: <pid>: <szChecker> <n> bad pages, <n> bad words, bits in error <bit:count,...>,
//    physical 0x%016llx to 0x%016llx" (or "physical unknown"), one line.
void PrintRecordSummary(const char* szChecker, const RecordTotals& totals);
