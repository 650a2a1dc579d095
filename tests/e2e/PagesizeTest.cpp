// PAGESIZE run end to end: the workers' lines in child and parent, every page of the
// pool usable at the new size (also pages in no slice), the parent's page size passed
// on to later children, and the refusals with their exit statuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/RunTool.h"

namespace fs = std::filesystem;

namespace {

// The process ids that printed "Info: <pid>: <what>" lines, in order of first appearance.
std::vector<std::string> PidsWith(const ToolResult& res, const std::string& what)
{
    const std::regex kLine("Info: ([0-9]+): " + what + ".*");
    std::vector<std::string> pids;
    std::smatch m;
    for (const auto& l : res.out)
        if (std::regex_match(l, m, kLine) &&
            std::find(pids.begin(), pids.end(), m[1]) == pids.end())
            pids.push_back(m[1]);
    return pids;
}

std::string WorkerLine(const char* szWhat, int iThread, long long lo, long long hiLast,
                       long long nOldKB, long long nNewKB, long long nCount)
{
    char sz[256];
    snprintf(
        sz, sizeof sz,
        "Info: Pagesize PAGESIZE. %s thread %d = [%lld, %lld]. %lld => %lld KB. Now %lld pages",
        szWhat, iThread, lo, hiLast, nOldKB, nNewKB, nCount);
    return sz;
}

ToolResult RunScriptFile(const std::string& name, std::vector<std::string> options = {})
{
    ToolOptions opt;
    opt.scriptPath = ScriptFile(name);
    opt.options = std::move(options);
    opt.timeoutSeconds = 60;
    return RunTool(opt);
}

struct Slice {
    long long lo, hiLast;
};

struct RunCase {
    const char* szScript;
    long long nOldKB, nNewKB, nPages;  // the child's lines
    std::vector<Slice> childSlices;    // per worker, in the child
    const char* szCheck;               // the checker's completion, after the pid
};

const RunCase kRunCases[] = {
    {"pagesize-three-threads.txt",
     4,
     12,
     10,
     {{0, 2}, {3, 5}, {6, 8}},
     "VerifyIncremental Completed 10 pages (120 KB). Now 10 pages"},
    {"pagesize-narrowed.txt", 4, 12, 10, {{2, 3}, {4, 5}}, "VerifyFF Completed 10 pages (120 KB)."},
};

// The writers fill every page of the pool at 12 KB and the checker reads them back, so
// a page left at 4 KB (page 9, or those outside the narrowed range) would end the child.
TEST(PagesizeE2E, WorkersResizeEveryPage)
{
    if (getpagesize() != 4096)
        GTEST_SKIP() << "the scripts are written for 4 KB system pages";
    for (const auto& c : kRunCases) {
        SCOPED_TRACE(c.szScript);
        const ToolResult res = RunScriptFile(c.szScript);
        ASSERT_FALSE(res.timedOut);
        EXPECT_EQ(res.status, 0) << res.outText << res.errText;
        const int nWorkers = static_cast<int>(c.childSlices.size());
        for (int t = 0; t < nWorkers; ++t) {
            const Slice s = c.childSlices[t];
            for (const char* szWhat : {"Begin", "End"}) {
                EXPECT_EQ(
                    res.Count(WorkerLine(szWhat, t, s.lo, s.hiLast, c.nOldKB, c.nNewKB, c.nPages)),
                    1);
                // The parent has no pool: its slices are empty.
                EXPECT_EQ(res.Count(WorkerLine(szWhat, t, -1, -2, c.nOldKB, c.nNewKB, 0)), 1);
            }
        }
        const auto pids = PidsWith(res, "MemSize increase");
        ASSERT_EQ(pids.size(), 1u) << res.outText;
        EXPECT_EQ(res.Count("Info: " + pids[0] + ": PrimaryEnd 10 (120 KB). Now 10 pages"),
                  nWorkers);
        EXPECT_EQ(res.Count("Info: " + pids[0] + ": " + c.szCheck), 1) << res.outText;
        EXPECT_EQ(res.CountPrefix("Error: "), 0) << res.outText;
        res.RemoveLogs();
    }
}

// The second PAGESIZE 8 starts from 12 KB and keeps it.
TEST(PagesizeE2E, SameSizeTwice)
{
    if (getpagesize() != 4096)
        GTEST_SKIP() << "the script is written for 4 KB system pages";
    const ToolResult res = RunScriptFile("pagesize-twice.txt");
    ASSERT_FALSE(res.timedOut);
    EXPECT_EQ(res.status, 0) << res.outText << res.errText;
    EXPECT_EQ(res.Count(WorkerLine("End", 0, 0, 9, 4, 12, 10)), 1);
    EXPECT_EQ(res.Count(WorkerLine("End", 0, 0, 9, 12, 12, 10)), 1);
    const auto pids = PidsWith(res, "MemSize increase");
    ASSERT_EQ(pids.size(), 1u) << res.outText;
    EXPECT_EQ(res.Count("Info: " + pids[0] + ": VerifyCycle Completed 10 pages (120 KB)."), 1);
    res.RemoveLogs();
}

// A PAGESIZE in the parent before SPAWN gives the child its pages of 12 KB.
TEST(PagesizeE2E, ParentPageSizePassesToLaterChildren)
{
    if (getpagesize() != 4096)
        GTEST_SKIP() << "the script is written for 4 KB system pages";
    const ToolResult res = RunScriptFile("pagesize-parent-then-spawn.txt");
    ASSERT_FALSE(res.timedOut);
    EXPECT_EQ(res.status, 0) << res.outText << res.errText;
    EXPECT_EQ(res.Count(WorkerLine("Begin", 0, -1, -2, 4, 12, 0)), 1);
    EXPECT_EQ(res.Count(WorkerLine("Begin", 1, -1, -2, 4, 12, 0)), 1);
    const auto pids = PidsWith(res, "MemSize increase");
    ASSERT_EQ(pids.size(), 1u) << res.outText;
    EXPECT_EQ(
        res.Count("Info: " + pids[0] + ": MemSize increase 0 to 49152 bytes (48 KB). Now 4 pages."),
        1);
    EXPECT_EQ(res.Count("Info: " + pids[0] +
                        ": VerifyIncremental Completed 4 pages (48 KB). Now 4 pages"),
              1);
    res.RemoveLogs();
}

struct RefusalCase {
    const char* szScript;
    const char* szLine;  // the refusal
    int nLines;          // processes that print it
    int nStatus;         // the run's exit status
};

const RefusalCase kRefusalCases[] = {
    // Pages of 2 GB do not fit in 32 bits: parent and child refuse, each ends with its
    // error count of 1; the parent ends before it reaps the child.
    {"MEMSIZE 40\nPAGESIZE 2097148\n",
     "Error: Pagesize 2097148 KB. Pages of 2097152 KB are too large, at most 2097151 KB.", 2, 1},
};

TEST(PagesizeE2E, RefusedSizes)
{
    for (const auto& c : kRefusalCases) {
        SCOPED_TRACE(c.szScript);
        const ToolResult res = RunScript(c.szScript);
        ASSERT_FALSE(res.timedOut);
        EXPECT_EQ(res.status, c.nStatus) << res.outText << res.errText;
        EXPECT_EQ(res.Count(c.szLine), c.nLines) << res.outText;
        EXPECT_EQ(res.CountPrefix("Info: Pagesize"), 0);
        res.RemoveLogs();
    }
}

// A native-file pool holding pages is refused; the parent, whose pool is empty, takes
// the new size and reports the failed child.
TEST(PagesizeE2E, FileBackedPoolRefused)
{
    if (getpagesize() != 4096)
        GTEST_SKIP() << "the script is written for 4 KB system pages";
    char szDir[] = "/tmp/pagestress-pagesize-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    const ToolResult res = RunScriptFile("pagesize-file-backed.txt", {"-f", "100", "-d", szDir});
    ASSERT_FALSE(res.timedOut);
    EXPECT_EQ(res.status, 1) << res.outText << res.errText;
    EXPECT_EQ(
        res.Count(
            "Error: Pagesize 8 KB. Pages of a file-backed pool can't be resized. Now 10 pages"),
        1)
        << res.outText;
    EXPECT_EQ(res.Count(WorkerLine("End", 0, -1, -2, 4, 12, 0)), 1);
    EXPECT_EQ(res.Count("Error: 1 childred failed to exit with 0 status"), 1);
    res.RemoveLogs();
    std::error_code ec;
    fs::remove_all(szDir, ec);
}

}  // namespace
