// The writer and checker rows: WRITENULL, WRITEFF, WRITECYCLE, WRITEINCR and WRITERANDOM
// over a 1 GiB pool against a fill plus msync per page, and the five checkers against a
// compare per page. All on one pool whose pages are touched before the first row.
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "Bare.h"
#include "Harness.h"
#include "Rows.h"
#include "common/PoolState.h"
#include "common/ProcState.h"
#include "common/ScriptState.h"
#include "pool/Pool.h"
#include "verify/Verify.h"
#include "workers/Controller.h"

namespace {

enum class Kind { kNull, kFF, kCycle, kIncr, kRandom };

struct KindRow {
    Kind kind;
    const char* szWrite;
    const char* szVerify;
    int (*verify)(long long nKB);
};

const KindRow kKinds[] = {
    {Kind::kNull, "WRITENULL", "VERIFYNULL", VerifyNULL},
    {Kind::kFF, "WRITEFF", "VERIFYFF", VerifyFF},
    {Kind::kCycle, "WRITECYCLE", "VERIFYCYCLE", VerifyCycle},
    {Kind::kIncr, "WRITEINCR", "VERIFYINCR", VerifyIncremental},
    {Kind::kRandom, "WRITERANDOM", "VERIFYRANDOM", VerifyRandom},
};

// Reference pages of the bare loops, one page each, made once.
struct Refs {
    unsigned char* pZero;
    unsigned char* pFF;
    unsigned char* pCycle[16];
};

unsigned char* NewPage(size_t nBytes, int value)
{
    auto* p = static_cast<unsigned char*>(aligned_alloc(4096, nBytes));
    if (p == nullptr)
        abort(); // a few pages of heap; without them there is nothing to measure
    memset(p, value, nBytes);
    return p;
}

// Overwrites every page with a byte that no pattern holds, so that a write that did
// nothing is seen, and every run starts from the same state of the pool.
void Scribble(long long n, size_t nBytes)
{
    RunThreads(2, [&](int t) {
        for (long long i = t; i < n; i += 2)
            memset(pMap[i], 0x5A, nBytes);
    });
}

// First page (from 0) that does not hold what the writer of kind puts there, or -1.
long long FirstBad(Kind kind, const Refs& refs, long long n, size_t nBytes)
{
    BareRandom gen;
    switch (kind) {
    case Kind::kNull:
        return BareCompare(pMap, n, refs.pZero, nBytes);
    case Kind::kFF:
        return BareCompare(pMap, n, refs.pFF, nBytes);
    case Kind::kCycle:
        return BareCompareCycle(pMap, n, refs.pCycle, nBytes);
    case Kind::kIncr:
        return BareCompareIncr(pMap, n, nBytes);
    case Kind::kRandom:
        gen.Seed(kBenchSeed);
        return BareCompareRandom(pMap, n, nBytes, gen);
    }
    return 0;
}

// The bare writer: nThr threads, thread i the pages from n * i / nThr up to thread i + 1's
// first page, each with a generator of its own standing at its first page.
void BareWrite(Kind kind, const Refs& refs, int nThr, long long n, size_t nBytes)
{
    RunThreads(nThr, [&](int i) {
        const long long iFirst = n * i / nThr;
        const long long nEach = n * (i + 1) / nThr - iFirst;
        switch (kind) {
        case Kind::kNull:
            BareCopySync(pMap, iFirst, nEach, refs.pZero, nBytes);
            break;
        case Kind::kFF:
            BareCopySync(pMap, iFirst, nEach, refs.pFF, nBytes);
            break;
        case Kind::kCycle:
            BareCycleSync(pMap, iFirst, nEach, refs.pCycle, nBytes);
            break;
        case Kind::kIncr:
            BareIncrSync(pMap, iFirst, nEach, nBytes);
            break;
        case Kind::kRandom: {
            BareRandom gen;
            gen.SeedAt(kBenchSeed, static_cast<unsigned long long>(iFirst) * (nBytes / 4));
            BareRandomSync(pMap, iFirst, nEach, nBytes, gen);
            break;
        }
        }
    });
}

void WriteRow(const KindRow& k, const Refs& refs, int nThr, long long n, size_t nBytes)
{
    std::string problem;
    int nRun = 0;
    auto tool = [&] {
        Scribble(n, nBytes);
        nThreads = nThr;
        const double t0 = WallSeconds();
        const int rc = Controller(kPoolKB, k.szWrite, "WRITE");
        const double t = WallSeconds() - t0;
        // The random pattern costs a generator pass to check; the first run shows it.
        const bool fCheck = k.kind != Kind::kRandom || nRun++ == 0;
        const long long bad = fCheck ? FirstBad(k.kind, refs, n, nBytes) : -1;
        if (rc != 0)
            problem = "Controller reported workers that did not start";
        else if (bad >= 0)
            problem = "page " + std::to_string(bad) + " does not hold the pattern after the write";
        return t;
    };
    auto bare = [&] {
        Scribble(n, nBytes);
        const double t0 = WallSeconds();
        BareWrite(k.kind, refs, nThr, n, nBytes);
        return WallSeconds() - t0;
    };
    Row row = RateRow(std::string(k.szWrite) + " 1 GiB, " + std::to_string(nThr) + " thr", "GB/s",
                      static_cast<double>(n) * static_cast<double>(nBytes) / kGB,
                      Alternate(5, tool, bare), 0.9);
    row.problem = problem;
    EmitRow(row);
}

long long BareVerify(Kind kind, const Refs& refs, long long n, size_t nBytes)
{
    return FirstBad(kind, refs, n, nBytes);
}

void VerifyRow(const KindRow& k, const Refs& refs, long long n, size_t nBytes)
{
    std::string problem;
    nThreads = 1;
    if (Controller(kPoolKB, k.szWrite, "WRITE") != 0 || FirstBad(k.kind, refs, n, nBytes) >= 0)
        problem = std::string(k.szWrite) + " did not prepare the pool";
    auto tool = [&] {
        const double t0 = WallSeconds();
        const int rc = k.verify(kPoolKB);
        const double t = WallSeconds() - t0;
        if (rc != 0 && problem.empty())
            problem = "the checker failed a correct pool";
        return t;
    };
    auto bare = [&] {
        const double t0 = WallSeconds();
        const long long bad = BareVerify(k.kind, refs, n, nBytes);
        const double t = WallSeconds() - t0;
        if (bad >= 0 && problem.empty())
            problem = "the bare compare found page " + std::to_string(bad) + " different";
        return t;
    };
    const Samples s = Alternate(3, tool, bare);
    // One changed byte in the last page must be found: the checker read the whole pool.
    // For VERIFYINCR the byte lies in the last compared word.
    auto* pLast = static_cast<unsigned char*>(pMap[n - 1]);
    const size_t iByte = k.kind == Kind::kIncr ? nBytes - 5 : nBytes - 1;
    pLast[iByte] ^= 0x01;
    const int rcBad = k.verify(kPoolKB);
    pLast[iByte] ^= 0x01;
    if (rcBad != -1 && problem.empty())
        problem = "the checker passed a pool with a changed byte in its last page";
    Row row = RateRow(std::string(k.szVerify) + " 1 GiB", "GB/s",
                      static_cast<double>(n) * static_cast<double>(nBytes) / kGB, s, 0.8);
    row.problem = problem;
    EmitRow(row);
}

// Swaps pool pages [0, n) with [n, 2n): two halves of one pool of the tool's own pages,
// each written with its own pattern, take turns at being the pages a check compares.
void SwapHalves(long long n)
{
    for (long long i = 0; i < n; ++i)
        std::swap(pMap[i], pMap[n + i]);
}

// VERIFYINCR against VERIFYFF in the same run, alternating, each over 1 GiB of correct
// pages of the tool's own pool: the pool grows to 2 GiB, its first half is written with
// WRITEINCR and its second with WRITEFF, and the halves are swapped between the checks.
void IncrAgainstFFRow(long long n)
{
    Row row;
    row.name = "VERIFYINCR / VERIFYFF 1 GiB (bare = FF)";
    if (MemSize(2 * kPoolKB) != 0 || nPages != 2 * n) {
        row.problem = "MEMSIZE of 2 GiB failed";
        EmitRow(row);
        return;
    }
    PreTouch(pMap + n, n);
    std::string problem;
    nThreads = 1;
    if (Controller(kPoolKB, "WRITEINCR", "WRITE") != 0)
        problem = "WRITEINCR did not prepare the pool";
    SwapHalves(n);
    if (Controller(kPoolKB, "WRITEFF", "WRITE") != 0)
        problem = "WRITEFF did not prepare the pool";
    auto time = [&](int (*verify)(long long), const char* szName) {
        const double t0 = WallSeconds();
        const int rc = verify(kPoolKB);
        const double t = WallSeconds() - t0;
        if (rc != 0 && problem.empty())
            problem = std::string(szName) + " failed a correct pool";
        return t;
    };
    // The FF half is in front now; each INCR check swaps the INCR half in and back.
    auto incr = [&] {
        SwapHalves(n);
        const double t = time(VerifyIncremental, "VERIFYINCR");
        SwapHalves(n);
        return t;
    };
    auto ff = [&] { return time(VerifyFF, "VERIFYFF"); };
    row = RateRow(row.name, "GB/s", static_cast<double>(n) * static_cast<double>(nPagesize) / kGB,
                  Alternate(5, incr, ff), 0.9);
    row.problem = problem;
    EmitRow(row);
}

} // namespace

void GroupWrite()
{
    BecomeChild();
    if (MemSize(kPoolKB) != 0) {
        Row failed;
        failed.name = "writers and checkers";
        failed.problem = "MEMSIZE of 1 GiB failed";
        EmitRow(failed);
        return;
    }
    const long long n = nPages;
    const auto nBytes = static_cast<size_t>(nPagesize);
    PreTouch(pMap, n);

    Refs refs{};
    refs.pZero = NewPage(nBytes, 0x00);
    refs.pFF = NewPage(nBytes, 0xFF);
    for (int v = 0; v < 16; ++v)
        refs.pCycle[v] = NewPage(nBytes, v);

    for (const KindRow& k : kKinds) {
        for (int nThr : {1, 2})
            WriteRow(k, refs, nThr, n, nBytes);
    }
    for (const KindRow& k : kKinds)
        VerifyRow(k, refs, n, nBytes);
    IncrAgainstFFRow(n);
}
