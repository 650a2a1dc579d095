// The process's shared pseudo-random generator: SeedRandom, NextRandom, FillRandomWords.
// Used by DriverMain and DoSpawn (seeding), WRITERANDOM, VERIFYRANDOM and WSTOUCH.
// It is the C library's additive feedback generator of degree 31 kept inline, so that a
// page's worth of values costs one lock and no call per value.
#include "common/Random.h"

#include <cstdlib>
#include <mutex>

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

void FillRandomWords(uint32_t* pWords, long long nWords)
{
    std::lock_guard<std::mutex> lock(mtxRandom);
    EnsureSeeded();
    // Work on locals so that the compiler keeps the taps in registers.
    int iFront = iRandomFront;
    int iRear = iRandomRear;
    for (long long w = 0; w < nWords; ++w)
        pWords[w] = StepRandom(nRandomState, iFront, iRear);
    iRandomFront = iFront;
    iRandomRear = iRear;
}
