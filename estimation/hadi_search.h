// The state of HADI's forward search (estimation/hadi.cpp) and the steps of it that do not
// depend on how the distances, orderings and growth moments are made fast: the tests' direct
// search (tests/estimation/hadi_direct_search.h) runs these very steps around its own
// case-by-case moments, distances and full orderings, so that it checks the speed-ups and
// nothing else. Private to the search and its tests.
#ifndef ORV_ESTIMATION_HADI_SEARCH_H
#define ORV_ESTIMATION_HADI_SEARCH_H

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "platform/exact_sums.h"

#ifndef ORV_ALWAYS_INLINE
#define ORV_ALWAYS_INLINE inline __attribute__((always_inline))
#endif

namespace orv::hadi_search {

struct GrowthWindow;  // estimation/hadi.cpp: the growth's passes over the cases near the edge

constexpr int kHadiTooFewCases = -1;
constexpr int kHadiNoVariableLeft = -2;

// Bonferroni level of the cutoff: 0.05 over the n cases.
constexpr double kCutoffLevel = 0.05;

// Which variables a distance pass admits.
enum class Admit {
    SweptAndRetained,  // SweepFlags 0 and ExcludedFlags 0 (passes 1, 2 and the growth to h)
    Retained,          // ExcludedFlags 0, whatever the sweep flags say (growth beyond h)
};

// The working state of one search: the driver's arrays under the names of their roles.
struct HadiSearch {
    const double* cases = nullptr;  // CaseMatrix, column-major, leading dimension `capacity`
    // The cases as the search reads them: value (w, i) at rows[(w-1) caseStride + (i-1)
    // variableStride], a row-major copy when the kernel gave room for one, else the CaseMatrix.
    const double* rows = nullptr;
    std::ptrdiff_t caseStride = 0;
    std::ptrdiff_t variableStride = 0;
    int capacity = 0;
    int n = 0;                       // cases
    int v = 0;                       // selected variables
    int p = 0;                       // retained variables (fixed at the transition)
    double* centre = nullptr;        // WorkA
    double* packed = nullptr;        // ResultMatrix
    double* retainedFull = nullptr;  // WorkB: p x p covariance, leading dimension v
    double* spare = nullptr;         // WorkB columns v+1, v+2: deviations and a mask
    double* excluded = nullptr;      // WorkC (ExcludedFlags)
    float* flags = nullptr;          // FloatWork (SweepFlags)
    double* sweepWork1 = nullptr;    // WorkE column 1
    double* sweepWork2 = nullptr;    // WorkE column 2
    double* vectors = nullptr;       // WorkE, the singular vectors of the fallback
    double* distance = nullptr;      // WorkF, by case number
    int* order = nullptr;            // IntWorkA, case numbers by increasing distance
    float tolerance = 0.0f;
    int progressCounter = 1;
    int progressTotal = 1;
    bool distanceNotANumber = false;  // a distance of the last pass is not a number
    // The growth's subset moments from exact sums (see refitSubset), in a block of the kernel's:
    bool exactMoments = false;
    void* exactBlock = nullptr;
    int unitExponent = 0;              // the fixed-point unit of the retained variables
    exact_sums::Sum* sumX = nullptr;   // v sums of the values over the subset
    exact_sums::Sum* sumXY = nullptr;  // packed v x v sums of products over the subset
    // While the sums are in use, WorkF holds the distances in case order and the subset is
    // the cases at positions 1..selected, in any order; each case knows its position.
    int* positionOf = nullptr;        // n: 0-based position of each case (0-based) in IntWorkA
    unsigned char* inSums = nullptr;  // n: 1 for the cases the sums hold
    int* changed = nullptr;           // n: cases that crossed the subset's edge since the refit
    std::int64_t changedCount = 0;
    bool changedAll = true;            // the ordering was rebuilt: compare every case
    std::int64_t selected = 0;         // the positions 1..selected hold the closest cases
    bool distancesByPosition = false;  // WorkF in position order (else in case order)
    int teamMembers = 1;               // threads of the growth's team
    double insideSeed = -HUGE_VAL;     // the seeds of the next pass's extremes (see Extremes)
    double outsideSeed = HUGE_VAL;
    // The first steps of a large search poll while they order all n cases (setupInterrupted):
    // pollOrdering during them, orderingInterrupted once a poll found an interrupt.
    bool pollOrdering = false;
    bool orderingInterrupted = false;
    // The fast search's window of the growth (none for the direct search): while it is in use
    // some distances in WorkF are not yet those of the last fit (see holdDistances).
    GrowthWindow* window = nullptr;
};

// ----- small accessors -----

ORV_ALWAYS_INLINE double caseValue(const HadiSearch& s, int caseNumber, int variable) {
    return s.rows[(caseNumber - 1) * s.caseStride + (variable - 1) * s.variableStride];
}

// The case number at ordered position `position` (1-based) of the current ordering.
inline int caseAt(const HadiSearch& s, int position) { return s.order[position - 1]; }

inline bool isRetained(const HadiSearch& s, int variable) {
    return s.excluded[variable - 1] == 0.0;
}

// ----- the steps shared by the search and its direct reference -----

// A fresh state over the driver's arrays (the roles as EstimateHadi names them), reading the
// cases from the CaseMatrix.
void startSearch(HadiSearch& s, const double* caseMatrix, double* centre, double* resultMatrix,
                 double* retainedCovariance, double* excludedFlags, float* sweepFlags,
                 double* sweepWork, double* distances, int* caseOrder, int capacity, int n, int v,
                 double tolerance);
// A search of fewer than two cases or of no variable: its message printed and hadiCount the
// failure count (-1, -2); true then.
bool refusedAtStart(const HadiSearch& s, int& hadiCount);

// Step 6: the Bonferroni chi-square quantile q and the correction factor c of Hadi (1994);
// a case is inside the cutoff when d / c^2 < q.
struct Cutoff {
    double quantile = 0.0;
    double squaredCorrection = 1.0;
    bool inside(double squaredDistance) const {
        return squaredDistance / squaredCorrection < quantile;
    }
};

// The mask of the variables a pass admits (1 or 0), in WorkB's last spare column.
const double* admittedMask(HadiSearch& s, Admit rule);
const double* allVariablesMask(HadiSearch& s);
const double* retainedMask(HadiSearch& s);
// One sweep of the packed matrix on the flagged variables; true when every pivot was swept.
bool sweep(HadiSearch& s);
void advanceProgress(HadiSearch& s);
// Prints module message `message` (a search that cannot run).
void printFailure(int message);
// Step 1: coordinatewise medians; every variable a sweep candidate, none excluded. False after
// an interrupt (only a large search polls in it).
bool setMedians(HadiSearch& s);
// Step 3: fixes the retained variables and centres on the means of the first m cases. Returns
// 0, or the failure count (-1, -2) after printing its message.
int transition(HadiSearch& s, int m);
// After the second pass over the half-sample of m cases: the growth's start (h = p, its
// progress counted from there), or, where m = n (n <= v + 1), the transition again on the
// flags the pass left, which fails (hadiCount its count; false then).
bool readyToGrow(HadiSearch& s, int m, int& hadiCount, int& h);
// The retained covariance as a full p x p matrix in WorkB, for the generalised inverse.
void copyRetainedCovariance(HadiSearch& s);
// Step 7.3 fallback: the negated generalised inverse of the retained covariance.
void generalisedInverse(HadiSearch& s);
// Polls for an interrupt; after one, reports it and leaves the present distances for the
// report (in case order, ordered by SortIndex, scaled). True when the search must stop.
bool interrupted(HadiSearch& s);
Cutoff chiSquareCutoff(const HadiSearch& s);
// Step 8: the subset size and the scaled distances (WorkF in case order).
void classify(HadiSearch& s, const Cutoff& cutoff, int& hadiCount);
// Step 9: the final means and the SSCP, covariance or correlation over the first `count` cases.
void finalEstimates(HadiSearch& s, int count, int commandCode);

}  // namespace orv::hadi_search

#endif  // ORV_ESTIMATION_HADI_SEARCH_H
