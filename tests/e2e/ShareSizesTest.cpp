// Sizes given as shares of the memory available at start ("40%", "12.5%"): the figure the
// run prints once, the pool, a write and a check sized by it, the same figure in every
// child and cycle, a pool beyond a child's limit with its advice line, and the scripts
// the tool refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "machine/Meminfo.h"
#include "support/RunTool.h"

namespace {

const std::regex kSizesLine(R"(Info: Sizes in % are of ([0-9]+) KB available at start\.)");

// The figure of the run's one "Sizes in %" line; -1 when it printed none or several.
long long SharedFigure(const ToolResult& res)
{
    long long nKB = -1;
    int nLines = 0;
    std::smatch m;
    for (const auto& line : res.out) {
        if (std::regex_match(line, m, kSizesLine)) {
            nKB = std::stoll(m[1].str());
            ++nLines;
        }
    }
    return nLines == 1 ? nKB : -1;
}

// The process id of the child that printed a MemSize line, or "".
std::string ChildPid(const ToolResult& res)
{
    static const std::regex kLine(R"(Info: ([0-9]+): MemSize .*)");
    std::smatch m;
    for (const auto& line : res.out)
        if (std::regex_match(line, m, kLine))
            return m[1].str();
    return "";
}

// Index of the first stdout line equal to line, or -1.
long long IndexOf(const ToolResult& res, const std::string& line)
{
    for (size_t k = 0; k < res.out.size(); ++k)
        if (res.out[k] == line)
            return static_cast<long long>(k);
    return -1;
}

// MEMSIZE 0.1%, WRITEINCR and VERIFYINCR 0.05% against the printed figure n: the pool
// holds the pages of n / 1000 KB, the write and the check cover those of n * 5 / 10000
// KB (each truncated), and the line comes once, before the first cycle.
TEST(ShareSizes, PoolWriteAndCheckFollowThePrintedFigure)
{
    if (getpagesize() != 4096)
        GTEST_SKIP() << "the lines are written for 4 KB pages";
    ToolOptions opt;
    opt.scriptPath = ScriptFile("share-sizes.txt");
    const ToolResult res = RunTool(opt);
    ASSERT_FALSE(res.timedOut);
    EXPECT_EQ(res.status, 0) << res.outText << res.errText;
    const long long n = SharedFigure(res);
    ASSERT_GT(n, 0) << res.outText;
    char szLine[160];
    snprintf(szLine, sizeof szLine, "Info: Sizes in %% are of %lld KB available at start.", n);
    EXPECT_LT(IndexOf(res, szLine), IndexOf(res, "Info: Global cycle #0"));
    EXPECT_GE(IndexOf(res, szLine), 0);

    const std::string p = ChildPid(res);
    ASSERT_FALSE(p.empty()) << res.outText;
    const long long nPoolKB = n / 1000;
    const long long nPool = nPoolKB * 1024 / 4096;
    snprintf(szLine, sizeof szLine,
             "Info: %s: MemSize increase 0 to %lld bytes (%lld KB). Now %lld pages.", p.c_str(),
             nPool * 4096, nPool * 4, nPool);
    EXPECT_EQ(res.Count(szLine), 1) << res.outText;
    snprintf(szLine, sizeof szLine, "Info: %s: PrimaryEnd %lld (%lld KB). Now %lld pages",
             p.c_str(), nPool, nPoolKB, nPool);
    EXPECT_EQ(res.Count(szLine), 1) << res.outText;

    const long long nPartKB = n * 5 / 10000;
    const long long nPart = nPartKB * 1024 / 4096;
    // The two writers' pages add up to the part, and the check covers exactly them.
    const std::regex kWrite("Info: " + p +
                            R"(: Write WRITEINCR\. Thread [01]\. ([0-9]+) pages \(.*)");
    long long nWritten = 0;
    int nWriters = 0;
    std::smatch m;
    for (const auto& line : res.out) {
        if (std::regex_match(line, m, kWrite)) {
            nWritten += std::stoll(m[1].str());
            ++nWriters;
        }
    }
    EXPECT_EQ(nWriters, 2) << res.outText;
    EXPECT_EQ(nWritten, nPart) << res.outText;
    snprintf(szLine, sizeof szLine,
             "Info: %s: VerifyIncremental Completed %lld pages (%lld KB). Now %lld pages",
             p.c_str(), nPart, nPartKB, nPool);
    EXPECT_EQ(res.Count(szLine), 1) << res.outText;
    // THREAD takes no size: 50% is 50, in the parent and in the child.
    EXPECT_EQ(res.Count("Info: SetThread 50. Now 50 threads."), 2);
    res.RemoveLogs();
}

// A '%' on a parameter that is no size, and a plain size: as ever, and no figure line.
TEST(ShareSizes, OtherParametersAreReadAsBefore)
{
    if (getpagesize() != 4096)
        GTEST_SKIP() << "the lines are written for 4 KB pages";
    ToolOptions opt;
    opt.scriptPath = ScriptFile("share-not-a-size.txt");
    const ToolResult res = RunTool(opt);
    ASSERT_FALSE(res.timedOut);
    EXPECT_EQ(res.status, 0) << res.outText << res.errText;
    EXPECT_EQ(res.CountPrefix("Info: Sizes in %"), 0);
    EXPECT_EQ(res.Count("Info: SetThread 50. Now 50 threads."), 2);
    const std::string p = ChildPid(res);
    EXPECT_EQ(res.Count("Info: " + p + ": MemSize increase 0 to 40960 bytes (40 KB). Now 10 pages."),
              1)
        << res.outText;
    res.RemoveLogs();
}

// Every child of every cycle sizes its pool by the figure read once at the start: two
// cycles of two children, four equal pools, one line.
TEST(ShareSizes, OneFigureForEveryChildAndCycle)
{
    if (getpagesize() != 4096)
        GTEST_SKIP() << "the lines are written for 4 KB pages";
    ToolOptions opt;
    opt.scriptPath = ScriptFile("share-spawn-cycles.txt");
    opt.operands = {"3"};
    const ToolResult res = RunTool(opt);
    ASSERT_FALSE(res.timedOut);
    EXPECT_EQ(res.status, 0) << res.outText << res.errText;
    const long long n = SharedFigure(res);
    ASSERT_GT(n, 0) << res.outText;
    ASSERT_GE(IndexOf(res, "Info: Global cycle #1"), 0) << res.outText;
    const long long nPool = n / 10000 * 1024 / 4096;
    const std::regex kGrow(R"(Info: ([0-9]+): MemSize increase 0 to ([0-9]+) bytes .*)");
    std::set<std::string> pids;
    int nGrowths = 0;
    std::smatch m;
    for (const auto& line : res.out) {
        if (std::regex_match(line, m, kGrow)) {
            pids.insert(m[1].str());
            EXPECT_EQ(std::stoll(m[2].str()), nPool * 4096) << line;
            ++nGrowths;
        }
    }
    const int nCycles = res.CountPrefix("Info: Global cycle #");
    EXPECT_EQ(nGrowths, 2 * nCycles);
    EXPECT_EQ(pids.size(), static_cast<size_t>(nGrowths));
    res.RemoveLogs();
}

// All the memory available in one child of 4 KB pages passes its limit of 1,048,576
// pages: the pool's error line, then one line on how to test more, then the return code.
TEST(ShareSizes, BeyondAChildsLimitSaysHowToTestMore)
{
    if (getpagesize() != 4096)
        GTEST_SKIP() << "the lines are written for 4 KB pages";
    // Twice the limit's 4 GiB, so that a pool of all of it cannot fit in one child.
    if (MeminfoKB("/proc/meminfo", "MemAvailable") < 8LL * 1024 * 1024)
        GTEST_SKIP() << "less than 8 GiB available: 100% might fit in one child";
    ToolOptions opt;
    opt.scriptPath = ScriptFile("share-beyond-limit.txt");
    const ToolResult res = RunTool(opt);
    ASSERT_FALSE(res.timedOut);
    EXPECT_EQ(res.status, 254) << res.outText << res.errText;
    const long long n = SharedFigure(res);
    ASSERT_GT(n, 4LL * 1024 * 1024) << res.outText;
    const std::regex kRefused(R"(Error: ([0-9]+): Can't mmap ([0-9]+) pages\. Max is 1048576)");
    std::smatch m;
    long long iError = -1;
    for (size_t k = 0; k < res.out.size() && iError < 0; ++k) {
        if (std::regex_match(res.out[k], m, kRefused))
            iError = static_cast<long long>(k);
    }
    ASSERT_GE(iError, 0) << res.outText;
    const std::string p = m[1].str();
    EXPECT_EQ(std::stoll(m[2].str()), n * 1024 / 4096);
    const std::string advice = "Info: " + p +
                               ": A child's pool holds at most 1048576 pages (4194304 KB); to "
                               "test more memory, spread it over more children with SPAWN, or "
                               "use large pages with -L.";
    EXPECT_EQ(IndexOf(res, advice), iError + 1) << res.outText;
    EXPECT_EQ(res.Count(advice), 1);
    EXPECT_EQ(res.Count(p + ": Return code: -2"), 1) << res.outText;
    res.RemoveLogs();
}

// A share above 100 % refuses the whole script with one line naming it, before any
// cycle or child: status 255, no figure line.
TEST(ShareSizes, ABadShareRefusesTheScript)
{
    ToolOptions opt;
    opt.scriptPath = ScriptFile("share-over-100.txt");
    const ToolResult res = RunTool(opt);
    ASSERT_FALSE(res.timedOut);
    EXPECT_EQ(res.status, 255) << res.outText << res.errText;
    EXPECT_EQ(res.Count("Error: MEMSIZE 150%: a size in % is a number from 0 to 100 before the "
                        "%, as in 40% or 12.5%."),
              1)
        << res.outText;
    EXPECT_EQ(res.CountPrefix("Info: Global cycle"), 0);
    EXPECT_EQ(res.CountPrefix("Info: Spawned"), 0);
    EXPECT_EQ(res.CountPrefix("Info: Sizes in %"), 0);
    EXPECT_EQ(res.CountPrefix("Info: SetThread"), 0);
    res.RemoveLogs();
}

}  // namespace
