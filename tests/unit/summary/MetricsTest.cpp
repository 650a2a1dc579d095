// The metrics text made from a run summary's document: every family with its HELP and
// TYPE lines, the values of a passing and a failing run, label values escaped, families
// without samples left out; and the file, written through a rename and refused where it
// would replace what is not the run's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/Globals.h"
#include "common/Options.h"
#include "summary/Metrics.h"
#include "support/Capture.h"
#include "support/Guards.h"

namespace {

namespace fs = std::filesystem;
using json = SummaryJson;

// A directory of the test's own under /tmp, removed with what is in it.
struct TmpDir {
    std::string path;
    TmpDir()
    {
        char sz[] = "/tmp/pagestress-metrics-XXXXXX";
        if (mkdtemp(sz) != nullptr)
            path = sz;
    }
    ~TmpDir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

constexpr MetricsRun kRun = {1766000000.25, 12.5};

// A one-child document as the summary writes it, with the given commands.
json Doc(const char* szVerdict, int nStatus, const json& commands)
{
    return json{{"verdict", szVerdict},
                {"exit_status", nStatus},
                {"children", json::array({json{{"index", 0}, {"commands", commands}}})}};
}

json Command(const char* szKeyword, long long nBytes)
{
    return json{{"keyword", szKeyword}, {"bytes", nBytes}, {"verdict", "pass"}};
}

json Record(const char* szChecker, const char* szXor)
{
    return json{{"checker", szChecker}, {"xor", szXor}};
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    EXPECT_EQ(at, text.size()) << "the text ends with a line feed";
    return lines;
}

TEST(MetricsTest, PassingRun)
{
    const json doc =
        Doc("pass", 0,
            {Command("MEMSIZE", 0), Command("WRITEFF", 4194304), Command("VERIFYFF", 4194304),
             Command("WRITEINCR", 4096), Command("VERIFYINCR", 4096)});
    const CounterRise rises[] = {{"mc0/ce_count", 0}, {"mc0/dimm0/dimm_ue_count", 0}};
    const std::vector<std::string> want = {
        "# HELP pagestress_run_success 1 when the run passed (verdict pass), 0 otherwise.",
        "# TYPE pagestress_run_success gauge",
        "pagestress_run_success 1",
        "# HELP pagestress_run_verdict The run's verdict: 1 for the verdict it had, 0 for the "
        "others.",
        "# TYPE pagestress_run_verdict gauge",
        "pagestress_run_verdict{verdict=\"pass\"} 1",
        "pagestress_run_verdict{verdict=\"fail\"} 0",
        "pagestress_run_verdict{verdict=\"error\"} 0",
        "pagestress_run_verdict{verdict=\"interrupted\"} 0",
        "# HELP pagestress_run_exit_status The run's exit status.",
        "# TYPE pagestress_run_exit_status gauge",
        "pagestress_run_exit_status 0",
        "# HELP pagestress_run_end_timestamp_seconds When the run ended, in seconds since the "
        "epoch.",
        "# TYPE pagestress_run_end_timestamp_seconds gauge",
        "pagestress_run_end_timestamp_seconds 1766000000.250000",
        "# HELP pagestress_run_duration_seconds How long the run took from its start to its "
        "end, in seconds.",
        "# TYPE pagestress_run_duration_seconds gauge",
        "pagestress_run_duration_seconds 12.500000",
        "# HELP pagestress_bad_pages Bad pages the checks of the run recorded, by the checking "
        "command's keyword.",
        "# TYPE pagestress_bad_pages gauge",
        "pagestress_bad_pages{checker=\"VERIFYFF\"} 0",
        "pagestress_bad_pages{checker=\"VERIFYINCR\"} 0",
        "# HELP pagestress_bytes_written_total Bytes the run's write commands wrote.",
        "# TYPE pagestress_bytes_written_total counter",
        "pagestress_bytes_written_total 4198400",
        "# HELP pagestress_bytes_verified_total Bytes the run's checks compared.",
        "# TYPE pagestress_bytes_verified_total counter",
        "pagestress_bytes_verified_total 4198400",
        "# HELP pagestress_edac_increase How much the kernel's memory-error (EDAC) counter rose "
        "during the run.",
        "# TYPE pagestress_edac_increase gauge",
        "pagestress_edac_increase{counter=\"mc0/ce_count\"} 0",
        "pagestress_edac_increase{counter=\"mc0/dimm0/dimm_ue_count\"} 0",
    };
    EXPECT_EQ(Lines(MetricsText(doc, kRun, rises, 2)), want);
}

// Bad pages of two children and two cycles add up per checking command; the bits come
// from the error_summary where a check has one (every bad word) and from the records'
// first bad words where not. A command the summary does not count as a check shows up
// by its records.
TEST(MetricsTest, FailingRunCountsPagesAndBits)
{
    json withSummary = Command("VERIFYFF", 8192);
    withSummary["verdict"] = "fail";
    withSummary["errors"] = {Record("VerifyFF", "0x00000001")};
    withSummary["error_summary"] = {{"bad_pages", 3}, {"bits", {{"0", 5}, {"31", 2}}}};
    json firstOnly = Command("VERIFYINCR", 4096);
    firstOnly["errors"] = {Record("VerifyIncremental", "0x80000003")};
    json newChecker = Command("MARCH", 4096);
    newChecker["errors"] = {Record("March", "0x00000002"), Record("March", "0x00000002")};
    json doc = Doc("fail", 246, {Command("WRITEFF", 8192), withSummary, firstOnly});
    doc["children"].push_back(
        {{"index", 1}, {"commands", {Command("VERIFYFF", 4096), newChecker}}});
    doc["children"].push_back({{"index", 2}, {"reported", false}}); // handed in nothing

    const CounterRise rise = {"mc0/ue_count", 3};
    const std::string text = MetricsText(doc, kRun, &rise, 1);
    const std::vector<std::string> lines = Lines(text);
    for (const char* szLine : {
             "pagestress_run_success 0",
             "pagestress_run_verdict{verdict=\"pass\"} 0",
             "pagestress_run_verdict{verdict=\"fail\"} 1",
             "pagestress_run_exit_status 246",
             "pagestress_bad_pages{checker=\"VERIFYFF\"} 3",
             "pagestress_bad_pages{checker=\"VERIFYINCR\"} 1",
             "pagestress_bad_pages{checker=\"MARCH\"} 2",
             "# TYPE pagestress_bad_bits gauge",
             "pagestress_bad_bits{bit=\"0\"} 6",
             "pagestress_bad_bits{bit=\"1\"} 3",
             "pagestress_bad_bits{bit=\"31\"} 3",
             // MARCH writes and compares its pages: its bytes count in both.
             "pagestress_bytes_written_total 12288",
             "pagestress_bytes_verified_total 20480",
             "pagestress_edac_increase{counter=\"mc0/ue_count\"} 3",
         }) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(), szLine), 1) << szLine << "\n" << text;
    }
    EXPECT_EQ(text.find("pagestress_bad_bits{bit=\"2\"}"), std::string::npos) << text;
}

// Label values from the script or the kernel keep the line parseable; a verdict the list
// does not know gets a sample of its own; families without samples have no lines.
TEST(MetricsTest, LabelsEscapedAndEmptyFamiliesLeftOut)
{
    json odd = Command("VERIFY\"A\\B\nC", 0);
    odd["errors"] = {Record("X", "0x1")};
    const json doc = Doc("unknown", 3, json::array({odd}));
    const CounterRise rise = {"mc0/odd\"name", 1};
    const std::string text = MetricsText(doc, kRun, &rise, 1);
    EXPECT_NE(text.find("pagestress_bad_pages{checker=\"VERIFY\\\"A\\\\B\\nC\"} 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("pagestress_edac_increase{counter=\"mc0/odd\\\"name\"} 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("pagestress_run_verdict{verdict=\"unknown\"} 1\n"), std::string::npos);

    const std::string bare = MetricsText(Doc("error", 255, json::array()), kRun, nullptr, 0);
    for (const char* szFamily :
         {"pagestress_bad_pages", "pagestress_bad_bits", "pagestress_edac_increase"})
        EXPECT_EQ(bare.find(szFamily), std::string::npos) << szFamily;
    EXPECT_NE(bare.find("pagestress_bytes_verified_total 0\n"), std::string::npos) << bare;
}

// The file replaces an earlier one of the run's user through a rename (mode 0644, no
// temporary file left); a link, a directory or a missing directory at the path is
// refused with one line at start-up and at the end, and nothing is written through it.
TEST(MetricsTest, FileIsReplacedOnlyWhereItIsOurs)
{
    ResetGlobals();
    TmpDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.path + "/run.prom";
    ASSERT_TRUE(WriteFile(path, "old\n"));
    szMetricsFile = path.c_str();
    EXPECT_EQ(MetricsBegin(), 0);
    MetricsWrite(Doc("pass", 0, json::array()), 1.0);
    EXPECT_EQ(ReadFile(path).rfind("# HELP pagestress_run_success ", 0), 0u) << ReadFile(path);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);

    const std::string target = dir.path + "/target";
    ASSERT_TRUE(WriteFile(target, "theirs\n"));
    const std::string link = dir.path + "/link.prom";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string sub = dir.path + "/sub.prom";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    const std::string missing = dir.path + "/none/run.prom";
    struct Case {
        std::string path;
        const char* szWhy;
    };
    for (const Case& c :
         {Case{link, "it is a symbolic link"}, Case{sub, "it is not a regular file"},
          Case{missing, "its directory does not exist"}}) {
        SCOPED_TRACE(c.path);
        szMetricsFile = c.path.c_str();
        const std::string line = "Error: Can't write the metrics " + c.path + ": " + c.szWhy + ".";
        EXPECT_EQ(CaptureStdout([] { EXPECT_EQ(MetricsBegin(), -1); }),
                  std::vector<std::string>{line});
        EXPECT_EQ(CaptureStdout([] { MetricsWrite(Doc("pass", 0, json::array()), 1.0); }),
                  std::vector<std::string>{line});
    }
    EXPECT_EQ(ReadFile(target), "theirs\n");
    szMetricsFile = nullptr;
}

} // namespace
