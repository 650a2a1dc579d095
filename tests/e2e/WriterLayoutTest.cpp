// What the writers write is what the checkers check, at every worker count: the pool is
// first filled with another pattern by one worker, then written by 1 to 7 workers and
// checked with the same size, over the whole pool, half of it, a pool of 101 pages (which
// no worker count above 1 divides) and a size that is not a whole number of pages. On
// good memory every check passes; a bit flipped in the last page written is still found.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "support/Inject.h"
#include "support/RunTool.h"

namespace {

struct Pattern {
    const char* szSuffix;  // WRITE<suffix> and VERIFY<suffix>
    const char* szChecker; // the checker's name in its lines
    bool fPidInLine;       // its mismatch line carries the process id
    int nCode;             // its return code
};

const Pattern kPatterns[] = {
    {"NULL", "VerifyNULL", false, -11},    {"FF", "VerifyFF", true, -10},
    {"CYCLE", "VerifyCycle", false, -12},  {"INCR", "VerifyIncremental", false, -9},
    {"RANDOM", "VerifyRandom", true, -13},
};

void PrintTo(const Pattern& p, std::ostream* os) { *os << p.szSuffix; }

// The pattern written first, so that a page the writers miss still shows.
const char* Other(const Pattern& p)
{
    return std::string(p.szSuffix) == "INCR" ? "CYCLE" : "INCR";
}

struct PoolSize {
    long long nPool; // pages of 4 KB
    long long nKB;   // write and check size
};

void PrintTo(const PoolSize& s, std::ostream* os) { *os << s.nPool << " pages, " << s.nKB << " KB"; }

class WriterLayoutTest : public testing::TestWithParam<PoolSize> {};

TEST_P(WriterLayoutTest, ChecksPassAtEveryThreadCount)
{
    if (getpagesize() != 4096)
        GTEST_SKIP() << "the scripts size the pool for 4 KB pages";
    const PoolSize& size = GetParam();
    std::string script = "MEMSIZE " + std::to_string(size.nPool * 4) + "\n";
    int nChecks = 0;
    for (const Pattern& p : kPatterns) {
        for (int nWorkers : {1, 2, 3, 4, 7}) {
            script += "THREAD 1\nWRITE" + std::string(Other(p)) + " " +
                      std::to_string(size.nPool * 4) + "\n";
            script += "THREAD " + std::to_string(nWorkers) + "\n";
            script += "WRITE" + std::string(p.szSuffix) + " " + std::to_string(size.nKB) + "\n";
            script += "VERIFY" + std::string(p.szSuffix) + " " + std::to_string(size.nKB) + "\n";
            ++nChecks;
        }
    }
    const ToolResult r = RunScript(script);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.outText;
    EXPECT_EQ(r.CountPrefix("Error"), 0) << r.outText;
    int nCompleted = 0;
    for (const auto& l : r.out)
        nCompleted += l.find(" Completed ") != std::string::npos ? 1 : 0;
    EXPECT_EQ(nCompleted, nChecks) << r.outText;
}

INSTANTIATE_TEST_SUITE_P(Sizes, WriterLayoutTest,
                         testing::Values(PoolSize{64, 256}, PoolSize{64, 128}, PoolSize{101, 404},
                                         PoolSize{101, 201}));

class LastPageFlipTest : public testing::TestWithParam<Pattern> {};

// Seven workers write a pool of 101 pages; the test flips a bit of page 100, the last
// one, in the running child between the write and the check.
TEST_P(LastPageFlipTest, IsFound)
{
    const Pattern& p = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "writing another process's memory needs root";
    ASSERT_EQ(getpagesize(), 4096) << "the script sizes the pool for 4 KB pages";
    constexpr long long kTarget = 100;
    ToolOptions opt;
    opt.options = {"-x", "1"};
    opt.script = std::string("MEMSIZE 404\nWRITEINCR 404\nWAIT 1\nTHREAD 7\nWRITE") + p.szSuffix +
                 " 404\nWAIT 1\nVERIFY" + p.szSuffix + " 404\n";
    opt.timeoutSeconds = 60;
    pid_t child = -1;
    bool fFlipped = false;
    opt.whileRunning = [&](pid_t pid) {
        child = FindChild(pid);
        if (child <= 0)
            return;
        const std::string log = "/tmp/" + std::to_string(pid) + ".long_info.out";
        const std::string joined =
            "Info: " + std::to_string(child) + ": Joined thread #0 from WRITE";
        if (!WaitForLine(log, joined, 1))
            return;
        const uintptr_t address = FindIncrPage(child, kTarget);
        const std::string last = "Info: " + std::to_string(child) + ": Joined thread #6 from WRITE";
        if (address == 0 || !WaitForLine(log, last, 1))
            return;
        // Byte 4: bit 3 of the second word, compared by every checker.
        fFlipped = FlipBit("/proc/" + std::to_string(child) + "/mem",
                           static_cast<off_t>(address + 4), 0x08);
    };
    const ToolResult r = RunTool(opt);
    r.RemoveLogs();
    ASSERT_FALSE(r.timedOut) << r.outText;
    ASSERT_TRUE(fFlipped) << r.outText;
    const std::string pid = std::to_string(child);
    const std::string bad = p.fPidInLine ? "Error: " + pid + ": " + p.szChecker + " at page 100"
                                         : std::string("Error: ") + p.szChecker + " at page 100";
    EXPECT_EQ(r.Count(bad), 1) << r.outText;
    EXPECT_EQ(r.status, 256 + p.nCode) << r.outText;
}

INSTANTIATE_TEST_SUITE_P(Patterns, LastPageFlipTest, testing::ValuesIn(kPatterns),
                         [](const testing::TestParamInfo<Pattern>& info) {
                             return std::string(info.param.szSuffix);
                         });

} // namespace
