// EdacStart and EdacReport with their table of counters (edacCounters): the kernel's
// corrected and uncorrected memory-error counts per memory controller and per DIMM, from
// its EDAC tree in sysfs. Called by DriverMain at start-up and by the checkers.
#include "verify/Edac.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/Children.h"
#include "common/Sysctl.h"
#include "instrument/Log.h"
#include "machine/EdacTree.h"
#include "summary/Summary.h"

EdacCounter edacCounters[kMaxEdacCounters];
int nEdacCounters = 0;

namespace {

constexpr const char* kDefaultEdacRoot = "/sys/devices/system/edac/mc";
constexpr int kEdacPathLen = 1024; // paths built here, terminator included
constexpr int kEdacLabelLen = 64;  // characters of a label kept, terminator included
constexpr int kMaxChannels = 32;   // chN_ce_count files looked for in a row

// snprintf that says whether the whole text fit into szOut; a name that does not fit
// is passed over by the callers.
bool Fits(char* szOut, size_t nLen, const char* szFormat, ...)
    __attribute__((format(printf, 3, 4)));
bool Fits(char* szOut, size_t nLen, const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    const int n = vsnprintf(szOut, nLen, szFormat, args);
    va_end(args);
    return n >= 0 && static_cast<size_t>(n) < nLen;
}

// Reads the first line of szPath into szText (at most nLen - 1 characters, trailing
// white space removed). Returns false when the file cannot be read.
bool ReadLine(const char* szPath, char* szText, int nLen)
{
    if (!ReadSmallFile(szPath, szText, nLen))
        return false;
    char* pEnd = strchr(szText, '\n');
    if (pEnd != nullptr)
        *pEnd = '\0';
    for (size_t n = strlen(szText); n > 0 && isspace(static_cast<unsigned char>(szText[n - 1]));)
        szText[--n] = '\0';
    return true;
}

// The decimal count in szPath; false when the file is missing or holds no number.
bool ReadCount(const char* szPath, long long* pnCount)
{
    char szText[64];
    if (!ReadLine(szPath, szText, sizeof szText))
        return false;
    char* pEnd = nullptr;
    const long long n = strtoll(szText, &pEnd, 10);
    if (pEnd == szText)
        return false;
    *pnCount = n;
    return true;
}

// A label as its line shows it: in double quotes, with quotes and control characters
// made blanks so that the line stays one parseable line.
void ReadLabel(const char* szPath, char (&szLabel)[kEdacLabelLen])
{
    if (!ReadLine(szPath, szLabel, kEdacLabelLen))
        szLabel[0] = '\0';
    for (char* p = szLabel; *p != '\0'; ++p) {
        if (*p == '"' || iscntrl(static_cast<unsigned char>(*p)))
            *p = ' ';
    }
}

// The entries of szDir that pass pfnFilter, in numeric order; *pnEntries gets their
// number (0 when the directory cannot be read). Free with FreeEntries.
dirent** ListEntries(const char* szDir, int (*pfnFilter)(const dirent*), int* pnEntries)
{
    dirent** pList = nullptr;
    const int n = scandir(szDir, &pList, pfnFilter, versionsort);
    *pnEntries = n > 0 ? n : 0;
    return n > 0 ? pList : nullptr;
}

void FreeEntries(dirent** pList, int nEntries)
{
    for (int k = 0; k < nEntries; ++k)
        free(pList[k]);
    free(pList);
}

// Where the counters are read into: an array of kMaxEdacCounters and its fill.
struct CounterSink {
    EdacCounter* pCounters;
    int nCounters;
};

// Adds the counter szDir/szFile below the root (szSub is szDir relative to the root)
// when it can be read.
void AddCounter(CounterSink* pSink, const char* szDir, const char* szSub, const char* szFile,
                const char* szWhere)
{
    if (pSink->nCounters >= kMaxEdacCounters)
        return;
    char szPath[kEdacPathLen];
    long long nCount = 0;
    if (!Fits(szPath, sizeof szPath, "%s/%s", szDir, szFile) || !ReadCount(szPath, &nCount))
        return;
    EdacCounter* pCounter = &pSink->pCounters[pSink->nCounters];
    if (!Fits(pCounter->szName, sizeof pCounter->szName, "%s/%s", szSub, szFile) ||
        !Fits(pCounter->szWhere, sizeof pCounter->szWhere, "%s", szWhere) ||
        !Fits(pCounter->szCounter, sizeof pCounter->szCounter, "%s", szFile))
        return;
    pCounter->nCount = nCount;
    ++pSink->nCounters;
}

// The DIMM (or rank) entries of controller szMc: dimm_ce_count and dimm_ue_count with
// the DIMM's label. Returns how many entries there were.
int ReadDimms(CounterSink* pSink, const char* szMcDir, const char* szMc)
{
    int nDimms = 0;
    dirent** pDimms = ListEntries(szMcDir, IsEdacDimm, &nDimms);
    for (int d = 0; d < nDimms; ++d) {
        const char* szDimm = pDimms[d]->d_name;
        char szDir[kEdacPathLen];
        char szSub[kEdacNameLen];
        char szPath[kEdacPathLen];
        char szLabel[kEdacLabelLen];
        char szWhere[kEdacWhereLen];
        if (!Fits(szDir, sizeof szDir, "%s/%s", szMcDir, szDimm) ||
            !Fits(szSub, sizeof szSub, "%s/%s", szMc, szDimm) ||
            !Fits(szPath, sizeof szPath, "%s/dimm_label", szDir))
            continue;
        ReadLabel(szPath, szLabel);
        if (!Fits(szWhere, sizeof szWhere, "%s %s \"%s\"", szMc, szDimm, szLabel))
            continue;
        AddCounter(pSink, szDir, szSub, "dimm_ce_count", szWhere);
        AddCounter(pSink, szDir, szSub, "dimm_ue_count", szWhere);
    }
    FreeEntries(pDimms, nDimms);
    return nDimms;
}

// The chip-select rows of controller szMc, as kernels without DIMM entries show them:
// each row's ue_count, and each channel's chN_ce_count with its chN_dimm_label.
void ReadRows(CounterSink* pSink, const char* szMcDir, const char* szMc)
{
    int nRows = 0;
    dirent** pRows = ListEntries(szMcDir, IsEdacRow, &nRows);
    for (int r = 0; r < nRows; ++r) {
        const char* szRow = pRows[r]->d_name;
        char szDir[kEdacPathLen];
        char szSub[kEdacNameLen];
        char szWhere[kEdacWhereLen];
        if (!Fits(szDir, sizeof szDir, "%s/%s", szMcDir, szRow) ||
            !Fits(szSub, sizeof szSub, "%s/%s", szMc, szRow) ||
            !Fits(szWhere, sizeof szWhere, "%s %s", szMc, szRow))
            continue;
        AddCounter(pSink, szDir, szSub, "ue_count", szWhere);
        for (int ch = 0; ch < kMaxChannels; ++ch) {
            char szFile[kEdacFileLen];
            char szPath[kEdacPathLen];
            char szLabelPath[kEdacPathLen];
            char szLabel[kEdacLabelLen];
            if (!Fits(szFile, sizeof szFile, "ch%d_ce_count", ch) ||
                !Fits(szPath, sizeof szPath, "%s/%s", szDir, szFile) || access(szPath, R_OK) != 0)
                break; // channels are numbered from 0 without gaps
            if (!Fits(szLabelPath, sizeof szLabelPath, "%s/ch%d_dimm_label", szDir, ch))
                break;
            ReadLabel(szLabelPath, szLabel);
            if (Fits(szWhere, sizeof szWhere, "%s %s \"%s\"", szMc, szRow, szLabel))
                AddCounter(pSink, szDir, szSub, szFile, szWhere);
        }
    }
    FreeEntries(pRows, nRows);
}

// Reads every counter under the root into pCounters (kMaxEdacCounters entries).
// Returns how many were read.
int ReadEdacCounters(EdacCounter* pCounters)
{
    CounterSink sink = {pCounters, 0};
    const char* szRoot = EdacRoot();
    int nMcs = 0;
    dirent** pMcs = ListEntries(szRoot, IsEdacController, &nMcs);
    for (int m = 0; m < nMcs; ++m) {
        const char* szMc = pMcs[m]->d_name;
        char szMcDir[kEdacPathLen];
        if (!Fits(szMcDir, sizeof szMcDir, "%s/%s", szRoot, szMc))
            continue;
        AddCounter(&sink, szMcDir, szMc, "ce_count", szMc);
        AddCounter(&sink, szMcDir, szMc, "ue_count", szMc);
        // Kernels that list DIMMs often keep the older rows beside them: the same
        // errors, counted twice. The rows are read only where no DIMM is listed.
        if (ReadDimms(&sink, szMcDir, szMc) == 0)
            ReadRows(&sink, szMcDir, szMc);
    }
    FreeEntries(pMcs, nMcs);
    return sink.nCounters;
}

// A label read for naming a DIMM: as ReadLabel, without the line's quotes, and with the
// trailing blanks of dimm_location gone.
void ReadDimmLabel(const char* szPath, char (&szLabel)[kEdacLabelLen])
{
    ReadLabel(szPath, szLabel);
    for (size_t n = strlen(szLabel); n > 0 && szLabel[n - 1] == ' ';)
        szLabel[--n] = '\0';
}

// The DIMM entries of controller szMc into pDimms (room for nMax); returns how many.
int ReadControllerDimms(const char* szMcDir, const char* szMc, EdacDimm* pDimms, int nMax)
{
    int nFilled = 0;
    int nEntries = 0;
    dirent** pEntries = ListEntries(szMcDir, IsEdacDimm, &nEntries);
    for (int d = 0; d < nEntries && nFilled < nMax; ++d) {
        const char* szDimm = pEntries[d]->d_name;
        char szDir[kEdacPathLen];
        char szPath[kEdacPathLen];
        char szLabel[kEdacLabelLen];
        char szLocation[kEdacLabelLen];
        long long nCe = 0;
        long long nUe = 0;
        EdacDimm* pDimm = &pDimms[nFilled];
        if (!Fits(szDir, sizeof szDir, "%s/%s", szMcDir, szDimm) ||
            !Fits(pDimm->szName, sizeof pDimm->szName, "%s/%s", szMc, szDimm))
            continue;
        const bool fCe =
            Fits(szPath, sizeof szPath, "%s/dimm_ce_count", szDir) && ReadCount(szPath, &nCe);
        const bool fUe =
            Fits(szPath, sizeof szPath, "%s/dimm_ue_count", szDir) && ReadCount(szPath, &nUe);
        if (!fCe && !fUe)
            continue;
        szLabel[0] = szLocation[0] = '\0';
        if (Fits(szPath, sizeof szPath, "%s/dimm_label", szDir))
            ReadDimmLabel(szPath, szLabel);
        if (Fits(szPath, sizeof szPath, "%s/dimm_location", szDir))
            ReadDimmLabel(szPath, szLocation);
        // A label too long for the entry is kept cut short.
        if (szLabel[0] != '\0')
            (void)Fits(pDimm->szLabel, sizeof pDimm->szLabel, "%s", szLabel);
        else if (szLocation[0] != '\0')
            (void)Fits(pDimm->szLabel, sizeof pDimm->szLabel, "%s %s", szMc, szLocation);
        else
            (void)Fits(pDimm->szLabel, sizeof pDimm->szLabel, "%s %s", szMc, szDimm);
        pDimm->nErrors = nCe + nUe;
        ++nFilled;
    }
    FreeEntries(pEntries, nEntries);
    return nFilled;
}

// The channels of the chip-select rows of controller szMc, as kernels without DIMM
// entries show them, into pDimms (room for nMax); returns how many.
int ReadRowChannels(const char* szMcDir, const char* szMc, EdacDimm* pDimms, int nMax)
{
    int nFilled = 0;
    int nRows = 0;
    dirent** pRows = ListEntries(szMcDir, IsEdacRow, &nRows);
    for (int r = 0; r < nRows; ++r) {
        for (int ch = 0; ch < kMaxChannels && nFilled < nMax; ++ch) {
            char szPath[kEdacPathLen];
            char szLabel[kEdacLabelLen];
            long long nCe = 0;
            if (!Fits(szPath, sizeof szPath, "%s/%s/ch%d_ce_count", szMcDir, pRows[r]->d_name,
                      ch) ||
                !ReadCount(szPath, &nCe))
                break; // channels are numbered from 0 without gaps
            EdacDimm* pDimm = &pDimms[nFilled];
            if (!Fits(pDimm->szName, sizeof pDimm->szName, "%s/%s/ch%d", szMc, pRows[r]->d_name,
                      ch))
                continue;
            szLabel[0] = '\0';
            if (Fits(szPath, sizeof szPath, "%s/%s/ch%d_dimm_label", szMcDir, pRows[r]->d_name, ch))
                ReadDimmLabel(szPath, szLabel);
            if (szLabel[0] != '\0')
                (void)Fits(pDimm->szLabel, sizeof pDimm->szLabel, "%s", szLabel);
            else
                (void)Fits(pDimm->szLabel, sizeof pDimm->szLabel, "%s %s channel %d", szMc,
                           pRows[r]->d_name, ch);
            pDimm->nErrors = nCe;
            ++nFilled;
        }
    }
    FreeEntries(pRows, nRows);
    return nFilled;
}

} // namespace

int ReadEdacDimms(EdacDimm* pDimms, int nMax)
{
    int nFilled = 0;
    const char* szRoot = EdacRoot();
    int nMcs = 0;
    dirent** pMcs = ListEntries(szRoot, IsEdacController, &nMcs);
    for (int m = 0; m < nMcs && nFilled < nMax; ++m) {
        const char* szMc = pMcs[m]->d_name;
        char szMcDir[kEdacPathLen];
        if (!Fits(szMcDir, sizeof szMcDir, "%s/%s", szRoot, szMc))
            continue;
        // As for the counters: the rows only where no DIMM is listed.
        const int nDimms = ReadControllerDimms(szMcDir, szMc, pDimms + nFilled, nMax - nFilled);
        nFilled +=
            nDimms > 0 ? nDimms : ReadRowChannels(szMcDir, szMc, pDimms + nFilled, nMax - nFilled);
    }
    FreeEntries(pMcs, nMcs);
    return nFilled;
}

const char* EdacRoot()
{
    const char* szRoot = getenv("PAGESTRESS_EDAC_ROOT");
    return szRoot != nullptr && szRoot[0] != '\0' ? szRoot : kDefaultEdacRoot;
}

void EdacStart()
{
    nEdacCounters = ReadEdacCounters(edacCounters);
}

int EdacReport()
{
    auto* pNow = static_cast<EdacCounter*>(malloc(sizeof(EdacCounter) * kMaxEdacCounters));
    if (pNow == nullptr)
        return 0; // the counters are read again after the next check
    const int nNow = ReadEdacCounters(pNow);
    int nLines = 0;
    for (int k = 0; k < nNow; ++k) {
        const EdacCounter& now = pNow[k];
        for (int j = 0; j < nEdacCounters; ++j) {
            const EdacCounter& before = edacCounters[j];
            if (strcmp(before.szName, now.szName) != 0)
                continue;
            if (now.nCount > before.nCount) {
                LogPrintf("Error: %d: EDAC %s %s rose by %lld to %lld\n", getpid(), now.szWhere,
                          now.szCounter, now.nCount - before.nCount, now.nCount);
                ++nLines;
                // An uncorrected error is bad memory, whatever the checks found.
                if (strstr(now.szCounter, "ue_count") != nullptr)
                    NoteBadMemory(kChildUncorrected);
            }
            break;
        }
    }
    memcpy(edacCounters, pNow, sizeof(EdacCounter) * static_cast<size_t>(nNow));
    nEdacCounters = nNow;
    free(pNow);
    return nLines;
}

int EdacRises(CounterRise* pRises, int nMax)
{
    auto* pNow = static_cast<EdacCounter*>(malloc(sizeof(EdacCounter) * kMaxEdacCounters));
    if (pNow == nullptr)
        return 0; // the metrics then list no counter
    const int nNow = ReadEdacCounters(pNow);
    int nRises = 0;
    for (int k = 0; k < nNow && nRises < nMax; ++k) {
        const EdacCounter& now = pNow[k];
        CounterRise* pRise = &pRises[nRises];
        if (!Fits(pRise->szCounter, sizeof pRise->szCounter, "%s", now.szName))
            continue;
        pRise->nRise = 0;
        // The parent's table still holds what EdacStart read: only children check.
        for (int j = 0; j < nEdacCounters; ++j) {
            if (strcmp(edacCounters[j].szName, now.szName) == 0) {
                if (now.nCount > edacCounters[j].nCount)
                    pRise->nRise = now.nCount - edacCounters[j].nCount;
                break;
            }
        }
        ++nRises;
    }
    free(pNow);
    return nRises;
}
