// MemSize: growth and shrinking of the pool, its limits, page locking and the
// native backing file, checked against the kernel's view of this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/capability.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "common/Globals.h"
#include "common/Options.h"
#include "common/PoolState.h"
#include "common/ProcState.h"
#include "common/ScriptState.h"
#include "pool/Pool.h"
#include "support/Capture.h"
#include "support/Guards.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kMaxMapCount = "/proc/sys/vm/max_map_count";

// Replaces every "{pid}" with this process's id.
std::string WithPid(std::string line)
{
    const std::string pid = std::to_string(getpid());
    for (auto at = line.find("{pid}"); at != std::string::npos; at = line.find("{pid}"))
        line.replace(at, 5, pid);
    return line;
}

std::vector<std::string> WithPid(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const auto& l : lines)
        out.push_back(WithPid(l));
    return out;
}

std::string FirstLine(const std::string& path)
{
    std::string text = ReadFile(path);
    return text.substr(0, text.find('\n'));
}

struct MapsLine {
    unsigned long long lo, hi, offset;
    std::string perms, path;
};

std::vector<MapsLine> ReadMaps()
{
    std::vector<MapsLine> maps;
    std::ifstream in("/proc/self/maps");
    std::string line;
    while (std::getline(in, line)) {
        MapsLine m{};
        char perms[8] = {};
        int pathAt = 0;
        if (sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &m.lo, &m.hi, perms, &m.offset,
                   &pathAt) < 4) {
            continue;
        }
        m.perms = perms;
        m.path = line.substr(static_cast<size_t>(pathAt));
        maps.push_back(m);
    }
    std::sort(maps.begin(), maps.end(), [](auto& a, auto& b) { return a.lo < b.lo; });
    return maps;
}

// The maps line that holds [addr, addr + len) whole, or null.
const MapsLine* FindMapping(const std::vector<MapsLine>& maps, const void* p, long long len)
{
    const auto addr = reinterpret_cast<unsigned long long>(p);
    auto it = std::upper_bound(maps.begin(), maps.end(), addr,
                               [](unsigned long long a, const MapsLine& m) { return a < m.lo; });
    if (it == maps.begin())
        return nullptr;
    --it;
    return addr + static_cast<unsigned long long>(len) <= it->hi ? &*it : nullptr;
}

// Every page below nPages lies whole in a readable and writable mapping, and no
// two pages overlap.
void ExpectPoolMapped()
{
    const auto maps = ReadMaps();
    std::vector<unsigned long long> addrs;
    for (long long k = 0; k < nPages; ++k) {
        const MapsLine* m = FindMapping(maps, pMap[k], nPagesize);
        ASSERT_NE(m, nullptr) << "page " << k << " is not mapped";
        ASSERT_EQ(m->perms.substr(0, 2), "rw") << "page " << k;
        addrs.push_back(reinterpret_cast<unsigned long long>(pMap[k]));
    }
    std::sort(addrs.begin(), addrs.end());
    for (size_t k = 1; k < addrs.size(); ++k)
        ASSERT_GE(addrs[k], addrs[k - 1] + static_cast<unsigned long long>(nPagesize))
            << "two pages overlap";
}

long long VmLckKb()
{
    std::ifstream in("/proc/self/status");
    std::string key;
    long long value = -1;
    while (in >> key) {
        if (key == "VmLck:") {
            in >> value;
            return value;
        }
    }
    return -1;
}

// AddressSanitizer replaces mlock with a call that locks nothing.
constexpr bool kMlockWorks =
#if defined(__SANITIZE_ADDRESS__)
    false;
#else
    true;
#endif

bool Resident(const void* p)
{
    unsigned char vec = 0;
    return mincore(const_cast<void*>(p), static_cast<size_t>(getpagesize()), &vec) == 0 &&
           (vec & 1) != 0;
}

// Drops CAP_IPC_LOCK and the lockable-memory limit, then maps 10 pages with 2 to
// lock. Exits 0 when the pool is whole and nothing got locked.
void GrowWithoutLockRights()
{
    dup2(STDERR_FILENO, STDOUT_FILENO);
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    syscall(SYS_capget, &hdr, caps);
    caps[0].effective &= ~(1u << CAP_IPC_LOCK);
    syscall(SYS_capset, &hdr, caps);
    const rlimit none{0, 0};
    setrlimit(RLIMIT_MEMLOCK, &none);
    nMlock = 2;
    const int rc = MemSize(40);
    fflush(stdout);
    exit(rc == -1 && nPages == 10 && VmLckKb() == 0 ? 0 : 1);
}

// Leaves 1 MB of address space and asks for 4 MB of pages.
void GrowUnderAddressLimit()
{
    dup2(STDERR_FILENO, STDOUT_FILENO);
    long long vmSizeKb = 0;
    std::ifstream in("/proc/self/status");
    for (std::string key; in >> key;) {
        if (key == "VmSize:")
            in >> vmSizeKb;
    }
    const auto nBytes = static_cast<rlim_t>(vmSizeKb + 1024) * 1024;
    const rlimit limit{nBytes, nBytes};
    setrlimit(RLIMIT_AS, &limit);
    MemSize(4096);
}

// Limits files to 40 KB, maps 40 KB, then asks for 80 KB.
void GrowPastFileSizeLimit()
{
    dup2(STDERR_FILENO, STDOUT_FILENO);
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{40960, 40960};
    setrlimit(RLIMIT_FSIZE, &limit);
    if (MemSize(40) != 0)
        exit(2);
    const int rc = MemSize(80);
    fflush(stdout);
    exit(rc == -1 && nPages == 10 ? 0 : 1);
}

class PoolTest : public testing::Test {
  protected:
    void SetUp() override
    {
        ResetGlobals();
        fIsSpawned = 1;   // memory commands act only in a child
        spawn_done = 1;
        if (nPagesize != 4096)
            GTEST_SKIP() << "the cases are written for 4 KB pages";
    }
    // Unmaps whatever the test mapped, quietly.
    void TearDown() override { (void)CaptureStdout([] { MemSize(0); }); }

    // Runs MemSize with its output captured.
    int Run(long long nKB, std::vector<std::string>* pLines)
    {
        int rc = 0;
        *pLines = CaptureStdout([&] { rc = MemSize(nKB); });
        return rc;
    }
};

// One MEMSIZE of a sequence on the same pool, and what it must leave behind.
struct SizeStep {
    long long nKB;
    int nResult;
    std::vector<std::string> lines;
    long long nPagesAfter, iStart, iEnd;
    bool fSetsMapCount;   // the growth adds pages, so max_map_count is written
};

TEST_F(PoolTest, GrowShrinkAndPartPages)
{
    SysctlGuard mapCount(kMaxMapCount);
    const SizeStep kSteps[] = {
        {0, 0, {"Info: {pid}: MemSize unchanged at 0 KB"}, 0, -1, -1, false},
        {40,
         0,
         {"Info: {pid}: MemSize increase 0 to 40960 bytes (40 KB). Now 10 pages.",
          "Info: {pid}: PrimaryEnd 10 (40 KB). Now 10 pages",
          "Info: {pid}: PrimaryStart 0 (0 KB). Now 10 pages"},
         10,
         0,
         10,
         true},
        // Less than a page over the request: no page goes, the range ends a page early.
        {38,
         0,
         {"Info: {pid}: MemSize decrease 40960 to 40960 Bytes (40 KB). Now 10 pages",
          "Info: {pid}: PrimaryEnd 9 (38 KB). Now 10 pages",
          "Info: {pid}: PrimaryStart 0 (0 KB). Now 10 pages"},
         10,
         0,
         9,
         false},
        // Less than a page short: no page comes, and the tunable is left alone.
        {42,
         0,
         {"Info: {pid}: MemSize increase 40960 to 40960 bytes (40 KB). Now 10 pages.",
          "Info: {pid}: PrimaryEnd 10 (42 KB). Now 10 pages",
          "Info: {pid}: PrimaryStart 0 (0 KB). Now 10 pages"},
         10,
         0,
         10,
         false},
        {20,
         0,
         {"Info: {pid}: MemSize decrease 40960 to 20480 Bytes (20 KB). Now 5 pages",
          "Info: {pid}: PrimaryEnd 5 (20 KB). Now 5 pages",
          "Info: {pid}: PrimaryStart 0 (0 KB). Now 5 pages"},
         5,
         0,
         5,
         false},
        {20, 0, {"Info: {pid}: MemSize unchanged at 20 KB"}, 5, 0, 5, false},
        {-1, -1, {"Error: {pid}: MemSize invalid change requested -1"}, 5, 0, 5, false},
        {22,
         0,
         {"Info: {pid}: MemSize increase 20480 to 20480 bytes (20 KB). Now 5 pages.",
          "Info: {pid}: PrimaryEnd 5 (22 KB). Now 5 pages",
          "Info: {pid}: PrimaryStart 0 (0 KB). Now 5 pages"},
         5,
         0,
         5,
         false},
        {30,
         0,
         {"Info: {pid}: MemSize increase 20480 to 28672 bytes (28 KB). Now 7 pages.",
          "Info: {pid}: PrimaryEnd 7 (30 KB). Now 7 pages",
          "Info: {pid}: PrimaryStart 0 (0 KB). Now 7 pages"},
         7,
         0,
         7,
         true},
    };
    for (const auto& step : kSteps) {
        SCOPED_TRACE("MEMSIZE " + std::to_string(step.nKB));
        // A value below what MemSize writes shows whether it wrote one.
        ASSERT_TRUE(WriteFile(kMaxMapCount, "65000\n"));
        const long long nBefore = nPages;
        std::vector<void*> before(pMap, pMap + nBefore);
        std::vector<std::string> lines;
        int rc = 0;
        std::vector<bool> stillMapped;
        lines = CaptureStdout([&] {
            rc = MemSize(step.nKB);
            // Look at the dropped pages at once, before anything else can map there.
            const auto maps = ReadMaps();
            for (long long k = nPages; k < nBefore; ++k)
                stillMapped.push_back(FindMapping(maps, before[k], nPagesize) != nullptr);
        });
        EXPECT_EQ(rc, step.nResult);
        EXPECT_EQ(lines, WithPid(step.lines));
        EXPECT_EQ(nPages, step.nPagesAfter);
        EXPECT_EQ(iPrimaryStart, step.iStart);
        EXPECT_EQ(iPrimaryEnd, step.iEnd);
        EXPECT_EQ(FirstLine(kMaxMapCount), step.fSetsMapCount ? "65532" : "65000");
        EXPECT_EQ(std::count(stillMapped.begin(), stillMapped.end(), true), 0)
            << "a dropped page is still mapped";
        for (long long k = 0; k < std::min(nBefore, nPages); ++k)
            EXPECT_EQ(pMap[k], before[k]) << "page " << k << " moved";
        ExpectPoolMapped();
    }
}

TEST_F(PoolTest, ParentHoldsNoPool)
{
    SysctlGuard mapCount(kMaxMapCount);
    ASSERT_TRUE(WriteFile(kMaxMapCount, "65000\n"));
    fIsSpawned = 0;
    std::vector<std::string> lines;
    for (long long nKB : {40LL, -1LL, 0LL})
        EXPECT_EQ(Run(nKB, &lines), 0);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(nPages, 0);
    EXPECT_EQ(iPrimaryStart, -1);
    EXPECT_EQ(iPrimaryEnd, -1);
    EXPECT_EQ(FirstLine(kMaxMapCount), "65000");
}

// What follows a refusal at the pool's limit (4 KB pages, no -L).
constexpr const char* kLimitAdvice =
    "Info: {pid}: A child's pool holds at most 1048576 pages (4194304 KB); to test more "
    "memory, spread it over more children with SPAWN, or use large pages with -L.";

TEST_F(PoolTest, RefusedGrowthChangesNothing)
{
    struct Case {
        long long nKB;
        const char* szLine;
    };
    const Case kCases[] = {
        {4194308, "Error: {pid}: Can't mmap 1048577 pages. Max is 1048576"},
        {LLONG_MAX, "Error: {pid}: Can't mmap 2305843009213693951 pages. Max is 1048576"},
    };
    SysctlGuard mapCount(kMaxMapCount);
    ASSERT_TRUE(WriteFile(kMaxMapCount, "65000\n"));
    for (const auto& c : kCases) {
        std::vector<std::string> lines;
        EXPECT_EQ(Run(c.nKB, &lines), -1);
        EXPECT_EQ(lines, (std::vector<std::string>{WithPid(c.szLine), WithPid(kLimitAdvice)}));
        EXPECT_EQ(nPages, 0);
        EXPECT_EQ(iPrimaryEnd, -1);
    }
    EXPECT_EQ(FirstLine(kMaxMapCount), "65000");
}

// With large pages already in use, the advice is more children alone. The request is
// refused before any backing file is made.
TEST_F(PoolTest, LimitAdviceWithLargePages)
{
    lpageflag = 1;
    nPagesize = 2097152;
    std::vector<std::string> lines;
    EXPECT_EQ(Run((kMaxPages + 1) * 2048, &lines), -1);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         WithPid("Error: {pid}: Can't mmap 1048577 pages. Max is 1048576"),
                         WithPid("Info: {pid}: A child's pool holds at most 1048576 pages "
                                 "(2147483648 KB); to test more memory, spread it over more "
                                 "children with SPAWN.")}));
    EXPECT_EQ(nPages, 0);
    lpageflag = 0;
    nPagesize = nativePagesize;
}

// The limit is machine-wide: a growth never lowers a limit that is already higher
// (a child holding more maps, say after a PAGESIZE, would then fail its next mmap).
TEST_F(PoolTest, GrowthNeverLowersTheMapCount)
{
    SysctlGuard mapCount(kMaxMapCount);
    ASSERT_TRUE(WriteFile(kMaxMapCount, "300000\n"));
    std::vector<std::string> lines;
    ASSERT_EQ(Run(40, &lines), 0);
    EXPECT_EQ(nPages, 10);
    EXPECT_EQ(FirstLine(kMaxMapCount), "300000");
}

TEST_F(PoolTest, FullTableAcceptedOneMoreRefused)
{
    std::vector<std::string> lines;
    ASSERT_EQ(Run(4194304, &lines), 0);
    EXPECT_EQ(lines.at(0),
              WithPid("Info: {pid}: MemSize increase 0 to 4294967296 bytes (4194304 KB). Now "
                      "1048576 pages."));
    ASSERT_EQ(nPages, kMaxPages);
    ExpectPoolMapped();

    EXPECT_EQ(Run(4194308, &lines), -1);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         WithPid("Error: {pid}: Can't mmap 1 pages. Max is 1048576"),
                         WithPid(kLimitAdvice)}));
    EXPECT_EQ(nPages, kMaxPages);
    EXPECT_EQ(iPrimaryEnd, kMaxPages);
}

TEST_F(PoolTest, MlockLocksOnlyPagesBelowTheCount)
{
    if (!kMlockWorks)
        GTEST_SKIP() << "mlock does nothing under AddressSanitizer";
    const long long nLockedBefore = VmLckKb();
    nMlock = 8 * 1024 / nPagesize;   // MLOCK 8
    std::vector<std::string> lines;
    ASSERT_EQ(Run(40, &lines), 0);
    EXPECT_EQ(VmLckKb() - nLockedBefore, 8);
    for (long long k = 0; k < nPages; ++k)
        EXPECT_EQ(Resident(pMap[k]), k < 2) << "page " << k;
    // Pages mapped before a later MLOCK are not locked afterwards.
    nMlock = 48 * 1024 / nPagesize;
    ASSERT_EQ(Run(48, &lines), 0);
    EXPECT_EQ(VmLckKb() - nLockedBefore, 16);
    EXPECT_FALSE(Resident(pMap[2]));
    EXPECT_TRUE(Resident(pMap[10]));
    EXPECT_TRUE(Resident(pMap[11]));
}

// Without CAP_IPC_LOCK and with no lockable memory, each lock fails with its line
// and the growth still completes. Runs in a child, which exits with 0 when the pool
// is whole.
// Pages that cannot be locked fail the growth (the operator asked for locked memory):
// the pages are mapped, and one line gives how many could not be locked and the limit.
TEST_F(PoolTest, FailedMlockFailsTheGrowthWithOneLine)
{
    if (!kMlockWorks)
        GTEST_SKIP() << "mlock does nothing under AddressSanitizer";
    testing::FLAGS_gtest_death_test_style = "fast";
    EXPECT_EXIT(GrowWithoutLockRights(), testing::ExitedWithCode(0),
                "MemSize increase 0 to 40960 bytes \\(40 KB\\)\\. Now 10 pages\\.\n"
                "Error: [0-9]+: MemSize can't mlock 2 of the pages below 2\\. (Cannot allocate "
                "memory|Operation not permitted)\\. The locked-memory limit is 0 KB\\.\n$");
}

// A page that cannot be mapped ends the process with the error count as status.
TEST_F(PoolTest, FailedMmapEndsTheProcess)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own mappings do not fit under an address-space limit";
#endif
    testing::FLAGS_gtest_death_test_style = "fast";
    EXPECT_EXIT(GrowUnderAddressLimit(), testing::ExitedWithCode(1),
                "Error: [0-9]+: Can't mmap page #[0-9]+\\. Cannot allocate memory");
}

// The native-file mode with a configuration script that records its calls.
class NativePoolTest : public PoolTest {
  protected:
    void SetUp() override
    {
        PoolTest::SetUp();
        if (IsSkipped())
            return;
        char szDir[] = "/tmp/pagestress-pool-XXXXXX";
        ASSERT_NE(mkdtemp(szDir), nullptr);
        root_ = szDir;
        dir_ = root_ + "/data";
        calls_ = root_ + "/calls";
        script_ = root_ + "/config.sh";
        UseScript("printf '%s|%s|%s\\n' \"$0\" \"$1\" \"$2\" >> " + calls_ + "\nmkdir -p \"$1\"\n");
        filebackconfig = script_.c_str();
        filebackpath = dir_.c_str();
        filebacksize = 100;
    }
    void TearDown() override
    {
        PoolTest::TearDown();
        if (filebackfd >= 0)
            close(filebackfd);
        filebackfd = -1;
        std::error_code ec;
        if (!root_.empty())
            fs::remove_all(root_, ec);
    }
    void UseScript(const std::string& body)
    {
        ASSERT_TRUE(WriteFile(script_, "#!/bin/sh\n" + body));
        ASSERT_EQ(chmod(script_.c_str(), 0755), 0);
    }
    std::string BackingFile() const { return dir_ + "/file." + std::to_string(getpid()); }
    // The names in the backing directory (none when it does not exist).
    std::vector<std::string> DirEntries() const
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir_, ec))
            names.push_back(e.path().filename().string());
        return names;
    }

    std::string root_, dir_, calls_, script_;
};

TEST_F(NativePoolTest, FileCoversThePoolAndScriptRunsOnce)
{
    SysctlGuard mapCount(kMaxMapCount);
    ASSERT_TRUE(WriteFile(kMaxMapCount, "65000\n"));
    filebacksize = 8192;   // enters the map count: 8192 / 4096 * 1024 + 65532
    struct Step {
        long long nKB, nFileBytes;
    };
    // A shrink never shortens the file; a growth within it keeps its length.
    const Step kSteps[] = {{40, 40960}, {80, 81920}, {40, 81920}, {60, 81920}, {120, 122880}};
    for (const auto& step : kSteps) {
        SCOPED_TRACE("MEMSIZE " + std::to_string(step.nKB));
        std::vector<std::string> lines;
        ASSERT_EQ(Run(step.nKB, &lines), 0);
        struct stat st {};
        ASSERT_EQ(stat(BackingFile().c_str(), &st), 0);
        EXPECT_EQ(st.st_size, step.nFileBytes);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ExpectPoolMapped();
        // Page k is a shared mapping of the file at offset k pages.
        const auto maps = ReadMaps();
        for (long long k = 0; k < nPages; ++k) {
            const MapsLine* m = FindMapping(maps, pMap[k], nPagesize);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->path, BackingFile());
            EXPECT_EQ(m->perms, "rw-s");
            EXPECT_EQ(m->offset + (reinterpret_cast<unsigned long long>(pMap[k]) - m->lo),
                      static_cast<unsigned long long>(k * nPagesize));
        }
    }
    EXPECT_EQ(ReadFile(calls_), script_ + "|" + dir_ + "|8192\n");
    EXPECT_EQ(FirstLine(kMaxMapCount), "67580");
    EXPECT_EQ(std::string(szBackingPath), BackingFile()) << "the path the error records name";

    // What the workers write reaches the file.
    memset(pMap[7], 0x5a, static_cast<size_t>(nPagesize));
    ASSERT_EQ(msync(pMap[7], static_cast<size_t>(nPagesize), MS_SYNC), 0);
    const std::string file = ReadFile(BackingFile());
    EXPECT_EQ(file.substr(7 * 4096, 4096), std::string(4096, '\x5a'));
    EXPECT_EQ(file[8 * 4096], '\0');
}

// Failures of the set-up end the child with status -1 (255) and their line; the
// backing file is never made. Each case runs in a child of this test.
TEST_F(NativePoolTest, SetupFailuresEndTheProcess)
{
    struct Case {
        const char* szName;
        std::function<void()> prepare;
        const char* szPattern;
    };
    const std::string longDir = "/tmp/" + std::string(1020, 'd');
    const Case kCases[] = {
        {"script fails", [this] { UseScript("exit 3\n"); },
         "Error: Failed to configure native filesystem\\.\n"},
        {"script missing", [this] { unlink(script_.c_str()); },
         "Error: Failed to configure native filesystem\\.\n"},
        {"script not executable", [this] { chmod(script_.c_str(), 0644); },
         "Error: Failed to configure native filesystem\\.\n"},
        {"directory too long", [&] { filebackpath = longDir.c_str(); },
         "Not able to create file /tmp/d+\\(File name too long\\)\n"},
        {"no such directory", [this] { UseScript("exit 0\n"); },
         "Not able to create file .*/data/file\\.[0-9]+\\(No such file or directory\\)\n"},
    };
    testing::FLAGS_gtest_death_test_style = "fast";
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szName);
        UseScript("printf '%s\\n' \"$1\" >> " + calls_ + "\nmkdir -p \"$1\"\n");
        filebackpath = dir_.c_str();
        c.prepare();
        EXPECT_EXIT(
            {
                dup2(STDERR_FILENO, STDOUT_FILENO);
                MemSize(40);
            },
            testing::ExitedWithCode(255), c.szPattern);
        EXPECT_EQ(DirEntries(), std::vector<std::string>{});
    }
    // The too-long directory kept the recording script, which was refused before it ran.
    EXPECT_EQ(ReadFile(calls_), "");
}

// A symbolic link planted where the backing file goes is refused, not followed.
TEST_F(NativePoolTest, PlantedSymlinkIsRefused)
{
    const std::string target = root_ + "/target";
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    testing::FLAGS_gtest_death_test_style = "fast";
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            // The link is named after the process that calls MemSize.
            if (symlink(target.c_str(), BackingFile().c_str()) != 0)
                exit(2);
            MemSize(40);
        },
        testing::ExitedWithCode(255),
        "Error: Can't create .*/data/file\\.[0-9]+: a symbolic link is there\\.");
    EXPECT_FALSE(fs::exists(target));
}

// A file that another user planted where the backing file goes, in a directory anyone may
// write into, is never used as the pool (a write into it would read as bad memory): the
// child ends with one line naming it, and the file stays as it was.
TEST_F(NativePoolTest, PlantedFileOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant a file of another user";
    ASSERT_EQ(mkdir(dir_.c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);  // world-writable, whatever the umask
    const std::string planted = dir_ + "/planted";
    testing::FLAGS_gtest_death_test_style = "fast";
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            // Planted under the name of the process that calls MemSize, as the other
            // user would, with content and mode 0666; kept as a hard link to look at.
            if (!WriteFile(BackingFile(), "planted") ||
                chown(BackingFile().c_str(), 65534, 65534) != 0 ||
                chmod(BackingFile().c_str(), 0666) != 0 ||
                link(BackingFile().c_str(), planted.c_str()) != 0)
                exit(2);
            MemSize(40);
        },
        testing::ExitedWithCode(255),
        "^Error: Can't create .*/data/file\\.[0-9]+: a file of another user \\(uid 65534\\) is "
        "there\\.\n$");
    struct stat st {};
    ASSERT_EQ(stat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_nlink, 2u) << "the planted file was removed";
    EXPECT_EQ(ReadFile(planted), "planted");
}

// A regular file of our own user left under the name (by an earlier process with the same
// id) is removed and the backing file made afresh: a new file, of the pool's size only.
TEST_F(NativePoolTest, StaleFileOfOurOwnIsReplaced)
{
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    const std::string stale = root_ + "/stale";
    ASSERT_TRUE(WriteFile(BackingFile(), std::string(1 << 20, 'x')));
    ASSERT_EQ(link(BackingFile().c_str(), stale.c_str()), 0);
    std::vector<std::string> lines;
    ASSERT_EQ(Run(40, &lines), 0);
    struct stat stNew {};
    struct stat stOld {};
    ASSERT_EQ(stat(BackingFile().c_str(), &stNew), 0);
    ASSERT_EQ(stat(stale.c_str(), &stOld), 0);
    EXPECT_NE(stNew.st_ino, stOld.st_ino);
    EXPECT_EQ(stNew.st_size, 40960);
    EXPECT_EQ(stNew.st_mode & 07777, 0600u);
    EXPECT_EQ(stOld.st_size, 1 << 20) << "the old file was written into";
    EXPECT_EQ(static_cast<const unsigned char*>(pMap[0])[0], 0) << "the pool holds the old bytes";
}

// Adding pages writes one byte at the file's new end; a file that may not grow
// that far ends the process with the write's line.
// A backing file that cannot take the new pages fails the growth with one line, before
// any of them is mapped (a page beyond the file would end the process with SIGBUS when
// first written).
TEST_F(NativePoolTest, FileThatCannotGrowFailsTheGrowth)
{
    testing::FLAGS_gtest_death_test_style = "fast";
    EXPECT_EXIT(GrowPastFileSizeLimit(), testing::ExitedWithCode(0),
                "Error: [0-9]+: MemSize can't allocate 10 pages \\(40960 bytes\\) in "
                "[^ ]+/file\\.[0-9]+\\. File too large\n");
}

}   // namespace
