// The bare loops of the benchmark (see Bare.h): plain loops over an array of page
// addresses, with locals only, so that each shows what its operation costs at least.
#include "Bare.h"

#include "common/Random.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <thread>
#include <vector>

// Performs raw page work (map, fill, sync, compare, touch, remap) over an array of page addresses.
// The fill functions write a pattern that depends on the page index, a reference page, the
// generator or the word's own address, and each has a compare function that works out the same
// pattern again. The two must therefore agree on page size, page numbering and, for random data,
// the generator's starting state. BareRandom is copied into a local for a run and stored back at
// the end, so consecutive calls continue one sequence.
void RunThreads(int nThreads, const std::function<void(int)>& fn)
{
    std::vector<std::thread> threads;
    threads.reserve(nThreads);
    for (int i = 0; i < nThreads; ++i)
        threads.emplace_back(fn, i);
    for (auto& t : threads)
        t.join();
}

// Fills the ring by a linear congruential sequence, then runs the additive generator past its
// warm-up.
void BareRandom::Seed(unsigned int seed)
{
    // Keeps the seed as it was given, even 0, while the sequence below treats 0 as 1.
    nSeed = seed;
    if (seed == 0)
        seed = 1;
    int32_t o[34];
    int32_t word = static_cast<int32_t>(seed);
    o[0] = word;
    for (int i = 1; i < 31; ++i) {
        // Computes 16807 * word modulo 2147483647 without leaving 32 bits, using 2147483647 =
        // 127773 * 16807 + 2836. From seed 1, hi is 0 and lo is 1, so the next word is 16807. A
        // negative result needs the modulus added once.
        const int32_t hi = word / 127773;
        const int32_t lo = word % 127773;
        word = 16807 * lo - 2836 * hi;
        if (word < 0)
            word += 2147483647;
        o[i] = word;
    }
    // Raw values 31 to 33 repeat values 0 to 2, as the generator's definition asks.
    for (int i = 31; i < 34; ++i)
        o[i] = o[i - 31];
    // Values 2 to 33 are exactly the last 32, so each ring slot is written once: value 31 goes to
    // slot 31, value 32 to slot 0 and value 33 to slot 1.
    for (int i = 2; i < 34; ++i)
        r[i & 31] = static_cast<uint32_t>(o[i]);
    // Next expects k to be the number of the raw value it is about to make. The first value a
    // caller gets is therefore number 344, the sum of 313 and 341.
    k = 34;
    while (k < 344)
        (void)Next(); // the first 310 generated values are never returned
}

void BareRandom::SeedAt(unsigned int seed, unsigned long long nDrawn)
{
    // The jump itself is the tool's; what follows it is this plain loop's own.
    RandomState state;
    RandomStateAt(seed, nDrawn, &state);
    nSeed = seed;
    // Next uses k just through k & 31, so 64 can stand for the true position. The 31 values go to
    // slots 1 to 31, oldest first. Slot 0 may stay unset, because the first Next writes it before
    // a later one reads it.
    k = 64;
    for (int j = 0; j < 31; ++j)
        r[(k - 31 + j) & 31] = state.nLast[j];
}

// On failure the pages mapped so far stay mapped with their addresses in pPages, and later entries
// are not written.
bool BareMapPages(void** pPages, long long nPages, size_t nBytes)
{
    for (long long i = 0; i < nPages; ++i) {
        void* p = mmap(nullptr, nBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return false;
        pPages[i] = p;
    }
    return true;
}

// The size must be the one the pages have now, which after BareRemap is the new size.
void BareUnmapPages(void** pPages, long long nPages, size_t nBytes)
{
    for (long long i = 0; i < nPages; ++i)
        (void)munmap(pPages[i], nBytes); // only fails for a bad address, which cannot be here
}

// msync wants an address on a system page boundary, which mmap and mremap return.
static inline void SyncPage(void* p, size_t nBytes)
{
    if (msync(p, nBytes, MS_SYNC) != 0)
        abort(); // the tool ends the process here as well
}

void BareCopySync(void* const* pPages, long long iFirst, long long n, const void* pRef,
                  size_t nBytes)
{
    for (long long i = iFirst; i < iFirst + n; ++i) {
        memcpy(pPages[i], pRef, nBytes);
        SyncPage(pPages[i], nBytes);
    }
}

// The reference is chosen by the absolute page index, not by m, so threads that each fill a part
// produce the same pool as one thread would. Page 18 comes from pRefs[2] whatever iFirst is, and
// BareCompareCycle relies on that.
void BareCycleSync(void* const* pPages, long long iFirst, long long n,
                   const unsigned char* const* pRefs, size_t nBytes)
{
    for (long long m = 0; m < n; ++m) {
        memcpy(pPages[iFirst + m], pRefs[(iFirst + m) & 15], nBytes);
        SyncPage(pPages[iFirst + m], nBytes);
    }
}

void BareIncrSync(void* const* pPages, long long iFirst, long long n, size_t nBytes)
{
    const size_t nWords = nBytes / 4;
    for (long long i = iFirst; i < iFirst + n; ++i) {
        auto* pWord = static_cast<uint32_t*>(pPages[i]);
        const auto v = static_cast<uint32_t>(i);
        // For a page of 4096 bytes this writes words 0 to 1022 and leaves word 1023 alone. Adding
        // to w instead of subtracting from nWords keeps a count of 0 from wrapping round.
        for (size_t w = 0; w + 1 < nWords; ++w)
            pWord[w] = v;
        SyncPage(pPages[i], nBytes);
    }
}

// What a page receives depends on all draws before it, so BareCompareRandom must start at the same
// page with the generator state this fill started from.
void BareRandomSync(void* const* pPages, long long iFirst, long long n, size_t nBytes,
                    BareRandom& gen)
{
    BareRandom g = gen; // state in locals
    for (long long i = iFirst; i < iFirst + n; ++i) {
        g.Fill(static_cast<uint32_t*>(pPages[i]), static_cast<long long>(nBytes / 4));
        SyncPage(pPages[i], nBytes);
    }
    // Stores the position back so that the next call goes on where this one stopped.
    gen = g;
}

long long BareCompare(void* const* pPages, long long n, const void* pRef, size_t nBytes)
{
    for (long long i = 0; i < n; ++i) {
        if (memcmp(pPages[i], pRef, nBytes) != 0)
            return i;
    }
    return -1;
}

long long BareCompareCycle(void* const* pPages, long long n, const unsigned char* const* pRefs,
                           size_t nBytes)
{
    for (long long i = 0; i < n; ++i) {
        if (memcmp(pPages[i], pRefs[i & 15], nBytes) != 0)
            return i;
    }
    return -1;
}

// Built for AVX2 as well, chosen at load time, so that the bare compare is as wide as the
// processor allows. Each page is read in four quarters side by side (then the few words
// after them): one stream of reads per page keeps too few cache misses in flight on pages
// that are each their own mapping.
__attribute__((target_clones("avx2", "default"))) long long
BareCompareIncr(void* const* pPages, long long n, size_t nBytes)
{
    // Leaves out the last word, as BareIncrSync does. nBytes must be at least 4, or the unsigned
    // subtraction wraps.
    const size_t nCompared = nBytes / 4 - 1;
    // The length of a quarter, rounded down to a multiple of 8 words. With 4096 bytes nCompared is
    // 1023 and q is 31 * 8 = 248, so the quarters cover 992 words and the tail loop the other 31.
    const size_t q = nCompared / 32 * 8;
    for (long long i = 0; i < n; ++i) {
        const auto* pWord = static_cast<const uint32_t*>(pPages[i]);
        const auto v = static_cast<uint32_t>(i);
        // Each accumulator gathers the differing bits of its own quarter and stays 0 while its
        // words match. Keeping four means that no quarter waits for another's result.
        uint32_t d0 = 0;
        uint32_t d1 = 0;
        uint32_t d2 = 0;
        uint32_t d3 = 0;
        for (size_t w = 0; w < q; ++w) {
            d0 |= pWord[w] ^ v;
            d1 |= pWord[q + w] ^ v;
            d2 |= pWord[2 * q + w] ^ v;
            d3 |= pWord[3 * q + w] ^ v;
        }
        for (size_t w = 4 * q; w < nCompared; ++w)
            d0 |= pWord[w] ^ v;
        if ((d0 | d1 | d2 | d3) != 0)
            return i;
    }
    return -1;
}

long long BareCompareRandom(void* const* pPages, long long n, size_t nBytes, BareRandom& gen)
{
    // Holds one page of expected words, reused for each page. nBytes must be a multiple of 4,
    // since memcmp below reads nBytes from it.
    std::vector<uint32_t> want(nBytes / 4);
    BareRandom g = gen;
    for (long long i = 0; i < n; ++i) {
        g.Fill(want.data(), static_cast<long long>(want.size()));
        if (memcmp(pPages[i], want.data(), nBytes) != 0) {
            // After a mismatch the generator stands just past the values of the differing page.
            gen = g;
            return i;
        }
    }
    gen = g;
    return -1;
}

// The volatile access keeps the compiler from dropping a read whose value is not used.
static inline void ReadByte(const void* p)
{
    (void)*static_cast<const volatile unsigned char*>(p);
}

void BareSeqTouch(void* const* pPages, long long iLo, long long iHi, long long nPasses)
{
    for (long long pass = 0; pass < nPasses; ++pass) {
        for (long long i = iLo; i < iHi; ++i)
            ReadByte(pPages[i]);
    }
}

void BareSeqTouchLogged(void* const* pPages, long long iLo, long long iHi, long long nPasses,
                        BareLogged& log)
{
    for (long long pass = 0; pass < nPasses; ++pass) {
        for (long long i = iLo; i < iHi;) {
            // The block carries over from earlier passes and calls through log.nIndex, which must
            // come in below 1024. With nIndex at 1000 and 100 pages to read, the first run is 24
            // reads and closes the block, and the second run is 76.
            const long long nRoom = 1024 - log.nIndex;
            const long long iStop = iHi - i < nRoom ? iHi : i + nRoom;
            const unsigned long long t0 = __builtin_ia32_rdtsc();
            for (long long k = i; k < iStop; ++k)
                ReadByte(pPages[k]);
            log.nCycles += __builtin_ia32_rdtsc() - t0;
            log.nIndex += static_cast<int>(iStop - i);
            // Counted one by one, as a touch loop would, but after the second TSC read, so the
            // timed cycles do not include it.
            for (long long k = i; k < iStop; ++k) {
                ++log.nTouch;
                ++log.nAccess;
            }
            // Just full blocks give a mean. An unfinished one stays in log for the next call.
            if (log.nIndex == 1024) {
                log.nMeanSum += log.nCycles / 1024;
                log.nCycles = 0;
                log.nIndex = 0;
            }
            i = iStop;
        }
    }
}

namespace {

// One mutex for all threads, although each BareWsTouch call draws from its own copy of the
// generator, so the lock adds its cost and contention without changing the values drawn.
std::mutex mtxBareRandom; // the lock of the locked variants' draws

struct Pair {
    uint32_t a;
    uint32_t b;
};

// The three ways of drawing: plain, a lock per draw, a lock per read (two draws).
struct DrawPlain {
    // A reference, because WsLoop takes the Draw by value and the draws must still advance the
    // caller's generator.
    BareRandom& g;
    // Braces evaluate from left to right, so a is the earlier draw.
    Pair Two() { return {g.Next(), g.Next()}; }
    uint32_t One() { return g.Next(); }
};

struct DrawLockEach {
    BareRandom& g;
    uint32_t One()
    {
        std::lock_guard<std::mutex> lock(mtxBareRandom);
        return g.Next();
    }
    Pair Two()
    {
        const uint32_t a = One();
        return {a, One()};
    }
};

struct DrawLockPair {
    BareRandom& g;
    uint32_t One()
    {
        std::lock_guard<std::mutex> lock(mtxBareRandom);
        return g.Next();
    }
    // Draws directly instead of through One, which would lock the same non-recursive mutex again.
    Pair Two()
    {
        std::lock_guard<std::mutex> lock(mtxBareRandom);
        const uint32_t a = g.Next();
        return {a, g.Next()};
    }
};

// The tool's own shared generator, the two draws of a read by one NextRandomPair as the
// tool's WSTOUCH draws them, to tell the generator's cost from the touch loop's.
struct DrawShared {
    uint32_t One() { return static_cast<uint32_t>(NextRandom()); }
    Pair Two()
    {
        const RandomPair pair = NextRandomPair();
        return {static_cast<uint32_t>(pair.nFirst), static_cast<uint32_t>(pair.nSecond)};
    }
};

template <typename Draw>
void WsLoop(void* const* pPages, long long iLo, long long iHi, int nAlphaPercent, long long nReads,
            Draw draw)
{
    // The window starts empty at page 0, so reads go to pPages[0] until the first move, even when
    // iLo is larger.
    long long iStart = 0;
    long long iEnd = 0;
    const long long nSlice = iHi - iLo;
    for (long long j = 0; j < nReads; ++j) {
        const Pair two = draw.Two(); // f1 picks the page, f2 decides on a window move
        const double f1 = static_cast<double>(two.a) / 2147483647.0;
        long long iPage = iStart + static_cast<long long>(static_cast<double>(iEnd - iStart) * f1);
        // A draw of 2147483647 makes f1 exactly 1.0 and the pick iEnd, which lies outside the
        // window. The second test leaves the empty window alone, where iEnd - 1 would be -1.
        if (iPage >= iEnd && iEnd > iStart)
            iPage = iEnd - 1; // a pick of exactly the window end
        (void)*static_cast<const volatile uint32_t*>(pPages[iPage]);
        const float f2 = static_cast<float>(two.b) / 2147483647.0f;
        // True for about one read in 100,000.
        if (static_cast<double>(f2) > 0.99999) {
            // Multiplies before dividing to keep small slices exact. With 1000 pages and 10
            // percent the window has 100 pages, and its start lies between iLo and iLo + 900.
            const long long nSize = nSlice * nAlphaPercent / 100;
            const float f3 = static_cast<float>(draw.One()) / 2147483647.0f;
            iStart = static_cast<long long>(f3 * static_cast<float>(nSlice - nSize) +
                                            static_cast<float>(iLo));
            iEnd = iStart + nSize;
        }
    }
}

} // namespace

void BareWsTouch(void* const* pPages, long long iLo, long long iHi, int nAlphaPercent,
                 long long nReads, BareRandom& gen, WsLock lock)
{
    BareRandom g = gen; // state in locals
    // Chosen once outside the loop, so each way of drawing has its own copy of WsLoop and no read
    // pays for the choice.
    switch (lock) {
    case WsLock::kNone:
        WsLoop(pPages, iLo, iHi, nAlphaPercent, nReads, DrawPlain{g});
        break;
    case WsLock::kPerDraw:
        WsLoop(pPages, iLo, iHi, nAlphaPercent, nReads, DrawLockEach{g});
        break;
    case WsLock::kPerRead:
        WsLoop(pPages, iLo, iHi, nAlphaPercent, nReads, DrawLockPair{g});
        break;
    case WsLock::kShared:
        SeedRandom(gen.nSeed);
        WsLoop(pPages, iLo, iHi, nAlphaPercent, nReads, DrawShared{});
        break;
    }
    gen = g;
}

int BareRemap(void** pPages, long long iLo, long long iHi, size_t nOldBytes, size_t nNewBytes)
{
    for (long long i = iLo; i < iHi; ++i) {
        void* p = mremap(pPages[i], nOldBytes, nNewBytes, MREMAP_MAYMOVE);
        if (p == MAP_FAILED)
            return errno;
        // The old address may no longer be mapped after a move, so it is replaced at once. If a
        // later page fails, the pages before it already have the new size.
        pPages[i] = p;
    }
    return 0;
}

// The pattern is tied to where the page is mapped, so a page moved by BareRemap no longer passes
// BareCompareAddr.
void BareAddrSync(void* const* pPages, long long iFirst, long long n, size_t nBytes)
{
    const size_t nWords = nBytes / 8;
    for (long long i = iFirst; i < iFirst + n; ++i) {
        auto* pWord = static_cast<uint64_t*>(pPages[i]);
        const auto base = reinterpret_cast<uint64_t>(pWord);
        for (size_t w = 0; w < nWords; ++w)
            pWord[w] = base + w * 8;
        SyncPage(pPages[i], nBytes);
    }
}

long long BareCompareAddr(void* const* pPages, long long n, size_t nBytes)
{
    const size_t nWords = nBytes / 8;
    for (long long i = 0; i < n; ++i) {
        const auto* pWord = static_cast<const uint64_t*>(pPages[i]);
        const auto base = reinterpret_cast<uint64_t>(pWord);
        uint64_t d = 0;
        for (size_t w = 0; w < nWords; ++w)
            d |= pWord[w] ^ (base + w * 8);
        if (d != 0)
            return i;
    }
    return -1;
}

unsigned long long BareMarch(void* const* pPages, long long iFirst, long long n, size_t nBytes)
{
    const long long nWords = static_cast<long long>(nBytes / 8);
    const uint64_t kOnes = ~0ULL;
    // Gathers differences over all passes without stopping early, so a set bit names a bit
    // position that was wrong in at least one word.
    uint64_t d = 0;
    for (long long i = iFirst; i < iFirst + n; ++i) { // w0
        memset(pPages[i], 0, nBytes);
        SyncPage(pPages[i], nBytes);
    }
    // up(r0,w1), up(r1,w0)
    for (const uint64_t rd : {uint64_t{0}, kOnes}) {
        for (long long i = iFirst; i < iFirst + n; ++i) {
            auto* __restrict p = static_cast<uint64_t*>(pPages[i]);
            for (long long w = 0; w < nWords; ++w) {
                // The read must come before the write, since it checks what the previous pass
                // left. The first round expects zeros and leaves ones, the second the reverse.
                d |= p[w] ^ rd;
                p[w] = ~rd;
            }
            SyncPage(pPages[i], nBytes);
        }
    }
    // down(r0,w1), down(r1,w0)
    for (const uint64_t rd : {uint64_t{0}, kOnes}) {
        for (long long i = iFirst + n - 1; i >= iFirst; --i) {
            auto* __restrict p = static_cast<uint64_t*>(pPages[i]);
            // The index is signed so that the downward loop can end by reaching -1.
            for (long long w = nWords - 1; w >= 0; --w) {
                d |= p[w] ^ rd;
                p[w] = ~rd;
            }
            SyncPage(pPages[i], nBytes);
        }
    }
    // The last downward pass left zeros, so each word is its own difference.
    for (long long i = iFirst; i < iFirst + n; ++i) { // r0
        const auto* p = static_cast<const uint64_t*>(pPages[i]);
        for (long long w = 0; w < nWords; ++w)
            d |= p[w];
    }
    return d;
}
