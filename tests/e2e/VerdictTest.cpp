// The run summary says "fail" only when memory was bad, and loses no child quietly: a check
// that could not check exits with a checker's code but is an error, at the run, the child
// and the command; a rise of the kernel's uncorrected-error count is bad memory; children
// hand their parts over with /tmp read-only; the backing's mount point is the mount used;
// bad memory found stays the verdict of a run then ended by SIGTERM, which is said beside
// it. Every summary validates against the JSON Schema.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Guards.h"
#include "support/Inject.h"
#include "support/RunTool.h"
#include "support/SummaryRun.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The verdicts of a one-child run: the run's, the child's, and each command's in order.
struct Verdicts {
    std::string run;
    std::string child;
    std::vector<std::string> commands;
};

Verdicts VerdictsOf(const json& doc)
{
    Verdicts v;
    v.run = doc.value("verdict", "");
    if (doc["children"].size() != 1)
        return v;
    const json& child = doc["children"][0];
    v.child = child.value("verdict", "");
    for (const auto& c : child["commands"])
        v.commands.push_back(c.value("verdict", "(none)"));
    return v;
}

// A check that refuses its size exits with the checker's code, as one that found bad
// memory does (scripts rely on the codes), but only the latter is "fail".
TEST(VerdictTest, OnlyBadMemoryFails)
{
    struct Case {
        const char* szName;
        const char* szScript;
        int nStatus;
        Verdicts verdicts;
    };
    const Case kCases[] = {
        {"check beyond the pool",
         "MEMSIZE 4096\nWRITEFF 4096\nVERIFYFF 8192\n",
         246,
         {"error", "error", {"pass", "pass", "error"}}},
        {"check of a pattern that was not written",
         "MEMSIZE 4096\nVERIFYFF 4096\n",
         246,
         {"fail", "fail", {"pass", "fail"}}},
        {"a failed growth", "MEMSIZE -4\n", 254, {"error", "error", {"error"}}},
        {"every check passes",
         "MEMSIZE 4096\nWRITEFF 4096\nVERIFYFF 4096\n",
         0,
         {"pass", "pass", {"pass", "pass", "pass"}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szName);
        ToolOptions opt;
        opt.script = c.szScript;
        const SummaryRun run = RunWithSummary(opt);
        ASSERT_FALSE(run.result.timedOut);
        EXPECT_EQ(run.result.status, c.nStatus) << run.result.outText;
        ASSERT_TRUE(run.HasSummary()) << run.result.outText;
        const Verdicts v = VerdictsOf(run.doc);
        EXPECT_EQ(v.run, c.verdicts.run);
        EXPECT_EQ(v.child, c.verdicts.child);
        EXPECT_EQ(v.commands, c.verdicts.commands);
        EXPECT_EQ(run.problems, "");
    }
}

// The kernel counts an uncorrected memory error while the child waits before its checks,
// which pass: the run exits with 0 (the counters change no status), and the summary says
// bad memory was found, by that child, in the check after which it was seen.
TEST(VerdictTest, UncorrectedErrorOfTheKernelIsBadMemory)
{
    ScratchDir root;
    for (const char* szFile : {"mc0/ce_count", "mc0/ue_count"}) {
        fs::create_directories(fs::path(root.path + "/" + szFile).parent_path());
        ASSERT_TRUE(WriteFile(root.path + "/" + szFile, "0\n"));
    }
    ToolOptions opt;
    opt.options = {"-x", "1"};
    opt.scriptPath = ScriptFile("edac-check-twice.txt"); // MEMSIZE, WRITENULL, WAIT, 2 checks
    opt.timeoutSeconds = 60;
    opt.childSetup = [&root] { setenv("PAGESTRESS_EDAC_ROOT", root.path.c_str(), 1); };
    bool fRaised = false;
    opt.whileRunning = [&](pid_t pid) {
        const pid_t child = FindChild(pid);
        const std::string log = "/tmp/" + std::to_string(pid) + ".long_info.out";
        if (child > 0 &&
            WaitForLine(log, "Info: " + std::to_string(child) + ": Joined thread #0 from WRITE", 1))
            fRaised = WriteFile(root.path + "/mc0/ue_count", "1\n");
    };
    const SummaryRun run = RunWithSummary(opt);
    run.result.RemoveLogs();
    ASSERT_FALSE(run.result.timedOut);
    ASSERT_TRUE(fRaised);
    EXPECT_EQ(run.result.status, 0) << run.result.outText;
    ASSERT_TRUE(run.HasSummary()) << run.result.outText;
    const Verdicts v = VerdictsOf(run.doc);
    EXPECT_EQ(v.run, "fail");
    EXPECT_EQ(v.child, "fail");
    EXPECT_EQ(v.commands, (std::vector<std::string>{"pass", "pass", "pass", "fail", "pass"}));
    EXPECT_EQ(run.problems, "");
}

// Whether process pid has ended (a zombie its parent has not reaped yet, or gone), within
// 30 seconds.
bool WaitForEnd(pid_t pid)
{
    for (int i = 0; i < 600; ++i) {
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t paren = stat.rfind(')');
        if (paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A run that found bad memory and was then ended by SIGTERM (a time limit, a drained node)
// is "fail", with "interrupted" and the signal beside the verdict, in the summary and in
// the metrics: the child's check found a bad page and ended, or the child set aside an
// uncorrectable page and went on into its WAIT, when the parent, in its WAIT, got SIGTERM.
TEST(VerdictTest, BadMemoryStaysTheVerdictOfAnInterruptedRun)
{
    struct Case {
        const char* szName;
        const char* szScript;
        bool fUncorrectable; // the writer's thread gets the SIGBUS of a machine check
    };
    const Case kCases[] = {
        {"bad page", "MEMSIZE 64\nVERIFYFF 64\nWAIT 60\n", false},
        {"uncorrectable page", "MEMSIZE 64\nWRITEFF 64\nVERIFYFF 64\nWAIT 60\n", true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szName);
        ScratchDir metricsDir;
        const std::string metrics = metricsDir.path + "/run.prom";
        ToolOptions opt;
        opt.options = {"-x", "1", "--metrics", metrics};
        opt.script = c.szScript;
        opt.timeoutSeconds = 60;
        if (c.fUncorrectable) {
            const char* szAsan = getenv("ASAN_OPTIONS");
            opt.prefix = {"env", std::string("LD_PRELOAD=") + PAGESTRESS_POISON_LIB,
                          std::string("ASAN_OPTIONS=") + (szAsan != nullptr ? szAsan : "") +
                              ":verify_asan_link_order=0",
                          "PAGESTRESS_SIGBUS=2:2:4:12"}; // page 2, action required
        }
        bool fSent = false;
        opt.whileRunning = [&](pid_t pid) {
            const pid_t child = FindChild(pid);
            const std::string log = "/tmp/" + std::to_string(pid) + ".long_info.out";
            // The parent in its WAIT, and the child ended (bad page) or in its WAIT too.
            if (child <= 0 || !WaitForLine(log, "Info: Wait 60 seconds.", c.fUncorrectable ? 2 : 1))
                return;
            if (!c.fUncorrectable && !WaitForEnd(child))
                return;
            fSent = kill(pid, SIGTERM) == 0;
        };
        const SummaryRun run = RunWithSummary(opt);
        run.result.RemoveLogs();
        ASSERT_FALSE(run.result.timedOut) << run.result.outText;
        ASSERT_TRUE(fSent) << run.result.outText;
        EXPECT_EQ(run.result.status, 128 + SIGTERM) << run.result.outText;
        EXPECT_EQ(run.result.Count("Error: Interrupted by SIGTERM. Exiting."), 1)
            << run.result.outText;
        ASSERT_TRUE(run.HasSummary()) << run.result.outText;
        EXPECT_EQ(run.problems, "");
        EXPECT_EQ(run.doc["verdict"], "fail");
        EXPECT_EQ(run.doc.value("interrupted", false), true);
        EXPECT_EQ(run.doc["signal"], "SIGTERM");
        EXPECT_EQ(run.doc["exit_status"], 128 + SIGTERM);
        ASSERT_EQ(run.doc["children"].size(), 1u);
        const json& child = run.doc["children"][0];
        EXPECT_EQ(child["verdict"], "fail");
        EXPECT_EQ(child.contains("uncorrectable"), c.fUncorrectable) << child.dump(2);
        if (!c.fUncorrectable) { // the check that found the bad page
            ASSERT_EQ(child["commands"].size(), 2u) << child.dump(2);
            EXPECT_EQ(child["commands"][1]["verdict"], "fail");
        }
        const std::string text = ReadFile(metrics);
        for (const std::string& line : std::vector<std::string>{
                 "pagestress_run_verdict{profile=\"script.txt\",verdict=\"fail\"} 1",
                 "pagestress_run_verdict{profile=\"script.txt\",verdict=\"interrupted\"} 0",
                 "pagestress_run_interrupted{profile=\"script.txt\"} 1",
                 "pagestress_run_exit_status{profile=\"script.txt\"} 143",
                 std::string("pagestress_uncorrectable_pages{profile=\"script.txt\"} ") +
                     (c.fUncorrectable ? "1" : "0")})
            EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
    }
}

// With /tmp read-only (as in a container whose root file system is), children still hand
// their parts over: every child is reported with its commands, and no line says otherwise.
TEST(SummaryHandOverTest, ReadOnlyTmpLosesNoChild)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a private mount namespace needs root";
    if (access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "unshare is not installed";
    ToolOptions opt;
    opt.prefix = {"/usr/bin/unshare",
                  "--mount",
                  "--propagation",
                  "private",
                  "/bin/sh",
                  "-c",
                  "mount --bind /tmp /tmp && mount -o remount,bind,ro /tmp && exec \"$0\" \"$@\""};
    opt.script = "SPAWN 1\nMEMSIZE 1024\nWRITEFF 1024\nVERIFYFF 1024\n";
    const SummaryRun run = RunWithSummary(opt, "/var/tmp"); // outside /tmp, read-only here
    const ToolResult& r = run.result;
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.outText << r.errText;
    EXPECT_EQ(r.CountPrefix("Error: "), 0) << r.outText;
    ASSERT_TRUE(run.HasSummary()) << r.outText;
    const json& doc = run.doc;
    ASSERT_EQ(doc["children"].size(), 2u) << doc.dump(2);
    for (const auto& child : doc["children"]) {
        EXPECT_EQ(child["reported"], true) << child.dump();
        EXPECT_EQ(child["seed"].is_number(), true) << child.dump();
        ASSERT_EQ(child["commands"].size(), 3u) << child.dump();
        EXPECT_EQ(child["commands"][2]["keyword"], "VERIFYFF");
        EXPECT_EQ(child["commands"][2]["pages"], 256);
    }
    EXPECT_EQ(doc["verdict"], "pass");
    EXPECT_EQ(run.problems, "");
}

// The summary names the hugetlbfs mount the pool was on: the operator's --hugefs-dir (as
// an absolute path), not /mnt/hugefs.
TEST(SummaryHandOverTest, MountPointIsTheMountUsed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting hugetlbfs needs root";
    if (ReadFile("/proc/meminfo").find("Hugepagesize:       2048 kB") == std::string::npos)
        GTEST_SKIP() << "the script is written for 2 MB large pages";
    ScratchDir dir;
    const std::string mountPoint = dir.path + "/huge";
    ASSERT_TRUE(fs::create_directory(mountPoint));
    MountGuard mount(mountPoint);
    ASSERT_EQ(::mount("none", mountPoint.c_str(), "hugetlbfs", 0, nullptr), 0);
    SysctlGuard hugePages("/proc/sys/vm/nr_hugepages");
    ASSERT_TRUE(WriteFile("/proc/sys/vm/nr_hugepages", "4\n"));
    ToolOptions opt;
    opt.options = {"--hugefs-dir", mountPoint + "/."};
    opt.script = "MEMSIZE 4096\nWRITEFF 4096\nVERIFYFF 4096\n";
    const SummaryRun run = RunWithSummary(opt);
    ASSERT_FALSE(run.result.timedOut);
    EXPECT_EQ(run.result.status, 0) << run.result.outText;
    ASSERT_TRUE(run.HasSummary()) << run.result.outText;
    EXPECT_EQ(run.doc["backing"]["type"], "hugetlbfs");
    EXPECT_EQ(run.doc["backing"]["mount_point"], mountPoint);
    EXPECT_EQ(run.doc["backing"]["large_page_size"], 2097152);
    EXPECT_EQ(run.problems, "");
}

} // namespace
