// The power-of-two scales of a moment pass. Values far from 1 in magnitude (beyond 2^+-256) are
// scaled by a power of two before they are accumulated, one exponent per variable (one for all
// variables of a distance, whose differences need a common scale), and the sums are scaled back
// when the measure is formed. Scaling by 2^k is exact, so squares and products that would
// overflow or underflow stay in range and every other result is the same to the bit; a
// variable's exponent only grows, and when it does the sums already made are rescaled (exactly,
// up to terms now below 2^-256 of the largest). A result that does not fit a double after
// scaling back is the MissingCode.
#ifndef ORV_MEASURES_MOMENT_SCALES_H
#define ORV_MEASURES_MOMENT_SCALES_H

#include <cstddef>
#include <vector>

#include "measures/moment_traits.h"
#include "measures/power_scaling.h"

namespace moment_detail {

// The exponent of each variable's scale (slot 0 only for distances) for the accumulation in
// progress; reset when the sums are still empty.
struct Scales {
    std::vector<int> exponent;
    std::vector<unsigned char> set;  // the first nonzero value fixed the exponent
    bool any = false;                // an exponent is not 0
    void reset(int slots) {
        exponent.assign(static_cast<std::size_t>(slots), 0);
        set.assign(static_cast<std::size_t>(slots), 0);
        any = false;
    }
    int of(int slot) const { return exponent[static_cast<std::size_t>(slot)]; }
};
// The scales of the accumulation in progress (and, after it, of its sums).
extern Scales gScales;

// The slot of variable v (0-based) for the measure.
template <int Code>
constexpr int scaleSlot(int v) {
    return isDistance(Code) ? 0 : v;
}

// Brings the present values of a row (x[v] for the listed 0-based variables) into their slots'
// scales, first growing any exponent the row needs; `rescale(slot, shift)` moves the sums made
// so far by 2^-shift for that slot.
template <int Code, typename Rescale>
void scaleRow(double* x, const int* variables, int count, Rescale rescale) {
    for (int a = 0; a < count; ++a) {
        const int v = variables[a];
        const std::size_t slot = static_cast<std::size_t>(scaleSlot<Code>(v));
        const int e = gScales.exponent[slot];
        const bool wasSet = gScales.set[slot] != 0;
        const int next = scaleExponentFor(x[v], e, wasSet);
        if (x[v] != 0.0) gScales.set[slot] = 1;
        if (next != e) {
            // Before its first nonzero value a variable's sums are all 0: nothing to move.
            if (wasSet) rescale(static_cast<int>(slot), next - e);
            gScales.exponent[slot] = next;
            gScales.any = true;
        }
    }
    if (!gScales.any) return;
    for (int a = 0; a < count; ++a) {
        const int v = variables[a];
        x[v] = scaledBy(x[v], gScales.of(scaleSlot<Code>(v)));
    }
}

// The same in a part of a parallel pass, where the exponents stay as they are: `set` is the
// part's own copy of the flags. False when the row would change an exponent; the block then
// runs serially, so that the rescaling happens in case order.
template <int Code>
bool scaleRowFixed(double* x, const int* variables, int count, unsigned char* set) {
    for (int a = 0; a < count; ++a) {
        const int v = variables[a];
        const std::size_t slot = static_cast<std::size_t>(scaleSlot<Code>(v));
        const int e = gScales.exponent[slot];
        if (scaleExponentFor(x[v], e, set[slot] != 0) != e) return false;
        if (x[v] != 0.0) set[slot] = 1;
    }
    if (!gScales.any) return true;
    for (int a = 0; a < count; ++a) {
        const int v = variables[a];
        x[v] = scaledBy(x[v], gScales.of(scaleSlot<Code>(v)));
    }
    return true;
}


// The power of two that element (i, j) of the sums holds.
inline int sumExponent(int code, int i, int j) {
    if (!gScales.any) return 0;
    // A distance is scaled back after its root or mean is taken: it holds the scale once.
    if (isDistance(code)) return gScales.of(0);
    return gScales.of(i - 1) + gScales.of(j - 1);
}

// The exponent of variable v's scale (1-based) in the last moment accumulation.
inline int scaleExponentOf(int v) {
    const std::size_t slot = static_cast<std::size_t>(v - 1);
    return gScales.any && slot < gScales.exponent.size() ? gScales.exponent[slot] : 0;
}


}  // namespace moment_detail

#endif  // ORV_MEASURES_MOMENT_SCALES_H
