// The exact distance sums of a by-group, between the blocks the run driver hands over: the cases
// in hand go into the state (measures/distance_state.h) 256 at a time, every block's last ones
// with the block, so nothing is carried from one block to the next (the sums do not depend on
// the chunks). See measures/exact_distances.h.
#include "measures/exact_distances.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "measures/distance_state.h"
#include "measures/exact_chunk.h"
#include "measures/power_scaling.h"
#include "module/command_codes.h"
#include "module/module_state.h"
#include "platform/kernel_services.h"
#include "platform/packed_matrix.h"

namespace {

using exact_chunk::kChunkCases;

// The pass of the by-group in progress (the module is not reentrant): its state, and the cases
// in hand column by column with their frequencies and block rows.
struct ExactDistancePass {
    bool on = false;
    bool pairwise = false;
    DistanceState state;
    std::vector<double> values;
    std::vector<double> frequency;
    std::vector<double> mass;  // frequency x weight, with a weight variable
    std::vector<int> row;
    int held = 0;
};
ExactDistancePass gPass;

inline double valueAt(const DistanceBlock& b, int r, int v) {
    return b.caseMatrix[columnMajorIndex(r, v, b.capacity)];
}

// Takes row r into the cases in hand: LISTWISE only when every value is present; a frequency
// that is not positive leaves the row out (it adds nothing, not even to the counts).
bool takeRow(const DistanceBlock& b, int r) {
    const double f = b.hasFrequency ? valueAt(b, r, b.nvar + 1) : 1.0;
    const double m = b.hasWeight ? f * valueAt(b, r, b.nvar + 2) : f;
    if (!(m > 0.0)) return false;
    const auto k = static_cast<std::size_t>(gPass.held);
    for (int v = 1; v <= b.nvar; ++v) {
        const double x = valueAt(b, r, v);
        if (!gPass.pairwise && x == b.missing) return false;
        gPass.values[static_cast<std::size_t>(v - 1) * kChunkCases + k] = x;
    }
    gPass.frequency[k] = f;
    gPass.mass[k] = m;
    gPass.row[k] = r;
    ++gPass.held;
    return true;
}

// The cases in hand into the state. False when it cannot hold them all: the cases before the
// first it cannot hold are in it, and that case's block row is in fromRow.
bool flush(const DistanceBlock& b, int& fromRow) {
    const int n = gPass.held;
    gPass.held = 0;
    if (n == 0) return true;
    const double* f = b.hasFrequency ? gPass.frequency.data() : nullptr;
    const double* m = b.hasWeight ? gPass.mass.data() : nullptr;
    if (gPass.state.addCases(gPass.values.data(), kChunkCases, n, b.missing, f, m)) return true;
    int k = 0;
    while (k < n &&
           gPass.state.addCases(gPass.values.data() + k, kChunkCases, 1, b.missing,
                                f != nullptr ? f + k : nullptr, m != nullptr ? m + k : nullptr))
        ++k;
    fromRow = gPass.row[static_cast<std::size_t>(k)];
    return false;
}

// The block's rows into the state; Interrupted after a poll that asked for it, HandedOver when
// the state could not hold a case (fromRow its row).
DistanceStep takeBlock(const DistanceBlock& b, int& fromRow) {
    gPass.held = 0;
    for (int r = 1; r <= b.rows; ++r) {
        if (!takeRow(b, r)) continue;
        // Asked after every case taken, as the running sums do (the report carries the
        // integer 0, as theirs).
        const int zero = 0;
        const bool stop = PollInterrupt(&zero);
        if (gPass.held < kChunkCases && !stop) continue;
        if (!flush(b, fromRow)) return stop ? DistanceStep::Interrupted : DistanceStep::HandedOver;
        if (stop) return DistanceStep::Interrupted;
    }
    return flush(b, fromRow) ? DistanceStep::Taken : DistanceStep::HandedOver;
}

// The running sums' common scale for the values the state has seen; the pass ends here.
void handOver(DistanceHandover& handover) {
    const DistanceState& s = gPass.state;
    gPass.on = false;
    handover.anyValue = s.hasValue();
    handover.exponent = s.hasValue() ? scaleExponentOfLargest(std::ldexp(1.0, s.highestBit() - 1))
                                     : 0;
}

bool tracksValueSums(int code) { return code == kCommandQsk || code == kCommandBrayCurtis; }

// What a block leaves in the arrays: after a block that is not the last only the counts (the
// driver reads empty sums from them; the exact sums stay in the state), after a handover or an
// interrupt the running sums, after the last block the measures.
enum class Written { Counts, RunningSums, Measures };

// LISTWISE: the matrix (the measures, or the running sums on the scale 2^e), the sums of QSK and
// BC, N and W.
void writeListwise(Written what, int e, double* result, double* means, double* aux,
                   double missing) {
    const DistanceState& s = gPass.state;
    aux[0] = static_cast<double>(s.cases());
    aux[1] = s.mass(1, 1);
    if (what == Written::Counts) return;
    const int nvar = s.variables();
    for (int i = 1; i <= nvar; ++i) {
        means[i - 1] = tracksValueSums(s.code()) ? s.valueSum(i, i, e) : 0.0;
        for (int j = 1; j <= i; ++j)
            result[packedIndex(i, j)] = what == Written::Measures ? s.element(i, j, missing)
                                                                  : s.scaledPairSum(i, j, e);
    }
}

// PAIRWISE: the same with each pair's sums of QSK and BC, count and weight.
void writePairwise(Written what, int e, double* result, double* pairMeans, double* aux, int npack,
                   double missing) {
    const DistanceState& s = gPass.state;
    const int nvar = s.variables();
    for (int i = 1; i <= nvar; ++i)
        for (int j = 1; j <= i; ++j) {
            const std::size_t k = packedIndex(i, j);
            aux[k] = static_cast<double>(s.count(i, j));
            aux[k + static_cast<std::size_t>(npack)] = s.mass(i, j);
            if (what == Written::Counts) continue;
            result[k] = what == Written::Measures ? s.element(i, j, missing)
                                                  : s.scaledPairSum(i, j, e);
            for (const auto& [a, b] : {std::pair{i, j}, std::pair{j, i}})
                pairMeans[columnMajorIndex(a, b, nvar)] = tracksValueSums(s.code())
                                                              ? s.valueSum(a, b, e)
                                                              : 0.0;
        }
}

// What the step of a block leaves.
Written writtenAfter(DistanceStep step, bool last) {
    // An interrupted pass returns with the partial sums, as the running sums do.
    if (step != DistanceStep::Taken) return Written::RunningSums;
    return last && step == DistanceStep::Taken ? Written::Measures : Written::Counts;
}

}  // namespace

bool StartExactDistances(int code, int pairwise, int nvar, bool hasWeight) {
    gPass.on = false;
    gPass.held = 0;
    if (!isDistanceCommand(code)) return false;
    if (!gPass.state.reset(nvar, code, pairwise != 0, hasWeight)) return false;
    try {
        gPass.values.resize(static_cast<std::size_t>(nvar) * kChunkCases);
        gPass.frequency.resize(kChunkCases);
        gPass.mass.resize(kChunkCases);
        gPass.row.resize(kChunkCases);
    } catch (const std::bad_alloc&) {
        return false;
    }
    gPass.pairwise = pairwise != 0;
    gPass.on = true;
    return true;
}

DistanceStep AccumulateExactDistances(const DistanceBlock& block, bool last, double* result,
                                      double* means, double* aux, DistanceHandover& handover) {
    const DistanceStep step = takeBlock(block, handover.fromRow);
    if (step == DistanceStep::HandedOver) handOver(handover);
    writeListwise(writtenAfter(step, last), handover.exponent, result, means, aux, block.missing);
    return step;
}

DistanceStep AccumulateExactPairDistances(const DistanceBlock& block, bool last, double* result,
                                          double* pairMeans, double* aux, int npack,
                                          DistanceHandover& handover) {
    const DistanceStep step = takeBlock(block, handover.fromRow);
    if (step == DistanceStep::HandedOver) handOver(handover);
    writePairwise(writtenAfter(step, last), handover.exponent, result, pairMeans, aux, npack,
                  block.missing);
    return step;
}

bool ExactDistanceStateBytes(int pairwise, std::vector<unsigned char>& bytes) {
    if (!gPass.on || gPass.pairwise != (pairwise != 0) || !gPass.state.exact()) return false;
    try {
        bytes = gPass.state.serialise();
    } catch (const std::bad_alloc&) {
        return false;
    }
    return !bytes.empty();
}

bool FinishDistancesFromState(const unsigned char* bytes, std::size_t size, int code, int pairwise,
                              int nvar, int npack, double* result, double* means, double* aux,
                              std::int64_t& cases) {
    DistanceState read;
    if (!read.deserialise(bytes, size) || read.code() != code ||
        read.pairwise() != (pairwise != 0) || read.variables() != nvar || !read.exact())
        return false;
    std::swap(gPass.state, read);
    gPass.pairwise = pairwise != 0;
    gPass.on = true;
    cases = gPass.state.cases();
    const int which = 1;
    const double missing = DMIS_EX(&which);
    if (pairwise != 0)
        writePairwise(Written::Measures, 0, result, means, aux, npack, missing);
    else
        writeListwise(Written::Measures, 0, result, means, aux, missing);
    return true;
}
