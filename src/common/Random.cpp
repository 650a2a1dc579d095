// The process's shared pseudo-random generator (placeholder over the C library's own).
#include "common/Random.h"

#include <cstdlib>
#include <mutex>

static std::mutex mtxRandom;  // guards the C library's generator state

void SeedRandom(unsigned int seed)
{
    std::lock_guard<std::mutex> lock(mtxRandom);
    srandom(seed);
}

int NextRandom()
{
    std::lock_guard<std::mutex> lock(mtxRandom);
    return static_cast<int>(random());
}

void FillRandomWords(uint32_t* pWords, long long nWords)
{
    std::lock_guard<std::mutex> lock(mtxRandom);
    for (long long w = 0; w < nWords; ++w)
        pWords[w] = static_cast<uint32_t>(random());
}
