// The exact listwise pass of SSCP, COVARIANCE and PEARSON: the cases in chunks (or a large block
// in parts) into exact sums, and the hand-over to the running sums from the first case they
// cannot hold.
//
// SSCP, COVARIANCE and PEARSON of cases of unit mass keep exact sums (measures/moment_state.h)
// and round each result once from them. A case the exact sums cannot hold (a value that is not
// finite, a variable whose values span more than 170 binary places or reach beyond 2^+-400, more
// than 2^31 cases) ends the exact sums: they are rounded into the running sums about the means
// (on power-of-two scales), and that case and every later one is folded case by case, so the
// result still depends on the cases alone, never on how blocks or parts cut them.
#include "measures/exact_listwise.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "measures/block_parts.h"
#include "measures/exact_chunk.h"
#include "measures/listwise_chunks.h"
#include "measures/listwise_sums.h"
#include "measures/moment_pass.h"
#include "measures/moment_scales.h"
#include "measures/moments.h"
#include "module/kernel_calls.h"
#include "platform/kernel_services.h"
#include "platform/packed_matrix.h"

using namespace moment_detail;

namespace {

// The chunk's frequencies when the cases have them (else null: 1 each).
const double* frequenciesOf(const ListwiseChunk& c) {
    return c.hasFrequency ? c.frequency.data() : nullptr;
}

// The chunk's masses (frequency x weight) for a weighted state (else null).
const double* massesOf(const ListwiseChunk& c, const MomentState& state) {
    return state.weighted() ? c.mass.data() : nullptr;
}

// The exact sums rounded into the running sums on power-of-two scales, as the case-by-case fold
// keeps them from here on.
void enterRunningSums(const ListwiseSums& sums) {
    const MomentState& state = gMomentPass.exact.state;
    Scales& scales = gMomentPass.scales;
    const int nvar = sums.nvar;
    scales.reset(nvar);
    for (int v = 1; v <= nvar; ++v)
        if (state.hasValue(v)) scales.fixForHighestBit(v - 1, state.highestBit(v));
    for (int i = 1; i <= nvar; ++i) {
        sums.means[i - 1] = state.scaledMean(i, scales.of(i - 1));
        for (int j = 1; j <= i; ++j)
            sums.result[packedIndex(i, j)] = state.scaledCentredProduct(i, j, scales.of(i - 1),
                                                                        scales.of(j - 1));
    }
    sums.aux[0] = static_cast<double>(state.cases());
    sums.aux[1] = state.totalMass();
    gMomentPass.exact.mode = ExactMode::CaseByCase;
}

// The chunk's cases that the exact sums can still hold, one by one; at the first they cannot,
// the sums go over to the running sums and that case and the rest of the chunk are folded
// case by case.
template <int Code>
void leaveExactAt(const ListwiseSums& sums) {
    ListwiseChunk& c = gMomentPass.exact.chunk;
    RowScratch<double, 1> scratch(sums.nvar);
    double* x = scratch.array(0);
    int k = 0;
    for (; k < c.rows; ++k) {
        for (int v = 0; v < sums.nvar; ++v) x[v] = *c.at(v, k);
        if (!gMomentPass.exact.state.addCase(x, c.frequency[static_cast<std::size_t>(k)],
                                             c.mass[static_cast<std::size_t>(k)]))
            break;
    }
    enterRunningSums(sums);
    foldChunkRows<Code>(gMomentPass.scales, sums, c, k);
    c.rows = 0;
}

// Adds the chunk in hand to the exact sums; false when they could not hold it (the pass then
// goes on case by case).
template <int Code>
bool flushExactChunk(const ListwiseSums& sums) {
    ListwiseChunk& c = gMomentPass.exact.chunk;
    if (c.rows == 0) return true;
    MomentState& state = gMomentPass.exact.state;
    if (!state.addCases(c.values.data(), kChunkRows, c.rows, frequenciesOf(c),
                        massesOf(c, state))) {
        leaveExactAt<Code>(sums);
        return false;
    }
    c.rows = 0;
    sums.aux[0] = static_cast<double>(state.cases());
    sums.aux[1] = state.totalMass();
    return true;
}

// The running sums as the case-by-case pass leaves them after a block: N, W, the means and the
// sums of cross-products about them, each rounded once from the exact sums.
void writeExactRunning(const ListwiseSums& sums) {
    const MomentState& state = gMomentPass.exact.state;
    sums.aux[0] = static_cast<double>(state.cases());
    sums.aux[1] = state.totalMass();
    const bool any = state.cases() > 0;
    for (int i = 1; i <= sums.nvar; ++i) {
        sums.means[i - 1] = any ? state.scaledMean(i, 0) : 0.0;
        for (int j = 1; j <= i; ++j)
            sums.result[packedIndex(i, j)] = any ? state.scaledCentredProduct(i, j, 0, 0) : 0.0;
    }
}

// The body of a parallel exact pass: part k adds its rows to its own empty exact sums.
struct ExactPartPass {
    const BlockLayout* block;
    std::array<bool, kMaxBlockParts> held{};
    void operator()(int part, int first, int last) {
        const auto k = static_cast<std::size_t>(part);
        MomentState& state = gMomentPass.exact.parts[k];
        ListwiseChunk& c = gMomentPass.partChunks[k];
        held[k] = false;
        if (!state.reset(block->nvar, block->hasWeight) || !reserveChunk(c, block->nvar)) return;
        for (int r = first; r <= last; ++r) {
            if (!takeRow(c, *block, r) || c.rows < kChunkRows) continue;
            if (!state.addCases(c.values.data(), kChunkRows, c.rows, frequenciesOf(c),
                                massesOf(c, state)))
                return;
            c.rows = 0;
        }
        if (c.rows > 0 && !state.addCases(c.values.data(), kChunkRows, c.rows, frequenciesOf(c),
                                          massesOf(c, state)))
            return;
        c.rows = 0;
        held[k] = true;
    }
};

// The block as `parts` parts of exact sums merged in part order; false (nothing changed) when
// a part or the merge could not hold its cases exactly, or memory ran out.
bool accumulateExactInParts(double* aux, const BlockLayout& b, int rows, int parts) {
    ExactPartPass pass{&b};
    runBlockParts(rows, parts, pass);
    for (int k = 0; k < parts; ++k)
        if (!pass.held[static_cast<std::size_t>(k)]) return false;
    try {
        MomentState merged = gMomentPass.exact.state;
        for (int k = 0; k < parts; ++k)
            if (!merged.merge(gMomentPass.exact.parts[static_cast<std::size_t>(k)])) return false;
        std::swap(gMomentPass.exact.state, merged);
    } catch (...) {
        return false;
    }
    aux[0] = static_cast<double>(gMomentPass.exact.state.cases());
    aux[1] = gMomentPass.exact.state.totalMass();
    return true;
}

// One block into the exact sums: in parts when it is large enough for the threads to pay, else
// in chunks; from the first case the sums cannot hold on, case by case. False when the user
// interrupted (the cases taken so far stay in the sums).
template <int Code>
bool accumulateExactBlock(const ListwiseSums& sums, const BlockLayout& b, int rows) {
    const int nvar = b.nvar;
    if (gMomentPass.exact.mode == ExactMode::CaseByCase)
        return accumulateListwiseRows<Code>(gMomentPass.scales, sums, b, 1, rows, RangeTarget{}) ==
               RangeOutcome::Done;
    const std::size_t limbs = sizeof(exact_sums::Sum) / sizeof(double);
    const int parts = blockParts(rows, packedSize(nvar), (packedSize(nvar) + nvar) * limbs);
    if (parts > 1 && accumulateExactInParts(sums.aux, b, rows, parts)) {
        writeExactRunning(sums);
        return !interrupted();
    }
    ListwiseChunk& c = gMomentPass.exact.chunk;
    c.rows = 0;
    for (int r = 1; r <= rows; ++r) {
        if (!takeRow(c, b, r)) continue;
        // Asked after every case taken, as the case-by-case pass does; an interrupted pass
        // keeps the cases taken so far, the interrupted one included.
        const bool stop = interrupted();
        if (c.rows < kChunkRows && !stop) continue;
        if (!flushExactChunk<Code>(sums))
            return !stop && (r == rows ||
                             accumulateListwiseRows<Code>(gMomentPass.scales, sums, b, r + 1, rows,
                                                          RangeTarget{}) == RangeOutcome::Done);
        if (stop) {
            writeExactRunning(sums);
            return false;
        }
    }
    if (!flushExactChunk<Code>(sums)) return true;
    writeExactRunning(sums);
    return true;
}

}  // namespace

namespace moment_detail {

// Exact sums serve the moment measures (frequencies that are whole numbers count as repeated
// cases; with a weight variable the state holds each case's mass).
bool startExact(int code, int nvar, const BlockLayout& b) {
    if (!tracksMeans(code)) return false;
    if (!gMomentPass.exact.state.reset(nvar, b.hasWeight)) return false;
    return reserveChunk(gMomentPass.exact.chunk, nvar);
}

bool accumulateExact(int code, const ListwiseSums& sums, const BlockLayout& b, int rows) {
    return forMeasure(
        code,
        [&](auto c) {
            if constexpr (Measure<decltype(c)::value>::aboutMeans)
                return accumulateExactBlock<decltype(c)::value>(sums, b, rows);
            return true;
        },
        true);
}

// The measure from the exact sums, each element rounded once. No case: means and SSCP 0, the
// covariances and correlations missing, as the running sums give them.
void finishExact(int code, const ListwiseSums& sums, double missing) {
    const MomentState& state = gMomentPass.exact.state;
    const std::int64_t n = state.cases();
    sums.aux[0] = static_cast<double>(n);
    sums.aux[1] = state.totalMass();
    for (int i = 1; i <= sums.nvar; ++i) {
        sums.means[i - 1] = n > 0 ? state.mean(i, missing) : 0.0;
        for (int j = 1; j <= i; ++j)
            sums.result[packedIndex(i, j)] = exactElement(
                code, i == j, n, 0.0, missing,
                [&](std::int64_t divisor) { return state.centredProduct(i, j, divisor, missing); },
                [&] { return state.correlation(i, j, missing); });
    }
    // Pearson's diagonal keeps the sums of squares until the interrupt is asked for, as the
    // running sums' finish does.
    if (code != kCommandPearson || interrupted()) return;
    for (int i = 1; i <= sums.nvar; ++i)
        sums.result[packedIndex(i, i)] = state.correlation(i, i, missing);
}

}  // namespace moment_detail

bool FinishListwiseFromState(const unsigned char* bytes, const std::size_t& size,
                             double* resultMatrix, double* meanVector, double* auxMatrix,
                             const int& nvar, const int& measureCode, std::int64_t& cases) {
    if (!tracksMeans(measureCode)) return false;
    MomentState state;
    if (!state.deserialise(bytes, size) || state.variables() != nvar || !state.exact())
        return false;
    std::swap(gMomentPass.exact.state, state);
    gMomentPass.exact.mode = ExactMode::Exact;
    gMomentPass.scales.reset(nvar);
    gMomentPass.kept.scaledSscp.clear();
    cases = gMomentPass.exact.state.cases();
    finishExact(measureCode, ListwiseSums{resultMatrix, meanVector, auxMatrix, nvar},
                MissingCode());
    return true;
}
