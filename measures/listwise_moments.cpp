// Weighted provisional-means update of sums of cross-products (Welford 1962; West 1979), over
// complete cases (listwise) or pair by pair (pairwise), and the measures derived from the sums:
// SSCP, covariance, Pearson's r, the root mean squared difference (EUCLIDEAN), the mean absolute
// difference (CITY), the quantitative similarity QSK and the Bray-Curtis dissimilarity
// (Bray & Curtis 1957).
//
// For a case of weight m (frequency x weight) and running total weight W (this case included)
// the update of a cross-product about the current means is
//     S_ij <- S_ij + m (x_i - mean_i,old) (x_j - mean_j,new),
//     mean_new = mean_old + m (x - mean_old) / W,
// which keeps S exact without a second pass and without raw sums of squares. The listwise sums
// take the complete rows in chunks instead: for SSCP, COVARIANCE and PEARSON two passes within
// the chunk, for the distances plain sums column by column, merged into the running sums (see
// "listwise in chunks").
//
// The power-of-two scales are in measures/moment_scales.h, the chunks and parts of the running
// sums in measures/listwise_chunks.cpp, the exact sums in measures/exact_listwise.cpp, the
// pairwise pass in measures/pairwise_moments.cpp.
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
#include "platform/kernel_services.h"
#include "platform/packed_matrix.h"

using namespace moment_detail;

namespace {

// The measure from its sums for element (i, j), i > j or i = j; Pearson's diagonal is not
// handled here. N and W are the listwise totals, D = N - 1 (0 when N is not positive).
// `e` is the sum's power of two (the two variables' exponents, or the distance's).
double finishListwiseElement(int code, double sum, const double* result, const double* sums,
                             int i, int j, double divisor, double totalW, int e, double missing) {
    switch (code) {
        case kCommandSscp: return unscaledOrMissing(sum, e, missing);
        case kCommandCovariance: return divisor > 0.0 ? unscaledOrMissing(sum / divisor, e, missing) : missing;
        case kCommandPearson: {
            const double sii = result[packedIndex(i, i)];
            const double sjj = result[packedIndex(j, j)];
            if (sii > 0.0 && sjj > 0.0) return sum / (std::sqrt(sjj) * std::sqrt(sii));
            return missing;
        }
        case kCommandEuclidean:
            return totalW > 0.0 ? unscaledOrMissing(std::sqrt(sum / totalW), e, missing) : missing;
        case kCommandCity: return totalW > 0.0 ? unscaledOrMissing(sum / totalW, e, missing) : missing;
        case kCommandQsk: {
            const double si = sums[i - 1];
            const double sj = sums[j - 1];
            if (si != 0.0 && sj != 0.0) return 1.0 - sum * (1.0 / si + 1.0 / sj) / 2.0;
            return missing;
        }
        case kCommandBrayCurtis: {
            const double total = sums[i - 1] + sums[j - 1];
            return total != 0.0 ? sum / total : missing;
        }
        default: return sum;
    }
}

// Pearson's diagonal after the off-diagonal pass: 1 where the variable has spread and N > 1.
void finishPearsonDiagonal(double* result, int nvar, double divisor, double missing) {
    for (int i = 1; i <= nvar; ++i) {
        double& e = result[packedIndex(i, i)];
        if (e > 0.0) e = 1.0;
        if (!(e > 0.0) || !(divisor > 0.0)) e = missing;
    }
}

// The means back in data units (the distances' plain sums are needed only scaled).
void unscaleListwiseMeans(int code, double* means, int nvar, double missing) {
    if (!gScales.any || !tracksMeans(code)) return;
    for (int v = 0; v < nvar; ++v) means[v] = unscaledOrMissing(means[v], gScales.of(v), missing);
}

void finishListwise(int code, double* result, const double* sums, const double* aux, int nvar,
                    double missing) {
    const double totalN = aux[0];
    const double totalW = aux[1];
    const double divisor = totalN > 0.0 ? totalN - 1.0 : 0.0;
    for (int i = 1; i <= nvar; ++i) {
        for (int j = 1; j <= i; ++j) {
            // The diagonal waits: the off-diagonal pass still needs the sums of squares.
            if (code == kCommandPearson && i == j) continue;
            double& e = result[packedIndex(i, j)];
            e = finishListwiseElement(code, e, result, sums, i, j, divisor, totalW,
                                      sumExponent(code, i, j), missing);
        }
    }
    if (interrupted()) return;
    if (code == kCommandPearson) finishPearsonDiagonal(result, nvar, divisor, missing);
}

// SSCP's sums and means back in data units; the scaled sums are kept for a correlation formed
// from them afterwards.
void finishListwiseSscp(double* result, double* means, int nvar, double missing) {
    if (!gScales.any) return;
    const std::size_t size = packedSize(nvar);
    gScaledSscp.assign(result, result + size);
    for (int i = 1; i <= nvar; ++i)
        for (int j = 1; j <= i; ++j) {
            double& e = result[packedIndex(i, j)];
            e = unscaledOrMissing(e, sumExponent(kCommandSscp, i, j), missing);
        }
    unscaleListwiseMeans(kCommandSscp, means, nvar, missing);
}

}  // namespace

void AccumulateListwise(double* resultMatrix, const double* caseMatrix, double* meanVector,
                        double* auxMatrix, const int& frequencyFlag, const int& weightFlag,
                        const int& rows, const int& capacity, const int& nvar,
                        const int& measureCode, const int& blockState) {
    const int which = 1;
    const double missing = DMIS_EX(&which);
    const BlockLayout block{caseMatrix, capacity, nvar, frequencyFlag != 0, weightFlag > 0,
                            missing};
    // Empty sums (the first block of a by-group, or blocks that added nothing): the scales
    // start afresh.
    if (auxMatrix[1] == 0.0) {
        gScales.reset(isDistance(measureCode) ? 1 : nvar);
        gScaledSscp.clear();
        gExact.mode = startExact(measureCode, nvar, block) ? ExactMode::Exact : ExactMode::Off;
    }
    if (gExact.mode != ExactMode::Off) {
        if (!accumulateExact(measureCode, resultMatrix, meanVector, auxMatrix, block, rows)) return;
        if (!isFinalBlock(blockState)) return;
        if (gExact.mode == ExactMode::Exact) {
            for (ListwiseChunk& c : gPartChunks) releaseChunk(c);
            finishExact(measureCode, resultMatrix, meanVector, auxMatrix, nvar, missing);
            return;
        }
    } else if (!accumulateListwiseBlock(measureCode, resultMatrix, meanVector, auxMatrix, block,
                                        rows)) {
        return;
    }
    if (!isFinalBlock(blockState)) return;
    // Nothing follows the last block: no carry, and no room kept for chunks.
    releaseChunk(gCarry.chunk);
    for (ListwiseChunk& c : gPartChunks) releaseChunk(c);
    if (tracksMeans(measureCode)) {
        gScaledSquares.resize(static_cast<std::size_t>(nvar));
        for (int j = 1; j <= nvar; ++j)
            gScaledSquares[static_cast<std::size_t>(j - 1)] = resultMatrix[packedIndex(j, j)];
    }
    if (measureCode == kCommandSscp) {
        finishListwiseSscp(resultMatrix, meanVector, nvar, missing);
        return;
    }
    finishListwise(measureCode, resultMatrix, meanVector, auxMatrix, nvar, missing);
    unscaleListwiseMeans(measureCode, meanVector, nvar, missing);
}

void FinishPearsonFromSscp(double* resultMatrix, const double* meanVector, const double* auxMatrix,
                           const int& nvar) {
    const int which = 1;
    if (gExact.mode == ExactMode::Exact) {
        const double missing = DMIS_EX(&which);
        for (int i = 1; i <= nvar; ++i)
            for (int j = 1; j <= i; ++j)
                resultMatrix[packedIndex(i, j)] = gExact.state.correlation(i, j, missing);
        return;
    }
    const std::size_t size = packedSize(nvar);
    if (gScaledSscp.size() == size) std::copy(gScaledSscp.begin(), gScaledSscp.end(), resultMatrix);
    finishListwise(kCommandPearson, resultMatrix, meanVector, auxMatrix, nvar, DMIS_EX(&which));
}

double ListwiseStandardDeviation(const int& variable, const double& count) {
    const int which = 1;
    const double missing = DMIS_EX(&which);
    if (gExact.mode == ExactMode::Exact && variable >= 1 && variable <= gExact.state.variables())
        return count > 1.0 ? gExact.state.standardDeviation(variable, missing) : missing;
    const std::size_t j = static_cast<std::size_t>(variable - 1);
    if (j >= gScaledSquares.size() || !(count > 1.0)) return missing;
    const double squares = gScaledSquares[j];
    if (!(squares >= 0.0)) return missing;
    return unscaledOrMissing(std::sqrt(squares / (count - 1.0)), scaleExponentOf(variable), missing);
}
