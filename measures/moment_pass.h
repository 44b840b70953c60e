// The state a moment pass keeps between calls (the blocks of one by-group), in one struct:
// the scales (measures/moment_scales.h), the room of the parts and chunks, the exact sums, and
// what the finish leaves for the standard deviations.
#ifndef ORV_MEASURES_MOMENT_PASS_H
#define ORV_MEASURES_MOMENT_PASS_H

#include <array>
#include <vector>

#include "measures/block_parts.h"
#include "measures/exact_distances.h"
#include "measures/listwise_chunks.h"
#include "measures/moment_rows.h"
#include "measures/moment_scales.h"
#include "measures/moment_state.h"
#include "measures/pairwise_moment_state.h"

namespace moment_detail {

// The chunk of the serial pass and its carry: with rows carried over, the running sums before
// the unfinished chunk went into them (and the scales then), and after, by which the next call
// knows the sums as the ones it left.
struct ListwiseCarry {
    int code = 0;
    ListwiseChunk chunk;
    std::vector<double> before;
    std::vector<double> after;
    Scales scalesBefore;
};

// The exact listwise sums (measures/exact_listwise.cpp) and how the pass keeps its sums.
struct ExactListwise {
    ExactMode mode = ExactMode::Off;
    // The arrays the exact sums last wrote (their N and W), by which the next call knows its
    // own accumulation: another one started in between took the exact sums, and this one goes
    // on in the running sums the arrays hold.
    const double* owner = nullptr;
    double ownerN = 0.0, ownerW = 0.0;
    MomentState state;
    ListwiseChunk chunk;                            // the serial pass's cases in hand
    std::array<MomentState, kMaxBlockParts> parts;  // a parallel pass's partial sums
};

// PAIRWISE SSCP, COVARIANCE and PEARSON keep exact sums per pair
// (measures/pairwise_moment_state.h), 256 cases at a time, as the listwise ones do (whole-number
// frequencies count as repeated cases; with a weight, each case's mass); from the first case the
// exact sums cannot hold on, the running pair sums take over case by case.
struct ExactPairwise {
    ExactMode mode = ExactMode::Off;
    PairwiseMomentState state;
    std::vector<double> chunk;      // the cases in hand, column by column
    std::vector<double> frequency;  // their frequencies, with a frequency variable
    std::vector<double> mass;       // their masses, with a weight variable
    std::vector<int> row;           // their rows in the block
    int rows = 0;
};

// What a moment pass keeps from one call to the next. The running sums themselves (the packed
// sums, the means, N and W; for PAIRWISE also the pair means, squares, counts and weights) are
// the run driver's arrays, which every call receives; this holds the rest: the scales the sums
// are on, the room of the parts and chunks, the exact sums, and what the finish leaves for the
// standard deviations and for a correlation formed from SSCP's sums afterwards.
struct MomentPass {
    Scales scales;
    ListwiseKept kept;  // what the listwise finish keeps for the standard deviations
    // A part's partial sums, one after the other: N and W, the means (plain sums for QSK and
    // BC), then the packed sums; each part's scale flags, and each part's chunk.
    std::vector<double> partSums;
    std::vector<unsigned char> partScaleFlags;
    std::array<ListwiseChunk, kMaxBlockParts> partChunks;
    ListwiseCarry carry;
    ExactListwise exact;
    ExactPairwise exactPairs;
    std::vector<int> variableList;  // 0 .. nvar - 1, see allVariables
    bool exactDistances = false;    // the by-group's distance pass keeps exact sums
};

// The one moment pass of the module: module-wide, as the module is not reentrant (the driver's
// work buffers are module-wide for the same reason).
extern MomentPass gMomentPass;

// The exact distances' glue (measures/exact_distances.h): a block as they read it, the rows of a
// block from `first` (1-based) on, and whether the running sums take the block's rows from the
// handover's row on, on its scale (true: the exact sums could not hold that case; false: the
// exact pass is done with the block).
DistanceBlock distanceBlock(const BlockLayout& b, int rows);
BlockLayout restOf(const BlockLayout& b, int first);
bool handedToRunningSums(DistanceStep step, const DistanceHandover& handover);

}  // namespace moment_detail

#endif  // ORV_MEASURES_MOMENT_PASS_H
