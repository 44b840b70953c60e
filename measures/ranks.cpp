// Ordering (Shell 1959, halving gaps; distinct values by a comparison sort, to the same order),
// as the Pearson correlation of midranks, Goodman-Kruskal gamma, Guttman's mu2 and Kendall's
// tau-b, each on the complete cases of every pair of variables.
//
// The measures run in O(N log N) per pair of variables: the variables are ordered once per
// call (measures/rank_plan.h), a pair's complete cases in value order are a filter of that
// ordering, and the pair counts and sums come from one Fenwick sweep (measures/concordance.h).
// SPEARMAN ranks each column in place once (measures/spearman_ranks.h) and re-ranks a
// variable for a pair with fewer complete cases by counting.
// The results are those of the direct routines (measures/ranks_direct.h), which also serve
// when the scratch of the fast path cannot be had. Around the arithmetic they behave alike:
// progress once per pair (none for TAU), INTCHK before every case of every pair, the same
// counts in the AuxMatrix and the same state after an interrupt. Ordering the variables polls
// as well, once per kRankPlanPollCases cases ordered (large blocks only); an interrupt there
// leaves the arrays as the driver gave them and is reported as in the pair walk.
#include "measures/ranks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "measures/concordance.h"
#include "measures/power_scaling.h"
#include "measures/rank_coefficients.h"
#include "measures/rank_pair_walk.h"
#include "measures/rank_plan.h"
#include "measures/ranks_direct.h"
#include "measures/spearman_ranks.h"

float TieSum = 0.0f;

namespace {

// Shell's method with halving gaps on the permutation. With `polled`, INTCHK after every
// kRankPlanPollCases sifts: false when it found an interrupt (order then partly sorted).
bool ShellSortIndex(const double* values, int* order, int count, bool polled) {
    for (int q = 0; q < count; ++q) order[q] = q + 1;
    long long sifts = 0;
    for (int gap = count / 2; gap > 0; gap /= 2) {
        for (int j = 1; j <= count - gap; ++j) {
            if (polled && ++sifts == kRankPlanPollCases) {
                sifts = 0;
                if (INTCHK() == 1) return false;
            }
            // Sift the element at j + gap down its chain of gap-spaced predecessors; equal
            // values are never exchanged.
            for (int i = j; i >= 1; i -= gap) {
                int& lower = order[i - 1];
                int& upper = order[i + gap - 1];
                if (!(values[lower - 1] > values[upper - 1])) break;
                std::swap(lower, upper);
            }
        }
    }
    return true;
}

// Whether two neighbours of an ordering hold equal values.
bool HasAdjacentEqual(const double* values, const int* order, int count) {
    for (int q = 1; q < count; ++q)
        if (values[order[q] - 1] == values[order[q - 1] - 1]) return true;
    return false;
}

// Below this many values Shell's method is as quick as any.
constexpr int kDistinctSortFrom = 64;

// Values that are all distinct and none NaN have one increasing order only, the one Shell's
// method reaches as well; a comparison sort finds it in O(N log N) instead of Shell's
// O(N^1.5) and more. False, order undefined, when two values are equal or one is NaN.
bool SortDistinctIndex(const double* values, int* order, int count) {
    for (int q = 0; q < count; ++q)
        if (std::isnan(values[q])) return false;
    for (int q = 0; q < count; ++q) order[q] = q + 1;
    std::sort(order, order + count, [values](int a, int b) { return values[a - 1] < values[b - 1]; });
    return !HasAdjacentEqual(values, order, count);
}

// Whether the last ordering of at least kDistinctSortFrom values met equal values. Callers order
// the same kind of values again and again (HADI orders its distances at most steps), and data
// with ties keep them: the comparison sort is then skipped rather than run only to find a tie.
// Only the time depends on it, never the order.
bool gLastOrderingHadTies = false;

// SortIndex, polled or not: false only when a poll found an interrupt.
bool OrderIndex(const double* values, int* order, int count, bool polled) {
    if (count < kDistinctSortFrom) return ShellSortIndex(values, order, count, polled);
    if (!gLastOrderingHadTies && SortDistinctIndex(values, order, count)) return true;
    if (!ShellSortIndex(values, order, count, polled)) return false;
    gLastOrderingHadTies = HasAdjacentEqual(values, order, count);
    return true;
}

}  // namespace

void SortIndex(const double* values, int* order, const int& count) {
    OrderIndex(values, order, count, false);
}

bool SortIndexPolled(const double* values, int* order, int count) {
    return OrderIndex(values, order, count, true);
}

void AssignMidranks(double* values, const int* order, const int& count) {
    float tieSum = 0.0f;
    ForEachTieGroup(values, order, count, [&](int start, int end) {
        const double rank = 0.5 * (static_cast<double>(start + 1) + static_cast<double>(end));
        for (int q = start; q < end; ++q) values[order[q] - 1] = rank;
        if (end - start > 1) tieSum = AddTieGroup(tieSum, end - start);
    });
    TieSum = tieSum;
}

namespace {

// The case walk of one pair: INTCHK before every case, m the complete cases; liveCount, when
// given, counts them as they come (GAMMA and MU2 show the count reached at an interrupt).
// Returns false when interrupted.
bool WalkCompleteCases(const RankPlan& plan, int i, int j, double* liveCount, int& m) {
    const unsigned char* a = PresentFlags(plan, i);
    const unsigned char* b = PresentFlags(plan, j);
    m = 0;
    for (int k = 0; k < plan.cases; ++k) {
        if (INTCHK() == 1) return false;
        const int complete = a[k] & b[k];
        m += complete;
        if (liveCount != nullptr && complete != 0) *liveCount = *liveCount + 1.0;
    }
    return true;
}

// The midranks of v among the m complete cases of the pair (v, other), by case number, and
// their single-precision tie sum: v's own midranks (its column) when every present case of v
// is complete, else formed in scratch.
const double* PairRanks(const double* own, const double* other, int cases, int present, int m,
                        float ownTieSum, std::uint32_t* table, double* scratch, float& tieSum) {
    if (m == present) {
        tieSum = ownTieSum;
        return own;
    }
    tieSum = PairMidranksFromOwn(own, other, cases, present, table, scratch);
    return scratch;
}

// The moment pass of SPEARMAN over two ranked columns in case order, with the interrupt poll of
// the case walk.
bool AccumulateRankMoments(const double* rankedI, const double* rankedJ, int cases,
                           const double* ranksI, const double* ranksJ, bool accumulate,
                           RankMoments& moments) {
    for (int k = 0; k < cases; ++k) {
        if (INTCHK() == 1) return false;
        if (accumulate && rankedI[k] > 0.0 && rankedJ[k] > 0.0) moments.add(ranksI[k], ranksJ[k]);
    }
    return true;
}

void CountPairConcordance(const RankPlan& plan, int i, int j, const int* orderI, int m,
                          std::int64_t& concordant, std::int64_t& discordant) {
    CountConcordance(orderI, m, DenseRanks(plan, i), DenseRanks(plan, j),
                     plan.distinctCount[j - 1], static_cast<int*>(plan.tree), concordant,
                     discordant);
}

}  // namespace

namespace {

// When the rank plan cannot be had (its memory beyond the module's limit), the direct form
// gives the same coefficients pair by pair, in far more time: the user is told.
void NoteDirectForm() { ModuleMessage(kModuleNumber, kModuleMsgRanksDirectForm); }

// Whether the plan was built; otherwise the interrupt is reported (raiseError as the pair walk
// of the measure does) or, when memory ran out, the note of the direct form is given and
// `direct` runs it.
template <typename Direct>
bool PlanOrFallBack(RankPlanStatus status, bool raiseError, Direct direct) {
    if (status == RankPlanStatus::kBuilt) return true;
    if (status == RankPlanStatus::kInterrupted) {
        ReportRankInterrupt(raiseError);
        return false;
    }
    NoteDirectForm();
    direct();
    return false;
}

}  // namespace

namespace {

// Ranks the nvar columns in place, polling as the rank plan does; the present counts and own
// tie sums per variable. False after an interrupt (not yet reported).
bool RankColumns(double* caseMatrix, int capacity, int cases, int nvar, KeyedCase* keyed,
                 int* presentCount, float* tieSums) {
    long long orderedSincePoll = 0;
    for (int v = 1; v <= nvar; ++v) {
        if (OrderingInterrupted(orderedSincePoll, cases)) return false;
        double* column = caseMatrix + columnMajorIndex(1, v, capacity);
        tieSums[v - 1] = RankColumnInPlace(column, cases, keyed, orderedSincePoll, presentCount[v - 1]);
        if (presentCount[v - 1] == kOrderingInterrupted) return false;
    }
    return true;
}

}  // namespace

void ComputeSpearman(double* resultMatrix, double* caseMatrix, double* workA, double* workB,
                     double* auxMatrix, int* intWorkA, int* intWorkB, const int& capacity,
                     const int& npack, const int& casesTotal, const int& nvar) {
    const int cases = UsableCases(casesTotal, capacity);
    const auto variables = static_cast<std::size_t>(nvar < 0 ? 0 : nvar);
    // The case matrix's last two columns carry the frequency and the weight for the moment
    // measures; ranking never reads them (frequencies are expanded into rows), so they hold the
    // scratch: 16 bytes per case, no memory beyond what the driver already gave.
    KeyedCase* scratch = SpearmanScratchInCaseMatrix(caseMatrix, capacity, cases, nvar);
    int* presentCount = ObtainModuleArray<int>(variables);
    float* tieSums = ObtainModuleArray<float>(variables);
    const auto release = [&] {
        ReleaseModuleArray(presentCount);
        ReleaseModuleArray(tieSums);
    };
    if (scratch == nullptr || presentCount == nullptr || tieSums == nullptr) {
        release();
        NoteDirectForm();
        ComputeSpearmanDirect(resultMatrix, caseMatrix, workA, workB, auxMatrix, intWorkA,
                              intWorkB, capacity, npack, casesTotal, nvar);
        return;
    }
    if (!RankColumns(caseMatrix, capacity, cases, nvar, scratch, presentCount, tieSums)) {
        release();
        ReportRankInterrupt(true);
        return;
    }
    // The sort keys are done with: the scratch now holds the counting table of the pairs.
    auto* table = reinterpret_cast<std::uint32_t*>(scratch);
    const double missing = RankMissingCode();
    float lastTieSum = TieSum;  // as the last ranking of the second variable leaves it
    const bool complete = ForEachPairWithProgress(nvar, [&](int i, int j, std::size_t pair) {
        const double* rankedI = caseMatrix + columnMajorIndex(1, i, capacity);
        const double* rankedJ = caseMatrix + columnMajorIndex(1, j, capacity);
        const int m = CountRankedComplete(rankedI, rankedJ, cases);
        const double* ranksI = nullptr;
        const double* ranksJ = nullptr;
        float tiesI = 0.0f;
        float tiesJ = 0.0f;
        if (m > 1) {
            ranksI = PairRanks(rankedI, rankedJ, cases, presentCount[i - 1], m, tieSums[i - 1],
                               table, workA, tiesI);
            ranksJ = PairRanks(rankedJ, rankedI, cases, presentCount[j - 1], m, tieSums[j - 1],
                               table, workB, tiesJ);
        }
        RankMoments moments;
        if (!AccumulateRankMoments(rankedI, rankedJ, cases, ranksI, ranksJ, m > 1, moments))
            return false;
        auxMatrix[pair] = moments.count;
        resultMatrix[pair] = moments.correlation(missing);
        if (m > 1) lastTieSum = tiesJ;
        return true;
    });
    TieSum = lastTieSum;
    release();
    if (!complete) ReportRankInterrupt(true);
}

// Walks the pairs (i, j), j <= i, in packed order for GAMMA and MU2: the progress display, the
// pair's count of complete cases and the MissingCode until `pairValue(i, j, m, pair, missing)`
// fills in a pair with at least two complete cases. Releases the plan; false after an interrupt
// (reported).
template <typename PairValue>
bool WalkConcordancePairs(RankPlan& plan, double* resultMatrix, double* auxMatrix, int nvar,
                          PairValue pairValue) {
    const double missing = RankMissingCode();
    const bool complete = ForEachPairWithProgress(nvar, [&](int i, int j, std::size_t pair) {
        auxMatrix[pair] = 0.0;
        resultMatrix[pair] = missing;
        int m = 0;
        if (!WalkCompleteCases(plan, i, j, &auxMatrix[pair], m)) return false;
        if (m >= 2) pairValue(i, j, m, pair, missing);
        return true;
    });
    ReleaseRankPlan(plan);
    if (!complete) ReportRankInterrupt(true);
    return complete;
}

void ComputeGamma(double* resultMatrix, const double* caseMatrix, double* auxMatrix,
                  const int& capacity, const int& npack, const int& casesTotal,
                  const int& nvar) {
    RankPlan plan;
    const int cases = UsableCases(casesTotal, capacity);
    if (!PlanOrFallBack(
            BuildRankPlan(plan, caseMatrix, capacity, cases, nvar, sizeof(int)), true, [&] {
                ComputeGammaDirect(resultMatrix, caseMatrix, auxMatrix, capacity, npack,
                                   casesTotal, nvar);
            }))
        return;
    WalkConcordancePairs(plan, resultMatrix, auxMatrix, nvar,
                         [&](int i, int j, int m, std::size_t pair, double missing) {
                             std::int64_t concordant = 0;
                             std::int64_t discordant = 0;
                             const int* orderI = PairOrder(plan, i, j, m, plan.pairOrderA);
                             CountPairConcordance(plan, i, j, orderI, m, concordant, discordant);
                             resultMatrix[pair] = GammaFromCounts(concordant, discordant, missing);
                         });
}

namespace {

// The column itself when the values of the m cases in `order` need no scaling; otherwise a
// copy in `copy` (of `cases` elements, the used ones scaled by one power of two).
const double* ScaledColumn(const double* column, const int* order, int m, int cases,
                           std::vector<double>& copy) {
    double largest = 0.0;
    for (int p = 0; p < m; ++p) largest = std::max(largest, std::fabs(column[order[p]]));
    const int e = scaleExponentOfLargest(largest);
    if (e == 0) return column;
    copy.assign(column, column + cases);
    for (int p = 0; p < m; ++p) copy[static_cast<std::size_t>(order[p])] = scaledBy(column[order[p]], e);
    return copy.data();
}

}  // namespace

void ComputeMu2(double* resultMatrix, const double* caseMatrix, double* auxMatrix,
                const int& capacity, const int& npack, const int& casesTotal,
                const int& nvar) {
    RankPlan plan;
    const int cases = UsableCases(casesTotal, capacity);
    if (!PlanOrFallBack(
            BuildRankPlan(plan, caseMatrix, capacity, cases, nvar, sizeof(Mu2TreeNode)),
            true, [&] {
                ComputeMu2Direct(resultMatrix, caseMatrix, auxMatrix, capacity, npack,
                                 casesTotal, nvar);
            }))
        return;
    WalkConcordancePairs(
        plan, resultMatrix, auxMatrix, nvar,
        [&](int i, int j, int m, std::size_t pair, double /*missing*/) {
            const int* orderI = PairOrder(plan, i, j, m, plan.pairOrderA);
            double sumS = 0.0;
            double sumA = 0.0;
            // mu2 = S / A does not change when x or y is scaled: values far from 1 are
            // scaled by a power of two first, so that the products of differences stay finite.
            const double* x = CaseColumn(caseMatrix, capacity, i);
            const double* y = CaseColumn(caseMatrix, capacity, j);
            std::vector<double> scaledX, scaledY;
            x = ScaledColumn(x, orderI, m, cases, scaledX);
            y = ScaledColumn(y, orderI, m, cases, scaledY);
            const bool defined =
                SumMu2(orderI, m, DenseRanks(plan, i), DenseRanks(plan, j),
                       plan.distinctCount[j - 1], x, y, static_cast<Mu2TreeNode*>(plan.tree),
                       sumS, sumA);
            if (defined && sumA != 0.0) resultMatrix[pair] = sumS / sumA;
        });
}

void ComputeTau(double* resultMatrix, const double* caseMatrix, double* workA, double* workB,
                double* auxMatrix, int* intWorkA, int* intWorkB, const int& capacity,
                const int& npack, const int& casesTotal, const int& nvar) {
    RankPlan plan;
    const int cases = UsableCases(casesTotal, capacity);
    // The message alone leaves TAU's interrupt pending, as in its pair walk.
    if (!PlanOrFallBack(
            BuildRankPlan(plan, caseMatrix, capacity, cases, nvar, sizeof(int)), false, [&] {
                ComputeTauDirect(resultMatrix, caseMatrix, workA, workB, auxMatrix, intWorkA,
                                 intWorkB, capacity, npack, casesTotal, nvar);
            }))
        return;
    const double missing = RankMissingCode();
    const bool complete = ForEachPairWithProgress(nvar, [&](int i, int j, std::size_t pair) {
        auxMatrix[pair] = 0.0;
        resultMatrix[pair] = missing;
        int m = 0;
        if (!WalkCompleteCases(plan, i, j, nullptr, m)) return false;
        if (m <= 1) return true;
        // Midranks are a strictly increasing map of the values within the pair, so the
        // concordance of the midranks is that of the values and only the tie sums are needed
        // of the ranking.
        const int* orderI = PairOrder(plan, i, j, m, plan.pairOrderA);
        const int* orderJ = PairOrder(plan, j, i, m, plan.pairOrderB);
        double tiesX = 0.0;
        double tiesY = 0.0;
        float singleX = 0.0f;
        float singleY = 0.0f;
        PairTieSums(plan, i, orderI, m, tiesX, singleX);
        PairTieSums(plan, j, orderJ, m, tiesY, singleY);
        TieSum = singleY;
        auxMatrix[pair] = m;
        std::int64_t concordant = 0;
        std::int64_t discordant = 0;
        CountPairConcordance(plan, i, j, orderI, m, concordant, discordant);
        resultMatrix[pair] = TauFromCounts(concordant, discordant, m, tiesX, tiesY, missing);
        return true;
    });
    ReleaseRankPlan(plan);
    // The message leaves the error pending; TAU raises no error of its own.
    if (!complete) ReportRankInterrupt(false);
}
