// The module-wide state of the moment passes (measures/moment_pass.h), and the byte form of the
// exact state of the last pass for a distributed run.
#include "measures/moment_pass.h"

#include <new>
#include <vector>

#include "measures/moments.h"

namespace moment_detail {

MomentPass gMomentPass;

// The list only grows and entry v always holds v, so after a call with nvar 5 a call with 3
// returns the same five entries. A later call with a larger nvar may reallocate it and invalidate
// earlier pointers.
const int* allVariables(int nvar) {
    std::vector<int>& list = gMomentPass.variableList;
    if (list.size() < static_cast<std::size_t>(nvar)) {
        list.resize(static_cast<std::size_t>(nvar));
        for (int v = 0; v < nvar; ++v) list[static_cast<std::size_t>(v)] = v;
    }
    return list.data();
}

DistanceBlock distanceBlock(const BlockLayout& b, int rows) {
    return DistanceBlock{b.caseMatrix,   b.capacity,  rows,     b.nvar,
                         b.hasFrequency, b.hasWeight, b.missing};
}

BlockLayout restOf(const BlockLayout& b, int first) {
    BlockLayout rest = b;
    // Columns lie `capacity` apart, so moving the base by first - 1 shifts every column alike,
    // frequency and weight included: with first = 4, row 1 of the rest is row 4 of b. The layout
    // holds no row count, so the caller must shorten its own.
    rest.caseMatrix += first - 1;
    return rest;
}

bool handedToRunningSums(DistanceStep step, const DistanceHandover& handover) {
    if (step != DistanceStep::HandedOver) return false;
    MomentPass& pass = gMomentPass;
    pass.exactDistances = false;
    pass.scales.reset(1);
    pass.scales.exponent[0] = handover.exponent;
    // While this flag is 0, scaleRow lets the first nonzero value choose the exponent without
    // rescaling any sums.
    pass.scales.set[0] = handover.anyValue ? 1 : 0;
    pass.scales.any = handover.exponent != 0;
    return true;
}

}  // namespace moment_detail

using namespace moment_detail;

bool ExactMomentStateBytes(const int& listwise, std::vector<unsigned char>& bytes) {
    try {
        if (listwise != 0) {
            if (gMomentPass.exact.mode != ExactMode::Exact || !gMomentPass.exact.state.exact())
                return false;
            bytes = gMomentPass.exact.state.serialise();
        } else {
            if (gMomentPass.exactPairs.mode != ExactMode::Exact ||
                !gMomentPass.exactPairs.state.exact())
                return false;
            bytes = gMomentPass.exactPairs.state.serialise();
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}
