// ExcludeBadMemory: the exclusion block and --retire at the end of the run, from the note
// of bad pages every child fed (summary/BadMemory.h). Called by the parent's ends.
#include "script/Exclude.h"

#include <exception>
#include <string>
#include <vector>

#include "common/Options.h"
#include "common/ProcState.h"
#include "instrument/Log.h"
#include "machine/Retire.h"
#include "summary/Exclusion.h"

namespace {

bool fExcluded = false; // the block was printed: the ends of a run may meet

// Asks the kernel to take each unit out, one line per outcome, and keeps the outcomes.
void RetireUnits(const std::vector<PhysRange>& units)
{
    char szWhy[512] = "";
    const bool fAvailable = RetireAvailable(szWhy, sizeof szWhy);
    std::vector<RetireResult> results;
    if (!fAvailable) {
        LogPrintfLong("Info: Retire: not available: %s\n", szWhy);
    } else {
        for (const PhysRange& unit : units) {
            const RetireResult r = RetirePage(unit.nStart);
            results.push_back(r);
            char szNumber[16];
            if (r.nOutcome == kRetireDone || r.nOutcome == kRetireAlreadyPoisoned)
                LogPrintf("Info: Retire 0x%016llx: %s\n", r.nAddress,
                          RetireOutcomeText(r.nOutcome));
            else
                LogPrintfLong("Info: Retire 0x%016llx: %s (%s: %s)\n", r.nAddress,
                              RetireOutcomeText(r.nOutcome),
                              ErrnoName(r.nErrno, szNumber, sizeof szNumber),
                              RetireReason(r.nErrno));
        }
    }
    NoteRetire(fAvailable, szWhy, results);
}

} // namespace

void ExcludeBadMemory()
{
    if (fIsSpawned != 0 || fExcluded)
        return;
    fExcluded = true;
    try {
        ExclusionPlan plan;
        if (AnyBadMemory()) {
            plan = PlanExclusion();
            for (const std::string& line : ExclusionLines(plan))
                LogPrintfLong("Info: %s\n", line.c_str());
        }
        if (fRetire)
            RetireUnits(plan.units);
    } catch (const std::exception&) {
        LogPrintf("Error: Can't list the bad memory to exclude: out of memory.\n");
    }
}
