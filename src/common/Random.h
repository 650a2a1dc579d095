// The process's pseudo-random generator, shared by WRITERANDOM, VERIFYRANDOM and WSTOUCH,
// and private copies of it for writers that each start at their own place in its sequence.
// It yields exactly the sequence of the C library's srandom/rand for the same seed.
#pragma once

#include <cstdint>

constexpr int kRandomDegree = 31; // words of generator state

// A generator's state: the last kRandomDegree values it made, oldest first. A copy held by
// one thread draws without any lock and without moving the process's generator.
struct RandomState {
    uint32_t nLast[kRandomDegree];
};

// Seeds the generator as srandom(seed) would. Also seeds the C library's generator.
void SeedRandom(unsigned int seed);

// The next value, as rand() would return it (0 to 2147483647). Thread-safe.
int NextRandom();

// Two successive values of the sequence, as two rand() calls in a row would return them.
struct RandomPair {
    int nFirst;
    int nSecond;
};

// The next two values, drawn under one lock: no other thread's draw falls between them.
// Thread-safe.
RandomPair NextRandomPair();

// Stores the next nWords values in pWords[0..nWords-1], in order, under one lock.
void FillRandomWords(uint32_t* pWords, long long nWords);

// Makes *pState the process's generator, as if it had drawn the values that led there.
void SetRandomState(const RandomState* pState);

// The state after seeding with seed and drawing nDrawn values: the next value it gives is
// value nDrawn of the seed's sequence (counted from 0). Costs about 2 log2(nDrawn)
// polynomial products of 31 x 31 words, whatever nDrawn is.
void RandomStateAt(unsigned int seed, unsigned long long nDrawn, RandomState* pState);

// Stores the next nWords values of *pState in pWords and moves *pState on. No lock: the
// state belongs to the caller.
void FillRandomFrom(RandomState* pState, uint32_t* pWords, long long nWords);
