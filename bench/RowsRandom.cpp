// The generator rows: values per second of the tool's exact generator filling a page,
// from a private copy (as WRITERANDOM's writers draw) and from the process's shared
// generator (as VERIFYRANDOM draws, one lock per 1024 values), against a plain
// one-value-at-a-time copy of the same generator.
#include <cstdint>
#include <string>
#include <vector>

#include "Bare.h"
#include "Harness.h"
#include "Rows.h"
#include "common/Random.h"

namespace {

// The sum of a value of every page filled: stored so that no fill can be left out.
volatile uint32_t nKeep = 0;

constexpr long long kPageWords = 1024; // a 4 KB page of 32-bit values
constexpr long long kFills = 200000;   // pages filled per run: 204.8 M values
// 1.5 times the ratios of the generator that made 8 values at once from a 52-value history
// (2.42 and 2.14 on the development machine, medians of two runs of these rows).
constexpr double kOwnTarget = 3.6;
constexpr double kSharedTarget = 3.2;

// The first page from each way of drawing must be the C library's sequence from the seed.
std::string CheckFirstPage()
{
    std::vector<uint32_t> want(kPageWords);
    std::vector<uint32_t> got(kPageWords);
    BareRandom bare;
    bare.Seed(kBenchSeed);
    bare.Fill(want.data(), kPageWords);
    RandomState state;
    RandomStateAt(kBenchSeed, 0, &state);
    FillRandomFrom(&state, got.data(), kPageWords);
    if (got != want)
        return "FillRandomFrom does not give the generator's sequence";
    SeedRandom(kBenchSeed);
    FillRandomWords(got.data(), kPageWords);
    if (got != want)
        return "FillRandomWords does not give the generator's sequence";
    return "";
}

} // namespace

void GroupRandom()
{
    BecomeChild();
    const std::string problem = CheckFirstPage();
    std::vector<uint32_t> page(kPageWords);
    uint32_t nSink = 0; // a value of every page is used, so no fill can be left out
    RandomState state;
    RandomStateAt(kBenchSeed, 0, &state);
    BareRandom bare;
    bare.Seed(kBenchSeed);
    SeedRandom(kBenchSeed);
    auto own = [&] {
        const double t0 = WallSeconds();
        for (long long i = 0; i < kFills; ++i) {
            FillRandomFrom(&state, page.data(), kPageWords);
            nSink += page[i & (kPageWords - 1)];
        }
        return WallSeconds() - t0;
    };
    auto shared = [&] {
        const double t0 = WallSeconds();
        for (long long i = 0; i < kFills; ++i) {
            FillRandomWords(page.data(), kPageWords);
            nSink += page[i & (kPageWords - 1)];
        }
        return WallSeconds() - t0;
    };
    auto plain = [&] {
        const double t0 = WallSeconds();
        for (long long i = 0; i < kFills; ++i) {
            bare.Fill(page.data(), kPageWords);
            nSink += page[i & (kPageWords - 1)];
        }
        return WallSeconds() - t0;
    };
    Samples sOwn;
    Samples sShared;
    for (int r = 0; r < 7; ++r) {
        sOwn.tool.push_back(own());
        const double tPlain = plain();
        sOwn.bare.push_back(tPlain);
        sShared.bare.push_back(tPlain);
        sShared.tool.push_back(shared());
    }
    const auto nValues = static_cast<double>(kFills * kPageWords);
    Row row =
        RateRow("generator: a page of values, own copy", "values/s", nValues, sOwn, kOwnTarget);
    row.problem = problem;
    EmitRow(row);
    row = RateRow("  same, shared generator, one lock a page", "values/s", nValues, sShared,
                  kSharedTarget);
    row.problem = problem;
    EmitRow(row);
    nKeep = nSink;
}
