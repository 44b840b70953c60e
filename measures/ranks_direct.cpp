// Direct forms of SPEARMAN, GAMMA, MU2 and TAU: ranks by Shell's sort per pair of variables and
// concordance by comparing every pair of cases (Kendall 1945; Goodman and Kruskal 1954).
#include "measures/ranks_direct.h"

#include <cmath>
#include <cstdint>

#include "measures/rank_coefficients.h"
#include "measures/rank_pair_walk.h"
#include "measures/ranks.h"
#include "module/kernel_calls.h"

namespace {

// Sign of a - b as -1, 0 or 1, without a subtraction that could underflow.
inline int CompareSign(double a, double b) { return (a > b) - (a < b); }

// Concordant and discordant pairs of the new case (x, y) with the m complete cases before it.
// Comparisons on the values rather than the sign of dx*dy, which underflows to 0 for two tiny
// differences and would count a strictly ordered pair as a tie. No branch in the loop.
void CountAgainstEarlier(const double* seenX, const double* seenY, int m, double x, double y,
                         std::int64_t& concordant, std::int64_t& discordant) {
    std::int64_t c = 0;
    std::int64_t d = 0;
    for (int l = 0; l < m; ++l) {
        const int s = CompareSign(x, seenX[l]) * CompareSign(y, seenY[l]);
        c += s > 0;
        d += s < 0;
    }
    concordant += c;
    discordant += d;
}

// S += dx*dy and A += |dx|*|dy| of the new case with the m complete cases before it, in case
// order.
void SumAgainstEarlier(const double* seenX, const double* seenY, int m, double x, double y,
                       double& sumS, double& sumA) {
    double s = sumS;
    double a = sumA;
    for (int l = 0; l < m; ++l) {
        const double product = (x - seenX[l]) * (y - seenY[l]);
        s += product;
        a += std::fabs(product);
    }
    sumS = s;
    sumA = a;
}

// The case walk of GAMMA and MU2: INTCHK before every case; each complete case counts in
// `count` and is compared with the complete cases before it, which are kept in seenX/seenY
// so that the inner loop tests no missing values. Returns false when interrupted.
template <typename CompareNew>
bool WalkAgainstEarlier(const double* caseMatrix, int capacity, int cases, int i, int j,
                        double* seenX, double* seenY, double& count, CompareNew compareNew) {
    const double* x = CaseColumn(caseMatrix, capacity, i);
    const double* y = CaseColumn(caseMatrix, capacity, j);
    int m = 0;
    for (int k = 0; k < cases; ++k) {
        if (InterruptRequested()) return false;
        if (IsMissing(x[k]) || IsMissing(y[k])) continue;
        count = count + 1.0;
        compareNew(seenX, seenY, m, x[k], y[k]);
        seenX[m] = x[k];
        seenY[m] = y[k];
        ++m;
    }
    return true;
}

// The direct pair walk of GAMMA and MU2: the cases seen so far in module scratch, the progress
// display once per pair, the pair's count of complete cases in auxMatrix and the MissingCode
// until the pair's sums, started from Sums{} and grown by `compare` for every complete case,
// give its value through `finish(sums, missing)`. Reports a lack of memory or an interrupt.
template <typename Sums, typename Compare, typename Finish>
void WalkDirectPairs(double* resultMatrix, const double* caseMatrix, double* auxMatrix,
                     int capacity, int casesTotal, int nvar, Compare compare, Finish finish) {
    const double missing = MissingCode();
    const int cases = UsableCases(casesTotal, capacity);
    double* seenX = ObtainModuleArray<double>(static_cast<std::size_t>(cases));
    double* seenY = seenX ? ObtainModuleArray<double>(static_cast<std::size_t>(cases)) : nullptr;
    if (!seenY) {
        ReleaseModuleArray(seenX);
        ReportRankNoMemory();
        return;
    }
    const bool complete = ForEachPairWithProgress(nvar, [&](int i, int j, std::size_t pair) {
        auxMatrix[pair] = 0.0;
        resultMatrix[pair] = missing;
        Sums sums{};
        if (!WalkAgainstEarlier(caseMatrix, capacity, cases, i, j, seenX, seenY, auxMatrix[pair],
                                [&](const double* xs, const double* ys, int m, double x, double y) {
                                    compare(sums, xs, ys, m, x, y);
                                }))
            return false;
        resultMatrix[pair] = finish(sums, missing);
        return true;
    });
    ReleaseModuleArray(seenX);
    ReleaseModuleArray(seenY);
    if (!complete) ReportRankInterrupt(true);
}

// Sum of t(t - 1) over the tie groups of values in the order given (positions from 1).
double TieSumOfSorted(const double* values, const int* order, int count) {
    double tieSum = 0.0;
    ForEachTieGroup(values, order, count, [&](int start, int end) {
        if (end - start > 1) tieSum = AddTieGroupExact(tieSum, end - start);
    });
    return tieSum;
}

void CountRankPairs(const double* ranksA, const double* ranksB, int m, std::int64_t& concordant,
                    std::int64_t& discordant) {
    for (int k = 1; k < m; ++k) {
        std::int64_t c = 0;
        std::int64_t d = 0;
        for (int l = 0; l < k; ++l) {
            const double product = (ranksA[k] - ranksA[l]) * (ranksB[k] - ranksB[l]);
            c += product > 0.0;
            d += product < 0.0;
        }
        concordant += c;
        discordant += d;
    }
}

}  // namespace

void ComputeSpearmanDirect(double* resultMatrix, const double* caseMatrix, double* workA,
                           double* workB, double* auxMatrix, int* intWorkA, int* intWorkB,
                           const int& capacity, const int& /*npack*/, const int& casesTotal,
                           const int& nvar) {
    const double missing = MissingCode();
    const int cases = UsableCases(casesTotal, capacity);
    const bool complete = ForEachPairWithProgress(nvar, [&](int i, int j, std::size_t pair) {
        int m = 0;
        if (!GatherPairValues(caseMatrix, capacity, cases, i, j, workA, workB, m)) return false;
        RankMoments moments;
        if (m > 1) {
            // Each variable is ranked among the complete cases of this pair only.
            SortIndex(workA, intWorkA, m);
            SortIndex(workB, intWorkB, m);
            AssignMidranks(workA, intWorkA, m);
            AssignMidranks(workB, intWorkB, m);
            for (int k = 0; k < m; ++k) moments.add(workA[k], workB[k]);
        }
        auxMatrix[pair] = moments.count;
        resultMatrix[pair] = moments.correlation(missing);
        return true;
    });
    if (!complete) ReportRankInterrupt(true);
}

void ComputeGammaDirect(double* resultMatrix, const double* caseMatrix, double* auxMatrix,
                        const int& capacity, const int& /*npack*/, const int& casesTotal,
                        const int& nvar) {
    struct Counts {
        std::int64_t concordant = 0;
        std::int64_t discordant = 0;
    };
    WalkDirectPairs<Counts>(
        resultMatrix, caseMatrix, auxMatrix, capacity, casesTotal, nvar,
        [](Counts& c, const double* xs, const double* ys, int m, double x, double y) {
            CountAgainstEarlier(xs, ys, m, x, y, c.concordant, c.discordant);
        },
        [](const Counts& c, double missing) {
            return GammaFromCounts(c.concordant, c.discordant, missing);
        });
}

void ComputeMu2Direct(double* resultMatrix, const double* caseMatrix, double* auxMatrix,
                      const int& capacity, const int& /*npack*/, const int& casesTotal,
                      const int& nvar) {
    struct Sums {
        double products = 0.0;          // sum of (x_k - x_l)(y_k - y_l)
        double absoluteProducts = 0.0;  // sum of |(x_k - x_l)(y_k - y_l)|
    };
    WalkDirectPairs<Sums>(
        resultMatrix, caseMatrix, auxMatrix, capacity, casesTotal, nvar,
        [](Sums& s, const double* xs, const double* ys, int m, double x, double y) {
            SumAgainstEarlier(xs, ys, m, x, y, s.products, s.absoluteProducts);
        },
        [](const Sums& s, double missing) {
            return s.absoluteProducts != 0.0 ? s.products / s.absoluteProducts : missing;
        });
}

void ComputeTauDirect(double* resultMatrix, const double* caseMatrix, double* workA, double* workB,
                      double* auxMatrix, int* intWorkA, int* intWorkB, const int& capacity,
                      const int& /*npack*/, const int& casesTotal, const int& nvar) {
    const double missing = MissingCode();
    const int cases = UsableCases(casesTotal, capacity);
    const bool complete = ForEachPairWithProgress(nvar, [&](int i, int j, std::size_t pair) {
        auxMatrix[pair] = 0.0;
        resultMatrix[pair] = missing;
        int m = 0;
        if (!GatherPairValues(caseMatrix, capacity, cases, i, j, workA, workB, m)) return false;
        if (m <= 1) return true;
        SortIndex(workA, intWorkA, m);
        SortIndex(workB, intWorkB, m);
        // The tie sums in double precision: the single-precision TieSum loses whole units once
        // t(t - 1) passes 2^24, and a constant variable then no longer gives N = Tx.
        const double tiesX = TieSumOfSorted(workA, intWorkA, m);
        const double tiesY = TieSumOfSorted(workB, intWorkB, m);
        AssignMidranks(workA, intWorkA, m);
        AssignMidranks(workB, intWorkB, m);
        auxMatrix[pair] = m;
        std::int64_t concordant = 0;
        std::int64_t discordant = 0;
        CountRankPairs(workA, workB, m, concordant, discordant);
        resultMatrix[pair] = TauFromCounts(concordant, discordant, m, tiesX, tiesY, missing);
        return true;
    });
    // The message leaves the error pending; TAU raises no error of its own.
    if (!complete) ReportRankInterrupt(false);
}
