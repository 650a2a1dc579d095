// The machine state shared by the runs of the tool: a value is put back only while it is
// the one the runs set (or one whose write may or may not have happened), the record of
// a run that is gone is settled by the next run, a run that needs a value is registered
// whatever the value is now, a recorded mount that was never made loses only its empty
// mount point, and a state directory that cannot be used changes nothing.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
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

// A mount recorded by a run killed before it mounted: only an empty mount point that a
// run made goes; a directory with something in it, or one no run made, is left.
TEST_F(MachineStateTest, RecordedMountThatWasNeverMade)
{
    if (IsMountPoint("/mnt/hugefs"))
        GTEST_SKIP() << "/mnt/hugefs is mounted";
    std::error_code ec;
    const bool fExisted = fs::exists("/mnt/hugefs");
    if (fExisted && !fs::is_empty("/mnt/hugefs", ec))
        GTEST_SKIP() << "/mnt/hugefs holds files";
    rmdir("/mnt/hugefs"); // an empty one is made again below
    struct Case {
        const char* szName;
        int fMadeDir;
        bool fEmpty;
        bool fLeft;
    };
    const Case kCases[] = {
        {"made by a run, empty", 1, true, false},
        {"made by a run, not empty", 1, false, true},
        {"not made by a run, empty", 0, true, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szName);
        ASSERT_TRUE(fs::create_directories("/mnt/hugefs"));
        if (!c.fEmpty)
            ASSERT_TRUE(WriteFile("/mnt/hugefs/operator-file", "x"));
        ASSERT_TRUE(WriteFile(state_, "mount /mnt/hugefs 0 " + std::to_string(c.fMadeDir) +
                                          "\nrun 999999999 1 1\nend\n"));
        LeaveMachineState();
        EXPECT_EQ(fs::exists("/mnt/hugefs"), c.fLeft);
        EXPECT_EQ(ReadFile("/mnt/hugefs/operator-file"), c.fEmpty ? "" : "x");
        EXPECT_FALSE(fs::exists(state_));
        fs::remove_all("/mnt/hugefs", ec);
    }
    if (fExisted)
        fs::create_directories("/mnt/hugefs", ec);
}

// The names in dir that begin with prefix.
std::vector<std::string> NamesStartingWith(const std::string& dir, const std::string& prefix)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0)
            names.push_back(name);
    }
    return names;
}

// A record that is not whole (cut short by a full disk or a crash, or damaged) is not
// believed: no value is put back from it, it is kept beside the state for the operator,
// and the run says so in one line. The next change is recorded afresh.
TEST_F(MachineStateTest, RecordNotWholeIsKeptAndPutsNothingBack)
{
    const std::string kWhole = "mapcount 65530 65532\n" + std::string(kDeadRun);
    const char* const kCases[][2] = {
        {"no end line", "mapcount 65530 65532\nrun 999999999 1 0\n"},
        {"cut mid-number", "mapcount 655"},
        {"cut mid-line", "mapcount 65530 65532\nrun 9999"},
        {"a setting with one number", "mapcount 655\nrun 999999999 1 0\nend\n"},
        {"a line that is no record", "mapcount 65530 65532\nmapcount\nend\n"},
        {"a number with text in it", "mapcount 65530 655x2\nend\n"},
        {"a file without its path", "file 999999999 1 999999999 1 0 0\nend\n"},
        {"a bad escape in a path", "file 999999999 1 999999999 1 0 0 /tmp/a\\q\nend\n"},
    };
    SysctlGuard guard(kMapCount);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c[0]);
        SetNumber(kMapCount, 65532);
        ASSERT_TRUE(WriteFile(state_, c[1]));
        const auto lines = CaptureStdout([] { LeaveMachineState(); });
        EXPECT_EQ(ReadNumber(kMapCount), 65532) << "a value was put back from a cut record";
        const auto kept = NamesStartingWith(dir_, "state.damaged.");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(ReadFile(dir_ + "/" + kept[0]), c[1]) << "the record is kept as it was";
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "Error: The machine state record " + state_ +
                                " is not whole; it is kept as " + dir_ + "/" + kept[0] +
                                " and no value is put back from it (check nr_hugepages, "
                                "max_map_count and /mnt/hugefs by hand).");
        EXPECT_FALSE(fs::exists(state_));
        // The next change records the value as it is now, in a whole record.
        EXPECT_EQ(RaiseMapCount(65600), 0);
        EXPECT_NE(ReadFile(state_).find("mapcount 65532 65600\n"), std::string::npos)
            << ReadFile(state_);
        EXPECT_TRUE(CaptureStdout([] { LeaveMachineState(); }).empty());
        EXPECT_EQ(ReadNumber(kMapCount), 65532);
        fs::remove(dir_ + "/" + kept[0]);
    }
    // The same records, whole, are believed.
    SetNumber(kMapCount, 65532);
    ASSERT_TRUE(WriteFile(state_, kWhole + "end\n"));
    EXPECT_TRUE(CaptureStdout([] { LeaveMachineState(); }).empty());
    EXPECT_EQ(ReadNumber(kMapCount), 65530);
}

// A writer killed at any moment, with a record of many lines (over 100 KB, which a write
// may cut short), leaves a whole record: the old one or the new one.
TEST_F(MachineStateTest, WriterKilledAtAnyMomentLeavesAWholeRecord)
{
    // A hundred files of this process, which stay recorded while it lives.
    const std::string name = dir_ + "/" + std::string(900, 'f');
    const std::string self = std::to_string(getpid()) + " " + StartTime(getpid());
    std::string records;
    for (int i = 0; i < 100; ++i)
        records += "file " + self + " " + self + " 0 0 " + name + std::to_string(i) + "\n";
    for (int nKill = 0; nKill < 8; ++nKill) {
        SCOPED_TRACE("kill " + std::to_string(nKill));
        ASSERT_TRUE(WriteFile(state_, records + "end\n"));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Records one more file each time: the whole record is written again.
            for (int i = 0;; ++i)
                (void)RecordBackingFile((name + "-" + std::to_string(i)).c_str());
        }
        usleep(static_cast<useconds_t>(2000 + 3000 * nKill));
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
        const std::string text = ReadFile(state_);
        ASSERT_GE(text.size(), records.size());
        EXPECT_EQ(text.substr(0, records.size()), records);
        EXPECT_EQ(text.substr(text.size() - 4), "end\n");
        // Read as a whole record (no line about one that is not); the killed writer's
        // records are settled, this process's stay.
        EXPECT_TRUE(CaptureStdout([] { LeaveMachineState(); }).empty());
        EXPECT_EQ(ReadFile(state_), records + "end\n");
        EXPECT_TRUE(NamesStartingWith(dir_, "state.damaged.").empty());
    }
    // The last to leave removes the state and what a killed writer left of a new one.
    ASSERT_TRUE(WriteFile(state_, "end\n"));
    ASSERT_TRUE(WriteFile(dir_ + "/state.new", "file 1 2"));
    LeaveMachineState();
    EXPECT_EQ(NamesStartingWith(dir_, "state"), std::vector<std::string>{});
}

// Many runs at once (more than a page of records): every one is recorded, and the value
// is put back only when the last one ends.
TEST_F(MachineStateTest, EveryRunIsRecorded)
{
    constexpr int kRuns = 100;
    // Processes alive for the test: each waits for the pipe to close.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<pid_t> runs;
    for (int i = 0; i < kRuns; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[1]);
            char c;
            (void)read(fds[0], &c, 1);
            _exit(0);
        }
        runs.push_back(pid);
    }
    close(fds[0]);
    std::string state = "mapcount 65530 70000\n";
    for (pid_t pid : runs)
        state += "run " + std::to_string(pid) + " " + StartTime(pid) + " 0\n";
    SysctlGuard guard(kMapCount);
    SetNumber(kMapCount, 70000);
    ASSERT_TRUE(WriteFile(state_, state + "end\n"));
    EXPECT_EQ(RaiseMapCount(66000), 0);
    const std::string during = ReadFile(state_);
    EXPECT_NE(during.find("run " + std::to_string(getpid()) + " "), std::string::npos)
        << "this run was not recorded";
    for (pid_t pid : runs)
        EXPECT_NE(during.find("run " + std::to_string(pid) + " "), std::string::npos) << pid;
    // The others end, in turn: the value stays for this one.
    for (pid_t pid : runs) {
        nRunPid = pid;
        LeaveMachineState();
    }
    EXPECT_EQ(ReadNumber(kMapCount), 70000);
    nRunPid = 0;
    LeaveMachineState();
    EXPECT_EQ(ReadNumber(kMapCount), 65530);
    EXPECT_FALSE(fs::exists(state_));
    close(fds[1]);
    for (pid_t pid : runs)
        waitpid(pid, nullptr, 0);
}

// The backing files that the state records: a run that finds the maker of a file and its
// run gone removes the file, but only while it is the file the record names (a regular
// file of our user, with the recorded inode when one was recorded); a file whose run is
// alive is that run's to remove or keep.
TEST_F(MachineStateTest, RecordedFilesOfRunsThatAreGoneAreRemoved)
{
    const std::string other = dir_ + "/other";
    ASSERT_TRUE(WriteFile(other, "other"));
    // What happened at the path after the maker made its file there and was killed.
    const auto nothing = [](const std::string&) {};
    const auto replaced = [](const std::string& p) {
        ASSERT_EQ(link(p.c_str(), (p + ".old").c_str()), 0); // the old inode stays in use
        ASSERT_EQ(unlink(p.c_str()), 0);
        ASSERT_TRUE(WriteFile(p, "theirs"));
    };
    const auto linked = [&](const std::string& p) {
        ASSERT_EQ(unlink(p.c_str()), 0);
        ASSERT_EQ(symlink(other.c_str(), p.c_str()), 0);
    };
    const auto givenAway = [](const std::string& p) {
        ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
    };
    struct Case {
        const char* szName;
        std::function<void(const std::string&)> since;
        bool fRecordInode; // the maker recorded the inode of the file it made
        bool fRunAlive;    // the file's run is a process alive
        bool fRemoved;
    };
    const Case kCases[] = {
        {"the file recorded", nothing, true, false, true},
        {"recorded before it was made", nothing, false, false, true},
        {"another file put at the name since", replaced, true, false, false},
        {"a symbolic link put at the name", linked, false, false, false},
        {"a file of another user", givenAway, false, false, false},
        {"a file whose run is alive", nothing, true, true, false},
    };
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szName);
        const std::string path = dir_ + "/file." + std::to_string(++n);
        ASSERT_TRUE(WriteFile(path, "pool"));
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        const std::string inode = c.fRecordInode
                                      ? std::to_string(st.st_dev) + " " + std::to_string(st.st_ino)
                                      : std::string("0 0");
        c.since(path);
        const std::string run = c.fRunAlive ? std::to_string(getppid()) + " " + StartTime(getppid())
                                            : std::string("999999999 1");
        ASSERT_TRUE(
            WriteFile(state_, "file 999999998 1 " + run + " " + inode + " " + path + "\nend\n"));
        LeaveMachineState();
        EXPECT_EQ(lstat(path.c_str(), &st) != 0, c.fRemoved);
        EXPECT_EQ(fs::exists(state_), c.fRunAlive) << ReadFile(state_);
        EXPECT_EQ(ReadFile(other), "other");
        unlink(state_.c_str());
    }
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
