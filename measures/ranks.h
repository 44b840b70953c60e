// Ordering, midranks and the rank-order measures SPEARMAN, GAMMA, MU2 and TAU.
#ifndef ORV_MEASURES_RANKS_H
#define ORV_MEASURES_RANKS_H

// Sum of t^3 - t over the tie groups of the last AssignMidranks call (single precision).
extern float TieSum;

// order[1..count] receives positions with values[order[1]] <= values[order[2]] <= ...
// (Shell's method with halving gaps).
void SortIndex(const double* values, int* order, const int& count);
// Replaces values[k] by its midrank among the count values; sets TieSum.
void AssignMidranks(double* values, const int* order, const int& count);

void ComputeSpearman(double* resultMatrix, const double* caseMatrix, double* workA,
                     double* workB, double* auxMatrix, int* intWorkA, int* intWorkB,
                     const int& capacity, const int& npack, const int& casesTotal,
                     const int& nvar);
void ComputeGamma(double* resultMatrix, const double* caseMatrix, double* auxMatrix,
                  const int& capacity, const int& npack, const int& casesTotal, const int& nvar);
void ComputeMu2(double* resultMatrix, const double* caseMatrix, double* auxMatrix,
                const int& capacity, const int& npack, const int& casesTotal, const int& nvar);
void ComputeTau(double* resultMatrix, const double* caseMatrix, double* workA, double* workB,
                double* auxMatrix, int* intWorkA, int* intWorkB, const int& capacity,
                const int& npack, const int& casesTotal, const int& nvar);

#endif  // ORV_MEASURES_RANKS_H
