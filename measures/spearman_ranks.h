// SPEARMAN's ranking, done in the case matrix itself: each variable's column is replaced by its
// midranks among its own present cases, so that beyond the cases SPEARMAN needs only one
// scratch of 16 bytes per case, laid over the case matrix's frequency and weight columns. A pair
// whose complete cases are fewer than a variable's present ones re-ranks that variable from its own
// midranks by counting, in time of the order of N.
#ifndef ORV_MEASURES_SPEARMAN_RANKS_H
#define ORV_MEASURES_SPEARMAN_RANKS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "measures/rank_plan.h"

// The scratch, in KeyedCase elements: the sort keys of one column (cases elements), later the
// counting table of PairMidranksFromOwn (2 * cases + 2 four-byte entries).
inline std::size_t SpearmanScratchElements(int cases) {
    const auto n = static_cast<std::size_t>(cases < 0 ? 0 : cases);
    const std::size_t table = (2 * n + 2) * sizeof(std::uint32_t);
    return std::max(n, (table + sizeof(KeyedCase) - 1) / sizeof(KeyedCase));
}

// The scratch laid over the two columns after the nvar variables of a case matrix with leading
// dimension capacity, as the run driver lays it out (nvar + 2 columns): 2 * capacity doubles,
// room for capacity KeyedCase elements. Null when that is less than the scratch needs.
inline KeyedCase* SpearmanScratchInCaseMatrix(double* caseMatrix, int capacity, int cases,
                                              int nvar) {
    static_assert(sizeof(KeyedCase) == 2 * sizeof(double) && alignof(KeyedCase) <= alignof(double));
    if (capacity < 1 || nvar < 0 ||
        SpearmanScratchElements(cases) > static_cast<std::size_t>(capacity))
        return nullptr;
    return reinterpret_cast<KeyedCase*>(caseMatrix + static_cast<std::size_t>(nvar) *
                                                         static_cast<std::size_t>(capacity));
}

// Replaces the `cases` values of column by their midranks among the present ones (sorted
// positions start + 1 .. end of a tie group share (start + 1 + end) / 2), 0 for a missing
// value; keyed holds at least `cases` elements. Sets count to the present cases and returns the
// single-precision tie sum, formed group by group as AssignMidranks forms it. The ordering polls
// as OrderPresentCases does; after an interrupt count is kOrderingInterrupted and the column is
// as it was.
float RankColumnInPlace(double* column, int cases, KeyedCase* keyed, long long& orderedSincePoll,
                        int& count);

// Cases of two ranked columns where both are present (midrank above 0).
int CountRankedComplete(const double* first, const double* second, int cases);

// The midranks of `own` (a ranked column of `present` present cases) among the cases where
// `other` is present too, written by case number into pairRanks; returns their single-precision
// tie sum. A complete case's midrank is the number of complete cases with a smaller own midrank
// plus (t + 1) / 2 for its tie group of t; the groups are counted in a table indexed by twice
// the own midrank (an integer), of 2 * present + 2 entries.
float PairMidranksFromOwn(const double* own, const double* other, int cases, int present,
                          std::uint32_t* table, double* pairRanks);

#endif  // ORV_MEASURES_SPEARMAN_RANKS_H
