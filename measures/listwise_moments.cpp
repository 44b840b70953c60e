// The listwise moments and distances over the complete cases of a by-group, block by block, and
// their finish: SSCP, covariance, Pearson's r, the root mean squared difference (EUCLIDEAN), the
// mean absolute difference (CITY), the quantitative similarity QSK and the Bray-Curtis
// dissimilarity (the formulas in measures/moment_traits.h).
//
// SSCP, COVARIANCE and PEARSON without a weight keep exact sums (measures/exact_listwise.cpp);
// the others keep running sums about the means (measures/listwise_sums.h: the provisional-means
// update of Welford 1962 and West 1979), taken in chunks of complete rows, two passes within the
// chunk merged into the running sums, and in parts of a large block on the kernel's threads
// (measures/listwise_chunks.cpp), on power-of-two scales (measures/moment_scales.h). The
// pairwise pass is in measures/pairwise_moments.cpp.
#include "measures/moments.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "measures/exact_listwise.h"
#include "measures/listwise_chunks.h"
#include "measures/moment_pass.h"
#include "measures/moment_rows.h"
#include "measures/moment_scales.h"
#include "measures/moment_traits.h"
#include "module/command_codes.h"
#include "module/kernel_calls.h"
#include "platform/kernel_services.h"
#include "platform/packed_matrix.h"

using namespace moment_detail;

namespace {

// Every element of the listwise sums finished in place but Pearson's diagonal, then (once the
// interrupt has been asked for) Pearson's diagonal, which the other elements read first. The
// totals: N and W of the listwise cases, the plain sums (QSK and BC) and the sums of squares.
void finishElements(int code, double* result, const double* plain, const double* aux, int nvar,
                    const Scales& scales, double missing) {
    ElementTotals t;
    t.count = aux[0];
    t.weight = aux[1];
    for (int i = 1; i <= nvar; ++i) {
        for (int j = 1; j <= i; ++j) {
            // The diagonal waits: the off-diagonal pass still needs the sums of squares.
            if (code == kCommandPearson && i == j) continue;
            double& e = result[packedIndex(i, j)];
            if (code == kCommandPearson) {
                t.squaresI = result[packedIndex(i, i)];
                t.squaresJ = result[packedIndex(j, j)];
                e = Measure<kCommandPearson>::finish(e, t, 0, missing);
                continue;
            }
            if (tracksSums(code)) {
                t.plainI = plain[i - 1];
                t.plainJ = plain[j - 1];
            }
            e = finishElement(code, e, t, scales.sumExponent(code, i, j), missing);
        }
    }
    if (interrupted() || code != kCommandPearson) return;
    const double divisor = divisorOf(t.count);
    for (int i = 1; i <= nvar; ++i) {
        double& e = result[packedIndex(i, i)];
        e = Measure<kCommandPearson>::finishDiagonal(e, divisor, missing);
    }
}

// The means back in data units (the distances' plain sums are needed only scaled).
void unscaleListwiseMeans(int code, double* means, int nvar, const Scales& scales, double missing) {
    if (!scales.any || !tracksMeans(code)) return;
    for (int v = 0; v < nvar; ++v) means[v] = unscaledOrMissing(means[v], scales.of(v), missing);
}

}  // namespace

namespace moment_detail {

void ListwiseSums::finish(int code, const Scales& scales, ListwiseKept& kept,
                          double missing) const {
    if (tracksMeans(code)) {
        kept.scaledSquares.resize(static_cast<std::size_t>(nvar));
        for (int j = 1; j <= nvar; ++j)
            kept.scaledSquares[static_cast<std::size_t>(j - 1)] = result[packedIndex(j, j)];
    }
    if (code != kCommandSscp) {
        finishElements(code, result, means, aux, nvar, scales, missing);
        unscaleListwiseMeans(code, means, nvar, scales, missing);
        return;
    }
    // SSCP's sums and means back in data units; the sums on the scales are kept for a
    // correlation formed from them afterwards.
    if (!scales.any) return;
    kept.scaledSscp.assign(result, result + packedSize(nvar));
    for (int i = 1; i <= nvar; ++i)
        for (int j = 1; j <= i; ++j) {
            double& e = result[packedIndex(i, j)];
            e = finishElement(kCommandSscp, e, ElementTotals{},
                              scales.sumExponent(kCommandSscp, i, j), missing);
        }
    unscaleListwiseMeans(kCommandSscp, means, nvar, scales, missing);
}

}  // namespace moment_detail

void AccumulateListwise(double* resultMatrix, const double* caseMatrix, double* meanVector,
                        double* auxMatrix, const int& frequencyFlag, const int& weightFlag,
                        const int& rows, const int& capacity, const int& nvar,
                        const int& measureCode, const int& blockState) {
    const double missing = MissingCode();
    const BlockLayout block{caseMatrix,         capacity,       nvar,
                            frequencyFlag != 0, weightFlag > 0, missing};
    const ListwiseSums sums{resultMatrix, meanVector, auxMatrix, nvar};
    MomentPass& pass = gMomentPass;
    // Empty sums (the first block of a by-group, or blocks that added nothing): the scales
    // start afresh.
    if (auxMatrix[1] == 0.0) {
        pass.scales.reset(isDistance(measureCode) ? 1 : nvar);
        pass.kept.scaledSscp.clear();
        pass.exact.mode = startExact(measureCode, nvar, block) ? ExactMode::Exact : ExactMode::Off;
        pass.exactDistances = StartExactDistances(measureCode, 0, nvar, block.hasWeight);
    } else if (pass.exact.mode != ExactMode::Off &&
               (pass.exact.owner != auxMatrix || auxMatrix[0] != pass.exact.ownerN ||
                auxMatrix[1] != pass.exact.ownerW)) {
        pass.exact.mode = ExactMode::Off;
    }
    DistanceHandover handover;
    if (pass.exactDistances &&
        !handedToRunningSums(
            AccumulateExactDistances(distanceBlock(block, rows), isFinalBlock(blockState),
                                     resultMatrix, meanVector, auxMatrix, handover),
            handover))
        return;
    if (pass.exact.mode != ExactMode::Off) {
        const bool done = accumulateExact(measureCode, sums, block, rows);
        pass.exact.owner = auxMatrix;
        pass.exact.ownerN = auxMatrix[0];
        pass.exact.ownerW = auxMatrix[1];
        if (!done) return;
        if (!isFinalBlock(blockState)) return;
        if (pass.exact.mode == ExactMode::Exact) {
            releaseListwiseChunks(false);
            finishExact(measureCode, sums, missing);
            return;
        }
    } else if (!accumulateListwiseBlock(measureCode, sums, restOf(block, handover.fromRow),
                                        rows - handover.fromRow + 1)) {
        return;
    }
    if (!isFinalBlock(blockState)) return;
    // Nothing follows the last block: no carry, and no room kept for chunks.
    releaseListwiseChunks(true);
    sums.finish(measureCode, pass.scales, pass.kept, missing);
}

void FinishPearsonFromSscp(double* resultMatrix, const double* meanVector, const double* auxMatrix,
                           const int& nvar) {
    const double missing = MissingCode();
    const MomentPass& pass = gMomentPass;
    if (pass.exact.mode == ExactMode::Exact) {
        for (int i = 1; i <= nvar; ++i)
            for (int j = 1; j <= i; ++j)
                resultMatrix[packedIndex(i, j)] = pass.exact.state.correlation(i, j, missing);
        return;
    }
    const std::vector<double>& scaled = pass.kept.scaledSscp;
    if (scaled.size() == packedSize(nvar)) std::copy(scaled.begin(), scaled.end(), resultMatrix);
    finishElements(kCommandPearson, resultMatrix, meanVector, auxMatrix, nvar, pass.scales,
                   missing);
}

double ListwiseStandardDeviation(const int& variable, const double& count) {
    const double missing = MissingCode();
    const MomentPass& pass = gMomentPass;
    if (pass.exact.mode == ExactMode::Exact && variable >= 1 &&
        variable <= pass.exact.state.variables())
        return count > 1.0 ? pass.exact.state.standardDeviation(variable, missing) : missing;
    const std::size_t j = static_cast<std::size_t>(variable - 1);
    const std::vector<double>& squares = pass.kept.scaledSquares;
    if (j >= squares.size() || !(count > 1.0)) return missing;
    if (!(squares[j] >= 0.0)) return missing;
    return unscaledOrMissing(std::sqrt(squares[j] / (count - 1.0)),
                             pass.scales.exponentOf(variable), missing);
}
