// WriteThread, the body of WRITENULL, WRITEFF, WRITECYCLE, WRITEINCR, WRITERANDOM and
// WRITEADDR.
#pragma once

// Thread entry; arg points to a ThreadArg. Returns 0, -1 for a rejected size, or
// the new nErrors when a pattern buffer could not be allocated.
void* WriteThread(void* arg);
