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
// which keeps S exact without a second pass and without raw sums of squares.
#include "measures/moments.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "module/command_codes.h"
#include "module/module_messages.h"
#include "module/module_state.h"
#include "module/packed_matrix.h"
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

// ----- listwise ------------------------------------------------------------------------------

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
            for (int j = 0; j <= i; ++j) {
                const double diff = xi - x[j];
                if constexpr (Code == kCommandEuclidean)
                    row[j] += diff * diff * m;
                else if constexpr (Code == kCommandCity || Code == kCommandBrayCurtis)
                    row[j] += std::abs(diff) * m;
                else if constexpr (Code == kCommandQsk)
                    row[j] += std::min(xi, x[j]) * m;
            }
        }
    }
}

// Folds the complete rows of the block; false when the user interrupted.
template <int Code>
bool accumulateListwiseRows(double* result, double* means, double* aux, const BlockLayout& b,
                            int rows) {
    RowScratch<double, 3> scratch(b.nvar);
    double* x = scratch.array(0);
    double* u = scratch.array(1);
    double* d = scratch.array(2);
    for (int r = 1; r <= rows; ++r) {
        if (!gatherCompleteRow(b, r, x)) continue;
        double f = 0.0;
        double m = 0.0;
        rowMass(b, r, f, m);
        if (!(m > 0.0)) continue;  // adds nothing, not even to N
        aux[0] += f;
        aux[1] += m;
        foldListwiseRow<Code>(result, means, x, m, aux[1], b.nvar, u, d);
        if (interrupted()) return false;
    }
    return true;
}

bool accumulateListwiseBlock(int code, double* result, double* means, double* aux,
                             const BlockLayout& b, int rows) {
    switch (code) {
        case kCommandSscp: return accumulateListwiseRows<kCommandSscp>(result, means, aux, b, rows);
        case kCommandCovariance:
            return accumulateListwiseRows<kCommandCovariance>(result, means, aux, b, rows);
        case kCommandPearson:
            return accumulateListwiseRows<kCommandPearson>(result, means, aux, b, rows);
        case kCommandEuclidean:
            return accumulateListwiseRows<kCommandEuclidean>(result, means, aux, b, rows);
        case kCommandCity: return accumulateListwiseRows<kCommandCity>(result, means, aux, b, rows);
        case kCommandQsk: return accumulateListwiseRows<kCommandQsk>(result, means, aux, b, rows);
        case kCommandBrayCurtis:
            return accumulateListwiseRows<kCommandBrayCurtis>(result, means, aux, b, rows);
        default: return true;  // not a moment measure: nothing to accumulate
    }
}

// The measure from its sums for element (i, j), i > j or i = j; Pearson's diagonal is not
// handled here. N and W are the listwise totals, D = N - 1 (0 when N is not positive).
double finishListwiseElement(int code, double sum, const double* result, const double* sums,
                             int i, int j, double divisor, double totalW, double missing) {
    switch (code) {
        case kCommandCovariance: return divisor > 0.0 ? sum / divisor : missing;
        case kCommandPearson: {
            const double sii = result[packedIndex(i, i)];
            const double sjj = result[packedIndex(j, j)];
            if (sii > 0.0 && sjj > 0.0) return sum / (std::sqrt(sjj) * std::sqrt(sii));
            return missing;
        }
        case kCommandEuclidean: return totalW > 0.0 ? std::sqrt(sum / totalW) : missing;
        case kCommandCity: return totalW > 0.0 ? sum / totalW : missing;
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
            e = finishListwiseElement(code, e, result, sums, i, j, divisor, totalW, missing);
        }
    }
    if (interrupted()) return;
    if (code == kCommandPearson) finishPearsonDiagonal(result, nvar, divisor, missing);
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
            const double diff = xi - xj;
            if constexpr (Code == kCommandEuclidean)
                row[j - 1] += diff * diff * m;
            else if constexpr (Code == kCommandCity || Code == kCommandBrayCurtis)
                row[j - 1] += std::abs(diff) * m;
            else if constexpr (Code == kCommandQsk)
                row[j - 1] += std::min(xi, xj) * m;
        }
    }
}

template <int Code>
bool accumulatePairwiseRows(const PairArrays& s, const BlockLayout& b, int rows) {
    RowScratch<double, 1> values(b.nvar);
    // The 1-based numbers of the row's present variables keep the pair loop free of
    // missing-value tests.
    RowScratch<int, 1> presentList(b.nvar);
    double* x = values.array(0);
    int* present = presentList.array(0);
    for (int r = 1; r <= rows; ++r) {
        double f = 0.0;
        double m = 0.0;
        rowMass(b, r, f, m);
        if (!(m > 0.0)) continue;
        int nPresent = 0;
        for (int v = 1; v <= b.nvar; ++v) {
            x[v - 1] = caseValue(b, r, v);
            if (x[v - 1] != b.missing) present[nPresent++] = v;
        }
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
    const double countK = s.count[k];
    const double divisor = countK > 0.0 ? countK - 1.0 : 0.0;
    const double weightK = s.weight[k];
    const double mij = s.means[pairCell(i, j, s.nvar)];
    const double mji = s.means[pairCell(j, i, s.nvar)];
    switch (code) {
        case kCommandCovariance: return divisor > 0.0 ? sum / divisor : missing;
        case kCommandPearson: {
            const double qij = s.squares[pairCell(i, j, s.nvar)];
            const double qji = s.squares[pairCell(j, i, s.nvar)];
            if (qij > 0.0 && qji > 0.0) return sum / std::sqrt(qij * qji);
            return missing;
        }
        case kCommandEuclidean: return weightK > 0.0 ? std::sqrt(sum / weightK) : missing;
        case kCommandCity: return weightK > 0.0 ? sum / weightK : missing;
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

}  // namespace

void AccumulateListwise(double* resultMatrix, const double* caseMatrix, double* meanVector,
                        double* auxMatrix, const int& frequencyFlag, const int& weightFlag,
                        const int& rows, const int& capacity, const int& nvar,
                        const int& measureCode, const int& blockState) {
    const int which = 1;
    const double missing = DMIS_EX(&which);
    const BlockLayout block{caseMatrix, capacity, nvar, frequencyFlag != 0, weightFlag > 0,
                            missing};
    if (!accumulateListwiseBlock(measureCode, resultMatrix, meanVector, auxMatrix, block, rows))
        return;
    if (measureCode == kCommandSscp || !isFinalBlock(blockState)) return;
    finishListwise(measureCode, resultMatrix, meanVector, auxMatrix, nvar, missing);
}

void FinishPearsonFromSscp(double* resultMatrix, const double* meanVector, const double* auxMatrix,
                           const int& nvar) {
    const int which = 1;
    finishListwise(kCommandPearson, resultMatrix, meanVector, auxMatrix, nvar, DMIS_EX(&which));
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
    if (!accumulatePairwiseBlock(measureCode, pairs, block, rows)) return;
    if (!isFinalBlock(blockState)) return;
    if (measureCode == kCommandSscp) {
        // The sums stay as they are, but a pair without a case has none.
        for (int k = 0; k < npack; ++k)
            if (pairs.count[k] == 0.0) pairs.result[k] = missing;
        return;
    }
    finishPairwise(measureCode, pairs, missing);
}
