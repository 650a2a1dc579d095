// The controller: how many workers it starts for which keyword, its created, error and
// joined lines in slot order, and a worker that cannot start.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unistd.h>
#include <vector>

#include "TestPool.h"
#include "ThreadStartFault.h"
#include "common/Globals.h"
#include "common/ProcState.h"
#include "common/ScriptState.h"
#include "support/Capture.h"
#include "workers/Controller.h"

namespace {

std::string Created(const char* szMode)
{
    return "Info: " + std::to_string(getpid()) + ": Created worker thread for " + szMode;
}
std::string Joined(int i, const char* szMode)
{
    return "Info: " + std::to_string(getpid()) + ": Joined thread #" + std::to_string(i) +
           " from " + szMode;
}
std::string Unable(const char* szMode)
{
    return "Error: " + std::to_string(getpid()) + ": Unable to create worker thread for " + szMode;
}

// The controller's own lines, in the order printed (workers may print between them).
std::vector<std::string> ControllerLines(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const auto& l : lines) {
        if (l.find("worker thread for") != std::string::npos ||
            l.find(": Joined thread #") != std::string::npos)
            out.push_back(l);
    }
    return out;
}

class ControllerTest : public testing::Test {
protected:
    void SetUp() override
    {
        ResetGlobals();
        fIsSpawned = 1;
        spawn_done = 1;
        FailThreadStart(0);
    }
    void TearDown() override
    {
        FailThreadStart(0);
        UnmapTestPool();
    }
};

struct CountCase {
    const char* szCmdName;
    const char* szMode;
    int nThreadsSet;
    int nWSSet;
    int nWant;  // workers started
};

// In the parent the bodies do no page work; the controller prints nWant created lines,
// then nWant joined lines.
TEST_F(ControllerTest, CountFollowsKeywordAndMode)
{
    const CountCase kCases[] = {
        {"WRITEINCR", "WRITE", 3, 5, 3},
        {"SEQTOUCH", "TOUCH", 2, 5, 2},      // only WSTOUCH uses nWS
        {"WSTOUCH", "TOUCH", 2, 5, 5},
        {"wstouch", "TOUCH", 2, 5, 2},       // the comparison is case-sensitive
        {"WSTOUCH", "TOUCH", 4, -1, 0},      // no SETWSN yet
        {"WRITENULL", "WRITE", 0, 5, 0},     // THREAD 0
        {"WRITEINCR", "NOSUCHMODE", 4, 5, 0},
    };
    fIsSpawned = 0;
    for (const CountCase& c : kCases) {
        nThreads = c.nThreadsSet;
        nWS = c.nWSSet;
        int nResult = -1;
        const auto lines = CaptureStdout([&] { nResult = Controller(8, c.szCmdName, c.szMode); });
        std::vector<std::string> want;
        for (int i = 0; i < c.nWant; ++i)
            want.push_back(Created(c.szMode));
        for (int i = 0; i < c.nWant; ++i)
            want.push_back(Joined(i, c.szMode));
        EXPECT_EQ(nResult, 0) << c.szCmdName << " " << c.szMode;
        EXPECT_EQ(ControllerLines(lines), want) << c.szCmdName << " " << c.szMode;
    }
}

// The second of four starts fails: its slot is reported and skipped at the join, the
// others run; the failed worker's part of the pool stays unwritten.
TEST_F(ControllerTest, FailedStartIsCountedAndSkipped)
{
    ASSERT_TRUE(MapTestPool(40, getpagesize()));
    nThreads = 4;
    FailThreadStart(2);
    int nResult = -1;
    const auto lines = CaptureStdout([&] { nResult = Controller(160, "WRITEINCR", "WRITE"); });
    EXPECT_EQ(nResult, 1);
    const std::vector<std::string> want = {
        Created("WRITE"), Unable("WRITE"),    Created("WRITE"),
        Created("WRITE"), Joined(0, "WRITE"), Joined(2, "WRITE"), Joined(3, "WRITE"),
    };
    EXPECT_EQ(ControllerLines(lines), want);
    for (long long i = 0; i < nPages; ++i) {
        const bool fWritten = i < 10 || i >= 20;  // worker 1 owned pages 10 to 19
        const uint32_t want0 = fWritten ? static_cast<uint32_t>(i) : 0;
        EXPECT_EQ(static_cast<uint32_t*>(pMap[i])[0], want0) << "page " << i;
    }
}

// 256 workers use every slot; each writes its two pages and is joined in slot order.
TEST_F(ControllerTest, TwoHundredFiftySixWorkers)
{
    ASSERT_TRUE(MapTestPool(512, getpagesize()));
    nThreads = kMaxWorkers;
    int nResult = -1;
    const long long nKB = 512 * getpagesize() / 1024;
    const auto lines = CaptureStdout([&] { nResult = Controller(nKB, "WRITEINCR", "WRITE"); });
    EXPECT_EQ(nResult, 0);
    const auto ctl = ControllerLines(lines);
    ASSERT_EQ(ctl.size(), 2u * kMaxWorkers);
    for (int i = 0; i < kMaxWorkers; ++i) {
        EXPECT_EQ(ctl[i], Created("WRITE")) << i;
        EXPECT_EQ(ctl[kMaxWorkers + i], Joined(i, "WRITE")) << i;
    }
    for (long long i = 0; i < nPages; ++i)
        EXPECT_EQ(static_cast<uint32_t*>(pMap[i])[0], static_cast<uint32_t>(i)) << "page " << i;
}

}  // namespace
