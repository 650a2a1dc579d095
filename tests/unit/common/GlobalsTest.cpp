// ResetGlobals puts the shared globals back to their start values.
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/Globals.h"
#include "common/Options.h"
#include "common/PoolState.h"
#include "common/ProcState.h"
#include "common/ScriptState.h"

// Gives nine globals values that differ from the ones expected after the reset, so a reset that
// skips one of them fails here; the other five are checked without being changed first.
TEST(GlobalsTest, ResetGivesStartValues)
{
    nPages = 7;
    iPrimaryStart = 3;
    nThreads = 9;
    nWS = 4;
    nErrors = 5;
    fIsSpawned = 1;
    tCurrentDuration = 11;
    filebacksize = 12;
    nMaxErrors = 6;
    ResetGlobals();
    EXPECT_EQ(nPages, 0);
    // The expected size is asked of the running system, since page size differs between machines.
    EXPECT_EQ(nPagesize, getpagesize());
    EXPECT_EQ(iPrimaryStart, -1);
    EXPECT_EQ(iPrimaryEnd, -1);
    EXPECT_EQ(nThreads, 1);
    EXPECT_EQ(nWS, -1);
    EXPECT_EQ(nWSAlpha, -1);
    EXPECT_EQ(nMlock, -1);
    EXPECT_EQ(nErrors.load(), 0);
    EXPECT_EQ(fIsSpawned, 0);
    EXPECT_EQ(nChildID, -1);
    EXPECT_EQ(tCurrentDuration.load(), 0);
    EXPECT_EQ(filebacksize, -1);
    EXPECT_EQ(nMaxErrors, 0);
}
