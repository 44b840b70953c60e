// The listwise running sums as one state with update, merge, rescale and finish, and a range of
// rows of a block folded into them row by row. Private to the moment routines.
#ifndef ORV_MEASURES_LISTWISE_SUMS_H
#define ORV_MEASURES_LISTWISE_SUMS_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "measures/moment_rows.h"
#include "measures/moment_scales.h"
#include "measures/moment_traits.h"
#include "platform/packed_matrix.h"

namespace moment_detail {

// What the finish of the listwise sums keeps of them on their scales, for what is formed from
// them after it: the sums of SSCP, kept when a scale is not 1, so that the correlations formed
// from them later need no sums beyond the range of a double; and the sums of squares S_jj of a
// moment measure, from which the standard deviations come.
struct ListwiseKept {
    std::vector<double> scaledSscp;
    std::vector<double> scaledSquares;
};

// The listwise running sums of one accumulation, in the arrays the run driver hands to every
// call: the packed sums (about the means for SSCP, COVARIANCE and PEARSON, of the distance's term
// otherwise), the means (for QSK and BC each variable's plain sum S_i; unused for EUCLIDEAN and
// CITY), and N and W. A view: copying it copies the pointers, not the sums. A part of a parallel
// pass and a chunk keep theirs as one list of N, W, the means and the packed sums (ofList).
struct ListwiseSums {
    double* result;
    double* means;
    double* aux;  // aux[0] = N, aux[1] = W
    int nvar;

    static ListwiseSums ofList(double* list, int nvar) {
        return ListwiseSums{list + 2 + nvar, list + 2, list, nvar};
    }
    static std::size_t listDoubles(int nvar) {
        return 2 + static_cast<std::size_t>(nvar) + packedSize(nvar);
    }

    // The sums as one list (the packed sums, the nvar means, N and W), to keep them aside and
    // put them back, and to know them again.
    std::size_t runningDoubles() const {
        return packedSize(nvar) + static_cast<std::size_t>(nvar) + 2;
    }
    void saveTo(double* to) const {
        to = std::copy(result, result + packedSize(nvar), to);
        to = std::copy(means, means + nvar, to);
        std::copy(aux, aux + 2, to);
    }
    void restoreFrom(const double* from) const {
        const std::size_t size = packedSize(nvar);
        std::copy(from, from + size, result);
        std::copy(from + size, from + size + nvar, means);
        std::copy(from + size + nvar, from + size + nvar + 2, aux);
    }
    bool sameAs(const double* saved) const {
        const std::size_t size = packedSize(nvar);
        return std::memcmp(result, saved, size * sizeof(double)) == 0 &&
               std::memcmp(means, saved + size, static_cast<std::size_t>(nvar) * sizeof(double)) ==
                   0 &&
               std::memcmp(aux, saved + size + nvar, 2 * sizeof(double)) == 0;
    }

    // One complete row x of frequency f and mass m folded in (Welford 1962; West 1979). With
    // running total weight W (this case included) the update of a cross-product about the
    // current means is
    //     S_ij <- S_ij + m (x_i - mean_i,old) (x_j - mean_j,new),
    //     mean_new = mean_old + m (x - mean_old) / W,
    // which keeps S exact without a second pass and without raw sums of squares. With the
    // row's means moved first, it is a rank-one update u d^T of the lower triangle, where
    // u_i = m (x_i - mean_i,old) and d_j = x_j - mean_j,new; the products are the same as when
    // the means are moved one variable at a time. A distance adds its term. u and d: scratch
    // of nvar each.
    template <int Code>
    void update(const double* x, double f, double m, double* u, double* d) const {
        aux[0] += f;
        aux[1] += m;
        if constexpr (Measure<Code>::aboutMeans) {
            const double totalW = aux[1];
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
            if constexpr (Measure<Code>::plainSums)
                for (int i = 0; i < nvar; ++i) means[i] += x[i] * m;
            for (int i = 0; i < nvar; ++i) {
                double* row = result + packedIndex(i + 1, 1);
                const double xi = x[i];
                for (int j = 0; j <= i; ++j) row[j] += distanceTerm<Code>(xi, x[j], m);
            }
        }
    }

    // Another set of sums (a part's, a chunk's: `part` as one list) merged in. Two sets of sums
    // about their own means, of weights Wa (these) and Wb (the part), make one (Chan, Golub &
    // LeVeque 1979):
    //     W = Wa + Wb,  d = mean_b - mean_a,  mean = mean_a + d Wb / W,
    //     S_ij = S_a,ij + S_b,ij + d_i d_j Wa Wb / W.
    // Plain sums (the distances) just add. delta: scratch of nvar.
    template <int Code>
    void merge(const double* part, double* delta) const {
        const double* partAux = part;
        const double* partMeans = part + 2;
        const double* partResult = part + 2 + nvar;
        const double wa = aux[1];
        const double wb = partAux[1];
        aux[0] += partAux[0];
        if (!(wb > 0.0)) return;  // the part held no complete row of positive mass
        const std::size_t size = packedSize(nvar);
        if constexpr (Measure<Code>::aboutMeans) {
            const double w = wa + wb;
            const double factor = wa * (wb / w);
            for (int i = 0; i < nvar; ++i) {
                delta[i] = partMeans[i] - means[i];
                means[i] += delta[i] * (wb / w);
            }
            for (int i = 0; i < nvar; ++i) {
                const std::size_t rowK = packedIndex(i + 1, 1);
                const double di = delta[i] * factor;
                for (int j = 0; j <= i; ++j)
                    result[rowK + j] += partResult[rowK + j] + di * delta[j];
            }
            aux[1] = w;
        } else {
            for (int i = 0; i < nvar; ++i) means[i] += partMeans[i];
            for (std::size_t k = 0; k < size; ++k) result[k] += partResult[k];
            aux[1] = wa + wb;
        }
    }

    // Slot `slot` of the sums moved by 2^-shift, as its scale grows: a variable's mean and its
    // row and column of the sums (the diagonal twice); for a distance, every sum.
    template <int Code>
    void rescale(int slot, int shift) const {
        rescalePackedSums<Code>(result, nvar, slot, shift);
        if constexpr (Measure<Code>::plainSums) {
            for (int i = 0; i < nvar; ++i) means[i] = std::ldexp(means[i], -shift);
        } else if constexpr (!isDistance(Code)) {
            means[slot] = std::ldexp(means[slot], -shift);
        }
    }

    // The row (of the listed 0-based variables, all of them) brought onto the scales (growing them,
    // and rescaling these sums, when it needs) and folded in.
    template <int Code>
    void updateScaling(Scales& scales, const int* variables, double* x, double f, double m,
                       double* u, double* d) const {
        const auto moveSums = [this](int slot, int shift) { rescale<Code>(slot, shift); };
        scales.scaleRow<Code>(x, variables, nvar, moveSums);
        update<Code>(x, f, m, u, d);
    }

    // The measure (SSCP: the sums and means in data units) from the sums on the scales, in
    // place, keeping in `kept` what is formed from the sums afterwards. Defined with the
    // listwise entry (measures/listwise_moments.cpp).
    void finish(int code, const Scales& scales, ListwiseKept& kept, double missing) const;
};

// Folds the complete rows first .. last of the block. The serial pass polls for an interrupt
// after every row; a part of a parallel pass leaves that to the calling thread.
template <int Code>
RangeOutcome accumulateListwiseRows(Scales& scales, const ListwiseSums& sums, const BlockLayout& b,
                                    int first, int last, RangeTarget target) {
    RowScratch<double, 3> scratch(b.nvar);
    double* x = scratch.array(0);
    double* u = scratch.array(1);
    double* d = scratch.array(2);
    const int nvar = b.nvar;
    const int* variables = allVariables(nvar);
    for (int r = first; r <= last; ++r) {
        if (!gatherCompleteRow(b, r, x)) continue;
        double f = 0.0;
        double m = 0.0;
        rowMass(b, r, f, m);
        if (!(m > 0.0)) continue;  // adds nothing, not even to N
        if (!target.parallel()) {
            sums.updateScaling<Code>(scales, variables, x, f, m, u, d);
            if (interrupted()) return RangeOutcome::Interrupted;
            continue;
        }
        if (!scales.scaleRowFixed<Code>(x, variables, nvar, target.partSet))
            return RangeOutcome::NeedsSerial;
        sums.update<Code>(x, f, m, u, d);
    }
    return RangeOutcome::Done;
}

}  // namespace moment_detail

#endif  // ORV_MEASURES_LISTWISE_SUMS_H
