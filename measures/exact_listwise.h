// The exact listwise sums of SSCP, COVARIANCE and PEARSON (measures/moment_state.h) as a pass:
// started, fed a block at a time, finished. Private to the moment routines.
#ifndef ORV_MEASURES_EXACT_LISTWISE_H
#define ORV_MEASURES_EXACT_LISTWISE_H

#include "measures/listwise_sums.h"
#include "measures/moment_rows.h"

namespace moment_detail {

// Exact sums serve the moment measures when no case carries a weight; false otherwise.
bool startExact(int code, int nvar, const BlockLayout& b);
// One block; false when the user interrupted.
bool accumulateExact(int code, const ListwiseSums& sums, const BlockLayout& b, int rows);
// The measure from the exact sums, each element rounded once.
void finishExact(int code, const ListwiseSums& sums, double missing);

}  // namespace moment_detail

#endif  // ORV_MEASURES_EXACT_LISTWISE_H
