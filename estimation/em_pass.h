// The pieces of an EM pass that the module's driver (estimation/em.cpp) and a distributed run
// (the Python extension, python/em_rounds.cpp) share, so that both compute every case's terms,
// the M-step and the convergence test with the same code and get the same bits: the E-step of
// one case into the exact sums of a pass, and the M-step from those sums.
#ifndef ORV_ESTIMATION_EM_PASS_H
#define ORV_ESTIMATION_EM_PASS_H

#include <vector>

#include "estimation/em_state.h"

// The model of the E-step: distributionGiven 0 normal; 1 with normalGiven 1 the contaminated
// normal (epsilon, lambda), else the t model with nu degrees of freedom.
struct EmModel {
    int distributionGiven = 0;
    int normalGiven = 0;
    double epsilon = 0.0;
    double lambda = 0.0;
    double nu = 5.0;
};

// The workspace of one case's E-step, sized for n variables (one per thread that runs cases).
struct EmCaseWork {
    std::vector<double> completed, centred, step, sweep, meanTerms, momentTerms;
    std::vector<float> flags;
    bool reset(int n);  // false when memory ran out
};

// The E-step of the case in w.centred (values on the centred scale, the missing code for a
// missing value) with k >= 1 present values, under the pass's covariance matrix (packed) and
// means (centred): its terms go into `state` and the completed case is left in w.completed.
// fullInverse must already hold the pass's swept full matrix (FormFullInverse).
void EmCaseIntoState(EmCaseWork& w, int k, int n, const double* covariance,
                     const double* fullInverse, const double* currentMeans, float tolerance,
                     const EmModel& model, EmPassState& state);

// The M-step from the sums of a pass: covariance (packed) = (S_ij - s_i s_j / W) / divisor with
// divisor W (maximumLikelihood) or W - 1, and meanSums turned into the means s / W. False, and
// nothing changed, when W <= 1.
bool EmMaximisation(double weightSum, const double* momentSums, double* meanSums,
                    double* covariance, bool maximumLikelihood, int n);

// Little's d of a pattern: (ybar - mu)' S^-1 (ybar - mu) over its k >= 1 present variables,
// patternVector holding the pattern's means on the centred scale (the missing code elsewhere),
// S the block of the EM covariance matrix (packed) for them, swept with `tolerance`; block is a
// scratch of k (k + 1) / 2 doubles, flags and sweep of n floats and 2n doubles.
double EmPatternDistance(const double* patternVector, int k, int n, const double* covariance,
                         const double* means, float tolerance, double* block, float* flags,
                         double* sweep);

#endif  // ORV_ESTIMATION_EM_PASS_H
