// Tests of the exact listwise moments (SSCP, COVARIANCE, PEARSON of unweighted cases): each mean,
// centred sum and covariance must be the exact value of the doubles read, rounded once; each r
// within 3 ulp of the exact one, never outside [-1, 1], exactly +-1 when the data are exactly
// linear; the same bits whatever the blocks, parts and threads; the mergeable state's byte form
// read back; and the case-by-case path that takes over where exact sums cannot hold the values.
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

class ExactMoments : public orv::test::JsonOutputTest {
protected:
    void TearDown() override {
        orv::kernel::setPoolThreads(0);
        JsonOutputTest::TearDown();
    }
};

// ----- NIST StRD NumAcc1-4 -----------------------------------------------------------------------

// The constructions of NIST's StRD univariate accuracy sets: NumAcc1 is 10000001, 10000003,
// 10000002 (certified mean 10000002, sd 1); NumAcc2-4 are c, then 500 pairs c - 0.1, c + 0.1 for
// c = 1.2, 1000000.2, 10000000.2 (certified mean c, sd 0.1). Y holds the same values in reverse
// order. The expected doubles are the exact values of the doubles read, rounded once, from
// exact rational arithmetic (Python's fractions; r within 3 ulp by an integer square root):
//   mx = sum(map(F, x)) / n;  sxx = sum((F(a) - mx)**2 for a in x);  var = sxx / (n - 1)
//   sxy = sum((F(a) - mx) * (F(b) - my) for a, b in zip(x, y));  cov = sxy / (n - 1)
//   r = copysign(isqrt(sxy**2 / (sxx * syy) * 2**240) / 2**120, sxy)
struct NumAcc {
    const char* name;
    double certifiedMean, certifiedSd;
    double centre, low, high;  // NumAcc1: the three values
    double mean, variance, sscp, covariance, r;
};

const NumAcc kNumAcc[] = {
    {"NumAcc1", 10000002.0, 1.0, 10000001.0, 10000003.0, 10000002.0, 0x1.312d040000000p+23,
     0x1.0000000000000p+0, 0x1.0000000000000p+1, 0x1.0000000000000p-1, 0.5},
    {"NumAcc2", 1.2, 0.1, 1.2, 1.1, 1.3, 0x1.3333333333333p+0, 0x1.47ae147ae1478p-7,
     0x1.3fffffffffffep+3, 0x1.475a31a4bdb9ep-7, 0x1.ff7ced916872bp-1},
    {"NumAcc3", 1000000.2, 0.1, 1000000.2, 1000000.1, 1000000.3, 0x1.e848066666666p+19,
     0x1.47ae147eb851fp-7, 0x1.40000003c0000p+3, 0x1.475a31a892253p-7, 0x1.ff7ced9165e35p-1},
    {"NumAcc4", 10000000.2, 0.1, 10000000.2, 10000000.1, 10000000.3, 0x1.312d006666666p+23,
     0x1.47ae14b851eb9p-7, 0x1.4000003c00000p+3, 0x1.475a31e2046c8p-7, 0x1.ff7ced913f7cfp-1},
};

Columns numAccColumns(const NumAcc& c) {
    std::vector<double> x;
    if (std::string(c.name) == "NumAcc1") {
        x = {c.centre, c.low, c.high};
    } else {
        x.push_back(c.centre);
        for (int k = 0; k < 500; ++k) {
            x.push_back(c.low);
            x.push_back(c.high);
        }
    }
    return Columns{{x, std::vector<double>(x.rbegin(), x.rend())}};
}

TEST_F(ExactMoments, NumAccMeansVariancesAndCorrelationsAreTheExactValuesRoundedOnce) {
    for (const NumAcc& c : kNumAcc) {
        SCOPED_TRACE(c.name);
        const Columns d = numAccColumns(c);
        const Sums cov = accumulate(d, kCommandCovariance, 1000);
        EXPECT_EQ(cov.means[0], c.mean);
        EXPECT_EQ(cov.means[1], c.mean);  // the same values in another order
        EXPECT_EQ(cov.result[packedIndex(1, 1)], c.variance);
        EXPECT_EQ(cov.result[packedIndex(2, 2)], c.variance);
        EXPECT_EQ(cov.result[packedIndex(2, 1)], c.covariance);
        // The certified values hold to the digits the decimal inputs carry as doubles.
        EXPECT_NEAR(cov.means[0], c.certifiedMean, 1e-15 * c.certifiedMean);
        EXPECT_NEAR(std::sqrt(cov.result[packedIndex(1, 1)]), c.certifiedSd, 1e-8);
        const Sums sscp = accumulate(d, kCommandSscp, 1000);
        EXPECT_EQ(sscp.result[packedIndex(1, 1)], c.sscp);
        const Sums r = accumulate(d, kCommandPearson, 1000);
        EXPECT_LE(ulpDistance(r.result[packedIndex(2, 1)], c.r), 3.0);
        EXPECT_LE(std::fabs(r.result[packedIndex(2, 1)]), 1.0);
        EXPECT_EQ(r.result[packedIndex(1, 1)], 1.0);
    }
}

// ----- offset data
// ---------------------------------------------------------------------------------

// x = offset + u, y = offset + (u + w) / 2, with u, w multiples of 2^-20 in [-4, 4) from a
// fixed generator: at offset 1e9 every value is a multiple of 2^-23 (ulp of [2^29, 2^30)), so
// X = (x - offset) 2^23 is an exact integer and the centred sums are exact in 128-bit integers
// (n sum XY - sum X sum Y, a formula independent of the one under test); the quotient is formed
// in long double and must be the double nearest it (to within 1/2 ulp and the long double's
// own rounding).
TEST_F(ExactMoments, OffsetDataKeepEveryDigit) {
    struct Case {
        double offset;
    };
    const Case kCases[] = {{0.0}, {1e6}, {1e8}, {1e9}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.offset);
        std::mt19937_64 random(29);
        const int n = 20000;
        Columns d{{std::vector<double>(n), std::vector<double>(n)}};
        std::vector<__int128> X(n), Y(n);
        for (int k = 0; k < n; ++k) {
            const auto u = static_cast<std::int64_t>(random() % (std::uint64_t{8} << 20)) -
                           (std::int64_t{4} << 20);
            const auto w = static_cast<std::int64_t>(random() % (std::uint64_t{8} << 20)) -
                           (std::int64_t{4} << 20);
            const double du = std::ldexp(static_cast<double>(u), -20);
            const double dv = std::ldexp(static_cast<double>(u + w), -21);
            d.v[0][static_cast<std::size_t>(k)] = c.offset + du;  // exact: both multiples of 2^-21
            d.v[1][static_cast<std::size_t>(k)] = c.offset + dv;
            X[static_cast<std::size_t>(k)] = static_cast<__int128>(u) * 2;
            Y[static_cast<std::size_t>(k)] = static_cast<__int128>(u + w);
        }
        // In units of 2^-21: x - offset = X, y - offset = Y (sums about the offset are exact).
        __int128 sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
        for (int k = 0; k < n; ++k) {
            const __int128 a = X[static_cast<std::size_t>(k)], b = Y[static_cast<std::size_t>(k)];
            sx += a;
            sy += b;
            sxx += a * a;
            syy += b * b;
            sxy += a * b;
        }
        const __int128 cxx = n * sxx - sx * sx;  // n^2 times the centred sums, 2^-42 units
        const __int128 cyy = n * syy - sy * sy;
        const __int128 cxy = n * sxy - sx * sy;
        const long double unit2 = std::ldexp(1.0L, -42);
        const long double nn1 = static_cast<long double>(n) * (n - 1);
        const long double varX = static_cast<long double>(cxx) * unit2 / nn1;
        const long double covXY = static_cast<long double>(cxy) * unit2 / nn1;
        const long double r = static_cast<long double>(cxy) /
                              std::sqrt(static_cast<long double>(cxx) *
                                        static_cast<long double>(cyy));
        const long double meanX = c.offset +
                                  static_cast<long double>(sx) * std::ldexp(1.0L, -21) / n;

        const Sums cov = accumulate(d, kCommandCovariance, 1000);
        EXPECT_LE(ulpDistance(cov.result[packedIndex(1, 1)], static_cast<double>(varX)), 0.5001);
        EXPECT_LE(ulpDistance(cov.result[packedIndex(2, 1)], static_cast<double>(covXY)), 0.5001);
        EXPECT_LE(ulpDistance(cov.means[0], static_cast<double>(meanX)), 0.5001);
        const Sums pearson = accumulate(d, kCommandPearson, 1000);
        EXPECT_LE(ulpDistance(pearson.result[packedIndex(2, 1)], static_cast<double>(r)), 3.0);
    }
}

// Exactly linear data about a large offset: r is exactly +1 or -1, never beyond.
TEST_F(ExactMoments, ExactlyLinearOffsetDataCorrelateExactlyPlusOrMinusOne) {
    struct Case {
        double slope;
        double expected;
    };
    const Case kCases[] = {{3.0, 1.0}, {-1.0, -1.0}, {0.5, 1.0}, {-7.0, -1.0}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.slope);
        Columns d{{{}, {}}};
        for (int k = 0; k < 3001; ++k) {
            const double x = 1e9 + 0.25 * (k % 97) - 0.5 * (k % 13);  // multiples of 2^-2
            d.v[0].push_back(x);
            d.v[1].push_back(2e9 + c.slope * (x - 1e9));  // exact: small multiples of 2^-3
        }
        const Sums r = accumulate(d, kCommandPearson, 1000);
        EXPECT_EQ(r.result[packedIndex(2, 1)], c.expected);
    }
}

// ----- the same bits in any split
// -------------------------------------------------------------------

// The same bits for any blocks, parts of a large block and threads: unweighted, with weights of
// six decimals, and with weights and frequencies.
TEST_F(ExactMoments, TheSameBitsForAnyBlocksPartsAndThreads) {
    // 24 variables: 300 element updates a row, so blocks of 20,000 rows run in parts.
    const Columns d = generalColumns(24, 20000, 3);
    std::mt19937_64 random(61);
    std::vector<double> weight(20000), frequency(20000);
    for (std::size_t k = 0; k < weight.size(); ++k) {
        weight[k] = static_cast<double>(100000 + random() % 3000000) / 1e6;  // 0.1 to 3.1
        frequency[k] = static_cast<double>(k % 4);                           // 0 leaves it out
    }
    struct Masses {
        const char* name;
        const std::vector<double>* frequency;
        const std::vector<double>* weight;
    };
    for (const Masses m :
         {Masses{"unweighted", nullptr, nullptr}, Masses{"weights", nullptr, &weight},
          Masses{"weights and frequencies", &frequency, &weight}}) {
        for (const int code : {kCommandSscp, kCommandCovariance, kCommandPearson}) {
            SCOPED_TRACE(std::string(m.name) + ", code " + std::to_string(code));
            orv::kernel::setPoolThreads(1);
            const Sums reference = accumulate(d, code, 1000, m.frequency, m.weight);
            struct Split {
                int blockRows;
                int threads;
            };
            for (const Split s : {Split{1, 1}, Split{333, 1}, Split{20000, 1}, Split{20000, 2},
                                  Split{20000, 8}, Split{7001, 8}}) {
                SCOPED_TRACE(std::to_string(s.blockRows) + " rows, " + std::to_string(s.threads) +
                             " threads");
                orv::kernel::setPoolThreads(s.threads);
                const Sums run = accumulate(d, code, s.blockRows, m.frequency, m.weight);
                EXPECT_EQ(run.result, reference.result);
                EXPECT_EQ(run.means, reference.means);
                EXPECT_EQ(run.aux, reference.aux);
            }
        }
    }
}

// A wide list shares each chunk's pairs out among the threads (rows of the triangle): every pair
// is still summed over the cases in order, so the bits are those of one thread, with small values
// beside large ones (their terms go by pair too) and with frequencies.
TEST_F(ExactMoments, AWideListGivesTheSameBitsOnAnyThreads) {
    // 200 variables: 20,100 pairs, 5 million products a chunk of 256 cases.
    const Columns d = generalColumns(200, 1500, 7);
    std::vector<double> frequency(1500);
    for (std::size_t k = 0; k < frequency.size(); ++k)
        frequency[k] = static_cast<double>(k % 3 + 1);
    for (const bool weighted : {false, true}) {
        SCOPED_TRACE(weighted ? "with frequencies" : "without frequencies");
        const std::vector<double>* f = weighted ? &frequency : nullptr;
        orv::kernel::setPoolThreads(1);
        const Sums reference = accumulate(d, kCommandCovariance, 1000, f);
        for (const int threads : {2, 8}) {
            SCOPED_TRACE(threads);
            orv::kernel::setPoolThreads(threads);
            const Sums run = accumulate(d, kCommandCovariance, 1000, f);
            EXPECT_EQ(run.result, reference.result);
            EXPECT_EQ(run.means, reference.means);
        }
    }
}

// Whole-number frequencies count as repeated cases, exactly: the same bits as the cases written
// out (frequency 0 leaves a case out). A frequency that is not a whole number hands over to the
// running sums from its case on, which stay close.
TEST_F(ExactMoments, FrequenciesAreRepeatedCasesToTheBit) {
    const Columns d = generalColumns(5, 3000, 31);
    std::vector<double> frequency(3000);
    Columns expanded;
    expanded.v.assign(5, {});
    for (int k = 0; k < 3000; ++k) {
        frequency[static_cast<std::size_t>(k)] = static_cast<double>(k % 4);  // 0 to 3
        for (int copy = 0; copy < k % 4; ++copy)
            for (int v = 0; v < 5; ++v)
                expanded.v[static_cast<std::size_t>(v)].push_back(
                    d.v[static_cast<std::size_t>(v)][static_cast<std::size_t>(k)]);
    }
    for (const int code : {kCommandSscp, kCommandCovariance, kCommandPearson}) {
        SCOPED_TRACE(code);
        const Sums repeated = accumulate(expanded, code, 1000);
        const Sums weighted = accumulate(d, code, 1000, &frequency);
        EXPECT_EQ(weighted.result, repeated.result);
        EXPECT_EQ(weighted.means, repeated.means);
        EXPECT_EQ(weighted.aux[0], static_cast<double>(expanded.rows()));
        std::vector<double> fractional = frequency;
        fractional[1500] = 1.5;  // the running sums from case 1501 on
        const Sums handed = accumulate(d, code, 1000, &fractional);
        const Sums reference = accumulate(d, code, 1, &fractional);  // another cut, same path
        for (std::size_t k = 0; k < handed.result.size(); ++k)
            EXPECT_NEAR(handed.result[k], reference.result[k],
                        1e-12 * std::max(1.0, std::fabs(reference.result[k])));
    }
}

// The state alone: merged from parts in any order and grouping, or read back from its bytes,
// it is the same state.
TEST(MomentStateTest, MergeInAnyOrderAndTheByteFormGiveTheSameState) {
    const Columns d = generalColumns(6, 5000, 11);
    const auto stateOf = [&](int first, int last) {
        MomentState s;
        EXPECT_TRUE(s.reset(d.nvar()));
        std::vector<double> block;
        for (int v = 0; v < d.nvar(); ++v)
            block.insert(block.end(), d.v[static_cast<std::size_t>(v)].begin() + first,
                         d.v[static_cast<std::size_t>(v)].begin() + last);
        EXPECT_TRUE(s.addCases(block.data(), static_cast<std::size_t>(last - first), last - first));
        return s;
    };
    const MomentState whole = stateOf(0, 5000);
    expectMergesInAnyOrder(whole, stateOf(0, 1), stateOf(1, 2600), stateOf(2600, 5000));

    const std::vector<unsigned char> bytes = whole.serialise();
    MomentState read;
    ASSERT_TRUE(read.deserialise(bytes.data(), bytes.size()));
    EXPECT_EQ(read.serialise(), bytes);
    EXPECT_EQ(read.correlation(2, 1, -1.0), whole.correlation(2, 1, -1.0));
    // Malformed bytes are refused and leave the state as it was.
    std::vector<unsigned char> shortened(bytes.begin(), bytes.end() - 1);
    EXPECT_FALSE(read.deserialise(shortened.data(), shortened.size()));
    std::vector<unsigned char> badMagic = bytes;
    badMagic[0] ^= 0xFF;
    EXPECT_FALSE(read.deserialise(badMagic.data(), badMagic.size()));
    EXPECT_FALSE(read.deserialise(nullptr, 0));
    EXPECT_EQ(read.serialise(), bytes);
}

// ----- PAIRWISE
// -----------------------------------------------------------------------------------

// Offset data with missing values: each pair's covariance and r over its own joint cases, against
// the independent 128-bit integer formula of OffsetDataKeepEveryDigit applied pair by pair; the
// variables' own means and standard deviations likewise.
TEST_F(ExactMoments, PairwiseElementsAreExactOverEachPairsCases) {
    std::mt19937_64 random(41);
    const int n = 6000, nvar = 3;
    const double offset = 1e9;
    Columns d;
    d.v.assign(nvar, std::vector<double>(n));
    std::vector<std::vector<std::int64_t>> units(nvar, std::vector<std::int64_t>(n));
    std::vector<std::vector<bool>> present(nvar, std::vector<bool>(n));
    for (int k = 0; k < n; ++k) {
        const auto common = static_cast<std::int64_t>(random() % (std::uint64_t{4} << 20));
        for (int v = 0; v < nvar; ++v) {
            const auto own = static_cast<std::int64_t>(random() % (std::uint64_t{4} << 20));
            const std::int64_t u = common + own - (std::int64_t{4} << 20);  // units of 2^-21
            present[v][k] = random() % 10 != 0;
            units[v][k] = u;
            d.v[v][k] = present[v][k] ? offset + std::ldexp(static_cast<double>(u), -21)
                                      : kMissingCode;
        }
    }
    const PairSums cov = accumulatePairwise(d, kCommandCovariance, 1000);
    const PairSums r = accumulatePairwise(d, kCommandPearson, 1000);
    for (int i = 0; i < nvar; ++i)
        for (int j = 0; j <= i; ++j) {
            SCOPED_TRACE(std::to_string(i + 1) + "," + std::to_string(j + 1));
            __int128 m = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
            for (int k = 0; k < n; ++k) {
                if (!present[i][k] || !present[j][k]) continue;
                const __int128 a = units[i][k], b = units[j][k];
                ++m;
                sx += a;
                sy += b;
                sxx += a * a;
                syy += b * b;
                sxy += a * b;
            }
            const long double unit2 = std::ldexp(1.0L, -42);
            const long double mm1 = static_cast<long double>(m) * static_cast<long double>(m - 1);
            const long double covariance = static_cast<long double>(m * sxy - sx * sy) * unit2 /
                                           mm1;
            const std::size_t k = packedIndex(i + 1, j + 1);
            EXPECT_EQ(cov.aux[k], static_cast<double>(m));
            EXPECT_LE(ulpDistance(cov.result[k], static_cast<double>(covariance)), 0.5001);
            const long double meanI = offset + static_cast<long double>(sx) *
                                                   std::ldexp(1.0L, -21) /
                                                   static_cast<long double>(m);
            EXPECT_LE(ulpDistance(cov.means[static_cast<std::size_t>(j) * nvar + i],
                                  static_cast<double>(meanI)),
                      0.5001);
            if (i == j) continue;
            const long double rr = static_cast<long double>(m * sxy - sx * sy) /
                                   std::sqrt(static_cast<long double>(m * sxx - sx * sx) *
                                             static_cast<long double>(m * syy - sy * sy));
            EXPECT_LE(ulpDistance(r.result[k], static_cast<double>(rr)), 3.0);
        }
}

// PAIRWISE with whole-number frequencies (0 to 3, some values missing): the same bits as the
// cases repeated, over any blocks, counts included; a fractional frequency hands the rest over to
// the running pair sums, which stay close to the same cases cut another way.
TEST_F(ExactMoments, PairwiseFrequenciesAreRepeatedCasesToTheBit) {
    const int n = 2600, nvar = 4;
    Columns d = generalColumns(nvar, n, 37);
    for (int k = 0; k < n; k += 5)
        d.v[static_cast<std::size_t>(k % nvar)][static_cast<std::size_t>(k)] = kMissingCode;
    std::vector<double> frequency(n);
    Columns expanded;
    expanded.v.assign(nvar, {});
    for (int k = 0; k < n; ++k) {
        frequency[static_cast<std::size_t>(k)] = static_cast<double>((k * 7) % 4);
        for (int copy = 0; copy < (k * 7) % 4; ++copy)
            for (int v = 0; v < nvar; ++v)
                expanded.v[static_cast<std::size_t>(v)].push_back(
                    d.v[static_cast<std::size_t>(v)][static_cast<std::size_t>(k)]);
    }
    for (const int code : {kCommandSscp, kCommandCovariance, kCommandPearson}) {
        SCOPED_TRACE(code);
        const PairSums repeated = accumulatePairwise(expanded, code, 1000);
        for (const int blockRows : {1, 333, 1000, n}) {
            SCOPED_TRACE(blockRows);
            const PairSums weighted = accumulatePairwise(d, code, blockRows, &frequency);
            EXPECT_EQ(weighted.result, repeated.result);
            EXPECT_EQ(weighted.means, repeated.means);
            EXPECT_EQ(weighted.aux, repeated.aux);
        }
        std::vector<double> fractional = frequency;
        fractional[1300] = 1.5;  // the running pair sums from case 1301 on
        const PairSums handed = accumulatePairwise(d, code, 1000, &fractional);
        const PairSums reference = accumulatePairwise(d, code, 1, &fractional);
        for (std::size_t k = 0; k < handed.result.size(); ++k)
            EXPECT_NEAR(handed.result[k], reference.result[k],
                        1e-12 * std::max(1.0, std::fabs(reference.result[k])));
        EXPECT_EQ(handed.aux, reference.aux);
    }
    // Without frequencies too, a case the exact sums cannot hold in the middle of a block hands
    // the whole rest of the block over.
    Columns wide = d;
    wide.v[1][1300] = 1e300;
    const PairSums handed = accumulatePairwise(wide, kCommandSscp, 1000);
    const PairSums reference = accumulatePairwise(wide, kCommandSscp, 1);
    EXPECT_EQ(handed.aux, reference.aux);
    for (std::size_t k = 0; k < handed.result.size(); ++k)
        EXPECT_NEAR(handed.result[k], reference.result[k],
                    1e-12 * std::max(1.0, std::fabs(reference.result[k])));
}

// Without missing values PAIRWISE is LISTWISE to the bit (both exact), and any blocks give the
// same bits.
TEST_F(ExactMoments, PairwiseWithoutMissingValuesIsListwiseInAnyBlocks) {
    const Columns d = generalColumns(6, 3000, 17);
    for (const int code : {kCommandSscp, kCommandCovariance, kCommandPearson}) {
        SCOPED_TRACE(code);
        const Sums listwise = accumulate(d, code, 1000);
        for (const int blockRows : {1, 333, 1000, 3000}) {
            SCOPED_TRACE(blockRows);
            const PairSums pairwise = accumulatePairwise(d, code, blockRows);
            EXPECT_EQ(pairwise.result, listwise.result);
        }
    }
}

// A PAIRWISE block large enough for the threads is summed in parts, each from zero, merged in
// part order: every array the pass leaves (matrix, pair means and squares, counts) has the bits of
// 1000-case blocks on one thread, on any thread count, in blocks that split or not. A part that
// meets a value the exact sums cannot hold fails; the block then runs serially and goes over to
// the running sums at that very case, as one thread does.
TEST_F(ExactMoments, PairwiseInPartsGivesTheSerialBitsOnAnyThreads) {
    struct Case {
        const char* fault;
        int nvar, rows, blockRows;
        int code;
        double spoil;  // put in the middle of variable 2 (0: none)
    };
    // 10 variables, 55 pairs: a block of 200,000 rows is 5 parts, 610,000 are 16.
    const Case kCases[] = {
        {"parts merged out of order or a part's pairs lost", 10, 200000, 200000, kCommandCovariance,
         0.0},
        {"a variable absent from whole parts", 6, 400000, 400000, kCommandPearson, 0.0},
        {"split blocks after and before serial ones", 10, 250000, 120001, kCommandSscp, 0.0},
        {"a failed part keeps its cases or the hand-over moves", 10, 200000, 200000,
         kCommandPearson, 1e200},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.fault);
        Columns d = generalColumns(c.nvar, c.rows, 53);
        for (int k = 0; k < c.rows; ++k)
            for (int v = 0; v < c.nvar; ++v)
                if ((k * 7 + v * 13) % 10 == 0) d.v[v][k] = kMissingCode;
        if (c.nvar == 6)  // variable 4 only in the first and last eighth
            for (int k = c.rows / 8; k < c.rows - c.rows / 8; ++k) d.v[3][k] = kMissingCode;
        if (c.spoil != 0.0) d.v[1][c.rows / 2 + 17] = c.spoil;
        orv::kernel::setPoolThreads(1);
        const PairSums reference = accumulatePairwise(d, c.code, 1000);
        // Each pair's count, counted here: after the hand-over to the running sums too, no case
        // of the block may be lost (the rows of a block after the chunk that held the spoiling
        // value once were).
        for (int i = 0; i < c.nvar; ++i)
            for (int j = 0; j <= i; ++j) {
                int both = 0;
                for (int k = 0; k < c.rows; ++k)
                    both += d.v[i][k] != kMissingCode && d.v[j][k] != kMissingCode ? 1 : 0;
                EXPECT_EQ(reference.aux[packedIndex(i + 1, j + 1)], both) << i + 1 << "," << j + 1;
            }
        for (const int threads : {1, 2, 3, 8, 15}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            orv::kernel::setPoolThreads(threads);
            const PairSums run = accumulatePairwise(d, c.code, c.blockRows);
            EXPECT_EQ(run.result, reference.result);
            EXPECT_EQ(run.means, reference.means);
            EXPECT_EQ(run.squares, reference.squares);
            EXPECT_EQ(run.aux, reference.aux);
        }
    }
}

// An interrupt during a block summed in parts is seen on the calling thread once the parts have
// stopped, before anything is finished: the error is pending and the matrix holds the running
// sums (no correlation), the block's cases all taken, as the serial pass keeps those it took.
TEST_F(ExactMoments, AnInterruptDuringPairwisePartsStopsBeforeTheFinish) {
    Columns d = generalColumns(10, 200000, 59);
    for (int k = 0; k < 200000; k += 9) d.v[static_cast<std::size_t>(k % 10)][k] = kMissingCode;
    orv::kernel::setPoolThreads(4);
    orv::kernel::scheduleInterrupt(1);
    const PairSums stopped = accumulatePairwise(d, kCommandPearson, 200000);
    orv::kernel::scheduleInterrupt(0);
    EXPECT_NE(orv::kernel::pendingError(), 0) << "the interrupt was not reported";
    orv::kernel::clearPendingError();
    const PairSums whole = accumulatePairwise(d, kCommandPearson, 200000);
    EXPECT_EQ(stopped.aux, whole.aux) << "the parts' cases were not all taken";
    // Finished, (1, 2) is a correlation; interrupted, the centred sum of products (far beyond 1).
    EXPECT_LE(std::fabs(whole.result[packedIndex(2, 1)]), 1.0);
    EXPECT_GT(std::fabs(stopped.result[packedIndex(2, 1)]), 1.0);
}

TEST(MomentStateTest, PairwiseMergeAndByteFormGiveTheSameState) {
    Columns d = generalColumns(4, 2000, 23);
    for (int k = 0; k < 2000; k += 7)
        d.v[static_cast<std::size_t>(k % 4)][static_cast<std::size_t>(k)] = kMissingCode;
    std::vector<double> columns;
    for (const auto& v : d.v) columns.insert(columns.end(), v.begin(), v.end());
    PairwiseMomentState whole, first, second;
    ASSERT_TRUE(whole.reset(4) && first.reset(4) && second.reset(4));
    ASSERT_TRUE(whole.addCases(columns.data(), 2000, 2000, kMissingCode));
    ASSERT_TRUE(first.addCases(columns.data(), 2000, 777, kMissingCode));
    ASSERT_TRUE(second.addCases(columns.data() + 777, 2000, 2000 - 777, kMissingCode));
    ASSERT_TRUE(second.merge(first));  // the later cases first
    EXPECT_EQ(second.serialise(), whole.serialise());
    const std::vector<unsigned char> bytes = whole.serialise();
    PairwiseMomentState read;
    ASSERT_TRUE(read.deserialise(bytes.data(), bytes.size()));
    EXPECT_EQ(read.serialise(), bytes);
    EXPECT_FALSE(read.deserialise(bytes.data(), bytes.size() - 8));
}

// ----- beyond the exact sums --------------------------------------------------------------------

// A column from 1e-300 to 1e300 cannot be held exactly: the pass goes on case by case from that
// case, still within 1e-14 of a long-double two-pass for the mean, the correlation and the
// standard deviation of the column.
TEST_F(ExactMoments, AColumnSpanningTheDoublesFallsBackAndStaysClose) {
    Columns d{{{}, {}}};
    for (int k = 0; k < 601; ++k) {
        const double x = std::pow(10.0, -300.0 + k) * (1.0 + 0.001 * (k % 7));
        d.v[0].push_back(x);
        d.v[1].push_back(0.5 * x + (k % 2 == 0 ? 1e290 : -1e290));
    }
    long double mx = 0, my = 0;
    for (int k = 0; k < 601; ++k) {
        mx += d.v[0][static_cast<std::size_t>(k)];
        my += d.v[1][static_cast<std::size_t>(k)];
    }
    mx /= 601;
    my /= 601;
    long double sxx = 0, syy = 0, sxy = 0;
    for (int k = 0; k < 601; ++k) {
        const long double a = d.v[0][static_cast<std::size_t>(k)] - mx;
        const long double b = d.v[1][static_cast<std::size_t>(k)] - my;
        sxx += a * a;
        syy += b * b;
        sxy += a * b;
    }
    const Sums pearson = accumulate(d, kCommandPearson, 250);
    EXPECT_NEAR(pearson.result[packedIndex(2, 1)], static_cast<double>(sxy / std::sqrt(sxx * syy)),
                1e-14);
    EXPECT_NEAR(pearson.means[0] / static_cast<double>(mx), 1.0, 1e-14);
    // PAIRWISE hands over the same way, from the case on which the exact pair sums end.
    const PairSums pairwise = accumulatePairwise(d, kCommandPearson, 250);
    EXPECT_NEAR(pairwise.result[packedIndex(2, 1)], static_cast<double>(sxy / std::sqrt(sxx * syy)),
                1e-14);
    EXPECT_NEAR(pairwise.means[0] / static_cast<double>(mx), 1.0, 1e-14);
    EXPECT_EQ(pairwise.aux[packedIndex(2, 1)], 601.0);
    accumulate(d, kCommandSscp, 250);
    EXPECT_NEAR(ListwiseStandardDeviation(1, 601.0) / static_cast<double>(std::sqrt(sxx / 600)),
                1.0, 1e-14);
    // The covariance of values near 1e300 does not fit a double: missing, not Inf.
    const Sums cov = accumulate(d, kCommandCovariance, 250);
    EXPECT_EQ(cov.result[packedIndex(1, 1)], kMissingCode);
}

// A standard deviation exists whenever it fits a double, also when the variance does not.
TEST_F(ExactMoments, StandardDeviationsOfLargeValuesExist) {
    Columns d{{{}}};
    for (int k = 0; k < 9; ++k) d.v[0].push_back(1e170 * (1 + k));  // within the exact sums' reach
    accumulate(d, kCommandSscp, 1000);
    // sd of 1..9 is sqrt(7.5).
    EXPECT_NEAR(ListwiseStandardDeviation(1, 9.0) / (1e170 * std::sqrt(7.5)), 1.0, 1e-15);
}

}  // namespace
