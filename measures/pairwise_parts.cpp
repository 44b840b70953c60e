// PAIRWISE exact pair sums of one block in parts; see measures/pairwise_parts.h.
#include "measures/pairwise_parts.h"

#include <array>
#include <utility>

#include "measures/block_parts.h"
#include "platform/packed_matrix.h"

namespace {

// Doubles a part's pair sums take: a count and five exact sums a pair.
constexpr std::size_t kDoublesPerPair = 1 + 5 * sizeof(exact_sums::Sum) / sizeof(double);

// The parts' own sums, kept from block to block of a pass so that a block allocates nothing.
std::array<PairwiseMomentState, kMaxBlockParts> gParts;

// The body of the pass: part k sums its rows into its own empty state. A part that cannot
// (a value the exact sums cannot hold, memory, an exception) says so in `held` and stops; the
// others go on, and the caller looks at every part only once all have stopped.
struct PairwisePartPass {
    const double* columns;
    std::size_t stride;
    double missing;
    int nvar;
    std::array<bool, kMaxBlockParts> held{};
    void operator()(int part, int first, int last) {
        const auto k = static_cast<std::size_t>(part);
        held[k] = false;
        try {
            PairwiseMomentState& s = gParts[k];
            // reset reuses the part's arrays of the last block: no allocation after the first.
            if (!s.reset(nvar)) return;
            if (last >= first &&
                !s.addCases(columns + (first - 1), stride, last - first + 1, missing))
                return;
            held[k] = true;
        } catch (...) {
            held[k] = false;
        }
    }
};

}  // namespace

PartsOutcome addPairwiseInParts(PairwiseMomentState& state, const double* columns,
                                std::size_t stride, int rows, double missing) {
    // One thread keeps the serial pass (the merge is exact, so the bits are the same either way).
    if (parallel_threads_ex() <= 1) return PartsOutcome::Serial;
    const int nvar = state.variables();
    const std::size_t pairs = packedSize(nvar);
    const int parts = blockParts(rows, pairs, pairs * kDoublesPerPair);
    if (parts <= 1) return PartsOutcome::Serial;
    PairwisePartPass pass{columns, stride, missing, nvar};
    runBlockParts(rows, parts, pass);
    for (int k = 0; k < parts; ++k)
        if (!pass.held[static_cast<std::size_t>(k)]) return PartsOutcome::Failed;
    try {
        PairwiseMomentState merged = state;
        for (int k = 0; k < parts; ++k)
            if (!merged.merge(gParts[static_cast<std::size_t>(k)])) return PartsOutcome::Failed;
        std::swap(state, merged);
    } catch (...) {
        return PartsOutcome::Failed;
    }
    return PartsOutcome::Added;
}

void releasePairwiseParts() {
    for (PairwiseMomentState& s : gParts) s = PairwiseMomentState{};
}
