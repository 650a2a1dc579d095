// --metrics with the real readers: a passing run (the kernel's corrected-error count, a
// fake EDAC tree, rises while it waits) and a failing one (one bit flipped in the child's
// pool while it waits) write their metrics into a textfile directory, promtool (Debian's
// prometheus package) parses each file and finds nothing but the unit-like name of
// pagestress_bad_bits, and a node_exporter started here on 127.0.0.1 serves the values
// over HTTP; the second run replaces the first run's file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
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

namespace {

namespace fs = std::filesystem;

constexpr const char* kPromtool = "/usr/bin/promtool";
constexpr const char* kNodeExporter = "/usr/bin/prometheus-node-exporter";

// A directory of the test's own under /tmp (mode 0755, for a reader of another user),
// removed with what is in it.
struct TmpDir {
    std::string path;
    TmpDir()
    {
        char sz[] = "/tmp/pagestress-metrics-XXXXXX";
        if (mkdtemp(sz) != nullptr && chmod(sz, 0755) == 0)
            path = sz;
    }
    ~TmpDir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// promtool's verdict on a metrics file: its status and what it printed.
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
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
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

// The value of the unlabelled sample name in exposition text; -1 when it is missing.
double ValueOf(const std::string& text, const std::string& name)
{
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (l.rfind(name + " ", 0) == 0)
            return std::stod(l.substr(name.size() + 1));
    }
    return -1;
}

// One run of wv-fault-incr.txt (MEMSIZE 400, WRITEINCR 400, WAIT 1, VERIFYINCR 400) with
// --metrics; in the WAIT the fake EDAC tree's corrected count rises to 2 (fFlip false) or
// bit 4 of byte 9 of page 5 is flipped in the child (fFlip true).
struct RunOutcome {
    int nStatus = -1;
    bool fDone = false; // the EDAC rise or the flip was made in time
    std::string out;
};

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
    return outcome;
}

TEST(MetricsTest, PromtoolAndNodeExporterReadPassAndFail)
{
    if (access(kPromtool, X_OK) != 0 || access(kNodeExporter, X_OK) != 0)
        GTEST_SKIP() << "promtool or prometheus-node-exporter is not installed (scripts/deps.sh)";
    TmpDir textfiles;
    TmpDir work;
    ASSERT_FALSE(textfiles.path.empty() || work.path.empty());
    const std::string edac = work.path + "/edac";
    for (const char* szFile : {"mc0/ce_count", "mc0/ue_count"}) {
        fs::create_directories(fs::path(edac + "/" + szFile).parent_path());
        ASSERT_TRUE(WriteFile(edac + "/" + szFile, "0\n"));
    }
    const std::string metrics = textfiles.path + "/pagestress.prom";
    const double dBefore = static_cast<double>(time(nullptr));

    // The passing run: corrected errors are counted, and fail nothing.
    const RunOutcome pass = RunWithMetrics(metrics, edac, false);
    ASSERT_TRUE(pass.fDone) << pass.out;
    EXPECT_EQ(pass.nStatus, 0) << pass.out;
    const std::string passText = ReadFile(metrics);
    const auto [nPassRc, passCheck] = Promtool(metrics);
    EXPECT_EQ(nPassRc, 0) << passCheck << passText;
    for (const char* szLine :
         {"pagestress_run_success 1", "pagestress_run_verdict{verdict=\"pass\"} 1",
          "pagestress_run_verdict{verdict=\"fail\"} 0",
          "pagestress_bad_pages{checker=\"VERIFYINCR\"} 0", "pagestress_bytes_written_total 409600",
          "pagestress_bytes_verified_total 409600",
          "pagestress_edac_increase{counter=\"mc0/ce_count\"} 2",
          "pagestress_edac_increase{counter=\"mc0/ue_count\"} 0"})
        EXPECT_EQ(CountLines(passText, szLine), 1) << szLine << "\n" << passText;
    EXPECT_EQ(passText.find("pagestress_bad_bits"), std::string::npos) << passText;
    const double dEnd = ValueOf(passText, "pagestress_run_end_timestamp_seconds");
    EXPECT_GE(dEnd, dBefore);
    EXPECT_LE(dEnd, static_cast<double>(time(nullptr)) + 1);
    // The WAIT 1 and the final pause: at least a second, well under the timeout.
    const double dDuration = ValueOf(passText, "pagestress_run_duration_seconds");
    EXPECT_GE(dDuration, 1.0);
    EXPECT_LT(dDuration, 60.0);

    const NodeExporter exporter(textfiles.path, work.path + "/node_exporter.log");
    ASSERT_GT(exporter.Port(), 0) << ReadFile(work.path + "/node_exporter.log");
    const std::string passServed = HttpGet(exporter.Port(), "/metrics");
    for (const char* szLine : {"node_textfile_scrape_error 0", "pagestress_run_success 1",
                               "pagestress_run_verdict{verdict=\"pass\"} 1",
                               "pagestress_bad_pages{checker=\"VERIFYINCR\"} 0",
                               "pagestress_edac_increase{counter=\"mc0/ce_count\"} 2",
                               "pagestress_bytes_written_total 409600"})
        EXPECT_EQ(CountLines(passServed, szLine), 1) << szLine << "\n" << passServed;

    // The failing run replaces the file: one bad page, one bad bit (bit 12 of a word: bit
    // 4 of its second byte), the checker's exit status.
    const RunOutcome fail = RunWithMetrics(metrics, edac, true);
    ASSERT_TRUE(fail.fDone) << fail.out;
    EXPECT_EQ(fail.nStatus, 247) << fail.out;
    const std::string failText = ReadFile(metrics);
    // The file parses; promtool's style rules find one thing only: the "_bits" in the
    // name pagestress_bad_bits, which it reads as a unit (its status 3: lint findings).
    const auto [nFailRc, failCheck] = Promtool(metrics);
    const std::string kBitsFinding =
        "pagestress_bad_bits use base unit \"bytes\" instead of \"bits\"\n";
    EXPECT_TRUE((nFailRc == 0 && failCheck.empty()) || (nFailRc == 3 && failCheck == kBitsFinding))
        << nFailRc << ": " << failCheck << failText;
    EXPECT_EQ(std::distance(fs::directory_iterator(textfiles.path), fs::directory_iterator()), 1)
        << "no temporary file is left beside it";
    const std::string failServed = HttpGet(exporter.Port(), "/metrics");
    for (const std::string& text : {failText, failServed}) {
        for (const char* szLine :
             {"pagestress_run_success 0", "pagestress_run_verdict{verdict=\"fail\"} 1",
              "pagestress_run_verdict{verdict=\"pass\"} 0", "pagestress_run_exit_status 247",
              "pagestress_bad_pages{checker=\"VERIFYINCR\"} 1", "pagestress_bad_bits{bit=\"12\"} 1",
              "pagestress_bytes_written_total 409600",
              // compared up to the bad page: pages 0 to 5
              "pagestress_bytes_verified_total 24576",
              "pagestress_edac_increase{counter=\"mc0/ce_count\"} 0"})
            EXPECT_EQ(CountLines(text, szLine), 1) << szLine << "\n" << text;
    }
    EXPECT_EQ(CountLines(failServed, "node_textfile_scrape_error 0"), 1) << failServed;
    // What the test saw, for the record of a run: the failing run's file, promtool's
    // verdict on it, and the run's samples as node_exporter served them.
    std::printf("The failing run's file:\n%spromtool check metrics: status %d%s\n%s",
                failText.c_str(), nFailRc, failCheck.empty() ? " (no output)" : "",
                failCheck.c_str());
    std::istringstream served(failServed);
    std::printf("node_exporter served:\n");
    for (std::string l; std::getline(served, l);) {
        if (l.rfind("pagestress_", 0) == 0 || l.rfind("node_textfile_scrape_error", 0) == 0)
            std::printf("%s\n", l.c_str());
    }
}

// --metrics refuses at start-up a path it must not replace (here a link to a file of the
// system), before the run does anything, and the file behind it is untouched.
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
}

} // namespace
