// What the tool changes on the machine is recorded before it is changed, and nothing is
// changed without a record: runs killed with SIGKILL at many moments of their start (a -L
// run, and a run whose pool raises max_map_count), each followed by a normal run, leave
// the huge page count, the mount and max_map_count exactly as they were; a state
// directory that cannot be used stops a run that would change the machine at start-up
// and lets one that would not go on; PAGESIZE raises max_map_count through the record.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/Guards.h"
#include "support/RunTool.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

const char* const kStateFile = "/run/pagestress/state";
const char* const kHugePages = "/proc/sys/vm/nr_hugepages";
const char* const kMapCount = "/proc/sys/vm/max_map_count";

struct Machine {
    std::string hugePages;
    std::string mapCount;
    bool fMounted = false;
    bool fState = false;
};

Machine Snapshot()
{
    return {ReadFile(kHugePages), ReadFile(kMapCount), IsMountPoint("/mnt/hugefs"),
            fs::exists(kStateFile)};
}

void ExpectAsBefore(const Machine& before, const std::string& where)
{
    const Machine now = Snapshot();
    EXPECT_EQ(now.hugePages, before.hugePages) << where;
    EXPECT_EQ(now.mapCount, before.mapCount) << where;
    EXPECT_EQ(now.fMounted, before.fMounted) << where;
    EXPECT_EQ(now.fState, before.fState) << where << ": " << ReadFile(kStateFile);
}

// Waits up to 10 s until no process of the process group pgid is left; false when one is.
bool WaitForGroupToEnd(pid_t pgid)
{
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (kill(-pgid, 0) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return kill(-pgid, 0) != 0;
}

bool LargePagesUsable(std::string* pWhy)
{
    if (geteuid() != 0)
        *pWhy = "mounting hugetlbfs needs root";
    else if (ReadFile("/proc/filesystems").find("hugetlbfs") == std::string::npos)
        *pWhy = "no hugetlbfs in this kernel";
    else if (ReadFile("/proc/meminfo").find("Hugepagesize:       2048 kB") == std::string::npos)
        *pWhy = "the scripts are written for 2 MB large pages";
    else if (IsMountPoint("/mnt/hugefs"))
        *pWhy = "/mnt/hugefs is mounted already";
    return pWhy->empty();
}

// The machine-wide things these tests change, put back however a test ends: the tunables
// and the mount (the test main does that too, after each test), and the state file.
class MachineStateE2E : public testing::Test {
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "changes /proc/sys/vm";
        unsetenv("PAGESTRESS_STATE_DIR");
        before_ = Snapshot();
    }
    void TearDown() override { unsetenv("PAGESTRESS_STATE_DIR"); }
    SysctlGuard hugePages_{kHugePages};
    SysctlGuard mapCount_{kMapCount};
    MountGuard mount_{"/mnt/hugefs"};
    FileGuard state_{kStateFile};
    Machine before_;

    // Twenty runs of options and script, each killed with SIGKILL (the parent; its
    // children follow) at its own moment, 150 ms apart from the start on, each followed
    // by a normal run (normal(i) gives its options and script): after each normal run the
    // machine is exactly as before the first.
    void KillAtTwentyMoments(const std::vector<std::string>& options, const std::string& script,
                             const std::function<ToolOptions(int)>& normal)
    {
        for (int i = 0; i < 20; ++i) {
            const int nMs = i * 150;
            SCOPED_TRACE("killed after " + std::to_string(nMs) + " ms");
            ToolOptions opt;
            opt.options = options;
            opt.script = script;
            opt.timeoutSeconds = 60;
            opt.whileRunning = [nMs](pid_t pid) {
                std::this_thread::sleep_for(std::chrono::milliseconds(nMs));
                kill(pid, SIGKILL);
            };
            const ToolResult killed = RunTool(opt);
            ASSERT_FALSE(killed.timedOut);
            EXPECT_TRUE(WaitForGroupToEnd(killed.pid))
                << "a child of the killed run is alive 10 s after the kill";
            killed.RemoveLogs();
            const ToolResult next = RunTool(normal(i));
            ASSERT_FALSE(next.timedOut) << next.outText << next.errText << "state file: "
                                        << ReadFile(kStateFile);
            EXPECT_EQ(next.status, 0) << next.outText << next.errText;
            next.RemoveLogs();
            ExpectAsBefore(before_, "after the normal run");
            if (HasFailure())
                return; // the guards put the machine back
        }
    }
};

// A -L run killed while it mounts, raises the huge page count (seconds of work), spawns
// and raises max_map_count in its child: the next run, a plain one or another -L run,
// puts everything back at its end.
TEST_F(MachineStateE2E, KilledLargePageRunsArePutBackByTheNext)
{
    std::string why;
    if (!LargePagesUsable(&why))
        GTEST_SKIP() << why;
    KillAtTwentyMoments({"-L"}, "MEMSIZE 8192\nWRITEFF 8192\nWAIT 2\n", [](int i) {
        ToolOptions opt;
        if (i % 2 == 1)
            opt.options = {"-L"};
        opt.script = "MEMSIZE 4096\nWRITEFF 4096\nVERIFYFF 4096\n";
        return opt;
    });
}

// A run whose file-backed pool raises max_map_count (to 66,556 for -f 4096), killed at
// twenty moments: the next run puts the value back.
TEST_F(MachineStateE2E, KilledMapCountRunsArePutBackByTheNext)
{
    // The runs raise the kernel's default from below; the guard puts back what was found.
    ASSERT_TRUE(WriteFile(kMapCount, "65530\n"));
    before_ = Snapshot();
    char szDir[] = "/tmp/pagestress-kill-XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    const std::string dir = szDir;
    KillAtTwentyMoments({"-f", "4096", "-d", dir}, "MEMSIZE 4096\nWRITEFF 4096\nWAIT 2\n",
                        [&](int) {
                            ToolOptions opt;
                            opt.options = {"-f", "4096", "-d", dir};
                            opt.script = "MEMSIZE 4096\nWRITEFF 4096\nVERIFYFF 4096\n";
                            return opt;
                        });
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// PAGESIZE raises max_map_count for a remap of many pages through the same record as a
// growth: the run's end puts the value back.
TEST_F(MachineStateE2E, PagesizeRaisesTheMapCountThroughTheRecord)
{
    ASSERT_TRUE(WriteFile(kMapCount, "65530\n"));
    const Machine before = Snapshot();
    // 32,768 pages: the remap asks for 2 * 32768 + 65536 = 131072 maps, recorded with the
    // value found before it is written.
    ToolOptions opt;
    opt.script = "MEMSIZE 131072\nWRITEINCR 131072\nPAGESIZE 8\nWAIT 1\n";
    bool fRecorded = false;
    opt.whileRunning = [&](pid_t pid) {
        while (!fRecorded && kill(pid, 0) == 0) {
            fRecorded = ReadFile(kStateFile).find("mapcount 65530 131072\n") != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    const ToolResult r = RunTool(opt);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.outText;
    EXPECT_TRUE(fRecorded) << "the remap's value was never recorded";
    r.RemoveLogs();
    ExpectAsBefore(before, "after the run");
}

// PAGESTRESS_STATE_DIR at a directory that anyone may write into (as the operator might
// point it): a run that would change the machine stops at start-up with one line and
// status 255, having changed nothing; a run that needs no change goes on.
TEST_F(MachineStateE2E, UnusableStateDirectoryChangesNothing)
{
    char szDir[] = "/tmp/pagestress-open-state-XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    const std::string dir = szDir;
    ASSERT_EQ(chmod(szDir, 0777), 0);
    setenv("PAGESTRESS_STATE_DIR", szDir, 1);
    const std::string line = "Error: Can't record machine settings in " + dir +
                             ": other users may write into it. The run changes none without a "
                             "record.";
    std::string why;
    const bool fLarge = LargePagesUsable(&why);
    struct Case {
        const char* szName;
        std::vector<std::string> options;
        const char* szMapCount; // set before the run
        int nStatus;
    };
    const Case kCases[] = {
        {"anonymous pool above the limit", {}, "65530\n", 255},
        {"file-backed pool above the limit", {"-f", "4096", "-d", dir + "/data"}, "65530\n", 255},
        {"pool within the limit", {}, "70000\n", 0},
        {"file-backed pool within the limit", {"-f", "4096", "-d", dir + "/data"}, "70000\n", 0},
        {"large pages", {"-L"}, "70000\n", 255},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szName);
        if (c.options == std::vector<std::string>{"-L"} && !fLarge)
            continue; // why: see LargePagesUsable
        ASSERT_TRUE(WriteFile(kMapCount, c.szMapCount));
        const Machine before = Snapshot();
        const ToolResult r = RunScript("MEMSIZE 4096\nWRITEFF 4096\nVERIFYFF 4096\n", c.options);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, c.nStatus) << r.outText << r.errText;
        EXPECT_EQ(r.Count(line), c.nStatus == 0 ? 0 : 1) << r.outText;
        if (c.nStatus != 0) {
            EXPECT_EQ(r.CountPrefix("Error: "), 1) << r.outText;
            EXPECT_EQ(r.CountPrefix("Info: Global cycle"), 0) << r.outText;
        }
        ExpectAsBefore(before, "after the run");
        EXPECT_FALSE(fs::exists(dir + "/state"));
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace
