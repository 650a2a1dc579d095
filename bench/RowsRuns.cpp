// Whole runs of the pagestress binary timed by the CPU time of its process tree: WRITEFF,
// VERIFYFF and VERIFYINCR, each as a script with the command repeated minus the same
// script without it, against a bare loop run as its own process on its own separately
// mapped pages; and one write-then-verify job of 1 GiB against stress-ng (information).
// The scripts are written for the run into a directory of their own. Every process these
// rows start runs on one CPU, the first the benchmark may use: on this kind of guest the
// virtual CPUs read memory at different speeds (one of two was 20 to 35% slower here), so
// a tool run and a bare run that landed on different CPUs differed by that much.
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Bare.h"
#include "Harness.h"
#include "Rows.h"

#ifndef PAGESTRESS_BIN
#define PAGESTRESS_BIN "pagestress"
#endif
#ifndef PAGESTRESS_BENCH_SCRIPTS
#define PAGESTRESS_BENCH_SCRIPTS "bench/scripts"
#endif

namespace {

constexpr long long kRunPages = 65536; // the scripts' pool: 256 MiB of 4 KB pages
constexpr size_t kPageBytes = 4096;

double Seconds(const timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// CPU seconds (user and system) of a process and the children it waited for.
double CpuOf(const rusage& ru)
{
    return Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
}

// Runs argv with standard input and output on /dev/null and returns the CPU seconds of its
// process tree; problem set when it could not start or did not end with status 0.
double RunCpu(std::vector<std::string> args, std::string& problem)
{
    int err = 0;
    const pid_t pid = SpawnQuietly(args, true, &err);
    if (pid < 0) {
        problem = "cannot start " + args[0] + ": " + strerror(err);
        return 0;
    }
    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && problem.empty())
        problem = args[0] + " " + args.back() + " ended with status " + std::to_string(status);
    return CpuOf(ru);
}

double RunScript(const std::string& path, std::string& problem)
{
    return RunCpu({PAGESTRESS_BIN, path}, problem);
}

// Writes a script that fills the pool with szSetup and then runs szTimed nRepeat times.
bool WriteRunScript(const std::string& path, const char* szSetup, const char* szTimed,
                    int nRepeat)
{
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    const long long nKB = kRunPages * static_cast<long long>(kPageBytes) / 1024;
    fprintf(f, "MEMSIZE %lld\nTHREAD 1\n%s %lld\n", nKB, szSetup, nKB);
    for (int r = 0; r < nRepeat; ++r)
        fprintf(f, "%s %lld\n", szTimed, nKB);
    return fclose(f) == 0;
}

enum class Job { kWriteFF, kVerifyFF, kVerifyIncr };

// The bare side of a whole run, in a process of its own forked from this one: maps
// kRunPages pages one mmap each, writes them as the script's first write does (fill and
// msync per page), then does the job nRepeat times. Returns its CPU seconds.
double RunBare(Job job, int nRepeat, std::string& problem)
{
    fflush(nullptr); // nothing buffered may be written twice
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<void*> pages(kRunPages);
        if (!BareMapPages(pages.data(), kRunPages, kPageBytes))
            _exit(2);
        auto* pRef = static_cast<unsigned char*>(aligned_alloc(kPageBytes, kPageBytes));
        if (pRef == nullptr)
            _exit(2);
        memset(pRef, 0xFF, kPageBytes);
        if (job == Job::kVerifyIncr)
            BareIncrSync(pages.data(), 0, kRunPages, kPageBytes);
        else
            BareCopySync(pages.data(), 0, kRunPages, pRef, kPageBytes);
        for (int r = 0; r < nRepeat; ++r) {
            if (job == Job::kWriteFF)
                BareCopySync(pages.data(), 0, kRunPages, pRef, kPageBytes);
            else if (job == Job::kVerifyFF &&
                     BareCompare(pages.data(), kRunPages, pRef, kPageBytes) >= 0)
                _exit(3);
            else if (job == Job::kVerifyIncr &&
                     BareCompareIncr(pages.data(), kRunPages, kPageBytes) >= 0)
                _exit(3);
        }
        _exit(0);
    }
    if (pid < 0) {
        problem = "fork failed";
        return 0;
    }
    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && problem.empty())
        problem = "a bare run ended with status " + std::to_string(status);
    return CpuOf(ru);
}

struct RunRow {
    Job job;
    const char* szName;
    const char* szSetup; // the write that fills the pool first, in both scripts
    const char* szTimed; // the command repeated in the longer script
    int nRepeat;         // enough that the timed part outweighs the set-up's variation
    double target;
};

const RunRow kRunRows[] = {
    {Job::kWriteFF, "WRITEFF whole runs, 20 x 256 MiB", "WRITEFF", "WRITEFF", 20, 0.9},
    {Job::kVerifyFF, "VERIFYFF whole runs, 100 x 256 MiB", "WRITEFF", "VERIFYFF", 100, 0.8},
    {Job::kVerifyIncr, "VERIFYINCR whole runs, 100 x 256 MiB", "WRITEINCR", "VERIFYINCR", 100,
     0.8},
};

// Keeps the calling thread, and so every process it starts, on its first allowed CPU
// while it lives; the old set comes back at the end.
class OneCpu {
  public:
    OneCpu()
    {
        fPinned = sched_getaffinity(0, sizeof old, &old) == 0;
        if (!fPinned)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &old)) {
                CPU_SET(c, &one);
                break;
            }
        }
        fPinned = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneCpu()
    {
        if (fPinned)
            (void)sched_setaffinity(0, sizeof old, &old);
    }
    OneCpu(const OneCpu&) = delete;
    OneCpu& operator=(const OneCpu&) = delete;

  private:
    cpu_set_t old{};
    bool fPinned = false;
};

} // namespace

void GroupWholeCommands()
{
    const OneCpu pin;
    char szDir[] = "/tmp/pagestress-bench-XXXXXX";
    const bool fDir = mkdtemp(szDir) != nullptr;
    for (const RunRow& rr : kRunRows) {
        std::string problem;
        const std::string with = std::string(szDir) + "/with.txt";
        const std::string without = std::string(szDir) + "/without.txt";
        if (!fDir || !WriteRunScript(with, rr.szSetup, rr.szTimed, rr.nRepeat) ||
            !WriteRunScript(without, rr.szSetup, rr.szTimed, 0)) {
            Row row;
            row.name = rr.szName;
            row.problem = std::string("cannot write its scripts in /tmp: ") + strerror(errno);
            EmitRow(row);
            continue;
        }
        Samples s;
        for (int r = 0; r < 5; ++r) {
            const double tWith = RunScript(with, problem);
            const double tWithout = RunScript(without, problem);
            s.tool.push_back(tWith - tWithout);
            const double tBareWith = RunBare(rr.job, rr.nRepeat, problem);
            const double tBareWithout = RunBare(rr.job, 0, problem);
            s.bare.push_back(tBareWith - tBareWithout);
        }
        unlink(with.c_str());
        unlink(without.c_str());
        const double nBytes = static_cast<double>(rr.nRepeat) * kRunPages * kPageBytes;
        Row row = RateRow(rr.szName, "GB/s", nBytes / kGB, s, rr.target);
        row.problem = problem;
        EmitRow(row);
    }
    if (fDir)
        rmdir(szDir);
}

void GroupPeer()
{
    Row row;
    row.name = "WRITEFF + VERIFYFF 1 GiB job (bare = stress-ng)";
    row.fInfo = true;
    if (access("/usr/bin/stress-ng", X_OK) != 0) {
        row.problem = "stress-ng not installed";
        EmitRow(row);
        return;
    }
    const OneCpu pin;
    std::string problem;
    Samples s;
    for (int r = 0; r < 5; ++r) {
        s.tool.push_back(
            RunScript(std::string(PAGESTRESS_BENCH_SCRIPTS) + "/peer-write-verify.txt", problem));
        s.bare.push_back(RunCpu({"/usr/bin/stress-ng", "--vm", "1", "--vm-bytes", "1G",
                                 "--vm-method", "write64", "--verify", "--vm-ops", "1"},
                                problem));
    }
    row = RateRow(row.name, "GB/s", 1073741824.0 / kGB, s, 0);
    row.fInfo = true;
    row.problem = problem;
    EmitRow(row);
}
