// The direct forward search of Hadi (1992, 1994), kept as the reference for the fast search in
// estimation/hadi.cpp: every growth step recomputes the subset moments and all n distances case by
// case, then orders all n cases afresh with SortIndex. The fast search must give the same outlier
// set, the same ordering and the same numbers; the benchmark times it as the "before" figure.
//
// Header-only: every file that includes it gets its own copy (an unnamed namespace).
#ifndef ORV_TESTS_ESTIMATION_HADI_DIRECT_SEARCH_H
#define ORV_TESTS_ESTIMATION_HADI_DIRECT_SEARCH_H

#include <cmath>
#include <cstddef>

#include "measures/ranks.h"
#include "module/command_codes.h"
#include "module/module_messages.h"
#include "module/module_state.h"
#include "platform/packed_matrix.h"
#include "platform/kernel_services.h"

namespace orv::test {
namespace {

constexpr int kHadiTooFewCases = -1;
constexpr int kHadiNoVariableLeft = -2;

// Bonferroni level of the cutoff: 0.05 over the n cases.
constexpr double kCutoffLevel = 0.05;

// Which variables a distance pass admits.
enum class Admit {
    SweptAndRetained,  // SweepFlags 0 and ExcludedFlags 0 (passes 1, 2 and the growth to h)
    Retained,          // ExcludedFlags 0, whatever the sweep flags say (growth beyond h)
};

// The working state of one search: the driver's arrays under the names of their roles.
struct HadiSearch {
    const double* cases = nullptr;  // CaseMatrix, column-major, leading dimension `capacity`
    int capacity = 0;
    int n = 0;  // cases
    int v = 0;  // selected variables
    int p = 0;  // retained variables (fixed at the transition)
    double* centre = nullptr;        // WorkA
    double* packed = nullptr;        // ResultMatrix
    double* retainedFull = nullptr;  // WorkB: p x p covariance, leading dimension v
    double* spare = nullptr;         // WorkB columns v+1, v+2: deviations and a mask
    double* excluded = nullptr;      // WorkC (ExcludedFlags)
    float* flags = nullptr;          // FloatWork (SweepFlags)
    double* sweepWork1 = nullptr;    // WorkE column 1
    double* sweepWork2 = nullptr;    // WorkE column 2
    double* vectors = nullptr;       // WorkE, the singular vectors of the fallback
    double* distance = nullptr;      // WorkF, by case number
    int* order = nullptr;            // IntWorkA, case numbers by increasing distance
    float tolerance = 0.0f;
    int progressCounter = 1;
    int progressTotal = 1;
};

HadiSearch gSearch;

// With a single variable WorkE (v x v) has no second column for the sweep's second work vector.
double gSingleVariableSweepWork = 0.0;

// ----- small accessors -----

double caseValue(const HadiSearch& s, int caseNumber, int variable) {
    return s.cases[columnMajorIndex(caseNumber, variable, s.capacity)];
}

// The case number at ordered position `position` (1-based) of the current ordering.
int caseAt(const HadiSearch& s, int position) { return s.order[position - 1]; }

bool isRetained(const HadiSearch& s, int variable) { return s.excluded[variable - 1] == 0.0; }

void sortByDistance(HadiSearch& s) { SortIndex(s.distance, s.order, s.n); }

// Mean of variable i over the first `count` ordered cases.
double subsetMean(const HadiSearch& s, int i, int count) {
    double sum = 0.0;
    for (int k = 1; k <= count; ++k) sum += caseValue(s, caseAt(s, k), i);
    return sum / count;
}

// Mean of every variable over the first `count` ordered cases.
void setSubsetMeans(HadiSearch& s, int count) {
    for (int i = 1; i <= s.v; ++i) s.centre[i - 1] = subsetMean(s, i, count);
}

// Sums of centred cross-products about the centre over the first `count` ordered cases, divided
// by `divisor`, into the packed matrix; a variable with mask 0 gets zero rows and columns. The
// deviations of one case are formed once, so each case costs v(v+1)/2 multiply-adds.
void fillCovariance(HadiSearch& s, int count, double divisor, const double* mask) {
    const std::size_t size = packedSize(s.v);
    for (std::size_t e = 0; e < size; ++e) s.packed[e] = 0.0;
    double* deviation = s.spare;
    for (int k = 1; k <= count; ++k) {
        const int w = caseAt(s, k);
        for (int i = 1; i <= s.v; ++i)
            deviation[i - 1] = mask[i - 1] * (caseValue(s, w, i) - s.centre[i - 1]);
        std::size_t e = 0;
        for (int i = 1; i <= s.v; ++i) {
            const double di = deviation[i - 1];
            for (int j = 1; j <= i; ++j) s.packed[e++] += di * deviation[j - 1];
        }
    }
    for (std::size_t e = 0; e < size; ++e) s.packed[e] /= divisor;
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

// Squared distances d(k) = -(x_k - c)' A (x_k - c) of all n cases over the admitted variables,
// A being what the sweep (or the generalised inverse) left in the packed matrix. Variables not
// admitted have a zero deviation, so their rows of A, finite but meaningless, add exactly 0.
void computeDistances(HadiSearch& s, Admit rule) {
    const double* mask = admittedMask(s, rule);
    double* deviation = s.spare;
    for (int w = 1; w <= s.n; ++w) {
        for (int i = 1; i <= s.v; ++i)
            deviation[i - 1] = mask[i - 1] * (caseValue(s, w, i) - s.centre[i - 1]);
        double form = 0.0;
        std::size_t e = 0;
        for (int i = 1; i <= s.v; ++i) {
            double offDiagonal = 0.0;
            for (int j = 1; j < i; ++j) offDiagonal += s.packed[e++] * deviation[j - 1];
            const double di = deviation[i - 1];
            form += di * (2.0 * offDiagonal + s.packed[e++] * di);
        }
        s.distance[w - 1] = 0.0 - form;  // not -form: a zero distance stays +0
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
    const int mode = 1;
    SHOTIM_EX(&s.progressCounter, &s.progressTotal, &mode);
    ++s.progressCounter;
}

void printFailure(int message) {
    const int catalog = kModuleNumber;
    const int insert = 0;
    PRTMSG_EX(&catalog, &message, &insert, nullptr, nullptr, nullptr);
}

// ----- the steps of the search -----

// Step 1: coordinatewise medians; every variable a sweep candidate, none excluded.
void setMedians(HadiSearch& s) {
    const int a = (s.n + 1) / 2;
    const int b = (s.n + 2) / 2;
    for (int i = 1; i <= s.v; ++i) {
        s.flags[i - 1] = 1.0f;
        s.excluded[i - 1] = 0.0;
        const double* column = s.cases + columnMajorIndex(1, i, s.capacity);
        SortIndex(column, s.order, s.n);
        s.centre[i - 1] = (column[caseAt(s, a) - 1] + column[caseAt(s, b) - 1]) / 2.0;
    }
}

// Step 2: covariance about the medians over all cases (the ordering left by step 1 is a
// permutation of all of them), sweep, distances, ordering.
void firstPass(HadiSearch& s) {
    fillCovariance(s, s.n, s.n - 1.0, allVariablesMask(s));
    sweep(s);  // a failed pivot drops its variable; the distances use what was swept
    computeDistances(s, Admit::SweptAndRetained);
    sortByDistance(s);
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
    sortByDistance(s);
}

// Steps 5.2 and 5.3 (and 7.2): the retained variables become sweep candidates centred on the
// means of the first h cases; excluded ones are centred on 0 and take no part.
void refitSubset(HadiSearch& s, int h) {
    for (int i = 1; i <= s.v; ++i) {
        if (isRetained(s, i)) {
            s.flags[i - 1] = 1.0f;
            s.centre[i - 1] = subsetMean(s, i, h);
        } else {
            s.flags[i - 1] = 0.0f;
            s.centre[i - 1] = 0.0;
        }
    }
    fillCovariance(s, h, h - 1.0, retainedMask(s));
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

// Step 5: grow the basic subset from p + 1 cases to the half-sample (n + p + 1)/2, polling for
// an interrupt at every step. A sweep that fails keeps the previous distances and ordering.
// Returns false after an interrupt.
// The report that follows an interrupt lists scaled distances, so the present ones are scaled
// before returning (the order of the cases does not change).
// Polls for an interrupt; after one, reports it and scales the present distances for the report.
bool interrupted(HadiSearch& s) {
    if (INTCHK() != 1) return false;
    const int number = kCommonMsgInterrupted;
    PRTERR_EX(&gModule.commonCatalog, &number, nullptr, nullptr, nullptr, nullptr);
    const double c2 = squaredCorrection(s);
    for (int w = 1; w <= s.n; ++w) s.distance[w - 1] = scaledDistance(s.distance[w - 1], c2);
    return true;
}

bool growToHalfSample(HadiSearch& s, int& h, int& hadiCount) {
    const int half = (s.n + s.p + 1) / 2;
    do {
        ++h;
        hadiCount = h;
        advanceProgress(s);
        if (interrupted(s)) return false;
        refitSubset(s, h);
        if (sweep(s)) {
            computeDistances(s, Admit::SweptAndRetained);
            sortByDistance(s);
        }
    } while (h < half);
    return true;
}

// Step 6: the Bonferroni chi-square quantile q and the correction factor c of Hadi (1994);
// a case is inside the cutoff when d / c^2 < q.
struct Cutoff {
    double quantile = 0.0;
    double squaredCorrection = 1.0;
    bool inside(double squaredDistance) const {
        return squaredDistance / squaredCorrection < quantile;
    }
};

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
    while (h < s.n && cutoff.inside(s.distance[caseAt(s, h + 1) - 1])) {
        if (interrupted(s)) return false;
        ++h;
        advanceProgress(s);
        refitSubset(s, h);
        copyRetainedCovariance(s);
        if (!sweep(s)) generalisedInverse(s);
        computeDistances(s, Admit::Retained);
        sortByDistance(s);
    }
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

// Step 9: means and the SSCP about them over the first `count` cases and all v variables, then
// the covariance or the correlation. Undefined elements are the MissingCode.
void finalEstimates(HadiSearch& s, int count, int commandCode) {
    setSubsetMeans(s, count);
    fillCovariance(s, count, 1.0, allVariablesMask(s));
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

// The direct search, as the procedure states it: every step sorts all n distances afresh.
void EstimateHadiDirect(const double* caseMatrix, double* workA, double* resultMatrix, double* workB,
                  double* workC, float* floatWork, double* workE, double* workF, int* intWorkA,
                  const int& capacity, const int& n, const int& v, const int& /*npack*/,
                  const int& /*vPlus2*/, const double& tolerance, const int& commandCode,
                  int& hadiCount) {
    HadiSearch& s = gSearch;
    s = HadiSearch{};
    s.cases = caseMatrix;
    s.capacity = capacity;
    s.n = n;
    s.v = v;
    s.centre = workA;
    s.packed = resultMatrix;
    s.retainedFull = workB;
    s.spare = workB + static_cast<std::size_t>(v) * static_cast<std::size_t>(v);
    s.excluded = workC;
    s.flags = floatWork;
    s.sweepWork1 = workE;
    s.sweepWork2 = v >= 2 ? workE + v : &gSingleVariableSweepWork;
    s.vectors = workE;
    s.distance = workF;
    s.order = intWorkA;
    s.tolerance = static_cast<float>(tolerance);

    // With fewer than two cases n <= 3p + 1 holds for every p, and with no variable p is 0: the
    // search ends as the transition would (message 33, or 34), before dividing by n - 1 = 0.
    if (n < 2 || v < 1) {
        hadiCount = n <= 1 ? kHadiTooFewCases : kHadiNoVariableLeft;
        printFailure(n <= 1 ? kModuleMsgHadiTooFewCases : kModuleMsgHadiNoVariableLeft);
        return;
    }

    setMedians(s);
    firstPass(s);

    // The half-sample of the start counts all v selected variables. For n < v it would reach
    // past the n cases; it is capped at n, where the repeated transition below fails.
    int m = (n + v + 1) / 2;
    if (m > n) m = n;
    if (const int failure = transition(s, m); failure != 0) {
        hadiCount = failure;
        return;
    }
    secondPass(s, m);
    if (m == n) {
        // Only for n <= v + 1: the transition runs again on the flags pass 2 left, and fails.
        if (const int failure = transition(s, m); failure != 0) {
            hadiCount = failure;
            return;
        }
    }

    s.progressCounter = 1;
    s.progressTotal = (n + s.p + 1) / 2 + 1 - s.p;
    int h = s.p;
    if (!growToHalfSample(s, h, hadiCount)) return;  // interrupted: hadiCount is h

    const Cutoff cutoff = chiSquareCutoff(s);
    if (!growBeyondHalfSample(s, cutoff, h)) {
        hadiCount = h;  // interrupted: the report lists the subset reached
        return;
    }

    hadiCount = h;
    classify(s, cutoff, hadiCount);
    finalEstimates(s, hadiCount, commandCode);
    intWorkA[0] = n;
}

}  // namespace
}  // namespace orv::test

#endif  // ORV_TESTS_ESTIMATION_HADI_DIRECT_SEARCH_H
