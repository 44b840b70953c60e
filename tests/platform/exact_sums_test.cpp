// Exact sums and their correctly rounded quotients, against exact rational arithmetic: every
// expected value below is Python's correctly rounded float() of the exact fraction,
//   from fractions import Fraction as F; n = len(x)
//   mean = float(sum(map(F, x)) / n)
//   cov = float((n * sum(F(a) * F(b) for a, b in zip(x, y)) - sum(map(F, x)) * sum(map(F, y)))
//               / (n * (n - 1)))
// on the values of each case (python3, the standard fractions module).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/exact_sums.h"

namespace {

using exact_sums::Sum;

struct Moments {
    Sum x{}, y{}, xx{}, xy{};
    int unit = 0;
    void change(double a, double b, int sign) {
        exact_sums::addValue(x, a, unit, sign);
        exact_sums::addValue(y, b, unit, sign);
        exact_sums::addProduct(xx, a, a, unit, sign);
        exact_sums::addProduct(xy, a, b, unit, sign);
    }
};

int unitOfValues(const std::vector<double>& a, const std::vector<double>& b) {
    exact_sums::Range range;
    for (double v : a) range.include(v);
    for (double v : b) range.include(v);
    int unit = 0;
    EXPECT_TRUE(exact_sums::unitOf(range, unit));
    return unit;
}

struct Case {
    const char* fault;
    std::vector<double> x, y;
    double mean, varianceX, covariance;
};

const Case kCases[] = {
    // Sxy - Sx Sy / n in doubles loses every digit here; a running sum of deviations keeps some.
    {"LargeOffsetCancels",
     {1e8 + 0.1, 1e8 + 0.3, 1e8 - 0.2, 1e8 + 0.7, 1e8 - 0.4},
     {2e8 - 0.5, 2e8 + 0.25, 2e8 + 0.125, 2e8 - 0.75, 2e8 + 1.0},
     100000000.1,
     0.18500000253319743,
     -0.2343750014901161},
    {"MixedMagnitudes",
     {1e-20, 3.5, -2.25e10, 7.0e-3, 123456.789},
     {-4.0e-15, 2.0, 1.5e9, -0.001, 98765.4321},
     -4499975307.9408,
     1.0125027778871427e+20,
     -6.74989814372359e+18},
    {"NegativeZeroAndSigns",
     {0.0, -1.5, 2.25, -3.125, 0.0, 4.0},
     {-0.0, 1.5, -2.25, 3.125, 1.0, -4.0},
     0.2708333333333333,
     6.527604166666666,
     -6.581770833333334},
    // 7/3 and 5/6 round once, to nearest.
    {"ThirdsRoundOnce",
     {1.0, 2.0, 4.0},
     {1.0, 1.0, 2.0},
     2.3333333333333335,
     2.3333333333333335,
     0.8333333333333334},
};

void expectMoments(const Moments& m, const Case& c) {
    const auto n = static_cast<std::int64_t>(c.x.size());
    EXPECT_EQ(exact_sums::roundedMean(m.x, n, m.unit), c.mean);
    EXPECT_EQ(exact_sums::roundedCentredProduct(m.xx, m.x, m.x, n, n - 1, m.unit), c.varianceX);
    EXPECT_EQ(exact_sums::roundedCentredProduct(m.xy, m.x, m.y, n, n - 1, m.unit), c.covariance);
}

TEST(ExactSums, MeansAndCentredProductsAreTheExactValuesRoundedOnce) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.fault);
        Moments m;
        m.unit = unitOfValues(c.x, c.y);
        for (std::size_t k = 0; k < c.x.size(); ++k) m.change(c.x[k], c.y[k], +1);
        expectMoments(m, c);
    }
}

// Cases that come and go, in another order than they came, leave exactly the sums of those
// that stay.
TEST(ExactSums, RemovedCasesLeaveNoTrace) {
    const std::vector<double> passing = {1e8 - 3.75, -7.0e-9, 5.5e12, 0.1, -1e8};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.fault);
        std::vector<double> allX = c.x, allY = c.y;
        allX.insert(allX.end(), passing.begin(), passing.end());
        allY.insert(allY.end(), passing.rbegin(), passing.rend());
        Moments m;
        m.unit = unitOfValues(allX, allY);
        for (std::size_t k = 0; k < passing.size(); ++k)
            m.change(passing[k], passing[passing.size() - 1 - k], +1);
        for (std::size_t k = c.x.size(); k-- > 0;) m.change(c.x[k], c.y[k], +1);
        for (std::size_t k = passing.size(); k-- > 0;)
            m.change(passing[k], passing[passing.size() - 1 - k], -1);
        expectMoments(m, c);
    }
}

TEST(ExactSums, ValuesThatDoNotFitAFixedPointAreRefused) {
    struct Refused {
        const char* fault;
        std::vector<double> values;
    };
    const Refused cases[] = {
        {"NotANumber", {1.0, std::numeric_limits<double>::quiet_NaN()}},
        {"Infinite", {1.0, std::numeric_limits<double>::infinity()}},
        {"ExponentsTooFarApart", {1e-30, 1e30}},
        {"TooSmallForNormalResults", {1e-200, 2e-200}},
        {"TooLargeForTheProducts", {1e200}},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.fault);
        exact_sums::Range range;
        for (double v : c.values) range.include(v);
        int unit = 0;
        EXPECT_FALSE(exact_sums::unitOf(range, unit));
    }
    exact_sums::Range fits;
    for (double v : {1e-20, 3.5, -2.25e10}) fits.include(v);
    int unit = 0;
    EXPECT_TRUE(exact_sums::unitOf(fits, unit)) << "a range of 100 bits fits";
}

}  // namespace

namespace {

constexpr double kSkipped = -1e300;

exact_sums::ColumnSums sumsOf(const std::vector<double>& x, bool& summed) {
    exact_sums::Range range;
    for (double v : x)
        if (v != kSkipped) range.include(v);
    exact_sums::ColumnSums sums;
    summed = exact_sums::columnSums(x.data(), x.size(), kSkipped, range, sums);
    return sums;
}

bool sameSums(const exact_sums::ColumnSums& a, const exact_sums::ColumnSums& b) {
    return a.count == b.count && a.unit == b.unit &&
           std::memcmp(a.sum.limb, b.sum.limb, sizeof a.sum.limb) == 0 &&
           std::memcmp(a.squares.limb, b.squares.limb, sizeof a.squares.limb) == 0;
}

}  // namespace

// A column cut into parts whose units differ (a part of zeros only, a part of whole numbers, a
// part of fine fractions, values taking the 128-bit path and values beyond it): the merged sums
// are those of the whole column, in its unit, whichever way the parts are merged; the skipped
// value counts nowhere.
TEST(ExactSums, ColumnSumsOfPartsMergeIntoThoseOfTheWhole) {
    struct Case {
        const char* what;
        std::vector<std::vector<double>> parts;
    };
    const Case cases[] = {
        {"zeros, whole numbers, fractions", {{0.0, -0.0}, {3.0, 1e6, -7.0}, {0.125, 1e-9}}},
        {"a part of skipped values only", {{1.5, 2.5}, {kSkipped, kSkipped}, {3.25}}},
        {"beyond the 128-bit path", {{1e25, 1.0}, {1e-5}, {-3e24, 2.0}}},
        {"an empty part", {{}, {4.0, 8.0}, {16.0}}},
    };
    for (const Case& c : cases) {
        std::vector<double> whole;
        for (const auto& part : c.parts) whole.insert(whole.end(), part.begin(), part.end());
        bool summed = false;
        const exact_sums::ColumnSums expected = sumsOf(whole, summed);
        ASSERT_TRUE(summed) << c.what;
        exact_sums::ColumnSums forward = sumsOf(c.parts[0], summed);
        for (std::size_t k = 1; k < c.parts.size(); ++k)
            ASSERT_TRUE(exact_sums::mergeColumnSums(forward, sumsOf(c.parts[k], summed))) << c.what;
        exact_sums::ColumnSums backward = sumsOf(c.parts.back(), summed);
        for (std::size_t k = c.parts.size() - 1; k-- > 0;)
            ASSERT_TRUE(exact_sums::mergeColumnSums(backward, sumsOf(c.parts[k], summed)))
                << c.what;
        EXPECT_TRUE(sameSums(forward, expected)) << c.what;
        EXPECT_TRUE(sameSums(backward, expected)) << c.what;
        // The moments from the merged sums are the exact ones (the mean of the values rounded
        // once): compared with columnMoments on the whole column.
        double mean = 0.0, deviation = 0.0, wholeMean = 0.0, wholeDeviation = 0.0;
        exact_sums::Range range;
        for (double v : whole)
            if (v != kSkipped) range.include(v);
        ASSERT_TRUE(exact_sums::columnMoments(whole.data(), whole.size(), kSkipped, range, -1.0,
                                              wholeMean, wholeDeviation));
        ASSERT_TRUE(exact_sums::columnMomentsOf(forward, -1.0, mean, deviation));
        EXPECT_EQ(mean, wholeMean) << c.what;
        EXPECT_EQ(deviation, wholeDeviation) << c.what;
    }
}

TEST(ExactSums, AMergeBeyondWhatTheSumsHoldIsRefusedAndLeavesThemAlone) {
    bool summed = false;
    exact_sums::ColumnSums small = sumsOf({1.0, 3.0}, summed);
    ASSERT_TRUE(summed);
    const exact_sums::ColumnSums large = sumsOf({std::ldexp(1.0, 200)}, summed);
    ASSERT_TRUE(summed);
    const exact_sums::ColumnSums before = small;
    EXPECT_FALSE(exact_sums::mergeColumnSums(small, large));  // 2^0 to 2^200: 201 places
    EXPECT_TRUE(sameSums(small, before));
}

// Weighted sums from exact products of two and three doubles (masses m, values x and y), and
// the quotient of two wide sums rounded once, against Python's fractions:
//   W = sum(map(F, m)); Sx = sum(F(a) * F(b) for a, b in zip(m, x)); Sy likewise
//   Pxy = sum(F(a) * F(b) * F(c) for a, b, c in zip(m, x, y)); Pxx likewise
//   mean = float(Sx / W); sxy = float((W * Pxy - Sx * Sy) / W); sxx = float((W * Pxx - Sx**2) / W)
// A case added and taken away again (sign -1) leaves no trace.
TEST(ExactSums, WeightedSumsOfTripleProductsAreTheExactValuesRoundedOnce) {
    struct WeightedCase {
        const char* name;
        std::vector<double> x, y, m;
        double mean, sxy, sxx;
    };
    const WeightedCase cases[] = {
        {"FullMantissas",
         {1e9 + 0.1, 1e9 - 0.3, 1e9 + 0.7, 1e9 + 0.2},
         {3.0000000000000004, 1.0 / 3, 2.0 / 3, 7.1},
         {0.1, 2.7182818284590451, 1.0 / 7, 3.14159},
         999999999.9873555,
         4.584392495816929,
         0.4403332241148388},
        {"SmallBesideLarge",
         {1e-9, 2.5, -3.75, 1e-9 + 1e-25},
         {1.0, 2.0, -0.5, 1.0 / 3},
         {0x1p20, 1.0 + 0x1p-52, 1e-6, 0.3},
         2.385179257931309e-06,
         2.500003716660172,
         6.250008097060807},
    };
    for (const WeightedCase& c : cases) {
        SCOPED_TRACE(c.name);
        exact_sums::Range values, masses;
        for (double v : c.x) values.include(v);
        for (double v : c.y) values.include(v);
        for (double v : c.m) masses.include(v);
        int u = 0, mu = 0;
        ASSERT_TRUE(exact_sums::unitOf(values, u));
        ASSERT_TRUE(exact_sums::unitOf(masses, mu));
        Sum w{}, sx{}, sy{}, pxy{}, pxx{};
        const auto change = [&](double m, double x, double y, int sign) {
            exact_sums::addValue(w, m, mu, sign);
            exact_sums::addProductIn(sx, m, x, mu + u, sign);
            exact_sums::addProductIn(sy, m, y, mu + u, sign);
            exact_sums::addTripleProduct(pxy, m, x, y, mu + 2 * u, sign);
            exact_sums::addTripleProduct(pxx, m, x, x, mu + 2 * u, sign);
        };
        for (std::size_t k = 0; k < c.x.size(); ++k) {
            change(c.m[k], c.x[k], c.y[k], 1);
            if (k == 1) change(c.m[0], -c.y[2], c.x[3], 1);  // taken away below
        }
        change(c.m[0], -c.y[2], c.x[3], -1);
        EXPECT_EQ(exact_sums::roundedQuotient(sx, w, u), c.mean);
        const Sum nxy = exact_sums::difference(exact_sums::product(w, pxy),
                                               exact_sums::product(sx, sy));
        const Sum nxx = exact_sums::difference(exact_sums::product(w, pxx),
                                               exact_sums::product(sx, sx));
        EXPECT_EQ(exact_sums::roundedQuotient(nxy, w, mu + 2 * u), c.sxy);
        EXPECT_EQ(exact_sums::roundedQuotient(nxx, w, mu + 2 * u), c.sxx);
    }
}
