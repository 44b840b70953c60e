// Polychoric correlations, two-step (Olsson, "Maximum likelihood estimation of the polychoric
// correlation coefficient", Psychometrika 44, 1979, section 3): each variable of a pair is an
// ordinal cut of a standard normal variable at thresholds a_1 < ... < a_(r-1); the thresholds
// are the normal quantiles of the cumulative marginal proportions of the pair's table, and the
// correlation rho maximises the log-likelihood of the table,
//     l(rho) = sum_ij n_ij ln P_ij(rho),
//     P_ij = F(a_i, b_j) - F(a_(i-1), b_j) - F(a_i, b_(j-1)) + F(a_(i-1), b_(j-1)),
// F the bivariate normal distribution function with correlation rho (a_0 = b_0 = -inf,
// a_r = b_c = +inf). Its derivative is dF/drho = f, the bivariate normal density (Plackett
// 1954), so the score is dl/drho = sum_ij n_ij D_ij / P_ij with D_ij the same combination of f.
// The root of the score in (-0.9999, 0.9999) is found by bisection; where the score keeps its
// sign over the interval the maximum is at the boundary and the pair has no estimate. The
// standard error is 1 / sqrt(-d2l/drho2), the thresholds held fixed, the curvature from the
// score at rho +- 1e-5.
#include "measures/polychoric.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

#include "module/command_codes.h"
#include "module/kernel_calls.h"
#include "module/module_memory.h"
#include "module/module_messages.h"
#include "module/module_state.h"
#include "platform/packed_matrix.h"
#include "module/run_state.h"
#include "platform/kernel_services.h"

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kMaxCorrelation = 0.9999;  // the search interval (-0.9999, 0.9999)
constexpr double kCurvatureStep = 1e-5;
constexpr unsigned char kNoCategory = 255;

double normalUpper(double x) { return 0.5 * std::erfc(x / std::numbers::sqrt2); }

// ----- Gauss-Legendre rules of 6, 12 and 20 points: the positive half of the nodes -----

struct HalfRule {
    int count = 0;
    double node[10] = {};
    double weight[10] = {};
};

// The nodes by Newton's method on the Legendre polynomial P_n from the usual start values
// cos(pi (i - 1/4) / (n + 1/2)); the weights 2 / ((1 - x^2) P_n'(x)^2).
HalfRule legendreRule(int n) {
    HalfRule rule;
    rule.count = n / 2;
    for (int i = 1; i <= n / 2; ++i) {
        double x = std::cos(kPi * (i - 0.25) / (n + 0.5));
        double derivative = 0.0;
        for (int step = 0; step < 100; ++step) {
            double p0 = 1.0, p1 = x;
            for (int k = 2; k <= n; ++k) {
                const double p2 = ((2.0 * k - 1.0) * x * p1 - (k - 1.0) * p0) / k;
                p0 = p1;
                p1 = p2;
            }
            derivative = n * (x * p1 - p0) / (x * x - 1.0);
            const double next = x - p1 / derivative;
            const bool settled = std::fabs(next - x) <= 1e-16;
            x = next;
            if (settled) break;
        }
        rule.node[i - 1] = x;
        rule.weight[i - 1] = 2.0 / ((1.0 - x * x) * derivative * derivative);
    }
    return rule;
}

const HalfRule& ruleFor(double absR) {
    static const HalfRule six = legendreRule(6);
    static const HalfRule twelve = legendreRule(12);
    static const HalfRule twenty = legendreRule(20);
    return absR < 0.3 ? six : absR < 0.75 ? twelve : twenty;
}

// P(X > h, Y > k), correlation r: A. Genz, "Numerical computation of rectangular bivariate and
// trivariate normal and t probabilities", Statistics and Computing 14, 2004, section 2.2 (the
// method of Drezner and Wesolowsky 1990 with Genz's refinements).
double bivariateUpper(double h, double k, double r) {
    if (h == HUGE_VAL || k == HUGE_VAL) return 0.0;
    if (h == -HUGE_VAL) return k == -HUGE_VAL ? 1.0 : normalUpper(k);
    if (k == -HUGE_VAL) return normalUpper(h);
    if (r == 0.0) return normalUpper(h) * normalUpper(k);
    const double twoPi = 2.0 * kPi;
    const HalfRule& rule = ruleFor(std::fabs(r));
    double hk = h * k;
    double bvn = 0.0;
    if (std::fabs(r) < 0.925) {
        const double hs = (h * h + k * k) / 2.0;
        const double asr = std::asin(r) / 2.0;
        for (int i = 0; i < rule.count; ++i)
            for (double x : {1.0 - rule.node[i], 1.0 + rule.node[i]}) {
                const double sn = std::sin(asr * x);
                bvn += rule.weight[i] * std::exp((sn * hk - hs) / (1.0 - sn * sn));
            }
        return std::clamp(bvn * asr / twoPi + normalUpper(h) * normalUpper(k), 0.0, 1.0);
    }
    if (r < 0.0) {
        k = -k;
        hk = -hk;
    }
    if (std::fabs(r) < 1.0) {
        const double as = (1.0 - r) * (1.0 + r);
        double a = std::sqrt(as);
        const double bs = (h - k) * (h - k);
        const double c = (4.0 - hk) / 8.0;
        const double d = (12.0 - hk) / 80.0;
        double asr = -(bs / as + hk) / 2.0;
        if (asr > -100.0)
            bvn = a * std::exp(asr) *
                  (1.0 - c * (bs - as) * (1.0 - d * bs) / 3.0 + c * d * as * as);
        if (hk > -100.0) {
            const double b = std::sqrt(bs);
            const double sp = std::sqrt(twoPi) * normalUpper(b / a);
            bvn -= std::exp(-hk / 2.0) * sp * b * (1.0 - c * bs * (1.0 - d * bs) / 3.0);
        }
        a /= 2.0;
        double sum = 0.0;
        for (int i = 0; i < rule.count; ++i)
            for (double x : {1.0 - rule.node[i], 1.0 + rule.node[i]}) {
                const double xs = (a * x) * (a * x);
                asr = -(bs / xs + hk) / 2.0;
                if (!(asr > -100.0)) continue;
                const double sp = 1.0 + c * xs * (1.0 + 5.0 * d * xs);
                const double rs = std::sqrt(1.0 - xs);
                const double ep = std::exp(-(hk / 2.0) * xs / ((1.0 + rs) * (1.0 + rs))) / rs;
                sum += rule.weight[i] * std::exp(asr) * (sp - ep);
            }
        bvn = (a * sum - bvn) / twoPi;
    }
    if (r > 0.0) {
        bvn += normalUpper(std::max(h, k));
    } else if (h >= k) {
        bvn = -bvn;
    } else {
        // P(h < X < k) (the difference of the smaller tails, for precision).
        const double between = h < 0.0 ? normalUpper(-k) - normalUpper(-h)
                                       : normalUpper(h) - normalUpper(k);
        bvn = between - bvn;
    }
    return std::clamp(bvn, 0.0, 1.0);
}

// The bivariate normal density at (h, k) with correlation r; 0 where h or k is infinite.
double bivariateDensity(double h, double k, double r) {
    if (std::isinf(h) || std::isinf(k)) return 0.0;
    const double s = 1.0 - r * r;
    return std::exp(-(h * h - 2.0 * r * h * k + k * k) / (2.0 * s)) / (2.0 * kPi * std::sqrt(s));
}

// The normal quantile: Acklam's rational approximation (relative error 1.15e-9), refined by one
// step of Halley's method on erfc, which leaves it near full precision.
double normalQuantile(double p) {
    if (!(p > 0.0)) return -HUGE_VAL;
    if (!(p < 1.0)) return HUGE_VAL;
    static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,
                               -2.759285104469687e+02, 1.383577518672690e+02,
                               -3.066479806614716e+01, 2.506628277459239e+00};
    static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02,
                               -1.556989798598866e+02, 6.680131188771972e+01,
                               -1.328068155288572e+01};
    static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01,
                               -2.400758277161838e+00, -2.549732539343734e+00,
                               4.374664141464968e+00,  2.938163982698783e+00};
    static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                               3.754408661907416e+00};
    double x;
    if (p < 0.02425) {
        const double q = std::sqrt(-2.0 * std::log(p));
        x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
            ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
    } else if (p > 1.0 - 0.02425) {
        const double q = std::sqrt(-2.0 * std::log1p(-p));
        x = -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
            ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
    } else {
        const double q = p - 0.5;
        const double t = q * q;
        x = (((((a[0] * t + a[1]) * t + a[2]) * t + a[3]) * t + a[4]) * t + a[5]) * q /
            (((((b[0] * t + b[1]) * t + b[2]) * t + b[3]) * t + b[4]) * t + 1.0);
    }
    const double e = (1.0 - normalUpper(x)) - p;
    const double u = e * std::sqrt(2.0 * kPi) * std::exp(x * x / 2.0);
    return x - u / (1.0 + x * u / 2.0);
}

// ----- one pair -----

struct PairTable {
    int rows = 0, columns = 0;
    double count[kMaxPolychoricCategories][kMaxPolychoricCategories] = {};
    double rowThreshold[kMaxPolychoricCategories + 1] = {};  // a_0 .. a_r
    double columnThreshold[kMaxPolychoricCategories + 1] = {};
    double total = 0.0;
};

// Keeps the categories that occur among the pair's cases and sets the thresholds from the
// cumulative marginal proportions.
void settleTable(PairTable& t,
                 const double (&raw)[kMaxPolychoricCategories][kMaxPolychoricCategories],
                 int rawRows, int rawColumns) {
    double rowSum[kMaxPolychoricCategories] = {}, columnSum[kMaxPolychoricCategories] = {};
    for (int i = 0; i < rawRows; ++i)
        for (int j = 0; j < rawColumns; ++j) {
            rowSum[i] += raw[i][j];
            columnSum[j] += raw[i][j];
        }
    int rowOf[kMaxPolychoricCategories], columnOf[kMaxPolychoricCategories];
    t.rows = t.columns = 0;
    for (int i = 0; i < rawRows; ++i) rowOf[i] = rowSum[i] > 0.0 ? t.rows++ : -1;
    for (int j = 0; j < rawColumns; ++j) columnOf[j] = columnSum[j] > 0.0 ? t.columns++ : -1;
    t.total = 0.0;
    for (int i = 0; i < rawRows; ++i)
        for (int j = 0; j < rawColumns; ++j)
            if (rowOf[i] >= 0 && columnOf[j] >= 0) {
                t.count[rowOf[i]][columnOf[j]] = raw[i][j];
                t.total += raw[i][j];
            }
    const auto thresholds = [&t](const double* sums, int raw, int kept, double* threshold) {
        threshold[0] = -HUGE_VAL;
        threshold[kept] = HUGE_VAL;
        double cumulative = 0.0;
        int k = 0;
        for (int i = 0; i < raw && k < kept - 1; ++i) {
            if (!(sums[i] > 0.0)) continue;
            cumulative += sums[i];
            threshold[++k] = normalQuantile(cumulative / t.total);
        }
    };
    thresholds(rowSum, rawRows, t.rows, t.rowThreshold);
    thresholds(columnSum, rawColumns, t.columns, t.columnThreshold);
}

// The score dl/drho of the table at rho.
double score(const PairTable& t, double rho) {
    double F[kMaxPolychoricCategories + 1][kMaxPolychoricCategories + 1];
    double f[kMaxPolychoricCategories + 1][kMaxPolychoricCategories + 1];
    for (int i = 0; i <= t.rows; ++i)
        for (int j = 0; j <= t.columns; ++j) {
            const double a = t.rowThreshold[i], b = t.columnThreshold[j];
            F[i][j] = BivariateNormalLower(a, b, rho);
            f[i][j] = bivariateDensity(a, b, rho);
        }
    double sum = 0.0;
    for (int i = 1; i <= t.rows; ++i)
        for (int j = 1; j <= t.columns; ++j) {
            const double n = t.count[i - 1][j - 1];
            if (n == 0.0) continue;
            const double p = F[i][j] - F[i - 1][j] - F[i][j - 1] + F[i - 1][j - 1];
            const double d = f[i][j] - f[i - 1][j] - f[i][j - 1] + f[i - 1][j - 1];
            sum += n * d / std::max(p, 1e-300);
        }
    return sum;
}

enum class Estimate { Found, Undefined, Boundary };

Estimate estimatePair(const PairTable& t, double& rho, double& standardError) {
    if (t.rows < 2 || t.columns < 2) return Estimate::Undefined;
    double low = -kMaxCorrelation, high = kMaxCorrelation;
    const double scoreLow = score(t, low), scoreHigh = score(t, high);
    if (!(scoreLow > 0.0) || !(scoreHigh < 0.0)) return Estimate::Boundary;
    for (int step = 0; step < 200 && high - low > 1e-13; ++step) {
        const double middle = 0.5 * (low + high);
        (score(t, middle) > 0.0 ? low : high) = middle;
    }
    rho = 0.5 * (low + high);
    const double curvature = (score(t, rho + kCurvatureStep) - score(t, rho - kCurvatureStep)) /
                             (2.0 * kCurvatureStep);
    standardError = curvature < 0.0 ? 1.0 / std::sqrt(-curvature) : gModule.missingCode;
    return Estimate::Found;
}

// The category (0-based rank among the variable's distinct values) of every case, or false
// (error printed) for a variable of more than kMaxPolychoricCategories values.
bool codeCategories(const double* caseMatrix, int capacity, int cases, int nvar,
                    unsigned char* codes) {
    const double missing = gModule.missingCode;
    for (int v = 1; v <= nvar; ++v) {
        const double* column = caseMatrix + columnMajorIndex(1, v, capacity);
        double values[kMaxPolychoricCategories];
        int distinct = 0;
        for (int c = 0; c < cases; ++c) {
            const double x = column[c];
            if (x == missing) continue;
            double* end = values + distinct;
            double* at = std::lower_bound(values, end, x);
            if (at != end && *at == x) continue;
            if (distinct == kMaxPolychoricCategories) {
                char name[kNameInsertBytes];
                VariableNameInsert(gRun.variableList[v - 1], gRun.fileId, name);
                ModuleError(kModuleNumber, kModuleErrPolychoricCategories,
                            &kMaxPolychoricCategories, name);
                return false;
            }
            const std::ptrdiff_t position = at - values;
            std::copy_backward(values + position, values + distinct, values + distinct + 1);
            values[position] = x;
            ++distinct;
        }
        unsigned char* code = codes + static_cast<std::size_t>(v - 1) * cases;
        for (int c = 0; c < cases; ++c) {
            const double x = column[c];
            code[c] = x == missing ? kNoCategory
                                   : static_cast<unsigned char>(
                                         std::lower_bound(values, values + distinct, x) - values);
        }
    }
    return true;
}

}  // namespace

double BivariateNormalLower(double h, double k, double r) { return bivariateUpper(-h, -k, r); }

void ComputePolychoric(double* resultMatrix, const double* caseMatrix, double* auxMatrix,
                       double* standardErrors, const int& capacity, const int& cases,
                       const int& nvar) {
    const double missing = gModule.missingCode;
    ModuleArrayHolder<unsigned char> codes(static_cast<std::size_t>(std::max(cases, 1)) * nvar);
    if (!codes.array) {
        ModuleError(gModule.commonCatalog, kCommonErrNoMemory);
        return;
    }
    if (!codeCategories(caseMatrix, capacity, cases, nvar, codes.array)) return;
    int boundaryPairs = 0;
    for (int i = 1; i <= nvar; ++i) {
        ShowProgress(i, nvar, kProgressComputation);
        const unsigned char* x = codes.array + static_cast<std::size_t>(i - 1) * cases;
        for (int j = 1; j <= i; ++j) {
            const unsigned char* y = codes.array + static_cast<std::size_t>(j - 1) * cases;
            const std::size_t k = packedIndex(i, j);
            double raw[kMaxPolychoricCategories][kMaxPolychoricCategories] = {};
            double pairCases = 0.0;
            for (int c = 0; c < cases; ++c) {
                if (x[c] == kNoCategory || y[c] == kNoCategory) continue;
                raw[x[c]][y[c]] += 1.0;
                pairCases += 1.0;
            }
            auxMatrix[k] = pairCases;
            resultMatrix[k] = missing;
            if (standardErrors) standardErrors[k] = missing;
            if (i == j) {
                // A variable with itself: 1, with no uncertainty; missing when it is constant.
                int present = 0;
                for (int a = 0; a < kMaxPolychoricCategories; ++a) present += raw[a][a] > 0.0;
                if (present >= 2) resultMatrix[k] = 1.0;
                if (present >= 2 && standardErrors) standardErrors[k] = 0.0;
                continue;
            }
            PairTable table;
            settleTable(table, raw, kMaxPolychoricCategories, kMaxPolychoricCategories);
            double rho = 0.0, standardError = missing;
            const Estimate e = estimatePair(table, rho, standardError);
            if (e == Estimate::Boundary) ++boundaryPairs;
            if (e != Estimate::Found) continue;
            resultMatrix[k] = rho;
            if (standardErrors) standardErrors[k] = standardError;
        }
        if (PollInterrupt()) return;
    }
    if (boundaryPairs > 0)
        ModuleMessage(kModuleNumber, kModuleMsgPolychoricOnBoundary, &boundaryPairs);
}
