// Small helpers shared by every subsystem that converts sizes or reads pages.
#pragma once

#include "common/PoolState.h"

// The largest pattern or reference buffer the writers and checkers make, in bytes: a
// larger page is filled and compared in pieces of this size, so that their memory stays
// small beside the pool whatever the page size.
constexpr long long kPatternBytesMax = 1LL << 20;

// Bytes of a pattern or reference buffer for pages of nPageBytes.
inline long long PatternBytes(long long nPageBytes)
{
    return nPageBytes < kPatternBytesMax ? nPageBytes : kPatternBytesMax;
}

// Pages in nKB kilobytes at the current page size, truncated toward zero.
inline long long KbToPages(long long nKB) { return nKB * 1024 / nPagesize; }

// The value is unused; volatile keeps the access in the compiled code.
inline void TouchByte(const void* p) { (void)*static_cast<const volatile unsigned char*>(p); }
