// The module-wide state of the moment passes between calls: the scales (measures/moment_scales.h),
// the sums kept for the finish, the room of the parts and chunks, and the exact sums. Module-wide,
// as the module is not reentrant; the driver's arrays hold the running sums themselves.
#ifndef ORV_MEASURES_MOMENT_PASS_H
#define ORV_MEASURES_MOMENT_PASS_H

#include <array>
#include <vector>

#include "measures/block_parts.h"
#include "measures/listwise_chunks.h"
#include "measures/moment_rows.h"
#include "measures/moment_scales.h"
#include "measures/moment_state.h"
#include "measures/pairwise_moment_state.h"

namespace moment_detail {

// The sums of SSCP before scaling back, kept when a scale is not 1, so that the correlations
// formed from them later need no sums beyond the range of a double.
extern std::vector<double> gScaledSscp;
// The sums of squares S_jj of the last listwise accumulation of a moment measure as they stood
// before the finish, on the variables' scales: the standard deviations come from them.
extern std::vector<double> gScaledSquares;

// A part's partial sums, one after the other in gPartSums: N and W, the means (plain sums for QSK
// and BC), then the packed sums. Module-wide, as the module is not reentrant.
extern std::vector<double> gPartSums;
extern std::vector<unsigned char> gPartScaleFlags;

// Each part's chunk. Module-wide, as the module is not reentrant; each part uses its own.
extern std::array<ListwiseChunk, kMaxBlockParts> gPartChunks;

// The chunk of the serial pass and its carry: with rows carried over, the running sums before
// the unfinished chunk went into them (and the scales then), and after, by which the next call
// knows the sums as the ones it left. Module-wide, as the module is not reentrant.
struct ListwiseCarry {
    int code = 0;
    ListwiseChunk chunk;
    std::vector<double> before;
    std::vector<double> after;
    Scales scalesBefore;
};
extern ListwiseCarry gCarry;

struct ExactListwise {
    ExactMode mode = ExactMode::Off;
    MomentState state;
    ListwiseChunk chunk;                              // the serial pass's cases in hand
    std::array<MomentState, kMaxBlockParts> parts;    // a parallel pass's partial sums
};
extern ExactListwise gExact;

// PAIRWISE SSCP, COVARIANCE and PEARSON of cases without frequency or weight keep exact sums per
// pair (measures/pairwise_moment_state.h), 256 cases at a time, as the listwise ones do; from the
// first case the exact sums cannot hold on, the running pair sums take over case by case.
struct ExactPairwise {
    ExactMode mode = ExactMode::Off;
    PairwiseMomentState state;
    std::vector<double> chunk;  // the cases in hand, column by column
    int rows = 0;
};
extern ExactPairwise gExactPairs;

}  // namespace moment_detail

#endif  // ORV_MEASURES_MOMENT_PASS_H
