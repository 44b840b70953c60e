// The growth's subset moments of HADI's forward search (estimation/hadi.cpp), from exact sums.
//
// Between two growth steps the subset gains a case and trades a few; summing its h cases anew
// at every step makes the search O(n^2 v^2). Instead the sums of the values and of their
// products over the subset are kept exact (fixed-point integers, exact_sums.h), updated with
// only the cases that enter or leave, and each step's means and covariance are rounded once
// from them: the mean is the correctly rounded sum / h, the covariance element the correctly
// rounded (h Sxy - Sx Sy) / (h (h - 1)), the exact centred cross-product about the exact
// means. A running sum of the h cases in order, as the case-by-case search forms it, rounds
// at every addition and lies within about sqrt(h) eps (at worst h eps) of those exact values,
// relative to the sum of the magnitudes of its terms; these are the exact values rounded once.
// The growth therefore fits the same subsets up to those roundings, and the final estimates,
// over the cases inside the cutoff, are summed case by case as before.
#include <cstddef>
#include <cstdint>

#include "estimation/hadi_fast.h"
#include "estimation/hadi_search.h"
#include "module/module_state.h"
#include "platform/exact_sums.h"
#include "platform/kernel_services.h"
#include "platform/packed_matrix.h"

namespace orv::hadi_search {

// Sets up the sums over the retained variables for the growth: false (the growth then sums
// case by case) when their values do not fit a fixed point or the kernel gives no room.
bool startExactMoments(HadiSearch& s) {
    exact_sums::Range range;
    for (int i = 1; i <= s.v; ++i)
        if (isRetained(s, i))
            for (int w = 1; w <= s.n; ++w) range.include(caseValue(s, w, i));
    if (!exact_sums::unitOf(range, s.unitExponent)) return false;
    const std::size_t sums = static_cast<std::size_t>(s.v) + packedSize(s.v);
    const std::size_t bytes = sums * sizeof(exact_sums::Sum) +
                              static_cast<std::size_t>(s.n) * (2 * sizeof(int) + 1);
    if (!reallocate_mem_ex(&s.exactBlock, bytes, 1, kModuleNumber)) return false;
    auto* block = static_cast<unsigned char*>(s.exactBlock);
    s.sumX = reinterpret_cast<exact_sums::Sum*>(block);
    s.sumXY = s.sumX + s.v;
    s.positionOf = reinterpret_cast<int*>(block + sums * sizeof(exact_sums::Sum));
    s.changed = s.positionOf + s.n;
    s.inSums = reinterpret_cast<unsigned char*>(s.changed + s.n);
    for (std::size_t k = 0; k < sums; ++k) exact_sums::clear(s.sumX[k]);
    for (int w = 0; w < s.n; ++w) s.inSums[w] = 0;
    s.changedCount = 0;
    distancesByCase(s);
    rebuildPositions(s);
    return true;
}

// Adds case w to the sums (sign +1) or takes it out (-1).
void changeSums(HadiSearch& s, int w, int sign) {
    for (int i = 1; i <= s.v; ++i) {
        if (!isRetained(s, i)) continue;
        const double xi = caseValue(s, w, i);
        exact_sums::addValue(s.sumX[i - 1], xi, s.unitExponent, sign);
        for (int j = 1; j <= i; ++j)
            if (isRetained(s, j))
                exact_sums::addProduct(s.sumXY[packedIndex(i, j)], xi, caseValue(s, w, j),
                                       s.unitExponent, sign);
    }
}

// The subset becomes the first h ordered cases: the cases that crossed its edge since the last
// refit (every case, after the ordering was rebuilt) are added or taken out; then the means
// and covariance of refitSubset, rounded from the sums.
void exactSubsetMoments(HadiSearch& s, int h) {
    auto settle = [&s, h](int w) {
        const bool member = s.positionOf[w] < h;
        if (member == (s.inSums[w] != 0)) return;
        changeSums(s, w + 1, member ? +1 : -1);
        s.inSums[w] = member ? 1 : 0;
    };
    if (s.changedAll)
        for (int w = 0; w < s.n; ++w) settle(w);
    else
        for (std::int64_t k = 0; k < s.changedCount; ++k) settle(s.changed[k]);
    s.changedAll = false;
    s.changedCount = 0;
    s.selected = h;
    for (int i = 1; i <= s.v; ++i) {
        const bool retained = isRetained(s, i);
        s.flags[i - 1] = retained ? 1.0f : 0.0f;
        s.centre[i - 1] = retained ? exact_sums::roundedMean(s.sumX[i - 1], h, s.unitExponent)
                                   : 0.0;
        for (int j = 1; j <= i; ++j)
            s.packed[packedIndex(i, j)] = retained && isRetained(s, j)
                                              ? exact_sums::roundedCentredProduct(
                                                    s.sumXY[packedIndex(i, j)], s.sumX[i - 1],
                                                    s.sumX[j - 1], h, h - 1, s.unitExponent)
                                              : 0.0;
    }
}

// The refit of a growth step: from the exact sums when the growth keeps them, else in order.
void refitSubset(HadiSearch& s, int h) {
    if (s.exactMoments)
        exactSubsetMoments(s, h);
    else
        refitInOrder(s, h);
}

}  // namespace orv::hadi_search
