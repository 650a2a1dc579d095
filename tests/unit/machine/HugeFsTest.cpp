// The large page size read from meminfo-format files, and the hugetlbfs mount with the
// huge page count that config_hugefs raises and cleanup gives back.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "machine/HugeFs.h"
#include "machine/Meminfo.h"
#include "support/Capture.h"
#include "support/Guards.h"

namespace {

constexpr const char* kMeminfoHead = "MemTotal:       24565824 kB\n"
                                     "MemFree:        23000000 kB\n"
                                     "HugePages_Total:       0\n"
                                     "HugePages_Free:        0\n"
                                     "HugePages_Rsvd:        0\n"
                                     "HugePages_Surp:        0\n";

struct MeminfoCase {
    const char* szName;
    std::string text;
    int nResult;
};

const MeminfoCase kMeminfoCases[] = {
    {"2 MB pages", std::string(kMeminfoHead) + "Hugepagesize:       2048 kB\nHugetlb: 0 kB\n",
     2048},
    {"1 GB pages, key last line", std::string(kMeminfoHead) + "Hugepagesize:    1048576 kB",
     1048576},
    {"no Hugepagesize line", std::string(kMeminfoHead) + "Hugetlb:               0 kB\n", -1},
    {"key as the last token", std::string(kMeminfoHead) + "Hugepagesize:\n", -1},
    {"value without digits", std::string(kMeminfoHead) + "Hugepagesize:   kB 2048\n", -1},
    {"value of 0", std::string(kMeminfoHead) + "Hugepagesize:   0 kB\n", -1},
    {"digits then text", "Hugepagesize: 2048kB\n", 2048},
    {"value too large for an int", "Hugepagesize: 99999999999 kB\n", -1},
    {"empty file", "", -1},
    {"10 KB token before the key",
     std::string(10240, 'x') + " " + kMeminfoHead + "Hugepagesize: 4096 kB\n", 4096},
    // A long token is read whole and cut: its tail is not taken for a token of its own.
    {"10 KB token that begins with the key", "Hugepagesize" + std::string(10240, 'y') + " 512 kB\n",
     512},
    {"10 KB value of digits", "Hugepagesize: " + std::string(10240, '7') + " kB\n", -1},
    {"key not at the start of its token", std::string(100, 'z') + "Hugepagesize: 2048 kB\n", -1},
};

class HugeFsTest : public testing::Test {
  protected:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/hugefs-test-XXXXXX";
        const int fd = mkstemp(szTemplate);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = szTemplate;
        // The machine state of these tests lives in a directory of their own.
        char szDir[] = "/tmp/hugefs-state-XXXXXX";
        ASSERT_NE(mkdtemp(szDir), nullptr);
        stateDir_ = szDir;
        setenv("PAGESTRESS_STATE_DIR", szDir, 1);
    }
    void TearDown() override
    {
        unlink(path_.c_str());
        std::error_code ec;
        std::filesystem::remove_all(stateDir_, ec);
        unsetenv("PAGESTRESS_STATE_DIR");
    }
    std::string path_;
    std::string stateDir_;
};

TEST_F(HugeFsTest, LargePageSizeFromMeminfoFiles)
{
    for (const auto& c : kMeminfoCases) {
        SCOPED_TRACE(c.szName);
        ASSERT_TRUE(WriteFile(path_, c.text));
        int n = 0;
        const auto lines = CaptureStdout([&] { n = GetLargePageSizeFrom(path_.c_str()); });
        EXPECT_EQ(n, c.nResult);
        EXPECT_TRUE(lines.empty());  // only a file that cannot be opened has a line
    }
}

TEST_F(HugeFsTest, MissingMeminfoFile)
{
    unlink(path_.c_str());
    int n = 0;
    const auto lines = CaptureStdout([&] { n = GetLargePageSizeFrom(path_.c_str()); });
    EXPECT_EQ(n, -1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Error: Can't open meminfo file");
}

// getlpagesize reads this machine's /proc/meminfo.
TEST_F(HugeFsTest, ThisMachinesLargePageSize)
{
    const std::string meminfo = ReadFile("/proc/meminfo");
    const auto at = meminfo.find("Hugepagesize:");
    if (at == std::string::npos)
        GTEST_SKIP() << "this kernel shows no Hugepagesize";
    const int nExpected = std::stoi(meminfo.substr(at + 13));
    EXPECT_EQ(getlpagesize(), nExpected);
}

bool HugetlbfsAvailable()
{
    return ReadFile("/proc/filesystems").find("hugetlbfs") != std::string::npos;
}

// The mount is made, the count raised for the run, and both are undone by cleanup.
TEST_F(HugeFsTest, MountRaiseAndPutBack)
{
    if (geteuid() != 0 || !HugetlbfsAvailable())
        GTEST_SKIP() << "needs root and hugetlbfs";
    if (IsMountPoint("/mnt/hugefs"))
        GTEST_SKIP() << "/mnt/hugefs is mounted already";
    const std::string before = ReadFile("/proc/sys/vm/nr_hugepages");
    int rc = -2;
    auto lines = CaptureStdout([&] { rc = config_hugefs(); });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(IsMountPoint("/mnt/hugefs"));
    EXPECT_NE(ReadFile("/proc/self/mounts").find("none /mnt/hugefs hugetlbfs rw,sync"),
              std::string::npos);
    EXPECT_GT(std::stoll(ReadFile("/proc/sys/vm/nr_hugepages")), std::stoll(before));
    // The state records the count found and the count set, the mount and this process
    // as the run using it.
    const std::string state = ReadFile(stateDir_ + "/state");
    EXPECT_NE(state.find("hugepages " + std::to_string(std::stoll(before)) + " " +
                         std::to_string(std::stoll(ReadFile("/proc/sys/vm/nr_hugepages"))) + "\n"),
              std::string::npos)
        << state;
    struct stat stMount {};
    ASSERT_EQ(stat("/mnt/hugefs", &stMount), 0);
    EXPECT_NE(state.find("mount /mnt/hugefs " + std::to_string(stMount.st_dev) + " 1\n"),
              std::string::npos)
        << state;
    EXPECT_NE(state.find("run " + std::to_string(getpid()) + " "), std::string::npos) << state;

    lines = CaptureStdout([] { cleanup(); });
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(IsMountPoint("/mnt/hugefs"));
    struct stat st {};
    EXPECT_NE(stat("/mnt/hugefs", &st), 0) << "the mount point is removed";
    EXPECT_EQ(ReadFile("/proc/sys/vm/nr_hugepages"), before);
    EXPECT_NE(access((stateDir_ + "/state").c_str(), F_OK), 0) << "the state file is removed";
}

// A run that mounted nothing leaves the mount point and the count as they are.
TEST_F(HugeFsTest, CleanupWithNothingMounted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    if (IsMountPoint("/mnt/hugefs"))
        GTEST_SKIP() << "/mnt/hugefs is mounted already";
    (void)mkdir("/mnt", 0755);
    (void)mkdir("/mnt/hugefs", 0755);
    const std::string marker = "/mnt/hugefs/keep-me";
    ASSERT_TRUE(WriteFile(marker, "x"));
    const std::string before = ReadFile("/proc/sys/vm/nr_hugepages");
    const auto lines = CaptureStdout([] { cleanup(); });
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(ReadFile(marker), "x");
    EXPECT_EQ(ReadFile("/proc/sys/vm/nr_hugepages"), before);
    unlink(marker.c_str());
    rmdir("/mnt/hugefs");
}

}  // namespace
