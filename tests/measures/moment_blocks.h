// Shared helpers of the exact moment and distance tests: cases held column by column, run
// through AccumulateListwise or AccumulatePairwise in blocks of a given size, and the distance of
// a result from the value expected in units in its last place.
#ifndef ORV_TESTS_MEASURES_MOMENT_BLOCKS_H
#define ORV_TESTS_MEASURES_MOMENT_BLOCKS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "measures/moments.h"
#include "module/command_codes.h"
#include "platform/packed_matrix.h"

namespace orv::test {

// Column-major cases: columns[v][k].
struct Columns {
    std::vector<std::vector<double>> v;
    int rows() const { return static_cast<int>(v.front().size()); }
    int nvar() const { return static_cast<int>(v.size()); }
};

// One block of the CaseMatrix: rows first .. first + count - 1 of the cases, the frequencies
// (when given) in column nvar + 1, the weights (when given) in column nvar + 2.
inline std::vector<double> caseBlock(const Columns& d, int first, int count, int capacity,
                                     const std::vector<double>* frequency,
                                     const std::vector<double>* weight = nullptr) {
    const int nvar = d.nvar();
    std::vector<double> block(static_cast<std::size_t>(capacity) * (nvar + 2), 0.0);
    for (int v = 0; v < nvar; ++v)
        for (int k = 0; k < count; ++k)
            block[static_cast<std::size_t>(v) * capacity + k] =
                d.v[static_cast<std::size_t>(v)][static_cast<std::size_t>(first + k)];
    if (frequency != nullptr)
        for (int k = 0; k < count; ++k)
            block[static_cast<std::size_t>(nvar) * capacity + k] =
                (*frequency)[static_cast<std::size_t>(first + k)];
    if (weight != nullptr)
        for (int k = 0; k < count; ++k)
            block[static_cast<std::size_t>(nvar + 1) * capacity + k] =
                (*weight)[static_cast<std::size_t>(first + k)];
    return block;
}

struct Sums {
    std::vector<double> result, means, aux;
};

// The cases through AccumulateListwise in blocks of the given sizes (the last one repeats),
// with frequency and weight columns when given.
inline Sums accumulate(const Columns& d, int code, int blockRows,
                       const std::vector<double>* frequency = nullptr,
                       const std::vector<double>* weight = nullptr) {
    const int nvar = d.nvar();
    Sums run{std::vector<double>(packedSize(nvar), 0.0),
             std::vector<double>(static_cast<std::size_t>(nvar) + 2, 0.0),
             std::vector<double>(2, 0.0)};
    const int capacity = blockRows + 3;
    for (int first = 0; first < d.rows(); first += blockRows) {
        const int count = std::min(blockRows, d.rows() - first);
        std::vector<double> block = caseBlock(d, first, count, capacity, frequency, weight);
        const int state = first + count >= d.rows() ? kBlockLast : kBlockMore;
        AccumulateListwise(run.result.data(), block.data(), run.means.data(), run.aux.data(),
                           frequency != nullptr ? 1 : 0, weight != nullptr ? 1 : 0, count, capacity,
                           nvar, code, state);
    }
    return run;
}

// The same through AccumulatePairwise: the matrix, the pair means and squares, the counts.
struct PairSums {
    std::vector<double> result, means, squares, aux;
};

inline PairSums accumulatePairwise(const Columns& d, int code, int blockRows,
                                   const std::vector<double>* frequency = nullptr,
                                   const std::vector<double>* weight = nullptr) {
    const int nvar = d.nvar();
    const int npack = static_cast<int>(packedSize(nvar));
    const std::size_t square = static_cast<std::size_t>(nvar) * nvar;
    PairSums run{std::vector<double>(static_cast<std::size_t>(npack), 0.0),
                 std::vector<double>(square, 0.0), std::vector<double>(square, 0.0),
                 std::vector<double>(2 * static_cast<std::size_t>(npack), 0.0)};
    const int capacity = blockRows + 3;
    for (int first = 0; first < d.rows(); first += blockRows) {
        const int count = std::min(blockRows, d.rows() - first);
        std::vector<double> block = caseBlock(d, first, count, capacity, frequency, weight);
        const int state = first + count >= d.rows() ? kBlockLast : kBlockMore;
        AccumulatePairwise(run.result.data(), block.data(), run.means.data(), run.squares.data(),
                           run.aux.data(), npack, frequency != nullptr ? 1 : 0,
                           weight != nullptr ? 1 : 0, count, capacity, nvar, code, state);
    }
    return run;
}

// Cases of `nvar` correlated normal variables: every fourth with a large offset (1e9), every
// fourth of four decimals, every fourth with small values (1e-9 of the others) in every 11th case.
inline Columns generalColumns(int nvar, int rows, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    Columns d;
    d.v.assign(static_cast<std::size_t>(nvar), std::vector<double>(static_cast<std::size_t>(rows)));
    for (int k = 0; k < rows; ++k) {
        const double common = normal(random);
        for (int v = 0; v < nvar; ++v) {
            double x = common + normal(random);
            if (v % 4 == 1) x = 1e9 + x;                    // a large offset
            if (v % 4 == 2) x = std::round(x * 1e4) / 1e4;  // four decimals
            if (v % 4 == 3 && k % 11 == 0) x *= 1e-9;       // small values beside large ones
            d.v[static_cast<std::size_t>(v)][static_cast<std::size_t>(k)] = x;
        }
    }
    return d;
}

inline double ulpDistance(double a, double b) {
    return std::fabs(a - b) / (std::nextafter(std::fabs(b), INFINITY) - std::fabs(b));
}

// The states of three consecutive parts of the cases merged as (c + b) + a and as a + (b + c)
// are the state of the whole, byte for byte.
template <typename State>
void expectMergesInAnyOrder(const State& whole, State a, State b, const State& c) {
    State later = c;
    ASSERT_TRUE(later.merge(b));
    ASSERT_TRUE(later.merge(a));
    ASSERT_TRUE(b.merge(c));
    ASSERT_TRUE(a.merge(b));
    EXPECT_EQ(a.serialise(), whole.serialise());
    EXPECT_EQ(later.serialise(), whole.serialise());
}

}  // namespace orv::test

#endif  // ORV_TESTS_MEASURES_MOMENT_BLOCKS_H
