// Significance of Pearson correlations: the two-sided t-test of each r against zero,
//     t^2 = nu r^2 / (1 - r^2),  P = I_x(nu/2, 1/2) with x = nu / (nu + t^2)
// (the regularised incomplete beta function gives the two-sided tail of Student's t), with the
// Bonferroni (P M) or Dunn-Sidak (1 - (1 - P)^M) adjustment for M tests (Sidak 1967), and
// Bartlett's (1951) test that the correlation matrix is an identity matrix,
//     X^2 = -(N - 1 - (2n + 5)/6) ln |R|  on M degrees of freedom.
#include "module/significance.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "module/module_messages.h"
#include "module/module_state.h"
#include "module/packed_matrix.h"
#include "module/result_output.h"
#include "module/run_state.h"
#include "platform/kernel_services.h"

namespace {

// An exact -1 is moved just inside the domain so that its probability is computed.
constexpr double kNearMinusOne = -0.9999999;

// Integer part of a count held as a double, kept inside the range of int.
int integerPart(double value) {
    if (!(value > static_cast<double>(INT_MIN))) return INT_MIN;
    if (!(value < static_cast<double>(INT_MAX))) return INT_MAX;
    return static_cast<int>(value);
}

bool isMissing(double value) { return MISD_EX(&value) != 0; }

struct Determinant {
    double value = 0.0;
    int status = 0;
};

// Step 1: determinant of the correlation matrix from a Cholesky factorisation of a copy held in
// the case storage (the cases are no longer needed).
Determinant correlationDeterminant(int n, int p) {
    double* copy = gModule.buffers.caseMatrix;
    std::memcpy(copy, gModule.buffers.resultMatrix, sizeof(double) * static_cast<std::size_t>(p));
    Determinant det;
    CHOLI_EX(copy, &det.value, &n, &p, &det.status);
    return det;
}

// Step 2: the sample size of Bartlett's test: the case count, or the smallest pair count.
int bartlettSampleSize(int p) {
    const double* aux = gModule.buffers.auxMatrix;
    if (gRun.skipIncomplete != 0) return integerPart(aux[0]);
    int smallest = INQMXI();
    for (int k = 0; k < p; ++k)
        if (static_cast<double>(smallest) > aux[k]) smallest = integerPart(aux[k]);
    return smallest;
}

// Step 3: the number of distinct correlations between a row and a different column variable.
int testCount() {
    const int overlap = gRun.nRows + gRun.nColumns - gRun.n;
    return gRun.nRows * gRun.nColumns - overlap * (overlap + 1) / 2;
}

double clampProbability(double p) {
    if (p > 1.0) return 1.0;
    if (p < 0.0) return 0.0;
    return p;
}

// Steps 4.5 and 4.6: the adjustment for multiple tests.
double adjustForMultipleTests(double p, double md) {
    if (isMissing(p)) return p;
    if (gModule.bonferroni != 0) p = clampProbability(md * p);
    // 1 - (1 - P)^Md, evaluated as -expm1(Md ln(1 - P)) so that a small P keeps its digits.
    if (gModule.dunnSidak != 0) p = clampProbability(-std::expm1(md * std::log1p(-p)));
    return p;
}

// Step 4.4: two-sided probability of r with nu degrees of freedom.
double correlationProbability(double r, int nu) {
    const double dof = nu;
    const double tSquared = dof * r * r / (1.0 - r * r);
    const double x = dof / (dof + tSquared);
    const double a = dof / 2.0;
    const double b = 0.5;
    return CDF_EX(&x, &a, &b, &kDistBeta);
}

// Step 4: every packed element, diagonal included, becomes its probability.
void replaceByProbabilities(int p, double md, double missing) {
    double* result = gModule.buffers.resultMatrix;
    const double* aux = gModule.buffers.auxMatrix;
    const int one = 1;
    int counter = 1;
    for (int k = 0; k < p; ++k) {
        SHOTIM_EX(&counter, &p, &one);
        ++counter;
        double r = result[k];
        if (r == 0.0) {
            result[k] = 1.0;
            continue;
        }
        // Rounding can leave |r| a hair above 1: such values are treated as the limits, which
        // keeps the beta function inside its domain.
        if (r >= 1.0) {
            result[k] = 0.0;
            continue;
        }
        if (isMissing(r)) continue;
        if (r <= -1.0) {
            r = kNearMinusOne;
            result[k] = r;
        }
        const double count = gRun.skipIncomplete != 0 ? aux[0] : aux[k];
        const int nu = integerPart(count) - 2;
        if (nu < 1) {
            // Fewer than three cases carry no test of r: the element is shown as missing.
            result[k] = missing;
            continue;
        }
        result[k] = adjustForMultipleTests(correlationProbability(r, nu), md);
    }
}

// Step 5: Bartlett's test, or the reasons it cannot be made.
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
        const double prob = CDFC_EX(&chiSquare, &md, &md, &kDistChiSquare);
        PRTMSG_EX(&kModuleNumber, &kModuleMsgBartlettTest, &m, nullptr, &chiSquare, &prob);
        return;
    }
    const int zero = 0;
    if (!positiveDefinite)
        PRTERR_EX(&kModuleNumber, &kModuleErrNotPositiveDefinite, &zero, nullptr, nullptr, nullptr);
    if (!enoughCases)
        PRTERR_EX(&kModuleNumber, &kModuleErrTooFewCasesBartlett, &zero, nullptr, nullptr, nullptr);
    SETERR_EX(&zero);  // the command goes on
}

// Steps 6 and 7: title and the probability matrix, laid out like the correlation matrix.
void printProbabilities(int n) {
    const int title = gModule.bonferroni != 0   ? kModuleMsgTitleBonferroni
                      : gModule.dunnSidak != 0 ? kModuleMsgTitleDunnSidak
                                               : kModuleMsgTitleProbabilities;
    PRTMSG_EX(&kModuleNumber, &title, nullptr, nullptr, nullptr, nullptr);

    const int fieldWidth = INQFLW_EX();
    const int decimals = INQFLD_EX();
    const int lineWidth = INQTER_EX() == 0 ? 132 : 80;
    const int one = 1;
    const int two = 2;
    const float unit = 1.0f;
    const char* names = gRun.nameBuffer;
    DescribeNextMatrix(kStatisticProbability, CommonCaseCount(gRun));
    PRTMTX(&n, &one, gModule.buffers.rowList, names, &one, &n, &one, gModule.buffers.columnList,
           names, &one, names, gModule.buffers.intWorkA, &unit, gModule.buffers.resultMatrix,
           &two, &unit, &one, &n, &gModule.nameWidth, &fieldWidth, &decimals, &lineWidth,
           &gRun.rectangularFlag);
}

}  // namespace

void CorrelationProbabilities() {
    const int n = gRun.n;
    const int p = static_cast<int>(packedSize(n));
    if (n < 1 || !gModule.buffers.resultMatrix || !gModule.buffers.caseMatrix ||
        !gModule.buffers.auxMatrix)
        return;
    const int which = 1;
    const double missing = DMIS_EX(&which);

    const Determinant det = correlationDeterminant(n, p);
    const int sampleSize = bartlettSampleSize(p);
    const int m = testCount();
    replaceByProbabilities(p, static_cast<double>(m), missing);
    bartlettTest(n, sampleSize, m, det);
    printProbabilities(n);
}
