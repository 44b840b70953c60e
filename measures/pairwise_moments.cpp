// Pairwise moments and distances: each pair of variables from the cases where both are present,
// by the weighted provisional-means update of each pair's own means (Welford 1962; West 1979),
// or, for SSCP, COVARIANCE and PEARSON without frequency or weight, in exact sums per pair
// (measures/pairwise_moment_state.h) from which each result is rounded once.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "measures/exact_chunk.h"
#include "measures/moment_pass.h"
#include "measures/moment_rows.h"
#include "measures/moment_scales.h"
#include "measures/moment_traits.h"
#include "measures/moments.h"
#include "module/command_codes.h"
#include "platform/kernel_services.h"
#include "platform/packed_matrix.h"

using namespace moment_detail;

namespace {

struct PairArrays {
    double* result;
    double* means;    // nvar x nvar, column-major: (a, b) = mean (sum) of a over the pair's cases
    double* squares;  // same layout: squared deviations of a about its pair mean
    double* count;    // AuxMatrix column 1
    double* weight;   // AuxMatrix column 2
    int nvar;
};

inline std::size_t pairCell(int a, int b, int nvar) { return columnMajorIndex(a, b, nvar); }

// Moves entry (a, b) of the pair arrays by the value xa of variable a, with t = m / W_pair.
// Returns d = m (x_a - mean_new), the factor of the cross-product.
template <int Code>
inline double movePairEntry(const PairArrays& s, std::size_t cell, double xa, double m, double t) {
    const double old = s.means[cell];
    const double d = (xa - (old + (xa - old) * t)) * m;
    s.squares[cell] += (xa - old) * d;
    if constexpr (tracksMeans(Code))
        s.means[cell] = old + (xa - old) * t;
    else if constexpr (tracksSums(Code))
        s.means[cell] = old + xa * m;
    return d;
}

// One row folded into every pair whose two variables are present. Each pair owns the entries
// (i, j) and (j, i) of the pair arrays and position k of the packed ones, so each pair can take
// its cross-product from the old mean of i and the new mean of j and then move both entries,
// exactly as if all cross-products were taken before any mean moved.
template <int Code>
void foldPairwiseRow(const PairArrays& s, const double* x, const int* present, int nPresent,
                     double f, double m) {
    for (int a = 0; a < nPresent; ++a) {
        const int i = present[a];
        const double xi = x[i - 1];
        const std::size_t rowK = packedIndex(i, 1);
        double* row = s.result + rowK;
        for (int b = 0; b <= a; ++b) {
            const int j = present[b];
            const double xj = x[j - 1];
            const std::size_t k = rowK + static_cast<std::size_t>(j - 1);
            s.count[k] += f;
            s.weight[k] += m;
            const double t = s.weight[k] > 0.0 ? m / s.weight[k] : 0.0;
            const std::size_t cellIJ = pairCell(i, j, s.nvar);
            const std::size_t cellJI = pairCell(j, i, s.nvar);
            const double oldMeanI = s.means[cellIJ];
            if (i == j) {
                const double d = movePairEntry<Code>(s, cellIJ, xi, m, t);
                if constexpr (tracksMeans(Code)) row[j - 1] += (xi - oldMeanI) * d;
            } else {
                const double dj = movePairEntry<Code>(s, cellJI, xj, m, t);
                movePairEntry<Code>(s, cellIJ, xi, m, t);
                if constexpr (tracksMeans(Code)) row[j - 1] += (xi - oldMeanI) * dj;
            }
            if constexpr (isDistance(Code)) row[j - 1] += distanceTerm<Code>(xi, xj, m);
        }
    }
}

template <int Code>
bool accumulatePairwiseRows(const PairArrays& s, const BlockLayout& b, int rows, int first = 1) {
    RowScratch<double, 1> values(b.nvar);
    // The 1-based numbers of the row's present variables keep the pair loop free of
    // missing-value tests.
    RowScratch<int, 1> presentList(b.nvar);
    RowScratch<int, 1> zeroBasedList(b.nvar);
    double* x = values.array(0);
    int* present = presentList.array(0);
    int* presentFromZero = zeroBasedList.array(0);
    const int nvar = b.nvar;
    // Rescaling slot `slot` by 2^-shift: for variable a, its pair means (a, *) and squares
    // (a, *) (these twice) and its row and column of the sums (the diagonal twice); for a
    // distance, every entry.
    const auto rescale = [&](int slot, int shift) {
        const std::size_t size = packedSize(nvar);
        if constexpr (isDistance(Code)) {
            for (std::size_t k = 0; k < size; ++k)
                s.result[k] = std::ldexp(s.result[k], -distancePower(Code) * shift);
            if constexpr (tracksSums(Code))
                for (std::size_t c = 0; c < static_cast<std::size_t>(nvar) * nvar; ++c)
                    s.means[c] = std::ldexp(s.means[c], -shift);
        } else {
            const int a = slot + 1;
            for (int other = 1; other <= nvar; ++other) {
                const std::size_t cell = pairCell(a, other, nvar);
                s.means[cell] = std::ldexp(s.means[cell], -shift);
                s.squares[cell] = std::ldexp(s.squares[cell], -2 * shift);
                double& e = s.result[other >= a ? packedIndex(other, a) : packedIndex(a, other)];
                e = std::ldexp(e, other == a ? -2 * shift : -shift);
            }
        }
    };
    for (int r = first; r <= rows; ++r) {
        double f = 0.0;
        double m = 0.0;
        rowMass(b, r, f, m);
        if (!(m > 0.0)) continue;
        int nPresent = 0;
        for (int v = 1; v <= b.nvar; ++v) {
            x[v - 1] = caseValue(b, r, v);
            if (x[v - 1] != b.missing) {
                presentFromZero[nPresent] = v - 1;
                present[nPresent++] = v;
            }
        }
        scaleRow<Code>(x, presentFromZero, nPresent, rescale);
        foldPairwiseRow<Code>(s, x, present, nPresent, f, m);
        if (interrupted()) return false;
    }
    return true;
}

bool accumulatePairwiseBlock(int code, const PairArrays& s, const BlockLayout& b, int rows) {
    switch (code) {
        case kCommandSscp: return accumulatePairwiseRows<kCommandSscp>(s, b, rows);
        case kCommandCovariance: return accumulatePairwiseRows<kCommandCovariance>(s, b, rows);
        case kCommandPearson: return accumulatePairwiseRows<kCommandPearson>(s, b, rows);
        case kCommandEuclidean: return accumulatePairwiseRows<kCommandEuclidean>(s, b, rows);
        case kCommandCity: return accumulatePairwiseRows<kCommandCity>(s, b, rows);
        case kCommandQsk: return accumulatePairwiseRows<kCommandQsk>(s, b, rows);
        case kCommandBrayCurtis: return accumulatePairwiseRows<kCommandBrayCurtis>(s, b, rows);
        default: return true;
    }
}

double finishPairwiseElement(int code, double sum, const PairArrays& s, int i, int j,
                             std::size_t k, double missing) {
    const int e = sumExponent(code, i, j);
    const double countK = s.count[k];
    const double divisor = countK > 0.0 ? countK - 1.0 : 0.0;
    const double weightK = s.weight[k];
    const double mij = s.means[pairCell(i, j, s.nvar)];
    const double mji = s.means[pairCell(j, i, s.nvar)];
    switch (code) {
        case kCommandCovariance: return divisor > 0.0 ? unscaledOrMissing(sum / divisor, e, missing) : missing;
        case kCommandPearson: {
            const double qij = s.squares[pairCell(i, j, s.nvar)];
            const double qji = s.squares[pairCell(j, i, s.nvar)];
            if (qij > 0.0 && qji > 0.0) return sum / std::sqrt(qij * qji);
            return missing;
        }
        case kCommandEuclidean:
            return weightK > 0.0 ? unscaledOrMissing(std::sqrt(sum / weightK), e, missing) : missing;
        case kCommandCity: return weightK > 0.0 ? unscaledOrMissing(sum / weightK, e, missing) : missing;
        case kCommandQsk:
            if (mij != 0.0 && mji != 0.0) return 1.0 - sum * (1.0 / mij + 1.0 / mji) / 2.0;
            return missing;
        case kCommandBrayCurtis: return mij + mji != 0.0 ? sum / (mij + mji) : missing;
        default: return sum;
    }
}

void finishPairwise(int code, const PairArrays& s, double missing) {
    for (int i = 1; i <= s.nvar; ++i) {
        for (int j = 1; j <= i; ++j) {
            if (code == kCommandPearson && i == j) continue;  // the diagonal waits, as listwise
            const std::size_t k = packedIndex(i, j);
            s.result[k] = finishPairwiseElement(code, s.result[k], s, i, j, k, missing);
        }
    }
    if (interrupted()) return;
    if (code != kCommandPearson) return;
    for (int i = 1; i <= s.nvar; ++i) {
        const std::size_t k = packedIndex(i, i);
        const double divisor = s.count[k] > 0.0 ? s.count[k] - 1.0 : 0.0;
        double& e = s.result[k];
        if (e > 0.0) e = 1.0;
        if (!(e > 0.0) || !(divisor > 0.0)) e = missing;
    }
}

// The pair means back in data units: entry (a, b) is a mean of variable a. The squares stay
// scaled: PairwiseStandardDeviation scales back what it forms from them.
void unscalePairMeans(int code, const PairArrays& s, double missing) {
    if (!gScales.any || !tracksMeans(code)) return;
    for (int a = 1; a <= s.nvar; ++a)
        for (int other = 1; other <= s.nvar; ++other) {
            double& m = s.means[pairCell(a, other, s.nvar)];
            m = unscaledOrMissing(m, gScales.of(a - 1), missing);
        }
}

bool startExactPairwise(int code, int nvar, const BlockLayout& b) {
    if (!tracksMeans(code) || b.hasFrequency || b.hasWeight) return false;
    if (!gExactPairs.state.reset(nvar)) return false;
    try {
        gExactPairs.chunk.resize(static_cast<std::size_t>(nvar) * exact_chunk::kChunkCases);
    } catch (...) {
        return false;
    }
    gExactPairs.rows = 0;
    return true;
}

// The pair arrays from the exact sums, each value rounded once, on the scales 2^e (e[v] per
// variable; all 0 for the arrays between blocks): the sums about the pair means, the pair means
// and squared deviations, the counts.
void writePairArrays(const PairArrays& s, const int* e) {
    const PairwiseMomentState& state = gExactPairs.state;
    for (int i = 1; i <= s.nvar; ++i)
        for (int j = 1; j <= i; ++j) {
            const std::size_t k = packedIndex(i, j);
            const auto n = static_cast<double>(state.count(i, j));
            s.count[k] = n;
            s.weight[k] = n;
            s.result[k] = n > 0.0 ? state.centredProduct(i, j, 1, e[i - 1], e[j - 1], 0.0) : 0.0;
            for (const auto& [a, b] : {std::pair{i, j}, std::pair{j, i}}) {
                s.means[pairCell(a, b, s.nvar)] =
                    n > 0.0 ? std::ldexp(state.pairMean(a, b, 0.0), -e[a - 1]) : 0.0;
                s.squares[pairCell(a, b, s.nvar)] = n > 0.0 ? state.pairSquares(a, b, e[a - 1], 0.0) : 0.0;
            }
        }
}

// Adds the cases in hand to the exact sums; false when they could not hold them, having taken
// the cases before the first one they could not and handed over to the running pair sums,
// which take the rest of the block from that case on.
template <int Code>
bool flushExactPairs(const PairArrays& s, const BlockLayout& b, int lastRow, bool& interrupted) {
    ExactPairwise& x = gExactPairs;
    const int n = x.rows;
    x.rows = 0;
    if (n == 0) return true;
    const std::size_t stride = exact_chunk::kChunkCases;
    if (x.state.addCases(x.chunk.data(), stride, n, b.missing)) return true;
    int k = 0;
    for (; k < n; ++k)
        if (!x.state.addCases(x.chunk.data() + k, stride, 1, b.missing)) break;
    gScales.reset(s.nvar);
    std::vector<int> e(static_cast<std::size_t>(s.nvar), 0);
    for (int v = 1; v <= s.nvar; ++v) {
        if (!x.state.hasValue(v)) continue;
        e[static_cast<std::size_t>(v - 1)] =
            scaleExponentOfLargest(std::ldexp(1.0, x.state.highestBit(v) - 1));
        gScales.exponent[static_cast<std::size_t>(v - 1)] = e[static_cast<std::size_t>(v - 1)];
        gScales.set[static_cast<std::size_t>(v - 1)] = 1;
        if (e[static_cast<std::size_t>(v - 1)] != 0) gScales.any = true;
    }
    writePairArrays(s, e.data());
    x.mode = ExactMode::CaseByCase;
    // The case that did not fit is row lastRow - n + 1 + k of the block.
    interrupted = !accumulatePairwiseRows<Code>(s, b, lastRow, lastRow - n + 1 + k);
    return false;
}

// One block into the exact pair sums. Asks for an interrupt after every case, as the running
// pair sums do; an interrupted pass keeps the cases taken so far. False when interrupted.
template <int Code>
bool accumulateExactPairsBlock(const PairArrays& s, const BlockLayout& b, int rows) {
    ExactPairwise& x = gExactPairs;
    if (x.mode == ExactMode::CaseByCase) return accumulatePairwiseRows<Code>(s, b, rows);
    const std::vector<int> zero(static_cast<std::size_t>(s.nvar), 0);
    for (int r = 1; r <= rows; ++r) {
        for (int v = 1; v <= b.nvar; ++v)
            x.chunk[static_cast<std::size_t>(v - 1) * exact_chunk::kChunkCases +
                    static_cast<std::size_t>(x.rows)] = caseValue(b, r, v);
        ++x.rows;
        const bool stop = interrupted();
        if (x.rows < exact_chunk::kChunkCases && !stop && r < rows) continue;
        bool interruptedLater = false;
        if (!flushExactPairs<Code>(s, b, r, interruptedLater)) {
            // The running pair sums took the rest of the block.
            return !stop && !interruptedLater;
        }
        if (stop) {
            writePairArrays(s, zero.data());
            return false;
        }
    }
    writePairArrays(s, zero.data());
    return true;
}

bool accumulateExactPairs(int code, const PairArrays& s, const BlockLayout& b, int rows) {
    switch (code) {
        case kCommandSscp: return accumulateExactPairsBlock<kCommandSscp>(s, b, rows);
        case kCommandCovariance: return accumulateExactPairsBlock<kCommandCovariance>(s, b, rows);
        case kCommandPearson: return accumulateExactPairsBlock<kCommandPearson>(s, b, rows);
        default: return true;
    }
}

// The measure from the exact pair sums, each element rounded once; the means in data units,
// the squares too (PairwiseStandardDeviation reads the exact sums).
void finishExactPairs(int code, const PairArrays& s, double missing) {
    const PairwiseMomentState& state = gExactPairs.state;
    for (int i = 1; i <= s.nvar; ++i)
        for (int j = 1; j <= i; ++j) {
            const std::size_t k = packedIndex(i, j);
            const std::int64_t n = state.count(i, j);
            double& e = s.result[k];
            if (code == kCommandSscp || (code == kCommandPearson && i == j))
                e = n > 0 ? state.centredProduct(i, j, 1, 0, 0, missing) : (code == kCommandSscp ? missing : 0.0);
            else if (code == kCommandCovariance)
                e = n > 1 ? state.centredProduct(i, j, n - 1, 0, 0, missing) : missing;
            else
                e = state.correlation(i, j, missing);
        }
    if (code != kCommandPearson || interrupted()) return;
    for (int i = 1; i <= s.nvar; ++i) s.result[packedIndex(i, i)] = state.correlation(i, i, missing);
}

}  // namespace

double PairwiseStandardDeviation(const double* pairSquares, const int& variable, const int& nvar,
                                 const double& count) {
    const int which = 1;
    const double missing = DMIS_EX(&which);
    if (gExactPairs.mode == ExactMode::Exact && nvar == gExactPairs.state.variables())
        return count > 1.0 ? gExactPairs.state.standardDeviation(variable, missing) : missing;
    const double squares = pairSquares[pairCell(variable, variable, nvar)];
    if (!(count > 1.0) || squares == missing || !(squares >= 0.0)) return missing;
    return unscaledOrMissing(std::sqrt(squares / (count - 1.0)), scaleExponentOf(variable), missing);
}

void AccumulatePairwise(double* resultMatrix, const double* caseMatrix, double* pairMeans,
                        double* pairSquares, double* auxMatrix, const int& npack,
                        const int& frequencyFlag, const int& weightFlag, const int& rows,
                        const int& capacity, const int& nvar, const int& measureCode,
                        const int& blockState) {
    const int which = 1;
    const double missing = DMIS_EX(&which);
    const BlockLayout block{caseMatrix, capacity, nvar, frequencyFlag != 0, weightFlag > 0,
                            missing};
    const PairArrays pairs{resultMatrix, pairMeans, pairSquares, auxMatrix,
                           auxMatrix + npack, nvar};
    // Empty sums (no case has been added yet): the scales start afresh.
    if (std::all_of(pairs.weight, pairs.weight + npack, [](double w) { return w == 0.0; })) {
        gScales.reset(isDistance(measureCode) ? 1 : nvar);
        gExactPairs.mode =
            startExactPairwise(measureCode, nvar, block) ? ExactMode::Exact : ExactMode::Off;
    }
    if (gExactPairs.mode != ExactMode::Off) {
        if (!accumulateExactPairs(measureCode, pairs, block, rows)) return;
        if (!isFinalBlock(blockState)) return;
        if (gExactPairs.mode == ExactMode::Exact) {
            finishExactPairs(measureCode, pairs, missing);
            return;
        }
    } else if (!accumulatePairwiseBlock(measureCode, pairs, block, rows)) {
        return;
    }
    if (!isFinalBlock(blockState)) return;
    if (measureCode == kCommandSscp) {
        // The sums in data units; a pair without a case has none.
        for (int i = 1; i <= nvar; ++i)
            for (int j = 1; j <= i; ++j) {
                const std::size_t k = packedIndex(i, j);
                pairs.result[k] = pairs.count[k] == 0.0
                                      ? missing
                                      : unscaledOrMissing(pairs.result[k],
                                                 sumExponent(kCommandSscp, i, j), missing);
            }
    } else {
        finishPairwise(measureCode, pairs, missing);
    }
    unscalePairMeans(measureCode, pairs, missing);
}

bool FinishPairwiseFromState(const unsigned char* bytes, const std::size_t& size,
                             double* resultMatrix, double* pairMeans, double* pairSquares,
                             double* auxMatrix, const int& npack, const int& nvar,
                             const int& measureCode) {
    if (!tracksMeans(measureCode)) return false;
    PairwiseMomentState state;
    if (!state.deserialise(bytes, size) || state.variables() != nvar || !state.exact())
        return false;
    std::swap(gExactPairs.state, state);
    gExactPairs.mode = ExactMode::Exact;
    gScales.reset(nvar);
    const PairArrays pairs{resultMatrix, pairMeans, pairSquares, auxMatrix, auxMatrix + npack,
                           nvar};
    try {
        const std::vector<int> zero(static_cast<std::size_t>(nvar), 0);
        writePairArrays(pairs, zero.data());
    } catch (const std::bad_alloc&) {
        return false;
    }
    const int which = 1;
    finishExactPairs(measureCode, pairs, DMIS_EX(&which));
    return true;
}
