// The orderings of the selected variables of one by-group for GAMMA, MU2 and TAU, built once
// per call and shared by all pairs of variables: which cases are present, the present cases of
// each variable in increasing order of value and the dense rank of every value (the index of a
// Fenwick tree; equal exactly for equal values, so it also marks the tie groups). A pair then
// finds its complete cases in value order by filtering, without sorting again. Per case and
// variable the plan holds 9 bytes. SPEARMAN ranks in place instead (measures/spearman_ranks.h)
// and shares only the ordering of one column.
#ifndef ORV_MEASURES_RANK_PLAN_H
#define ORV_MEASURES_RANK_PLAN_H

#include <cstddef>
#include <cstdint>

#include "module/kernel_calls.h"
#include "platform/kernel_services.h"

// Cases are counted from 0 here; variables from 1 as in the case matrix. Every array comes
// from the kernel allocator; the struct holds nothing else, so it may be left by a halt.
struct RankPlan {
    int cases = 0;
    int variables = 0;
    unsigned char* present = nullptr;  // [(v - 1) * cases + k]: 1 when the value is not missing
    int* presentCount = nullptr;       // [v - 1]
    int* distinctCount = nullptr;      // [v - 1]: distinct values among the present ones
    int* sorted = nullptr;             // [(v - 1) * cases + q], q < presentCount: case numbers
    int* denseRank = nullptr;          // [(v - 1) * cases + k]: 0 .. distinctCount - 1
    int* pairOrderA = nullptr;         // [cases]: scratch for one pair
    int* pairOrderB = nullptr;         // [cases]
    void* tree = nullptr;              // cases + 1 elements of the size asked for
};

// Ordering a column of millions of cases takes a good part of a second, so building the plan
// polls INTCHK once the variables ordered since the last poll hold this many cases, and a
// column of more cases is ordered in pieces of about this many with a poll between them
// (OrderPresentCases): about every 0.1 s, and never on blocks small enough to order in a blink.
inline constexpr long long kRankPlanPollCases = 1LL << 20;

enum class RankPlanStatus { kBuilt, kNoMemory, kInterrupted };

// The poll before ordering one more column of `cases` cases: INTCHK once the columns ordered
// since the last poll held kRankPlanPollCases cases. True when it found an interrupt.
inline bool OrderingInterrupted(long long& orderedSincePoll, int cases) {
    if (orderedSincePoll >= kRankPlanPollCases) {
        orderedSincePoll = 0;
        if (InterruptRequested()) return true;
    }
    orderedSincePoll += cases;
    return false;
}

// A present case of a column with a key that orders as its value does.
struct KeyedCase {
    std::uint64_t key;
    int caseNumber;
};

// An orderedSincePoll that never reaches a poll, however many cases are ordered: for orderings
// on a thread other than the caller's, where INTCHK may not be called.
inline constexpr long long kOrderWithoutPolls = -(1LL << 62);

// What OrderPresentCases returns when a poll found an interrupt (not yet reported).
inline constexpr int kOrderingInterrupted = -1;

// The present cases of the column (MISD_EX) in increasing order of value, equal values by case
// number; present, when given, gets 1 or 0 per case. Returns their number. A column of more
// than kRankPlanPollCases present cases is ordered in pieces with OrderingInterrupted between
// them (orderedSincePoll as the caller's polls keep it), to the very same order;
// kOrderingInterrupted when a poll found an interrupt.
int OrderPresentCases(const double* column, int cases, unsigned char* present, KeyedCase* keyed,
                      long long& orderedSincePoll);

// Builds the plan of the nvar columns of caseMatrix (leading dimension capacity, `cases`
// rows). Missing values are recognised with MISD_EX. treeElementBytes: the element size of the
// Fenwick tree the caller needs (0 for none). Holds nothing unless the plan was built: kNoMemory
// when memory cannot be had, kInterrupted when a poll found an interrupt (not yet reported).
RankPlanStatus BuildRankPlan(RankPlan& plan, const double* caseMatrix, int capacity, int cases,
                             int nvar, std::size_t treeElementBytes);
// BuildRankPlan with the columns ordered on up to `parts` parts of the kernel's threads
// (measures/rank_rounds.h), each part with a sort scratch of its own: the very plan
// BuildRankPlan builds, since each column's ordering is its own. INTCHK polls between the rounds
// only, on the calling thread. parts 1, or the scratch of the parts refused: BuildRankPlan.
RankPlanStatus BuildRankPlanInParts(RankPlan& plan, const double* caseMatrix, int capacity,
                                    int cases, int nvar, std::size_t treeElementBytes, int parts);
void ReleaseRankPlan(RankPlan& plan);

inline const unsigned char* PresentFlags(const RankPlan& plan, int v) {
    return plan.present + static_cast<std::size_t>(v - 1) * plan.cases;
}
inline const int* SortedCases(const RankPlan& plan, int v) {
    return plan.sorted + static_cast<std::size_t>(v - 1) * plan.cases;
}
inline const int* DenseRanks(const RankPlan& plan, int v) {
    return plan.denseRank + static_cast<std::size_t>(v - 1) * plan.cases;
}

// Number of cases where both variables are present.
int CountCompleteCases(const RankPlan& plan, int first, int second);

// The complete cases of the pair (first, second), m of them, in increasing order of first's
// value. When every present case of first is complete this is the plan's own ordering;
// otherwise it is filtered into scratch (m entries).
const int* PairOrder(const RankPlan& plan, int first, int second, int m, int* scratch);

// Tie sum of t(t - 1) of variable v over the cases of `order` (m cases in value order): in
// double precision, and in single precision group by group as AssignMidranks forms it.
void PairTieSums(const RankPlan& plan, int v, const int* order, int m, double& exact,
                 float& single);

#endif  // ORV_MEASURES_RANK_PLAN_H
