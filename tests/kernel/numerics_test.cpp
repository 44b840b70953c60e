// Tests of the kernel's numerical services through their C entry points.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/numerics/numerics.h"
#include "platform/kernel_services.h"

namespace {

using orv::kernel::kMissingCode;
using orv::kernel::packedOffset;

// An expected 0 would divide by zero, so the absolute error stands in for it: 1e-14 against 0
// gives 1e-14. A NaN result makes the error NaN, which fails an EXPECT_LT instead of slipping
// through.
double relativeError(double actual, double expected) {
    return expected == 0.0 ? std::fabs(actual) : std::fabs(actual - expected) / std::fabs(expected);
}

// The entry points take addresses. Parameters passed by value give each argument one, so the tests
// can write literals.
double cdf(double x, double p1, double p2, int code) { return CDF_EX(&x, &p1, &p2, &code); }
double cdfinv(double q, double p1, double p2, int code) { return CDFINV_EX(&q, &p1, &p2, &code); }

// ---------------------------------------------------------------------------------------------
// Distribution functions. Expected values from SciPy 1.10:
//   /usr/bin/python3 -c "from scipy import special; print(repr(special.betainc(a, b, x)))"
//   /usr/bin/python3 -c "from scipy import stats; print(repr(stats.chi2.cdf(x, k)))"
// ---------------------------------------------------------------------------------------------
struct BetaCase {
    // Names the mistake or region the row is there to catch, and is printed when the row fails.
    const char* fault;
    double x, a, b, expected;
};
// The first row can be checked by hand: I_x(2, 3) = 6x^2 - 8x^3 + 3x^4, at 0.3 that is 0.54 -
// 0.216 + 0.0243 = 0.3483. With the parameters exchanged it would be 4x^3 - 3x^4 = 0.0837.
const BetaCase kBetaCases[] = {
    {"a and b exchanged", 0.3, 2.0, 3.0, 0.3483},
    {"arcsine law, half-integer parameters", 0.9, 0.5, 0.5, 0.7951672353008662},
    {"tiny lower tail lost to cancellation", 0.05, 10.0, 0.5, 1.7611787432590984e-14},
    {"upper tail near 1", 0.999, 50.0, 2.5, 0.9998314459482234},
    {"uniform case", 0.5, 1.0, 1.0, 0.5},
    {"t-test shape (nu/2, 1/2) with small a", 0.2, 0.5, 20.0, 0.9970155470011657},
};

TEST(BetaDistribution, MatchesReferenceValuesToTwelveDigits) {
    // The bound is relative because of the small tail: an absolute 1e-12 would accept 0 in place
    // of 1.76e-14.
    for (const auto& c : kBetaCases)
        EXPECT_LT(relativeError(cdf(c.x, c.a, c.b, kDistBeta), c.expected), 1e-12) << c.fault;
}

struct ChiSquareCase {
    const char* fault;
    double x, degrees, expected;
};
const ChiSquareCase kChiSquareCases[] = {
    {"one degree of freedom (the 5% point)", 3.84, 1.0, 0.9499564787512949},
    {"two degrees: exponential law", 0.5, 2.0, 0.22119921692859512},
    {"odd degrees", 10.0, 5.0, 0.9247647538534878},
    {"many degrees", 100.0, 80.0, 0.935429631078867},
    {"tiny lower tail", 1e-3, 3.0, 8.40791905804616e-06},
    {"upper region", 25.0, 10.0, 0.9946544945128659},
};

TEST(ChiSquareDistribution, MatchesReferenceValuesToTwelveDigits) {
    for (const auto& c : kChiSquareCases) {
        // Callers pass the degrees of freedom in both parameters; the second must not matter.
        EXPECT_LT(relativeError(cdf(c.x, c.degrees, c.degrees, kDistChiSquare), c.expected), 1e-12)
            << c.fault;
        // A second parameter of 0 would change the result or put it out of the domain if it were
        // read.
        EXPECT_LT(relativeError(cdf(c.x, c.degrees, 0.0, kDistChiSquare), c.expected), 1e-12)
            << c.fault << " (second parameter read)";
    }
}

TEST(ChiSquareDistribution, TwoDegreesIsTheExponentialLaw) {
    // With two degrees the function is 1 - exp(-x/2). expm1 forms it without subtracting two
    // numbers close to 1, so the expected value keeps its digits at x = 0.01, where it is about
    // 0.0049875.
    for (double x : {0.01, 0.7, 3.0, 12.0})
        EXPECT_LT(relativeError(cdf(x, 2.0, 2.0, kDistChiSquare), -std::expm1(-x / 2)), 1e-13) << x;
}

TEST(BetaDistribution, UniformCaseIsTheIdentityAndSymmetryHolds) {
    for (double x : {0.01, 0.25, 0.8}) {
        EXPECT_LT(relativeError(cdf(x, 1.0, 1.0, kDistBeta), x), 1e-14);
        // I_x(a, b) = 1 - I_{1-x}(b, a)
        EXPECT_NEAR(cdf(x, 2.5, 4.0, kDistBeta), 1.0 - cdf(1.0 - x, 4.0, 2.5, kDistBeta), 1e-14);
    }
}

// Upper tails, from SciPy 1.10:
//   /usr/bin/python3 -c "from scipy import stats; print(repr(stats.chi2.sf(x, k)))"
//   /usr/bin/python3 -c "from scipy import stats; print(repr(stats.beta.sf(x, a, b)))"
struct UpperTailCase {
    const char* fault;
    int code;
    double x, p1, p2, expected;
};
// Doubles just below 1 are about 1.1e-16 apart, so a tail of 3.4e-22 can only come from a direct
// computation: 1 minus the distribution function would give 0, a relative error of 1. The ordinary
// rows complement the tables above, for example 1 - 0.3483 = 0.6517.
const UpperTailCase kUpperTailCases[] = {
    {"chi-square, the 5% point", kDistChiSquare, 3.84, 1.0, 1.0, 0.05004352124870519},
    {"chi-square, two degrees", kDistChiSquare, 0.5, 2.0, 2.0, 0.7788007830714049},
    {"chi-square, a tail that 1 - cdf rounds to 0", kDistChiSquare, 103.07, 3.0, 3.0,
     3.39855253933334e-22},
    {"chi-square, far tail", kDistChiSquare, 700.0, 10.0, 10.0, 6.280146699235733e-144},
    {"chi-square, near the smallest normal double", kDistChiSquare, 1400.0, 4.0, 4.0,
     6.911633257175853e-302},
    {"beta, ordinary", kDistBeta, 0.3, 2.0, 3.0, 0.6517000000000001},
    {"beta, upper tail near 1", kDistBeta, 0.999, 50.0, 2.5, 0.00016855405177660296},
    {"beta, a tail that 1 - cdf rounds to 0", kDistBeta, 0.9999, 3.0, 40.0, 8.608320081962076e-158},
    {"beta, arcsine law", kDistBeta, 0.9, 0.5, 0.5, 0.20483276469913342},
};

double upperTail(const UpperTailCase& c) {
    // The table row is const, so copies are made whose addresses can be passed on.
    double x = c.x, p1 = c.p1, p2 = c.p2;
    int code = c.code;
    return CDFC_EX(&x, &p1, &p2, &code);
}

TEST(UpperTails, KeepTheirRelativePrecisionDownToTheSmallestDoubles) {
    for (const auto& c : kUpperTailCases)
        EXPECT_LT(relativeError(upperTail(c), c.expected), 1e-12) << c.fault;
}

TEST(UpperTails, AreOneAndZeroAtTheEndsAndMissingOutsideTheDomain) {
    // Below its range a variable has upper tail 1, which is a valid answer. Only bad parameters, a
    // missing x or an unknown code give the missing code.
    const UpperTailCase cases[] = {
        {"chi-square at 0", kDistChiSquare, 0.0, 3.0, 3.0, 1.0},
        {"chi-square below 0", kDistChiSquare, -2.0, 3.0, 3.0, 1.0},
        {"beta at 0", kDistBeta, 0.0, 2.0, 3.0, 1.0},
        {"beta at 1", kDistBeta, 1.0, 2.0, 3.0, 0.0},
        {"chi-square without degrees of freedom", kDistChiSquare, 1.0, 0.0, 0.0, kMissingCode},
        {"beta with a negative parameter", kDistBeta, 0.5, -1.0, 3.0, kMissingCode},
        {"missing x", kDistChiSquare, kMissingCode, 3.0, 3.0, kMissingCode},
        {"unknown distribution code", 4, 1.0, 3.0, 3.0, kMissingCode},
    };
    // Compared exactly: the ends and the missing code are set values, not results of a computation
    // that may round.
    for (const UpperTailCase& c : cases) EXPECT_EQ(upperTail(c), c.expected) << c.fault;
}

struct QuantileCase {
    const char* fault;
    int code;
    double probability, p1, p2;
};
const QuantileCase kQuantileCases[] = {
    {"chi-square, Bonferroni cutoff of a large sample", kDistChiSquare, 1.0 - 0.05 / 1000, 3.0,
     3.0},
    {"chi-square, small probability", kDistChiSquare, 1e-6, 4.0, 4.0},
    {"chi-square, one degree", kDistChiSquare, 0.5, 1.0, 1.0},
    {"chi-square, fractional degrees", kDistChiSquare, 0.9, 2.5, 2.5},
    {"beta, skewed", kDistBeta, 0.3, 0.5, 20.0},
    {"beta, near 1", kDistBeta, 0.999, 3.0, 2.0},
    {"beta, symmetric", kDistBeta, 0.5, 7.0, 7.0},
};

// The quantile is put back into the distribution function and must return the probability it came
// from, so the table needs no reference quantiles. This ties cdfinv to cdf, and
// MatchReferenceValues ties cdfinv to outside values.
TEST(DistributionQuantiles, InvertTheDistributionFunction) {
    for (const auto& c : kQuantileCases) {
        const double x = cdfinv(c.probability, c.p1, c.p2, c.code);
        // Stops before the missing code is used as an argument, which would hide the cause behind
        // a second failure.
        ASSERT_NE(x, kMissingCode) << c.fault;
        EXPECT_LT(relativeError(cdf(x, c.p1, c.p2, c.code), c.probability), 1e-11) << c.fault;
    }
}

TEST(DistributionQuantiles, MatchReferenceValues) {
    // stats.chi2.ppf(1 - 0.05/100, 3), stats.chi2.ppf(0.95, 1)
    EXPECT_LT(relativeError(cdfinv(1.0 - 0.05 / 100, 3.0, 3.0, kDistChiSquare), 17.72999622894616),
              1e-11);
    EXPECT_LT(relativeError(cdfinv(0.95, 1.0, 1.0, kDistChiSquare), 3.841458820694124), 1e-12);
    // For the uniform law the quantile is the probability itself.
    EXPECT_LT(relativeError(cdfinv(0.35, 1.0, 1.0, kDistBeta), 0.35), 1e-14);
}

struct DomainCase {
    const char* fault;
    // Chooses the function: true passes argument to cdfinv as a probability, false passes it to
    // cdf as x.
    bool inverse;
    int code;
    double argument, p1, p2;
};
// The ends differ between the laws: probability 1 is refused for chi-square, while for beta it has
// the quantile 1, as AreDefinedOnTheWholeLine checks.
const DomainCase kOutOfDomain[] = {
    {"probability above 1", true, kDistChiSquare, 1.5, 3.0, 3.0},
    {"negative probability", true, kDistBeta, -0.1, 2.0, 2.0},
    {"chi-square quantile of 1 is infinite", true, kDistChiSquare, 1.0, 3.0, 3.0},
    {"zero degrees of freedom", false, kDistChiSquare, 2.0, 0.0, 0.0},
    {"negative beta parameter", false, kDistBeta, 0.5, -1.0, 2.0},
    {"zero second beta parameter", true, kDistBeta, 0.5, 1.0, 0.0},
    {"unknown distribution code", false, 3, 0.5, 1.0, 1.0},
    {"missing argument", false, kDistChiSquare, kMissingCode, 2.0, 2.0},
    {"not a number", false, kDistBeta, std::nan(""), 2.0, 2.0},
};

TEST(Distributions, OutsideTheDomainGiveTheMissingCode) {
    for (const auto& c : kOutOfDomain) {
        const double value = c.inverse ? cdfinv(c.argument, c.p1, c.p2, c.code)
                                       : cdf(c.argument, c.p1, c.p2, c.code);
        // The equality also rejects a NaN result, since NaN equals nothing: a NaN argument must
        // turn into the missing code and not pass through.
        EXPECT_EQ(value, kMissingCode) << c.fault;
    }
}

TEST(Distributions, AreDefinedOnTheWholeLine) {
    // A chi-square statistic that rounding made slightly negative has probability 0, not missing.
    EXPECT_EQ(cdf(-1e-15, 3.0, 3.0, kDistChiSquare), 0.0);
    // Arguments outside [0, 1] are in the domain: the beta law has probability 0 below the
    // interval and 1 above it.
    EXPECT_EQ(cdf(-0.5, 2.0, 2.0, kDistBeta), 0.0);
    EXPECT_EQ(cdf(1.5, 2.0, 2.0, kDistBeta), 1.0);
    // Probability 0 gives the lower end of the range, which is finite for both laws.
    EXPECT_EQ(cdfinv(0.0, 3.0, 3.0, kDistChiSquare), 0.0);
    EXPECT_EQ(cdfinv(1.0, 2.0, 5.0, kDistBeta), 1.0);
}

// ln Gamma: special.gammaln(x) from SciPy 1.10.
TEST(LogGamma, MatchesReferenceValues) {
    // Two rows are easy to check: ln Gamma(10) is ln 9! = ln 362880 = 12.80, whereas ln 10! would
    // be 15.10; and near 0 Gamma(x) is about 1/x, so at 1e-5 the result is close to ln 100000 =
    // 11.513.
    const struct {
        const char* fault;
        double x, expected;
    } cases[] = {
        {"half: ln sqrt(pi)", 0.5, 0.5723649429247},
        {"shifted argument (ln of x! instead of (x-1)!)", 10.0, 12.801827480081469},
        {"non-integer", 3.7, 1.428072326665388},
        {"large argument overflowing Gamma itself", 100.5, 361.43554046777757},
        {"negative non-integer: ln |Gamma|", -2.5, -0.05624371649767401},
        {"near the pole at 0", 1e-5, 11.512919692895826},
    };
    for (const auto& c : cases) {
        double x = c.x;
        EXPECT_LT(relativeError(DLGAM_EX(&x), c.expected), 1e-13) << c.fault;
    }
    double one = 1.0, two = 2.0;
    // Gamma is 1 at both points, so the logarithm is 0 and only an absolute tolerance makes sense.
    EXPECT_NEAR(DLGAM_EX(&one), 0.0, 1e-15);
    EXPECT_NEAR(DLGAM_EX(&two), 0.0, 1e-15);
    // Gamma has poles at 0 and at the negative integers; these give the missing code, not an
    // infinity.
    for (double pole : {0.0, -3.0}) EXPECT_EQ(DLGAM_EX(&pole), kMissingCode) << pole;
}

// ---------------------------------------------------------------------------------------------
// Cholesky.
// ---------------------------------------------------------------------------------------------

// Packs a full symmetric matrix given row by row.
template <std::size_t N>
std::vector<double> pack(const std::array<std::array<double, N>, N>& full) {
    // The lower triangle with its diagonal takes N(N + 1) / 2 places, 6 for order 3. Entries above
    // the diagonal are not read, so a matrix that is not symmetric would lose them without notice.
    std::vector<double> packed(N * (N + 1) / 2);
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j <= i; ++j) packed[packedOffset(i, j)] = full[i][j];
    return packed;
}

TEST(Cholesky, FactorsAKnownProductAndGivesItsDeterminant) {
    // A = F F^T with F lower triangular [[2,0,0],[1,3,0],[-1,0.5,1.5]].
    const double f[3][3] = {{2, 0, 0}, {1, 3, 0}, {-1, 0.5, 1.5}};
    // The braces set it to zero, which the sums below start from.
    std::array<std::array<double, 3>, 3> a{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) a[i][j] += f[i][k] * f[j][k];
    auto packed = pack(a);
    // Start values that the checks would reject, so an output the call does not write fails the
    // test.
    double det = -1.0;
    int status = -7;
    // n is the order and p the number of packed elements, 3 * 4 / 2 = 6.
    const int n = 3, p = 6;
    CHOLI_EX(packed.data(), &det, &n, &p, &status);
    EXPECT_EQ(status, 0);
    // The determinant of F F^T is the product of the squared diagonal of F: 4 * 9 * 2.25 = 81.
    EXPECT_NEAR(det, 4.0 * 9.0 * 2.25, 1e-12);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j <= i; ++j)
            EXPECT_NEAR(packed[packedOffset(i, j)], f[i][j], 1e-14) << i << "," << j;
}

TEST(Cholesky, ReportsMatricesThatAreNotPositiveDefinite) {
    // In the first row the leading block has determinant 1 - 1.44 = -0.44. In the second the
    // variance of x1 + x2 is 1 + 1 + 2 * 0.3 = 2.6, which leaves nothing for x3.
    const struct {
        const char* fault;
        std::array<std::array<double, 3>, 3> a;
    } cases[] = {
        {"indefinite (correlation above 1)", {{{1, 1.2, 0}, {1.2, 1, 0}, {0, 0, 1}}}},
        {"singular up to rounding: x3 = x1 + x2",
         {{{1, 0.3, 1.3}, {0.3, 1, 1.3}, {1.3, 1.3, 2.6}}}},
        {"negative diagonal", {{{-1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}},
        {"zero variance", {{{1, 0, 0}, {0, 0, 0}, {0, 0, 1}}}},
    };
    for (const auto& c : cases) {
        auto packed = pack(c.a);
        // Here the start values look like success, so a call that returned without reporting would
        // fail the checks.
        double det = 1.0;
        int status = 0;
        const int n = 3, p = 6;
        CHOLI_EX(packed.data(), &det, &n, &p, &status);
        EXPECT_NE(status, 0) << c.fault;
        // Both a zero and a negative value are accepted, since the cases range from singular to
        // indefinite.
        EXPECT_LE(det, 0.0) << c.fault;
    }
}

// Order 3 needs 6 packed elements, and 3 are enough for order 2 only. The array really has just 3,
// so the refusal must come before anything beyond them is touched.
TEST(Cholesky, RefusesAPackedSizeTooSmallForTheOrder) {
    std::vector<double> packed = {1, 0, 1};
    double det = 1.0;
    int status = 0;
    const int n = 3, p = 3;
    CHOLI_EX(packed.data(), &det, &n, &p, &status);
    EXPECT_NE(status, 0);
}

// ---------------------------------------------------------------------------------------------
// Sweep.
// ---------------------------------------------------------------------------------------------

struct SweepRun {
    // Holds the matrix after the sweep, which works in place.
    std::vector<double> matrix;
    // Goes in with 1 for each variable to sweep. Afterwards 0 means swept or never requested, and
    // 1 means the pivot failed.
    std::vector<float> flags;
    std::vector<double> work1, work2;
    // A start value that no test expects, so an L left unwritten shows up.
    double L = -99.0;
};

// Matrix and flags are taken by value and moved into the result, so the in-place sweep leaves the
// caller's data alone.
SweepRun sweep(std::vector<double> packed, std::vector<float> flags, float tolerance) {
    SweepRun run{std::move(packed), std::move(flags), {}, {}};
    // The order comes from the number of flags, so the packed matrix must hold n(n + 1) / 2
    // elements for that n.
    const int n = static_cast<int>(run.flags.size());
    // Filled with -5 so that the 0 expected in work1[0] after a successful sweep must have been
    // written by the call.
    run.work1.assign(n, -5.0);
    run.work2.assign(n, -5.0);
    int scratch = 0;
    DPVTLM_EX(&n, run.matrix.data(), run.flags.data(), run.work1.data(), run.work2.data(),
              &tolerance, &scratch, &run.L);
    return run;
}

// Inverse of a symmetric 3x3 matrix by its adjugate.
std::array<std::array<double, 3>, 3> inverse3(const std::array<std::array<double, 3>, 3>& m) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    std::array<std::array<double, 3>, 3> inv{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Taking the other two rows and columns in cyclic order gives the cofactor with its
            // sign already right. For i = 0, j = 1 the result is (m21 * m02 - m22 * m01) / det.
            // Rows follow j and columns follow i, which is the transposition an inverse needs.
            const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
            inv[i][j] = (m[r0][c0] * m[r1][c1] - m[r0][c1] * m[r1][c0]) / det;
        }
    return inv;
}

// Expands along the first row. For kCovariance this is 15.56 - 3.024 - 2.176 = 10.36.
double det3(const std::array<std::array<double, 3>, 3>& m) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// It must stay symmetric and positive definite: its leading minors are 4, 8.56 and 10.36. Other
// values would also change the rounding that the rows of kCombinations depend on.
const std::array<std::array<double, 3>, 3> kCovariance = {
    {{4.0, 1.2, -0.8}, {1.2, 2.5, 0.6}, {-0.8, 0.6, 1.7}}};

TEST(Sweep, FullSweepLeavesTheNegatedInverseAndLogDeterminant) {
    const auto run = sweep(pack(kCovariance), {1, 1, 1}, 1e-4f);
    const auto inv = inverse3(kCovariance);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j <= i; ++j)
            EXPECT_NEAR(run.matrix[packedOffset(i, j)], -inv[i][j], 1e-14) << i << "," << j;
    // A flag drops from 1 to 0 once its variable has been swept.
    for (float flag : run.flags) EXPECT_EQ(flag, 0.0f);
    // The first work element counts the requested variables whose pivot failed.
    EXPECT_EQ(run.work1[0], 0.0);
    // L is the log determinant divided by the order, here ln(10.36) / 3, hence the factor 3.
    EXPECT_NEAR(3 * run.L, std::log(det3(kCovariance)), 1e-13);
}

TEST(Sweep, PartialSweepGivesInverseBlockCoefficientsAndResidual) {
    // Sweep variables 1 and 2 of 3: block -(S11)^-1, coefficients S11^-1 s12, residual
    // s33 - s31 S11^-1 s13; L relative to the order argument 3.
    const auto run = sweep(pack(kCovariance), {1, 1, 0}, 1e-4f);
    const auto& s = kCovariance;
    // The determinant of the block being swept: 4 * 2.5 - 1.2 * 1.2 = 8.56.
    const double d = s[0][0] * s[1][1] - s[0][1] * s[0][1];
    const double i00 = s[1][1] / d, i11 = s[0][0] / d, i01 = -s[0][1] / d;
    // Only the inverse block is negated; the coefficients checked further down keep their natural
    // sign.
    EXPECT_NEAR(run.matrix[packedOffset(0, 0)], -i00, 1e-14);
    EXPECT_NEAR(run.matrix[packedOffset(1, 1)], -i11, 1e-14);
    EXPECT_NEAR(run.matrix[packedOffset(1, 0)], -i01, 1e-14);
    const double b0 = i00 * s[0][2] + i01 * s[1][2], b1 = i01 * s[0][2] + i11 * s[1][2];
    EXPECT_NEAR(run.matrix[packedOffset(2, 0)], b0, 1e-14);
    EXPECT_NEAR(run.matrix[packedOffset(2, 1)], b1, 1e-14);
    // The residual is also the ratio of the determinants, 10.36 / 8.56, about 1.21.
    EXPECT_NEAR(run.matrix[packedOffset(2, 2)], s[2][2] - s[2][0] * b0 - s[2][1] * b1, 1e-14);
    EXPECT_EQ(run.flags[0], 0.0f);
    EXPECT_EQ(run.flags[1], 0.0f);
    EXPECT_EQ(run.flags[2], 0.0f);  // not flagged: left as given
    EXPECT_EQ(run.work1[0], 0.0);
    // Only the swept pivots enter L, but it is still divided by the full order: ln(8.56) / 3.
    EXPECT_NEAR(3 * run.L, std::log(d), 1e-13);
}

// The covariance matrix of x1, x2 (kCovariance's first block) and x3 = c1 x1 + c2 x2.
std::array<std::array<double, 3>, 3> withLinearCombination(double c1, double c2) {
    // Starts from a copy, so the block of x1 and x2 stays as it is and only the entries of x3 are
    // replaced, on both sides of the diagonal.
    auto a = kCovariance;
    const auto& s = kCovariance;
    a[2][0] = a[0][2] = c1 * s[0][0] + c2 * s[0][1];
    a[2][1] = a[1][2] = c1 * s[0][1] + c2 * s[1][1];
    // For c1 = 1, c2 = -2 the variance is 4 - 4.8 + 10 = 9.2, and the covariances are 1.6 and
    // -3.8. The residual is 9.2 - 1.6 - 7.6 = 0.
    a[2][2] = c1 * c1 * s[0][0] + 2 * c1 * c2 * s[0][1] + c2 * c2 * s[1][1];
    return a;
}

struct CombinationCase {
    const char* fault;
    double c1, c2;
};
// The residual variance of x3 after x1 and x2 is zero in exact arithmetic; rounding leaves
// exactly 0, a small negative or a small positive residue for these coefficients.
const CombinationCase kCombinations[] = {
    {"exact zero pivot", 1.0, -2.0},
    {"negative rounding residue read as a swept (negative) diagonal", 0.1, 0.7},
    {"positive rounding residue accepted as a pivot", 0.1, 1.1},
};

TEST(Sweep, LinearCombinationFailsItsPivot) {
    const auto& s = kCovariance;
    const double d = s[0][0] * s[1][1] - s[0][1] * s[0][1];
    for (const auto& c : kCombinations) {
        const auto run = sweep(pack(withLinearCombination(c.c1, c.c2)), {1, 1, 1}, 1e-4f);
        EXPECT_EQ(run.flags[0], 0.0f) << c.fault;
        EXPECT_EQ(run.flags[1], 0.0f) << c.fault;
        // The flag of x3 stays set, and that is how a caller can tell which variable failed.
        EXPECT_EQ(run.flags[2], 1.0f) << c.fault;
        EXPECT_EQ(run.work1[0], 1.0) << c.fault;
        EXPECT_GE(run.matrix[packedOffset(2, 2)], 0.0) << c.fault;  // unswept keeps a diagonal >= 0
        // The failed pivot adds nothing to L, which remains that of the first two variables. The
        // logarithm of a rounding residue would swamp it.
        EXPECT_NEAR(3 * run.L, std::log(d), 1e-12) << c.fault;
        // The swept block is the negated inverse of the block of variables 1 and 2 alone.
        EXPECT_NEAR(run.matrix[packedOffset(0, 0)], -s[1][1] / d, 1e-13) << c.fault;
        // Positive because two signs cancel: the inverse has -s01 / d off its diagonal, and the
        // sweep negates it.
        EXPECT_NEAR(run.matrix[packedOffset(1, 0)], s[0][1] / d, 1e-13) << c.fault;
    }
}

TEST(Cholesky, ReportsALinearCombinationAsSingular) {
    for (const auto& c : kCombinations) {
        auto packed = pack(withLinearCombination(c.c1, c.c2));
        double det = 1.0;
        int status = 0;
        const int n = 3, p = 6;
        CHOLI_EX(packed.data(), &det, &n, &p, &status);
        // The status is the number, from 1, of the pivot that failed. It must be 3 for a positive
        // rounding residue too, and the determinant is then exactly 0, not the tiny product.
        EXPECT_EQ(status, 3) << c.fault;
        EXPECT_EQ(det, 0.0) << c.fault;
    }
}

TEST(Sweep, ToleranceIsRelativeToEachVariablesVariance) {
    const struct {
        const char* fault;
        double scale;  // variable 2 multiplied by it
    } cases[] = {
        {"scaled down: the verdict must not change", 1e-6},
        {"absolute test sweeps a near-collinear variable in small units", 1e6},
    };
    // Variables 1 and 2 correlate 0.99999 (residual 2e-5 of the variance, below 1e-4).
    const std::array<std::array<double, 3>, 3> base = {
        {{1.0, 0.99999, 0.1}, {0.99999, 1.0, 0.2}, {0.1, 0.2, 1.0}}};
    const auto reference = sweep(pack(base), {1, 1, 1}, 1e-4f);
    // After variable 1, variable 2 keeps 1 - 0.99999^2, about 2e-5 of its variance, which is below
    // the tolerance of 1e-4.
    EXPECT_EQ(reference.flags[1], 1.0f);
    EXPECT_EQ(reference.work1[0], 1.0);
    for (const auto& c : cases) {
        auto a = base;
        // Scales row and column 1, so the diagonal element is multiplied twice, as a variance must
        // be. With 1e6 the residual is about 2e7, which passes a comparison with 1e-4 that ignores
        // the variance of 1e12.
        for (int j = 0; j < 3; ++j) {
            a[1][j] *= c.scale;
            a[j][1] *= c.scale;
        }
        const auto run = sweep(pack(a), {1, 1, 1}, 1e-4f);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(run.flags[k], reference.flags[k]) << c.fault << k;
        EXPECT_EQ(run.work1[0], 1.0) << c.fault;
    }
    // A tiny but independent variance is swept.
    const auto tiny = sweep(pack(std::array<std::array<double, 2>, 2>{{{{1e-12, 0}}, {{0, 1}}}}),
                            {1, 1}, 1e-4f);
    EXPECT_EQ(tiny.flags[0], 0.0f);
    // The swept element is -1 / 1e-12 = -1e12, and 1e-2 is a relative tolerance of 1e-14 there.
    EXPECT_NEAR(tiny.matrix[0], -1e12, 1e-2);
}

// With a variance of 0 the tolerance is relative to nothing, and the pivot still has to fail. Both
// flags stay set, two failures are counted, and L is written as 0 because no pivot contributed.
TEST(Sweep, ConstantVariablesAreNeverSwept) {
    const auto run = sweep(pack(std::array<std::array<double, 2>, 2>{{{{0, 0}}, {{0, 0}}}}), {1, 1},
                           1e-4f);
    EXPECT_EQ(run.flags[0], 1.0f);
    EXPECT_EQ(run.flags[1], 1.0f);
    EXPECT_EQ(run.work1[0], 2.0);
    EXPECT_EQ(run.L, 0.0);
    EXPECT_EQ(run.matrix[0], 0.0);
}

// ---------------------------------------------------------------------------------------------
// Singular value decomposition.
// ---------------------------------------------------------------------------------------------

// Sum over l of d_l u_l v_l^T, u_l row l of u, v_l row l of v.
double reconstruct(const std::vector<double>& a, const std::vector<double>& u,
                   const std::vector<double>& v, int ld, int count, int r, int c) {
    double sum = 0.0;
    // The singular values lie on the diagonal of a, and the vectors are rows: component r of
    // vector l is at l + r * ld. Reading them as columns would give the transposed factors.
    for (int l = 0; l < count; ++l) sum += a[l + l * ld] * u[l + r * ld] * v[l + c * ld];
    return sum;
}

TEST(SingularValueDecomposition, ReconstructsARectangularMatrix) {
    const int m = 4, n = 3, ld = 5;  // leading dimension larger than the rows
    const double full[4][3] = {{2, -1, 0.5}, {0, 3, 1}, {1, 1, 1}, {-2, 0.25, 4}};
    // Storage goes by columns, with element (r, c) at r + c * ld. The fifth row is padding, and
    // its 77 shows whether the call writes there.
    std::vector<double> a(ld * n, 77.0);
    for (int r = 0; r < m; ++r)
        for (int c = 0; c < n; ++c) a[r + c * ld] = full[r][c];
    std::vector<double> u(ld * m, 0.0), v(ld * n, 0.0), scratch(64);
    // A copy the entry point gets the address of, while the const ld keeps serving the index
    // calculations.
    int ldCell = ld;
    const int job = 1;
    SVDECO_EX(a.data(), &job, u.data(), &ldCell, v.data(), &m, &n, scratch.data());
    // The diagonal is at multiples of ld + 1, that is 0, 6 and 12, and must be in descending
    // order.
    for (int l = 1; l < n; ++l) EXPECT_GE(a[(l - 1) * (ld + 1)], a[l * (ld + 1)]) << l;
    for (int r = 0; r < m; ++r)
        for (int c = 0; c < n; ++c) {
            EXPECT_NEAR(reconstruct(a, u, v, ld, n, r, c), full[r][c], 1e-13) << r << "," << c;
            if (r != c) {
                // Exactly 0: the call has to clear these elements, not merely leave them small.
                EXPECT_EQ(a[r + c * ld], 0.0) << "off-diagonal left behind";
            }
        }
    // Element 4 is the first padding cell, below the four rows of column 0.
    EXPECT_EQ(a[m], 77.0) << "wrote past the rows into the padding";
    // Rows of u are orthonormal.
    for (int l = 0; l < n; ++l)
        for (int k = 0; k < n; ++k) {
            double dot = 0.0;
            for (int r = 0; r < m; ++r) dot += u[l + r * ld] * u[k + r * ld];
            EXPECT_NEAR(dot, l == k ? 1.0 : 0.0, 1e-14);
        }
}

TEST(SingularValueDecomposition, TwoByTwoValuesMatchTheClosedForm) {
    // s^2 = (F +- sqrt(F^2 - 4 det^2)) / 2 with F the squared Frobenius norm.
    const double m00 = 3, m01 = -2, m10 = 1, m11 = 5;
    // F = 9 + 4 + 1 + 25 = 39 and det = 15 + 2 = 17, so the root is sqrt(1521 - 1156) = 19.105 and
    // the values are about 5.390 and 3.154. Their product is 17 again.
    const double f = m00 * m00 + m01 * m01 + m10 * m10 + m11 * m11, det = m00 * m11 - m01 * m10;
    const double s1 = std::sqrt((f + std::sqrt(f * f - 4 * det * det)) / 2);
    const double s2 = std::sqrt((f - std::sqrt(f * f - 4 * det * det)) / 2);
    // Listed by columns, so m10 comes before m01.
    std::vector<double> a = {m00, m10, m01, m11};
    int ld = 2;
    // Job 0 asks for the values alone, and the call gets null for both vector arrays and the
    // scratch area.
    const int job = 0, two = 2;
    SVDECO_EX(a.data(), &job, nullptr, &ld, nullptr, &two, &two, nullptr);
    EXPECT_NEAR(a[0], s1, 1e-14);
    EXPECT_NEAR(a[3], s2, 1e-14);
}

TEST(SingularValueDecomposition, SharedVectorArrayServesASymmetricMatrix) {
    // The generalized-inverse use: u and v the same array, A = sum d_l u_l u_l^T.
    const int p = 3, ld = 4;
    std::vector<double> a(ld * p, 0.0), u(ld * p, 0.0);
    for (int r = 0; r < p; ++r)
        for (int c = 0; c < p; ++c) a[r + c * ld] = kCovariance[r][c];
    int ldCell = ld;
    const int job = 1;
    // The vectors are written twice to the same place. That works here because a symmetric
    // positive definite matrix has equal left and right vectors; a negative eigenvalue would give
    // them opposite signs. The scratch pointer is null although vectors are requested.
    SVDECO_EX(a.data(), &job, u.data(), &ldCell, u.data(), &p, &p, nullptr);
    for (int r = 0; r < p; ++r)
        for (int c = 0; c < p; ++c)
            EXPECT_NEAR(reconstruct(a, u, u, ld, p, r, c), kCovariance[r][c], 1e-13);
    // The product of the singular values is the absolute determinant, which equals the determinant
    // 10.36 because the matrix is positive definite.
    EXPECT_NEAR(a[0] * a[ld + 1] * a[2 * ld + 2], det3(kCovariance), 1e-12);
}

}  // namespace
