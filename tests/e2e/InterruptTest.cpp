// Interrupted and killed runs leave the machine as they found it: SIGTERM, SIGHUP to the
// parent and SIGINT to every process of the run (a terminal's Ctrl-C), during writes and
// during a WAIT, in each backing mode; SIGKILL to the parent; a killed -L run followed by
// a normal one; two -L runs at once; a run without -L beside a -L run; SIGTERM to one
// child. Afterwards no process of the run is left, the status follows the shell's
// convention, the huge page count, the mount, max_map_count and the state file are as
// before, no semaphore set of the run remains and every log ends with a whole line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/Guards.h"
#include "support/Inject.h"
#include "support/RateLogs.h"
#include "support/RunTool.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

const char* const kStateFile = "/run/pagestress/state";

// What a run may change on the machine, read before it and compared after it.
struct Machine {
    std::string hugePages;
    std::string mapCount;
    bool fMounted = false;
    bool fState = false;
    std::vector<int> sets;
};

Machine Snapshot()
{
    Machine m;
    m.hugePages = ReadFile("/proc/sys/vm/nr_hugepages");
    m.mapCount = ReadFile("/proc/sys/vm/max_map_count");
    m.fMounted = IsMountPoint("/mnt/hugefs");
    m.fState = fs::exists(kStateFile);
    m.sets = SemaphoreSetIds();
    return m;
}

void ExpectAsBefore(const Machine& before, const std::string& where)
{
    const Machine now = Snapshot();
    EXPECT_EQ(now.hugePages, before.hugePages) << where;
    EXPECT_EQ(now.mapCount, before.mapCount) << where;
    EXPECT_EQ(now.fMounted, before.fMounted) << where;
    EXPECT_EQ(now.fState, before.fState) << where << ": " << ReadFile(kStateFile);
    EXPECT_EQ(NewSets(before.sets, now.sets), std::vector<int>{}) << where;
}

// Every log the run named (and its info log) ends with a whole line; the logs are removed.
void ExpectWholeLogs(const ToolResult& r, const std::string& where)
{
    static const std::regex kFile(R"(File: (/tmp/[0-9]+\.[a-z_]+\.out))");
    std::vector<std::string> logs = {"/tmp/" + std::to_string(r.pid) + ".long_info.out"};
    std::smatch m;
    for (const auto& l : r.out) {
        if (std::regex_match(l, m, kFile))
            logs.push_back(m[1].str());
    }
    for (const auto& log : logs) {
        const std::string text = ReadFile(log);
        if (!text.empty())
            EXPECT_EQ(text.back(), '\n') << where << ": " << log << " ends inside a line";
    }
    r.RemoveLogs();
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

enum class Backing { kAnonymous, kFile, kLarge };
enum class Target { kParentTerm, kGroupInt, kParentHup };
enum class Moment { kWrites, kWait };

struct StopCase {
    Backing backing;
    Target target;
    Moment moment;
};

std::string CaseName(const testing::TestParamInfo<StopCase>& info)
{
    const char* kBacking[] = {"Anonymous", "File", "Large"};
    const char* kTarget[] = {"TermToParent", "IntToAll", "HupToParent"};
    const char* kMoment[] = {"DuringWrites", "DuringWait"};
    return std::string(kBacking[static_cast<int>(info.param.backing)]) +
           kTarget[static_cast<int>(info.param.target)] + kMoment[static_cast<int>(info.param.moment)];
}

void PrintTo(const StopCase& c, std::ostream* os) { *os << CaseName({c, 0}); }

std::string Script(Moment moment)
{
    std::string s = "SPAWN 1\nMEMSIZE 131072\nTHREAD 2\n";
    if (moment == Moment::kWait)
        return s + "WRITEINCR 131072\nWAIT 60\nVERIFYINCR 131072\n";
    for (int i = 0; i < 200; ++i)
        s += "WRITEINCR 131072\n";
    return s;
}

class StopTest : public testing::TestWithParam<StopCase> {};

TEST_P(StopTest, EndsCleanly)
{
    const StopCase& c = GetParam();
    std::string why;
    if (c.backing == Backing::kLarge && !LargePagesUsable(&why))
        GTEST_SKIP() << why;
    char szDir[] = "/dev/shm/pagestress-stop-XXXXXX";  // msync on tmpfs is quick
    ASSERT_NE(mkdtemp(szDir), nullptr);
    const std::string dir = szDir;
    const Machine before = Snapshot();

    ToolOptions opt;
    opt.options = {"-r", "-t", "1", "-x", "1"};
    if (c.backing == Backing::kFile)
        opt.options.insert(opt.options.end(), {"-f", "131072", "-d", dir});
    if (c.backing == Backing::kLarge)
        opt.options.push_back("-L");
    opt.script = Script(c.moment);
    opt.timeoutSeconds = 90;
    const int nSignal = c.target == Target::kParentTerm ? SIGTERM
                        : c.target == Target::kGroupInt ? SIGINT
                                                        : SIGHUP;
    std::atomic<bool> fSent{false};
    Clock::time_point sent;
    opt.whileRunning = [&](pid_t pid) {
        const std::string log = "/tmp/" + std::to_string(pid) + ".long_info.out";
        const pid_t child = FindChild(pid);
        if (child <= 0)
            return;
        const bool fReady =
            c.moment == Moment::kWait
                ? WaitForLine(log, "Info: Wait 60 seconds.", 3)
                : WaitForLine(log, "Info: " + std::to_string(child) + ": Created worker thread for WRITE", 1);
        if (!fReady)
            return;
        sent = Clock::now();
        fSent = kill(c.target == Target::kGroupInt ? -pid : pid, nSignal) == 0;
    };
    const ToolResult r = RunTool(opt);
    const double nSeconds = std::chrono::duration<double>(Clock::now() - sent).count();
    const std::string where = CaseName({c, 0});
    ASSERT_FALSE(r.timedOut) << r.outText;
    ASSERT_TRUE(fSent) << "the run never reached the moment to signal it\n" << r.outText;
    EXPECT_LE(nSeconds, 6.0) << "the run took this long to end after the signal";
    EXPECT_EQ(r.status, 128 + nSignal) << r.outText;
    const char* szName = nSignal == SIGTERM ? "SIGTERM" : nSignal == SIGINT ? "SIGINT" : "SIGHUP";
    EXPECT_EQ(r.Count(std::string("Error: Interrupted by ") + szName + ". Exiting."), 1)
        << r.outText;
    ExpectWholeLogs(r, where);
    ExpectAsBefore(before, where);
    EXPECT_TRUE(fs::is_empty(dir)) << "a backing file outlived its child";
    std::error_code ec;
    fs::remove_all(dir, ec);
}

std::vector<StopCase> AllStopCases()
{
    std::vector<StopCase> cases;
    for (Backing b : {Backing::kAnonymous, Backing::kFile, Backing::kLarge})
        for (Target t : {Target::kParentTerm, Target::kGroupInt, Target::kParentHup})
            for (Moment m : {Moment::kWrites, Moment::kWait})
                cases.push_back({b, t, m});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Signals, StopTest, testing::ValuesIn(AllStopCases()), CaseName);

// The living processes among pids.
std::vector<pid_t> Alive(const std::vector<pid_t>& pids)
{
    std::vector<pid_t> alive;
    for (pid_t p : pids) {
        const std::string stat = ReadFile("/proc/" + std::to_string(p) + "/stat");
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z')
            alive.push_back(p);
    }
    return alive;
}

// A parent killed outright (SIGKILL, the out-of-memory killer) takes its children with
// it within a second or two; they clean up their own part.
TEST(KillTest, ChildrenOfAKilledParentEnd)
{
    const Machine before = Snapshot();
    ToolOptions opt;
    opt.options = {"-r"};
    opt.script = "SPAWN 1\nMEMSIZE 4096\nWAIT 60\n";
    opt.timeoutSeconds = 90;
    std::vector<pid_t> children;
    double nSeconds = -1;
    opt.whileRunning = [&](pid_t pid) {
        for (int i = 0; i < 300 && children.size() < 2; ++i) {
            children = ChildPids(pid);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto t0 = Clock::now();
        kill(pid, SIGKILL);
        while (!Alive(children).empty() && Clock::now() - t0 < std::chrono::seconds(10))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        nSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    };
    const ToolResult r = RunTool(opt);
    ASSERT_EQ(children.size(), 2u) << r.outText;
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_GE(nSeconds, 0);
    EXPECT_LE(nSeconds, 3.0) << "the children outlived their parent this long";
    for (pid_t child : children)
        unlink(("/tmp/" + std::to_string(child) + ".access_rate.out").c_str());
    unlink(("/tmp/" + std::to_string(r.pid) + ".access_rate.out").c_str());
    // The rate log makes no semaphore set, so the killed parent leaves none; the next run
    // clears the machine state it left.
    EXPECT_FALSE(AnySetOf(r.pid));
    const ToolResult next = RunScript("MEMSIZE 4096\n");
    EXPECT_EQ(next.status, 0) << next.outText;
    ExpectAsBefore(before, "after the next run");
}

class LargeRunsTest : public testing::Test {
  protected:
    void SetUp() override
    {
        std::string why;
        if (!LargePagesUsable(&why))
            GTEST_SKIP() << why;
        before_ = Snapshot();
    }
    Machine before_;
};

// A -L parent killed outright leaves its mount and huge pages; the next -L run uses the
// mount, and at its end puts back the count from before the first run.
TEST_F(LargeRunsTest, KilledRunIsCleanedUpByTheNext)
{
    ToolOptions opt;
    opt.options = {"-L"};
    opt.script = "MEMSIZE 8192\nWRITEFF 8192\nWAIT 60\n";
    opt.timeoutSeconds = 60;
    opt.whileRunning = [&](pid_t pid) {
        const pid_t child = FindChild(pid);
        for (int i = 0; i < 500 && ReadFile(kStateFile).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        kill(pid, SIGKILL);
        while (child > 0 && !Alive({child}).empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    const ToolResult killed = RunTool(opt);
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    EXPECT_NE(ReadFile("/proc/sys/vm/nr_hugepages"), before_.hugePages) << "nothing to clean up";
    const ToolResult next = RunScript("MEMSIZE 8192\nWRITEFF 8192\nVERIFYFF 8192\n", {"-L"});
    EXPECT_EQ(next.status, 0) << next.outText;
    ExpectAsBefore(before_, "after the next run");
}

// Two -L runs at once: the first mounts and raises, the second uses that; whichever
// ends last unmounts and puts the count back. Both pass.
TEST_F(LargeRunsTest, TwoRunsAtOnce)
{
    std::optional<ToolResult> first;
    std::thread longer([&] {
        first.emplace(
            RunScript("MEMSIZE 8192\nWRITEINCR 8192\nWAIT 5\nVERIFYINCR 8192\n", {"-L"}));
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const ToolResult second = RunScript("MEMSIZE 8192\nWRITEFF 8192\nVERIFYFF 8192\n", {"-L"});
    // The second has ended: the first still runs on the mount.
    EXPECT_TRUE(IsMountPoint("/mnt/hugefs"));
    longer.join();
    EXPECT_EQ(first->status, 0) << first->outText;
    EXPECT_EQ(second.status, 0) << second.outText;
    ExpectAsBefore(before_, "after both runs");
}

// A run without -L, even one that fails at once, leaves a -L run's mount alone.
TEST_F(LargeRunsTest, RunWithoutLargePagesLeavesTheMountAlone)
{
    std::optional<ToolResult> large;
    std::thread longer([&] {
        large.emplace(
            RunScript("MEMSIZE 8192\nWRITEINCR 8192\nWAIT 5\nVERIFYINCR 8192\n", {"-L"}));
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ToolOptions missing;
    missing.scriptPath = "/nonexistent/pagestress-script.txt";
    const ToolResult none = RunTool(missing);
    EXPECT_EQ(none.status, 255);
    const ToolResult plain = RunScript("MEMSIZE 4096\nWRITEFF 4096\nVERIFYFF 4096\n");
    EXPECT_EQ(plain.status, 0) << plain.outText;
    EXPECT_TRUE(IsMountPoint("/mnt/hugefs")) << "a run without -L removed the mount";
    longer.join();
    EXPECT_EQ(large->status, 0) << large->outText;
    plain.RemoveLogs();
    ExpectAsBefore(before_, "after the runs");
}

// SIGTERM to one child: it cleans up its part and the run fails with its status.
TEST(KillTest, TermToOneChildFailsTheRun)
{
    const Machine before = Snapshot();
    ToolOptions opt;
    opt.options = {"-r", "-t", "1"};
    opt.script = "SPAWN 1\nMEMSIZE 4096\nWAIT 5\n";
    opt.timeoutSeconds = 60;
    opt.whileRunning = [&](pid_t pid) {
        const std::string log = "/tmp/" + std::to_string(pid) + ".access_rate.out";
        std::vector<pid_t> children;
        for (int i = 0; i < 300 && children.size() < 2; ++i) {
            children = ChildPids(pid);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (!children.empty())
            kill(children.front(), SIGTERM);
    };
    const ToolResult r = RunTool(opt);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.outText;
    EXPECT_EQ(r.Count("Error: 1 childred failed to exit with 0 status"), 1) << r.outText;
    EXPECT_EQ(r.CountPrefix("Error: Interrupted by"), 0) << "the parent was not interrupted";
    ExpectWholeLogs(r, "TermToOneChild");
    ExpectAsBefore(before, "TermToOneChild");
}

}  // namespace
