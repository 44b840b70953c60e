// Robust means and covariances by Hadi's forward search.
#ifndef ORV_ESTIMATION_HADI_H
#define ORV_ESTIMATION_HADI_H

// Arguments by role; the comment names the driver's buffer that fills the slot. n cases of v
// variables in caseMatrix (leading dimension capacity). hadiCount receives the size of the
// final subset, or -1 (too few cases) or -2 (no variable left) after a failed search.
void EstimateHadi(const double* caseMatrix, double* centre /* WorkA */,
                  double* resultMatrix /* ResultMatrix */,
                  double* retainedCovariance /* WorkB: v x v, then two spare columns */,
                  double* excludedFlags /* WorkC */, float* sweepFlags /* FloatWork */,
                  double* sweepWork /* WorkE: v x v */, double* distances /* WorkF */,
                  int* caseOrder /* IntWorkA */, const int& capacity, const int& n, const int& v,
                  const int& npack /* unused */, const int& vPlus2 /* unused */,
                  const double& tolerance, const int& commandCode, int& hadiCount);

// After a search that reached its estimates: the hyperplane through several variables on which
// its clean cases lie (as "X3 = 2 + 1 X1 - 0.5 X2", up to the tolerance) while not every case
// does, or null.
const char* HadiHyperplane();

// Whether the growth takes its subset moments from exact sums (the default) or sums the subset
// case by case in its order; for the tests, which compare both with the direct search.
void SetHadiExactGrowth(bool exact);

// The multiply-adds a part of the search's parallel loops, and a member of the growth's team,
// should have (0: the figures that measured to pay); for the tests, which split small
// searches into many parts and teams.
void SetHadiWorkPerPart(long long work);

#endif  // ORV_ESTIMATION_HADI_H
