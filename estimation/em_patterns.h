// The missing-data patterns of a block of cases, for the pattern table and Little's (1988) test
// that values are missing completely at random.
//
// A pattern is a set of missing variables. Patterns are reported in the order of their first
// case; for each, the number of its cases and the sum of every present variable over its cases,
// kept exactly and rounded once (estimation/em_state.h), so that it depends on the pattern's
// cases alone, not on their order or on how they are split. Two searches give the same report: the
// grouped one hashes each case's missing set in one pass (O(N n)), the direct one compares each
// case with the cases before and after it (O(N^2 n)) and needs no workspace.
#ifndef ORV_ESTIMATION_EM_PATTERNS_H
#define ORV_ESTIMATION_EM_PATTERNS_H

// Called once per pattern: firstCase counted from 1; sums holds n values, the sum of each
// present variable over the pattern's cases and 0 for the missing ones.
using PatternVisitor = void (*)(void* context, int firstCase, int count, const double* sums);

// caseMatrix: column-major with leading dimension capacity, variable j in column j; sums is a
// scratch of n doubles handed to the visitor.
// Returns false, visiting nothing, when its workspace cannot be obtained from the kernel.
bool VisitPatternsGrouped(const double* caseMatrix, int capacity, int cases, int n, double* sums,
                          PatternVisitor visit, void* context);
// Returns false, visiting nothing, when the pattern's exact sums find no memory.
bool VisitPatternsDirect(const double* caseMatrix, int capacity, int cases, int n, double* sums,
                         PatternVisitor visit, void* context);

#endif  // ORV_ESTIMATION_EM_PATTERNS_H
