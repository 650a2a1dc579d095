// A pool for the worker and checker tests: nCount pages of nBytes each, one anonymous
// mapping per page as the pool keeps them, so that these tests depend only on the page
// table and not on how MEMSIZE grows it.
#pragma once

#include <sys/mman.h>

#include "common/PoolState.h"

// Maps the pages into pMap, sets nPages and nPagesize. Returns false when a mapping fails.
inline bool MapTestPool(long long nCount, long long nBytes)
{
    nPagesize = nBytes;
    for (long long i = 0; i < nCount; ++i) {
        void* p = mmap(nullptr, static_cast<size_t>(nBytes), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return false;
        pMap[i] = p;
        nPages = i + 1;
    }
    return true;
}

// Unmaps every page of the pool and empties it.
inline void UnmapTestPool()
{
    for (long long i = 0; i < nPages; ++i)
        munmap(pMap[i], static_cast<size_t>(nPagesize));
    nPages = 0;
}
