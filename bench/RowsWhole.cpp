// Whole runs of the pagestress binary on bench/scripts/instrument-cost.txt, plain, with
// -r and with -t: the cost per page access that each option adds to a real run, against
// the cost of the semaphore calls (and time-stamp reads) that the option must make.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/sem.h>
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

// The script maps 16,384 pages, writes each once and reads each in 50 passes.
constexpr long long kScriptPages = 16384;
constexpr long long kScriptAccesses = kScriptPages * 51;

// A log path the tool prints as "File: /tmp/<pid>.access_rate.out" (or access_time).
bool IsToolLog(const std::string& s)
{
    const std::string szPrefix = "/tmp/";
    if (s.compare(0, szPrefix.size(), szPrefix) != 0)
        return false;
    size_t i = szPrefix.size();
    const size_t iDigits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        ++i;
    const std::string rest = s.substr(i);
    return i > iDigits && (rest == ".access_rate.out" || rest == ".access_time.out");
}

// Seconds from the start of the binary to its child's completion line; problem set when
// the run did not end normally or printed no such line. Removes the logs the run made.
double RunBinary(const std::vector<std::string>& opts, std::string& problem)
{
    std::string szScript = std::string(PAGESTRESS_BENCH_SCRIPTS) + "/instrument-cost.txt";
    std::vector<std::string> args{PAGESTRESS_BIN};
    args.insert(args.end(), opts.begin(), opts.end());
    args.push_back(szScript);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) {
        problem = "pipe failed";
        return 0;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    pid_t pid = -1;
    const double t0 = Now();
    const int err = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (err != 0) {
        close(fds[0]);
        problem = std::string("cannot start ") + argv[0] + ": " + strerror(err);
        return 0;
    }
    double tDone = 0;
    std::string pending;
    std::vector<std::string> logs;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line.rfind("Info: Completed. fIsSpawned = 1", 0) == 0 && tDone == 0)
                tDone = Now() - t0;
            if (line.rfind("File: ", 0) == 0 && IsToolLog(line.substr(6)))
                logs.push_back(line.substr(6));
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    for (const std::string& log : logs)
        unlink(log.c_str());
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        problem = "a run ended with status " + std::to_string(status);
    else if (tDone == 0)
        problem = "a run printed no completion line for its child";
    return tDone;
}

union SemArg {
    int val;
};

} // namespace

void GroupWholeRuns()
{
    // The bare side: the same number of page accesses over a pool of the same size.
    std::vector<void*> pages(kScriptPages);
    if (!BareMapPages(pages.data(), kScriptPages, 4096)) {
        Row failed;
        failed.name = "whole runs";
        failed.problem = "the bare pool could not be mapped";
        EmitRow(failed);
        return;
    }
    PreTouch(pages.data(), kScriptPages);
    const int idA = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    const int idB = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    for (int id : {idA, idB})
        (void)semctl(id, 0, SETVAL, SemArg{1}); // our own fresh sets
    auto pSamples = std::make_unique<BareSamples>();
    pSamples->idSem = idA;
    long long nA = 0;
    long long nB = 0;
    const long long nPasses = kScriptAccesses / kScriptPages;

    Samples rateWithout;
    Samples rateWith;
    Samples timeWithout;
    Samples timeWith;
    std::string problem;
    for (int r = 0; r < 3; ++r) {
        const double tPlain = RunBinary({}, problem);
        rateWithout.tool.push_back(tPlain);
        timeWithout.tool.push_back(tPlain);
        rateWith.tool.push_back(RunBinary({"-r"}, problem));
        timeWith.tool.push_back(RunBinary({"-t", "1"}, problem));

        double t0 = Now();
        BareSeqTouch(pages.data(), 0, kScriptPages, nPasses);
        const double tBare = Now() - t0;
        rateWithout.bare.push_back(tBare);
        timeWithout.bare.push_back(tBare);
        t0 = Now();
        BareSeqTouchCounted(pages.data(), 0, kScriptPages, nPasses, idA, idB, nA, nB);
        rateWith.bare.push_back(Now() - t0);
        t0 = Now();
        BareSeqTouchTimed(pages.data(), 0, kScriptPages, nPasses, *pSamples);
        timeWith.bare.push_back(Now() - t0);
    }
    for (int id : {idA, idB})
        (void)semctl(id, 0, IPC_RMID); // our own private sets
    BareUnmapPages(pages.data(), kScriptPages, 4096);

    Row row = CostRow("-r whole run (836 K accesses)", "us/access",
                      static_cast<double>(kScriptAccesses), rateWithout, rateWith, 0.8);
    row.problem = problem;
    EmitRow(row);
    row = CostRow("-t whole run (836 K accesses)", "us/access",
                  static_cast<double>(kScriptAccesses), timeWithout, timeWith, 0.8);
    row.problem = problem;
    EmitRow(row);
}
