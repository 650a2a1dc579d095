// The metrics text made from a run summary's document: every family with its HELP and
// TYPE lines and the profile label on every sample, the values of a passing and a failing
// run (bad pages, bits, pages set aside, MARCH's elements, an interruption beside the
// verdict), label values escaped, families without samples left out; and the file,
// written through a rename and refused where it would replace what is not the run's own.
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

constexpr MetricsRun kRun = {1766000000.25, 12.5, "gate.txt"};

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
        "pagestress_run_success{profile=\"gate.txt\"} 1",
        "# HELP pagestress_run_verdict The run's verdict: 1 for the verdict it had, 0 for the "
        "others.",
        "# TYPE pagestress_run_verdict gauge",
        "pagestress_run_verdict{profile=\"gate.txt\",verdict=\"pass\"} 1",
        "pagestress_run_verdict{profile=\"gate.txt\",verdict=\"fail\"} 0",
        "pagestress_run_verdict{profile=\"gate.txt\",verdict=\"error\"} 0",
        "pagestress_run_verdict{profile=\"gate.txt\",verdict=\"interrupted\"} 0",
        "# HELP pagestress_run_interrupted 1 when a stop signal ended the run, whatever its "
        "verdict; 0 otherwise.",
        "# TYPE pagestress_run_interrupted gauge",
        "pagestress_run_interrupted{profile=\"gate.txt\"} 0",
        "# HELP pagestress_run_exit_status The run's exit status.",
        "# TYPE pagestress_run_exit_status gauge",
        "pagestress_run_exit_status{profile=\"gate.txt\"} 0",
        "# HELP pagestress_run_end_timestamp_seconds When the run ended, in seconds since the "
        "epoch.",
        "# TYPE pagestress_run_end_timestamp_seconds gauge",
        "pagestress_run_end_timestamp_seconds{profile=\"gate.txt\"} 1766000000.250000",
        "# HELP pagestress_run_duration_seconds How long the run took from its start to its "
        "end, in seconds.",
        "# TYPE pagestress_run_duration_seconds gauge",
        "pagestress_run_duration_seconds{profile=\"gate.txt\"} 12.500000",
        "# HELP pagestress_bad_pages Bad pages the checks of the run recorded, by the checking "
        "command's keyword.",
        "# TYPE pagestress_bad_pages gauge",
        "pagestress_bad_pages{profile=\"gate.txt\",checker=\"VERIFYFF\"} 0",
        "pagestress_bad_pages{profile=\"gate.txt\",checker=\"VERIFYINCR\"} 0",
        "# HELP pagestress_uncorrectable_pages Pages the run set aside after uncorrectable "
        "memory errors (bad memory).",
        "# TYPE pagestress_uncorrectable_pages gauge",
        "pagestress_uncorrectable_pages{profile=\"gate.txt\"} 0",
        "# HELP pagestress_written_bytes Bytes the run's writes wrote (MARCH: its elements that "
        "write).",
        "# TYPE pagestress_written_bytes gauge",
        "pagestress_written_bytes{profile=\"gate.txt\"} 4198400",
        "# HELP pagestress_verified_bytes Bytes the run's checks compared (MARCH: its elements "
        "that read).",
        "# TYPE pagestress_verified_bytes gauge",
        "pagestress_verified_bytes{profile=\"gate.txt\"} 4198400",
        "# HELP pagestress_edac_errors Errors the kernel's memory-error (EDAC) counter counted "
        "during the run (its rise).",
        "# TYPE pagestress_edac_errors gauge",
        "pagestress_edac_errors{profile=\"gate.txt\",counter=\"mc0/ce_count\"} 0",
        "pagestress_edac_errors{profile=\"gate.txt\",counter=\"mc0/dimm0/dimm_ue_count\"} 0",
        "# HELP pagestress_build_info The pagestress that wrote the file: its version.",
        "# TYPE pagestress_build_info gauge",
        std::string("pagestress_build_info{profile=\"gate.txt\",version=\"") + PAGESTRESS_VERSION +
            "\"} 1",
    };
    EXPECT_EQ(Lines(MetricsText(doc, kRun, rises, 2)), want);
}

// One MARCH element of a summary entry.
json Element(const char* szName, long long nBytes)
{
    return json{{"name", szName}, {"pages", nBytes / 4096}, {"bytes", nBytes}};
}

// Bad pages of two children and two cycles add up per checking command; the bits come
// from the error_summary where a check has one (every bad word) and from the records'
// first bad words where not. A command the summary does not count as a check shows up
// by its records. MARCH's bytes are those of its elements: written for each element that
// writes, verified for each that reads. Pages set aside count in their own family, and a
// run interrupted after bad memory was found is fail and interrupted.
TEST(MetricsTest, FailingRunCountsPagesBitsAndMarchElements)
{
    json withSummary = Command("VERIFYFF", 8192);
    withSummary["verdict"] = "fail";
    withSummary["errors"] = {Record("VerifyFF", "0x00000001")};
    withSummary["error_summary"] = {{"bad_pages", 3}, {"bits", {{"0", 5}, {"31", 2}}}};
    json firstOnly = Command("VERIFYINCR", 4096);
    firstOnly["errors"] = {Record("VerifyIncremental", "0x80000003")};
    // A MARCH of 8 KB that found two bad pages in its third element and stopped there.
    json march = Command("MARCH", 8192);
    march["errors"] = {Record("March", "0x00000002"), Record("March", "0x00000002")};
    march["elements"] = {Element("either(w0)", 8192), Element("up(r0,w1)", 8192),
                         Element("up(r1,w0)", 4096)};
    // A whole March C- of 4 KB: five elements write and five read.
    json wholeMarch = Command("MARCH", 4096);
    wholeMarch["elements"] = {Element("either(w0)", 4096),  Element("up(r0,w1)", 4096),
                              Element("up(r1,w0)", 4096),   Element("down(r0,w1)", 4096),
                              Element("down(r1,w0)", 4096), Element("either(r0)", 4096)};
    json doc = Doc("fail", 143, {Command("WRITEFF", 8192), withSummary, firstOnly});
    doc["interrupted"] = true;
    doc["children"][0]["uncorrectable"] = {{{"kind", "uncorrectable"}, {"page", 4}},
                                           {{"kind", "uncorrectable"}, {"page", 9}}};
    doc["children"].push_back(
        {{"index", 1}, {"commands", {Command("VERIFYFF", 4096), march, wholeMarch}}});
    doc["children"].push_back({{"index", 2}, {"reported", false}}); // handed in nothing
    doc["children"].push_back({{"index", 3},
                               {"uncorrectable", {{{"kind", "uncorrectable"}, {"page", 0}}}},
                               {"commands", json::array()}});

    const CounterRise rise = {"mc0/ue_count", 3};
    const std::string text = MetricsText(doc, kRun, &rise, 1);
    const std::vector<std::string> lines = Lines(text);
    for (const char* szLine : {
             "pagestress_run_success{profile=\"gate.txt\"} 0",
             "pagestress_run_verdict{profile=\"gate.txt\",verdict=\"pass\"} 0",
             "pagestress_run_verdict{profile=\"gate.txt\",verdict=\"fail\"} 1",
             "pagestress_run_verdict{profile=\"gate.txt\",verdict=\"interrupted\"} 0",
             "pagestress_run_interrupted{profile=\"gate.txt\"} 1",
             "pagestress_run_exit_status{profile=\"gate.txt\"} 143",
             "pagestress_bad_pages{profile=\"gate.txt\",checker=\"VERIFYFF\"} 3",
             "pagestress_bad_pages{profile=\"gate.txt\",checker=\"VERIFYINCR\"} 1",
             "pagestress_bad_pages{profile=\"gate.txt\",checker=\"MARCH\"} 2",
             "# TYPE pagestress_bad_bit_words gauge",
             "pagestress_bad_bit_words{profile=\"gate.txt\",bit=\"0\"} 6",
             "pagestress_bad_bit_words{profile=\"gate.txt\",bit=\"1\"} 3",
             "pagestress_bad_bit_words{profile=\"gate.txt\",bit=\"31\"} 3",
             "pagestress_uncorrectable_pages{profile=\"gate.txt\"} 3",
             // WRITEFF 8192; MARCH 8192 + 8192 + 4096 and 5 x 4096.
             "pagestress_written_bytes{profile=\"gate.txt\"} 49152",
             // VERIFYFF 8192 + 4096, VERIFYINCR 4096; MARCH 8192 + 4096 and 5 x 4096.
             "pagestress_verified_bytes{profile=\"gate.txt\"} 49152",
             "pagestress_edac_errors{profile=\"gate.txt\",counter=\"mc0/ue_count\"} 3",
         }) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(), szLine), 1) << szLine << "\n" << text;
    }
    EXPECT_EQ(text.find("bit=\"2\""), std::string::npos) << text;
    EXPECT_EQ(text.find(" counter\n"), std::string::npos) << "no family is a counter\n" << text;
}

// Label values from the script or the kernel keep the line parseable; a verdict the list
// does not know gets a sample of its own; families without samples have no lines.
TEST(MetricsTest, LabelsEscapedAndEmptyFamiliesLeftOut)
{
    json odd = Command("VERIFY\"A\\B\nC", 0);
    odd["errors"] = {Record("X", "0x1")};
    const json doc = Doc("unknown", 3, json::array({odd}));
    const CounterRise rise = {"mc0/odd\"name", 1};
    MetricsRun run = kRun;
    run.szProfile = "night \"burn\"\\in\n";
    const std::string text = MetricsText(doc, run, &rise, 1);
    const std::string profile = "profile=\"night \\\"burn\\\"\\\\in\\n\"";
    EXPECT_NE(
        text.find("pagestress_bad_pages{" + profile + ",checker=\"VERIFY\\\"A\\\\B\\nC\"} 1\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("pagestress_edac_errors{" + profile + ",counter=\"mc0/odd\\\"name\"} 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("pagestress_run_verdict{" + profile + ",verdict=\"unknown\"} 1\n"),
              std::string::npos);

    const std::string bare = MetricsText(Doc("error", 255, json::array()), kRun, nullptr, 0);
    for (const char* szFamily :
         {"pagestress_bad_pages", "pagestress_bad_bit_words", "pagestress_edac_errors"})
        EXPECT_EQ(bare.find(szFamily), std::string::npos) << szFamily;
    EXPECT_NE(bare.find("pagestress_verified_bytes{profile=\"gate.txt\"} 0\n"), std::string::npos)
        << bare;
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
    // The profile label: --metrics-label's text, else the script's name without its directory.
    struct Profile {
        const char* szScript;
        const char* szLabel;
        const char* szWant;
    };
    for (const Profile& p :
         {Profile{"dir/gate.txt", nullptr, "gate.txt"}, Profile{"gate.txt", nullptr, "gate.txt"},
          Profile{"/etc/burn/gate.txt", "night shift", "night shift"}}) {
        SCOPED_TRACE(p.szScript);
        szMetricsLabel = p.szLabel;
        EXPECT_EQ(MetricsBegin(p.szScript), 0);
        EXPECT_EQ(MetricsWrite(Doc("pass", 0, json::array()), 1.0), 0);
        const std::string text = ReadFile(path);
        EXPECT_EQ(text.rfind("# HELP pagestress_run_success ", 0), 0u) << text;
        EXPECT_NE(
            text.find(std::string("\npagestress_run_success{profile=\"") + p.szWant + "\"} 1\n"),
            std::string::npos)
            << text;
    }
    szMetricsLabel = nullptr;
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
        EXPECT_EQ(CaptureStdout([] { EXPECT_EQ(MetricsBegin("gate.txt"), -1); }),
                  std::vector<std::string>{line});
        EXPECT_EQ(
            CaptureStdout([] { EXPECT_EQ(MetricsWrite(Doc("pass", 0, json::array()), 1.0), -1); }),
            std::vector<std::string>{line});
    }
    EXPECT_EQ(ReadFile(target), "theirs\n");
    szMetricsFile = nullptr;
}

} // namespace
