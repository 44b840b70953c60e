// Midranks in place and per pair by counting (see the header).
#include "measures/spearman_ranks.h"

#include <algorithm>

#include "measures/rank_coefficients.h"

namespace {

// Twice a midrank: an integer of at most 2 * present, exactly held by the double.
std::size_t DoubledRank(double midrank) { return static_cast<std::size_t>(2.0 * midrank); }

}  // namespace

float RankColumnInPlace(double* column, int cases, KeyedCase* keyed, long long& orderedSincePoll,
                        int& count) {
    count = OrderPresentCases(column, cases, nullptr, keyed, orderedSincePoll);
    if (count == kOrderingInterrupted) return 0.0f;
    // The values now live on in the sorted keys, so the column can be cleared. Cases that were not
    // ordered keep 0, which the pair routines read as missing, since a midrank is at least 1.
    std::fill(column, column + cases, 0.0);
    float tieSum = 0.0f;
    int start = 0;
    while (start < count) {
        int end = start + 1;
        while (end < count && keyed[end].key == keyed[start].key) ++end;
        // With start 1 and end 3 the group fills sorted positions 2 and 3, and both cases get 0.5
        // * (2 + 3) = 2.5.
        const double rank = 0.5 * (static_cast<double>(start + 1) + static_cast<double>(end));
        for (int q = start; q < end; ++q) column[keyed[q].caseNumber] = rank;
        if (end - start > 1) tieSum = AddTieGroup(tieSum, end - start);
        start = end;
    }
    return tieSum;
}

int CountRankedComplete(const double* first, const double* second, int cases) {
    int m = 0;
    for (int k = 0; k < cases; ++k) m += (first[k] > 0.0) & (second[k] > 0.0);
    return m;
}

float PairMidranksFromOwn(const double* own, const double* other, int cases, int present,
                          std::uint32_t* table, double* pairRanks) {
    const std::size_t top = 2 * static_cast<std::size_t>(present) + 1;
    // Counts left from an earlier pair would shift the ranks, so all top + 1 entries are zeroed.
    std::fill(table, table + top + 1, 0u);
    for (int k = 0; k < cases; ++k)
        if (own[k] > 0.0 && other[k] > 0.0) ++table[DoubledRank(own[k])];
    // In increasing own midrank: each group's doubled pair midrank 2 * below + t + 1.
    float tieSum = 0.0f;
    std::uint32_t below = 0;
    for (std::size_t d = 1; d <= top; ++d) {
        const std::uint32_t t = table[d];
        if (t == 0) continue;
        // The count gives way to the rank in the same entry, with t keeping the count: 3 cases
        // below and a tie of 2 give 9, halved later to 4.5.
        table[d] = 2 * below + t + 1;
        if (t > 1) tieSum = AddTieGroup(tieSum, static_cast<int>(t));
        below += t;
    }
    // Incomplete cases are skipped, so their pairRanks entries keep whatever they held.
    for (int k = 0; k < cases; ++k)
        if (own[k] > 0.0 && other[k] > 0.0)
            pairRanks[k] = 0.5 * static_cast<double>(table[DoubledRank(own[k])]);
    return tieSum;
}
