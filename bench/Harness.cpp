// The benchmark's harness (see Harness.h): timing, rows, child groups and the table.
#include "Harness.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Bare.h"

// Turns timings of the tool and of the bare loops into rows and prints them as a table. RunGroup
// forks a child for each group. EmitRow in that child sends each row as a line of tab-separated
// fields through a pipe, and the parent adds it to rowsCollected, which PrintReport reads at the
// end. A group's printed output goes to a file in /tmp named by the child's pid, where failure
// messages and line counts are looked up. Inside a group, RunFresh forks once more for a single
// timing, and RunWithSummary starts the tool's binary and reads its JSON summary.
extern char** environ;

#ifndef PAGESTRESS_BIN
// A bare name is looked up in PATH, because SpawnQuietly uses posix_spawnp.
#define PAGESTRESS_BIN "pagestress"
#endif

#ifndef PAGESTRESS_BENCH_FLAGS
#define PAGESTRESS_BENCH_FLAGS "unknown"
#endif

// The monotonic clock does not jump when the system time is set. Its zero point is arbitrary, so
// just differences between two calls mean something.
double WallSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Takes a copy, so the sort leaves the caller's samples in run order, which CostRow needs for its
// pairs. An even count averages the middle two: 1, 2, 3, 10 gives 2.5.
double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Runs the two sides in turn, so that a slow drift of the machine, such as in clock speed or load,
// falls on both about equally.
Samples Alternate(int nRuns, const std::function<double()>& tool,
                  const std::function<double()>& bare)
{
    Samples s;
    for (int r = 0; r < nRuns; ++r) {
        s.tool.push_back(tool());
        s.bare.push_back(bare());
    }
    return s;
}

// The range as a percentage of the median: 9, 10, 12 gives 30. A median of 0 or less, which the
// differences of CostRow can produce, gives 0 instead of a meaningless percentage.
static double Spread(const std::vector<double>& v)
{
    if (v.empty())
        return 0;
    const double med = Median(v);
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return med > 0 ? (*hi - *lo) / med * 100 : 0;
}

Row RateRow(const std::string& name, const std::string& unit, double work, const Samples& s,
            double target)
{
    Row row;
    row.name = name;
    row.unit = unit;
    row.target = target;
    row.nRuns = static_cast<int>(s.tool.size());
    const double tTool = Median(s.tool);
    const double tBare = Median(s.bare);
    // The samples are times, so a shorter median is a higher rate. With 8 units of work, 2 s gives
    // 4 per second. A median of 0 gives 0 instead of a division by zero.
    row.tool = tTool > 0 ? work / tTool : 0;
    row.bare = tBare > 0 ? work / tBare : 0;
    row.spread = std::max(Spread(s.tool), Spread(s.bare));
    return row;
}

// Finds the price of a feature from runs with it and without it. The result is in microseconds per
// unit of work when the samples are in seconds: 3 s against 2 s over 1,000,000 accesses is 1 us
// each. work must not be 0.
Row CostRow(const std::string& name, const std::string& unit, double work, const Samples& without,
            const Samples& with, double target)
{
    Row row;
    row.name = name;
    row.unit = unit;
    row.target = target;
    row.fCost = true;
    row.nRuns = static_cast<int>(with.tool.size());
    std::vector<double> tool;
    std::vector<double> bare;
    // Subtracts run by run and takes the median afterwards, so one disturbed run spoils one
    // difference. Runs without a partner are ignored.
    for (size_t r = 0; r < with.tool.size() && r < without.tool.size(); ++r)
        tool.push_back((with.tool[r] - without.tool[r]) / work * 1e6);
    for (size_t r = 0; r < with.bare.size() && r < without.bare.size(); ++r)
        bare.push_back((with.bare[r] - without.bare[r]) / work * 1e6);
    row.tool = Median(tool);
    row.bare = Median(bare);
    row.spread = std::max(Spread(tool), Spread(bare));
    return row;
}

// The samples are already in the row's unit and are not divided by work. fBand makes PrintReport
// limit the ratio from above as well as from below.
Row BandRow(const std::string& name, const std::string& unit, const Samples& s, double target)
{
    Row row;
    row.name = name;
    row.unit = unit;
    row.target = target;
    row.fBand = true;
    row.nRuns = static_cast<int>(s.tool.size());
    row.tool = Median(s.tool);
    row.bare = Median(s.bare);
    row.spread = std::max(Spread(s.tool), Spread(s.bare));
    return row;
}

// Saves the allowed set before changing it, for RestoreCpus. Threads started while pinned inherit
// the single CPU, so restore the set before work that should run in parallel.
bool PinToFirstCpu(cpu_set_t* pAllowed)
{
    if (sched_getaffinity(0, sizeof *pAllowed, pAllowed) != 0)
        return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    // Looks for the first CPU this thread may use, since CPU 0 may be outside its allowed set.
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, pAllowed)) {
            CPU_SET(c, &one);
            break;
        }
    }
    (void)sched_setaffinity(0, sizeof one, &one); // unpinned runs are only noisier
    return true;
}

void RestoreCpus(const cpu_set_t& allowed)
{
    (void)sched_setaffinity(0, sizeof allowed, &allowed);
}

// --- rows and the child groups -------------------------------------------------------

static std::vector<Row> rowsCollected;
static int fdRowPipe = -1;  // in a group's child: the pipe to the parent
static pid_t pidGroup = -1; // in a group's child: its pid, which names its output file

// The child builds this path from its own pid and the parent from what fork returned, so both find
// the same file without passing the name.
static std::string GroupOutputPath(pid_t pid)
{
    char szOut[64];
    snprintf(szOut, sizeof szOut, "/tmp/pagestress-bench.%d.out", static_cast<int>(pid));
    return szOut;
}

static std::string StatusText(int status)
{
    char buf[64];
    if (WIFSIGNALED(status))
        snprintf(buf, sizeof buf, "killed by signal %d", WTERMSIG(status));
    else
        snprintf(buf, sizeof buf, "exit status %d", WEXITSTATUS(status));
    return buf;
}

// Tabs and newlines separate fields and rows on the pipe, so one inside a text would break the row
// apart.
static std::string Clean(std::string s)
{
    for (char& c : s) {
        if (c == '\n' || c == '\t')
            c = ' ';
    }
    return s;
}

// Writes 11 fields in the order that Deserialize reads them, so the two must change together.
// Seventeen significant digits bring a double back exactly.
static std::string Serialize(const Row& row)
{
    // Enough for the longest case: four doubles of at most 24 characters, an int of 11, three
    // flags and eight tabs make 118.
    char buf[128];
    std::string line = Clean(row.name) + "\t" + Clean(row.unit) + "\t";
    snprintf(buf, sizeof buf, "%.17g\t%.17g\t%.17g\t%d\t%d\t%.17g\t%d\t%d\t", row.tool,
             row.bare, row.target, row.fCost ? 1 : 0, row.nRuns, row.spread, row.fInfo ? 1 : 0,
             row.fBand ? 1 : 0);
    return line + buf + Clean(row.problem) + "\n";
}

static bool Deserialize(const std::string& line, Row& row)
{
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        // Empty fields are kept, so a row without a problem still ends in an eleventh, empty
        // field.
        f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            break;
        start = tab + 1;
    }
    // Rejects a malformed line before any part of row is changed.
    if (f.size() != 11)
        return false;
    row.name = f[0];
    row.unit = f[1];
    row.tool = strtod(f[2].c_str(), nullptr);
    row.bare = strtod(f[3].c_str(), nullptr);
    row.target = strtod(f[4].c_str(), nullptr);
    row.fCost = f[5] == "1";
    row.nRuns = atoi(f[6].c_str());
    row.spread = strtod(f[7].c_str(), nullptr);
    row.fInfo = f[8] == "1";
    row.fBand = f[9] == "1";
    row.problem = f[10];
    return true;
}

// With no pipe set, the row goes straight into this process's list. In a group's child that list
// would be lost at exit, so the row is written to the parent instead.
void EmitRow(const Row& row)
{
    if (fdRowPipe < 0) {
        rowsCollected.push_back(row);
        return;
    }
    const std::string line = Serialize(row);
    size_t done = 0;
    // A pipe may take just part of the line, so the rest is written in further rounds.
    while (done < line.size()) {
        const ssize_t n = write(fdRowPipe, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            exit(120); // the parent is gone; nothing left to report to
        done += static_cast<size_t>(n);
    }
}

// Prefers the last line that contains "Error" and otherwise takes the last line of all. A missing
// or empty file gives an empty string. Lines longer than 511 characters are read in pieces, and
// each piece counts as a line.
std::string LastErrorLine(const std::string& szPath)
{
    FILE* fp = fopen(szPath.c_str(), "r");
    if (fp == nullptr)
        return "";
    char buf[512];
    std::string last;
    std::string lastError;
    while (fgets(buf, sizeof buf, fp) != nullptr) {
        last = buf;
        if (strstr(buf, "Error") != nullptr)
            lastError = buf;
    }
    fclose(fp);
    return Clean(lastError.empty() ? last : lastError);
}

// Runs fn in a process of its own, so that a crash or exit there costs one group and not the whole
// benchmark. Rows that arrived before the failure are kept.
void RunGroup(const std::string& group, const std::function<void()>& fn)
{
    int fds[2];
    if (pipe(fds) != 0) {
        Row row;
        row.name = group;
        row.problem = "pipe failed";
        rowsCollected.push_back(row);
        return;
    }
    fflush(nullptr); // nothing buffered may be written twice
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        fdRowPipe = fds[1];
        pidGroup = getpid();
        // The name can be predicted and /tmp is shared, so O_NOFOLLOW refuses a symbolic link in
        // its place. If the open fails, the group keeps the output it inherited.
        const int fd = open(GroupOutputPath(pidGroup).c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            close(fd);
        }
        fn();
        fflush(nullptr);
        exit(0);
    }
    // The parent must give up its own write end, or the read loop below would never see the end of
    // the pipe.
    close(fds[1]);
    Row failed;
    failed.name = group;
    if (pid < 0) {
        close(fds[0]);
        failed.problem = "fork failed";
        rowsCollected.push_back(failed);
        return;
    }
    std::string pending;
    char buf[4096];
    for (;;) {
        // Reads to the end before waiting for the child. In the other order, a child with more
        // rows than the pipe holds would block in write while the parent blocks in waitpid.
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        // A read can end in the middle of a row or bring several, so complete lines are taken off
        // the front and the remainder waits for more data.
        while ((nl = pending.find('\n')) != std::string::npos) {
            Row row;
            if (Deserialize(pending.substr(0, nl), row))
                rowsCollected.push_back(row);
            pending.erase(0, nl + 1);
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string szOut = GroupOutputPath(pid);
    // Adds a row with a problem and no unit, the form PrintReport shows as FAILED.
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        failed.problem = "the group's process ended early (" + StatusText(status) +
                         "); last line: " + LastErrorLine(szOut);
        rowsCollected.push_back(failed);
    }
    // Removed after LastErrorLine above has had its chance to read it.
    unlink(szOut.c_str());
}

const std::vector<Row>& CollectedRows()
{
    return rowsCollected;
}

// --- machine state -------------------------------------------------------------------

static const char* const kMapCountPath = "/proc/sys/vm/max_map_count";

// Returns -1 when the setting cannot be opened or is not a number.
long long ReadMapCount()
{
    FILE* fp = fopen(kMapCountPath, "r");
    if (fp == nullptr)
        return -1;
    long long n = -1;
    if (fscanf(fp, "%lld", &n) != 1)
        n = -1;
    fclose(fp);
    return n;
}

// Changes a setting of the whole system that outlives this process, so the value from ReadMapCount
// is needed to put it back. Writing it takes privileges, and without them the result is false.
bool WriteMapCount(long long n)
{
    const int fd = open(kMapCountPath, O_WRONLY);
    if (fd < 0)
        return false;
    char buf[32];
    const int len = snprintf(buf, sizeof buf, "%lld\n", n);
    const bool ok = write(fd, buf, static_cast<size_t>(len)) == len;
    close(fd);
    return ok;
}

// Two threads take the even and the odd pages and write to each, so that the kernel has backed
// them with memory before anything is timed. The mark is the low byte of the index: page 300 gets
// 44.
void PreTouch(void* const* pPages, long long n)
{
    RunThreads(2, [&](int t) {
        for (long long i = t; i < n; i += 2)
            *static_cast<volatile unsigned char*>(pPages[i]) = static_cast<unsigned char>(i);
    });
}

// Checks the marks of PreTouch, so it must run before anything else changes the first byte of a
// page.
long long FirstUnmarked(void* const* pPages, long long n)
{
    for (long long i = 0; i < n; ++i) {
        if (*static_cast<const unsigned char*>(pPages[i]) != static_cast<unsigned char>(i))
            return i;
    }
    return -1;
}

// Works in a group's child, where pidGroup names the file that stdout goes to. The flush comes
// first because the file is read through a separate stream. A line with several matches counts
// once.
int CountOutputLines(const char* szText)
{
    fflush(stdout);
    FILE* fp = fopen(GroupOutputPath(pidGroup).c_str(), "r");
    if (fp == nullptr)
        return 0;
    char buf[1024];
    int n = 0;
    while (fgets(buf, sizeof buf, fp) != nullptr) {
        if (strstr(buf, szText) != nullptr)
            ++n;
    }
    fclose(fp);
    return n;
}

// Returns true at the end of the data. After an error, out still holds what came before it.
static bool ReadAll(int fd, std::string& out)
{
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Gives up silently on an error. RunFresh notices a missing result by its length.
static void WriteAll(int fd, const void* p, size_t n)
{
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        const ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        c += w;
        n -= static_cast<size_t>(w);
    }
}

// Runs fn in a forked copy of the current process, so whatever it does to memory is gone before
// the next run. The child returns its time and a problem text through the pipe.
double RunFresh(const std::function<double(std::string& problem)>& fn, std::string& problem)
{
    int fds[2];
    if (pipe(fds) != 0) {
        problem = "pipe failed";
        return 0;
    }
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string text;
        const double t = fn(text);
        // The double goes as raw bytes, which suits two copies of the same program. It comes first
        // because its size is fixed, and all that follows is the problem text.
        WriteAll(fds[1], &t, sizeof t);
        WriteAll(fds[1], text.data(), text.size());
        fflush(nullptr);
        exit(0);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        problem = "fork failed";
        return 0;
    }
    std::string data;
    (void)ReadAll(fds[0], data); // a short read shows as a missing result below
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Needs both a clean exit and at least the eight bytes of the time, since either can be
    // missing without the other.
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) || data.size() < sizeof(double)) {
        // The child inherited its output from the calling process, so its last words are in the
        // file named by the caller's pid when the caller is a group's child.
        problem = "the run's process ended early (" + StatusText(status) +
                  "); last line: " + LastErrorLine(GroupOutputPath(getpid()));
        return 0;
    }
    double t = 0;
    memcpy(&t, data.data(), sizeof t);
    // Keeps the first problem when the caller passes the same string to several runs.
    if (data.size() > sizeof t && problem.empty())
        problem = data.substr(sizeof t);
    return t;
}

// --- the report ----------------------------------------------------------------------

static std::string FirstLineWith(const char* szPath, const char* szKey)
{
    FILE* fp = fopen(szPath, "r");
    if (fp == nullptr)
        return "?";
    char buf[512];
    // Stays "?" when no line starts with the key. A match gives the text after the first colon, or
    // the whole line if it has none.
    std::string found = "?";
    while (fgets(buf, sizeof buf, fp) != nullptr) {
        if (strncmp(buf, szKey, strlen(szKey)) == 0) {
            const char* p = strchr(buf, ':');
            found = p != nullptr ? p + 1 : buf;
            break;
        }
    }
    fclose(fp);
    while (!found.empty() && (found.back() == '\n' || found.back() == ' '))
        found.pop_back();
    while (!found.empty() && found.front() == ' ')
        found.erase(0, 1);
    return found;
}

static std::string Figure(double v, const std::string& unit)
{
    char buf[32];
    if (unit == "GB/s" || unit == "us/page" || unit == "us/access")
        snprintf(buf, sizeof buf, "%.2f", v);
    else if (unit == "cycles" || unit == "ns/page")
        snprintf(buf, sizeof buf, "%.1f", v);
    else if (v >= 1e6)
        snprintf(buf, sizeof buf, "%.1f M", v / 1e6);
    else if (v >= 1e3)
        snprintf(buf, sizeof buf, "%.0f K", v / 1e3);
    else
        snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
}

static std::string TargetText(double target)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%.2f", target);
    return buf;
}

// Prints the machine's state, then the rows in the order they were collected, and counts those
// that meet their target.
void PrintReport(const std::string& szCommit, double secondsTotal, double fLoadStart)
{
    utsname u{};
    uname(&u);
    double load[3] = {0, 0, 0};
    (void)getloadavg(load, 3); // shown for context only
    printf("\npagestress benchmark\n");
    printf("  CPU:      %s, %ld online CPUs\n",
           FirstLineWith("/proc/cpuinfo", "model name").c_str(), sysconf(_SC_NPROCESSORS_ONLN));
    printf("  Kernel:   %s %s %s\n", u.sysname, u.release, u.machine);
    printf("  Memory:   %s\n", FirstLineWith("/proc/meminfo", "MemTotal").c_str());
    printf("  Compiler: g++ %s\n", __VERSION__);
    printf("  Flags:    %s\n", PAGESTRESS_BENCH_FLAGS);
    printf("  Source:   %s\n", szCommit.empty() ? "(not given)" : szCommit.c_str());
    printf("  Load:     %.2f at the start, %.2f at the end (1-minute averages); bench %.0f s\n\n",
           fLoadStart, load[0], secondsTotal);

    printf("%-46s %-10s %10s %10s %7s %6s %-4s %4s %7s\n", "row", "unit", "tool", "bare", "ratio",
           "target", "met", "runs", "spread");
    printf("%s\n", std::string(112, '-').c_str());
    int nMet = 0;
    int nRows = 0;
    for (const Row& row : rowsCollected) {
        // A problem without a unit means there are no figures to show, as with a failed group.
        // Such a row is printed but does not enter the counts below.
        if (!row.problem.empty() && row.unit.empty()) {
            printf("%-46s %s: %s\n", row.name.c_str(), row.fInfo ? "info" : "FAILED",
                   row.problem.c_str());
            continue;
        }
        // For a cost, less is better, so the fraction is turned round and a higher ratio is better
        // in both cases. A rate of 4 against a bare 5 gives 0.8, and so does a cost of 2.5 us
        // against 2 us.
        const double ratio = row.fCost ? (row.tool > 0 ? row.bare / row.tool : 0)
                                       : (row.bare > 0 ? row.tool / row.bare : 0);
        // A band is symmetric around 1: a target of 0.95 accepts 0.95 to 1.05. A row with a
        // problem does not meet its target, whatever its ratio.
        const bool met = row.problem.empty() && ratio >= row.target &&
                         (!row.fBand || ratio <= 2 - row.target);
        if (!row.fInfo) {
            ++nRows;
            nMet += met ? 1 : 0;
        }
        // After the ratio, "*" marks a cost row and "=" a band row.
        printf("%-46s %-10s %10s %10s %6.2f%s %6s %-4s %4d %6.0f%%\n", row.name.c_str(),
               row.unit.c_str(), Figure(row.tool, row.unit).c_str(),
               Figure(row.bare, row.unit).c_str(), ratio,
               row.fCost ? "*" : row.fBand ? "=" : " ",
               row.fInfo ? "-" : TargetText(row.target).c_str(),
               row.fInfo ? "info" : (met ? "yes" : "NO"), row.nRuns, row.spread);
        if (!row.problem.empty())
            printf("%-46s   not valid: %s\n", "", row.problem.c_str());
    }
    printf("%s\n", std::string(112, '-').c_str());
    printf("%d of %d rows meet their target.\n", nMet, nRows);
}

// Returns the pid, which the caller must wait for, or -1 with the error number in *pErr.
// posix_spawnp returns its error instead of setting errno.
int SpawnQuietly(std::vector<std::string> args, bool fNoErrors, int* pErr)
{
    // The pointers lead into the strings of args, which is why args is a copy of its own and must
    // not change before the spawn.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Otherwise the process keeps the caller's stderr, so its messages reach a group's output file
    // and LastErrorLine can find them.
    if (fNoErrors)
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    *pErr = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return *pErr == 0 ? pid : -1;
}

// Runs the tool to its end and parses its summary into *pDoc, which is assigned just when the run
// and the parse both succeed.
bool RunWithSummary(const std::vector<std::string>& args, nlohmann::json* pDoc,
                    std::string& problem)
{
    // mkdtemp replaces the X characters in place, so this must be a writable array. Each run gets
    // a new directory and cannot pick up an older summary.
    char szDir[] = "/tmp/pagestress-bench-logs-XXXXXX";
    if (mkdtemp(szDir) == nullptr) {
        problem = std::string("cannot make a directory in /tmp: ") + strerror(errno);
        return false;
    }
    const std::string dir = szDir;
    const std::string summary = dir + "/run.json";
    std::vector<std::string> all{PAGESTRESS_BIN, "--log-dir", dir, "--summary", summary};
    all.insert(all.end(), args.begin(), args.end());
    int err = 0;
    const pid_t pid = SpawnQuietly(all, false, &err);
    int status = -1;
    if (pid >= 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    bool fOk = false;
    if (pid < 0) {
        problem = "cannot start " + all[0] + ": " + strerror(err);
    } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        // This is the raw wait status, not the exit code: an exit with 1 appears as 256.
        problem = "a run ended with status " + std::to_string(status);
    } else {
        // A missing, empty or malformed summary makes the parser throw, and that becomes the
        // problem text instead of ending the group.
        try {
            std::ifstream in(summary);
            *pDoc = nlohmann::json::parse(in);
            fOk = true;
        } catch (const std::exception& e) {
            problem = std::string("the run's summary: ") + e.what();
        }
    }
    // With an error code passed in, a failed removal does not throw and leaves the run's result as
    // it is.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec); // the logs and the summary of this run only
    return fOk;
}
