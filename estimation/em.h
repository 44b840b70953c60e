// Maximum-likelihood means and covariances from incomplete data by the EM algorithm.
#ifndef ORV_ESTIMATION_EM_H
#define ORV_ESTIMATION_EM_H

// Arguments by role; the comment names the driver's buffer that fills the slot. cases cases
// of n variables in caseMatrix (leading dimension capacity), p = n(n+1)/2; ld is the
// driver's n again and not used.
void EstimateEm(double* completedCase /* WorkE */, double* centredCase /* WorkF */,
                double* currentMeans /* WorkA */, double* meanSums /* WorkB */,
                double* startMeans /* WorkC */, double* resultMatrix /* ResultMatrix */,
                double* momentSums /* WorkD */, double* fullInverse /* WorkD + p */,
                double* stepScratch /* WorkD + 2p */, const int& cases, const int& ld, const int& p,
                const int& n, const int& distributionGiven, const int& normalGiven,
                const double& normalValue1, const double& normalValue2, const double& tDegrees,
                const int& capacity, double* caseMatrix, const int& iterations,
                const double& convergence, const int& commandCode, char* caseLabels,
                double* auxMatrix, double* sweepScratch /* WorkD + 3p */,
                float* floatWork /* FloatWork */, const double& tolerance, const int& saveUnit,
                char* nameBuffer, double* caseRow, const int& nameWidth /* unused */,
                const int& maxVariables /* unused */);

// The divisor of the M-step's covariance in every pass: W - 1 (false, the default) or W (true,
// the maximum-likelihood estimates of the model). The driver sets it before each EstimateEm.
void SetEmMaximumLikelihood(bool maximumLikelihood);

// The convergence test of one pass: only the means take part. When pass > iterations it sets
// limitExceeded and computes nothing else. Otherwise change = the largest over j of
// |(new_j - old_j) / old_j| (|new_j| when old_j = 0), and passState becomes 1 (final pass
// requested) when change <= convergence.
void CheckEmConvergence(const double* oldMeans, const double* newMeans, const int& n,
                        const int& pass, const int& iterations, const double& convergence,
                        double& change, int& passState, int& limitExceeded);

#endif  // ORV_ESTIMATION_EM_H
