// Missing-data patterns of a block of cases: grouping by a hash of each case's set of missing
// variables (open addressing with linear probing), and the direct pairwise scan it replaces.
#include "estimation/em_patterns.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "estimation/em_state.h"

#include "module/kernel_calls.h"
#include "module/module_memory.h"
#include "module/module_state.h"
#include "platform/packed_matrix.h"
#include "platform/kernel_services.h"

namespace {

// MISD_EX's test against the kernel's missing-value code, asked once rather than per value.
bool isPresentValue(double value) {
    static const double code = MissingCode();
    return value != code;
}

bool isPresent(const double* caseMatrix, int capacity, int c, int j) {
    return isPresentValue(caseMatrix[columnMajorIndex(c, j, capacity)]);
}

bool samePattern(const double* caseMatrix, int capacity, int n, int a, int b) {
    for (int j = 1; j <= n; ++j)
        if (isPresent(caseMatrix, capacity, a, j) != isPresent(caseMatrix, capacity, b, j))
            return false;
    return true;
}

// A 64-bit hash of the set of missing variables of case c (the variable numbers mixed in
// increasing order with the finaliser of MurmurHash3).
std::uint64_t missingSetHash(const double* caseMatrix, int capacity, int n, int c) {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL;
    for (int j = 1; j <= n; ++j) {
        if (isPresent(caseMatrix, capacity, c, j)) continue;
        h ^= static_cast<std::uint64_t>(j);
        h *= 0xFF51AFD7ED558CCDULL;
        h ^= h >> 33;
    }
    h *= 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 33;
    return h;
}

// Adds case c's present values to the pattern's exact sums (terms: a scratch of n doubles).
void addCase(const double* caseMatrix, int capacity, int n, int c, EmPassState& sums,
             double* terms) {
    for (int j = 1; j <= n; ++j) {
        const double value = caseMatrix[columnMajorIndex(c, j, capacity)];
        terms[j - 1] = isPresentValue(value) ? value : 0.0;
    }
    sums.addTerms(terms);
}

// The pattern's sums, each rounded once from its exact value, into sums.
void roundSums(EmPassState& exact, int n, double* sums) {
    for (int j = 0; j < n; ++j) sums[j] = exact.value(j);
}

// The grouped search's workspace, all from the kernel allocator.
struct PatternWorkspace {
    std::uint64_t* slotHash = nullptr;  // hash table: the hash of the pattern in each slot
    int* slotPattern = nullptr;         // the pattern (from 0) in each slot, -1 for empty
    int* patternOfCase = nullptr;       // per case (from 0)
    int* firstCase = nullptr;           // per pattern, counted from 1
    int* start = nullptr;               // per pattern + 1: start of its cases in byPattern
    int* byPattern = nullptr;           // the cases grouped by pattern, in case order within
    double* rounded = nullptr;          // per pattern, n sums of its present values
};

void releaseWorkspace(PatternWorkspace& w) {
    ReleaseModuleArray(w.slotHash);
    ReleaseModuleArray(w.slotPattern);
    ReleaseModuleArray(w.patternOfCase);
    ReleaseModuleArray(w.firstCase);
    ReleaseModuleArray(w.start);
    ReleaseModuleArray(w.byPattern);
    ReleaseModuleArray(w.rounded);
}

bool obtainWorkspace(PatternWorkspace& w, std::size_t cases, std::size_t slots) {
    const bool zeroFill = false;  // every array is written before it is read
    const bool ok = ResizeModuleBuffer(w.slotHash, slots, zeroFill) &&
                    ResizeModuleBuffer(w.slotPattern, slots, zeroFill) &&
                    ResizeModuleBuffer(w.patternOfCase, cases, zeroFill) &&
                    ResizeModuleBuffer(w.firstCase, cases, zeroFill) &&
                    ResizeModuleBuffer(w.start, cases + 1, zeroFill) &&
                    ResizeModuleBuffer(w.byPattern, cases, zeroFill);
    if (!ok) releaseWorkspace(w);
    return ok;
}

// Table size: a power of two at least twice the number of cases, so probes stay short.
std::size_t slotCount(int cases) {
    std::size_t slots = 2;
    while (slots < 2 * static_cast<std::size_t>(cases)) slots *= 2;
    return slots;
}

// Numbers the patterns in the order of their first case and records each case's pattern.
int assignPatterns(const double* caseMatrix, int capacity, int cases, int n, PatternWorkspace& w,
                   std::size_t slots) {
    for (std::size_t s = 0; s < slots; ++s) w.slotPattern[s] = -1;
    int patterns = 0;
    for (int c = 1; c <= cases; ++c) {
        const std::uint64_t h = missingSetHash(caseMatrix, capacity, n, c);
        std::size_t s = static_cast<std::size_t>(h) & (slots - 1);
        for (;;) {
            const int q = w.slotPattern[s];
            if (q < 0) {
                w.slotPattern[s] = patterns;
                w.slotHash[s] = h;
                w.firstCase[patterns] = c;
                w.patternOfCase[c - 1] = patterns++;
                break;
            }
            if (w.slotHash[s] == h && samePattern(caseMatrix, capacity, n, w.firstCase[q], c)) {
                w.patternOfCase[c - 1] = q;
                break;
            }
            s = (s + 1) & (slots - 1);
        }
    }
    return patterns;
}

// A stable counting sort of the cases by pattern: within a pattern they stay in case order.
void groupCases(int cases, int patterns, PatternWorkspace& w) {
    for (int q = 0; q <= patterns; ++q) w.start[q] = 0;
    for (int c = 0; c < cases; ++c) ++w.start[w.patternOfCase[c] + 1];
    for (int q = 0; q < patterns; ++q) w.start[q + 1] += w.start[q];
    // slotPattern is free again and has room for one cursor per pattern.
    int* cursor = w.slotPattern;
    for (int q = 0; q < patterns; ++q) cursor[q] = w.start[q];
    for (int c = 0; c < cases; ++c) w.byPattern[cursor[w.patternOfCase[c]]++] = c + 1;
}

// The sums of every pattern's present values, variable by variable: a variable's sums for all
// patterns are one part of the work, so the variables are shared out among the kernel's
// threads. Each sum is exact, so it does not depend on the order of the pattern's cases.
struct ColumnSums {
    const double* caseMatrix;
    int capacity;
    int n;
    int patterns;
    const PatternWorkspace* w;
};

void sumColumns(void* raw, int /*part*/, std::int64_t first, std::int64_t last) {
    const ColumnSums& c = *static_cast<ColumnSums*>(raw);
    EmPassState exact;
    if (!exact.resetPlain(1)) throw std::bad_alloc();
    for (std::int64_t j = first; j < last; ++j) {
        const double* column = c.caseMatrix +
                               columnMajorIndex(1, static_cast<int>(j) + 1, c.capacity);
        for (int q = 0; q < c.patterns; ++q) {
            exact.clear();
            for (int e = c.w->start[q]; e < c.w->start[q + 1]; ++e) {
                const double value = column[c.w->byPattern[e] - 1];
                if (isPresentValue(value)) exact.addTerms(&value);
            }
            c.w->rounded[static_cast<std::size_t>(q) * c.n + static_cast<std::size_t>(j)] =
                exact.value(0);
        }
    }
}

// Values below which the sums run on the calling thread alone.
constexpr std::int64_t kMinimumParallelValues = std::int64_t{1} << 20;

}  // namespace

bool VisitPatternsGrouped(const double* caseMatrix, int capacity, int cases, int n, double* sums,
                          PatternVisitor visit, void* context) {
    if (cases < 1) return true;
    PatternWorkspace w;
    const std::size_t slots = slotCount(cases);
    if (!obtainWorkspace(w, static_cast<std::size_t>(cases), slots)) return false;
    const int patterns = assignPatterns(caseMatrix, capacity, cases, n, w, slots);
    groupCases(cases, patterns, w);
    const bool zeroFill = false;
    if (!ResizeModuleBuffer(w.rounded, static_cast<std::size_t>(patterns) * n, zeroFill)) {
        releaseWorkspace(w);
        return false;
    }
    ColumnSums context_{caseMatrix, capacity, n, patterns, &w};
    const std::int64_t values = static_cast<std::int64_t>(cases) * n;
    const int parts = values >= kMinimumParallelValues ? parallel_parts_ex(n, 1) : 1;
    if (parallel_for_ex(n, parts, sumColumns, &context_) != 0) {
        releaseWorkspace(w);
        return false;
    }
    for (int q = 0; q < patterns; ++q) {
        for (int j = 0; j < n; ++j) sums[j] = w.rounded[static_cast<std::size_t>(q) * n + j];
        visit(context, w.firstCase[q], w.start[q + 1] - w.start[q], sums);
    }
    releaseWorkspace(w);
    return true;
}

bool VisitPatternsDirect(const double* caseMatrix, int capacity, int cases, int n, double* sums,
                         PatternVisitor visit, void* context) {
    EmPassState exactSums;
    std::vector<double> termBuffer;
    try {
        termBuffer.resize(static_cast<std::size_t>(n));
    } catch (...) {
        return false;
    }
    if (!exactSums.resetPlain(n)) return false;
    EmPassState& exact = exactSums;
    double* terms = termBuffer.data();
    for (int c = 1; c <= cases; ++c) {
        bool seen = false;
        for (int earlier = 1; earlier < c && !seen; ++earlier)
            seen = samePattern(caseMatrix, capacity, n, earlier, c);
        if (seen) continue;
        exact.clear();
        int count = 0;
        for (int later = c; later <= cases; ++later) {
            if (!samePattern(caseMatrix, capacity, n, c, later)) continue;
            ++count;
            addCase(caseMatrix, capacity, n, later, exact, terms);
        }
        roundSums(exact, n, sums);
        visit(context, c, count, sums);
    }
    return true;
}
