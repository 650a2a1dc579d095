// The process's shared pseudo-random generator (SeedRandom, NextRandom, FillRandomWords,
// SetRandomState) and private copies of it that start anywhere in its sequence
// (RandomStateAt, FillRandomFrom). Used by DriverMain and DoSpawn (seeding), WRITERANDOM,
// VERIFYRANDOM and WSTOUCH. It is the C library's additive feedback generator of degree
// 31 kept inline, so that a page's worth of values costs one lock and no call per value.
#include "common/Random.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/Clones.h"

constexpr int kRandomSeparation = 3; // distance between the front and rear taps
constexpr int kRandomDiscard = 310;  // values dropped after seeding (10 x degree)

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

// The 31 words the seed gives before any step: the first values of the sequence.
static void SeedWords(unsigned int seed, uint32_t* pWords)
{
    if (seed == 0)
        seed = 1;  // a zero state would only ever yield zeros
    // The state words are signed 32-bit values: a seed above 2^31 - 1 starts negative.
    int32_t nWord = static_cast<int32_t>(seed);
    pWords[0] = static_cast<uint32_t>(nWord);
    for (int i = 1; i < kRandomDegree; ++i) {
        // nWord = 16807 * nWord mod (2^31 - 1), computed without overflow (Schrage).
        const int32_t hi = nWord / 127773;
        const int32_t lo = nWord % 127773;
        nWord = 16807 * lo - 2836 * hi;
        if (nWord < 0)
            nWord += 2147483647;
        pWords[i] = static_cast<uint32_t>(nWord);
    }
}

// Seeds the state; mtxRandom must be held.
static void SeedLocked(unsigned int seed)
{
    SeedWords(seed, nRandomState);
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

// Fills pWords with the next nWords values after the 31 values in pLast (oldest first),
// and leaves pLast holding the last 31 values made.
HOT_LOOP_CLONES static void FillAfter(uint32_t* pLast, uint32_t* pWords, long long nWords)
{
    // L[21..51] are the last 31 values, oldest first; later values follow them.
    uint32_t L[kRandomHistory + kRandomBlock];
    for (int k = 0; k < kRandomDegree; ++k)
        L[21 + k] = pLast[k];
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
    for (int k = 0; k < kRandomDegree; ++k)
        pLast[k] = L[21 + k];
}

// The process's state as the last 31 values, oldest first; mtxRandom must be held.
static void GetLocked(RandomState* pState)
{
    for (int k = 0; k < kRandomDegree; ++k)
        pState->nLast[k] = nRandomState[(iRandomFront + k) % kRandomDegree];
}

// Makes *pState the process's state, front tap on the oldest; mtxRandom must be held.
static void SetLocked(const RandomState* pState)
{
    memcpy(nRandomState, pState->nLast, sizeof nRandomState);
    iRandomFront = 0;
    iRandomRear = kRandomDegree - kRandomSeparation;
    fRandomSeeded = true;
}

void FillRandomWords(uint32_t* pWords, long long nWords)
{
    std::lock_guard<std::mutex> lock(mtxRandom);
    EnsureSeeded();
    RandomState state;
    GetLocked(&state);
    FillAfter(state.nLast, pWords, nWords);
    SetLocked(&state);
}

void SetRandomState(const RandomState* pState)
{
    std::lock_guard<std::mutex> lock(mtxRandom);
    SetLocked(pState);
}

void FillRandomFrom(RandomState* pState, uint32_t* pWords, long long nWords)
{
    FillAfter(pState->nLast, pWords, nWords);
}

// Jumping ahead. The sequence obeys x[j] = x[j-3] + x[j-31] (mod 2^32), whose
// characteristic polynomial is P(X) = X^31 - X^28 - 1. When X^k = c(X) mod P, with c of
// degree below 31, then x[n + k] = c_0 x[n] + ... + c_30 x[n + 30] for every n. So
// X^k mod P, found by squaring and multiplying in about 2 log2(k) products, moves a
// window of 31 values k places on.

using JumpPoly = uint32_t[kRandomDegree]; // coefficients of X^0 to X^30

// pOut = pA * pB mod P; pOut may be pA or pB.
static void MulModP(const uint32_t* pA, const uint32_t* pB, uint32_t* pOut)
{
    uint32_t prod[2 * kRandomDegree - 1] = {};
    for (int i = 0; i < kRandomDegree; ++i) {
        if (pA[i] == 0)
            continue;
        for (int j = 0; j < kRandomDegree; ++j)
            prod[i + j] += pA[i] * pB[j];
    }
    // X^d = X^(d-31) * X^31 = X^(d-3) + X^(d-31), from the top degree down.
    for (int d = 2 * kRandomDegree - 2; d >= kRandomDegree; --d) {
        prod[d - 3] += prod[d];
        prod[d - kRandomDegree] += prod[d];
    }
    memcpy(pOut, prod, kRandomDegree * sizeof(uint32_t));
}

// pOut = X^k mod P.
static void PowXModP(unsigned long long k, uint32_t* pOut)
{
    JumpPoly result = {1};
    JumpPoly x = {0, 1};
    for (; k != 0; k >>= 1) {
        if (k & 1)
            MulModP(result, x, result);
        MulModP(x, x, x);
    }
    memcpy(pOut, result, sizeof result);
}

// Moves the window of 31 values in pLast (oldest first) k values on.
static void JumpAhead(uint32_t* pLast, unsigned long long k)
{
    if (k == 0)
        return;
    JumpPoly c;
    PowXModP(k, c);
    // The new window is x[n+k] to x[n+k+30]; value m of it needs x[n+m] to x[n+m+30], so
    // the old window is first extended by 30 values.
    uint32_t x[2 * kRandomDegree - 1];
    memcpy(x, pLast, kRandomDegree * sizeof(uint32_t));
    for (int j = kRandomDegree; j < 2 * kRandomDegree - 1; ++j)
        x[j] = x[j - 3] + x[j - kRandomDegree];
    for (int m = 0; m < kRandomDegree; ++m) {
        uint32_t v = 0;
        for (int i = 0; i < kRandomDegree; ++i)
            v += c[i] * x[m + i];
        pLast[m] = v;
    }
}

void RandomStateAt(unsigned int seed, unsigned long long nDrawn, RandomState* pState)
{
    // The seed's words are the first window, oldest first from the front tap (which starts
    // kRandomSeparation words in); the warm-up and the values drawn move it on.
    uint32_t nWords[kRandomDegree];
    SeedWords(seed, nWords);
    for (int k = 0; k < kRandomDegree; ++k)
        pState->nLast[k] = nWords[(kRandomSeparation + k) % kRandomDegree];
    JumpAhead(pState->nLast, kRandomDiscard + nDrawn);
}
