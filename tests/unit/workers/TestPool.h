// The pool for the worker and checker tests: nCount pages of nBytes each, grown and
// emptied through MemSize as the MEMSIZE command does.
#pragma once

#include "common/PoolState.h"
#include "common/ProcState.h"
#include "pool/Pool.h"
#include "support/Capture.h"

// Sets the page size to nBytes and grows the empty pool to nCount pages, quietly.
// Returns false when the pool did not get them.
inline bool MapTestPool(long long nCount, long long nBytes)
{
    fIsSpawned = 1;  // the pool is held only in a child
    nPagesize = nBytes;
    int nResult = -1;
    (void)CaptureStdout([&] { nResult = MemSize(nCount * nBytes / 1024); });
    return nResult == 0 && nPages == nCount;
}

// Empties the pool (also when the test switched to the parent's role).
inline void UnmapTestPool()
{
    const int fWas = fIsSpawned;
    fIsSpawned = 1;
    (void)CaptureStdout([] { (void)MemSize(0); });
    fIsSpawned = fWas;
}
