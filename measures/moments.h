// Moment-based measures (SSCP, COVARIANCE, PEARSON) and distances (EUCLIDEAN, CITY, QSK, BC).
#ifndef ORV_MEASURES_MOMENTS_H
#define ORV_MEASURES_MOMENTS_H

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

#endif  // ORV_MEASURES_MOMENTS_H
