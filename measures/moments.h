// Moment-based measures (SSCP, COVARIANCE, PEARSON) and distances (EUCLIDEAN, CITY, QSK, BC).
#ifndef ORV_MEASURES_MOMENTS_H
#define ORV_MEASURES_MOMENTS_H

#include <cstddef>
#include <cstdint>
#include <vector>

// Measure codes 1 SSCP, 2 COVARIANCE, 3 PEARSON, 4 EUCLIDEAN, 5 CITY, 6 QSK, 7 BC.
void AccumulateListwise(double* resultMatrix, const double* caseMatrix, double* meanVector,
                        double* auxMatrix, const int& frequencyFlag, const int& weightFlag,
                        const int& rows, const int& capacity, const int& nvar,
                        const int& measureCode, const int& blockState);

void AccumulatePairwise(double* resultMatrix, const double* caseMatrix, double* pairMeans,
                        double* pairSquares, double* auxMatrix, const int& npack,
                        const int& frequencyFlag, const int& weightFlag, const int& rows,
                        const int& capacity, const int& nvar, const int& measureCode,
                        const int& blockState);

// Turns the listwise sums of squares and cross-products that AccumulateListwise leaves for
// SSCP (code 1) into Pearson correlations, exactly as a PEARSON accumulation finishes them. A run
// that also needs the variables' standard deviations accumulates as SSCP, reads them from the
// diagonal and then calls this.
void FinishPearsonFromSscp(double* resultMatrix, const double* meanVector, const double* auxMatrix,
                           const int& nvar);

// The standard deviation of variable (1-based) over `count` cases, sqrt(S_jj / (count - 1)), from
// the sum of squares of the last listwise accumulation of SSCP, COVARIANCE or PEARSON. A variable
// beyond 2^+-256 was accumulated on a scale 2^e; the deviation is formed there and scaled back,
// sqrt(S'_jj / (count - 1)) 2^e, so it exists whenever it fits a double, also when S_jj does not.
// The MissingCode when count <= 1.
double ListwiseStandardDeviation(const int& variable, const double& count);

// The same for a PAIRWISE accumulation, from the squared deviations of the variable over its
// own cases (the pair squares, column-major nvar x nvar, left on the variables' scales).
double PairwiseStandardDeviation(const double* pairSquares, const int& variable, const int& nvar,
                                 const double& count);

// A distributed run: the exact state of the last accumulation, listwise (listwise = 1) or
// pairwise, in its byte form (measures/moment_state.h, measures/pairwise_moment_state.h); false
// when that pass did not keep exact sums to its end (a weight, a frequency with PAIRWISE, a value
// that is not finite, values that span too many binary places) or memory ran out.
bool ExactMomentStateBytes(const int& listwise, std::vector<unsigned char>& bytes);

// Takes `bytes` (the merged states of every part of a by-group's data) as the exact sums of a
// listwise pass of nvar variables and finishes measure 1-3 from them into the arrays exactly as
// AccumulateListwise finishes its last block. False (nothing finished) when the bytes are not an
// exact state of nvar variables. `cases` receives the number of cases of the state.
bool FinishListwiseFromState(const unsigned char* bytes, const std::size_t& size,
                             double* resultMatrix, double* meanVector, double* auxMatrix,
                             const int& nvar, const int& measureCode, std::int64_t& cases);
// The same for a pairwise pass, as AccumulatePairwise finishes its last block.
bool FinishPairwiseFromState(const unsigned char* bytes, const std::size_t& size,
                             double* resultMatrix, double* pairMeans, double* pairSquares,
                             double* auxMatrix, const int& npack, const int& nvar,
                             const int& measureCode);

#endif  // ORV_MEASURES_MOMENTS_H
