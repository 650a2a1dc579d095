// What the run opens is its own: with descriptor 0, 1 or 2 closed no file of the run takes
// their place (a backing file on descriptor 1 would get every progress line written into
// page 0, and a check would report bad memory); a file another user planted under the
// name of a log is never used; a stale log of our own is replaced; the backing file of a
// child killed outright is removed by its parent, and that of a whole run killed outright
// by the next run.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Capture.h"
#include "support/Guards.h"
#include "support/RunTool.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A directory of the test's own under base, removed at the end.
struct ScratchDir {
    std::string path;
    explicit ScratchDir(const std::string& base = "/tmp")
    {
        std::string tmpl = base + "/pagestress-own-XXXXXX";
        std::vector<char> sz(tmpl.begin(), tmpl.end());
        sz.push_back('\0');
        if (mkdtemp(sz.data()) != nullptr)
            path = sz.data();
    }
    ~ScratchDir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Removes the logs under /tmp of the processes pids.
void RemoveLogsOf(const std::set<int>& pids)
{
    for (int pid : pids) {
        for (const char* szName : {"long_info.out", "access_rate.out", "access_time.out"})
            unlink(("/tmp/" + std::to_string(pid) + "." + szName).c_str());
    }
}

// With each of the standard descriptors closed, and all three, a native-file run with
// every log passes: nothing the run writes lands in its pool or its logs.
TEST(StandardDescriptorsTest, ClosedOnesTakeNoFileOfTheRun)
{
    struct Case {
        const char* szName;
        std::vector<int> closed;
    };
    const Case kCases[] = {
        {"stdin", {0}}, {"stdout", {1}}, {"stderr", {2}}, {"all three", {0, 1, 2}}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szName);
        ScratchDir dir;
        ASSERT_FALSE(dir.path.empty());
        const std::string summary = dir.path + "/run.json";
        ToolOptions opt;
        opt.options = {"-f", "1024", "-d", dir.path + "/data", "-r",   "-t",
                       "1",  "-x",   "1",  "--summary",        summary};
        opt.script = "MEMSIZE 1024\nWRITEFF 1024\nVERIFYFF 1024\n";
        opt.childSetup = [&c] {
            for (int fd : c.closed)
                close(fd);
        };
        const ToolResult r = RunTool(opt);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 0) << r.outText << r.errText;
        const json doc = json::parse(ReadFile(summary), nullptr, false);
        ASSERT_TRUE(doc.is_object()) << ReadFile(summary);
        EXPECT_EQ(doc["verdict"], "pass");
        std::set<int> pids = {r.pid};
        for (const auto& child : doc["children"]) {
            pids.insert(child["pid"].get<int>());
            for (const auto& cmd : child["commands"])
                EXPECT_FALSE(cmd.contains("errors")) << cmd.dump();
        }
        const std::string info = ReadFile("/tmp/" + std::to_string(r.pid) + ".long_info.out");
        EXPECT_EQ(info.rfind("log info access\n", 0), 0u) << info;
        EXPECT_EQ(info.find("bad page"), std::string::npos) << info;
        EXPECT_NE(info.find("VerifyFF Completed 256 pages"), std::string::npos) << info;
        // The rate and time logs hold their header and numbers only, no progress text.
        for (int pid : pids) {
            const auto rate =
                SplitLines(ReadFile("/tmp/" + std::to_string(pid) + ".access_rate.out"));
            ASSERT_FALSE(rate.empty()) << pid;
            EXPECT_EQ(rate[0], "touch write access");
            for (size_t i = 1; i < rate.size(); ++i)
                EXPECT_TRUE(std::regex_match(rate[i], std::regex("[0-9]+ [0-9]+ [0-9]+")))
                    << rate[i];
            const auto time =
                SplitLines(ReadFile("/tmp/" + std::to_string(pid) + ".access_time.out"));
            ASSERT_FALSE(time.empty()) << pid;
            EXPECT_EQ(time[0], "atime");
            for (size_t i = 1; i < time.size(); ++i)
                EXPECT_TRUE(std::regex_match(time[i], std::regex("[0-9]+"))) << time[i];
        }
        RemoveLogsOf(pids);
    }
}

// A file under the name of one of the parent's logs, planted before the tool starts (the
// test knows the process id then): another user's file or a link is refused with one
// line and the status of a log that cannot be opened, and stays as it was; a stale file
// of our own is replaced by the new log.
TEST(OwnLogsTest, PlantedFilesAreRefusedAndStaleOnesReplaced)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "planting a file of another user needs root";
    ScratchDir dir;
    const std::string target = dir.path + "/target";
    ASSERT_TRUE(WriteFile(target, "keep\n"));
    struct Case {
        const char* szName;
        const char* szOption;
        const char* szLog;
        bool fOtherUser; // else a symbolic link to target, or with fStale a file of ours
        bool fStale;
        const char* szWhy;
    };
    const Case kCases[] = {
        {"rate log of another user", "-r", "access_rate.out", true, false,
         "a file of another user (uid 65534) is there"},
        {"time log of another user", "-t", "access_time.out", true, false,
         "a file of another user (uid 65534) is there"},
        {"info log of another user", "-x", "long_info.out", true, false,
         "a file of another user (uid 65534) is there"},
        {"rate log linked elsewhere", "-r", "access_rate.out", false, false,
         "a symbolic link is there"},
        {"stale rate log of our own", "-r", "access_rate.out", false, true, nullptr},
        {"stale info log of our own", "-x", "long_info.out", false, true, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szName);
        ToolOptions opt;
        opt.options = {c.szOption};
        if (std::string(c.szOption) != "-r")
            opt.options.push_back("1");
        opt.script = "MEMSIZE 64\n";
        opt.childSetup = [&c, &target] {
            const std::string log = "/tmp/" + std::to_string(getpid()) + "." + c.szLog;
            unlink(log.c_str());
            if (c.fOtherUser) {
                if (!WriteFile(log, "theirs\n") || chown(log.c_str(), 65534, 65534) != 0 ||
                    chmod(log.c_str(), 0666) != 0)
                    _exit(120);
            } else if (c.fStale) {
                if (!WriteFile(log, "stale\n"))
                    _exit(120);
            } else if (symlink(target.c_str(), log.c_str()) != 0) {
                _exit(120);
            }
        };
        const ToolResult r = RunTool(opt);
        ASSERT_FALSE(r.timedOut);
        const std::string log = "/tmp/" + std::to_string(r.pid) + "." + c.szLog;
        if (c.szWhy == nullptr) {
            EXPECT_EQ(r.status, 0) << r.outText;
            const std::string text = ReadFile(log);
            EXPECT_EQ(text.find("stale"), std::string::npos) << text;
            EXPECT_TRUE(text.rfind("touch write access\n", 0) == 0 ||
                        text.rfind("log info access\n", 0) == 0)
                << text;
            struct stat st {};
            ASSERT_EQ(lstat(log.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0644u);
        } else {
            EXPECT_EQ(r.status, 1) << r.outText;
            EXPECT_EQ(r.Count("Error: Can't create " + log + ": " + c.szWhy + "."), 1) << r.outText;
            EXPECT_EQ(r.CountPrefix("Error: "), 1) << r.outText;
            EXPECT_EQ(r.CountPrefix("Info: Global cycle"), 0) << "the run went on";
            struct stat st {};
            ASSERT_EQ(lstat(log.c_str(), &st), 0);
            if (c.fOtherUser) {
                EXPECT_EQ(st.st_uid, 65534u);
                EXPECT_EQ(ReadFile(log), "theirs\n");
            } else {
                EXPECT_TRUE(S_ISLNK(st.st_mode));
            }
            EXPECT_EQ(ReadFile(target), "keep\n");
        }
        r.RemoveLogs();
        unlink(log.c_str());
    }
}

// The first child of pid, waited for up to 10 s; -1 when none came.
pid_t WaitForChild(pid_t pid)
{
    for (int i = 0; i < 500; ++i) {
        const auto children = ChildPids(pid);
        if (!children.empty())
            return children.front();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// Waits up to 10 s for path to reach nBytes.
bool WaitForSize(const std::string& path, long long nBytes)
{
    for (int i = 0; i < 500; ++i) {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && st.st_size >= nBytes)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Runs a pool of 8 MB backed by a file in dir (options) and, once the child's file
// (dir/<fileName><child's pid>) holds the whole pool, sends SIGKILL to the child (as the
// OOM killer does), or to the whole run (its process group) when fWholeRun. *pBacking
// gets the file's path, "" when no child came.
ToolResult RunKilledOnceThePoolIsMade(const std::vector<std::string>& options,
                                      const std::string& dir, const std::string& fileName,
                                      bool fWholeRun, std::string* pBacking)
{
    ToolOptions opt;
    opt.options = options;
    opt.script = "MEMSIZE 8192\nWRITEFF 8192\nWAIT 3\n";
    opt.timeoutSeconds = 60;
    opt.whileRunning = [&](pid_t pid) {
        const pid_t child = WaitForChild(pid);
        if (child < 0)
            return;
        *pBacking = dir + "/" + fileName + std::to_string(child);
        if (WaitForSize(*pBacking, 8 << 20))
            kill(fWholeRun ? -pid : child, SIGKILL); // the run has a process group of its own
    };
    return RunTool(opt);
}

// Kills the child once its file holds the pool, and checks that the parent removed the
// file the child could not remove itself.
void KillChildAndCheckItsFile(const std::vector<std::string>& options, const std::string& dir,
                              const std::string& fileName)
{
    std::string backing;
    const ToolResult r = RunKilledOnceThePoolIsMade(options, dir, fileName, false, &backing);
    ASSERT_FALSE(r.timedOut);
    ASSERT_FALSE(backing.empty()) << r.outText;
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.outText;
    EXPECT_EQ(r.CountPrefix("Error: Child 0 (pid "), 1) << r.outText;
    EXPECT_FALSE(fs::exists(backing)) << "the killed child's backing file was left";
}

// A child killed outright cannot remove its backing file, which holds its whole pool: the
// parent removes it once it has reaped the child.
TEST(KilledChildTest, ParentRemovesItsNativeBackingFile)
{
    ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    KillChildAndCheckItsFile({"-f", "8192", "-d", dir.path}, dir.path, "file.");
}

// The same on a hugetlbfs mount of the operator's (--hugefs-dir), where a file left behind
// would keep its huge pages until someone removed it.
TEST(KilledChildTest, ParentRemovesItsHugetlbfsBackingFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting hugetlbfs needs root";
    if (ReadFile("/proc/meminfo").find("Hugepagesize:       2048 kB") == std::string::npos)
        GTEST_SKIP() << "the script is written for 2 MB large pages";
    ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    MountGuard mount(dir.path);
    ASSERT_EQ(::mount("none", dir.path.c_str(), "hugetlbfs", 0, nullptr), 0);
    SysctlGuard hugePages("/proc/sys/vm/nr_hugepages");
    ASSERT_TRUE(WriteFile("/proc/sys/vm/nr_hugepages", "8\n"));
    KillChildAndCheckItsFile({"--hugefs-dir", dir.path}, dir.path, "file");
    EXPECT_EQ(ReadFile("/sys/kernel/mm/hugepages/hugepages-2048kB/free_hugepages"), "8\n")
        << "huge pages are still held";
}

// A whole -f run killed outright (SIGKILL to its process group, as a scheduler's kill
// does) leaves its child's backing file, which the machine state names: the next run of
// the tool, of any kind, removes it, and leaves a file of a similar name that no record
// names.
TEST(KilledWholeRunTest, NextRunRemovesItsBackingFile)
{
    ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    const bool fStateBefore = fs::exists("/run/pagestress/state");
    std::string backing;
    const ToolResult killed =
        RunKilledOnceThePoolIsMade({"-f", "8192", "-d", dir.path}, dir.path, "file.", true,
                                   &backing);
    ASSERT_FALSE(killed.timedOut);
    EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.outText;
    ASSERT_FALSE(backing.empty()) << killed.outText;
    ASSERT_TRUE(fs::exists(backing)) << "nothing was left to clean up";
    // Files no record names: at a name like the backing file's, and one of another pid.
    const std::string similar = backing + ".copy";
    const std::string otherPid = dir.path + "/file.999999";
    ASSERT_TRUE(WriteFile(similar, "keep"));
    ASSERT_TRUE(WriteFile(otherPid, "keep"));
    killed.RemoveLogs();

    const ToolResult next = RunScript("MEMSIZE 4096\nWRITEFF 4096\nVERIFYFF 4096\n");
    EXPECT_EQ(next.status, 0) << next.outText;
    next.RemoveLogs();
    EXPECT_FALSE(fs::exists(backing)) << "the killed run's backing file was left";
    EXPECT_EQ(ReadFile(similar), "keep");
    EXPECT_EQ(ReadFile(otherPid), "keep");
    EXPECT_EQ(fs::exists("/run/pagestress/state"), fStateBefore)
        << ReadFile("/run/pagestress/state");
}

} // namespace
