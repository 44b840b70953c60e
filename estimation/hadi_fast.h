// The pieces of the fast forward search and what each hands the others: the search and its
// entry (hadi.cpp), the moments summed in the order of the cases and the final estimates
// (hadi_estimates.cpp), the growth's moments from exact sums (hadi_exact_moments.cpp), the
// distance kernels and the growth's distance pass (hadi_distances.cpp), the orderings and the
// selection from the extremes of a pass (hadi_ordering.cpp) and the growth's window about the
// subset's edge (hadi_window.cpp, its references hadi_window_reference.cpp, their state
// hadi_window.h). Private to them: the tests' direct search includes only
// hadi_search.h, and defines its own routines of some of these names.
#ifndef ORV_ESTIMATION_HADI_FAST_H
#define ORV_ESTIMATION_HADI_FAST_H

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "estimation/hadi_search.h"
#include "platform/kernel_services.h"

namespace orv::hadi_search {

// Room for one case's deviations (or a block's) on a thread's stack; the variable lists of the
// driver stay far below it.
constexpr int kMaxScratchVariables = 256;

// ----- parallel loops (hadi.cpp) -----

// Runs body(part, first, last) over the items [0, count) in `parts` parts of the kernel's fixed
// partition, on its threads.
template <typename Body>
void runInParts(std::int64_t count, int parts, Body& body) {
    parallel_for_ex(
        count, parts,
        [](void* context, int part, std::int64_t first, std::int64_t last) {
            (*static_cast<Body*>(context))(part, first, last);
        },
        &body);
}

// Parts for a loop over `items` that costs about `workPerItem` multiply-adds an item, at most
// `maxParts`: up to kPartsPerThread a thread, so that a thread the system wakes late takes a
// small piece and those already running share the rest.
int partsForWork(std::int64_t items, std::int64_t workPerItem, std::int64_t maxParts);

// Parts of a full distance pass for each member of the growth's team (see growthTeam).
constexpr int kScanPartsPerMember = 1;

// ----- subset moments in the order of the cases (hadi_estimates.cpp) -----

// Mean of every variable over the first `count` ordered cases: one running sum per variable,
// added up in the order of the cases, the variables shared out among the threads.
void setSubsetMeans(HadiSearch& s, int count);
// Sums of centred cross-products about the centre over the first `count` ordered cases, divided
// by `divisor`, into the packed matrix; a variable with mask 0 gets zero rows and columns.
void fillCovariance(HadiSearch& s, int count, double divisor, const double* mask);
// Steps 5.2 and 5.3 (and 7.2) summed in order: the retained variables become sweep candidates
// centred on the means of the first h cases; excluded ones are centred on 0 and take no part.
void refitInOrder(HadiSearch& s, int h);
// No hyperplane noted (HadiHyperplane), before a search.
void clearHyperplane();

// ----- the growth's moments from exact sums (hadi_exact_moments.cpp) -----

// Sets up the sums over the retained variables for the growth: false (the growth then sums
// case by case) when their values do not fit a fixed point or the kernel gives no room.
bool startExactMoments(HadiSearch& s);
// The refit of a growth step: from the exact sums when the growth keeps them, else in order.
void refitSubset(HadiSearch& s, int h);

// ----- distances (hadi_distances.cpp) -----

// Squared distance d = -(x - c)' A (x - c) of the case whose value of variable i is
// row[i variableStride], A being what the sweep (or the generalised inverse) left in the packed
// matrix, in the order of operations every case follows. Variables not admitted have a zero
// deviation, so their rows of A, finite but meaningless, add exactly 0.
ORV_ALWAYS_INLINE double formDistanceOfRow(const HadiSearch& s, const double* mask,
                                           const double* row, std::ptrdiff_t variableStride,
                                           double* deviation) {
    for (int i = 0; i < s.v; ++i) deviation[i] = mask[i] * (row[i * variableStride] - s.centre[i]);
    double form = 0.0;
    std::size_t e = 0;
    for (int i = 0; i < s.v; ++i) {
        double offDiagonal = 0.0;
        for (int j = 0; j < i; ++j) offDiagonal += s.packed[e++] * deviation[j];
        const double di = deviation[i];
        form += di * (2.0 * offDiagonal + s.packed[e++] * di);
    }
    return 0.0 - form;  // not -form: a zero distance stays +0
}

// WorkF from position order into case order, and back.
void distancesByCase(HadiSearch& s);
void distancesByPosition(HadiSearch& s);
// The distance of the case at ordered position `position` (1-based).
double distanceAt(const HadiSearch& s, int position);
// The distances of all n cases over the variables the rule admits, by ordered position. Notes
// whether one of them is not a number.
void computeDistances(HadiSearch& s, Admit rule);

// The distances of the cases [first, last) of a column-major copy of some cases (variable i of
// case k at columns[i stride + k]) into out[0, last - first), by the operations a full pass
// gives each case (so the same bits).
void distancesOfColumns(const HadiSearch& s, const double* mask, const double* columns,
                        std::int64_t stride, std::int64_t first, std::int64_t last, double* out);

// Cases kept at each end of the growth's distance pass: a growth step swaps this few cases
// across the subset's edge (on 10,000 x 5, 93 % of the steps swap none and 99.6 % at most six).
constexpr int kExtremesKept = 8;

// The farthest cases inside the subset, by decreasing distance, and the closest outside it, by
// increasing distance, at most kExtremesKept of each; equal distances rank by case number. A
// side lists only the cases past its seed (farther than insideSeed, closer than outsideSeed):
// a count below kExtremesKept means every case of that side past it is listed.
// (Aligned to a cache line: the parts' extremes lie side by side, each written by its thread.)
struct alignas(64) Extremes {
    int insideCount = 0;
    int outsideCount = 0;
    double insideSeed = -HUGE_VAL;
    double outsideSeed = HUGE_VAL;
    double insideDistance[kExtremesKept];
    int insideCase[kExtremesKept];  // 0-based case numbers
    double outsideDistance[kExtremesKept];
    int outsideCase[kExtremesKept];
    bool notFinite = false;  // some distance is infinite or not a number
};

// Whether a distance ranks among the kept ones of its side: farther than the last inside, or
// closer than the last outside (strictly: an equal distance of a later case ranks after), or
// than the side's seed while the side has room.
ORV_ALWAYS_INLINE double insideBar(const Extremes& e) {
    return e.insideCount < kExtremesKept ? e.insideSeed : e.insideDistance[kExtremesKept - 1];
}
ORV_ALWAYS_INLINE double outsideBar(const Extremes& e) {
    return e.outsideCount < kExtremesKept ? e.outsideSeed : e.outsideDistance[kExtremesKept - 1];
}

// The growth's pass over all n cases, in case order: their distances into WorkF over `mask`
// when `fresh` (else the present ones are read), and the extremes of the whole.
Extremes scanAllCasesOver(HadiSearch& s, const double* mask, bool fresh);
Extremes scanAllCases(HadiSearch& s, Admit rule, bool fresh);

// ----- orderings (hadi_ordering.cpp) -----

// Orders the cases by increasing distance as far as the next step reads: the first m positions
// (m = n: all of them), WorkF in position order.
void orderByDistance(HadiSearch& s, std::int64_t m);
// Positions 1..m, the closest m cases as a set, put in the order the case-by-case search gives
// them, for a refit in order.
void orderPrefix(HadiSearch& s, std::int64_t m);
// The ordering as SortIndex gives it, WorkF in case order, for the report.
void sortByDistance(HadiSearch& s);
// Every case's position anew, after the ordering was made otherwise; the next refit of the
// sums then compares every case.
void rebuildPositions(HadiSearch& s);
// The m closest cases from the previous subset and the extremes of a pass, at positions 1..m,
// the farthest at m; false, having changed nothing, when the extremes do not decide them.
bool selectFromExtremes(HadiSearch& s, const Extremes& e, std::int64_t m);

// Runs `reorder`, a step of the ordering made on WorkF in position order, from the growth's
// state (WorkF in case order), and returns to it.
template <typename Reorder>
void reorderInPositionOrder(HadiSearch& s, Reorder reorder) {
    distancesByPosition(s);
    reorder();
    distancesByCase(s);
    rebuildPositions(s);
}

// ----- the growth's window (hadi_window.cpp) -----

// Room for the window beside the exact sums; without it every step makes a full pass.
void startWindow(HadiSearch& s);
void stopWindow(HadiSearch& s);
// The window's reference no longer holds (the ordering was made otherwise).
void forgetReference(HadiSearch& s);
// Every distance in WorkF that of the last fit.
void holdDistances(HadiSearch& s);
// The growth's ordering after a refit (`fresh`) or a failed sweep: the m closest cases at
// positions 1..m, from the window's run about the edge or from a full pass.
void nextOrdering(HadiSearch& s, bool fresh, Admit rule, std::int64_t m);

}  // namespace orv::hadi_search

#endif  // ORV_ESTIMATION_HADI_FAST_H
