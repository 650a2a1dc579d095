// getlpagesize, config_hugefs and cleanup: the large page size from /proc/meminfo, and
// the hugetlbfs mount at /mnt/hugefs with the huge page count it needs, which the runs
// of the tool share through the machine state. Called by DriverMain in the parent,
// before any child exists and after the last one has ended.
#include "driver/HugeFs.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <linux/magic.h>
#include <sys/vfs.h>

#include "common/Options.h"
#include "driver/MachineState.h"

namespace {

constexpr int kTokenLen = 64;                          // any /proc/meminfo token fits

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

}  // namespace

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

int getlpagesize()
{
    if (szHugefsDir != nullptr)
        return HugefsPageKB(szHugefsDir);
    return GetLargePageSizeFrom("/proc/meminfo");
}

int HugefsPageKB(const char* szDir)
{
    struct statfs st {};
    if (statfs(szDir, &st) != 0 || static_cast<unsigned long>(st.f_type) != HUGETLBFS_MAGIC) {
        printf("Error: %s is not a hugetlbfs mount.\n", szDir);
        return -1;
    }
    const long long nKB = static_cast<long long>(st.f_bsize) / 1024;
    return nKB > 0 && nKB <= INT_MAX ? static_cast<int>(nKB) : -1;
}

int config_hugefs()
{
    // A mount the operator made (a pod's huge-page volume) is used as it is: nothing is
    // mounted, and the huge page count is raised only when a growth finds too few free.
    if (szHugefsDir != nullptr)
        return 0;
    return JoinLargePages();
}

void cleanup()
{
    LeaveMachineState();
}
