// A pool of large pages of several GiB: allocating its backing file takes longer than the
// once-a-second tick, which interrupts the allocation again and again; the pool is made
// all the same, written and checked, and the mount and the huge page count are put back.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/Guards.h"
#include "support/RunTool.h"

namespace {

long long MeminfoKB(const std::string& key)
{
    const std::string text = ReadFile("/proc/meminfo");
    const auto at = text.find(key + ":");
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size() + 1));
}

TEST(LargePagePoolTest, SeveralGibMadeWrittenAndChecked)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting hugetlbfs needs root";
    if (MeminfoKB("Hugepagesize") != 2048)
        GTEST_SKIP() << "the script is written for 2 MB large pages";
    if (IsMountPoint("/mnt/hugefs") || access("/mnt/hugefs", F_OK) == 0)
        GTEST_SKIP() << "/mnt/hugefs is there already";
    constexpr long long kPoolKB = 3145728; // 3 GiB: 1,536 pages of 2 MB
    if (MeminfoKB("MemAvailable") < kPoolKB + kPoolKB / 4)
        GTEST_SKIP() << "needs 4 GiB of available memory, has " << MeminfoKB("MemAvailable")
                     << " KB";
    const std::string hugePagesBefore = ReadFile("/proc/sys/vm/nr_hugepages");
    ToolOptions opt;
    opt.scriptPath = ScriptFile("huge-3gib-pool.txt");
    opt.options = {"-L"};
    opt.timeoutSeconds = 300;
    const ToolResult r = RunTool(opt);
    r.RemoveLogs();
    ASSERT_FALSE(r.timedOut) << r.outText;
    EXPECT_EQ(r.status, 0) << r.outText << r.errText;
    static const std::regex kGrow(R"(Info: ([0-9]+): MemSize increase 0 to 3221225472 bytes )"
                                  R"(\(3145728 KB\)\. Now 1536 pages\.)");
    const std::string pid = r.LastMatch(kGrow);
    ASSERT_FALSE(pid.empty()) << r.outText;
    EXPECT_EQ(r.Count("Info: " + pid +
                      ": Write WRITEINCR. Thread 0. 1536 pages (3145728 KB). Now 1536 pages."),
              1)
        << r.outText;
    EXPECT_EQ(r.Count("Info: " + pid +
                      ": VerifyIncremental Completed 1536 pages (3145728 KB). Now 1536 pages"),
              1)
        << r.outText;
    EXPECT_EQ(r.CountPrefix("Error: "), 0) << r.outText;
    EXPECT_FALSE(IsMountPoint("/mnt/hugefs"));
    EXPECT_NE(access("/mnt/hugefs", F_OK), 0) << "the mount point is left";
    EXPECT_EQ(ReadFile("/proc/sys/vm/nr_hugepages"), hugePagesBefore);
}

} // namespace
