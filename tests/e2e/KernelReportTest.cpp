// What the kernel knows of memory trouble, end to end: EDAC counters that rise while a
// child waits (a fake tree that PAGESTRESS_EDAC_ROOT points at) are reported after the
// next check, once; a child that the out-of-memory killer ends (in a memory cgroup made
// for the test, with a small limit) is named as such by the parent.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/Guards.h"
#include "support/Inject.h"
#include "support/RunTool.h"

namespace {

namespace fs = std::filesystem;

// A fake EDAC tree that rises: mc0's corrected count and its DIMM's go from 0 to 3 and
// 2 while the child waits before its first check; the uncorrected count stays.
TEST(KernelReportTest, EdacCountersThatRoseAreReportedOnce)
{
    char szDir[] = "/tmp/pagestress-edac-XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    const std::string root = szDir;
    for (const char* szFile :
         {"mc0/ce_count", "mc0/ue_count", "mc0/dimm0/dimm_ce_count", "mc0/dimm0/dimm_ue_count"}) {
        fs::create_directories(fs::path(root + "/" + szFile).parent_path());
        ASSERT_TRUE(WriteFile(root + "/" + szFile, "0\n"));
    }
    ASSERT_TRUE(WriteFile(root + "/mc0/dimm0/dimm_label", "CPU0_DIMM_A1\n"));

    ToolOptions opt;
    opt.options = {"-x", "1"};
    opt.scriptPath = ScriptFile("edac-check-twice.txt");
    opt.timeoutSeconds = 60;
    opt.childSetup = [&root] { setenv("PAGESTRESS_EDAC_ROOT", root.c_str(), 1); };
    pid_t child = -1;
    bool fRaised = false;
    opt.whileRunning = [&](pid_t pid) {
        child = FindChild(pid);
        const std::string log = "/tmp/" + std::to_string(pid) + ".long_info.out";
        if (child <= 0 ||
            !WaitForLine(log, "Info: " + std::to_string(child) + ": Joined thread #0 from WRITE",
                         1))
            return;
        fRaised = WriteFile(root + "/mc0/ce_count", "3\n") &&
                  WriteFile(root + "/mc0/dimm0/dimm_ce_count", "2\n");
    };
    const ToolResult res = RunTool(opt);
    res.RemoveLogs();
    std::error_code ec;
    fs::remove_all(root, ec);

    ASSERT_FALSE(res.timedOut);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(fRaised);
    const std::string p = "Error: " + std::to_string(child) + ": EDAC ";
    EXPECT_EQ(res.Count(p + "mc0 ce_count rose by 3 to 3"), 1) << res.outText;
    EXPECT_EQ(res.Count(p + "mc0 dimm0 \"CPU0_DIMM_A1\" dimm_ce_count rose by 2 to 2"), 1)
        << res.outText;
    EXPECT_EQ(res.CountPrefix("Error: "), 2) << "nothing else, and nothing after the 2nd check";
    // The counters are the kernel's view beside the checks, which both pass.
    EXPECT_EQ(res.CountPrefix("Info: " + std::to_string(child) + ": VerifyNULL Completed 10 pages"),
              2);
    EXPECT_EQ(res.status, 0) << res.outText;
}

// A memory cgroup below this process's own, with a limit of nLimitBytes; removed (after
// the processes in it have ended) when the guard goes. Made in the v1 memory hierarchy
// when there is one, else in the v2 tree. Empty path when it cannot be made.
class MemoryCgroupGuard {
  public:
    explicit MemoryCgroupGuard(long long nLimitBytes)
    {
        std::istringstream in(ReadFile("/proc/self/cgroup"));
        std::string v1, v2;
        for (std::string line; std::getline(in, line);) {
            const auto c1 = line.find(':');
            const auto c2 = line.find(':', c1 + 1);
            const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1);
            const std::string path = line.substr(c2 + 1);
            if (("," + controllers + ",").find(",memory,") != std::string::npos)
                v1 = "/sys/fs/cgroup/memory" + path;
            else if (line.rfind("0::", 0) == 0)
                v2 = "/sys/fs/cgroup" + (path == "/" ? std::string() : path);
        }
        const std::string name = "/pagestress-oom-" + std::to_string(getpid());
        const std::string base = !v1.empty() ? v1 : v2;
        if (base.empty() || mkdir((base + name).c_str(), 0755) != 0)
            return;
        path_ = base + name;
        const std::string limit = std::to_string(nLimitBytes) + "\n";
        if (!v1.empty() ? !WriteFile(path_ + "/memory.limit_in_bytes", limit)
                        : !WriteFile(path_ + "/memory.max", limit)) {
            Remove();
            path_.clear();
        }
    }
    ~MemoryCgroupGuard() { Remove(); }
    MemoryCgroupGuard(const MemoryCgroupGuard&) = delete;
    MemoryCgroupGuard& operator=(const MemoryCgroupGuard&) = delete;
    const std::string& Path() const { return path_; }

  private:
    void Remove() const
    {
        if (path_.empty())
            return;
        // The tool's processes may still be leaving the group.
        for (int i = 0; i < 100 && rmdir(path_.c_str()) != 0 && errno == EBUSY; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string path_;
};

// The child maps and writes 256 MB in a group that allows 64 MB: the kernel kills it with
// SIGKILL and counts an OOM kill in the group, and the parent says so.
TEST(KernelReportTest, ChildEndedByTheOomKillerIsNamed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a memory cgroup needs root";
    MemoryCgroupGuard group(64LL << 20);
    if (group.Path().empty())
        GTEST_SKIP() << "no memory cgroup with a limit could be made here";

    ToolOptions opt;
    opt.scriptPath = ScriptFile("oom-child.txt");
    opt.timeoutSeconds = 120;
    const std::string procs = group.Path() + "/cgroup.procs";
    opt.childSetup = [&procs] { // the tool starts inside the group; its children stay in it
        const std::string pid = std::to_string(getpid());
        const int fd = open(procs.c_str(), O_WRONLY);
        if (fd < 0 || write(fd, pid.c_str(), pid.size()) != static_cast<ssize_t>(pid.size()))
            _exit(125);
        close(fd);
    };
    const ToolResult res = RunTool(opt);
    ASSERT_FALSE(res.timedOut);
    ASSERT_NE(res.status, 125) << "the tool could not be moved into the group";
    EXPECT_EQ(res.status, 128 + SIGKILL) << res.outText;
    const std::regex kLine("Error: Child 0 \\(pid [0-9]+, cycle 0\\): signal SIGKILL, command "
                           "WRITENULL, the out-of-memory killer is the likely cause \\(its "
                           "memory cgroup recorded an OOM kill\\)");
    int nLines = 0;
    for (const auto& line : res.out)
        nLines += std::regex_match(line, kLine) ? 1 : 0;
    EXPECT_EQ(nLines, 1) << res.outText;
    EXPECT_EQ(res.Count("Error: 1 childred failed to exit with 0 status"), 1);
}

} // namespace
