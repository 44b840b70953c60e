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
// Values far from 1 in magnitude (beyond 2^+-256) are scaled by a power of two before they
// are accumulated, one exponent per variable (one for all variables of a distance, whose
// differences need a common scale), and the sums are scaled back when the measure is formed.
// Scaling by 2^k is exact, so squares and products that would overflow or underflow stay in
// range and every other result is the same to the bit; a variable's exponent only grows, and
// when it does the sums already made are rescaled (exactly, up to terms now below 2^-256 of
// the largest). A result that does not fit a double after scaling back is the MissingCode.
#include "measures/moments.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "measures/block_parts.h"
#include "measures/moment_state.h"
#include "measures/pairwise_moment_state.h"
#include "measures/pairwise_parts.h"
#include "measures/exact_chunk.h"
#include "measures/power_scaling.h"
#include "module/command_codes.h"
#include "module/module_messages.h"
#include "module/module_state.h"
#include "platform/packed_matrix.h"
#include "platform/kernel_services.h"

namespace {

constexpr bool tracksMeans(int code) { return isMeanCommand(code); }
constexpr bool tracksSums(int code) { return code == kCommandQsk || code == kCommandBrayCurtis; }

// The per-row temporaries live on the stack for every list the parser can produce; a longer
// list (a caller outside the module) falls back to one heap block per call, never per row.
constexpr int kStackVariables = 256;

template <typename T, int Arrays>
class RowScratch {
public:
    explicit RowScratch(int nvar) : stride_(nvar > kStackVariables ? nvar : kStackVariables) {
        if (nvar > kStackVariables) {
            heap_.resize(static_cast<std::size_t>(stride_) * Arrays);
            base_ = heap_.data();
        }
    }
    // Array a (0-based) of nvar elements.
    T* array(int a) {
        return base_ + static_cast<std::size_t>(a) * static_cast<std::size_t>(stride_);
    }

private:
    std::array<T, static_cast<std::size_t>(kStackVariables) * Arrays> stack_;
    std::vector<T> heap_;
    int stride_;
    T* base_ = stack_.data();
};

struct BlockLayout {
    const double* caseMatrix;
    int capacity;       // L, the leading dimension
    int nvar;
    bool hasFrequency;  // column nvar + 1
    bool hasWeight;     // column nvar + 2
    // The kernel's MissingCode, fetched once per call: MISD_EX is true exactly for this value,
    // so comparing with it spares a library call per value in the row loops.
    double missing;
};

// Value of variable v (1-based) in row r (1-based).
inline double caseValue(const BlockLayout& b, int r, int v) {
    return b.caseMatrix[columnMajorIndex(r, v, b.capacity)];
}

// Frequency f and mass m = f * w of row r.
inline void rowMass(const BlockLayout& b, int r, double& f, double& m) {
    f = b.hasFrequency ? caseValue(b, r, b.nvar + 1) : 1.0;
    const double w = b.hasWeight ? caseValue(b, r, b.nvar + 2) : 1.0;
    m = f * w;
}

// Copies row r into x; false when a value is missing.
inline bool gatherCompleteRow(const BlockLayout& b, int r, double* x) {
    for (int v = 1; v <= b.nvar; ++v) {
        x[v - 1] = caseValue(b, r, v);
        if (x[v - 1] == b.missing) return false;
    }
    return true;
}

// Polls the host for an interrupt; on a request reports it and leaves the error pending.
// The report carries the integer 0.
bool interrupted() {
    const int zero = 0;
    return PollInterrupt(&zero);
}

// ----- scaling by powers of two ---------------------------------------------------------------

constexpr bool isDistance(int code) {
    return code == kCommandEuclidean || code == kCommandCity || code == kCommandQsk ||
           code == kCommandBrayCurtis;
}
// How many times a sum holds the scale of its variables: squared differences twice, the other
// distance sums once (the moment sums hold the two variables' scales, see below).
constexpr int distancePower(int code) { return code == kCommandEuclidean ? 2 : 1; }

// The exponent of each variable's scale (slot 0 only for distances) for the accumulation in
// progress; reset when the sums are still empty.
struct Scales {
    std::vector<int> exponent;
    std::vector<unsigned char> set;  // the first nonzero value fixed the exponent
    bool any = false;                // an exponent is not 0
    void reset(int slots) {
        exponent.assign(static_cast<std::size_t>(slots), 0);
        set.assign(static_cast<std::size_t>(slots), 0);
        any = false;
    }
    int of(int slot) const { return exponent[static_cast<std::size_t>(slot)]; }
};
Scales gScales;

// The slot of variable v (0-based) for the measure.
template <int Code>
constexpr int scaleSlot(int v) {
    return isDistance(Code) ? 0 : v;
}

// Brings the present values of a row (x[v] for the listed 0-based variables) into their slots'
// scales, first growing any exponent the row needs; `rescale(slot, shift)` moves the sums made
// so far by 2^-shift for that slot.
template <int Code, typename Rescale>
void scaleRow(double* x, const int* variables, int count, Rescale rescale) {
    for (int a = 0; a < count; ++a) {
        const int v = variables[a];
        const std::size_t slot = static_cast<std::size_t>(scaleSlot<Code>(v));
        const int e = gScales.exponent[slot];
        const bool wasSet = gScales.set[slot] != 0;
        const int next = scaleExponentFor(x[v], e, wasSet);
        if (x[v] != 0.0) gScales.set[slot] = 1;
        if (next != e) {
            // Before its first nonzero value a variable's sums are all 0: nothing to move.
            if (wasSet) rescale(static_cast<int>(slot), next - e);
            gScales.exponent[slot] = next;
            gScales.any = true;
        }
    }
    if (!gScales.any) return;
    for (int a = 0; a < count; ++a) {
        const int v = variables[a];
        x[v] = scaledBy(x[v], gScales.of(scaleSlot<Code>(v)));
    }
}

// The same in a part of a parallel pass, where the exponents stay as they are: `set` is the
// part's own copy of the flags. False when the row would change an exponent; the block then
// runs serially, so that the rescaling happens in case order.
template <int Code>
bool scaleRowFixed(double* x, const int* variables, int count, unsigned char* set) {
    for (int a = 0; a < count; ++a) {
        const int v = variables[a];
        const std::size_t slot = static_cast<std::size_t>(scaleSlot<Code>(v));
        const int e = gScales.exponent[slot];
        if (scaleExponentFor(x[v], e, set[slot] != 0) != e) return false;
        if (x[v] != 0.0) set[slot] = 1;
    }
    if (!gScales.any) return true;
    for (int a = 0; a < count; ++a) {
        const int v = variables[a];
        x[v] = scaledBy(x[v], gScales.of(scaleSlot<Code>(v)));
    }
    return true;
}

// Where a range of rows folds its sums: into the by-group's running sums (the serial pass, which
// may rescale them) or into a part's own (a parallel pass, whose exponents are fixed).
struct RangeTarget {
    unsigned char* partSet = nullptr;  // a part's scale flags; null for the serial pass
    bool parallel() const { return partSet != nullptr; }
};

enum class RangeOutcome { Done, Interrupted, NeedsSerial };

// The 0-based numbers 0 .. nvar - 1, the variable list of a complete row.
const int* allVariables(int nvar) {
    static std::vector<int> list;
    if (list.size() < static_cast<std::size_t>(nvar)) {
        list.resize(static_cast<std::size_t>(nvar));
        for (int v = 0; v < nvar; ++v) list[static_cast<std::size_t>(v)] = v;
    }
    return list.data();
}

// The sums of SSCP before scaling back, kept when a scale is not 1, so that the correlations
// formed from them later need no sums beyond the range of a double.
std::vector<double> gScaledSscp;
// The sums of squares S_jj of the last listwise accumulation of a moment measure as they stood
// before the finish, on the variables' scales: the standard deviations come from them.
std::vector<double> gScaledSquares;

// ----- listwise ------------------------------------------------------------------------------

// The contribution of one row of mass m to element (i, j) of a distance's sums.
template <int Code>
inline double distanceTerm(double xi, double xj, double m) {
    const double diff = xi - xj;
    if constexpr (Code == kCommandEuclidean) return diff * diff * m;
    if constexpr (Code == kCommandQsk) return std::min(xi, xj) * m;
    return std::abs(diff) * m;  // CITY and BC
}

// One complete row of mass m folded into the packed sums. With the row's means moved first,
// the cross-product update is a rank-one update u d^T of the lower triangle, where
// u_i = m (x_i - mean_i,old) and d_j = x_j - mean_j,new; the products are the same as when the
// means are moved one variable at a time.
template <int Code>
void foldListwiseRow(double* result, double* means, const double* x, double m, double totalW,
                     int nvar, double* u, double* d) {
    if constexpr (tracksMeans(Code)) {
        for (int i = 0; i < nvar; ++i) {
            u[i] = (x[i] - means[i]) * m;
            means[i] += u[i] / totalW;
        }
        for (int j = 0; j < nvar; ++j) d[j] = x[j] - means[j];
        for (int i = 0; i < nvar; ++i) {
            double* row = result + packedIndex(i + 1, 1);
            const double ui = u[i];
            for (int j = 0; j <= i; ++j) row[j] += d[j] * ui;
        }
    } else {
        if constexpr (tracksSums(Code))
            for (int i = 0; i < nvar; ++i) means[i] += x[i] * m;
        for (int i = 0; i < nvar; ++i) {
            double* row = result + packedIndex(i + 1, 1);
            const double xi = x[i];
            for (int j = 0; j <= i; ++j) row[j] += distanceTerm<Code>(xi, x[j], m);
        }
    }
}

// Rescales slot `slot` of the listwise sums by 2^-shift: a variable's mean and its row and
// column of the sums (the diagonal twice); for a distance, every sum.
template <int Code>
void rescaleListwiseSums(double* result, double* means, int nvar, int slot, int shift) {
    if constexpr (isDistance(Code)) {
        const std::size_t size = packedSize(nvar);
        for (std::size_t k = 0; k < size; ++k)
            result[k] = std::ldexp(result[k], -distancePower(Code) * shift);
        if constexpr (tracksSums(Code))
            for (int i = 0; i < nvar; ++i) means[i] = std::ldexp(means[i], -shift);
    } else {
        const int v = slot + 1;
        means[slot] = std::ldexp(means[slot], -shift);
        for (int j = 1; j <= nvar; ++j) {
            double& e = result[j >= v ? packedIndex(j, v) : packedIndex(v, j)];
            e = std::ldexp(e, j == v ? -2 * shift : -shift);
        }
    }
}

// Folds the complete rows first .. last of the block. The serial pass polls for an interrupt
// after every row; a part of a parallel pass leaves that to the calling thread.
template <int Code>
RangeOutcome accumulateListwiseRows(double* result, double* means, double* aux,
                                    const BlockLayout& b, int first, int last,
                                    RangeTarget target) {
    RowScratch<double, 3> scratch(b.nvar);
    double* x = scratch.array(0);
    double* u = scratch.array(1);
    double* d = scratch.array(2);
    const int nvar = b.nvar;
    const auto rescale = [&](int slot, int shift) {
        rescaleListwiseSums<Code>(result, means, nvar, slot, shift);
    };
    const int* variables = allVariables(nvar);
    for (int r = first; r <= last; ++r) {
        if (!gatherCompleteRow(b, r, x)) continue;
        double f = 0.0;
        double m = 0.0;
        rowMass(b, r, f, m);
        if (!(m > 0.0)) continue;  // adds nothing, not even to N
        if (target.parallel()) {
            if (!scaleRowFixed<Code>(x, variables, nvar, target.partSet))
                return RangeOutcome::NeedsSerial;
        } else {
            scaleRow<Code>(x, variables, nvar, rescale);
        }
        aux[0] += f;
        aux[1] += m;
        foldListwiseRow<Code>(result, means, x, m, aux[1], b.nvar, u, d);
        if (!target.parallel() && interrupted()) return RangeOutcome::Interrupted;
    }
    return RangeOutcome::Done;
}

// ----- listwise in parts ---------------------------------------------------------------------

// A part's partial sums, one after the other in gPartSums: N and W, the means (plain sums for QSK
// and BC), then the packed sums. Module-wide, as the module is not reentrant.
std::vector<double> gPartSums;
std::vector<unsigned char> gPartScaleFlags;

inline std::size_t listwisePartDoubles(int nvar) {
    return 2 + static_cast<std::size_t>(nvar) + packedSize(nvar);
}

// Room for the partial sums of `parts` parts; false when memory ran out (the block then runs
// serially, which needs none).
bool reservePartArrays(int parts, std::size_t doublesPerPart, std::size_t slots) {
    try {
        gPartSums.resize(static_cast<std::size_t>(parts) * doublesPerPart);
        gPartScaleFlags.resize(static_cast<std::size_t>(parts) * slots);
    } catch (...) {
        return false;
    }
    return true;
}

// Two sets of sums about their own means, of weights Wa (the running sums) and Wb (a part), make
// one (Chan, Golub & LeVeque 1979):
//     W = Wa + Wb,  d = mean_b - mean_a,  mean = mean_a + d Wb / W,
//     S_ij = S_a,ij + S_b,ij + d_i d_j Wa Wb / W.
// Plain sums (the distances) just add.
template <int Code>
void mergeListwisePart(double* result, double* means, double* aux, const double* part, int nvar,
                       double* delta) {
    const double* partAux = part;
    const double* partMeans = part + 2;
    const double* partResult = part + 2 + nvar;
    const double wa = aux[1];
    const double wb = partAux[1];
    aux[0] += partAux[0];
    if (!(wb > 0.0)) return;  // the part held no complete row of positive mass
    const std::size_t size = packedSize(nvar);
    if constexpr (tracksMeans(Code)) {
        const double w = wa + wb;
        const double factor = wa * (wb / w);
        for (int i = 0; i < nvar; ++i) {
            delta[i] = partMeans[i] - means[i];
            means[i] += delta[i] * (wb / w);
        }
        for (int i = 0; i < nvar; ++i) {
            const std::size_t rowK = packedIndex(i + 1, 1);
            const double di = delta[i] * factor;
            for (int j = 0; j <= i; ++j) result[rowK + j] += partResult[rowK + j] + di * delta[j];
        }
        aux[1] = w;
    } else {
        for (int i = 0; i < nvar; ++i) means[i] += partMeans[i];
        for (std::size_t k = 0; k < size; ++k) result[k] += partResult[k];
        aux[1] = wa + wb;
    }
}

// ----- listwise in chunks ---------------------------------------------------------------------

// The complete rows of a by-group are folded kChunkRows at a time, counted from its first
// complete row. A chunk's sums are formed about the chunk's own means in two passes (the means,
// then the centred cross-products as dot products of the chunk's columns) and merged into the
// running sums by mergeListwisePart; a row-by-row update moves every mean once a row and fills
// the lower triangle one short row at a time. A distance's chunk sums are plain sums taken
// column pair by column pair, which the merge adds. The chunks follow from the order of the complete
// rows alone, never from where a block ends: the chunk a block leaves unfinished is carried into
// the next block, so the sums are the same to the bit whatever the blocks. 250 divides the run
// driver's 1000 rows, so that its full blocks carry nothing over. A part of a parallel pass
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
    std::vector<double> sums;      // N, W, means and packed sums, as mergeListwisePart reads a part
    std::vector<double> delta;     // mergeListwisePart's scratch
    double smallestMass = 0.0;     // of the chunk's rows, found with its sums
    bool hasFrequency = false;     // the rows come with a frequency column
    double* at(int v, int k) {
        return values.data() + static_cast<std::size_t>(v) * kChunkRows + static_cast<std::size_t>(k);
    }
};

// Room for chunks of `nvar` variables (an empty chunk); false when memory ran out.
bool reserveChunk(ListwiseChunk& c, int nvar) {
    c.rows = 0;
    if (c.nvar == nvar) return true;
    c.nvar = -1;
    try {
        const std::size_t cells = static_cast<std::size_t>(kChunkRows) * static_cast<std::size_t>(nvar);
        c.values.resize(cells);
        c.centred.resize(cells);
        c.weighted.resize(cells);
        c.frequency.resize(kChunkRows);
        c.mass.resize(kChunkRows);
        c.sums.resize(listwisePartDoubles(nvar));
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
            row[j] = interleavedSum(a, c.centred.data() + static_cast<std::size_t>(j) * kChunkRows, n);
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

// The chunk in two passes merged into the sums (result, means, aux), when no value in it could
// change a scale; `set` receives the scale flags it fixes. False, nothing changed, otherwise.
// A distance's sums are plain sums, which the merge adds.
template <int Code>
bool mergeChunk(double* result, double* means, double* aux, ListwiseChunk& c, int nvar,
                unsigned char* set) {
    if constexpr (isDistance(Code)) {
        if (!distanceChunkWithinBand(c, nvar, set)) return false;
        distanceChunkSums<Code>(c, nvar);
    } else {
        chunkSums(c, nvar);
        if (!chunkWithinBand(c, nvar, set)) return false;
    }
    mergeListwisePart<Code>(result, means, aux, c.sums.data(), nvar, c.delta.data());
    return true;
}

// Each part's chunk. Module-wide, as the module is not reentrant; each part uses its own.
std::array<ListwiseChunk, kMaxBlockParts> gPartChunks;

// A part's rows first .. last in chunks into its own sums; NeedsSerial when a value could change
// a scale (the exponents are fixed while the parts run).
template <int Code>
RangeOutcome accumulatePartChunks(double* sums, ListwiseChunk& c, const BlockLayout& b, int first,
                                  int last, unsigned char* set) {
    const int nvar = b.nvar;
    for (int r = first; r <= last; ++r) {
        if (!takeRow(c, b, r) || c.rows < kChunkRows) continue;
        if (!mergeChunk<Code>(sums + 2 + nvar, sums + 2, sums, c, nvar, set))
            return RangeOutcome::NeedsSerial;
        c.rows = 0;
    }
    if (c.rows > 0 && !mergeChunk<Code>(sums + 2 + nvar, sums + 2, sums, c, nvar, set))
        return RangeOutcome::NeedsSerial;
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
        double* sums = gPartSums.data() + static_cast<std::size_t>(part) * stride;
        std::fill(sums, sums + stride, 0.0);
        unsigned char* flags = gPartScaleFlags.data() + static_cast<std::size_t>(part) * slots;
        std::copy(gScales.set.begin(), gScales.set.end(), flags);
        const int nvar = block->nvar;
        outcome[static_cast<std::size_t>(part)] =
            chunks ? accumulatePartChunks<Code>(sums, gPartChunks[static_cast<std::size_t>(part)],
                                                *block, first, last, flags)
                   : accumulateListwiseRows<Code>(sums + 2 + nvar, sums + 2, sums, *block, first,
                                                  last, RangeTarget{flags});
    }
};

// The block as `parts` parts on the kernel's threads, merged into the running sums in part
// order; false (nothing changed) when a part met a value that changes a scale, or memory ran out.
template <int Code>
bool accumulateListwiseInParts(double* result, double* means, double* aux, const BlockLayout& b,
                               int rows, int parts) {
    const std::size_t stride = listwisePartDoubles(b.nvar);
    const std::size_t slots = gScales.set.size();
    if (!reservePartArrays(parts, stride, slots)) return false;
    allVariables(b.nvar);  // sized here: the parts only read it
    bool chunks = !gScales.any;
    for (int k = 0; k < parts && chunks; ++k)
        chunks = reserveChunk(gPartChunks[static_cast<std::size_t>(k)], b.nvar);
    ListwisePartPass<Code> pass{&b, stride, slots, chunks};
    runBlockParts(rows, parts, pass);
    for (int k = 0; k < parts; ++k)
        if (pass.outcome[static_cast<std::size_t>(k)] != RangeOutcome::Done) return false;
    RowScratch<double, 1> delta(b.nvar);
    for (int k = 0; k < parts; ++k) {
        mergeListwisePart<Code>(result, means, aux, gPartSums.data() + k * stride, b.nvar,
                                delta.array(0));
        const unsigned char* flags = gPartScaleFlags.data() + k * slots;
        for (std::size_t slot = 0; slot < slots; ++slot) gScales.set[slot] |= flags[slot];
    }
    return true;
}

// ----- listwise in chunks, serially ------------------------------------------------------------

// The chunk of the serial pass and its carry: with rows carried over, the running sums before
// the unfinished chunk went into them (and the scales then), and after, by which the next call
// knows the sums as the ones it left. Module-wide, as the module is not reentrant.
struct ListwiseCarry {
    int code = 0;
    ListwiseChunk chunk;
    std::vector<double> before;
    std::vector<double> after;
    Scales scalesBefore;
};
ListwiseCarry gCarry;

// The running sums as one list: the packed sums, the nvar means, N and W.
std::size_t runningDoubles(int nvar) {
    return packedSize(nvar) + static_cast<std::size_t>(nvar) + 2;
}

void saveRunning(const double* result, const double* means, const double* aux, int nvar,
                 double* to) {
    to = std::copy(result, result + packedSize(nvar), to);
    to = std::copy(means, means + nvar, to);
    std::copy(aux, aux + 2, to);
}

void restoreRunning(const double* from, double* result, double* means, double* aux, int nvar) {
    const std::size_t size = packedSize(nvar);
    std::copy(from, from + size, result);
    std::copy(from + size, from + size + nvar, means);
    std::copy(from + size + nvar, from + size + nvar + 2, aux);
}

bool sameRunning(const double* result, const double* means, const double* aux, int nvar,
                 const double* saved) {
    const std::size_t size = packedSize(nvar);
    return std::memcmp(result, saved, size * sizeof(double)) == 0 &&
           std::memcmp(means, saved + size, static_cast<std::size_t>(nvar) * sizeof(double)) == 0 &&
           std::memcmp(aux, saved + size + nvar, 2 * sizeof(double)) == 0;
}

// Ends any carry: the sums hold its rows already, folded as an unfinished chunk.
void dropCarry() { gCarry.chunk.rows = 0; }

// Makes the serial chunk ready for a block of measure `code`. Rows carried over are kept only
// when they are of the same measure and variables and the running sums are exactly those the
// last call left (the next block of the same accumulation): the sums are then put back as they
// were before the unfinished chunk, which goes on filling. False when memory ran out.
bool resumeCarry(int code, double* result, double* means, double* aux, int nvar) {
    ListwiseCarry& carry = gCarry;
    ListwiseChunk& c = carry.chunk;
    if (c.rows > 0 && carry.code == code && c.nvar == nvar &&
        sameRunning(result, means, aux, nvar, carry.after.data())) {
        restoreRunning(carry.before.data(), result, means, aux, nvar);
        gScales = carry.scalesBefore;
        return true;
    }
    carry.code = code;
    if (!reserveChunk(c, nvar)) return false;
    try {
        carry.before.resize(runningDoubles(nvar));
        carry.after.resize(runningDoubles(nvar));
    } catch (...) {
        c.nvar = -1;
        return false;
    }
    return true;
}

// Folds the rows of the serial chunk into the running sums: in two passes and a merge, or row
// by row when a scale is not 1 or a value could change one.
template <int Code>
void foldChunk(double* result, double* means, double* aux, ListwiseChunk& c, int nvar) {
    if (c.rows == 0) return;
    if (!gScales.any && mergeChunk<Code>(result, means, aux, c, nvar, gScales.set.data())) return;
    RowScratch<double, 3> scratch(nvar);
    double* x = scratch.array(0);
    double* u = scratch.array(1);
    double* d = scratch.array(2);
    const auto rescale = [&](int slot, int shift) {
        rescaleListwiseSums<Code>(result, means, nvar, slot, shift);
    };
    const int* variables = allVariables(nvar);
    for (int k = 0; k < c.rows; ++k) {
        for (int v = 0; v < nvar; ++v) x[v] = *c.at(v, k);
        scaleRow<Code>(x, variables, nvar, rescale);
        const double m = c.mass[static_cast<std::size_t>(k)];
        aux[0] += c.frequency[static_cast<std::size_t>(k)];
        aux[1] += m;
        foldListwiseRow<Code>(result, means, x, m, aux[1], nvar, u, d);
    }
}

// The block's complete rows of positive mass, gathered into chunks and folded a chunk at a time.
// Asks for an interrupt after every row taken, as the row-by-row pass does; on one, the rows
// taken so far are folded and false returned. An unfinished chunk is folded too, and carried.
template <int Code>
bool accumulateListwiseChunks(double* result, double* means, double* aux, const BlockLayout& b,
                              int rows) {
    ListwiseCarry& carry = gCarry;
    ListwiseChunk& c = carry.chunk;
    const int nvar = b.nvar;
    for (int r = 1; r <= rows; ++r) {
        if (!takeRow(c, b, r)) continue;
        if (interrupted()) {
            foldChunk<Code>(result, means, aux, c, nvar);
            dropCarry();
            return false;
        }
        if (c.rows == kChunkRows) {
            foldChunk<Code>(result, means, aux, c, nvar);
            c.rows = 0;
        }
    }
    if (c.rows > 0) {
        saveRunning(result, means, aux, nvar, carry.before.data());
        carry.scalesBefore = gScales;
        foldChunk<Code>(result, means, aux, c, nvar);
        saveRunning(result, means, aux, nvar, carry.after.data());
    }
    return true;
}

// One block: in parts when it is large enough for the threads to pay, else (or when a part
// cannot run with the scales as they are) in chunks, or row by row when memory for the chunks
// ran out. False when the user interrupted.
template <int Code>
bool accumulateListwiseCode(double* result, double* means, double* aux, const BlockLayout& b,
                            int rows) {
    const int parts = blockParts(rows, packedSize(b.nvar), listwisePartDoubles(b.nvar));
    if (parts > 1) {
        dropCarry();  // the parts start at the block
        if (accumulateListwiseInParts<Code>(result, means, aux, b, rows, parts))
            return !interrupted();
    }
    if (resumeCarry(Code, result, means, aux, b.nvar))
        return accumulateListwiseChunks<Code>(result, means, aux, b, rows);
    dropCarry();
    return accumulateListwiseRows<Code>(result, means, aux, b, 1, rows, RangeTarget{}) ==
           RangeOutcome::Done;
}

bool accumulateListwiseBlock(int code, double* result, double* means, double* aux,
                             const BlockLayout& b, int rows) {
    switch (code) {
        case kCommandSscp: return accumulateListwiseCode<kCommandSscp>(result, means, aux, b, rows);
        case kCommandCovariance:
            return accumulateListwiseCode<kCommandCovariance>(result, means, aux, b, rows);
        case kCommandPearson:
            return accumulateListwiseCode<kCommandPearson>(result, means, aux, b, rows);
        case kCommandEuclidean:
            return accumulateListwiseCode<kCommandEuclidean>(result, means, aux, b, rows);
        case kCommandCity: return accumulateListwiseCode<kCommandCity>(result, means, aux, b, rows);
        case kCommandQsk: return accumulateListwiseCode<kCommandQsk>(result, means, aux, b, rows);
        case kCommandBrayCurtis:
            return accumulateListwiseCode<kCommandBrayCurtis>(result, means, aux, b, rows);
        default: return true;  // not a moment measure: nothing to accumulate
    }
}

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

// The power of two that element (i, j) of the sums holds.
int sumExponent(int code, int i, int j) {
    if (!gScales.any) return 0;
    // A distance is scaled back after its root or mean is taken: it holds the scale once.
    if (isDistance(code)) return gScales.of(0);
    return gScales.of(i - 1) + gScales.of(j - 1);
}

// The exponent of variable v's scale (1-based) in the last moment accumulation.
int scaleExponentOf(int v) {
    const std::size_t slot = static_cast<std::size_t>(v - 1);
    return gScales.any && slot < gScales.exponent.size() ? gScales.exponent[slot] : 0;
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

// ----- listwise, exact -----------------------------------------------------------------------

// SSCP, COVARIANCE and PEARSON of cases of unit mass keep exact sums (measures/moment_state.h)
// and round each result once from them. A case the exact sums cannot hold (a value that is not
// finite, a variable whose values span more than 170 binary places or reach beyond 2^+-400, more
// than 2^31 cases) ends the exact sums: they are rounded into the running sums about the means
// (on power-of-two scales), and that case and every later one is folded case by case, so the
// result still depends on the cases alone, never on how blocks or parts cut them.
enum class ExactMode { Off, Exact, CaseByCase };

struct ExactListwise {
    ExactMode mode = ExactMode::Off;
    MomentState state;
    ListwiseChunk chunk;                              // the serial pass's cases in hand
    std::array<MomentState, kMaxBlockParts> parts;    // a parallel pass's partial sums
};
ExactListwise gExact;

// Exact sums serve the moment measures when no case carries a weight (frequencies that are whole
// numbers count as repeated cases).
bool startExact(int code, int nvar, const BlockLayout& b) {
    if (!tracksMeans(code) || b.hasWeight) return false;
    if (!gExact.state.reset(nvar)) return false;
    return reserveChunk(gExact.chunk, nvar);
}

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

// ----- pairwise ------------------------------------------------------------------------------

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

// ----- pairwise, exact -------------------------------------------------------------------------

// PAIRWISE SSCP, COVARIANCE and PEARSON of cases without frequency or weight keep exact sums per
// pair (measures/pairwise_moment_state.h), 256 cases at a time, as the listwise ones do; from the
// first case the exact sums cannot hold on, the running pair sums take over case by case.
struct ExactPairwise {
    ExactMode mode = ExactMode::Off;
    PairwiseMomentState state;
    std::vector<double> chunk;  // the cases in hand, column by column
    int rows = 0;
};
ExactPairwise gExactPairs;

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
bool flushExactPairs(const PairArrays& s, const BlockLayout& b, int lastRow, int rows,
                     bool& interrupted) {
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
    // The case that did not fit is row lastRow - n + 1 + k of the block; the running pair sums
    // take it and every later row of the block (up to its last, `rows`, not just the chunk's).
    interrupted = !accumulatePairwiseRows<Code>(s, b, rows, lastRow - n + 1 + k);
    return false;
}

// One block into the exact pair sums. Asks for an interrupt after every case, as the running
// pair sums do; an interrupted pass keeps the cases taken so far. False when interrupted.
template <int Code>
bool accumulateExactPairsBlock(const PairArrays& s, const BlockLayout& b, int rows) {
    ExactPairwise& x = gExactPairs;
    if (x.mode == ExactMode::CaseByCase) return accumulatePairwiseRows<Code>(s, b, rows);
    const std::vector<int> zero(static_cast<std::size_t>(s.nvar), 0);
    if (addPairwiseInParts(x.state, b.caseMatrix, static_cast<std::size_t>(b.capacity), rows,
                           b.missing) == PartsOutcome::Added) {
        writePairArrays(s, zero.data());
        return !interrupted();
    }
    for (int r = 1; r <= rows; ++r) {
        for (int v = 1; v <= b.nvar; ++v)
            x.chunk[static_cast<std::size_t>(v - 1) * exact_chunk::kChunkCases +
                    static_cast<std::size_t>(x.rows)] = caseValue(b, r, v);
        ++x.rows;
        const bool stop = interrupted();
        if (x.rows < exact_chunk::kChunkCases && !stop && r < rows) continue;
        bool interruptedLater = false;
        if (!flushExactPairs<Code>(s, b, r, rows, interruptedLater)) {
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
        releasePairwiseParts();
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

bool ExactMomentStateBytes(const int& listwise, std::vector<unsigned char>& bytes) {
    try {
        if (listwise != 0) {
            if (gExact.mode != ExactMode::Exact || !gExact.state.exact()) return false;
            bytes = gExact.state.serialise();
        } else {
            if (gExactPairs.mode != ExactMode::Exact || !gExactPairs.state.exact()) return false;
            bytes = gExactPairs.state.serialise();
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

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
