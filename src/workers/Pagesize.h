// PagesizeThread, the body of PAGESIZE: remaps the pages of its slice to a new size.
#pragma once

// Called by the interpreter before it starts the PAGESIZE workers, with the size in
// KB (already known to be above 0). Fixes the old page size and the primary range
// that every worker of this command starts from. Returns 0, or -1 after an Error
// line when the pool cannot take pages of that size (the interpreter then ends the
// process as for a failed PAGESIZE).
int PagesizeBegin(long long nKB);

// Thread entry; arg points to a ThreadArg. Returns 0; a failed remap ends the
// process with status -1.
void* PagesizeThread(void* arg);
