// MemSize: the page pool of separately mapped pages and its backing.
// Called by the interpreter (MEMSIZE) and by DriverMain (MemSize(0) each cycle).
#pragma once

extern int hugefilefd;  // hugetlbfs backing file, -1 until opened by MemSize
extern int filebackfd;  // native backing file, -1 until opened by MemSize

// Grows or shrinks the pool to nKB kilobytes, then resets the primary range to it.
// Returns 0 (at once in the parent), or -1 after its Error line for a negative
// size or a pool of more than kMaxPages pages. A failed mmap or munmap ends the
// process with status nErrors; a failed backing-file step, with status -1.
int MemSize(long long nKB);
