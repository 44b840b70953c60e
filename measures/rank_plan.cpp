// Orderings of the variables of a by-group, built once and filtered per pair of variables.
// Midranks do not depend on the order among equal values, so any sort serves here; a
// comparison sort on order-preserving integer keys keeps NaN from breaking the ordering.
#include "measures/rank_plan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "measures/rank_coefficients.h"
#include "measures/rank_pair_walk.h"

namespace {

struct KeyedCase {
    std::uint64_t key;
    int caseNumber;
};

// An unsigned key with the order of the doubles: -0 and +0 share one key (they compare
// equal), and every NaN sorts after +infinity as one group.
std::uint64_t OrderKey(double value) {
    constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
    if (value == 0.0) return kSignBit;
    if (std::isnan(value)) return ~std::uint64_t{0};
    const auto bits = std::bit_cast<std::uint64_t>(value);
    return (bits & kSignBit) != 0 ? ~bits : bits | kSignBit;
}

template <typename T>
bool ObtainInto(T*& pointer, std::size_t count) {
    pointer = ObtainModuleArray<T>(count);
    return pointer != nullptr;
}

bool ObtainPlanArrays(RankPlan& plan, bool withMidranks, std::size_t treeElementBytes) {
    const auto cases = static_cast<std::size_t>(plan.cases);
    const auto cells = cases * static_cast<std::size_t>(plan.variables);
    const auto vars = static_cast<std::size_t>(plan.variables);
    bool ok = ObtainInto(plan.present, cells) && ObtainInto(plan.presentCount, vars) &&
              ObtainInto(plan.distinctCount, vars) && ObtainInto(plan.sorted, cells) &&
              ObtainInto(plan.pairOrderA, cases) && ObtainInto(plan.pairOrderB, cases);
    if (ok)
        ok = withMidranks ? ObtainInto(plan.doubledMidranks, cells) && ObtainInto(plan.tieSums, vars)
                          : ObtainInto(plan.denseRank, cells);
    if (ok && treeElementBytes > 0) {
        unsigned char* tree = nullptr;
        ok = ObtainInto(tree, (cases + 1) * treeElementBytes);
        plan.tree = tree;
    }
    return ok;
}

// Step 1 for variable v: its present cases with their keys, and the presence flags.
int CollectPresent(const double* column, int cases, unsigned char* present, KeyedCase* keyed) {
    int count = 0;
    for (int k = 0; k < cases; ++k) {
        const bool isPresent = MISD_EX(&column[k]) == 0;
        present[k] = isPresent ? 1 : 0;
        if (isPresent) keyed[count++] = KeyedCase{OrderKey(column[k]), k};
    }
    return count;
}

// Step 2: the sorted case numbers and the dense rank of every present case; returns the
// number of distinct values.
int StoreOrdering(const KeyedCase* keyed, int count, int* sorted, int* denseRank) {
    int rank = -1;
    for (int q = 0; q < count; ++q) {
        if (q == 0 || keyed[q].key != keyed[q - 1].key) ++rank;
        sorted[q] = keyed[q].caseNumber;
        denseRank[keyed[q].caseNumber] = rank;
    }
    return rank + 1;
}

// Calls visit(start, end) for every run of equal levels (dense ranks or doubled midranks) in
// order[0..m): the tie groups, over sorted positions start + 1 .. end.
template <typename Level, typename Visit>
void ForEachTieGroup(const int* order, int m, const Level* level, Visit visit) {
    int start = 0;
    while (start < m) {
        const Level here = level[order[start]];
        int end = start + 1;
        while (end < m && level[order[end]] == here) ++end;
        visit(start, end);
        start = end;
    }
}

// Step 2 for SPEARMAN: the sorted case numbers, twice the midrank of every present case (0 for
// the missing ones) and the single-precision tie sum; returns the number of distinct values.
int StoreMidrankOrdering(const KeyedCase* keyed, int count, int cases, int* sorted,
                         std::uint32_t* doubled, float& tieSum) {
    std::fill(doubled, doubled + cases, 0u);
    tieSum = 0.0f;
    int distinct = 0;
    int start = 0;
    while (start < count) {
        int end = start + 1;
        while (end < count && keyed[end].key == keyed[start].key) ++end;
        // Sorted positions start + 1 .. end share the midrank (start + 1 + end) / 2.
        const auto twice = static_cast<std::uint32_t>(start) + 1u + static_cast<std::uint32_t>(end);
        for (int q = start; q < end; ++q) {
            sorted[q] = keyed[q].caseNumber;
            doubled[keyed[q].caseNumber] = twice;
        }
        if (end - start > 1) tieSum = AddTieGroup(tieSum, end - start);
        ++distinct;
        start = end;
    }
    return distinct;
}

}  // namespace

RankPlanStatus BuildRankPlan(RankPlan& plan, const double* caseMatrix, int capacity, int cases,
                             int nvar, bool withMidranks, std::size_t treeElementBytes) {
    plan = RankPlan{};
    plan.cases = cases < 0 ? 0 : cases;
    plan.variables = nvar < 0 ? 0 : nvar;
    KeyedCase* keyed = nullptr;
    if (!ObtainPlanArrays(plan, withMidranks, treeElementBytes) ||
        !ObtainInto(keyed, static_cast<std::size_t>(plan.cases))) {
        ReleaseRankPlan(plan);
        return RankPlanStatus::kNoMemory;
    }
    long long orderedSincePoll = 0;
    for (int v = 1; v <= plan.variables; ++v) {
        if (orderedSincePoll >= kRankPlanPollCases) {
            orderedSincePoll = 0;
            if (INTCHK() == 1) {
                ReleaseModuleArray(keyed);
                ReleaseRankPlan(plan);
                return RankPlanStatus::kInterrupted;
            }
        }
        orderedSincePoll += plan.cases;
        const std::size_t offset = static_cast<std::size_t>(v - 1) * plan.cases;
        const int count = CollectPresent(CaseColumn(caseMatrix, capacity, v), plan.cases,
                                         plan.present + offset, keyed);
        std::sort(keyed, keyed + count, [](const KeyedCase& a, const KeyedCase& b) {
            return a.key < b.key || (a.key == b.key && a.caseNumber < b.caseNumber);
        });
        plan.presentCount[v - 1] = count;
        plan.distinctCount[v - 1] =
            withMidranks ? StoreMidrankOrdering(keyed, count, plan.cases, plan.sorted + offset,
                                                plan.doubledMidranks + offset, plan.tieSums[v - 1])
                         : StoreOrdering(keyed, count, plan.sorted + offset,
                                         plan.denseRank + offset);
    }
    ReleaseModuleArray(keyed);
    return RankPlanStatus::kBuilt;
}

void ReleaseRankPlan(RankPlan& plan) {
    ReleaseModuleArray(plan.present);
    ReleaseModuleArray(plan.presentCount);
    ReleaseModuleArray(plan.distinctCount);
    ReleaseModuleArray(plan.sorted);
    ReleaseModuleArray(plan.denseRank);
    ReleaseModuleArray(plan.doubledMidranks);
    ReleaseModuleArray(plan.tieSums);
    ReleaseModuleArray(plan.pairOrderA);
    ReleaseModuleArray(plan.pairOrderB);
    auto* tree = static_cast<unsigned char*>(plan.tree);
    ReleaseModuleArray(tree);
    plan.tree = nullptr;
}

int CountCompleteCases(const RankPlan& plan, int first, int second) {
    const unsigned char* a = PresentFlags(plan, first);
    const unsigned char* b = PresentFlags(plan, second);
    int m = 0;
    for (int k = 0; k < plan.cases; ++k) m += a[k] & b[k];
    return m;
}

const int* PairOrder(const RankPlan& plan, int first, int second, int m, int* scratch) {
    const int* own = SortedCases(plan, first);
    const int count = plan.presentCount[first - 1];
    if (m == count) return own;
    const unsigned char* other = PresentFlags(plan, second);
    int n = 0;
    for (int q = 0; q < count; ++q) {
        const int k = own[q];
        scratch[n] = k;
        n += other[k];
    }
    return scratch;
}

void PairTieSums(const RankPlan& plan, int v, const int* order, int m, double& exact,
                 float& single) {
    exact = 0.0;
    single = 0.0f;
    ForEachTieGroup(order, m, DenseRanks(plan, v), [&](int start, int end) {
        if (end - start > 1) {
            exact = AddTieGroupExact(exact, end - start);
            single = AddTieGroup(single, end - start);
        }
    });
}

void OwnMidranks(const RankPlan& plan, int v, double* rankByCase) {
    const std::uint32_t* doubled = OwnDoubledMidranks(plan, v);
    for (int k = 0; k < plan.cases; ++k) rankByCase[k] = 0.5 * static_cast<double>(doubled[k]);
}

float PairMidranks(const RankPlan& plan, int v, const int* order, int m, double* rankByCase) {
    float single = 0.0f;
    ForEachTieGroup(order, m, OwnDoubledMidranks(plan, v), [&](int start, int end) {
        // Sorted positions start + 1 .. end share their average.
        const double rank = 0.5 * (static_cast<double>(start + 1) + static_cast<double>(end));
        for (int q = start; q < end; ++q) rankByCase[order[q]] = rank;
        if (end - start > 1) single = AddTieGroup(single, end - start);
    });
    return single;
}
