// PlanExclusion with the memmap= and badram= texts it rests on, the block of lines that
// gives them, and the summary's "bad_memory" section. Called by the parent at the end of
// the run, once its children have ended.
#include "summary/Exclusion.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "summary/BadMemory.h"

using json = SummaryJson;

namespace {

// What NoteRetire kept.
bool fRetireNoted = false;
// Read only while fRetireNoted is true; without that flag the summary writes null for "retire" and
// looks at none of these.
bool fRetireAvailable = false;
std::string retireWhy;
// Owned here: NoteRetire and ResetExclusion delete it. Null means no results are held, which
// AddBadMemorySection shows as an empty "pages" list.
std::vector<RetireResult>* pRetireResults = nullptr;

std::string Hex(unsigned long long n)
{
    char sz[24];
    snprintf(sz, sizeof sz, "0x%llx", n);
    return sz;
}

// Pads to 16 digits, so addresses in the summary have one width; Hex leaves the padding out for
// the kernel and badram texts.
std::string Hex16(unsigned long long n)
{
    char sz[24];
    snprintf(sz, sizeof sz, "0x%016llx", n);
    return sz;
}

// The suffixes of memmap= sizes, largest first.
struct SizeUnit {
    unsigned long long nUnit;
    char cSuffix;
};
constexpr SizeUnit kSizeUnits[] = {{1ULL << 30, 'G'}, {1ULL << 20, 'M'}, {1ULL << 10, 'K'}};

// A size as memmap= takes it: the largest of G, M, K that divides it exactly.
std::string MemmapSize(unsigned long long nBytes)
{
    // The first unit that divides wins, so the table's order matters: 0x180000000 bytes (6 GiB)
    // give "6G", 0x60000000 (1.5 GiB) give "1536M", and 8192 fail G and M and give "8K". Zero
    // would pass the first test as "0G"; MergeRanges drops empty ranges before they get here.
    for (const SizeUnit& unit : kSizeUnits) {
        if (nBytes % unit.nUnit == 0)
            return std::to_string(nBytes / unit.nUnit) + unit.cSuffix;
    }
    return std::to_string(nBytes);
}

// The largest power of two that is at most n (n > 0).
unsigned long long FloorPowerOfTwo(unsigned long long n)
{
    // The builtin counts leading zero bits and is undefined for 0, hence the precondition. For n =
    // 0x3000 it gives 50, and 1 << 13 is 0x2000.
    return 1ULL << (63 - __builtin_clzll(n));
}

// The pieces of szText between the separators szSep, none for "" or szNone.
std::vector<std::string> Split(const char* szText, const char* szSep, const char* szNone)
{
    std::vector<std::string> parts;
    if (szText[0] == '\0' || strcmp(szText, szNone) == 0)
        return parts;
    const std::string text = szText;
    const size_t nSep = strlen(szSep);
    size_t at = 0;
    // "A or B" with " or ": the separator is found at 1, "A" is kept, the search goes on at 1 + 4
    // = 5, and the rest, "B", ends the loop. Two separators in a row would give an empty piece.
    for (;;) {
        const size_t next = text.find(szSep, at);
        parts.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos)
            return parts;
        at = next + nSep;
    }
}

std::vector<std::string> ExclusionWarnings(const ExclusionPlan& plan)
{
    std::vector<std::string> warnings;
    const int nRanges = static_cast<int>(plan.ranges.size());
    // The message spells out the 4, so a change of the constant needs a change of the text too.
    if (nRanges > kMaxMemmapRangesForKaslr)
        warnings.push_back(std::to_string(nRanges) +
                           " memmap ranges: with more than 4 the kernel no longer places itself "
                           "at a random address (KASLR)");
    // Measured without GRUB's backslashes, and for the reservations alone: whatever else stands on
    // the command line is not counted.
    const size_t nChars = MemmapText(plan.ranges, false).size();
    if (nChars > static_cast<size_t>(kCommandLineMax))
        warnings.push_back("the memmap reservations take " + std::to_string(nChars) +
                           " characters; the kernel command line holds at most 2048");
    if (plan.nLost > 0)
        warnings.push_back(std::to_string(plan.nLost) +
                           " more bad pages were found than the run could keep");
    return warnings;
}

json PageEntry(const BadPage& page)
{
    // Negative numbers mark an unknown child or address and become null, so a reader can't take -1
    // for a value. "excluded" needs both the verdict and a known unit, the same two tests by which
    // PlanExclusion picks its units.
    json entry = {{"pid", page.pid},
                  {"child", page.nChild >= 0 ? json(page.nChild) : json(nullptr)},
                  {"kind", page.nKind == kBadPageUncorrectable ? "uncorrectable" : "bad_page"},
                  {"command", page.szCommand},
                  {"page", page.iPage},
                  {"physical", page.nPhysical >= 0
                                   ? json(Hex16(static_cast<unsigned long long>(page.nPhysical)))
                                   : json(nullptr)},
                  {"triage", page.szTriage},
                  {"excluded", BadPageExcluded(page) && page.nUnit >= 0}};
    if (page.nPhysical >= 0 && page.nEvidence != kEvidencePending) {
        json labels = json::array();
        // A page whose DIMM could be one of several gives one label for each; "unknown" gives an
        // empty list, which differs from the null "dimm" below.
        for (const std::string& label : Split(page.szDimm, " or ", "unknown"))
            labels.push_back(label);
        json sources = json::array();
        for (const std::string& source : Split(page.szSource, ",", "none"))
            sources.push_back(source);
        entry["dimm"] = {
            {"labels", labels}, {"evidence", EvidenceName(page.nEvidence)}, {"sources", sources}};
    } else {
        entry["dimm"] = nullptr; // no address, or its process ended before it could say
    }
    return entry;
}

} // namespace

std::vector<PhysRange> MergeRanges(std::vector<PhysRange> units)
{
    // Once sorted by start, a range can only touch the last merged one, so a single pass is
    // enough.
    std::sort(units.begin(), units.end(), [](const PhysRange& a, const PhysRange& b) {
        return a.nStart != b.nStart ? a.nStart < b.nStart : a.nBytes < b.nBytes;
    });
    std::vector<PhysRange> merged;
    for (const PhysRange& unit : units) {
        if (unit.nBytes == 0)
            continue;
        // With <= rather than <, adjacent ranges join as well: 0x1000 and 0x2000, each 0x1000
        // long, become one of 0x2000 bytes. Fewer ranges mean a shorter command line and help to
        // stay within the KASLR limit.
        if (!merged.empty() && unit.nStart <= merged.back().nStart + merged.back().nBytes) {
            PhysRange& last = merged.back();
            // The larger end is taken because the new range may lie wholly inside the last one,
            // which must not shrink.
            const unsigned long long nEnd =
                std::max(last.nStart + last.nBytes, unit.nStart + unit.nBytes);
            last.nBytes = nEnd - last.nStart;
        } else {
            merged.push_back(unit);
        }
    }
    return merged;
}

std::vector<PhysRange> AlignedBlocks(const std::vector<PhysRange>& ranges)
{
    std::vector<PhysRange> blocks;
    for (const PhysRange& range : ranges) {
        // Cuts greedily from the low end. For 0x3000 to 0x8000: 0x3000 is aligned to 0x1000, so
        // the first block is 0x1000 long; 0x4000 is aligned to 0x4000 and 0x4000 bytes are left,
        // so the second block takes the rest.
        unsigned long long nAt = range.nStart;
        const unsigned long long nEnd = range.nStart + range.nBytes;
        while (nAt < nEnd) {
            // The block may be no larger than the address's alignment nor than what is left.
            const unsigned long long nAlign = nAt == 0 ? 1ULL << 63 : nAt & (~nAt + 1);
            // The loop condition keeps nEnd - nAt above 0, as FloorPowerOfTwo needs. The alignment
            // is the lowest set bit of nAt; address 0 has none and gets the largest power instead.
            const unsigned long long nSize = std::min(nAlign, FloorPowerOfTwo(nEnd - nAt));
            blocks.push_back({nAt, nSize});
            nAt += nSize;
        }
    }
    return blocks;
}

std::string MemmapText(const std::vector<PhysRange>& ranges, bool fGrub)
{
    std::string text;
    for (const PhysRange& range : ranges) {
        if (!text.empty())
            text += ' ';
        text += "memmap=" + MemmapSize(range.nBytes) + (fGrub ? "\\$" : "$") + Hex(range.nStart);
    }
    return text;
}

std::string BadramText(const std::vector<PhysRange>& blocks)
{
    std::string text = "badram=";
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (i > 0)
            text += ',';
        // The mask clears the offset bits within the block: 0x4000 bytes at 0x4000 give
        // "0x4000,0xffffffffffffc000". This holds only for a power-of-two size at an address
        // aligned to it, so pass the output of AlignedBlocks, not merged ranges.
        text += Hex(blocks[i].nStart) + "," + Hex(~(blocks[i].nBytes - 1));
    }
    return text;
}

bool AnyBadMemory()
{
    return BadPageCount() > 0 || LostBadPages() > 0;
}

ExclusionPlan PlanExclusion()
{
    ExclusionPlan plan;
    plan.nLost = LostBadPages();
    std::vector<PhysRange> units;
    for (long long i = 0; i < BadPageCount(); ++i) {
        const BadPage* pPage = BadPageAt(i);
        // The acquire load comes before any other field is read; an entry not yet marked ready is
        // left out of every count.
        if (pPage == nullptr || pPage->fReady.load(std::memory_order_acquire) == 0)
            continue;
        // Blame is tested before the address, so a page blamed on a CPU that also lacks an address
        // counts only as blamed. The entry's index is kept for ExclusionLines to look up again.
        if (!BadPageExcluded(*pPage)) {
            ++plan.nBlamedOnCpu;
            plan.cpuEntries.push_back(i);
        } else if (pPage->nUnit < 0) {
            ++plan.nWithoutAddress;
        } else {
            units.push_back({static_cast<unsigned long long>(pPage->nUnit),
                             static_cast<unsigned long long>(pPage->nUnitBytes)});
        }
    }
    // One unit per place: a page found again (another check, child or cycle), or lying
    // in a larger poisoned unit, counts once.
    std::sort(units.begin(), units.end(), [](const PhysRange& a, const PhysRange& b) {
        // The larger unit comes first at equal starts, the reverse of MergeRanges, so that the
        // smaller one is met second and dropped as contained.
        return a.nStart != b.nStart ? a.nStart < b.nStart : a.nBytes > b.nBytes;
    });
    for (const PhysRange& unit : units) {
        if (!plan.units.empty()) {
            const PhysRange& last = plan.units.back();
            // A unit of 0x1000 at 0x201000 ends at 0x202000, within one of 0x200000 at 0x200000,
            // and is skipped. Looking at the last kept unit is enough, since starts are sorted and
            // each kept unit ends beyond the one before. A partial overlap stays a unit of its own
            // and is joined only in the ranges.
            if (unit.nStart + unit.nBytes <= last.nStart + last.nBytes)
                continue; // inside the unit before it
        }
        plan.units.push_back(unit);
    }
    // Counts units whatever their size, so a large poisoned unit adds one.
    plan.nPages = static_cast<long long>(plan.units.size());
    plan.ranges = MergeRanges(plan.units);
    plan.blocks = AlignedBlocks(plan.ranges);
    return plan;
}

std::vector<std::string> ExclusionLines(const ExclusionPlan& plan)
{
    std::vector<std::string> lines;
    lines.push_back("Bad memory to exclude: " + std::to_string(plan.nPages) + " pages in " +
                    std::to_string(plan.ranges.size()) + " ranges; " +
                    std::to_string(plan.nWithoutAddress) + " without a physical address, " +
                    std::to_string(plan.nBlamedOnCpu) + " blamed on a CPU");
    if (!plan.ranges.empty()) {
        lines.push_back("Kernel command line: " + MemmapText(plan.ranges, false));
        lines.push_back("GRUB_CMDLINE_LINUX (/etc/default/grub): " + MemmapText(plan.ranges, true));
        lines.push_back("BadRAM list: " + BadramText(plan.blocks));
    }
    for (const long long iEntry : plan.cpuEntries) {
        // Not checked for null: PlanExclusion stored only indexes whose entry it had found, so the
        // plan must be used while the note still holds them.
        const BadPage* pPage = BadPageAt(iEntry);
        char szLine[256];
        char szPhysical[32] = "unknown";
        if (pPage->nPhysical >= 0)
            snprintf(szPhysical, sizeof szPhysical, "0x%016llx", pPage->nPhysical);
        snprintf(szLine, sizeof szLine,
                 "Blamed on a CPU, not excluded: pid %d page %lld physical %s triage %s",
                 pPage->pid, pPage->iPage, szPhysical, pPage->szTriage);
        lines.push_back(szLine);
    }
    for (const std::string& warning : ExclusionWarnings(plan))
        lines.push_back("Warning: " + warning);
    return lines;
}

void NoteRetire(bool fAvailable, const char* szWhy, const std::vector<RetireResult>& results)
{
    try {
        fRetireNoted = true;
        fRetireAvailable = fAvailable;
        retireWhy = szWhy != nullptr ? szWhy : "";
        // A second call replaces the first one's results. If making the new copy throws, the
        // handler clears the pointer just freed, so that no later call reads or deletes it again.
        delete pRetireResults;
        pRetireResults = new std::vector<RetireResult>(results);
    } catch (const std::exception&) {
        pRetireResults = nullptr; // the summary then lists no result
    }
}

void AddBadMemorySection(SummaryJson* pDoc)
{
    // A noted --retire gets the section even when no bad page was found, so its outcome is still
    // reported.
    if (!AnyBadMemory() && !fRetireNoted)
        return;
    json section;
    section["evidence_sources"] = {
        {"kernel_log", evidenceSources.szKernelLog[0] != '\0' ? json(evidenceSources.szKernelLog)
                                                              : json(nullptr)},
        {"edac", evidenceSources.szEdac[0] != '\0' ? json(evidenceSources.szEdac) : json(nullptr)},
        {"rasdaemon", evidenceSources.szRasdaemon[0] != '\0' ? json(evidenceSources.szRasdaemon)
                                                             : json(nullptr)},
        {"dimm_map",
         evidenceSources.szDimmMap[0] != '\0' ? json(evidenceSources.szDimmMap) : json(nullptr)}};
    json pages = json::array();
    for (long long i = 0; i < BadPageCount(); ++i) {
        const BadPage* pPage = BadPageAt(i);
        // The same readiness test as in PlanExclusion, but pages blamed on a CPU or without an
        // address are listed too.
        if (pPage != nullptr && pPage->fReady.load(std::memory_order_acquire) != 0)
            pages.push_back(PageEntry(*pPage));
    }
    section["pages"] = pages;
    section["lost_pages"] = LostBadPages();

    const ExclusionPlan plan = PlanExclusion();
    json ranges = json::array();
    for (const PhysRange& range : plan.ranges)
        ranges.push_back({{"address", Hex16(range.nStart)}, {"bytes", range.nBytes}});
    json warnings = json::array();
    for (const std::string& warning : ExclusionWarnings(plan))
        warnings.push_back(warning);
    // Without ranges the three texts become null; BadramText would otherwise give a bare
    // "badram=".
    const bool fRanges = !plan.ranges.empty();
    section["exclusion"] = {
        {"pages", plan.nPages},
        {"without_address", plan.nWithoutAddress},
        {"blamed_on_cpu", plan.nBlamedOnCpu},
        {"ranges", ranges},
        {"kernel_command_line", fRanges ? json(MemmapText(plan.ranges, false)) : json(nullptr)},
        {"grub", fRanges ? json(MemmapText(plan.ranges, true)) : json(nullptr)},
        {"badram", fRanges ? json(BadramText(plan.blocks)) : json(nullptr)},
        {"warnings", warnings}};

    if (fRetireNoted) {
        json results = json::array();
        // Null when the copy could not be made: "retire" then still tells availability, with no
        // pages.
        if (pRetireResults != nullptr) {
            for (const RetireResult& r : *pRetireResults) {
                char szNumber[16];
                results.push_back(
                    {{"address", Hex16(r.nAddress)},
                     {"outcome", RetireOutcomeKey(r.nOutcome)},
                     {"errno", r.nErrno != 0 ? json(ErrnoName(r.nErrno, szNumber, sizeof szNumber))
                                             : json(nullptr)},
                     {"reason", r.nErrno != 0 ? json(RetireReason(r.nErrno)) : json(nullptr)}});
            }
        }
        section["retire"] = {{"available", fRetireAvailable},
                             {"reason", fRetireAvailable ? json(nullptr) : json(retireWhy)},
                             {"pages", results}};
    } else {
        section["retire"] = nullptr;
    }
    (*pDoc)["bad_memory"] = section;
}

void ResetExclusion()
{
    fRetireNoted = false;
    fRetireAvailable = false;
    retireWhy.clear();
    delete pRetireResults;
    // Cleared after the delete, because the next NoteRetire deletes whatever the pointer holds.
    pRetireResults = nullptr;
}
