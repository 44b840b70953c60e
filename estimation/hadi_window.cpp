// The growth's window of HADI's forward search (estimation/hadi.cpp).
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
// bars is among them, so the step picks the subset a full pass picks. A full pass is made
// again when the run reaches the band's ends, when the run's passes since the reference have
// cost a full pass's worth of distances, or when the bounds say nothing (a singular inverse,
// variables admitted otherwise). The other distances in WorkF are then those of older fits:
// before anything reads all of them they are recomputed for the last fit (holdDistances).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "estimation/hadi_fast.h"
#include "estimation/hadi_search.h"
#include "module/module_state.h"
#include "platform/kernel_services.h"
#include "platform/packed_matrix.h"

namespace orv::hadi_search {

// The window is kept for at most this many admitted variables (its matrices on the stack).
constexpr int kMaxWindowVariables = 16;
// Ranks of the band on either side of the edge: at least kMinBandHalf, or n / kBandFraction.
constexpr std::int64_t kMinBandHalf = 1024;
// Below this many cases a full pass costs little more than the bookkeeping of a window (on
// 2,000 x 5, one thread: 12.3 ms without it, 16 to 21 ms with it; 20,000 x 5: 650 ms without,
// 254 ms with).
constexpr int kMinWindowCases = 2500;
constexpr std::int64_t kBandFraction = 64;
// Cases whose distances place the band's ends (every case of a smaller search).
constexpr std::int64_t kBandSample = 4096;
// Ranks on either side of the edge that the run always holds: the selection reads a few cases
// on each side.
constexpr std::int64_t kRunMargin = kExtremesKept + 2;
// The distances the runs since a reference may recompute, in full passes, before the next one.
constexpr std::int64_t kRunPassesPerReference = 2;

// The band's half width in ranks for n cases.
std::int64_t bandHalf(std::int64_t n) {
    return std::max<std::int64_t>(kMinBandHalf, n / kBandFraction);
}
// The band is copied in rank order (GrowthWindow::bandColumns) when it holds at most this many
// half widths (a band of about two of them is the rule).
constexpr std::int64_t kBandCopyFactor = 8;

struct GrowthWindow {
    void* block = nullptr;
    bool valid = false;    // a reference is in use
    bool partial = false;  // WorkF holds distances of older fits too
    int q = 0;             // the admitted variables, 0-based
    int admitted[kMaxWindowVariables] = {};
    double linv[kMaxWindowVariables * kMaxWindowVariables] = {};  // L^-1, row-major q x q
    double gLow = 0.0;  // the eigenvalues of L^-1 B0 L^-T as computed lie in [gLow, gHigh]
    double gHigh = 0.0;
    double linvNorm2 = 0.0;                   // |L^-1|_F^2
    double refMargin = 0.0;                   // relative rounding of the reference distances
    std::int64_t bandStart = 0, bandEnd = 0;  // ranks [bandStart, bandEnd) sorted
    std::int64_t first = 0, last = -1;        // the ranks the runs have held since the reference
    std::int64_t recomputed = 0;              // distances the runs recomputed since it
    double* refCentre = nullptr;              // v
    double* refMask = nullptr;                // v
    double* heldCentre = nullptr;             // v: the fit whose distances WorkF holds (or will)
    double* heldPacked = nullptr;             // packedSize(v)
    double* heldMask = nullptr;               // v
    double* keptCentre = nullptr;  // v: the present fit while WorkF is brought up to date
    double* keptPacked = nullptr;  // packedSize(v)
    std::pair<double, int>* ranked = nullptr;  // n: (reference distance, 0-based case) by rank
    // The band's cases in rank order, column by column (variable i of rank bandStart + k at
    // bandColumns[i bandCapacity + k]), when the band fits: a run then reads them in sequence,
    // eight cases a vector pass, instead of one case at a time from all over the cases.
    std::int64_t bandCapacity = 0;
    bool bandCopied = false;
    double* bandColumns = nullptr;  // v x bandCapacity
    double* runDistance = nullptr;  // bandCapacity: the distances of a run, by rank
};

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
    const std::size_t doubles = 5 * v + 2 * packed + (v + 1) * capacity;
    const std::size_t bytes = doubles * sizeof(double) + n * sizeof(std::pair<double, int>);
    if (!reallocate_mem_ex(&g.block, bytes, 1, kModuleNumber)) return;
    double* d = static_cast<double*>(g.block);
    g.refCentre = d;
    g.refMask = d + v;
    g.heldCentre = d + 2 * v;
    g.heldMask = d + 3 * v;
    g.keptCentre = d + 4 * v;
    g.heldPacked = d + 5 * v;
    g.keptPacked = d + 5 * v + packed;
    g.bandCapacity = static_cast<std::int64_t>(capacity);
    g.bandColumns = d + 5 * v + 2 * packed;
    g.runDistance = g.bandColumns + v * capacity;
    g.ranked = reinterpret_cast<std::pair<double, int>*>(d + doubles);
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

// The rounding of a form's products, relative to |B| |z|^2, q variables: 8 (q + 4) eps.
double formRounding(int q) { return 8.0 * (q + 4) * 0x1p-52; }

// Bounds of the eigenvalues of the symmetric q x q matrix `a` (row-major) as computed with an
// error below `error` an element: Gershgorin's discs widened by q error.
void eigenvalueBounds(const double* a, int q, double error, double& low, double& high) {
    low = HUGE_VAL;
    high = -HUGE_VAL;
    for (int i = 0; i < q; ++i) {
        double radius = 0.0;
        for (int j = 0; j < q; ++j)
            if (j != i) radius += std::fabs(a[i * q + j]);
        low = std::min(low, a[i * q + i] - radius);
        high = std::max(high, a[i * q + i] + radius);
    }
    low -= q * error;
    high += q * error;
}

// L^-1 M L^-T for the symmetric q x q matrix m (row-major), into out.
void congruence(const double* linv, const double* m, int q, double* out) {
    double t[kMaxWindowVariables * kMaxWindowVariables];
    for (int i = 0; i < q; ++i)
        for (int j = 0; j < q; ++j) {
            double sum = 0.0;
            for (int k = 0; k <= i; ++k) sum += linv[i * q + k] * m[k * q + j];
            t[i * q + j] = sum;
        }
    for (int i = 0; i < q; ++i)
        for (int j = 0; j < q; ++j) {
            double sum = 0.0;
            for (int k = 0; k <= j; ++k) sum += t[i * q + k] * linv[j * q + k];
            out[i * q + j] = sum;
        }
}

// The negated matrix of the present fit over the admitted variables, row-major q x q, and its
// Frobenius norm.
double admittedInverse(const HadiSearch& s, const GrowthWindow& g, double* b) {
    double norm2 = 0.0;
    for (int x = 0; x < g.q; ++x)
        for (int y = 0; y < g.q; ++y) {
            const double e = -s.packed[packedIndexAny(g.admitted[x] + 1, g.admitted[y] + 1)];
            b[x * g.q + y] = e;
            norm2 += e * e;
        }
    return std::sqrt(norm2);
}

// Cholesky B0 = L L' of the q x q matrix b0 (row-major), then L^-1 by forward substitution into
// linv and |L^-1|_F^2 into linvNorm2; false, linv untouched, when B0 as computed is not
// positive definite.
bool inverseCholeskyFactor(const double* b0, int q, double* linv, double& linvNorm2) {
    double l[kMaxWindowVariables * kMaxWindowVariables] = {};
    for (int j = 0; j < q; ++j) {
        double diagonal = b0[j * q + j];
        for (int k = 0; k < j; ++k) diagonal -= l[j * q + k] * l[j * q + k];
        if (!(diagonal > 0.0) || !std::isfinite(diagonal)) return false;
        const double ljj = std::sqrt(diagonal);
        l[j * q + j] = ljj;
        for (int i = j + 1; i < q; ++i) {
            double sum = b0[i * q + j];
            for (int k = 0; k < j; ++k) sum -= l[i * q + k] * l[j * q + k];
            l[i * q + j] = sum / ljj;
        }
    }
    linvNorm2 = 0.0;
    for (int j = 0; j < q; ++j)
        for (int i = 0; i < q; ++i) {
            double value = 0.0;
            if (i == j) {
                value = 1.0 / l[i * q + i];
            } else if (i > j) {
                double sum = 0.0;
                for (int k = j; k < i; ++k) sum -= l[i * q + k] * linv[k * q + j];
                value = sum / l[i * q + i];
            }
            linv[i * q + j] = value;
            linvNorm2 += value * value;
        }
    return true;
}

// The present fit over `mask` as the reference's matrices: false when its inverse is not
// positive definite, or too ill-conditioned for the bounds.
bool referenceMatrices(const HadiSearch& s, GrowthWindow& g, const double* mask) {
    g.q = 0;
    for (int i = 0; i < s.v; ++i)
        if (mask[i] != 0.0) g.admitted[g.q++] = i;
    const int q = g.q;
    if (q == 0) return false;
    double b0[kMaxWindowVariables * kMaxWindowVariables];
    const double normB0 = admittedInverse(s, g, b0);
    double linvNorm2 = 0.0;
    if (!inverseCholeskyFactor(b0, q, g.linv, linvNorm2)) return false;
    double gram[kMaxWindowVariables * kMaxWindowVariables];
    congruence(g.linv, b0, q, gram);
    eigenvalueBounds(gram, q, formRounding(q) * linvNorm2 * normB0, g.gLow, g.gHigh);
    if (!(g.gLow > 0.0) || !std::isfinite(g.gHigh) || !std::isfinite(linvNorm2)) return false;
    g.linvNorm2 = linvNorm2;
    // |y|^2 <= |L^-1|^2 y'B0 y / gLow, so the rounding of a reference distance is below
    // formRounding |B0| |y|^2 <= refMargin d0.
    g.refMargin = formRounding(q) * normB0 * linvNorm2 / g.gLow;
    return g.refMargin < 1e-3;
}

// The distances that a sample of the cases puts about kBandFraction-ths of n before and after
// the edge at rank m (none past the first or the last case).
void bandLimits(const HadiSearch& s, GrowthWindow& g, std::int64_t m, double& low, double& high) {
    const std::int64_t n = s.n;
    const std::int64_t half = bandHalf(n);
    auto* ranked = g.ranked;
    // Every case of a small search; else cases spread by a multiplicative hash, which no period
    // of the file (every 20th case an outlier, say) follows.
    const std::int64_t sampled = std::min<std::int64_t>(n, kBandSample);
    for (std::int64_t k = 0; k < sampled; ++k) {
        const std::uint64_t w = sampled == n ? k : (k * 2654435761ULL + 12345) % n;
        ranked[k].first = s.distance[w];
    }
    const auto quantile = [&](std::int64_t rank) {
        std::int64_t k = std::clamp<std::int64_t>(rank * sampled / n, 0, sampled - 1);
        std::nth_element(ranked, ranked + k, ranked + sampled);
        return ranked[k].first;
    };
    low = m - 1 - half <= 0 ? -HUGE_VAL : quantile(m - 1 - half);
    high = m + half >= n ? HUGE_VAL : quantile(m + half);
}

// The band's cases in rank order into bandColumns, when they fit.
void copyBand(const HadiSearch& s, GrowthWindow& g) {
    const std::int64_t size = g.bandEnd - g.bandStart;
    g.bandCopied = size <= g.bandCapacity;
    if (!g.bandCopied) return;
    for (std::int64_t k = 0; k < size; ++k) {
        const double* row = s.rows + g.ranked[g.bandStart + k].second * s.caseStride;
        for (int i = 0; i < s.v; ++i)
            g.bandColumns[i * g.bandCapacity + k] = row[i * s.variableStride];
    }
}

// The band: the cases between the limits of bandLimits. One pass counts the cases before it
// (their ranks) and gathers the band, which alone is sorted. False when a distance is not
// finite, or the subset is not the first m ranks.
bool rankBand(const HadiSearch& s, GrowthWindow& g, std::int64_t m) {
    double low = 0.0, high = 0.0;
    bandLimits(s, g, m, low, high);
    auto* ranked = g.ranked;
    std::int64_t before = 0, inBand = 0;
    bool finite = true;
    bool consistent = true;  // before the band every case is in the subset, past it none
    // Without a branch on the distances, which fall before, in and past the band in no order:
    // every case is written at the band's next place, which only a case in the band takes.
    for (std::int64_t w = 0; w < s.n; ++w) {
        const double d = s.distance[w];
        finite &= std::isfinite(d);
        const bool member = s.positionOf[w] < m;
        const bool below = d<low, above = d> high;
        before += below;
        consistent &= (!below || member) & (!above || !member);
        ranked[inBand] = {d, static_cast<int>(w)};
        inBand += !below & !above;
    }
    // The runs rest on the subset being the first m ranks: cases tied with the edge may be
    // ranked otherwise than the selection took them.
    if (!finite || !consistent) return false;
    std::copy_backward(ranked, ranked + inBand, ranked + before + inBand);
    g.bandStart = before;
    g.bandEnd = before + inBand;
    std::sort(ranked + g.bandStart, ranked + g.bandEnd);
    for (std::int64_t k = g.bandStart; k < g.bandEnd; ++k)
        if ((s.positionOf[ranked[k].second] < m) != (k < m)) return false;
    copyBand(s, g);
    return true;
}

// After a full pass whose m closest cases are positions 1..m: the present fit becomes the
// reference, when its inverse is positive definite and well enough conditioned for the bounds.
void startReference(HadiSearch& s, const double* mask, std::int64_t m) {
    GrowthWindow& g = *s.window;
    g.valid = false;
    if (!referenceMatrices(s, g, mask) || !rankBand(s, g, m)) return;
    std::memcpy(g.refCentre, s.centre, s.v * sizeof(double));
    std::memcpy(g.refMask, mask, s.v * sizeof(double));
    g.first = m;
    g.last = m - 1;
    g.recomputed = 0;
    g.valid = true;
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

// Bounds of the computed distance of a case at the present fit from its computed reference
// distance d0 (see above): lo and hi of the pencil, delta, and the relative roundings of the
// present distances (curMargin) and of the reference's (refMargin).
struct DistanceBounds {
    double lo = 0.0;
    double hi = 0.0;
    double curMargin = 0.0;
    double refMargin = 0.0;
    double delta = 0.0;
    static constexpr double kWiden = 1e-10;
    double highOf(double d0) const {
        const double root = std::sqrt(hi * std::max(d0, 0.0) / (1.0 - refMargin)) + delta;
        return root * root * (1.0 + curMargin) * (1.0 + kWiden);
    }
    double lowOf(double d0) const {
        const double root = std::sqrt(lo * std::max(d0, 0.0) / (1.0 + refMargin)) - delta;
        return root <= 0.0 ? 0.0 : root * root * (1.0 - curMargin) * (1.0 - kWiden);
    }
};

// The bounds of the present fit against the reference; false when they say nothing.
bool distanceBounds(const HadiSearch& s, const GrowthWindow& g, DistanceBounds& bounds) {
    const int q = g.q;
    const double eps = 0x1p-52;
    // The pencil's bounds from L^-1 B L^-T.
    double b[kMaxWindowVariables * kMaxWindowVariables];
    double pencil[kMaxWindowVariables * kMaxWindowVariables];
    const double normB = admittedInverse(s, g, b);
    congruence(g.linv, b, q, pencil);
    double mLow = 0.0, mHigh = 0.0;
    eigenvalueBounds(pencil, q, formRounding(q) * g.linvNorm2 * normB, mLow, mHigh);
    const double lo = mLow / g.gHigh;
    const double hi = mHigh / g.gLow;
    if (!(lo > 0.0) || !std::isfinite(hi)) return false;
    // lambda_min(B) >= lo lambda_min(B0) >= lo gLow / |L^-1|^2.
    const double curMargin = formRounding(q) * normB * g.linvNorm2 / (lo * g.gLow);
    if (!(curMargin < 1e-3)) return false;
    double deltaSquared = 0.0;
    double shift[kMaxWindowVariables];
    for (int x = 0; x < q; ++x) shift[x] = s.centre[g.admitted[x]] - g.refCentre[g.admitted[x]];
    for (int x = 0; x < q; ++x)
        for (int y = 0; y < q; ++y) deltaSquared += shift[x] * b[x * q + y] * shift[y];
    if (!std::isfinite(deltaSquared)) return false;
    bounds.lo = lo;
    bounds.hi = hi;
    bounds.curMargin = curMargin;
    bounds.refMargin = g.refMargin;
    bounds.delta = std::sqrt(std::max(deltaSquared, 0.0) / (1.0 - curMargin)) *
                       (1.0 + curMargin + 4 * eps) +
                   1e-300;
    return true;
}

// The ranks [a, z] of the run at the edge m - 1: the m-th closest lies within the bounds of the
// m-th rank (at least one of the m closest ranks at or past it, and at least one at or before
// it is among them), so the run holds every rank whose bounds meet those of the ranks
// kRunMargin either side, and every rank the runs since the reference held. False when it
// reaches the band's ends or the runs would have cost too many distances.
bool runAboutEdge(const HadiSearch& s, const GrowthWindow& g, const DistanceBounds& bounds,
                  std::int64_t m, std::int64_t& a, std::int64_t& z) {
    const std::int64_t edge = m - 1;
    const std::pair<double, int>* ranked = g.ranked;
    if (edge - kRunMargin <= g.bandStart || edge + kRunMargin >= g.bandEnd - 1) return false;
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
    if (a <= g.bandStart || z >= g.bandEnd - 1) return false;
    return g.recomputed + (z - a + 1) <= kRunPassesPerReference * s.n;
}

// The distances of the run's cases at the present fit, into WorkF, and their extremes; false
// when one of them is not finite.
bool rankRun(HadiSearch& s, const double* mask, const DistanceBounds& bounds, std::int64_t a,
             std::int64_t z, Extremes& e) {
    const std::pair<double, int>* ranked = s.window->ranked;
    // Before the run every case is in the subset, its distance at most highOf of the rank
    // before it; past it every case is out, at least lowOf of the rank after it.
    e.insideSeed = std::max(s.insideSeed, bounds.highOf(ranked[a - 1].first));
    e.outsideSeed = std::min(s.outsideSeed, bounds.lowOf(ranked[z + 1].first));
    const GrowthWindow& g = *s.window;
    if (g.bandCopied)
        distancesOfColumns(s, mask, g.bandColumns, g.bandCapacity, a - g.bandStart,
                           z + 1 - g.bandStart, g.runDistance);
    double caseDeviation[kMaxWindowVariables];
    const long long selected = s.selected;
    bool finite = true;
    for (std::int64_t k = a; k <= z; ++k) {
        const int w = ranked[k].second;
        const double d = g.bandCopied ? g.runDistance[k - a]
                                      : formDistanceOfRow(s, mask, s.rows + w * s.caseStride,
                                                          s.variableStride, caseDeviation);
        s.distance[w] = d;
        finite &= d - d == 0.0;
        rankCaseInAnyOrder(e, d, w, s.positionOf[w] < selected);
    }
    return finite;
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
    DistanceBounds bounds;
    if (!distanceBounds(s, g, bounds)) return false;
    std::int64_t a = 0, z = -1;
    if (!runAboutEdge(s, g, bounds, m, a, z)) return false;
    Extremes e;
    if (!rankRun(s, mask, bounds, a, z, e)) return false;  // the full pass sees to it
    if (!selectFromExtremes(s, e, m)) return false;
    g.first = a;
    g.last = z;
    g.recomputed += z - a + 1;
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
