// The SIGBUS handler and the set-aside pages: a machine-check signal for a pool page
// replaces the page with a fresh one at the same address, marks it and leaves its record;
// a signal for a unit of 2^lsb bytes sets aside every pool page in it; a SIGBUS outside
// the pool ends the process by the signal. The signals are sent by this thread to itself,
// as the kernel sends them, so the handler runs before the send returns.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/Globals.h"
#include "common/Options.h"
#include "common/PoolState.h"
#include "common/ProcState.h"
#include "common/ScriptState.h"
#include "pool/Pool.h"
#include "pool/SetAside.h"

namespace {

// Sends this thread SIGBUS with code and lsb for the address p.
void SendSigbus(const void* p, int nCode, int nLsb)
{
    siginfo_t info = {};
    info.si_signo = SIGBUS;
    info.si_code = nCode;
    info.si_addr = const_cast<void*>(p);
    info.si_addr_lsb = static_cast<short>(nLsb);
    ASSERT_EQ(syscall(SYS_rt_tgsigqueueinfo, getpid(), gettid(), SIGBUS, &info), 0);
}

class SetAsideTest : public testing::Test {
  protected:
    void SetUp() override
    {
        ResetGlobals();
        ResetSetAside();
        fIsSpawned = 1;
        spawn_done = 1;
        InstallSigbusHandler(false);
        ASSERT_EQ(MemSize(64), 0); // 16 anonymous pages of 4 KB
        for (long long i = 0; i < nPages; ++i)
            memset(pMap[i], 0xA5, static_cast<size_t>(nPagesize));
    }
    void TearDown() override
    {
        (void)MemSize(0);
        signal(SIGBUS, SIG_DFL);
        ResetSetAside();
    }
};

TEST_F(SetAsideTest, ActionRequiredSetsAsideThatPageOnly)
{
    auto* pPage = static_cast<unsigned char*>(pMap[5]);
    szPoolUser = "VerifyFF";
    SendSigbus(pPage + 64, BUS_MCEERR_AR, 12);
    szPoolUser = nullptr;

    EXPECT_EQ(pMap[5], pPage); // the same address
    EXPECT_EQ(pPage[64], 0);   // a fresh page, readable and writable
    pPage[0] = 1;
    EXPECT_EQ(static_cast<unsigned char*>(pMap[4])[0], 0xA5); // the others untouched
    EXPECT_EQ(static_cast<unsigned char*>(pMap[6])[0], 0xA5);
    EXPECT_TRUE(IsSetAside(5));
    EXPECT_FALSE(IsSetAside(4));
    EXPECT_EQ(NextSetAside(0, 16), 5);
    EXPECT_EQ(NextSetAside(6, 16), 16);
    EXPECT_EQ(NextSetAside(0, 5), 5); // iEnd when none is below it
    EXPECT_EQ(SetAsideIn(0, 16), 1);
    EXPECT_EQ(nSetAsidePages.load(), 1);

    SetAsideRecord r;
    ASSERT_TRUE(TakeSetAsideRecord(&r));
    EXPECT_STREQ(r.szUser, "VerifyFF");
    EXPECT_EQ(r.iPage, 5);
    EXPECT_EQ(r.nOffset, 64);
    EXPECT_EQ(r.nVirtual, reinterpret_cast<unsigned long long>(pPage + 64));
    EXPECT_EQ(r.nBackingOffset, -1); // anonymous
    EXPECT_EQ(r.nCode, BUS_MCEERR_AR);
    EXPECT_EQ(r.nLsb, 12);
    EXPECT_FALSE(TakeSetAsideRecord(&r)); // taken once

    // A second fault on the same page is recorded again, and still counts one page.
    SendSigbus(pPage, BUS_MCEERR_AO, 12);
    EXPECT_EQ(nSetAsidePages.load(), 1);
    EXPECT_EQ(nPoolFaults.load(), 2);
    ASSERT_TRUE(TakeSetAsideRecord(&r));
    EXPECT_EQ(r.nCode, BUS_MCEERR_AO);
    EXPECT_EQ(r.szUser, nullptr); // no body ran: the reporter names the command
}

// lsb 21: every pool page that overlaps the 2 MB unit around the address is set aside.
TEST_F(SetAsideTest, LargeUnitSetsAsideEveryPageInIt)
{
    const auto nAddr = reinterpret_cast<uintptr_t>(pMap[7]) + 8;
    const uintptr_t nLow = nAddr & ~((uintptr_t{1} << 21) - 1);
    long long nInUnit = 0;
    for (long long i = 0; i < nPages; ++i) {
        const auto nStart = reinterpret_cast<uintptr_t>(pMap[i]);
        nInUnit += nStart >= nLow && nStart < nLow + (uintptr_t{1} << 21) ? 1 : 0;
    }
    SendSigbus(reinterpret_cast<void*>(nAddr), BUS_MCEERR_AR, 21);
    EXPECT_EQ(nSetAsidePages.load(), nInUnit);
    EXPECT_TRUE(IsSetAside(7));
    long long nRecords = 0;
    SetAsideRecord r;
    while (TakeSetAsideRecord(&r)) {
        ++nRecords;
        EXPECT_EQ(r.nOffset, r.iPage == 7 ? 8 : 0);
        EXPECT_EQ(r.nLsb, 21);
    }
    EXPECT_EQ(nRecords, nInUnit);
}

// A SIGBUS for an address outside the pool ends the process by SIGBUS, as before.
TEST_F(SetAsideTest, OutsideThePoolEndsTheProcess)
{
    static int nNotPool = 0;
    EXPECT_EXIT(SendSigbus(&nNotPool, BUS_ADRERR, 0), testing::KilledBySignal(SIGBUS), "");
    EXPECT_EQ(nSetAsidePages.load(), 0);
}

} // namespace
