// Whole runs of the pagestress binary timed by the CPU time of its process tree: WRITEFF,
// VERIFYFF and VERIFYINCR, each as a script with the command twenty times minus the same
// script without it, against a bare loop run as its own process on its own separately
// mapped pages; and one write-then-verify job of 1 GiB against stress-ng (information).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Bare.h"
#include "Harness.h"
#include "Rows.h"

extern char** environ;

#ifndef PAGESTRESS_BIN
#define PAGESTRESS_BIN "pagestress"
#endif
#ifndef PAGESTRESS_BENCH_SCRIPTS
#define PAGESTRESS_BENCH_SCRIPTS "bench/scripts"
#endif

namespace {

constexpr long long kRunPages = 65536; // the scripts' pool: 256 MiB of 4 KB pages
constexpr int kRepeats = 20;           // times the scripts repeat the timed command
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
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int err = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0) {
        problem = std::string("cannot start ") + argv[0] + ": " + strerror(err);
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

double RunScript(const char* szScript, std::string& problem)
{
    return RunCpu({PAGESTRESS_BIN, std::string(PAGESTRESS_BENCH_SCRIPTS) + "/" + szScript},
                  problem);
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
    const char* szWith;    // the script with the command repeated
    const char* szWithout; // the same script without it
    double target;
};

const RunRow kRunRows[] = {
    {Job::kWriteFF, "WRITEFF whole runs, 20 x 256 MiB", "run-ff-writeff.txt", "run-ff.txt", 0.9},
    {Job::kVerifyFF, "VERIFYFF whole runs, 20 x 256 MiB", "run-ff-verifyff.txt", "run-ff.txt", 0.8},
    {Job::kVerifyIncr, "VERIFYINCR whole runs, 20 x 256 MiB", "run-incr-verifyincr.txt",
     "run-incr.txt", 0.8},
};

} // namespace

void GroupWholeCommands()
{
    const double nBytes = static_cast<double>(kRepeats) * kRunPages * kPageBytes;
    for (const RunRow& rr : kRunRows) {
        std::string problem;
        Samples s;
        for (int r = 0; r < 5; ++r) {
            const double tWith = RunScript(rr.szWith, problem);
            const double tWithout = RunScript(rr.szWithout, problem);
            s.tool.push_back(tWith - tWithout);
            const double tBareWith = RunBare(rr.job, kRepeats, problem);
            const double tBareWithout = RunBare(rr.job, 0, problem);
            s.bare.push_back(tBareWith - tBareWithout);
        }
        Row row = RateRow(rr.szName, "GB/s", nBytes / kGB, s, rr.target);
        row.problem = problem;
        EmitRow(row);
    }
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
    std::string problem;
    Samples s;
    for (int r = 0; r < 5; ++r) {
        s.tool.push_back(RunScript("peer-write-verify.txt", problem));
        s.bare.push_back(RunCpu({"/usr/bin/stress-ng", "--vm", "1", "--vm-bytes", "1G",
                                 "--vm-method", "write64", "--verify", "--vm-ops", "1"},
                                problem));
    }
    row = RateRow(row.name, "GB/s", 1073741824.0 / kGB, s, 0);
    row.fInfo = true;
    row.problem = problem;
    EmitRow(row);
}
