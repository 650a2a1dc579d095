// The page pool run end to end: the native backing file with the shipped set-up
// script (from the build tree and from an installation), its default directory,
// operator text in the directory name, and a refused max_map_count.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <csignal>
#include <thread>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/Guards.h"
#include "support/RunTool.h"

namespace fs = std::filesystem;

namespace {

// The process id of the child that printed MemSize lines, or -1.
int ChildPid(const ToolResult& res)
{
    static const std::regex kLine(R"(Info: ([0-9]+): MemSize increase .*)");
    std::smatch m;
    for (const auto& l : res.out)
        if (std::regex_match(l, m, kLine))
            return std::stoi(m[1].str());
    return -1;
}

// Size and permission bits of a file, or -1 and 0 when it is missing.
struct FileFacts {
    long long nBytes = -1;
    unsigned mode = 0;
};
FileFacts Facts(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    return {static_cast<long long>(st.st_size), static_cast<unsigned>(st.st_mode & 07777)};
}

// A directory of this test's own, removed at the end.
class TempDir {
  public:
    TempDir()
    {
        char sz[] = "/tmp/pagestress-pool-e2e-XXXXXX";
        if (mkdtemp(sz) != nullptr)
            path_ = sz;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

// The lines of a native run of pool-native-grow.txt, with the file's size after it.
void ExpectNativeGrowRun(const ToolResult& res, const std::string& dir)
{
    ASSERT_FALSE(res.timedOut);
    EXPECT_EQ(res.status, 0) << res.outText << res.errText;
    const int pid = ChildPid(res);
    ASSERT_GT(pid, 0) << res.outText;
    const std::string p = std::to_string(pid);
    EXPECT_EQ(
        res.Count("Info: " + p + ": MemSize increase 0 to 40960 bytes (40 KB). Now 10 pages."), 1);
    EXPECT_EQ(
        res.Count("Info: " + p + ": MemSize increase 40960 to 81920 bytes (80 KB). Now 20 pages."),
        1);
    EXPECT_EQ(
        res.Count("Info: " + p + ": MemSize decrease 81920 to 20480 Bytes (20 KB). Now 5 pages"),
        1);
    EXPECT_EQ(res.Count("Info: " + p + ": PrimaryEnd 5 (20 KB). Now 5 pages"), 1);
    EXPECT_EQ(res.errText, "");
    // The child's backing file goes with the child: nothing piles up across runs.
    const FileFacts f = Facts(dir + "/file." + p);
    EXPECT_EQ(f.nBytes, -1) << "the backing file outlived its child";
}

TEST(PoolRun, NativeFileInAGivenDirectory)
{
    if (getpagesize() != 4096)
        GTEST_SKIP() << "the lines are written for 4 KB pages";
    TempDir tmp;
    ASSERT_FALSE(tmp.Path().empty());
    // The shipped script makes the missing directories; the name is operator text
    // with shell syntax in it, which must reach the file system as it stands.
    const std::string pwned = tmp.Path() + "/pwned";
    const std::string dir = tmp.Path() + "/a b/$(touch " + pwned + ");touch " + pwned;
    ToolOptions opt;
    opt.scriptPath = ScriptFile("pool-native-grow.txt");
    opt.options = {"-f", "100", "-d", dir};
    const ToolResult res = RunTool(opt);
    ExpectNativeGrowRun(res, dir);
    EXPECT_FALSE(fs::exists(pwned)) << "the directory name ran as shell code";
    res.RemoveLogs();
}

TEST(PoolRun, NativeFileInTheDefaultDirectory)
{
    if (getpagesize() != 4096)
        GTEST_SKIP() << "the lines are written for 4 KB pages";
    const bool fHadTemp = fs::exists("/temp");
    if (fHadTemp && !fs::is_directory("/temp"))
        GTEST_SKIP() << "/temp exists and is not a directory";
    ToolOptions opt;
    opt.scriptPath = ScriptFile("pool-native-grow.txt");
    opt.options = {"-f", "100"};
    const ToolResult res = RunTool(opt);
    const int pid = ChildPid(res);
    const std::string file = "/temp/file." + std::to_string(pid);
    ExpectNativeGrowRun(res, "/temp");
    // The run's own file, then the directory when this test made it.
    if (pid > 0)
        unlink(file.c_str());
    if (!fHadTemp)
        rmdir("/temp");
    res.RemoveLogs();
}

// A directory that cannot be made: the shipped script gives its reason on standard
// error, the child ends with -1 and the run reports it.
TEST(PoolRun, DirectoryThatCannotBeMadeEndsTheChild)
{
    ToolOptions opt;
    opt.scriptPath = ScriptFile("pool-memsize-40.txt");
    opt.options = {"-f", "100", "-d", "/proc/pagestress-no-such-dir"};
    const ToolResult res = RunTool(opt);
    ASSERT_FALSE(res.timedOut);
    EXPECT_EQ(res.status, 255);
    EXPECT_EQ(res.Count("Error: Failed to configure native filesystem."), 1);
    EXPECT_EQ(ChildPid(res), -1) << "the pool grew although its set-up failed";
    EXPECT_EQ(res.err.size(), 1u) << res.errText;
    EXPECT_EQ(res.err.at(0).rfind("filebackconfig.sh: ", 0), 0u) << res.errText;
    EXPECT_EQ(res.Count("Error: 1 childred failed to exit with 0 status"), 1);
    res.RemoveLogs();
}

// After cmake --install the tool finds the script in the library directory
// (lib/pagestress beside bin/), where the installation puts it.
TEST(PoolRun, InstalledToolFindsItsScript)
{
    if (getpagesize() != 4096)
        GTEST_SKIP() << "the lines are written for 4 KB pages";
    TempDir prefix, data;
    ASSERT_FALSE(prefix.Path().empty());
    const std::string cmd = "cmake --install '" + std::string(PAGESTRESS_BUILD_DIR) +
                            "' --prefix '" + prefix.Path() + "' > /dev/null 2>&1";
    if (system(cmd.c_str()) != 0)
        GTEST_SKIP() << "cmake --install is not available here";
    const std::string bin = prefix.Path() + "/bin/pagestress";
    ASSERT_TRUE(fs::exists(prefix.Path() + "/lib/pagestress/filebackconfig.sh"));
    ASSERT_FALSE(fs::exists(prefix.Path() + "/bin/filebackconfig.sh"));
    ToolOptions opt;
    // RunTool starts the build tree's binary; the shell drops that argument and
    // starts the installed one with the rest.
    opt.prefix = {"sh", "-c", "shift; exec \"" + bin + "\" \"$@\"", "sh"};
    opt.scriptPath = ScriptFile("pool-native-grow.txt");
    const std::string dir = data.Path() + "/store";
    opt.options = {"-f", "100", "-d", dir};
    const ToolResult res = RunTool(opt);
    ExpectNativeGrowRun(res, dir);
    res.RemoveLogs();
}

// Pages of a backing file never merge into one mapping: a pool of 100,000 file-backed
// pages needs more maps than the default limit, which the tool raises before the growth.
TEST(PoolRun, FileBackedPoolGrowsPastTheDefaultMapCount)
{
    if (getpagesize() != 4096)
        GTEST_SKIP() << "the lines are written for 4 KB pages";
    SysctlGuard mapCount("/proc/sys/vm/max_map_count");
    ASSERT_TRUE(WriteFile("/proc/sys/vm/max_map_count", "65530\n"));
    // On tmpfs: a page synced to a disk costs a disk write, 100,000 of them minutes.
    char szDir[] = "/dev/shm/pagestress-maps-XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    struct Remove {
        std::string path;
        ~Remove()
        {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } remove{szDir};
    ToolOptions opt;
    opt.script = "MEMSIZE 400000\nWRITEFF 400000\nVERIFYFF 400000\n";
    opt.options = {"-f", "400000", "-d", szDir};
    opt.timeoutSeconds = 300;
    long long nDuring = 0;  // the limit while the child holds its pool
    opt.whileRunning = [&](pid_t pid) {
        while (kill(pid, 0) == 0) {
            nDuring = std::max(nDuring, std::stoll(ReadFile("/proc/sys/vm/max_map_count")));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    };
    const ToolResult res = RunTool(opt);
    ASSERT_FALSE(res.timedOut);
    EXPECT_EQ(res.status, 0) << res.outText << res.errText;
    const int pid = ChildPid(res);
    ASSERT_GT(pid, 0) << res.outText;
    const std::string p = std::to_string(pid);
    EXPECT_EQ(res.Count("Info: " + p +
                        ": MemSize increase 0 to 409600000 bytes (400000 KB). Now 100000 pages."),
              1)
        << res.outText;
    EXPECT_EQ(res.Count("Info: " + p + ": VerifyFF Completed 100000 pages (400000 KB)."), 1);
    EXPECT_GE(nDuring, 100000 + 65536);
    // The last run to end puts the limit back.
    EXPECT_EQ(ReadFile("/proc/sys/vm/max_map_count"), "65530\n");
    res.RemoveLogs();
}

// With /proc/sys read-only in a private mount namespace (as in a container) the limit
// cannot be raised: the run goes on without a word while the limit holds the pool
// (anonymous pages merge into few maps, a small file-backed pool fits); a file-backed pool
// of more pages than the limit says what it asks for and ends the child with the
// max_map_count line. Nothing changes outside that namespace.
TEST(PoolRun, MaxMapCountThatCannotBeRaised)
{
    if (getpagesize() != 4096)
        GTEST_SKIP() << "the lines are written for 4 KB pages";
    if (system("unshare -m --propagation private true > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "cannot make a private mount namespace here";
    SysctlGuard mapCount("/proc/sys/vm/max_map_count");
    ASSERT_TRUE(WriteFile("/proc/sys/vm/max_map_count", "10000\n"));
    TempDir tmp;
    ASSERT_FALSE(tmp.Path().empty());
    struct Case {
        const char* szName;
        std::vector<std::string> options;
        const char* szScript;
        int nStatus;
    };
    const Case kCases[] = {
        {"anonymous", {}, "MEMSIZE 40\nWRITEFF 40\nVERIFYFF 40\n", 0},
        {"file-backed within the limit", {"-f", "2000", "-d", tmp.Path()},
         "MEMSIZE 2000\nWRITEFF 2000\nVERIFYFF 2000\n", 0},
        {"file-backed", {"-f", "80000", "-d", tmp.Path()}, "MEMSIZE 80000\n", 255},
    };
    for (const Case& c : kCases) {
        ToolOptions opt;
        opt.prefix = {"unshare",
                      "-m",
                      "--propagation",
                      "private",
                      "sh",
                      "-c",
                      "mount --bind -o ro /proc/sys /proc/sys && exec \"$0\" \"$@\""};
        opt.options = c.options;
        opt.script = c.szScript;
        const ToolResult res = RunTool(opt);
        ASSERT_FALSE(res.timedOut);
        EXPECT_EQ(res.status, c.nStatus) << c.szName << "\n" << res.outText << res.errText;
        static const std::regex kSaid(
            R"(Info: [0-9]+: max_map_count is 10000; the pool asks for [0-9]+, which can't be set\. .*)");
        EXPECT_EQ(std::count_if(res.out.begin(), res.out.end(),
                                [](const std::string& l) { return std::regex_match(l, kSaid); }),
                  c.nStatus == 0 ? 0 : 1)
            << c.szName << "\n" << res.outText;
        EXPECT_EQ(res.CountErr("Error: Failed to set /proc/sys/vm/max_map_count."),
                  c.nStatus == 0 ? 0 : 1)
            << c.szName << "\n" << res.errText;
        EXPECT_EQ(ReadFile("/proc/sys/vm/max_map_count"), "10000\n") << c.szName;
        EXPECT_FALSE(IsMountPoint("/proc/sys"));
        res.RemoveLogs();
    }
}

}   // namespace
