// The listwise running sums about the means, held in the run driver's arrays (the packed sums,
// the means, N and W): one row folded in by the provisional-means update, a part's sums merged
// in, a variable's sums rescaled by a power of two, and a range of rows of a block folded row by
// row. Private to the moment routines.
#ifndef ORV_MEASURES_LISTWISE_SUMS_H
#define ORV_MEASURES_LISTWISE_SUMS_H

#include <cmath>
#include <cstddef>

#include "measures/moment_rows.h"
#include "measures/moment_scales.h"
#include "measures/moment_traits.h"
#include "platform/packed_matrix.h"

namespace moment_detail {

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

inline std::size_t listwisePartDoubles(int nvar) {
    return 2 + static_cast<std::size_t>(nvar) + packedSize(nvar);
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

}  // namespace moment_detail

#endif  // ORV_MEASURES_LISTWISE_SUMS_H
