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
#include "support/RunTool.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(30);

// The first process whose parent is ppid, or -1 when none appears in time.
pid_t FindChild(pid_t ppid)
{
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
        DIR* d = opendir("/proc");
        if (d == nullptr)
            return -1;
        pid_t found = -1;
        while (dirent* e = readdir(d)) {
            const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
            if (pid <= 0)
                continue;
            const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream rest(stat.substr(close + 2));
            char state = 0;
            pid_t parent = -1;
            rest >> state >> parent;
            if (parent == ppid) {
                found = pid;
                break;
            }
        }
        closedir(d);
        if (found > 0)
            return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

int CountLines(const std::string& text, const std::string& line)
{
    int n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        n += l == line ? 1 : 0;
    return n;
}

// Waits until file holds line at least nTimes times; false on timeout.
bool WaitForLine(const std::string& path, const std::string& line, int nTimes)
{
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
        if (CountLines(ReadFile(path), line) >= nTimes)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The address of the page of child pid whose words, all but the last, hold iPage (as
// WRITEINCR leaves it), found among the child's anonymous writable mappings of up to
// 64 MiB (the scripts' pool is 400 KB); 0 if none.
uintptr_t FindIncrPage(pid_t pid, long long iPage)
{
    const long long nBytes = getpagesize();
    const int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    if (fd < 0)
        return 0;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::vector<uint32_t> buf(1 << 18);  // 1 MiB of words
    uintptr_t found = 0;
    for (std::string l; found == 0 && std::getline(maps, l);) {
        std::istringstream in(l);
        std::string range, perms, offset, dev, inode, path;
        in >> range >> perms >> offset >> dev >> inode >> path;
        if (perms != "rw-p" || !path.empty())
            continue;
        const uintptr_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        const uintptr_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        if (end - start > (64u << 20))
            continue;  // far more than the pool (a sanitizer's shadow memory, for one)
        for (uintptr_t a = start; found == 0 && a < end;) {
            const size_t n = std::min<size_t>(end - a, buf.size() * 4);
            const ssize_t got = pread(fd, buf.data(), n, static_cast<off_t>(a));
            if (got <= 0)
                break;
            for (ssize_t p = 0; p + nBytes <= got && found == 0; p += nBytes) {
                const uint32_t* w = buf.data() + p / 4;
                bool fAll = true;
                for (long long j = 0; j < nBytes / 4 - 1 && fAll; ++j)
                    fAll = w[j] == static_cast<uint32_t>(iPage);
                if (fAll)
                    found = a + static_cast<uintptr_t>(p);
            }
            a += static_cast<uintptr_t>(got);
        }
    }
    close(fd);
    return found;
}

// Flips bit 0 of the byte at offset in the file (a process's mem file or a backing file).
bool FlipBit(const std::string& path, off_t offset)
{
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0)
        return false;
    unsigned char b = 0;
    bool ok = pread(fd, &b, 1, offset) == 1;
    b ^= 0x01;
    ok = ok && pwrite(fd, &b, 1, offset) == 1;
    close(fd);
    return ok;
}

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
