// The primary range: SETPSTART and SETPEND, and the resets after MEMSIZE and PAGESIZE.
#pragma once

// Sets iPrimaryStart to the page at nKB. Returns 0 (also in the parent), or -1
// after its Error line when the page lies outside the pool or past the end.
int PrimaryStart(long long nKB);

// Sets iPrimaryEnd to the page at nKB. Returns 0 (also in the parent), or -1
// after its Error line when the page lies outside the pool or before the start.
int PrimaryEnd(long long nKB);
