// --metrics with the real readers: a passing run (the kernel's corrected-error count, a
// fake EDAC tree, rises while it waits), a MARCH run of another profile, a failing run
// (one bit flipped in the child's pool while it waits) and a run that failed only by an
// uncorrectable page write their metrics into one textfile directory; promtool (Debian's
// prometheus package) finds nothing to say about any of the files, and a node_exporter
// started here on 127.0.0.1 serves every series of both profiles' files, none dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <netinet/in.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/Guards.h"
#include "support/Inject.h"
#include "support/RunTool.h"
#include "support/SummaryRun.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPromtool = "/usr/bin/promtool";
constexpr const char* kNodeExporter = "/usr/bin/prometheus-node-exporter";

// A directory of the test's own under /tmp, readable by a reader of another user (mode
// 0755), removed with what is in it.
struct TmpDir : ScratchDir {
    TmpDir()
    {
        if (!path.empty() && chmod(path.c_str(), 0755) != 0)
            path.clear();
    }
};

// promtool's verdict on a metrics file: its status and what it printed (printed into the
// test's log too, as the record of what promtool said of the file).
std::pair<int, std::string> Promtool(const std::string& path)
{
    const std::string cmd = std::string(kPromtool) + " check metrics < '" + path + "' 2>&1";
    std::string out;
    FILE* fp = popen(cmd.c_str(), "r");
    if (fp == nullptr)
        return {-1, "promtool did not start"};
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, fp)) > 0;)
        out.append(buf, n);
    const int rc = pclose(fp);
    const int nStatus = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    std::printf("promtool check metrics < %s: status %d, %s\n%s", path.c_str(), nStatus,
                out.empty() ? "no output" : "output:", out.c_str());
    return {nStatus, out};
}

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel's choice).
int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof addr;
    int nPort = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLen) == 0)
        nPort = ntohs(addr.sin_port);
    if (fd >= 0)
        close(fd);
    return nPort;
}

// The body of GET http://127.0.0.1:<port><path> (HTTP/1.0, read to the end), or "" when
// the request fails or the status is not 200.
std::string HttpGet(int nPort, const std::string& path)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string response;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buf[65536];
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
                response.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    const size_t body = response.find("\r\n\r\n");
    if (response.rfind("HTTP/1.0 200", 0) != 0 && response.rfind("HTTP/1.1 200", 0) != 0)
        return "";
    return body == std::string::npos ? "" : response.substr(body + 4);
}

// A node_exporter with the textfile collector alone, on 127.0.0.1 at a free port,
// reading dir; stopped by its process id (and its log removed) when the guard goes.
class NodeExporter {
  public:
    NodeExporter(const std::string& dir, const std::string& log)
    {
        for (int nTry = 0; nTry < 3 && nPort_ < 0; ++nTry) {
            const int nPort = FreePort();
            if (nPort < 0)
                continue;
            const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(nPort);
            const std::string textfile = "--collector.textfile.directory=" + dir;
            pid_ = fork();
            if (pid_ == 0) {
                const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd >= 0) {
                    dup2(fd, STDOUT_FILENO);
                    dup2(fd, STDERR_FILENO);
                }
                execl(kNodeExporter, kNodeExporter, "--collector.disable-defaults",
                      "--collector.textfile", textfile.c_str(), listen.c_str(),
                      static_cast<char*>(nullptr));
                _exit(127);
            }
            if (pid_ < 0)
                return;
            // Up when it answers; a port someone took meanwhile makes it exit: try again.
            for (int i = 0; i < 100; ++i) {
                if (!HttpGet(nPort, "/metrics").empty()) {
                    nPort_ = nPort;
                    break;
                }
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (nPort_ < 0)
                Stop();
        }
    }
    ~NodeExporter() { Stop(); }
    NodeExporter(const NodeExporter&) = delete;
    NodeExporter& operator=(const NodeExporter&) = delete;
    int Port() const { return nPort_; }

  private:
    void Stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (kill(pid_, 0) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    pid_t pid_ = -1;
    int nPort_ = -1;
};

int CountLines(const std::string& text, const std::string& line)
{
    std::istringstream in(text);
    int n = 0;
    for (std::string l; std::getline(in, l);)
        n += l == line ? 1 : 0;
    return n;
}

// One sample of exposition text: its name with its labels sorted by name (node_exporter
// sorts them; the file need not), and its value.
using Series = std::map<std::string, double>;

Series SamplesOf(const std::string& text, const std::string& prefix = "pagestress_")
{
    Series series;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (l.rfind(prefix, 0) != 0)
            continue;
        const size_t brace = l.find('{');
        const size_t space = l.rfind(' ');
        std::string key = l.substr(0, std::min(brace, space));
        if (brace != std::string::npos && brace < space) {
            const size_t close = l.rfind('}', space);
            std::vector<std::string> labels;
            std::string label;
            bool fQuoted = false;
            for (size_t i = brace + 1; i < close; ++i) {
                const char c = l[i];
                if (c == ',' && !fQuoted) {
                    labels.push_back(label);
                    label.clear();
                    continue;
                }
                if (c == '"' && l[i - 1] != '\\')
                    fQuoted = !fQuoted;
                label += c;
            }
            if (!label.empty())
                labels.push_back(label);
            std::sort(labels.begin(), labels.end());
            key += "{";
            for (size_t k = 0; k < labels.size(); ++k)
                key += (k > 0 ? "," : "") + labels[k];
            key += "}";
        }
        series[key] = std::stod(l.substr(space + 1));
    }
    return series;
}

// The value of series key (name{labels sorted}) in samples; -1 when it is missing.
double ValueOf(const Series& samples, const std::string& key)
{
    const auto it = samples.find(key);
    return it == samples.end() ? -1 : it->second;
}

// Expects every series of want in the exposition text, with its value.
void ExpectSamples(const std::string& text, const std::vector<std::pair<std::string, double>>& want)
{
    const Series samples = SamplesOf(text);
    for (const auto& [key, value] : want)
        EXPECT_EQ(ValueOf(samples, key), value) << key << "\n" << text;
}

// What a run with --metrics left: its status, whether the test's change was made in time,
// its output and its metrics file.
struct RunOutcome {
    int nStatus = -1;
    bool fDone = false; // the EDAC rise or the flip was made in time
    std::string out;
    std::string text; // the metrics file
};

// One run of wv-fault-incr.txt (MEMSIZE 400, WRITEINCR 400, WAIT 1, VERIFYINCR 400) with
// --metrics; in the WAIT the fake EDAC tree's corrected count rises to 2 (fFlip false) or
// bit 4 of byte 9 of page 5 is flipped in the child (fFlip true).
RunOutcome RunWithMetrics(const std::string& metrics, const std::string& edacRoot, bool fFlip)
{
    ToolOptions opt;
    opt.options = {"-x", "1", "--metrics", metrics};
    opt.scriptPath = ScriptFile("wv-fault-incr.txt");
    opt.timeoutSeconds = 60;
    opt.childSetup = [&edacRoot] { setenv("PAGESTRESS_EDAC_ROOT", edacRoot.c_str(), 1); };
    RunOutcome outcome;
    opt.whileRunning = [&](pid_t pid) {
        const pid_t child = FindChild(pid);
        const std::string log = "/tmp/" + std::to_string(pid) + ".long_info.out";
        if (child <= 0 ||
            !WaitForLine(log, "Info: " + std::to_string(child) + ": Joined thread #0 from WRITE",
                         1))
            return;
        if (!fFlip) {
            outcome.fDone = WriteFile(edacRoot + "/mc0/ce_count", "2\n");
            return;
        }
        const uintptr_t page = FindIncrPage(child, 5);
        outcome.fDone = page != 0 && FlipBit("/proc/" + std::to_string(child) + "/mem",
                                             static_cast<off_t>(page + 9), 0x10);
    };
    const ToolResult r = RunTool(opt);
    r.RemoveLogs();
    outcome.nStatus = r.timedOut ? -1 : r.status;
    outcome.out = r.outText;
    outcome.text = ReadFile(metrics);
    return outcome;
}

// The EDAC tree of two counters at 0 that the runs read (PAGESTRESS_EDAC_ROOT).
bool MakeEdac(const std::string& root)
{
    for (const char* szFile : {"mc0/ce_count", "mc0/ue_count"}) {
        fs::create_directories(fs::path(root + "/" + szFile).parent_path());
        if (!WriteFile(root + "/" + szFile, "0\n"))
            return false;
    }
    return true;
}

// The series every run's file holds, with the profile label given.
std::vector<std::string> RunSeries(const std::string& profile)
{
    const std::string p = "profile=\"" + profile + "\"";
    std::vector<std::string> keys = {
        "pagestress_run_success{" + p + "}",
        "pagestress_run_interrupted{" + p + "}",
        "pagestress_run_exit_status{" + p + "}",
        "pagestress_run_end_timestamp_seconds{" + p + "}",
        "pagestress_run_duration_seconds{" + p + "}",
        "pagestress_uncorrectable_pages{" + p + "}",
        "pagestress_written_bytes{" + p + "}",
        "pagestress_verified_bytes{" + p + "}",
        "pagestress_build_info{" + p + ",version=\"" + PAGESTRESS_VERSION + "\"}",
    };
    for (const char* szVerdict : {"error", "fail", "interrupted", "pass"})
        keys.push_back("pagestress_run_verdict{" + p + ",verdict=\"" + szVerdict + "\"}");
    return keys;
}

TEST(MetricsTest, PromtoolAndNodeExporterReadTwoProfiles)
{
    if (access(kPromtool, X_OK) != 0 || access(kNodeExporter, X_OK) != 0)
        GTEST_SKIP() << "promtool or prometheus-node-exporter is not installed (scripts/deps.sh)";
    TmpDir textfiles;
    TmpDir work;
    ASSERT_FALSE(textfiles.path.empty() || work.path.empty());
    const std::string edac = work.path + "/edac";
    ASSERT_TRUE(MakeEdac(edac));
    const std::string gate = textfiles.path + "/gate.prom";
    const std::string march = textfiles.path + "/march.prom";
    const double dBefore = static_cast<double>(time(nullptr));

    // The passing run, profile wv-fault-incr.txt: corrected errors are counted, and fail
    // nothing.
    const RunOutcome pass = RunWithMetrics(gate, edac, false);
    ASSERT_TRUE(pass.fDone) << pass.out;
    EXPECT_EQ(pass.nStatus, 0) << pass.out;
    EXPECT_EQ(Promtool(gate), std::make_pair(0, std::string())) << pass.text;
    const Series passed = SamplesOf(pass.text);
    const std::string gp = "profile=\"wv-fault-incr.txt\"";
    ExpectSamples(pass.text, {{"pagestress_run_success{" + gp + "}", 1},
                              {"pagestress_run_verdict{" + gp + ",verdict=\"pass\"}", 1},
                              {"pagestress_run_verdict{" + gp + ",verdict=\"fail\"}", 0},
                              {"pagestress_run_interrupted{" + gp + "}", 0},
                              {"pagestress_bad_pages{checker=\"VERIFYINCR\"," + gp + "}", 0},
                              {"pagestress_uncorrectable_pages{" + gp + "}", 0},
                              {"pagestress_written_bytes{" + gp + "}", 409600},
                              {"pagestress_verified_bytes{" + gp + "}", 409600},
                              {"pagestress_edac_errors{counter=\"mc0/ce_count\"," + gp + "}", 2},
                              {"pagestress_edac_errors{counter=\"mc0/ue_count\"," + gp + "}", 0}});
    EXPECT_EQ(pass.text.find("pagestress_bad_bit_words"), std::string::npos) << pass.text;
    const double dEnd = ValueOf(passed, "pagestress_run_end_timestamp_seconds{" + gp + "}");
    EXPECT_GE(dEnd, dBefore);
    EXPECT_LE(dEnd, static_cast<double>(time(nullptr)) + 1);
    // The WAIT 1 and the final pause: at least a second, well under the timeout.
    const double dDuration = ValueOf(passed, "pagestress_run_duration_seconds{" + gp + "}");
    EXPECT_GE(dDuration, 1.0);
    EXPECT_LT(dDuration, 60.0);

    // A second profile on the same node, named by --metrics-label: a whole March C- of
    // 64 KB, whose five writing and five reading elements count five times its bytes each.
    ToolOptions marchOpt;
    marchOpt.options = {"--metrics", march, "--metrics-label", "march-burn"};
    marchOpt.script = "MEMSIZE 64\nMARCH 64\n";
    marchOpt.childSetup = [&edac] { setenv("PAGESTRESS_EDAC_ROOT", edac.c_str(), 1); };
    const ToolResult marchRun = RunTool(marchOpt);
    ASSERT_FALSE(marchRun.timedOut);
    EXPECT_EQ(marchRun.status, 0) << marchRun.outText;
    const std::string marchText = ReadFile(march);
    EXPECT_EQ(Promtool(march), std::make_pair(0, std::string())) << marchText;
    const Series marched = SamplesOf(marchText);
    const std::string mp = "profile=\"march-burn\"";
    EXPECT_EQ(ValueOf(marched, "pagestress_written_bytes{" + mp + "}"), 5 * 65536) << marchText;
    EXPECT_EQ(ValueOf(marched, "pagestress_verified_bytes{" + mp + "}"), 5 * 65536) << marchText;
    EXPECT_EQ(ValueOf(marched, "pagestress_bad_pages{checker=\"MARCH\"," + mp + "}"), 0);

    // node_exporter serves both files: every series of each, with its value.
    const NodeExporter exporter(textfiles.path, work.path + "/node_exporter.log");
    ASSERT_GT(exporter.Port(), 0) << ReadFile(work.path + "/node_exporter.log");
    const auto expectServed = [&](const std::string& served, const Series& want) {
        const Series got = SamplesOf(served);
        for (const auto& [key, value] : want) {
            // node_exporter writes large numbers with an exponent: compare to a millionth.
            EXPECT_NEAR(ValueOf(got, key), value, std::max(1e-6, value * 1e-12)) << key << "\n"
                                                                                 << served;
        }
        EXPECT_EQ(CountLines(served, "node_textfile_scrape_error 0"), 1) << served;
    };
    Series both = passed;
    both.insert(marched.begin(), marched.end());
    EXPECT_EQ(both.size(), passed.size() + marched.size()) << "no series of one is the other's";
    for (const std::string& profile : {"wv-fault-incr.txt", "march-burn"}) {
        for (const std::string& key : RunSeries(profile))
            EXPECT_EQ(both.count(key), 1u) << key;
    }
    const std::string passServed = HttpGet(exporter.Port(), "/metrics");
    expectServed(passServed, both);
    EXPECT_EQ(SamplesOf(passServed).size(), both.size()) << passServed;

    // The failing run replaces its profile's file: one bad page, one bad bit (bit 12 of a
    // word: bit 4 of its second byte), the checker's exit status; promtool has nothing to
    // say of it either.
    const RunOutcome fail = RunWithMetrics(gate, edac, true);
    ASSERT_TRUE(fail.fDone) << fail.out;
    EXPECT_EQ(fail.nStatus, 247) << fail.out;
    EXPECT_EQ(Promtool(gate), std::make_pair(0, std::string())) << fail.text;
    EXPECT_EQ(std::distance(fs::directory_iterator(textfiles.path), fs::directory_iterator()), 2)
        << "no temporary file is left beside them";
    const Series failed = SamplesOf(fail.text);
    ExpectSamples(fail.text, {{"pagestress_run_success{" + gp + "}", 0},
                              {"pagestress_run_verdict{" + gp + ",verdict=\"fail\"}", 1},
                              {"pagestress_run_verdict{" + gp + ",verdict=\"pass\"}", 0},
                              {"pagestress_run_exit_status{" + gp + "}", 247},
                              {"pagestress_bad_pages{checker=\"VERIFYINCR\"," + gp + "}", 1},
                              {"pagestress_bad_bit_words{bit=\"12\"," + gp + "}", 1},
                              {"pagestress_written_bytes{" + gp + "}", 409600},
                              // compared up to the bad page: pages 0 to 5
                              {"pagestress_verified_bytes{" + gp + "}", 24576},
                              {"pagestress_edac_errors{counter=\"mc0/ce_count\"," + gp + "}", 0}});
    Series after = failed;
    after.insert(marched.begin(), marched.end());
    const std::string failServed = HttpGet(exporter.Port(), "/metrics");
    expectServed(failServed, after);
    EXPECT_EQ(SamplesOf(failServed).size(), after.size()) << failServed;

    // What the test saw, for the record of a run: the failing run's file, and the samples
    // of both profiles as node_exporter served them.
    std::printf("The failing run's file:\n%s", fail.text.c_str());
    std::istringstream served(failServed);
    std::printf("node_exporter served:\n");
    for (std::string l; std::getline(served, l);) {
        if (l.rfind("pagestress_", 0) == 0 || l.rfind("node_textfile_scrape_error", 0) == 0)
            std::printf("%s\n", l.c_str());
    }
}

// A run that failed only by an uncorrectable page (the writer's thread gets the SIGBUS of
// a machine check, the page is set aside and the run goes on) has its own sample, which
// promtool passes.
TEST(MetricsTest, UncorrectablePageHasItsSample)
{
    if (access(kPromtool, X_OK) != 0)
        GTEST_SKIP() << "promtool is not installed (scripts/deps.sh)";
    TmpDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string metrics = dir.path + "/unc.prom";
    ToolOptions opt;
    opt.options = {"--metrics", metrics};
    opt.script = "MEMSIZE 64\nWRITEFF 64\nVERIFYFF 64\n";
    const char* szAsan = getenv("ASAN_OPTIONS");
    opt.prefix = {"env", std::string("LD_PRELOAD=") + PAGESTRESS_POISON_LIB,
                  std::string("ASAN_OPTIONS=") + (szAsan != nullptr ? szAsan : "") +
                      ":verify_asan_link_order=0",
                  "PAGESTRESS_SIGBUS=2:2:4:12"}; // page 2, action required, one small page
    opt.timeoutSeconds = 60;
    const ToolResult r = RunTool(opt);
    ASSERT_FALSE(r.timedOut) << r.outText;
    EXPECT_EQ(r.status, 231) << r.outText << r.errText;
    const std::string text = ReadFile(metrics);
    EXPECT_EQ(Promtool(metrics), std::make_pair(0, std::string())) << text;
    const std::string p = "profile=\"script.txt\"";
    ExpectSamples(text, {{"pagestress_uncorrectable_pages{" + p + "}", 1},
                         {"pagestress_run_verdict{" + p + ",verdict=\"fail\"}", 1},
                         {"pagestress_run_exit_status{" + p + "}", 231},
                         {"pagestress_bad_pages{checker=\"VERIFYFF\"," + p + "}", 0}});
}

// --metrics refuses at start-up a path it must not replace (here a link to a file of the
// system), before the run does anything, and the file behind it is untouched; an empty
// --metrics-label is refused as a bad option.
TEST(MetricsTest, RefusedPathEndsTheRunAtStartUp)
{
    TmpDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string link = dir.path + "/run.prom";
    ASSERT_EQ(symlink("/etc/passwd", link.c_str()), 0);
    const ToolResult r = RunScript("MEMSIZE 64\n", {"--metrics", link});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1) << r.outText;
    EXPECT_EQ(r.out, std::vector<std::string>{"Error: Can't write the metrics " + link +
                                              ": it is a symbolic link."});
    EXPECT_NE(ReadFile("/etc/passwd").find("root:"), std::string::npos);

    const ToolResult empty = RunScript("MEMSIZE 64\n", {"--metrics-label", ""});
    EXPECT_EQ(empty.status, 255);
    EXPECT_EQ(empty.err, (std::vector<std::string>{
                             "Error: --metrics-label needs a text of at least one character",
                             "Invalid option 63...."}));
    EXPECT_TRUE(empty.out.empty()) << empty.outText;
}

} // namespace
