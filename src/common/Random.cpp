// The process's shared pseudo-random generator (SeedRandom, NextRandom, NextRandomPair,
// FillRandomWords, SetRandomState) and private copies of it that start anywhere in its sequence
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

// Generator state, all guarded by mtxRandom: value k of the sequence (counted from the
// seed's first word) is kept in nRandomRing[k % 32] until value k + 32 replaces it, so the
// last 31 values made, which the next one needs, are always there. One counter and a mask
// make a step, with no branch. The start values are those of seed 1.
static std::mutex mtxRandom;
static uint32_t nRandomRing[32];
static unsigned long long nRandomMade = 0; // values made so far: the next is value nRandomMade
static bool fRandomSeeded = false;  // false until the first seeding; then seeded state only

// One step of the generator; mtxRandom must be held. x[k] = x[k - 31] + x[k - 3].
static inline uint32_t StepRandom()
{
    const unsigned long long k = nRandomMade++;
    const uint32_t nValue =
        nRandomRing[(k - kRandomDegree) & 31] + nRandomRing[(k - kRandomSeparation) & 31];
    nRandomRing[k & 31] = nValue;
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

// Seeds the state; mtxRandom must be held. The seed's 31 words are values 0 to 30, and
// values 31 to 33 repeat values 0 to 2; the steps start at value 34.
static void SeedLocked(unsigned int seed)
{
    uint32_t nWords[kRandomDegree];
    SeedWords(seed, nWords);
    for (int k = 0; k < kRandomDegree + kRandomSeparation; ++k)
        nRandomRing[k & 31] = nWords[k % kRandomDegree];
    nRandomMade = kRandomDegree + kRandomSeparation;
    for (int i = 0; i < kRandomDiscard; ++i)
        (void)StepRandom(); // warm-up values are unused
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
    return static_cast<int>(StepRandom());
}

RandomPair NextRandomPair()
{
    std::lock_guard<std::mutex> lock(mtxRandom);
    EnsureSeeded();
    RandomPair pair;
    pair.nFirst = static_cast<int>(StepRandom());
    pair.nSecond = static_cast<int>(StepRandom());
    return pair;
}

// Filling. The compiler cannot vectorise x[j] = x[j-3] + x[j-31] itself: each value needs
// the one three places before it, closer than a vector is wide. Rewritten with a longer
// shortest distance (x[j-24] plus eight older values) it vectorises, but then every 8 values
// cost nine loads, most of them across two earlier stores that the processor cannot forward
// yet, and it made about 2.4 G values/s. The loops below keep the recent values in registers
// and make them with shuffles and adds instead, built from GCC's vector types.
//
// A group of four values at j..j+3, with A = x[j-31..j-28] (older values) and P the four
// values before j: x[j..j+2] = P[1..3] + A[0..2], and x[j+3] = x[j] + A[3] = P[1] + A[0] +
// A[3]. So X = Q(P) + T, with Q(P) = (P1, P2, P3, P1) and T = A + (0, 0, 0, A0). Putting in
// P = Q(P') + T' for the group before it: X = Q(Q(P')) + Q(T') + T, with Q(Q(P')) = (P'2,
// P'3, P'1, P'2). Each group then depends on the one two groups back, so two chains of one
// shuffle and one add run side by side rather than one after the other.
//
// Eight lanes (AVX2's full width) would need shuffles across the two 128-bit halves, which
// take several cycles each: that loop made 3.4 G values/s here, against 4.5 for this one
// (and 4.3 with AVX-512's one-instruction permutes).

using RandomLanes4 = uint32_t __attribute__((vector_size(16)));
using RandomIndex4 = int32_t __attribute__((vector_size(16)));

// Values one at a time into pHist, where pHist[k] is the value at place k - 32 relative to
// the first one made (pHist[32 - 31..31] must hold the last 31 values), and their outputs
// into pWords. A loop's first few values and its last ones go this way.
static inline void FillOneByOne(uint32_t* pHist, uint32_t* pWords, long long nWords)
{
    for (long long t = 0; t < nWords; ++t) {
        pHist[32 + t] = pHist[32 + t - 3] + pHist[32 + t - 31];
        pWords[t] = pHist[32 + t] >> 1; // the lowest bit is dropped
    }
}

// One group of four at pOut: rOld is the group eight back and becomes this one, next the
// group seven back, back2 the group two back; rT holds T of the group before and becomes
// this one's. Inlined into each build of the loop.
__attribute__((always_inline)) static inline void StepFour(RandomLanes4& rOld, RandomLanes4 next,
                                                           RandomLanes4 back2, RandomLanes4& rT,
                                                           uint32_t* pOut)
{
    const RandomLanes4 zero = {};
    const RandomLanes4 a = __builtin_shuffle(rOld, next, RandomIndex4{1, 2, 3, 4});
    const RandomLanes4 t = a + __builtin_shuffle(a, zero, RandomIndex4{4, 4, 4, 0});
    const RandomLanes4 x = __builtin_shuffle(back2, RandomIndex4{2, 3, 1, 2}) +
                           (t + __builtin_shuffle(rT, RandomIndex4{1, 2, 3, 1}));
    const RandomLanes4 out = x >> 1;
    memcpy(pOut, &out, sizeof out);
    rT = t;
    rOld = x;
}

// Fills pWords with the next nWords values after the 31 values in pLast (oldest first),
// and leaves pLast holding the last 31 values made. Four values at a time, the last 32
// values in eight registers and 32 values a pass, so that each group's register is fixed
// and the pass needs no moves. Built for AVX2 and the baseline; it uses only shuffles
// within 128 bits, which both have and which take one cycle.
HOT_LOOP_CLONES static void FillAfter(uint32_t* pLast, uint32_t* pWords, long long nWords)
{
    uint32_t hist[32 + 32];
    hist[0] = 0; // the place 32 back is never read
    memcpy(hist + 1, pLast, kRandomDegree * sizeof hist[0]);
    if (nWords < 32) {
        FillOneByOne(hist, pWords, nWords);
        memcpy(pLast, hist + 1 + nWords, kRandomDegree * sizeof hist[0]);
        return;
    }
    RandomLanes4 r[8];
    memcpy(r, hist, sizeof r); // the groups at places -32 to -4
    RandomLanes4 r0 = r[0], r1 = r[1], r2 = r[2], r3 = r[3];
    RandomLanes4 r4 = r[4], r5 = r[5], r6 = r[6], r7 = r[7];
    // The first group has no T before it: it is made from the group just before, X = Q(P) +
    // T; the first pass then goes on from its second group.
    RandomLanes4 t;
    {
        const RandomLanes4 a = __builtin_shuffle(r0, r1, RandomIndex4{1, 2, 3, 4});
        t = a + __builtin_shuffle(a, RandomLanes4{}, RandomIndex4{4, 4, 4, 0});
        r0 = __builtin_shuffle(r7, RandomIndex4{1, 2, 3, 1}) + t;
        const RandomLanes4 out = r0 >> 1;
        memcpy(pWords, &out, sizeof out);
    }
    StepFour(r1, r2, r7, t, pWords + 4);
    StepFour(r2, r3, r0, t, pWords + 8);
    StepFour(r3, r4, r1, t, pWords + 12);
    StepFour(r4, r5, r2, t, pWords + 16);
    StepFour(r5, r6, r3, t, pWords + 20);
    StepFour(r6, r7, r4, t, pWords + 24);
    StepFour(r7, r0, r5, t, pWords + 28);
    long long w = 32;
    for (; w + 32 <= nWords; w += 32) {
        uint32_t* p = pWords + w;
        StepFour(r0, r1, r6, t, p);
        StepFour(r1, r2, r7, t, p + 4);
        StepFour(r2, r3, r0, t, p + 8);
        StepFour(r3, r4, r1, t, p + 12);
        StepFour(r4, r5, r2, t, p + 16);
        StepFour(r5, r6, r3, t, p + 20);
        StepFour(r6, r7, r4, t, p + 24);
        StepFour(r7, r0, r5, t, p + 28);
    }
    // r0 to r7 hold the last 32 values made, oldest first; the rest one by one.
    const RandomLanes4 last[8] = {r0, r1, r2, r3, r4, r5, r6, r7};
    uint32_t tail[32 + 32];
    memcpy(tail, last, sizeof last);
    FillOneByOne(tail, pWords + w, nWords - w);
    memcpy(pLast, tail + 1 + (nWords - w), kRandomDegree * sizeof tail[0]);
}

// The process's state as the last 31 values, oldest first; mtxRandom must be held.
static void GetLocked(RandomState* pState)
{
    for (int k = 0; k < kRandomDegree; ++k)
        pState->nLast[k] = nRandomRing[(nRandomMade - kRandomDegree + k) & 31];
}

// Makes *pState the process's state; mtxRandom must be held.
static void SetLocked(const RandomState* pState)
{
    for (int k = 0; k < kRandomDegree; ++k)
        nRandomRing[(nRandomMade - kRandomDegree + k) & 31] = pState->nLast[k];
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
