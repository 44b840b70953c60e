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

#endif  // ORV_ESTIMATION_EM_H
