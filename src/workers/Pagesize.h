// PAGESIZE: PagesizeBegin checks the new size and fixes what the command starts from;
// PagesizeThread, run by the controller's workers, remaps the pages of its slice.
#pragma once

// Called by the interpreter before it starts the PAGESIZE workers, with the size in
// KB (already known to be above 0). Fixes, once for the whole command, the old page
// size and the primary range that every worker of this command starts from, so the
// result does not depend on the order in which the workers finish. With nThreads
// below 1 it does nothing (no worker runs, the pool keeps its page size).
// Returns -1 after an "Error: " line, changing nothing, when the new page size
// (the next multiple of the system page size above nKB) is 2,097,152 KB or more, is
// not a multiple of the large page size with -L, when the pool is file-backed
// (-L or -f) and holds pages, or when /proc/sys/vm/max_map_count cannot be raised to
// leave room for the remap. Otherwise it resizes the pages that lie in no worker's
// slice (outside the primary range and the remainder at its end), so every page
// has the new size once the workers are done, and returns 0. A failed resize of one
// of those pages ends the process with status -1 after its Error line.
int PagesizeBegin(long long nKB);

// Thread entry; arg points to a ThreadArg. Prints its Begin and End lines, remaps its
// slice of the primary range, then sets nPagesize to the new size and resets the
// primary range to the whole pool. Returns 0; a failed remap ends the process with
// status -1.
void* PagesizeThread(void* arg);

// The max_map_count a remap of a pool of nPagesTotal pages asks for: a page moved out of
// a run of merged anonymous mappings leaves the run split, up to about two maps per page,
// and the process needs room for its other maps besides.
long long MapCountForRemap(long long nPagesTotal);
