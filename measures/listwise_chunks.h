// The complete rows of a listwise pass in chunks: the chunk's rows in hand, its sums in two
// passes, the test that no value in it can change a scale, and its merge into running sums; and
// the pass over one block (in parts, in chunks carried from block to block, or row by row).
// Private to the moment routines.
#ifndef ORV_MEASURES_LISTWISE_CHUNKS_H
#define ORV_MEASURES_LISTWISE_CHUNKS_H

#include <cstddef>
#include <vector>

#include "measures/listwise_sums.h"
#include "measures/moment_rows.h"
#include "measures/moment_scales.h"
#include "measures/moment_traits.h"
#include "module/command_codes.h"
#include "platform/packed_matrix.h"

namespace moment_detail {

// The complete rows of a by-group are folded kChunkRows at a time, counted from its first
// complete row. A chunk's sums are formed about the chunk's own means in two passes (the means,
// then the centred cross-products as dot products of the chunk's columns) and merged into the
// running sums by ListwiseSums::merge; a row-by-row update moves every mean once a row and fills
// the lower triangle one short row at a time. A distance's chunk sums are plain sums taken
// column pair by column pair, which the merge adds. The chunks follow from the order of the
// complete rows alone, never from where a block ends: the chunk a block leaves unfinished is
// carried into the next block, so the sums are the same to the bit whatever the blocks. 250 divides
// the run driver's 1000 rows, so that its full blocks carry nothing over. A part of a parallel pass
// folds its own rows in chunks the same way, from the part's first row.
constexpr int kChunkRows = 250;
static_assert(kMaxBlockRows % kChunkRows == 0, "a full block of the run driver ends a chunk");

// A value of magnitude below 2^-256 or from 2^257 on could give its variable a scale; a chunk
// that holds one is folded row by row, as before chunks, so that scales change in case order.
constexpr double kChunkSmallest = 0x1p-256;
constexpr double kChunkBeyond = 0x1p257;
constexpr double kChunkBound = 0x1p256;

// The rows of a chunk in hand and the room for its two passes.
struct ListwiseChunk {
    int nvar = -1;  // the room is for this many variables
    int rows = 0;
    std::vector<double> values;  // variable v (0-based) of row k at v * kChunkRows + k
    std::vector<double> frequency;
    std::vector<double> mass;
    std::vector<double> centred;   // x - chunk mean, same layout
    std::vector<double> weighted;  // mass times centred, same layout
    std::vector<double> sums;   // N, W, means and packed sums, as ListwiseSums::ofList reads a list
    std::vector<double> delta;  // the merge's scratch
    double smallestMass = 0.0;  // of the chunk's rows, found with its sums
    bool hasFrequency = false;  // the rows come with a frequency column
    double* at(int v, int k) {
        return values.data() + static_cast<std::size_t>(v) * kChunkRows +
               static_cast<std::size_t>(k);
    }
};

// Room for chunks of `nvar` variables (an empty chunk); false when memory ran out.
bool reserveChunk(ListwiseChunk& c, int nvar);
// Gives the chunk's room back (the next use makes it again).
void releaseChunk(ListwiseChunk& c);
// Takes row r of the block into the chunk when it is complete and of positive mass.
bool takeRow(ListwiseChunk& c, const BlockLayout& b, int r);

// Sum over k < n of a_k b_k (b null: of a_k), in four interleaved partial sums added pairwise at
// the end: a fixed order, the same on every run, which the compiler keeps in vector registers.
inline double interleavedSum(const double* a, const double* b, int n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int k = 0;
    if (b) {
        for (; k + 4 <= n; k += 4) {
            s0 += a[k] * b[k];
            s1 += a[k + 1] * b[k + 1];
            s2 += a[k + 2] * b[k + 2];
            s3 += a[k + 3] * b[k + 3];
        }
        for (; k < n; ++k) s0 += a[k] * b[k];
    } else {
        for (; k + 4 <= n; k += 4) {
            s0 += a[k];
            s1 += a[k + 1];
            s2 += a[k + 2];
            s3 += a[k + 3];
        }
        for (; k < n; ++k) s0 += a[k];
    }
    return (s0 + s1) + (s2 + s3);
}

// True when no value of the chunk can change a scale that is still 1, given its sums (a moment
// measure) or its values (a distance); `set` receives the scale flags it fixes.
bool chunkWithinBand(ListwiseChunk& c, int nvar, unsigned char* set);
bool distanceChunkWithinBand(ListwiseChunk& c, int nvar, unsigned char* set);
// The chunk's N, W, means and sums about its means, in two passes.
void chunkSums(ListwiseChunk& c, int nvar);

// A distance's chunk sums: N, W, the plain sums sum_k m_k x_v,k (QSK and BC), and each element
// sum_k m_k g(x_i,k, x_j,k), in four interleaved partial sums column by column.
template <int Code>
void distanceChunkSums(ListwiseChunk& c, int nvar) {
    const int n = c.rows;
    double* sums = c.sums.data();
    double* plain = sums + 2;
    double* packed = sums + 2 + nvar;
    const double* m = c.mass.data();
    double totalN = 0.0;
    double totalW = 0.0;
    for (int k = 0; k < n; ++k) {
        totalN += c.frequency[static_cast<std::size_t>(k)];
        totalW += m[k];
    }
    sums[0] = totalN;
    sums[1] = totalW;
    for (int v = 0; v < nvar; ++v)
        plain[v] = tracksSums(Code) ? interleavedSum(c.at(v, 0), m, n) : 0.0;
    for (int i = 0; i < nvar; ++i) {
        const double* a = c.at(i, 0);
        double* row = packed + packedIndex(i + 1, 1);
        for (int j = 0; j <= i; ++j) {
            const double* b = c.at(j, 0);
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            int k = 0;
            for (; k + 4 <= n; k += 4) {
                s0 += distanceTerm<Code>(a[k], b[k], m[k]);
                s1 += distanceTerm<Code>(a[k + 1], b[k + 1], m[k + 1]);
                s2 += distanceTerm<Code>(a[k + 2], b[k + 2], m[k + 2]);
                s3 += distanceTerm<Code>(a[k + 3], b[k + 3], m[k + 3]);
            }
            for (; k < n; ++k) s0 += distanceTerm<Code>(a[k], b[k], m[k]);
            row[j] = (s0 + s1) + (s2 + s3);
        }
    }
}

// The chunk in two passes merged into the sums, when no value in it could change a scale; `set`
// receives the scale flags it fixes. False, nothing changed, otherwise. A distance's sums are
// plain sums, which the merge adds.
template <int Code>
bool mergeChunk(const ListwiseSums& sums, ListwiseChunk& c, unsigned char* set) {
    const int nvar = sums.nvar;
    if constexpr (isDistance(Code)) {
        if (!distanceChunkWithinBand(c, nvar, set)) return false;
        distanceChunkSums<Code>(c, nvar);
    } else {
        chunkSums(c, nvar);
        if (!chunkWithinBand(c, nvar, set)) return false;
    }
    sums.merge<Code>(c.sums.data(), c.delta.data());
    return true;
}

// The chunk's rows from row k (0-based) on folded into the sums one by one, on the scales.
template <int Code>
void foldChunkRows(Scales& scales, const ListwiseSums& sums, const ListwiseChunk& c, int k) {
    const int nvar = sums.nvar;
    RowScratch<double, 3> scratch(nvar);
    double* x = scratch.array(0);
    const int* variables = allVariables(nvar);
    for (; k < c.rows; ++k) {
        for (int v = 0; v < nvar; ++v)
            x[v] = c.values[static_cast<std::size_t>(v) * kChunkRows + static_cast<std::size_t>(k)];
        sums.updateScaling<Code>(scales, variables, x, c.frequency[static_cast<std::size_t>(k)],
                                 c.mass[static_cast<std::size_t>(k)], scratch.array(1),
                                 scratch.array(2));
    }
}

// One block of the listwise running sums, not exact: in parts, in chunks or row by row. False
// when the user interrupted.
bool accumulateListwiseBlock(int code, const ListwiseSums& sums, const BlockLayout& b, int rows);
// Gives back the room of the chunks: the serial chunk (which carries nothing past the last
// block) when `carried`, and every part's.
void releaseListwiseChunks(bool carried);

}  // namespace moment_detail

#endif  // ORV_MEASURES_LISTWISE_CHUNKS_H
