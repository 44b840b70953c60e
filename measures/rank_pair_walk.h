// What every rank-order routine does around its arithmetic: the progress display once per pair
// of variables, the walk over the cases of a pair with its interrupt poll, the interrupt and
// out-of-memory reports (the scratch arrays come from module/module_memory.h).
#ifndef ORV_MEASURES_RANK_PAIR_WALK_H
#define ORV_MEASURES_RANK_PAIR_WALK_H

#include <cstddef>
#include <cstring>

#include "module/kernel_calls.h"
#include "module/module_memory.h"
#include "module/module_messages.h"
#include "module/module_state.h"
#include "platform/packed_matrix.h"
#include "platform/kernel_services.h"

// One step of the progress display: counter (from 1) out of total, then the counter moves on.
// The pairs are the computation that follows the reading of the by-group.
inline void ShowPairProgress(int& counter, int total) {
    ShowProgress(counter, total, kProgressComputation);
    ++counter;
}

// Common message 21 through the error space. `raiseError` also sets the kernel's error state
// (SPEARMAN, GAMMA and MU2 do; for TAU the message alone leaves the error pending).
inline void ReportRankInterrupt(bool raiseError) {
    ReportInterrupt();
    if (raiseError) RaisePendingError();
}

inline void ReportRankNoMemory() { ModuleError(gModule.commonCatalog, kCommonErrNoMemory); }

// Calls visit(i, j, pair) for the pairs of variables (i, j), j <= i, in packed order (pair
// counted from 0). Stops at the first visit that returns false and returns false then.
template <typename Visit>
bool ForEachPair(int nvar, Visit visit) {
    std::size_t pair = 0;
    for (int i = 1; i <= nvar; ++i)
        for (int j = 1; j <= i; ++j, ++pair)
            if (!visit(i, j, pair)) return false;
    return true;
}

// ForEachPair with one step of the progress display before each pair.
template <typename Visit>
bool ForEachPairWithProgress(int nvar, Visit visit) {
    const int total = static_cast<int>(packedSize(nvar));
    int counter = 1;
    return ForEachPair(nvar, [&](int i, int j, std::size_t pair) {
        ShowPairProgress(counter, total);
        return visit(i, j, pair);
    });
}

// Calls group(start, end) for each run of equal values over the sorted positions start + 1 ..
// end (values[order[q] - 1], order from 1). A group may rewrite its own values: the next run
// is compared on the values after it, which are still the originals.
template <typename Group>
void ForEachTieGroup(const double* values, const int* order, int count, Group group) {
    int start = 0;
    while (start < count) {
        const double value = values[order[start] - 1];
        int end = start + 1;
        while (end < count && values[order[end] - 1] == value) ++end;
        group(start, end);
        start = end;
    }
}

// A column of the case matrix, variable v counted from 1.
inline const double* CaseColumn(const double* caseMatrix, int capacity, int v) {
    return caseMatrix + columnMajorIndex(1, v, capacity);
}

// The number of cases a routine may read: casesTotal, but never past the block's capacity.
inline int UsableCases(int casesTotal, int capacity) {
    if (casesTotal < 0) return 0;
    return casesTotal < capacity ? casesTotal : capacity;
}

// Copies the values of variables i and j of the cases where both are present into a and b,
// in case order, polling INTCHK before each case. Returns false when the user interrupted;
// m holds the number of complete cases gathered.
inline bool GatherPairValues(const double* caseMatrix, int capacity, int cases, int i, int j,
                             double* a, double* b, int& m) {
    const double* x = CaseColumn(caseMatrix, capacity, i);
    const double* y = CaseColumn(caseMatrix, capacity, j);
    m = 0;
    for (int k = 0; k < cases; ++k) {
        if (InterruptRequested()) return false;
        if (IsMissing(x[k]) || IsMissing(y[k])) continue;
        a[m] = x[k];
        b[m] = y[k];
        ++m;
    }
    return true;
}

#endif  // ORV_MEASURES_RANK_PAIR_WALK_H
