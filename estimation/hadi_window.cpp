// The growth's window of HADI's forward search (estimation/hadi.cpp); its references and
// bounds in hadi_window_reference.cpp.
//
// A growth step moves the subset's mean and inverse covariance a little, so a case far from the
// subset's edge cannot cross it for many steps. After a full pass (the reference) the cases are
// ranked by that pass's distances, the band of ranks about the edge sorted. At a later step,
// with B and B0 the present and the reference's inverse covariances over the admitted
// variables (the negated swept matrices) and c, c0 their centres, the distance d = |x - c|^2_B
// of every case and its reference distance d0 = |x - c0|^2_B0 satisfy
//     sqrt(lo d0) - delta <= sqrt(d) <= sqrt(hi d0) + delta,
// lo and hi bounds of the eigenvalues of the pencil (B, B0) (Gershgorin's discs of
// L^-1 B L^-T, B0 = L L') and delta = |c - c0|_B: the triangle inequality in B's norm. Both
// bounds rise with d0, so the cases whose distance may lie near the edge are a run of the
// band's ranks. Only they are recomputed and ranked; the cases before the run (all of them in
// the subset) and after it (all out) take part through the bars of the pass (the seeds of
// Extremes), which they cannot pass. The bounds are widened by the roundings of the computed
// distances, a relative error below 8 (q + 4) eps kappa for q variables and kappa a bound of
// the condition number of B (Higham 2002, "Accuracy and stability of numerical algorithms",
// 3.1 for the sums of products), and by those of the bounds themselves. The cases recomputed
// get the operations a full pass gives them, and every case a full pass would rank past its
// bars is among them, so the step picks the subset a full pass picks.
//
// The bounds widen with every step from the reference (adding a case at distance d moves an
// eigenvalue of the pencil by about d / h), and the runs with them. So once the runs since the
// band's reference have recomputed a few bands' worth of distances, or a run reaches the band's
// ends, the whole band is recomputed at the present fit and sorted anew, and that fit becomes
// the band's own reference: the runs start small again. The cases outside the band keep their
// sides by the full pass's bounds (of the reference distances that bound the band), and take
// part through the bars of the pass as those before and after a run do. A full pass is made
// again when the edge nears the band's ends, when the distances since the full pass reach two
// passes' worth, when a step's extremes do not decide the subset, or when the bounds say
// nothing (a singular inverse, variables admitted otherwise). The other distances in WorkF are
// then those of older fits: before anything reads all of them they are recomputed for the last
// fit (holdDistances).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "estimation/hadi_fast.h"
#include "estimation/hadi_search.h"
#include "estimation/hadi_window.h"
#include "module/module_state.h"
#include "platform/kernel_services.h"
#include "platform/packed_matrix.h"

namespace orv::hadi_search {

GrowthWindow gWindow;

// Room for the window beside the exact sums; without it every step makes a full pass.
void startWindow(HadiSearch& s) {
    s.window = nullptr;
    GrowthWindow& g = gWindow;
    g = GrowthWindow{};
    if (s.v > kMaxWindowVariables || s.n < kMinWindowCases) return;
    const std::size_t v = static_cast<std::size_t>(s.v);
    const std::size_t packed = packedSize(s.v);
    const std::size_t n = static_cast<std::size_t>(s.n);
    const std::size_t capacity = std::min<std::size_t>(
        n, kBandCopyFactor * static_cast<std::size_t>(bandHalf(s.n)));
    const std::size_t doubles = 6 * v + 2 * packed + (v + 1) * capacity;
    const std::size_t pairs = n + capacity;
    const std::size_t bytes = doubles * sizeof(double) + pairs * sizeof(std::pair<double, int>) +
                              (capacity + 1) * sizeof(int);
    if (!reallocate_mem_ex(&g.block, bytes, 1, kModuleNumber)) return;
    double* d = static_cast<double*>(g.block);
    g.outer.centre = d;
    g.refMask = d + v;
    g.heldCentre = d + 2 * v;
    g.heldMask = d + 3 * v;
    g.keptCentre = d + 4 * v;
    g.heldPacked = d + 5 * v;
    g.keptPacked = d + 5 * v + packed;
    g.bandCapacity = static_cast<std::int64_t>(capacity);
    g.inner.centre = d + 5 * v + 2 * packed;
    g.bandColumns = d + 6 * v + 2 * packed;
    g.runDistance = g.bandColumns + v * capacity;
    g.ranked = reinterpret_cast<std::pair<double, int>*>(d + doubles);
    g.sortRoom = g.ranked + n;
    g.bucketStart = reinterpret_cast<int*>(g.sortRoom + capacity);
    s.window = &g;
}

void stopWindow(HadiSearch& s) {
    free_mem_ex(&gWindow.block);
    gWindow = GrowthWindow{};
    s.window = nullptr;
}

void forgetReference(HadiSearch& s) {
    if (s.window != nullptr) s.window->valid = false;
}

// The fit of the distances just formed: the present centre and matrix, over `mask`.
void holdFit(HadiSearch& s, const double* mask) {
    GrowthWindow& g = *s.window;
    std::memcpy(g.heldCentre, s.centre, s.v * sizeof(double));
    std::memcpy(g.heldMask, mask, s.v * sizeof(double));
    std::memcpy(g.heldPacked, s.packed, packedSize(s.v) * sizeof(double));
}

// Every distance in WorkF that of the last fit: the full pass of that fit, the present fit put
// back after it.
void holdDistances(HadiSearch& s) {
    if (s.window == nullptr || !s.window->partial) return;
    GrowthWindow& g = *s.window;
    const std::size_t packed = packedSize(s.v);
    std::memcpy(g.keptCentre, s.centre, s.v * sizeof(double));
    std::memcpy(g.keptPacked, s.packed, packed * sizeof(double));
    std::memcpy(s.centre, g.heldCentre, s.v * sizeof(double));
    std::memcpy(s.packed, g.heldPacked, packed * sizeof(double));
    scanAllCasesOver(s, g.heldMask, true);
    std::memcpy(s.centre, g.keptCentre, s.v * sizeof(double));
    std::memcpy(s.packed, g.keptPacked, packed * sizeof(double));
    g.partial = false;
}

// rankCase for cases met in any order (a run is in the order of the reference's distances):
// equal distances rank by case number, as a pass in case order leaves them.
template <bool Inside>
ORV_ALWAYS_INLINE bool ranksBefore(double d, int w, double kept, int keptCase) {
    return (Inside ? d > kept : d < kept) || (d == kept && w < keptCase);
}
template <bool Inside>
void keepExtremeInAnyOrder(Extremes& e, double distance, int caseIndex) {
    double* d = Inside ? e.insideDistance : e.outsideDistance;
    int* c = Inside ? e.insideCase : e.outsideCase;
    int& count = Inside ? e.insideCount : e.outsideCount;
    const double seed = Inside ? e.insideSeed : e.outsideSeed;
    if (count < kExtremesKept) {
        if (!(Inside ? distance > seed : distance < seed)) return;
    } else if (!ranksBefore<Inside>(distance, caseIndex, d[kExtremesKept - 1],
                                    c[kExtremesKept - 1])) {
        return;
    }
    int k = count < kExtremesKept ? count++ : kExtremesKept - 1;
    for (; k > 0 && ranksBefore<Inside>(distance, caseIndex, d[k - 1], c[k - 1]); --k) {
        d[k] = d[k - 1];
        c[k] = c[k - 1];
    }
    d[k] = distance;
    c[k] = caseIndex;
}
ORV_ALWAYS_INLINE void rankCaseInAnyOrder(Extremes& e, double distance, int w, bool inside) {
    if (inside)
        keepExtremeInAnyOrder<true>(e, distance, w);
    else
        keepExtremeInAnyOrder<false>(e, distance, w);
}

// What a step does with the window: recompute a run of the band, measure the whole band again,
// or leave the step to a full pass.
enum class RunPlan { Run, WholeBand, FullPass };

// The ranks [a, z] of the run at the edge m - 1: the m-th closest lies within the bounds of the
// m-th rank (at least one of the m closest ranks at or past it, and at least one at or before
// it is among them), so the run holds every rank whose bounds meet those of the ranks
// kRunMargin either side, and every rank the runs since the band's reference held. Where it
// reaches the band's ends, or the runs since the band's reference would have cost more than
// measuring the band again, the whole band (when it is copied); a full pass where the edge
// nears the band's ends or the distances since the full pass would reach its budget.
RunPlan runAboutEdge(const HadiSearch& s, const GrowthWindow& g, const DistanceBounds& bounds,
                     std::int64_t m, std::int64_t& a, std::int64_t& z) {
    const std::int64_t edge = m - 1;
    const std::pair<double, int>* ranked = g.ranked;
    if (edge - kRunMargin <= g.bandStart || edge + kRunMargin >= g.bandEnd - 1)
        return RunPlan::FullPass;
    const double low = bounds.lowOf(ranked[edge - kRunMargin].first);
    const double high = bounds.highOf(ranked[edge + kRunMargin].first);
    a = std::partition_point(
            ranked + g.bandStart, ranked + edge - kRunMargin,
            [&](const std::pair<double, int>& r) { return bounds.highOf(r.first) < low; }) -
        ranked;
    z = std::partition_point(
            ranked + edge + kRunMargin, ranked + g.bandEnd,
            [&](const std::pair<double, int>& r) { return bounds.lowOf(r.first) <= high; }) -
        ranked - 1;
    a = std::min(a, g.first);
    z = std::max(z, g.last);
    const std::int64_t count = z - a + 1, band = g.bandEnd - g.bandStart;
    const std::int64_t budget = kRunPassesPerReference * s.n;
    if (a > g.bandStart && z < g.bandEnd - 1 && g.recomputed + count <= budget &&
        g.recomputedInBand + count <= kRunsPerBandReference * band)
        return RunPlan::Run;
    if (!g.bandCopied || g.recomputed + band > budget) return RunPlan::FullPass;
    a = g.bandStart;
    z = g.bandEnd - 1;
    return RunPlan::WholeBand;
}

// The distances of the run's cases at the present fit, into WorkF (and by rank into the run's
// distances, when the band is copied); false when one of them is not finite.
bool formRun(HadiSearch& s, const double* mask, std::int64_t a, std::int64_t z) {
    const GrowthWindow& g = *s.window;
    const std::pair<double, int>* ranked = g.ranked;
    if (g.bandCopied)
        distancesOfColumns(s, mask, g.bandColumns, g.bandCapacity, a - g.bandStart,
                           z + 1 - g.bandStart, g.runDistance);
    double caseDeviation[kMaxWindowVariables];
    bool finite = true;
    for (std::int64_t k = a; k <= z; ++k) {
        const int w = ranked[k].second;
        const double d = g.bandCopied ? g.runDistance[k - a]
                                      : formDistanceOfRow(s, mask, s.rows + w * s.caseStride,
                                                          s.variableStride, caseDeviation);
        s.distance[w] = d;
        finite &= d - d == 0.0;
    }
    return finite;
}

// The extremes of the run's cases past the seeds.
void rankRun(const HadiSearch& s, std::int64_t a, std::int64_t z, Extremes& e) {
    const std::pair<double, int>* ranked = s.window->ranked;
    const long long selected = s.selected;
    for (std::int64_t k = a; k <= z; ++k) {
        const int w = ranked[k].second;
        rankCaseInAnyOrder(e, s.distance[w], w, s.positionOf[w] < selected);
    }
}

// The seeds of a step's extremes: those of the last step, or beyond them the bounds of the cases
// the step leaves alone. Before the run every case is in the subset, its distance at most highOf
// of the rank before it; past it every case is out, at least lowOf of the rank after it. Of the
// band's ranks the band's bounds say so, of the others the full pass's.
void seedsOfRun(const HadiSearch& s, const GrowthWindow& g, const DistanceBounds& inner,
                const DistanceBounds& outer, std::int64_t a, std::int64_t z, Extremes& e) {
    const std::pair<double, int>* ranked = g.ranked;
    e.insideSeed = s.insideSeed;
    e.outsideSeed = s.outsideSeed;
    if (a > g.bandStart) {
        e.insideSeed = std::max(e.insideSeed, inner.highOf(ranked[a - 1].first));
        e.outsideSeed = std::min(e.outsideSeed, inner.lowOf(ranked[z + 1].first));
    }
    if (a == g.bandStart || !g.innerIsOuter) {
        if (g.bandStart > 0) e.insideSeed = std::max(e.insideSeed, outer.highOf(g.bandLow));
        if (g.bandEnd < s.n) e.outsideSeed = std::min(e.outsideSeed, outer.lowOf(g.bandHigh));
    }
}

// The growth's step from the run about the edge (see above): the m closest cases at positions
// 1..m, the farthest at m, as selectFromExtremes leaves them. False, with the subset as it was,
// when a full pass must make the step.
bool orderFromRun(HadiSearch& s, Admit rule, std::int64_t m) {
    if (s.window == nullptr || !s.window->valid) return false;
    GrowthWindow& g = *s.window;
    const double* mask = admittedMask(s, rule);
    for (int i = 0; i < s.v; ++i)
        if (mask[i] != g.refMask[i]) return false;
    DistanceBounds inner;
    if (!distanceBounds(s, g, g.inner, inner)) return false;
    std::int64_t a = 0, z = -1;
    const RunPlan plan = runAboutEdge(s, g, inner, m, a, z);
    if (plan == RunPlan::FullPass) return false;
    DistanceBounds outer = inner;
    if (!g.innerIsOuter && !distanceBounds(s, g, g.outer, outer)) return false;
    if (!formRun(s, mask, a, z)) return false;  // the full pass sees to it
    Extremes e;
    seedsOfRun(s, g, inner, outer, a, z, e);
    rankRun(s, a, z, e);
    if (!selectFromExtremes(s, e, m)) {
        // The last step's seeds too close for this one: the extremes once more, past the bounds.
        if (s.insideSeed == -HUGE_VAL && s.outsideSeed == HUGE_VAL) return false;
        s.insideSeed = -HUGE_VAL;
        s.outsideSeed = HUGE_VAL;
        e = Extremes{};
        seedsOfRun(s, g, inner, outer, a, z, e);
        rankRun(s, a, z, e);
        if (!selectFromExtremes(s, e, m)) return false;
    }
    g.recomputed += z - a + 1;
    if (plan == RunPlan::WholeBand) {
        measureBandAgain(s, g, m);
    } else {
        g.first = a;
        g.last = z;
        g.recomputedInBand += z - a + 1;
    }
    holdFit(s, mask);
    g.partial = true;
    return true;
}

// The growth's ordering after a refit: the distances of the subset just fitted (when `fresh`;
// after a failed sweep the present ones stay) and the m closest cases at positions 1..m, the
// farthest at m, as orderByDistance leaves them.
void orderFromFullPass(HadiSearch& s, bool fresh, Admit rule, std::int64_t m) {
    const Extremes e = scanAllCases(s, rule, fresh);
    if (!e.notFinite && selectFromExtremes(s, e, m)) return;
    // The seeds too close for this step: the extremes once more, of the same distances.
    if (!e.notFinite && (s.insideSeed > -HUGE_VAL || s.outsideSeed < HUGE_VAL)) {
        s.insideSeed = -HUGE_VAL;
        s.outsideSeed = HUGE_VAL;
        if (selectFromExtremes(s, scanAllCases(s, rule, false), m)) return;
    }
    // Many cases crossing, a tie across the edge, or a distance that is not finite: the
    // ordering as without the extremes, and no seeds for the next pass.
    s.insideSeed = -HUGE_VAL;
    s.outsideSeed = HUGE_VAL;
    bool notANumber = false;
    for (int w = 0; w < s.n; ++w) notANumber |= s.distance[w] != s.distance[w];
    s.distanceNotANumber = notANumber;
    reorderInPositionOrder(s, [&s, m] { orderByDistance(s, m); });
}

void nextOrdering(HadiSearch& s, bool fresh, Admit rule, std::int64_t m) {
    m = std::clamp<std::int64_t>(m, 1, s.n);
    if (!s.exactMoments) {
        if (fresh) computeDistances(s, rule);
        orderByDistance(s, m);
        return;
    }
    if (fresh && orderFromRun(s, rule, m)) return;
    // After a failed sweep the present distances stay, every one of them those of the last fit.
    if (!fresh) holdDistances(s);
    orderFromFullPass(s, fresh, rule, m);
    if (s.window == nullptr) return;
    s.window->valid = false;  // the full pass may have moved cases anywhere
    if (fresh) {
        const double* mask = admittedMask(s, rule);
        s.window->partial = false;
        holdFit(s, mask);
        startReference(s, mask, m);
    }
}

}  // namespace orv::hadi_search
