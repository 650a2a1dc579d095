// The touch rows (SEQTOUCH pages/s against a first-byte read loop, WSTOUCH reads/s
// against a loop with two draws per read) and the rows of the rate and time logs: each
// counted command with -r -t on against the same command with them off, in-process.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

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
#include "script/Clock.h"
#include "verify/Verify.h"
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
    const double t0 = WallSeconds();
    const int rc = Controller(nIterations - 1, szCmd, "TOUCH");
    const double t = WallSeconds() - t0;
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
    const double t0 = WallSeconds();
    const int rc = Controller(nKB, szCmd, "WRITE");
    const double t = WallSeconds() - t0;
    if (rc != 0)
        problem = "Controller reported workers that did not start";
    return t;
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
            const double t0 = WallSeconds();
            RunThreads(nThr, [&](int i) { BareSeqTouch(pMap, i * q, (i + 1) * q, kPasses); });
            return WallSeconds() - t0;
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
        const double t0 = WallSeconds();
        RunThreads(1, [&](int) { BareWsTouch(pMap, 0, n, kAlpha, kReads, gen, lock); });
        return WallSeconds() - t0;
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

// The logs rows use a 256 MiB pool: 65,536 pages of 4 KB.
constexpr long long kLogsKB = 262144;

// The counts of every slot, summed (what the rate log's lines add up to).
static long long CountedPages(bool fWrites)
{
    long long n = 0;
    for (const RateCounts& counts : rateCounts)
        n += fWrites ? counts.nWriteCount.load() : counts.nTouchCount.load();
    return n;
}

static long long CountFileLines(const char* szPath)
{
    FILE* fp = fopen(szPath, "r");
    if (fp == nullptr)
        return -1;
    long long n = 0;
    for (int c; (c = fgetc(fp)) != EOF;)
        n += c == '\n';
    fclose(fp);
    return n;
}

// The numbers on the lines of the file at szPath after its first nSkip lines.
static std::vector<double> FileNumbers(const char* szPath, long long nSkip)
{
    std::vector<double> numbers;
    FILE* fp = fopen(szPath, "r");
    if (fp == nullptr)
        return numbers;
    char szLine[64];
    for (long long k = 0; fgets(szLine, sizeof szLine, fp) != nullptr; ++k) {
        if (k >= nSkip)
            numbers.push_back(strtod(szLine, nullptr));
    }
    fclose(fp);
    return numbers;
}

void GroupLogs()
{
    BecomeChild();
    // Both logs open and the one-second tick writing them, as in a child of a -r -t run;
    // a run "off" clears the two flags, as a run without the options has them.
    accessRate = 1;
    accessTime = 1;
    InitAccessRate();
    InitAccessTime();
    StartTick();
    fIterations = 1;
    const long long n = kLogsKB * 1024 / nPagesize;
    long long nTimed = 0;  // accesses timed with the logs on: one time line per 1024
    std::string problem;   // the first thing that went wrong, for every row
    // Off, -r alone (for the information rows), or -r -t.
    enum Logs { kOff, kRateOnly, kOn };
    auto setLogs = [&](Logs logs) {
        accessRate = logs != kOff ? 1 : 0;
        accessTime = logs == kOn ? 1 : 0;
    };
    // Runs fn with the logs set so, checks that with -r the counts rose by the pages it
    // did, and returns its seconds. fWrites: fn writes pages (else it reads them); VERIFYINCR
    // alone takes no time samples.
    auto timed = [&](Logs logs, long long nPagesDone, bool fWrites,
                     const std::function<double()>& fn, bool fSampled = true) {
        setLogs(logs);
        const long long nBefore = CountedPages(fWrites);
        const double t = fn();
        const long long nRose = CountedPages(fWrites) - nBefore;
        if (nRose != (logs != kOff ? nPagesDone : 0) && problem.empty())
            problem = "the counts rose by " + std::to_string(nRose) + " for " +
                      std::to_string(nPagesDone) + " pages, -r " + (logs != kOff ? "on" : "off");
        if (logs == kOn && fSampled)
            nTimed += nPagesDone;
        return t;
    };
    const double nBytes = static_cast<double>(n) * static_cast<double>(nPagesize);

    // The first write of a new pool: its page faults included, MEMSIZE left out.
    nThreads = 1;
    auto firstWrite = [&](Logs logs) {
        (void)MemSize(0);
        if (MemSize(kLogsKB) != 0 && problem.empty())
            problem = "MEMSIZE failed";
        return timed(logs, n, true, [&] { return TimeWrite("WRITEFF", kLogsKB, problem); });
    };
    const Samples first = Alternate(
        5, [&] { return firstWrite(kOn); }, [&] { return firstWrite(kOff); });
    std::vector<Row> rows;
    rows.push_back(RateRow("first WRITEFF of a new 256 MiB pool, 1 thr", "GB/s", nBytes / kGB,
                           first, 0.9));

    for (int nThr : {1, 2}) {
        nThreads = nThr;
        auto write = [&](Logs logs) {
            return timed(logs, n, true, [&] { return TimeWrite("WRITEFF", kLogsKB, problem); });
        };
        const Samples s = Alternate(
            5, [&] { return write(kOn); }, [&] { return write(kOff); });
        rows.push_back(RateRow("WRITEFF 256 MiB, " + std::to_string(nThr) + " thr", "GB/s",
                               nBytes / kGB, s, 0.9));
    }

    nThreads = 1;
    setLogs(kOff);
    (void)TimeWrite("WRITEINCR", kLogsKB, problem);  // what VERIFYINCR checks
    auto verify = [&](Logs logs) {
        return timed(
            logs, n, false,
            [&] {
                const double t0 = WallSeconds();
                if (VerifyIncremental(kLogsKB) != 0 && problem.empty())
                    problem = "VERIFYINCR failed";
                return WallSeconds() - t0;
            },
            false);
    };
    rows.push_back(RateRow("VERIFYINCR 256 MiB", "GB/s", nBytes / kGB,
                           Alternate(
                               5, [&] { return verify(kOn); }, [&] { return verify(kOff); }),
                           0.9));

    // SEQTOUCH and WSTOUCH, each also with -r alone (information: what the counts cost
    // without the time stamps), and with one SEQTOUCH thread what the logs add per read
    // against the least they must add: the bare read with two TSC reads, a stored sample
    // and two counts.
    const long long kPasses = 50;
    const long long kReads = 5000000; // WSTOUCH reads per worker
    nWSAlpha = 10;
    auto pLogged = std::make_unique<BareLogged>();
    for (const bool fWS : {false, true}) {
        for (int nThr : {1, 2}) {
            nThreads = nThr;
            nWS = nThr;
            const long long nRead = fWS ? kReads * nThr : kPasses * (n / nThr) * nThr;
            auto touch = [&](Logs logs) {
                if (fWS)
                    SeedRandom(kBenchSeed);
                return timed(logs, nRead, false, [&] {
                    return fWS ? TimeTouch("WSTOUCH", kReads, nThr, problem)
                               : TimeTouch("SEQTOUCH", kPasses, nThr, problem);
                });
            };
            Samples s;
            Samples rateOnly;
            Samples floorOff;
            Samples floorOn;
            for (int r = 0; r < 5; ++r) {
                s.tool.push_back(touch(kOn));
                s.bare.push_back(touch(kOff));
                rateOnly.tool.push_back(touch(kRateOnly));
                rateOnly.bare.push_back(s.bare.back());
                if (fWS || nThr != 1)
                    continue;
                floorOff.tool.push_back(s.bare.back());
                floorOn.tool.push_back(s.tool.back());
                double t0 = WallSeconds();
                BareSeqTouch(pMap, 0, n, kPasses);
                floorOff.bare.push_back(WallSeconds() - t0);
                t0 = WallSeconds();
                BareSeqTouchLogged(pMap, 0, n, kPasses, *pLogged);
                floorOn.bare.push_back(WallSeconds() - t0);
            }
            const std::string thr = std::to_string(nThr) + " thr";
            const char* szUnit = fWS ? "reads/s" : "pages/s";
            rows.push_back(RateRow(fWS ? "WSTOUCH 5 M reads per thr, window 10%, " + thr
                                       : "SEQTOUCH 256 MiB x 50 passes, " + thr,
                                   szUnit, static_cast<double>(nRead), s, 0.9));
            Row info = RateRow("  same, -r alone", szUnit, static_cast<double>(nRead), rateOnly, 0);
            info.fInfo = true;
            rows.push_back(info);
            // Information: what is added per read is now within the noise of both runs,
            // and a ratio of two such figures says nothing.
            if (!floorOn.tool.empty()) {
                Row added = CostRow("  -r -t added per read, bare: runs of 1024", "ns/page",
                                    static_cast<double>(nRead) / 1000, floorOff, floorOn, 0);
                added.fInfo = true;
                rows.push_back(added);
            }
        }
    }

    // What the log says a read costs against what a bare pass over the same pages takes
    // per read, both in cycles of the time-stamp counter: SEQTOUCH with one thread, the
    // mean of the lines it wrote, against one bare pass timed whole. Both on the same one
    // CPU (the worker thread inherits it): the two CPUs of this guest read memory at
    // different speeds.
    nThreads = 1;
    cpu_set_t allowed;
    const bool fPinned = PinToFirstCpu(&allowed);
    char szTimeLog[64];
    snprintf(szTimeLog, sizeof szTimeLog, "/tmp/%d.access_time.out", static_cast<int>(getpid()));
    auto loggedMean = [&] {
        FlushAccessTimeLog();
        const long long nSkip = CountFileLines(szTimeLog);
        (void)timed(kOn, kPasses * n, false,
                    [&] { return TimeTouch("SEQTOUCH", kPasses, 1, problem); });
        FlushAccessTimeLog();
        const std::vector<double> means = FileNumbers(szTimeLog, nSkip);
        double nSum = 0;
        for (double m : means)
            nSum += m;
        if (means.empty() && problem.empty())
            problem = "SEQTOUCH with -t wrote no line";
        return means.empty() ? 0.0 : nSum / static_cast<double>(means.size());
    };
    auto bareMean = [&] {
        const unsigned long long t0 = __builtin_ia32_rdtsc();
        BareSeqTouch(pMap, 0, n, kPasses);
        return static_cast<double>(__builtin_ia32_rdtsc() - t0) /
               static_cast<double>(kPasses * n);
    };
    rows.push_back(BandRow("  SEQTOUCH -t logged mean, bare: a timed pass", "cycles",
                           Alternate(5, loggedMean, bareMean), 0.9));
    if (fPinned)
        RestoreCpus(allowed);

    alarm(0);
    setLogs(kOn);
    ClearAccessRate();
    ClearAccessTime();
    char szLog[64];
    snprintf(szLog, sizeof szLog, "/tmp/%d.access_rate.out", static_cast<int>(getpid()));
    unlink(szLog);
    snprintf(szLog, sizeof szLog, "/tmp/%d.access_time.out", static_cast<int>(getpid()));
    // Every access timed with the logs on: one line per whole 1024, after the header.
    const long long nLines = CountFileLines(szLog);
    unlink(szLog);
    if (nLines != 1 + nTimed / kAccessSamples && problem.empty())
        problem = "the access-time log has " + std::to_string(nLines) + " lines, not " +
                  std::to_string(1 + nTimed / kAccessSamples);
    for (Row& row : rows) {
        row.problem = problem;
        EmitRow(row);
    }
}
