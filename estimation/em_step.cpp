// The E-step of the EM algorithm for one case: conditional expectations of the missing values
// and of their cross-products given the present ones, under the normal, the contaminated normal
// and the t model (Dempster, Laird and Rubin 1977; Little and Rubin 2002, sections 8.2 and 12.1;
// Little 1988, "Robust estimation of the mean and covariance matrix from data with missing
// values"). The regression of the missing on the present values comes from one sweep of the
// covariance block of the present variables (Beaton 1964).
#include "estimation/em_step.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "module/kernel_calls.h"
#include "platform/packed_matrix.h"
#include "platform/kernel_services.h"

namespace {

// ln sqrt(2 pi) to nine decimals: the normal density's constant per dimension.
constexpr double kLogRootTwoPi = 0.918938533;
constexpr float kSweepThisVariable = 1.0f;
// Beyond this exponent exp() of the mixture's density ratio is no longer a finite double.
constexpr double kLargestExpArgument = 700.0;

// The ln-determinant term of the FullInverse (n * L = ln det S), valid while the pass's
// fullInverseFormed flag is set. Module-wide like the cache it belongs to.
double gFullInverseLogTerm = 0.0;

// The workspace of the case in hand, one per thread, as the cases of a pass are shared out among
// the kernel's threads. It grows with n only, so no case allocates.
struct StepWork {
    // Variable numbers (from 1) of the present and the missing values, and a presence flag per
    // variable.
    std::vector<int> present;
    std::vector<int> missing;
    std::vector<unsigned char> isPresent;
    // S_mo gathered row by row (m x k) and the swept block expanded to a full k x k array, so
    // that the products of steps 2 and 3 run over contiguous values.
    std::vector<double> missingByPresent;
    std::vector<double> inverseExpanded;
    // ExtractObservedBlock's presence flags; CaseDistance's deviations and their indices.
    std::vector<unsigned char> here;
    std::vector<double> deviation;
    std::vector<int> index;
    // The blocks of each missing-data pattern seen with the covariance matrix in hand: the
    // swept block of the present variables, the regression coefficients and S_mo S_oo^-1 S_om
    // depend on the pattern and the matrix alone, so the cases of a pattern in a pass share one
    // sweep. Held while the matrix (and the tolerance) stay the same, for up to 64 variables.
    struct Pattern {
        double logTerm = 0.0;
        std::vector<double> blocks;  // inverse, coefficients, conditional, one after the other
    };
    std::vector<double> patternCovariance;
    float patternTolerance = 0.0f;
    int patternVariables = -1;
    std::size_t patternDoubles = 0;
    std::unordered_map<std::uint64_t, Pattern> patterns;
};
thread_local StepWork tStep;

// The most doubles the pattern blocks of one thread keep (8 MB); patterns beyond go unkept.
constexpr std::size_t kMaxPatternDoubles = std::size_t{1} << 20;
constexpr int kMaxPatternVariables = 64;

// The missing set of the case in hand as a bit mask (n <= 64).
std::uint64_t missingMask(const int* missing, int m) {
    std::uint64_t mask = 0;
    for (int r = 0; r < m; ++r) mask |= std::uint64_t{1} << (missing[r] - 1);
    return mask;
}

// The kept patterns when they were made with this matrix and tolerance; else forgets them and
// starts keeping them for it.
bool patternsFor(StepWork& w, const double* covariance, int n, int p, float tolerance) {
    const auto size = static_cast<std::size_t>(p);
    if (w.patternVariables == n && w.patternTolerance == tolerance &&
        w.patternCovariance.size() == size &&
        std::memcmp(w.patternCovariance.data(), covariance, size * sizeof(double)) == 0)
        return true;
    w.patterns.clear();
    w.patternDoubles = 0;
    w.patternCovariance.assign(covariance, covariance + size);
    w.patternTolerance = tolerance;
    w.patternVariables = n;
    return false;
}

// The kernel's missing-value code, asked once: a value is missing when it is that code
// (MISD_EX's test), and asking the kernel for every value of every case costs a call each.
bool isPresent(const double& value) {
    static const double code = MissingCode();
    return value != code;
}

// The thread's workspace for a case of n variables, as plain pointers: taken once per case.
struct CaseView {
    int* present;
    int* missing;
    unsigned char* isPresent;
    double* missingByPresent;
    double* inverseExpanded;
};

CaseView caseView(int n) {
    StepWork& w = tStep;
    const auto size = static_cast<std::size_t>(n);
    if (w.present.size() < size) {
        w.present.resize(size);
        w.missing.resize(size);
        w.isPresent.resize(size);
        w.missingByPresent.resize(size * size);
        w.inverseExpanded.resize(size * size);
    }
    return CaseView{w.present.data(), w.missing.data(), w.isPresent.data(),
                    w.missingByPresent.data(), w.inverseExpanded.data()};
}

// Splits the variables of the case into the present and the missing ones, in variable order.
void classifyVariables(const CaseView& v, const double* x, int n) {
    int present = 0;
    int missing = 0;
    for (int i = 1; i <= n; ++i) {
        const bool here = isPresent(x[i - 1]);
        v.isPresent[i - 1] = here ? 1 : 0;
        if (here)
            v.present[present++] = i;
        else
            v.missing[missing++] = i;
    }
}

// S(i, j) for any order of the indices (from 1).
double element(const double* packed, int i, int j) { return packed[packedIndexAny(i, j)]; }

// Sweeps the leading `order` variables of a packed matrix and clears the refused pivots.
// Returns L, with order * L = ln det of the block before the sweep.
double sweepBlock(double* packed, int order, float* sweepFlags, double* sweepScratch,
                  const float& tolerance, int n, int size) {
    for (int i = 0; i < order; ++i) sweepFlags[i] = kSweepThisVariable;
    int notRead = 0;
    double logTerm = 0.0;
    DPVTLM_EX(&order, packed, sweepFlags, sweepScratch, sweepScratch + n, &tolerance, &notRead,
              &logTerm);
    ClearUnsweptPivots(order, packed, size);
    return logTerm;
}

// Gathers S_mo (rows: missing variables, columns: present ones) and expands the swept block.
void gatherBlocks(const CaseView& v, const double* inverse, const double* covariance, int k,
                  int m) {
    for (int r = 0; r < m; ++r)
        for (int u = 0; u < k; ++u)
            v.missingByPresent[static_cast<std::size_t>(r) * k + u] = element(
                covariance, v.missing[r], v.present[u]);
    for (int u = 1; u <= k; ++u)
        for (int s = 1; s <= k; ++s)
            v.inverseExpanded[static_cast<std::size_t>(u - 1) * k + (s - 1)] =
                inverse[packedIndexAny(u, s)];
}

// Step 2: S_mo S_oo^-1, one row of k per missing variable. With the swept block holding
// -(S_oo)^-1, subtracting S(i, l) M(u, s) accumulates +S_mo S_oo^-1.
void regressionCoefficients(const CaseView& v, double* coefficients, int k, int m) {
    for (int r = 0; r < m; ++r) {
        const double* smo = &v.missingByPresent[static_cast<std::size_t>(r) * k];
        double* row = coefficients + static_cast<std::size_t>(r) * k;
        for (int s = 0; s < k; ++s) {
            double c = row[s];
            for (int u = 0; u < k; ++u)
                c -= smo[u] * v.inverseExpanded[static_cast<std::size_t>(u) * k + s];
            row[s] = c;
        }
    }
}

// Step 3: S_mo S_oo^-1 S_om on the packed block of the missing variables.
void residualProduct(const CaseView& v, double* conditional, const double* coefficients, int k,
                     int m) {
    std::size_t position = 0;
    for (int r = 0; r < m; ++r) {
        const double* row = coefficients + static_cast<std::size_t>(r) * k;
        for (int r2 = 0; r2 <= r; ++r2) {
            const double* smo = &v.missingByPresent[static_cast<std::size_t>(r2) * k];
            double sum = conditional[position];
            for (int u = 0; u < k; ++u) sum += row[u] * smo[u];
            conditional[position++] = sum;
        }
    }
}

// Step 4: present values as they are, missing ones by their conditional expectation
// mu_m + S_mo S_oo^-1 (x_o - mu_o).
void completeCase(const CaseView& v, double* completed, const double* x, const double* mu,
                  const double* coefficients, int k, int m, int n) {
    for (int r = 0; r < m; ++r) {
        const double* row = coefficients + static_cast<std::size_t>(r) * k;
        double sum = completed[v.missing[r] - 1];
        for (int s = 0; s < k; ++s) {
            const int j = v.present[s];
            sum += (x[j - 1] - mu[j - 1]) * row[s];
        }
        completed[v.missing[r] - 1] = sum;
    }
    for (int i = 0; i < n; ++i) {
        if (v.isPresent[i])
            completed[i] = x[i];
        else
            completed[i] += mu[i];
    }
}

// Step 6: the case's weight and log-likelihood contribution under the chosen model.
void weightAndLogLikelihood(double distance, double logTerm, int k, int distributionGiven,
                            int normalGiven, double epsilon, double lambda, double nu,
                            double& weight, double& contribution) {
    const double kk = static_cast<double>(k);
    const double base = -kLogRootTwoPi * kk - 0.5 * logTerm * kk;
    if (distributionGiven == 0) {
        weight = 1.0;
        contribution = base - 0.5 * distance;
    } else if (normalGiven == 1) {
        double correction = 0.0;
        ContaminationWeight(epsilon, lambda, distance, weight, correction, k);
        contribution = base - 0.5 * distance + correction;
    } else {
        weight = (nu + kk) / (nu + distance);
        const double halfSum = (nu + kk) / 2.0;
        const double halfNu = nu / 2.0;
        contribution = base - halfSum * std::log(1.0 + distance / nu) -
                       (kk / 2.0) * std::log(halfNu) + DLGAM_EX(&halfSum) - DLGAM_EX(&halfNu);
    }
}

// Step 8: E[x_i x_j | present] = conditional covariance + product of conditional means.
void conditionalSecondMoments(const CaseView& v, double* conditional, const double* completed,
                              const double* covariance, int m) {
    std::size_t position = 0;
    for (int r = 0; r < m; ++r) {
        const int i = v.missing[r];
        for (int r2 = 0; r2 <= r; ++r2) {
            const int j = v.missing[r2];
            conditional[position] = completed[i - 1] * completed[j - 1] +
                                    (element(covariance, i, j) - conditional[position]);
            ++position;
        }
    }
}

// Step 9: w * E[x x'] into the moment sums. Both-missing positions meet the conditional block in
// its storage order, since both walk i outer, j <= i inner.
void addMomentSums(const CaseView& v, double* momentSums, const double* x, const double* completed,
                   const double* conditional, double weight, int n) {
    std::size_t next = 0;
    std::size_t position = 0;
    for (int i = 0; i < n; ++i) {
        const double xi = v.isPresent[i] ? x[i] : completed[i];
        for (int j = 0; j <= i; ++j, ++position) {
            if (!v.isPresent[i] && !v.isPresent[j])
                momentSums[position] += weight * conditional[next++];
            else
                momentSums[position] += weight * xi * (v.isPresent[j] ? x[j] : completed[j]);
        }
    }
}

}  // namespace

void FormFullInverse(const double* covariance, double* fullInverse, float* sweepFlags,
                     double* sweepScratch, const float& tolerance, const int& n, const int& p,
                     int& fullInverseFormed) {
    if (fullInverseFormed) return;
    for (int e = 0; e < p; ++e) fullInverse[e] = covariance[e];
    gFullInverseLogTerm = sweepBlock(fullInverse, n, sweepFlags, sweepScratch, tolerance, n, p);
    fullInverseFormed = 1;
}

void EmCaseStep(double* inverseBlock, double* coefficientBlock, double* conditionalBlock,
                const double* covariance, double* momentSums, double* fullInverse,
                float* sweepFlags, double* sweepScratch, const float& tolerance,
                double* completedCase, const double* centredCase, const double* currentMeans,
                double* meanSums, const int& k, const int& m, const int& n, const int& p,
                const int& /*nAgain*/, const int& inverseSize, const int& /*conditionalSize*/,
                const int& pBound, const int& /*coefficientSize*/, int& fullInverseFormed,
                const int& distributionGiven, const int& normalGiven, const double& epsilon,
                const double& lambda, const double& nu, double& logLikelihood, double& weightSum) {
    if (k < 1) return;
    const CaseView v = caseView(n);
    classifyVariables(v, centredCase, n);

    double logTerm = 0.0;
    double distance = 0.0;
    if (m == 0) {
        FormFullInverse(covariance, fullInverse, sweepFlags, sweepScratch, tolerance, n, p,
                        fullInverseFormed);
        logTerm = gFullInverseLogTerm;
        for (int i = 0; i < n; ++i) completedCase[i] = centredCase[i];
        const int byVariable = 1;
        CaseDistance(centredCase, currentMeans, fullInverse, distance, n, p, byVariable);
    } else {
        const std::size_t inverseCount = static_cast<std::size_t>(k) * (k + 1) / 2;
        const std::size_t coefficientCount = static_cast<std::size_t>(m) * k;
        const std::size_t conditionalCount = static_cast<std::size_t>(m) * (m + 1) / 2;
        StepWork& w = tStep;
        const bool keep = n <= kMaxPatternVariables;
        const std::uint64_t mask = keep ? missingMask(v.missing, m) : 0;
        const StepWork::Pattern* kept = nullptr;
        if (keep && patternsFor(w, covariance, n, p, tolerance)) {
            const auto found = w.patterns.find(mask);
            if (found != w.patterns.end()) kept = &found->second;
        }
        if (kept) {
            const double* b = kept->blocks.data();
            std::memcpy(inverseBlock, b, inverseCount * sizeof(double));
            std::memcpy(coefficientBlock, b + inverseCount, coefficientCount * sizeof(double));
            std::memcpy(conditionalBlock, b + inverseCount + coefficientCount,
                        conditionalCount * sizeof(double));
            logTerm = kept->logTerm;
        } else {
            ExtractObservedBlock(centredCase, inverseBlock, covariance, n, inverseSize, pBound);
            logTerm = sweepBlock(inverseBlock, k, sweepFlags, sweepScratch, tolerance, n,
                                 inverseSize);
            gatherBlocks(v, inverseBlock, covariance, k, m);
            regressionCoefficients(v, coefficientBlock, k, m);
            residualProduct(v, conditionalBlock, coefficientBlock, k, m);
            const std::size_t total = inverseCount + coefficientCount + conditionalCount;
            if (keep && w.patternDoubles + total <= kMaxPatternDoubles) {
                StepWork::Pattern& made = w.patterns[mask];
                made.logTerm = logTerm;
                made.blocks.resize(total);
                std::memcpy(made.blocks.data(), inverseBlock, inverseCount * sizeof(double));
                std::memcpy(made.blocks.data() + inverseCount, coefficientBlock,
                            coefficientCount * sizeof(double));
                std::memcpy(made.blocks.data() + inverseCount + coefficientCount, conditionalBlock,
                            conditionalCount * sizeof(double));
                w.patternDoubles += total;
            }
        }
        completeCase(v, completedCase, centredCase, currentMeans, coefficientBlock, k, m, n);
        const int byRank = 0;
        CaseDistance(centredCase, currentMeans, inverseBlock, distance, n, inverseSize, byRank);
    }

    double weight = 1.0;
    double contribution = 0.0;
    weightAndLogLikelihood(distance, logTerm, k, distributionGiven, normalGiven, epsilon, lambda,
                           nu, weight, contribution);
    logLikelihood += contribution;
    weightSum += weight;

    for (int i = 0; i < n; ++i) meanSums[i] += completedCase[i] * weight;
    if (m > 0) conditionalSecondMoments(v, conditionalBlock, completedCase, covariance, m);
    addMomentSums(v, momentSums, centredCase, completedCase, conditionalBlock, weight, n);
}

void ExtractObservedBlock(const double* x, double* block, const double* covariance, const int& n,
                          const int& /*blockSize*/, const int& /*covarianceSize*/) {
    // Presence is asked once per variable, not once per element.
    std::vector<unsigned char>& here = tStep.here;
    if (here.size() < static_cast<std::size_t>(n)) here.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) here[i] = isPresent(x[i]) ? 1 : 0;
    std::size_t next = 0;
    for (int i = 1; i <= n; ++i) {
        if (!here[i - 1]) continue;
        const double* row = covariance + packedIndex(i, 1);
        for (int j = 1; j <= i; ++j)
            if (here[j - 1]) block[next++] = row[j - 1];
    }
}

void ClearUnsweptPivots(const int& k, double* swept, const int& /*size*/) {
    for (int i = 1; i <= k; ++i) {
        if (swept[packedIndex(i, i)] < 0.0) continue;
        for (int j = 1; j <= i; ++j) swept[packedIndex(i, j)] = 0.0;
        for (int j = i + 1; j <= k; ++j) swept[packedIndex(j, i)] = 0.0;
    }
}

void CaseDistance(const double* x, const double* mu, const double* swept, double& distance,
                  const int& n, const int& /*size*/, const int& byVariable) {
    // The present values' deviations and their indices into the swept matrix (rank or
    // variable number), gathered once; the sums then run in the same order as a direct double
    // loop over the variables.
    std::vector<double>& deviation = tStep.deviation;
    std::vector<int>& index = tStep.index;
    if (deviation.size() < static_cast<std::size_t>(n)) {
        deviation.resize(static_cast<std::size_t>(n));
        index.resize(static_cast<std::size_t>(n));
    }
    int present = 0;
    for (int i = 1; i <= n; ++i) {
        if (!isPresent(x[i - 1])) continue;
        deviation[present] = x[i - 1] - mu[i - 1];
        index[present] = byVariable ? i : present + 1;
        ++present;
    }
    double sum = 0.0;
    for (int a = 0; a < present; ++a) {
        const int ia = index[a];
        double t = 0.0;
        for (int b = 0; b < present; ++b) t += deviation[b] * swept[packedIndexAny(ia, index[b])];
        sum += deviation[a] * t;
    }
    distance = -sum;
}

void ContaminationWeight(const double& epsilon, const double& lambda, const double& distance,
                         double& weight, double& logCorrection, const int& k) {
    // Without contamination the mixture is the normal model itself, whatever exp() would give.
    if (epsilon == 0.0) {
        weight = 1.0;
        logCorrection = 0.0;
        return;
    }
    // h is half the number of present values, kept fractional for an odd k: the density
    // ratio of N(mu, S / lambda) to N(mu, S) carries lambda^(k/2) whatever the parity of k.
    const double h = static_cast<double>(k) / 2.0;
    const double exponent = (1.0 - lambda) * distance * 0.5;
    if (exponent <= kLargestExpArgument) {
        const double e = std::exp(exponent);
        const double numerator = std::pow(lambda, h + 1.0) * (e * epsilon) + (1.0 - epsilon);
        const double denominator = std::pow(lambda, h) * (e * epsilon) + (1.0 - epsilon);
        if (std::isfinite(numerator) && std::isfinite(denominator) && denominator > 0.0) {
            weight = numerator / denominator;
            logCorrection = std::log(denominator);
            return;
        }
    }
    // The same quantities in logarithms: a = ln(lambda^h E epsilon), b = ln(1 - epsilon);
    // den = e^a + e^b, w = (lambda e^a + e^b) / (e^a + e^b), both scaled by the larger term.
    const double powerTerm = h * std::log(lambda);
    const double a = powerTerm + exponent + std::log(epsilon);
    const double b = std::log1p(-epsilon);
    if (a >= b) {
        const double ratio = std::exp(b - a);
        weight = (lambda + ratio) / (1.0 + ratio);
        logCorrection = a + std::log1p(ratio);
    } else {
        const double ratio = std::exp(a - b);
        weight = (lambda * ratio + 1.0) / (ratio + 1.0);
        logCorrection = b + std::log1p(ratio);
    }
}

double WilsonHilfertyDeviate(double distance, int k) {
    if (k < 1) return 0.0;
    const double kk = static_cast<double>(k);
    const double spread = 2.0 / (9.0 * kk);
    return (std::pow(distance / kk, 0.3333333333) - 1.0 + spread) / std::sqrt(spread);
}
