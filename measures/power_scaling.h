// Scaling by powers of two, which is exact in binary floating point: values far from 1 in
// magnitude are brought near 1 before squares and products are formed from them, so that
// those stay finite and normal, and results are scaled back at the end. Values within
// 2^+-256 are never scaled, so results on them are the same to the bit as without scaling.
#ifndef ORV_MEASURES_POWER_SCALING_H
#define ORV_MEASURES_POWER_SCALING_H

#include <cmath>

// Within 2^+-256, squares and products over any number of cases stay normal and finite.
inline constexpr int kScaleBand = 256;
inline constexpr double kScaleBandTop = 0x1p256;

// The exponent e of a variable's scale 2^e after value x, given its exponent so far (`set`:
// a nonzero value has fixed it). The first nonzero value fixes it (0 within the band); after
// that it only grows, when a value is beyond the band above it.
inline int scaleExponentFor(double x, int e, bool set) {
    if (x == 0.0 || !std::isfinite(x)) return e;
    if (set && e == 0 && std::fabs(x) <= kScaleBandTop) return 0;  // the common case
    const int k = std::ilogb(x);
    if (!set) return k >= -kScaleBand && k <= kScaleBand ? 0 : k;
    return k > e + kScaleBand ? k : e;
}

// The exponent for values whose largest magnitude is `largest`: 0 within the band.
inline int scaleExponentOfLargest(double largest) { return scaleExponentFor(largest, 0, false); }

// x on the scale 2^e.
inline double scaledBy(double x, int e) { return e == 0 ? x : std::ldexp(x, -e); }

// A result that holds e powers of two back in data units; `missing` when it does not fit a
// double (or was missing).
inline double unscaledOrMissing(double value, int e, double missing) {
    if (value == missing) return missing;
    const double back = e == 0 ? value : std::ldexp(value, e);
    return std::isfinite(back) ? back : missing;
}

#endif  // ORV_MEASURES_POWER_SCALING_H
