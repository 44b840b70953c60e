// The rank-order measures in their direct form: each pair of variables ranked afresh with
// SortIndex and AssignMidranks, and every pair of complete cases compared, O(N^2) per pair of
// variables. Same arguments and results as ComputeSpearman, ComputeGamma, ComputeMu2 and
// ComputeTau, which must agree with them; they serve as the reference of those routines.
#ifndef ORV_MEASURES_RANKS_DIRECT_H
#define ORV_MEASURES_RANKS_DIRECT_H

void ComputeSpearmanDirect(double* resultMatrix, const double* caseMatrix, double* workA,
                           double* workB, double* auxMatrix, int* intWorkA, int* intWorkB,
                           const int& capacity, const int& npack, const int& casesTotal,
                           const int& nvar);
// GAMMA and MU2 take two scratch arrays of casesTotal doubles from the kernel allocator (the
// complete cases seen so far); when they cannot be had, common error 43 is printed.
void ComputeGammaDirect(double* resultMatrix, const double* caseMatrix, double* auxMatrix,
                        const int& capacity, const int& npack, const int& casesTotal,
                        const int& nvar);
void ComputeMu2Direct(double* resultMatrix, const double* caseMatrix, double* auxMatrix,
                      const int& capacity, const int& npack, const int& casesTotal,
                      const int& nvar);
void ComputeTauDirect(double* resultMatrix, const double* caseMatrix, double* workA, double* workB,
                      double* auxMatrix, int* intWorkA, int* intWorkB, const int& capacity,
                      const int& npack, const int& casesTotal, const int& nvar);

#endif  // ORV_MEASURES_RANKS_DIRECT_H
