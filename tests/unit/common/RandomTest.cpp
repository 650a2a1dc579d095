// The shared generator yields the C library's srandom/rand sequence bit for bit, also
// when a page's worth is drawn at once or several threads draw together.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <utility>
#include <vector>

#include "common/Random.h"

namespace {

const unsigned int kSeeds[] = {0u, 1u, 2u, 42u, 127773u, 2147483647u, 2147483648u, 0xFFFFFFFFu,
                               1700000000u, 1765800000u, static_cast<unsigned int>(time(nullptr))};

TEST(RandomTest, NextRandomMatchesLibraryRand)
{
    for (const unsigned int seed : kSeeds) {
        SeedRandom(seed);
        srandom(seed);  // after SeedRandom, which seeds the library too: this restarts it
        const long long nValues = seed == 1u ? 4000000 : 1000000;
        long long iFirstBad = -1;
        for (long long i = 0; i < nValues && iFirstBad < 0; ++i) {
            const int want = rand();
            if (NextRandom() != want)
                iFirstBad = i;
        }
        EXPECT_EQ(iFirstBad, -1) << "seed " << seed;
    }
}

// Pieces of every size join into one sequence, also with single draws between them: sizes
// around the fill's one-by-one limit and its pass (32 values each), a first pass with a
// tail, a page (1024) and around it, and long ones.
const long long kPieces[] = {1,  2,  31, 32,   33,   36,   37,   38, 63,
                             64, 65, 95, 1023, 1024, 1025, 4099, 0};
constexpr int kNumPieces = sizeof kPieces / sizeof kPieces[0];

TEST(RandomTest, FillRandomWordsContinuesTheSameSequence)
{
    for (const unsigned int seed : kSeeds) {
        SeedRandom(seed);
        std::vector<uint32_t> words(1000000);
        size_t at = 0;
        for (int k = 0; at < words.size(); ++k) {
            const long long n = std::min<long long>(kPieces[k % kNumPieces],
                                                    static_cast<long long>(words.size() - at));
            FillRandomWords(words.data() + at, n);
            at += static_cast<size_t>(n);
            if (k % 7 == 0 && at < words.size())
                words[at++] = static_cast<uint32_t>(NextRandom());
        }
        srandom(seed);
        long long iFirstBad = -1;
        for (size_t w = 0; w < words.size() && iFirstBad < 0; ++w)
            if (words[w] != static_cast<uint32_t>(rand()))
                iFirstBad = static_cast<long long>(w);
        EXPECT_EQ(iFirstBad, -1) << "seed " << seed;
        EXPECT_EQ(NextRandom(), rand()) << "the next value after the fills, seed " << seed;
    }
}

// A private copy filled in pieces of every size gives the C library's sequence, and after
// the pieces its state gives the next value.
TEST(RandomTest, FillRandomFromPiecesContinueTheSequence)
{
    for (const unsigned int seed : kSeeds) {
        RandomState state;
        RandomStateAt(seed, 0, &state);
        srandom(seed);
        long long iFirstBad = -1;
        long long nDone = 0;
        for (int k = 0; k < 3 * kNumPieces && iFirstBad < 0; ++k) {
            std::vector<uint32_t> piece(static_cast<size_t>(kPieces[k % kNumPieces]));
            FillRandomFrom(&state, piece.data(), static_cast<long long>(piece.size()));
            for (size_t w = 0; w < piece.size() && iFirstBad < 0; ++w) {
                if (piece[w] != static_cast<uint32_t>(rand()))
                    iFirstBad = nDone + static_cast<long long>(w);
            }
            nDone += static_cast<long long>(piece.size());
        }
        EXPECT_EQ(iFirstBad, -1) << "seed " << seed;
        SetRandomState(&state);
        EXPECT_EQ(NextRandom(), rand()) << "the next value after the pieces, seed " << seed;
    }
}

TEST(RandomTest, ReseedingRestartsTheSequence)
{
    SeedRandom(42);
    const int first = NextRandom();
    (void)NextRandom();
    SeedRandom(42);
    EXPECT_EQ(NextRandom(), first);
}

// A state started anywhere in the sequence (by jumping ahead, not by drawing) gives the
// same values the C library gives after that many draws, and a state set as the
// process's generator carries on from there.
TEST(RandomTest, StateAtJumpsToAnyPlaceInTheSequence)
{
    // Places around the generator's degree and block, and far ones (a page's worth of
    // words times large page indexes) that no test could reach by drawing one by one.
    const unsigned long long kPlaces[] = {
        0,    1,    2,    30,      31,      32,           341,
        1023, 1024, 1025, 1048576, 3000001, 268435456ULL, 549755813888ULL};
    const unsigned long long kFarDrawn = 3000001; // the farthest place checked by drawing
    for (const unsigned int seed : kSeeds) {
        for (const unsigned long long nPlace : kPlaces) {
            RandomState state;
            RandomStateAt(seed, nPlace, &state);
            std::vector<uint32_t> words(2000);
            FillRandomFrom(&state, words.data(), 1000);
            FillRandomFrom(&state, words.data() + 1000, 1000); // and it goes on
            if (nPlace > kFarDrawn) {
                // Beyond what is drawn here: the place is checked against a second route,
                // a jump to just before it followed by drawing up to it.
                RandomState near;
                RandomStateAt(seed, nPlace - 100, &near);
                std::vector<uint32_t> skip(100);
                FillRandomFrom(&near, skip.data(), 100);
                std::vector<uint32_t> again(2000);
                FillRandomFrom(&near, again.data(), 2000);
                EXPECT_TRUE(again == words) << "seed " << seed << " place " << nPlace;
                continue;
            }
            srandom(seed);
            for (unsigned long long n = 0; n < nPlace; ++n)
                (void)rand();
            long long iFirstBad = -1;
            for (size_t w = 0; w < words.size(); ++w) {
                if (words[w] != static_cast<uint32_t>(rand()) && iFirstBad < 0)
                    iFirstBad = static_cast<long long>(w);
            }
            EXPECT_EQ(iFirstBad, -1) << "seed " << seed << " place " << nPlace;
            SetRandomState(&state);
            EXPECT_EQ(NextRandom(), rand()) << "seed " << seed << " place " << nPlace;
        }
    }
}

struct DrawJob {
    std::vector<uint32_t> values;
};

void* DrawPages(void* arg)
{
    auto* job = static_cast<DrawJob*>(arg);
    for (size_t i = 0; i < job->values.size(); i += 1024)
        FillRandomWords(job->values.data() + i, 1024);
    return nullptr;
}

// Four threads that draw pages at once together take exactly the first values of the
// sequence: none is lost or handed out twice.
TEST(RandomTest, ConcurrentDrawsShareOneSequence)
{
    constexpr int kThreads = 4;
    constexpr size_t kPerThread = 256 * 1024;
    SeedRandom(7);
    DrawJob jobs[kThreads];
    pthread_t th[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        jobs[t].values.resize(kPerThread);
        ASSERT_EQ(pthread_create(&th[t], nullptr, DrawPages, &jobs[t]), 0);
    }
    for (pthread_t t : th)
        pthread_join(t, nullptr);
    std::vector<uint32_t> all;
    for (const auto& job : jobs)
        all.insert(all.end(), job.values.begin(), job.values.end());
    srandom(7);
    std::vector<uint32_t> want(all.size());
    for (auto& v : want)
        v = static_cast<uint32_t>(rand());
    std::sort(all.begin(), all.end());
    std::sort(want.begin(), want.end());
    EXPECT_TRUE(all == want);
}

struct PairJob {
    bool fPairs; // draws pairs with NextRandomPair, or single values with NextRandom
    std::vector<std::pair<int, int>> pairs;
    std::vector<int> singles;
};

void* DrawPairsOrSingles(void* arg)
{
    auto* job = static_cast<PairJob*>(arg);
    if (job->fPairs) {
        for (auto& p : job->pairs) {
            const RandomPair pair = NextRandomPair();
            p = {pair.nFirst, pair.nSecond};
        }
    } else {
        for (int& v : job->singles)
            v = NextRandom();
    }
    return nullptr;
}

// A pair is two successive values of the sequence, as two rand() calls give them; while
// three threads draw pairs and a fourth draws single values at the same time, every pair
// still lies on two successive places and together they take exactly the first values
// of the sequence.
TEST(RandomTest, PairsAreSuccessiveValuesAlsoAmongOtherDraws)
{
    SeedRandom(11);
    srandom(11);
    for (int k = 0; k < 1000; ++k) {
        const RandomPair pair = NextRandomPair();
        const int first = rand();
        EXPECT_EQ(pair.nFirst, first) << "pair " << k;
        EXPECT_EQ(pair.nSecond, rand()) << "pair " << k;
        EXPECT_EQ(NextRandom(), rand()) << "after pair " << k;
    }

    constexpr int kThreads = 4;
    constexpr size_t kPerThread = 100000;
    SeedRandom(12);
    PairJob jobs[kThreads];
    pthread_t th[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        jobs[t].fPairs = t < kThreads - 1;
        if (jobs[t].fPairs)
            jobs[t].pairs.resize(kPerThread);
        else
            jobs[t].singles.resize(kPerThread);
        ASSERT_EQ(pthread_create(&th[t], nullptr, DrawPairsOrSingles, &jobs[t]), 0);
    }
    for (pthread_t t : th)
        pthread_join(t, nullptr);
    std::vector<int> all;
    for (const auto& job : jobs) {
        for (const auto& p : job.pairs) {
            all.push_back(p.first);
            all.push_back(p.second);
        }
        all.insert(all.end(), job.singles.begin(), job.singles.end());
    }
    srandom(12);
    std::vector<int> seq(all.size());
    for (int& v : seq)
        v = rand();
    // Every place of the sequence by value, to find where a pair's first value lies.
    std::vector<std::pair<int, size_t>> byValue;
    for (size_t i = 0; i < seq.size(); ++i)
        byValue.emplace_back(seq[i], i);
    std::sort(byValue.begin(), byValue.end());
    long long nApart = 0;
    for (const auto& job : jobs) {
        for (const auto& p : job.pairs) {
            auto it = std::lower_bound(byValue.begin(), byValue.end(),
                                       std::make_pair(p.first, size_t{0}));
            bool fSuccessive = false;
            for (; it != byValue.end() && it->first == p.first && !fSuccessive; ++it)
                fSuccessive = it->second + 1 < seq.size() && seq[it->second + 1] == p.second;
            nApart += fSuccessive ? 0 : 1;
        }
    }
    EXPECT_EQ(nApart, 0) << "pairs whose values are not successive";
    std::sort(all.begin(), all.end());
    std::sort(seq.begin(), seq.end());
    EXPECT_TRUE(all == seq) << "the draws are not the first values of the sequence";
}

}  // namespace
