// The references of the growth's window (estimation/hadi_window.cpp): the fits whose distances
// rank the band about the subset's edge, and the bounds of a later fit's distances from them
// (see the head of hadi_window.cpp for the inequality and its roundings).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "estimation/hadi_fast.h"
#include "estimation/hadi_search.h"
#include "estimation/hadi_window.h"
#include "platform/packed_matrix.h"

namespace orv::hadi_search {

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
// The present fit over the admitted variables as reference r (its centre too): false when its
// inverse is not positive definite, or too ill-conditioned for the bounds.
bool fitMatrices(const HadiSearch& s, const GrowthWindow& g, ReferenceFit& r) {
    const int q = g.q;
    double b0[kMaxWindowVariables * kMaxWindowVariables];
    const double normB0 = admittedInverse(s, g, b0);
    double linvNorm2 = 0.0;
    if (!inverseCholeskyFactor(b0, q, r.linv, linvNorm2)) return false;
    double gram[kMaxWindowVariables * kMaxWindowVariables];
    congruence(r.linv, b0, q, gram);
    eigenvalueBounds(gram, q, formRounding(q) * linvNorm2 * normB0, r.gLow, r.gHigh);
    if (!(r.gLow > 0.0) || !std::isfinite(r.gHigh) || !std::isfinite(linvNorm2)) return false;
    r.linvNorm2 = linvNorm2;
    // |y|^2 <= |L^-1|^2 y'B0 y / gLow, so the rounding of a reference distance is below
    // formRounding |B0| |y|^2 <= refMargin d0.
    r.refMargin = formRounding(q) * normB0 * linvNorm2 / r.gLow;
    std::memcpy(r.centre, s.centre, s.v * sizeof(double));
    return r.refMargin < 1e-3;
}

// The present fit over `mask` as the full pass's reference, and the band's: false when its
// inverse is not positive definite, or too ill-conditioned for the bounds.
bool referenceMatrices(const HadiSearch& s, GrowthWindow& g, const double* mask) {
    g.q = 0;
    for (int i = 0; i < s.v; ++i)
        if (mask[i] != 0.0) g.admitted[g.q++] = i;
    if (g.q == 0 || !fitMatrices(s, g, g.outer)) return false;
    double* innerCentre = g.inner.centre;
    g.inner = g.outer;
    g.inner.centre = innerCentre;
    std::memcpy(innerCentre, s.centre, s.v * sizeof(double));
    g.innerIsOuter = true;
    return true;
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

// Buckets of a band sort hold about one case each; past this many in one (distances far from
// evenly spread) the band is sorted by comparisons alone.
constexpr int kMostInABucket = 32;

// The band's pairs (finite distance, case) in increasing order, as std::sort orders them: by
// buckets of equal widths of distance, in which an insertion sort then orders the few pairs of
// each (a bucket's number only rises with the distance, so no pair crosses a bucket's border).
// The band is sorted once at every reference, and mostly there are a few thousand cases in it.
void sortBand(GrowthWindow& g) {
    std::pair<double, int>* pair = g.ranked + g.bandStart;
    const std::int64_t count = g.bandEnd - g.bandStart;
    if (count > g.bandCapacity || count < 2) return std::sort(pair, pair + count);
    double low = pair[0].first, high = low;
    for (std::int64_t k = 1; k < count; ++k) {
        low = std::min(low, pair[k].first);
        high = std::max(high, pair[k].first);
    }
    const double scale = high > low ? (count - 1) / (high - low) : 0.0;
    const auto bucketOf = [&](double d) {
        return static_cast<int>(std::min<double>((d - low) * scale, count - 1));
    };
    int* start = g.bucketStart;
    std::fill(start, start + count + 1, 0);
    for (std::int64_t k = 0; k < count; ++k) ++start[bucketOf(pair[k].first) + 1];
    int most = 0;
    for (std::int64_t b = 0; b < count; ++b) {
        most = std::max(most, start[b + 1]);
        start[b + 1] += start[b];
    }
    if (most > kMostInABucket) return std::sort(pair, pair + count);
    std::pair<double, int>* room = g.sortRoom;
    for (std::int64_t k = 0; k < count; ++k) room[start[bucketOf(pair[k].first)]++] = pair[k];
    for (std::int64_t k = 0; k < count; ++k) {
        const std::pair<double, int> p = room[k];
        std::int64_t j = k;
        for (; j > 0 && p < pair[j - 1]; --j) pair[j] = pair[j - 1];
        pair[j] = p;
    }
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
    g.bandLow = low;
    g.bandHigh = high;
    g.bandStart = before;
    g.bandEnd = before + inBand;
    sortBand(g);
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
    std::memcpy(g.refMask, mask, s.v * sizeof(double));
    g.first = m;
    g.last = m - 1;
    g.recomputed = 0;
    g.recomputedInBand = 0;
    g.valid = true;
}

// The bounds of the present fit against the reference; false when they say nothing.
bool distanceBounds(const HadiSearch& s, const GrowthWindow& g, const ReferenceFit& r,
                    DistanceBounds& bounds) {
    const int q = g.q;
    const double eps = 0x1p-52;
    // The pencil's bounds from L^-1 B L^-T.
    double b[kMaxWindowVariables * kMaxWindowVariables];
    double pencil[kMaxWindowVariables * kMaxWindowVariables];
    const double normB = admittedInverse(s, g, b);
    congruence(r.linv, b, q, pencil);
    double mLow = 0.0, mHigh = 0.0;
    eigenvalueBounds(pencil, q, formRounding(q) * r.linvNorm2 * normB, mLow, mHigh);
    const double lo = mLow / r.gHigh;
    const double hi = mHigh / r.gLow;
    if (!(lo > 0.0) || !std::isfinite(hi)) return false;
    // lambda_min(B) >= lo lambda_min(B0) >= lo gLow / |L^-1|^2.
    const double curMargin = formRounding(q) * normB * r.linvNorm2 / (lo * r.gLow);
    if (!(curMargin < 1e-3)) return false;
    double deltaSquared = 0.0;
    double shift[kMaxWindowVariables];
    for (int x = 0; x < q; ++x) shift[x] = s.centre[g.admitted[x]] - r.centre[g.admitted[x]];
    for (int x = 0; x < q; ++x)
        for (int y = 0; y < q; ++y) deltaSquared += shift[x] * b[x * q + y] * shift[y];
    if (!std::isfinite(deltaSquared)) return false;
    bounds.lo = lo;
    bounds.hi = hi;
    bounds.curMargin = curMargin;
    bounds.refMargin = r.refMargin;
    bounds.delta = std::sqrt(std::max(deltaSquared, 0.0) / (1.0 - curMargin)) *
                       (1.0 + curMargin + 4 * eps) +
                   1e-300;
    return true;
}

// After a step that measured the whole band (its distances by the band's old ranks in the run's
// distances): the band sorted by them, copied in that order, and the present fit its reference.
// The window is given up where the subset is not the first m ranks (ties at the edge) or the fit
// cannot be a reference.
void measureBandAgain(HadiSearch& s, GrowthWindow& g, std::int64_t m) {
    std::pair<double, int>* ranked = g.ranked;
    for (std::int64_t k = g.bandStart; k < g.bandEnd; ++k)
        ranked[k].first = g.runDistance[k - g.bandStart];
    sortBand(g);
    g.valid = false;
    for (std::int64_t k = g.bandStart; k < g.bandEnd; ++k)
        if ((s.positionOf[ranked[k].second] < m) != (k < m)) return;
    if (!fitMatrices(s, g, g.inner)) return;
    copyBand(s, g);
    g.innerIsOuter = false;
    g.first = m;
    g.last = m - 1;
    g.recomputedInBand = 0;
    g.valid = true;
}

}  // namespace orv::hadi_search
