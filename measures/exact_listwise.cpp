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
#include "platform/kernel_services.h"
#include "platform/packed_matrix.h"

using namespace moment_detail;

namespace {

// The chunk's frequencies when the cases have them (else null: 1 each).
const double* frequenciesOf(const ListwiseChunk& c) {
    return c.hasFrequency ? c.frequency.data() : nullptr;
}

// The exact sums rounded into the running sums (result, means, aux) on power-of-two scales,
// as the case-by-case fold keeps them from here on.
void enterRunningSums(double* result, double* means, double* aux, int nvar) {
    const MomentState& state = gExact.state;
    gScales.reset(nvar);
    for (int v = 1; v <= nvar; ++v) {
        if (!state.hasValue(v)) continue;
        const int e = scaleExponentOfLargest(std::ldexp(1.0, state.highestBit(v) - 1));
        gScales.exponent[static_cast<std::size_t>(v - 1)] = e;
        gScales.set[static_cast<std::size_t>(v - 1)] = 1;
        if (e != 0) gScales.any = true;
    }
    for (int i = 1; i <= nvar; ++i) {
        means[i - 1] = state.scaledMean(i, gScales.of(i - 1));
        for (int j = 1; j <= i; ++j)
            result[packedIndex(i, j)] =
                state.scaledCentredProduct(i, j, gScales.of(i - 1), gScales.of(j - 1));
    }
    aux[0] = static_cast<double>(state.cases());
    aux[1] = aux[0];
    gExact.mode = ExactMode::CaseByCase;
}

// The chunk's cases that the exact sums can still hold, one by one; at the first they cannot,
// the sums go over to the running sums and that case and the rest of the chunk are folded
// case by case.
template <int Code>
void leaveExactAt(double* result, double* means, double* aux, int nvar) {
    ListwiseChunk& c = gExact.chunk;
    RowScratch<double, 3> scratch(nvar);
    double* x = scratch.array(0);
    int k = 0;
    for (; k < c.rows; ++k) {
        for (int v = 0; v < nvar; ++v) x[v] = *c.at(v, k);
        if (!gExact.state.addCase(x, c.frequency[static_cast<std::size_t>(k)])) break;
    }
    enterRunningSums(result, means, aux, nvar);
    const auto rescale = [&](int slot, int shift) {
        rescaleListwiseSums<Code>(result, means, nvar, slot, shift);
    };
    const int* variables = allVariables(nvar);
    for (; k < c.rows; ++k) {
        for (int v = 0; v < nvar; ++v) x[v] = *c.at(v, k);
        scaleRow<Code>(x, variables, nvar, rescale);
        const double m = c.mass[static_cast<std::size_t>(k)];
        aux[0] += c.frequency[static_cast<std::size_t>(k)];
        aux[1] += m;
        foldListwiseRow<Code>(result, means, x, m, aux[1], nvar, scratch.array(1), scratch.array(2));
    }
    c.rows = 0;
}

// Adds the chunk in hand to the exact sums; false when they could not hold it (the pass then
// goes on case by case).
template <int Code>
bool flushExactChunk(double* result, double* means, double* aux, int nvar) {
    ListwiseChunk& c = gExact.chunk;
    if (c.rows == 0) return true;
    if (!gExact.state.addCases(c.values.data(), kChunkRows, c.rows, frequenciesOf(c))) {
        leaveExactAt<Code>(result, means, aux, nvar);
        return false;
    }
    c.rows = 0;
    aux[0] = static_cast<double>(gExact.state.cases());
    aux[1] = aux[0];
    return true;
}

// The running sums as the case-by-case pass leaves them after a block: N, W, the means and the
// sums of cross-products about them, each rounded once from the exact sums.
void writeExactRunning(double* result, double* means, double* aux, int nvar) {
    const MomentState& state = gExact.state;
    aux[0] = static_cast<double>(state.cases());
    aux[1] = aux[0];
    const bool any = state.cases() > 0;
    for (int i = 1; i <= nvar; ++i) {
        means[i - 1] = any ? state.scaledMean(i, 0) : 0.0;
        for (int j = 1; j <= i; ++j)
            result[packedIndex(i, j)] = any ? state.scaledCentredProduct(i, j, 0, 0) : 0.0;
    }
}

// The body of a parallel exact pass: part k adds its rows to its own empty exact sums.
struct ExactPartPass {
    const BlockLayout* block;
    std::array<bool, kMaxBlockParts> held{};
    void operator()(int part, int first, int last) {
        const auto k = static_cast<std::size_t>(part);
        MomentState& state = gExact.parts[k];
        ListwiseChunk& c = gPartChunks[k];
        held[k] = false;
        if (!state.reset(block->nvar) || !reserveChunk(c, block->nvar)) return;
        for (int r = first; r <= last; ++r) {
            if (!takeRow(c, *block, r) || c.rows < kChunkRows) continue;
            if (!state.addCases(c.values.data(), kChunkRows, c.rows, frequenciesOf(c))) return;
            c.rows = 0;
        }
        if (c.rows > 0 && !state.addCases(c.values.data(), kChunkRows, c.rows, frequenciesOf(c)))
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
        MomentState merged = gExact.state;
        for (int k = 0; k < parts; ++k)
            if (!merged.merge(gExact.parts[static_cast<std::size_t>(k)])) return false;
        std::swap(gExact.state, merged);
    } catch (...) {
        return false;
    }
    aux[0] = static_cast<double>(gExact.state.cases());
    aux[1] = aux[0];
    return true;
}

// One block into the exact sums: in parts when it is large enough for the threads to pay, else
// in chunks; from the first case the sums cannot hold on, case by case. False when the user
// interrupted (the cases taken so far stay in the sums).
template <int Code>
bool accumulateExactBlock(double* result, double* means, double* aux, const BlockLayout& b,
                          int rows) {
    const int nvar = b.nvar;
    if (gExact.mode == ExactMode::CaseByCase)
        return accumulateListwiseRows<Code>(result, means, aux, b, 1, rows, RangeTarget{}) ==
               RangeOutcome::Done;
    const std::size_t limbs = sizeof(exact_sums::Sum) / sizeof(double);
    const int parts = blockParts(rows, packedSize(nvar), (packedSize(nvar) + nvar) * limbs);
    if (parts > 1 && accumulateExactInParts(aux, b, rows, parts)) {
        writeExactRunning(result, means, aux, nvar);
        return !interrupted();
    }
    ListwiseChunk& c = gExact.chunk;
    c.rows = 0;
    for (int r = 1; r <= rows; ++r) {
        if (!takeRow(c, b, r)) continue;
        // Asked after every case taken, as the case-by-case pass does; an interrupted pass
        // keeps the cases taken so far, the interrupted one included.
        const bool stop = interrupted();
        if (c.rows < kChunkRows && !stop) continue;
        if (!flushExactChunk<Code>(result, means, aux, nvar))
            return !stop && (r == rows || accumulateListwiseRows<Code>(result, means, aux, b,
                                                                       r + 1, rows, RangeTarget{}) ==
                                              RangeOutcome::Done);
        if (stop) {
            writeExactRunning(result, means, aux, nvar);
            return false;
        }
    }
    if (!flushExactChunk<Code>(result, means, aux, nvar)) return true;
    writeExactRunning(result, means, aux, nvar);
    return true;
}

}  // namespace

namespace moment_detail {

// Exact sums serve the moment measures when no case carries a weight (frequencies that are whole
// numbers count as repeated cases).
bool startExact(int code, int nvar, const BlockLayout& b) {
    if (!tracksMeans(code) || b.hasWeight) return false;
    if (!gExact.state.reset(nvar)) return false;
    return reserveChunk(gExact.chunk, nvar);
}

bool accumulateExact(int code, double* result, double* means, double* aux, const BlockLayout& b,
                     int rows) {
    switch (code) {
        case kCommandSscp: return accumulateExactBlock<kCommandSscp>(result, means, aux, b, rows);
        case kCommandCovariance:
            return accumulateExactBlock<kCommandCovariance>(result, means, aux, b, rows);
        case kCommandPearson:
            return accumulateExactBlock<kCommandPearson>(result, means, aux, b, rows);
        default: return true;
    }
}

// The measure from the exact sums, each element rounded once. No case: means and SSCP 0, the
// covariances and correlations missing, as the running sums give them.
void finishExact(int code, double* result, double* means, double* aux, int nvar, double missing) {
    const MomentState& state = gExact.state;
    const std::int64_t n = state.cases();
    aux[0] = static_cast<double>(n);
    aux[1] = aux[0];
    for (int i = 1; i <= nvar; ++i) {
        means[i - 1] = n > 0 ? state.mean(i, missing) : 0.0;
        for (int j = 1; j <= i; ++j) {
            double& e = result[packedIndex(i, j)];
            if (code == kCommandSscp || (code == kCommandPearson && i == j))
                e = n > 0 ? state.centredProduct(i, j, 1, missing) : 0.0;
            else if (code == kCommandCovariance)
                e = n > 1 ? state.centredProduct(i, j, n - 1, missing) : missing;
            else
                e = state.correlation(i, j, missing);
        }
    }
    // Pearson's diagonal keeps the sums of squares until the interrupt is asked for, as the
    // running sums' finish does.
    if (code != kCommandPearson || interrupted()) return;
    for (int i = 1; i <= nvar; ++i)
        result[packedIndex(i, i)] = state.correlation(i, i, missing);
}

}  // namespace moment_detail

bool FinishListwiseFromState(const unsigned char* bytes, const std::size_t& size,
                             double* resultMatrix, double* meanVector, double* auxMatrix,
                             const int& nvar, const int& measureCode, std::int64_t& cases) {
    if (!tracksMeans(measureCode)) return false;
    MomentState state;
    if (!state.deserialise(bytes, size) || state.variables() != nvar || !state.exact())
        return false;
    std::swap(gExact.state, state);
    gExact.mode = ExactMode::Exact;
    gScales.reset(nvar);
    gScaledSscp.clear();
    cases = gExact.state.cases();
    const int which = 1;
    finishExact(measureCode, resultMatrix, meanVector, auxMatrix, nvar, DMIS_EX(&which));
    return true;
}
