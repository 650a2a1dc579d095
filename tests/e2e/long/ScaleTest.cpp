// At scale: one child grows the largest pool, 1,048,576 pages of 4 KB (4 GiB); two
// writers fill it with WRITEINCR, VERIFYINCR checks every page, two touch workers read
// every page once, and two remap workers make every page 8 KB. Nothing may fail for a
// limit the tool sets itself (the kernel's map count, which the remap needs raised).
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>

#include "support/Guards.h"
#include "support/RunTool.h"

namespace {

// MemAvailable from /proc/meminfo in KB, or 0.
long long AvailableKB()
{
    std::istringstream in(ReadFile("/proc/meminfo"));
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("MemAvailable:", 0) == 0)
            return std::stoll(l.substr(13));
    }
    return 0;
}

TEST(ScaleTest, FullPoolWrittenCheckedTouchedAndRemappedByTwoThreads)
{
    if (getpagesize() != 4096)
        GTEST_SKIP() << "the script sizes the pool for 4 KB pages";
    constexpr long long kPoolKB = 4194304;
    if (AvailableKB() < kPoolKB + kPoolKB / 4)
        GTEST_SKIP() << "needs 5 GiB of available memory for a 4 GiB pool, has "
                     << AvailableKB() << " KB";
    ToolOptions opt;
    opt.scriptPath = ScriptFile("wv-scale.txt");
    opt.timeoutSeconds = 1500;
    const ToolResult r = RunTool(opt);
    r.RemoveLogs();
    ASSERT_FALSE(r.timedOut) << r.outText;
    EXPECT_EQ(r.status, 0) << r.outText << r.errText;

    static const std::regex kGrow(
        R"(Info: ([0-9]+): MemSize increase 0 to 4294967296 bytes \(4194304 KB\)\. Now 1048576 pages\.)");
    const std::string pid = r.LastMatch(kGrow);
    ASSERT_FALSE(pid.empty()) << r.outText;
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(r.Count("Info: " + pid + ": Write WRITEINCR. Thread " + std::to_string(k) +
                          ". 524288 pages (4194304 KB). Now 1048576 pages."),
                  1)
            << r.outText;
    }
    EXPECT_EQ(r.Count("Info: " + pid +
                      ": VerifyIncremental Completed 1048576 pages (4194304 KB). Now 1048576 pages"),
              1)
        << r.outText;
    for (int k = 0; k < 2; ++k) {
        const std::string range = k == 0 ? "[0, 524287]" : "[524288, 1048575]";
        const std::regex touched("Info: Touch SEQTOUCH\\. End thread " + std::to_string(k) + " = \\" +
                                 range.substr(0, range.size() - 1) +
                                 "\\] for [0-9]+ seconds, 1 iterations\\. Now 1048576 pages");
        int nTouched = 0;
        for (const auto& l : r.out)
            nTouched += std::regex_match(l, touched) ? 1 : 0;
        EXPECT_EQ(nTouched, 1) << r.outText;
        EXPECT_EQ(r.Count("Info: Pagesize PAGESIZE. End thread " + std::to_string(k) + " = " +
                          range + ". 4 => 8 KB. Now 1048576 pages"),
                  1)
            << r.outText;
    }
    EXPECT_EQ(r.CountPrefix("Error: "), 0) << r.outText;
}

}  // namespace
