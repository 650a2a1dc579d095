// The EDAC counters, read from a fake tree that PAGESTRESS_EDAC_ROOT points at: one line
// per counter that rose (controller, DIMM with its label, or chip-select row and
// channel), nothing for counters that stayed, fell or are new, and nothing without a tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/Capture.h"
#include "support/Guards.h"
#include "verify/Edac.h"

namespace {

namespace fs = std::filesystem;

class EdacTest : public testing::Test {
  protected:
    void SetUp() override
    {
        char szDir[] = "/tmp/pagestress-edac-XXXXXX";
        ASSERT_NE(mkdtemp(szDir), nullptr);
        root_ = szDir;
        setenv("PAGESTRESS_EDAC_ROOT", root_.c_str(), 1);
        nEdacCounters = 0;
    }
    void TearDown() override
    {
        unsetenv("PAGESTRESS_EDAC_ROOT");
        std::error_code ec;
        fs::remove_all(root_, ec);
        nEdacCounters = 0;
    }

    // Writes text (a count or a label, with the kernel's newline) to root/rel.
    void Put(const std::string& rel, const std::string& text) const
    {
        const fs::path path = fs::path(root_) / rel;
        fs::create_directories(path.parent_path());
        ASSERT_TRUE(WriteFile(path.string(), text + "\n")) << rel;
    }

    // The lines EdacReport prints, and checks that it returns their number.
    static std::vector<std::string> Report()
    {
        int nLines = -1;
        auto lines = CaptureStdout([&] { nLines = EdacReport(); });
        EXPECT_EQ(nLines, static_cast<int>(lines.size()));
        return lines;
    }

    static std::string Line(const std::string& rest)
    {
        return "Error: " + std::to_string(getpid()) + ": EDAC " + rest;
    }

    std::string root_;
};

// A tree with two controllers: mc0 lists DIMMs (and the older rows, which are then not
// read), mc1 only rows with two channels.
TEST_F(EdacTest, OneLinePerCounterThatRose)
{
    Put("mc0/ce_count", "0");
    Put("mc0/ue_count", "0");
    Put("mc0/dimm0/dimm_ce_count", "0");
    Put("mc0/dimm0/dimm_ue_count", "0");
    Put("mc0/dimm0/dimm_label", "CPU_SrcID#0_Ha#0_Chan#0_DIMM#0");
    Put("mc0/dimm1/dimm_ce_count", "4");
    Put("mc0/dimm1/dimm_ue_count", "0");
    Put("mc0/dimm1/dimm_label", "DIMM_A2");
    Put("mc0/csrow0/ue_count", "0");
    Put("mc0/csrow0/ch0_ce_count", "0");
    Put("mc1/ce_count", "10");
    Put("mc1/ue_count", "0");
    Put("mc1/csrow2/ue_count", "0");
    Put("mc1/csrow2/ch0_ce_count", "1");
    Put("mc1/csrow2/ch0_dimm_label", "DIMM_B1");
    Put("mc1/csrow2/ch1_ce_count", "0");
    Put("mc1/csrow2/ch1_dimm_label", "DIMM_B2");
    Put("mc1/mc_name", "not a counter");
    EdacStart();
    EXPECT_EQ(nEdacCounters, 11) << "4 of the controllers, 4 of the DIMMs, 3 of mc1's row";

    struct Rise {
        const char* szFile;
        const char* szValue;
        const char* szLine; // null: no line
    };
    // In the order of the tree, which is the order of the lines.
    const Rise kRises[] = {
        {"mc0/ce_count", "2", "mc0 ce_count rose by 2 to 2"},
        {"mc0/dimm0/dimm_ue_count", "1",
         "mc0 dimm0 \"CPU_SrcID#0_Ha#0_Chan#0_DIMM#0\" dimm_ue_count rose by 1 to 1"},
        {"mc0/dimm1/dimm_ce_count", "5", "mc0 dimm1 \"DIMM_A2\" dimm_ce_count rose by 1 to 5"},
        {"mc0/csrow0/ch0_ce_count", "9", nullptr}, // rows beside DIMMs are not read
        {"mc1/ce_count", "3", nullptr},            // fell: the counters were reset
        {"mc1/csrow2/ue_count", "1", "mc1 csrow2 ue_count rose by 1 to 1"},
        {"mc1/csrow2/ch1_ce_count", "7", "mc1 csrow2 \"DIMM_B2\" ch1_ce_count rose by 7 to 7"},
        {"mc2/ce_count", "5", nullptr}, // a controller not seen before is taken as it is
    };
    std::vector<std::string> want;
    for (const Rise& r : kRises) {
        Put(r.szFile, r.szValue);
        if (r.szLine != nullptr)
            want.push_back(Line(r.szLine));
    }
    EXPECT_EQ(Report(), want);
    EXPECT_TRUE(Report().empty()) << "a rise is reported once";

    Put("mc1/ce_count", "4"); // rose from the value it fell to
    Put("mc2/ce_count", "6");
    EXPECT_EQ(Report(), (std::vector<std::string>{Line("mc1 ce_count rose by 1 to 4"),
                                                  Line("mc2 ce_count rose by 1 to 6")}));
}

// Controllers come in numeric order (mc2 before mc10), and anything else in the
// directory is passed over.
TEST_F(EdacTest, ControllersInNumericOrder)
{
    for (const char* szMc : {"mc10", "mc2", "mcx", "power"})
        Put(std::string(szMc) + "/ce_count", "0");
    EdacStart();
    EXPECT_EQ(nEdacCounters, 2);
    Put("mc10/ce_count", "1");
    Put("mc2/ce_count", "1");
    Put("mcx/ce_count", "1");
    EXPECT_EQ(Report(), (std::vector<std::string>{Line("mc2 ce_count rose by 1 to 1"),
                                                  Line("mc10 ce_count rose by 1 to 1")}));
}

// Without the directory (no EDAC driver) nothing is read and nothing is printed.
TEST_F(EdacTest, NoTreeNoLines)
{
    setenv("PAGESTRESS_EDAC_ROOT", (root_ + "/absent").c_str(), 1);
    EdacStart();
    EXPECT_EQ(nEdacCounters, 0);
    EXPECT_TRUE(Report().empty());
    unsetenv("PAGESTRESS_EDAC_ROOT");
    EXPECT_STREQ(EdacRoot(), "/sys/devices/system/edac/mc");
}

} // namespace
