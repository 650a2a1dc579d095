// The main of every test executable: around each test it saves the machine-wide
// state that the tool may change (huge page count, map count, the hugetlbfs mount)
// and puts it back afterwards, also when the test fails.
#include <gtest/gtest.h>

#include <memory>

#include "support/Guards.h"

namespace {

class MachineStateListener : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override
    {
        hugePages_ = std::make_unique<SysctlGuard>("/proc/sys/vm/nr_hugepages");
        mapCount_ = std::make_unique<SysctlGuard>("/proc/sys/vm/max_map_count");
        hugeFs_ = std::make_unique<MountGuard>("/mnt/hugefs");
    }
    void OnTestEnd(const testing::TestInfo&) override
    {
        hugeFs_.reset();   // unmount first: huge pages in use cannot be given back
        hugePages_.reset();
        mapCount_.reset();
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
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
    testing::UnitTest::GetInstance()->listeners().Append(new MachineStateListener);
    return RUN_ALL_TESTS();
}
