// Small helpers shared by every subsystem that converts sizes or reads pages.
#pragma once

#include "common/PoolState.h"

// Pages in nKB kilobytes at the current page size, truncated toward zero.
inline long long KbToPages(long long nKB) { return nKB * 1024 / nPagesize; }

// The value is unused; volatile keeps the access in the compiled code.
inline void TouchByte(const void* p) { (void)*static_cast<const volatile unsigned char*>(p); }
