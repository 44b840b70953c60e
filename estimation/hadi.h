// Robust means and covariances by Hadi's forward search.
#ifndef ORV_ESTIMATION_HADI_H
#define ORV_ESTIMATION_HADI_H

void EstimateHadi(const double* caseMatrix, double* workA, double* resultMatrix, double* workB,
                  double* workC, float* floatWork, double* workE, double* workF, int* intWorkA,
                  const int& capacity, const int& n, const int& v, const int& npack,
                  const int& vPlus2, const double& tolerance, const int& commandCode,
                  int& hadiCount);

#endif  // ORV_ESTIMATION_HADI_H
