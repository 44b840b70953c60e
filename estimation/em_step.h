// The E-step of the EM algorithm for one case (Dempster, Laird and Rubin 1977; Little and Rubin
// 2002, ch. 8 and 11) and the small packed-matrix routines it shares with the EM driver.
//
// Every value is on the centred scale of the driver. A swept matrix holds -(covariance block)^-1
// on the variables whose pivot was accepted and zeros in the rows and columns of the others
// (a generalised inverse), as left by DPVTLM_EX followed by ClearUnsweptPivots.
#ifndef ORV_ESTIMATION_EM_STEP_H
#define ORV_ESTIMATION_EM_STEP_H

// E-step of one case with k >= 1 present values (m = n - k missing). The three regions
// (InverseBlock, CoefficientBlock, ConditionalBlock) are consecutive pieces of one zero-filled
// scratch of p doubles; completedCase arrives zero-filled. Adds the case's weight to weightSum,
// its log-likelihood contribution to logLikelihood, w * completed case to meanSums and
// w * E[x x'] to momentSums. For a complete case the swept full matrix is formed once per pass
// into fullInverse (fullInverseFormed is then 1) and reused by every later complete case.
// sweepScratch holds two vectors of n doubles. nAgain is not used; the four sizes are bounds.
// Calls may run side by side on several threads (each with its own arrays, the full inverse
// formed beforehand): the workspace of the case is the thread's own. The blocks of a missing
// pattern (the swept block, the coefficients, S_mo S_oo^-1 S_om) are kept per thread while the
// covariance matrix and the tolerance stay the same, and the next case of that pattern takes
// them instead of sweeping again: the same values, so the same result.
void EmCaseStep(double* inverseBlock, double* coefficientBlock, double* conditionalBlock,
                const double* covariance, double* momentSums, double* fullInverse,
                float* sweepFlags, double* sweepScratch, const float& tolerance,
                double* completedCase, const double* centredCase, const double* currentMeans,
                double* meanSums, const int& k, const int& m, const int& n, const int& p,
                const int& nAgain, const int& inverseSize, const int& conditionalSize,
                const int& pBound, const int& coefficientSize, int& fullInverseFormed,
                const int& distributionGiven, const int& normalGiven, const double& epsilon,
                const double& lambda, const double& nu, double& logLikelihood, double& weightSum);

// Forms the swept full covariance matrix of the pass into fullInverse, with its ln-determinant
// term, unless fullInverseFormed already says it is there. Shared by the E-step (complete
// cases) and by the driver's outlier distances, so that whichever needs it first in a pass
// forms it and the other finds the matching determinant.
void FormFullInverse(const double* covariance, double* fullInverse, float* sweepFlags,
                     double* sweepScratch, const float& tolerance, const int& n, const int& p,
                     int& fullInverseFormed);

// Appends S(i, j) for every present i and present j <= i (variable order) to block, from its
// first element: the packed covariance block of the present variables.
void ExtractObservedBlock(const double* x, double* block, const double* covariance, const int& n,
                          const int& blockSize, const int& covarianceSize);

// Zeroes the row and column of every variable of the swept matrix of order k whose diagonal is
// not negative, that is, whose pivot the sweep refused.
void ClearUnsweptPivots(const int& k, double* swept, const int& size);

// D^2 = -(x - mu)' M (x - mu) over the present values of x. With byVariable 0 M is the swept
// block of the present variables (indexed by rank); otherwise M is of order n (indexed by
// variable number).
void CaseDistance(const double* x, const double* mu, const double* swept, double& distance,
                  const int& n, const int& size, const int& byVariable);

// Weight w and log-likelihood correction g of a case under the contaminated normal model
// (1 - epsilon) N(mu, S) + epsilon N(mu, S / lambda) for a case with k present values and
// squared distance D^2, h = k / 2: with E = exp((1 - lambda) D^2 / 2),
//   w = (lambda^(h+1) E epsilon + 1 - epsilon) / (lambda^h E epsilon + 1 - epsilon),
//   g = ln(lambda^h E epsilon + 1 - epsilon),
// the posterior expected precision factor and the log of the mixture-to-normal density ratio.
// epsilon = 0 gives w = 1 and g = 0; where E would overflow the same quantities are evaluated
// in logarithms.
void ContaminationWeight(const double& epsilon, const double& lambda, const double& distance,
                         double& weight, double& logCorrection, const int& k);

// The Wilson-Hilferty normal deviate of a chi-square value D^2 with k degrees of freedom
// (Wilson and Hilferty 1931), with the cube root taken as the power 0.3333333333; 0 for k < 1.
double WilsonHilfertyDeviate(double distance, int k);

#endif  // ORV_ESTIMATION_EM_STEP_H
