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
//  * The distances are computed per case in the same order of operations (see
//    hadi_distances.cpp), and the orderings read as SortIndex's (see hadi_ordering.cpp).
//
// The pieces: this file holds the search's steps and its entry; the moments summed in order and
// the final estimates are in hadi_estimates.cpp, the growth's moments from exact sums in
// hadi_exact_moments.cpp, the distance kernels in hadi_distances.cpp, the orderings and the
// selection from the extremes of a pass in hadi_ordering.cpp and the window of the growth about
// the subset's edge in hadi_window.cpp and hadi_window_reference.cpp (what they hand each
// other: hadi_fast.h).
#include "estimation/hadi.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "estimation/hadi_fast.h"
#include "estimation/hadi_search.h"
#include "measures/ranks.h"
#include "module/command_codes.h"
#include "module/kernel_calls.h"
#include "module/module_messages.h"
#include "module/module_state.h"
#include "platform/kernel_services.h"
#include "platform/packed_matrix.h"

namespace orv::hadi_search {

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
// The figures in use: the ones above, or the tests' (SetHadiWorkPerPart).
std::int64_t gWorkPerPart = kWorkPerPart;
std::int64_t gWorkPerMember = kWorkPerMember;

HadiSearch gSearch;

// Whether the growth takes its moments from exact sums (else case by case, in order); a switch
// for the tests, which compare both.
bool gExactGrowth = true;

// With a single variable WorkE (v x v) has no second column for the sweep's second work vector.
double gSingleVariableSweepWork = 0.0;

// ----- parallel loops -----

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

// One sweep of the packed matrix on the flagged variables; true when every pivot was swept.
bool sweep(HadiSearch& s) {
    int sweptCount = 0;
    double logDeterminantPerVariable = 0.0;
    DPVTLM_EX(&s.v, s.packed, s.flags, s.sweepWork1, s.sweepWork2, &s.tolerance, &sweptCount,
              &logDeterminantPerVariable);
    return s.sweepWork1[0] == 0.0;
}

void advanceProgress(HadiSearch& s) {
    ShowProgress(s.progressCounter, s.progressTotal, kProgressComputation);
    ++s.progressCounter;
}

void printFailure(int message) {
    const int insert = 0;
    ModuleMessage(kModuleNumber, message, &insert);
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
    if (!s.orderingInterrupted && !InterruptRequested()) return false;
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
    forgetReference(s);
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
    const std::int64_t work = static_cast<std::int64_t>(s.n) *
                              (static_cast<std::int64_t>(packedSize(s.v)) + s.v);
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

// Steps 5 to 7 from the subset of p cases: the growth, its moments from exact sums where they
// hold, its passes on a team of the kernel's threads, held for it, where the pass of a step is
// worth sharing. False after an interrupt, hadiCount then the subset reached.
bool growOnTeam(HadiSearch& s, int& h, int& hadiCount, Cutoff& cutoff) {
    s.exactMoments = gExactGrowth && startExactMoments(s);
    if (s.exactMoments) startWindow(s);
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
    free_mem_ex(&s.exactBlock);
    stopWindow(s);
    s.exactMoments = false;
    s.positionOf = nullptr;
    s.changed = nullptr;
    s.inSums = nullptr;
    return growth.complete;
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
    Cutoff cutoff;
    const bool complete = growOnTeam(s, h, hadiCount, cutoff);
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
    clearHyperplane();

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
