// The machine state shared by the runs of the tool: a value is put back only while it is
// the one the runs set (or one whose write may or may not have happened), the record of
// a run that is gone is settled by the next run, a run that needs a value is registered
// whatever the value is now, a recorded mount that was never made loses only its empty
// mount point, and a state directory that cannot be used changes nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/Globals.h"
#include "common/ProcState.h"
#include "machine/MachineState.h"
#include "support/Capture.h"
#include "support/Guards.h"

namespace fs = std::filesystem;

namespace {

const char* const kMapCount = "/proc/sys/vm/max_map_count";
const char* const kHugePages = "/proc/sys/vm/nr_hugepages";
// A run whose process is gone: no process has this id.
const char* const kDeadRun = "run 999999999 1 0\n";

long long ReadNumber(const char* szPath)
{
    return std::stoll(ReadFile(szPath));
}

void SetNumber(const char* szPath, long long n)
{
    ASSERT_TRUE(WriteFile(szPath, std::to_string(n) + "\n"));
}

// The start time that the state records for process pid (field 22 of its stat).
std::string StartTime(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    for (int nField = 2; nField < 22 && at != std::string::npos; ++nField)
        at = stat.find(' ', at + 1);
    return stat.substr(at + 1, stat.find(' ', at + 1) - at - 1);
}

// A run alive that is not this process: the test's parent (ctest).
std::string OtherLiveRun(int fLarge)
{
    return "run " + std::to_string(getppid()) + " " + StartTime(getppid()) + " " +
           std::to_string(fLarge) + "\n";
}

class MachineStateTest : public testing::Test {
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "writes /proc/sys/vm";
        ResetGlobals();
        char szDir[] = "/tmp/pagestress-state-XXXXXX";
        ASSERT_NE(mkdtemp(szDir), nullptr);
        dir_ = szDir;
        state_ = dir_ + "/state";
        setenv("PAGESTRESS_STATE_DIR", szDir, 1);
    }
    void TearDown() override
    {
        unsetenv("PAGESTRESS_STATE_DIR");
        nRunPid = 0;
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string dir_;
    std::string state_;
};

// LeaveMachineState of a run that is not in the file, after the runs in it: the value is
// put back when it is the runs' own, the value found, or one whose write was cut short;
// a value somebody else set is left; another run alive keeps everything.
TEST_F(MachineStateTest, PutsBackOnlyWhatTheRunsSet)
{
    struct Case {
        const char* szName;
        const char* szPath;
        std::string state;
        long long nNow;
        long long nAfter;
        bool fStateLeft;
    };
    const Case kCases[] = {
        {"map count still the runs' own", kMapCount,
         std::string("mapcount 65530 65532\n") + kDeadRun + "end\n", 65532, 65530, false},
        {"map count changed by the operator", kMapCount,
         std::string("mapcount 65530 65532\n") + kDeadRun + "end\n", 66532, 66532, false},
        {"map count written by a run killed while it wrote", kMapCount,
         std::string("mapcount 65530 -1\n") + kDeadRun + "end\n", 65600, 65530, false},
        {"map count recorded by an earlier version", kMapCount,
         std::string("mapcount 65530\n") + kDeadRun, 65600, 65530, false},
        {"map count of a run still alive", kMapCount,
         "mapcount 65530 65532\n" + OtherLiveRun(0) + "end\n", 65532, 65532, true},
        {"huge pages of a run killed while it wrote", kHugePages,
         std::string("hugepages 0 -1\n") + kDeadRun + "end\n", 3, 0, false},
        {"huge pages changed by the operator", kHugePages,
         std::string("hugepages 0 2\n") + kDeadRun + "end\n", 3, 3, false},
        {"huge pages still the runs' own", kHugePages,
         std::string("hugepages 0 3\n") + kDeadRun + "end\n", 3, 0, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szName);
        SysctlGuard guard(c.szPath);
        SetNumber(c.szPath, c.nNow);
        ASSERT_TRUE(WriteFile(state_, c.state));
        ASSERT_EQ(chmod(state_.c_str(), 0600), 0);
        const auto lines = CaptureStdout([] { LeaveMachineState(); });
        EXPECT_TRUE(lines.empty());
        EXPECT_EQ(ReadNumber(c.szPath), c.nAfter);
        EXPECT_EQ(fs::exists(state_), c.fStateLeft) << ReadFile(state_);
        unlink(state_.c_str());
    }
}

// A run that meets the record of a run that is gone puts the values back at its own end:
// the value found when the record is still the runs' own, or the value it found itself
// when somebody changed it since.
TEST_F(MachineStateTest, RecordOfARunThatIsGoneIsPutBackByTheNext)
{
    struct Case {
        const char* szName;
        std::string state;
        long long nNow;
        long long nAfter;
    };
    const Case kCases[] = {
        {"left at the killed run's value",
         std::string("mapcount 60001 65532\n") + kDeadRun + "end\n", 65532, 60001},
        {"changed by the operator since",
         std::string("mapcount 65530 65532\n") + kDeadRun + "end\n", 60001, 60001},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szName);
        SysctlGuard guard(kMapCount);
        SetNumber(kMapCount, c.nNow);
        ASSERT_TRUE(WriteFile(state_, c.state));
        EXPECT_EQ(RaiseMapCount(65532), 0);
        EXPECT_EQ(ReadNumber(kMapCount), 65532);
        const std::string during = ReadFile(state_);
        EXPECT_NE(during.find("run " + std::to_string(getpid()) + " "), std::string::npos)
            << during;
        EXPECT_EQ(during.find("run 999999999 "), std::string::npos) << during;
        LeaveMachineState();
        EXPECT_EQ(ReadNumber(kMapCount), c.nAfter);
        EXPECT_FALSE(fs::exists(state_)) << ReadFile(state_);
    }
}

// A run that needs more than the value to be put back is registered even when the value
// now is high enough (another run raised it), so that the other run's end leaves it.
TEST_F(MachineStateTest, RunIsRegisteredWhateverTheValueNow)
{
    SysctlGuard guard(kMapCount);
    SetNumber(kMapCount, 70000);
    ASSERT_TRUE(WriteFile(state_, "mapcount 65530 70000\n" + OtherLiveRun(0) + "end\n"));
    EXPECT_EQ(RaiseMapCount(66000), 0);
    EXPECT_EQ(ReadNumber(kMapCount), 70000);
    EXPECT_NE(ReadFile(state_).find("run " + std::to_string(getpid()) + " "), std::string::npos)
        << ReadFile(state_);
    // The other run ends first: the value stays for this one.
    nRunPid = getppid();
    LeaveMachineState();
    EXPECT_EQ(ReadNumber(kMapCount), 70000);
    // This one ends last and puts it back.
    nRunPid = 0;
    LeaveMachineState();
    EXPECT_EQ(ReadNumber(kMapCount), 65530);
    EXPECT_FALSE(fs::exists(state_));
}

// A change is recorded with the value found and the value set; a value high enough is
// not written and, when no run recorded one, leaves no record.
TEST_F(MachineStateTest, RaiseRecordsFoundAndSet)
{
    SysctlGuard guard(kMapCount);
    SetNumber(kMapCount, 65530);
    EXPECT_EQ(RaiseMapCount(65600), 0);
    EXPECT_EQ(ReadNumber(kMapCount), 65600);
    const std::string state = ReadFile(state_);
    EXPECT_NE(state.find("mapcount 65530 65600\n"), std::string::npos) << state;
    EXPECT_EQ(state.substr(state.size() - 4), "end\n");
    LeaveMachineState();
    EXPECT_EQ(ReadNumber(kMapCount), 65530);
    EXPECT_EQ(RaiseMapCount(65000), 0);
    EXPECT_FALSE(fs::exists(state_));
}

// A mount recorded by a run killed before it mounted: only the empty mount point goes;
// a directory with something in it is left.
TEST_F(MachineStateTest, RecordedMountThatWasNeverMade)
{
    if (IsMountPoint("/mnt/hugefs"))
        GTEST_SKIP() << "/mnt/hugefs is mounted";
    std::error_code ec;
    const bool fExisted = fs::exists("/mnt/hugefs");
    if (fExisted && !fs::is_empty("/mnt/hugefs", ec))
        GTEST_SKIP() << "/mnt/hugefs holds files";
    rmdir("/mnt/hugefs");  // an empty one is made again below
    for (bool fEmpty : {true, false}) {
        SCOPED_TRACE(fEmpty ? "empty" : "not empty");
        ASSERT_TRUE(fs::create_directories("/mnt/hugefs"));
        if (!fEmpty)
            ASSERT_TRUE(WriteFile("/mnt/hugefs/operator-file", "x"));
        ASSERT_TRUE(
            WriteFile(state_, std::string("mount /mnt/hugefs\n") + "run 999999999 1 1\nend\n"));
        LeaveMachineState();
        EXPECT_EQ(fs::exists("/mnt/hugefs"), !fEmpty);
        EXPECT_EQ(ReadFile("/mnt/hugefs/operator-file"), fEmpty ? "" : "x");
        EXPECT_FALSE(fs::exists(state_));
        fs::remove_all("/mnt/hugefs", ec);
    }
    if (fExisted)
        fs::create_directories("/mnt/hugefs", ec);
}

// A state directory that cannot be used: the check says why with one line, and nothing
// is changed, unless nothing needs to be.
TEST_F(MachineStateTest, UnusableStateDirectoryChangesNothing)
{
    struct Case {
        const char* szName;
        std::string dir;
        std::string why;
    };
    const std::string file = dir_ + "/a-file";
    ASSERT_TRUE(WriteFile(file, ""));
    const std::string open = dir_ + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    const std::string theirs = dir_ + "/theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    const std::string link = dir_ + "/link";
    ASSERT_EQ(symlink(theirs.c_str(), link.c_str()), 0);
    const Case kCases[] = {
        {"writable by others", open, "other users may write into it"},
        {"of another user", theirs, "it belongs to another user"},
        {"a file", file, "it is not a directory"},
        {"a symbolic link", link, "it is not a directory"},
        {"cannot be made", file + "/state-dir", "Not a directory"},
    };
    SysctlGuard guard(kMapCount);
    SetNumber(kMapCount, 65530);
    const bool fMounted = IsMountPoint("/mnt/hugefs");
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szName);
        setenv("PAGESTRESS_STATE_DIR", c.dir.c_str(), 1);
        int rc = 0;
        const auto lines = CaptureStdout([&] { rc = CheckMachineState(); });
        EXPECT_EQ(rc, -1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "Error: Can't record machine settings in " + c.dir + ": " + c.why +
                                ". The run changes none without a record.");
        EXPECT_EQ(RaiseMapCount(66556), -1);
        EXPECT_EQ(ReadNumber(kMapCount), 65530);
        EXPECT_EQ(RaiseMapCount(65000), 0) << "nothing needed changing";
        EXPECT_EQ(JoinLargePages(), -1);
        EXPECT_EQ(IsMountPoint("/mnt/hugefs"), fMounted) << "mounted without a record";
        EXPECT_FALSE(fs::exists(c.dir + "/state"));
    }
}

} // namespace
