// The main of every test executable: around each test it saves the machine-wide
// state that the tool may change (huge page count, map count, the hugetlbfs mount)
// and puts it back afterwards, also when the test fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

#include "script/Interp.h"
#include "support/Guards.h"
#include "support/RunTool.h"

namespace {

// A test that grows a pool in its own process (MemSize called directly) enters this
// process in the tool's machine-state file as a run, with the map count it found, which
// the test itself may have set, and as the maker of its backing files. Nothing ends that
// run, so the next real run of the tool would take it for a killed one and put that map
// count back at its end. The guards have put the values back already, and the test has
// removed its files, so the records go.
void ForgetThisProcessInTheStateFile()
{
    const char* szDir = getenv("PAGESTRESS_STATE_DIR");
    const std::string path = std::string(szDir != nullptr ? szDir : "/run/pagestress") + "/state";
    const std::string text = ReadFile(path);
    const std::string pid = std::to_string(getpid());
    if (text.find("run " + pid + " ") != std::string::npos ||
        text.find("file " + pid + " ") != std::string::npos)
        unlink(path.c_str());
}

// A run that an earlier test killed and that no run of that test followed leaves its
// changes on the machine, and its record in the state file for the next run to put back.
// Were this test's guards to save those values first, they would write them again at its
// end, after a run of this test had put them back. So when the record names a process
// that is gone, a short run of the tool puts its changes back before the guards look.
void SettleRunsThatAreGone()
{
    if (getenv("PAGESTRESS_STATE_DIR") != nullptr)
        return; // a test's own state directory: that test sets it up itself
    const std::string text = ReadFile("/run/pagestress/state");
    bool fGone = false;
    size_t at = 0;
    while (!fGone && at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        long long pid = 0;
        if ((sscanf(line.c_str(), "run %lld ", &pid) == 1 ||
             sscanf(line.c_str(), "file %lld ", &pid) == 1) &&
            pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            fGone = true;
    }
    if (!fGone)
        return;
    ToolOptions settle;
    settle.script = "MEMSIZE 64\n";
    settle.timeoutSeconds = 60;
    RunTool(settle).RemoveLogs();
}

class MachineStateListener : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override
    {
        if (geteuid() == 0)
            SettleRunsThatAreGone();
        hugePages_ = std::make_unique<SysctlGuard>("/proc/sys/vm/nr_hugepages");
        mapCount_ = std::make_unique<SysctlGuard>("/proc/sys/vm/max_map_count");
        hugeFs_ = std::make_unique<MountGuard>("/mnt/hugefs");
    }
    void OnTestEnd(const testing::TestInfo&) override
    {
        hugeFs_.reset();   // unmount first: huge pages in use cannot be given back
        hugePages_.reset();
        mapCount_.reset();
        ForgetThisProcessInTheStateFile();
    }

private:
    std::unique_ptr<SysctlGuard> hugePages_;
    std::unique_ptr<SysctlGuard> mapCount_;
    std::unique_ptr<MountGuard> hugeFs_;
};

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // What each keyword is, as DriverMain hands it down to the summary and the metrics.
    pfnCommandFacts = CommandFactsOf;
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
    testing::UnitTest::GetInstance()->listeners().Append(new MachineStateListener);
    return RUN_ALL_TESTS();
}
