// The page table and the primary range, shared by the pool, the workers and the checkers.
// Defined in Globals.cpp; written by MemSize, PrimaryStart/PrimaryEnd and the remap workers.
#pragma once

constexpr long long kMaxPages = 1048576;   // entries in pMap

extern void* pMap[kMaxPages];    // page k's address; entries below nPages are mapped
extern long long nPages;         // pages in the pool, 0 at start; written only by MemSize
extern long long nPagesize;      // bytes per page; set at start-up, changed by PAGESIZE
extern long long iPrimaryStart;  // first page of the primary range; -1 = unset
extern long long iPrimaryEnd;    // one past the last page of the primary range; -1 = unset
