// The info log (-x) of a run with children: the header, then exactly the lines that
// the processes print through the logging path, and none of the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/Capture.h"
#include "support/Guards.h"
#include "support/RunTool.h"

namespace {

// WAIT 0, WAIT -2, then SPAWN 1 whose two children WAIT 0 and leave at UNSPAWN;
// THREAD, the cycle, spawn and completion lines go to stdout only.
TEST(InfoLogTest, HoldsExactlyTheLoggedLinesOfEveryProcess)
{
    ToolOptions opt;
    opt.scriptPath = ScriptFile("log-waits-and-unspawn.txt");
    opt.options = {"-x", "1"};
    const ToolResult res = RunTool(opt);
    const std::string path = "/tmp/" + std::to_string(res.pid) + ".long_info.out";
    const std::string text = ReadFile(path);
    res.RemoveLogs();
    EXPECT_EQ(0, res.status);
    EXPECT_EQ(1, res.Count("File: " + path));

    const auto log = SplitLines(text);
    ASSERT_EQ(10u, log.size()) << text;
    EXPECT_EQ("log info access", log[0]);
    // Before the SPAWN only the parent exists, so these come first and in order.
    EXPECT_EQ("Info: Wait 0 seconds.", log[1]);
    EXPECT_EQ("Error: Wait -2.", log[2]);
    // Then the parent's WAIT 0 and the two children's seed, WAIT 0 and return-code
    // lines, in whatever order the processes wrote them.
    const std::vector<std::string> rest(log.begin() + 3, log.end());
    EXPECT_EQ(3, CountLine(rest, "Info: Wait 0 seconds."));
    std::set<std::string> childIds;
    std::set<std::string> seededIds;
    static const std::regex kSeed(R"(Info: ([0-9]+): Seed [0-9]+)");
    std::smatch m;
    for (const auto& line : rest) {
        const auto at = line.find(": Return code: -20");
        if (at != std::string::npos && at + 18 == line.size())
            childIds.insert(line.substr(0, at));
        if (std::regex_match(line, m, kSeed))
            seededIds.insert(m[1].str());
    }
    EXPECT_EQ(2u, childIds.size()) << "one line from each child, with its own pid";
    EXPECT_EQ(0u, childIds.count(std::to_string(res.pid)));
    EXPECT_EQ(childIds, seededIds) << "each child prints its seed";

    // Every logged line was printed on stdout too, and nothing else was logged.
    const std::vector<std::string> logged(log.begin() + 1, log.end());
    for (const auto& line : logged)
        EXPECT_EQ(CountLine(logged, line), res.Count(line)) << line;
    EXPECT_EQ(3, res.Count("Info: SetThread 2. Now 2 threads."));
    EXPECT_EQ(1, res.Count("Info: Global cycle #0"));
}

TEST(InfoLogTest, NoLogWithoutTheOption)
{
    const ToolResult res = RunScript("WAIT 0\n");
    EXPECT_EQ(0, res.status);
    EXPECT_EQ(0, res.CountPrefix("File: "));
    EXPECT_EQ(std::string(), ReadFile("/tmp/" + std::to_string(res.pid) + ".long_info.out"));
}

}  // namespace
