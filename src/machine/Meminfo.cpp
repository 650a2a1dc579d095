// GetLargePageSizeFrom: the large page size read from a file in the format of
// /proc/meminfo, and MeminfoKB, any KB figure of it. Called by getlpagesize (the run's
// large page size), the machine state (whether a hugetlbfs mount has the system's
// default page size) and DriverMain (the memory available and installed at start).
#include "machine/Meminfo.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kTokenLen = 64; // any /proc/meminfo token fits

bool IsSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads the next white-space separated token of fp into szToken (at most kTokenLen - 1
// characters kept, the rest of a longer token read and dropped). Returns false at the
// end of the file when no token was left.
bool ReadToken(FILE* fp, char (&szToken)[kTokenLen])
{
    int c = fgetc(fp);
    while (c != EOF && IsSpace(c))
        c = fgetc(fp);
    if (c == EOF)
        return false;
    int nLen = 0;
    while (c != EOF && !IsSpace(c)) {
        if (nLen < kTokenLen - 1)
            szToken[nLen++] = static_cast<char>(c);
        c = fgetc(fp);
    }
    szToken[nLen] = '\0';
    return true;
}

// The positive number made by the leading digits of szText, or -1 when there are no
// leading digits, the number is 0 (no usable page size) or it does not fit in an int.
int LeadingPositiveNumber(const char* szText)
{
    long long nValue = 0;
    int nDigits = 0;
    for (const char* p = szText; *p >= '0' && *p <= '9'; ++p, ++nDigits) {
        nValue = nValue * 10 + (*p - '0');
        if (nValue > INT_MAX)
            return -1;
    }
    if (nDigits == 0 || nValue == 0)
        return -1;
    return static_cast<int>(nValue);
}

} // namespace

int GetLargePageSizeFrom(const char* szPath)
{
    FILE* fp = fopen(szPath, "r");
    if (fp == nullptr) {
        puts("Error: Can't open meminfo file");
        return -1;
    }
    char szPrev[kTokenLen] = {};
    char szToken[kTokenLen] = {};
    int nResult = -1;
    while (ReadToken(fp, szToken)) {
        if (strncmp(szPrev, "Hugepagesize", 12) == 0) {
            nResult = LeadingPositiveNumber(szToken);
            break;
        }
        memcpy(szPrev, szToken, sizeof szPrev);
    }
    fclose(fp);
    return nResult;
}

long long MeminfoKB(const char* szPath, const char* szKey)
{
    FILE* fp = fopen(szPath, "r");
    if (fp == nullptr)
        return -1;
    char szWant[kTokenLen];
    snprintf(szWant, sizeof szWant, "%s:", szKey);
    char szPrev[kTokenLen] = {};
    char szToken[kTokenLen] = {};
    long long nResult = -1;
    while (ReadToken(fp, szToken)) {
        if (strcmp(szPrev, szWant) == 0) {
            char* pEnd = nullptr;
            const long long n = strtoll(szToken, &pEnd, 10);
            nResult = pEnd != szToken && *pEnd == '\0' && n >= 0 ? n : -1;
            break;
        }
        memcpy(szPrev, szToken, sizeof szPrev);
    }
    fclose(fp);
    return nResult;
}
