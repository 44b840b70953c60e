// The E-step of one case into the exact sums of a pass, the M-step, and the convergence test of
// the EM algorithm (Dempster, Laird and Rubin 1977; Little and Rubin 2002, ch. 8).
#include "estimation/em_pass.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "estimation/em.h"
#include "estimation/em_step.h"
#include "platform/kernel_services.h"

// Carries the pieces of one EM pass. A case's expected terms are built in a private workspace and
// then added to the pass's sums, the M-step turns those sums into means and covariances, and the
// old and new means are compared to decide whether the next pass is final. The workspace must be
// sized before a case is written into it, because sizing also zeroes the centred case. The pattern
// distance stands apart from this path and only reads a covariance matrix and means.
bool EmCaseWork::reset(int n) {
    const auto un = static_cast<std::size_t>(n);
    const std::size_t p = un * (un + 1) / 2;
    try {
        completed.assign(un, 0.0);
        centred.assign(un, 0.0);
        step.assign(p, 0.0);
        sweep.assign(2 * un, 0.0);
        meanTerms.assign(un, 0.0);
        momentTerms.assign(p, 0.0);
        flags.assign(un, 0.0f);
    } catch (...) {
        return false;
    }
    return true;
}

void EmCaseIntoState(EmCaseWork& w, int k, int n, const double* covariance,
                     const double* fullInverse, const double* currentMeans, float tolerance,
                     const EmModel& model, EmPassState& state) {
    const int p = n * (n + 1) / 2;
    const int m = n - k;
    // These buffers still hold the previous case's results, and leftover terms would be added to
    // the state again. The centred case is not cleared because it is the input.
    std::fill(w.step.begin(), w.step.end(), 0.0);
    std::fill(w.completed.begin(), w.completed.end(), 0.0);
    std::fill(w.meanTerms.begin(), w.meanTerms.end(), 0.0);
    std::fill(w.momentTerms.begin(), w.momentTerms.end(), 0.0);
    // The three regions of the step scratch, each size raised to at least 1 as a bound.
    const int inverseElements = k * (k + 1) / 2;
    const int coefficientElements = m * k;
    const int conditionalElements = m * (m + 1) / 2;
    double* inverseBlock = w.step.data();
    // The regions fill step exactly: n = 5, k = 3 gives 6 + 6 + 3 = 15 = p. With k = n the last
    // two are empty and start at its end.
    double* coefficientBlock = inverseBlock + inverseElements;
    double* conditionalBlock = coefficientBlock + coefficientElements;
    const int inverseSize = std::max(inverseElements, 1);
    const int conditionalSize = std::max(conditionalElements, 1);
    const int coefficientSize = std::max(coefficientElements, 1);
    // The case's own terms: sums that start from 0 hold each term as the step rounds it. The
    // full inverse is formed: the step only reads it (several threads may run cases at once).
    double logLikelihood = 0.0;
    double weight = 0.0;
    int fullInverseFormed = 1;
    EmCaseStep(inverseBlock, coefficientBlock, conditionalBlock, covariance, w.momentTerms.data(),
               const_cast<double*>(fullInverse), w.flags.data(), w.sweep.data(), tolerance,
               w.completed.data(), w.centred.data(), currentMeans, w.meanTerms.data(), k, m, n, p,
               n, inverseSize, conditionalSize, p, coefficientSize, fullInverseFormed,
               model.distributionGiven, model.normalGiven, model.epsilon, model.lambda, model.nu,
               logLikelihood, weight);
    state.addCase(weight, logLikelihood, w.meanTerms.data(), w.momentTerms.data());
}

bool EmMaximisation(double weightSum, const double* momentSums, double* meanSums,
                    double* covariance, bool maximumLikelihood, int n) {
    const double w = weightSum;
    // Written as a negation so that a NaN weight is refused too. W = 1 would make the divisor W -
    // 1 zero.
    if (!(w > 1.0)) return false;
    const double divisor = maximumLikelihood ? w : w - 1.0;
    const double* s = meanSums;
    std::size_t position = 0;
    // With W = 4, sums 8 and 4 and a moment sum of 20, the numerator is 20 - 32 / 4 = 12, giving 4
    // with divisor 3 or 3 with divisor 4.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j, ++position)
            covariance[position] = (momentSums[position] - s[i] * s[j] / w) / divisor;
    // s points at meanSums itself, so this must follow the covariance loop, which needs the
    // undivided sums.
    for (int j = 0; j < n; ++j) meanSums[j] = s[j] / w;
    return true;
}

void CheckEmConvergence(const double* oldMeans, const double* newMeans, const int& n,
                        const int& pass, const int& iterations, const double& convergence,
                        double& change, int& passState, int& limitExceeded) {
    constexpr int kPassFinal = 1;
    limitExceeded = 0;
    if (pass > iterations) {
        limitExceeded = 1;
        return;
    }
    double largest = 0.0;
    for (int j = 0; j < n; ++j) {
        const double old = oldMeans[j];
        const double measure = old != 0.0 ? std::fabs((newMeans[j] - old) / old)
                                          : std::fabs(newMeans[j]);
        if (measure > largest) largest = measure;
    }
    change = largest;
    // passState is only ever set here, not reset, so the caller must initialise it. A convergence
    // of 0 passes only when every measure is 0.
    if (change <= convergence) passState = kPassFinal;
}

double EmPatternDistance(const double* patternVector, int k, int n, const double* covariance,
                         const double* means, float tolerance, double* block, float* flags,
                         double* sweep) {
    // The extracted block holds just the k present variables, so the flags go by position in the
    // block, not by variable number.
    for (int j = 0; j < n; ++j) flags[j] = j < k ? 1.0f : 0.0f;
    const int blockSize = k * (k + 1) / 2;
    const int p = n * (n + 1) / 2;
    ExtractObservedBlock(patternVector, block, covariance, n, blockSize, p);
    int notRead = 0;
    double logTerm = 0.0;
    DPVTLM_EX(&k, block, flags, sweep, sweep + n, &tolerance, &notRead, &logTerm);
    // Must run between the sweep and the distance, which would otherwise read elements of pivots
    // the tolerance kept from being swept.
    ClearUnsweptPivots(k, block, blockSize);
    double distance = 0.0;
    const int byRank = 0;
    CaseDistance(patternVector, means, block, distance, n, blockSize, byRank);
    return distance;
}
