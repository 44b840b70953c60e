// A large block of PAIRWISE cases summed as parts on the kernel's threads: each part fills its own
// exact pair sums (measures/pairwise_moment_state.h) from zero over a fixed range of the block's
// rows, and the parts are merged in part order. The merge is exact, so the result has the bits of
// the serial pass whatever the threads; the partition follows from the block's shape alone
// (measures/block_parts.h).
#ifndef ORV_MEASURES_PAIRWISE_PARTS_H
#define ORV_MEASURES_PAIRWISE_PARTS_H

#include <cstddef>

#include "measures/pairwise_moment_state.h"

enum class PartsOutcome {
    Serial,  // one thread, or a block too small to pay for the threads: nothing done
    Added,   // every part summed and merged into the state
    Failed,  // a part could not be held exactly, threw or ran out of memory, or the merge could
             // not be held: the state unchanged, once every part had stopped
};

// Adds rows 0 .. rows-1 of the block (variable v, 0-based, of row k at columns[v * stride + k];
// a value equal to `missing` is absent) to `state` in parts. After Failed the caller sums the
// block serially, which meets the case the exact sums cannot hold in case order.
PartsOutcome addPairwiseInParts(PairwiseMomentState& state, const double* columns,
                                std::size_t stride, int rows, double missing);

// Gives back the parts' sums once a pass is over.
void releasePairwiseParts();

#endif  // ORV_MEASURES_PAIRWISE_PARTS_H
