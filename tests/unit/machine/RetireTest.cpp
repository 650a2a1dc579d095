// Soft offlining through a fake memory root (PAGESTRESS_MEMORY_ROOT): whether it is
// available and why not, the address written as the kernel reads it, and the outcome of
// a missing file. The kernel's refusals, one errno each, are shown end to end by
// tests/e2e/BadMemoryTest.cpp with a preloaded library.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "machine/Retire.h"
#include "support/Guards.h"

namespace {

namespace fs = std::filesystem;

class RetireTest : public testing::Test {
  protected:
    void SetUp() override
    {
        char szDir[] = "/tmp/pagestress-memory-XXXXXX";
        ASSERT_NE(mkdtemp(szDir), nullptr);
        root_ = szDir;
        setenv("PAGESTRESS_MEMORY_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("PAGESTRESS_MEMORY_ROOT");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    std::string root_;
};

TEST_F(RetireTest, AvailableOnlyWithTheKernelsFile)
{
    char szWhy[512] = "";
    EXPECT_FALSE(RetireAvailable(szWhy, sizeof szWhy));
    EXPECT_EQ(std::string(szWhy), "this kernel has no memory-failure support (" + root_ +
                                      "/soft_offline_page is missing)");
    ASSERT_TRUE(WriteFile(root_ + "/soft_offline_page", ""));
    EXPECT_TRUE(RetireAvailable(szWhy, sizeof szWhy));
    setenv("PAGESTRESS_MEMORY_ROOT", (root_ + "/none").c_str(), 1);
    EXPECT_FALSE(RetireAvailable(szWhy, sizeof szWhy));
    EXPECT_EQ(std::string(szWhy),
              "this kernel shows no memory blocks (" + root_ + "/none is missing)");
}

TEST_F(RetireTest, WritesTheAddressInHex)
{
    ASSERT_TRUE(WriteFile(root_ + "/soft_offline_page", ""));
    const RetireResult r = RetirePage(0x3ca050000ULL);
    EXPECT_EQ(r.nOutcome, kRetireDone);
    EXPECT_EQ(r.nErrno, 0);
    EXPECT_EQ(r.nAddress, 0x3ca050000ULL);
    EXPECT_EQ(ReadFile(root_ + "/soft_offline_page"), "0x3ca050000\n");
    EXPECT_STREQ(RetireOutcomeText(r.nOutcome), "done");
}

TEST_F(RetireTest, MissingFileIsNotSupported)
{
    const RetireResult r = RetirePage(0x1000ULL);
    EXPECT_EQ(r.nOutcome, kRetireNotSupported);
    EXPECT_EQ(r.nErrno, ENOENT);
    EXPECT_STREQ(RetireOutcomeText(r.nOutcome), "not supported by this kernel");
    EXPECT_STREQ(RetireOutcomeKey(r.nOutcome), "not_supported");
    char szNumber[16];
    EXPECT_STREQ(ErrnoName(ENOENT, szNumber, sizeof szNumber), "ENOENT");
    EXPECT_STREQ(RetireReason(ENOENT), "this kernel has no memory-failure support");
}

} // namespace
