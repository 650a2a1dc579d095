// Writers and checkers through the real binary: every pattern written and checked by a
// child, the cycle restarting in each writer, sizes beyond the pool, and the per-page
// counts and time samples the writers and VERIFYINCR give the logs.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/Guards.h"
#include "support/RunTool.h"

namespace {

// The process id of the child: the one that printed the MEMSIZE line.
std::string ChildPid(const ToolResult& r)
{
    static const std::regex kGrow(R"(Info: ([0-9]+): MemSize increase .*)");
    std::smatch m;
    for (const auto& l : r.out) {
        if (std::regex_match(l, m, kGrow))
            return m[1].str();
    }
    return "";
}

struct RunCase {
    const char* szScript;
    int nStatus;
    std::vector<std::string> lines;  // each printed exactly once; "<pid>" is the child's id
};

std::string WithPid(std::string line, const std::string& pid)
{
    for (size_t at; (at = line.find("<pid>")) != std::string::npos;)
        line.replace(at, 5, pid);
    return line;
}

class WriteVerifyTest : public testing::TestWithParam<RunCase> {};

TEST_P(WriteVerifyTest, LinesAndStatus)
{
    if (getpagesize() != 4096)
        GTEST_SKIP() << "the scripts size the pool for 4 KB pages";
    const RunCase& c = GetParam();
    ToolOptions opt;
    opt.scriptPath = ScriptFile(c.szScript);
    const ToolResult r = RunTool(opt);
    r.RemoveLogs();
    ASSERT_FALSE(r.timedOut);
    const std::string pid = ChildPid(r);
    ASSERT_FALSE(pid.empty()) << r.outText;
    EXPECT_EQ(r.status, c.nStatus) << r.outText;
    for (const auto& line : c.lines)
        EXPECT_EQ(r.Count(WithPid(line, pid)), 1) << WithPid(line, pid) << "\n" << r.outText;
}

const RunCase kRunCases[] = {
    {"wv-all-patterns.txt",
     0,
     {"Info: <pid>: VerifyIncremental Completed 128 pages (512 KB). Now 128 pages",
      "Info: <pid>: VerifyNULL Completed 128 pages (512 KB).",
      "Info: <pid>: VerifyFF Completed 128 pages (512 KB).",
      "Info: <pid>: VerifyCycle Completed 128 pages (512 KB).",
      "Info: <pid>: Write WRITERANDOM. Thread 0. 128 pages (512 KB). Now 128 pages."}},
    // Page p holds p mod 16 whichever writer writes it: with 100 pages and 2 writers the
    // second one's first page, 50, holds 50 mod 16, which the check expects.
    {"wv-cycle-two-workers.txt",
     0,
     {"Info: <pid>: Write WRITECYCLE. Thread 1. 50 pages (400 KB). Now 100 pages.",
      "Info: <pid>: VerifyCycle Completed 100 pages (400 KB)."}},
    // 50 pages per writer in a pool of 10: each writer refuses, the script goes on, and
    // the check of 100 pages is refused before it reads past the pool.
    {"wv-beyond-pool.txt",
     247,
     {"Error: <pid>: VerifyIncremental 100 pages (400 KB). Now 10 pages",
      "<pid>: Return code: -9"}},
};

INSTANTIATE_TEST_SUITE_P(Scripts, WriteVerifyTest, testing::ValuesIn(kRunCases));

// Sums the columns of the numeric lines of a log.
std::vector<long long> SumColumns(const std::string& text, size_t nColumns)
{
    std::vector<long long> sum(nColumns, 0);
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        std::istringstream fields(l);
        std::vector<long long> v;
        for (long long x; fields >> x;)
            v.push_back(x);
        if (v.size() != nColumns)
            continue;
        for (size_t i = 0; i < nColumns; ++i)
            sum[i] += v[i];
    }
    return sum;
}

// With -r and -t, every page written counts one write and one access, every page
// VERIFYINCR compares one touch and one access, and every 1024 writes give one mean
// time sample.
TEST(WriteVerifyLogs, EveryPageIsCounted)
{
    if (getpagesize() != 4096)
        GTEST_SKIP() << "the script sizes the pool for 4 KB pages";
    ToolOptions opt;
    opt.options = {"-r", "-t", "1"};
    opt.scriptPath = ScriptFile("wv-counted.txt");
    const ToolResult r = RunTool(opt);
    const std::string pid = ChildPid(r);
    const std::string rate = ReadFile("/tmp/" + pid + ".access_rate.out");
    const std::string times = ReadFile("/tmp/" + pid + ".access_time.out");
    r.RemoveLogs();
    ASSERT_FALSE(r.timedOut);
    ASSERT_FALSE(pid.empty()) << r.outText;
    EXPECT_EQ(r.status, 0) << r.outText;
    const auto sum = SumColumns(rate, 3);  // touch, write, access per second
    EXPECT_EQ(sum[0], 2048) << rate;
    EXPECT_EQ(sum[1], 2048) << rate;
    EXPECT_EQ(sum[2], 4096) << rate;
    int nSamples = 0;
    std::istringstream in(times);
    for (std::string l; std::getline(in, l);)
        nSamples += std::regex_match(l, std::regex("[0-9]+")) ? 1 : 0;
    EXPECT_EQ(nSamples, 2) << times;
}

}  // namespace
