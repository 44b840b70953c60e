// Pairwise moments and distances: each pair of variables from the cases where both are present,
// by the weighted provisional-means update of each pair's own means (Welford 1962; West 1979),
// or, for SSCP, COVARIANCE and PEARSON (whole-number frequencies, weights), in exact sums per
// pair (measures/pairwise_moment_state.h) from which each result is rounded once.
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
#include "measures/pairwise_parts.h"
#include "module/command_codes.h"
#include "module/kernel_calls.h"
#include "platform/kernel_services.h"
#include "platform/packed_matrix.h"

using namespace moment_detail;

namespace {

inline std::size_t pairCell(int a, int b, int nvar) { return columnMajorIndex(a, b, nvar); }

// The running pair sums of one PAIRWISE accumulation, in the arrays the run driver hands to every
// call: the packed sums (about the pair means, or of the distance's term), for each pair (a, b)
// the mean of a over the pair's cases (for QSK and BC its plain sum) and its squared deviations
// about that mean, and the pair's N and W. A view: copying it copies the pointers.
struct PairwiseSums {
    double* result;
    double* means;    // nvar x nvar, column-major: (a, b) = mean (sum) of a over the pair's cases
    double* squares;  // same layout: squared deviations of a about its pair mean
    double* count;    // AuxMatrix column 1
    double* weight;   // AuxMatrix column 2
    int nvar;

    // Moves entry `cell` = (a, b) by the value xa of variable a, with t = m / W_pair. Returns
    // d = m (x_a - mean_new), the factor of the cross-product.
    template <int Code>
    double moveEntry(std::size_t cell, double xa, double m, double t) const {
        const double old = means[cell];
        const double d = (xa - (old + (xa - old) * t)) * m;
        squares[cell] += (xa - old) * d;
        if constexpr (Measure<Code>::aboutMeans)
            means[cell] = old + (xa - old) * t;
        else if constexpr (Measure<Code>::plainSums)
            means[cell] = old + xa * m;
        return d;
    }

    // One row of frequency f and mass m folded into every pair whose two variables are present
    // (`present`: their 1-based numbers). Each pair owns the entries (i, j) and (j, i) of the
    // pair arrays and position k of the packed ones, so each pair can take its cross-product
    // from the old mean of i and the new mean of j and then move both entries, exactly as if all
    // cross-products were taken before any mean moved (Welford 1962; West 1979).
    template <int Code>
    void update(const double* x, const int* present, int nPresent, double f, double m) const {
        for (int a = 0; a < nPresent; ++a) {
            const int i = present[a];
            const double xi = x[i - 1];
            const std::size_t rowK = packedIndex(i, 1);
            double* row = result + rowK;
            for (int b = 0; b <= a; ++b) {
                const int j = present[b];
                const double xj = x[j - 1];
                const std::size_t k = rowK + static_cast<std::size_t>(j - 1);
                count[k] += f;
                weight[k] += m;
                const double t = weight[k] > 0.0 ? m / weight[k] : 0.0;
                const std::size_t cellIJ = pairCell(i, j, nvar);
                const std::size_t cellJI = pairCell(j, i, nvar);
                const double oldMeanI = means[cellIJ];
                if (i == j) {
                    const double d = moveEntry<Code>(cellIJ, xi, m, t);
                    if constexpr (Measure<Code>::aboutMeans) row[j - 1] += (xi - oldMeanI) * d;
                } else {
                    const double dj = moveEntry<Code>(cellJI, xj, m, t);
                    moveEntry<Code>(cellIJ, xi, m, t);
                    if constexpr (Measure<Code>::aboutMeans) row[j - 1] += (xi - oldMeanI) * dj;
                }
                if constexpr (isDistance(Code)) row[j - 1] += distanceTerm<Code>(xi, xj, m);
            }
        }
    }

    // Slot `slot` moved by 2^-shift as its scale grows: for variable a, its pair means (a, *)
    // and squares (a, *) (these twice) and its row and column of the sums (the diagonal twice);
    // for a distance, every entry.
    template <int Code>
    void rescale(int slot, int shift) const {
        rescalePackedSums<Code>(result, nvar, slot, shift);
        if constexpr (Measure<Code>::plainSums) {
            for (std::size_t c = 0; c < static_cast<std::size_t>(nvar) * nvar; ++c)
                means[c] = std::ldexp(means[c], -shift);
        } else if constexpr (!isDistance(Code)) {
            const int a = slot + 1;
            for (int other = 1; other <= nvar; ++other) {
                const std::size_t cell = pairCell(a, other, nvar);
                means[cell] = std::ldexp(means[cell], -shift);
                squares[cell] = std::ldexp(squares[cell], -2 * shift);
            }
        }
    }

    // Element (i, j), k = packedIndex(i, j), of the measure from its pair's sums; not Pearson's
    // diagonal. SSCP of a pair without a case is missing.
    double finishElementOf(int code, int i, int j, std::size_t k, const Scales& scales,
                           double missing) const {
        if (code == kCommandSscp && count[k] == 0.0) return missing;
        ElementTotals t;
        t.count = count[k];
        t.weight = weight[k];
        t.plainI = means[pairCell(i, j, nvar)];
        t.plainJ = means[pairCell(j, i, nvar)];
        t.squaresI = squares[pairCell(i, j, nvar)];
        t.squaresJ = squares[pairCell(j, i, nvar)];
        if (code == kCommandPearson)
            return Measure<kCommandPearson>::finishOfPair(result[k], t, missing);
        return finishElement(code, result[k], t, scales.sumExponent(code, i, j), missing);
    }

    // The measure from the sums on the scales, in place; Pearson's diagonal (1 where the variable
    // has spread over more than one case) once the interrupt has been asked for, as listwise. The
    // pair means back in data units: entry (a, b) is a mean of variable a. The squares stay
    // scaled: PairwiseStandardDeviation scales back what it forms from them.
    void finish(int code, const Scales& scales, double missing) const {
        for (int i = 1; i <= nvar; ++i)
            for (int j = 1; j <= i; ++j) {
                if (code == kCommandPearson && i == j) continue;  // the diagonal waits
                const std::size_t k = packedIndex(i, j);
                result[k] = finishElementOf(code, i, j, k, scales, missing);
            }
        if (code != kCommandSscp && !interrupted() && code == kCommandPearson)
            for (int i = 1; i <= nvar; ++i) {
                const std::size_t k = packedIndex(i, i);
                result[k] = Measure<kCommandPearson>::finishDiagonal(result[k], divisorOf(count[k]),
                                                                     missing);
            }
        if (!scales.any || !tracksMeans(code)) return;
        for (int a = 1; a <= nvar; ++a)
            for (int other = 1; other <= nvar; ++other) {
                double& mean = means[pairCell(a, other, nvar)];
                mean = unscaledOrMissing(mean, scales.of(a - 1), missing);
            }
    }
};

// Rows first .. rows of the block into the running pair sums, on the scales. False when the
// user interrupted.
template <int Code>
bool accumulatePairwiseRows(const PairwiseSums& s, const BlockLayout& b, int rows, int first = 1) {
    RowScratch<double, 1> values(b.nvar);
    // The 1-based numbers of the row's present variables keep the pair loop free of
    // missing-value tests.
    RowScratch<int, 1> presentList(b.nvar);
    RowScratch<int, 1> zeroBasedList(b.nvar);
    double* x = values.array(0);
    int* present = presentList.array(0);
    int* presentFromZero = zeroBasedList.array(0);
    const auto rescale = [&s](int slot, int shift) { s.rescale<Code>(slot, shift); };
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
        gMomentPass.scales.scaleRow<Code>(x, presentFromZero, nPresent, rescale);
        s.update<Code>(x, present, nPresent, f, m);
        if (interrupted()) return false;
    }
    return true;
}

bool accumulatePairwiseBlock(int code, const PairwiseSums& s, const BlockLayout& b, int rows) {
    return forMeasure(
        code, [&](auto c) { return accumulatePairwiseRows<decltype(c)::value>(s, b, rows); }, true);
}

bool startExactPairwise(int code, int nvar, const BlockLayout& b) {
    if (!tracksMeans(code)) return false;
    if (!gMomentPass.exactPairs.state.reset(nvar, b.hasWeight)) return false;
    try {
        gMomentPass.exactPairs.chunk.resize(static_cast<std::size_t>(nvar) *
                                            exact_chunk::kChunkCases);
        gMomentPass.exactPairs.frequency.resize(exact_chunk::kChunkCases);
        gMomentPass.exactPairs.mass.resize(exact_chunk::kChunkCases);
        gMomentPass.exactPairs.row.resize(exact_chunk::kChunkCases);
    } catch (...) {
        return false;
    }
    gMomentPass.exactPairs.rows = 0;
    return true;
}

// The pair arrays from the exact sums, each value rounded once, on the scales 2^e (e[v] per
// variable; all 0 for the arrays between blocks): the sums about the pair means, the pair means
// and squared deviations, the counts.
// `once`: each value the exact one rounded once, as the finish leaves them (the means are
// read from here); else, with weights, within 1.5 ulp (exact_sums' wide quotients are long
// divisions, too slow for every block).
void writePairwiseSums(const PairwiseSums& s, const int* e, bool once = false) {
    const PairwiseMomentState& state = gMomentPass.exactPairs.state;
    for (int i = 1; i <= s.nvar; ++i)
        for (int j = 1; j <= i; ++j) {
            const std::size_t k = packedIndex(i, j);
            const auto n = static_cast<double>(state.count(i, j));
            s.count[k] = n;
            s.weight[k] = state.pairMass(i, j);
            s.result[k] = n > 0.0 ? state.centredProduct(i, j, 1, e[i - 1], e[j - 1], 0.0, once)
                                  : 0.0;
            for (const auto& [a, b] : {std::pair{i, j}, std::pair{j, i}}) {
                s.means[pairCell(a, b, s.nvar)] =
                    n > 0.0 ? std::ldexp(state.pairMean(a, b, 0.0, once), -e[a - 1]) : 0.0;
                s.squares[pairCell(a, b, s.nvar)] = n > 0.0 ? state.pairSquares(a, b, e[a - 1], 0.0,
                                                                                once)
                                                            : 0.0;
            }
        }
}

// Adds the cases in hand to the exact sums; false when they could not hold them, having taken
// the cases before the first one they could not and handed over to the running pair sums,
// which take the rest of the block from that case on.
template <int Code>
bool flushExactPairs(const PairwiseSums& s, const BlockLayout& b, int blockRows,
                     bool& interrupted) {
    ExactPairwise& x = gMomentPass.exactPairs;
    const int n = x.rows;
    x.rows = 0;
    if (n == 0) return true;
    const std::size_t stride = exact_chunk::kChunkCases;
    const double* f = b.hasFrequency ? x.frequency.data() : nullptr;
    const double* m = x.state.weighted() ? x.mass.data() : nullptr;
    if (x.state.addCases(x.chunk.data(), stride, n, b.missing, f, m)) return true;
    int k = 0;
    for (; k < n; ++k)
        if (!x.state.addCases(x.chunk.data() + k, stride, 1, b.missing,
                              f != nullptr ? f + k : nullptr, m != nullptr ? m + k : nullptr))
            break;
    gMomentPass.scales.reset(s.nvar);
    for (int v = 1; v <= s.nvar; ++v)
        if (x.state.hasValue(v)) gMomentPass.scales.fixForHighestBit(v - 1, x.state.highestBit(v));
    const std::vector<int>& e = gMomentPass.scales.exponent;
    writePairwiseSums(s, e.data());
    x.mode = ExactMode::CaseByCase;
    // The case that did not fit is block row x.row[k]; the running pair sums take the rest of
    // the block from it on (rows of no mass among them add nothing there either).
    interrupted = !accumulatePairwiseRows<Code>(s, b, blockRows,
                                                x.row[static_cast<std::size_t>(k)]);
    return false;
}

// One block into the exact pair sums. Asks for an interrupt after every case, as the running
// pair sums do; an interrupted pass keeps the cases taken so far. False when interrupted.
template <int Code>
bool accumulateExactPairsBlock(const PairwiseSums& s, const BlockLayout& b, int rows) {
    ExactPairwise& x = gMomentPass.exactPairs;
    if (x.mode == ExactMode::CaseByCase) return accumulatePairwiseRows<Code>(s, b, rows);
    const std::vector<int> zero(static_cast<std::size_t>(s.nvar), 0);
    // The parts take cases of unit frequency and no weight; other blocks go on below.
    if (!b.hasFrequency && !b.hasWeight &&
        addPairwiseInParts(x.state, b.caseMatrix, static_cast<std::size_t>(b.capacity), rows,
                           b.missing) == PartsOutcome::Added) {
        writePairwiseSums(s, zero.data());
        return !interrupted();
    }
    for (int r = 1; r <= rows; ++r) {
        double f = 1.0;
        double m = 1.0;
        rowMass(b, r, f, m);
        // A row of no mass adds nothing, not even to the counts; nor is the interrupt asked
        // after it, as the running pair sums do.
        if (!(m > 0.0)) {
            if (x.rows > 0 && r == rows) {
                bool interruptedLater = false;
                if (!flushExactPairs<Code>(s, b, rows, interruptedLater)) return !interruptedLater;
            }
            continue;
        }
        for (int v = 1; v <= b.nvar; ++v)
            x.chunk[static_cast<std::size_t>(v - 1) * exact_chunk::kChunkCases +
                    static_cast<std::size_t>(x.rows)] = caseValue(b, r, v);
        x.frequency[static_cast<std::size_t>(x.rows)] = f;
        x.mass[static_cast<std::size_t>(x.rows)] = m;
        x.row[static_cast<std::size_t>(x.rows)] = r;
        ++x.rows;
        const bool stop = interrupted();
        if (x.rows < exact_chunk::kChunkCases && !stop && r < rows) continue;
        bool interruptedLater = false;
        // An interrupted pass keeps the cases up to this one, also when the running pair sums
        // take over here.
        if (!flushExactPairs<Code>(s, b, stop ? r : rows, interruptedLater)) {
            // The running pair sums took the rest of the block.
            return !stop && !interruptedLater;
        }
        if (stop) {
            writePairwiseSums(s, zero.data());
            return false;
        }
    }
    writePairwiseSums(s, zero.data());
    return true;
}

bool accumulateExactPairs(int code, const PairwiseSums& s, const BlockLayout& b, int rows) {
    return forMeasure(
        code,
        [&](auto c) {
            if constexpr (Measure<decltype(c)::value>::aboutMeans)
                return accumulateExactPairsBlock<decltype(c)::value>(s, b, rows);
            return true;
        },
        true);
}

// The measure from the exact pair sums, each element rounded once; the means in data units,
// the squares too (PairwiseStandardDeviation reads the exact sums).
void finishExactPairs(int code, const PairwiseSums& s, double missing) {
    const PairwiseMomentState& state = gMomentPass.exactPairs.state;
    for (int i = 1; i <= s.nvar; ++i)
        for (int j = 1; j <= i; ++j)
            s.result[packedIndex(i, j)] = exactElement(
                code, i == j, state.count(i, j), missing, missing,
                [&](std::int64_t divisor) {
                    return state.centredProduct(i, j, divisor, 0, 0, missing);
                },
                [&] { return state.correlation(i, j, missing); });
    if (code != kCommandPearson || interrupted()) return;
    for (int i = 1; i <= s.nvar; ++i)
        s.result[packedIndex(i, i)] = state.correlation(i, i, missing);
}

}  // namespace

double PairwiseStandardDeviation(const double* pairSquares, const int& variable, const int& nvar,
                                 const double& count) {
    const double missing = MissingCode();
    if (gMomentPass.exactPairs.mode == ExactMode::Exact &&
        nvar == gMomentPass.exactPairs.state.variables())
        return count > 1.0 ? gMomentPass.exactPairs.state.standardDeviation(variable, missing)
                           : missing;
    const double squares = pairSquares[pairCell(variable, variable, nvar)];
    if (!(count > 1.0) || squares == missing || !(squares >= 0.0)) return missing;
    return unscaledOrMissing(std::sqrt(squares / (count - 1.0)),
                             gMomentPass.scales.exponentOf(variable), missing);
}

void AccumulatePairwise(double* resultMatrix, const double* caseMatrix, double* pairMeans,
                        double* pairSquares, double* auxMatrix, const int& npack,
                        const int& frequencyFlag, const int& weightFlag, const int& rows,
                        const int& capacity, const int& nvar, const int& measureCode,
                        const int& blockState) {
    const double missing = MissingCode();
    const BlockLayout block{caseMatrix,         capacity,       nvar,
                            frequencyFlag != 0, weightFlag > 0, missing};
    const PairwiseSums pairs{resultMatrix, pairMeans,         pairSquares,
                             auxMatrix,    auxMatrix + npack, nvar};
    // Empty sums (no case has been added yet): the scales start afresh.
    if (std::all_of(pairs.weight, pairs.weight + npack, [](double w) { return w == 0.0; })) {
        gMomentPass.scales.reset(isDistance(measureCode) ? 1 : nvar);
        gMomentPass.exactPairs.mode = startExactPairwise(measureCode, nvar, block)
                                          ? ExactMode::Exact
                                          : ExactMode::Off;
        gMomentPass.exactDistances = StartExactDistances(measureCode, 1, nvar, block.hasWeight);
    }
    DistanceHandover handover;
    if (gMomentPass.exactDistances &&
        !handedToRunningSums(
            AccumulateExactPairDistances(distanceBlock(block, rows), isFinalBlock(blockState),
                                         resultMatrix, pairMeans, auxMatrix, npack, handover),
            handover))
        return;
    if (gMomentPass.exactPairs.mode != ExactMode::Off) {
        if (!accumulateExactPairs(measureCode, pairs, block, rows)) return;
        if (!isFinalBlock(blockState)) return;
        releasePairwiseParts();
        if (gMomentPass.exactPairs.mode == ExactMode::Exact) {
            const std::vector<int> zero(static_cast<std::size_t>(nvar), 0);
            writePairwiseSums(pairs, zero.data(), true);
            finishExactPairs(measureCode, pairs, missing);
            return;
        }
    } else if (!accumulatePairwiseBlock(measureCode, pairs, restOf(block, handover.fromRow),
                                        rows - handover.fromRow + 1)) {
        return;
    }
    if (!isFinalBlock(blockState)) return;
    pairs.finish(measureCode, gMomentPass.scales, missing);
}

bool FinishPairwiseFromState(const unsigned char* bytes, const std::size_t& size,
                             double* resultMatrix, double* pairMeans, double* pairSquares,
                             double* auxMatrix, const int& npack, const int& nvar,
                             const int& measureCode) {
    if (!tracksMeans(measureCode)) return false;
    PairwiseMomentState state;
    if (!state.deserialise(bytes, size) || state.variables() != nvar || !state.exact())
        return false;
    std::swap(gMomentPass.exactPairs.state, state);
    gMomentPass.exactPairs.mode = ExactMode::Exact;
    gMomentPass.scales.reset(nvar);
    const PairwiseSums pairs{resultMatrix, pairMeans,         pairSquares,
                             auxMatrix,    auxMatrix + npack, nvar};
    try {
        const std::vector<int> zero(static_cast<std::size_t>(nvar), 0);
        writePairwiseSums(pairs, zero.data(), true);
    } catch (const std::bad_alloc&) {
        return false;
    }
    finishExactPairs(measureCode, pairs, MissingCode());
    return true;
}
