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
#include "measures/rank_rounds.h"

namespace {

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

bool ObtainPlanArrays(RankPlan& plan, std::size_t treeElementBytes) {
    const auto cases = static_cast<std::size_t>(plan.cases);
    const auto cells = cases * static_cast<std::size_t>(plan.variables);
    const auto vars = static_cast<std::size_t>(plan.variables);
    bool ok = ObtainInto(plan.present, cells) && ObtainInto(plan.presentCount, vars) &&
              ObtainInto(plan.distinctCount, vars) && ObtainInto(plan.sorted, cells) &&
              ObtainInto(plan.denseRank, cells) && ObtainInto(plan.pairOrderA, cases) &&
              ObtainInto(plan.pairOrderB, cases);
    if (ok && treeElementBytes > 0) {
        unsigned char* tree = nullptr;
        ok = ObtainInto(tree, (cases + 1) * treeElementBytes);
        plan.tree = tree;
    }
    return ok;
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

// Calls visit(start, end) for every run of equal dense ranks in order[0..m): the tie groups,
// over sorted positions start + 1 .. end.
template <typename Visit>
void ForEachTieGroup(const int* order, int m, const int* denseRank, Visit visit) {
    int start = 0;
    while (start < m) {
        const int rank = denseRank[order[start]];
        int end = start + 1;
        while (end < m && denseRank[order[end]] == rank) ++end;
        visit(start, end);
        start = end;
    }
}

// The order of the keyed cases: by key, equal keys by case number. Case numbers differ, so this
// is a strict total order and every correct sort gives the one same result.
// A function object, so that std::sort and std::partition inline it.
constexpr auto KeyedBefore = [](const KeyedCase& a, const KeyedCase& b) {
    return a.key < b.key || (a.key == b.key && a.caseNumber < b.caseNumber);
};

// Sorts [first, last) by KeyedBefore with a poll (OrderingInterrupted) before every piece of
// work of about kRankPlanPollCases cases: a range longer than that is split by one partition
// pass around the median of its first, middle and last cases (the smallest of the three falls
// below it and the other two do not, so both parts are shorter) until the pieces are short
// enough for std::sort. Splits that stay lopsided beyond `depthLeft` levels sort the rest at
// once. Same result as one std::sort, by the total order. False when a poll found an interrupt.
bool SortPolling(KeyedCase* first, KeyedCase* last, long long& orderedSincePoll, int depthLeft) {
    while (last - first > kRankPlanPollCases) {
        if (OrderingInterrupted(orderedSincePoll, static_cast<int>(last - first))) return false;
        if (depthLeft-- == 0) break;
        const KeyedCase a = *first, b = first[(last - first) / 2], c = *(last - 1);
        const KeyedCase pivot = KeyedBefore(a, b) ? (KeyedBefore(b, c)   ? b
                                                     : KeyedBefore(a, c) ? c
                                                                         : a)
                                                  : (KeyedBefore(a, c)   ? a
                                                     : KeyedBefore(b, c) ? c
                                                                         : b);
        KeyedCase* middle = std::partition(
            first, last, [&pivot](const KeyedCase& x) { return KeyedBefore(x, pivot); });
        // The shorter part first, by recursion; the longer one in this loop.
        if (middle - first < last - middle) {
            if (!SortPolling(first, middle, orderedSincePoll, depthLeft)) return false;
            first = middle;
        } else {
            if (!SortPolling(middle, last, orderedSincePoll, depthLeft)) return false;
            last = middle;
        }
    }
    if (OrderingInterrupted(orderedSincePoll, static_cast<int>(last - first))) return false;
    std::sort(first, last, KeyedBefore);
    return true;
}

// Levels of partitioning before SortPolling gives up splitting: twice the depth of even splits
// of the largest column.
constexpr int kSortPollingDepth = 64;

}  // namespace

int OrderPresentCases(const double* column, int cases, unsigned char* present, KeyedCase* keyed,
                      long long& orderedSincePoll) {
    int count = 0;
    for (int k = 0; k < cases; ++k) {
        const bool isPresent = !IsMissing(column[k]);
        if (present != nullptr) present[k] = isPresent ? 1 : 0;
        if (isPresent) keyed[count++] = KeyedCase{OrderKey(column[k]), k};
    }
    // A column the caller's poll before it covers is sorted at once.
    if (count <= kRankPlanPollCases) {
        std::sort(keyed, keyed + count, KeyedBefore);
        return count;
    }
    if (!SortPolling(keyed, keyed + count, orderedSincePoll, kSortPollingDepth))
        return kOrderingInterrupted;
    return count;
}

RankPlanStatus BuildRankPlan(RankPlan& plan, const double* caseMatrix, int capacity, int cases,
                             int nvar, std::size_t treeElementBytes) {
    plan = RankPlan{};
    plan.cases = cases < 0 ? 0 : cases;
    plan.variables = nvar < 0 ? 0 : nvar;
    KeyedCase* keyed = nullptr;
    if (!ObtainPlanArrays(plan, treeElementBytes) ||
        !ObtainInto(keyed, static_cast<std::size_t>(plan.cases))) {
        ReleaseRankPlan(plan);
        return RankPlanStatus::kNoMemory;
    }
    long long orderedSincePoll = 0;
    for (int v = 1; v <= plan.variables; ++v) {
        const std::size_t offset = static_cast<std::size_t>(v - 1) * plan.cases;
        const int count = OrderingInterrupted(orderedSincePoll, plan.cases)
                              ? kOrderingInterrupted
                              : OrderPresentCases(CaseColumn(caseMatrix, capacity, v), plan.cases,
                                                  plan.present + offset, keyed, orderedSincePoll);
        if (count == kOrderingInterrupted) {
            ReleaseModuleArray(keyed);
            ReleaseRankPlan(plan);
            return RankPlanStatus::kInterrupted;
        }
        plan.presentCount[v - 1] = count;
        plan.distinctCount[v - 1] = StoreOrdering(keyed, count, plan.sorted + offset,
                                                  plan.denseRank + offset);
    }
    ReleaseModuleArray(keyed);
    return RankPlanStatus::kBuilt;
}

RankPlanStatus BuildRankPlanInParts(RankPlan& plan, const double* caseMatrix, int capacity,
                                    int cases, int nvar, std::size_t treeElementBytes, int parts) {
    parts = std::min(parts, nvar);
    if (parts <= 1) return BuildRankPlan(plan, caseMatrix, capacity, cases, nvar, treeElementBytes);
    plan = RankPlan{};
    plan.cases = cases < 0 ? 0 : cases;
    plan.variables = nvar;
    const auto perPart = static_cast<std::size_t>(plan.cases);
    KeyedCase* keyed = nullptr;
    if (!ObtainPlanArrays(plan, treeElementBytes) ||
        !ObtainInto(keyed, perPart * static_cast<std::size_t>(parts))) {
        // The plan alone may still fit: the serial build needs one sort scratch only.
        ReleaseRankPlan(plan);
        return BuildRankPlan(plan, caseMatrix, capacity, cases, nvar, treeElementBytes);
    }
    auto orderColumn = [&](int part, std::int64_t index) {
        const int v = static_cast<int>(index) + 1;
        const std::size_t offset = static_cast<std::size_t>(v - 1) * perPart;
        KeyedCase* own = keyed + static_cast<std::size_t>(part) * perPart;
        long long neverPolls = kOrderWithoutPolls;
        const int count = OrderPresentCases(CaseColumn(caseMatrix, capacity, v), plan.cases,
                                            plan.present + offset, own, neverPolls);
        plan.presentCount[v - 1] = count;
        plan.distinctCount[v - 1] = StoreOrdering(own, count, plan.sorted + offset,
                                                  plan.denseRank + offset);
        return true;
    };
    const RoundsOutcome outcome = RunInRounds(plan.variables, parts, 0, orderColumn);
    ReleaseModuleArray(keyed);
    if (outcome == RoundsOutcome::kDone) return RankPlanStatus::kBuilt;
    ReleaseRankPlan(plan);
    if (outcome == RoundsOutcome::kInterrupted) return RankPlanStatus::kInterrupted;
    return BuildRankPlan(plan, caseMatrix, capacity, cases, nvar, treeElementBytes);
}

void ReleaseRankPlan(RankPlan& plan) {
    ReleaseModuleArray(plan.present);
    ReleaseModuleArray(plan.presentCount);
    ReleaseModuleArray(plan.distinctCount);
    ReleaseModuleArray(plan.sorted);
    ReleaseModuleArray(plan.denseRank);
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
