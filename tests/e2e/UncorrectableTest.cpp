// Uncorrectable memory errors are findings, not crashes: a library preloaded into the run
// poisons chosen pool pages with UFFDIO_POISON after they were written (anonymous and -L
// pools), or sends the writer's thread SIGBUS with the machine-check codes a kernel with
// memory-failure support sends; for -f the test truncates the backing file. Each such
// page gets one record line naming it and its address, is set aside, and the run goes
// on through its script; the child ends with status 231, the parent's line names the
// pages, and the summary lists them. A SIGBUS outside the pool still ends the child.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <linux/userfaultfd.h>
#include <map>
#include <regex>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

constexpr long long kHugePage = 2097152;
constexpr int kPoisonFeature = 1 << 14; // UFFD_FEATURE_POISON, newer than Debian 12's headers

// Whether this kernel can put a poison marker with userfaultfd (Linux 6.6 and later).
bool KernelHasUffdPoison()
{
    const int fd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    if (fd < 0)
        return false;
    uffdio_api api = {};
    api.api = UFFD_API;
    api.features = kPoisonFeature;
    const bool fOk = ioctl(fd, UFFDIO_API, &api) == 0 && (api.features & kPoisonFeature) != 0;
    close(fd);
    return fOk;
}

long long MeminfoKB(const std::string& key)
{
    const std::string text = ReadFile("/proc/meminfo");
    const size_t at = text.find(key + ":");
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size() + 1));
}

// One record line of an uncorrectable page, taken apart.
struct UncRecord {
    std::string pid, command, code;
    long long iPage = -1, nOffset = -1;
    unsigned long long nVirtual = 0;
    std::string physical, backing;
    int nLsb = -1;
};

std::vector<UncRecord> UncRecords(const ToolResult& r)
{
    static const std::regex re(
        "^Error: (\\d+): (\\w+) uncorrectable page (\\d+) offset (\\d+) virtual 0x([0-9a-f]{16}) "
        "physical (0x[0-9a-f]{16}|unknown) backing (\\S+) signal SIGBUS code (\\w+) lsb (\\d+)$");
    std::vector<UncRecord> records;
    for (const std::string& line : r.out) {
        std::smatch m;
        if (!std::regex_match(line, m, re))
            continue;
        UncRecord u;
        u.pid = m[1];
        u.command = m[2];
        u.iPage = std::stoll(m[3]);
        u.nOffset = std::stoll(m[4]);
        u.nVirtual = std::stoull(m[5], nullptr, 16);
        u.physical = m[6];
        u.backing = m[7];
        u.code = m[8];
        u.nLsb = std::stoi(m[9]);
        records.push_back(u);
    }
    return records;
}

// The pages the preloaded library poisoned or signalled, by page: their virtual address.
std::map<long long, unsigned long long> Faulted(const ToolResult& r, const std::string& word)
{
    static const std::regex re("^(poison|sigbus): \\d+ page (-?\\d+) virtual 0x([0-9a-f]{16}).*$");
    std::map<long long, unsigned long long> pages;
    for (const std::string& line : r.err) {
        std::smatch m;
        if (std::regex_match(line, m, re) && m[1] == word)
            pages[std::stoll(m[2])] = std::stoull(m[3], nullptr, 16);
    }
    return pages;
}

class UncorrectableE2E : public testing::Test {
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "userfaultfd on pool pages and -L need root here";
        if (!KernelHasUffdPoison())
            GTEST_SKIP() << "this kernel has no UFFDIO_POISON";
        hugePagesBefore_ = ReadFile("/proc/sys/vm/nr_hugepages");
    }

    void SkipWithoutHugePages()
    {
        if (ReadFile("/proc/filesystems").find("hugetlbfs") == std::string::npos)
            GTEST_SKIP() << "no hugetlbfs in this kernel";
        if (MeminfoKB("Hugepagesize") != kHugePage / 1024)
            GTEST_SKIP() << "the -L scripts are written for 2 MB large pages";
        if (IsMountPoint("/mnt/hugefs"))
            GTEST_SKIP() << "/mnt/hugefs is mounted already";
    }

    // Runs script with the library preloaded and env (NAME=value) in its environment,
    // writing the summary into the test's directory.
    ToolResult Run(const std::string& script, std::vector<std::string> env,
                   std::vector<std::string> options = {})
    {
        ToolOptions opt;
        opt.script = script;
        opt.prefix = {"env", std::string("LD_PRELOAD=") + PAGESTRESS_POISON_LIB};
        // A sanitizer build's runtime must come first; the library wraps only mmap and msync.
        const char* szAsan = getenv("ASAN_OPTIONS");
        opt.prefix.push_back(std::string("ASAN_OPTIONS=") + (szAsan != nullptr ? szAsan : "") +
                             ":verify_asan_link_order=0");
        opt.prefix.insert(opt.prefix.end(), env.begin(), env.end());
        summary_ = dir_.path + "/summary.json";
        opt.options = {"--summary", summary_};
        opt.options.insert(opt.options.end(), options.begin(), options.end());
        opt.timeoutSeconds = 60;
        return RunTool(opt);
    }

    json Summary() const { return ReadJson(summary_); }

    void ExpectPutBack()
    {
        EXPECT_FALSE(IsMountPoint("/mnt/hugefs"));
        EXPECT_EQ(ReadFile("/proc/sys/vm/nr_hugepages"), hugePagesBefore_);
    }

    ScratchDir dir_;
    std::string summary_;
    std::string hugePagesBefore_;
};

// The lines of a child that set aside nPages and ran its script to the end.
void ExpectChildGoesOn(const ToolResult& r, const std::string& pid, int nPages)
{
    EXPECT_EQ(r.status, 231) << r.outText << r.errText;
    EXPECT_EQ(r.Count("Error: Child 0 (pid " + pid +
                      ", cycle 0): exit status 231, command "
                      "unknown, uncorrectable memory, " +
                      std::to_string(nPages) + " pages"),
              1)
        << r.outText;
    EXPECT_EQ(r.Count("Error: 1 childred failed to exit with 0 status"), 1);
    EXPECT_EQ(r.CountPrefix("Error: " + pid + ": VerifyFF bad page"), 0) << r.outText;
    EXPECT_EQ(r.CountPrefix("Error: " + pid + ": VerifyIncremental bad page"), 0) << r.outText;
    EXPECT_EQ(r.Count("Info: Completed. fIsSpawned = 1 nChildID = 0"), 1) << r.outText;
}

// The summary's account of one child that set aside the pages of records.
void ExpectSummary(const json& doc, const std::string& summaryPath,
                   const std::vector<UncRecord>& records)
{
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(SchemaProblems(summaryPath), "");
    EXPECT_EQ(doc.value("verdict", ""), "fail");
    EXPECT_EQ(doc.value("exit_status", -1), 231);
    ASSERT_EQ(doc["children"].size(), 1u);
    const json& child = doc["children"][0];
    EXPECT_EQ(child.value("verdict", ""), "fail");
    EXPECT_EQ(child.value("exit_status", -1), 231);
    ASSERT_TRUE(child.contains("uncorrectable")) << child.dump(2);
    ASSERT_EQ(child["uncorrectable"].size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const json& u = child["uncorrectable"][i];
        const UncRecord& rec = records[i];
        char szVirtual[24];
        snprintf(szVirtual, sizeof szVirtual, "0x%016llx", rec.nVirtual);
        EXPECT_EQ(u.value("kind", ""), "uncorrectable");
        EXPECT_EQ(u.value("command", ""), rec.command);
        EXPECT_EQ(u.value("page", -1LL), rec.iPage);
        EXPECT_EQ(u.value("offset", -1LL), rec.nOffset);
        EXPECT_EQ(u.value("virtual", ""), szVirtual);
        EXPECT_EQ(u["physical"].is_null() ? "unknown" : u["physical"].get<std::string>(),
                  rec.physical);
        EXPECT_EQ(u.value("backing", ""), rec.backing);
        EXPECT_EQ(u.value("signal", ""), "SIGBUS");
        EXPECT_EQ(u.value("code", ""), rec.code);
        EXPECT_EQ(u.value("lsb", -1), rec.nLsb);
    }
}

const char* const kWriteCheckTwice = "MEMSIZE 64\nWRITEFF 64\nVERIFYFF 64\n"
                                     "WRITEINCR 64\nVERIFYINCR 64\nUSE ITERATION\nSEQTOUCH 2\n";

// A poisoned anonymous page: the checker that reads it records it and finds every other
// page good; the later writer and checker pass it over.
TEST_F(UncorrectableE2E, PoisonedAnonymousPage)
{
    const ToolResult r = Run(kWriteCheckTwice, {"PAGESTRESS_POISON_PAGES=3"});
    ASSERT_FALSE(r.timedOut) << r.outText;
    const auto poisoned = Faulted(r, "poison");
    ASSERT_EQ(poisoned.size(), 1u) << r.errText;
    const std::vector<UncRecord> records = UncRecords(r);
    ASSERT_EQ(records.size(), 1u) << r.outText;
    const UncRecord& u = records[0];
    EXPECT_EQ(u.command, "VerifyFF");
    EXPECT_EQ(u.iPage, 3);
    EXPECT_EQ(u.nVirtual, poisoned.at(3) + static_cast<unsigned long long>(u.nOffset));
    EXPECT_LT(u.nOffset, 4096);
    EXPECT_EQ(u.physical, "unknown"); // a poisoned page shows no frame
    EXPECT_EQ(u.backing, "anonymous");
    EXPECT_EQ(u.code, "BUS_ADRERR"); // what UFFDIO_POISON gives; a machine check gives AR
    EXPECT_EQ(u.nLsb, 0);
    EXPECT_EQ(r.Count("Info: " + u.pid + ": VerifyFF Completed 16 pages (64 KB)."), 1) << r.outText;
    EXPECT_EQ(r.Count("Info: " + u.pid +
                      ": VerifyIncremental Completed 16 pages (64 KB). Now 16 "
                      "pages"),
              1)
        << r.outText;
    EXPECT_EQ(r.Count("Info: " + u.pid +
                      ": VerifyIncremental passed over 1 pages set aside as uncorrectable."),
              1)
        << r.outText;
    ExpectChildGoesOn(r, u.pid, 1);
    ExpectSummary(Summary(), summary_, records);
}

// More uncorrectable pages in one check than --max-errors allows (1 without it): each is
// recorded and set aside, and the check stops as at a bad page, with a code of its own.
TEST_F(UncorrectableE2E, TooManyStopTheCheck)
{
    const ToolResult r = Run(kWriteCheckTwice, {"PAGESTRESS_POISON_PAGES=2,5"});
    ASSERT_FALSE(r.timedOut) << r.outText;
    const std::vector<UncRecord> records = UncRecords(r);
    ASSERT_EQ(records.size(), 2u) << r.outText;
    EXPECT_EQ(records[0].iPage, 2);
    EXPECT_EQ(records[1].iPage, 5);
    const std::string& pid = records[0].pid;
    EXPECT_EQ(r.Count("Error: " + pid + ": VerifyFF stopped after 2 uncorrectable pages."), 1)
        << r.outText;
    EXPECT_EQ(r.Count(pid + ": Return code: -25"), 1) << r.outText;
    EXPECT_EQ(r.CountPrefix("Info: " + pid + ": VerifyIncremental Begin"), 0);
    EXPECT_EQ(r.status, 231);
    EXPECT_EQ(r.Count("Error: Child 0 (pid " + pid +
                      ", cycle 0): exit status 231, command "
                      "VERIFYFF, uncorrectable memory, 2 pages"),
              1)
        << r.outText;

    // --max-errors 2 lets the same check go on, and the script runs to its end.
    const ToolResult r2 =
        Run(kWriteCheckTwice, {"PAGESTRESS_POISON_PAGES=2,5"}, {"--max-errors", "2"});
    const std::vector<UncRecord> records2 = UncRecords(r2);
    ASSERT_EQ(records2.size(), 2u) << r2.outText;
    ExpectChildGoesOn(r2, records2[0].pid, 2);
    EXPECT_EQ(r2.Count("Info: " + records2[0].pid +
                       ": VerifyIncremental passed over 2 pages set aside as uncorrectable."),
              1)
        << r2.outText;
}

// A poisoned page of a -L pool: the whole large page is set aside and replaced by a fresh
// one of the hugetlbfs file; the record names the file and the byte offset in it.
TEST_F(UncorrectableE2E, PoisonedLargePage)
{
    SkipWithoutHugePages();
    if (IsSkipped())
        return;
    const ToolResult r = Run("MEMSIZE 8192\nWRITEFF 8192\nVERIFYFF 8192\nWRITEINCR 8192\n"
                             "VERIFYINCR 8192\n",
                             {"PAGESTRESS_POISON_PAGES=1"}, {"-L"});
    ASSERT_FALSE(r.timedOut) << r.outText;
    const auto poisoned = Faulted(r, "poison");
    ASSERT_EQ(poisoned.size(), 1u) << r.errText;
    const std::vector<UncRecord> records = UncRecords(r);
    ASSERT_EQ(records.size(), 1u) << r.outText;
    const UncRecord& u = records[0];
    EXPECT_EQ(u.command, "VerifyFF");
    EXPECT_EQ(u.iPage, 1);
    EXPECT_EQ(u.nVirtual, poisoned.at(1) + static_cast<unsigned long long>(u.nOffset));
    EXPECT_EQ(u.backing, "/mnt/hugefs/file" + u.pid + ":" + std::to_string(kHugePage + u.nOffset));
    EXPECT_EQ(u.code, "BUS_ADRERR");
    EXPECT_EQ(r.Count("Info: " + u.pid + ": VerifyFF Completed 4 pages (8192 KB)."), 1)
        << r.outText;
    EXPECT_EQ(r.Count("Info: " + u.pid +
                      ": VerifyIncremental passed over 1 pages set aside as uncorrectable."),
              1)
        << r.outText;
    ExpectChildGoesOn(r, u.pid, 1);
    ExpectSummary(Summary(), summary_, records);
    ExpectPutBack();
}

// The machine-check codes as a kernel with memory-failure support sends them, sent by the
// writer's thread to itself: action required for the page it just wrote, action optional
// for a page it has not reached yet; lsb 12 is one small page, lsb 21 one large page.
struct SignalCase {
    const char* szName;
    bool fHuge;
    const char* szSignal; // PAGESTRESS_SIGBUS: at page, for page, code, lsb
    long long iPage;
    const char* szCode;
    int nLsb;
};

const SignalCase kSignalCases[] = {
    {"ActionRequiredSmall", false, "2:2:4:12", 2, "BUS_MCEERR_AR", 12},
    {"ActionOptionalSmall", false, "1:9:5:12", 9, "BUS_MCEERR_AO", 12},
    {"ActionRequiredLarge", true, "0:0:4:21", 0, "BUS_MCEERR_AR", 21},
    {"ActionOptionalLarge", true, "0:2:5:21", 2, "BUS_MCEERR_AO", 21},
};

class UncorrectableSignalE2E : public UncorrectableE2E,
                               public testing::WithParamInterface<SignalCase> {};

TEST_P(UncorrectableSignalE2E, RecordedAndSetAside)
{
    const SignalCase& c = GetParam();
    if (c.fHuge)
        SkipWithoutHugePages();
    if (IsSkipped())
        return;
    const std::string script = c.fHuge ? "MEMSIZE 8192\nWRITEFF 8192\nVERIFYFF 8192\n"
                                       : "MEMSIZE 64\nWRITEFF 64\nVERIFYFF 64\n";
    std::vector<std::string> options;
    if (c.fHuge)
        options.push_back("-L");
    const ToolResult r = Run(script, {std::string("PAGESTRESS_SIGBUS=") + c.szSignal}, options);
    ASSERT_FALSE(r.timedOut) << r.outText;
    const auto sent = Faulted(r, "sigbus");
    ASSERT_EQ(sent.size(), 1u) << r.errText;
    const std::vector<UncRecord> records = UncRecords(r);
    ASSERT_EQ(records.size(), 1u) << r.outText; // lsb 21 on a large page: that page only
    const UncRecord& u = records[0];
    EXPECT_EQ(u.command, "WriteThread"); // the writer's thread took the signal
    EXPECT_EQ(u.iPage, c.iPage);
    EXPECT_EQ(u.nOffset, 64);
    EXPECT_EQ(u.nVirtual, sent.at(c.iPage));
    EXPECT_EQ(u.code, c.szCode);
    EXPECT_EQ(u.nLsb, c.nLsb);
    const long long nPage = c.fHuge ? kHugePage : 4096;
    EXPECT_EQ(u.backing,
              c.fHuge ? "/mnt/hugefs/file" + u.pid + ":" + std::to_string(c.iPage * nPage + 64)
                      : "anonymous");
    const std::string nPages = c.fHuge ? "4 pages (8192 KB)" : "16 pages (64 KB)";
    EXPECT_EQ(r.Count("Info: " + u.pid + ": VerifyFF Completed " + nPages + "."), 1) << r.outText;
    EXPECT_EQ(r.Count("Info: " + u.pid +
                      ": VerifyFF passed over 1 pages set aside as "
                      "uncorrectable."),
              1)
        << r.outText;
    EXPECT_EQ(r.status, 231);
    EXPECT_EQ(r.Count("Error: Child 0 (pid " + u.pid +
                      ", cycle 0): exit status 231, command "
                      "unknown, uncorrectable memory, 1 pages"),
              1)
        << r.outText;
    ExpectSummary(Summary(), summary_, records);
    ExpectPutBack();
}

INSTANTIATE_TEST_SUITE_P(Codes, UncorrectableSignalE2E, testing::ValuesIn(kSignalCases),
                         [](const auto& info) { return std::string(info.param.szName); });

// A SIGBUS for an address outside the pool ends the child by the signal, as it always did.
TEST_F(UncorrectableE2E, OutsideThePoolEndsTheChild)
{
    const ToolResult r =
        Run("MEMSIZE 64\nWRITEFF 64\nVERIFYFF 64\n", {"PAGESTRESS_SIGBUS=1:-1:2:0"});
    ASSERT_FALSE(r.timedOut) << r.outText;
    EXPECT_EQ(UncRecords(r).size(), 0u) << r.outText;
    EXPECT_EQ(r.status, 128 + SIGBUS);
    static const std::regex re(
        "^Error: Child 0 \\(pid \\d+, cycle 0\\): signal SIGBUS, command WRITEFF$");
    int nLines = 0;
    for (const std::string& line : r.out)
        nLines += std::regex_match(line, re) ? 1 : 0;
    EXPECT_EQ(nLines, 1) << r.outText;
}

// --mce-early asks for early warning in every child, in the threads that touch the pool;
// without it the children keep the system's default.
TEST_F(UncorrectableE2E, MceEarlyInEveryChild)
{
    const std::string script = "SPAWN 1\nMEMSIZE 64\nWRITEFF 64\n";
    const ToolResult early = Run(script, {"PAGESTRESS_REPORT_MCE=1"}, {"--mce-early"});
    const ToolResult plain = Run(script, {"PAGESTRESS_REPORT_MCE=1"});
    static const std::regex re("^mce: \\d+ policy (\\d+)$");
    for (const auto& [r, want] : {std::pair{&early, "1"}, std::pair{&plain, "2"}}) {
        EXPECT_EQ(r->status, 0) << r->outText;
        int nChildren = 0;
        for (const std::string& line : r->err) {
            std::smatch m;
            if (std::regex_match(line, m, re)) {
                ++nChildren;
                EXPECT_EQ(m[1], want) << line;
            }
        }
        EXPECT_EQ(nChildren, 2) << r->errText; // PR_MCE_KILL_EARLY is 1, the default 2
    }
}

// A native backing file cut short under the run: the page past its new end is set aside
// (the file gets its blocks back), recorded with BUS_ADRERR and the file's offset.
TEST_F(UncorrectableE2E, TruncatedBackingFile)
{
    ScratchDir native;
    ToolOptions opt;
    opt.script = "MEMSIZE 64\nWRITEFF 64\nWAIT 2\nVERIFYFF 64\nWRITEINCR 64\nVERIFYINCR 64\n";
    summary_ = dir_.path + "/summary.json";
    opt.options = {"-x", "1", "-f", "64", "-d", native.path, "--summary", summary_};
    opt.timeoutSeconds = 60;
    std::atomic<bool> fCut{false};
    opt.whileRunning = [&](pid_t pid) {
        const pid_t child = FindChild(pid);
        if (child <= 0)
            return;
        const std::string log = "/tmp/" + std::to_string(pid) + ".long_info.out";
        if (!WaitForLine(log, "Info: " + std::to_string(child) + ": Joined thread #0 from WRITE",
                         1))
            return;
        const std::string file = native.path + "/file." + std::to_string(child);
        fCut = truncate(file.c_str(), 15 * 4096) == 0; // in the WAIT: page 15 is cut off
    };
    const ToolResult r = RunTool(opt);
    r.RemoveLogs();
    ASSERT_FALSE(r.timedOut) << r.outText;
    ASSERT_TRUE(fCut.load()) << "the backing file was not cut in time";
    const std::vector<UncRecord> records = UncRecords(r);
    ASSERT_EQ(records.size(), 1u) << r.outText;
    const UncRecord& u = records[0];
    EXPECT_EQ(u.command, "VerifyFF");
    EXPECT_EQ(u.iPage, 15);
    EXPECT_EQ(u.code, "BUS_ADRERR");
    EXPECT_EQ(u.backing,
              native.path + "/file." + u.pid + ":" + std::to_string(15 * 4096 + u.nOffset));
    ExpectChildGoesOn(r, u.pid, 1);
    ExpectSummary(Summary(), summary_, records);
}

} // namespace
