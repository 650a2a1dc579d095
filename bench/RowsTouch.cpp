// The touch rows (SEQTOUCH pages/s against a first-byte read loop, WSTOUCH reads/s
// against a loop with two draws per read) and the in-process cost per page of the
// access counters (-r) and of the access-time samples (-t).
#include <cstdio>
#include <memory>
#include <string>
#include <sys/sem.h>
#include <unistd.h>

#include "Bare.h"
#include "Harness.h"
#include "Rows.h"
#include "common/Options.h"
#include "common/PoolState.h"
#include "common/ProcState.h"
#include "common/Random.h"
#include "common/ScriptState.h"
#include "instrument/AccessTime.h"
#include "instrument/Rate.h"
#include "pool/Pool.h"
#include "workers/Controller.h"

namespace {

// Builds a pool of nKB and touches its pages; emits a failure row and returns false
// when MEMSIZE fails.
bool MakePool(long long nKB, const char* szGroup)
{
    if (MemSize(nKB) != 0) {
        Row failed;
        failed.name = szGroup;
        failed.problem = "MEMSIZE failed";
        EmitRow(failed);
        return false;
    }
    PreTouch(pMap, nPages);
    return true;
}

// Seconds of one touch command; counts its end lines that show nIterations iterations
// and notes a problem when fewer than nWorkers of them appeared.
double TimeTouch(const char* szCmd, long long nIterations, int nWorkers, std::string& problem)
{
    char szEnd[64];
    snprintf(szEnd, sizeof szEnd, ", %lld iterations.", nIterations);
    const int nBefore = CountOutputLines(szEnd);
    const double t0 = Now();
    const int rc = Controller(nIterations - 1, szCmd, "TOUCH");
    const double t = Now() - t0;
    const int nEnded = CountOutputLines(szEnd) - nBefore;
    if (rc != 0)
        problem = "Controller reported workers that did not start";
    else if (nEnded != nWorkers && problem.empty())
        problem = std::to_string(nEnded) + " of " + std::to_string(nWorkers) +
                  " workers reported " + std::to_string(nIterations) + " iterations";
    return t;
}

double TimeWrite(const char* szCmd, long long nKB, std::string& problem)
{
    const double t0 = Now();
    const int rc = Controller(nKB, szCmd, "WRITE");
    const double t = Now() - t0;
    if (rc != 0)
        problem = "Controller reported workers that did not start";
    return t;
}

union SemArg {
    int val;
};

int NewLock()
{
    const int id = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    SemArg arg{1};
    if (id >= 0)
        (void)semctl(id, 0, SETVAL, arg); // a fresh set of our own takes its value
    return id;
}

void RemoveLock(int id)
{
    if (id >= 0)
        (void)semctl(id, 0, IPC_RMID); // our own private set; nothing else uses it
}

} // namespace

void GroupTouch()
{
    BecomeChild();
    if (!MakePool(kPoolKB, "touch rows"))
        return;
    const long long n = nPages;
    fIterations = 1;

    const long long kPasses = 50;
    for (int nThr : {1, 2}) {
        nThreads = nThr;
        const long long q = n / nThr;
        std::string problem;
        auto tool = [&] { return TimeTouch("SEQTOUCH", kPasses, nThr, problem); };
        auto bare = [&] {
            const double t0 = Now();
            RunThreads(nThr, [&](int i) { BareSeqTouch(pMap, i * q, (i + 1) * q, kPasses); });
            return Now() - t0;
        };
        Row row = RateRow("SEQTOUCH 1 GiB x 50 passes, " + std::to_string(nThr) + " thr", "pages/s",
                          static_cast<double>(kPasses * q * nThr), Alternate(5, tool, bare), 0.9);
        row.problem = problem;
        EmitRow(row);
    }

    const long long kReads = 10000000;
    const int kAlpha = 10;
    nWS = 1;
    nWSAlpha = kAlpha;
    std::string problem;
    auto tool = [&] {
        SeedRandom(kBenchSeed);
        return TimeTouch("WSTOUCH", kReads, 1, problem);
    };
    // Four bare loops: plain draws; a lock per draw, as the one generator that a
    // process's threads share needs; one lock for the two draws of a read; and the
    // tool's own NextRandomPair, which tells the generator's cost from the touch loop's.
    auto bare = [&](WsLock lock) {
        BareRandom gen;
        gen.Seed(kBenchSeed);
        const double t0 = Now();
        RunThreads(1, [&](int) { BareWsTouch(pMap, 0, n, kAlpha, kReads, gen, lock); });
        return Now() - t0;
    };
    const WsLock kLocks[] = {WsLock::kNone, WsLock::kPerDraw, WsLock::kPerRead, WsLock::kShared};
    const char* const kNames[] = {
        "WSTOUCH 10 M reads, window 10%, 1 thr", "  same, bare with a lock per draw",
        "  same, bare with a lock per read", "  same, bare drawing with NextRandomPair"};
    constexpr int kVariants = 4;
    Samples s[kVariants];
    for (int r = 0; r < 5; ++r) {
        const double t = tool();
        for (int v = 0; v < kVariants; ++v) {
            s[v].tool.push_back(t);
            s[v].bare.push_back(bare(kLocks[v]));
        }
    }
    for (int v = 0; v < kVariants; ++v) {
        Row row = RateRow(kNames[v], "reads/s", static_cast<double>(kReads), s[v], 0.8);
        row.problem = problem;
        EmitRow(row);
    }
}

// The cost rows use a 256 MiB pool: 65,536 pages, one pass or one write of each.
constexpr long long kCostKB = 262144;

void GroupRate()
{
    BecomeChild();
    if (!MakePool(kCostKB, "-r rows"))
        return;
    const long long n = nPages;
    const auto nBytes = static_cast<size_t>(nPagesize);
    fIterations = 1;
    nThreads = 1;
    accessRate = 1;
    InitAccessRate();
    const int idA = NewLock();
    const int idB = NewLock();
    long long nA = 0;
    long long nB = 0;

    Samples touchWithout;
    Samples touchWith;
    Samples writeWithout;
    Samples writeWith;
    std::string touchProblem = idSemTouchCount < 0 ? "no access-count semaphore" : "";
    std::string writeProblem = touchProblem;
    for (int r = 0; r < 5; ++r) {
        accessRate = 0;
        touchWithout.tool.push_back(TimeTouch("SEQTOUCH", 1, 1, touchProblem));
        accessRate = 1;
        const long long nTouchedBefore = nTouchCount;
        touchWith.tool.push_back(TimeTouch("SEQTOUCH", 1, 1, touchProblem));
        if (nTouchCount - nTouchedBefore != n && touchProblem.empty())
            touchProblem = "touch count rose by " + std::to_string(nTouchCount - nTouchedBefore) +
                           " for " + std::to_string(n) + " pages";

        double t0 = Now();
        BareSeqTouch(pMap, 0, n, 1);
        touchWithout.bare.push_back(Now() - t0);
        t0 = Now();
        BareSeqTouchCounted(pMap, 0, n, 1, idA, idB, nA, nB);
        touchWith.bare.push_back(Now() - t0);

        accessRate = 0;
        writeWithout.tool.push_back(TimeWrite("WRITEINCR", kCostKB, writeProblem));
        accessRate = 1;
        const long long nWrittenBefore = nWriteCount;
        writeWith.tool.push_back(TimeWrite("WRITEINCR", kCostKB, writeProblem));
        if (nWriteCount - nWrittenBefore != n && writeProblem.empty())
            writeProblem = "write count rose by " + std::to_string(nWriteCount - nWrittenBefore) +
                           " for " + std::to_string(n) + " pages";

        t0 = Now();
        BareIncrSync(pMap, 0, n, nBytes);
        writeWithout.bare.push_back(Now() - t0);
        t0 = Now();
        BareIncrSyncCounted(pMap, 0, n, nBytes, idA, idB, nA, nB);
        writeWith.bare.push_back(Now() - t0);
    }
    ClearAccessRate();
    char szLog[64];
    snprintf(szLog, sizeof szLog, "/tmp/%d.access_rate.out", static_cast<int>(getpid()));
    unlink(szLog);
    RemoveLock(idA);
    RemoveLock(idB);

    Row row = CostRow("-r added to SEQTOUCH, 1 thr", "us/page", static_cast<double>(n),
                      touchWithout, touchWith, 0.8);
    row.problem = touchProblem;
    EmitRow(row);
    row = CostRow("-r added to WRITEINCR, 1 thr", "us/page", static_cast<double>(n), writeWithout,
                  writeWith, 0.8);
    row.problem = writeProblem;
    EmitRow(row);
}

static int CountFileLines(const char* szPath)
{
    FILE* fp = fopen(szPath, "r");
    if (fp == nullptr)
        return -1;
    int n = 0;
    for (int c; (c = fgetc(fp)) != EOF;)
        n += c == '\n';
    fclose(fp);
    return n;
}

void GroupTime()
{
    BecomeChild();
    if (!MakePool(kCostKB, "-t rows"))
        return;
    const long long n = nPages;
    const auto nBytes = static_cast<size_t>(nPagesize);
    fIterations = 1;
    nThreads = 1;
    accessTime = 1;
    InitAccessTime();
    auto pSamples = std::make_unique<BareSamples>(); // 8 KB of samples: off the stack
    BareSamples& samples = *pSamples;
    samples.idSem = NewLock();

    Samples touchWithout;
    Samples touchWith;
    Samples writeWithout;
    Samples writeWith;
    std::string touchProblem = idSemAccessTime < 0 ? "no access-time semaphore" : "";
    std::string writeProblem = touchProblem;
    const int kRuns = 5;
    for (int r = 0; r < kRuns; ++r) {
        accessTime = 0;
        touchWithout.tool.push_back(TimeTouch("SEQTOUCH", 1, 1, touchProblem));
        accessTime = 1;
        touchWith.tool.push_back(TimeTouch("SEQTOUCH", 1, 1, touchProblem));

        double t0 = Now();
        BareSeqTouch(pMap, 0, n, 1);
        touchWithout.bare.push_back(Now() - t0);
        t0 = Now();
        BareSeqTouchTimed(pMap, 0, n, 1, samples);
        touchWith.bare.push_back(Now() - t0);

        accessTime = 0;
        writeWithout.tool.push_back(TimeWrite("WRITEINCR", kCostKB, writeProblem));
        accessTime = 1;
        writeWith.tool.push_back(TimeWrite("WRITEINCR", kCostKB, writeProblem));

        t0 = Now();
        BareIncrSync(pMap, 0, n, nBytes);
        writeWithout.bare.push_back(Now() - t0);
        t0 = Now();
        BareIncrSyncTimed(pMap, 0, n, nBytes, samples);
        writeWith.bare.push_back(Now() - t0);
    }
    ClearAccessTime();
    RemoveLock(samples.idSem);
    // Every access was sampled: one mean line per 1024 samples, after the header.
    char szLog[64];
    snprintf(szLog, sizeof szLog, "/tmp/%d.access_time.out", static_cast<int>(getpid()));
    const long long nLinesWanted = 1 + kRuns * 2 * n / 1024;
    const int nLines = CountFileLines(szLog);
    unlink(szLog);
    if (nLines != nLinesWanted && touchProblem.empty()) {
        touchProblem = "the access-time log has " + std::to_string(nLines) + " lines, not " +
                       std::to_string(nLinesWanted);
        writeProblem = touchProblem;
    }

    Row row = CostRow("-t added to SEQTOUCH, 1 thr", "us/page", static_cast<double>(n),
                      touchWithout, touchWith, 0.8);
    row.problem = touchProblem;
    EmitRow(row);
    row = CostRow("-t added to WRITEINCR, 1 thr", "us/page", static_cast<double>(n), writeWithout,
                  writeWith, 0.8);
    row.problem = writeProblem;
    EmitRow(row);
}
