// Ordering, midranks and the rank-order measures SPEARMAN, GAMMA, MU2 and TAU.
#ifndef ORV_MEASURES_RANKS_H
#define ORV_MEASURES_RANKS_H

// Sum of t(t - 1) over the tie groups (t >= 2 equal values) of the last AssignMidranks call,
// accumulated in single precision group by group in increasing order of value.
extern float TieSum;

// Positions are counted from 1 (as the case numbers they usually are): order[0..count-1]
// receives the positions 1..count such that
//   values[order[0] - 1] <= values[order[1] - 1] <= ... <= values[order[count - 1] - 1].
// Shell's method with halving gaps on the permutation; values is not touched. Equal values are
// never exchanged, but the method is not stable.
// Values all distinct (none NaN) have one such order, which a comparison sort finds in
// O(N log N); only values with ties take Shell's method.
void SortIndex(const double* values, int* order, const int& count);
// SortIndex with an INTCHK about every 2^20 steps of Shell's method, for orderings of millions
// of values that the caller polls around: false when a poll found an interrupt (not yet
// reported; order then partly sorted). Otherwise the very order SortIndex gives.
bool SortIndexPolled(const double* values, int* order, int count);
// With order as left by SortIndex: replaces every values[k] by the midrank of the value it held
// among the count values (a tie group over sorted positions s..e gets (s + e)/2) and sets
// TieSum.
void AssignMidranks(double* values, const int* order, const int& count);

// The rank-order measures: every pair (i, j), j <= i, of the nvar selected columns of
// caseMatrix (leading dimension capacity, rows 1..casesTotal) on the cases where both are
// present. resultMatrix receives the measure (the MissingCode where undefined), auxMatrix the
// number of cases used, both packed. npack is not used. An interrupt prints common message 21
// and leaves the kernel's error pending. Scratch comes from the kernel allocator and is released
// before the routines return; GAMMA and MU2 print common error 43 (error pending) when not even
// the O(N) scratch of their direct form can be had. SPEARMAN ranks the columns in place: they
// hold the midranks of each variable among its own present cases afterwards (0 where missing),
// unless it fell back on the direct form, which leaves them as they were.
void ComputeSpearman(double* resultMatrix, double* caseMatrix, double* workA, double* workB,
                     double* auxMatrix, int* intWorkA, int* intWorkB, const int& capacity,
                     const int& npack, const int& casesTotal, const int& nvar);
void ComputeGamma(double* resultMatrix, const double* caseMatrix, double* auxMatrix,
                  const int& capacity, const int& npack, const int& casesTotal, const int& nvar);
void ComputeMu2(double* resultMatrix, const double* caseMatrix, double* auxMatrix,
                const int& capacity, const int& npack, const int& casesTotal, const int& nvar);
void ComputeTau(double* resultMatrix, const double* caseMatrix, double* workA, double* workB,
                double* auxMatrix, int* intWorkA, int* intWorkB, const int& capacity,
                const int& npack, const int& casesTotal, const int& nvar);

#endif  // ORV_MEASURES_RANKS_H
