// Tests of the exact weighted listwise moments (SSCP, COVARIANCE, PEARSON with a weight
// variable): with m = frequency x weight, the mean sum m x / W, the centred sums
// (W sum m x y - S_x S_y) / W and the covariance over N - 1 must be the exact values of the
// doubles read, rounded once, r within 3 ulp, LISTWISE and PAIRWISE (the same bits whatever the
// blocks, parts and threads: tests/measures/exact_moments_test.cpp); the weighted state's merge and
// byte form; and the running sums where masses span more than the exact sums hold.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/core/thread_pool.h"
#include "measures/moment_state.h"
#include "measures/pairwise_moment_state.h"
#include "measures/moments.h"
#include "module/command_codes.h"
#include "platform/packed_matrix.h"
#include "tests/measures/moment_blocks.h"
#include "tests/support/json_output_test.h"

namespace {

using orv::kernel::kMissingCode;
using namespace orv::test;

class WeightedMoments : public orv::test::JsonOutputTest {
protected:
    void TearDown() override {
        orv::kernel::setPoolThreads(0);
        JsonOutputTest::TearDown();
    }
};

// Offset data with weights (and frequencies): x = offset + X 2^-21, y = offset + Y 2^-21 with
// integers X, Y in [-2^23, 2^23), weights w = M 2^-10 with M in 1 .. 4096, frequencies 1 to 3, so
// that m = f w = (f M) 2^-10 exactly. About the offset the sums are integers: with
// Mk = f M, W' = sum Mk, Sx = sum Mk X, Sxy = sum Mk X Y (exact in 128 bits), the centred sum is
// (W' Sxy - Sx Sy) / W' in units 2^-52, the mean offset + Sx / W' 2^-21 and r
// (W' Sxy - Sx Sy) / sqrt((W' Sxx - Sx^2) (W' Syy - Sy^2)): a formula independent of the one
// under test, its quotients in long double (the double nearest them within 1/2 ulp and the
// long double's own rounding). The running sums lose digits here from offset 1e6 on.
TEST_F(WeightedMoments, OffsetWeightedDataKeepEveryDigit) {
    struct Case {
        double offset;
        bool frequencies;
    };
    const Case kCases[] = {{0.0, false}, {1e6, false}, {1e9, false}, {1e9, true}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.offset) + (c.frequencies ? " with frequencies" : ""));
        std::mt19937_64 random(53);
        const int n = 12000;
        Columns d{{std::vector<double>(n), std::vector<double>(n)}};
        std::vector<double> weight(n), frequency(n);
        __int128 w = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
        std::int64_t count = 0;
        for (int k = 0; k < n; ++k) {
            const auto X = static_cast<std::int64_t>(random() % (std::uint64_t{1} << 24)) -
                           (std::int64_t{1} << 23);
            const auto Z = static_cast<std::int64_t>(random() % (std::uint64_t{1} << 24)) -
                           (std::int64_t{1} << 23);
            const std::int64_t Y = (X + Z) / 2;
            const auto M = static_cast<std::int64_t>(random() % 4096) + 1;
            const std::int64_t f = c.frequencies ? static_cast<std::int64_t>(k % 3) + 1 : 1;
            const auto sk = static_cast<std::size_t>(k);
            d.v[0][sk] = c.offset + std::ldexp(static_cast<double>(X), -21);
            d.v[1][sk] = c.offset + std::ldexp(static_cast<double>(Y), -21);
            weight[sk] = std::ldexp(static_cast<double>(M), -10);
            frequency[sk] = static_cast<double>(f);
            const __int128 mk = f * M;
            count += f;
            w += mk;
            sx += mk * X;
            sy += mk * Y;
            sxx += mk * X * X;
            syy += mk * Y * Y;
            sxy += mk * X * Y;
        }
        const auto ld = [](__int128 v) { return static_cast<long double>(v); };
        const long double unit2 = std::ldexp(1.0L, -52);  // 2^-21 2^-21 2^-10
        const long double sscpXY = ld(w * sxy - sx * sy) / ld(w) * unit2;
        const long double sscpXX = ld(w * sxx - sx * sx) / ld(w) * unit2;
        const long double covXY = sscpXY / static_cast<long double>(count - 1);
        const long double varX = sscpXX / static_cast<long double>(count - 1);
        const long double r = ld(w * sxy - sx * sy) /
                              std::sqrt(ld(w * sxx - sx * sx) * ld(w * syy - sy * sy));
        const long double meanX = c.offset + ld(sx) / ld(w) * std::ldexp(1.0L, -21);
        const std::vector<double>* f = c.frequencies ? &frequency : nullptr;

        const Sums sscp = accumulate(d, kCommandSscp, 1000, f, &weight);
        EXPECT_LE(ulpDistance(sscp.result[packedIndex(2, 1)], static_cast<double>(sscpXY)), 0.5001);
        EXPECT_LE(ulpDistance(sscp.result[packedIndex(1, 1)], static_cast<double>(sscpXX)), 0.5001);
        EXPECT_EQ(sscp.aux[0], static_cast<double>(count));
        EXPECT_EQ(sscp.aux[1], std::ldexp(static_cast<double>(w), -10));  // W, exact here
        const Sums cov = accumulate(d, kCommandCovariance, 1000, f, &weight);
        EXPECT_LE(ulpDistance(cov.result[packedIndex(2, 1)], static_cast<double>(covXY)), 0.5001);
        EXPECT_LE(ulpDistance(cov.result[packedIndex(1, 1)], static_cast<double>(varX)), 0.5001);
        EXPECT_LE(ulpDistance(cov.means[0], static_cast<double>(meanX)), 0.5001);
        const Sums pearson = accumulate(d, kCommandPearson, 1000, f, &weight);
        EXPECT_LE(ulpDistance(pearson.result[packedIndex(2, 1)], static_cast<double>(r)), 3.0);
        EXPECT_EQ(pearson.result[packedIndex(1, 1)], 1.0);
        accumulate(d, kCommandSscp, 1000, f, &weight);
        EXPECT_LE(ulpDistance(ListwiseStandardDeviation(1, static_cast<double>(count)),
                              static_cast<double>(std::sqrt(varX))),
                  1.0);
    }
}

// Weights whose last places lie far below the heaviest one's (a weight of 2^40 among weights
// 1 + odd 2^-20) leave the chunk's integers and are added term by term: against a long-double
// two-pass (accurate to far below an ulp on these centred data) within 1 ulp, while a lost light
// case would move the results by some 2^-32.
TEST_F(WeightedMoments, LightCasesBesideHeavyOnesKeepTheirTerms) {
    const int n = 1024;
    std::mt19937_64 random(59);
    Columns d{{std::vector<double>(n), std::vector<double>(n)}};
    std::vector<double> weight(n);
    for (int k = 0; k < n; ++k) {
        const auto sk = static_cast<std::size_t>(k);
        d.v[0][sk] = std::ldexp(static_cast<double>(random() % 4096) - 2048.0, -5);
        d.v[1][sk] = 0.25 * d.v[0][sk] + std::ldexp(static_cast<double>(random() % 64), -3);
        weight[sk] = k % 256 == 0 ? 0x1p40 : 1.0 + std::ldexp(2.0 * (k % 500) + 1.0, -20);
    }
    long double sw = 0, mx = 0, my = 0;
    for (int k = 0; k < n; ++k) {
        const auto sk = static_cast<std::size_t>(k);
        sw += weight[sk];
        mx += weight[sk] * static_cast<long double>(d.v[0][sk]);
        my += weight[sk] * static_cast<long double>(d.v[1][sk]);
    }
    mx /= sw;
    my /= sw;
    long double sxx = 0, sxy = 0, syy = 0;
    for (int k = 0; k < n; ++k) {
        const auto sk = static_cast<std::size_t>(k);
        const long double a = d.v[0][sk] - mx, b = d.v[1][sk] - my;
        sxx += weight[sk] * a * a;
        sxy += weight[sk] * a * b;
        syy += weight[sk] * b * b;
    }
    const Sums sscp = accumulate(d, kCommandSscp, 1000, nullptr, &weight);
    EXPECT_LE(ulpDistance(sscp.result[packedIndex(1, 1)], static_cast<double>(sxx)), 1.0);
    EXPECT_LE(ulpDistance(sscp.result[packedIndex(2, 1)], static_cast<double>(sxy)), 1.0);
    EXPECT_LE(ulpDistance(sscp.means[1], static_cast<double>(my)), 1.0);
    EXPECT_LE(ulpDistance(sscp.aux[1], static_cast<double>(sw)), 0.5001);
    const Sums pearson = accumulate(d, kCommandPearson, 1000, nullptr, &weight);
    EXPECT_LE(ulpDistance(pearson.result[packedIndex(2, 1)],
                          static_cast<double>(sxy / std::sqrt(sxx * syy))),
              3.0);
    // The pairwise sums add the same terms one by one: the same bits.
    EXPECT_EQ(accumulatePairwise(d, kCommandSscp, 1000, nullptr, &weight).result, sscp.result);
}

// The weighted state alone: merged in any order it is the state of the whole, its byte form
// reads back, and it merges with no unweighted state.
TEST(WeightedMomentStateTest, MergeInAnyOrderAndTheByteFormGiveTheSameState) {
    const Columns d = generalColumns(5, 3000, 13);
    std::vector<double> mass(3000);
    for (std::size_t k = 0; k < mass.size(); ++k)
        mass[k] = 0.125 + 0.37 * static_cast<double>(k % 11);
    const auto stateOf = [&](int first, int last) {
        MomentState s;
        EXPECT_TRUE(s.reset(d.nvar(), true));
        std::vector<double> block;
        for (int v = 0; v < d.nvar(); ++v)
            block.insert(block.end(), d.v[static_cast<std::size_t>(v)].begin() + first,
                         d.v[static_cast<std::size_t>(v)].begin() + last);
        EXPECT_TRUE(s.addCases(block.data(), static_cast<std::size_t>(last - first), last - first,
                               nullptr, mass.data() + first));
        return s;
    };
    const MomentState whole = stateOf(0, 3000);
    expectMergesInAnyOrder(whole, stateOf(0, 1), stateOf(1, 1700), stateOf(1700, 3000));
    const std::vector<unsigned char> bytes = whole.serialise();
    MomentState read;
    ASSERT_TRUE(read.deserialise(bytes.data(), bytes.size()));
    EXPECT_TRUE(read.weighted());
    EXPECT_EQ(read.serialise(), bytes);
    EXPECT_EQ(read.correlation(2, 1, -1.0), whole.correlation(2, 1, -1.0));
    EXPECT_FALSE(read.deserialise(bytes.data(), bytes.size() - 1));
    MomentState plain;
    ASSERT_TRUE(plain.reset(d.nvar()));
    EXPECT_FALSE(plain.merge(whole));
    EXPECT_FALSE(read.merge(plain));
    // Without the masses a weighted state takes no case.
    const std::vector<double> one(5, 1.0);
    EXPECT_FALSE(read.addCases(one.data(), 1, 1));
}

// Masses spanning more than the exact sums hold (a weight of 1e-30 beside weights near 1) hand
// over to the running sums from that case on: within 1e-14 of a long-double two-pass on data
// whose means are not large against their spread.
TEST_F(WeightedMoments, AWeightSpanPastTheLimitFallsBackAndStaysClose) {
    const int n = 3000;
    // Without the offset variable: the running sums themselves lose digits about a large mean.
    Columns d = generalColumns(4, n, 17);
    d.v.erase(d.v.begin() + 1);
    std::vector<double> weight(n);
    for (int k = 0; k < n; ++k)
        weight[static_cast<std::size_t>(k)] = k == 1700 ? 1e-30 : 0.5 + 0.001 * (k % 997);
    const auto twoPass = [&](int i, int j, bool correlation) {
        long double sw = 0, mi = 0, mj = 0;
        for (int k = 0; k < n; ++k) {
            const auto sk = static_cast<std::size_t>(k);
            sw += weight[sk];
            mi += weight[sk] * static_cast<long double>(d.v[i][sk]);
            mj += weight[sk] * static_cast<long double>(d.v[j][sk]);
        }
        mi /= sw;
        mj /= sw;
        long double sij = 0, sii = 0, sjj = 0;
        for (int k = 0; k < n; ++k) {
            const auto sk = static_cast<std::size_t>(k);
            const long double a = d.v[i][sk] - mi, b = d.v[j][sk] - mj;
            sij += weight[sk] * a * b;
            sii += weight[sk] * a * a;
            sjj += weight[sk] * b * b;
        }
        return static_cast<double>(correlation ? sij / std::sqrt(sii * sjj) : sij / (n - 1));
    };
    const Sums cov = accumulate(d, kCommandCovariance, 1000, nullptr, &weight);
    const Sums r = accumulate(d, kCommandPearson, 1000, nullptr, &weight);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j <= i; ++j) {
            SCOPED_TRACE(std::to_string(i) + "," + std::to_string(j));
            const double c = twoPass(i, j, false);
            EXPECT_NEAR(cov.result[packedIndex(i + 1, j + 1)], c, 1e-14 * std::fabs(c));
            if (i != j) {
                EXPECT_NEAR(r.result[packedIndex(i + 1, j + 1)], twoPass(i, j, true), 1e-14);
            }
        }
    EXPECT_EQ(cov.aux[0], static_cast<double>(n));
}

}  // namespace

namespace {

// ----- PAIRWISE ---------------------------------------------------------------------------------

// Offset data with weights and missing values: each pair's covariance, r and mean over its own
// cases against the integer formula of OffsetWeightedDataKeepEveryDigit applied pair by pair
// (masses M 2^-10, values offset + X 2^-21); the pair's count and W too.
TEST_F(WeightedMoments, PairwiseElementsAreExactOverEachPairsCases) {
    std::mt19937_64 random(67);
    const int n = 5000, nvar = 3;
    const double offset = 1e9;
    Columns d;
    d.v.assign(nvar, std::vector<double>(n));
    std::vector<double> weight(n);
    std::vector<std::int64_t> masses(n);
    std::vector<std::vector<std::int64_t>> units(nvar, std::vector<std::int64_t>(n));
    std::vector<std::vector<bool>> present(nvar, std::vector<bool>(n));
    for (int k = 0; k < n; ++k) {
        const auto common = static_cast<std::int64_t>(random() % (std::uint64_t{4} << 20));
        masses[k] = static_cast<std::int64_t>(random() % 4096) + 1;
        weight[k] = std::ldexp(static_cast<double>(masses[k]), -10);
        for (int v = 0; v < nvar; ++v) {
            const auto own = static_cast<std::int64_t>(random() % (std::uint64_t{4} << 20));
            units[v][k] = common + own - (std::int64_t{4} << 20);  // units of 2^-21
            present[v][k] = random() % 10 != 0;
            d.v[v][k] = present[v][k] ? offset + std::ldexp(static_cast<double>(units[v][k]), -21)
                                      : kMissingCode;
        }
    }
    const PairSums cov = accumulatePairwise(d, kCommandCovariance, 1000, nullptr, &weight);
    const PairSums r = accumulatePairwise(d, kCommandPearson, 1000, nullptr, &weight);
    const auto ld = [](__int128 v) { return static_cast<long double>(v); };
    const int npack = static_cast<int>(packedSize(nvar));
    for (int i = 0; i < nvar; ++i)
        for (int j = 0; j <= i; ++j) {
            SCOPED_TRACE(std::to_string(i + 1) + "," + std::to_string(j + 1));
            __int128 w = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
            std::int64_t count = 0;
            for (int k = 0; k < n; ++k) {
                if (!present[i][k] || !present[j][k]) continue;
                const __int128 m = masses[k], a = units[i][k], b = units[j][k];
                ++count;
                w += m;
                sx += m * a;
                sy += m * b;
                sxx += m * a * a;
                syy += m * b * b;
                sxy += m * a * b;
            }
            const long double covariance = ld(w * sxy - sx * sy) / ld(w) * std::ldexp(1.0L, -52) /
                                           static_cast<long double>(count - 1);
            const std::size_t k = packedIndex(i + 1, j + 1);
            EXPECT_EQ(cov.aux[k], static_cast<double>(count));
            EXPECT_EQ(cov.aux[k + static_cast<std::size_t>(npack)],
                      std::ldexp(static_cast<double>(w), -10));
            EXPECT_LE(ulpDistance(cov.result[k], static_cast<double>(covariance)), 0.5001);
            const long double meanI = offset + ld(sx) / ld(w) * std::ldexp(1.0L, -21);
            EXPECT_LE(ulpDistance(cov.means[static_cast<std::size_t>(j) * nvar + i],
                                  static_cast<double>(meanI)),
                      0.5001);
            if (i == j) continue;
            const long double rr = ld(w * sxy - sx * sy) /
                                   std::sqrt(ld(w * sxx - sx * sx) * ld(w * syy - sy * sy));
            EXPECT_LE(ulpDistance(r.result[k], static_cast<double>(rr)), 3.0);
        }
}

// Without missing values weighted PAIRWISE is weighted LISTWISE to the bit (both exact), with
// frequencies too and in any blocks; with missing values any blocks give the same bits.
TEST_F(WeightedMoments, PairwiseIsListwiseWithoutMissingValuesAndTheSameInAnyBlocks) {
    Columns d = generalColumns(6, 3000, 19);
    std::vector<double> weight(3000), frequency(3000);
    for (std::size_t k = 0; k < weight.size(); ++k) {
        weight[k] = 0.125 + 0.37 * static_cast<double>(k % 13);
        frequency[k] = static_cast<double>(k % 3 + 1);
    }
    for (const int code : {kCommandSscp, kCommandCovariance, kCommandPearson}) {
        SCOPED_TRACE(code);
        const Sums listwise = accumulate(d, code, 1000, &frequency, &weight);
        for (const int blockRows : {1, 333, 3000}) {
            SCOPED_TRACE(blockRows);
            const PairSums pairwise = accumulatePairwise(d, code, blockRows, &frequency, &weight);
            EXPECT_EQ(pairwise.result, listwise.result);
        }
    }
    Columns holes = d;
    for (int k = 0; k < 3000; k += 7)
        holes.v[static_cast<std::size_t>(k % 6)][static_cast<std::size_t>(k)] = kMissingCode;
    const PairSums reference = accumulatePairwise(holes, kCommandPearson, 1000, nullptr, &weight);
    for (const int blockRows : {1, 257, 3000}) {
        const PairSums run = accumulatePairwise(holes, kCommandPearson, blockRows, nullptr,
                                                &weight);
        EXPECT_EQ(run.result, reference.result) << blockRows;
        EXPECT_EQ(run.means, reference.means) << blockRows;
        EXPECT_EQ(run.aux, reference.aux) << blockRows;
    }
}

TEST(WeightedMomentStateTest, PairwiseMergeAndByteFormGiveTheSameState) {
    Columns d = generalColumns(4, 2000, 29);
    for (int k = 0; k < 2000; k += 7)
        d.v[static_cast<std::size_t>(k % 4)][static_cast<std::size_t>(k)] = kMissingCode;
    std::vector<double> columns, mass(2000);
    for (const auto& v : d.v) columns.insert(columns.end(), v.begin(), v.end());
    for (std::size_t k = 0; k < mass.size(); ++k)
        mass[k] = 0.3 + 0.01 * static_cast<double>(k % 97);
    PairwiseMomentState whole, first, second, plain;
    ASSERT_TRUE(whole.reset(4, true) && first.reset(4, true) && second.reset(4, true) &&
                plain.reset(4));
    ASSERT_TRUE(whole.addCases(columns.data(), 2000, 2000, kMissingCode, nullptr, mass.data()));
    ASSERT_TRUE(first.addCases(columns.data(), 2000, 777, kMissingCode, nullptr, mass.data()));
    ASSERT_TRUE(second.addCases(columns.data() + 777, 2000, 2000 - 777, kMissingCode, nullptr,
                                mass.data() + 777));
    ASSERT_TRUE(second.merge(first));  // the later cases first
    EXPECT_EQ(second.serialise(), whole.serialise());
    const std::vector<unsigned char> bytes = whole.serialise();
    PairwiseMomentState read;
    ASSERT_TRUE(read.deserialise(bytes.data(), bytes.size()));
    EXPECT_TRUE(read.weighted());
    EXPECT_EQ(read.serialise(), bytes);
    EXPECT_FALSE(read.deserialise(bytes.data(), bytes.size() - 8));
    EXPECT_FALSE(plain.merge(whole));
    EXPECT_FALSE(whole.addCases(columns.data(), 2000, 10, kMissingCode));  // no masses
}

}  // namespace
