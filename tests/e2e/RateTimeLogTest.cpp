// The rate (-r) and time (-t) logs of a run with children: one rate line per tick in
// every process, counts that add up to the pages written and read, VERIFYINCR counted
// and the other checkers not, one time line per 1024 samples, and no semaphore set.
// With 1, 2 and 7 workers counting through ticks the logs hold exactly the pages the
// commands report; the logs of a run stopped by SIGTERM, or of a child killed outright,
// end with whole lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <sys/sem.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/Guards.h"
#include "support/Inject.h"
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

// What the commands of one child report they did: pages written, pages VERIFYINCR
// compared, and pages SEQTOUCH and WSTOUCH read (iterations times the slice for SEQTOUCH,
// one page per iteration for WSTOUCH), from the child's lines of the run's output.
struct Reported {
    long long nWritten = 0, nVerified = 0, nSeqRead = 0, nWsRead = 0;
    int nWriteLines = 0, nVerifyLines = 0, nSeqEnds = 0, nWsEnds = 0;
};

Reported ReportedBy(const ToolResult& res, int child)
{
    static const std::regex kWrite(R"(Info: ([0-9]+): Write [A-Z]+\. Thread [0-9]+\. ([0-9]+) pages .*)");
    static const std::regex kVerify(
        R"(Info: ([0-9]+): VerifyIncremental Completed ([0-9]+) pages .*)");
    // The end line carries no process id: the runs below have one child.
    static const std::regex kEnd(
        R"(Info: Touch (SEQTOUCH|WSTOUCH)\. End thread [0-9]+ = \[(-?[0-9]+), (-?[0-9]+)\] for -?[0-9]+ seconds, ([0-9]+) iterations\. Now [0-9]+ pages)");
    Reported r;
    std::smatch m;
    for (const auto& l : res.out) {
        if (std::regex_match(l, m, kWrite) && std::stoi(m[1].str()) == child) {
            r.nWritten += std::stoll(m[2].str());
            ++r.nWriteLines;
        } else if (std::regex_match(l, m, kVerify) && std::stoi(m[1].str()) == child) {
            r.nVerified += std::stoll(m[2].str());
            ++r.nVerifyLines;
        } else if (std::regex_match(l, m, kEnd)) {
            const long long nIter = std::stoll(m[4].str());
            if (m[1].str() == "SEQTOUCH") {
                r.nSeqRead += nIter * (std::stoll(m[3].str()) - std::stoll(m[2].str()) + 1);
                ++r.nSeqEnds;
            } else {
                r.nWsRead += nIter;
                ++r.nWsEnds;
            }
        }
    }
    return r;
}

// With 1, 2 and 7 workers, the child writes a pool of 7168 pages three times, checks it
// once with VERIFYINCR, and reads it with SEQTOUCH and WSTOUCH for a second each (so that
// ticks fall while every worker counts). Summed over the run, the rate log's counts
// equal the pages the commands report, and the time log has exactly one line per whole
// 1024 of the timed accesses (the writes and the touch workers' reads). No access is in
// a line before its page's touch or write. The parent's lines are zeros.
class ExactCountsTest : public testing::TestWithParam<int> {};

TEST_P(ExactCountsTest, LogsHoldEveryPageOnce)
{
    const int nThreads = GetParam();
    ToolOptions opt;
    opt.options = {"-r", "-t", "1"};
    opt.script = "MEMSIZE 28672\nTHREAD " + std::to_string(nThreads) + "\nSETWSN " +
                 std::to_string(nThreads) +
                 "\nSETWSALPHA 10\nWRITEINCR 28672\nVERIFYINCR 28672\nWRITEFF 28672\n"
                 "SEQTOUCH 1\nWSTOUCH 1\nWRITECYCLE 28672\nWAIT 1\n";
    const auto res = RunTool(opt);
    ASSERT_FALSE(res.timedOut);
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
    } cleanup{res, logs};
    EXPECT_EQ(res.status, 0) << res.outText << res.errText;
    ASSERT_EQ(logs.rate.size(), 2u) << res.outText;
    ASSERT_EQ(logs.time.size(), 2u) << res.outText;

    std::vector<RateLine> parent;
    ASSERT_TRUE(ParseRateLog(logs.rate.at(res.pid), &parent));
    for (const auto& r : parent)
        EXPECT_TRUE(r.nTouch == 0 && r.nWrite == 0 && r.nAccess == 0);
    EXPECT_EQ(ReadFile(logs.time.at(res.pid)), "atime\n");

    int child = -1;
    for (const auto& [pid, path] : logs.rate)
        if (pid != res.pid)
            child = pid;
    ASSERT_GT(child, 0);
    const Reported rep = ReportedBy(res, child);
    EXPECT_EQ(rep.nWriteLines, 3 * nThreads);
    EXPECT_EQ(rep.nWritten, 3 * 7168);
    EXPECT_EQ(rep.nVerifyLines, 1);
    EXPECT_EQ(rep.nVerified, 7168);
    EXPECT_EQ(rep.nSeqEnds, nThreads);
    EXPECT_EQ(rep.nWsEnds, nThreads);
    EXPECT_GT(rep.nSeqRead, 0);
    EXPECT_GT(rep.nWsRead, 0);

    std::vector<RateLine> lines;
    ASSERT_TRUE(ParseRateLog(logs.rate.at(child), &lines)) << ReadFile(logs.rate.at(child));
    EXPECT_GE(lines.size(), 3u) << "the touch commands and the WAIT span at least three ticks";
    long long nTouch = 0, nWrite = 0, nAccess = 0;
    for (size_t k = 0; k < lines.size(); ++k) {
        nTouch += lines[k].nTouch;
        nWrite += lines[k].nWrite;
        nAccess += lines[k].nAccess;
        EXPECT_LE(nAccess, nTouch + nWrite) << "an access counted before its page, line " << k;
    }
    EXPECT_EQ(nWrite, rep.nWritten);
    EXPECT_EQ(nTouch, rep.nVerified + rep.nSeqRead + rep.nWsRead);
    EXPECT_EQ(nAccess, nTouch + nWrite);

    const long long nTimed = rep.nWritten + rep.nSeqRead + rep.nWsRead;
    EXPECT_EQ(TimeLogLines(ReadFile(logs.time.at(child))), nTimed / 1024) << nTimed << " samples";
    EXPECT_FALSE(AnySetOf(res.pid));
    EXPECT_FALSE(AnySetOf(child));
}

INSTANTIATE_TEST_SUITE_P(Workers, ExactCountsTest, testing::Values(1, 2, 7),
                         [](const testing::TestParamInfo<int>& info) {
                             return "Threads" + std::to_string(info.param);
                         });

// Seven workers read with both logs on while the run is stopped: by SIGTERM to the
// parent (every process cleans up and ends), or by SIGKILL to the child (which writes
// nothing more). Either way every rate and time log of the run ends with a whole line
// and holds only well-formed lines, and the child's time log already had lines.
struct KillCase {
    const char* szName;
    int nSignal;
    bool fChild;  // the signal goes to the child, not the parent
    int nStatus;  // the run's exit status
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.szName; }

class KilledRunTest : public testing::TestWithParam<KillCase> {};

TEST_P(KilledRunTest, LogsEndWithWholeLines)
{
    const KillCase& c = GetParam();
    ToolOptions opt;
    opt.options = {"-r", "-t", "1"};
    opt.script = "MEMSIZE 28672\nTHREAD 7\nSEQTOUCH 60\n";
    opt.timeoutSeconds = 90;
    bool fSent = false;
    opt.whileRunning = [&](pid_t pid) {
        const pid_t child = FindChild(pid);
        if (child <= 0)
            return;
        // Once the child's time log has reached the file (the first write-out), the
        // workers are reading and sampling: stop the run half a second later.
        const std::string szTime = "/tmp/" + std::to_string(child) + ".access_time.out";
        struct stat st = {};
        for (int k = 0; k < 300 && (stat(szTime.c_str(), &st) != 0 || st.st_size <= 6); ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        fSent = kill(c.fChild ? child : pid, c.nSignal) == 0;
    };
    const auto res = RunTool(opt);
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
    } cleanup{res, logs};
    ASSERT_FALSE(res.timedOut) << res.outText;
    ASSERT_TRUE(fSent) << res.outText;
    EXPECT_EQ(res.status, c.nStatus) << res.outText;
    ASSERT_EQ(logs.rate.size(), 2u) << res.outText;
    ASSERT_EQ(logs.time.size(), 2u) << res.outText;
    for (const auto& [pid, path] : logs.rate) {
        std::vector<RateLine> lines;
        EXPECT_TRUE(ParseRateLog(path, &lines)) << path << ":\n" << ReadFile(path);
    }
    for (const auto& [pid, path] : logs.time) {
        const std::string text = ReadFile(path);
        const long long nLines = TimeLogLines(text);
        EXPECT_GE(nLines, 0) << path << " ends with: " << text.substr(text.size() - std::min<size_t>(text.size(), 40));
        if (pid != res.pid)
            EXPECT_GT(nLines, 0) << "the child's samples never reached its log";
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, KilledRunTest,
                         testing::Values(KillCase{"TermToParent", SIGTERM, false, 128 + SIGTERM},
                                         KillCase{"KillToChild", SIGKILL, true, 128 + SIGKILL}),
                         [](const testing::TestParamInfo<KillCase>& info) {
                             return std::string(info.param.szName);
                         });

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
