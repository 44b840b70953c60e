// Significance of correlations.
//
// Probabilities, two-sided, of each coefficient against zero:
//  * Pearson and Spearman: Student's t on nu = n - 2 degrees of freedom,
//        t^2 = nu r^2 / (1 - r^2),  P = I_x(nu/2, 1/2) with x = nu / (nu + t^2)
//    (the regularised incomplete beta function gives the two-sided tail of t); for Spearman's
//    coefficient this is the large-sample t approximation.
//  * Kendall's tau-b: the normal approximation of S = C - D with the tie-corrected variance
//    (Kendall 1970, ch. 4),
//        var S = (v0 - vx - vy)/18 + 2 Tx Ty / (n(n-1)) + Ux Uy / (9 n(n-1)(n-2)),
//    v0 = n(n-1)(2n+5), vx = sum t(t-1)(2t+5), Tx = sum t(t-1)/2, Ux = sum t(t-1)(t-2) over the
//    tie groups of x (likewise y); z = S / sqrt(var S), P = erfc(|z| / sqrt 2).
// Adjustments for the M tests of the distinct pairs: Bonferroni (P M), Dunn-Sidak
// (1 - (1 - P)^M, Sidak 1967), Holm's step-down (1979) and the Benjamini-Hochberg (1995)
// step-up control of the false discovery rate.
// Confidence limits from Fisher's z = atanh r, tanh(z -+ q SE), q the normal quantile of the
// level: SE = 1/sqrt(n - 3) for Pearson, sqrt(1.06/(n - 3)) for Spearman (Fieller, Hartley and
// Pearson 1957).
// Bartlett's (1951) test that a Pearson correlation matrix is an identity matrix,
//     X^2 = -(N - 1 - (2n + 5)/6) ln |R|  on M degrees of freedom.
#include "module/significance.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "module/command_codes.h"
#include "module/kernel_calls.h"
#include "module/module_memory.h"
#include "module/module_messages.h"
#include "module/module_state.h"
#include "platform/packed_matrix.h"
#include "module/result_output.h"
#include "module/run_state.h"
#include "platform/kernel_services.h"

namespace {

// An exact -1 is moved just inside the domain so that its Pearson probability is computed.
constexpr double kNearMinusOne = -0.9999999;
// The variance factor of Fisher's z of a Spearman coefficient: 1.06/(n - 3).
constexpr double kSpearmanZVarianceFactor = 1.06;
constexpr double kPercent = 100.0;

// Integer part of a count held as a double, kept inside the range of int.
int integerPart(double value) {
    if (!(value > static_cast<double>(INT_MIN))) return INT_MIN;
    if (!(value < static_cast<double>(INT_MAX))) return INT_MAX;
    return static_cast<int>(value);
}

// The number of cases behind packed element k: the case count of a listwise PEARSON run, else
// the element's own pair count (PAIRWISE and EM runs, and the rank measures, which count every
// pair).
// A partial correlation given c controls counts as one of n - c cases (t on n - 2 - c degrees
// of freedom, Fisher's z with 1/sqrt(n - 3 - c); Anderson 2003, section 4.3).
double pairCount(int k) {
    const double* aux = gModule.buffers.auxMatrix;
    return (gRun.commandCode == kCommandPearson && gRun.skipIncomplete != 0 ? aux[0] : aux[k]) -
           gRun.options.partialControls;
}

struct Determinant {
    double value = 0.0;
    int status = 0;
};

// Determinant of the correlation matrix from a Cholesky factorisation of a copy held in the
// case storage (the cases are no longer needed).
Determinant correlationDeterminant(int n, int p) {
    double* copy = gModule.buffers.caseMatrix;
    std::memcpy(copy, gModule.buffers.resultMatrix, sizeof(double) * static_cast<std::size_t>(p));
    Determinant det;
    CHOLI_EX(copy, &det.value, &n, &p, &det.status);
    return det;
}

// The sample size of Bartlett's test: the case count, or the smallest pair count.
int bartlettSampleSize(int p) {
    const double* aux = gModule.buffers.auxMatrix;
    if (gRun.skipIncomplete != 0) return integerPart(aux[0]) - gRun.options.partialControls;
    int smallest = INQMXI();
    for (int k = 0; k < p; ++k)
        if (static_cast<double>(smallest) > aux[k]) smallest = integerPart(aux[k]);
    return smallest - gRun.options.partialControls;
}

// The number of distinct correlations between a row and a different column variable.
int testCount() {
    const int overlap = gRun.nRows + gRun.nColumns - gRun.n;
    return gRun.nRows * gRun.nColumns - overlap * (overlap + 1) / 2;
}

// Whether element (i, j) is one of the testCount() tests: a pair of different variables that
// the printed matrix shows (one a row and the other a column variable of a '*' section).
bool isTestedPair(int i, int j) {
    if (i == j) return false;
    if (gRun.rectangularFlag != kMatrixRectangular) return true;
    const int* rows = gModule.buffers.rowList;
    const int* columns = gModule.buffers.columnList;
    return (rows[i - 1] > 0 && columns[j - 1] > 0) || (rows[j - 1] > 0 && columns[i - 1] > 0);
}

double clampProbability(double p) {
    if (p > 1.0) return 1.0;
    if (p < 0.0) return 0.0;
    return p;
}

// The single-step adjustments, applied to each element on its own.
double adjustSingleStep(double p, double md) {
    if (IsMissing(p)) return p;
    if (gModule.bonferroni != 0) p = clampProbability(md * p);
    // 1 - (1 - P)^Md, evaluated as -expm1(Md ln(1 - P)) so that a small P keeps its digits.
    if (gModule.dunnSidak != 0) p = clampProbability(-std::expm1(md * std::log1p(-p)));
    return p;
}

// Two-sided tail of Student's t for a correlation r with nu degrees of freedom.
double tTestProbability(double r, int nu) {
    const double dof = nu;
    const double tSquared = dof * r * r / (1.0 - r * r);
    const double x = dof / (dof + tSquared);
    const double a = dof / 2.0;
    const double b = 0.5;
    return DistributionFunction(x, a, b, kDistBeta);
}

double pearsonProbability(double r, double count, double missing) {
    if (r == 0.0) return 1.0;
    if (IsMissing(r)) return r;
    // Fewer than three cases carry no test of r, also of r = +1 (two cases always give +1 or
    // -1): the element is shown as missing, and it takes no rank among the adjusted tests.
    const int nu = integerPart(count) - 2;
    if (nu < 1) return missing;
    // Rounding can leave |r| a hair above 1: such values are treated as the limits, which
    // keeps the beta function inside its domain.
    if (r >= 1.0) return 0.0;
    if (r <= -1.0) r = kNearMinusOne;
    return tTestProbability(r, nu);
}

double spearmanProbability(double r, double count, double missing) {
    if (IsMissing(r)) return r;
    const int nu = integerPart(count) - 2;
    if (nu < 1) return missing;
    if (std::fabs(r) >= 1.0) return 0.0;
    return tTestProbability(r, nu);
}

struct TieSums {
    double pairs = 0.0;   // sum t(t-1)/2: case pairs tied
    double cubic = 0.0;   // sum t(t-1)(t-2)
    double linear = 0.0;  // sum t(t-1)(2t+5)
};

// The tie sums of values[0..m-1], which are sorted in place.
TieSums tieSums(double* values, int m) {
    std::sort(values, values + m);
    TieSums sums;
    for (int start = 0; start < m;) {
        int end = start + 1;
        while (end < m && values[end] == values[start]) ++end;
        const double t = end - start;
        sums.pairs += t * (t - 1.0) / 2.0;
        sums.cubic += t * (t - 1.0) * (t - 2.0);
        sums.linear += t * (t - 1.0) * (2.0 * t + 5.0);
        start = end;
    }
    return sums;
}

// The probability of tau-b for variables i and j from the cases still held in the CaseMatrix.
// S = C - D is recovered from the coefficient, tau = S / sqrt((K - Tx)(K - Ty)), K = m(m-1)/2.
double tauProbability(int i, int j, double tau, double missing) {
    if (IsMissing(tau)) return tau;
    ModuleBuffers& b = gModule.buffers;
    const int L = gRun.blockCapacity;
    int m = 0;
    for (int k = 1; k <= gRun.casesTotal; ++k) {
        const double x = b.caseMatrix[columnMajorIndex(k, i, L)];
        const double y = b.caseMatrix[columnMajorIndex(k, j, L)];
        if (IsMissing(x) || IsMissing(y)) continue;
        b.workA[m] = x;
        b.workB[m] = y;
        ++m;
    }
    if (m < 2) return missing;
    const TieSums tx = tieSums(b.workA, m);
    const TieSums ty = tieSums(b.workB, m);
    const double n = m;
    const double pairs = n * (n - 1.0) / 2.0;
    const double s = std::round(tau * std::sqrt((pairs - tx.pairs) * (pairs - ty.pairs)));
    const double nn1 = n * (n - 1.0);
    double variance = (nn1 * (2.0 * n + 5.0) - tx.linear - ty.linear) / 18.0 +
                      2.0 * tx.pairs * ty.pairs / nn1;
    if (m > 2) variance += tx.cubic * ty.cubic / (9.0 * nn1 * (n - 2.0));
    if (!(variance > 0.0)) return missing;
    return std::erfc(std::fabs(s / std::sqrt(variance)) / std::sqrt(2.0));
}

// The unadjusted probability of packed element k = (i, j).
double elementProbability(int i, int j, int k, double missing) {
    const double r = gModule.buffers.resultMatrix[k];
    // A coefficient of a variable with itself is 1 by definition: no test, so no probability
    // (missing: `.` when printed, null in JSON, the missing value in a saved matrix).
    if (i == j) return missing;
    switch (gRun.commandCode) {
        case kCommandSpearman: return spearmanProbability(r, pairCount(k), missing);
        case kCommandTau: return tauProbability(i, j, r, missing);
        default: return pearsonProbability(r, pairCount(k), missing);
    }
}

// Holm's step-down or the Benjamini-Hochberg step-up adjustment over the tested pairs. With the
// k defined probabilities of the M tests sorted increasingly, p(1) <= ... <= p(k):
//   Holm:  adj(i) = max over l <= i of min(1, (M - l + 1) p(l))
//   BH:    adj(i) = min over l >= i of min(1, M p(l) / l)
// (the forms of R's p.adjust with n = M; tied probabilities get one value whatever their
// order). False when the ordering could not be stored.
bool adjustStepwise(int n, double md) {
    ModuleBuffers& b = gModule.buffers;
    const std::size_t p = packedSize(n);
    int* order = ObtainModuleArray<int>(p);
    if (!order) return false;
    int defined = 0;
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= i; ++j) {
            const int k = static_cast<int>(packedIndex(i, j));
            if (isTestedPair(i, j) && !IsMissing(b.probabilities[k])) order[defined++] = k;
        }
    const double* probability = b.probabilities;
    std::sort(order, order + defined,
              [probability](int x, int y) { return probability[x] < probability[y]; });
    if (gModule.holm != 0) {
        double running = 0.0;
        for (int l = 1; l <= defined; ++l) {
            double& value = b.probabilities[order[l - 1]];
            running = std::max(running, clampProbability((md - l + 1.0) * value));
            value = running;
        }
    } else {
        double running = 1.0;
        for (int l = defined; l >= 1; --l) {
            double& value = b.probabilities[order[l - 1]];
            running = std::min(running, clampProbability(md * value / l));
            value = running;
        }
    }
    ReleaseModuleArray(order);
    return true;
}

// Fills the probability buffer: every packed element, diagonal included.
bool computeProbabilities(int n, double missing) {
    ModuleBuffers& b = gModule.buffers;
    const int p = static_cast<int>(packedSize(n));
    const double md = testCount();
    int counter = 1;
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= i; ++j) {
            ShowProgress(counter, p, kProgressWholeWork);
            ++counter;
            const int k = static_cast<int>(packedIndex(i, j));
            b.probabilities[k] = adjustSingleStep(elementProbability(i, j, k, missing), md);
        }
    if (gModule.holm == 0 && gModule.fdr == 0) return true;
    // A pair outside the printed section is no test of the family: it has no adjusted value.
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j < i; ++j)
            if (!isTestedPair(i, j)) b.probabilities[packedIndex(i, j)] = missing;
    return adjustStepwise(n, md);
}

// The normal quantile of the two-sided level: q^2 is the chi-square quantile on 1 degree of
// freedom at the level.
double normalQuantileForLevel(double levelPercent) {
    const double level = levelPercent / kPercent;
    const double chiSquare = DistributionQuantile(level, 1.0, 1.0, kDistChiSquare);
    return IsMissing(chiSquare) ? chiSquare : std::sqrt(chiSquare);
}

// The limits of packed element k; a variable's coefficient with itself has no uncertainty.
void setLimits(int k, bool diagonal, double q, double varianceFactor, double missing) {
    ModuleBuffers& b = gModule.buffers;
    const double r = b.resultMatrix[k];
    const int count = integerPart(pairCount(k));
    b.lowerLimits[k] = b.upperLimits[k] = missing;
    if (IsMissing(r)) return;
    if (diagonal) {
        b.lowerLimits[k] = b.upperLimits[k] = r;
        return;
    }
    if (IsMissing(q) || count <= 3) return;
    if (std::fabs(r) >= 1.0) {
        // A perfect coefficient: z is infinite and both limits are the coefficient's bound.
        b.lowerLimits[k] = b.upperLimits[k] = r > 0.0 ? 1.0 : -1.0;
        return;
    }
    const double z = std::atanh(r);
    const double halfWidth = q * std::sqrt(varianceFactor / (count - 3));
    b.lowerLimits[k] = std::tanh(z - halfWidth);
    b.upperLimits[k] = std::tanh(z + halfWidth);
}

void computeLimits(int n, double missing) {
    const double q = normalQuantileForLevel(gModule.ciLevel);
    const double varianceFactor = gRun.commandCode == kCommandSpearman ? kSpearmanZVarianceFactor
                                                                       : 1.0;
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= i; ++j) {
            const int k = static_cast<int>(packedIndex(i, j));
            setLimits(k, i == j, q, varianceFactor, missing);
        }
}

// Bartlett's test, or the reasons it cannot be made.
void bartlettTest(int n, int sampleSize, int m, const Determinant& det) {
    const double c = (2.0 * n + 11.0) / 6.0;
    const int cInteger = static_cast<int>(c);
    const bool enoughCases = sampleSize > cInteger;
    const bool positiveDefinite = det.value > 0.0 && det.status == 0;
    if (enoughCases && positiveDefinite) {
        const double md = m;
        // + 0.0 turns the -0 of a 1 x 1 matrix (ln 1 = 0) into 0.
        const double chiSquare = -(sampleSize - c) * std::log(det.value) + 0.0;
        // P = 1 - F(X²), asked for as the upper tail so that a tiny P is not rounded to 0.
        const double prob = UpperTail(chiSquare, md, md, kDistChiSquare);
        ModuleMessage(kModuleNumber, kModuleMsgBartlettTest, &m, nullptr, &chiSquare, &prob);
        return;
    }
    if (!positiveDefinite) ModuleError(kModuleNumber, kModuleErrNotPositiveDefinite, &kCellZero);
    if (!enoughCases) ModuleError(kModuleNumber, kModuleErrTooFewCasesBartlett, &kCellZero);
    ClearPendingError();  // the command goes on
}

// A title and a packed matrix of the significance buffers, laid out like the coefficients.
void printMatrix(int title, const double* level, int statistic, const double* values) {
    ModuleMessage(kModuleNumber, title, nullptr, nullptr, level);
    DescribeNextMatrix(statistic, CommonCaseCount(gRun));
    PrintPackedMatrix(gRun, values);
}

int probabilityTitle() {
    if (gModule.bonferroni != 0) return kModuleMsgTitleBonferroni;
    if (gModule.dunnSidak != 0) return kModuleMsgTitleDunnSidak;
    if (gModule.holm != 0) return kModuleMsgTitleHolm;
    if (gModule.fdr != 0) return kModuleMsgTitleFdr;
    return kModuleMsgTitleProbabilities;
}

bool buffersReady() {
    const ModuleBuffers& b = gModule.buffers;
    if (gRun.n < 1 || !b.resultMatrix || !b.caseMatrix || !b.auxMatrix) return false;
    if (gModule.prob != 0 && !b.probabilities) return false;
    return gModule.ci == 0 || (b.lowerLimits && b.upperLimits);
}

}  // namespace

bool HasSignificance(int commandCode) {
    return (gModule.prob != 0 || gModule.ci != 0) &&
           (commandCode == kCommandPearson || commandCode == kCommandSpearman ||
            commandCode == kCommandTau);
}

bool ComputeSignificance() {
    if (!HasSignificance(gRun.commandCode) || !buffersReady()) return true;
    const double missing = MissingCode();
    if (gModule.prob != 0 && !computeProbabilities(gRun.n, missing)) {
        ModuleError(gModule.commonCatalog, kCommonErrNoMemory);
        return false;
    }
    if (gModule.ci != 0) computeLimits(gRun.n, missing);
    return true;
}

void PrintSignificance() {
    if (!HasSignificance(gRun.commandCode) || !buffersReady()) return;
    const ModuleBuffers& b = gModule.buffers;
    const int n = gRun.n;
    if (gModule.prob != 0) {
        if (gRun.commandCode == kCommandPearson) {
            const int p = static_cast<int>(packedSize(n));
            const Determinant det = correlationDeterminant(n, p);
            bartlettTest(n, bartlettSampleSize(p), testCount(), det);
        }
        printMatrix(probabilityTitle(), nullptr, kStatisticProbability, b.probabilities);
    }
    if (gModule.ci != 0) {
        printMatrix(kModuleMsgTitleLowerLimits, &gModule.ciLevel, kStatisticLower, b.lowerLimits);
        printMatrix(kModuleMsgTitleUpperLimits, &gModule.ciLevel, kStatisticUpper, b.upperLimits);
    }
}
