// The failed-child lines from the table of forked children: the keyword a real child
// notes before it ends, the OOM-kill counts a record takes, and the line printed for
// every way a child can fail.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/Globals.h"
#include "common/ProcState.h"
#include "script/ChildReport.h"
#include "script/Clock.h"
#include "script/Spawn.h"
#include "support/Capture.h"

namespace {

class ChildReportTest : public testing::Test {
  protected:
    void SetUp() override
    {
        ResetGlobals();
        nChildRecords = 0;
    }
    void TearDown() override
    {
        alarm(0);
        while (waitpid(-1, nullptr, WNOHANG) > 0) { // leave no zombie to the next test
        }
        nChildRecords = 0;
        iChildCmd = -1;
    }
};

// Three real children of cycle 2: child 0 is killed by SIGTERM in a WAIT, child 1 fails
// its VERIFYNULL with 245, child 2 ends well after its last command. The lines name the
// failed ones with the keyword each noted.
TEST_F(ChildReportTest, RealChildrenAreListedWithTheirCommands)
{
    nGlobalCycle = 2;
    StartTick();
    int nResult = -1;
    (void)CaptureStdout([&] {
        nResult = DoSpawn(2);
        if (fIsSpawned == 1) {
            alarm(0);
            if (nChildID == 0) {
                NoteChildCommand("WAIT");
                raise(SIGTERM);
            }
            NoteChildCommand("VERIFYNULL");
            if (nChildID == 1)
                _exit(245);
            NoteChildCommand("");
            _exit(0);
        }
    });
    ASSERT_EQ(nResult, 0);
    ASSERT_EQ(nChildRecords, 3);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(pChildren[k].nIndex, k);
        EXPECT_EQ(pChildren[k].nCycle, 2);
        EXPECT_EQ(pChildren[k].nOomKills, ReadOomKills()) << "nothing was killed for memory";
        EXPECT_EQ(pChildren[k].nOomKillsAtEnd, -1);
    }
    int nFirst = 0;
    EXPECT_EQ(ReapChildren(3, &nFirst), 2);
    const auto lines = CaptureStdout(PrintFailedChildren);
    const std::vector<std::string> want = {
        "Error: Child 0 (pid " + std::to_string(pChildren[0].pid) +
            ", cycle 2): signal SIGTERM, command WAIT",
        "Error: Child 1 (pid " + std::to_string(pChildren[1].pid) +
            ", cycle 2): exit status 245, command VERIFYNULL",
    };
    EXPECT_EQ(lines, want);
}

// Records made by hand for every kind of end; the table and the keywords are plain
// arrays here.
TEST_F(ChildReportTest, OneLinePerFailedChild)
{
    char szCmds[8][kChildCmdLen] = {"MEMSIZE", "", "WRITEINCR", "WAIT", "VERIFYFF", "", "", ""};
    struct RecordCase {
        ChildRecord rec;
        const char* szLine; // null: not a failure, no line
    };
    const RecordCase kRecords[] = {
        {{101, 0, 0, 254, W_EXITCODE(254, 0), 5, -1},
         "Error: Child 0 (pid 101, cycle 0): exit status 254, command MEMSIZE"},
        {{102, 1, 0, 1, W_EXITCODE(1, 0), 5, -1},
         "Error: Child 1 (pid 102, cycle 0): exit status 1, command unknown"},
        {{103, 0, 1, 128 + SIGSEGV, W_EXITCODE(0, SIGSEGV), 5, -1},
         "Error: Child 0 (pid 103, cycle 1): signal SIGSEGV, command WRITEINCR"},
        {{104, 1, 1, 128 + SIGKILL, W_EXITCODE(0, SIGKILL), 5, 5},
         "Error: Child 1 (pid 104, cycle 1): signal SIGKILL, command WAIT"},
        {{105, 2, 1, 128 + SIGKILL, W_EXITCODE(0, SIGKILL), 5, 6},
         "Error: Child 2 (pid 105, cycle 1): signal SIGKILL, command VERIFYFF, the out-of-memory "
         "killer is the likely cause (its memory cgroup recorded an OOM kill)"},
        {{106, 0, 2, kUnspawnStatus, W_EXITCODE(kUnspawnStatus, 0), 5, -1}, nullptr},
        {{107, 1, 2, 0, W_EXITCODE(0, 0), 5, -1}, nullptr},
        {{108, 2, 2, -1, -1, 5, -1}, nullptr}, // not reaped
    };
    std::vector<ChildRecord> records;
    std::vector<std::string> want;
    for (const RecordCase& c : kRecords) {
        records.push_back(c.rec);
        if (c.szLine != nullptr)
            want.push_back(c.szLine);
    }
    ChildRecord* pSavedChildren = pChildren;
    char(*pSavedCmds)[kChildCmdLen] = pChildCmds;
    pChildren = records.data();
    nChildRecords = static_cast<int>(records.size());
    pChildCmds = szCmds;
    const auto lines = CaptureStdout(PrintFailedChildren);
    pChildren = pSavedChildren;
    pChildCmds = pSavedCmds;
    EXPECT_EQ(lines, want);
}

// NoteChildEnd takes the OOM-kill count of the moment for a child that SIGKILL ended,
// and only then.
TEST_F(ChildReportTest, SigkillTakesTheOomKillCount)
{
    std::vector<ChildRecord> records = {{201, 0, 0, -1, -1, 7, -1}, {202, 1, 0, -1, -1, 7, -1}};
    ChildRecord* pSaved = pChildren;
    pChildren = records.data();
    nChildRecords = 2;
    EXPECT_EQ(NoteChildEnd(202, W_EXITCODE(0, SIGKILL)), 128 + SIGKILL);
    EXPECT_EQ(NoteChildEnd(201, W_EXITCODE(9, 0)), 9);
    pChildren = pSaved;
    EXPECT_EQ(records[1].nOomKillsAtEnd, ReadOomKills());
    EXPECT_EQ(records[0].nOomKillsAtEnd, -1) << "read only for SIGKILL";
}

} // namespace
