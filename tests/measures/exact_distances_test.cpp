// Tests of the exact distances (EUCLIDEAN, CITY, QSK, BC of cases without a weight, LISTWISE and
// PAIRWISE): each element must be the exact value of the doubles read rounded once (EUCLIDEAN:
// within 1 ulp after its root), also about a large offset where plain running sums lose digits;
// frequencies count as repeated cases to the bit; the same bits whatever the blocks and threads;
// the state's merge and byte form; the running sums that take over where exact sums cannot hold
// the values; and the undefined elements.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/core/error_state.h"
#include "kernel/core/interrupt.h"
#include "kernel/core/thread_pool.h"
#include "measures/distance_state.h"
#include "module/command_codes.h"
#include "platform/common_messages.h"
#include "tests/measures/moment_blocks.h"
#include "tests/support/json_output_test.h"

namespace {

using orv::kernel::kMissingCode;
using namespace orv::test;

constexpr int kDistanceCodes[] = {kCommandEuclidean, kCommandCity, kCommandQsk, kCommandBrayCurtis};

std::string nameOf(int code) {
    switch (code) {
        case kCommandEuclidean: return "EUCLIDEAN";
        case kCommandCity: return "CITY";
        case kCommandQsk: return "QSK";
        default: return "BC";
    }
}

class ExactDistances : public orv::test::JsonOutputTest {
protected:
    void TearDown() override {
        orv::kernel::setPoolThreads(0);
        JsonOutputTest::TearDown();
    }
};

// One run of a distance: the matrix, the pair counts (LISTWISE: N in every pair) and the sums of
// QSK and BC ((a, b): of a over the cases of pair (a, b); LISTWISE: over all cases).
struct DistanceRun {
    std::vector<double> result, counts;
    std::vector<std::vector<double>> sums;
};

DistanceRun runDistance(const Columns& d, int code, bool pairwise, int blockRows,
                        const std::vector<double>* frequency = nullptr,
                        const std::vector<double>* weight = nullptr) {
    const int nvar = d.nvar();
    DistanceRun run;
    run.sums.assign(static_cast<std::size_t>(nvar), std::vector<double>(nvar, 0.0));
    if (pairwise) {
        const PairSums s = accumulatePairwise(d, code, blockRows, frequency, weight);
        run.result = s.result;
        run.counts.assign(s.aux.begin(), s.aux.begin() + static_cast<long>(s.result.size()));
        for (int a = 0; a < nvar; ++a)
            for (int b = 0; b < nvar; ++b)
                run.sums[a][b] = s.means[static_cast<std::size_t>(b) * nvar + a];
    } else {
        const Sums s = accumulate(d, code, blockRows, frequency, weight);
        run.result = s.result;
        run.counts.assign(s.result.size(), s.aux[0]);
        for (int a = 0; a < nvar; ++a)
            for (int b = 0; b < nvar; ++b) run.sums[a][b] = s.means[a];
    }
    return run;
}

// ----- offset data: every element the exact value rounded once ---------------------------------

// x_v = offset + u_v 2^-21 with integers |u_v| < 2^23 (exact doubles at offset 1e9, whose last
// place is 2^-23), so X_v = x_v 2^21 is an integer and every sum is exact in 128-bit integers,
// by formulas independent of the code under test (min(X_i, X_j) directly for QSK); the exact
// quotient is formed in long double from them. PAIRWISE: one value in ten missing. Weights are
// multiples of 1/16 (1/16 to 40/16), so each case's mass frequency x weight is the integer
// M = frequency x 16 weight in units of 2^-4.
struct OffsetFixture {
    Columns d;
    std::vector<std::vector<std::int64_t>> units;  // X_v
    std::vector<std::vector<bool>> present;
    std::vector<double> frequency, weight;
    std::vector<std::int64_t> sixteenths;  // 16 weight (unweighted: 1, in units of 1)
};

OffsetFixture offsetFixture(double offset, bool pairwise, bool withFrequency, bool weighted) {
    constexpr int n = 1000, nvar = 3;
    std::mt19937_64 random(43);
    OffsetFixture f;
    f.d.v.assign(nvar, std::vector<double>(n));
    f.units.assign(nvar, std::vector<std::int64_t>(n));
    f.present.assign(nvar, std::vector<bool>(n, true));
    for (int k = 0; k < n; ++k) {
        const auto common = static_cast<std::int64_t>(random() % (std::uint64_t{4} << 20));
        for (int v = 0; v < nvar; ++v) {
            const auto own = static_cast<std::int64_t>(random() % (std::uint64_t{4} << 20));
            const std::int64_t u = common + own * (v + 1) / 2 - (std::int64_t{4} << 20);
            f.present[v][k] = !pairwise || random() % 10 != 0;
            f.units[v][k] = static_cast<std::int64_t>(std::ldexp(offset, 21)) + u;
            f.d.v[v][k] = f.present[v][k] ? offset + std::ldexp(static_cast<double>(u), -21)
                                          : kMissingCode;
        }
        if (withFrequency) f.frequency.push_back(static_cast<double>(1 + random() % 3));
        f.sixteenths.push_back(weighted ? static_cast<std::int64_t>(1 + random() % 40) : 1);
        if (weighted) f.weight.push_back(static_cast<double>(f.sixteenths.back()) / 16.0);
    }
    return f;
}

TEST_F(ExactDistances, OffsetDataGiveTheExactValueRoundedOnce) {
    // Weighted at most at offset 1e6: beyond it QSK's products of the sums outgrow the test's
    // 128-bit integers.
    for (const double offset : {0.0, 1e6, 1e9}) {
        for (const bool pairwise : {false, true}) {
            for (const bool withFrequency : {false, true}) {
                for (const bool weighted : {false, true}) {
                    if (weighted && offset > 1e6) continue;
                    const OffsetFixture f = offsetFixture(offset, pairwise, withFrequency,
                                                          weighted);
                    for (const int code : kDistanceCodes) {
                        SCOPED_TRACE(nameOf(code) + (pairwise ? " PAIRWISE" : " LISTWISE") +
                                     (withFrequency ? " with frequencies" : "") +
                                     (weighted ? " with weights" : "") + " offset " +
                                     std::to_string(offset));
                        const DistanceRun run = runDistance(f.d, code, pairwise, 1000,
                                                            withFrequency ? &f.frequency : nullptr,
                                                            weighted ? &f.weight : nullptr);
                        for (int i = 0; i < 3; ++i)
                            for (int j = 0; j < i; ++j) {
                                __int128 n = 0, w = 0, absolute = 0, squares = 0, si = 0, sj = 0,
                                         least = 0;
                                for (int k = 0; k < 1000; ++k) {
                                    if (!f.present[i][k] || !f.present[j][k]) continue;
                                    const __int128 frequency =
                                        withFrequency ? static_cast<__int128>(f.frequency[k]) : 1;
                                    const __int128 m = frequency * f.sixteenths[k];
                                    const __int128 a = f.units[i][k], b = f.units[j][k];
                                    n += frequency;
                                    w += m;
                                    absolute += m * (a > b ? a - b : b - a);
                                    squares += m * (a - b) * (a - b);
                                    si += m * a;
                                    sj += m * b;
                                    least += m * (a < b ? a : b);
                                }
                                long double expected = 0;
                                double tolerance = 0.501;  // correctly rounded
                                using L = long double;
                                switch (code) {
                                    case kCommandEuclidean:
                                        expected = std::sqrt(L(squares) / L(w)) *
                                                   std::ldexp(1.0L, -21);
                                        tolerance = 1.0;
                                        break;
                                    case kCommandCity:
                                        expected = L(absolute) / L(w) * std::ldexp(1.0L, -21);
                                        break;
                                    case kCommandQsk:
                                        // 1 - least (Si + Sj) / (2 Si Sj), exact in integers.
                                        expected = L(2 * si * sj - least * (si + sj)) /
                                                   L(2 * si * sj);
                                        break;
                                    default: expected = L(absolute) / L(si + sj); break;
                                }
                                const std::size_t at = packedIndex(i + 1, j + 1);
                                EXPECT_EQ(run.counts[at], static_cast<double>(n));
                                EXPECT_LE(
                                    ulpDistance(run.result[at], static_cast<double>(expected)),
                                    tolerance)
                                    << "pair " << i + 1 << "," << j + 1 << ": " << run.result[at]
                                    << " against " << static_cast<double>(expected);
                            }
                        for (int i = 1; i <= 3; ++i) EXPECT_EQ(run.result[packedIndex(i, i)], 0.0);
                    }
                }
            }
        }
    }
}

// ----- the same bits in any split -------------------------------------------------------------

// Normal values, some about 1e9, some of four decimals, some tiny beside ones about 1 (their last
// places far below the others', added term by term), whole numbers, negative values.
Columns mixedColumns(int nvar, int rows, std::uint64_t seed, bool withMissing) {
    std::mt19937_64 random(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    Columns d;
    d.v.assign(static_cast<std::size_t>(nvar), std::vector<double>(static_cast<std::size_t>(rows)));
    for (int k = 0; k < rows; ++k) {
        const double common = normal(random);
        for (int v = 0; v < nvar; ++v) {
            double x = common + normal(random);
            if (v % 5 == 1) x = 1e9 + x;
            if (v % 5 == 2) x = std::round(x * 1e4) / 1e4;
            if (v % 5 == 3 && k % 11 == 0) x *= 1e-9;
            if (v % 5 == 4) x = std::round(50.0 + 10.0 * x);
            if (withMissing && (k * 7 + v) % 13 == 0) x = kMissingCode;
            d.v[static_cast<std::size_t>(v)][static_cast<std::size_t>(k)] = x;
        }
    }
    return d;
}

// Weights with every bit of their mantissas (0.1 + |normal|).
std::vector<double> weightsOf(int rows, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> w;
    for (int k = 0; k < rows; ++k) w.push_back(0.1 + std::fabs(normal(random)));
    return w;
}

TEST_F(ExactDistances, TheSameBitsForAnyBlocksAndThreads) {
    for (const bool pairwise : {false, true}) {
        for (const bool weighted : {false, true}) {
            const Columns d = mixedColumns(7, 5000, 5, pairwise);
            const std::vector<double> weight = weightsOf(5000, 3);
            const std::vector<double>* w = weighted ? &weight : nullptr;
            for (const int code : kDistanceCodes) {
                SCOPED_TRACE(nameOf(code) + (pairwise ? " PAIRWISE" : " LISTWISE") +
                             (weighted ? " with weights" : ""));
                orv::kernel::setPoolThreads(1);
                const DistanceRun reference = runDistance(d, code, pairwise, 1000, nullptr, w);
                struct Split {
                    int blockRows;
                    int threads;
                };
                for (const Split s : {Split{1, 1}, Split{333, 1}, Split{5000, 1}, Split{1000, 2},
                                      Split{5000, 2}, Split{777, 8}, Split{5000, 8}}) {
                    SCOPED_TRACE(std::to_string(s.blockRows) + " rows, " +
                                 std::to_string(s.threads) + " threads");
                    orv::kernel::setPoolThreads(s.threads);
                    const DistanceRun run = runDistance(d, code, pairwise, s.blockRows, nullptr, w);
                    EXPECT_EQ(run.result, reference.result);
                    EXPECT_EQ(run.counts, reference.counts);
                    EXPECT_EQ(run.sums, reference.sums);
                }
            }
        }
    }
}

// Whole-number frequencies count as repeated cases, to the bit (frequency 0 leaves a case out),
// LISTWISE and PAIRWISE.
TEST_F(ExactDistances, FrequenciesAreRepeatedCasesToTheBit) {
    for (const bool pairwise : {false, true}) {
        const Columns d = mixedColumns(5, 2000, 9, pairwise);
        std::vector<double> frequency(2000);
        Columns expanded;
        expanded.v.assign(5, {});
        for (int k = 0; k < 2000; ++k) {
            frequency[static_cast<std::size_t>(k)] = static_cast<double>(k % 4);
            for (int copy = 0; copy < k % 4; ++copy)
                for (int v = 0; v < 5; ++v)
                    expanded.v[static_cast<std::size_t>(v)].push_back(
                        d.v[static_cast<std::size_t>(v)][static_cast<std::size_t>(k)]);
        }
        for (const int code : kDistanceCodes) {
            SCOPED_TRACE(nameOf(code) + (pairwise ? " PAIRWISE" : " LISTWISE"));
            const DistanceRun repeated = runDistance(expanded, code, pairwise, 1000);
            const DistanceRun weighted = runDistance(d, code, pairwise, 1000, &frequency);
            EXPECT_EQ(weighted.result, repeated.result);
            EXPECT_EQ(weighted.counts, repeated.counts);
            EXPECT_EQ(weighted.sums, repeated.sums);
        }
    }
}

// ----- the state -----------------------------------------------------------------------------

DistanceState stateOf(const Columns& d, int code, bool pairwise, int first, int last,
                      const std::vector<double>* weight = nullptr) {
    DistanceState s;
    EXPECT_TRUE(s.reset(d.nvar(), code, pairwise, weight != nullptr));
    std::vector<double> block;
    for (const auto& column : d.v)
        block.insert(block.end(), column.begin() + first, column.begin() + last);
    EXPECT_TRUE(s.addCases(block.data(), static_cast<std::size_t>(last - first), last - first,
                           kMissingCode, nullptr,
                           weight != nullptr ? weight->data() + first : nullptr));
    return s;
}

TEST(DistanceStateTest, MergeInAnyOrderAndTheByteFormGiveTheSameState) {
    const std::vector<double> weight = weightsOf(3000, 19);
    for (const bool pairwise : {false, true}) {
        for (const std::vector<double>* w :
             {static_cast<const std::vector<double>*>(nullptr), &weight}) {
            const Columns d = mixedColumns(6, 3000, 13, pairwise);
            for (const int code : kDistanceCodes) {
                SCOPED_TRACE(nameOf(code) + (pairwise ? " PAIRWISE" : " LISTWISE") +
                             (w != nullptr ? " with weights" : ""));
                const DistanceState whole = stateOf(d, code, pairwise, 0, 3000, w);
                expectMergesInAnyOrder(whole, stateOf(d, code, pairwise, 0, 1, w),
                                       stateOf(d, code, pairwise, 1, 1700, w),
                                       stateOf(d, code, pairwise, 1700, 3000, w));

                const std::vector<unsigned char> bytes = whole.serialise();
                DistanceState read;
                ASSERT_TRUE(read.deserialise(bytes.data(), bytes.size()));
                EXPECT_EQ(read.serialise(), bytes);
                EXPECT_EQ(read.element(3, 2, -1.0), whole.element(3, 2, -1.0));
                const std::vector<unsigned char> shortened(bytes.begin(), bytes.end() - 1);
                EXPECT_FALSE(read.deserialise(shortened.data(), shortened.size()));
                std::vector<unsigned char> badMagic = bytes;
                badMagic[0] ^= 0xFF;
                EXPECT_FALSE(read.deserialise(badMagic.data(), badMagic.size()));
                EXPECT_EQ(read.serialise(), bytes);
                // Another measure, or masses beside none, do not merge.
                DistanceState other = stateOf(
                    d, code == kCommandCity ? kCommandBrayCurtis : kCommandCity, pairwise, 0, 10,
                    w);
                EXPECT_FALSE(read.merge(other));
                DistanceState unlike = stateOf(d, code, pairwise, 0, 10,
                                               w != nullptr ? nullptr : &weight);
                EXPECT_FALSE(read.merge(unlike));
                EXPECT_EQ(read.serialise(), bytes);
            }
        }
    }
}

// ----- beyond the exact sums ------------------------------------------------------------------

// Two-pass long double references of the four measures over complete cases, each of mass
// m = frequency[k] (1 without frequencies).
std::vector<long double> referenceDistances(const Columns& d, int code,
                                            const std::vector<double>& frequency) {
    const int nvar = d.nvar();
    const auto mass = [&](int k) {
        return frequency.empty() ? 1.0L : static_cast<long double>(frequency[k]);
    };
    long double w = 0;
    for (int k = 0; k < d.rows(); ++k) w += mass(k);
    std::vector<long double> out(packedSize(nvar), 0.0L);
    std::vector<long double> sums(static_cast<std::size_t>(nvar), 0.0L);
    for (int v = 0; v < nvar; ++v)
        for (int k = 0; k < d.rows(); ++k) sums[v] += mass(k) * d.v[v][k];
    for (int i = 0; i < nvar; ++i)
        for (int j = 0; j <= i; ++j) {
            long double s = 0;
            for (int k = 0; k < d.rows(); ++k) {
                const long double a = d.v[i][k], b = d.v[j][k];
                s += mass(k) * (code == kCommandEuclidean ? (a - b) * (a - b)
                                : code == kCommandQsk     ? std::min(a, b)
                                                          : std::fabs(a - b));
            }
            long double value = 0;
            switch (code) {
                case kCommandEuclidean: value = std::sqrt(s / w); break;
                case kCommandCity: value = s / w; break;
                case kCommandQsk: value = 1 - s * (1 / sums[i] + 1 / sums[j]) / 2; break;
                default: value = s / (sums[i] + sums[j]); break;
            }
            out[packedIndex(i + 1, j + 1)] = value;
        }
    return out;
}

// A value the exact sums cannot hold (1e-200 beside values near 1: 700 binary places apart) hands
// the sums so far to the running sums, which take that case and the rest, within a block or at
// its first row; the result stays within 1e-13 of a long-double two-pass. So do the elements of
// a variable spanning 1e-300 to 1e300, which runs on the running sums from its first case (the
// running sums of a distance share one power-of-two scale, so beside values near 1e300 the
// sums of the other pairs, near 1, fall below the range of a double: those are not compared).
// A frequency that is not a whole number hands over at its case the same way.
TEST_F(ExactDistances, ValuesBeyondTheExactSumsHandOverAndStayClose) {
    struct Case {
        const char* name;
        int oddCase;  // -1: the spanning variable
        int blockRows;
        int fractionalAt = -1;  // the case of frequency 1.5 (the others 1 or 2)
    };
    const Case kCases[] = {{"within a block", 1234, 1000},
                           {"at a block's first row", 1000, 1000},
                           {"in the first chunk", 3, 333},
                           {"a variable from 1e-300 to 1e300", -1, 1000},
                           {"a frequency of 1.5", 5000, 1000, 1500}};
    for (const Case& c : kCases) {
        Columns d = mixedColumns(3, 3000, 21, false);
        for (auto& column : d.v)
            for (double& x : column) x = 2.0 + std::fabs(x - std::round(x));  // in [2, 2.5]
        std::vector<double> frequency;
        if (c.fractionalAt >= 0) {
            for (int k = 0; k < 3000; ++k) frequency.push_back(1.0 + k % 2);
            frequency[static_cast<std::size_t>(c.fractionalAt)] = 1.5;
        } else if (c.oddCase >= 0) {
            d.v[1][static_cast<std::size_t>(c.oddCase)] = 1e-200;
        } else {
            for (int k = 0; k < 3000; ++k)
                d.v[2][k] = std::pow(10.0, -300.0 + 600.0 * k / 2999) * (1.0 + 0.001 * (k % 7));
        }
        for (const int code : kDistanceCodes) {
            SCOPED_TRACE(std::string(c.name) + " " + nameOf(code));
            const std::vector<long double> expected = referenceDistances(d, code, frequency);
            for (const bool pairwise : {false, true}) {
                const DistanceRun run = runDistance(d, code, pairwise, c.blockRows,
                                                    frequency.empty() ? nullptr : &frequency);
                for (std::size_t k = 0; k < expected.size(); ++k) {
                    if (c.oddCase < 0 && k < packedIndex(3, 1)) continue;
                    const double e = static_cast<double>(expected[k]);
                    EXPECT_NEAR(run.result[k], e, 1e-13 * std::max(1.0, std::fabs(e)))
                        << (pairwise ? "PAIRWISE" : "LISTWISE") << " element " << k;
                }
                EXPECT_EQ(run.counts[0], frequency.empty() ? 3000.0 : 4500.5);
            }
        }
    }
}

// Weights of very different sizes in one chunk (1e-4 beside 1 to 2: the small ones are added
// term by term, their cases with them, once): within 1e-13 of a long-double two-pass with each
// case of mass frequency x weight, LISTWISE and PAIRWISE, with and without frequencies.
TEST_F(ExactDistances, WeightsOfVeryDifferentSizesTakePartExactly) {
    Columns d = mixedColumns(3, 2000, 23, false);
    for (auto& column : d.v)
        for (double& x : column) x = 2.0 + std::fabs(x - std::round(x));
    std::vector<double> weight = weightsOf(2000, 29);
    for (std::size_t k = 0; k < weight.size(); k += 5) weight[k] *= 1e-4;
    std::vector<double> frequency;
    for (int k = 0; k < 2000; ++k) frequency.push_back(1.0 + k % 3);
    for (const bool withFrequency : {false, true}) {
        std::vector<double> mass = weight;
        if (withFrequency)
            for (std::size_t k = 0; k < mass.size(); ++k) mass[k] *= frequency[k];
        for (const int code : kDistanceCodes) {
            SCOPED_TRACE(nameOf(code) + (withFrequency ? " with frequencies" : ""));
            const std::vector<long double> expected = referenceDistances(d, code, mass);
            for (const bool pairwise : {false, true}) {
                const DistanceRun run = runDistance(d, code, pairwise, 1000,
                                                    withFrequency ? &frequency : nullptr, &weight);
                for (std::size_t k = 0; k < expected.size(); ++k) {
                    const double e = static_cast<double>(expected[k]);
                    EXPECT_NEAR(run.result[k], e, 1e-13 * std::max(1.0, std::fabs(e)))
                        << (pairwise ? "PAIRWISE" : "LISTWISE") << " element " << k;
                }
            }
        }
    }
}

// ----- undefined and exact elements -------------------------------------------------------------

// The elements the measures leave undefined, and those that are exact: QSK with a variable whose
// sum is 0, BC with S_i = -S_j (negative data are accepted), identical variables, a constant.
TEST_F(ExactDistances, UndefinedElementsAreMissingAndExactOnesExact) {
    const Columns d{{{1.0, -1.0, 2.0, -2.0},   // sum 0
                     {3.0, 1.0, -1.0, 1.0},    // sum 4
                     {-3.0, -1.0, 1.0, -1.0},  // sum -4
                     {3.0, 1.0, -1.0, 1.0}}};  // the second again
    struct Case {
        int code;
        int i, j;
        double expected;
    };
    const Case kCases[] = {
        {kCommandQsk, 2, 1, kMissingCode},  // S_1 = 0
        {kCommandQsk, 1, 1, kMissingCode},
        {kCommandQsk, 4, 2, 0.0},                  // identical: 1 - S (2 / S) / 2
        {kCommandBrayCurtis, 3, 2, kMissingCode},  // S_2 + S_3 = 0
        {kCommandBrayCurtis, 4, 2, 0.0},
        {kCommandBrayCurtis, 2, 1, 10.0 / 4.0},            // 2 + 2 + 3 + 3 over 0 + 4
        {kCommandCity, 3, 2, 12.0 / 4.0},                  // 6 + 2 + 2 + 2
        {kCommandEuclidean, 3, 2, std::sqrt(48.0 / 4.0)},  // 36 + 4 + 4 + 4
        {kCommandEuclidean, 4, 2, 0.0},
        // QSK of variables 2 and 3: sum min = -3 - 1 - 1 - 1 = -6; 1 + 6 (1/4 - 1/4) / 2 = 1.
        {kCommandQsk, 3, 2, 1.0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(nameOf(c.code) + " " + std::to_string(c.i) + "," + std::to_string(c.j));
        for (const bool pairwise : {false, true}) {
            const DistanceRun run = runDistance(d, c.code, pairwise, 1000);
            EXPECT_EQ(run.result[packedIndex(c.i, c.j)], c.expected);
        }
    }
}

// An interrupt is asked for after every case taken, as the running sums ask: at the fifth the
// pass stops with common message 21 pending and finishes nothing: the arrays hold the partial
// sums of the cases taken, the interrupted one included.
TEST_F(ExactDistances, AnInterruptStopsThePassAfterTheCaseItCameWith) {
    const Columns d = mixedColumns(3, 20, 17, false);
    for (const bool pairwise : {false, true}) {
        SCOPED_TRACE(pairwise ? "PAIRWISE" : "LISTWISE");
        orv::kernel::clearPendingError();
        orv::kernel::scheduleInterrupt(5);
        const DistanceRun run = runDistance(d, kCommandCity, pairwise, 1000);
        orv::kernel::scheduleInterrupt(0);
        EXPECT_EQ(orv::kernel::pendingError(), kCommonMsgInterrupted);
        EXPECT_EQ(run.counts[packedIndex(2, 1)], 5.0);
        for (int i = 1; i <= 3; ++i)
            for (int j = 1; j <= i; ++j) {
                long double sum = 0;
                for (int k = 0; k < 5; ++k)
                    sum += std::fabs(static_cast<long double>(d.v[i - 1][k]) - d.v[j - 1][k]);
                EXPECT_NEAR(run.result[packedIndex(i, j)], static_cast<double>(sum),
                            1e-15 * static_cast<double>(sum));
            }
        orv::kernel::clearPendingError();
    }
}

}  // namespace
