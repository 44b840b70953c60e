// The direct forward search of Hadi (1992, 1994), kept as the reference for the fast search in
// estimation/hadi.cpp: every growth step recomputes the subset moments and all n distances case
// by case, then orders all n cases afresh with SortIndex. The fast search must give the same
// outlier set, the same ordering and the same numbers; the benchmark times it as the "before"
// figure.
//
// Only what the fast search replaces is written here: the case-by-case moments of the passes and
// of the growth (against the shared-out sums and the exact sums), the distances (against the
// vector and parallel kernels) and the full ordering of every step (against the orderings and
// the selection from the extremes of a pass). The state and the other steps (medians,
// transition, generalised inverse, cutoff, classification, final estimates) are the search's
// own (estimation/hadi_search.h), so that they have one copy; their own tests check them.
//
// Header-only: every file that includes it gets its own copy (an unnamed namespace).
#ifndef ORV_TESTS_ESTIMATION_HADI_DIRECT_SEARCH_H
#define ORV_TESTS_ESTIMATION_HADI_DIRECT_SEARCH_H

#include <cstddef>

#include "estimation/hadi_search.h"
#include "measures/ranks.h"
#include "platform/kernel_services.h"
#include "platform/packed_matrix.h"

namespace orv::test {
namespace {

using namespace orv::hadi_search;

HadiSearch gDirectSearch;

void sortAllByDistance(HadiSearch& s) { SortIndex(s.distance, s.order, s.n); }

// Mean of variable i over the first `count` ordered cases.
double subsetMean(const HadiSearch& s, int i, int count) {
    double sum = 0.0;
    for (int k = 1; k <= count; ++k) sum += caseValue(s, caseAt(s, k), i);
    return sum / count;
}

// Sums of centred cross-products about the centre over the first `count` ordered cases, divided
// by `divisor`, into the packed matrix; a variable with mask 0 gets zero rows and columns.
void fillCovariance(HadiSearch& s, int count, double divisor, const double* mask) {
    const std::size_t size = packedSize(s.v);
    for (std::size_t e = 0; e < size; ++e) s.packed[e] = 0.0;
    double* deviation = s.spare;
    for (int k = 1; k <= count; ++k) {
        const int w = caseAt(s, k);
        for (int i = 1; i <= s.v; ++i)
            deviation[i - 1] = mask[i - 1] * (caseValue(s, w, i) - s.centre[i - 1]);
        std::size_t e = 0;
        for (int i = 1; i <= s.v; ++i) {
            const double di = deviation[i - 1];
            for (int j = 1; j <= i; ++j) s.packed[e++] += di * deviation[j - 1];
        }
    }
    for (std::size_t e = 0; e < size; ++e) s.packed[e] /= divisor;
}

// Squared distances d(k) = -(x_k - c)' A (x_k - c) of all n cases over the admitted variables,
// A being what the sweep (or the generalised inverse) left in the packed matrix.
void computeDistances(HadiSearch& s, Admit rule) {
    const double* mask = admittedMask(s, rule);
    double* deviation = s.spare;
    for (int w = 1; w <= s.n; ++w) {
        for (int i = 1; i <= s.v; ++i)
            deviation[i - 1] = mask[i - 1] * (caseValue(s, w, i) - s.centre[i - 1]);
        double form = 0.0;
        std::size_t e = 0;
        for (int i = 1; i <= s.v; ++i) {
            double offDiagonal = 0.0;
            for (int j = 1; j < i; ++j) offDiagonal += s.packed[e++] * deviation[j - 1];
            const double di = deviation[i - 1];
            form += di * (2.0 * offDiagonal + s.packed[e++] * di);
        }
        s.distance[w - 1] = 0.0 - form;  // not -form: a zero distance stays +0
    }
}

// Steps 2 and 4: covariance over the first `count` cases (about the medians, or the means of the
// half-sample), sweep, distances, ordering.
void pass(HadiSearch& s, int count) {
    fillCovariance(s, count, count - 1.0, allVariablesMask(s));
    sweep(s);  // a failed pivot drops its variable; the distances use what was swept
    computeDistances(s, Admit::SweptAndRetained);
    sortAllByDistance(s);
}

// Steps 5.2 and 5.3 (and 7.2): the retained variables become sweep candidates centred on the
// means of the first h cases; excluded ones are centred on 0 and take no part.
void refitSubset(HadiSearch& s, int h) {
    for (int i = 1; i <= s.v; ++i) {
        if (isRetained(s, i)) {
            s.flags[i - 1] = 1.0f;
            s.centre[i - 1] = subsetMean(s, i, h);
        } else {
            s.flags[i - 1] = 0.0f;
            s.centre[i - 1] = 0.0;
        }
    }
    fillCovariance(s, h, h - 1.0, retainedMask(s));
}

// Step 5: grow the basic subset to the half-sample; a failed sweep keeps the previous
// distances and ordering. False after an interrupt.
bool growToHalfSample(HadiSearch& s, int& h, int& hadiCount) {
    const int half = (s.n + s.p + 1) / 2;
    do {
        ++h;
        hadiCount = h;
        advanceProgress(s);
        if (interrupted(s)) return false;
        refitSubset(s, h);
        if (sweep(s)) {
            computeDistances(s, Admit::SweptAndRetained);
            sortAllByDistance(s);
        }
    } while (h < half);
    return true;
}

// Step 7: grow one case at a time while the next case is inside the cutoff; a failed sweep is
// replaced by the generalised inverse. False after an interrupt.
bool growBeyondHalfSample(HadiSearch& s, const Cutoff& cutoff, int& h) {
    while (h < s.n && cutoff.inside(s.distance[caseAt(s, h + 1) - 1])) {
        if (interrupted(s)) return false;
        ++h;
        advanceProgress(s);
        refitSubset(s, h);
        copyRetainedCovariance(s);
        if (!sweep(s)) generalisedInverse(s);
        computeDistances(s, Admit::Retained);
        sortAllByDistance(s);
    }
    return true;
}

// The direct search, as the procedure states it: every step sorts all n distances afresh.
void EstimateHadiDirect(const double* caseMatrix, double* workA, double* resultMatrix,
                        double* workB, double* workC, float* floatWork, double* workE,
                        double* workF, int* intWorkA, const int& capacity, const int& n,
                        const int& v, const int& /*npack*/, const int& /*vPlus2*/,
                        const double& tolerance, const int& commandCode, int& hadiCount) {
    HadiSearch& s = gDirectSearch;
    startSearch(s, caseMatrix, workA, resultMatrix, workB, workC, floatWork, workE, workF, intWorkA,
                capacity, n, v, tolerance);
    if (refusedAtStart(s, hadiCount)) return;

    setMedians(s);
    pass(s, s.n);

    // The half-sample of the start counts all v selected variables, capped at n.
    int m = (n + v + 1) / 2;
    if (m > n) m = n;
    if (const int failure = transition(s, m); failure != 0) {
        hadiCount = failure;
        return;
    }
    pass(s, m);
    int h = 0;
    if (!readyToGrow(s, m, hadiCount, h)) return;
    if (!growToHalfSample(s, h, hadiCount)) return;  // interrupted: hadiCount is h

    const Cutoff cutoff = chiSquareCutoff(s);
    if (!growBeyondHalfSample(s, cutoff, h)) {
        hadiCount = h;  // interrupted: the report lists the subset reached
        return;
    }

    hadiCount = h;
    classify(s, cutoff, hadiCount);
    finalEstimates(s, hadiCount, commandCode);
    intWorkA[0] = n;
}

}  // namespace
}  // namespace orv::test

#endif  // ORV_TESTS_ESTIMATION_HADI_DIRECT_SEARCH_H
