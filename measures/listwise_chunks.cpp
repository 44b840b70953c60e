// The listwise running sums (SSCP, COVARIANCE and PEARSON with a weight, and the distances) in
// chunks of complete rows, in parts of a large block on the kernel's threads, and the serial
// chunk carried from one block to the next, so that the sums never depend on where blocks end.
#include "measures/listwise_chunks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "measures/block_parts.h"
#include "measures/listwise_sums.h"
#include "measures/moment_pass.h"
#include "measures/moment_scales.h"
#include "platform/packed_matrix.h"

namespace moment_detail {

// Room for chunks of `nvar` variables (an empty chunk); false when memory ran out.
bool reserveChunk(ListwiseChunk& c, int nvar) {
    c.rows = 0;
    if (c.nvar == nvar) return true;
    c.nvar = -1;
    try {
        const std::size_t cells = static_cast<std::size_t>(kChunkRows) *
                                  static_cast<std::size_t>(nvar);
        c.values.resize(cells);
        c.centred.resize(cells);
        c.weighted.resize(cells);
        c.frequency.resize(kChunkRows);
        c.mass.resize(kChunkRows);
        c.sums.resize(ListwiseSums::listDoubles(nvar));
        c.delta.resize(static_cast<std::size_t>(nvar));
    } catch (...) {
        return false;
    }
    c.nvar = nvar;
    return true;
}

// Gives the chunk's room back (the next use makes it again): a pass over one large block in
// parts leaves up to kMaxBlockParts chunks of room behind.
void releaseChunk(ListwiseChunk& c) {
    ListwiseChunk empty;
    std::swap(c, empty);
}

// Takes row r of the block into the chunk when it is complete and of positive mass (a row of
// no mass adds nothing, not even to N).
bool takeRow(ListwiseChunk& c, const BlockLayout& b, int r) {
    for (int v = 1; v <= b.nvar; ++v) {
        const double x = caseValue(b, r, v);
        if (x == b.missing) return false;
        *c.at(v - 1, c.rows) = x;
    }
    double f = 0.0;
    double m = 0.0;
    rowMass(b, r, f, m);
    if (!(m > 0.0)) return false;
    c.frequency[static_cast<std::size_t>(c.rows)] = f;
    c.mass[static_cast<std::size_t>(c.rows)] = m;
    c.hasFrequency = b.hasFrequency;
    ++c.rows;
    return true;
}

// True when no value of the chunk can change a scale that is still 1, whatever their order,
// given the chunk's sums; the variables with a nonzero value then have their scale fixed (in
// `set`). A variable whose scale is fixed changes it only with a value from 2^257 on, and every
// value has |x_k| <= |mean| + sqrt(S_vv / smallest mass) (as m_k c_k^2 <= S_vv), so that bound
// below 2^256, a margin far beyond the rounding of the sums, settles it without looking at the
// values. A variable without a nonzero value yet has its values looked at.
bool chunkWithinBand(ListwiseChunk& c, int nvar, unsigned char* set) {
    const double* chunkMeans = c.sums.data() + 2;
    const double* packed = c.sums.data() + 2 + nvar;
    for (int v = 0; v < nvar; ++v) {
        if (set[v] != 0) {
            const double spread = std::sqrt(packed[packedIndex(v + 1, v + 1)] / c.smallestMass);
            if (!(std::fabs(chunkMeans[v]) + spread < kChunkBound)) return false;
            c.delta[static_cast<std::size_t>(v)] = 0.0;
            continue;
        }
        const double* x = c.at(v, 0);
        bool nonzero = false;
        for (int k = 0; k < c.rows; ++k) {
            const double a = std::fabs(x[k]);
            if (a == 0.0) continue;
            if (!(a >= kChunkSmallest && a < kChunkBeyond)) return false;
            nonzero = true;
        }
        c.delta[static_cast<std::size_t>(v)] = nonzero ? 1.0 : 0.0;
    }
    for (int v = 0; v < nvar; ++v)
        if (c.delta[static_cast<std::size_t>(v)] != 0.0) set[v] = 1;
    return true;
}

// The chunk's N, W, means and sums about its means, in two passes (West 1979). A variable's mean
// is taken about its first value, so that a constant variable has its value as its mean exactly
// and no spread at all, as in the provisional-means update:
//     mean_v = x_v,1 + sum_k m_k (x_v,k - x_v,1) / W,   S_ij = sum_k m_k c_i,k c_j,k,
// with c = x - mean.
void chunkSums(ListwiseChunk& c, int nvar) {
    const int n = c.rows;
    double* sums = c.sums.data();
    double* chunkMeans = sums + 2;
    double* packed = sums + 2 + nvar;
    double totalN = 0.0;
    double totalW = 0.0;
    bool unitMass = true;
    const double* m = c.mass.data();
    double smallestMass = m[0];
    for (int k = 0; k < n; ++k) {
        totalN += c.frequency[static_cast<std::size_t>(k)];
        totalW += m[k];
        unitMass = unitMass && m[k] == 1.0;
        smallestMass = std::min(smallestMass, m[k]);
    }
    c.smallestMass = smallestMass;
    sums[0] = totalN;
    sums[1] = totalW;
    for (int v = 0; v < nvar; ++v) {
        const std::size_t column = static_cast<std::size_t>(v) * kChunkRows;
        const double* x = c.values.data() + column;
        double* centred = c.centred.data() + column;
        const double origin = x[0];
        for (int k = 0; k < n; ++k) centred[k] = x[k] - origin;
        const double mean = origin + interleavedSum(centred, unitMass ? nullptr : m, n) / totalW;
        chunkMeans[v] = mean;
        for (int k = 0; k < n; ++k) centred[k] = x[k] - mean;
        if (!unitMass) {
            double* weighted = c.weighted.data() + column;
            for (int k = 0; k < n; ++k) weighted[k] = m[k] * centred[k];
        }
    }
    const double* left = unitMass ? c.centred.data() : c.weighted.data();
    for (int i = 0; i < nvar; ++i) {
        const double* a = left + static_cast<std::size_t>(i) * kChunkRows;
        double* row = packed + packedIndex(i + 1, 1);
        for (int j = 0; j <= i; ++j)
            row[j] = interleavedSum(a, c.centred.data() + static_cast<std::size_t>(j) * kChunkRows,
                                    n);
    }
}

// The largest magnitude among n values, in four interleaved maxima. (A value that is not a
// number is passed over; it changes no scale.)
double largestMagnitude(const double* x, int n) {
    double m0 = 0.0, m1 = 0.0, m2 = 0.0, m3 = 0.0;
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        m0 = std::max(m0, std::fabs(x[k]));
        m1 = std::max(m1, std::fabs(x[k + 1]));
        m2 = std::max(m2, std::fabs(x[k + 2]));
        m3 = std::max(m3, std::fabs(x[k + 3]));
    }
    for (; k < n; ++k) m0 = std::max(m0, std::fabs(x[k]));
    return std::max(std::max(m0, m1), std::max(m2, m3));
}

// The same test for a distance, whose variables share the one scale of slot 0: once it is set,
// only a value from 2^257 on changes it; before, the values are looked at one by one.
bool distanceChunkWithinBand(ListwiseChunk& c, int nvar, unsigned char* set) {
    bool nonzero = false;
    for (int v = 0; v < nvar; ++v) {
        const double* x = c.at(v, 0);
        if (set[0] != 0) {
            if (!(largestMagnitude(x, c.rows) < kChunkBeyond)) return false;
            continue;
        }
        for (int k = 0; k < c.rows; ++k) {
            const double a = std::fabs(x[k]);
            if (a == 0.0) continue;
            if (!(a >= kChunkSmallest && a < kChunkBeyond)) return false;
            nonzero = true;
        }
    }
    if (nonzero) set[0] = 1;
    return true;
}

}  // namespace moment_detail

namespace {

using namespace moment_detail;

// Room for the partial sums of `parts` parts; false when memory ran out (the block then runs
// serially, which needs none).
bool reservePartArrays(int parts, std::size_t doublesPerPart, std::size_t slots) {
    try {
        gMomentPass.partSums.resize(static_cast<std::size_t>(parts) * doublesPerPart);
        gMomentPass.partScaleFlags.resize(static_cast<std::size_t>(parts) * slots);
    } catch (...) {
        return false;
    }
    return true;
}

// A part's rows first .. last in chunks into its own sums; NeedsSerial when a value could change
// a scale (the exponents are fixed while the parts run).
template <int Code>
RangeOutcome accumulatePartChunks(const ListwiseSums& sums, ListwiseChunk& c, const BlockLayout& b,
                                  int first, int last, unsigned char* set) {
    for (int r = first; r <= last; ++r) {
        if (!takeRow(c, b, r) || c.rows < kChunkRows) continue;
        if (!mergeChunk<Code>(sums, c, set)) return RangeOutcome::NeedsSerial;
        c.rows = 0;
    }
    if (c.rows > 0 && !mergeChunk<Code>(sums, c, set)) return RangeOutcome::NeedsSerial;
    c.rows = 0;
    return RangeOutcome::Done;
}

// The body of a parallel listwise pass: part k folds its rows into its own zeroed sums, in
// chunks when every scale is still 1.
template <int Code>
struct ListwisePartPass {
    const BlockLayout* block;
    std::size_t stride;
    std::size_t slots;
    bool chunks;
    std::array<RangeOutcome, kMaxBlockParts> outcome{};
    void operator()(int part, int first, int last) {
        double* list = gMomentPass.partSums.data() + static_cast<std::size_t>(part) * stride;
        std::fill(list, list + stride, 0.0);
        const ListwiseSums sums = ListwiseSums::ofList(list, block->nvar);
        unsigned char* flags = gMomentPass.partScaleFlags.data() +
                               static_cast<std::size_t>(part) * slots;
        std::copy(gMomentPass.scales.set.begin(), gMomentPass.scales.set.end(), flags);
        ListwiseChunk& chunk = gMomentPass.partChunks[static_cast<std::size_t>(part)];
        outcome[static_cast<std::size_t>(part)] =
            chunks ? accumulatePartChunks<Code>(sums, chunk, *block, first, last, flags)
                   : accumulateListwiseRows<Code>(gMomentPass.scales, sums, *block, first, last,
                                                  RangeTarget{flags});
    }
};

// The block as `parts` parts on the kernel's threads, merged into the running sums in part
// order; false (nothing changed) when a part met a value that changes a scale, or memory ran out.
template <int Code>
bool accumulateListwiseInParts(const ListwiseSums& sums, const BlockLayout& b, int rows,
                               int parts) {
    const std::size_t stride = ListwiseSums::listDoubles(b.nvar);
    const std::size_t slots = gMomentPass.scales.set.size();
    if (!reservePartArrays(parts, stride, slots)) return false;
    allVariables(b.nvar);  // sized here: the parts only read it
    bool chunks = !gMomentPass.scales.any;
    for (int k = 0; k < parts && chunks; ++k)
        chunks = reserveChunk(gMomentPass.partChunks[static_cast<std::size_t>(k)], b.nvar);
    ListwisePartPass<Code> pass{&b, stride, slots, chunks};
    runBlockParts(rows, parts, pass);
    for (int k = 0; k < parts; ++k)
        if (pass.outcome[static_cast<std::size_t>(k)] != RangeOutcome::Done) return false;
    RowScratch<double, 1> delta(b.nvar);
    for (int k = 0; k < parts; ++k) {
        sums.merge<Code>(gMomentPass.partSums.data() + k * stride, delta.array(0));
        const unsigned char* flags = gMomentPass.partScaleFlags.data() + k * slots;
        for (std::size_t slot = 0; slot < slots; ++slot)
            gMomentPass.scales.set[slot] |= flags[slot];
    }
    return true;
}

// Ends any carry: the sums hold its rows already, folded as an unfinished chunk.
void dropCarry() { gMomentPass.carry.chunk.rows = 0; }

// Makes the serial chunk ready for a block of measure `code`. Rows carried over are kept only
// when they are of the same measure and variables and the running sums are exactly those the
// last call left (the next block of the same accumulation): the sums are then put back as they
// were before the unfinished chunk, which goes on filling. False when memory ran out.
bool resumeCarry(int code, const ListwiseSums& sums) {
    ListwiseCarry& carry = gMomentPass.carry;
    ListwiseChunk& c = carry.chunk;
    const int nvar = sums.nvar;
    if (c.rows > 0 && carry.code == code && c.nvar == nvar && sums.sameAs(carry.after.data())) {
        sums.restoreFrom(carry.before.data());
        gMomentPass.scales = carry.scalesBefore;
        return true;
    }
    carry.code = code;
    if (!reserveChunk(c, nvar)) return false;
    try {
        carry.before.resize(sums.runningDoubles());
        carry.after.resize(sums.runningDoubles());
    } catch (...) {
        c.nvar = -1;
        return false;
    }
    return true;
}

// Folds the rows of the serial chunk into the running sums: in two passes and a merge, or row
// by row when a scale is not 1 or a value could change one.
template <int Code>
void foldChunk(const ListwiseSums& sums, ListwiseChunk& c) {
    if (c.rows == 0) return;
    Scales& scales = gMomentPass.scales;
    if (!scales.any && mergeChunk<Code>(sums, c, scales.set.data())) return;
    foldChunkRows<Code>(scales, sums, c, 0);
}

// The block's complete rows of positive mass, gathered into chunks and folded a chunk at a time.
// Asks for an interrupt after every row taken, as the row-by-row pass does; on one, the rows
// taken so far are folded and false returned. An unfinished chunk is folded too, and carried.
template <int Code>
bool accumulateListwiseChunks(const ListwiseSums& sums, const BlockLayout& b, int rows) {
    ListwiseCarry& carry = gMomentPass.carry;
    ListwiseChunk& c = carry.chunk;
    for (int r = 1; r <= rows; ++r) {
        if (!takeRow(c, b, r)) continue;
        if (interrupted()) {
            foldChunk<Code>(sums, c);
            dropCarry();
            return false;
        }
        if (c.rows == kChunkRows) {
            foldChunk<Code>(sums, c);
            c.rows = 0;
        }
    }
    if (c.rows > 0) {
        sums.saveTo(carry.before.data());
        carry.scalesBefore = gMomentPass.scales;
        foldChunk<Code>(sums, c);
        sums.saveTo(carry.after.data());
    }
    return true;
}

// One block: in parts when it is large enough for the threads to pay, else (or when a part
// cannot run with the scales as they are) in chunks, or row by row when memory for the chunks
// ran out. False when the user interrupted.
template <int Code>
bool accumulateListwiseCode(const ListwiseSums& sums, const BlockLayout& b, int rows) {
    const int parts = blockParts(rows, packedSize(b.nvar), ListwiseSums::listDoubles(b.nvar));
    if (parts > 1) {
        dropCarry();  // the parts start at the block
        if (accumulateListwiseInParts<Code>(sums, b, rows, parts)) return !interrupted();
    }
    if (resumeCarry(Code, sums)) return accumulateListwiseChunks<Code>(sums, b, rows);
    dropCarry();
    return accumulateListwiseRows<Code>(gMomentPass.scales, sums, b, 1, rows, RangeTarget{}) ==
           RangeOutcome::Done;
}

}  // namespace

namespace moment_detail {

bool accumulateListwiseBlock(int code, const ListwiseSums& sums, const BlockLayout& b, int rows) {
    // Not a moment measure: nothing to accumulate.
    return forMeasure(
        code, [&](auto c) { return accumulateListwiseCode<decltype(c)::value>(sums, b, rows); },
        true);
}

void releaseListwiseChunks(bool carried) {
    if (carried) releaseChunk(gMomentPass.carry.chunk);
    for (ListwiseChunk& c : gMomentPass.partChunks) releaseChunk(c);
}

}  // namespace moment_detail
