// The bare loops of the benchmark: for each operation of the tool, the least work that
// operation must do, written plainly with no globals, locks or output. Called by the rows
// in Rows*.cpp, which time them next to the tool's own functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// Runs fn(i) on nThreads new threads (i = 0 .. nThreads - 1) and joins them all, the
// way the tool's controller starts and joins its workers.
void RunThreads(int nThreads, const std::function<void(int)>& fn);

// An inline copy of the C library's additive feedback generator (degree 31,
// separation 3): the same values as srandom(seed) then rand(), with the state in
// the object and no lock.
struct BareRandom {
    uint32_t r[32]; // the last 32 raw values, r[k & 31] = raw value k
    unsigned long long k;
    unsigned int nSeed; // the last seed

    void Seed(unsigned int seed);
    // Seeds, then stands where nDrawn values have been drawn (by jumping ahead).
    void SeedAt(unsigned int seed, unsigned long long nDrawn);
    uint32_t Next()
    {
        const uint32_t v = r[(k - 31) & 31] + r[(k - 3) & 31];
        r[k & 31] = v;
        ++k;
        return v >> 1;
    }
    void Fill(uint32_t* pWords, long long nWords)
    {
        for (long long w = 0; w < nWords; ++w)
            pWords[w] = Next();
    }
};

// mmap of nPages private anonymous pages of nBytes, one call each, addresses into pPages.
// Returns false when a mapping failed.
bool BareMapPages(void** pPages, long long nPages, size_t nBytes);
// munmap of each page.
void BareUnmapPages(void** pPages, long long nPages, size_t nBytes);

// Fill and msync(MS_SYNC) per page, pages iFirst .. iFirst + n - 1 of pPages.
void BareCopySync(void* const* pPages, long long iFirst, long long n, const void* pRef,
                  size_t nBytes);
// The same from 16 reference pages, page p from pRefs[p % 16].
void BareCycleSync(void* const* pPages, long long iFirst, long long n,
                   const unsigned char* const* pRefs, size_t nBytes);
// Every 32-bit word but the last holds the page index.
void BareIncrSync(void* const* pPages, long long iFirst, long long n, size_t nBytes);
// Every 32-bit word from the generator, pages and words in order.
void BareRandomSync(void* const* pPages, long long iFirst, long long n, size_t nBytes,
                    BareRandom& gen);

// memcmp of each page against a reference page; first differing page, or -1.
long long BareCompare(void* const* pPages, long long n, const void* pRef, size_t nBytes);
long long BareCompareCycle(void* const* pPages, long long n, const unsigned char* const* pRefs,
                           size_t nBytes);
// Branch-free word compare of each page against its index, all words but the last, in
// four streams per page.
long long BareCompareIncr(void* const* pPages, long long n, size_t nBytes);
// One page of generator values at a time, then memcmp against the pool page.
long long BareCompareRandom(void* const* pPages, long long n, size_t nBytes, BareRandom& gen);

// nPasses passes reading the first byte of pages iLo .. iHi - 1.
void BareSeqTouch(void* const* pPages, long long iLo, long long iHi, long long nPasses);

// What -r -t must do per read at least: two adds to counters of the thread's own, and
// the reads timed in runs of up to 1024 by two TSC reads, each 1024 reads one mean.
struct BareLogged {
    long long nTouch;
    long long nAccess;
    int nIndex;                  // reads of the current block of 1024
    unsigned long long nCycles;  // their cycles
    unsigned long long nMeanSum; // the means, summed, so that they are used
};
// nPasses passes reading the first byte of pages iLo .. iHi - 1, the reads timed in runs
// and counted into log.
void BareSeqTouchLogged(void* const* pPages, long long iLo, long long iHi, long long nPasses,
                        BareLogged& log);

// nReads reads of the first word of a page picked in a working-set window of
// nAlphaPercent of the slice iLo .. iHi - 1, two draws per read (three when the window
// moves), the window starting at page 0 as the tool's does. The draws are plain, or
// each under one std::mutex (as a generator shared by a process's threads needs), or
// the two draws of a read under one lock, or from the tool's shared generator
// (NextRandomPair for the two draws of a read, seeded with gen's seed).
enum class WsLock { kNone, kPerDraw, kPerRead, kShared };
void BareWsTouch(void* const* pPages, long long iLo, long long iHi, int nAlphaPercent,
                 long long nReads, BareRandom& gen, WsLock lock);

// mremap of pages iLo .. iHi - 1 from nOldBytes to nNewBytes, letting the kernel move
// them; new addresses back into pPages. Returns 0, or the errno of a failed remap.
int BareRemap(void** pPages, long long iLo, long long iHi, size_t nOldBytes, size_t nNewBytes);

// Every 64-bit word holds its own address, msync per page (WRITEADDR's least work).
void BareAddrSync(void* const* pPages, long long iFirst, long long n, size_t nBytes);
// Branch-free compare of every 64-bit word with its address; first differing page, or -1.
long long BareCompareAddr(void* const* pPages, long long n, size_t nBytes);
// The six passes of March C- over pages iFirst .. iFirst + n - 1, word after word, each
// word read, compared and written before the next, pages in the pass's order, msync
// after each page a pass writes; the OR of the differences read (0 on good memory).
unsigned long long BareMarch(void* const* pPages, long long iFirst, long long n, size_t nBytes);
