// The sort of the band of HADI's growth window: by buckets of distance and insertion within
// them, it must give the order of std::sort on the pairs (distance, case), ties between
// distances (signed zeros included) ranked by case number, whatever the spread of the distances.
#include "estimation/hadi_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace {

using orv::hadi_search::GrowthWindow;
using Pair = std::pair<double, int>;

// The band of `pairs` sorted by sortBand, in a window with room for `capacity` band cases.
std::vector<Pair> sortedBand(const std::vector<Pair>& pairs, std::int64_t capacity) {
    std::vector<Pair> ranked(pairs);
    std::vector<Pair> room(static_cast<std::size_t>(capacity));
    std::vector<int> starts(static_cast<std::size_t>(capacity) + 1);
    GrowthWindow g;
    g.ranked = ranked.data();
    g.bandStart = 0;
    g.bandEnd = static_cast<std::int64_t>(ranked.size());
    g.bandCapacity = capacity;
    g.sortRoom = room.data();
    g.bucketStart = starts.data();
    orv::hadi_search::sortBand(g);
    return ranked;
}

// The distances with the cases numbered 0, 1, ... in a shuffled order.
std::vector<Pair> shuffled(const std::vector<double>& distances, unsigned seed) {
    std::vector<Pair> pairs;
    for (std::size_t k = 0; k < distances.size(); ++k)
        pairs.push_back({distances[k], static_cast<int>(k)});
    std::shuffle(pairs.begin(), pairs.end(), std::mt19937(seed));
    return pairs;
}

std::vector<double> evenlySpread(int count) {
    std::vector<double> d;
    for (int k = 0; k < count; ++k) d.push_back(8.0 + 1e-4 * k);
    return d;
}

std::vector<double> uniform(int count, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> u(7.5, 9.5);
    std::vector<double> d;
    for (int k = 0; k < count; ++k) d.push_back(u(engine));
    return d;
}

// Pairs of cases at one distance, spread evenly (a bucket holds a pair or two).
std::vector<double> withTies(int count) {
    std::vector<double> d;
    for (int k = 0; k < count; ++k) d.push_back(static_cast<double>(k / 2));
    return d;
}

// As many ties in a few distances as a bucket may hold (the comparison sort takes over).
std::vector<double> fewDistances(int count) {
    std::vector<double> d;
    for (int k = 0; k < count; ++k) d.push_back(static_cast<double>(k % 7));
    return d;
}

std::vector<double> crowded(int count) {
    std::vector<double> d(static_cast<std::size_t>(count), 3.0);  // one bucket holds nearly all
    d[0] = 0.0;
    d[1] = 1e6;
    for (int k = 2; k < count; k += 50) d[k] = 3.0 + 1e-9 * k;
    return d;
}

// A few negative and positive zeros among spread distances: equal, so ranked by case.
std::vector<double> signedZeros(int count) {
    std::vector<double> d = evenlySpread(count);
    for (int k = 0; k < 6; ++k) d[static_cast<std::size_t>(k)] = k % 2 == 0 ? -0.0 : 0.0;
    return d;
}

TEST(HadiBandSort, GivesTheOrderOfAComparisonSort) {
    struct Case {
        const char* fault;
        std::vector<double> distances;
        std::int64_t capacity;  // 0: the band's size
    };
    const Case cases[] = {
        {"EvenlySpreadBucketsOutOfOrder", evenlySpread(3000), 0},
        {"UniformDistancesMisplacedAcrossBuckets", uniform(4096, 5), 0},
        {"TiesNotRankedByCase", withTies(700), 0},
        {"ManyTiesInFewDistances", fewDistances(700), 0},
        {"OneCrowdedBucketSortedQuadratically", crowded(2000), 0},
        {"SignedZerosTakenForDifferent", signedZeros(300), 0},
        {"AllEqualDistancesScaledByZero", std::vector<double>(50, 4.25), 0},
        {"TwoCases", {2.0, 1.0}, 0},
        {"BandPastItsRoom", uniform(500, 6), 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const std::vector<Pair> pairs = shuffled(c.distances, 17);
        std::vector<Pair> expected(pairs);
        std::sort(expected.begin(), expected.end());
        const std::int64_t capacity = c.capacity > 0 ? c.capacity
                                                     : static_cast<std::int64_t>(pairs.size());
        const std::vector<Pair> got = sortedBand(pairs, capacity);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t k = 0; k < got.size(); ++k) {
            ASSERT_EQ(got[k].second, expected[k].second) << "rank " << k;
            ASSERT_EQ(got[k].first, expected[k].first) << "rank " << k;
        }
    }
}

}  // namespace
