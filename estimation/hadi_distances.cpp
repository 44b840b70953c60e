// The distances of HADI's forward search (estimation/hadi.cpp): -(x - c)' A (x - c) of every
// case, A the negated inverse the sweep of the subset's covariance leaves. Each case gets the
// same operations in the same order, whichever kernel forms it: eight cases at a time in vector
// lanes (wider ones where the processor has them), the cases shared out among threads, so the
// distances are those of a case-by-case loop, bit for bit (but for two operations that cannot
// change a distance, see distancesOfCases8Fixed). The growth's pass also keeps the few cases
// nearest the subset's edge on either side, from which the next subset is chosen
// (hadi_ordering.cpp).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "estimation/hadi_fast.h"
#include "estimation/hadi_search.h"
#include "platform/kernel_services.h"
#include "platform/packed_matrix.h"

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
    return s.distancesByPosition ? s.distance[position - 1] : s.distance[caseAt(s, position) - 1];
}

// Four doubles, one case each: every operation on it is four separate IEEE operations.
typedef double Lanes4 __attribute__((vector_size(32)));

// The distance of the case at ordered position k (see formDistanceOfRow).
ORV_ALWAYS_INLINE double formDistance(const HadiSearch& s, const double* mask, int k,
                                      double* deviation) {
    return formDistanceOfRow(s, mask, s.rows + (s.order[k] - 1) * s.caseStride, s.variableStride,
                             deviation);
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

// The most parts of the pass (their extremes stay on the stack).
constexpr int kMaxScanParts = 64;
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

// The blocks of the pass over [w, last), by the kernel unrolled for the number of variables
// where there is one and the distances are formed over all of them; returns the first case
// past the blocks.
ORV_ALWAYS_INLINE std::int64_t scanBlocksOfAnyWidth(HadiSearch& s, const double* mask, bool fresh,
                                                    std::int64_t w, std::int64_t last, Extremes& e,
                                                    Longs4& notFinite) {
    bool allAdmitted = true;
    for (int i = 0; i < s.v; ++i) allAdmitted &= mask[i] == 1.0;
    const int unrolled = fresh && allAdmitted && s.v <= kMaxUnrolledVariables ? s.v : 0;
    switch (unrolled) {
        case 1: return scanBlocks<1>(s, mask, fresh, w, last, e, notFinite);
        case 2: return scanBlocks<2>(s, mask, fresh, w, last, e, notFinite);
        case 3: return scanBlocks<3>(s, mask, fresh, w, last, e, notFinite);
        case 4: return scanBlocks<4>(s, mask, fresh, w, last, e, notFinite);
        case 5: return scanBlocks<5>(s, mask, fresh, w, last, e, notFinite);
        case 6: return scanBlocks<6>(s, mask, fresh, w, last, e, notFinite);
        case 7: return scanBlocks<7>(s, mask, fresh, w, last, e, notFinite);
        case 8: return scanBlocks<8>(s, mask, fresh, w, last, e, notFinite);
        default: return scanBlocks<0>(s, mask, fresh, w, last, e, notFinite);
    }
}

// The pass over the cases w in [first, last) (0-based): their distances into WorkF when
// `fresh` (else the present ones are read), and their extremes. Where the processor has wider
// vectors the loops take them (the same operations on each case, so the same bits).
ORV_WIDER_VECTORS
void scanCases(HadiSearch& s, const double* mask, bool fresh, std::int64_t first, std::int64_t last,
               Extremes& e) {
    e = Extremes{};
    e.insideSeed = s.insideSeed;
    e.outsideSeed = s.outsideSeed;
    Longs4 notFinite = {0, 0, 0, 0};
    std::int64_t w = first;
    if (s.v <= kMaxScratchVariables)
        w = scanBlocksOfAnyWidth(s, mask, fresh, w, last, e, notFinite);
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

// The blocks of eight cases of distancesOfColumns from k on, V > 0 variables all admitted (the
// kernel of scanBlocks), else any; returns the first case past the blocks.
template <int V>
ORV_ALWAYS_INLINE std::int64_t columnBlocks(const HadiSearch& view, const double* mask,
                                            std::int64_t k, std::int64_t first, std::int64_t last,
                                            double* out) {
    Lanes4 deviation[V == 0 ? 2 * kMaxScratchVariables : 1];
    for (; k + kDistanceLanes <= last; k += kDistanceLanes) {
        if constexpr (V > 0) {
            Lanes4 low, high;
            distancesOfCases8Fixed<V>(view, k, out + (k - first), low, high);
        } else {
            deviationsOfCases<2>(view, mask, k, deviation);
            formDistances<2>(view, deviation, out + (k - first));
        }
    }
    return k;
}

ORV_WIDER_VECTORS
void distancesOfColumns(const HadiSearch& s, const double* mask, const double* columns,
                        std::int64_t stride, std::int64_t first, std::int64_t last, double* out) {
    HadiSearch view = s;  // the kernels read the cases as a CaseMatrix
    view.cases = columns;
    view.capacity = static_cast<int>(stride);
    std::int64_t k = first;
    if (s.v <= kMaxScratchVariables) {
        bool allAdmitted = true;
        for (int i = 0; i < s.v; ++i) allAdmitted &= mask[i] == 1.0;
        switch (allAdmitted && s.v <= kMaxUnrolledVariables ? s.v : 0) {
            case 1: k = columnBlocks<1>(view, mask, k, first, last, out); break;
            case 2: k = columnBlocks<2>(view, mask, k, first, last, out); break;
            case 3: k = columnBlocks<3>(view, mask, k, first, last, out); break;
            case 4: k = columnBlocks<4>(view, mask, k, first, last, out); break;
            case 5: k = columnBlocks<5>(view, mask, k, first, last, out); break;
            case 6: k = columnBlocks<6>(view, mask, k, first, last, out); break;
            case 7: k = columnBlocks<7>(view, mask, k, first, last, out); break;
            case 8: k = columnBlocks<8>(view, mask, k, first, last, out); break;
            default: k = columnBlocks<0>(view, mask, k, first, last, out); break;
        }
    }
    double caseDeviation[kMaxScratchVariables];
    double* deviation = s.v <= kMaxScratchVariables ? caseDeviation : s.spare;
    for (; k < last; ++k)
        out[k - first] = formDistanceOfRow(view, mask, columns + k, stride, deviation);
}

}  // namespace orv::hadi_search
