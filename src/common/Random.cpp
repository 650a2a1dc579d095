// The process's shared pseudo-random generator: SeedRandom, NextRandom, FillRandomWords.
// Used by DriverMain and DoSpawn (seeding), WRITERANDOM, VERIFYRANDOM and WSTOUCH.
// It is the C library's additive feedback generator of degree 31 kept inline, so that a
// page's worth of values costs one lock and no call per value.
#include "common/Random.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/Clones.h"

constexpr int kRandomDegree = 31;      // words of generator state
constexpr int kRandomSeparation = 3;   // distance between the front and rear taps
constexpr int kRandomDiscard = 310;    // values dropped after seeding (10 x degree)

// Generator state, all guarded by mtxRandom. The front tap is always kRandomSeparation
// words ahead of the rear tap, modulo the degree. The start values are those of seed 1.
static std::mutex mtxRandom;
static uint32_t nRandomState[kRandomDegree];
static int iRandomFront = kRandomSeparation;
static int iRandomRear = 0;
static bool fRandomSeeded = false;  // false until the first seeding; then seeded state only

// One step of the generator; mtxRandom must be held.
static inline uint32_t StepRandom(uint32_t* pState, int& iFront, int& iRear)
{
    const uint32_t nValue = pState[iFront] + pState[iRear];
    pState[iFront] = nValue;
    iFront = iFront + 1 == kRandomDegree ? 0 : iFront + 1;
    iRear = iRear + 1 == kRandomDegree ? 0 : iRear + 1;
    return nValue >> 1;  // the lowest bit is the least random one and is dropped
}

// Seeds the state; mtxRandom must be held.
static void SeedLocked(unsigned int seed)
{
    if (seed == 0)
        seed = 1;  // a zero state would only ever yield zeros
    // The state words are signed 32-bit values: a seed above 2^31 - 1 starts negative.
    int32_t nWord = static_cast<int32_t>(seed);
    nRandomState[0] = static_cast<uint32_t>(nWord);
    for (int i = 1; i < kRandomDegree; ++i) {
        // nWord = 16807 * nWord mod (2^31 - 1), computed without overflow (Schrage).
        const int32_t hi = nWord / 127773;
        const int32_t lo = nWord % 127773;
        nWord = 16807 * lo - 2836 * hi;
        if (nWord < 0)
            nWord += 2147483647;
        nRandomState[i] = static_cast<uint32_t>(nWord);
    }
    iRandomFront = kRandomSeparation;
    iRandomRear = 0;
    for (int i = 0; i < kRandomDiscard; ++i)
        (void)StepRandom(nRandomState, iRandomFront, iRandomRear);  // warm-up values are unused
    fRandomSeeded = true;
}

void SeedRandom(unsigned int seed)
{
    std::lock_guard<std::mutex> lock(mtxRandom);
    SeedLocked(seed);
    // Code outside the program that draws from the C library sees the same seed.
    srandom(seed);
}

// Seeds with 1 before the first draw, as the C library does.
static void EnsureSeeded()
{
    if (!fRandomSeeded)
        SeedLocked(1);
}

int NextRandom()
{
    std::lock_guard<std::mutex> lock(mtxRandom);
    EnsureSeeded();
    return static_cast<int>(StepRandom(nRandomState, iRandomFront, iRandomRear));
}

// Values are made in blocks of this many, on the stack.
constexpr long long kRandomBlock = 1024;
// Values of history a block needs. x[j] = x[j-31] + x[j-3], with x[j-3] unrolled eight
// times, is x[j] = x[j-24] + x[j-31] + x[j-34] + ... + x[j-52]: its shortest distance,
// 24, lets the compiler make 8 values at once, and being a multiple of the vector width
// each x[j-24] load reads back exactly one earlier vector store, which the processor
// forwards without a stall.
constexpr int kRandomHistory = 52;

// Fills pWords with the next nWords values; mtxRandom must be held.
HOT_LOOP_CLONES static void FillLocked(uint32_t* pWords,
                                                                        long long nWords)
{
    // L[21..51] are the last 31 values, oldest first, which the state holds from the
    // front tap on; later values follow them.
    uint32_t L[kRandomHistory + kRandomBlock];
    for (int k = 0; k < kRandomDegree; ++k)
        L[21 + k] = nRandomState[(iRandomFront + k) % kRandomDegree];
    // The 21 values before them, from x[j-31] = x[j] - x[j-3], newest first.
    for (int k = 20; k >= 0; --k)
        L[k] = L[k + 31] - L[k + 28];
    for (long long w = 0; w < nWords;) {
        const long long n = nWords - w < kRandomBlock ? nWords - w : kRandomBlock;
        for (long long j = kRandomHistory; j < kRandomHistory + n; ++j)
            L[j] = L[j - 24] + L[j - 31] + L[j - 34] + L[j - 37] + L[j - 40] + L[j - 43] +
                   L[j - 46] + L[j - 49] + L[j - 52];
        for (long long j = 0; j < n; ++j)
            pWords[w + j] = L[kRandomHistory + j] >> 1;  // the lowest bit is dropped
        memmove(L, L + n, kRandomHistory * sizeof L[0]);
        w += n;
    }
    // Back to the state: the last 31 values oldest first, front tap on the oldest.
    for (int k = 0; k < kRandomDegree; ++k)
        nRandomState[k] = L[21 + k];
    iRandomFront = 0;
    iRandomRear = kRandomDegree - kRandomSeparation;
}

void FillRandomWords(uint32_t* pWords, long long nWords)
{
    std::lock_guard<std::mutex> lock(mtxRandom);
    EnsureSeeded();
    FillLocked(pWords, nWords);
}
