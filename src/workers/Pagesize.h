// PagesizeThread, the body of PAGESIZE: remaps the pages of its slice to a new size.
#pragma once

// Thread entry; arg points to a ThreadArg. Returns 0; a failed remap ends the
// process with status -1.
void* PagesizeThread(void* arg);
