// The exact distance sums of a by-group, between the blocks the run driver hands over: the cases
// in hand go into the state (measures/distance_state.h) 256 at a time, every block's last ones
// with the block, so nothing is carried from one block to the next (the sums do not depend on
// the chunks). See measures/exact_distances.h.
#include "measures/exact_distances.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <utility>

#include "measures/block_parts.h"
#include "measures/distance_state.h"
#include "measures/exact_chunk.h"
#include "measures/power_scaling.h"
#include "module/command_codes.h"
#include "module/kernel_calls.h"
#include "module/module_state.h"
#include "platform/kernel_services.h"
#include "platform/packed_matrix.h"

namespace {

using exact_chunk::kChunkCases;

// Cases in hand, column by column, with their frequencies, masses and block rows: the serial
// pass's, or one part's of a block in parts.
struct CasesInHand {
    std::vector<double> values;
    std::vector<double> frequency;
    std::vector<double> mass;  // frequency x weight, with a weight variable
    std::vector<int> row;
    int held = 0;
    // False when memory ran out.
    bool reserve(int nvar) {
        try {
            values.resize(static_cast<std::size_t>(nvar) * kChunkCases);
            frequency.resize(kChunkCases);
            mass.resize(kChunkCases);
            row.resize(kChunkCases);
        } catch (const std::bad_alloc&) {
            return false;
        }
        held = 0;
        return true;
    }
};

// One part of a block in parts: its own state of the part's rows, and its cases in hand.
struct DistancePart {
    DistanceState state;
    CasesInHand hand;
};

// The pass of the by-group in progress (the module is not reentrant): its state, the cases in
// hand, and the parts of a block summed on the threads.
struct ExactDistancePass {
    bool on = false;
    bool pairwise = false;
    int code = 0;
    int nvar = 0;
    bool weighted = false;
    DistanceState state;
    CasesInHand hand;
    std::vector<DistancePart> parts;
};
ExactDistancePass gPass;
// Tests: the part of the next block in parts that fails as a failed allocation would.
int gFailingPart = -1;

inline double valueAt(const DistanceBlock& b, int r, int v) {
    return b.caseMatrix[columnMajorIndex(r, v, b.capacity)];
}

// Takes row r into the cases in hand: LISTWISE only when every value is present; a frequency
// that is not positive leaves the row out (it adds nothing, not even to the counts).
bool takeRow(CasesInHand& hand, const DistanceBlock& b, int r) {
    const double f = b.hasFrequency ? valueAt(b, r, b.nvar + 1) : 1.0;
    const double m = b.hasWeight ? f * valueAt(b, r, b.nvar + 2) : f;
    if (!(m > 0.0)) return false;
    const auto k = static_cast<std::size_t>(hand.held);
    for (int v = 1; v <= b.nvar; ++v) {
        const double x = valueAt(b, r, v);
        if (!gPass.pairwise && x == b.missing) return false;
        hand.values[static_cast<std::size_t>(v - 1) * kChunkCases + k] = x;
    }
    hand.frequency[k] = f;
    hand.mass[k] = m;
    hand.row[k] = r;
    ++hand.held;
    return true;
}

// The cases in hand into the state. False when it cannot hold them all: the cases before the
// first it cannot hold are in it, and that case's block row is in fromRow.
bool flush(DistanceState& state, CasesInHand& hand, const DistanceBlock& b, int& fromRow) {
    const int n = hand.held;
    hand.held = 0;
    if (n == 0) return true;
    const double* f = b.hasFrequency ? hand.frequency.data() : nullptr;
    const double* m = b.hasWeight ? hand.mass.data() : nullptr;
    if (state.addCases(hand.values.data(), kChunkCases, n, b.missing, f, m)) return true;
    int k = 0;
    while (k < n && state.addCases(hand.values.data() + k, kChunkCases, 1, b.missing,
                                   f != nullptr ? f + k : nullptr, m != nullptr ? m + k : nullptr))
        ++k;
    fromRow = hand.row[static_cast<std::size_t>(k)];
    return false;
}

// Rows first .. last of the block into the state, case by case; Interrupted after a poll that
// asked for it, HandedOver when the state could not hold a case (fromRow its row).
DistanceStep takeRows(const DistanceBlock& b, int first, int last, int& fromRow) {
    CasesInHand& hand = gPass.hand;
    hand.held = 0;
    for (int r = first; r <= last; ++r) {
        if (!takeRow(hand, b, r)) continue;
        // Asked after every case taken, as the running sums do (the report carries the
        // integer 0, as theirs).
        const int zero = 0;
        const bool stop = PollInterrupt(&zero);
        if (hand.held < kChunkCases && !stop) continue;
        if (!flush(gPass.state, hand, b, fromRow))
            return stop ? DistanceStep::Interrupted : DistanceStep::HandedOver;
        if (stop) return DistanceStep::Interrupted;
    }
    return flush(gPass.state, hand, b, fromRow) ? DistanceStep::Taken : DistanceStep::HandedOver;
}

// The body of a block in parts: part k sums its rows into its own empty state. held[k] says
// that it holds every one of them exactly; a part that ran out of memory, could not hold a case
// exactly or never began (a part before it threw) leaves it false.
struct DistancePartPass {
    const DistanceBlock* block;
    std::array<bool, kMaxBlockParts> held{};
    void operator()(int part, int first, int last) {
        const auto k = static_cast<std::size_t>(part);
        DistancePart& p = gPass.parts[k];
        if (part == gFailingPart) throw std::bad_alloc();
        if (!p.state.reset(gPass.nvar, gPass.code, gPass.pairwise, gPass.weighted) ||
            !p.hand.reserve(gPass.nvar))
            return;
        int fromRow = 0;
        for (int r = first; r <= last; ++r) {
            if (!takeRow(p.hand, *block, r) || p.hand.held < kChunkCases) continue;
            if (!flush(p.state, p.hand, *block, fromRow)) return;
        }
        if (!flush(p.state, p.hand, *block, fromRow)) return;
        held[k] = true;
    }
};

// The pair updates a row of the block costs against LISTWISE unweighted sums: PAIRWISE keeps
// counts and masks for every pair, a weight multiplies each term by a mass (measured with
// bench/moments_bench.cpp, BM_Distance).
std::size_t workPerRow(int nvar) {
    return packedSize(nvar) * (gPass.pairwise ? 3u : 1u) * (gPass.weighted ? 2u : 1u);
}

// The parts of rows first .. last: a quarter of the work a part of the exact moments takes
// (about half a millisecond), so that the distances' smaller blocks still fill the threads.
int partsOf(int rows, int nvar) {
    const std::size_t limbs = sizeof(exact_sums::Sum) / sizeof(double);
    return blockParts(rows, 4 * workPerRow(nvar), 3 * packedSize(nvar) * limbs);
}

// Rows of a block summed in one round of parts: as many as the parts of one round fill, so
// that a round takes some tens of milliseconds on one thread and the interrupt is asked for
// between rounds, on the calling thread.
int roundRows(int nvar) { return rowsForAllParts(workPerRow(nvar), kChunkCases); }

// Rows first .. last (a round) in parts on the threads, merged into the state in part order.
// From the first part that could not hold its rows exactly or failed (an exception, memory), the
// rows are taken serially: the state holds the same sums either way, since the sums are exact.
DistanceStep takeRoundInParts(const DistanceBlock& b, int first, int last, int parts,
                              int& fromRow) {
    const int rows = last - first + 1;
    const DistanceBlock round{b.caseMatrix + (first - 1),
                              b.capacity,
                              rows,
                              b.nvar,
                              b.hasFrequency,
                              b.hasWeight,
                              b.missing};
    DistancePartPass pass{&round};
    // Every part has stopped on return; a part that threw is one that is not held.
    runBlockParts(rows, parts, pass);
    for (int k = 0; k < parts; ++k) {
        const auto sk = static_cast<std::size_t>(k);
        if (pass.held[sk] && gPass.state.merge(gPass.parts[sk].state)) continue;
        // The part's first row: the partition of parallel_for_ex.
        const int partFirst = first + static_cast<int>(static_cast<std::int64_t>(rows) * k / parts);
        return takeRows(b, partFirst, last, fromRow);
    }
    return DistanceStep::Taken;
}

// The block's rows into the state: with more than one thread and a block large enough, in
// rounds of parts on the threads, the interrupt asked for after each round; else case by case.
DistanceStep takeBlock(const DistanceBlock& b, int& fromRow) {
    const int round = roundRows(b.nvar);
    const int parts = parallel_threads_ex() > 1 ? partsOf(std::min(round, b.rows), b.nvar) : 1;
    if (parts <= 1) return takeRows(b, 1, b.rows, fromRow);
    if (gPass.parts.size() < static_cast<std::size_t>(kMaxBlockParts)) {
        try {
            gPass.parts.resize(kMaxBlockParts);
        } catch (const std::bad_alloc&) {
            return takeRows(b, 1, b.rows, fromRow);
        }
    }
    for (int first = 1; first <= b.rows; first += round) {
        const int last = std::min(b.rows, first + round - 1);
        const int here = partsOf(last - first + 1, b.nvar);
        const DistanceStep step = here > 1 ? takeRoundInParts(b, first, last, here, fromRow)
                                           : takeRows(b, first, last, fromRow);
        if (step != DistanceStep::Taken) return step;
        const int zero = 0;
        if (last < b.rows && PollInterrupt(&zero)) return DistanceStep::Interrupted;
    }
    return DistanceStep::Taken;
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
    if (!isDistanceCommand(code)) return false;
    if (!gPass.state.reset(nvar, code, pairwise != 0, hasWeight)) return false;
    if (!gPass.hand.reserve(nvar)) return false;
    gPass.pairwise = pairwise != 0;
    gPass.code = code;
    gPass.nvar = nvar;
    gPass.weighted = hasWeight;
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
    const double missing = MissingCode();
    if (pairwise != 0)
        writePairwise(Written::Measures, 0, result, means, aux, npack, missing);
    else
        writeListwise(Written::Measures, 0, result, means, aux, missing);
    return true;
}

void SetFailingDistancePart(int part) { gFailingPart = part; }
