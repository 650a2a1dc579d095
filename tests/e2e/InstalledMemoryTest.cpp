// What the machine says is installed, end to end: a fake EDAC tree (PAGESTRESS_EDAC_ROOT)
// whose DIMMs come to MemTotal and a little more gives the summary's memory_installed
// and no warning; one DIMM more than the kernel sees gives the warning line. dmidecode
// runs for real: its entry is null where it cannot read the tables (as on this
// development machine) or is not installed.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "machine/Meminfo.h"
#include "support/Capture.h"
#include "support/Guards.h"
#include "support/RunTool.h"
#include "support/SchemaCheck.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr long long kMiB = 1024LL * 1024;

// Whether dmidecode -t memory runs here and names a memory device with a size.
bool DmidecodeTells()
{
    if (access("/usr/sbin/dmidecode", X_OK) != 0 && access("/sbin/dmidecode", X_OK) != 0 &&
        access("/usr/bin/dmidecode", X_OK) != 0)
        return false;
    FILE* fp = popen("dmidecode -t memory 2>/dev/null", "r");
    if (fp == nullptr)
        return false;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        text.append(buf, n);
    if (pclose(fp) != 0 || text.find("Memory Device") == std::string::npos)
        return false;
    for (size_t at = text.find("\n\tSize: "); at != std::string::npos;
         at = text.find("\n\tSize: ", at + 1)) {
        if (isdigit(static_cast<unsigned char>(text[at + 8])))
            return true;
    }
    return false;
}

// Runs pool-memsize-40.txt with the EDAC tree at root and the summary at summary.
ToolResult RunWithEdacRoot(const std::string& root, const std::string& summary)
{
    ToolOptions opt;
    opt.scriptPath = ScriptFile("pool-memsize-40.txt");
    opt.options = {"--summary", summary};
    opt.childSetup = [root] { setenv("PAGESTRESS_EDAC_ROOT", root.c_str(), 1); };
    return RunTool(opt);
}

TEST(InstalledMemory, EdacDimmsInTheSummaryAndAWarningForOneTheKernelMisses)
{
    const long long nTotalKB = MeminfoKB("/proc/meminfo", "MemTotal");
    ASSERT_GT(nTotalKB, 0);
    char szTemplate[] = "/tmp/pagestress-installed-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(szTemplate), nullptr);
    const std::string dir = szTemplate;
    const std::string root = dir + "/mc";
    // Two DIMMs of half of MemTotal and 512 MB: 1 GB above what the kernel sees, less
    // than a DIMM. A third is a DIMM the kernel does not see.
    const long long nDimmMB = nTotalKB / 1024 / 2 + 512;
    const bool fDmi = DmidecodeTells();
    for (int nDimms : {2, 3}) {
        SCOPED_TRACE(std::to_string(nDimms) + " DIMMs");
        for (int k = 0; k < nDimms; ++k) {
            const std::string d = root + "/mc0/dimm" + std::to_string(k);
            fs::create_directories(d);
            ASSERT_TRUE(WriteFile(d + "/size", std::to_string(nDimmMB) + "\n"));
            ASSERT_TRUE(WriteFile(d + "/dimm_label", "CPU_SrcID#0_Chan#" + std::to_string(k) +
                                                         "_DIMM#0\n"));
        }
        const std::string summary = dir + "/run" + std::to_string(nDimms) + ".json";
        const ToolResult res = RunWithEdacRoot(root, summary);
        ASSERT_FALSE(res.timedOut);
        EXPECT_EQ(res.status, 0) << res.outText << res.errText;

        const long long nInstalled = nDimms * nDimmMB * kMiB;
        const long long nGapMB = (nInstalled - nTotalKB * 1024) / kMiB;
        const std::string warning =
            "Warning: EDAC says " + std::to_string(nDimms * nDimmMB) +
            " MB of memory is installed, " + std::to_string(nGapMB) +
            " MB more than MemTotal (" + std::to_string(nTotalKB / 1024) +
            " MB) and more than one DIMM (" + std::to_string(nDimmMB) +
            " MB): memory the kernel does not see is memory no run tests.";
        EXPECT_EQ(res.Count(warning), nDimms == 3 ? 1 : 0) << res.outText;
        EXPECT_EQ(res.CountPrefix("Warning: EDAC"), nDimms == 3 ? 1 : 0) << res.outText;

        EXPECT_EQ(SummarySchemaProblems(summary), "");
        const json doc = json::parse(ReadFile(summary), nullptr, false);
        ASSERT_TRUE(doc.is_object());
        const json& installed = doc["host"]["memory_installed"];
        ASSERT_TRUE(installed.is_object()) << installed.dump();
        EXPECT_EQ(installed["edac"]["bytes"], nInstalled);
        ASSERT_EQ(installed["edac"]["dimms"].size(), static_cast<size_t>(nDimms));
        EXPECT_EQ(installed["edac"]["dimms"][1],
                  (json{{"name", "mc0/dimm1"},
                        {"label", "CPU_SrcID#0_Chan#1_DIMM#0"},
                        {"bytes", nDimmMB * kMiB}}));
        // The real dmidecode: what it tells, or null where it tells nothing.
        EXPECT_EQ(installed["dmidecode"].is_null(), !fDmi) << installed["dmidecode"].dump();
        if (fDmi)
            EXPECT_GT(installed["dmidecode"]["bytes"].get<long long>(), 0);
        res.RemoveLogs();
    }
    fs::remove_all(dir);
}

// No EDAC tree and no dmidecode that tells anything: null, and no warning.
TEST(InstalledMemory, NothingToldIsNull)
{
    if (DmidecodeTells())
        GTEST_SKIP() << "dmidecode tells the installed memory here";
    char szTemplate[] = "/tmp/pagestress-installed-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(szTemplate), nullptr);
    const std::string dir = szTemplate;
    const std::string root = dir + "/no-such-tree";
    const std::string summary = dir + "/run.json";
    const ToolResult res = RunWithEdacRoot(root, summary);
    ASSERT_FALSE(res.timedOut);
    EXPECT_EQ(res.status, 0) << res.outText << res.errText;
    EXPECT_EQ(res.CountPrefix("Warning:"), 0);
    const json doc = json::parse(ReadFile(summary), nullptr, false);
    ASSERT_TRUE(doc.is_object());
    ASSERT_TRUE(doc["host"].contains("memory_installed"));
    EXPECT_TRUE(doc["host"]["memory_installed"].is_null());
    EXPECT_EQ(SummarySchemaProblems(summary), "");
    res.RemoveLogs();
    fs::remove_all(dir);
}

} // namespace
