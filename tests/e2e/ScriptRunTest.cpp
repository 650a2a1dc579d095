// Runs of the binary over whole scripts: global cycles and the run time, the script
// read afresh each cycle, bad script files, WAIT, and output through a pipe.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/Guards.h"
#include "support/RunTool.h"

namespace {

const std::string kParentDone = "Info: Completed. fIsSpawned = 0 nChildID = -1";
const std::string kChildDone = "Info: Completed. fIsSpawned = 1 nChildID = 0";

// A fresh directory under /tmp, removed with everything in it at the end of a test.
class TempDir {
public:
    TempDir()
    {
        char szPath[] = "/tmp/pagestress-script-XXXXXX";
        path_ = mkdtemp(szPath) != nullptr ? szPath : "";
    }
    ~TempDir()
    {
        if (!path_.empty())
            (void)system(("rm -rf '" + path_ + "'").c_str());   // our own mkdtemp name
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

std::string Repeat(const std::string& text, int n)
{
    std::string all;
    for (int i = 0; i < n; ++i)
        all += text;
    return all;
}

// Run time 5 with a cycle of about three ticks (one to the fork, two for WAIT 1):
// the test after cycle #0 finds about 3 ticks, the one after #1 about 6.
TEST(ScriptRunTest, CyclesRepeatWhileTheRunTimeHasNotPassed)
{
    ToolOptions opt;
    opt.scriptPath = ScriptFile("spawn-and-wait-one.txt");
    opt.operands = {"5"};
    const ToolResult res = RunTool(opt);
    EXPECT_EQ(0, res.status);
    EXPECT_FALSE(res.timedOut);
    EXPECT_EQ(1, res.Count("Info: Global cycle #0"));
    EXPECT_EQ(1, res.Count("Info: Global cycle #1"));
    EXPECT_EQ(0, res.Count("Info: Global cycle #2"));
    EXPECT_EQ(2, res.Count("Info: Spawned 0 children."));
    EXPECT_EQ(2, res.Count(kChildDone)) << "every cycle with SPAWN forks afresh";
    EXPECT_EQ(1, res.Count(kParentDone));
}

// The file is read again each cycle: deleted after the first, it ends the run.
TEST(ScriptRunTest, AScriptDeletedBetweenCyclesEndsTheRun)
{
    TempDir dir;
    const std::string path = dir.Path() + "/vanishing.txt";
    ASSERT_TRUE(WriteFile(path, "WAIT 1\n"));
    ToolOptions opt;
    opt.scriptPath = path;
    opt.operands = {"100"};
    // Cycle #0 reads the file at once and lasts about three seconds.
    opt.whileRunning = [&path](pid_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        unlink(path.c_str());
    };
    const ToolResult res = RunTool(opt);
    EXPECT_EQ(255, res.status);
    EXPECT_EQ(1, res.Count("Info: Global cycle #0"));
    EXPECT_EQ(0, res.Count("Info: Global cycle #1"));
    EXPECT_EQ(1, res.Count("Error: Can't open cmd file " + path + ". No such file or directory."));
    EXPECT_EQ(1, res.Count(kChildDone));
    EXPECT_EQ(1, res.Count(kParentDone)) << "the shutdown still runs";
}

// Files that are not a proper script: each ends as the table says, without a crash
// or a hang.
TEST(ScriptRunTest, BadScriptFilesEndCleanly)
{
    std::string binary;
    for (int i = 0; i < 1024; ++i)
        binary += static_cast<char>(i % 256);   // NULs, control bytes, high bytes
    struct Case {
        const char* szWhat;
        std::string text;
        int nStatus;
        std::string line;   // must appear exactly nTimes
        int nTimes;
        int nCycles;        // cycle lines expected
    };
    const Case kCases[] = {
        {"empty file", "", 0, kParentDone, 1, 1},
        {"white space only", " \n\t\r\n  \n", 0, kParentDone, 1, 1},
        {"binary", binary, 0, kChildDone, 1, 1},
        {"100 KB tokens", Repeat("X", 100000) + " 1\nWAIT " + Repeat("0", 100000) + "\n", 0,
         "Info: Wait 0 seconds.", 2, 1},
        {"keyword without parameter", "WAIT 0\nWAIT", 0, "Info: Wait 0 seconds.", 4, 1},
        {"256 commands", Repeat("USE DURATION\n", 255) + "WAIT 0\n", 0, "Info: Wait 0 seconds.", 2, 1},
        {"257 commands", Repeat("USE DURATION\n", 257), 255, "Error: Too many commands. Max is 256", 1, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        const ToolResult res = RunScript(c.text);
        EXPECT_FALSE(res.timedOut);
        EXPECT_EQ(c.nStatus, res.status);
        EXPECT_EQ(c.nTimes, res.Count(c.line)) << res.outText.substr(0, 2000);
        EXPECT_EQ(c.nCycles, res.CountPrefix("Info: Global cycle #"));
        EXPECT_EQ(1, res.Count(kParentDone));
        EXPECT_TRUE(res.err.empty()) << res.errText;
    }
}

TEST(ScriptRunTest, ADirectoryIsNotAScript)
{
    TempDir dir;
    ToolOptions opt;
    opt.scriptPath = dir.Path();
    const ToolResult res = RunTool(opt);
    EXPECT_EQ(255, res.status);
    EXPECT_EQ(1, res.Count("Error: Can't open cmd file " + dir.Path() + ". Is a directory."));
    EXPECT_EQ(0, res.CountPrefix("Info: Global cycle #"));
    EXPECT_EQ(1, res.Count(kParentDone));
}

// With no SPAWN the one implicit child is forked in the first cycle only; the
// second cycle has no child, and its reaping must not wait for one.
TEST(ScriptRunTest, TheImplicitSpawnHappensOncePerRun)
{
    ToolOptions opt;
    opt.scriptPath = ScriptFile("wait-one-no-spawn.txt");
    opt.operands = {"5"};
    opt.timeoutSeconds = 30;
    const ToolResult res = RunTool(opt);
    EXPECT_FALSE(res.timedOut);
    EXPECT_EQ(0, res.status);
    EXPECT_EQ(1, res.Count("Info: Global cycle #0"));
    EXPECT_EQ(1, res.Count("Info: Global cycle #1"));
    EXPECT_EQ(0, res.Count("Info: Global cycle #2"));
    EXPECT_EQ(1, res.Count(kChildDone));
    EXPECT_EQ(3, res.Count("Info: Wait 1 seconds.")) << "two cycles in the parent, one child";
}

// The parent's only child leaves at UNSPAWN, so the run is: one tick to the fork,
// WAIT 3 (more than 3 and at most 4 seconds), and the final pause to the next tick.
TEST(ScriptRunTest, WaitLastsMoreThanItsSecondsAndAtMostOneMore)
{
    ToolOptions opt;
    opt.scriptPath = ScriptFile("parent-waits-three.txt");
    const ToolResult res = RunTool(opt);
    EXPECT_EQ(0, res.status);
    EXPECT_EQ(1, res.Count("Info: Wait 3 seconds."));
    EXPECT_GT(res.seconds, 3.0) << "WAIT 3 alone lasts more than 3 seconds";
    // 1 + 4 + 1 ticks, and half a second for starting and ending the process.
    EXPECT_LE(res.seconds, 6.5);
}

TEST(ScriptRunTest, NegativeWaitIsRefusedAndTheScriptGoesOn)
{
    const ToolResult res = RunScript("WAIT -2\nWAIT 0\n");
    EXPECT_EQ(0, res.status);
    EXPECT_EQ(2, res.Count("Error: Wait -2."));
    EXPECT_EQ(2, res.Count("Info: Wait 0 seconds."));
}

}  // namespace
