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
//
// On more than one thread, above kRankParallelWork (measures/rank_rounds.h), the variables are
// ordered and the pairs walked as items of parallel rounds: each item computes what the serial
// walk computes for it, with scratch of its own part, so the results are the same to the bit.
// The progress display and INTCHK come between rounds on the calling thread; the pairs' values
// are held apart and committed once every pair is done, so an interrupt leaves the results, the
// counts and TieSum as they were (SPEARMAN's columns each ranked whole or not at all) and is
// reported as the serial walk reports it. When the scratch of the parts cannot be had, or a part
// fails, the serial walk runs.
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
#include "measures/rank_rounds.h"
#include "measures/ranks_direct.h"
#include "measures/spearman_ranks.h"
#include "module/kernel_calls.h"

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
                if (InterruptRequested()) return false;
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
    std::sort(order, order + count,
              [values](int a, int b) { return values[a - 1] < values[b - 1]; });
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
        if (InterruptRequested()) return false;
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

// The moment pass of SPEARMAN over two ranked columns in case order; `polled`: with the
// interrupt poll of the case walk before every case (the serial walk; false when interrupted).
bool AccumulateRankMoments(const double* rankedI, const double* rankedJ, int cases,
                           const double* ranksI, const double* ranksJ, bool accumulate, bool polled,
                           RankMoments& moments) {
    for (int k = 0; k < cases; ++k) {
        if (polled && InterruptRequested()) return false;
        if (accumulate && rankedI[k] > 0.0 && rankedJ[k] > 0.0) moments.add(ranksI[k], ranksJ[k]);
    }
    return true;
}

// The scratch of one pair walk: the pair's orderings of its complete cases and the tree of
// the sweep. The serial walk uses the plan's own; each part of a parallel walk has its own.
struct PairScratch {
    int* orderA = nullptr;
    int* orderB = nullptr;
    void* tree = nullptr;
};

PairScratch PlanScratch(const RankPlan& plan) {
    return PairScratch{plan.pairOrderA, plan.pairOrderB, plan.tree};
}

void CountPairConcordance(const RankPlan& plan, int i, int j, const int* orderI, int m, void* tree,
                          std::int64_t& concordant, std::int64_t& discordant) {
    CountConcordance(orderI, m, DenseRanks(plan, i), DenseRanks(plan, j), plan.distinctCount[j - 1],
                     static_cast<int*>(tree), concordant, discordant);
}

// The values of the pairs of a parallel walk, by packed index, held apart from the caller's
// matrices until every pair is done: an interrupted walk leaves the caller's results, its
// counts and TieSum as they were. `tied` marks the pairs that set TieSum in the serial walk
// (those of at least two complete cases); TieSum ends as the last of them leaves it.
struct PairResults {
    double* result = nullptr;
    double* aux = nullptr;
    float* tieSum = nullptr;
    unsigned char* tied = nullptr;

    bool obtain(std::size_t npack) {
        result = ObtainModuleArray<double>(npack);
        aux = ObtainModuleArray<double>(npack);
        tieSum = ObtainModuleArray<float>(npack);
        tied = ObtainModuleArray<unsigned char>(npack);
        return result != nullptr && aux != nullptr && tieSum != nullptr && tied != nullptr;
    }
    void release() {
        ReleaseModuleArray(result);
        ReleaseModuleArray(aux);
        ReleaseModuleArray(tieSum);
        ReleaseModuleArray(tied);
    }
    void commit(double* resultMatrix, double* auxMatrix, std::size_t npack) const {
        std::copy(result, result + npack, resultMatrix);
        std::copy(aux, aux + npack, auxMatrix);
        for (std::size_t p = npack; p-- > 0;)
            if (tied[p] != 0) {
                TieSum = tieSum[p];
                break;
            }
    }
};

// Rounds up to a multiple of 8 bytes, so that arrays laid one after another stay aligned.
constexpr std::size_t Aligned(std::size_t bytes) { return (bytes + 7) / 8 * 8; }

// The scratch of the parts of a parallel pair walk: part 0 takes `first` (the serial walk's),
// parts 1 .. parts - 1 share one block of the module's memory. False when it cannot be had.
struct PartScratchBlock {
    unsigned char* block = nullptr;
    PairScratch parts[kMaxRankParts];

    bool obtain(int count, PairScratch first, int cases, bool secondOrder,
                std::size_t treeElementBytes) {
        const auto n = static_cast<std::size_t>(cases);
        const std::size_t orderBytes = Aligned(n * sizeof(int));
        const std::size_t treeBytes = Aligned((n + 1) * treeElementBytes);
        const std::size_t perPart = orderBytes * (secondOrder ? 2 : 1) + treeBytes;
        parts[0] = first;
        if (count <= 1) return true;
        block = ObtainModuleArray<unsigned char>(perPart * static_cast<std::size_t>(count - 1));
        if (block == nullptr) return false;
        for (int p = 1; p < count; ++p) {
            unsigned char* at = block + perPart * static_cast<std::size_t>(p - 1);
            parts[p].orderA = reinterpret_cast<int*>(at);
            at += orderBytes;
            if (secondOrder) {
                parts[p].orderB = reinterpret_cast<int*>(at);
                at += orderBytes;
            }
            parts[p].tree = at;
        }
        return true;
    }
    void release() { ReleaseModuleArray(block); }
};

// Every pair of nvar variables on `parts` parts: pairValue(i, j, pair, part, results) fills in
// the pair (packed index `pair`) in results as the serial walk would, with part's own scratch.
// kFailed also when the results' arrays cannot be had: nothing was then done. On kDone the
// results are committed to resultMatrix and auxMatrix (and TieSum).
template <typename PairValue>
RoundsOutcome WalkPairsInParts(int nvar, int parts, double* resultMatrix, double* auxMatrix,
                               PairValue pairValue) {
    const std::size_t npack = packedSize(nvar);
    PairResults results;
    RoundsOutcome outcome = RoundsOutcome::kFailed;
    if (results.obtain(npack)) {
        auto item = [&](int part, std::int64_t index) {
            int i = 0;
            int j = 0;
            const auto pair = static_cast<std::size_t>(index);
            PairOfIndex(pair, i, j);
            return pairValue(i, j, pair, part, results);
        };
        outcome = RunInRounds(static_cast<std::int64_t>(npack), parts, static_cast<int>(npack),
                              item);
        if (outcome == RoundsOutcome::kDone) results.commit(resultMatrix, auxMatrix, npack);
    }
    results.release();
    return outcome;
}

// The pair walk of a plan measure on `parts` parts, each with its scratch (orderings, and a
// tree of treeElementBytes elements): as WalkPairsInParts, kFailed also when the scratch
// cannot be had.
template <typename PairValue>
RoundsOutcome WalkPlanPairsInParts(const RankPlan& plan, int parts, bool secondOrder,
                                   std::size_t treeElementBytes, double* resultMatrix,
                                   double* auxMatrix, PairValue pairValue) {
    PartScratchBlock scratch;
    RoundsOutcome outcome = RoundsOutcome::kFailed;
    if (scratch.obtain(parts, PlanScratch(plan), plan.cases, secondOrder, treeElementBytes))
        outcome = WalkPairsInParts(plan.variables, parts, resultMatrix, auxMatrix,
                                   [&](int i, int j, std::size_t pair, int part, PairResults& out) {
                                       return pairValue(i, j, pair, scratch.parts[part], out);
                                   });
    scratch.release();
    return outcome;
}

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

// After a parallel walk: true when it settled the call (done, or interrupted and reported, the
// plan released either way); false when it failed and the serial walk is to run instead.
bool ParallelWalkSettled(RoundsOutcome outcome, RankPlan& plan, bool raiseError) {
    if (outcome == RoundsOutcome::kFailed) return false;
    ReleaseRankPlan(plan);
    if (outcome == RoundsOutcome::kInterrupted) ReportRankInterrupt(raiseError);
    return true;
}

// The present count of a column not yet ranked.
constexpr int kNotRanked = -2;

// Ranks the columns in place whose present count is kNotRanked, polling as the rank plan does;
// the present counts and own tie sums per variable. False after an interrupt (not yet
// reported).
bool RankColumns(double* caseMatrix, int capacity, int cases, int nvar, KeyedCase* keyed,
                 int* presentCount, float* tieSums) {
    long long orderedSincePoll = 0;
    for (int v = 1; v <= nvar; ++v) {
        if (presentCount[v - 1] != kNotRanked) continue;
        if (OrderingInterrupted(orderedSincePoll, cases)) return false;
        double* column = caseMatrix + columnMajorIndex(1, v, capacity);
        tieSums[v - 1] = RankColumnInPlace(column, cases, keyed, orderedSincePoll,
                                           presentCount[v - 1]);
        if (presentCount[v - 1] == kOrderingInterrupted) return false;
    }
    return true;
}

// The scratch of SPEARMAN's parts: a sort scratch (then a counting table) and two rank columns
// each. Part 0 has the serial walk's: the scratch in the case matrix and the driver's work
// arrays; parts 1 .. parts - 1 share two blocks of the module's memory.
struct SpearmanParts {
    int count = 1;
    KeyedCase* keyedBlock = nullptr;
    double* rankBlock = nullptr;
    KeyedCase* keyed[kMaxRankParts] = {};
    double* ranksA[kMaxRankParts] = {};
    double* ranksB[kMaxRankParts] = {};

    bool obtain(int parts, int cases, KeyedCase* firstKeyed, double* workA, double* workB) {
        count = parts;
        keyed[0] = firstKeyed;
        ranksA[0] = workA;
        ranksB[0] = workB;
        const std::size_t keyedPerPart = SpearmanScratchElements(cases);
        const auto n = static_cast<std::size_t>(cases);
        const auto extra = static_cast<std::size_t>(parts - 1);
        keyedBlock = ObtainModuleArray<KeyedCase>(keyedPerPart * extra);
        rankBlock = ObtainModuleArray<double>(2 * n * extra);
        if (keyedBlock == nullptr || rankBlock == nullptr) {
            release();  // the one-thread walk does not hold what it will not use
            return false;
        }
        for (int p = 1; p < parts; ++p) {
            const auto q = static_cast<std::size_t>(p - 1);
            keyed[p] = keyedBlock + keyedPerPart * q;
            ranksA[p] = rankBlock + 2 * n * q;
            ranksB[p] = ranksA[p] + n;
        }
        return true;
    }
    void release() {
        ReleaseModuleArray(keyedBlock);
        ReleaseModuleArray(rankBlock);
    }
};

// The ranking of the columns in place on the parts, one column an item; each column is ranked
// whole or left as it was, so an interrupt between rounds leaves every column one or the other.
RoundsOutcome RankColumnsInParts(double* caseMatrix, int capacity, int cases, int nvar,
                                 const SpearmanParts& parts, int* presentCount, float* tieSums) {
    auto rankColumn = [&](int part, std::int64_t index) {
        const int v = static_cast<int>(index) + 1;
        double* column = caseMatrix + columnMajorIndex(1, v, capacity);
        long long neverPolls = kOrderWithoutPolls;
        tieSums[v - 1] = RankColumnInPlace(column, cases, parts.keyed[part], neverPolls,
                                           presentCount[v - 1]);
        return presentCount[v - 1] != kOrderingInterrupted;
    };
    return RunInRounds(nvar, std::min(parts.count, nvar), 0, rankColumn);
}

// The SPEARMAN value of pair (i, j) of the ranked columns; `polled` as AccumulateRankMoments.
// tiesJ and `tied`: the tie sum the pair leaves in TieSum, when it leaves one (m > 1). False
// when interrupted.
bool SpearmanPair(const double* caseMatrix, int capacity, int cases, int i, int j,
                  const int* presentCount, const float* tieSums, std::uint32_t* table,
                  double* workA, double* workB, bool polled, double missing, double& value,
                  double& count, float& tiesJ, bool& tied) {
    const double* rankedI = caseMatrix + columnMajorIndex(1, i, capacity);
    const double* rankedJ = caseMatrix + columnMajorIndex(1, j, capacity);
    const int m = CountRankedComplete(rankedI, rankedJ, cases);
    const double* ranksI = nullptr;
    const double* ranksJ = nullptr;
    float tiesI = 0.0f;
    tiesJ = 0.0f;
    if (m > 1) {
        ranksI = PairRanks(rankedI, rankedJ, cases, presentCount[i - 1], m, tieSums[i - 1], table,
                           workA, tiesI);
        ranksJ = PairRanks(rankedJ, rankedI, cases, presentCount[j - 1], m, tieSums[j - 1], table,
                           workB, tiesJ);
    }
    RankMoments moments;
    if (!AccumulateRankMoments(rankedI, rankedJ, cases, ranksI, ranksJ, m > 1, polled, moments))
        return false;
    count = moments.count;
    value = moments.correlation(missing);
    tied = m > 1;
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
    SpearmanParts parts;
    const auto release = [&] {
        ReleaseModuleArray(presentCount);
        ReleaseModuleArray(tieSums);
        parts.release();
    };
    if (scratch == nullptr || presentCount == nullptr || tieSums == nullptr) {
        release();
        NoteDirectForm();
        ComputeSpearmanDirect(resultMatrix, caseMatrix, workA, workB, auxMatrix, intWorkA, intWorkB,
                              capacity, npack, casesTotal, nvar);
        return;
    }
    const double missing = MissingCode();
    // On the kernel's threads when the problem is large enough and the parts' scratch can be
    // had; otherwise, and with one thread, the serial walk below.
    const int partCount = RankWalkParts(cases, nvar);
    std::fill(presentCount, presentCount + variables, kNotRanked);
    if (partCount > 1 && parts.obtain(partCount, cases, scratch, workA, workB)) {
        const RoundsOutcome ranked = RankColumnsInParts(caseMatrix, capacity, cases, nvar, parts,
                                                        presentCount, tieSums);
        if (ranked == RoundsOutcome::kInterrupted) {
            release();
            ReportRankInterrupt(true);
            return;
        }
        if (ranked == RoundsOutcome::kDone) {
            const RoundsOutcome walked = WalkPairsInParts(
                nvar, partCount, resultMatrix, auxMatrix,
                [&](int i, int j, std::size_t pair, int part, PairResults& out) {
                    // The part's sort scratch, done with, holds its counting table.
                    auto* table = reinterpret_cast<std::uint32_t*>(parts.keyed[part]);
                    float tiesJ = 0.0f;
                    bool tied = false;
                    SpearmanPair(caseMatrix, capacity, cases, i, j, presentCount, tieSums, table,
                                 parts.ranksA[part], parts.ranksB[part], false, missing,
                                 out.result[pair], out.aux[pair], tiesJ, tied);
                    out.tieSum[pair] = tiesJ;
                    out.tied[pair] = tied ? 1 : 0;
                    return true;
                });
            if (walked != RoundsOutcome::kFailed) {
                release();
                if (walked == RoundsOutcome::kInterrupted) ReportRankInterrupt(true);
                return;
            }
        }
        // A part failed: the serial walk takes over, ranking only the columns not yet ranked.
    }
    if (!RankColumns(caseMatrix, capacity, cases, nvar, scratch, presentCount, tieSums)) {
        release();
        ReportRankInterrupt(true);
        return;
    }
    // The sort keys are done with: the scratch now holds the counting table of the pairs.
    auto* table = reinterpret_cast<std::uint32_t*>(scratch);
    float lastTieSum = TieSum;  // as the last ranking of the second variable leaves it
    const bool complete = ForEachPairWithProgress(nvar, [&](int i, int j, std::size_t pair) {
        float tiesJ = 0.0f;
        bool tied = false;
        if (!SpearmanPair(caseMatrix, capacity, cases, i, j, presentCount, tieSums, table, workA,
                          workB, true, missing, resultMatrix[pair], auxMatrix[pair], tiesJ, tied))
            return false;
        if (tied) lastTieSum = tiesJ;
        return true;
    });
    TieSum = lastTieSum;
    release();
    if (!complete) ReportRankInterrupt(true);
}

namespace {

// Walks the pairs (i, j), j <= i, in packed order for GAMMA and MU2: the progress display, the
// pair's count of complete cases and the MissingCode until `pairValue(i, j, m, scratch)`
// gives the value of a pair with at least two complete cases. Releases the plan; false after
// an interrupt (reported).
template <typename PairValue>
bool WalkConcordancePairs(RankPlan& plan, double* resultMatrix, double* auxMatrix, int nvar,
                          PairValue pairValue) {
    const double missing = MissingCode();
    const PairScratch scratch = PlanScratch(plan);
    const bool complete = ForEachPairWithProgress(nvar, [&](int i, int j, std::size_t pair) {
        auxMatrix[pair] = 0.0;
        resultMatrix[pair] = missing;
        int m = 0;
        if (!WalkCompleteCases(plan, i, j, &auxMatrix[pair], m)) return false;
        if (m >= 2) resultMatrix[pair] = pairValue(i, j, m, scratch, missing);
        return true;
    });
    ReleaseRankPlan(plan);
    if (!complete) ReportRankInterrupt(true);
    return complete;
}

// GAMMA and MU2 on the plan: on `parts` parts when there are more than one and their scratch
// can be had (the same values, counts and state), else by the serial walk.
template <typename PairValue>
void ConcordancePairs(RankPlan& plan, double* resultMatrix, double* auxMatrix, int nvar, int parts,
                      std::size_t treeElementBytes, PairValue pairValue) {
    if (parts > 1) {
        const double missing = MissingCode();
        const RoundsOutcome outcome = WalkPlanPairsInParts(
            plan, parts, false, treeElementBytes, resultMatrix, auxMatrix,
            [&](int i, int j, std::size_t pair, const PairScratch& scratch, PairResults& out) {
                const int m = CountCompleteCases(plan, i, j);
                out.aux[pair] = m;
                out.result[pair] = m >= 2 ? pairValue(i, j, m, scratch, missing) : missing;
                return true;
            });
        if (ParallelWalkSettled(outcome, plan, true)) return;
    }
    WalkConcordancePairs(plan, resultMatrix, auxMatrix, nvar, pairValue);
}

}  // namespace

void ComputeGamma(double* resultMatrix, const double* caseMatrix, double* auxMatrix,
                  const int& capacity, const int& npack, const int& casesTotal, const int& nvar) {
    RankPlan plan;
    const int cases = UsableCases(casesTotal, capacity);
    const int parts = RankWalkParts(cases, nvar);
    if (!PlanOrFallBack(
            BuildRankPlanInParts(plan, caseMatrix, capacity, cases, nvar, sizeof(int), parts), true,
            [&] {
                ComputeGammaDirect(resultMatrix, caseMatrix, auxMatrix, capacity, npack, casesTotal,
                                   nvar);
            }))
        return;
    ConcordancePairs(plan, resultMatrix, auxMatrix, nvar, parts, sizeof(int),
                     [&](int i, int j, int m, const PairScratch& scratch, double missing) {
                         std::int64_t concordant = 0;
                         std::int64_t discordant = 0;
                         const int* orderI = PairOrder(plan, i, j, m, scratch.orderA);
                         CountPairConcordance(plan, i, j, orderI, m, scratch.tree, concordant,
                                              discordant);
                         return GammaFromCounts(concordant, discordant, missing);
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
    for (int p = 0; p < m; ++p)
        copy[static_cast<std::size_t>(order[p])] = scaledBy(column[order[p]], e);
    return copy.data();
}

}  // namespace

void ComputeMu2(double* resultMatrix, const double* caseMatrix, double* auxMatrix,
                const int& capacity, const int& npack, const int& casesTotal, const int& nvar) {
    RankPlan plan;
    const int cases = UsableCases(casesTotal, capacity);
    const int parts = RankWalkParts(cases, nvar);
    if (!PlanOrFallBack(BuildRankPlanInParts(plan, caseMatrix, capacity, cases, nvar,
                                             sizeof(Mu2TreeNode), parts),
                        true, [&] {
                            ComputeMu2Direct(resultMatrix, caseMatrix, auxMatrix, capacity, npack,
                                             casesTotal, nvar);
                        }))
        return;
    ConcordancePairs(plan, resultMatrix, auxMatrix, nvar, parts, sizeof(Mu2TreeNode),
                     [&](int i, int j, int m, const PairScratch& scratch, double missing) {
                         const int* orderI = PairOrder(plan, i, j, m, scratch.orderA);
                         double sumS = 0.0;
                         double sumA = 0.0;
                         // mu2 = S / A does not change when x or y is scaled: values far from 1 are
                         // scaled by a power of two first, so that the products of differences stay
                         // finite. (A copy that cannot be had throws: the serial walk then takes
                         // over, or, on it, the command stops as before.)
                         const double* x = CaseColumn(caseMatrix, capacity, i);
                         const double* y = CaseColumn(caseMatrix, capacity, j);
                         std::vector<double> scaledX, scaledY;
                         x = ScaledColumn(x, orderI, m, cases, scaledX);
                         y = ScaledColumn(y, orderI, m, cases, scaledY);
                         const bool defined = SumMu2(orderI, m, DenseRanks(plan, i),
                                                     DenseRanks(plan, j), plan.distinctCount[j - 1],
                                                     x, y, static_cast<Mu2TreeNode*>(scratch.tree),
                                                     sumS, sumA);
                         return defined && sumA != 0.0 ? sumS / sumA : missing;
                     });
}

namespace {

// TAU of a pair of m > 1 complete cases; singleY the single-precision tie sum of j over them,
// which the serial walk leaves in TieSum.
double TauOfPair(const RankPlan& plan, int i, int j, int m, const PairScratch& scratch,
                 double missing, float& singleY) {
    // Midranks are a strictly increasing map of the values within the pair, so the
    // concordance of the midranks is that of the values and only the tie sums are needed
    // of the ranking.
    const int* orderI = PairOrder(plan, i, j, m, scratch.orderA);
    const int* orderJ = PairOrder(plan, j, i, m, scratch.orderB);
    double tiesX = 0.0;
    double tiesY = 0.0;
    float singleX = 0.0f;
    PairTieSums(plan, i, orderI, m, tiesX, singleX);
    PairTieSums(plan, j, orderJ, m, tiesY, singleY);
    std::int64_t concordant = 0;
    std::int64_t discordant = 0;
    CountPairConcordance(plan, i, j, orderI, m, scratch.tree, concordant, discordant);
    return TauFromCounts(concordant, discordant, m, tiesX, tiesY, missing);
}

}  // namespace

void ComputeTau(double* resultMatrix, const double* caseMatrix, double* workA, double* workB,
                double* auxMatrix, int* intWorkA, int* intWorkB, const int& capacity,
                const int& npack, const int& casesTotal, const int& nvar) {
    RankPlan plan;
    const int cases = UsableCases(casesTotal, capacity);
    const int parts = RankWalkParts(cases, nvar);
    // The message alone leaves TAU's interrupt pending, as in its pair walk.
    if (!PlanOrFallBack(
            BuildRankPlanInParts(plan, caseMatrix, capacity, cases, nvar, sizeof(int), parts),
            false, [&] {
                ComputeTauDirect(resultMatrix, caseMatrix, workA, workB, auxMatrix, intWorkA,
                                 intWorkB, capacity, npack, casesTotal, nvar);
            }))
        return;
    const double missing = MissingCode();
    if (parts > 1) {
        const RoundsOutcome outcome = WalkPlanPairsInParts(
            plan, parts, true, sizeof(int), resultMatrix, auxMatrix,
            [&](int i, int j, std::size_t pair, const PairScratch& scratch, PairResults& out) {
                const int m = CountCompleteCases(plan, i, j);
                out.aux[pair] = 0.0;
                out.result[pair] = missing;
                if (m <= 1) return true;
                out.result[pair] = TauOfPair(plan, i, j, m, scratch, missing, out.tieSum[pair]);
                out.aux[pair] = m;
                out.tied[pair] = 1;
                return true;
            });
        if (ParallelWalkSettled(outcome, plan, false)) return;
    }
    const PairScratch scratch = PlanScratch(plan);
    const bool complete = ForEachPairWithProgress(nvar, [&](int i, int j, std::size_t pair) {
        auxMatrix[pair] = 0.0;
        resultMatrix[pair] = missing;
        int m = 0;
        if (!WalkCompleteCases(plan, i, j, nullptr, m)) return false;
        if (m <= 1) return true;
        float singleY = 0.0f;
        resultMatrix[pair] = TauOfPair(plan, i, j, m, scratch, missing, singleY);
        TieSum = singleY;
        auxMatrix[pair] = m;
        return true;
    });
    ReleaseRankPlan(plan);
    // The message alone leaves TAU's interrupt pending, as in its pair walk.
    if (!complete) ReportRankInterrupt(false);
}
