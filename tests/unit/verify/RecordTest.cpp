// The error records' parts: the word comparison and bit counts on small buffers, the
// physical address against the kernel's page map, the summary line, and a record with a
// backing path too long for the 255-character message buffer.
#include <gtest/gtest.h>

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
#include "pool/Pool.h"
#include "support/Capture.h"
#include "support/Proc.h"
#include "verify/Record.h"
#include "verify/Verify.h"

namespace {

struct CompareCase {
    const char* szName;
    std::vector<uint32_t> expected;
    std::vector<uint32_t> found;
    long long iFirstWord;
    long long nBadWords;
    long long nBadBits;
    std::vector<std::pair<int, long long>> bits; // bit position: words where it differs
};

const CompareCase kCompareCases[] = {
    {"equal", {1, 2, 3}, {1, 2, 3}, -1, 0, 0, {}},
    {"empty", {}, {}, -1, 0, 0, {}},
    {"one bit of the last word", {0, 0, 0, 0}, {0, 0, 0, 0x80000000}, 3, 1, 1, {{31, 1}}},
    {"several bits of one word",
     {0xFFFFFFFF, 7},
     {0xFFFF00FE, 7},
     0,
     1,
     9,
     {{0, 1}, {8, 1}, {9, 1}, {10, 1}, {11, 1}, {12, 1}, {13, 1}, {14, 1}, {15, 1}}},
    {"the same bit in three words", {5, 5, 5, 5, 5}, {5, 4, 5, 4, 4}, 1, 3, 3, {{0, 3}}},
    {"every bit of every word", {0, 0}, {0xFFFFFFFF, 0xFFFFFFFF}, 0, 2, 64, {}},
};

TEST(RecordTest, CompareWordsCountsWordsAndBits)
{
    for (const CompareCase& c : kCompareCases) {
        SCOPED_TRACE(c.szName);
        // Copied one byte into the buffers: the comparison takes any alignment.
        std::vector<unsigned char> found(c.found.size() * 4 + 1);
        std::vector<unsigned char> expected(c.expected.size() * 4 + 1);
        if (!c.found.empty()) {
            memcpy(found.data() + 1, c.found.data(), c.found.size() * 4);
            memcpy(expected.data() + 1, c.expected.data(), c.expected.size() * 4);
        }
        WordDiff diff;
        memset(&diff, 0x5A, sizeof diff); // everything is written, nothing kept
        CompareWords(found.data() + 1, expected.data() + 1, static_cast<long long>(c.found.size()),
                     &diff);
        EXPECT_EQ(diff.iFirstWord, c.iFirstWord);
        EXPECT_EQ(diff.nBadWords, c.nBadWords);
        EXPECT_EQ(diff.nBadBits, c.nBadBits);
        if (c.iFirstWord >= 0) {
            EXPECT_EQ(diff.nExpected, c.expected[c.iFirstWord]);
            EXPECT_EQ(diff.nFound, c.found[c.iFirstWord]);
        }
        long long nSum = 0;
        for (int b = 0; b < kWordBits; ++b)
            nSum += diff.nBitCount[b];
        EXPECT_EQ(nSum, c.nBadBits) << "each differing bit is counted at its position";
        for (const auto& [b, n] : c.bits)
            EXPECT_EQ(diff.nBitCount[b], n) << "bit " << b;
        if (c.nBadBits == 64) {
            for (int b = 0; b < kWordBits; ++b)
                EXPECT_EQ(diff.nBitCount[b], 2) << "bit " << b;
        }
    }
}

// The address the record prints is the one the kernel's page map gives this process;
// a page that was never touched has no frame and reads as unknown.
TEST(RecordTest, PhysicalAddressFromThePageMap)
{
    const long long nPage = getpagesize();
    auto* p = static_cast<unsigned char*>(mmap(nullptr, static_cast<size_t>(2 * nPage),
                                               PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                                               -1, 0));
    ASSERT_NE(p, MAP_FAILED);
    ResetGlobals();
    p[0] = 1; // the first page gets a frame, the second stays untouched
    for (const long long nOffset : {0LL, 4LL, nPage - 4}) {
        const long long nGot = PhysicalAddress(p + nOffset);
        EXPECT_EQ(nGot, PhysicalAddressOf(getpid(), reinterpret_cast<uintptr_t>(p + nOffset)));
        if (geteuid() == 0)
            EXPECT_GE(nGot, 0) << "root reads frame numbers";
        if (nGot >= 0)
            EXPECT_EQ(nGot % nPage, nOffset);
    }
    EXPECT_EQ(PhysicalAddress(p + nPage), -1) << "a page without a frame";
    munmap(p, static_cast<size_t>(2 * nPage));
}

TEST(RecordTest, SummaryListsTheBitsThatOccurredAndThePhysicalRange)
{
    struct SummaryCase {
        RecordTotals totals;
        std::string tail; // after "Error: <pid>: VerifyFF "
    };
    RecordTotals known;
    known.nPages = 3;
    known.nWords = 7;
    known.nBitCount[0] = 4;
    known.nBitCount[31] = 1;
    known.nBitCount[9] = 2;
    known.nPhysLow = 0x1000;
    known.nPhysHigh = 0x2345678;
    RecordTotals unknown;
    unknown.nPages = 1;
    unknown.nWords = 1;
    unknown.nBitCount[30] = 1;
    RecordTotals none; // a page that differed no more when compared again
    none.nPages = 1;
    const SummaryCase kCases[] = {
        {known, "3 bad pages, 7 bad words, bits in error 0:4,9:2,31:1, physical "
                "0x0000000000001000 to 0x0000000002345678"},
        {unknown, "1 bad pages, 1 bad words, bits in error 30:1, physical unknown"},
        {none, "1 bad pages, 0 bad words, bits in error none, physical unknown"},
    };
    for (const SummaryCase& c : kCases) {
        const auto lines = CaptureStdout([&] { PrintRecordSummary("VerifyFF", c.totals); });
        EXPECT_EQ(lines, std::vector<std::string>{"Error: " + std::to_string(getpid()) +
                                                  ": VerifyFF " + c.tail});
    }
}

class RecordPoolTest : public testing::Test {
  protected:
    void SetUp() override
    {
        ResetGlobals();
        fIsSpawned = 1;
        spawn_done = 1;
    }
    void TearDown() override
    {
        filebacksize = -1;
        szBackingPath[0] = '\0';
        UnmapTestPool();
    }
};

// A record with a backing path of 600 characters comes out whole, on one line.
TEST_F(RecordPoolTest, LongBackingPathComesOutWhole)
{
    ASSERT_TRUE(MapTestPool(4, getpagesize()));
    for (long long i = 0; i < nPages; ++i)
        memset(pMap[i], 0, static_cast<size_t>(nPagesize));
    static_cast<unsigned char*>(pMap[2])[1001] = 0x04; // word 250, bit 10
    // The pool is anonymous; the record reads the path the pool would have opened.
    const std::string path = "/" + std::string(600, 'd') + "/file.123";
    snprintf(szBackingPath, sizeof szBackingPath, "%s", path.c_str());
    filebacksize = 16;

    int nResult = 0;
    const auto lines = CaptureStdout([&] { nResult = VerifyNULL(16); });
    EXPECT_EQ(nResult, -1);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "Error: VerifyNULL at page 2");
    const std::string tail = " backing " + path + ":" + std::to_string(2 * nPagesize + 1000);
    EXPECT_GT(lines[2].size(), 600u);
    ASSERT_GE(lines[2].size(), tail.size());
    EXPECT_EQ(lines[2].substr(lines[2].size() - tail.size()), tail);
    EXPECT_EQ(lines[2].rfind("Error: " + std::to_string(getpid()) +
                                 ": VerifyNULL bad page 2 offset 1000 expected 0x00000000 found "
                                 "0x00000400 xor 0x00000400 reread 0x00000400 stuck words 1 bits 1 "
                                 "virtual 0x",
                             0),
              0u)
        << lines[2];
}

} // namespace
