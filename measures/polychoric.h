// Polychoric correlations of ordinal variables (two-step estimates).
#ifndef ORV_MEASURES_POLYCHORIC_H
#define ORV_MEASURES_POLYCHORIC_H

// The most categories (distinct values) a variable may have.
inline constexpr int kMaxPolychoricCategories = 20;

// The polychoric correlation of every pair of the nvar variables of the by-group's cases (one
// block, column-major with leading dimension capacity; the MissingCode for a missing value):
// each pair over the cases in which both have a value. The thresholds of each variable come
// from the marginal proportions of the pair's table; the correlation maximises the bivariate
// normal likelihood of the table with them held fixed. resultMatrix (packed) receives the
// correlations, auxMatrix the pair counts; standardErrors (packed, or null) the standard error
// of each correlation from the curvature of that likelihood. A pair without an estimate (a
// variable with one category over its cases, a maximum at +1 or -1) is the MissingCode; the
// second kind is counted in a note. A variable of more than kMaxPolychoricCategories values
// stops the by-group with an error.
void ComputePolychoric(double* resultMatrix, const double* caseMatrix, double* auxMatrix,
                       double* standardErrors, const int& capacity, const int& cases,
                       const int& nvar);

// The bivariate standard normal distribution function P(X <= h, Y <= k) with correlation r
// (Genz's method; about 1e-15 absolute). Infinite h or k are accepted. For the tests.
double BivariateNormalLower(double h, double k, double r);

#endif  // ORV_MEASURES_POLYCHORIC_H
