// ReportSetAside and SetAsideStatus: what becomes of an uncorrectable page once the
// SIGBUS handler has set it aside (pool/SetAside.cpp): its record line, the bad memory
// it counts for the verdict, the run summary's entry and the child's exit status.
#include "summary/Uncorrectable.h"

#include <csignal>
#include <cstdio>
#include <mutex>
#include <unistd.h>

#include "common/Children.h"
#include "common/Options.h"
#include "instrument/Log.h"
#include "pool/Pool.h"
#include "pool/SetAside.h"
#include "summary/BadMemory.h"
#include "summary/Summary.h"

namespace {

// Workers of one command report at once: their lines, the run record and the counts of
// bad memory are written one thread at a time.
std::mutex mtxReport;
long long nLostReported = 0; // lost records already reported; under mtxReport

// The code's name, or its number.
void CodeName(int nCode, char* szCode, size_t nSize)
{
    if (nCode == BUS_MCEERR_AR)
        snprintf(szCode, nSize, "BUS_MCEERR_AR");
    else if (nCode == BUS_MCEERR_AO)
        snprintf(szCode, nSize, "BUS_MCEERR_AO");
    else if (nCode == BUS_ADRERR)
        snprintf(szCode, nSize, "BUS_ADRERR");
    else
        snprintf(szCode, nSize, "%d", nCode);
}

} // namespace

long long ReportSetAside(const char* szUser)
{
    const std::lock_guard<std::mutex> lock(mtxReport);
    long long nReported = 0;
    SetAsideRecord r;
    while (TakeSetAsideRecord(&r)) {
        const char* szCommand = r.szUser != nullptr ? r.szUser : szUser;
        char szPhysical[32];
        if (r.nPhysical >= 0)
            snprintf(szPhysical, sizeof szPhysical, "0x%016llx", r.nPhysical);
        else
            snprintf(szPhysical, sizeof szPhysical, "unknown");
        char szBacking[kBackingPathLen + 32];
        if (r.nBackingOffset >= 0 && szBackingPath[0] != '\0')
            snprintf(szBacking, sizeof szBacking, "%s:%lld", szBackingPath, r.nBackingOffset);
        else
            snprintf(szBacking, sizeof szBacking, "anonymous");
        char szCode[32];
        CodeName(r.nCode, szCode, sizeof szCode);
        LogPrintfLong(
            "Error: %d: %s uncorrectable page %lld offset %lld virtual 0x%016llx physical "
            "%s backing %s signal SIGBUS code %s lsb %d\n",
            static_cast<int>(getpid()), szCommand, r.iPage, r.nOffset, r.nVirtual, szPhysical,
            szBacking, szCode, r.nLsb);
        SummaryNoteUncorrectable(
            {szCommand, r.iPage, r.nOffset, r.nVirtual, r.nPhysical, szBacking, szCode, r.nLsb});
        NoteBadMemory(kChildSetAside);
        (void)NoteBadPage(kBadPageUncorrectable, szCommand, r.iPage, r.nPhysical, r.nLsb);
        ++nReported;
    }
    const long long nLost = nLostSetAsideRecords.load();
    if (nLost > nLostReported) {
        LogPrintf("Error: %d: %lld more uncorrectable pages set aside without a record.\n",
                  static_cast<int>(getpid()), nLost - nLostReported);
        NoteBadMemory(kChildSetAside);
        nLostReported = nLost;
    }
    if (nReported > 0 || nLost > 0)
        NoteChildSetAside(nSetAsidePages.load());
    return nReported;
}

int SetAsideStatus(int nStatus)
{
    const int nShown = nStatus & 0xff;
    if (nSetAsidePages.load() > 0 && (nShown == 0 || nShown == kUnspawnStatus))
        return kUncorrectableStatus;
    return nStatus;
}
