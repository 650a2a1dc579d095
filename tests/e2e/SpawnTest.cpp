// Children of a run: SPAWN and its numbering, a second SPAWN, refusals, UNSPAWN, and
// how failed children decide the parent's report (one line per failed child naming its
// index, pid, cycle and how it ended) and exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/RunTool.h"

namespace {

const std::string kParentDone = "Info: Completed. fIsSpawned = 0 nChildID = -1";

std::string ChildDone(int k)
{
    return "Info: Completed. fIsSpawned = 1 nChildID = " + std::to_string(k);
}

// The failed-child lines of the parent, with the process ids as the children printed
// them in their "<pid>: Return code: <rc>" lines; in the parent's order.
std::vector<std::string> FailedChildLines(const ToolResult& res)
{
    std::vector<std::string> lines;
    for (const auto& line : res.out)
        if (line.rfind("Error: Child ", 0) == 0)
            lines.push_back(line);
    return lines;
}

// The process ids of the children that ended with rc, in the order of their lines.
std::vector<std::string> PidsWithReturnCode(const ToolResult& res, int rc)
{
    const std::regex kLine("([0-9]+): Return code: " + std::to_string(rc));
    std::vector<std::string> pids;
    std::smatch m;
    for (const auto& line : res.out)
        if (std::regex_match(line, m, kLine) && m[1] != std::to_string(res.pid))
            pids.push_back(m[1]);
    return pids;
}

ToolResult RunFile(const char* szName)
{
    ToolOptions opt;
    opt.scriptPath = ScriptFile(szName);
    return RunTool(opt);
}

// SPAWN 3 forks four children, numbered 0 to 3, a tick apart; each ends at once, so
// their completion lines come in the order of forking. Nothing the parent printed
// before a fork is printed again by a child, although stdout is a pipe.
TEST(SpawnRunTest, SpawnNForksNPlusOneChildrenInOrder)
{
    const ToolResult res = RunFile("spawn-three.txt");
    EXPECT_EQ(0, res.status);
    EXPECT_EQ(1, res.Count("Info: Spawned 3 children."));
    std::vector<std::string> done;
    for (const auto& line : res.out)
        if (line.rfind("Info: Completed. fIsSpawned = 1 ", 0) == 0)
            done.push_back(line);
    EXPECT_EQ((std::vector<std::string>{ChildDone(0), ChildDone(1), ChildDone(2), ChildDone(3)}),
              done);
    EXPECT_EQ(1, res.CountPrefix("Info: Executing script for "));
    EXPECT_EQ(1, res.Count("Info: Global cycle #0"));
    EXPECT_EQ(1, res.Count(kParentDone));
    EXPECT_EQ(0, res.CountPrefix("Error: "));
}

// The children of the first SPAWN meet the second one and only say so; the parent
// forks a second set, again numbered from 0.
TEST(SpawnRunTest, ASecondSpawnForksAFreshSetInTheParentOnly)
{
    const ToolResult res = RunFile("spawn-twice.txt");
    EXPECT_EQ(0, res.status);
    EXPECT_EQ(1, res.Count("Info: Spawned 1 children."));
    EXPECT_EQ(1, res.Count("Info: Spawned 0 children."));
    EXPECT_EQ(2, res.Count("Info: fIsSpawned is 1"));
    EXPECT_EQ(2, res.Count(ChildDone(0)));
    EXPECT_EQ(1, res.Count(ChildDone(1)));
    EXPECT_EQ(1, res.Count(kParentDone));
}

TEST(SpawnRunTest, NegativeSpawnEndsTheParentWith237)
{
    const ToolResult res = RunFile("spawn-negative.txt");
    EXPECT_EQ(237, res.status);
    const std::string pid = std::to_string(res.pid);
    EXPECT_EQ((std::vector<std::string>{"Error: Spawn -1", "Error: Spawning. Exiting.",
                                        pid + ": Return code: -19"}),
              std::vector<std::string>(res.out.end() - 3, res.out.end()));
    EXPECT_EQ(0, res.CountPrefix("Info: Completed."));
}

// UNSPAWN ends each child with 236, which is not a failure; the parent ignores it.
TEST(SpawnRunTest, UnspawnEndsChildrenWithoutCountingThemAsFailed)
{
    const ToolResult res = RunFile("unspawn-last.txt");
    EXPECT_EQ(0, res.status);
    EXPECT_EQ(2, res.Count("Info: Spawned child exiting."));
    int nChildCodes = 0;
    for (const auto& line : res.out)
        if (line.find(": Return code: -20") != std::string::npos) {
            ++nChildCodes;
            EXPECT_NE(std::to_string(res.pid) + ": Return code: -20", line) << "parent";
        }
    EXPECT_EQ(2, nChildCodes);
    EXPECT_EQ(0, res.CountPrefix("Info: Completed. fIsSpawned = 1"));
    EXPECT_EQ(1, res.Count(kParentDone));
    EXPECT_EQ(0, res.CountPrefix("Error: "));
}

// A command that fails in the child only (the parent's MEMSIZE does no work): the
// parent reports the failed child and takes over its status.
TEST(SpawnRunTest, AFailedChildMakesTheRunFail)
{
    const ToolResult res = RunFile("child-memsize-fails.txt");
    EXPECT_EQ(254, res.status);
    EXPECT_EQ(1, res.CountPrefix("Info: Completed."));
    EXPECT_EQ(1, res.Count(kParentDone));
    EXPECT_EQ(1, res.Count("Error: 1 childred failed to exit with 0 status"));
    const auto pids = PidsWithReturnCode(res, -2);
    ASSERT_EQ(1u, pids.size()) << res.outText;
    EXPECT_EQ(std::vector<std::string>{"Error: Child 0 (pid " + pids[0] +
                                       ", cycle 0): exit status 254, command MEMSIZE"},
              FailedChildLines(res));
}

// Every cycle forks its own child; each failed one is listed with its cycle, in the
// order of forking, before the count line.
TEST(SpawnRunTest, FailedChildrenOfEveryCycleAreListed)
{
    const ToolResult res = RunScript("SPAWN 0\nMEMSIZE -1\n", {}, {"2"});
    EXPECT_EQ(254, res.status);
    const auto pids = PidsWithReturnCode(res, -2);
    ASSERT_GE(pids.size(), 2u) << res.outText;
    std::vector<std::string> want;
    for (size_t k = 0; k < pids.size(); ++k)
        want.push_back("Error: Child 0 (pid " + pids[k] + ", cycle " + std::to_string(k) +
                       "): exit status 254, command MEMSIZE");
    EXPECT_EQ(want, FailedChildLines(res));
    const std::string count =
        "Error: " + std::to_string(pids.size()) + " childred failed to exit with 0 status";
    const auto at = std::find(res.out.begin(), res.out.end(), count);
    ASSERT_NE(at, res.out.end()) << res.outText;
    EXPECT_EQ(want.back(), *(at - 1)) << "the lines come right before the count";
}

// After a second SPAWN a cycle waits only for the second set; the child of the first
// set is reaped before the parent ends, and its failure counts too.
TEST(SpawnRunTest, ChildrenOfAnEarlierSpawnAreReapedAndCounted)
{
    const ToolResult res = RunFile("spawn-twice-both-fail.txt");
    EXPECT_EQ(254, res.status);
    EXPECT_EQ(2, res.Count("Info: Spawned 0 children."));
    EXPECT_EQ(1, res.Count("Error: 2 childred failed to exit with 0 status")) << res.outText;
    // Both are child 0 of their SPAWN; the first SPAWN's child is listed first.
    const auto lines = FailedChildLines(res);
    ASSERT_EQ(2u, lines.size()) << res.outText;
    const std::regex kLine(
        "Error: Child 0 \\(pid ([0-9]+), cycle 0\\): exit status 254, command MEMSIZE");
    std::smatch first, second;
    ASSERT_TRUE(std::regex_match(lines[0], first, kLine)) << lines[0];
    ASSERT_TRUE(std::regex_match(lines[1], second, kLine)) << lines[1];
    EXPECT_LT(std::stoi(first[1]), std::stoi(second[1])) << "forked first, listed first";
    EXPECT_EQ(0, res.CountPrefix("Info: Completed. fIsSpawned = 1"));
    EXPECT_EQ(1, res.Count(kParentDone));
}

TEST(SpawnRunTest, AChildKilledBySignalIsCounted)
{
    ToolOptions opt;
    opt.scriptPath = ScriptFile("child-waits-three.txt");
    pid_t killed = -1;
    opt.whileRunning = [&killed](pid_t pid) {
        // The implicit child appears about a second after the start, then waits.
        for (int i = 0; i < 300; ++i) {
            const auto children = ChildPids(pid);
            if (!children.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                killed = children.front();
                kill(killed, SIGKILL);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    const ToolResult res = RunTool(opt);
    EXPECT_EQ(128 + SIGKILL, res.status);
    EXPECT_EQ(1, res.Count("Error: 1 childred failed to exit with 0 status"));
    // Killed by the test, not for memory: no word of the out-of-memory killer.
    EXPECT_EQ(std::vector<std::string>{"Error: Child 0 (pid " + std::to_string(killed) +
                                       ", cycle 0): signal SIGKILL, command WAIT"},
              FailedChildLines(res));
    EXPECT_EQ(0, res.Count(ChildDone(0)));
    EXPECT_EQ(1, res.Count(kParentDone));
}

}  // namespace
