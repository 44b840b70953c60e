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

#include <cmath>
#include <cstddef>
#include <vector>

#include "measures/moment_traits.h"
#include "measures/power_scaling.h"
#include "platform/packed_matrix.h"

namespace moment_detail {

// The slot of variable v (0-based) for the measure.
template <int Code>
constexpr int scaleSlot(int v) {
    return isDistance(Code) ? 0 : v;
}

// The exponent of each variable's scale (slot 0 only for distances) for the accumulation in
// progress, and after it the scales its sums are on; reset when the sums are still empty.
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

    // Fixes the exponent of slot `slot` (0-based) for values whose largest magnitude is below
    // 2^highestBit, as sums handed over from exact sums need it.
    void fixForHighestBit(int slot, int highestBit) {
        const int e = scaleExponentOfLargest(std::ldexp(1.0, highestBit - 1));
        exponent[static_cast<std::size_t>(slot)] = e;
        set[static_cast<std::size_t>(slot)] = 1;
        if (e != 0) any = true;
    }

    // Brings the present values of a row (x[v] for the listed 0-based variables) into their
    // slots' scales, first growing any exponent the row needs; `rescale(slot, shift)` moves the
    // sums made so far by 2^-shift for that slot.
    template <int Code, typename Rescale>
    void scaleRow(double* x, const int* variables, int count, Rescale rescale) {
        for (int a = 0; a < count; ++a) {
            const int v = variables[a];
            const std::size_t slot = static_cast<std::size_t>(scaleSlot<Code>(v));
            const int e = exponent[slot];
            const bool wasSet = set[slot] != 0;
            const int next = scaleExponentFor(x[v], e, wasSet);
            if (x[v] != 0.0) set[slot] = 1;
            if (next != e) {
                // Before its first nonzero value a variable's sums are all 0: nothing to move.
                if (wasSet) rescale(static_cast<int>(slot), next - e);
                exponent[slot] = next;
                any = true;
            }
        }
        if (!any) return;
        for (int a = 0; a < count; ++a) {
            const int v = variables[a];
            x[v] = scaledBy(x[v], of(scaleSlot<Code>(v)));
        }
    }

    // The same in a part of a parallel pass, where the exponents stay as they are: `partSet` is
    // the part's own copy of the flags. False when the row would change an exponent; the block
    // then runs serially, so that the rescaling happens in case order.
    template <int Code>
    bool scaleRowFixed(double* x, const int* variables, int count, unsigned char* partSet) const {
        for (int a = 0; a < count; ++a) {
            const int v = variables[a];
            const std::size_t slot = static_cast<std::size_t>(scaleSlot<Code>(v));
            const int e = exponent[slot];
            if (scaleExponentFor(x[v], e, partSet[slot] != 0) != e) return false;
            if (x[v] != 0.0) partSet[slot] = 1;
        }
        if (!any) return true;
        for (int a = 0; a < count; ++a) {
            const int v = variables[a];
            x[v] = scaledBy(x[v], of(scaleSlot<Code>(v)));
        }
        return true;
    }

    // The power of two that element (i, j) of the sums of measure `code` holds.
    int sumExponent(int code, int i, int j) const {
        if (!any) return 0;
        // A distance is scaled back after its root or mean is taken: it holds the scale once.
        if (isDistance(code)) return of(0);
        return of(i - 1) + of(j - 1);
    }

    // The exponent of variable v's scale (1-based) in the last moment accumulation.
    int exponentOf(int v) const {
        const std::size_t slot = static_cast<std::size_t>(v - 1);
        return any && slot < exponent.size() ? exponent[slot] : 0;
    }
};

// The packed sums of measure Code moved by 2^-shift as the scale of slot `slot` grows: for a
// distance every sum (by the power of the scale it holds), else variable slot + 1's row and
// column (the diagonal twice).
template <int Code>
void rescalePackedSums(double* packed, int nvar, int slot, int shift) {
    if constexpr (isDistance(Code)) {
        const std::size_t size = packedSize(nvar);
        for (std::size_t k = 0; k < size; ++k)
            packed[k] = std::ldexp(packed[k], -distancePower(Code) * shift);
    } else {
        const int v = slot + 1;
        for (int j = 1; j <= nvar; ++j) {
            double& e = packed[j >= v ? packedIndex(j, v) : packedIndex(v, j)];
            e = std::ldexp(e, j == v ? -2 * shift : -shift);
        }
    }
}

}  // namespace moment_detail

#endif  // ORV_MEASURES_MOMENT_SCALES_H
