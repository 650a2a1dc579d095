// The own-address pattern and MARCH on real memory. A library preloaded into the run maps
// two pool pages of the child onto one page of a memory file (an address-decoder fault
// made real): WRITEFF/VERIFYFF passes over it, VERIFYADDR and MARCH find it and their
// records name both pages; without the library the same scripts pass. A bit kept at 1 by
// the test through /proc/<pid>/mem while MARCH runs is found, with the record's reread
// saying "stuck". The summaries validate against the schema.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Guards.h"
#include "support/Inject.h"
#include "support/RunTool.h"
#include "support/SummaryRun.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The lines of r's standard output that match re.
std::vector<std::smatch> Matches(const ToolResult& r, const std::regex& re)
{
    std::vector<std::smatch> found;
    for (const std::string& line : r.out) {
        std::smatch m;
        if (std::regex_match(line, m, re))
            found.push_back(m);
    }
    return found;
}

// A run of a script of tests/e2e/scripts with the options, with pages 2 and 9 of the
// child's pool behind one page of memory when fAlias.
ToolOptions AliasedOptions(const char* szScript, bool fAlias, std::vector<std::string> options)
{
    ToolOptions opt;
    opt.scriptPath = ScriptFile(szScript);
    opt.options = std::move(options);
    if (fAlias) {
        // An ASan build of the tool accepts a library loaded before its runtime.
        opt.prefix = {"/usr/bin/env", std::string("LD_PRELOAD=") + PAGESTRESS_ALIAS_PRELOAD,
                      "PAGESTRESS_ALIAS_PAGES=2,9", "ASAN_OPTIONS=verify_asan_link_order=0"};
    }
    return opt;
}

ToolResult RunAliased(const char* szScript, bool fAlias, std::vector<std::string> options)
{
    return RunTool(AliasedOptions(szScript, fAlias, std::move(options)));
}

const std::string kHex8 = "0x([0-9a-f]{8})";
const std::string kTail = " xor 0x[0-9a-f]{8} reread 0x[0-9a-f]{8} (stuck|transient|changing) "
                          "words ([0-9]+) bits ([0-9]+) virtual 0x([0-9a-f]{16}) physical "
                          "(0x[0-9a-f]{16}|unknown) backing anonymous";

TEST(PatternRunTest, AliasedPagesPassVerifyFFButNotVerifyAddr)
{
    const ToolResult clean = RunAliased("pattern-alias-addr.txt", false, {});
    ASSERT_FALSE(clean.timedOut);
    EXPECT_EQ(clean.status, 0) << clean.outText;
    EXPECT_EQ(clean.CountPrefix("Error:"), 0) << clean.outText;

    const SummaryRun run = RunWithSummary(AliasedOptions("pattern-alias-addr.txt", true, {}));
    const ToolResult& r = run.result;
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 233) << r.outText;
    EXPECT_EQ(
        Matches(r, std::regex("Info: [0-9]+: VerifyFF Completed 16 pages \\(64 KB\\)\\.")).size(),
        1U)
        << r.outText;
    EXPECT_EQ(Matches(r, std::regex("Error: [0-9]+: VerifyAddress at page 2")).size(), 1U);
    // Page 2's first word holds the address of page 9's first word, written last.
    const auto records = Matches(
        r, std::regex("Error: [0-9]+: VerifyAddress bad page ([0-9]+) holds page ([0-9]+) offset "
                      "0 expected " +
                      kHex8 + " found " + kHex8 + kTail));
    ASSERT_EQ(records.size(), 1U) << r.outText;
    const auto& m = records[0];
    EXPECT_EQ(m[1], "2");
    EXPECT_EQ(m[2], "9");
    EXPECT_EQ(m[3], m[8].str().substr(8)); // expected: the low half of the word's own address
    EXPECT_NE(m[4], m[3]);
    // The low halves differ; the high ones too when the pages lie 4 GiB apart or across a
    // 4 GiB boundary.
    EXPECT_TRUE(m[6] == "512" || m[6] == "1024") << m[6];

    ASSERT_TRUE(run.HasSummary());
    const json& doc = run.doc;
    EXPECT_EQ(doc["verdict"], "fail");
    const json& cmd = doc["children"][0]["commands"][4];
    EXPECT_EQ(cmd["keyword"], "VERIFYADDR");
    EXPECT_EQ(cmd["result"], -23);
    EXPECT_EQ(cmd["errors"][0]["holds_page"], 9);
    EXPECT_EQ(run.problems, "");
}

TEST(PatternRunTest, AliasedPagesFailMarchWhoseRecordsNameBothPages)
{
    const ToolResult clean = RunAliased("pattern-alias-march.txt", false, {});
    ASSERT_FALSE(clean.timedOut);
    EXPECT_EQ(clean.status, 0) << clean.outText;
    EXPECT_EQ(Matches(clean, std::regex("Info: [0-9]+: March Completed 16 pages \\(64 KB\\)\\. "
                                        "Pages/bytes per element: 1 16/65536, 2 16/65536, 3 "
                                        "16/65536, 4 16/65536, 5 16/65536, 6 16/65536\\."))
                  .size(),
              1U)
        << clean.outText;

    const SummaryRun run =
        RunWithSummary(AliasedOptions("pattern-alias-march.txt", true, {"--max-errors", "8"}));
    const ToolResult& r = run.result;
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 232) << r.outText;
    // One worker: the upward elements find page 9 (page 2's write reached it), the
    // downward ones page 2.
    const auto records = Matches(
        r,
        std::regex("Error: [0-9]+: March bad page ([0-9]+) element ([1-6] [a-z]+\\([a-z0-9,]+\\)) "
                   "offset 0 expected " +
                   kHex8 + " found " + kHex8 + kTail));
    ASSERT_EQ(records.size(), 4U) << r.outText;
    const std::vector<std::vector<std::string>> want = {
        {"9", "2 up(r0,w1)", "00000000", "ffffffff"},
        {"9", "3 up(r1,w0)", "ffffffff", "00000000"},
        {"2", "4 down(r0,w1)", "00000000", "ffffffff"},
        {"2", "5 down(r1,w0)", "ffffffff", "00000000"}};
    for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(records[k][1], want[k][0]);
        EXPECT_EQ(records[k][2], want[k][1]);
        EXPECT_EQ(records[k][3], want[k][2]);
        EXPECT_EQ(records[k][4], want[k][3]);
        EXPECT_EQ(records[k][6], "1024");
    }
    EXPECT_EQ(Matches(r, std::regex("Error: Child 0 \\(pid [0-9]+, cycle 0\\): exit status 232, "
                                    "command MARCH"))
                  .size(),
              1U)
        << r.outText;

    ASSERT_TRUE(run.HasSummary());
    const json& doc = run.doc;
    EXPECT_EQ(doc["verdict"], "fail");
    EXPECT_EQ(doc["children"][0]["verdict"], "fail");
    const json& cmd = doc["children"][0]["commands"][1];
    EXPECT_EQ(cmd["keyword"], "MARCH");
    EXPECT_EQ(cmd["verdict"], "fail");
    ASSERT_EQ(cmd["errors"].size(), 4U);
    EXPECT_EQ(cmd["errors"][0]["checker"], "March");
    EXPECT_EQ(cmd["errors"][0]["element"], "2 up(r0,w1)");
    EXPECT_EQ(cmd["errors"][3]["page"], 2);
    EXPECT_EQ(cmd["elements"].size(), 6U);
    EXPECT_EQ(run.problems, "");
}

// While MARCH runs, the test sets bit 0 of page 100's first byte again and again.
TEST(PatternRunTest, BitKeptStuckDuringMarchIsFoundStuck)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "writing another process's memory needs root";
    std::string problem;
    ToolOptions opt;
    opt.scriptPath = ScriptFile("pattern-march-stuck.txt");
    opt.whileRunning = [&](pid_t pid) {
        const pid_t child = FindChild(pid);
        uintptr_t page = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (child > 0 && page == 0 && std::chrono::steady_clock::now() < deadline) {
            page = FindIncrPage(child, 100);
            if (page == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (page == 0) {
            problem = "page 100 was not found";
            return;
        }
        const int fd = open(("/proc/" + std::to_string(child) + "/mem").c_str(), O_RDWR);
        if (fd < 0) {
            problem = "no /proc/<pid>/mem";
            return;
        }
        // Until the child is gone: its memory file then fails to read.
        for (unsigned char b = 0; pread(fd, &b, 1, static_cast<off_t>(page)) == 1;) {
            if ((b & 1) == 0) {
                b |= 1;
                (void)pwrite(fd, &b, 1, static_cast<off_t>(page));
            }
        }
        close(fd);
    };
    const ToolResult r = RunTool(opt);
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(problem, "");
    EXPECT_EQ(r.status, 232) << r.outText;
    const auto records = Matches(
        r, std::regex("Error: [0-9]+: March bad page 100 element ([1-6] [a-z]+\\([a-z0-9,]+\\)) "
                      "offset 0 expected " +
                      kHex8 + " found " + kHex8 + " xor " + kHex8 + " reread " + kHex8 +
                      " (stuck|transient|changing) .*"));
    ASSERT_EQ(records.size(), 1U) << r.outText;
    const auto& m = records[0];
    EXPECT_EQ(std::stoul(m[4], nullptr, 16) & 1, 1UL) << "bit 0 is among the bits in error";
    EXPECT_EQ(m[5], m[3]) << "the reread finds what was found";
    EXPECT_EQ(m[6], "stuck");
}

} // namespace
