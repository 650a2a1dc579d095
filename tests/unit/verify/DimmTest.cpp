// Which DIMM holds a bad page: golden cases that go the whole way, from the sources in the
// formats the kernel and rasdaemon write them (a file of /dev/kmsg records that
// PAGESTRESS_KMSG names, a database with rasdaemon's mc_event table that
// PAGESTRESS_RASDAEMON_DB names, a fake EDAC tree, a --dimm-map file) through DimmStart, a
// bad page noted as the checkers note it, and DimmAfterCommand, to the exact line. No
// verdict is confirmed without a report whose address range covers the bad bytes.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/Globals.h"
#include "common/Options.h"
#include "common/ProcState.h"
#include "summary/BadMemory.h"
#include "support/Capture.h"
#include "support/Guards.h"
#include "verify/Dimm.h"
#include "verify/DimmMap.h"
#include "verify/Edac.h"
#include "verify/KernelLog.h"
#include "verify/RasDb.h"

namespace {

namespace fs = std::filesystem;

std::string Fixture(const std::string& name)
{
    return ReadFile(std::string(PAGESTRESS_SOURCE_DIR) + "/tests/support/dimm/" + name);
}

// A run's sources in a temp directory, pointed at by the environment variables, and a
// process that checks memory (DimmAfterCommand acts in children only).
class DimmFixture : public testing::Test {
  protected:
    void SetUp() override
    {
        ResetGlobals();
        ResetBadMemory();
        ResetDimm();
        fIsSpawned = 1;
        char szDir[] = "/tmp/pagestress-dimm-XXXXXX";
        ASSERT_NE(mkdtemp(szDir), nullptr);
        dir_ = szDir;
        setenv("PAGESTRESS_KMSG", (dir_ + "/kmsg").c_str(), 1);
        setenv("PAGESTRESS_RASDAEMON_DB", (dir_ + "/ras-mc_event.db").c_str(), 1);
        setenv("PAGESTRESS_EDAC_ROOT", (dir_ + "/edac").c_str(), 1);
        ASSERT_TRUE(WriteFile(dir_ + "/kmsg", ""));
        // Three DIMMs: two with labels, one named only by its location.
        PutCount("mc0/dimm0", 0);
        Put("mc0/dimm0/dimm_label", "DIMM_A1");
        PutCount("mc0/dimm1", 0);
        Put("mc0/dimm1/dimm_label", "DIMM_B1");
        PutCount("mc0/dimm2", 0);
        Put("mc0/dimm2/dimm_label", "");
        Put("mc0/dimm2/dimm_location", "channel 1 slot 0 ");
    }
    void TearDown() override
    {
        unsetenv("PAGESTRESS_KMSG");
        unsetenv("PAGESTRESS_RASDAEMON_DB");
        unsetenv("PAGESTRESS_EDAC_ROOT");
        ResetDimm();
        ResetBadMemory();
        ResetGlobals();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void Put(const std::string& rel, const std::string& text) const
    {
        const fs::path path = fs::path(dir_) / "edac" / rel;
        fs::create_directories(path.parent_path());
        ASSERT_TRUE(WriteFile(path.string(), text + "\n")) << rel;
    }
    void PutCount(const std::string& dimm, int nCe) const
    {
        Put(dimm + "/dimm_ce_count", std::to_string(nCe));
        Put(dimm + "/dimm_ue_count", "0");
    }

    // Appends each line of messages to the log as a /dev/kmsg record of its own.
    void Log(const std::string& messages)
    {
        std::ofstream out(dir_ + "/kmsg", std::ios::app);
        std::istringstream in(messages);
        for (std::string line; std::getline(in, line);)
            out << "4," << ++nSeq_ << "," << 1000000 + nSeq_ << ",-;" << line << "\n";
    }

    // Runs SQL on the database (made when missing).
    void Sql(const std::string& sql) const
    {
        sqlite3* pDb = nullptr;
        ASSERT_EQ(sqlite3_open((dir_ + "/ras-mc_event.db").c_str(), &pDb), SQLITE_OK);
        char* szError = nullptr;
        const int rc = sqlite3_exec(pDb, sql.c_str(), nullptr, nullptr, &szError);
        const std::string error = szError != nullptr ? szError : "";
        sqlite3_free(szError);
        sqlite3_close(pDb);
        ASSERT_EQ(rc, SQLITE_OK) << error;
    }

    // The lines of one check's end.
    static std::vector<std::string> AfterCheck()
    {
        return CaptureStdout([] { (void)DimmAfterCommand(true); });
    }

    std::string dir_;
    long long nSeq_ = 100;
};

// A kernel log text: a fixture's messages ("@name") or the text itself.
std::string Messages(const char* szText)
{
    if (szText == nullptr)
        return "";
    return szText[0] == '@' ? Fixture(szText + 1) : szText;
}

// A row of mc_event as rasdaemon records it.
std::string Row(const char* szType, const char* szLabel, unsigned long long nAddress,
                int nGrainBits)
{
    return std::string("INSERT INTO mc_event VALUES (NULL, '2025-03-01 10:22:31 +0000', 1, '") +
           szType + "', 'memory read error', '" + szLabel + "', 0, 0, 1, 0, " +
           std::to_string(nAddress) + ", " + std::to_string(nGrainBits) +
           ", 0, 'area:DRAM err_code:0001:0091 socket:0 ha:0 channel_mask:2 rank:0');";
}

struct Golden {
    const char* szName;
    const char* szLogBefore;  // in the log before the run started
    const char* szLogEarlier; // in the log before an earlier check ended
    const char* szLog;        // in the log since then
    std::string rowsBefore;   // rasdaemon's rows before the run started
    std::string rows;         // and since the earlier check
    const char* szRising;     // the DIMM entries whose counters rise since the earlier check
    const char* szMap;        // the --dimm-map file, null: none
    int nKind;                // what found the page
    unsigned long long nPhysical;
    int nLsb;
    const char* szVerdict; // the line after "physical 0x...: "
};

void PrintTo(const Golden& g, std::ostream* os)
{
    *os << g.szName;
}

// The sbridge line reports page 0x557f59 offset 0xe80 with a grain of 32: bytes
// 0x557f59e80 to 0x557f59e9f.
const char* kCeLine =
    "EDAC MC0: 1 CE memory read error on CPU_SrcID#0_Ha#0_Chan#0_DIMM#0 (channel:0 "
    "slot:0 page:0x557f59 offset:0xe80 grain:32 syndrome:0x0 - area:DRAM "
    "err_code:0001:0090 socket:0 ha:0 channel_mask:1 rank:0)";

const Golden kGolden[] = {
    {"CeWithinGrain", nullptr, nullptr, "@sbridge-ce.log", "", "", "", nullptr, kBadPageChecked,
     0x557f59e9cULL, 0, "dimm CPU_SrcID#0_Ha#0_Chan#0_DIMM#0 evidence confirmed edac-log"},
    {"CeJustPastGrain", nullptr, nullptr, "@sbridge-ce.log", "", "", "", nullptr, kBadPageChecked,
     0x557f59ea0ULL, 0, "dimm unknown evidence none none"},
    {"CeBeforeTheRunStarted", kCeLine, nullptr, nullptr, "", "", "", nullptr, kBadPageChecked,
     0x557f59e84ULL, 0, "dimm unknown evidence none none"},
    {"PageZeroSinceTheCheckBefore", nullptr, nullptr,
     "EDAC MC0: 1 CE memory read error on DIMM_B1 (channel:1 slot:0 page:0x0 offset:0x0 "
     "grain:32 syndrome:0x0 - area:DRAM err_code:0001:0091)",
     "", "", "", nullptr, kBadPageChecked, 0x12345678ULL, 0,
     "dimm DIMM_B1 evidence correlated edac-log"},
    {"PageZeroBeforeTheCheckBefore", nullptr,
     "EDAC MC0: 1 CE memory read error on DIMM_B1 (channel:1 slot:0 page:0x0 offset:0x0 "
     "grain:32 syndrome:0x0 - area:DRAM err_code:0001:0091)",
     nullptr, "", "", "", nullptr, kBadPageChecked, 0x12345678ULL, 0,
     "dimm unknown evidence none none"},
    {"TwoDimmsRising", nullptr, nullptr, nullptr, "", "", "mc0/dimm0,mc0/dimm1", nullptr,
     kBadPageChecked, 0x12345678ULL, 0, "dimm DIMM_A1 or DIMM_B1 evidence ambiguous edac-counters"},
    {"OneDimmRising", nullptr, nullptr, nullptr, "", "", "mc0/dimm1", nullptr, kBadPageChecked,
     0x12345678ULL, 0, "dimm DIMM_B1 evidence correlated edac-counters"},
    {"OneDimmRisingNamedByLocation", nullptr, nullptr, nullptr, "", "", "mc0/dimm2", nullptr,
     kBadPageChecked, 0x12345678ULL, 0,
     "dimm mc0 channel 1 slot 0 evidence correlated edac-counters"},
    {"UnknownMemoryAtTheAddress", nullptr, nullptr,
     "EDAC MC0: 1 CE memory read error on unknown memory (channel:1 page:0x557f59 offset:0xe80 "
     "grain:32 syndrome:0x0 - area:DRAM err_code:0001:0091)",
     "", "", "", nullptr, kBadPageChecked, 0x557f59e84ULL, 0, "dimm unknown evidence none none"},
    {"AnyMemoryAtTheAddressAndOneCounter", nullptr, nullptr,
     "EDAC MC1: 1 UE memory read error on any memory ( page:0x557f59 offset:0xe80 grain:32 - "
     "err_code:0x0000:0x0091)",
     "", "", "mc0/dimm1", nullptr, kBadPageChecked, 0x557f59e84ULL, 0,
     "dimm DIMM_B1 evidence correlated edac-counters"},
    {"TwoLabelsAtTheAddress", nullptr, nullptr,
     "EDAC MC0: 1 UE memory read error on DIMM_A1 or DIMM_A2 (branch:0 slot:0 page:0x557f59 "
     "offset:0xe80 grain:64 - err_code:0x0000:0x0091)",
     "", "", "", nullptr, kBadPageChecked, 0x557f59e84ULL, 0,
     "dimm DIMM_A1 or DIMM_A2 evidence ambiguous edac-log"},
    {"FirmwareFirstRecord", nullptr, nullptr, "@ghes-ce.log", "", "", "", nullptr, kBadPageChecked,
     0xb1ed5c07cULL, 0, "dimm CPU 2 DIMM 14 evidence confirmed firmware-log"},
    {"FirmwareFirstRecordPastItsMask", nullptr, nullptr, "@ghes-ce.log", "", "", "", nullptr,
     kBadPageChecked, 0xb1ed5c080ULL, 0, "dimm unknown evidence none none"},
    {"FirmwareFirstRecordAndItsEdacLine", nullptr, nullptr, "@ghes-edac-ce.log", "", "", "",
     nullptr, kBadPageChecked, 0xb1ed5c040ULL, 0,
     "dimm CPU 2 DIMM 14 evidence confirmed edac-log,firmware-log"},
    {"FirmwareFirstRecordWithoutDimm", nullptr, nullptr, "@ghes-no-dimm.log", "", "", "", nullptr,
     kBadPageChecked, 0xb1ed5c040ULL, 0, "dimm unknown evidence none none"},
    {"FirmwareFirstRecordWithoutMask", nullptr, nullptr,
     "{4}[Hardware Error]: event severity: corrected\n"
     "{4}[Hardware Error]:  Error 0, type: corrected\n"
     "{4}[Hardware Error]:   section_type: memory error\n"
     "{4}[Hardware Error]:   physical_address: 0x00000002a0003310\n"
     "{4}[Hardware Error]:   DIMM location: NODE 0 DIMM_C1 ",
     "", "", "", nullptr, kBadPageChecked, 0x2a000333cULL, 0,
     "dimm NODE 0 DIMM_C1 evidence confirmed firmware-log"},
    {"DatabaseRow", nullptr, nullptr, nullptr, "",
     Row("Corrected", "CPU_SrcID#0_Ha#0_Chan#1_DIMM#0", 0x557f59e80ULL, 5), "", nullptr,
     kBadPageChecked, 0x557f59e90ULL, 0,
     "dimm CPU_SrcID#0_Ha#0_Chan#1_DIMM#0 evidence confirmed rasdaemon"},
    {"DatabaseRowWithoutAddress", nullptr, nullptr, nullptr, "",
     Row("Uncorrected", "CPU_SrcID#0_Ha#0_Chan#1_DIMM#0", 0, 5), "", nullptr, kBadPageChecked,
     0x557f59e90ULL, 0, "dimm CPU_SrcID#0_Ha#0_Chan#1_DIMM#0 evidence correlated rasdaemon"},
    {"DatabaseRowBeforeTheRunStarted", nullptr, nullptr, nullptr,
     Row("Corrected", "CPU_SrcID#0_Ha#0_Chan#1_DIMM#0", 0x557f59e80ULL, 5), "", "", nullptr,
     kBadPageChecked, 0x557f59e90ULL, 0, "dimm unknown evidence none none"},
    {"KernelLogAndDatabaseAgree", nullptr, nullptr, "@sbridge-ce.log", "",
     Row("Corrected", "CPU_SrcID#0_Ha#0_Chan#0_DIMM#0", 0x557f59e80ULL, 5), "", nullptr,
     kBadPageChecked, 0x557f59e80ULL, 0,
     "dimm CPU_SrcID#0_Ha#0_Chan#0_DIMM#0 evidence confirmed edac-log,rasdaemon"},
    {"MapFile", nullptr, nullptr, nullptr, "", "", "",
     "# first-last label\n0x0-0x3ffffffff CPU0_DIMM_A1\n0x400000000-0x7ffffffff CPU0_DIMM_B1\n",
     kBadPageChecked, 0x557f59e84ULL, 0, "dimm CPU0_DIMM_B1 evidence declared dimm-map"},
    {"MapFileAndAReportThatDisagrees", nullptr, nullptr, "@sbridge-ce.log", "", "", "",
     "0x400000000-0x7ffffffff CPU0_DIMM_B1\n", kBadPageChecked, 0x557f59e84ULL, 0,
     "dimm CPU_SrcID#0_Ha#0_Chan#0_DIMM#0 evidence confirmed edac-log"},
    {"MapFileAndOneCounter", nullptr, nullptr, nullptr, "", "", "mc0/dimm0",
     "0x400000000-0x7ffffffff CPU0_DIMM_B1\n", kBadPageChecked, 0x557f59e84ULL, 0,
     "dimm DIMM_A1 evidence correlated edac-counters"},
    {"NoEvidence", nullptr, nullptr, nullptr, "", "", "", nullptr, kBadPageChecked, 0x557f59e84ULL,
     0, "dimm unknown evidence none none"},
    {"UncorrectablePageReportedAtAnotherLine", nullptr, nullptr,
     "EDAC MC2: 1 UE memory read error on CPU_SrcID#1_MC#0_Chan#1_DIMM#0 (channel:1 slot:0 "
     "page:0x1a2b3c offset:0x400 grain:32 -  err_code:0x0000:0x0091 SystemAddress:0x1a2b3c400)",
     "", "", "", nullptr, kBadPageUncorrectable, 0x1a2b3cf00ULL, 12,
     "dimm CPU_SrcID#1_MC#0_Chan#1_DIMM#0 evidence confirmed edac-log"},
    {"BadWordOfAPageReportedAtAnotherLine", nullptr, nullptr,
     "EDAC MC2: 1 UE memory read error on CPU_SrcID#1_MC#0_Chan#1_DIMM#0 (channel:1 slot:0 "
     "page:0x1a2b3c offset:0x400 grain:32 -  err_code:0x0000:0x0091 SystemAddress:0x1a2b3c400)",
     "", "", "", nullptr, kBadPageChecked, 0x1a2b3cf00ULL, 0, "dimm unknown evidence none none"},
};

class DimmGoldenTest : public DimmFixture, public testing::WithParamInterface<Golden> {};

TEST_P(DimmGoldenTest, VerdictIsExact)
{
    const Golden& g = GetParam();
    Log(Messages(g.szLogBefore));
    if (!g.rowsBefore.empty() || !g.rows.empty())
        Sql(Fixture("mc_event.sql") + g.rowsBefore);
    std::string mapPath;
    if (g.szMap != nullptr) {
        mapPath = dir_ + "/dimms.map";
        ASSERT_TRUE(WriteFile(mapPath, g.szMap));
        szDimmMapFile = mapPath.c_str();
    }
    ASSERT_EQ(DimmStart(), 0);
    // An earlier check, which found nothing: it ends the period before this one.
    Log(Messages(g.szLogEarlier));
    EXPECT_EQ(AfterCheck(), std::vector<std::string>{});
    // The check: the sources report before it ends, and it finds the page bad.
    Log(Messages(g.szLog));
    if (!g.rows.empty())
        Sql(g.rows);
    std::istringstream rising(g.szRising);
    for (std::string dimm; std::getline(rising, dimm, ',');)
        PutCount(dimm, 3);
    ASSERT_GE(
        NoteBadPage(g.nKind, "VerifyIncremental", 7, static_cast<long long>(g.nPhysical), g.nLsb),
        0);
    char szPhysical[32];
    snprintf(szPhysical, sizeof szPhysical, "0x%016llx", g.nPhysical);
    const std::string expected =
        "Info: " + std::to_string(getpid()) + ": page 7 physical " + szPhysical + " " + g.szVerdict;
    EXPECT_EQ(AfterCheck(), std::vector<std::string>{expected});
    // The note keeps the same verdict for the summary and the end of the run.
    const BadPage* pPage = BadPageAt(0);
    ASSERT_NE(pPage, nullptr);
    EXPECT_EQ(std::string("dimm ") + pPage->szDimm + " evidence " + EvidenceName(pPage->nEvidence) +
                  " " + pPage->szSource,
              g.szVerdict);
}

INSTANTIATE_TEST_SUITE_P(Sources, DimmGoldenTest, testing::ValuesIn(kGolden),
                         [](const testing::TestParamInfo<Golden>& info) {
                             return std::string(info.param.szName);
                         });

// One line per page and physical frame: MARCH records a page once per element that
// finds it; a page without a physical address gets none; pages of another process are
// that process's to report.
TEST_F(DimmFixture, OneLinePerPageOfThisProcess)
{
    ASSERT_EQ(DimmStart(), 0);
    ASSERT_GE(NoteBadPage(kBadPageChecked, "March", 9, 0x384c8c000LL, 0), 0);
    ASSERT_GE(NoteBadPage(kBadPageChecked, "March", 9, 0x384c8c004LL, 0), 0);
    ASSERT_GE(NoteBadPage(kBadPageChecked, "March", 2, -1, 0), 0);
    ASSERT_GE(NoteBadPage(kBadPageChecked, "March", 2, 0x384c8c000LL, 0), 0);
    BadPage* pOther = BadPageAt(NoteBadPage(kBadPageChecked, "March", 3, 0x1000LL, 0));
    ASSERT_NE(pOther, nullptr);
    pOther->pid = getpid() + 1;
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(
        AfterCheck(),
        (std::vector<std::string>{
            "Info: " + pid + ": page 9 physical 0x0000000384c8c000 dimm unknown evidence none none",
            "Info: " + pid +
                ": page 2 physical 0x0000000384c8c000 dimm unknown evidence none none"}));
    EXPECT_EQ(BadPageAt(1)->nEvidence, kEvidenceNone) << "the second record of page 9 is noted too";
    EXPECT_EQ(BadPageAt(2)->nEvidence, kEvidencePending);
    EXPECT_EQ(pOther->nEvidence, kEvidencePending);
    EXPECT_EQ(AfterCheck(), std::vector<std::string>{}) << "each page once";
}

// The reports a kernel log gives, read from text: the EDAC core's lines of either kind,
// the drivers' own lines passed over, firmware records closed by the next record.
TEST(KernelLogTest, ReportsOfEachFormat)
{
    const std::string text =
        "6,1,10,-;EDAC sbridge MC0: ADDR 557f59e80\n"
        "4,2,11,-;" +
        std::string(kCeLine) +
        "\n"
        " SUBSYSTEM=edac\n"
        "4,3,12,-;EDAC MC0: 1 CE on mc#0csrow#2channel#0 (csrow:2 channel:0 "
        "page:0x1c0cf offset:0x4c0 grain:64 syndrome:0x7d0d)\n"
        "3,4,13,-;{5}[Hardware Error]:   section_type: memory error\n"
        "3,5,14,-;{5}[Hardware Error]:   physical_address: 0x0000000000abc123\n"
        "3,6,15,-;{6}[Hardware Error]:   section_type: memory error\n"
        "3,7,16,-;{6}[Hardware Error]:   physical_address: 0x0000000000def000\n"
        "3,8,17,-;{6}[Hardware Error]:   physical_address_mask: 0xfffffffffffff000\n"
        "3,9,18,-;{6}[Hardware Error]:   DIMM location: P0 DIMM_D2 \n"
        "not a record\n";
    MemoryReport reports[8];
    ReportSink sink = {reports, 8, 0};
    ASSERT_EQ(ParseKernelLogText(text.c_str(), 1, 5, &sink), 4);
    struct Expected {
        int nSource;
        const char* szLabel;
        long long nAddress;
        long long nBytes;
    };
    const Expected expected[] = {
        {kSourceEdacLog, "CPU_SrcID#0_Ha#0_Chan#0_DIMM#0", 0x557f59e80LL, 32},
        {kSourceEdacLog, "mc#0csrow#2channel#0", 0x1c0cf4c0LL, 64},
        {kSourceFirmwareLog, "", 0xabc100LL, 64}, // no mask: its cache line
        {kSourceFirmwareLog, "P0 DIMM_D2", 0xdef000LL, 4096},
    };
    for (int k = 0; k < 4; ++k) {
        const MemoryReport& r = ReportAt(sink, k);
        EXPECT_EQ(r.nSource, expected[k].nSource) << k;
        EXPECT_STREQ(r.szLabel, expected[k].szLabel) << k;
        EXPECT_EQ(r.nAddress, expected[k].nAddress) << k;
        EXPECT_EQ(r.nBytes, expected[k].nBytes) << k;
        EXPECT_EQ(r.nWindow, 5) << k;
    }
    // Records up to the start are passed over.
    ReportSink later = {reports, 8, 0};
    EXPECT_EQ(ParseKernelLogText(text.c_str(), 3, 0, &later), 2);
}

// The label of an EDAC line wherever its message ends, and lines that are not the EDAC
// core's error lines.
TEST(KernelLogTest, EdacLineLabels)
{
    struct Case {
        const char* szMessage;
        const char* szLabel; // null: no report
    };
    const Case kCases[] = {
        {"EDAC MC0: 1 CE xyz on DIMM_Q (channel:0 page:0x10 offset:0x0 grain:8 syndrome:0x0)",
         "DIMM_Q"},
        {"EDAC MC3: 12 UE on DIMM_R (page:0x10 offset:0x0 grain:8)", "DIMM_R"},
        {"EDAC MC0: 1 CE read error on any memory ( page:0x0 offset:0x0 grain:1 syndrome:0x0)", ""},
        {"EDAC MC0: 1 CE read error on \"Q\"\x01 (page:0x10 offset:0x0 grain:8)", "Q"},
        {"EDAC sbridge MC0: HANDLING MCE MEMORY ERROR", nullptr},
        {"EDAC MC0: Giving out device to module skx_edac controller Skylake Socket#0 IMC#0",
         nullptr},
        {"EDAC MC0: 1 CE read error on DIMM_S (channel:0 slot:0)", nullptr},
    };
    for (const Case& c : kCases) {
        MemoryReport report;
        ReportSink sink = {&report, 1, 0};
        FirmwareRecord record = {};
        ASSERT_EQ(KernelLogMessage(&record, c.szMessage, 0, &sink), c.szLabel != nullptr ? 1 : 0)
            << c.szMessage;
        if (c.szLabel != nullptr)
            EXPECT_STREQ(report.szLabel, c.szLabel) << c.szMessage;
    }
}

// A ring keeps the newest reports once full.
TEST(KernelLogTest, RingKeepsTheNewest)
{
    MemoryReport reports[3];
    ReportSink sink = {reports, 3, 0};
    for (int k = 0; k < 5; ++k) {
        MemoryReport r = {};
        r.nAddress = k;
        AddReport(&sink, r);
    }
    ASSERT_EQ(ReportsHeld(sink), 3);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(ReportAt(sink, k).nAddress, k + 2);
}

// The operator's map: what it holds, and every kind of line it refuses, with the line.
TEST(DimmMapTest, ReadsRangesAndRefusesBadLines)
{
    char szPath[] = "/tmp/pagestress-map-XXXXXX";
    const int fd = mkstemp(szPath);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(WriteFile(szPath, "# the board's map\n\n0x0-0xfff  A 1 \n4096-8191 B2\n"));
    ASSERT_EQ(LoadDimmMap(szPath), 0);
    ASSERT_EQ(nDimmRanges, 2);
    EXPECT_EQ(dimmRanges[0].nLast, 0xfffULL);
    EXPECT_STREQ(dimmRanges[0].szLabel, "A 1");
    EXPECT_EQ(dimmRanges[1].nFirst, 4096ULL);
    EXPECT_STREQ(dimmRanges[1].szLabel, "B2");
    struct Bad {
        const char* szText;
        const char* szWhy;
    };
    const Bad kBad[] = {
        {"0x1000 B2\n", "line 1: not <first address>-<last address> <label>"},
        {"0x0-0xfff A\n0x2000-0x1000 B\n", "line 2: the range ends before it starts"},
        {"0x0-0xfff A\n0x800-0x1fff B\n", "line 2: the range overlaps that of A"},
        {"0x0-0xfff\n", "line 1: not <first address>-<last address> <label>"},
        {"0x0-0xfff   \n", "line 1: no label after the range"},
    };
    for (const Bad& bad : kBad) {
        ASSERT_TRUE(WriteFile(szPath, bad.szText));
        int rc = 0;
        const auto lines = CaptureStdout([&] { rc = LoadDimmMap(szPath); });
        EXPECT_EQ(rc, -1) << bad.szText;
        EXPECT_EQ(lines, std::vector<std::string>{std::string("Error: DIMM map ") + szPath + " " +
                                                  bad.szWhy + "."})
            << bad.szText;
        EXPECT_EQ(nDimmRanges, 0);
    }
    unlink(szPath);
    const auto lines = CaptureStdout([&] { EXPECT_EQ(LoadDimmMap(szPath), -1); });
    EXPECT_EQ(lines, std::vector<std::string>{std::string("Error: Can't read the DIMM map ") +
                                              szPath + ": No such file or directory."});
}

} // namespace
