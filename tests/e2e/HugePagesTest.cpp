// Runs with -L end to end: pools of 2 MB pages on hugetlbfs through every writer,
// checker and toucher, locked pages, two children, PAGESIZE on such pools, the mount
// refused without CAP_SYS_ADMIN, and an operator's hugetlbfs or directory at /mnt/hugefs
// left as it was. After every run the mount is gone and the huge page count is back
// where it was. Each run is a few seconds long: while it lasts the
// count holds nearly all of the machine's memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/Guards.h"
#include "support/RunTool.h"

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

long long MeminfoValue(const std::string& key)
{
    const std::string text = ReadFile("/proc/meminfo");
    const auto at = text.find(key + ":");
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size() + 1));
}

class HugePagesE2E : public testing::Test {
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting hugetlbfs needs root";
        if (ReadFile("/proc/filesystems").find("hugetlbfs") == std::string::npos)
            GTEST_SKIP() << "no hugetlbfs in this kernel";
        if (MeminfoValue("Hugepagesize") != 2048)
            GTEST_SKIP() << "the scripts are written for 2 MB large pages";
        if (IsMountPoint("/mnt/hugefs"))
            GTEST_SKIP() << "/mnt/hugefs is mounted already";
        hugePagesBefore_ = ReadFile("/proc/sys/vm/nr_hugepages");
    }

    // Runs a script with -L; meanwhile records the most huge pages seen in use.
    ToolResult RunLarge(const std::string& script, std::vector<std::string> prefix = {})
    {
        ToolOptions opt;
        opt.scriptPath = ScriptFile(script);
        opt.options = {"-L"};
        opt.prefix = std::move(prefix);
        opt.timeoutSeconds = 60;
        std::atomic<bool> fDone{false};
        opt.whileRunning = [&](pid_t pid) {
            while (kill(pid, 0) == 0 && !fDone) {
                const long long nUsed =
                    MeminfoValue("HugePages_Total") - MeminfoValue("HugePages_Free");
                nMostInUse_ = std::max(nMostInUse_.load(), nUsed);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        };
        ToolResult res = RunTool(opt);
        fDone = true;
        return res;
    }

    // The end of every run: nothing mounted, the mount point gone, the count as before.
    void ExpectPutBack()
    {
        EXPECT_FALSE(IsMountPoint("/mnt/hugefs"));
        struct stat st {};
        EXPECT_NE(stat("/mnt/hugefs", &st), 0) << "the mount point is removed";
        EXPECT_EQ(ReadFile("/proc/sys/vm/nr_hugepages"), hugePagesBefore_);
    }

    // The start-up lines of a -L run.
    static void ExpectLargeStart(const ToolResult& res)
    {
        EXPECT_EQ(res.Count("Info: Large page size on this machine - 2048KB"), 1);
        EXPECT_EQ(res.Count("Info: Configuring default hugefs done"), 1);
        EXPECT_EQ(res.Count("Info: Executing script for 0 seconds (0 means 1 iteration). Current "
                            "pagesize = 2097152 bytes"),
                  1);
    }

    std::string hugePagesBefore_;
    std::atomic<long long> nMostInUse_{0};
};

// Four pages of 2 MB, two of them locked, through every writer and checker, then both
// touchers.
TEST_F(HugePagesE2E, EveryPatternAndToucher)
{
    const ToolResult res = RunLarge("huge-every-pattern.txt");
    ASSERT_FALSE(res.timedOut);
    EXPECT_EQ(res.status, 0) << res.outText << res.errText;
    ExpectLargeStart(res);
    const auto pids = PidsWith(res, "MemSize increase");
    ASSERT_EQ(pids.size(), 1u) << res.outText;
    const std::string p = "Info: " + pids[0] + ": ";
    EXPECT_EQ(res.Count(p + "MemSize increase 0 to 8388608 bytes (8192 KB). Now 4 pages."), 1);
    for (const char* szCheck : {"VerifyNULL", "VerifyFF", "VerifyCycle", "VerifyRandom"})
        EXPECT_EQ(res.Count(p + szCheck + " Completed 4 pages (8192 KB)."), 1) << szCheck;
    EXPECT_EQ(res.Count(p + "VerifyIncremental Completed 4 pages (8192 KB). Now 4 pages"), 1);
    // Two workers each, in the child only: the parent has no pool to touch.
    EXPECT_EQ(res.CountPrefix("Info: Touch SEQTOUCH. End thread"), 2) << res.outText;
    EXPECT_EQ(res.CountPrefix("Info: Touch WSTOUCH. End thread"), 2) << res.outText;
    EXPECT_EQ(res.CountPrefix("Error: "), 0) << res.outText;
    EXPECT_GE(nMostInUse_.load(), 4) << "the pool was not made of huge pages";
    ExpectPutBack();
    res.RemoveLogs();
}

// SPAWN 1: two children, each with its own backing file of 2 MB pages.
TEST_F(HugePagesE2E, TwoChildren)
{
    const ToolResult res = RunLarge("huge-two-children.txt");
    ASSERT_FALSE(res.timedOut);
    EXPECT_EQ(res.status, 0) << res.outText << res.errText;
    ExpectLargeStart(res);
    const auto pids = PidsWith(res, "MemSize increase");
    ASSERT_EQ(pids.size(), 2u) << res.outText;
    for (const auto& pid : pids) {
        const std::string p = "Info: " + pid + ": ";
        EXPECT_EQ(res.Count(p + "MemSize increase 0 to 4194304 bytes (4096 KB). Now 2 pages."), 1);
        EXPECT_EQ(res.Count(p + "VerifyIncremental Completed 2 pages (4096 KB). Now 2 pages"), 1);
    }
    EXPECT_EQ(res.Count("Info: Completed. fIsSpawned = 1 nChildID = 0"), 1);
    EXPECT_EQ(res.Count("Info: Completed. fIsSpawned = 1 nChildID = 1"), 1);
    EXPECT_GE(nMostInUse_.load(), 2) << "the pools were not made of huge pages";
    ExpectPutBack();
    res.RemoveLogs();
}

// A PAGESIZE on an empty pool, to a multiple of the large page size, makes the pool's
// later pages 4 MB; the parent takes the size too.
TEST_F(HugePagesE2E, PagesizeBeforeThePoolIsMapped)
{
    const ToolResult res = RunLarge("huge-pagesize-empty-pool.txt");
    ASSERT_FALSE(res.timedOut);
    EXPECT_EQ(res.status, 0) << res.outText << res.errText;
    EXPECT_EQ(
        res.Count("Info: Pagesize PAGESIZE. End thread 0 = [-1, -2]. 2048 => 4096 KB. Now 0 pages"),
        2);
    const auto pids = PidsWith(res, "MemSize increase");
    ASSERT_EQ(pids.size(), 1u) << res.outText;
    const std::string p = "Info: " + pids[0] + ": ";
    EXPECT_EQ(res.Count(p + "MemSize increase 0 to 8388608 bytes (8192 KB). Now 2 pages."), 1);
    EXPECT_EQ(res.Count(p + "VerifyIncremental Completed 2 pages (8192 KB). Now 2 pages"), 1);
    ExpectPutBack();
    res.RemoveLogs();
}

struct RefusalCase {
    const char* szScript;
    const char* szLine;  // the refusal
    int nLines;          // processes that print it
    int nStatus;         // the run's exit status
};

const RefusalCase kRefusalCases[] = {
    // Mapped pages of the hugetlbfs file can't grow; the child fails, the parent (no
    // pool) takes the size and reports the child at its normal end.
    {"huge-pagesize-refused.txt",
     "Error: Pagesize 4092 KB. Pages of a file-backed pool can't be resized. Now 2 pages", 1, 1},
    // 12 KB is no size hugetlbfs can map: parent and child refuse at once, and the
    // parent, ended by the failing command, still gives the huge pages back.
    {"huge-pagesize-not-multiple.txt",
     "Error: Pagesize 8 KB. Pages of 12 KB are not a multiple of the large page size 2048 KB.", 2,
     1},
};

TEST_F(HugePagesE2E, PagesizeRefused)
{
    for (const auto& c : kRefusalCases) {
        SCOPED_TRACE(c.szScript);
        const ToolResult res = RunLarge(c.szScript);
        ASSERT_FALSE(res.timedOut);
        EXPECT_EQ(res.status, c.nStatus) << res.outText << res.errText;
        EXPECT_EQ(res.Count(c.szLine), c.nLines) << res.outText;
        ExpectPutBack();
        res.RemoveLogs();
    }
}

// Without CAP_SYS_ADMIN the mount is refused: the run ends at start-up with status 255,
// one line that says why and names --hugefs-dir, and nothing mounted, reserved or
// recorded.
TEST_F(HugePagesE2E, MountRefusedWithoutSysAdmin)
{
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "setpriv is not installed";
    const bool fDirBefore = access("/mnt/hugefs", F_OK) == 0;
    const ToolResult res =
        RunLarge("huge-memsize.txt",
                 {"/usr/bin/setpriv", "--inh-caps=-sys_admin", "--bounding-set=-sys_admin"});
    ASSERT_FALSE(res.timedOut);
    EXPECT_EQ(res.status, 255) << res.outText << res.errText;
    EXPECT_EQ(res.Count("Info: Large page size on this machine - 2048KB"), 1);
    EXPECT_EQ(res.Count("Error: Configuring default hugefs fail: Operation not permitted. "
                        "--hugefs-dir DIR uses an existing hugetlbfs mount instead."),
              1)
        << res.outText;
    EXPECT_EQ(res.CountPrefix("Error: "), 1) << res.outText;
    EXPECT_NE(access("/run/pagestress/state", F_OK), 0) << ReadFile("/run/pagestress/state");
    EXPECT_EQ(res.CountPrefix("Info: Executing script"), 0);
    EXPECT_FALSE(IsMountPoint("/mnt/hugefs"));
    EXPECT_EQ(ReadFile("/proc/sys/vm/nr_hugepages"), hugePagesBefore_);
    EXPECT_EQ(access("/mnt/hugefs", F_OK) == 0, fDirBefore)
        << "the mount point made for the refused mount was left";
    if (!fDirBefore)
        rmdir("/mnt/hugefs");
}

// Removes what a test put at /mnt/hugefs as an operator would, however the test ends:
// the mount, the file in it and the directory.
struct OperatorsMountPoint {
    OperatorsMountPoint() = default;
    OperatorsMountPoint(const OperatorsMountPoint&) = delete;
    OperatorsMountPoint& operator=(const OperatorsMountPoint&) = delete;
    ~OperatorsMountPoint()
    {
        while (IsMountPoint("/mnt/hugefs") && umount2("/mnt/hugefs", MNT_DETACH) == 0) {
        }
        unlink("/mnt/hugefs/theirs");
        rmdir("/mnt/hugefs");
    }
};

// What the operator has at /mnt/hugefs before a -L run: their own hugetlbfs (a database's
// huge pages) or a plain directory, each holding a file of theirs. The hugetlbfs is used
// as --hugefs-dir would use it; the directory, which -L would have to mount over, is
// refused with one line. Either way the mount, the directory and the file are left as
// they were, and nothing else on the machine changes.
TEST_F(HugePagesE2E, OperatorsMountPointIsLeftAsItWas)
{
    if (access("/mnt/hugefs", F_OK) == 0)
        GTEST_SKIP() << "/mnt/hugefs exists: it may be somebody's";
    struct Case {
        const char* szName;
        bool fHugetlbfs;
        int nStatus;
        const char* szLine;
    };
    const Case kCases[] = {
        {"a hugetlbfs of the operator's", true, 0,
         "Info: /mnt/hugefs is a hugetlbfs mount that this tool did not make: the pool uses it "
         "as --hugefs-dir /mnt/hugefs would, and it stays mounted."},
        {"a directory of the operator's", false, 255,
         "Error: Configuring default hugefs fail: /mnt/hugefs is a directory that holds files, "
         "which -L neither mounts over nor removes; move them elsewhere. --hugefs-dir DIR uses "
         "an existing hugetlbfs mount instead."},
    };
    const std::string theirs = "/mnt/hugefs/theirs";
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szName);
        ASSERT_EQ(mkdir("/mnt/hugefs", 0755), 0);
        const OperatorsMountPoint putBack;
        if (c.fHugetlbfs)
            ASSERT_EQ(mount("theirs", "/mnt/hugefs", "hugetlbfs", 0, nullptr), 0);
        // A file of theirs: 2 MB long (hugetlbfs files take no write, only a length).
        const int fd = open(theirs.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 2 << 20), 0);
        close(fd);
        struct stat stDir {};
        struct stat stFile {};
        ASSERT_EQ(stat("/mnt/hugefs", &stDir), 0);
        ASSERT_EQ(stat(theirs.c_str(), &stFile), 0);

        const ToolResult res = RunLarge("huge-memsize.txt");
        ASSERT_FALSE(res.timedOut);
        EXPECT_EQ(res.status, c.nStatus) << res.outText << res.errText;
        EXPECT_EQ(res.Count(c.szLine), 1) << res.outText;
        EXPECT_EQ(res.CountPrefix("Error: "), c.nStatus == 0 ? 0 : 1) << res.outText;
        if (c.nStatus == 0) {
            const auto pids = PidsWith(res, "MemSize increase");
            ASSERT_EQ(pids.size(), 1u) << res.outText;
            EXPECT_EQ(res.Count("Info: " + pids[0] +
                                ": VerifyIncremental Completed 2 pages (4096 KB). Now 2 pages"),
                      1)
                << res.outText;
            EXPECT_EQ(res.Count("Info: Executing script for 0 seconds (0 means 1 iteration). "
                                "Current pagesize = 2097152 bytes"),
                      1)
                << res.outText;
        }
        // Their mount (the same one), their directory and their file, and nothing else.
        EXPECT_EQ(IsMountPoint("/mnt/hugefs"), c.fHugetlbfs);
        struct stat st {};
        ASSERT_EQ(stat("/mnt/hugefs", &st), 0) << "the directory was removed";
        EXPECT_EQ(st.st_dev, stDir.st_dev);
        EXPECT_EQ(st.st_ino, stDir.st_ino);
        ASSERT_EQ(stat(theirs.c_str(), &st), 0) << "their file was removed";
        EXPECT_EQ(st.st_ino, stFile.st_ino);
        EXPECT_EQ(st.st_size, 2 << 20);
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator("/mnt/hugefs"))
            names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"theirs"});
        EXPECT_EQ(ReadFile("/proc/sys/vm/nr_hugepages"), hugePagesBefore_);
        EXPECT_NE(access("/run/pagestress/state", F_OK), 0) << ReadFile("/run/pagestress/state");
        res.RemoveLogs();
    }
}

}  // namespace
