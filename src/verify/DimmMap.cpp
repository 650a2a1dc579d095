// LoadDimmMap: the operator's --dimm-map file of physical ranges and their DIMMs, read once
// at start-up by the parent.
#include "verify/DimmMap.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

DimmRange dimmRanges[kMaxDimmRanges];
int nDimmRanges = 0;

namespace {

// An address at p (hex with 0x, or decimal) into *pnValue, with *ppEnd after it; false
// when there is none or it does not fit 64 bits.
bool ParseAddress(const char* p, unsigned long long* pnValue, const char** ppEnd)
{
    if (!isdigit(static_cast<unsigned char>(*p)))
        return false;
    char* pEnd = nullptr;
    errno = 0;
    *pnValue = strtoull(p, &pEnd, 0);
    *ppEnd = pEnd;
    return errno == 0 && pEnd != p;
}

// One line of the map into *pRange; null when it is one, else what is wrong with it.
const char* ParseRangeLine(const char* szLine, DimmRange* pRange)
{
    const char* p = szLine;
    while (isblank(static_cast<unsigned char>(*p)))
        ++p;
    const char* pEnd = nullptr;
    if (!ParseAddress(p, &pRange->nFirst, &pEnd) || *pEnd != '-' ||
        !ParseAddress(pEnd + 1, &pRange->nLast, &pEnd) ||
        !isblank(static_cast<unsigned char>(*pEnd)))
        return "not <first address>-<last address> <label>";
    if (pRange->nLast < pRange->nFirst)
        return "the range ends before it starts";
    CleanReportLabel(pEnd, strlen(pEnd), pRange->szLabel);
    if (pRange->szLabel[0] == '\0')
        return "no label after the range";
    return nullptr;
}

} // namespace

int LoadDimmMap(const char* szPath)
{
    nDimmRanges = 0;
    FILE* fp = fopen(szPath, "re");
    if (fp == nullptr) {
        const int err = errno;
        printf("Error: Can't read the DIMM map %s: %s.\n", szPath, strerror(err));
        return -1;
    }
    char szLine[1024];
    int nLine = 0;
    const char* szWrong = nullptr;
    char szOverlap[kReportLabelLen + 48];
    while (szWrong == nullptr && fgets(szLine, sizeof szLine, fp) != nullptr) {
        ++nLine;
        szLine[strcspn(szLine, "\r\n")] = '\0';
        const char* p = szLine;
        while (isblank(static_cast<unsigned char>(*p)))
            ++p;
        if (*p == '\0' || *p == '#')
            continue;
        if (nDimmRanges == kMaxDimmRanges) {
            szWrong = "more ranges than the 4096 a map may hold";
            break;
        }
        DimmRange* pRange = &dimmRanges[nDimmRanges];
        szWrong = ParseRangeLine(szLine, pRange);
        for (int k = 0; szWrong == nullptr && k < nDimmRanges; ++k) {
            if (pRange->nFirst <= dimmRanges[k].nLast && dimmRanges[k].nFirst <= pRange->nLast) {
                snprintf(szOverlap, sizeof szOverlap, "the range overlaps that of %s",
                         dimmRanges[k].szLabel);
                szWrong = szOverlap;
            }
        }
        if (szWrong == nullptr)
            ++nDimmRanges;
    }
    fclose(fp);
    if (szWrong != nullptr) {
        printf("Error: DIMM map %s line %d: %s.\n", szPath, nLine, szWrong);
        nDimmRanges = 0;
        return -1;
    }
    return 0;
}
