// PrimaryStart and PrimaryEnd, alone and through the reset after MemSize: each
// scenario is a list of steps with the lines, result and range each must give.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/Globals.h"
#include "common/PoolState.h"
#include "common/ProcState.h"
#include "common/ScriptState.h"
#include "pool/Pool.h"
#include "pool/Primary.h"
#include "support/Capture.h"

namespace {

enum class Op { Start, End, Mem };
const char* const kOpNames[] = {"PrimaryStart", "PrimaryEnd", "MemSize"};

struct Step {
    Op op;
    long long nKB;
    int nResult;
    std::vector<std::string> lines;   // "{pid}" stands for this process's id
    long long iStart, iEnd;           // the range after the step
};

struct Scenario {
    const char* szName;
    bool fChild;
    std::vector<Step> steps;
};

// Names a failing scenario instead of dumping its bytes.
void PrintTo(const Scenario& sc, std::ostream* os) { *os << sc.szName; }

std::string WithPid(std::string line)
{
    const std::string pid = std::to_string(getpid());
    for (auto at = line.find("{pid}"); at != std::string::npos; at = line.find("{pid}"))
        line.replace(at, 5, pid);
    return line;
}

const std::string kTenPages[] = {
    "Info: {pid}: MemSize increase 0 to 40960 bytes (40 KB). Now 10 pages.",
    "Info: {pid}: PrimaryEnd 10 (40 KB). Now 10 pages",
    "Info: {pid}: PrimaryStart 0 (0 KB). Now 10 pages",
};
// MEMSIZE 40 on an empty pool: 10 pages of 4 KB and the range on all of them.
const Step kMem40 = {Op::Mem, 40, 0, {kTenPages[0], kTenPages[1], kTenPages[2]}, 0, 10};

const Scenario kScenarios[] = {
    {"Parent",
     false,
     {
         {Op::Start, 0, 0, {}, -1, -1},
         {Op::End, 40, 0, {}, -1, -1},
         {Op::Start, -400, 0, {}, -1, -1},
     }},
    {"BeforeAnyMemsize",
     true,
     {
         {Op::Start, 0, -1, {"Error: PrimaryStart 0. PrimaryEnd is -1. Now 0 pages"}, -1, -1},
         {Op::End, 4, -1, {"Error: PrimaryEnd 1. Now 0"}, -1, -1},
         {Op::End, 0, 0, {"Info: {pid}: PrimaryEnd 0 (0 KB). Now 0 pages"}, -1, 0},
         {Op::Start, 0, 0, {"Info: {pid}: PrimaryStart 0 (0 KB). Now 0 pages"}, 0, 0},
     }},
    {"TenPages",
     true,
     {
         kMem40,
         {Op::Start, 8, 0, {"Info: {pid}: PrimaryStart 2 (8 KB). Now 10 pages"}, 2, 10},
         {Op::End, 4, -1, {"Error: PrimaryEnd 1. PrimaryStart is 2. Now 10 pages"}, 2, 10},
         {Op::End, 40, 0, {"Info: {pid}: PrimaryEnd 10 (40 KB). Now 10 pages"}, 2, 10},
         {Op::End, 44, -1, {"Error: PrimaryEnd 11. Now 10"}, 2, 10},
         {Op::End, -4, -1, {"Error: PrimaryEnd -1. Now 10"}, 2, 10},
         {Op::Start, 44, -1, {"Error: PrimaryStart 11. Now 10"}, 2, 10},
         // Sizes that are not whole pages drop the part page, toward zero.
         {Op::Start, 41, 0, {"Info: {pid}: PrimaryStart 10 (41 KB). Now 10 pages"}, 10, 10},
         {Op::Start, -3, 0, {"Info: {pid}: PrimaryStart 0 (-3 KB). Now 10 pages"}, 0, 10},
         {Op::Start, -4, -1, {"Error: PrimaryStart -1. Now 10"}, 0, 10},
         {Op::End, 7, 0, {"Info: {pid}: PrimaryEnd 1 (7 KB). Now 10 pages"}, 0, 1},
         {Op::Start, 8, -1, {"Error: PrimaryStart 2. PrimaryEnd is 1. Now 10 pages"}, 0, 1},
         // A MEMSIZE that changes nothing keeps a narrowed range.
         {Op::Mem, 40, 0, {"Info: {pid}: MemSize unchanged at 40 KB"}, 0, 1},
         {Op::Mem, -1, -1, {"Error: {pid}: MemSize invalid change requested -1"}, 0, 1},
     }},
    // A shrink below a start that SETPSTART left high still puts the range inside
    // the pool, with the usual pair of lines and no refusal.
    {"ShrinkBelowStart",
     true,
     {
         kMem40,
         {Op::Start, 32, 0, {"Info: {pid}: PrimaryStart 8 (32 KB). Now 10 pages"}, 8, 10},
         {Op::Mem,
          20,
          0,
          {"Info: {pid}: MemSize decrease 40960 to 20480 Bytes (20 KB). Now 5 pages",
           "Info: {pid}: PrimaryEnd 5 (20 KB). Now 5 pages",
           "Info: {pid}: PrimaryStart 0 (0 KB). Now 5 pages"},
          0,
          5},
     }},
    // The same with a shrink of less than a page: the end moves one page down, below
    // a start at the end of the pool.
    {"PartPageShrinkBelowStart",
     true,
     {
         kMem40,
         {Op::Start, 40, 0, {"Info: {pid}: PrimaryStart 10 (40 KB). Now 10 pages"}, 10, 10},
         {Op::Mem,
          38,
          0,
          {"Info: {pid}: MemSize decrease 40960 to 40960 Bytes (40 KB). Now 10 pages",
           "Info: {pid}: PrimaryEnd 9 (38 KB). Now 10 pages",
           "Info: {pid}: PrimaryStart 0 (0 KB). Now 10 pages"},
          0,
          9},
     }},
    // A SETPEND made before the first MEMSIZE is replaced by the reset.
    {"EndBeforeFirstMemsize",
     true,
     {
         {Op::End, 0, 0, {"Info: {pid}: PrimaryEnd 0 (0 KB). Now 0 pages"}, -1, 0},
         kMem40,
     }},
};

class PrimaryTest : public testing::TestWithParam<Scenario> {
  protected:
    void SetUp() override
    {
        ResetGlobals();
        spawn_done = 1;
        if (nPagesize != 4096)
            GTEST_SKIP() << "the cases are written for 4 KB pages";
    }
    void TearDown() override
    {
        fIsSpawned = 1;
        (void)CaptureStdout([] { MemSize(0); });
    }
};

TEST_P(PrimaryTest, StepsGiveTheirLinesAndRange)
{
    const Scenario& sc = GetParam();
    fIsSpawned = sc.fChild ? 1 : 0;
    for (size_t k = 0; k < sc.steps.size(); ++k) {
        const Step& step = sc.steps[k];
        SCOPED_TRACE("step " + std::to_string(k) + ": " + kOpNames[static_cast<int>(step.op)] +
                     "(" + std::to_string(step.nKB) + ")");
        int rc = 0;
        const auto lines = CaptureStdout([&] {
            switch (step.op) {
            case Op::Start:
                rc = PrimaryStart(step.nKB);
                break;
            case Op::End:
                rc = PrimaryEnd(step.nKB);
                break;
            case Op::Mem:
                rc = MemSize(step.nKB);
                break;
            }
        });
        std::vector<std::string> want;
        for (const auto& l : step.lines)
            want.push_back(WithPid(l));
        EXPECT_EQ(rc, step.nResult);
        EXPECT_EQ(lines, want);
        EXPECT_EQ(iPrimaryStart, step.iStart);
        EXPECT_EQ(iPrimaryEnd, step.iEnd);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PrimaryTest, testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.szName); });

}   // namespace
