// The exact sums of an EM pass: every sum is the correctly rounded exact sum of its terms, the
// same bits for any split of the terms into states merged in any order, and the byte form
// gives the state back.
#include "estimation/em_state.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kTiny = std::numeric_limits<double>::denorm_min();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The same value, a NaN matching any NaN.
bool sameSum(double got, double expected) {
    return std::isnan(expected) ? std::isnan(got) : got == expected;
}

// A state of one variable holds four sums: W, l, the mean sum and the moment sum. Each term is
// added to all four, with the sign turned in the l and moment sums, so that each case checks
// both signs and every slot.
struct Four {
    double weight, logLikelihood, mean, moment;
};

Four finishOf(EmPassState& s) {
    Four f{};
    s.finish(f.weight, f.logLikelihood, &f.mean, &f.moment);
    return f;
}

// One case of a state of one variable: weight x, log-likelihood -x, mean term x, moment term -x.
void addTerm(EmPassState& s, double x) {
    const double minus = -x;
    s.addCase(x, minus, &x, &minus);
}

// The same terms for a state of two variables (two mean terms, three packed moment terms).
void addTermOfTwo(EmPassState& s, double x) {
    const double means[2] = {x, x};
    const double moments[3] = {-x, -x, -x};
    s.addCase(x, -x, means, moments);
}

// Bits, so that -0 and +0 or two NaNs are told apart or matched exactly.
std::uint64_t bitsOf(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

TEST(EmPassState, EverySumIsTheCorrectlyRoundedExactSum) {
    // A term that is not finite makes its sum that term, NaN for infinities of both signs.
    // Expected values: Python's exact rational sum rounded once,
    //   float(sum(fractions.Fraction(x) for x in terms))
    // (math.fsum agrees wherever it does not overflow); the overflow rows by hand.
    struct Case {
        const char* what;
        std::vector<double> terms;
        double sum;
    };
    const Case cases[] = {
        {"0.1 ten times (a running double sum gives 0.9999999999999999)",
         std::vector<double>(10, 0.1), 1.0},
        {"cancellation leaves the representation error",
         {0.1, 0.2, 0.3, -0.6},
         2.7755575615628914e-17},
        {"a small term between two large ones that cancel", {1e16, 1.0, -1e16}, 1.0},
        {"a tie rounds to even", {1.0, 0x1p-53}, 1.0},
        {"a tie and a bit far below round up", {1.0, 0x1p-53, 0x1p-106}, 1.0000000000000002},
        {"the same, negative", {-1.0, -0x1p-53, -0x1p-106}, -1.0000000000000002},
        {"a tie from an odd last place rounds up",
         {1.0000000000000002, 0x1p-53},
         1.0000000000000004},
        {"subnormals add exactly", {kTiny, kTiny, kTiny}, 3 * kTiny},
        {"into the subnormals", {DBL_MIN, -kTiny}, 2.225073858507201e-308},
        {"an intermediate sum beyond the largest double", {1e308, 1e308, -1e308}, 1e308},
        {"beyond the largest double", {DBL_MAX, DBL_MAX}, kInf},
        {"exact zero", {3.0, -3.0}, 0.0},
        {"terms 2^1000 apart", {0x1p500, 0x1p-500, -0x1p500}, 0x1p-500},
        {"no terms", {}, 0.0},
        {"an infinity among finite terms", {1.0, kInf, -5.0}, kInf},
        {"infinities of both signs", {kInf, 1.0, -kInf}, kNaN},
        {"a NaN", {2.0, kNaN}, kNaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EmPassState s;
        ASSERT_TRUE(s.reset(1));
        for (double x : c.terms) addTerm(s, x);
        const Four f = finishOf(s);
        EXPECT_TRUE(sameSum(f.weight, c.sum)) << f.weight;
        EXPECT_TRUE(sameSum(f.mean, c.sum)) << f.mean;
        EXPECT_TRUE(sameSum(f.logLikelihood, -c.sum)) << f.logLikelihood;
        EXPECT_TRUE(sameSum(f.moment, -c.sum)) << f.moment;
        EXPECT_EQ(s.cases(), static_cast<std::int64_t>(c.terms.size()));
    }
}

// Terms of a pass: mostly of one size, some far smaller and far larger, of both signs, and some
// zeros (a window that moves up, and terms below it).
std::vector<double> passTerms(int count, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> z(0.0, 1.0);
    std::uniform_int_distribution<int> kind(0, 19);
    std::vector<double> terms;
    for (int k = 0; k < count; ++k) {
        const int which = kind(rng);
        double x = z(rng);
        if (which == 0) x *= 1e-30;
        if (which == 1) x *= 1e25;
        if (which == 2) x = 0.0;
        if (which == 3) x *= 1e-300;
        terms.push_back(x);
    }
    return terms;
}

TEST(EmPassState, AnySplitMergedInAnyOrderGivesTheSameBits) {
    const int n = 3;
    const int p = n * (n + 1) / 2;
    const int cases = 3000;
    const std::vector<double> terms = passTerms(cases * (2 + n + p), 5);
    auto addCases = [&](EmPassState& s, int first, int last) {
        for (int c = first; c < last; ++c) {
            const double* t = &terms[static_cast<std::size_t>(c) * (2 + n + p)];
            s.addCase(t[0], t[1], t + 2, t + 2 + n);
        }
    };
    auto finished = [&](EmPassState& s) {
        std::vector<double> out(2 + n + p);
        s.finish(out[0], out[1], out.data() + 2, out.data() + 2 + n);
        return out;
    };
    EmPassState whole;
    ASSERT_TRUE(whole.reset(n));
    addCases(whole, 0, cases);
    const std::vector<double> expected = finished(whole);

    struct Split {
        const char* what;
        std::vector<int> bounds;  // part k holds the cases bounds[k] .. bounds[k + 1] - 1
        bool reversed;            // merged last part first
        bool throughBytes;        // each part goes through its byte form first
    };
    const Split splits[] = {
        {"two halves", {0, 1500, 3000}, false, false},
        {"uneven parts merged backwards", {0, 1, 7, 900, 901, 3000}, true, false},
        {"empty parts", {0, 0, 1000, 1000, 3000, 3000}, false, true},
        {"one case a part through the byte form", {0, 1, 2, 3, 2999, 3000}, true, true},
    };
    for (const Split& split : splits) {
        SCOPED_TRACE(split.what);
        std::vector<EmPassState> parts(split.bounds.size() - 1);
        for (std::size_t k = 0; k + 1 < split.bounds.size(); ++k) {
            ASSERT_TRUE(parts[k].reset(n));
            addCases(parts[k], split.bounds[k], split.bounds[k + 1]);
            if (split.throughBytes) {
                const std::vector<unsigned char> bytes = parts[k].serialise();
                EmPassState back;
                ASSERT_TRUE(back.deserialise(bytes.data(), bytes.size()));
                parts[k] = std::move(back);
            }
        }
        EmPassState total;
        ASSERT_TRUE(total.reset(n));
        for (std::size_t k = 0; k < parts.size(); ++k)
            ASSERT_TRUE(total.merge(parts[split.reversed ? parts.size() - 1 - k : k]));
        EXPECT_EQ(total.cases(), cases);
        const std::vector<double> got = finished(total);
        for (std::size_t e = 0; e < got.size(); ++e)
            EXPECT_EQ(bitsOf(got[e]), bitsOf(expected[e])) << "sum " << e;
    }

    // A running double sum of the same terms in another order differs in the last bits: the
    // exact sums are what make the splits agree.
    double forward = 0.0, backward = 0.0;
    for (int c = 0; c < cases; ++c) forward += terms[static_cast<std::size_t>(c) * (2 + n + p) + 2];
    for (int c = cases - 1; c >= 0; --c)
        backward += terms[static_cast<std::size_t>(c) * (2 + n + p) + 2];
    EXPECT_NE(forward, backward);
}

TEST(EmPassState, PlainSumsAreExactThroughSplitsAndBytes) {
    // Sums of the present values of a missing-data pattern: 1e16, 1, -1e16 in one sum gives 1
    // only when nothing rounds; the other sum holds 0.1 ten times (exactly 1.0 once rounded).
    const double terms[][2] = {{1e16, 0.1}, {1.0, 0.1}, {-1e16, 0.1}, {0.0, 0.1}, {0.0, 0.1},
                               {0.0, 0.1},  {0.0, 0.1}, {0.0, 0.1},   {0.0, 0.1}, {0.0, 0.1}};
    for (int cut : {0, 1, 2, 5, 10}) {
        SCOPED_TRACE(cut);
        EmPassState first, second;
        ASSERT_TRUE(first.resetPlain(2));
        ASSERT_TRUE(second.resetPlain(2));
        for (int k = 0; k < 10; ++k) (k < cut ? first : second).addTerms(terms[k]);
        const std::vector<unsigned char> bytes = second.serialise();
        EmPassState back;
        ASSERT_TRUE(back.deserialise(bytes.data(), bytes.size()));
        ASSERT_TRUE(first.merge(back));
        EXPECT_EQ(first.variables(), -1);
        EXPECT_EQ(first.cases(), 10);
        EXPECT_EQ(first.value(0), 1.0);
        EXPECT_EQ(first.value(1), 1.0);
    }
}

TEST(EmPassState, MergeRefusesAnotherShapeAndTheByteFormRefusesBadBytes) {
    EmPassState a, b, plain;
    ASSERT_TRUE(a.reset(2));
    ASSERT_TRUE(b.reset(3));
    ASSERT_TRUE(plain.resetPlain(7));  // as many sums as a state of 2 variables
    EXPECT_FALSE(a.merge(b));
    EXPECT_FALSE(a.merge(plain));

    addTermOfTwo(a, -2.5);  // a negative sum: every digit above it is set
    const std::vector<unsigned char> good = a.serialise();
    EmPassState back;
    ASSERT_TRUE(back.deserialise(good.data(), good.size()));
    double weight = 0.0, logLikelihood = 0.0, means[2] = {}, moments[3] = {};
    back.finish(weight, logLikelihood, means, moments);
    EXPECT_EQ(weight, -2.5);
    EXPECT_EQ(means[1], -2.5);
    EXPECT_EQ(moments[2], 2.5);

    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
    };
    std::vector<unsigned char> badMagic = good, truncated = good, longer = good, badDigit = good;
    badMagic[0] ^= 1;
    truncated.pop_back();
    longer.push_back(0);
    // After the header (21 bytes) the first accumulator (W): flag, first digit, count, then its
    // lowest digit's top byte.
    badDigit[21 + 3 + 7] = 0x7f;  // a digit below the top one beyond 2^32
    const Case cases[] = {
        {"another magic", badMagic},
        {"cut short", truncated},
        {"bytes after the end", longer},
        {"a digit out of range", badDigit},
        {"nothing", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EmPassState s;
        ASSERT_TRUE(s.reset(1));
        addTerm(s, 7.0);
        EXPECT_FALSE(s.deserialise(c.bytes.data(), c.bytes.size()));
        EXPECT_EQ(finishOf(s).weight, 7.0) << "the state is unchanged";
    }
}

}  // namespace
