// CreatePatternBuffer, which fills the pattern pages of the writers and the reference
// pages of the checkers. Called by WriteThread and by the checkers.
#include "pool/Pattern.h"

#include <cstdio>
#include <cstring>

int CreatePatternBuffer(int nValue, long long nSize, unsigned char* pBuffer)
{
    if (nSize < 0 || pBuffer == nullptr) {
        printf("Error: CreatePatternBuffer %lld.\n", nSize);
        return -1;
    }
    memset(pBuffer, nValue & 0xFF, static_cast<size_t>(nSize));
    return 0;
}
