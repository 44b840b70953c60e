// Maximum-likelihood means and covariances from incomplete data by the EM algorithm.
#ifndef ORV_ESTIMATION_EM_H
#define ORV_ESTIMATION_EM_H

void EstimateEm(double* workE, double* workF, double* workA, double* workB, double* workC,
                double* resultMatrix, double* workD, double* workDp, double* workD2p,
                const int& cases, const int& n, const int& p, const int& nAgain,
                const int& distributionGiven, const int& normalGiven, const double& normalValue1,
                const double& normalValue2, const double& tDegrees, const int& capacity,
                double* caseMatrix, const int& iterations, const double& convergence,
                const int& commandCode, char* caseLabels, double* auxMatrix, double* workD3p,
                float* floatWork, const double& tolerance, const int& saveUnit,
                char* nameBuffer, double* caseRow, const int& nameWidth,
                const int& maxVariables);

// The convergence test of one pass: only the means take part. When pass > iterations it sets
// limitExceeded and computes nothing else. Otherwise change = the largest over j of
// |(new_j - old_j) / old_j| (|new_j| when old_j = 0), and passState becomes 1 (final pass
// requested) when change <= convergence.
void CheckEmConvergence(const double* oldMeans, const double* newMeans, const int& n,
                        const int& pass, const int& iterations, const double& convergence,
                        double& change, int& passState, int& limitExceeded);

#endif  // ORV_ESTIMATION_EM_H
