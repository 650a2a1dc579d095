// Fault injection: a child writes its pool and waits; the test flips one bit of one page
// in the running child (through /proc/<pid>/mem, or through the native backing file) and
// checks that the checker names exactly that page, that the child ends with the check's
// return code and that the run's exit status reports it. Without a flip every check passes.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/Guards.h"
#include "support/Inject.h"
#include "support/RunTool.h"

namespace {

enum class Inject { kNone, kMem, kFile };

struct FaultCase {
    const char* szScript;   // in tests/e2e/scripts
    const char* szName;     // the checker's name in its lines
    bool fPidInLine;        // its mismatch line carries the process id
    int nCode;              // the check's return code
    Inject inject;
    long long nByte;        // byte of the page that is flipped
};

std::string CaseName(const testing::TestParamInfo<FaultCase>& info)
{
    const char* kInject[] = {"Clean", "Mem", "File"};
    std::string s = std::string(info.param.szName) + kInject[static_cast<int>(info.param.inject)];
    if (info.param.nByte != 4095)
        s += "Byte" + std::to_string(info.param.nByte);
    return s;
}

class FaultInjectionTest : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultInjectionTest, CheckerNamesTheFlippedPage)
{
    const FaultCase& c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "writing another process's memory needs root";
    ASSERT_EQ(getpagesize(), 4096) << "the scripts size the pool for 4 KB pages";
    constexpr long long kTarget = 37;  // one of the 100 pages of the pool
    const bool fIncr = std::string(c.szName) == "VerifyIncremental";

    char szDir[] = "/tmp/pagestress-native-XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    const std::string dir = szDir;

    ToolOptions opt;
    opt.options = {"-x", "1"};
    if (c.inject == Inject::kFile)
        opt.options.insert(opt.options.end(), {"-f", "1024", "-d", dir});
    opt.scriptPath = ScriptFile(c.szScript);
    opt.timeoutSeconds = 60;

    // What the injecting thread saw, checked once the run is over.
    pid_t child = -1;
    uintptr_t address = 0;
    bool fFlipped = false;
    opt.whileRunning = [&](pid_t pid) {
        child = FindChild(pid);
        if (child <= 0 || c.inject == Inject::kNone)
            return;
        const std::string log = "/tmp/" + std::to_string(pid) + ".long_info.out";
        const std::string joined = "Info: " + std::to_string(child) + ": Joined thread #0 from WRITE";
        if (!WaitForLine(log, joined, 1))
            return;
        if (c.inject == Inject::kMem) {
            address = FindIncrPage(child, kTarget);  // in the WAIT after WRITEINCR
            if (address == 0)
                return;
        }
        if (!fIncr && !WaitForLine(log, joined, 2))  // the pattern is written: now in the WAIT
            return;
        if (c.inject == Inject::kMem) {
            fFlipped = FlipBit("/proc/" + std::to_string(child) + "/mem",
                               static_cast<off_t>(address + c.nByte));
        } else {
            fFlipped = FlipBit(dir + "/file." + std::to_string(child),
                               static_cast<off_t>(kTarget * 4096 + c.nByte));
        }
    };
    const ToolResult r = RunTool(opt);
    r.RemoveLogs();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);

    ASSERT_FALSE(r.timedOut) << r.outText;
    ASSERT_GT(child, 0) << "no child of the tool was seen";
    if (c.inject == Inject::kMem)
        ASSERT_NE(address, 0u) << "page " << kTarget << " not found in the child";
    if (c.inject != Inject::kNone)
        ASSERT_TRUE(fFlipped) << "the bit could not be flipped in time";

    const std::string pid = std::to_string(child);
    // A flip in the last word of a VERIFYINCR page is outside what it compares.
    const bool fFails = c.inject != Inject::kNone && !(fIncr && c.nByte >= 4092);
    // The mismatch line, "Error: exiting" and the parent's count of failed children.
    EXPECT_EQ(r.CountPrefix("Error: "), fFails ? 3 : 0) << r.outText;
    if (fFails) {
        const std::string bad = c.fPidInLine
            ? "Error: " + pid + ": " + c.szName + " at page " + std::to_string(kTarget)
            : std::string("Error: ") + c.szName + " at page " + std::to_string(kTarget);
        EXPECT_EQ(r.Count(bad), 1) << r.outText;
        EXPECT_EQ(r.Count("Error: exiting"), 1) << r.outText;
        EXPECT_EQ(r.Count(pid + ": Return code: " + std::to_string(c.nCode)), 1) << r.outText;
        EXPECT_EQ(r.Count("Error: 1 childred failed to exit with 0 status"), 1) << r.outText;
        EXPECT_EQ(r.status, 256 + c.nCode) << r.outText;
        EXPECT_EQ(r.CountPrefix("Info: " + pid + ": " + c.szName + " Completed"), 0);
    } else {
        EXPECT_EQ(r.CountPrefix("Info: " + pid + ": " + c.szName + " Completed 100 pages"), 1)
            << r.outText;
        EXPECT_EQ(r.status, 0) << r.outText;
    }
}

const FaultCase kFaultCases[] = {
    {"wv-fault-incr.txt", "VerifyIncremental", false, -9, Inject::kNone, 4095},
    {"wv-fault-incr.txt", "VerifyIncremental", false, -9, Inject::kMem, 4095},   // passes
    {"wv-fault-incr.txt", "VerifyIncremental", false, -9, Inject::kMem, 4088},
    {"wv-fault-incr.txt", "VerifyIncremental", false, -9, Inject::kFile, 0},
    {"wv-fault-null.txt", "VerifyNULL", false, -11, Inject::kNone, 4095},
    {"wv-fault-null.txt", "VerifyNULL", false, -11, Inject::kMem, 4095},
    {"wv-fault-null.txt", "VerifyNULL", false, -11, Inject::kFile, 4095},
    {"wv-fault-ff.txt", "VerifyFF", true, -10, Inject::kNone, 4095},
    {"wv-fault-ff.txt", "VerifyFF", true, -10, Inject::kMem, 4095},
    {"wv-fault-ff.txt", "VerifyFF", true, -10, Inject::kFile, 4095},
    {"wv-fault-cycle.txt", "VerifyCycle", false, -12, Inject::kNone, 4095},
    {"wv-fault-cycle.txt", "VerifyCycle", false, -12, Inject::kMem, 4095},
    {"wv-fault-cycle.txt", "VerifyCycle", false, -12, Inject::kFile, 4095},
    {"wv-fault-random.txt", "VerifyRandom", true, -13, Inject::kNone, 4095},
    {"wv-fault-random.txt", "VerifyRandom", true, -13, Inject::kMem, 4095},
    {"wv-fault-random.txt", "VerifyRandom", true, -13, Inject::kFile, 4095},
};

INSTANTIATE_TEST_SUITE_P(Checkers, FaultInjectionTest, testing::ValuesIn(kFaultCases), CaseName);

}  // namespace
