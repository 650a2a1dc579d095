// The process's pseudo-random generator, shared by WRITERANDOM, VERIFYRANDOM and WSTOUCH.
// It yields exactly the sequence of the C library's srandom/rand for the same seed.
#pragma once

#include <cstdint>

// Seeds the generator as srandom(seed) would. Also seeds the C library's generator.
void SeedRandom(unsigned int seed);

// The next value, as rand() would return it (0 to 2147483647). Thread-safe.
int NextRandom();

// Stores the next nWords values in pWords[0..nWords-1], in order, under one lock.
void FillRandomWords(uint32_t* pWords, long long nWords);
