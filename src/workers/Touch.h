// TouchThread, the body of SEQTOUCH and WSTOUCH.
#pragma once

// Thread entry; arg points to a ThreadArg. Returns 0, or -1 when the primary range
// is not set.
void* TouchThread(void* arg);
