// The orderings of HADI's forward search (estimation/hadi.cpp): the cases by increasing
// distance, as far as the next step reads them.
//
// A fresh Shell sort of all n distances at every step would cost most of the time. With exact
// sums only the set of the h + 1 closest cases matters, and the farthest of them for the
// cutoff: the growth's distance pass keeps the few farthest cases inside the subset and the few
// closest outside it, which tell the cases that cross the edge (see selectFromExtremes).
// Otherwise the previous ordering is re-sorted, as far as the next step reads it (its first
// h + 1 positions, by insertion, then any later case closer than the last of them moves in).
// Where the distances have no ties that order is the only one, the one SortIndex gives. Where
// they tie, the two orders may differ within a tied run; when every run of tied distances is a
// run of identical rows (as a frequency variable makes), the sequence of row values, all that
// the next step reads, is the same, so the search goes on; otherwise (or for a distance that is
// not a number) this step's order is SortIndex's own. The final ordering, the one the report
// lists, is always SortIndex's.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "estimation/hadi_fast.h"
#include "estimation/hadi_search.h"
#include "measures/ranks.h"

namespace orv::hadi_search {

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

// Element moves the insertion sort may make, per element, before the slice is Shell-sorted
// instead: the distances of the first steps still change a lot.
constexpr std::int64_t kMovesPerElement = 8;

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
    if (!selected && (s.distanceNotANumber || !selectPrefix(s, m) || !tiesAreRepeatedRows(s, m)))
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
double kthOfTwoRuns(const double* x, int xCount, int xStep, const double* y, int yCount, int yStep,
                    int k, double none, Before before) {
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

// Of the distances of a step's new subset the kSeedRank-th farthest, and of those left out the
// kSeedRank-th closest, open the bars of the next pass (see Extremes): the distances change
// little from one step to the next, so a pass ranks a few cases instead of the first
// kExtremesKept of every part and each that beats them.
constexpr int kSeedRank = 4;

// How many cases r of the previous subset leave it (the run of a_i > b_(i+q) from i = 1), the
// subset having `inside` cases and gaining q; false when the lists and bounds do not tell.
bool countLeaving(const Side& in, const Side& out, std::int64_t inside, std::int64_t outside,
                  std::int64_t q, std::int64_t& r) {
    for (r = 0;; ++r) {
        if (r >= inside || r + q >= outside) return true;
        const bool knownIn = r < in.count, knownOut = r + q < out.count;
        const double a = knownIn ? in.distance[r] : in.bound;         // a_(r+1), or above it
        const double b = knownOut ? out.distance[r + q] : out.bound;  // b_(r+q+1), or below it
        if (knownIn && knownOut && a > b) continue;
        if (a <= b) return true;
        return false;  // a_(r+1) > b_(r+q+1) or not: the bounds do not tell
    }
}

// The farthest case of the new subset (0-based) and its distance T, the larger of a_(r+1) and
// b_(r+q); false when it might be a case the lists do not hold.
bool farthestOfSelection(const Side& in, const Side& out, std::int64_t inside, std::int64_t r,
                         std::int64_t q, int& farthest, double& edge) {
    farthest = -1;
    edge = 0.0;
    if (r + q >= 1) {
        if (r + q - 1 >= out.count) return false;
        farthest = out.cases[r + q - 1];
        edge = out.distance[r + q - 1];
    }
    if (r >= inside) return true;
    if (r < in.count) {
        if (farthest < 0 || in.distance[r] >= edge) {
            farthest = in.cases[r];
            edge = in.distance[r];
        }
        return true;
    }
    // The farthest might be a case the inside list does not hold.
    return farthest >= 0 && in.bound < edge;
}

// E = T, a tie across the edge, between cases that are not all the same row.
bool tieBetweenRows(const HadiSearch& s, const Side& in, const Side& out, std::int64_t outside,
                    std::int64_t r, std::int64_t q, int farthest, double edge) {
    const bool tieInside = r >= 1 && in.distance[r - 1] <= edge;
    const bool tieOutside = r + q < outside &&
                            (r + q < out.count ? out.distance[r + q] : out.bound) <= edge;
    if (!tieInside && !tieOutside) return false;
    for (int w = 0; w < s.n; ++w)
        if (s.distance[w] == edge && !sameRow(s, w + 1, farthest + 1)) return true;
    return false;
}

// Swaps a_1..a_r out and b_1..b_(r+q) in, the farthest to position m.
void moveAcrossEdge(HadiSearch& s, const Side& in, const Side& out, std::int64_t r, std::int64_t q,
                    int farthest, std::int64_t m) {
    const std::int64_t inside = s.selected;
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
}

// The seeds: the kSeedRank-th of the known distances of the new subset (the inside list past
// its first r, and b_1..b_(r+q), farthest first), as far again below it as the farthest is
// above, and the same for the cases left out (the outside list past its first r + q, and
// a_r..a_1, closest first): from one step to the next the distances shift by about the spread
// of a few ranks. None where fewer are known.
void setSeeds(HadiSearch& s, const Side& in, const Side& out, std::int64_t r, std::int64_t q,
              double edge) {
    const int kept = static_cast<int>(r + q);
    const int stayed = std::max(in.count - static_cast<int>(r), 0);
    const int rest = std::max(out.count - kept, 0);
    auto farther = [](double x, double y) { return x > y; };
    auto closer = [](double x, double y) { return x < y; };
    const double inKth = kthOfTwoRuns(in.distance + r, stayed, 1, out.distance + kept - 1, kept, -1,
                                      kSeedRank, HUGE_VAL, farther);
    const double outFirst = kthOfTwoRuns(out.distance + kept, rest, 1, in.distance + r - 1,
                                         static_cast<int>(r), -1, 1, -HUGE_VAL, closer);
    const double outKth = kthOfTwoRuns(out.distance + kept, rest, 1, in.distance + r - 1,
                                       static_cast<int>(r), -1, kSeedRank, -HUGE_VAL, closer);
    s.insideSeed = stayed + kept >= kSeedRank ? inKth - (edge - inKth) : -HUGE_VAL;
    s.outsideSeed = rest + static_cast<int>(r) >= kSeedRank ? outKth + (outKth - outFirst)
                                                            : HUGE_VAL;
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
    if (!countLeaving(in, out, inside, outside, q, r)) return false;
    int farthest = -1;
    double edge = 0.0;  // T
    if (!farthestOfSelection(in, out, inside, r, q, farthest, edge)) return false;
    if (tieBetweenRows(s, in, out, outside, r, q, farthest, edge)) return false;
    moveAcrossEdge(s, in, out, r, q, farthest, m);
    setSeeds(s, in, out, r, q, edge);
    return true;
}

}  // namespace orv::hadi_search
