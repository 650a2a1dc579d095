// SEQTOUCH and WSTOUCH run end to end: the begin lines of the child only, the end
// lines with their iteration counts, the seconds mode, and an unset primary range.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/RunTool.h"

namespace {

ToolResult RunFile(const std::string& name, std::vector<std::string> options = {})
{
    ToolOptions opt;
    opt.scriptPath = ScriptFile(name);
    opt.options = std::move(options);
    return RunTool(opt);
}

// The process id in the first line that matches "Info: <pid>: <rest>", or -1.
int PidOf(const ToolResult& res, const std::string& rest)
{
    const std::regex kLine("Info: ([0-9]+): " + rest);
    std::smatch m;
    for (const auto& l : res.out)
        if (std::regex_match(l, m, kLine))
            return std::stoi(m[1].str());
    return -1;
}

// How many lines match the regular expression.
int CountMatch(const ToolResult& res, const std::string& re)
{
    const std::regex kLine(re);
    int n = 0;
    for (const auto& l : res.out)
        n += std::regex_match(l, kLine) ? 1 : 0;
    return n;
}

// 100 pages; SEQTOUCH over 3 workers (slices of 33), WSTOUCH over 2 (slices of 50), in
// iterations mode: limit 0 gives one iteration, 4 gives five, -1 none. Only the child
// reads and prints.
TEST(TouchE2eTest, IterationLimitsAndSlices)
{
    const auto res = RunFile("touch-iterations.txt");
    ASSERT_FALSE(res.timedOut);
    EXPECT_EQ(res.status, 0) << res.outText << res.errText;
    const int pid = PidOf(res, "MemSize increase .*");
    ASSERT_GT(pid, 0) << res.outText;
    const std::string p = std::to_string(pid);

    struct Row {
        const char* szName;
        const char* szSlice;
        int nLimit;
        int nIterations;
    };
    const Row kRows[] = {
        {"SEQTOUCH", "0 = \\[0, 32\\]", 0, 1},    {"SEQTOUCH", "1 = \\[33, 65\\]", 0, 1},
        {"SEQTOUCH", "2 = \\[66, 98\\]", 0, 1},   {"WSTOUCH", "0 = \\[0, 49\\]", 4, 5},
        {"WSTOUCH", "1 = \\[50, 99\\]", 4, 5},    {"SEQTOUCH", "0 = \\[0, 32\\]", -1, 0},
        {"SEQTOUCH", "1 = \\[33, 65\\]", -1, 0},  {"SEQTOUCH", "2 = \\[66, 98\\]", -1, 0},
    };
    for (const auto& r : kRows) {
        SCOPED_TRACE(std::string(r.szName) + " " + r.szSlice + " " + std::to_string(r.nLimit));
        const std::string begin = "Info: " + p + ": Touch " + r.szName + "\\. Begin thread " +
                                  r.szSlice + " for " + std::to_string(r.nLimit) +
                                  " iterations\\. Now 100 pages\\.";
        EXPECT_EQ(CountMatch(res, begin), 1) << res.outText;
        const std::string end = std::string("Info: Touch ") + r.szName + "\\. End thread " +
                                r.szSlice + " for [0-9]+ seconds, " +
                                std::to_string(r.nIterations) + " iterations\\. Now 100 pages";
        EXPECT_EQ(CountMatch(res, end), 1) << res.outText;
    }
    EXPECT_EQ(res.CountPrefix("Info: " + p + ": Touch "), 8);
    EXPECT_EQ(CountMatch(res, "Info: [0-9]+: Touch .*"), 8);  // none from the parent
    EXPECT_EQ(CountMatch(res, "Info: Touch .*"), 8);
}

// Seconds mode: the workers stop at the first test after the clock passed the limit,
// so SEQTOUCH 2 ends its lines with 3 seconds.
TEST(TouchE2eTest, SecondsModeEndsAfterTheLimit)
{
    const auto res = RunFile("touch-seconds.txt");
    ASSERT_FALSE(res.timedOut);
    EXPECT_EQ(res.status, 0) << res.outText << res.errText;
    const int pid = PidOf(res, "MemSize increase .*");
    ASSERT_GT(pid, 0) << res.outText;
    const std::string p = std::to_string(pid);
    EXPECT_EQ(res.Count("Info: " + p +
                        ": Touch SEQTOUCH. Begin thread 0 = [0, 49] for 2 seconds. Now 100 pages"),
              1);
    EXPECT_EQ(res.Count("Info: " + p +
                        ": Touch SEQTOUCH. Begin thread 1 = [50, 99] for 2 seconds. Now 100 pages"),
              1);
    // A tick may land between the loop's last test and the line.
    EXPECT_EQ(CountMatch(res, "Info: Touch SEQTOUCH\\. End thread 0 = \\[0, 49\\] for [34] "
                              "seconds, [1-9][0-9]* iterations\\. Now 100 pages"),
              1)
        << res.outText;
    EXPECT_EQ(CountMatch(res, "Info: Touch SEQTOUCH\\. End thread 1 = \\[50, 99\\] for [34] "
                              "seconds, [1-9][0-9]* iterations\\. Now 100 pages"),
              1)
        << res.outText;
}

// No MEMSIZE yet: every worker of both commands prints the same error line and nothing
// else of its own; the run goes on and ends with status 0.
TEST(TouchE2eTest, UnsetRangeLineFromEveryWorker)
{
    const auto res = RunFile("touch-unset.txt");
    ASSERT_FALSE(res.timedOut);
    EXPECT_EQ(res.status, 0) << res.outText << res.errText;
    EXPECT_EQ(res.Count("Error: SeqTouch Primary not set. Pages. -1 to -1"), 2 + 3);
    EXPECT_EQ(CountMatch(res, ".*Touch (SEQ|WS)TOUCH.*"), 0);
    EXPECT_EQ(res.Count("Info: Completed. fIsSpawned = 1 nChildID = 0"), 1);
}

}  // namespace
