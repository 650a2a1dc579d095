// Faults of the machine and of the output are reported, not crashed on: a reader that
// goes away (| head -n1) or reads late, lines of several processes through one pipe, a
// run time with nothing to wait for, a full file system under -f, MLOCK beyond the
// locked-memory limit, a memory cgroup of 1 GB with 1 GB pages, no semaphore set left by
// any way a process ends, and huge pages that stay flat over the cycles of a -L run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/Guards.h"
#include "support/Inject.h"
#include "support/RateLogs.h"
#include "support/RunTool.h"

namespace fs = std::filesystem;

namespace {

// Runs the tool through a shell pipeline: "tool args | sink", with the tool's own status.
ToolResult RunThroughPipe(const std::string& script, const std::string& sink,
                          std::vector<std::string> options = {})
{
    ToolOptions opt;
    opt.script = script;
    opt.options = std::move(options);
    opt.prefix = {"bash", "-c", "\"$0\" \"$@\" | " + sink + "; exit ${PIPESTATUS[0]}"};
    opt.timeoutSeconds = 120;
    return RunTool(opt);
}

// A reader that stops after the first line: the run goes on to its normal end, with its
// normal status, and leaves nothing behind.
TEST(OutputTest, ReaderThatGoesAwayCostsOnlyItsCopies)
{
    const auto before = SemaphoreSetIds();
    const ToolResult r =
        RunThroughPipe("SPAWN 1\nMEMSIZE 4096\nTHREAD 4\nWRITEINCR 4096\nVERIFYINCR 4096\n",
                       "head -n1", {"-r"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.errText;
    EXPECT_EQ(r.out.size(), 1u) << r.outText;
    EXPECT_EQ(NewSets(before, SemaphoreSetIds()), std::vector<int>{});
    EXPECT_FALSE(fs::exists("/run/pagestress/state"));
    // The logs under /tmp carry the ids of the run's processes, which the lost lines named.
    for (const auto& e : fs::directory_iterator("/tmp")) {
        const std::string name = e.path().filename().string();
        if (name.ends_with(".access_rate.out") && fs::last_write_time(e.path()) >
                                                      fs::file_time_type::clock::now() - std::chrono::seconds(60))
            fs::remove(e.path());
    }
}

// Lines of four children and the parent through one pipe: each line reaches it whole.
TEST(OutputTest, LinesOfSeveralProcessesNeverCutIntoEachOther)
{
    const ToolResult r = RunThroughPipe(
        "SPAWN 3\nMEMSIZE 4096\nTHREAD 16\nWRITEINCR 4096\nVERIFYINCR 4096\nWAIT 1\n"
        "THREAD 16\nWRITEFF 4096\nVERIFYFF 4096\n",
        "cat");
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    static const std::regex kWhole(
        R"((Info|Warning|Error): .*|File: .*|[0-9]+: Return code: -?[0-9]+)");
    int nBad = 0;
    for (const auto& l : r.out) {
        const bool fTwice = l.find("Info:", 1) != std::string::npos;
        if (!std::regex_match(l, kWhole) || fTwice) {
            ++nBad;
            ADD_FAILURE() << "a cut line: " << l;
        }
    }
    EXPECT_EQ(nBad, 0);
    // 4 children and the parent each join 16 workers twice.
    EXPECT_EQ(std::count_if(r.out.begin(), r.out.end(),
                            [](const std::string& l) {
                                return l.find(": Joined thread #") != std::string::npos;
                            }),
              5 * 2 * 16);
}

// A reader that sleeps 8 s before it reads: the writes that fill the pipe block through
// several ticks, and still every line arrives.
TEST(OutputTest, SlowReaderGetsEveryLine)
{
    const std::string script = "MEMSIZE 4096\nTHREAD 256\nWRITEINCR 4096\nWRITEFF 4096\n"
                               "WRITENULL 4096\nWRITEINCR 4096\n";
    const ToolResult r = RunThroughPipe(script, "(sleep 8; cat)");
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    // Parent and child each join 256 workers four times.
    EXPECT_EQ(std::count_if(r.out.begin(), r.out.end(),
                            [](const std::string& l) {
                                return l.find(": Joined thread #") != std::string::npos;
                            }),
              2 * 4 * 256)
        << "lines were lost";
    EXPECT_EQ(r.Count("Info: Completed. fIsSpawned = 0 nChildID = -1"), 1);
}

// A run time with a script that forks nothing after the first cycle: the parent waits for
// a tick between its empty cycles instead of spinning through them.
TEST(OutputTest, EmptyCyclesDoNotSpin)
{
    struct rusage before {};
    getrusage(RUSAGE_CHILDREN, &before);
    const ToolResult r = RunScript("THREAD 1\n", {}, {"3"});
    struct rusage after {};
    getrusage(RUSAGE_CHILDREN, &after);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    const int nCycles = r.CountPrefix("Info: Global cycle #");
    EXPECT_GE(nCycles, 2);
    EXPECT_LE(nCycles, 8) << "a few cycle lines a second at most";
    const double nCpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                        (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                        (after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6 +
                        (after.ru_stime.tv_usec - before.ru_stime.tv_usec) / 1e6;
    EXPECT_LT(nCpu, 1.0) << "CPU seconds of a run of about 4 seconds that waits for nothing";
}

// A -f pool larger than its file system: MEMSIZE fails with one line and its return
// code, instead of a SIGBUS when a page is first written.
TEST(MachineFaultTest, FullFileSystemFailsMemsize)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    char szDir[] = "/tmp/pagestress-full-XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    const std::string dir = szDir;
    {
        MountGuard guard(dir);
        ASSERT_EQ(mount("tmpfs", szDir, "tmpfs", 0, "size=8m"), 0);
        ToolOptions opt;
        opt.script = "MEMSIZE 16384\nWRITEFF 16384\nVERIFYFF 16384\n";
        opt.options = {"-f", "0", "-d", dir};
        const ToolResult r = RunTool(opt);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 254) << r.outText << r.errText;
        // and the parent's line for the failed child and its childred line
        EXPECT_EQ(r.CountPrefix("Error: "), 3) << r.outText;
        EXPECT_EQ(r.CountPrefix("Error: Child 0 (pid "), 1) << r.outText;
        static const std::regex kLine(
            R"(Error: [0-9]+: MemSize can't allocate 4096 pages \(16777216 bytes\) in .*/file\.[0-9]+\. No space left on device)");
        EXPECT_EQ(std::count_if(r.out.begin(), r.out.end(),
                                [](const std::string& l) { return std::regex_match(l, kLine); }),
                  1)
            << r.outText;
        EXPECT_TRUE(fs::is_empty(dir)) << "the backing file outlived its child";
    }
    rmdir(szDir);
}

// MLOCK beyond the locked-memory limit of a process without CAP_IPC_LOCK: one line with
// the number of pages not locked and the limit, and MEMSIZE's return code.
TEST(MachineFaultTest, MlockBeyondTheLimitFailsMemsize)
{
#if defined(__SANITIZE_ADDRESS__)
    // The tool of this build is built the same way, and there mlock locks nothing.
    GTEST_SKIP() << "mlock does nothing under AddressSanitizer";
#endif
    if (system("setpriv --help > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "setpriv is not installed";
    ToolOptions opt;
    opt.script = "MLOCK 65536\nMEMSIZE 65536\n";
    opt.prefix = {"setpriv", "--inh-caps=-ipc_lock", "--bounding-set=-ipc_lock"};
    opt.childSetup = [] {
        const struct rlimit lim = {64 << 10, 64 << 10};
        (void)setrlimit(RLIMIT_MEMLOCK, &lim);
    };
    const ToolResult r = RunTool(opt);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 254) << r.outText;
    static const std::regex kLine(
        R"(Error: [0-9]+: MemSize can't mlock [0-9]+ of the pages below 16384\. .*\. The locked-memory limit is 64 KB\.)");
    EXPECT_EQ(std::count_if(r.out.begin(), r.out.end(),
                            [](const std::string& l) { return std::regex_match(l, kLine); }),
              1)
        << r.outText;
    EXPECT_EQ(r.CountPrefix("Error: Can't mlock"), 0) << "one line, not one per page";
}

// No way a process ends leaves a System V semaphore set behind (the logs make none):
// UNSPAWN, a failing command, PAGESIZE 0, a failed check.
TEST(MachineFaultTest, NoEndLeavesASemaphoreSet)
{
    const char* kScripts[] = {
        "SPAWN 1\nMEMSIZE 64\nUNSPAWN 0\n",
        "SPAWN 1\nMEMSIZE -1\n",
        "SPAWN 1\nMEMSIZE 64\nPAGESIZE 0\n",
        "SPAWN 1\nMEMSIZE 64\nVERIFYFF 64\n",
    };
    for (const char* szScript : kScripts) {
        const auto before = SemaphoreSetIds();
        const ToolResult r = RunScript(szScript, {"-r", "-t", "1"});
        r.RemoveLogs();
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(NewSets(before, SemaphoreSetIds()), std::vector<int>{}) << szScript;
    }
}

// PAGESIZE of 1 GB pages and a write of nothing in a 1 GB memory cgroup: no buffer of a
// page's size is made for it (sixteen of them were before), so the run passes.
TEST(MachineFaultTest, HugePageSizeInASmallCgroup)
{
    const std::string self = ReadFile("/proc/self/cgroup");
    const std::smatch m = [&] {
        std::smatch r;
        static const std::regex kMemory(R"([0-9]+:memory:(/[^\n]*))");
        std::regex_search(self, r, kMemory);
        return r;
    }();
    const std::string base = "/sys/fs/cgroup/memory" + (m.empty() ? std::string() : m[1].str());
    if (m.empty() || !fs::exists(base + "/memory.limit_in_bytes"))
        GTEST_SKIP() << "no memory cgroup (version 1) to make a group in";
    const std::string group = base + "/pagestress-test-" + std::to_string(getpid());
    if (mkdir(group.c_str(), 0755) != 0)
        GTEST_SKIP() << "cannot make a memory cgroup here";
    struct Remove {
        std::string path;
        ~Remove() { rmdir(path.c_str()); }
    } remove{group};
    ASSERT_TRUE(WriteFile(group + "/memory.limit_in_bytes", "1073741824\n"));
    ToolOptions opt;
    opt.script = "PAGESIZE 1048572\nWRITECYCLE 0\nVERIFYCYCLE 0\nWRITEFF 0\n";
    opt.childSetup = [group] { WriteFile(group + "/cgroup.procs", std::to_string(getpid()) + "\n"); };
    const ToolResult r = RunTool(opt);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.outText;
    EXPECT_EQ(r.CountPrefix("Error: "), 0) << r.outText;
}

// A -L run of several cycles, two children of 64 MB each: each child's file goes with
// it, so the huge pages in use stay those of one cycle.
TEST(MachineFaultTest, HugePagesStayFlatOverCycles)
{
    if (geteuid() != 0 || ReadFile("/proc/filesystems").find("hugetlbfs") == std::string::npos)
        GTEST_SKIP() << "needs root and hugetlbfs";
    if (ReadFile("/proc/meminfo").find("Hugepagesize:       2048 kB") == std::string::npos)
        GTEST_SKIP() << "the script is written for 2 MB large pages";
    if (IsMountPoint("/mnt/hugefs"))
        GTEST_SKIP() << "/mnt/hugefs is mounted already";
    auto field = [](const std::string& text, const std::string& key) {
        const auto at = text.find(key + ":");
        return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size() + 1));
    };
    // Huge pages in use (total minus free), or -1 while the pool is being resized: the
    // run raises nr_hugepages at its start and puts it back at its end, and a read of
    // /proc/meminfo during that sees a total and a free count taken at different moments.
    // So a sample counts only when the total is the same in two reads around it.
    auto inUse = [&field] {
        const std::string first = ReadFile("/proc/meminfo");
        const std::string second = ReadFile("/proc/meminfo");
        const long long nTotal = field(first, "HugePages_Total");
        if (nTotal != field(second, "HugePages_Total"))
            return -1LL;
        return nTotal - field(first, "HugePages_Free");
    };
    ToolOptions opt;
    opt.options = {"-L"};
    // The WAIT keeps each child's pages in use long enough to be seen.
    opt.script = "SPAWN 1\nMEMSIZE 65536\nWRITEFF 65536\nVERIFYFF 65536\nWAIT 0\n";
    opt.operands = {"10"};
    opt.timeoutSeconds = 90;
    std::atomic<long long> nMost{0};
    opt.whileRunning = [&](pid_t pid) {
        while (kill(pid, 0) == 0) {
            nMost = std::max(nMost.load(), inUse());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    const ToolResult r = RunTool(opt);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.outText;
    EXPECT_GE(r.CountPrefix("Info: Global cycle #"), 3) << r.outText;
    // 32 pages a child, two children a cycle.
    EXPECT_LE(nMost.load(), 64) << "huge pages piled up over the cycles";
    EXPECT_GE(nMost.load(), 32);
}

}  // namespace
