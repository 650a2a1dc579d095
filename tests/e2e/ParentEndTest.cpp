// However the parent ends (a failing command, a refused or zero PAGESIZE, a failed fork),
// it first waits for every child it forked, which runs on to its own end, and folds their
// failures into the run's result: its own status when that is not 0, else the first
// failed child's, with the count of failed children. Children forked in a cycle are
// reaped in that cycle.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/Guards.h"
#include "support/RunTool.h"

namespace {

struct EndCase {
    const char* szName;
    const char* szScript;
    int nStatus;        // the run's exit status
    int nFailed;        // children counted as failed by the parent
    const char* szLine; // a line the parent prints before it waits
};

const EndCase kEndCases[] = {
    // The parent's PAGESIZE 0 ends it with its error count, 0: the children's failed
    // checks decide the status.
    {"ZeroPagesizeAfterAFailedCheck", "SPAWN 1\nMEMSIZE 4096\nVERIFYINCR 8192\nPAGESIZE 0\n", 247,
     2, "Error: Pagesize 0 KB. Exiting."},
    // A size no page can have is refused in every process, each ending with status 1.
    {"RefusedPagesize", "SPAWN 1\nMEMSIZE 4096\nPAGESIZE 9999999999\n", 1, 2,
     "Error: Pagesize 2147483647 KB. Pages of 2147483648 KB are too large, at most 2097151 KB."},
    // The parent meets THREAD 300 at once (its SEQTOUCH returns at once); the children
    // meet it two seconds later and fail the same way.
    {"SettingRefusedBeforeTheChildrenReachIt", "SPAWN 1\nMEMSIZE 64\nSEQTOUCH 2\nTHREAD 300\n", 235,
     2, "Error: SetThread 300. Now 1 threads."},
};

class ParentEndTest : public testing::TestWithParam<EndCase> {};

TEST_P(ParentEndTest, WaitsForItsChildrenAndReportsThem)
{
    const EndCase& c = GetParam();
    const ToolResult r = RunScript(c.szScript);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, c.nStatus) << r.outText;
    const std::string failed =
        "Error: " + std::to_string(c.nFailed) + " childred failed to exit with 0 status";
    EXPECT_EQ(r.Count(failed), 1) << r.outText;
    // The count can only be printed once both children have ended, so it comes after
    // everything they printed.
    const auto it = std::find(r.out.begin(), r.out.end(), failed);
    EXPECT_EQ(std::count_if(it, r.out.end(),
                            [](const std::string& l) {
                                return l.find(": Return code: ") != std::string::npos ||
                                       l.find(" Begin ") != std::string::npos;
                            }),
              0)
        << r.outText;
    EXPECT_GE(r.Count(c.szLine), 1) << r.outText;
}

INSTANTIATE_TEST_SUITE_P(Ends, ParentEndTest, testing::ValuesIn(kEndCases),
                         [](const testing::TestParamInfo<EndCase>& info) {
                             return std::string(info.param.szName);
                         });

// A fork that fails (the process limit of an unprivileged user) ends the parent with the
// SPAWN code; the child forked before it runs on, and its failure is still reported.
TEST(ParentEnd, FailedForkStillWaitsForTheForkedChild)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the tool as another user";
    ToolOptions opt;
    opt.script = "SPAWN 2\nMEMSIZE -1\n";
    opt.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    // Two processes of that user at most: the parent and its first child.
    opt.childSetup = [] {
        const struct rlimit lim = {2, 2};
        (void)setrlimit(RLIMIT_NPROC, &lim);
    };
    // The script lies in a directory of its own, which the other user must read.
    char szDir[] = "/tmp/pagestress-fork-XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    chmod(szDir, 0755);
    opt.scriptPath = std::string(szDir) + "/script.txt";
    ASSERT_TRUE(WriteFile(opt.scriptPath, opt.script));
    chmod(opt.scriptPath.c_str(), 0644);
    const ToolResult r = RunTool(opt);
    unlink(opt.scriptPath.c_str());
    rmdir(szDir);
    ASSERT_FALSE(r.timedOut);
    if (r.CountPrefix("Error: Spawn. While spawning child 1.") == 0)
        GTEST_SKIP() << "the second fork did not fail here:\n" << r.outText << r.errText;
    EXPECT_EQ(r.status, 237) << r.outText;
    EXPECT_EQ(r.Count("Error: 1 childred failed to exit with 0 status"), 1) << r.outText;
    EXPECT_EQ(r.CountPrefix("Error: ") - r.Count("Error: 1 childred failed to exit with 0 status"),
              4)
        << "the fork and its refusal, the child's MEMSIZE line and the parent's line for it:\n"
        << r.outText;
    EXPECT_EQ(r.CountPrefix("Error: Child 0 (pid "), 1) << r.outText;
}

// The zombie children of pid (process state Z), from /proc.
std::vector<pid_t> Zombies(pid_t pid)
{
    std::vector<pid_t> zombies;
    for (pid_t child : ChildPids(pid)) {
        const std::string stat = ReadFile("/proc/" + std::to_string(child) + "/stat");
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
            zombies.push_back(child);
    }
    return zombies;
}

// Each cycle forks two children with two SPAWN rows; both are reaped in the cycle that
// forked them, so no ended child stays a zombie into the next cycle.
TEST(ParentEnd, EveryChildIsReapedInItsCycle)
{
    ToolOptions opt;
    opt.script = "SPAWN 0\nSPAWN 0\nWAIT 3\n";
    opt.operands = {"10"};
    std::map<pid_t, std::chrono::steady_clock::time_point> firstSeen;
    double longestSeconds = 0;
    opt.whileRunning = [&](pid_t pid) {
        using Clock = std::chrono::steady_clock;
        while (kill(pid, 0) == 0 &&
               ReadFile("/proc/" + std::to_string(pid) + "/stat").find(") Z") ==
                   std::string::npos) {
            const auto now = Clock::now();
            for (pid_t z : Zombies(pid)) {
                const auto at = firstSeen.emplace(z, now).first->second;
                longestSeconds =
                    std::max(longestSeconds, std::chrono::duration<double>(now - at).count());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };
    const ToolResult r = RunTool(opt);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.outText;
    EXPECT_EQ(r.Count("Info: Global cycle #1"), 1) << r.outText;
    // A child waits for a tick less than the parent's WAIT: it may be a zombie for a
    // second or two before the cycle's end reaps it, never for a whole cycle.
    EXPECT_LT(longestSeconds, 3.5) << "a child stayed a zombie across cycles";
    EXPECT_FALSE(firstSeen.empty()) << "no ended child was ever seen before its reaping";
}

} // namespace
