// WRITEADDR with VERIFYADDR, and MARCH, on real pages: a good pool passes with their
// lines, and two pool pages mapped onto one page of a memory file (an aliasing fault
// made real) pass a constant pattern but fail both, whose records name both pages.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "../workers/TestPool.h"
#include "common/Globals.h"
#include "common/Options.h"
#include "common/ProcState.h"
#include "common/ScriptState.h"
#include "support/Capture.h"
#include "verify/March.h"
#include "verify/Verify.h"
#include "workers/Controller.h"

namespace {

std::string Fmt(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* szFormat, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, szFormat);
    vsnprintf(buf, sizeof buf, szFormat, ap);
    va_end(ap);
    return buf;
}

// Lines that contain szPart.
std::vector<std::string> LinesWith(const std::vector<std::string>& lines, const std::string& szPart)
{
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        if (line.find(szPart) != std::string::npos)
            found.push_back(line);
    }
    return found;
}

class PatternTest : public testing::Test {
  protected:
    void SetUp() override
    {
        ResetGlobals();
        fIsSpawned = 1;
        spawn_done = 1;
    }
    void TearDown() override
    {
        UnmapTestPool();
        if (fdAlias >= 0)
            close(fdAlias);
    }

    // Maps pages iA and iB of the pool onto the same page of a memory file.
    bool Alias(long long iA, long long iB)
    {
        fdAlias = memfd_create("alias", MFD_CLOEXEC);
        if (fdAlias < 0 || ftruncate(fdAlias, nPagesize) != 0)
            return false;
        for (long long i : {iA, iB}) {
            if (mmap(pMap[i], static_cast<size_t>(nPagesize), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_FIXED, fdAlias, 0) != pMap[i])
                return false;
        }
        return true;
    }
    static std::vector<std::string> Write(const char* szCmd, long long nKB)
    {
        return CaptureStdout([&] { (void)Controller(nKB, szCmd, "WRITE"); });
    }
    int fdAlias = -1;
};

TEST_F(PatternTest, WriteAddrPutsEachWordsAddressAndVerifyAddrPasses)
{
    ASSERT_TRUE(MapTestPool(12, getpagesize()));
    nThreads = 3;
    const long long nKB = 12 * nPagesize / 1024;
    (void)Write("WRITEADDR", nKB);
    for (long long i = 0; i < nPages; ++i) {
        const auto* pWord = static_cast<const uint64_t*>(pMap[i]);
        for (long long w = 0; w < nPagesize / 8; ++w)
            ASSERT_EQ(pWord[w], reinterpret_cast<uintptr_t>(pWord + w)) << i << " " << w;
    }
    int nResult = -1;
    const auto lines = CaptureStdout([&] { nResult = VerifyAddress(nKB); });
    EXPECT_EQ(nResult, 0);
    EXPECT_EQ(
        lines,
        (std::vector<std::string>{
            Fmt("Info: %d: VerifyAddress Begin 12 pages (%lld KB). Now 12 pages", getpid(), nKB),
            Fmt("Info: %d: VerifyAddress Completed 12 pages (%lld KB).", getpid(), nKB)}));
    // One bit of the high half of a word: the record shows that half.
    static_cast<unsigned char*>(pMap[7])[8 * 5 + 7] ^= 0x10;
    const auto bad = CaptureStdout([&] { nResult = VerifyAddress(nKB); });
    EXPECT_EQ(nResult, -1);
    ASSERT_EQ(bad.size(), 3U);
    EXPECT_EQ(bad[1], Fmt("Error: %d: VerifyAddress at page 7", getpid()));
    const auto nAddr = reinterpret_cast<uintptr_t>(pMap[7]) + 40;
    EXPECT_EQ(bad[2].substr(0, bad[2].find(" virtual")),
              Fmt("Error: %d: VerifyAddress bad page 7 offset 44 expected 0x%08x found 0x%08x "
                  "xor 0x10000000 reread 0x%08x stuck words 1 bits 1",
                  getpid(), static_cast<unsigned>(nAddr >> 32),
                  static_cast<unsigned>(nAddr >> 32) ^ 0x10000000U,
                  static_cast<unsigned>(nAddr >> 32) ^ 0x10000000U));
}

TEST_F(PatternTest, MarchPassesOnGoodPagesWithEachElementsPagesAndBytes)
{
    ASSERT_TRUE(MapTestPool(10, getpagesize()));
    nThreads = 3;
    for (long long i = 0; i < nPages; ++i)
        memset(pMap[i], 0x5A, static_cast<size_t>(nPagesize));
    const long long nKB = 9 * nPagesize / 1024; // the last page is not part of the run
    int nResult = -1;
    const auto lines = CaptureStdout([&] { nResult = March(nKB); });
    EXPECT_EQ(nResult, 0);
    const long long b = 9 * nPagesize;
    EXPECT_EQ(LinesWith(lines, "March "),
              (std::vector<std::string>{
                  Fmt("Info: %d: March Begin 9 pages (%lld KB). Now 10 pages", getpid(), nKB),
                  Fmt("Info: %d: March Completed 9 pages (%lld KB). Pages/bytes per element: "
                      "1 9/%lld, 2 9/%lld, 3 9/%lld, 4 9/%lld, 5 9/%lld, 6 9/%lld.",
                      getpid(), nKB, b, b, b, b, b, b)}));
    EXPECT_EQ(LinesWith(lines, "Created worker thread for MARCH").size(), 3U);
    for (long long i = 0; i < 9; ++i) {
        const auto* p = static_cast<const unsigned char*>(pMap[i]);
        for (long long j = 0; j < nPagesize; ++j)
            ASSERT_EQ(p[j], 0) << i; // the last element leaves the background 0
    }
    EXPECT_EQ(static_cast<const unsigned char*>(pMap[9])[0], 0x5A);

    // More pages than the pool holds, and the parent: no page is touched.
    EXPECT_EQ(CaptureStdout([&] { nResult = March(11 * nPagesize / 1024); }),
              (std::vector<std::string>{Fmt("Error: %d: March 11 pages (%lld KB). Now 10 pages",
                                            getpid(), 11 * nPagesize / 1024)}));
    EXPECT_EQ(nResult, -1);
    fIsSpawned = 0;
    EXPECT_TRUE(CaptureStdout([&] { nResult = March(nKB); }).empty());
    EXPECT_EQ(nResult, 0);
}

// Pages 2 and 9 share one page of memory: a write to either lands in both.
TEST_F(PatternTest, AliasedPagesPassWriteFFButNotVerifyAddrOrMarch)
{
    ASSERT_TRUE(MapTestPool(16, getpagesize()));
    ASSERT_TRUE(Alias(2, 9));
    const long long nKB = 16 * nPagesize / 1024;
    int nResult = -1;
    (void)Write("WRITEFF", nKB);
    (void)CaptureStdout([&] { nResult = VerifyFF(nKB); });
    EXPECT_EQ(nResult, 0);

    (void)Write("WRITEADDR", nKB);
    auto lines = CaptureStdout([&] { nResult = VerifyAddress(nKB); });
    EXPECT_EQ(nResult, -1);
    EXPECT_EQ(LinesWith(lines, "bad page").size(), 1U);
    EXPECT_EQ(LinesWith(lines,
                        Fmt("Error: %d: VerifyAddress bad page 2 holds page 9 offset 0 ", getpid()))
                  .size(),
              1U);

    // One worker: the order of the findings is fixed. Page 9 is found by the two upward
    // elements, page 2 by the two downward ones.
    nThreads = 1;
    nMaxErrors = 8;
    lines = CaptureStdout([&] { nResult = March(nKB); });
    EXPECT_EQ(nResult, -1);
    const std::vector<std::pair<int, const char*>> want = {
        {9, "2 up(r0,w1)"}, {9, "3 up(r1,w0)"}, {2, "4 down(r0,w1)"}, {2, "5 down(r1,w0)"}};
    const auto records = LinesWith(lines, "March bad page");
    ASSERT_EQ(records.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
        const bool fReadsZero = strstr(want[k].second, "(r0") != nullptr;
        EXPECT_EQ(records[k].substr(0, records[k].find(" reread")),
                  Fmt("Error: %d: March bad page %d element %s offset 0 expected 0x%08x found "
                      "0x%08x xor 0xffffffff",
                      getpid(), want[k].first, want[k].second, fReadsZero ? 0U : 0xffffffffU,
                      fReadsZero ? 0xffffffffU : 0U));
    }
    EXPECT_EQ(
        LinesWith(lines, Fmt("Error: %d: March 4 bad pages, 4096 bad words", getpid())).size(), 1U);
}

} // namespace
