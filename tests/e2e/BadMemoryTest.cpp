// From a bad page to the part to replace and what to exclude, end to end on real bad pages
// (bits flipped in a waiting child, a check of a pattern that was not written, a SIGBUS on
// a pool page): the DIMM line after the check, from a kernel log that PAGESTRESS_KMSG names
// and a fake EDAC tree; the exclusion block at the run's end and the summary's section;
// --retire against a fake memory root (PAGESTRESS_MEMORY_ROOT) with a preloaded library that
// answers each write with the next errno; and --retire on this machine, whose kernel has no
// memory-failure support. The exit status stays the check's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Guards.h"
#include "support/Inject.h"
#include "support/Proc.h"
#include "support/RunTool.h"
#include "support/Schema.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr unsigned long long kPage = 4096;

struct TempDir {
    std::string path;
    TempDir()
    {
        char sz[] = "/tmp/pagestress-badmem-XXXXXX";
        if (mkdtemp(sz) != nullptr)
            path = sz;
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string Hex16(unsigned long long n)
{
    char sz[24];
    snprintf(sz, sizeof sz, "0x%016llx", n);
    return sz;
}

std::string Hex(unsigned long long n)
{
    char sz[24];
    snprintf(sz, sizeof sz, "0x%llx", n);
    return sz;
}

// The prefix that runs the tool with szLib preloaded and env (NAME=value) set, and with
// no source of DIMM evidence of this machine (each variable names a file in dir that is
// not there), so that no report of this machine's memory changes what the test expects.
std::vector<std::string> Preloaded(const char* szLib, const std::string& dir,
                                   std::vector<std::string> env)
{
    const char* szAsan = getenv("ASAN_OPTIONS");
    std::vector<std::string> prefix = {
        "env", std::string("LD_PRELOAD=") + szLib, "PAGESTRESS_KMSG=" + dir + "/none",
        "PAGESTRESS_EDAC_ROOT=" + dir + "/none", "PAGESTRESS_RASDAEMON_DB=" + dir + "/none",
        // The sanitizer's runtime need not come first: the library only wraps calls.
        std::string("ASAN_OPTIONS=") + (szAsan != nullptr ? szAsan : "") +
            ":verify_asan_link_order=0"};
    prefix.insert(prefix.end(), env.begin(), env.end());
    return prefix;
}

// The physical address in the record line of page iPage of szChecker in process pid; -1
// when there is no such line or it shows none.
long long RecordPhysical(const ToolResult& r, pid_t pid, const char* szChecker, long long iPage)
{
    const std::regex line("Error: " + std::to_string(pid) + ": " + szChecker + " bad page " +
                          std::to_string(iPage) + " .* physical (0x[0-9a-f]{16}) backing .*");
    for (const std::string& text : r.out) {
        std::smatch m;
        if (std::regex_match(text, m, line))
            return std::stoll(m[1], nullptr, 16);
    }
    return -1;
}

// memmap= reservations of the frames, joined where adjacent, as the block gives them.
std::string Memmap(std::vector<unsigned long long> frames, const char* szDollar)
{
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    std::string text;
    for (size_t i = 0; i < frames.size();) {
        size_t j = i + 1;
        while (j < frames.size() && frames[j] == frames[j - 1] + kPage)
            ++j;
        text += (text.empty() ? "" : " ") + std::string("memmap=") +
                std::to_string((j - i) * kPage / 1024) + "K" + szDollar + Hex(frames[i]);
        i = j;
    }
    return text;
}

// Whether the badram list holds each frame in exactly one pair, and nothing beyond them.
void ExpectBadram(const std::string& line, const std::vector<unsigned long long>& frames)
{
    ASSERT_EQ(line.rfind("Info: BadRAM list: badram=", 0), 0U) << line;
    std::vector<unsigned long long> values;
    std::string list = line.substr(strlen("Info: BadRAM list: badram="));
    for (size_t at = 0; at < list.size();) {
        const size_t comma = list.find(',', at);
        values.push_back(std::stoull(list.substr(at, comma - at), nullptr, 16));
        at = comma == std::string::npos ? list.size() : comma + 1;
    }
    ASSERT_EQ(values.size() % 2, 0U) << line;
    unsigned long long nPairBytes = 0;
    for (size_t i = 0; i < values.size(); i += 2)
        nPairBytes += ~values[i + 1] + 1;
    std::vector<unsigned long long> unique = frames;
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    EXPECT_EQ(nPairBytes, unique.size() * kPage) << "the pairs hold the bad frames only: " << line;
    for (const unsigned long long nFrame : unique) {
        int nHolding = 0;
        for (size_t i = 0; i < values.size(); i += 2)
            nHolding += (nFrame & values[i + 1]) == values[i] ? 1 : 0;
        EXPECT_EQ(nHolding, 1) << Hex(nFrame) << " in " << line;
    }
}

// The block's lines after the check of the frames, none without an address, none on a CPU.
void ExpectBlock(const ToolResult& r, const std::vector<unsigned long long>& frames)
{
    std::vector<unsigned long long> unique = frames;
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    const std::string kernel = Memmap(frames, "$");
    const size_t nRanges = static_cast<size_t>(std::count(kernel.begin(), kernel.end(), ' ') + 1);
    const std::string head = "Info: Bad memory to exclude: " + std::to_string(unique.size()) +
                             " pages in " + std::to_string(nRanges) +
                             " ranges; 0 without a physical address, 0 blamed on a CPU";
    auto at = std::find(r.out.begin(), r.out.end(), head);
    ASSERT_NE(at, r.out.end()) << r.outText;
    ASSERT_GE(r.out.end() - at, 4) << r.outText;
    EXPECT_EQ(at[1], "Info: Kernel command line: " + kernel);
    EXPECT_EQ(at[2], "Info: GRUB_CMDLINE_LINUX (/etc/default/grub): " + Memmap(frames, "\\$"));
    ExpectBadram(at[3], frames);
}

// Bits flipped in pages 3 and 6 of a waiting child. The kernel log, read from the run's
// start, reports an EDAC error at page 3's physical address; the EDAC counter of one other
// DIMM rises while the child waits before its check. Page 3 is confirmed on the DIMM the log names,
// page 6 correlated with the one whose counter rose; the block excludes both frames.
TEST(BadMemoryTest, DimmOfEachPageAndTheExclusionBlock)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "physical addresses and another process's memory need root";
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    for (const char* szDimm : {"dimm0", "dimm1"}) {
        fs::create_directories(dir.path + "/edac/mc0/" + szDimm);
        ASSERT_TRUE(WriteFile(dir.path + "/edac/mc0/" + szDimm + "/dimm_ce_count", "0\n"));
        ASSERT_TRUE(WriteFile(dir.path + "/edac/mc0/" + szDimm + "/dimm_ue_count", "0\n"));
    }
    ASSERT_TRUE(
        WriteFile(dir.path + "/edac/mc0/dimm0/dimm_label", "CPU_SrcID#0_Ha#0_Chan#0_DIMM#0\n"));
    ASSERT_TRUE(WriteFile(dir.path + "/edac/mc0/dimm1/dimm_label", "DIMM_B1\n"));
    // The kernel log as the run starts: its records count only from then on.
    const std::string kmsg = dir.path + "/kmsg";
    ASSERT_TRUE(WriteFile(kmsg, "6,1,100,-;Linux version 6.1.0\n"));

    ToolOptions opt;
    const std::string summary = dir.path + "/run.json";
    opt.options = {"-x", "1", "--max-errors", "4", "--summary", summary};
    opt.scriptPath = ScriptFile("badmem-incr-wait-check.txt");
    opt.timeoutSeconds = 60;
    opt.childSetup = [&] {
        setenv("PAGESTRESS_KMSG", kmsg.c_str(), 1);
        setenv("PAGESTRESS_EDAC_ROOT", (dir.path + "/edac").c_str(), 1);
        setenv("PAGESTRESS_RASDAEMON_DB", (dir.path + "/none.db").c_str(), 1);
    };
    pid_t child = -1;
    long long nPhys3 = -1;
    std::string problem = "not started";
    opt.whileRunning = [&](pid_t pid) {
        child = FindChild(pid);
        const std::string log = "/tmp/" + std::to_string(pid) + ".long_info.out";
        if (child <= 0 ||
            !WaitForLine(log, "Info: " + std::to_string(child) + ": Joined thread #0 from WRITE",
                         1)) {
            problem = "the write did not end in time";
            return;
        }
        const uintptr_t a3 = FindIncrPage(child, 3);
        const uintptr_t a6 = FindIncrPage(child, 6);
        const std::string mem = "/proc/" + std::to_string(child) + "/mem";
        if (a3 == 0 || a6 == 0 || !FlipBit(mem, static_cast<off_t>(a3 + 100), 0x10) ||
            !FlipBit(mem, static_cast<off_t>(a6 + 8), 0x01)) {
            problem = "the pages could not be flipped";
            return;
        }
        nPhys3 = PhysicalAddressOf(child, a3 + 100);
        const unsigned long long n = static_cast<unsigned long long>(nPhys3);
        char szLine[512];
        snprintf(szLine, sizeof szLine,
                 "4,2,200,-;EDAC MC0: 1 CE memory read error on CPU_SrcID#0_Ha#0_Chan#0_DIMM#0 "
                 "(channel:0 slot:0 page:0x%llx offset:0x%llx grain:32 syndrome:0x0 - area:DRAM "
                 "err_code:0001:0090 socket:0 ha:0 channel_mask:1 rank:0)\n",
                 n / kPage, n % kPage & ~31ULL);
        std::ofstream(kmsg, std::ios::app) << szLine;
        problem = WriteFile(dir.path + "/edac/mc0/dimm1/dimm_ce_count", "2\n") ? "" : "no rise";
    };
    const ToolResult r = RunTool(opt);
    r.RemoveLogs();
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(problem, "");
    ASSERT_GT(nPhys3, 0);
    EXPECT_EQ(r.status, 247) << "the check's status, unchanged: " << r.outText;

    const long long nRecord3 = RecordPhysical(r, child, "VerifyIncremental", 3);
    const long long nRecord6 = RecordPhysical(r, child, "VerifyIncremental", 6);
    ASSERT_GT(nRecord3, 0) << r.outText;
    ASSERT_GT(nRecord6, 0) << r.outText;
    const std::string pid = std::to_string(child);
    // A page the kernel moved after the test read its address is not at the logged one:
    // then the log says nothing of it, and the counter names its DIMM.
    const std::string verdict3 =
        nRecord3 == nPhys3 ? "dimm CPU_SrcID#0_Ha#0_Chan#0_DIMM#0 evidence confirmed edac-log"
                           : "dimm DIMM_B1 evidence correlated edac-counters";
    EXPECT_EQ(r.Count("Info: " + pid + ": page 3 physical " + Hex16(nRecord3) + " " + verdict3), 1)
        << r.outText;
    EXPECT_EQ(r.Count("Info: " + pid + ": page 6 physical " + Hex16(nRecord6) +
                      " dimm DIMM_B1 evidence correlated edac-counters"),
              1)
        << r.outText;
    EXPECT_EQ(r.CountPrefix("Info: " + pid + ": page "), 2) << r.outText;
    const std::vector<unsigned long long> frames = {
        static_cast<unsigned long long>(nRecord3) & ~(kPage - 1),
        static_cast<unsigned long long>(nRecord6) & ~(kPage - 1)};
    ExpectBlock(r, frames);

    EXPECT_EQ(SummarySchemaProblems(summary), "");
    const json doc = json::parse(ReadFile(summary), nullptr, false);
    ASSERT_TRUE(doc.contains("bad_memory")) << ReadFile(summary);
    const json& bad = doc["bad_memory"];
    EXPECT_EQ(bad["evidence_sources"]["kernel_log"], kmsg);
    EXPECT_EQ(bad["evidence_sources"]["edac"], dir.path + "/edac");
    EXPECT_TRUE(bad["evidence_sources"]["rasdaemon"].is_null());
    ASSERT_EQ(bad["pages"].size(), 2U);
    EXPECT_EQ(bad["pages"][0]["page"], 3);
    EXPECT_EQ(bad["pages"][0]["physical"], Hex16(nRecord3));
    EXPECT_EQ(bad["pages"][0]["dimm"]["evidence"], nRecord3 == nPhys3 ? "confirmed" : "correlated");
    EXPECT_EQ(bad["pages"][1]["dimm"]["labels"], json::array({"DIMM_B1"}));
    EXPECT_EQ(bad["exclusion"]["kernel_command_line"], Memmap(frames, "$"));
    EXPECT_TRUE(bad["retire"].is_null());
}

// A pool page the kernel reports uncorrectable (SIGBUS, as a memory-failure kernel sends
// it, from the preloaded library) while its physical address is still known: its DIMM line
// and its frame in the block, as for a checked page.
TEST(BadMemoryTest, UncorrectablePageIsExcludedToo)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "physical addresses need root";
    TempDir dir;
    ToolOptions opt;
    const std::string summary = dir.path + "/run.json";
    opt.options = {"--summary", summary};
    opt.script = "MEMSIZE 64\nWRITEFF 64\nVERIFYFF 64\n";
    opt.prefix = Preloaded(PAGESTRESS_POISON_LIB, dir.path, {"PAGESTRESS_SIGBUS=5:5:4:12"});
    const ToolResult r = RunTool(opt);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 231) << r.outText;
    const std::regex record("Error: ([0-9]+): WriteThread uncorrectable page 5 offset 64 .* "
                            "physical (0x[0-9a-f]{16}) .*");
    std::smatch m;
    const auto at = std::find_if(r.out.begin(), r.out.end(), [&](const std::string& line) {
        return std::regex_match(line, m, record);
    });
    ASSERT_NE(at, r.out.end()) << r.outText;
    const std::string pid = m[1];
    const unsigned long long nPhysical = std::stoull(m[2], nullptr, 16);
    EXPECT_EQ(r.Count("Info: " + pid + ": page 5 physical " + Hex16(nPhysical) +
                      " dimm unknown evidence none none"),
              1)
        << r.outText;
    ExpectBlock(r, {nPhysical & ~(kPage - 1)});
    EXPECT_EQ(SummarySchemaProblems(summary), "");
    const json doc = json::parse(ReadFile(summary), nullptr, false);
    EXPECT_EQ(doc["bad_memory"]["pages"][0]["kind"], "uncorrectable");
    EXPECT_EQ(doc["bad_memory"]["pages"][0]["command"], "WriteThread");
}

// --retire with a fake soft_offline_page: eleven bad pages (a check of a pattern that was
// not written), each write answered with the next errno of the list. One line per page in
// the order of their addresses, each outcome and reason; the summary lists them; the run's
// status stays the check's.
TEST(BadMemoryTest, RetireSaysWhatBecameOfEachPage)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "physical addresses need root";
    TempDir dir;
    const std::string root = dir.path + "/memory";
    fs::create_directories(root);
    ASSERT_TRUE(WriteFile(root + "/soft_offline_page", ""));
    struct Answer {
        int nErrno;
        const char* szLine; // after "Info: Retire <address>: "
        const char* szOutcome;
    };
    const Answer kAnswers[] = {
        {0, "done", "done"},
        {133, "already poisoned", "already_poisoned"},
        {95,
         "not supported by this kernel (EOPNOTSUPP: soft offlining is switched off "
         "(vm.enable_soft_offline is 0))",
         "not_supported"},
        {1, "refused (EPERM: the process lacks CAP_SYS_ADMIN)", "refused"},
        {22, "refused (EINVAL: the kernel did not take the address)", "refused"},
        {6, "refused (ENXIO: no page frame has this address)", "refused"},
        {5, "refused (EIO: the page is not online memory, or of a kind the kernel cannot move)",
         "refused"},
        {16,
         "refused (EBUSY: the page is in use and could not be moved (older kernels: it is "
         "poisoned already))",
         "refused"},
        {12, "refused (ENOMEM: no free memory to move the page's contents to)", "refused"},
        {30, "refused (EROFS: sysfs is mounted read-only here)", "refused"},
        {11, "refused (EAGAIN: Resource temporarily unavailable)", "refused"},
    };
    std::string list;
    for (const Answer& a : kAnswers)
        list += (list.empty() ? "" : ",") + std::to_string(a.nErrno);
    ToolOptions opt;
    const std::string summary = dir.path + "/run.json";
    opt.options = {"--retire", "--max-errors", "11", "--summary", summary};
    opt.scriptPath = ScriptFile("badmem-null-after-incr.txt");
    opt.prefix = Preloaded(PAGESTRESS_RETIRE_ERRNO_LIB, dir.path,
                           {"PAGESTRESS_MEMORY_ROOT=" + root, "PAGESTRESS_RETIRE_ERRNOS=" + list});
    const ToolResult r = RunTool(opt);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 245) << "the check's status, whatever --retire did: " << r.outText;
    // Pages 1 to 11 differ from the zeros expected at their first word.
    std::vector<unsigned long long> frames;
    const std::regex record("Error: [0-9]+: VerifyNULL bad page ([0-9]+) offset 0 .* physical "
                            "(0x[0-9a-f]{16}) backing anonymous");
    for (const std::string& line : r.out) {
        std::smatch m;
        if (std::regex_match(line, m, record))
            frames.push_back(std::stoull(m[2], nullptr, 16));
    }
    ASSERT_EQ(frames.size(), 11U) << r.outText;
    ExpectBlock(r, frames);
    std::sort(frames.begin(), frames.end());
    for (size_t k = 0; k < frames.size(); ++k)
        EXPECT_EQ(r.Count("Info: Retire " + Hex16(frames[k]) + ": " + kAnswers[k].szLine), 1)
            << r.outText;
    EXPECT_EQ(r.CountPrefix("Info: Retire "), 11);
    EXPECT_EQ(ReadFile(root + "/soft_offline_page"), Hex(frames[0]) + "\n")
        << "the one write the kernel took holds the first address";
    EXPECT_EQ(SummarySchemaProblems(summary), "");
    const json doc = json::parse(ReadFile(summary), nullptr, false);
    const json& retire = doc["bad_memory"]["retire"];
    EXPECT_EQ(retire["available"], true);
    ASSERT_EQ(retire["pages"].size(), 11U);
    for (size_t k = 0; k < frames.size(); ++k) {
        EXPECT_EQ(retire["pages"][k]["address"], Hex16(frames[k]));
        EXPECT_EQ(retire["pages"][k]["outcome"], kAnswers[k].szOutcome);
    }
    EXPECT_EQ(doc["verdict"], "fail");
}

// This machine's kernel has no memory-failure support: --retire says so, and a run that
// found nothing says nothing else new.
TEST(BadMemoryTest, RetireNotAvailableHere)
{
    if (access("/sys/devices/system/memory/soft_offline_page", F_OK) == 0)
        GTEST_SKIP() << "this kernel can soft-offline pages: the test would take real pages out";
    ToolOptions opt;
    opt.options = {"--retire"};
    opt.scriptPath = ScriptFile("badmem-passing-check.txt");
    const ToolResult r = RunTool(opt);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.outText;
    EXPECT_EQ(r.Count("Info: Retire: not available: this kernel has no memory-failure support "
                      "(/sys/devices/system/memory/soft_offline_page is missing)"),
              1)
        << r.outText;
    EXPECT_EQ(r.CountPrefix("Info: Bad memory"), 0);
}

// A --dimm-map the run cannot use ends it at start-up, before anything changes.
TEST(BadMemoryTest, BadDimmMapEndsTheRunAtStart)
{
    TempDir dir;
    const std::string map = dir.path + "/dimms.map";
    ASSERT_TRUE(WriteFile(map, "0x0-0xfff A1\n0x1000 B1\n"));
    ToolOptions opt;
    opt.options = {"--dimm-map", map};
    opt.scriptPath = ScriptFile("badmem-passing-check.txt");
    const ToolResult r = RunTool(opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              std::vector<std::string>{"Error: DIMM map " + map +
                                       " line 2: not <first address>-<last address> <label>."});
}

} // namespace
