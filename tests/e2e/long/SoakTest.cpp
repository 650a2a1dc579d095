// A soak run with -r -t -x: two children per cycle, 256 writers and readers each, for
// a run time of 60 seconds. It ends on time without a hang, every process's rate log
// has a line per tick, the counts add up, the time logs hold one line per 1024 samples,
// and no semaphore set outlives its process.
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

TEST(SoakTest, RatesAndTimesUnderLoad)
{
    constexpr int kRunSeconds = 60;
    constexpr long long kPagesWritten = 2 * 16384;  // WRITEINCR and WRITEFF per child
    constexpr long long kVerifiedPages = 16384;     // VERIFYINCR per child
    ToolOptions opt;
    opt.scriptPath = ScriptFile("log-soak.txt");
    opt.options = {"-r", "-t", "1", "-x", "1"};
    opt.operands = {std::to_string(kRunSeconds)};
    opt.timeoutSeconds = 400;
    const auto t0 = std::chrono::steady_clock::now();
    const auto res = RunTool(opt);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_FALSE(res.timedOut) << res.errText;
    EXPECT_EQ(res.status, 0) << res.errText;

    // Several processes share the pipe, so one's output may cut into another's line;
    // the lines looked for here are each written whole, so they are searched for.
    int nCycles = 0;
    for (size_t at = res.outText.find("Info: Global cycle #"); at != std::string::npos;
         at = res.outText.find("Info: Global cycle #", at + 1))
        ++nCycles;
    ASSERT_GE(nCycles, 2);
    // Cycles start until the run time has passed: the run lasts at least that, and ends
    // within one more cycle.
    EXPECT_GE(seconds, kRunSeconds - 1);
    EXPECT_LT(seconds - kRunSeconds, seconds / nCycles + 5) << nCycles << " cycles";

    static const std::regex kFile(R"(File: (/tmp/([0-9]+)\.access_(rate|time)\.out))");
    std::map<int, std::string> rate, time;
    std::smatch m;
    for (const auto& l : res.out)
        if (std::regex_search(l, m, kFile))
            (m[3].str() == "rate" ? rate : time)[std::stoi(m[2].str())] = m[1].str();
    struct Cleanup {
        const ToolResult& res;
        const std::map<int, std::string>& rate;
        const std::map<int, std::string>& time;
        ~Cleanup()
        {
            res.RemoveLogs();
            for (const auto* logs : {&rate, &time})
                for (const auto& [pid, path] : *logs)
                    unlink(path.c_str());
        }
    } cleanup{res, rate, time};  // also when an assertion ends the test early
    ASSERT_EQ(rate.size(), 1u + 2u * nCycles);
    ASSERT_EQ(time.size(), rate.size());
    ASSERT_EQ(rate.count(res.pid), 1u);

    std::vector<RateLine> parent;
    ASSERT_TRUE(ParseRateLog(rate.at(res.pid), &parent));
    // One line per tick. The parent starts no cycle once it has counted kRunSeconds ticks,
    // so it wrote at least that many lines; ticks are never more than the seconds. They
    // can be fewer: 512 workers that read flat out on two CPUs delay each tick's handler,
    // and the next alarm is armed only then.
    EXPECT_GE(static_cast<long long>(parent.size()), kRunSeconds) << seconds;
    EXPECT_LE(static_cast<double>(parent.size()), seconds + 1) << seconds;
    for (const auto& r : parent)
        EXPECT_TRUE(r.nTouch == 0 && r.nWrite == 0 && r.nAccess == 0);
    EXPECT_EQ(ReadFile(time.at(res.pid)), "atime\n");

    for (const auto& [pid, path] : rate) {
        if (pid == res.pid)
            continue;
        SCOPED_TRACE("child " + std::to_string(pid));
        std::vector<RateLine> lines;
        ASSERT_TRUE(ParseRateLog(path, &lines));
        // SEQTOUCH 10 and WSTOUCH 10 last 11 ticks each, the final WAIT 1 two.
        EXPECT_GE(lines.size(), 24u);
        EXPECT_LE(lines.size(), parent.size() + 1);
        long long nTouch = 0, nWrite = 0, nAccess = 0;
        for (const auto& r : lines) {
            nTouch += r.nTouch;
            nWrite += r.nWrite;
            nAccess += r.nAccess;
        }
        EXPECT_EQ(nWrite, kPagesWritten);
        EXPECT_EQ(nAccess, nTouch + nWrite);
        EXPECT_GT(nTouch, kVerifiedPages);  // the touch workers read as well
        // Timed are the writes and the touch workers' reads, not VERIFYINCR's (nor
        // VERIFYFF's, which are not counted either): one line per whole 1024 of them.
        EXPECT_EQ(TimeLogLines(ReadFile(time.at(pid))), (nAccess - kVerifiedPages) / 1024);
    }

    for (const auto& [pid, path] : rate)
        EXPECT_FALSE(AnySetOf(pid)) << "process " << pid;
}

}  // namespace
