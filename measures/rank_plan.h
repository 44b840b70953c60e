// The orderings of the selected variables of one by-group, built once per call of a rank
// measure and shared by all its pairs of variables: which cases are present, the present cases
// of each variable in increasing order of value and, per value, either its dense rank (GAMMA,
// MU2, TAU: the index of a Fenwick tree) or, for SPEARMAN, twice its midrank among the
// variable's own present cases. A pair then finds its complete cases in value order by
// filtering, without sorting again. Either array is increasing in the value and equal exactly
// for equal values, so it also marks the tie groups. Per case and variable the plan holds
// 9 bytes.
#ifndef ORV_MEASURES_RANK_PLAN_H
#define ORV_MEASURES_RANK_PLAN_H

#include <cstddef>
#include <cstdint>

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
    // [(v - 1) * cases + k], instead of the dense ranks when midranks are asked for: twice the
    // midrank (start + 1 + end for sorted positions start + 1 .. end, an integer below 2^32),
    // 0 for a missing value.
    std::uint32_t* doubledMidranks = nullptr;
    float* tieSums = nullptr;   // [v - 1]: single-precision tie sums, with the midranks
    int* pairOrderA = nullptr;  // [cases]: scratch for one pair
    int* pairOrderB = nullptr;  // [cases]
    void* tree = nullptr;       // cases + 1 elements of the size asked for
};

// Ordering a column of millions of cases takes a good part of a second, so building the plan
// polls INTCHK once the variables ordered since the last poll hold this many cases: about
// every 0.1 s, and never on blocks small enough to order in a blink.
inline constexpr long long kRankPlanPollCases = 1LL << 20;

enum class RankPlanStatus { kBuilt, kNoMemory, kInterrupted };

// Builds the plan of the nvar columns of caseMatrix (leading dimension capacity, `cases`
// rows). Missing values are recognised with MISD_EX. treeElementBytes: the element size of the
// Fenwick tree the caller needs (0 for none). Holds nothing unless the plan was built: kNoMemory
// when memory cannot be had, kInterrupted when a poll found an interrupt (not yet reported).
RankPlanStatus BuildRankPlan(RankPlan& plan, const double* caseMatrix, int capacity, int cases,
                             int nvar, bool withMidranks, std::size_t treeElementBytes);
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
inline const std::uint32_t* OwnDoubledMidranks(const RankPlan& plan, int v) {
    return plan.doubledMidranks + static_cast<std::size_t>(v - 1) * plan.cases;
}

// The midranks of variable v among its own present cases, by case number, into rankByCase
// (0 for a missing value).
void OwnMidranks(const RankPlan& plan, int v, double* rankByCase);

// Number of cases where both variables are present.
int CountCompleteCases(const RankPlan& plan, int first, int second);

// The complete cases of the pair (first, second), m of them, in increasing order of first's
// value. When every present case of first is complete this is the plan's own ordering;
// otherwise it is filtered into scratch (m entries).
const int* PairOrder(const RankPlan& plan, int first, int second, int m, int* scratch);

// Tie sum of t(t - 1) of variable v over the cases of `order` (m cases in value order): in
// double precision, and in single precision group by group as AssignMidranks forms it. Needs
// the dense ranks.
void PairTieSums(const RankPlan& plan, int v, const int* order, int m, double& exact,
                 float& single);

// Midranks of variable v among the m cases of `order` (in value order), written by case number
// into rankByCase; returns their single-precision tie sum. Needs the doubled midranks.
float PairMidranks(const RankPlan& plan, int v, const int* order, int m, double* rankByCase);

#endif  // ORV_MEASURES_RANK_PLAN_H
