// The E-step of one case and the packed-matrix routines of the EM estimation, checked against
// conditional normal moments computed here with dense matrices and Gauss-Jordan inversion.
#include "estimation/em_step.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/estimation/em_reference.h"
#include "kernel/core/constants.h"
#include "platform/packed_matrix.h"

namespace {

using orv::test::Dense;
using orv::test::invert;
// Runs the E-step and its helper routines on a fixed 4 x 4 covariance and compares them with
// moments from conditionalMoments, which works on dense matrices. StepArrays holds the arrays of
// one pass: its step method clears the per-case work areas, while the sums, the log-likelihood and
// the full inverse carry over, so successive steps on one object act as successive cases. Tests
// that want one case's contribution start from fresh arrays or subtract the log-likelihood taken
// before. The later tests check the contamination weight, the t weight at its extremes and the
// Wilson-Hilferty deviate against formulas written out here.
constexpr double kMissing = orv::kernel::kMissingCode;
// The expected log-likelihoods must use this rounded value too: the exact constant is about 2e-10
// larger per present value, far more than the 1e-12 tolerances below allow.
constexpr double kLogRootTwoPi = 0.918938533;  // the module's nine-decimal constant

// A positive definite 4 x 4 covariance matrix, packed.
const std::vector<double> kCovariance = {
    4.0,                   //
    1.2,  3.0,             //
    0.8,  -0.6, 2.5,       //
    -0.4, 0.9,  0.7, 1.8,  //
};
constexpr int kN = 4;
// Length of the packed lower triangle, kN (kN + 1) / 2. The rows follow one another, so element
// (3, 2) is at index 4 and holds -0.6; packedIndex takes row and column from 1 and gives an index
// from 0.
constexpr int kP = 10;

// An exact comparison is right because a missing value is stored as the code itself. The reference
// EM marks missing values with NaN instead, so its passes over data cannot take these cases; this
// file borrows its matrix helpers.
bool present(double v) { return v != kMissing; }

// The conditional mean of the missing values and their conditional covariance given the present
// ones, dense, from the textbook formulas.
struct Conditional {
    std::vector<double> completed;  // present values as given, missing by E[x_m | x_o]
    Dense covariance;               // zero outside the missing x missing block
    double distance = 0.0;          // (x_o - mu_o)' S_oo^-1 (x_o - mu_o)
    double logDetOo = 0.0;
    int k = 0;
};

Conditional conditionalMoments(const std::vector<double>& x, const std::vector<double>& mu,
                               const std::vector<double>& packed) {
    const int n = static_cast<int>(x.size());
    const Dense s = orv::test::denseFromPacked(packed, n);
    std::vector<int> o, m;
    for (int j = 0; j < n; ++j) (present(x[j]) ? o : m).push_back(j);
    Conditional c;
    c.k = static_cast<int>(o.size());
    const int k = c.k;
    const Dense inv = invert(orv::test::block(s, n, o, o), k, &c.logDetOo);
    c.completed = x;
    c.covariance.assign(static_cast<std::size_t>(n * n), 0.0);
    for (int a = 0; a < k; ++a)
        for (int b = 0; b < k; ++b)
            c.distance += (x[o[a]] - mu[o[a]]) * inv[a * k + b] * (x[o[b]] - mu[o[b]]);
    for (int i : m) {
        double v = mu[i];
        for (int a = 0; a < k; ++a)
            for (int b = 0; b < k; ++b)
                v += s[i * n + o[a]] * inv[a * k + b] * (x[o[b]] - mu[o[b]]);
        c.completed[i] = v;
        for (int j : m) {
            double cij = s[i * n + j];
            for (int a = 0; a < k; ++a)
                for (int b = 0; b < k; ++b)
                    cij -= s[i * n + o[a]] * inv[a * k + b] * s[o[b] * n + j];
            c.covariance[i * n + j] = cij;
        }
    }
    return c;
}

// The arrays of one E-step call, sized as the driver sizes them.
struct StepArrays {
    int n;
    // Must stay declared after n and before the vectors: members are initialised in declaration
    // order, and several vector sizes are read from p.
    int p;
    std::vector<double> covariance;
    std::vector<double> momentSums;
    std::vector<double> fullInverse;
    std::vector<double> scratch;
    std::vector<float> flags;
    std::vector<double> sweepScratch;
    std::vector<double> completed;
    std::vector<double> means;
    std::vector<double> meanSums;
    // Becomes 1 once fullInverse holds the swept full matrix. It is kept between steps so that
    // later complete cases reuse that matrix.
    int fullInverseFormed = 0;
    double logLikelihood = 0.0;
    double weightSum = 0.0;

    // Copies the covariance, so a test can change it in mid-pass without touching kCovariance. The
    // means start at zero, and a test that needs others assigns them before its first step.
    explicit StepArrays(const std::vector<double>& s, int order)
        : n(order),
          p(order * (order + 1) / 2),
          covariance(s),
          momentSums(p, 0.0),
          fullInverse(p, 0.0),
          scratch(p, 0.0),
          flags(order, 0.0f),
          sweepScratch(2 * order, 0.0),
          completed(order, 0.0),
          means(order, 0.0),
          meanSums(order, 0.0) {}

    // Zero-fills the scratch and the completed case and runs the E-step, as the driver does.
    void step(const std::vector<double>& x, int distributionGiven = 0, int normalGiven = 0,
              double epsilon = 0.0, double lambda = 0.0, double nu = 5.0) {
        int k = 0;
        for (double v : x) k += present(v) ? 1 : 0;
        const int m = n - k;
        std::fill(scratch.begin(), scratch.end(), 0.0);
        std::fill(completed.begin(), completed.end(), 0.0);
        const int inverseSize = std::max(1, k * (k + 1) / 2);
        const int coefficientSize = std::max(1, m * k);
        const int conditionalSize = std::max(1, m * (m + 1) / 2);
        double* inverse = scratch.data();
        double* coefficients = inverse + k * (k + 1) / 2;
        double* conditional = coefficients + m * k;
        const float tolerance = 1.0e-4f;
        EmCaseStep(inverse, coefficients, conditional, covariance.data(), momentSums.data(),
                   fullInverse.data(), flags.data(), sweepScratch.data(), tolerance,
                   completed.data(), x.data(), means.data(), meanSums.data(), k, m, n, p, n,
                   inverseSize, conditionalSize, p, coefficientSize, fullInverseFormed,
                   distributionGiven, normalGiven, epsilon, lambda, nu, logLikelihood, weightSum);
    }
};

// ----- ExtractObservedBlock, ClearUnsweptPivots, CaseDistance -----

TEST(ExtractObservedBlock, AppendsThePresentBlockInPackedOrder) {
    // Catches a block taken in column order, or a missing variable's row left in.
    const std::vector<double> x = {1.0, kMissing, 2.0, 3.0};
    // The filler -7 occurs nowhere in the covariance, so an element that the routine leaves
    // unwritten shows up in the comparison.
    std::vector<double> b(6, -7.0);
    ExtractObservedBlock(x.data(), b.data(), kCovariance.data(), kN, 6, kP);
    // Variables 1, 3 and 4 are present, so row 2 disappears, row 3 loses its -0.6 and row 4 its
    // 0.9.
    const std::vector<double> expected = {4.0, 0.8, 2.5, -0.4, 0.7, 1.8};
    EXPECT_EQ(b, expected);
}

TEST(ClearUnsweptPivots, ZeroesExactlyTheRowAndColumnOfARefusedPivot) {
    // Order 3; variable 2 was refused (diagonal >= 0), 1 and 3 were swept.
    std::vector<double> m = {-1.0, 0.3, 0.5, 0.2, 0.4, -2.0};
    // A swept pivot is recognised by its negative diagonal, since sweeping leaves the negated
    // inverse. Elements (2, 1), (2, 2) and (3, 2) must become zero, while 0.2 at (3, 1) joins two
    // swept variables and must stay.
    ClearUnsweptPivots(3, m.data(), 6);
    const std::vector<double> expected = {-1.0, 0.0, 0.0, 0.2, 0.0, -2.0};
    EXPECT_EQ(m, expected);
    // A zero diagonal counts as unswept too (a variable without variance).
    std::vector<double> z = {0.0, 0.7, -1.0};
    ClearUnsweptPivots(2, z.data(), 3);
    EXPECT_EQ(z, (std::vector<double>{0.0, 0.0, -1.0}));
}

TEST(CaseDistance, ByRankAndByVariableGiveTheMahalanobisDistanceOfThePresentValues) {
    const std::vector<double> mu = {0.5, -1.0, 0.25, 2.0};
    const std::vector<double> x = {1.5, kMissing, -0.75, 3.0};
    const Conditional c = conditionalMoments(x, mu, kCovariance);

    StepArrays s(kCovariance, kN);
    std::vector<double> swept(6, 0.0);
    ExtractObservedBlock(x.data(), swept.data(), kCovariance.data(), kN, 6, kP);
    const Dense inv = invert(
        orv::test::block(orv::test::denseFromPacked(kCovariance, kN), kN, {0, 2, 3}, {0, 2, 3}), 3);
    for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= i; ++j) swept[packedIndex(i, j)] = -inv[(i - 1) * 3 + (j - 1)];
    double byRank = 0.0;
    CaseDistance(x.data(), mu.data(), swept.data(), byRank, kN, 6, 0);
    EXPECT_NEAR(byRank, c.distance, 1e-12);

    // The full swept matrix, indexed by variable number, with the completed case: the same.
    std::vector<double> full(kP);
    const Dense fullInv = invert(orv::test::denseFromPacked(kCovariance, kN), kN);
    for (int i = 1; i <= kN; ++i)
        for (int j = 1; j <= i; ++j) full[packedIndex(i, j)] = -fullInv[(i - 1) * kN + (j - 1)];
    double byVariable = 0.0;
    CaseDistance(c.completed.data(), mu.data(), full.data(), byVariable, kN, kP, 1);
    EXPECT_NEAR(byVariable, c.distance, 1e-12);
}

// ----- EmCaseStep -----

TEST(EmCaseStep, CompleteCaseUsesTheFullInverseAndAddsItsMoments) {
    StepArrays s(kCovariance, kN);
    s.means = {0.1, -0.2, 0.3, 0.0};
    const std::vector<double> x = {1.0, -2.0, 0.5, 1.5};
    s.step(x);
    const Conditional c = conditionalMoments(x, s.means, kCovariance);

    EXPECT_EQ(s.completed, x);
    EXPECT_EQ(s.fullInverseFormed, 1);
    const Dense inv = invert(orv::test::denseFromPacked(kCovariance, kN), kN);
    for (int i = 1; i <= kN; ++i)
        for (int j = 1; j <= i; ++j)
            EXPECT_NEAR(s.fullInverse[packedIndex(i, j)], -inv[(i - 1) * kN + (j - 1)], 1e-12);
    EXPECT_DOUBLE_EQ(s.weightSum, 1.0);
    EXPECT_NEAR(s.logLikelihood, -kLogRootTwoPi * kN - 0.5 * c.logDetOo - 0.5 * c.distance, 1e-12);
    for (int i = 1; i <= kN; ++i) {
        EXPECT_DOUBLE_EQ(s.meanSums[i - 1], x[i - 1]);
        for (int j = 1; j <= i; ++j)
            EXPECT_DOUBLE_EQ(s.momentSums[packedIndex(i, j)], x[i - 1] * x[j - 1]);
    }
}

TEST(EmCaseStep, OnePresentValueRegressesEveryMissingValueOnIt) {
    StepArrays s(kCovariance, kN);
    s.means = {0.2, 0.4, -0.1, 0.3};
    const double xl = 1.7;  // variable 3 present
    const std::vector<double> x = {kMissing, kMissing, xl, kMissing};
    s.step(x);
    const double sll = kCovariance[packedIndex(3, 3)];
    // InverseBlock = -1/S_ll; coefficients S_il / S_ll, rows in variable order 1, 2, 4.
    EXPECT_NEAR(s.scratch[0], -1.0 / sll, 1e-15);
    const int missing[] = {1, 2, 4};
    for (int r = 0; r < 3; ++r)
        EXPECT_NEAR(s.scratch[1 + r], kCovariance[packedIndexAny(missing[r], 3)] / sll, 1e-15);
    const double d = xl - s.means[2];
    EXPECT_NEAR(s.logLikelihood, -kLogRootTwoPi - 0.5 * std::log(sll) - 0.5 * d * d / sll, 1e-12);
    for (int i : missing)
        EXPECT_NEAR(s.completed[i - 1],
                    s.means[i - 1] + kCovariance[packedIndexAny(i, 3)] / sll * d, 1e-14);
    EXPECT_DOUBLE_EQ(s.completed[2], xl);
}

// Incomplete cases of every shape: moment sums, mean sums and log-likelihood equal the textbook
// conditional moments.
TEST(EmCaseStep, IncompleteCasesAddTheConditionalMomentsOfTheTextbook) {
    struct Case {
        const char* fault;
        std::vector<double> x;
    };
    const Case cases[] = {
        {"first variable missing (coefficient row order)", {kMissing, 1.0, -0.5, 2.0}},
        {"last variable missing", {0.3, 1.0, -0.5, kMissing}},
        {"two missing, not adjacent (conditional block order)", {kMissing, 1.0, kMissing, 0.4}},
        {"two missing, adjacent", {0.7, kMissing, kMissing, -1.2}},
        {"three missing (one present value)", {kMissing, kMissing, kMissing, 0.9}},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.fault);
        StepArrays s(kCovariance, kN);
        s.means = {0.15, -0.35, 0.05, 0.6};
        s.step(t.x);
        const Conditional c = conditionalMoments(t.x, s.means, kCovariance);
        EXPECT_NEAR(s.logLikelihood, -kLogRootTwoPi * c.k - 0.5 * c.logDetOo - 0.5 * c.distance,
                    1e-12);
        for (int i = 0; i < kN; ++i) {
            EXPECT_NEAR(s.completed[i], c.completed[i], 1e-13);
            EXPECT_NEAR(s.meanSums[i], c.completed[i], 1e-13);
            for (int j = 0; j <= i; ++j)
                EXPECT_NEAR(s.momentSums[packedIndex(i + 1, j + 1)],
                            c.completed[i] * c.completed[j] + c.covariance[i * kN + j], 1e-12)
                    << "element " << i + 1 << "," << j + 1;
        }
        EXPECT_EQ(s.fullInverseFormed, 0) << "an incomplete case formed the full inverse";
    }
}

TEST(EmCaseStep, APatternMetAgainUnderAnotherMatrixIsSweptAgain) {
    // The cases of a pattern share the sweep of its block while the matrix stays the same; the
    // next pass's matrix (or another call's) must not find the blocks of the last one. Each
    // matrix follows the one before it with the same missing pattern, and every result is the
    // textbook's for its own matrix.
    std::vector<double> wider = kCovariance;
    wider[packedIndex(3, 3)] *= 1.5;  // a present variable's variance
    std::vector<double> linked = kCovariance;
    linked[packedIndex(4, 1)] = -linked[packedIndex(4, 1)];  // a missing-by-present covariance
    const std::vector<double> x = {kMissing, 1.0, -0.5, 2.0};
    const std::vector<double> mu = {0.15, -0.35, 0.05, 0.6};
    const std::vector<double>* const matrices[] = {&kCovariance, &wider, &kCovariance, &linked,
                                                   &linked};
    for (const std::vector<double>* matrix : matrices) {
        StepArrays s(*matrix, kN);
        s.means = mu;
        s.step(x);
        const Conditional c = conditionalMoments(x, mu, *matrix);
        EXPECT_NEAR(s.logLikelihood, -kLogRootTwoPi * c.k - 0.5 * c.logDetOo - 0.5 * c.distance,
                    1e-12);
        for (int i = 0; i < kN; ++i) {
            EXPECT_NEAR(s.completed[i], c.completed[i], 1e-13);
            for (int j = 0; j <= i; ++j)
                EXPECT_NEAR(s.momentSums[packedIndex(i + 1, j + 1)],
                            c.completed[i] * c.completed[j] + c.covariance[i * kN + j], 1e-12)
                    << "element " << i + 1 << "," << j + 1;
        }
    }
}

TEST(EmCaseStep, ModelsWeighTheCaseAndItsMoments) {
    const std::vector<double> x = {2.5, kMissing, -1.5, 1.0};
    const std::vector<double> mu = {0.0, 0.0, 0.0, 0.0};
    const Conditional c = conditionalMoments(x, mu, kCovariance);
    const double nu = 4.0;
    struct Case {
        const char* fault;
        int distributionGiven, normalGiven;
        double epsilon, lambda;
        double expectedWeight;
        double expectedLogLikelihood;
    };
    const double base = -kLogRootTwoPi * 3 - 0.5 * c.logDetOo;
    const double tWeight = (nu + 3) / (nu + c.distance);
    const double tLog = base - (nu + 3) / 2 * std::log(1 + c.distance / nu) -
                        1.5 * std::log(nu / 2) + std::lgamma((nu + 3) / 2) - std::lgamma(nu / 2);
    // Mixture (1 - e) N(0, S) + e N(0, S / l) at the present values, k = 3 (odd).
    const double e = 0.2, l = 0.25;
    const double ratio = std::pow(l, 1.5) * std::exp(0.5 * (1 - l) * c.distance);
    const double mixWeight = ((1 - e) + e * ratio * l) / ((1 - e) + e * ratio);
    const double mixLog = base - 0.5 * c.distance + std::log((1 - e) + e * ratio);
    const Case cases[] = {
        {"normal weighs 1", 0, 0, 0.0, 0.0, 1.0, base - 0.5 * c.distance},
        {"t weight (nu + k)/(nu + D2) and t density", 1, 0, 0.0, 0.0, tWeight, tLog},
        {"contaminated: odd k uses lambda^(k/2)", 1, 1, e, l, mixWeight, mixLog},
        {"contaminated with epsilon 0 is normal", 1, 1, 0.0, 0.0, 1.0, base - 0.5 * c.distance},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.fault);
        StepArrays s(kCovariance, kN);
        s.step(x, t.distributionGiven, t.normalGiven, t.epsilon, t.lambda, nu);
        EXPECT_NEAR(s.weightSum, t.expectedWeight, 1e-13);
        EXPECT_NEAR(s.logLikelihood, t.expectedLogLikelihood, 1e-11);
        for (int i = 0; i < kN; ++i) {
            EXPECT_NEAR(s.meanSums[i], t.expectedWeight * c.completed[i], 1e-12);
            for (int j = 0; j <= i; ++j)
                EXPECT_NEAR(
                    s.momentSums[packedIndex(i + 1, j + 1)],
                    t.expectedWeight * (c.completed[i] * c.completed[j] + c.covariance[i * kN + j]),
                    1e-12);
        }
    }
}

TEST(EmCaseStep, CompleteCasesOfAPassShareOneSweepAcrossAnIncompleteCase) {
    StepArrays s(kCovariance, kN);
    const std::vector<double> complete = {0.5, -0.5, 1.0, 0.25};
    s.step(complete);
    // The log-likelihood started at zero, so this is the first complete case's own contribution,
    // which the last step must add again.
    const double first = s.logLikelihood;
    const std::vector<double> inverseAfterFirst = s.fullInverse;
    // Stands between the two complete cases to show that sweeping a smaller block disturbs neither
    // the stored inverse nor the determinant kept for it.
    s.step({0.1, kMissing, 0.2, kMissing});
    const double afterIncomplete = s.logLikelihood;
    // A covariance change within the pass must not reach the complete cases: the cache holds.
    s.covariance[0] = 9.0;
    s.step(complete);
    EXPECT_EQ(s.fullInverse, inverseAfterFirst);
    EXPECT_DOUBLE_EQ(s.logLikelihood - afterIncomplete, first)
        << "the second complete case used another L than the first";
}

TEST(EmCaseStep, FullInverseFormedByTheDriverCarriesItsDeterminant) {
    // The outlier distances of the final pass may form the full inverse before the first
    // complete case; that case must still find the log-determinant of the full matrix.
    StepArrays s(kCovariance, kN);
    const float tolerance = 1.0e-4f;
    FormFullInverse(s.covariance.data(), s.fullInverse.data(), s.flags.data(),
                    s.sweepScratch.data(), tolerance, kN, kP, s.fullInverseFormed);
    s.step({kMissing, 1.0, kMissing, kMissing});  // an incomplete case sweeps its own block
    const double before = s.logLikelihood;
    const std::vector<double> x = {1.0, 0.0, -1.0, 0.5};
    s.step(x);
    const Conditional c = conditionalMoments(x, s.means, kCovariance);
    EXPECT_NEAR(s.logLikelihood - before, -kLogRootTwoPi * kN - 0.5 * c.logDetOo - 0.5 * c.distance,
                1e-12);
}

TEST(EmCaseStep, ARefusedPivotDropsItsVariableFromTheInverse) {
    // Variable 2 is an exact copy of variable 1: its pivot is zero after sweeping variable 1.
    const std::vector<double> singular = {2.0, 2.0, 2.0, 0.5, 0.5, 1.0};
    StepArrays s(singular, 3);
    s.step({1.0, 1.0, 0.5});
    EXPECT_LT(s.fullInverse[packedIndex(1, 1)], 0.0);
    EXPECT_EQ(s.fullInverse[packedIndex(2, 1)], 0.0);
    EXPECT_EQ(s.fullInverse[packedIndex(2, 2)], 0.0);
    EXPECT_EQ(s.fullInverse[packedIndex(3, 2)], 0.0);
    // D^2 and ln det come from variables 1 and 3 alone.
    const Conditional c = conditionalMoments({1.0, kMissing, 0.5}, {0.0, 0.0, 0.0}, singular);
    EXPECT_NEAR(s.logLikelihood, -kLogRootTwoPi * 3 - 0.5 * c.logDetOo - 0.5 * c.distance, 1e-12)
        << "k * L must equal ln det over the swept pivots (here of order 2, with n = 3)";
    EXPECT_TRUE(std::isfinite(s.logLikelihood));
}

// ----- ContaminationWeight -----

// The mixture's weight and log density ratio in logarithms, written independently.
std::pair<double, double> mixtureByLogs(double e, double l, double d2, int k) {
    const double a = std::log(e) + 0.5 * k * std::log(l) + 0.5 * (1 - l) * d2;
    const double b = std::log1p(-e);
    // Taking out the larger logarithm makes the larger exponential exactly 1, so neither sum can
    // overflow. For e = 0.1, l = 0.2 and D2 = 5000 the plain exponent would be 2000, where exp
    // overflows beyond about 709.
    const double top = std::max(a, b);
    const double logDen = top + std::log(std::exp(a - top) + std::exp(b - top));
    const double w = (l * std::exp(a - top) + std::exp(b - top)) / std::exp(logDen - top);
    return {w, logDen};
}

TEST(ContaminationWeight, TableOfModelsAndRanges) {
    struct Case {
        const char* fault;
        double epsilon, lambda, d2;
        int k;
    };
    const Case cases[] = {
        {"moderate distance, even k", 0.1, 0.2, 3.0, 4},
        {"moderate distance, odd k", 0.1, 0.2, 3.0, 3},
        {"k = 1", 0.3, 0.5, 2.0, 1},
        {"lambda above 1 (tighter contamination)", 0.05, 2.0, 10.0, 2},
        {"distance beyond exp's range", 0.1, 0.2, 5000.0, 4},
        {"distance far beyond exp's range", 0.01, 0.01, 1.0e6, 5},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.fault);
        double w = 0.0, g = 0.0;
        ContaminationWeight(t.epsilon, t.lambda, t.d2, w, g, t.k);
        const auto [ew, eg] = mixtureByLogs(t.epsilon, t.lambda, t.d2, t.k);
        ASSERT_TRUE(std::isfinite(w) && std::isfinite(g));
        // The tolerance is relative for large results and absolute for small ones: in the last row
        // g is near 495000, where 1e-12 absolute is finer than a double can hold.
        EXPECT_NEAR(w, ew, 1e-12 * std::max(1.0, std::fabs(ew)));
        EXPECT_NEAR(g, eg, 1e-12 * std::max(1.0, std::fabs(eg)));
    }
}

TEST(ContaminationWeight, NoContaminationOrEqualVariancesGiveTheNormalModel) {
    for (double d2 : {0.0, 1.0, 50.0, 1.0e4, 1.0e8}) {
        SCOPED_TRACE(d2);
        // Neither value is a possible answer here, so an output left unwritten fails the checks.
        double w = -1.0, g = -1.0;
        ContaminationWeight(0.0, 0.0, d2, w, g, 3);  // NORMAL without numbers
        EXPECT_EQ(w, 1.0);
        EXPECT_EQ(g, 0.0);
        // An epsilon of 0 must give exact results at large distances too. At D2 = 1e8 the plain
        // formula would multiply an infinite exponential by 0 and give NaN.
        ContaminationWeight(0.0, 0.3, d2, w, g, 4);
        EXPECT_EQ(w, 1.0);
        EXPECT_EQ(g, 0.0);
        // Equal variances make the exponent 0 and both sums 0.25 + 0.75, so the distance drops
        // out.
        ContaminationWeight(0.25, 1.0, d2, w, g, 4);
        EXPECT_EQ(w, 1.0);
        EXPECT_NEAR(g, 0.0, 1e-15);
    }
}

TEST(ContaminationWeight, GuardLeavesTheDirectFormulaWhereItIsFinite) {
    // Just inside exp's range the values are the plain formula's; across the switch to
    // logarithms they move on smoothly.
    const double e = 0.1, l = 0.5;
    const int k = 2;
    for (double d2 : {2.0, 100.0, 1000.0, 2799.0}) {
        double w = 0.0, g = 0.0;
        ContaminationWeight(e, l, d2, w, g, k);
        // The exponent is D2 / 4 with l = 0.5, so the largest distance in the list, 2799, gives
        // 699.75.
        const double ex = std::exp((1 - l) * d2 * 0.5);
        // The numerator carries one more factor l than the denominator: l^(k/2 + 1) against
        // l^(k/2), which for k = 2 are the powers 2 and 1.
        const double num = std::pow(l, 2.0) * (ex * e) + (1 - e);
        const double den = std::pow(l, 1.0) * (ex * e) + (1 - e);
        EXPECT_DOUBLE_EQ(w, num / den) << d2;
        EXPECT_DOUBLE_EQ(g, std::log(den)) << d2;
    }
    double wBelow = 0.0, gBelow = 0.0, wAbove = 0.0, gAbove = 0.0;
    ContaminationWeight(e, l, 2799.9, wBelow, gBelow, k);  // exponent 699.975
    ContaminationWeight(e, l, 2800.1, wAbove, gAbove, k);  // exponent 700.025
    // At this distance the contaminated term swamps the other, so the weight has settled at l =
    // 0.5 on both sides.
    EXPECT_NEAR(wAbove, wBelow, 1e-12);
    // The log ratio grows by (1 - l) / 2 = 0.25 per unit of D2, which over the step of 0.2 gives
    // 0.05. A jump between the two ways of computing would show here.
    EXPECT_NEAR(gAbove - gBelow, 0.05, 1e-9);
}

// ----- t model extremes and the Wilson-Hilferty deviate -----

TEST(EmCaseStep, TWeightAtTheMeansAndFarAway) {
    const double nu = 6.0;
    StepArrays atMeans(kCovariance, kN);
    atMeans.step({0.0, 0.0, 0.0, 0.0}, 1, 0, 0.0, 0.0, nu);
    // At the means the distance is 0, so the weight takes its largest value, here 10 / 6.
    EXPECT_DOUBLE_EQ(atMeans.weightSum, (nu + kN) / nu);

    StepArrays far(kCovariance, kN);
    const std::vector<double> x = {400.0, -300.0, 250.0, 500.0};
    far.step(x, 1, 0, 0.0, 0.0, nu);
    const Conditional c = conditionalMoments(x, far.means, kCovariance);
    // The weight is (nu + k) / (nu + D2), so this product equals D2 / (6 + D2). It comes within
    // 1e-4 of 1 once D2 exceeds about 60000.
    EXPECT_NEAR(far.weightSum * c.distance / (nu + kN), 1.0, 1e-4);
}

TEST(WilsonHilfertyDeviate, NormalDeviateOfAChiSquareValue) {
    // z = ((D2/k)^(1/3) - 1 + 2/(9k)) / sqrt(2/(9k)); the median-like point
    // D2 = k (1 - 2/(9k))^3 gives z = 0, and the cube root's 10-digit exponent moves z by < 1e-8.
    for (int k : {1, 2, 5, 10}) {
        SCOPED_TRACE(k);
        const double s = 2.0 / (9.0 * k);
        // The cube root gives back 1 - s, and 1 - s - 1 + s is 0. For k = 2, s is 1/9 and the
        // point lies at about 1.405.
        EXPECT_NEAR(WilsonHilfertyDeviate(k * std::pow(1 - s, 3), k), 0.0, 1e-8);
        for (double d2 : {0.5, 7.0, 40.0}) {
            const double exact = (std::cbrt(d2 / k) - 1 + s) / std::sqrt(s);
            EXPECT_NEAR(WilsonHilfertyDeviate(d2, k), exact, 1e-8);
        }
    }
    // With no present value the formula would divide by zero, so the deviate is defined as 0.
    EXPECT_EQ(WilsonHilfertyDeviate(12.0, 0), 0.0);
}

}  // namespace
