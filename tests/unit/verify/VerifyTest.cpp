// The five checkers: each passes on its own pattern, names exactly a page that differs
// and prints its error record, goes on after bad pages with --max-errors, refuses a
// count above the pool, and handles counts of 0 and below, the parent, a larger page
// size and a reference page that cannot be allocated.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "../workers/TestPool.h"
#include "common/Globals.h"
#include "common/Options.h"
#include "common/ProcState.h"
#include "common/ScriptState.h"
#include "support/Capture.h"
#include "support/Guards.h"
#include "support/Proc.h"
#include "verify/Verify.h"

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

// Fills the pool with a checker's pattern, as its writer would.
void FillIncr()
{
    for (long long i = 0; i < nPages; ++i) {
        auto* w = static_cast<uint32_t*>(pMap[i]);
        for (long long j = 0; j < nPagesize / 4 - 1; ++j)
            w[j] = static_cast<uint32_t>(i);
        w[nPagesize / 4 - 1] = 0xDEADBEEF;  // the last word is not part of the pattern
    }
}
void FillBytes(int b)
{
    for (long long i = 0; i < nPages; ++i)
        memset(pMap[i], b, static_cast<size_t>(nPagesize));
}
void FillNull() { FillBytes(0x00); }
void FillFF() { FillBytes(0xFF); }
void FillCycle()
{
    for (long long i = 0; i < nPages; ++i)
        memset(pMap[i], static_cast<int>(i % 16), static_cast<size_t>(nPagesize));
}
void FillRandom()  // from the C library's own generator
{
    srandom(static_cast<unsigned int>(nSeed));
    for (long long i = 0; i < nPages; ++i) {
        auto* w = static_cast<uint32_t*>(pMap[i]);
        for (long long j = 0; j < nPagesize / 4; ++j)
            w[j] = static_cast<uint32_t>(rand());
    }
}

struct Checker {
    const char* szName;
    int (*pfnVerify)(long long nKB);
    void (*pfnFill)();
    bool fBegin;        // prints a begin line
    bool fNowOnEnd;     // the completion line ends with "Now %lld pages"
    bool fPidOnBad;     // the mismatch line carries the process id (and goes to the log)
};

const Checker kCheckers[] = {
    {"VerifyIncremental", VerifyIncremental, FillIncr, true, true, false},
    {"VerifyNULL", VerifyNULL, FillNull, true, false, false},
    {"VerifyFF", VerifyFF, FillFF, true, false, true},
    {"VerifyCycle", VerifyCycle, FillCycle, false, false, false},
    {"VerifyRandom", VerifyRandom, FillRandom, false, false, true},
};

// The lines of a check of nCount pages (nKB KB) that passes.
std::vector<std::string> PassLines(const Checker& c, long long nCount, long long nKB)
{
    std::vector<std::string> want;
    if (c.fBegin)
        want.push_back(Fmt("Info: %d: %s Begin %lld pages (%lld KB). Now %lld pages", getpid(),
                           c.szName, nCount, nKB, nPages));
    if (c.fNowOnEnd)
        want.push_back(Fmt("Info: %d: %s Completed %lld pages (%lld KB). Now %lld pages", getpid(),
                           c.szName, nCount, nKB, nPages));
    else
        want.push_back(
            Fmt("Info: %d: %s Completed %lld pages (%lld KB).", getpid(), c.szName, nCount, nKB));
    return want;
}

std::string BadLine(const Checker& c, int iPage)
{
    return c.fPidOnBad ? Fmt("Error: %d: %s at page %d", getpid(), c.szName, iPage)
                       : Fmt("Error: %s at page %d", c.szName, iPage);
}

// The word at byte nOffset of page iPage as it is now.
uint32_t WordAt(long long iPage, long long nOffset)
{
    uint32_t n;
    memcpy(&n, static_cast<const unsigned char*>(pMap[iPage]) + nOffset, 4);
    return n;
}

std::string PhysicalText(long long nPhysical)
{
    return nPhysical >= 0 ? Fmt("0x%016llx", nPhysical) : "unknown";
}

// The record of page iPage of the anonymous test pool whose first bad word, at byte
// nOffset, differs by nXor from what it should hold (a change that stays: stuck).
std::string RecordLine(const Checker& c, long long iPage, long long nOffset, uint32_t nXor,
                       long long nWords, long long nBits)
{
    const uint32_t nFound = WordAt(iPage, nOffset);
    const auto address = reinterpret_cast<uintptr_t>(pMap[iPage]) + nOffset;
    return Fmt("Error: %d: %s bad page %lld offset %lld expected 0x%08x found 0x%08x xor 0x%08x "
               "reread 0x%08x stuck words %lld bits %lld virtual 0x%016llx physical %s backing "
               "anonymous",
               getpid(), c.szName, iPage, nOffset, nFound ^ nXor, nFound, nXor, nFound, nWords,
               nBits, static_cast<unsigned long long>(address),
               PhysicalText(PhysicalAddressOf(getpid(), address)).c_str());
}

class VerifyTest : public testing::Test {
protected:
    void SetUp() override
    {
        ResetGlobals();
        fIsSpawned = 1;
        spawn_done = 1;
        nSeed = 1765812345;
    }
    void TearDown() override { UnmapTestPool(); }

    // Runs the check; returns its lines and stores its result.
    static std::vector<std::string> Run(const Checker& c, long long nKB, int* pnResult)
    {
        return CaptureStdout([&] { *pnResult = c.pfnVerify(nKB); });
    }
    static void FlipLastByte(long long iPage)
    {
        static_cast<unsigned char*>(pMap[iPage])[nPagesize - 1] ^= 0x01;
    }
};

// Each checker passes on its pattern, then names exactly the page whose last byte was
// changed (VERIFYINCR leaves the last word out and passes), and compares nothing after.
TEST_F(VerifyTest, PassesThenNamesTheChangedPage)
{
    ASSERT_TRUE(MapTestPool(40, getpagesize()));
    const long long nKB = 40 * nPagesize / 1024;
    for (const Checker& c : kCheckers) {
        c.pfnFill();
        int nResult = -1;
        EXPECT_EQ(Run(c, nKB, &nResult), PassLines(c, 40, nKB)) << c.szName;
        EXPECT_EQ(nResult, 0) << c.szName;

        FlipLastByte(23);
        FlipLastByte(31);  // a later bad page is never reached
        auto lines = Run(c, nKB, &nResult);
        if (c.pfnVerify == VerifyIncremental) {
            EXPECT_EQ(lines, PassLines(c, 40, nKB));
            EXPECT_EQ(nResult, 0);
            static_cast<unsigned char*>(pMap[23])[nPagesize - 5] ^= 0x80;  // last compared word
            lines = Run(c, nKB, &nResult);
        }
        std::vector<std::string> want;
        if (c.fBegin)
            want.push_back(PassLines(c, 40, nKB).front());
        want.push_back(BadLine(c, 23));
        if (c.pfnVerify == VerifyIncremental)
            want.push_back(RecordLine(c, 23, nPagesize - 8, 0x80000000, 1, 1));
        else
            want.push_back(RecordLine(c, 23, nPagesize - 4, 0x01000000, 1, 1));
        EXPECT_EQ(lines, want) << c.szName;
        EXPECT_EQ(nResult, -1) << c.szName;
        // A check of the pages before the changed one passes.
        lines = Run(c, 23 * nPagesize / 1024, &nResult);
        EXPECT_EQ(nResult, 0) << c.szName;
    }
}

struct FlipCase {
    long long iPage;
    long long iByte;  // byte of the page that is changed
};

// The first word and a middle word of a page count as much as the last byte.
TEST_F(VerifyTest, AnyComparedByteCounts)
{
    ASSERT_TRUE(MapTestPool(20, getpagesize()));
    const FlipCase kFlips[] = {{0, 0}, {7, 1}, {19, nPagesize / 2}, {16, nPagesize - 8}};
    for (const Checker& c : kCheckers) {
        for (const FlipCase& f : kFlips) {
            c.pfnFill();
            static_cast<unsigned char*>(pMap[f.iPage])[f.iByte] ^= 0x10;
            int nResult = 0;
            const auto lines = Run(c, 20 * nPagesize / 1024, &nResult);
            EXPECT_EQ(nResult, -1) << c.szName << " page " << f.iPage;
            EXPECT_EQ(CountLine(lines, BadLine(c, static_cast<int>(f.iPage))), 1)
                << c.szName << " page " << f.iPage;
        }
    }
}

// VERIFYINCR reads a page in several streams side by side: every compared word counts,
// wherever it lies, on pages of one and of three system pages, and the last word never
// does. The changed page is the second, so that a stream that compared a word with the
// wrong index would be seen too.
TEST_F(VerifyTest, IncrementalComparesEveryWordButTheLast)
{
    const Checker& c = kCheckers[0];
    for (const long long nSystemPages : {1LL, 3LL}) {
        UnmapTestPool();
        ASSERT_TRUE(MapTestPool(2, nSystemPages * getpagesize()));
        const long long nKB = 2 * nPagesize / 1024;
        const long long nWords = nPagesize / 4;
        FillIncr();
        auto* pWord = static_cast<uint32_t*>(pMap[1]);
        long long nMissed = 0;
        long long iFirstMissed = -1;
        for (long long w = 0; w < nWords; ++w) {
            pWord[w] ^= 0x00010000;
            int nResult = 0;
            const auto lines = Run(c, nKB, &nResult);
            pWord[w] ^= 0x00010000;
            const bool fFound = nResult == -1 && CountLine(lines, BadLine(c, 1)) == 1;
            if (fFound != (w < nWords - 1)) {
                ++nMissed;
                if (iFirstMissed < 0)
                    iFirstMissed = w;
            }
        }
        EXPECT_EQ(nMissed, 0) << nSystemPages << " system pages, first wrong word " << iFirstMissed;
    }
}

// With --max-errors a check goes on after a bad page: each bad page, in page order, gets
// the checker's line and its record, up to the limit, then the summary follows. Without
// it only the first bad page is reported. VERIFYRANDOM still expects the generator's
// values of the later pages: a wrong draw would make every later page bad. The pages are
// four system pages long, so that VERIFYRANDOM draws each page in several chunks and a
// bad word can lie in a chunk after the first.
TEST_F(VerifyTest, GoesOnAfterBadPagesUpToTheLimit)
{
    ASSERT_TRUE(MapTestPool(40, 4 * getpagesize()));
    const long long nKB = 40 * nPagesize / 1024;
    struct Flip {
        long long iPage, iByte;
        unsigned char mask;
    };
    // Page 3: three bits of word 2 (bits 0, 1 and 15); page 30: bit 4 of word 2250;
    // page 31: bit 0 of word 0.
    const Flip kFlips[] = {{3, 8, 0x03}, {3, 9, 0x80}, {30, 9000, 0x10}, {31, 0, 0x01}};
    struct Bad {
        long long iPage, nOffset;
        uint32_t nXor;
        long long nBits;
    };
    const Bad kBad[] = {{3, 8, 0x00008003, 3}, {30, 9000, 0x00000010, 1}, {31, 0, 0x00000001, 1}};
    struct LimitCase {
        long long nMaxErrors;
        int nReported;
        const char* szBits;  // the summary's bits in error
    };
    const LimitCase kLimits[] = {{0, 1, nullptr}, {2, 2, "0:1,1:1,4:1,15:1"},
                                 {10, 3, "0:2,1:1,4:1,15:1"}};
    for (const Checker& c : kCheckers) {
        for (const LimitCase& l : kLimits) {
            SCOPED_TRACE(std::string(c.szName) + " --max-errors " + std::to_string(l.nMaxErrors));
            c.pfnFill();
            for (const Flip& f : kFlips)
                static_cast<unsigned char*>(pMap[f.iPage])[f.iByte] ^= f.mask;
            nMaxErrors = l.nMaxErrors;
            std::vector<std::string> want;
            if (c.fBegin)
                want.push_back(PassLines(c, 40, nKB).front());
            long long nLow = -1, nHigh = -1;
            for (int k = 0; k < l.nReported; ++k) {
                const Bad& b = kBad[k];
                want.push_back(BadLine(c, static_cast<int>(b.iPage)));
                want.push_back(RecordLine(c, b.iPage, b.nOffset, b.nXor, 1, b.nBits));
                const long long nPhys = PhysicalAddressOf(
                    getpid(), reinterpret_cast<uintptr_t>(pMap[b.iPage]) + b.nOffset);
                if (nPhys >= 0 && (nLow < 0 || nPhys < nLow))
                    nLow = nPhys;
                if (nPhys > nHigh)
                    nHigh = nPhys;
            }
            if (l.nMaxErrors > 0) {
                const std::string physical =
                    nLow >= 0 ? Fmt("0x%016llx to 0x%016llx", nLow, nHigh) : "unknown";
                want.push_back(Fmt("Error: %d: %s %d bad pages, %d bad words, bits in error %s, "
                                   "physical %s",
                                   getpid(), c.szName, l.nReported, l.nReported, l.szBits,
                                   physical.c_str()));
            }
            int nResult = 0;
            EXPECT_EQ(Run(c, nKB, &nResult), want);
            EXPECT_EQ(nResult, -1);
        }
    }
}

// VERIFYCYCLE compares page 16 with the page of 0x00 and page 17 with that of 0x01.
TEST_F(VerifyTest, CycleWrapsAfterSixteenPages)
{
    ASSERT_TRUE(MapTestPool(18, getpagesize()));
    const long long nKB = 18 * nPagesize / 1024;
    FillCycle();
    int nResult = -1;
    CaptureStdout([&] { nResult = VerifyCycle(nKB); });
    EXPECT_EQ(nResult, 0);
    for (long long iPage : {16LL, 17LL}) {
        FillCycle();
        memset(pMap[iPage], static_cast<int>(iPage), static_cast<size_t>(nPagesize));
        const auto lines = CaptureStdout([&] { nResult = VerifyCycle(nKB); });
        EXPECT_EQ(nResult, -1);
        // Every byte differs in one bit (0x10 against 0x00, 0x11 against 0x01).
        const std::vector<std::string> want = {
            Fmt("Error: VerifyCycle at page %lld", iPage),
            RecordLine(kCheckers[3], iPage, 0, 0x10101010, nPagesize / 4, nPagesize)};
        EXPECT_EQ(lines, want);
    }
}

// Each VERIFYRANDOM reseeds: two in a row both pass.
TEST_F(VerifyTest, RandomTwiceInARow)
{
    ASSERT_TRUE(MapTestPool(8, getpagesize()));
    FillRandom();
    for (int n = 0; n < 2; ++n) {
        int nResult = -1;
        CaptureStdout([&] { nResult = VerifyRandom(8 * nPagesize / 1024); });
        EXPECT_EQ(nResult, 0) << "check " << n;
    }
}

// A count above the pool is refused before anything is compared or made.
TEST_F(VerifyTest, CountAbovePoolRefused)
{
    ASSERT_TRUE(MapTestPool(4, getpagesize()));
    const long long nKB = 5 * nPagesize / 1024;
    for (const Checker& c : kCheckers) {
        c.pfnFill();
        int nResult = 0;
        const auto lines = Run(c, nKB, &nResult);
        EXPECT_EQ(nResult, -1) << c.szName;
        const std::string want =
            Fmt("Error: %d: %s 5 pages (%lld KB). Now 4 pages", getpid(), c.szName, nKB);
        EXPECT_EQ(lines, std::vector<std::string>{want});
    }
}

// Counts of 0 and below compare nothing and print their lines with that count.
TEST_F(VerifyTest, CountsOfZeroAndBelow)
{
    ASSERT_TRUE(MapTestPool(2, 4096));
    FillBytes(0x5A);  // no checker's pattern: any compared page would fail
    const std::pair<long long, long long> kSizes[] = {{1, 0}, {0, 0}, {-5, -1}, {-8, -2}};
    for (const Checker& c : kCheckers) {
        for (const auto& [nKB, nCount] : kSizes) {
            int nResult = -1;
            EXPECT_EQ(Run(c, nKB, &nResult), PassLines(c, nCount, nKB)) << c.szName << " " << nKB;
            EXPECT_EQ(nResult, 0) << c.szName << " " << nKB;
        }
    }
}

// The parent compares nothing and prints nothing, whatever the pool holds.
TEST_F(VerifyTest, ParentDoesNothing)
{
    ASSERT_TRUE(MapTestPool(2, getpagesize()));
    FillBytes(0x5A);
    fIsSpawned = 0;
    for (const Checker& c : kCheckers) {
        for (long long nKB : {8LL, 4096LL, -4LL}) {
            int nResult = -1;
            EXPECT_TRUE(Run(c, nKB, &nResult).empty()) << c.szName;
            EXPECT_EQ(nResult, 0) << c.szName;
        }
    }
}

// After the page size grew, whole pages of the new size are compared: the byte that
// changed lies beyond the old page size.
TEST_F(VerifyTest, LargerPagesComparedWhole)
{
    const long long kPage = getpagesize();
    ASSERT_TRUE(MapTestPool(17, kPage));
    for (const Checker& c : kCheckers) {
        c.pfnFill();
        int nResult = -1;
        Run(c, 17 * kPage / 1024, &nResult);
        EXPECT_EQ(nResult, 0) << c.szName;
    }
    UnmapTestPool();
    ASSERT_TRUE(MapTestPool(17, 4 * kPage));
    for (const Checker& c : kCheckers) {
        c.pfnFill();
        int nResult = -1;
        Run(c, 17 * 4 * kPage / 1024, &nResult);
        EXPECT_EQ(nResult, 0) << c.szName;
        static_cast<unsigned char*>(pMap[16])[3 * kPage + 100] ^= 0x02;
        const auto lines = Run(c, 17 * 4 * kPage / 1024, &nResult);
        EXPECT_EQ(nResult, -1) << c.szName;
        EXPECT_EQ(CountLine(lines, BadLine(c, 16)), 1) << c.szName;
    }
}

// Runs pfnVerify over the 1 MiB page 0 with the address space limited to what the
// process holds plus 256 KiB, and then VERIFYCYCLE without the limit, and prints both
// results; ends the process. For a death test.
[[noreturn]] void VerifyUnderTightLimit(int (*pfnVerify)(long long))
{
    dup2(STDERR_FILENO, STDOUT_FILENO);
    const std::string status = ReadFile("/proc/self/status");
    const long long nHeldKB = std::stoll(status.substr(status.find("VmSize:") + 7));
    struct rlimit lim = {};
    getrlimit(RLIMIT_AS, &lim);
    const rlim_t nWas = lim.rlim_cur;
    lim.rlim_cur = static_cast<rlim_t>(nHeldKB * 1024 + (256 << 10));
    setrlimit(RLIMIT_AS, &lim);
    const int nLimited = pfnVerify(1024);
    lim.rlim_cur = nWas;
    setrlimit(RLIMIT_AS, &lim);
    memset(pMap[0], 0, 1 << 20);  // the page of byte 0, as VERIFYCYCLE expects of page 0
    const int nAfter = VerifyCycle(1024);
    printf("limited %d after %d\n", nLimited, nAfter);
    fflush(stdout);
    _exit(0);
}

// A reference page that cannot be allocated (an address-space limit just above what the
// process holds) fails the check with the checker's own line; VERIFYCYCLE makes its set
// again afterwards. A check of no page makes no reference page at all.
TEST_F(VerifyTest, ReferencePageNotAllocated)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve address space that an address-space limit breaks";
#endif
    struct {
        int (*pfnVerify)(long long);
        const char* szLine;  // a regular expression
    } const kCases[] = {
        {VerifyNULL, "Error: [0-9]+: VerifyNULL: Malloc failed\\."},
        {VerifyFF, "Error: VerifyFF: Malloc failed\\."},
        {VerifyCycle, "Error: [0-9]+: VerifyCycle\\. Malloc failed\\."},
    };
    // A page of 1 MiB: its reference is mapped, not taken from the heap.
    ASSERT_TRUE(MapTestPool(1, 1 << 20));
    for (const auto& c : kCases) {
        EXPECT_EXIT(VerifyUnderTightLimit(c.pfnVerify), testing::ExitedWithCode(0),
                    std::string(c.szLine) + "\n(.|\n)*limited -1 after 0");
    }
    // A check of no page: no reference page, whatever the page size.
    nPagesize = 1LL << 50;
    for (int (*pfnVerify)(long long) : {VerifyNULL, VerifyFF, VerifyCycle}) {
        int nResult = -1;
        (void)CaptureStdout([&] { nResult = pfnVerify(0); });
        EXPECT_EQ(nResult, 0);
    }
    nPagesize = 1 << 20;
}

}  // namespace
