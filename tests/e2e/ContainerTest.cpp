// The tool in a container, which gets its huge pages as a hugetlbfs mount made for it and
// runs with fewer capabilities: -L --hugefs-dir on a mount the test made, with enough
// huge pages and with too few that it may not raise; and an anonymous pool run without
// any capability when the map-count limit already suffices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Guards.h"
#include "support/RunTool.h"

namespace fs = std::filesystem;

namespace {

class HugefsDirTest : public testing::Test {
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting hugetlbfs needs root";
        if (ReadFile("/proc/filesystems").find("hugetlbfs") == std::string::npos)
            GTEST_SKIP() << "no hugetlbfs in this kernel";
        if (ReadFile("/proc/meminfo").find("Hugepagesize:       2048 kB") == std::string::npos)
            GTEST_SKIP() << "the scripts are written for 2 MB large pages";
        char szDir[] = "/tmp/pagestress-hugefs-XXXXXX";
        ASSERT_NE(mkdtemp(szDir), nullptr);
        dir_ = szDir;
        mount_ = std::make_unique<MountGuard>(dir_);
        ASSERT_EQ(mount("none", szDir, "hugetlbfs", 0, nullptr), 0);
        hugePages_ = std::make_unique<SysctlGuard>("/proc/sys/vm/nr_hugepages");
    }
    void TearDown() override
    {
        mount_.reset();  // unmounts before the count goes back: pages in use stay
        hugePages_.reset();
        if (!dir_.empty())
            rmdir(dir_.c_str());
    }
    std::string dir_;
    std::unique_ptr<MountGuard> mount_;
    std::unique_ptr<SysctlGuard> hugePages_;
};

// Enough free huge pages: the run uses the mount as it is and leaves the mount and the
// count exactly as the test made them.
TEST_F(HugefsDirTest, ExistingMountWithEnoughPages)
{
    ASSERT_TRUE(WriteFile("/proc/sys/vm/nr_hugepages", "40\n"));
    const std::string before = ReadFile("/proc/sys/vm/nr_hugepages");
    char szOut[] = "/tmp/pagestress-hugefs-summary-XXXXXX";
    ASSERT_NE(mkdtemp(szOut), nullptr);
    const std::string summary = std::string(szOut) + "/summary.json";
    const char* szScript = "MEMSIZE 32768\nTHREAD 2\nWRITEINCR 32768\nVERIFYINCR 32768\n"
                           "WRITEFF 32768\nVERIFYFF 32768\n";
    const ToolResult r = RunScript(szScript, {"--hugefs-dir", dir_, "--summary", summary});
    const auto doc = nlohmann::json::parse(ReadFile(summary), nullptr, false);
    fs::remove_all(szOut);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.outText;
    // The summary names the mount the pool was on, not the one plain -L would make.
    ASSERT_TRUE(doc.is_object()) << r.outText;
    EXPECT_EQ(doc["backing"],
              nlohmann::json(
                  {{"type", "hugetlbfs"}, {"mount_point", dir_}, {"large_page_size", 2097152}}));
    EXPECT_EQ(r.Count("Info: Large page size on this machine - 2048KB"), 1) << r.outText;
    EXPECT_TRUE(IsMountPoint(dir_)) << "the operator's mount was removed";
    EXPECT_FALSE(IsMountPoint("/mnt/hugefs"));
    EXPECT_EQ(ReadFile("/proc/sys/vm/nr_hugepages"), before);
    EXPECT_TRUE(fs::is_empty(dir_)) << "the child's file outlived it";
    EXPECT_FALSE(fs::exists("/run/pagestress/state"));
}

// Too few free huge pages and no right to raise the count (/proc/sys read-only, as in a
// container): MEMSIZE fails with the number it needs.
TEST_F(HugefsDirTest, TooFewPagesAreRefusedWithTheNumberNeeded)
{
    if (system("unshare -m --propagation private true > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "cannot make a private mount namespace here";
    ASSERT_TRUE(WriteFile("/proc/sys/vm/nr_hugepages", "4\n"));
    ToolOptions opt;
    opt.prefix = {"unshare",
                  "-m",
                  "--propagation",
                  "private",
                  "sh",
                  "-c",
                  "mount --bind -o ro /proc/sys /proc/sys && exec \"$0\" \"$@\""};
    opt.options = {"--hugefs-dir", dir_};
    opt.script = "MEMSIZE 32768\nWRITEFF 32768\n";
    const ToolResult r = RunTool(opt);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 254) << r.outText;
    static const std::regex kLine(
        R"(Error: [0-9]+: MemSize needs 16 huge pages of 2048 KB; 4 are free\.)");
    EXPECT_EQ(std::count_if(r.out.begin(), r.out.end(),
                            [](const std::string& l) { return std::regex_match(l, kLine); }),
              1)
        << r.outText;
    EXPECT_EQ(ReadFile("/proc/sys/vm/nr_hugepages"), "4\n");
    EXPECT_TRUE(IsMountPoint(dir_));
}

// A directory that is not a hugetlbfs mount is refused at start-up.
TEST_F(HugefsDirTest, NotAHugetlbfsMount)
{
    const ToolResult r = RunScript("MEMSIZE 4096\n", {"--hugefs-dir", "/tmp"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.Count("Error: /tmp is not a hugetlbfs mount."), 1) << r.outText;
    EXPECT_EQ(r.Count("Error: Can't get large page size"), 1) << r.outText;
}

// Without any capability and with a map-count limit that already holds the pool, a pool
// of anonymous pages runs as usual and nothing is written under /proc/sys.
TEST(ReducedCapabilities, AnonymousPoolRuns)
{
    if (system("setpriv --help > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "setpriv is not installed";
    SysctlGuard mapCount("/proc/sys/vm/max_map_count");
    ASSERT_TRUE(WriteFile("/proc/sys/vm/max_map_count", "200000\n"));
    ToolOptions opt;
    opt.prefix = {"setpriv", "--inh-caps=-all", "--bounding-set=-all", "--ambient-caps=-all"};
    opt.options = {"-r", "-t", "1"};
    opt.script = "SPAWN 1\nMEMSIZE 65536\nTHREAD 2\nWRITEINCR 65536\nVERIFYINCR 65536\nSEQTOUCH 1\n";
    const ToolResult r = RunTool(opt);
    r.RemoveLogs();
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.outText << r.errText;
    EXPECT_EQ(r.CountPrefix("Error: "), 0) << r.outText;
    EXPECT_EQ(ReadFile("/proc/sys/vm/max_map_count"), "200000\n");
}

}  // namespace
