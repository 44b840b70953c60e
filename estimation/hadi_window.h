// The growth's window of HADI's forward search (estimation/hadi_window.cpp): its state, and
// the references and bounds it rests on (estimation/hadi_window_reference.cpp). Private to them.
#ifndef ORV_ESTIMATION_HADI_WINDOW_H
#define ORV_ESTIMATION_HADI_WINDOW_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "estimation/hadi_fast.h"
#include "estimation/hadi_search.h"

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
// The distances the runs since the band's reference may recompute, in bands, before the band is
// measured again.
constexpr std::int64_t kRunsPerBandReference = 4;

// The band's half width in ranks for n cases.
inline std::int64_t bandHalf(std::int64_t n) {
    return std::max<std::int64_t>(kMinBandHalf, n / kBandFraction);
}
// The band is copied in rank order (GrowthWindow::bandColumns) when it holds at most this many
// half widths (a band of about two of them is the rule).
constexpr std::int64_t kBandCopyFactor = 8;

// A reference fit: its centre and what the bounds read of its inverse B0 = L L'.
struct ReferenceFit {
    double linv[kMaxWindowVariables * kMaxWindowVariables] = {};  // L^-1, row-major q x q
    double gLow = 0.0;  // the eigenvalues of L^-1 B0 L^-T as computed lie in [gLow, gHigh]
    double gHigh = 0.0;
    double linvNorm2 = 0.0;    // |L^-1|_F^2
    double refMargin = 0.0;    // relative rounding of the reference distances
    double* centre = nullptr;  // v
};

// The band's own reference. Once the runs about the edge have grown (the bounds widen with every
// step from the reference), the band alone is measured again at the present fit and sorted
// anew, so that the runs start small again, without a full pass: the cases outside the band are
// kept on their sides by the bounds of the full pass's reference (`outer`), those in it by the
// band's (`inner`, the full pass's own until the band is first measured again).
struct GrowthWindow {
    void* block = nullptr;
    bool valid = false;    // a reference is in use
    bool partial = false;  // WorkF holds distances of older fits too
    int q = 0;             // the admitted variables, 0-based
    int admitted[kMaxWindowVariables] = {};
    ReferenceFit outer;                       // the full pass's: ranks outside the band
    ReferenceFit inner;                       // the band's: ranks [bandStart, bandEnd)
    bool innerIsOuter = true;                 // the band not measured again since the full pass
    std::int64_t bandStart = 0, bandEnd = 0;  // ranks [bandStart, bandEnd) sorted
    double bandLow = 0.0, bandHigh = 0.0;     // reference distances before and past the band
    std::int64_t first = 0, last = -1;  // the ranks the runs have held since the band's reference
    std::int64_t recomputed = 0;        // distances recomputed since the full pass
    std::int64_t recomputedInBand = 0;  // distances the runs recomputed since the band's reference
    double* refMask = nullptr;          // v
    double* heldCentre = nullptr;       // v: the fit whose distances WorkF holds (or will)
    double* heldPacked = nullptr;       // packedSize(v)
    double* heldMask = nullptr;         // v
    double* keptCentre = nullptr;       // v: the present fit while WorkF is brought up to date
    double* keptPacked = nullptr;       // packedSize(v)
    std::pair<double, int>* ranked = nullptr;  // n: (reference distance, 0-based case) by rank
    // The band's cases in rank order, column by column (variable i of rank bandStart + k at
    // bandColumns[i bandCapacity + k]), when the band fits: a run then reads them in sequence,
    // eight cases a vector pass, instead of one case at a time from all over the cases.
    std::int64_t bandCapacity = 0;
    bool bandCopied = false;
    double* bandColumns = nullptr;  // v x bandCapacity
    double* runDistance = nullptr;  // bandCapacity: the distances of a run, by rank
    // Room for sorting the band by buckets (see sortBand): bandCapacity pairs and counts.
    std::pair<double, int>* sortRoom = nullptr;
    int* bucketStart = nullptr;  // bandCapacity + 1
};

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

// ----- the references (hadi_window_reference.cpp) -----

// The bounds of the present fit against reference r; false when they say nothing.
bool distanceBounds(const HadiSearch& s, const GrowthWindow& g, const ReferenceFit& r,
                    DistanceBounds& bounds);
// After a full pass whose m closest cases are positions 1..m: the present fit becomes the
// reference, when its inverse is positive definite and well enough conditioned for the bounds.
void startReference(HadiSearch& s, const double* mask, std::int64_t m);
// The band's pairs (reference distance, case), all distances finite, sorted as std::sort sorts
// them.
void sortBand(GrowthWindow& g);
// After a step that measured the whole band: the band sorted anew and the present fit its
// reference (or the window given up).
void measureBandAgain(HadiSearch& s, GrowthWindow& g, std::int64_t m);

}  // namespace orv::hadi_search

#endif  // ORV_ESTIMATION_HADI_WINDOW_H
