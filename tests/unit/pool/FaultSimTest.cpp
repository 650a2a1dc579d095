// The fault simulator: a good model passes every pattern, MARCH finds every fault of the
// model, VERIFYADDR every aliasing, and the README shows the table the simulator measures.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/FaultSim.h"

namespace {

TEST(FaultSimTest, GoodModelPassesEveryPattern)
{
    for (const std::string& row : kFaultRows)
        EXPECT_FALSE(FaultFound(row, FaultsOf(FaultKind::None).front())) << row;
}

// A constant pattern cannot see a write that lands on another word holding the same
// value; the own-address pattern and MARCH find every such fault, and MARCH every fault
// of the model's kinds.
TEST(FaultSimTest, MarchFindsEveryFaultAndVerifyAddrEveryAliasing)
{
    for (const FaultColumn& column : kFaultColumns) {
        for (const Fault& f : FaultsOf(column.kind))
            EXPECT_TRUE(FaultFound("MARCH", f)) << column.szName << ": " << f.Describe();
    }
    for (const Fault& f : FaultsOf(FaultKind::Alias)) {
        EXPECT_TRUE(FaultFound("WRITEADDR / VERIFYADDR", f)) << f.Describe();
        EXPECT_FALSE(FaultFound("WRITEFF / VERIFYFF", f)) << f.Describe();
    }
}

// The README's table is the one the simulator measures (the fault_table program prints it).
TEST(FaultSimTest, ReadmeShowsTheMeasuredTable)
{
    std::ifstream in(std::string(PAGESTRESS_SOURCE_DIR) + "/README.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    const std::string szBegin = "<!-- fault table: printed by tests/fault_table -->\n";
    const auto iBegin = readme.find(szBegin);
    ASSERT_NE(iBegin, std::string::npos);
    const auto iEnd = readme.find("<!-- end of fault table -->", iBegin);
    ASSERT_NE(iEnd, std::string::npos);
    EXPECT_EQ(readme.substr(iBegin + szBegin.size(), iEnd - iBegin - szBegin.size()),
              FaultTableMarkdown(FaultTable()));
}

} // namespace
