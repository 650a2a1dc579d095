// The run summary (--summary) of real runs: a run of two children, one of which a fault
// injected into its memory fails, with both logs on and the logs in a directory of their
// own (--log-dir); a replay with --seed; an interrupted run; a planted symbolic link and
// a missing log directory. Every summary validates against the JSON Schema.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Capture.h"
#include "support/Guards.h"
#include "support/Inject.h"
#include "support/RunTool.h"
#include "support/SummaryRun.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The numbers after the header of a log, nColumns per line.
std::vector<std::vector<long long>> LogRows(const std::string& path, size_t nColumns)
{
    std::vector<std::vector<long long>> rows;
    const auto lines = SplitLines(ReadFile(path));
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<long long> row;
        std::istringstream in(lines[i]);
        for (long long v; in >> v;)
            row.push_back(v);
        if (row.size() == nColumns)
            rows.push_back(row);
    }
    return rows;
}

const json* ChildByIndex(const json& doc, int nIndex)
{
    for (const auto& c : doc["children"]) {
        if (c["index"] == nIndex)
            return &c;
    }
    return nullptr;
}

const json* Command(const json& child, const std::string& keyword)
{
    for (const auto& c : child["commands"]) {
        if (c["keyword"] == keyword)
            return &c;
    }
    return nullptr;
}

// Two children write and check 400 KB; the test flips one bit of page 37 in child 1's
// memory while it waits, so its check fails. Both logs are on, in a directory of their own.
TEST(SummaryTest, TwoChildrenOneFailing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "writing another process's memory needs root";
    ASSERT_EQ(getpagesize(), 4096) << "the script sizes the pool for 4 KB pages";
    ScratchDir logs;
    ToolOptions opt;
    opt.options = {"-r", "-t", "1", "-x", "1", "--log-dir", logs.path};
    opt.script = "SPAWN 1\nMEMSIZE 400\nTHREAD 2\nWRITEINCR 400\nSEQTOUCH 1\nWAIT 3\n"
                 "VERIFYINCR 400\n";
    opt.timeoutSeconds = 60;
    pid_t victim = -1;
    bool fFlipped = false;
    opt.whileRunning = [&](pid_t pid) {
        const std::string log = logs.path + "/" + std::to_string(pid) + ".long_info.out";
        if (!WaitForLine(log, "Info: Wait 3 seconds.", 3))
            return;
        const auto children = ChildPids(pid);
        if (children.size() != 2)
            return;
        victim = children.back(); // child 1, forked second
        const uintptr_t address = FindIncrPage(victim, 37);
        if (address != 0)
            fFlipped = FlipBit("/proc/" + std::to_string(victim) + "/mem",
                               static_cast<off_t>(address + 8), 0x10);
    };
    const SummaryRun run = RunWithSummary(opt);
    const ToolResult& r = run.result;
    ASSERT_FALSE(r.timedOut) << r.outText;
    ASSERT_TRUE(fFlipped) << r.outText;
    EXPECT_EQ(r.status, 247) << r.outText;
    ASSERT_EQ(run.problems, "");
    const json& doc = run.doc;

    EXPECT_EQ(doc["verdict"], "fail");
    EXPECT_EQ(doc["exit_status"], r.status);
    EXPECT_EQ(doc["pid"], r.pid);
    EXPECT_EQ(doc["backing"]["type"], "anonymous");
    EXPECT_EQ(doc["page_size"], 4096);
    EXPECT_EQ(doc["logs"]["directory"], logs.path);
    EXPECT_EQ(doc["script"]["commands"].size(), 7u);
    EXPECT_EQ(doc["script"]["commands"][3]["keyword"], "WRITEINCR");
    EXPECT_EQ(doc["script"]["sha256"].get<std::string>().size(), 64u);
    ASSERT_EQ(doc["children"].size(), 2u);

    static const std::regex kSeed(R"(Info: ([0-9]+): Seed ([0-9]+))");
    std::smatch m;
    std::map<long long, long long> seeds;
    for (const auto& l : r.out) {
        if (std::regex_match(l, m, kSeed))
            seeds[std::stoll(m[1].str())] = std::stoll(m[2].str());
    }
    for (int k = 0; k < 2; ++k) {
        const json* c = ChildByIndex(doc, k);
        ASSERT_NE(c, nullptr) << k;
        const bool fVictim = (*c)["pid"] == victim;
        EXPECT_EQ((*c)["verdict"], fVictim ? "fail" : "pass") << k;
        EXPECT_EQ((*c)["exit_status"], fVictim ? 247 : 0) << k;
        EXPECT_EQ((*c)["cycle"], 0);
        EXPECT_TRUE((*c)["reported"].get<bool>());
        EXPECT_EQ((*c)["seed"], seeds[(*c)["pid"].get<long long>()]) << "the seed it printed";
        const json* write = Command(*c, "WRITEINCR");
        ASSERT_NE(write, nullptr);
        EXPECT_EQ((*write)["pages"], 100);
        EXPECT_EQ((*write)["bytes"], 409600);
        EXPECT_EQ((*write)["result"], 0);
        const json* touch = Command(*c, "SEQTOUCH");
        ASSERT_NE(touch, nullptr);
        EXPECT_GT((*touch)["iterations"].get<long long>(), 0);
        const json* check = Command(*c, "VERIFYINCR");
        ASSERT_NE(check, nullptr);
        EXPECT_EQ((*check)["result"], fVictim ? -9 : 0);
        EXPECT_EQ((*check)["pages"], fVictim ? 38 : 100) << "compared up to the bad page";
        if (fVictim) {
            ASSERT_EQ((*check)["errors"].size(), 1u);
            const json& e = (*check)["errors"][0];
            EXPECT_EQ(e["page"], 37);
            EXPECT_EQ(e["offset"], 8);
            EXPECT_EQ(e["expected"], "0x00000025");
            EXPECT_EQ(e["found"], "0x00000035");
            EXPECT_EQ(e["state"], "stuck");
        }
    }

    // The per-second totals are those of the rate logs, the samples those of the time logs.
    ASSERT_TRUE(doc.contains("access_rate"));
    EXPECT_EQ(doc["access_rate"].size(), 3u) << "the parent and both children";
    for (const auto& rate : doc["access_rate"]) {
        long long nSum[3] = {0, 0, 0};
        const auto rows = LogRows(rate["log"], 3);
        for (const auto& row : rows)
            for (int k = 0; k < 3; ++k)
                nSum[k] += row[static_cast<size_t>(k)];
        EXPECT_EQ(rate["touch"], nSum[0]);
        EXPECT_EQ(rate["write"], nSum[1]);
        EXPECT_EQ(rate["access"], nSum[2]);
        EXPECT_EQ(rate["seconds"], rows.size());
    }
    ASSERT_TRUE(doc.contains("access_time"));
    EXPECT_EQ(doc["access_time"].size(), 2u);
    for (const auto& t : doc["access_time"]) {
        const auto rows = LogRows(t["log"], 1);
        EXPECT_EQ(t["samples"], rows.size());
        ASSERT_FALSE(rows.empty());
        const double dHz = t["tsc_hz"];
        EXPECT_GT(dHz, 1e8);
        long long nMin = rows[0][0];
        long long nMax = rows[0][0];
        for (const auto& row : rows) {
            nMin = std::min(nMin, row[0]);
            nMax = std::max(nMax, row[0]);
        }
        const double dLow = nMin * 1e9 / dHz - 0.01;
        const double dHigh = nMax * 1e9 / dHz + 0.01;
        for (const char* szKey : {"min", "p50", "p90", "p99", "max", "mean"}) {
            EXPECT_GE(t[szKey].get<double>(), dLow) << szKey;
            EXPECT_LE(t[szKey].get<double>(), dHigh) << szKey;
        }
    }

    // The logs went to the directory asked for, none to /tmp.
    for (const auto& c : doc["children"]) {
        const std::string pid = std::to_string(c["pid"].get<long long>());
        EXPECT_TRUE(fs::exists(logs.path + "/" + pid + ".access_rate.out"));
        EXPECT_TRUE(fs::exists(logs.path + "/" + pid + ".access_time.out"));
        EXPECT_FALSE(fs::exists("/tmp/" + pid + ".access_rate.out"));
        EXPECT_FALSE(fs::exists("/tmp/" + pid + ".access_time.out"));
    }
    EXPECT_FALSE(fs::exists("/tmp/" + std::to_string(r.pid) + ".long_info.out"));
    EXPECT_TRUE(fs::exists(logs.path + "/" + std::to_string(r.pid) + ".long_info.out"));
    // The children's parts were handed over and removed.
    for (const auto& e : fs::directory_iterator("/tmp"))
        EXPECT_EQ(e.path().filename().string().rfind("pagestress-parts-", 0), std::string::npos)
            << e.path();
    EXPECT_EQ((fs::status(run.path).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);
}

// The C library's sequence for seed, as WRITERANDOM writes it from word 0 of page 0.
std::vector<uint32_t> Sequence(unsigned int seed, size_t nWords)
{
    srandom(seed);
    std::vector<uint32_t> words(nWords);
    for (auto& w : words)
        w = static_cast<uint32_t>(rand());
    return words;
}

// With --seed the random pattern is the same in every run: child 0 of both runs writes the
// seed's sequence into its backing file, and the summary records the seed.
TEST(SummaryTest, SeedReplaysTheRandomPattern)
{
    ASSERT_EQ(getpagesize(), 4096) << "the script sizes the pool for 4 KB pages";
    const std::vector<uint32_t> want = Sequence(271828, 25 * 1024);
    for (int nRun = 0; nRun < 2; ++nRun) {
        ScratchDir data("/dev/shm");
        ToolOptions opt;
        opt.options = {"--seed", "271828", "-f", "100", "-d", data.path};
        opt.script = "MEMSIZE 100\nTHREAD 3\nWRITERANDOM 100\nWAIT 2\nVERIFYRANDOM 100\n";
        std::string bytes;
        // The file has its full size as soon as the pool grows, before the writers fill it:
        // read until it holds the sequence or the child's WAIT has long passed.
        const auto holdsWant = [&] {
            return bytes.size() == want.size() * 4 &&
                   memcmp(bytes.data(), want.data(), bytes.size()) == 0;
        };
        opt.whileRunning = [&](pid_t pid) {
            const pid_t child = FindChild(pid);
            const std::string file = data.path + "/file." + std::to_string(child);
            for (int i = 0; i < 200 && !holdsWant(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                bytes = ReadFile(file);
            }
        };
        const SummaryRun run = RunWithSummary(opt);
        const ToolResult& r = run.result;
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 0) << r.outText;
        ASSERT_EQ(bytes.size(), want.size() * 4) << "run " << nRun;
        EXPECT_EQ(memcmp(bytes.data(), want.data(), bytes.size()), 0) << "run " << nRun;
        static const std::regex kSeed(R"(Info: [0-9]+: Seed [0-9]+)");
        EXPECT_EQ(std::count_if(r.out.begin(), r.out.end(),
                                [](const std::string& l) { return std::regex_match(l, kSeed); }),
                  0)
            << "with --seed no child prints its seed";
        ASSERT_EQ(run.problems, "");
        EXPECT_EQ(run.doc["seed"], 271828);
        EXPECT_EQ(run.doc["children"][0]["seed"], 271828);
        EXPECT_EQ(run.doc["verdict"], "pass");
    }
}

// An interrupted run still leaves a valid summary, marked interrupted.
TEST(SummaryTest, InterruptedRunLeavesASummary)
{
    ToolOptions opt;
    opt.options = {"-x", "1"};
    opt.script = "SPAWN 1\nMEMSIZE 4096\nWRITEFF 4096\nWAIT 60\n";
    opt.whileRunning = [&](pid_t pid) {
        if (WaitForLine("/tmp/" + std::to_string(pid) + ".long_info.out", "Info: Wait 60 seconds.",
                        3))
            kill(pid, SIGTERM);
    };
    const SummaryRun run = RunWithSummary(opt);
    const ToolResult& r = run.result;
    r.RemoveLogs();
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    ASSERT_EQ(run.problems, "");
    const json& doc = run.doc;
    EXPECT_EQ(doc["verdict"], "interrupted");
    EXPECT_EQ(doc["signal"], "SIGTERM");
    EXPECT_EQ(doc["exit_status"], 128 + SIGTERM);
    ASSERT_EQ(doc["children"].size(), 2u);
    for (const auto& c : doc["children"]) {
        EXPECT_EQ(c["verdict"], "interrupted");
        // The WAIT was cut short: its entry says it did not complete.
        ASSERT_FALSE(c["commands"].empty());
        const json& last = c["commands"].back();
        EXPECT_EQ(last["keyword"], "WAIT");
        EXPECT_EQ(last["completed"], false);
    }
}

// A summary path the run must not replace (a symbolic link, a directory, a file of another
// user), or a log directory that does not exist, ends the run at start-up with status 1
// and changes nothing; the metrics path is refused alike.
TEST(SummaryTest, RefusedOutputs)
{
    ScratchDir out;
    const std::string target = out.path + "/target";
    ASSERT_TRUE(WriteFile(target, "keep\n"));
    const std::string link = out.path + "/link.json";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string dir = out.path + "/dir.json";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string theirs = out.path + "/theirs.json";
    ASSERT_TRUE(WriteFile(theirs, "theirs\n"));
    const bool fRoot = geteuid() == 0;
    if (fRoot)
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    struct Case {
        std::string path;
        const char* szWhy;
    };
    std::vector<Case> cases = {{link, "it is a symbolic link"}, {dir, "it is not a regular file"}};
    if (fRoot) // only root can give a file to another user
        cases.push_back({theirs, "it is a file of another user (uid 65534)"});
    for (const Case& c : cases) {
        for (const char* szOption : {"--summary", "--metrics"}) {
            SCOPED_TRACE(std::string(szOption) + " " + c.path);
            const ToolResult r = RunScript("MEMSIZE 64\n", {szOption, c.path});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out,
                      std::vector<std::string>{std::string("Error: Can't write the ") +
                                               (szOption[2] == 's' ? "summary " : "metrics ") +
                                               c.path + ": " + c.szWhy + "."});
        }
    }
    EXPECT_EQ(ReadFile(target), "keep\n");
    EXPECT_EQ(ReadFile(theirs), "theirs\n");
    EXPECT_TRUE(fs::is_empty(dir));

    const std::string missing = out.path + "/no-such-dir";
    const ToolResult noDir = RunScript("MEMSIZE 64\n", {"--log-dir", missing, "-r"});
    EXPECT_EQ(noDir.status, 1);
    EXPECT_EQ(noDir.Count("Error: Log directory " + missing + " is not a directory."), 1)
        << noDir.outText;
}

// An output that cannot be written at the end (its path became a directory, its directory
// went away while the run waited) is said in one line and fails a run that passed with
// status 1; the other output records that status.
TEST(SummaryTest, OutputLostAtTheEndFailsTheRun)
{
    struct Case {
        const char* szName;
        bool fSummaryLost; // else the metrics' directory is removed
    };
    for (const Case& c : {Case{"summary", true}, Case{"metrics", false}}) {
        SCOPED_TRACE(c.szName);
        ScratchDir out;
        const std::string summary = out.path + "/run.json";
        const std::string textfiles = out.path + "/textfiles";
        const std::string metrics = textfiles + "/run.prom";
        ASSERT_EQ(mkdir(textfiles.c_str(), 0755), 0);
        ToolOptions opt;
        opt.options = {"-x", "1", "--summary", summary, "--metrics", metrics};
        opt.script = "MEMSIZE 64\nWRITEFF 64\nVERIFYFF 64\nWAIT 2\n";
        bool fChanged = false;
        opt.whileRunning = [&](pid_t pid) {
            if (!WaitForLine("/tmp/" + std::to_string(pid) + ".long_info.out",
                             "Info: Wait 2 seconds.", 1))
                return;
            fChanged =
                c.fSummaryLost ? mkdir(summary.c_str(), 0755) == 0 : rmdir(textfiles.c_str()) == 0;
        };
        const ToolResult r = RunTool(opt);
        r.RemoveLogs();
        ASSERT_FALSE(r.timedOut);
        ASSERT_TRUE(fChanged);
        EXPECT_EQ(r.status, 1) << r.outText;
        const std::string line =
            c.fSummaryLost
                ? "Error: Can't write the summary " + summary + ": it is not a regular file."
                : "Error: Can't write the metrics " + metrics + ": its directory does not exist.";
        EXPECT_EQ(r.Count(line), 1) << r.outText;
        EXPECT_EQ(r.CountPrefix("Error:"), 1) << r.outText;
        if (c.fSummaryLost) {
            EXPECT_TRUE(fs::is_empty(summary)) << "nothing was written into the directory";
            const std::string text = ReadFile(metrics);
            EXPECT_NE(text.find("\npagestress_run_exit_status{profile=\"script.txt\"} 1\n"),
                      std::string::npos)
                << text;
            EXPECT_NE(
                text.find("\npagestress_run_verdict{profile=\"script.txt\",verdict=\"error\"} 1\n"),
                std::string::npos)
                << text;
        } else {
            EXPECT_EQ(SchemaProblems(summary), "");
            const json doc = ReadJson(summary);
            EXPECT_EQ(doc["exit_status"], 1);
            EXPECT_EQ(doc["verdict"], "error");
        }
    }
}

} // namespace
