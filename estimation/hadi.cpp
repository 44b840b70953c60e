// Robust means and covariances by Hadi's forward search (Hadi 1992, "Identifying multiple
// outliers in multivariate data", JRSS B 54; Hadi 1994, "A modification of a method for the
// detection of outliers in multivariate samples", JRSS B 56).
//
// The cases are ordered by a robust distance (about the coordinatewise medians, then about the
// means of the closest half); a basic subset of the closest cases grows one case at a time, the
// mean and covariance refitted at every step, until the next case's distance, corrected by the
// small-sample factor of Hadi (1994), reaches the Bonferroni chi-square cutoff. The estimates are
// then computed from the cases inside the cutoff.
//
// Every buffer is the driver's, but for a case-by-case copy of the cases that the routine asks
// the kernel for (n v doubles; without it the search reads the case matrix, with the same
// results) and for the exact sums of the growth (below). Its working state is one module-wide
// record (the routine is not reentrant). Costs per growth step: O(c v^2) for the moments, c the
// cases that enter or leave the subset, O(v^3) for the sweep and O(n v^2) for the distances,
// in one pass over the cases that also finds the few that cross the subset's edge, so the
// whole search is O(n^2 v^2), in the distances. With up to 16 variables most steps recompute
// only the distances of a run of cases about the subset's edge, those that bounds of how far a
// distance can have moved since the last full pass leave near it (see "the growth's window").
//
// The numbers are those of the case-by-case search, however many threads run:
//  * The growth's subset moments come from exact sums, rounded once (see "the growth's moments
//    from exact sums"), where the case-by-case search rounds at every addition: they agree to
//    the roundings of that search's sums, and so do the distances that follow. Where a sweep of
//    them fails, the step is refitted as the case-by-case search does. The moments of the
//    first passes and the final estimates are sums over the ordered cases in their order, one
//    running sum per mean or matrix element, exactly as a case-by-case loop forms them (bit
//    for bit); the threads share out the sums (variables, matrix rows), never the cases of
//    one sum.
//  * The distances are computed per case in the same order of operations (but for two that
//    cannot change a distance, see distancesOfCases8Fixed), eight cases at a time in vector
//    lanes and the cases shared out among the threads.
//  * The ordering. A fresh Shell sort of all n distances at every step would cost most of the
//    time. With exact sums only the set of the h + 1 closest cases matters, and the farthest
//    of them for the cutoff: the growth's distance pass keeps the few farthest cases inside
//    the subset and the few closest outside it, which tell the cases that cross the edge (see
//    selectFromExtremes). Otherwise the previous ordering is re-sorted, as far as the next
//    step reads it (its first h + 1 positions, by insertion, then any later case closer than
//    the last of them moves in). Where the distances have no ties that order is the only one,
//    the one SortIndex gives. Where they tie, the two orders may differ within a tied run; when
//    every run of tied distances is a run of identical rows (as a frequency variable makes),
//    the sequence of row values, all that the next step reads, is the same, so the search goes
//    on; otherwise (or for a distance that is not a number) this step's order is SortIndex's
//    own. The final ordering, the one the report lists, is always SortIndex's.
#include "estimation/hadi.h"

#include "platform/exact_sums.h"
#include "estimation/hadi_search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "measures/ranks.h"
#include "module/command_codes.h"
#include "module/module_messages.h"
#include "module/module_state.h"
#include "platform/packed_matrix.h"
#include "module/run_state.h"
#include "platform/kernel_services.h"

namespace orv::hadi_search {

// A loop marked ORV_WIDER_VECTORS is compiled twice on x86-64, for the baseline and for AVX2,
// and the processor picks one when the library loads. Neither uses fused multiply-adds (AVX2
// alone does not enable them), so both round every operation as written. What it calls inline
// must be ORV_ALWAYS_INLINE to be compiled for the same target.
#if defined(__x86_64__) && defined(__GNUC__) && defined(__ELF__) && !defined(__clang__)
#define ORV_WIDER_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define ORV_WIDER_VECTORS
#endif

// Cases whose distances one vector pass of the distance kernel forms together.
constexpr int kDistanceLanes = 8;
// Room for one case's deviations (or a block's) on a thread's stack; the variable lists of the
// driver stay far below it.
constexpr int kMaxScratchVariables = 256;
// Multiply-adds a part of a parallel loop should hold for the threads to pay, where a loop runs
// outside the growth's team (the first passes, the final estimates, a growth too small for a
// team): every such loop wakes threads anew, so a part must outweigh waking a thread and
// waiting for the slowest. On the shared 15-core machine of the benchmarks, with parts of a
// quarter of a million, 100,000 x 5 took 43.9 s on one thread, 42.5 s on two and 53 s on four.
constexpr std::int64_t kWorkPerPart = 1000000;
constexpr int kPartsPerThread = 4;
// The growth's team (see growthTeam): a member for each kWorkPerMember multiply-adds of a step's
// distance pass, at most kMaxTeamMembers, one part of the pass each, which so stays in its
// cache. On the shared 15-core machine of the benchmarks (load 3 to 9), 100,000 x 5 took 5.6 s
// with 4 members, 3.6 s with 8 and 3.3 s with 10, but 6.2 s with 12 and 8.8 s with 15: with
// more threads than the machine has idle, a member is often descheduled in the middle of its
// part, and the step waits for it.
constexpr std::int64_t kWorkPerMember = 25000;
constexpr int kMaxTeamMembers = 8;
constexpr int kScanPartsPerMember = 1;
// The figures in use: the ones above, or the tests' (SetHadiWorkPerPart).
std::int64_t gWorkPerPart = kWorkPerPart;
std::int64_t gWorkPerMember = kWorkPerMember;
// Element moves the insertion sort may make, per element, before the slice is Shell-sorted
// instead: the distances of the first steps still change a lot.
constexpr std::int64_t kMovesPerElement = 8;

HadiSearch gSearch;

// Whether the growth takes its moments from exact sums (else case by case, in order); a switch
// for the tests, which compare both.
bool gExactGrowth = true;

// With a single variable WorkE (v x v) has no second column for the sweep's second work vector.
double gSingleVariableSweepWork = 0.0;

// ----- parallel loops -----

// Runs body(part, first, last) over the items [0, count) in `parts` parts of the kernel's fixed
// partition, on its threads.
template <typename Body>
void runInParts(std::int64_t count, int parts, Body& body) {
    parallel_for_ex(
        count, parts,
        [](void* context, int part, std::int64_t first, std::int64_t last) {
            (*static_cast<Body*>(context))(part, first, last);
        },
        &body);
}

// Parts for a loop over `items` that costs about `workPerItem` multiply-adds an item, at most
// `maxParts`: up to kPartsPerThread a thread, so that a thread the system wakes late takes a
// small piece and those already running share the rest.
int partsForWork(std::int64_t items, std::int64_t workPerItem, std::int64_t maxParts) {
    const int threads = parallel_threads_ex();
    if (threads <= 1) return 1;
    const std::int64_t worth = items * workPerItem / gWorkPerPart;
    const std::int64_t cap = std::min<std::int64_t>(maxParts, kPartsPerThread * threads);
    return static_cast<int>(std::clamp<std::int64_t>(worth, 1, std::max<std::int64_t>(cap, 1)));
}

// ----- subset moments -----

// Variables summed together over one pass of the ordered cases: their running sums stay in
// registers.
constexpr int kMeansAtOnce = 8;

// Mean of every variable over the first `count` ordered cases: one running sum per variable,
// added up in the order of the cases, the variables shared out among the threads.
void setSubsetMeans(HadiSearch& s, int count) {
    auto body = [&s, count](int, std::int64_t first, std::int64_t last) {
        for (std::int64_t i0 = first; i0 < last; i0 += kMeansAtOnce) {
            const int width = static_cast<int>(std::min<std::int64_t>(kMeansAtOnce, last - i0));
            const double* column[kMeansAtOnce];
            double sum[kMeansAtOnce];
            for (int t = 0; t < width; ++t) {
                column[t] = s.rows + (i0 + t) * s.variableStride;
                sum[t] = 0.0;
            }
            for (int k = 0; k < count; ++k) {
                const std::ptrdiff_t row = (s.order[k] - 1) * s.caseStride;
                for (int t = 0; t < width; ++t) sum[t] += column[t][row];
            }
            for (int t = 0; t < width; ++t) s.centre[i0 + t] = sum[t] / count;
        }
    };
    runInParts(s.v, partsForWork(s.v, count, s.v), body);
}

// The packed index of the first element of row i (1-based): (i, 1).
std::int64_t rowStart(int i) { return static_cast<std::int64_t>(i) * (i - 1) / 2; }

// Cases whose cross-products one pass over a matrix row adds: each element is loaded and stored
// once per group, the group's products added to it one case after the other.
constexpr int kCovarianceGroup = 4;

// Adds the cross-products of `Group` cases, one after the other, to the elements of rows
// firstRow..lastRow; deviation holds the cases' deviations, v per case.
template <int Group>
ORV_ALWAYS_INLINE void addCrossProducts(double* element, const double* deviation, int v, int firstRow,
                      int lastRow) {
    std::int64_t e = 0;
    for (int i = firstRow; i <= lastRow; ++i) {
        double di[Group];
        for (int g = 0; g < Group; ++g) di[g] = deviation[g * v + i - 1];
        for (int j = 1; j <= i; ++j, ++e) {
            double sum = element[e];
            for (int g = 0; g < Group; ++g) sum += di[g] * deviation[g * v + j - 1];
            element[e] = sum;
        }
    }
}

// The rows firstRow..lastRow of the cross-products over the first `count` ordered cases.
void crossProductRows(HadiSearch& s, int count, double divisor, const double* mask, int firstRow,
                      int lastRow) {
    const bool roomOnTheStack = s.v <= kMaxScratchVariables;
    double stackDeviation[kMaxScratchVariables * kCovarianceGroup];
    double* deviation = roomOnTheStack ? stackDeviation : s.spare;
    const int group = roomOnTheStack ? kCovarianceGroup : 1;
    double* element = s.packed + rowStart(firstRow);
    const std::int64_t elements = rowStart(lastRow + 1) - rowStart(firstRow);
    for (std::int64_t e = 0; e < elements; ++e) element[e] = 0.0;
    for (int k0 = 0; k0 < count; k0 += group) {
        const int cases = std::min(group, count - k0);
        for (int g = 0; g < cases; ++g) {
            const int w = s.order[k0 + g];
            for (int i = 1; i <= lastRow; ++i)
                deviation[g * s.v + i - 1] = mask[i - 1] * (caseValue(s, w, i) - s.centre[i - 1]);
        }
        if (cases == kCovarianceGroup)
            addCrossProducts<kCovarianceGroup>(element, deviation, s.v, firstRow, lastRow);
        else
            for (int g = 0; g < cases; ++g)
                addCrossProducts<1>(element, deviation + g * s.v, s.v, firstRow, lastRow);
    }
    for (std::int64_t e = 0; e < elements; ++e) element[e] /= divisor;
}

// Sums of centred cross-products about the centre over the first `count` ordered cases, divided
// by `divisor`, into the packed matrix; a variable with mask 0 gets zero rows and columns. Each
// element is one running sum over the cases in their order. The threads take whole rows of the
// matrix, about as many elements each; the deviations of a case are formed once per thread.
void fillCovariance(HadiSearch& s, int count, double divisor, const double* mask) {
    const std::int64_t size = static_cast<std::int64_t>(packedSize(s.v));
    auto body = [&s, count, divisor, mask](int, std::int64_t first, std::int64_t last) {
        // The rows whose first element falls in [first, last).
        int firstRow = 1;
        while (firstRow <= s.v && rowStart(firstRow) < first) ++firstRow;
        int lastRow = firstRow - 1;
        while (lastRow < s.v && rowStart(lastRow + 1) < last) ++lastRow;
        if (lastRow >= firstRow) crossProductRows(s, count, divisor, mask, firstRow, lastRow);
    };
    // A variable list past the scratch room runs on this thread, in WorkB's spare column.
    runInParts(size, s.v <= kMaxScratchVariables ? partsForWork(size, count, s.v) : 1, body);
}

// The mask of the variables a pass admits, 1 or 0, in WorkB's last spare column.
const double* admittedMask(HadiSearch& s, Admit rule) {
    double* mask = s.spare + s.v;
    for (int i = 1; i <= s.v; ++i) {
        const bool swept = s.flags[i - 1] == 0.0f;
        const bool admitted = isRetained(s, i) && (rule == Admit::Retained || swept);
        mask[i - 1] = admitted ? 1.0 : 0.0;
    }
    return mask;
}

const double* allVariablesMask(HadiSearch& s) {
    double* mask = s.spare + s.v;
    for (int i = 1; i <= s.v; ++i) mask[i - 1] = 1.0;
    return mask;
}

const double* retainedMask(HadiSearch& s) { return admittedMask(s, Admit::Retained); }

// ----- distances -----
//
// During the search WorkF holds the distances by ordered position (the distance of the case at
// position k in element k), so the ordering moves each distance with its case through contiguous
// memory; the distances return to case order for SortIndex and on return.

// Turns WorkF from position order into case order: element order[k] - 1 receives element k. The
// permutation is followed cycle by cycle in place, a visited position marked by a negated case
// number in the ordering.
void distancesByCase(HadiSearch& s) {
    if (!s.distancesByPosition) return;
    int* order = s.order;
    double* d = s.distance;
    for (int k = 0; k < s.n; ++k) {
        if (order[k] < 0) continue;
        double carried = d[k];
        int at = k;
        do {
            const int next = order[at] - 1;
            order[at] = -order[at];
            const double displaced = d[next];
            d[next] = carried;
            carried = displaced;
            at = next;
        } while (at != k);
    }
    for (int k = 0; k < s.n; ++k) order[k] = -order[k];
    s.distancesByPosition = false;
}

// The reverse: element k receives the distance of the case at position k.
void distancesByPosition(HadiSearch& s) {
    if (s.distancesByPosition) return;
    int* order = s.order;
    double* d = s.distance;
    for (int k = 0; k < s.n; ++k) {
        if (order[k] < 0) continue;
        const double first = d[k];
        int at = k;
        for (;;) {
            const int next = order[at] - 1;
            order[at] = -order[at];
            if (next == k) {
                d[at] = first;
                break;
            }
            d[at] = d[next];
            at = next;
        }
    }
    for (int k = 0; k < s.n; ++k) order[k] = -order[k];
    s.distancesByPosition = true;
}

// The distance of the case at ordered position `position` (1-based).
double distanceAt(const HadiSearch& s, int position) {
    return s.distancesByPosition ? s.distance[position - 1]
                                 : s.distance[caseAt(s, position) - 1];
}

// Four doubles, one case each: every operation on it is four separate IEEE operations.
typedef double Lanes4 __attribute__((vector_size(32)));

// Squared distance d(k) = -(x_k - c)' A (x_k - c) of the case at ordered position k, A being
// what the sweep (or the generalised inverse) left in the packed matrix, in the order of
// operations every case follows. Variables not admitted have a zero deviation, so their rows of
// A, finite but meaningless, add exactly 0.
ORV_ALWAYS_INLINE double formDistanceOfRow(const HadiSearch& s, const double* mask,
                                           const double* row, std::ptrdiff_t variableStride,
                                           double* deviation) {
    for (int i = 0; i < s.v; ++i)
        deviation[i] = mask[i] * (row[i * variableStride] - s.centre[i]);
    double form = 0.0;
    std::size_t e = 0;
    for (int i = 0; i < s.v; ++i) {
        double offDiagonal = 0.0;
        for (int j = 0; j < i; ++j) offDiagonal += s.packed[e++] * deviation[j];
        const double di = deviation[i];
        form += di * (2.0 * offDiagonal + s.packed[e++] * di);
    }
    return 0.0 - form;  // not -form: a zero distance stays +0
}

ORV_ALWAYS_INLINE double formDistance(const HadiSearch& s, const double* mask, int k,
                                      double* deviation) {
    return formDistanceOfRow(s, mask, s.rows + (s.order[k] - 1) * s.caseStride,
                             s.variableStride, deviation);
}

// The deviations of the eight cases at positions k .. k + 7, two vectors of four per variable.
ORV_ALWAYS_INLINE void deviationsOfPositions8(const HadiSearch& s, const double* mask, int k,
                                              Lanes4* deviation) {
    std::ptrdiff_t row[kDistanceLanes];
    for (int b = 0; b < kDistanceLanes; ++b) row[b] = (s.order[k + b] - 1) * s.caseStride;
    for (int i = 0; i < s.v; ++i) {
        const double* column = s.rows + i * s.variableStride;
        const Lanes4 low = {column[row[0]], column[row[1]], column[row[2]], column[row[3]]};
        const Lanes4 high = {column[row[4]], column[row[5]], column[row[6]], column[row[7]]};
        const double centre = s.centre[i];
        const double admitted = mask[i];
        deviation[2 * i] = admitted * (low - centre);
        deviation[2 * i + 1] = admitted * (high - centre);
    }
}

// The same for the 4 G cases w .. w + 4 G - 1 (0-based case numbers), read from the columns of
// the CaseMatrix, four neighbouring cases per load: G vectors per variable.
template <int G>
ORV_ALWAYS_INLINE void deviationsOfCases(const HadiSearch& s, const double* mask, std::int64_t w,
                                         Lanes4* deviation) {
    for (int i = 0; i < s.v; ++i) {
        const double* column = s.cases + static_cast<std::ptrdiff_t>(i) * s.capacity + w;
        const double centre = s.centre[i];
        const double admitted = mask[i];
        for (int g = 0; g < G; ++g) {
            Lanes4 lanes;
            std::memcpy(&lanes, column + 4 * g, sizeof lanes);
            deviation[G * i + g] = admitted * (lanes - centre);
        }
    }
}

// The distances of the eight cases w .. w + 7 (0-based) for V variables, all of them admitted:
// formDistances's operations on deviationsOfCases's, but for two that cannot change a
// distance, dropped here. A deviation's product with its mask 1 is the deviation. The first
// addition of each sum is to a 0, and x + 0 is x but for the sign of a zero; the sign of a
// zero term decides only the sign of a zero sum, and the distance of a zero form is 0 - (+-0),
// +0 either way. The variables unrolled, the deviations stay in registers.
template <int V>
ORV_ALWAYS_INLINE void distancesOfCases8Fixed(const HadiSearch& s, std::int64_t w, double* out,
                                              Lanes4& lowDistance, Lanes4& highDistance) {
    Lanes4 low[V], high[V];
#pragma GCC unroll 16
    for (int i = 0; i < V; ++i) {
        const double* column = s.cases + static_cast<std::ptrdiff_t>(i) * s.capacity + w;
        std::memcpy(&low[i], column, sizeof low[i]);
        std::memcpy(&high[i], column + 4, sizeof high[i]);
        const double centre = s.centre[i];
        low[i] -= centre;
        high[i] -= centre;
    }
    const double* a = s.packed;
    Lanes4 formLow = low[0] * (a[0] * low[0]);
    Lanes4 formHigh = high[0] * (a[0] * high[0]);
    std::size_t e = 1;
#pragma GCC unroll 16
    for (int i = 1; i < V; ++i) {
        Lanes4 offLow = a[e] * low[0];
        Lanes4 offHigh = a[e] * high[0];
        ++e;
#pragma GCC unroll 16
        for (int j = 1; j < i; ++j, ++e) {
            offLow += a[e] * low[j];
            offHigh += a[e] * high[j];
        }
        const double diagonal = a[e++];
        formLow += low[i] * (2.0 * offLow + diagonal * low[i]);
        formHigh += high[i] * (2.0 * offHigh + diagonal * high[i]);
    }
    lowDistance = 0.0 - formLow;
    highDistance = 0.0 - formHigh;
    std::memcpy(out, &lowDistance, sizeof lowDistance);
    std::memcpy(out + 4, &highDistance, sizeof highDistance);
}

// The squared distances of 4 G cases from their deviations (G vectors per variable), each lane
// one case with exactly the operations of formDistance. Each lane's sums run in their order, a
// chain of dependent additions: more vectors at once keep more chains going.
template <int G>
ORV_ALWAYS_INLINE void formDistances(const HadiSearch& s, const Lanes4* deviation, double* out) {
    Lanes4 form[G] = {};
    std::size_t e = 0;
    for (int i = 0; i < s.v; ++i) {
        Lanes4 off[G] = {};
        for (int j = 0; j < i; ++j) {
            const double a = s.packed[e++];
            for (int g = 0; g < G; ++g) off[g] += a * deviation[G * j + g];
        }
        const double a = s.packed[e++];
        for (int g = 0; g < G; ++g) {
            const Lanes4 d = deviation[G * i + g];
            form[g] += d * (2.0 * off[g] + a * d);
        }
    }
    for (int g = 0; g < G; ++g) {
        const Lanes4 distance = 0.0 - form[g];
        std::memcpy(out + 4 * g, &distance, sizeof distance);
    }
}

// The distances of the cases at ordered positions [first, last). Where the processor has wider
// vectors the loops take them (the same operations on each case, so the same bits).
ORV_WIDER_VECTORS
bool distancesOfPositions(HadiSearch& s, const double* mask, std::int64_t first,
                          std::int64_t last) {
    const bool roomOnTheStack = s.v <= kMaxScratchVariables;
    Lanes4 blockDeviation[2 * kMaxScratchVariables];
    double caseDeviation[kMaxScratchVariables];
    double* deviation = roomOnTheStack ? caseDeviation : s.spare;
    std::int64_t k = first;
    if (roomOnTheStack)
        for (; k + kDistanceLanes <= last; k += kDistanceLanes) {
            deviationsOfPositions8(s, mask, static_cast<int>(k), blockDeviation);
            formDistances<2>(s, blockDeviation, s.distance + k);
        }
    for (; k < last; ++k) s.distance[k] = formDistance(s, mask, static_cast<int>(k), deviation);
    bool numbers = true;
    for (k = first; k < last; ++k) numbers &= s.distance[k] == s.distance[k];
    return numbers;
}

// The distances of all n cases over the variables the rule admits, by ordered position, the
// positions shared out among the threads. Notes whether one of them is not a number.
void computeDistances(HadiSearch& s, Admit rule) {
    const double* mask = admittedMask(s, rule);
    std::atomic<bool> notANumber{false};
    auto body = [&s, mask, &notANumber](int, std::int64_t first, std::int64_t last) {
        if (!distancesOfPositions(s, mask, first, last))
            notANumber.store(true, std::memory_order_relaxed);
    };
    const std::int64_t work = static_cast<std::int64_t>(packedSize(s.v)) + s.v;
    runInParts(s.n, s.v <= kMaxScratchVariables ? partsForWork(s.n, work, s.n) : 1, body);
    s.distancesByPosition = true;
    s.distanceNotANumber = notANumber.load();
}

// ----- the growth's distance pass -----
//
// While the growth keeps exact sums, one pass over the cases, in case order, forms every
// distance into WorkF and keeps what the choice of the next subset reads (see
// selectFromExtremes): the farthest cases inside the present subset and the closest outside
// it. The cases can be shared out among threads: each part keeps its own extremes, merged in
// part order, and the ranking below is a total order, so the merge keeps what one pass keeps.

// Cases kept at each end: a growth step swaps this few cases across the subset's edge (on
// 10,000 x 5, 93 % of the steps swap none and 99.6 % at most six).
constexpr int kExtremesKept = 8;
// The most parts of the pass (their extremes stay on the stack).
constexpr int kMaxScanParts = 64;
// Of the distances of a step's new subset the kSeedRank-th farthest, and of those left out the
// kSeedRank-th closest, open the bars of the next pass (see Extremes): the distances change
// little from one step to the next, so a pass ranks a few cases instead of the first
// kExtremesKept of every part and each that beats them.
constexpr int kSeedRank = 4;

// The farthest cases inside the subset, by decreasing distance, and the closest outside it, by
// increasing distance, at most kExtremesKept of each; equal distances rank by case number. A
// side lists only the cases past its seed (farther than insideSeed, closer than outsideSeed):
// a count below kExtremesKept means every case of that side past it is listed.
// (Aligned to a cache line: the parts' extremes lie side by side, each written by its thread.)
struct alignas(64) Extremes {
    int insideCount = 0;
    int outsideCount = 0;
    double insideSeed = -HUGE_VAL;
    double outsideSeed = HUGE_VAL;
    double insideDistance[kExtremesKept];
    int insideCase[kExtremesKept];  // 0-based case numbers
    double outsideDistance[kExtremesKept];
    int outsideCase[kExtremesKept];
    bool notFinite = false;  // some distance is infinite or not a number
};

// Whether a distance ranks among the kept ones of its side: farther than the last inside, or
// closer than the last outside (strictly: an equal distance of a later case ranks after), or
// than the side's seed while the side has room.
ORV_ALWAYS_INLINE double insideBar(const Extremes& e) {
    return e.insideCount < kExtremesKept ? e.insideSeed : e.insideDistance[kExtremesKept - 1];
}
ORV_ALWAYS_INLINE double outsideBar(const Extremes& e) {
    return e.outsideCount < kExtremesKept ? e.outsideSeed : e.outsideDistance[kExtremesKept - 1];
}

// Ranks a case that passed its side's bar among that side's kept cases. It comes after every
// kept case of the same distance, which all have lower case numbers.
template <bool Inside>
void keepExtreme(Extremes& e, double distance, int caseIndex) {
    double* d = Inside ? e.insideDistance : e.outsideDistance;
    int* w = Inside ? e.insideCase : e.outsideCase;
    int& count = Inside ? e.insideCount : e.outsideCount;
    int k = count < kExtremesKept ? count++ : kExtremesKept - 1;
    for (; k > 0 && (Inside ? distance > d[k - 1] : distance < d[k - 1]); --k) {
        d[k] = d[k - 1];
        w[k] = w[k - 1];
    }
    d[k] = distance;
    w[k] = caseIndex;
}

// Ranks case w (0-based), inside the subset or not, when it passes its side's bar.
ORV_ALWAYS_INLINE void rankCase(Extremes& e, double distance, int w, bool inside) {
    if (inside) {
        if (distance > insideBar(e)) keepExtreme<true>(e, distance, w);
    } else if (distance < outsideBar(e)) {
        keepExtreme<false>(e, distance, w);
    }
}

typedef long long Longs4 __attribute__((vector_size(32)));
typedef int Ints4 __attribute__((vector_size(16)));

// The lanes of four cases that are in the subset (position below `selected`) and pass their
// side's bar, all bits set. (Vectors by reference: they are not arguments of the baseline ABI.)
ORV_ALWAYS_INLINE void passingLanes(const Lanes4& d, const int* positionOf, long long selected,
                                    double inBar, double outBar, Longs4& passing) {
    Ints4 position;
    std::memcpy(&position, positionOf, sizeof position);
    const Longs4 inside = __builtin_convertvector(position, Longs4) < selected;
    passing |= (inside & (d > inBar)) | (~inside & (d < outBar));
}

// The blocks of eight cases of the pass over [w, last): their distances when `fresh` (V > 0:
// for V variables, all admitted), and their extremes. A block reads the CaseMatrix's columns
// four neighbouring cases per load; a block with no case past its side's bar (most blocks)
// costs a few vector compares. Returns the first case past the blocks.
// The extremes of the eight cases w .. w + 7, whose distances are `low` and `high` (as WorkF
// holds them).
ORV_ALWAYS_INLINE void rankBlock(const HadiSearch& s, std::int64_t w, const Lanes4& low,
                                 const Lanes4& high, long long selected, Extremes& e,
                                 Longs4& notFinite) {
    const Lanes4 zero = {0.0, 0.0, 0.0, 0.0};
    // x - x is 0 for a finite x, else not a number.
    notFinite |= ((low - low) != zero) | ((high - high) != zero);
    const double inBar = insideBar(e), outBar = outsideBar(e);
    Longs4 passing = {0, 0, 0, 0};
    passingLanes(low, s.positionOf + w, selected, inBar, outBar, passing);
    passingLanes(high, s.positionOf + w + 4, selected, inBar, outBar, passing);
    if ((passing[0] | passing[1] | passing[2] | passing[3]) == 0) return;
    for (int b = 0; b < kDistanceLanes; ++b) {
        const std::int64_t c = w + b;
        rankCase(e, s.distance[c], static_cast<int>(c), s.positionOf[c] < selected);
    }
}

// Vectors of four cases per variable the pass takes at once where the number of variables is
// not unrolled (their sums are longer chains).
constexpr int kWideGroups = 4;

// The blocks of cases of the pass over [w, last): their distances when `fresh` (V > 0: for V
// variables, all admitted), and their extremes. A block reads the CaseMatrix's columns four
// neighbouring cases per load; a block with no case past its side's bar (most blocks) costs a
// few vector compares. Returns the first case past the blocks.
template <int V>
ORV_ALWAYS_INLINE std::int64_t scanBlocks(HadiSearch& s, const double* mask, bool fresh,
                                          std::int64_t w, std::int64_t last, Extremes& e,
                                          Longs4& notFinite) {
    Lanes4 blockDeviation[V == 0 ? kWideGroups * kMaxScratchVariables : 1];
    const long long selected = s.selected;
    if constexpr (V == 0) {
        constexpr int kWide = 4 * kWideGroups;
        if (fresh)
            for (; w + kWide <= last; w += kWide) {
                deviationsOfCases<kWideGroups>(s, mask, w, blockDeviation);
                formDistances<kWideGroups>(s, blockDeviation, s.distance + w);
                for (int b = 0; b < kWide; b += kDistanceLanes) {
                    Lanes4 low, high;
                    std::memcpy(&low, s.distance + w + b, sizeof low);
                    std::memcpy(&high, s.distance + w + b + 4, sizeof high);
                    rankBlock(s, w + b, low, high, selected, e, notFinite);
                }
            }
    }
    for (; w + kDistanceLanes <= last; w += kDistanceLanes) {
        Lanes4 low, high;
        bool formed = false;  // low and high hold the distances just formed
        if constexpr (V > 0) {
            if (fresh) {
                distancesOfCases8Fixed<V>(s, w, s.distance + w, low, high);
                formed = true;
            }
        } else if (fresh) {
            deviationsOfCases<2>(s, mask, w, blockDeviation);
            formDistances<2>(s, blockDeviation, s.distance + w);
        }
        if (!formed) {
            std::memcpy(&low, s.distance + w, sizeof low);
            std::memcpy(&high, s.distance + w + 4, sizeof high);
        }
        rankBlock(s, w, low, high, selected, e, notFinite);
    }
    return w;
}

// Variables up to which the pass has a kernel unrolled for their number.
constexpr int kMaxUnrolledVariables = 8;

// The pass over the cases w in [first, last) (0-based): their distances into WorkF when
// `fresh` (else the present ones are read), and their extremes. Where the processor has wider
// vectors the loops take them (the same operations on each case, so the same bits).
ORV_WIDER_VECTORS
void scanCases(HadiSearch& s, const double* mask, bool fresh, std::int64_t first,
               std::int64_t last, Extremes& e) {
    e = Extremes{};
    e.insideSeed = s.insideSeed;
    e.outsideSeed = s.outsideSeed;
    Longs4 notFinite = {0, 0, 0, 0};
    std::int64_t w = first;
    if (s.v <= kMaxScratchVariables) {
        bool allAdmitted = true;
        for (int i = 0; i < s.v; ++i) allAdmitted &= mask[i] == 1.0;
        const int unrolled = fresh && allAdmitted && s.v <= kMaxUnrolledVariables ? s.v : 0;
        switch (unrolled) {
            case 1: w = scanBlocks<1>(s, mask, fresh, w, last, e, notFinite); break;
            case 2: w = scanBlocks<2>(s, mask, fresh, w, last, e, notFinite); break;
            case 3: w = scanBlocks<3>(s, mask, fresh, w, last, e, notFinite); break;
            case 4: w = scanBlocks<4>(s, mask, fresh, w, last, e, notFinite); break;
            case 5: w = scanBlocks<5>(s, mask, fresh, w, last, e, notFinite); break;
            case 6: w = scanBlocks<6>(s, mask, fresh, w, last, e, notFinite); break;
            case 7: w = scanBlocks<7>(s, mask, fresh, w, last, e, notFinite); break;
            case 8: w = scanBlocks<8>(s, mask, fresh, w, last, e, notFinite); break;
            default: w = scanBlocks<0>(s, mask, fresh, w, last, e, notFinite); break;
        }
    }
    // The last cases one at a time (a variable list past the scratch room: all of them, on
    // this thread, in WorkB's spare column).
    double caseDeviation[kMaxScratchVariables];
    double* deviation = s.v <= kMaxScratchVariables ? caseDeviation : s.spare;
    const long long selected = s.selected;
    bool tailNotFinite = false;
    for (; w < last; ++w) {
        if (fresh) s.distance[w] = formDistanceOfRow(s, mask, s.cases + w, s.capacity, deviation);
        const double d = s.distance[w];
        tailNotFinite |= d - d != 0.0;
        rankCase(e, d, static_cast<int>(w), s.positionOf[w] < selected);
    }
    e.notFinite = tailNotFinite || (notFinite[0] | notFinite[1] | notFinite[2] | notFinite[3]) != 0;
}

// The pass over all n cases, in parts of the kernel's fixed partition, and the extremes of the
// whole: each part's kept cases ranked into the first part's, part after part (a later part's
// cases have higher case numbers, so an equal distance ranks after, as in a single pass).
Extremes scanAllCasesOver(HadiSearch& s, const double* mask, bool fresh) {
    const std::int64_t work = fresh ? static_cast<std::int64_t>(packedSize(s.v)) + s.v : 1;
    int parts = 1;
    if (s.v <= kMaxScratchVariables)
        parts = s.teamMembers > 1 ? std::min(kMaxScanParts, kScanPartsPerMember * s.teamMembers)
                                  : partsForWork(s.n, work, kMaxScanParts);
    Extremes partial[kMaxScanParts];
    auto body = [&s, mask, fresh, &partial](int part, std::int64_t first, std::int64_t last) {
        Extremes e;  // on the thread's own stack while the pass runs
        scanCases(s, mask, fresh, first, last, e);
        partial[part] = e;
    };
    runInParts(s.n, parts, body);
    Extremes& whole = partial[0];
    for (int part = 1; part < parts; ++part) {
        const Extremes& e = partial[part];
        whole.notFinite |= e.notFinite;
        for (int k = 0; k < e.insideCount; ++k)
            rankCase(whole, e.insideDistance[k], e.insideCase[k], true);
        for (int k = 0; k < e.outsideCount; ++k)
            rankCase(whole, e.outsideDistance[k], e.outsideCase[k], false);
    }
    return whole;
}

Extremes scanAllCases(HadiSearch& s, Admit rule, bool fresh) {
    return scanAllCasesOver(s, admittedMask(s, rule), fresh);
}

// ----- the ordering -----
//
// The distances (by position) and the ordering move together, as pairs of one array each.

void movePair(HadiSearch& s, std::int64_t to, std::int64_t from) {
    s.distance[to] = s.distance[from];
    s.order[to] = s.order[from];
}

// Insertion of the pair at position k into the ascending run [floor, k): it moves down past
// every larger distance. Returns the number of positions it moved.
std::int64_t insertPair(HadiSearch& s, std::int64_t k, std::int64_t floor) {
    const double d = s.distance[k];
    const int caseNumber = s.order[k];
    std::int64_t j = k;
    while (j > floor && s.distance[j - 1] > d) {
        movePair(s, j, j - 1);
        --j;
    }
    s.distance[j] = d;
    s.order[j] = caseNumber;
    return k - j;
}

// Shell sort of positions [first, last) with Ciura's gaps (extended by factors of 2.25), for a
// slice too far out of order for the insertion sort.
void shellSortPairs(HadiSearch& s, std::int64_t first, std::int64_t last) {
    static constexpr std::int64_t kCiuraGaps[] = {701, 301, 132, 57, 23, 10, 4, 1};
    const std::int64_t count = last - first;
    std::int64_t gap = kCiuraGaps[0];
    while (gap * 9 / 4 < count) gap = gap * 9 / 4;
    for (;;) {
        for (std::int64_t k = first + gap; k < last; ++k) {
            const double d = s.distance[k];
            const int caseNumber = s.order[k];
            std::int64_t j = k;
            while (j - gap >= first && s.distance[j - gap] > d) {
                movePair(s, j, j - gap);
                j -= gap;
            }
            s.distance[j] = d;
            s.order[j] = caseNumber;
        }
        if (gap == 1) break;
        if (gap > kCiuraGaps[0]) {
            gap = gap * 4 / 9;
            if (gap < kCiuraGaps[0]) gap = kCiuraGaps[0];
        } else {
            std::size_t g = 0;
            while (kCiuraGaps[g] >= gap) ++g;
            gap = kCiuraGaps[g];
        }
    }
}

// Moves the pair at position k down past the `count` larger pairs just before it (count below
// kShortMove) without a branch that depends on the data: every position of the window is
// written, with its own pair or its predecessor or the pair inserted.
constexpr int kShortMove = 4;
void insertPairShort(HadiSearch& s, std::int64_t k, int count) {
    double* d = s.distance + k - kShortMove;
    int* o = s.order + k - kShortMove;
    double oldD[kShortMove + 1];
    int oldO[kShortMove + 1];
    for (int t = 0; t <= kShortMove; ++t) {
        oldD[t] = d[t];
        oldO[t] = o[t];
    }
    const int at = kShortMove - count;  // where the pair lands, in the window
    for (int t = 1; t <= kShortMove; ++t) {
        const bool shifted = t > at;
        const bool lands = t == at;
        d[t] = lands ? oldD[kShortMove] : (shifted ? oldD[t - 1] : oldD[t]);
        o[t] = lands ? oldO[kShortMove] : (shifted ? oldO[t - 1] : oldO[t]);
    }
}

// Re-sorts positions [first, last) from the order they hold: insertion while the moves stay
// within the budget, a Shell sort for a slice far out of order. Most pairs move by a position
// or two from one step to the next, so a move of fewer than kShortMove positions is made
// without data-dependent branches; longer ones take the ordinary insertion.
void sortSlice(HadiSearch& s, std::int64_t first, std::int64_t last) {
    std::int64_t budget = kMovesPerElement * (last - first);
    std::int64_t k = first + 1;
    for (; k < last && k < first + kShortMove; ++k) budget -= insertPair(s, k, first);
    for (; k < last; ++k) {
        const double key = s.distance[k];
        int larger = 0;  // the sorted pairs before k that exceed it form a run at the end
        for (int t = 1; t <= kShortMove; ++t) larger += s.distance[k - t] > key;
        if (larger < kShortMove) {
            insertPairShort(s, k, larger);
            budget -= larger;
        } else {
            budget -= insertPair(s, k, first);
        }
        if (budget < 0) {
            shellSortPairs(s, first, last);
            return;
        }
    }
}

// True when cases a and b hold the same bits in every variable.
bool sameRow(const HadiSearch& s, int a, int b) {
    for (int i = 1; i <= s.v; ++i) {
        const double x = caseValue(s, a, i), y = caseValue(s, b, i);
        if (std::memcmp(&x, &y, sizeof x) != 0) return false;
    }
    return true;
}

// The ordering by SortIndex, on the distances in case order; WorkF back in position order.
void orderBySortIndex(HadiSearch& s) {
    distancesByCase(s);
    if (!s.pollOrdering) {
        SortIndex(s.distance, s.order, s.n);
    } else if (!SortIndexPolled(s.distance, s.order, s.n)) {
        s.orderingInterrupted = true;
    }
    distancesByPosition(s);
}

void swapPairs(HadiSearch& s, std::int64_t a, std::int64_t b) {
    std::swap(s.distance[a], s.distance[b]);
    std::swap(s.order[a], s.order[b]);
}

// Whether some distance at positions [first, n) is at most `limit`; one compare an element,
// with no branch to mispredict.
bool someAtMost(const HadiSearch& s, std::int64_t first, double limit) {
    bool found = false;
    for (std::int64_t k = first; k < s.n; ++k) found |= s.distance[k] <= limit;
    return found;
}

// Brings the m smallest distances, ascending, to positions 1..m, the rest after them in any
// order, starting from the previous step's ordering (see the head of the file): the previous
// prefix is re-sorted by insertion (a Shell sort when it is far out of order), then each later
// case smaller than the prefix's last takes its place. Returns false when a case past the
// prefix ties with its last in distance but not in row: then only SortIndex knows which enters.
bool selectPrefix(HadiSearch& s, std::int64_t m) {
    sortSlice(s, 0, m);
    double last = s.distance[m - 1];
    if (!someAtMost(s, m, last)) return true;
    for (std::int64_t k = m; k < s.n; ++k) {
        if (!(s.distance[k] < last)) continue;
        swapPairs(s, k, m - 1);
        insertPair(s, m - 1, 0);
        last = s.distance[m - 1];
    }
    for (std::int64_t k = m; k < s.n; ++k)
        if (s.distance[k] == last && !sameRow(s, s.order[k], s.order[m - 1])) return false;
    return true;
}

// Whether every run of equal distances among positions 1..m is a run of identical rows.
bool tiesAreRepeatedRows(const HadiSearch& s, std::int64_t m) {
    for (std::int64_t k = 1; k < m; ++k)
        if (s.distance[k - 1] == s.distance[k] && !sameRow(s, s.order[k - 1], s.order[k]))
            return false;
    return true;
}

// Later cases closer than the prefix's farthest past which the selection below hands over to
// the re-sort of the prefix: each costs a pass over the prefix. On 2,000 x 5 the growth's steps
// saw at most 46, most below 10.
constexpr std::int64_t kMaxSelectionSwaps = 64;

// The largest (or, `Smallest`, the smallest) of the distances at positions [first, last), none
// of them not a number: four independent running extremes, so the compares overlap.
template <bool Smallest>
double extremeOf(const double* d, std::int64_t first, std::int64_t last) {
    auto better = [](double a, double b) { return Smallest ? (b < a ? b : a) : (b > a ? b : a); };
    double e0 = d[first], e1 = e0, e2 = e0, e3 = e0;
    std::int64_t k = first + 1;
    for (; k + 4 <= last; k += 4) {
        e0 = better(e0, d[k]);
        e1 = better(e1, d[k + 1]);
        e2 = better(e2, d[k + 2]);
        e3 = better(e3, d[k + 3]);
    }
    for (; k < last; ++k) e0 = better(e0, d[k]);
    return better(better(e0, e1), better(e2, e3));
}

// The first position from `first` on that holds distance `value` (one does).
std::int64_t positionOf(const double* d, std::int64_t first, double value) {
    std::int64_t at = first;
    while (d[at] != value) ++at;
    return at;
}

// The position of the largest distance among positions [0, m), the first of equals.
std::int64_t farthestOfPrefix(const HadiSearch& s, std::int64_t m) {
    return positionOf(s.distance, 0, extremeOf<false>(s.distance, 0, m));
}

// The position of the smallest distance among positions [first, n), the first of equals.
std::int64_t closestFrom(const HadiSearch& s, std::int64_t first) {
    return positionOf(s.distance, first, extremeOf<true>(s.distance, first, s.n));
}

// With exact sums the subset moments depend only on which cases the first m positions hold,
// not on their order, and the cutoff reads the farthest of them: brings the m closest cases to
// positions 1..m in any order, the farthest of them at position m. Starts from the previous
// step's positions and swaps in each later case closer than the prefix's farthest. Returns
// false when a later case ties with that farthest in distance but not in row (which of them
// is in the subset is then SortIndex's choice), or when too many cases cross.
bool selectSet(HadiSearch& s, std::int64_t m) {
    // Positions past the previous set take the closest of the rest first.
    for (std::int64_t k = std::min(s.selected, m); k < m; ++k) swapPairs(s, k, closestFrom(s, k));
    std::int64_t far = farthestOfPrefix(s, m);
    std::int64_t swaps = 0;
    for (std::int64_t k = m; k < s.n; ++k) {
        if (!(s.distance[k] < s.distance[far])) continue;
        // Too many: the re-sort takes over from this (valid) arrangement.
        if (++swaps > kMaxSelectionSwaps) return false;
        swapPairs(s, k, far);
        far = farthestOfPrefix(s, m);
    }
    swapPairs(s, far, m - 1);
    const double last = s.distance[m - 1];
    if (!someAtMost(s, m, last)) return true;
    // A later case at the same distance: the set is the same either way only when every case
    // at that distance, inside or outside, is the same row.
    for (std::int64_t k = 0; k < s.n; ++k)
        if (s.distance[k] == last && !sameRow(s, s.order[k], s.order[m - 1])) return false;
    return true;
}

// Orders the cases by increasing distance as far as the next step reads: the first m positions
// (m = n: all of them). The order reads as SortIndex's there, or SortIndex orders this step.
// While the growth keeps exact sums only the set of the first m matters (see selectSet); the
// order within it is made when a step is refitted in order (orderPrefix).
void orderByDistance(HadiSearch& s, std::int64_t m) {
    m = std::clamp<std::int64_t>(m, 1, s.n);
    const bool selected = !s.distanceNotANumber && s.exactMoments && m < s.n && selectSet(s, m);
    // The re-sort also knows ties between different rows inside the prefix, which decide
    // nothing for the exact sums but are SortIndex's to order; either way the set is right.
    if (!selected &&
        (s.distanceNotANumber || !selectPrefix(s, m) || !tiesAreRepeatedRows(s, m)))
        orderBySortIndex(s);
    s.selected = m;
}

// Positions 1..m, the closest m cases as a set, put in the order the case-by-case search gives
// them (SortIndex's, or one with the same sequence of rows), for a refit in order.
void orderPrefix(HadiSearch& s, std::int64_t m) {
    sortSlice(s, 0, m);
    if (!tiesAreRepeatedRows(s, m)) orderBySortIndex(s);
}

// The ordering as SortIndex gives it, WorkF in case order, for the report.
void sortByDistance(HadiSearch& s) {
    distancesByCase(s);
    SortIndex(s.distance, s.order, s.n);
}

// ----- the growth's subset from the extremes of its pass -----

// Swaps the cases at positions a and b (0-based), each keeping its position.
void swapPositions(HadiSearch& s, std::int64_t a, std::int64_t b) {
    const int caseA = s.order[a];
    const int caseB = s.order[b];
    s.order[a] = caseB;
    s.order[b] = caseA;
    s.positionOf[caseB - 1] = static_cast<int>(a);
    s.positionOf[caseA - 1] = static_cast<int>(b);
}

// Notes that case w (0-based) crossed the subset's edge, for the next refit of the sums.
void noteCrossing(HadiSearch& s, int w) {
    if (s.changedCount < s.n)
        s.changed[s.changedCount++] = w;
    else
        s.changedAll = true;
}

// Every case's position anew, after the ordering was made otherwise; the next refit of the
// sums then compares every case.
void rebuildPositions(HadiSearch& s) {
    for (int k = 0; k < s.n; ++k) s.positionOf[s.order[k] - 1] = k;
    s.changedAll = true;
}

// One side of the extremes as the selection reads it: its k-th distance (0-based, in the
// side's order) is known for k < count; past the count every distance of the side is at most
// (inside) or at least (outside) `bound`.
struct Side {
    const double* distance;
    const int* cases;
    int count;
    double bound;
};

Side insideSide(const Extremes& e) {
    return {e.insideDistance, e.insideCase, e.insideCount, insideBar(e)};
}
Side outsideSide(const Extremes& e) {
    return {e.outsideDistance, e.outsideCase, e.outsideCount, outsideBar(e)};
}

// The k-th (1-based) of the distances of two runs, each in the order `before` ranks them
// first (`none` when they hold fewer).
template <typename Before>
double kthOfTwoRuns(const double* x, int xCount, int xStep, const double* y, int yCount,
                    int yStep, int k, double none, Before before) {
    int i = 0, j = 0;
    double value = none;
    for (int taken = 0; taken < k; ++taken) {
        if (i < xCount && (j >= yCount || !before(y[j * yStep], x[i * xStep])))
            value = x[i++ * xStep];
        else if (j < yCount)
            value = y[j++ * yStep];
        else
            return none;
    }
    return value;
}

// The m closest cases from the previous subset (positions 1..selected) and the extremes of the
// pass. Let a_1 >= a_2 >= ... be the distances inside it, b_1 <= b_2 <= ... those outside and
// q = m - selected the cases it gains: the m closest are the previous subset less a_1..a_r,
// plus b_1..b_(r+q), where r counts the i with a_i > b_(i+q) (a run from i = 1, the a falling
// and the b rising). The farthest of them, at distance T, is the larger of a_(r+1) and
// b_(r+q); the closest left out, at E, the smaller of a_r and b_(r+q+1). E = T is a tie across
// the edge: the set is then the same whichever of them is in only when every case at that
// distance is the same row (as selectSet decides). A distance past a side's list is known only
// by the side's bound, which decides a comparison or not. Puts the set at positions 1..m, the
// farthest at m, sets the seeds of the next pass and returns true; returns false having
// changed nothing when the lists do not decide r or T, or for a tie across the edge between
// different rows.
bool selectFromExtremes(HadiSearch& s, const Extremes& e, std::int64_t m) {
    const std::int64_t inside = s.selected;
    const std::int64_t outside = s.n - inside;
    const std::int64_t q = m - inside;
    const Side in = insideSide(e), out = outsideSide(e);
    if (q < 0 || q > out.count) return false;
    std::int64_t r = 0;
    for (;; ++r) {
        if (r >= inside || r + q >= outside) break;
        const bool knownIn = r < in.count, knownOut = r + q < out.count;
        const double a = knownIn ? in.distance[r] : in.bound;        // a_(r+1), or above it
        const double b = knownOut ? out.distance[r + q] : out.bound;  // b_(r+q+1), or below it
        if (knownIn && knownOut && a > b) continue;
        if (a <= b) break;
        return false;  // a_(r+1) > b_(r+q+1) or not: the bounds do not tell
    }
    int farthest = -1;
    double edge = 0.0;  // T
    if (r + q >= 1) {
        if (r + q - 1 >= out.count) return false;
        farthest = out.cases[r + q - 1];
        edge = out.distance[r + q - 1];
    }
    if (r < inside) {
        if (r < in.count) {
            if (farthest < 0 || in.distance[r] >= edge) {
                farthest = in.cases[r];
                edge = in.distance[r];
            }
        } else if (farthest < 0 || !(in.bound < edge)) {
            return false;  // the farthest might be a case the inside list does not hold
        }
    }
    const bool tieInside = r >= 1 && in.distance[r - 1] <= edge;
    const bool tieOutside =
        r + q < outside && (r + q < out.count ? out.distance[r + q] : out.bound) <= edge;
    if (tieInside || tieOutside)
        for (int w = 0; w < s.n; ++w)
            if (s.distance[w] == edge && !sameRow(s, w + 1, farthest + 1)) return false;

    for (std::int64_t i = 0; i < r; ++i) {
        swapPositions(s, s.positionOf[in.cases[i]], s.positionOf[out.cases[i]]);
        noteCrossing(s, in.cases[i]);
        noteCrossing(s, out.cases[i]);
    }
    // Positions inside + j, past the previous subset, hold no case that enters before.
    for (std::int64_t j = 0; j < q; ++j) {
        const int entering = out.cases[r + j];
        swapPositions(s, inside + j, s.positionOf[entering]);
        noteCrossing(s, entering);
    }
    swapPositions(s, s.positionOf[farthest], m - 1);
    s.selected = m;

    // The seeds: the kSeedRank-th of the known distances of the new subset (the inside list
    // past its first r, and b_1..b_(r+q), farthest first), as far again below it as the
    // farthest is above, and the same for the cases left out (the outside list past its first
    // r + q, and a_r..a_1, closest first): from one step to the next the distances shift by
    // about the spread of a few ranks. None where fewer are known.
    const int kept = static_cast<int>(r + q);
    const int stayed = std::max(in.count - static_cast<int>(r), 0);
    const int rest = std::max(out.count - kept, 0);
    auto farther = [](double x, double y) { return x > y; };
    auto closer = [](double x, double y) { return x < y; };
    const double inKth = kthOfTwoRuns(in.distance + r, stayed, 1, out.distance + kept - 1, kept,
                                      -1, kSeedRank, HUGE_VAL, farther);
    const double outFirst = kthOfTwoRuns(out.distance + kept, rest, 1, in.distance + r - 1,
                                         static_cast<int>(r), -1, 1, -HUGE_VAL, closer);
    const double outKth = kthOfTwoRuns(out.distance + kept, rest, 1, in.distance + r - 1,
                                       static_cast<int>(r), -1, kSeedRank, -HUGE_VAL, closer);
    s.insideSeed = stayed + kept >= kSeedRank ? inKth - (edge - inKth) : -HUGE_VAL;
    s.outsideSeed = rest + static_cast<int>(r) >= kSeedRank ? outKth + (outKth - outFirst)
                                                             : HUGE_VAL;
    return true;
}

// ----- the growth's window -----
//
// A growth step moves the subset's mean and inverse covariance a little, so a case far from the
// subset's edge cannot cross it for many steps. After a full pass (the reference) the cases are
// ranked by that pass's distances, the band of ranks about the edge sorted. At a later step,
// with B and B0 the present and the reference's inverse covariances over the admitted
// variables (the negated swept matrices) and c, c0 their centres, the distance d = |x - c|^2_B
// of every case and its reference distance d0 = |x - c0|^2_B0 satisfy
//     sqrt(lo d0) - delta <= sqrt(d) <= sqrt(hi d0) + delta,
// lo and hi bounds of the eigenvalues of the pencil (B, B0) (Gershgorin's discs of
// L^-1 B L^-T, B0 = L L') and delta = |c - c0|_B: the triangle inequality in B's norm. Both
// bounds rise with d0, so the cases whose distance may lie near the edge are a run of the
// band's ranks. Only they are recomputed and ranked; the cases before the run (all of them in
// the subset) and after it (all out) take part through the bars of the pass (the seeds of
// Extremes), which they cannot pass. The bounds are widened by the roundings of the computed
// distances, a relative error below 8 (q + 4) eps kappa for q variables and kappa a bound of
// the condition number of B (Higham 2002, "Accuracy and stability of numerical algorithms",
// 3.1 for the sums of products), and by those of the bounds themselves. The cases recomputed
// get the operations a full pass gives them, and every case a full pass would rank past its
// bars is among them, so the step picks the subset a full pass picks. A full pass is made
// again when the run reaches the band's ends, when the run's passes since the reference have
// cost a full pass's worth of distances, or when the bounds say nothing (a singular inverse,
// variables admitted otherwise). The other distances in WorkF are then those of older fits:
// before anything reads all of them they are recomputed for the last fit (holdDistances).

// The window is kept for at most this many admitted variables (its matrices on the stack).
constexpr int kMaxWindowVariables = 16;
// Ranks of the band on either side of the edge: at least kMinBandHalf, or n / kBandFraction.
constexpr std::int64_t kMinBandHalf = 1024;
// Below this many cases a full pass costs little more than the bookkeeping of a window (on
// 2,000 x 5, one thread: 12.3 ms without it, 16 to 21 ms with it; 20,000 x 5: 650 ms without,
// 254 ms with).
constexpr int kMinWindowCases = 2500;
constexpr std::int64_t kBandFraction = 64;
// Cases whose distances place the band's ends (every case of a smaller search).
constexpr std::int64_t kBandSample = 4096;
// Ranks on either side of the edge that the run always holds: the selection reads a few cases
// on each side.
constexpr std::int64_t kRunMargin = kExtremesKept + 2;
// The distances the runs since a reference may recompute, in full passes, before the next one.
constexpr std::int64_t kRunPassesPerReference = 2;

struct GrowthWindow {
    void* block = nullptr;
    bool valid = false;    // a reference is in use
    bool partial = false;  // WorkF holds distances of older fits too
    int q = 0;             // the admitted variables, 0-based
    int admitted[kMaxWindowVariables] = {};
    double linv[kMaxWindowVariables * kMaxWindowVariables] = {};  // L^-1, row-major q x q
    double gLow = 0.0;       // the eigenvalues of L^-1 B0 L^-T as computed lie in [gLow, gHigh]
    double gHigh = 0.0;
    double linvNorm2 = 0.0;  // |L^-1|_F^2
    double refMargin = 0.0;  // relative rounding of the reference distances
    std::int64_t bandStart = 0, bandEnd = 0;  // ranks [bandStart, bandEnd) sorted
    std::int64_t first = 0, last = -1;        // the ranks the runs have held since the reference
    std::int64_t recomputed = 0;              // distances the runs recomputed since it
    double* refCentre = nullptr;   // v
    double* refMask = nullptr;     // v
    double* heldCentre = nullptr;  // v: the fit whose distances WorkF holds (or will)
    double* heldPacked = nullptr;  // packedSize(v)
    double* heldMask = nullptr;    // v
    double* keptCentre = nullptr;  // v: the present fit while WorkF is brought up to date
    double* keptPacked = nullptr;  // packedSize(v)
    std::pair<double, int>* ranked = nullptr;  // n: (reference distance, 0-based case) by rank
};

GrowthWindow gWindow;

// Room for the window beside the exact sums; without it every step makes a full pass.
void startWindow(HadiSearch& s) {
    s.window = nullptr;
    GrowthWindow& g = gWindow;
    g = GrowthWindow{};
    if (s.v > kMaxWindowVariables || s.n < kMinWindowCases) return;
    const std::size_t v = static_cast<std::size_t>(s.v);
    const std::size_t packed = packedSize(s.v);
    const std::size_t n = static_cast<std::size_t>(s.n);
    const std::size_t doubles = 5 * v + 2 * packed;
    const std::size_t bytes =
        doubles * sizeof(double) + n * sizeof(std::pair<double, int>);
    if (!reallocate_mem_ex(&g.block, bytes, 1, kModuleNumber)) return;
    double* d = static_cast<double*>(g.block);
    g.refCentre = d;
    g.refMask = d + v;
    g.heldCentre = d + 2 * v;
    g.heldMask = d + 3 * v;
    g.keptCentre = d + 4 * v;
    g.heldPacked = d + 5 * v;
    g.keptPacked = d + 5 * v + packed;
    g.ranked = reinterpret_cast<std::pair<double, int>*>(d + doubles);
    s.window = &g;
}

void stopWindow(HadiSearch& s) {
    free_mem_ex(&gWindow.block);
    gWindow = GrowthWindow{};
    s.window = nullptr;
}

// The fit of the distances just formed: the present centre and matrix, over `mask`.
void holdFit(HadiSearch& s, const double* mask) {
    GrowthWindow& g = *s.window;
    std::memcpy(g.heldCentre, s.centre, s.v * sizeof(double));
    std::memcpy(g.heldMask, mask, s.v * sizeof(double));
    std::memcpy(g.heldPacked, s.packed, packedSize(s.v) * sizeof(double));
}

Extremes scanAllCasesOver(HadiSearch& s, const double* mask, bool fresh);

// Every distance in WorkF that of the last fit: the full pass of that fit, the present fit put
// back after it.
void holdDistances(HadiSearch& s) {
    if (s.window == nullptr || !s.window->partial) return;
    GrowthWindow& g = *s.window;
    const std::size_t packed = packedSize(s.v);
    std::memcpy(g.keptCentre, s.centre, s.v * sizeof(double));
    std::memcpy(g.keptPacked, s.packed, packed * sizeof(double));
    std::memcpy(s.centre, g.heldCentre, s.v * sizeof(double));
    std::memcpy(s.packed, g.heldPacked, packed * sizeof(double));
    scanAllCasesOver(s, g.heldMask, true);
    std::memcpy(s.centre, g.keptCentre, s.v * sizeof(double));
    std::memcpy(s.packed, g.keptPacked, packed * sizeof(double));
    g.partial = false;
}

// The rounding of a form's products, relative to |B| |z|^2, q variables: 8 (q + 4) eps.
double formRounding(int q) { return 8.0 * (q + 4) * 0x1p-52; }

// Bounds of the eigenvalues of the symmetric q x q matrix `a` (row-major) as computed with an
// error below `error` an element: Gershgorin's discs widened by q error.
void eigenvalueBounds(const double* a, int q, double error, double& low, double& high) {
    low = HUGE_VAL;
    high = -HUGE_VAL;
    for (int i = 0; i < q; ++i) {
        double radius = 0.0;
        for (int j = 0; j < q; ++j)
            if (j != i) radius += std::fabs(a[i * q + j]);
        low = std::min(low, a[i * q + i] - radius);
        high = std::max(high, a[i * q + i] + radius);
    }
    low -= q * error;
    high += q * error;
}

// L^-1 M L^-T for the symmetric q x q matrix m (row-major), into out.
void congruence(const double* linv, const double* m, int q, double* out) {
    double t[kMaxWindowVariables * kMaxWindowVariables];
    for (int i = 0; i < q; ++i)
        for (int j = 0; j < q; ++j) {
            double sum = 0.0;
            for (int k = 0; k <= i; ++k) sum += linv[i * q + k] * m[k * q + j];
            t[i * q + j] = sum;
        }
    for (int i = 0; i < q; ++i)
        for (int j = 0; j < q; ++j) {
            double sum = 0.0;
            for (int k = 0; k <= j; ++k) sum += t[i * q + k] * linv[j * q + k];
            out[i * q + j] = sum;
        }
}

// The negated matrix of the present fit over the admitted variables, row-major q x q, and its
// Frobenius norm.
double admittedInverse(const HadiSearch& s, const GrowthWindow& g, double* b) {
    double norm2 = 0.0;
    for (int x = 0; x < g.q; ++x)
        for (int y = 0; y < g.q; ++y) {
            const double e = -s.packed[packedIndexAny(g.admitted[x] + 1, g.admitted[y] + 1)];
            b[x * g.q + y] = e;
            norm2 += e * e;
        }
    return std::sqrt(norm2);
}

// After a full pass whose m closest cases are positions 1..m: the present fit becomes the
// reference, when its inverse is positive definite and well enough conditioned for the bounds.
void startReference(HadiSearch& s, const double* mask, std::int64_t m) {
    GrowthWindow& g = *s.window;
    g.valid = false;
    g.q = 0;
    for (int i = 0; i < s.v; ++i)
        if (mask[i] != 0.0) g.admitted[g.q++] = i;
    const int q = g.q;
    if (q == 0) return;
    double b0[kMaxWindowVariables * kMaxWindowVariables];
    const double normB0 = admittedInverse(s, g, b0);
    // Cholesky B0 = L L', then L^-1 by forward substitution.
    double l[kMaxWindowVariables * kMaxWindowVariables] = {};
    for (int j = 0; j < q; ++j) {
        double diagonal = b0[j * q + j];
        for (int k = 0; k < j; ++k) diagonal -= l[j * q + k] * l[j * q + k];
        if (!(diagonal > 0.0) || !std::isfinite(diagonal)) return;
        const double ljj = std::sqrt(diagonal);
        l[j * q + j] = ljj;
        for (int i = j + 1; i < q; ++i) {
            double sum = b0[i * q + j];
            for (int k = 0; k < j; ++k) sum -= l[i * q + k] * l[j * q + k];
            l[i * q + j] = sum / ljj;
        }
    }
    double linvNorm2 = 0.0;
    for (int j = 0; j < q; ++j)
        for (int i = 0; i < q; ++i) {
            double value = 0.0;
            if (i == j) {
                value = 1.0 / l[i * q + i];
            } else if (i > j) {
                double sum = 0.0;
                for (int k = j; k < i; ++k) sum -= l[i * q + k] * g.linv[k * q + j];
                value = sum / l[i * q + i];
            }
            g.linv[i * q + j] = value;
            linvNorm2 += value * value;
        }
    double gram[kMaxWindowVariables * kMaxWindowVariables];
    congruence(g.linv, b0, q, gram);
    eigenvalueBounds(gram, q, formRounding(q) * linvNorm2 * normB0, g.gLow, g.gHigh);
    if (!(g.gLow > 0.0) || !std::isfinite(g.gHigh) || !std::isfinite(linvNorm2)) return;
    g.linvNorm2 = linvNorm2;
    // |y|^2 <= |L^-1|^2 y'B0 y / gLow, so the rounding of a reference distance is below
    // formRounding |B0| |y|^2 <= refMargin d0.
    g.refMargin = formRounding(q) * normB0 * linvNorm2 / g.gLow;
    if (!(g.refMargin < 1e-3)) return;

    // The band: the cases between two distances that a sample of the cases puts about
    // kBandFraction-ths of n before and after the edge. One pass counts the cases before it
    // (their ranks) and gathers the band, which alone is sorted.
    const std::int64_t n = s.n;
    const std::int64_t half = std::max<std::int64_t>(kMinBandHalf, n / kBandFraction);
    auto* ranked = g.ranked;
    // Every case of a small search; else cases spread by a multiplicative hash, which no period
    // of the file (every 20th case an outlier, say) follows.
    const std::int64_t sampled = std::min<std::int64_t>(n, kBandSample);
    for (std::int64_t k = 0; k < sampled; ++k) {
        const std::uint64_t w = sampled == n ? k : (k * 2654435761ULL + 12345) % n;
        ranked[k].first = s.distance[w];
    }
    const auto quantile = [&](std::int64_t rank) {
        std::int64_t k = std::clamp<std::int64_t>(rank * sampled / n, 0, sampled - 1);
        std::nth_element(ranked, ranked + k, ranked + sampled);
        return ranked[k].first;
    };
    const double low = m - 1 - half <= 0 ? -HUGE_VAL : quantile(m - 1 - half);
    const double high = m + half >= n ? HUGE_VAL : quantile(m + half);
    std::int64_t before = 0, inBand = 0;
    bool consistent = true;  // before the band every case is in the subset, past it none
    for (std::int64_t w = 0; w < n; ++w) {
        const double d = s.distance[w];
        if (!std::isfinite(d)) return;
        const bool member = s.positionOf[w] < m;
        if (d < low) {
            ++before;
            consistent &= member;
        } else if (d > high) {
            consistent &= !member;
        } else {
            ranked[inBand++] = {d, static_cast<int>(w)};
        }
    }
    // The runs rest on the subset being the first m ranks: cases tied with the edge may be
    // ranked otherwise than the selection took them.
    if (!consistent) return;
    std::copy_backward(ranked, ranked + inBand, ranked + before + inBand);
    g.bandStart = before;
    g.bandEnd = before + inBand;
    std::sort(ranked + g.bandStart, ranked + g.bandEnd);
    for (std::int64_t k = g.bandStart; k < g.bandEnd; ++k)
        if ((s.positionOf[ranked[k].second] < m) != (k < m)) return;
    std::memcpy(g.refCentre, s.centre, s.v * sizeof(double));
    std::memcpy(g.refMask, mask, s.v * sizeof(double));
    g.first = m;
    g.last = m - 1;
    g.recomputed = 0;
    g.valid = true;
}

// rankCase for cases met in any order (a run is in the order of the reference's distances):
// equal distances rank by case number, as a pass in case order leaves them.
template <bool Inside>
ORV_ALWAYS_INLINE bool ranksBefore(double d, int w, double kept, int keptCase) {
    return (Inside ? d > kept : d < kept) || (d == kept && w < keptCase);
}
template <bool Inside>
void keepExtremeInAnyOrder(Extremes& e, double distance, int caseIndex) {
    double* d = Inside ? e.insideDistance : e.outsideDistance;
    int* c = Inside ? e.insideCase : e.outsideCase;
    int& count = Inside ? e.insideCount : e.outsideCount;
    const double seed = Inside ? e.insideSeed : e.outsideSeed;
    if (count < kExtremesKept) {
        if (!(Inside ? distance > seed : distance < seed)) return;
    } else if (!ranksBefore<Inside>(distance, caseIndex, d[kExtremesKept - 1],
                                    c[kExtremesKept - 1])) {
        return;
    }
    int k = count < kExtremesKept ? count++ : kExtremesKept - 1;
    for (; k > 0 && ranksBefore<Inside>(distance, caseIndex, d[k - 1], c[k - 1]); --k) {
        d[k] = d[k - 1];
        c[k] = c[k - 1];
    }
    d[k] = distance;
    c[k] = caseIndex;
}
ORV_ALWAYS_INLINE void rankCaseInAnyOrder(Extremes& e, double distance, int w, bool inside) {
    if (inside)
        keepExtremeInAnyOrder<true>(e, distance, w);
    else
        keepExtremeInAnyOrder<false>(e, distance, w);
}

// The growth's step from the run about the edge (see above): the m closest cases at positions
// 1..m, the farthest at m, as selectFromExtremes leaves them. False, with the subset as it was,
// when a full pass must make the step.
bool orderFromRun(HadiSearch& s, Admit rule, std::int64_t m) {
    if (s.window == nullptr || !s.window->valid) return false;
    GrowthWindow& g = *s.window;
    const double* mask = admittedMask(s, rule);
    for (int i = 0; i < s.v; ++i)
        if (mask[i] != g.refMask[i]) return false;
    const int q = g.q;
    const double eps = 0x1p-52;
    // The pencil's bounds from L^-1 B L^-T.
    double b[kMaxWindowVariables * kMaxWindowVariables];
    double pencil[kMaxWindowVariables * kMaxWindowVariables];
    const double normB = admittedInverse(s, g, b);
    congruence(g.linv, b, q, pencil);
    double mLow = 0.0, mHigh = 0.0;
    eigenvalueBounds(pencil, q, formRounding(q) * g.linvNorm2 * normB, mLow, mHigh);
    const double lo = mLow / g.gHigh;
    const double hi = mHigh / g.gLow;
    if (!(lo > 0.0) || !std::isfinite(hi)) return false;
    // lambda_min(B) >= lo lambda_min(B0) >= lo gLow / |L^-1|^2.
    const double curMargin = formRounding(q) * normB * g.linvNorm2 / (lo * g.gLow);
    if (!(curMargin < 1e-3)) return false;
    double deltaSquared = 0.0;
    {
        double shift[kMaxWindowVariables];
        for (int x = 0; x < q; ++x)
            shift[x] = s.centre[g.admitted[x]] - g.refCentre[g.admitted[x]];
        for (int x = 0; x < q; ++x)
            for (int y = 0; y < q; ++y) deltaSquared += shift[x] * b[x * q + y] * shift[y];
    }
    if (!std::isfinite(deltaSquared)) return false;
    const double delta =
        std::sqrt(std::max(deltaSquared, 0.0) / (1.0 - curMargin)) * (1.0 + curMargin + 4 * eps) +
        1e-300;
    // Bounds of the computed distance of a case from its computed reference distance d0.
    const double widen = 1e-10;
    const auto highOf = [&](double d0) {
        const double root = std::sqrt(hi * std::max(d0, 0.0) / (1.0 - g.refMargin)) + delta;
        return root * root * (1.0 + curMargin) * (1.0 + widen);
    };
    const auto lowOf = [&](double d0) {
        const double root = std::sqrt(lo * std::max(d0, 0.0) / (1.0 + g.refMargin)) - delta;
        return root <= 0.0 ? 0.0 : root * root * (1.0 - curMargin) * (1.0 - widen);
    };

    // The m-th closest lies within the bounds of the m-th rank (at least one of the m closest
    // ranks at or past it, and at least one at or before it is among them): the run holds
    // every rank whose bounds meet those of the ranks kRunMargin either side.
    const std::int64_t edge = m - 1;
    const std::pair<double, int>* ranked = g.ranked;
    if (edge - kRunMargin <= g.bandStart || edge + kRunMargin >= g.bandEnd - 1) return false;
    const double low = lowOf(ranked[edge - kRunMargin].first);
    const double high = highOf(ranked[edge + kRunMargin].first);
    std::int64_t a = std::partition_point(ranked + g.bandStart, ranked + edge - kRunMargin,
                                          [&](const std::pair<double, int>& r) {
                                              return highOf(r.first) < low;
                                          }) -
                     ranked;
    std::int64_t z = std::partition_point(ranked + edge + kRunMargin, ranked + g.bandEnd,
                                          [&](const std::pair<double, int>& r) {
                                              return lowOf(r.first) <= high;
                                          }) -
                     ranked - 1;
    a = std::min(a, g.first);
    z = std::max(z, g.last);
    if (a <= g.bandStart || z >= g.bandEnd - 1) return false;
    const std::int64_t count = z - a + 1;
    if (g.recomputed + count > kRunPassesPerReference * s.n) return false;

    Extremes e;
    // Before the run every case is in the subset, its distance at most highOf of the rank
    // before it; past it every case is out, at least lowOf of the rank after it.
    e.insideSeed = std::max(s.insideSeed, highOf(ranked[a - 1].first));
    e.outsideSeed = std::min(s.outsideSeed, lowOf(ranked[z + 1].first));
    double caseDeviation[kMaxWindowVariables];
    const long long selected = s.selected;
    bool finite = true;
    for (std::int64_t k = a; k <= z; ++k) {
        const int w = ranked[k].second;
        const double d = formDistanceOfRow(s, mask, s.rows + w * s.caseStride, s.variableStride,
                                           caseDeviation);
        s.distance[w] = d;
        finite &= d - d == 0.0;
        rankCaseInAnyOrder(e, d, w, s.positionOf[w] < selected);
    }
    if (!finite) return false;  // the full pass sees to it
    if (!selectFromExtremes(s, e, m)) return false;
    g.first = a;
    g.last = z;
    g.recomputed += count;
    holdFit(s, mask);
    g.partial = true;
    return true;
}

// Runs `reorder`, a step of the ordering made on WorkF in position order, from the growth's
// state (WorkF in case order), and returns to it.
template <typename Reorder>
void reorderInPositionOrder(HadiSearch& s, Reorder reorder) {
    distancesByPosition(s);
    reorder();
    distancesByCase(s);
    rebuildPositions(s);
}

// The growth's ordering after a refit: the distances of the subset just fitted (when `fresh`;
// after a failed sweep the present ones stay) and the m closest cases at positions 1..m, the
// farthest at m, as orderByDistance leaves them.
void orderFromFullPass(HadiSearch& s, bool fresh, Admit rule, std::int64_t m) {
    const Extremes e = scanAllCases(s, rule, fresh);
    if (!e.notFinite && selectFromExtremes(s, e, m)) return;
    // The seeds too close for this step: the extremes once more, of the same distances.
    if (!e.notFinite && (s.insideSeed > -HUGE_VAL || s.outsideSeed < HUGE_VAL)) {
        s.insideSeed = -HUGE_VAL;
        s.outsideSeed = HUGE_VAL;
        if (selectFromExtremes(s, scanAllCases(s, rule, false), m)) return;
    }
    // Many cases crossing, a tie across the edge, or a distance that is not finite: the
    // ordering as without the extremes, and no seeds for the next pass.
    s.insideSeed = -HUGE_VAL;
    s.outsideSeed = HUGE_VAL;
    bool notANumber = false;
    for (int w = 0; w < s.n; ++w) notANumber |= s.distance[w] != s.distance[w];
    s.distanceNotANumber = notANumber;
    reorderInPositionOrder(s, [&s, m] { orderByDistance(s, m); });
}

void nextOrdering(HadiSearch& s, bool fresh, Admit rule, std::int64_t m) {
    m = std::clamp<std::int64_t>(m, 1, s.n);
    if (!s.exactMoments) {
        if (fresh) computeDistances(s, rule);
        orderByDistance(s, m);
        return;
    }
    if (fresh && orderFromRun(s, rule, m)) return;
    // After a failed sweep the present distances stay, every one of them those of the last fit.
    if (!fresh) holdDistances(s);
    orderFromFullPass(s, fresh, rule, m);
    if (s.window == nullptr) return;
    s.window->valid = false;  // the full pass may have moved cases anywhere
    if (fresh) {
        const double* mask = admittedMask(s, rule);
        s.window->partial = false;
        holdFit(s, mask);
        startReference(s, mask, m);
    }
}

// One sweep of the packed matrix on the flagged variables; true when every pivot was swept.
bool sweep(HadiSearch& s) {
    int sweptCount = 0;
    double logDeterminantPerVariable = 0.0;
    DPVTLM_EX(&s.v, s.packed, s.flags, s.sweepWork1, s.sweepWork2, &s.tolerance, &sweptCount,
              &logDeterminantPerVariable);
    return s.sweepWork1[0] == 0.0;
}

void advanceProgress(HadiSearch& s) {
    const int mode = kProgressComputation;
    SHOTIM_EX(&s.progressCounter, &s.progressTotal, &mode);
    ++s.progressCounter;
}

void printFailure(int message) {
    const int catalog = kModuleNumber;
    const int insert = 0;
    PRTMSG_EX(&catalog, &message, &insert, nullptr, nullptr, nullptr);
}

// ----- the steps of the search -----

// HADI's first steps order all n cases v + 2 times, each a good part of a second on millions of
// cases: a search of at least this many cases polls between them and within Shell's method
// (SortIndexPolled). Smaller searches poll in their growths only, one poll a step.
constexpr int kSetupPollCases = 1 << 20;

// A poll between two of the first steps of a large search, or the one the ordering found: true
// (the interrupt reported) when the search must stop.
bool setupInterrupted(HadiSearch& s) {
    if (!s.pollOrdering) return false;
    if (!s.orderingInterrupted && INTCHK() != 1) return false;
    ReportInterrupt();
    return true;
}

// Step 1: coordinatewise medians; every variable a sweep candidate, none excluded. False after
// an interrupt.
bool setMedians(HadiSearch& s) {
    const int a = (s.n + 1) / 2;
    const int b = (s.n + 2) / 2;
    for (int i = 1; i <= s.v; ++i) {
        s.flags[i - 1] = 1.0f;
        s.excluded[i - 1] = 0.0;
        const double* column = s.cases + columnMajorIndex(1, i, s.capacity);
        if (!s.pollOrdering) {
            SortIndex(column, s.order, s.n);
        } else if (!SortIndexPolled(column, s.order, s.n)) {
            s.orderingInterrupted = true;
        }
        if (setupInterrupted(s)) return false;
        s.centre[i - 1] = (column[caseAt(s, a) - 1] + column[caseAt(s, b) - 1]) / 2.0;
    }
    return true;
}

// Step 2: covariance about the medians over all cases (the ordering left by step 1 is a
// permutation of all of them), sweep, distances, ordering.
void firstPass(HadiSearch& s) {
    fillCovariance(s, s.n, s.n - 1.0, allVariablesMask(s));
    sweep(s);  // a failed pivot drops its variable; the distances use what was swept
    computeDistances(s, Admit::SweptAndRetained);
    orderByDistance(s, s.n);
}

// Step 3: fix the retained variables and centre on the means of the first m cases. Returns 0,
// or the failure count (-1, -2) after printing its message.
int transition(HadiSearch& s, int m) {
    int retained = 0;
    for (int i = 1; i <= s.v; ++i)
        if (s.flags[i - 1] == 0.0f) ++retained;
    s.p = retained;
    for (int i = 1; i <= s.v; ++i) {
        s.excluded[i - 1] = s.flags[i - 1];
        s.flags[i - 1] = 1.0f - s.flags[i - 1];
    }
    setSubsetMeans(s, m);
    if (s.n <= 3 * s.p + 1) {
        printFailure(kModuleMsgHadiTooFewCases);
        return kHadiTooFewCases;
    }
    if (s.p <= 0) {
        printFailure(kModuleMsgHadiNoVariableLeft);
        return kHadiNoVariableLeft;
    }
    return 0;
}

// Step 4: covariance about the means of the first m cases, sweep of the retained variables,
// distances, ordering.
void secondPass(HadiSearch& s, int m) {
    fillCovariance(s, m, m - 1.0, allVariablesMask(s));
    sweep(s);
    computeDistances(s, Admit::SweptAndRetained);
    orderByDistance(s, s.n);
}

// ----- the growth's moments from exact sums -----
//
// Between two growth steps the subset gains a case and trades a few; summing its h cases anew
// at every step makes the search O(n^2 v^2). Instead the sums of the values and of their
// products over the subset are kept exact (fixed-point integers, exact_sums.h), updated with
// only the cases that enter or leave, and each step's means and covariance are rounded once
// from them: the mean is the correctly rounded sum / h, the covariance element the correctly
// rounded (h Sxy - Sx Sy) / (h (h - 1)), the exact centred cross-product about the exact
// means. A running sum of the h cases in order, as the case-by-case search forms it, rounds
// at every addition and lies within about sqrt(h) eps (at worst h eps) of those exact values,
// relative to the sum of the magnitudes of its terms; these are the exact values rounded once.
// The growth therefore fits the same subsets up to those roundings, and the final estimates,
// over the cases inside the cutoff, are summed case by case as before.

// Sets up the sums over the retained variables for the growth: false (the growth then sums
// case by case) when their values do not fit a fixed point or the kernel gives no room.
bool startExactMoments(HadiSearch& s) {
    exact_sums::Range range;
    for (int i = 1; i <= s.v; ++i)
        if (isRetained(s, i))
            for (int w = 1; w <= s.n; ++w) range.include(caseValue(s, w, i));
    if (!exact_sums::unitOf(range, s.unitExponent)) return false;
    const std::size_t sums = static_cast<std::size_t>(s.v) + packedSize(s.v);
    const std::size_t bytes = sums * sizeof(exact_sums::Sum) +
                              static_cast<std::size_t>(s.n) * (2 * sizeof(int) + 1);
    if (!reallocate_mem_ex(&s.exactBlock, bytes, 1, kModuleNumber)) return false;
    auto* block = static_cast<unsigned char*>(s.exactBlock);
    s.sumX = reinterpret_cast<exact_sums::Sum*>(block);
    s.sumXY = s.sumX + s.v;
    s.positionOf = reinterpret_cast<int*>(block + sums * sizeof(exact_sums::Sum));
    s.changed = s.positionOf + s.n;
    s.inSums = reinterpret_cast<unsigned char*>(s.changed + s.n);
    for (std::size_t k = 0; k < sums; ++k) exact_sums::clear(s.sumX[k]);
    for (int w = 0; w < s.n; ++w) s.inSums[w] = 0;
    s.changedCount = 0;
    distancesByCase(s);
    rebuildPositions(s);
    return true;
}

// Adds case w to the sums (sign +1) or takes it out (-1).
void changeSums(HadiSearch& s, int w, int sign) {
    for (int i = 1; i <= s.v; ++i) {
        if (!isRetained(s, i)) continue;
        const double xi = caseValue(s, w, i);
        exact_sums::addValue(s.sumX[i - 1], xi, s.unitExponent, sign);
        for (int j = 1; j <= i; ++j)
            if (isRetained(s, j))
                exact_sums::addProduct(s.sumXY[packedIndex(i, j)], xi, caseValue(s, w, j),
                                       s.unitExponent, sign);
    }
}

// The subset becomes the first h ordered cases: the cases that crossed its edge since the last
// refit (every case, after the ordering was rebuilt) are added or taken out; then the means
// and covariance of refitSubset, rounded from the sums.
void exactSubsetMoments(HadiSearch& s, int h) {
    auto settle = [&s, h](int w) {
        const bool member = s.positionOf[w] < h;
        if (member == (s.inSums[w] != 0)) return;
        changeSums(s, w + 1, member ? +1 : -1);
        s.inSums[w] = member ? 1 : 0;
    };
    if (s.changedAll)
        for (int w = 0; w < s.n; ++w) settle(w);
    else
        for (std::int64_t k = 0; k < s.changedCount; ++k) settle(s.changed[k]);
    s.changedAll = false;
    s.changedCount = 0;
    s.selected = h;
    for (int i = 1; i <= s.v; ++i) {
        const bool retained = isRetained(s, i);
        s.flags[i - 1] = retained ? 1.0f : 0.0f;
        s.centre[i - 1] =
            retained ? exact_sums::roundedMean(s.sumX[i - 1], h, s.unitExponent) : 0.0;
        for (int j = 1; j <= i; ++j)
            s.packed[packedIndex(i, j)] =
                retained && isRetained(s, j)
                    ? exact_sums::roundedCentredProduct(s.sumXY[packedIndex(i, j)],
                                                        s.sumX[i - 1], s.sumX[j - 1], h, h - 1,
                                                        s.unitExponent)
                    : 0.0;
    }
}

// Steps 5.2 and 5.3 (and 7.2): the retained variables become sweep candidates centred on the
// means of the first h cases; excluded ones are centred on 0 and take no part.
void refitInOrder(HadiSearch& s, int h) {
    setSubsetMeans(s, h);
    for (int i = 1; i <= s.v; ++i) {
        if (isRetained(s, i)) {
            s.flags[i - 1] = 1.0f;
        } else {
            s.flags[i - 1] = 0.0f;
            s.centre[i - 1] = 0.0;
        }
    }
    fillCovariance(s, h, h - 1.0, retainedMask(s));
}

// The refit of a growth step: from the exact sums when the growth keeps them, else in order.
void refitSubset(HadiSearch& s, int h) {
    if (s.exactMoments)
        exactSubsetMoments(s, h);
    else
        refitInOrder(s, h);
}

// The p x p covariance of the retained variables, renumbered 1..p in selection order, as a full
// matrix in WorkB (leading dimension v) for the decomposition fallback.
void copyRetainedCovariance(HadiSearch& s) {
    int r = 0;
    for (int i = 1; i <= s.v; ++i) {
        if (!isRetained(s, i)) continue;
        ++r;
        int t = 0;
        for (int j = 1; j <= s.v; ++j) {
            if (!isRetained(s, j)) continue;
            ++t;
            s.retainedFull[columnMajorIndex(r, t, s.v)] = s.packed[packedIndexAny(i, j)];
        }
    }
}

// Step 7.3 fallback: the negated generalised inverse -sum_l u(l) u(l)' / d(l) from the singular
// value decomposition of the retained covariance. A d(l) that is not positive takes the value of
// its predecessor. When the largest one, d(1), is not positive (a zero covariance matrix, or a
// decomposition that failed and left the MissingCode) there is nothing to invert: the
// generalised inverse is taken as zero, so every distance becomes 0 and the case is admitted.
void generalisedInverse(HadiSearch& s) {
    const int p = s.p;
    // Vectors start at zero, so a decomposition that delivers none leaves the zero inverse.
    for (int r = 1; r <= p; ++r)
        for (int l = 1; l <= p; ++l) s.vectors[columnMajorIndex(l, r, s.v)] = 0.0;
    const int job = 1;
    int leadingDimension = s.v;
    SVDECO_EX(s.retainedFull, &job, s.vectors, &leadingDimension, s.vectors, &p, &p, s.spare);

    double* singular = s.spare;  // d(1..p), read once from the diagonal of WorkB
    for (int l = 1; l <= p; ++l) {
        double d = s.retainedFull[columnMajorIndex(l, l, s.v)];
        if (l > 1 && !(d > 0.0)) d = singular[l - 2];
        singular[l - 1] = d;
    }
    const bool invertible = singular[0] > 0.0;

    int r = 0;
    for (int i = 1; i <= s.v; ++i) {
        if (isRetained(s, i)) ++r;
        int t = 0;
        for (int j = 1; j <= i; ++j) {
            if (isRetained(s, j)) ++t;
            double element = 0.0;
            if (invertible && isRetained(s, i) && isRetained(s, j)) {
                for (int l = 1; l <= p; ++l)
                    element -= s.vectors[columnMajorIndex(l, r, s.v)] *
                               s.vectors[columnMajorIndex(l, t, s.v)] / singular[l - 1];
            }
            s.packed[packedIndex(i, j)] = element;
        }
    }
}

// Sweeps the subset just refitted (its retained covariance first copied to WorkB for the
// generalised inverse when `copy` is set); true when every pivot was swept. Where the exact
// moments fail the sweep, the subset's covariance is singular or nearly so, and whether the sweep
// fails, and the generalised inverse that then replaces it, rest on the roundings of the sums
// themselves (a singular value at the level of the rounding noise is inverted): that step is
// refitted and swept again from the sums of the cases in their order, as the case-by-case
// search forms them.
bool sweepRefit(HadiSearch& s, int h, bool copy) {
    if (copy) copyRetainedCovariance(s);
    if (sweep(s)) return true;
    if (!s.exactMoments) return false;
    holdDistances(s);
    if (s.window != nullptr) s.window->valid = false;
    reorderInPositionOrder(s, [&s, h] { orderPrefix(s, h); });
    refitInOrder(s, h);
    if (copy) copyRetainedCovariance(s);
    return sweep(s);
}

// The small-sample correction of Hadi (1994), squared: c = 1 + 2/(n - 3p - 1) + (p + 1)/(n - p);
// n > 3p + 1 holds once the transition has passed.
double squaredCorrection(const HadiSearch& s) {
    const double c = 1.0 + 2.0 / (s.n - 3.0 * s.p - 1.0) + (s.p + 1.0) / (s.n - s.p);
    return c * c;
}

// The scaled distance sqrt(d / c^2) of a squared distance d.
double scaledDistance(double squaredDistance, double squaredCorrectionFactor) {
    const double scaled = squaredDistance / squaredCorrectionFactor;
    return scaled <= 0.0 ? 0.0 : std::sqrt(scaled);  // a rounding residue below 0 is a distance 0
}

// Polls for an interrupt; after one, reports it and leaves the present distances for the
// report: ordered as SortIndex orders them, then scaled.
bool interrupted(HadiSearch& s) {
    if (!PollInterrupt()) return false;
    holdDistances(s);
    sortByDistance(s);
    const double c2 = squaredCorrection(s);
    for (int w = 1; w <= s.n; ++w) s.distance[w - 1] = scaledDistance(s.distance[w - 1], c2);
    return true;
}

// Step 5: grow the basic subset from p + 1 cases to the half-sample (n + p + 1)/2, polling for
// an interrupt at every step. A sweep that fails keeps the previous distances and ordering.
// Returns false after an interrupt.
bool growToHalfSample(HadiSearch& s, int& h, int& hadiCount) {
    const int half = (s.n + s.p + 1) / 2;
    do {
        ++h;
        hadiCount = h;
        advanceProgress(s);
        if (interrupted(s)) return false;
        refitSubset(s, h);
        // The next step reads the first h + 1 positions; after a failed sweep the present
        // distances are ordered one position further.
        nextOrdering(s, sweepRefit(s, h, false), Admit::SweptAndRetained, h + 1);
    } while (h < half);
    return true;
}

Cutoff chiSquareCutoff(const HadiSearch& s) {
    const double probability = 1.0 - kCutoffLevel / s.n;
    const double degrees = s.p;
    const int code = kDistChiSquare;
    Cutoff cutoff;
    cutoff.quantile = CDFINV_EX(&probability, &degrees, &degrees, &code);
    cutoff.squaredCorrection = squaredCorrection(s);
    return cutoff;
}

// Step 7: grow one case at a time while the next case is inside the cutoff; a failed sweep is
// replaced by the generalised inverse. Polls for an interrupt at every step, as step 5 does:
// on large files this phase runs as long. Returns false after an interrupt.
bool growBeyondHalfSample(HadiSearch& s, const Cutoff& cutoff, int& h) {
    while (h < s.n && cutoff.inside(distanceAt(s, h + 1))) {
        if (interrupted(s)) return false;
        ++h;
        advanceProgress(s);
        refitSubset(s, h);
        if (!sweepRefit(s, h, true)) generalisedInverse(s);
        // The cutoff reads position h + 1, the next fit 1..h + 1.
        nextOrdering(s, true, Admit::Retained, h + 1);
    }
    return true;
}

// Threads for the growth's team: one for each kWorkPerMember multiply-adds of a step's distance
// pass, at most kMaxTeamMembers.
int growthTeam(const HadiSearch& s) {
    const std::int64_t work =
        static_cast<std::int64_t>(s.n) * (static_cast<std::int64_t>(packedSize(s.v)) + s.v);
    const int threads = std::min(parallel_threads_ex(), kMaxTeamMembers);
    return static_cast<int>(std::clamp<std::int64_t>(work / gWorkPerMember, 1, threads));
}

// Steps 5 to 7: both growths; false after an interrupt, hadiCount then the subset reached.
bool grow(HadiSearch& s, int& h, int& hadiCount, Cutoff& cutoff) {
    if (!growToHalfSample(s, h, hadiCount)) return false;
    cutoff = chiSquareCutoff(s);
    if (!growBeyondHalfSample(s, cutoff, h)) {
        hadiCount = h;
        return false;
    }
    holdDistances(s);  // the report's distances are all of the last fit
    return true;
}

// Step 8: the subset size is the number of cases inside the cutoff (the ordering is by
// distance, so they come first); every distance becomes the scaled distance sqrt(d / c^2).
void classify(HadiSearch& s, const Cutoff& cutoff, int& hadiCount) {
    for (int k = 1; k <= s.n; ++k) {
        double& d = s.distance[caseAt(s, k) - 1];
        if (cutoff.inside(d)) hadiCount = k;
        d = scaledDistance(d, cutoff.squaredCorrection);
    }
}

// Whether variable i takes one value over the first `count` ordered cases.
bool constantOverSubset(const HadiSearch& s, int count, int i) {
    const double first = caseValue(s, caseAt(s, 1), i);
    for (int k = 2; k <= count; ++k)
        if (caseValue(s, caseAt(s, k), i) != first) return false;
    return true;
}

// An exact fit: the kept cases lie on the hyperplane x_i = c. Summed case by case, c times
// count divided by count need not round back to c (0.2 taken 29 times gives
// 0.19999999999999998), and the deviations from that mean leave a residue of about 1e-33 as
// variance and arbitrary correlations (about 5e-15 on iris' setosa, where it should be none).
// The exact moments of such a variable are the mean c and zero sums of cross-products, which is
// what it gets; PEARSON then leaves its correlations missing.
void settleExactFit(HadiSearch& s, int count) {
    if (count < 1) return;
    for (int i = 1; i <= s.v; ++i) {
        if (!constantOverSubset(s, count, i)) continue;
        s.centre[i - 1] = caseValue(s, caseAt(s, 1), i);
        for (int j = 1; j <= s.v; ++j) s.packed[packedIndexAny(i, j)] = 0.0;
    }
}

// The name of selected variable i (1-based); empty outside a command (the tests of the search).
void variableName(int i, char (&name)[kNameInsertBytes]) {
    if (!gRun.variableList) {
        name[0] = '\0';
        return;
    }
    VariableNameInsert(gRun.variableList[i - 1], gRun.fileId, name);
}

// The hyperplane of the last search's clean cases as text, when they lie on one through several
// variables (see noteSingularSubset); empty otherwise.
char gHyperplane[1024] = {};

// An exact fit that is no constant variable: the kept cases lie on a hyperplane through
// several variables, so their SSCP (about the means, in the packed matrix) is singular. Its
// sweep over the retained variables that vary then refuses a pivot j (its residual below the
// tolerance), and column j holds the coefficients b of j on the swept variables P:
// X_j = c + sum over P of b_i X_i, c = mean_j - sum b_i mean_i; the driver says so (module
// message 107). The copy and the sweep use WorkB and WorkE, free once the growth has ended. Not
// kept for scaled data (the coefficients would be in the scaled units), nor when the relation
// holds for every case (the variable is then a combination of others, not an exact fit of the
// subset).
void noteSingularSubset(HadiSearch& s, int count) {
    gHyperplane[0] = '\0';
    if (count >= s.n || gModule.heldCasesScaled) return;
    const int v = s.v;
    const std::size_t size = packedSize(v);
    double* copy = s.retainedFull;  // v x v doubles hold the packed v(v+1)/2
    std::memcpy(copy, s.packed, size * sizeof(double));
    for (int i = 1; i <= v; ++i)
        s.flags[i - 1] = isRetained(s, i) && s.packed[packedIndex(i, i)] > 0.0 ? 1.0f : 0.0f;
    int scratch = 0;
    double logDeterminant = 0.0;
    DPVTLM_EX(&v, copy, s.flags, s.sweepWork1, s.sweepWork2, &s.tolerance, &scratch,
              &logDeterminant);
    if (s.sweepWork1[0] == 0.0) return;  // every pivot swept: no hyperplane
    int j = 0;
    for (int i = 1; i <= v && j == 0; ++i)
        if (s.flags[i - 1] == 1.0f) j = i;
    if (j == 0) return;
    // "X3 = 1.5 + 1 X1 - 2 X2": terms whose part of X_j's spread is below 1e-9 are left out.
    char text[1024];
    char name[kNameInsertBytes];
    variableName(j, name);
    double c = s.centre[j - 1];
    const double spreadJ = std::sqrt(s.packed[packedIndex(j, j)]);
    std::size_t used = 0;
    const auto append = [&text, &used](const char* piece) {
        const std::size_t room = sizeof text - used;
        const int written = std::snprintf(text + used, room, "%s", piece);
        if (written > 0) used += std::min<std::size_t>(static_cast<std::size_t>(written), room - 1);
    };
    append(name);
    append(" =");
    char terms[960] = {};
    std::size_t termsUsed = 0;
    for (int i = 1; i <= v; ++i) {
        const bool swept = isRetained(s, i) && s.packed[packedIndex(i, i)] > 0.0 && s.flags[i - 1] == 0.0f;
        if (!swept) continue;
        const double b = copy[packedIndexAny(i, j)];
        c -= b * s.centre[i - 1];
        if (!(std::fabs(b) * std::sqrt(s.packed[packedIndex(i, i)]) > 1e-9 * spreadJ)) continue;
        variableName(i, name);
        const int written = std::snprintf(terms + termsUsed, sizeof terms - termsUsed, " %s %.6g %s",
                                          b < 0.0 ? "-" : "+", std::fabs(b), name);
        if (written > 0) termsUsed = std::min(termsUsed + written, sizeof terms - 1);
    }
    // Whether the relation holds for every case: then it is no fit of the subset.
    double largestResidual = 0.0;
    for (int w = 1; w <= s.n; ++w) {
        double residual = caseValue(s, w, j) - c;
        for (int i = 1; i <= v; ++i)
            if (isRetained(s, i) && s.packed[packedIndex(i, i)] > 0.0 && s.flags[i - 1] == 0.0f)
                residual -= copy[packedIndexAny(i, j)] * caseValue(s, w, i);
        largestResidual = std::max(largestResidual, std::fabs(residual));
    }
    const double spread = std::sqrt(s.packed[packedIndex(j, j)]) + std::fabs(s.centre[j - 1]);
    if (!(largestResidual > 1e-7 * spread)) return;
    char constant[40];
    std::snprintf(constant, sizeof constant, " %.6g", c);
    append(constant);
    append(terms);
    std::memcpy(gHyperplane, text, sizeof gHyperplane);
    gHyperplane[sizeof gHyperplane - 1] = '\0';
}

// Step 9: means and the SSCP about them over the first `count` cases and all v variables, then
// the covariance or the correlation. Undefined elements are the MissingCode.
void finalEstimates(HadiSearch& s, int count, int commandCode) {
    setSubsetMeans(s, count);
    fillCovariance(s, count, 1.0, allVariablesMask(s));
    settleExactFit(s, count);
    noteSingularSubset(s, count);
    const int which = 1;
    const double missing = DMIS_EX(&which);
    if (commandCode == kCommandSscp) return;  // the sums as they are
    const std::size_t size = packedSize(s.v);
    if (commandCode == kCommandCovariance) {
        for (std::size_t e = 0; e < size; ++e)
            s.packed[e] = count > 1 ? s.packed[e] / (count - 1.0) : missing;
    } else if (commandCode == kCommandPearson) {
        // The diagonal sums are kept aside: dividing in place turns them into 1 first.
        double* diagonal = s.spare;
        for (int i = 1; i <= s.v; ++i) diagonal[i - 1] = s.packed[packedIndex(i, i)];
        for (int i = 1; i <= s.v; ++i)
            for (int j = 1; j <= i; ++j) {
                const double dii = diagonal[i - 1];
                const double djj = diagonal[j - 1];
                double& element = s.packed[packedIndex(i, j)];
                element = (dii > 0.0 && djj > 0.0) ? element / std::sqrt(dii * djj) : missing;
            }
    }
}

void startSearch(HadiSearch& s, const double* caseMatrix, double* centre, double* resultMatrix,
                 double* retainedCovariance, double* excludedFlags, float* sweepFlags,
                 double* sweepWork, double* distances, int* caseOrder, int capacity, int n, int v,
                 double tolerance) {
    s = HadiSearch{};
    s.cases = caseMatrix;
    s.rows = caseMatrix;
    s.caseStride = 1;
    s.variableStride = capacity;
    s.capacity = capacity;
    s.n = n;
    s.v = v;
    s.centre = centre;
    s.packed = resultMatrix;
    s.retainedFull = retainedCovariance;
    s.spare = retainedCovariance + static_cast<std::size_t>(v) * static_cast<std::size_t>(v);
    s.excluded = excludedFlags;
    s.flags = sweepFlags;
    s.sweepWork1 = sweepWork;
    s.sweepWork2 = v >= 2 ? sweepWork + v : &gSingleVariableSweepWork;
    s.vectors = sweepWork;
    s.distance = distances;
    s.order = caseOrder;
    s.tolerance = static_cast<float>(tolerance);
}

bool refusedAtStart(const HadiSearch& s, int& hadiCount) {
    // With fewer than two cases n <= 3p + 1 holds for every p, and with no variable p is 0: the
    // search ends as the transition would (message 33, or 34), before dividing by n - 1 = 0.
    if (s.n >= 2 && s.v >= 1) return false;
    hadiCount = s.n <= 1 ? kHadiTooFewCases : kHadiNoVariableLeft;
    printFailure(s.n <= 1 ? kModuleMsgHadiTooFewCases : kModuleMsgHadiNoVariableLeft);
    return true;
}

bool readyToGrow(HadiSearch& s, int m, int& hadiCount, int& h) {
    if (m == s.n) {
        // Only for n <= v + 1: the transition runs again on the flags pass 2 left, and fails.
        if (const int failure = transition(s, m); failure != 0) {
            hadiCount = failure;
            return false;
        }
    }
    s.progressCounter = 1;
    s.progressTotal = (s.n + s.p + 1) / 2 + 1 - s.p;
    h = s.p;
    return true;
}

// The search proper, steps 1 to 10, on the state EstimateHadi has set up.
void search(HadiSearch& s, int commandCode, int& hadiCount) {
    const int n = s.n;
    const int v = s.v;
    if (refusedAtStart(s, hadiCount)) return;

    // An interrupt in the first steps stops the search before any subset: no report.
    s.pollOrdering = n >= kSetupPollCases;
    s.orderingInterrupted = false;
    const auto stopBeforeGrowth = [&] {
        s.pollOrdering = false;
        hadiCount = 0;
    };
    if (!setMedians(s)) return stopBeforeGrowth();
    firstPass(s);
    if (setupInterrupted(s)) return stopBeforeGrowth();

    // The half-sample of the start counts all v selected variables. For n < v it would reach
    // past the n cases; it is capped at n, where the repeated transition below fails.
    int m = (n + v + 1) / 2;
    if (m > n) m = n;
    if (const int failure = transition(s, m); failure != 0) {
        s.pollOrdering = false;
        hadiCount = failure;
        return;
    }
    secondPass(s, m);
    if (setupInterrupted(s)) return stopBeforeGrowth();
    s.pollOrdering = false;
    int h = 0;
    if (!readyToGrow(s, m, hadiCount, h)) return;
    s.exactMoments = gExactGrowth && startExactMoments(s);
    if (s.exactMoments) startWindow(s);
    Cutoff cutoff;
    // The growth runs its passes on a team of the kernel's threads, held for it, where the pass
    // of a step is worth sharing.
    struct Growth {
        HadiSearch* s;
        int* h;
        int* hadiCount;
        Cutoff* cutoff;
        bool complete;
    } growth{&s, &h, &hadiCount, &cutoff, false};
    // (With the window most steps recompute only a run of cases, on the leader; the team
    // shares the full passes, and all of them where the window does not hold.)
    s.teamMembers = s.exactMoments ? growthTeam(s) : 1;
    parallel_team_ex(
        s.teamMembers,
        [](void* context) {
            Growth& g = *static_cast<Growth*>(context);
            g.complete = grow(*g.s, *g.h, *g.hadiCount, *g.cutoff);
        },
        &growth);
    s.teamMembers = 1;
    const bool complete = growth.complete;
    free_mem_ex(&s.exactBlock);
    stopWindow(s);
    s.exactMoments = false;
    s.positionOf = nullptr;
    s.changed = nullptr;
    s.inSums = nullptr;
    if (!complete) return;  // interrupted: hadiCount is the subset reached

    hadiCount = h;
    sortByDistance(s);
    classify(s, cutoff, hadiCount);
    finalEstimates(s, hadiCount, commandCode);
    s.order[0] = n;
}

}  // namespace orv::hadi_search

using namespace orv::hadi_search;

void SetHadiExactGrowth(bool exact) { gExactGrowth = exact; }

const char* HadiHyperplane() { return gHyperplane[0] != '\0' ? gHyperplane : nullptr; }

void SetHadiWorkPerPart(long long work) {
    gWorkPerPart = work > 0 ? work : kWorkPerPart;
    gWorkPerMember = work > 0 ? work : kWorkPerMember;
}

void EstimateHadi(const double* caseMatrix, double* centre, double* resultMatrix,
                  double* retainedCovariance, double* excludedFlags, float* sweepFlags,
                  double* sweepWork, double* distances, int* caseOrder, const int& capacity,
                  const int& n, const int& v, const int& /*npack*/, const int& /*vPlus2*/,
                  const double& tolerance, const int& commandCode, int& hadiCount) {
    HadiSearch& s = gSearch;
    startSearch(s, caseMatrix, centre, resultMatrix, retainedCovariance, excludedFlags, sweepFlags,
                sweepWork, distances, caseOrder, capacity, n, v, tolerance);
    gHyperplane[0] = '\0';

    // Every step reads the cases of the subset in their order and every case for its distance;
    // a row-major copy puts each case in one cache line instead of v. Without room for it the
    // search reads the CaseMatrix itself, with the same results.
    void* copy = nullptr;
    const std::size_t cells = static_cast<std::size_t>(std::max(n, 0)) * std::max(v, 0);
    if (cells > 0 && reallocate_mem_ex(&copy, cells, sizeof(double), kModuleNumber)) {
        double* rows = static_cast<double*>(copy);
        for (int i = 0; i < v; ++i) {
            const double* column = caseMatrix + columnMajorIndex(1, i + 1, capacity);
            for (int w = 0; w < n; ++w) rows[static_cast<std::size_t>(w) * v + i] = column[w];
        }
        s.rows = rows;
        s.caseStride = v;
        s.variableStride = 1;
    }
    search(s, commandCode, hadiCount);
    free_mem_ex(&copy);
}

