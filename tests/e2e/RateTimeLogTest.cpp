// The rate (-r) and time (-t) logs of a run with children: one rate line per tick in
// every process, counts that add up to the pages written and read, VERIFYINCR counted
// and the other checkers not, one time line per 1024 samples, and no semaphore set
// left by a process that ended normally.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <sys/sem.h>
#include <unistd.h>
#include <vector>

#include "support/Guards.h"
#include "support/RateLogs.h"
#include "support/RunTool.h"

namespace {

// The logs a run announced with "File: " lines, by process id.
struct RunLogs {
    std::map<int, std::string> rate, time;
};

RunLogs LogsOf(const ToolResult& res)
{
    static const std::regex kFile(R"(File: /tmp/([0-9]+)\.access_(rate|time)\.out)");
    RunLogs logs;
    std::smatch m;
    for (const auto& l : res.out) {
        // A child writes this line whole, but another process's output may cut into
        // the line before it.
        if (!std::regex_search(l, m, kFile))
            continue;
        const int pid = std::stoi(m[1].str());
        (m[2].str() == "rate" ? logs.rate : logs.time)[pid] = m[0].str().substr(6);
    }
    return logs;
}

// Two children each write 1024 pages (WRITEINCR and WRITEFF over 512 pages), check
// them (VERIFYINCR counts 512 reads, VERIFYFF none), and read 1024 pages by SEQTOUCH
// and 2000 by WSTOUCH. Of those, the writes and the touch workers' reads are timed:
// 4048 samples, three lines.
TEST(RateTimeLogE2eTest, CountsAddUpInEveryProcess)
{
    ToolOptions opt;
    opt.scriptPath = ScriptFile("log-counts.txt");
    opt.options = {"-r", "-t", "1"};
    const auto t0 = std::chrono::steady_clock::now();
    const auto res = RunTool(opt);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_FALSE(res.timedOut);
    EXPECT_EQ(res.status, 0) << res.outText << res.errText;

    const RunLogs logs = LogsOf(res);
    struct Cleanup {
        const ToolResult& res;
        const RunLogs& logs;
        ~Cleanup()
        {
            res.RemoveLogs();
            for (const auto* paths : {&logs.rate, &logs.time})
                for (const auto& [pid, path] : *paths)
                    unlink(path.c_str());
        }
    } cleanup{res, logs};  // also when an assertion ends the test early
    ASSERT_EQ(logs.rate.size(), 3u) << res.outText;
    ASSERT_EQ(logs.time.size(), 3u) << res.outText;
    ASSERT_EQ(logs.rate.count(res.pid), 1u);

    std::vector<RateLine> parent;
    ASSERT_TRUE(ParseRateLog(logs.rate.at(res.pid), &parent)) << ReadFile(logs.rate.at(res.pid));
    // One line per tick of the parent's life, give or take the ticks at its ends.
    EXPECT_GE(static_cast<double>(parent.size()), seconds - 2) << seconds;
    EXPECT_LE(static_cast<double>(parent.size()), seconds + 1) << seconds;
    for (const auto& r : parent)
        EXPECT_TRUE(r.nTouch == 0 && r.nWrite == 0 && r.nAccess == 0);
    EXPECT_EQ(ReadFile(logs.time.at(res.pid)), "atime\n");

    for (const auto& [pid, path] : logs.rate) {
        if (pid == res.pid)
            continue;
        SCOPED_TRACE("child " + std::to_string(pid));
        std::vector<RateLine> lines;
        ASSERT_TRUE(ParseRateLog(path, &lines)) << ReadFile(path);
        // The child lives through at least the final WAIT 1 (two ticks) and not longer
        // than the parent.
        EXPECT_GE(lines.size(), 2u);
        EXPECT_LE(lines.size(), parent.size() + 1);
        long long nTouch = 0, nWrite = 0, nAccess = 0;
        for (const auto& r : lines) {
            nTouch += r.nTouch;
            nWrite += r.nWrite;
            nAccess += r.nAccess;
            // A page's access is counted after its touch or write, never before.
            EXPECT_LE(nAccess, nTouch + nWrite);
        }
        EXPECT_EQ(nWrite, 1024);
        EXPECT_EQ(nTouch, 512 + 1024 + 2000);
        EXPECT_EQ(nAccess, nTouch + nWrite);

        ASSERT_EQ(logs.time.count(pid), 1u);
        const std::string timeLog = ReadFile(logs.time.at(pid));
        EXPECT_TRUE(std::regex_match(timeLog, std::regex("atime\n([0-9]+\n){3}"))) << timeLog;
    }
    for (const auto& [pid, path] : logs.rate)
        EXPECT_FALSE(AnySetOf(pid)) << "process " << pid;
}

// Without -r and -t no process opens a log or creates a set.
TEST(RateTimeLogE2eTest, NoLogsWithoutTheOptions)
{
    ToolOptions opt;
    opt.scriptPath = ScriptFile("log-plain.txt");
    const auto res = RunTool(opt);
    ASSERT_FALSE(res.timedOut);
    EXPECT_EQ(res.status, 0) << res.outText << res.errText;
    EXPECT_EQ(res.CountPrefix("File: "), 0);
    static const std::regex kMem(R"(Info: ([0-9]+): MemSize increase .*)");
    int child = -1;
    std::smatch m;
    for (const auto& l : res.out)
        if (std::regex_match(l, m, kMem))
            child = std::stoi(m[1].str());
    ASSERT_GT(child, 0) << res.outText;
    for (int pid : {static_cast<int>(res.pid), child}) {
        for (const char* szKind : {"rate", "time"}) {
            const std::string path =
                "/tmp/" + std::to_string(pid) + ".access_" + szKind + ".out";
            EXPECT_NE(access(path.c_str(), F_OK), 0) << path;
        }
        EXPECT_FALSE(AnySetOf(pid)) << "process " << pid;
    }
}

}  // namespace
