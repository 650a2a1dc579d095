// WriteThread, the body of WRITENULL, WRITEFF, WRITECYCLE, WRITEINCR and WRITERANDOM.
#pragma once

// Thread entry; arg points to a ThreadArg. Returns 0, -1 for a rejected size, or
// the new nErrors when a pattern buffer could not be allocated.
void* WriteThread(void* arg);

// Sets nSize bytes of pBuffer to the low 8 bits of nValue and returns 0; returns -1
// after "Error: CreatePatternBuffer %lld.\n" for a negative size or a null buffer.
int CreatePatternBuffer(int nValue, long long nSize, unsigned char* pBuffer);
