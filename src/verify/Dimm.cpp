// AttributeBadAddress, and the attribution of a run: DimmStart in the parent at start-up,
// DimmAfterCommand in each child after every command. The reports read are kept in a ring
// per process (the newest kMaxMemoryReports), the DIMM counters as last read.
#include "verify/Dimm.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "common/Options.h"
#include "common/ProcState.h"
#include "instrument/Log.h"
#include "verify/Edac.h"
#include "verify/RasDb.h"

namespace {

constexpr int kMaxMemoryReports = 4096; // reports a process keeps
constexpr int kMaxEdacDimms = 512;      // DIMMs whose counters are compared

// This process's state; a child starts from the parent's (no report, the counters as the
// run started).
MemoryReport memoryReports[kMaxMemoryReports];
ReportSink reportSink = {memoryReports, kMaxMemoryReports, 0};
EdacDimm dimmsBefore[kMaxEdacDimms]; // the counters after the last command
int nDimmsBefore = 0;
EdacDimm dimmsNow[kMaxEdacDimms];
long long nWindow = 0;    // the command being attributed: one more after each
long long iNextEntry = 0; // the first entry of the note not yet looked at

// The DIMMs one verdict names, and the sources that named them.
struct NamedDimms {
    char szLabels[kMaxNamedDimms][kReportLabelLen];
    int nLabels;
    int nSources;
};

// Adds the DIMMs of szLabel (several joined with " or ", as the kernel joins them) as
// named by nSource; a label already named only adds its source.
void AddNamed(NamedDimms* pNamed, const char* szLabel, int nSource)
{
    if (szLabel[0] == '\0')
        return;
    pNamed->nSources |= nSource;
    const char* p = szLabel;
    while (*p != '\0') {
        const char* szOr = strstr(p, " or ");
        const size_t nLen = szOr != nullptr ? static_cast<size_t>(szOr - p) : strlen(p);
        char szOne[kReportLabelLen];
        CleanReportLabel(p, nLen, szOne);
        bool fKnown = szOne[0] == '\0';
        for (int k = 0; k < pNamed->nLabels && !fKnown; ++k)
            fKnown = strcmp(pNamed->szLabels[k], szOne) == 0;
        if (!fKnown && pNamed->nLabels < kMaxNamedDimms)
            snprintf(pNamed->szLabels[pNamed->nLabels++], kReportLabelLen, "%s", szOne);
        p = szOr != nullptr ? szOr + 4 : p + nLen;
    }
}

// Each source's word in lines, in the order lines give them.
struct SourceName {
    int nSource;
    const char* szName;
};
constexpr SourceName kSourceNames[] = {{kSourceEdacLog, "edac-log"},
                                       {kSourceFirmwareLog, "firmware-log"},
                                       {kSourceRasdaemon, "rasdaemon"},
                                       {kSourceEdacCounters, "edac-counters"},
                                       {kSourceDimmMap, "dimm-map"}};

// The sources of nSources, comma-joined in a fixed order.
void SourceText(int nSources, char (&szText)[kDimmSourceLen])
{
    szText[0] = '\0';
    for (const SourceName& name : kSourceNames) {
        if ((nSources & name.nSource) == 0)
            continue;
        const size_t nLen = strlen(szText);
        snprintf(szText + nLen, sizeof szText - nLen, "%s%s", nLen > 0 ? "," : "", name.szName);
    }
    if (szText[0] == '\0')
        snprintf(szText, sizeof szText, "none");
}

// The verdict that names the DIMMs of pNamed: nOne for one DIMM, ambiguous for several.
DimmVerdict Verdict(const NamedDimms& named, int nOne)
{
    DimmVerdict verdict = {};
    verdict.nEvidence = named.nLabels == 1 ? nOne : kEvidenceAmbiguous;
    size_t nLen = 0;
    for (int k = 0; k < named.nLabels; ++k) {
        snprintf(verdict.szDimm + nLen, sizeof verdict.szDimm - nLen, "%s%s", k > 0 ? " or " : "",
                 named.szLabels[k]);
        nLen = strlen(verdict.szDimm);
    }
    SourceText(named.nSources, verdict.szSource);
    return verdict;
}

bool Overlaps(long long nAddress, long long nBytes, long long nOther, long long nOtherBytes)
{
    return nOther < nAddress + nBytes && nAddress < nOther + nOtherBytes;
}

// The DIMMs whose counters rose in this period into pRises (room for nMax); returns how
// many. With fEnd the counters read now start the next period.
int CounterRises(DimmRise* pRises, int nMax, bool fEnd)
{
    const int nNow = ReadEdacDimms(dimmsNow, kMaxEdacDimms);
    int nRises = 0;
    for (int k = 0; k < nNow && nRises < nMax; ++k) {
        for (int j = 0; j < nDimmsBefore; ++j) {
            if (strcmp(dimmsBefore[j].szName, dimmsNow[k].szName) != 0)
                continue;
            if (dimmsNow[k].nErrors > dimmsBefore[j].nErrors) // a reset (a fall) is no rise
                snprintf(pRises[nRises++].szLabel, kReportLabelLen, "%s", dimmsNow[k].szLabel);
            break;
        }
    }
    if (fEnd) {
        memcpy(dimmsBefore, dimmsNow, sizeof(EdacDimm) * static_cast<size_t>(nNow));
        nDimmsBefore = nNow;
    }
    return nRises;
}

// Notes the verdict in the note's entry.
void NoteVerdict(BadPage* pPage, const DimmVerdict& verdict)
{
    snprintf(pPage->szDimm, sizeof pPage->szDimm, "%s", verdict.szDimm);
    snprintf(pPage->szSource, sizeof pPage->szSource, "%s", verdict.szSource);
    pPage->nEvidence = verdict.nEvidence;
}

// Whether an entry of this process before iEntry, from iFrom on, is the same page in the
// same physical unit: its line is printed once.
bool SeenInBatch(long long iFrom, long long iEntry, const BadPage& page)
{
    for (long long i = iFrom; i < iEntry; ++i) {
        const BadPage* pOther = BadPageAt(i);
        if (pOther != nullptr && pOther->fReady.load(std::memory_order_acquire) != 0 &&
            pOther->pid == page.pid && pOther->iPage == page.iPage && pOther->nUnit == page.nUnit)
            return true;
    }
    return false;
}

} // namespace

DimmVerdict AttributeBadAddress(long long nAddress, long long nBytes, long long nCheck,
                                const ReportSink& reports, const DimmRise* pRises, int nRises,
                                const DimmRange* pMap, int nMap)
{
    NamedDimms matched = {};
    NamedDimms near = {};
    for (int k = 0; k < ReportsHeld(reports); ++k) {
        const MemoryReport& report = ReportAt(reports, k);
        if (report.nAddress >= 0) {
            if (Overlaps(nAddress, nBytes, report.nAddress, report.nBytes))
                AddNamed(&matched, report.szLabel, report.nSource);
        } else if (report.nWindow == nCheck) {
            AddNamed(&near, report.szLabel, report.nSource);
        }
    }
    if (matched.nLabels > 0)
        return Verdict(matched, kEvidenceConfirmed);
    for (int k = 0; k < nRises; ++k)
        AddNamed(&near, pRises[k].szLabel, kSourceEdacCounters);
    if (near.nLabels > 0)
        return Verdict(near, kEvidenceCorrelated);
    NamedDimms declared = {};
    const auto nFirst = static_cast<unsigned long long>(nAddress);
    const auto nLast = nFirst + static_cast<unsigned long long>(nBytes) - 1;
    for (int k = 0; k < nMap; ++k) {
        if (pMap[k].nFirst <= nLast && nFirst <= pMap[k].nLast)
            AddNamed(&declared, pMap[k].szLabel, kSourceDimmMap);
    }
    if (declared.nLabels > 0) {
        DimmVerdict verdict = Verdict(declared, kEvidenceDeclared);
        verdict.nEvidence = kEvidenceDeclared; // the map's word only, however many it names
        return verdict;
    }
    DimmVerdict none = {};
    none.nEvidence = kEvidenceNone;
    snprintf(none.szDimm, sizeof none.szDimm, "unknown");
    snprintf(none.szSource, sizeof none.szSource, "none");
    return none;
}

int DimmStart()
{
    if (szDimmMapFile != nullptr) {
        if (LoadDimmMap(szDimmMapFile) != 0)
            return -1;
        snprintf(evidenceSources.szDimmMap, sizeof evidenceSources.szDimmMap, "%s", szDimmMapFile);
    }
    MapBadMemory();
    if (KernelLogStart())
        snprintf(evidenceSources.szKernelLog, sizeof evidenceSources.szKernelLog, "%s",
                 KernelLogPath());
    if (RasdaemonStart())
        snprintf(evidenceSources.szRasdaemon, sizeof evidenceSources.szRasdaemon, "%s",
                 RasdaemonDbPath());
    nDimmsBefore = ReadEdacDimms(dimmsBefore, kMaxEdacDimms);
    if (nDimmsBefore > 0)
        snprintf(evidenceSources.szEdac, sizeof evidenceSources.szEdac, "%s", EdacRoot());
    return 0;
}

int DimmAfterCommand(bool fCheckEnded)
{
    // Only children check memory; the parent's reading would also share its open log
    // with the children it forks later.
    if (fIsSpawned == 0)
        return 0;
    (void)PollKernelLog(nWindow, &reportSink); // the reports are in the ring
    (void)PollRasdaemon(nWindow, &reportSink);
    DimmRise rises[kMaxNamedDimms * 4];
    const int nRises =
        CounterRises(rises, static_cast<int>(sizeof rises / sizeof rises[0]), fCheckEnded);
    const int pid = getpid();
    const long long iFrom = iNextEntry;
    const long long nEntries = BadPageCount();
    int nLines = 0;
    for (long long i = iFrom; i < nEntries; ++i) {
        BadPage* pPage = BadPageAt(i);
        if (pPage->fReady.load(std::memory_order_acquire) == 0 || pPage->pid != pid ||
            pPage->nBadAddress < 0)
            continue;
        const DimmVerdict verdict =
            AttributeBadAddress(pPage->nBadAddress, pPage->nBadBytes, nWindow, reportSink, rises,
                                nRises, dimmRanges, nDimmRanges);
        NoteVerdict(pPage, verdict);
        if (SeenInBatch(iFrom, i, *pPage))
            continue;
        LogPrintfLong("Info: %d: page %lld physical 0x%016llx dimm %s evidence %s %s\n", pid,
                      pPage->iPage, pPage->nPhysical, verdict.szDimm,
                      EvidenceName(verdict.nEvidence), verdict.szSource);
        ++nLines;
    }
    iNextEntry = nEntries;
    if (fCheckEnded)
        ++nWindow;
    return nLines;
}

void ResetDimm()
{
    reportSink.nCount = 0;
    nDimmsBefore = 0;
    nWindow = 0;
    iNextEntry = 0;
    nDimmRanges = 0;
    ResetKernelLog();
    ResetRasdaemon();
}
