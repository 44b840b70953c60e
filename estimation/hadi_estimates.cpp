// The moments of HADI's forward search (estimation/hadi.cpp) that are sums over the ordered
// cases in their order: the first passes, a growth step refitted in order and the final
// estimates over the clean cases (Hadi 1992, step 9), with the hyperplane of an exact fit.
// Each mean or matrix element is one running sum over the cases in their order, exactly as a
// case-by-case loop forms it (bit for bit); the threads share out the sums (variables, matrix
// rows), never the cases of one sum.
#include "estimation/hadi.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "estimation/hadi_fast.h"
#include "estimation/hadi_search.h"
#include "module/command_codes.h"
#include "module/kernel_calls.h"
#include "module/module_state.h"
#include "module/run_state.h"
#include "platform/kernel_services.h"
#include "platform/packed_matrix.h"

namespace orv::hadi_search {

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
ORV_ALWAYS_INLINE void addCrossProducts(double* element, const double* deviation, int v,
                                        int firstRow, int lastRow) {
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

// ----- the final estimates -----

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

void clearHyperplane() { gHyperplane[0] = '\0'; }

// Whether the sweep of noteSingularSubset swept variable i (it varies over the subset).
bool sweptOnSubset(const HadiSearch& s, int i) {
    return isRetained(s, i) && s.packed[packedIndex(i, i)] > 0.0 && s.flags[i - 1] == 0.0f;
}

// The sweep of a copy of the subset's SSCP over the retained variables that vary: the first
// pivot it refuses, or 0 when it swept every one.
int refusedPivot(HadiSearch& s, double* copy) {
    const int v = s.v;
    std::memcpy(copy, s.packed, packedSize(v) * sizeof(double));
    for (int i = 1; i <= v; ++i)
        s.flags[i - 1] = isRetained(s, i) && s.packed[packedIndex(i, i)] > 0.0 ? 1.0f : 0.0f;
    int scratch = 0;
    double logDeterminant = 0.0;
    DPVTLM_EX(&v, copy, s.flags, s.sweepWork1, s.sweepWork2, &s.tolerance, &scratch,
              &logDeterminant);
    if (s.sweepWork1[0] == 0.0) return 0;  // every pivot swept: no hyperplane
    for (int i = 1; i <= v; ++i)
        if (s.flags[i - 1] == 1.0f) return i;
    return 0;
}

// The terms " + b X_i" of pivot j's relation, leaving out those whose part of X_j's spread is
// below 1e-9; returns its constant c.
double relationTerms(const HadiSearch& s, const double* copy, int j, char (&terms)[960]) {
    char name[kNameInsertBytes];
    double c = s.centre[j - 1];
    const double spreadJ = std::sqrt(s.packed[packedIndex(j, j)]);
    std::size_t termsUsed = 0;
    for (int i = 1; i <= s.v; ++i) {
        if (!sweptOnSubset(s, i)) continue;
        const double b = copy[packedIndexAny(i, j)];
        c -= b * s.centre[i - 1];
        if (!(std::fabs(b) * std::sqrt(s.packed[packedIndex(i, i)]) > 1e-9 * spreadJ)) continue;
        variableName(i, name);
        const int written = std::snprintf(terms + termsUsed, sizeof terms - termsUsed,
                                          " %s %.6g %s", b < 0.0 ? "-" : "+", std::fabs(b), name);
        if (written > 0) termsUsed = std::min(termsUsed + written, sizeof terms - 1);
    }
    return c;
}

// Whether pivot j's relation with constant c holds for every case: then it is no fit of the
// subset.
bool holdsForEveryCase(const HadiSearch& s, const double* copy, int j, double c) {
    double largestResidual = 0.0;
    for (int w = 1; w <= s.n; ++w) {
        double residual = caseValue(s, w, j) - c;
        for (int i = 1; i <= s.v; ++i)
            if (sweptOnSubset(s, i)) residual -= copy[packedIndexAny(i, j)] * caseValue(s, w, i);
        largestResidual = std::max(largestResidual, std::fabs(residual));
    }
    const double spread = std::sqrt(s.packed[packedIndex(j, j)]) + std::fabs(s.centre[j - 1]);
    return !(largestResidual > 1e-7 * spread);
}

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
    double* copy = s.retainedFull;  // v x v doubles hold the packed v(v+1)/2
    const int j = refusedPivot(s, copy);
    if (j == 0) return;
    // "X3 = 1.5 + 1 X1 - 2 X2".
    char terms[960] = {};
    const double c = relationTerms(s, copy, j, terms);
    if (holdsForEveryCase(s, copy, j, c)) return;
    char text[1024];
    char name[kNameInsertBytes];
    variableName(j, name);
    std::size_t used = 0;
    const auto append = [&text, &used](const char* piece) {
        const std::size_t room = sizeof text - used;
        const int written = std::snprintf(text + used, room, "%s", piece);
        if (written > 0) used += std::min<std::size_t>(static_cast<std::size_t>(written), room - 1);
    };
    char constant[40];
    std::snprintf(constant, sizeof constant, " %.6g", c);
    append(name);
    append(" =");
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
    const double missing = MissingCode();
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

}  // namespace orv::hadi_search

const char* HadiHyperplane() {
    using orv::hadi_search::gHyperplane;
    return gHyperplane[0] != '\0' ? gHyperplane : nullptr;
}
