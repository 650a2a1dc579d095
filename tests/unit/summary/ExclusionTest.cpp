// What to exclude of the bad memory found. The memmap= and badram= texts are checked as
// properties on random sets of bad units, read back from the texts: every bad byte is
// covered, nothing else is, the ranges are the merge of the units (sorted, apart, none
// adjacent), the badram blocks are aligned powers of two, and the same units in any order
// give the same texts. A failing case prints its seed; PAGESTRESS_TEST_SEED replays it.
// The plan from the note of bad pages: each place once, pages without an address and
// pages blamed on a CPU counted apart, the block's lines and the summary's section.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <ctime>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "common/Globals.h"
#include "common/ProcState.h"
#include "summary/BadMemory.h"
#include "summary/Exclusion.h"

namespace {

constexpr unsigned long long kPage = 4096;
constexpr unsigned long long kHuge = 2 << 20;

unsigned long long Parse(const std::string& text)
{
    return std::stoull(text, nullptr, 0);
}

// The memmap= reservations of a text: (start, size); fGrub reads "\$" where the kernel's
// form has "$". Fails the test on anything else.
std::vector<PhysRange> ReadMemmap(const std::string& text, bool fGrub)
{
    std::vector<PhysRange> ranges;
    const std::regex one(fGrub ? R"(memmap=([0-9]+)([KMG]?)\\\$(0x[0-9a-f]+))"
                               : R"(memmap=([0-9]+)([KMG]?)\$(0x[0-9a-f]+))");
    size_t nCovered = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), one), end; it != end; ++it) {
        const std::smatch& m = *it;
        unsigned long long nSize = std::stoull(m[1]);
        nSize <<= m[2] == "G" ? 30 : m[2] == "M" ? 20 : m[2] == "K" ? 10 : 0;
        ranges.push_back({Parse(m[3]), nSize});
        nCovered += m.length() + 1;
    }
    EXPECT_EQ(nCovered, text.size() + 1) << "only reservations, one blank apart: " << text;
    return ranges;
}

// The (address, mask) pairs of a badram= text.
std::vector<std::pair<unsigned long long, unsigned long long>> ReadBadram(const std::string& text)
{
    std::vector<std::pair<unsigned long long, unsigned long long>> pairs;
    EXPECT_EQ(text.rfind("badram=", 0), 0U) << text;
    std::vector<unsigned long long> values;
    size_t at = 7;
    while (at < text.size()) {
        const size_t comma = text.find(',', at);
        values.push_back(Parse(text.substr(at, comma - at)));
        at = comma == std::string::npos ? text.size() : comma + 1;
    }
    EXPECT_EQ(values.size() % 2, 0U) << text;
    for (size_t i = 0; i + 1 < values.size(); i += 2)
        pairs.emplace_back(values[i], values[i + 1]);
    return pairs;
}

bool InUnits(unsigned long long nPage, const std::vector<PhysRange>& units)
{
    return std::any_of(units.begin(), units.end(), [&](const PhysRange& u) {
        return u.nStart <= nPage && nPage < u.nStart + u.nBytes;
    });
}

// Random bad units: system pages crowded into a few MiB so that many touch, some twice,
// and now and then a poisoned large page.
std::vector<PhysRange> RandomUnits(std::mt19937_64& gen)
{
    std::vector<PhysRange> units;
    const int nUnits = std::uniform_int_distribution<int>(1, 40)(gen);
    const unsigned long long nBase =
        std::uniform_int_distribution<unsigned long long>(0, 64)(gen) * kHuge;
    for (int k = 0; k < nUnits; ++k) {
        if (std::uniform_int_distribution<int>(0, 9)(gen) == 0) {
            units.push_back(
                {nBase + std::uniform_int_distribution<unsigned long long>(0, 3)(gen) * kHuge,
                 kHuge});
        } else {
            units.push_back(
                {nBase + std::uniform_int_distribution<unsigned long long>(0, 2047)(gen) * kPage,
                 kPage});
        }
    }
    return units;
}

TEST(ExclusionTest, MemmapAndBadramCoverTheBadUnitsAndNothingElse)
{
    const char* szSeed = getenv("PAGESTRESS_TEST_SEED");
    const unsigned long long nSeed =
        szSeed != nullptr ? std::stoull(szSeed) : static_cast<unsigned long long>(time(nullptr));
    SCOPED_TRACE("seed " + std::to_string(nSeed) + " (replay with PAGESTRESS_TEST_SEED)");
    std::mt19937_64 gen(nSeed);
    for (int nRound = 0; nRound < 200 && !HasFailure(); ++nRound) {
        std::vector<PhysRange> units = RandomUnits(gen);
        const std::vector<PhysRange> ranges = MergeRanges(units);
        const std::vector<PhysRange> blocks = AlignedBlocks(ranges);
        const std::string kernel = MemmapText(ranges, false);
        const std::string grub = MemmapText(ranges, true);
        const std::string badram = BadramText(blocks);

        const std::vector<PhysRange> read = ReadMemmap(kernel, false);
        const std::vector<PhysRange> readGrub = ReadMemmap(grub, true);
        ASSERT_EQ(read.size(), ranges.size());
        ASSERT_EQ(readGrub.size(), ranges.size());
        for (size_t i = 0; i < read.size(); ++i) {
            EXPECT_EQ(read[i].nStart, readGrub[i].nStart);
            EXPECT_EQ(read[i].nBytes, readGrub[i].nBytes);
            // Sorted and apart: two ranges that touch would have been one.
            if (i > 0)
                EXPECT_GT(read[i].nStart, read[i - 1].nStart + read[i - 1].nBytes) << kernel;
        }
        const auto pairs = ReadBadram(badram);
        for (const auto& [nAddress, nMask] : pairs) {
            const unsigned long long nSize = ~nMask + 1;
            EXPECT_EQ(nSize & (nSize - 1), 0U) << "a power of two: " << badram;
            EXPECT_EQ(nAddress & ~nMask, 0U) << "aligned to its size: " << badram;
        }
        // Every page of the region: bad exactly when a reservation and a badram pair hold it.
        std::sort(units.begin(), units.end(), [](auto& a, auto& b) { return a.nStart < b.nStart; });
        const unsigned long long nFirst = units.front().nStart;
        unsigned long long nEnd = 0;
        for (const PhysRange& u : units)
            nEnd = std::max(nEnd, u.nStart + u.nBytes);
        for (unsigned long long nPage = nFirst - std::min(nFirst, 2 * kPage);
             nPage < nEnd + 2 * kPage; nPage += kPage) {
            const bool fBad = InUnits(nPage, units);
            const bool fReserved = InUnits(nPage, read);
            const int nPairs =
                static_cast<int>(std::count_if(pairs.begin(), pairs.end(), [&](const auto& p) {
                    return (nPage & p.second) == p.first;
                }));
            ASSERT_EQ(fReserved, fBad) << "page 0x" << std::hex << nPage << ": " << kernel;
            ASSERT_EQ(nPairs, fBad ? 1 : 0) << "page 0x" << std::hex << nPage << ": " << badram;
        }
        // The same units in another order, some twice, give the same texts.
        std::vector<PhysRange> again = units;
        again.insert(again.end(), units.begin(),
                     units.begin() + static_cast<long>(units.size() / 2));
        std::shuffle(again.begin(), again.end(), gen);
        const std::vector<PhysRange> rangesAgain = MergeRanges(again);
        EXPECT_EQ(MemmapText(rangesAgain, false), kernel);
        EXPECT_EQ(BadramText(AlignedBlocks(rangesAgain)), badram);
    }
}

// The written form: sizes in the largest unit that divides them, addresses in hex.
TEST(ExclusionTest, TextsOfKnownRanges)
{
    struct Case {
        std::vector<PhysRange> ranges;
        const char* szKernel;
        const char* szBadram;
    };
    const Case kCases[] = {
        {{{0x3ca050000, kPage}}, "memmap=4K$0x3ca050000", "badram=0x3ca050000,0xfffffffffffff000"},
        {{{0x109c5e000, 2 * kPage}},
         "memmap=8K$0x109c5e000",
         "badram=0x109c5e000,0xffffffffffffe000"},
        {{{0x109c5f000, 2 * kPage}},
         "memmap=8K$0x109c5f000",
         "badram=0x109c5f000,0xfffffffffffff000,0x109c60000,0xfffffffffffff000"},
        {{{0x554200000, kHuge}, {0x40000000, (1ULL << 30) + kPage}},
         "memmap=2M$0x554200000 memmap=1048580K$0x40000000",
         "badram=0x554200000,0xffffffffffe00000,0x40000000,0xffffffffc0000000,0x80000000,"
         "0xfffffffffffff000"},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(MemmapText(c.ranges, false), c.szKernel);
        EXPECT_EQ(BadramText(AlignedBlocks(c.ranges)), c.szBadram);
    }
    EXPECT_EQ(MemmapText({{0x1000, kPage}, {0x3000, kPage}}, true),
              "memmap=4K\\$0x1000 memmap=4K\\$0x3000");
}

class PlanTest : public testing::Test {
  protected:
    void SetUp() override
    {
        ResetGlobals();
        ResetBadMemory();
        ResetExclusion();
    }
    void TearDown() override
    {
        ResetBadMemory();
        ResetExclusion();
    }
};

// Each place once, the large poisoned unit whole and what lies in it not again, pages
// without an address and pages blamed on a CPU apart, and the block's lines.
TEST_F(PlanTest, PlanFromTheNote)
{
    NoteBadPage(kBadPageChecked, "VerifyIncremental", 37, 0x3ca050004, 0);
    NoteBadPage(kBadPageChecked, "March", 37, 0x3ca050ff8, 0);    // the same frame again
    NoteBadPage(kBadPageChecked, "VerifyFF", 38, 0x3ca051000, 0); // the frame after it
    NoteBadPage(kBadPageUncorrectable, "WriteThread", 3, 0x554300040, 21);
    NoteBadPage(kBadPageChecked, "VerifyRandom", 4, 0x554321008, 0); // inside that 2 MB unit
    NoteBadPage(kBadPageUncorrectable, "TouchThread", 5, -1, 12);    // poisoned, address unknown
    NoteBadPage(kBadPageChecked, "VerifyNULL", 9, 0x109c5f000, 0);
    SetBadPageTriage(LastBadPageEntry(), "reading-cpu 1"); // as the triage after a record
    const ExclusionPlan plan = PlanExclusion();
    EXPECT_EQ(plan.nPages, 3);
    EXPECT_EQ(plan.nWithoutAddress, 1);
    EXPECT_EQ(plan.nBlamedOnCpu, 1);
    const std::vector<std::string> expected = {
        "Bad memory to exclude: 3 pages in 2 ranges; 1 without a physical address, 1 blamed on a "
        "CPU",
        "Kernel command line: memmap=8K$0x3ca050000 memmap=2M$0x554200000",
        "GRUB_CMDLINE_LINUX (/etc/default/grub): memmap=8K\\$0x3ca050000 memmap=2M\\$0x554200000",
        "BadRAM list: badram=0x3ca050000,0xffffffffffffe000,0x554200000,0xffffffffffe00000",
        "Blamed on a CPU, not excluded: pid " + std::to_string(getpid()) +
            " page 9 physical 0x0000000109c5f000 triage reading-cpu 1",
    };
    EXPECT_EQ(ExclusionLines(plan), expected);
    // The plan's units are what --retire asks out: each place once.
    ASSERT_EQ(plan.units.size(), 3U);
    EXPECT_EQ(plan.units[0].nStart, 0x3ca050000ULL);
    EXPECT_EQ(plan.units[1].nStart, 0x3ca051000ULL);
    EXPECT_EQ(plan.units[2].nStart, 0x554200000ULL);
    EXPECT_EQ(plan.units[2].nBytes, kHuge);
}

// More than 4 ranges, or more than the kernel's command line holds, or pages the note had
// no room for: a warning each.
TEST_F(PlanTest, Warnings)
{
    for (int k = 0; k < 5; ++k)
        NoteBadPage(kBadPageChecked, "VerifyFF", k, 0x100000000LL + k * 2 * 4096, 0);
    std::vector<std::string> lines = ExclusionLines(PlanExclusion());
    EXPECT_EQ(lines.back(),
              "Warning: 5 memmap ranges: with more than 4 the kernel no longer places "
              "itself at a random address (KASLR)");
    for (long long k = 5; k < kMaxBadPages + 3; ++k)
        NoteBadPage(kBadPageChecked, "VerifyFF", k, 0x100000000LL + k * 2 * 4096, 0);
    lines = ExclusionLines(PlanExclusion());
    ASSERT_GE(lines.size(), 3U);
    EXPECT_TRUE(
        std::regex_match(lines[lines.size() - 2],
                         std::regex("Warning: the memmap reservations take [0-9]+ characters; "
                                    "the kernel command line holds at most 2048")));
    EXPECT_EQ(lines.back(), "Warning: 3 more bad pages were found than the run could keep");
}

// The summary's section: each page with its DIMM, the exclusions, what --retire did.
TEST_F(PlanTest, SummarySection)
{
    SummaryJson doc = SummaryJson::object();
    AddBadMemorySection(&doc);
    EXPECT_FALSE(doc.contains("bad_memory")) << "nothing found, no --retire: no section";
    BadPage* pPage = BadPageAt(NoteBadPage(kBadPageChecked, "VerifyFF", 37, 0x3ca050004, 0));
    snprintf(pPage->szDimm, sizeof pPage->szDimm, "DIMM_A1 or DIMM_B1");
    snprintf(pPage->szSource, sizeof pPage->szSource, "edac-log,edac-counters");
    pPage->nEvidence = kEvidenceAmbiguous;
    NoteBadPage(kBadPageUncorrectable, "TouchThread", 5, -1, 12);
    NoteRetire(true, "", {{0x3ca050000, kRetireRefused, EBUSY}});
    AddBadMemorySection(&doc);
    const SummaryJson& s = doc["bad_memory"];
    ASSERT_EQ(s["pages"].size(), 2U);
    EXPECT_EQ(s["pages"][0]["physical"], "0x00000003ca050004");
    EXPECT_EQ(s["pages"][0]["dimm"]["labels"], SummaryJson::array({"DIMM_A1", "DIMM_B1"}));
    EXPECT_EQ(s["pages"][0]["dimm"]["evidence"], "ambiguous");
    EXPECT_EQ(s["pages"][0]["dimm"]["sources"], SummaryJson::array({"edac-log", "edac-counters"}));
    EXPECT_EQ(s["pages"][1]["kind"], "uncorrectable");
    EXPECT_TRUE(s["pages"][1]["dimm"].is_null());
    EXPECT_EQ(s["exclusion"]["kernel_command_line"], "memmap=4K$0x3ca050000");
    EXPECT_EQ(s["exclusion"]["without_address"], 1);
    EXPECT_EQ(s["retire"]["pages"][0]["outcome"], "refused");
    EXPECT_EQ(s["retire"]["pages"][0]["errno"], "EBUSY");
}

} // namespace
