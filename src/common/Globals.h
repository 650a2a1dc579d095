// ResetGlobals, which puts every shared global back to its start value.
// Called by unit-test fixtures; the program itself never calls it.
#pragma once

// Sets the page table, the primary range, the command table, the settings, the
// process role, the counters and the options back to their start values. nPagesize
// becomes the system page size. Unmaps nothing: callers empty the pool first.
void ResetGlobals();
