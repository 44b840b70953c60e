// Maximum-likelihood means and covariance matrix from incomplete data by the EM algorithm
// (Dempster, Laird and Rubin 1977; Little and Rubin 2002, ch. 8 and 12): passes of E-steps over
// the cases (estimation/em_step.cpp) and M-steps, the outlier report of the final pass, the
// completed cases for a save in case mode, the table of missing-data patterns and Little's
// (1988) chi-square test that the values are missing completely at random.
//
// All work is done on values centred by the starting (complete-case) means, which keeps the
// sums of cross-products small; the means return to the data scale at the end.
//
// The E-step of a pass runs in parts of the cases on the kernel's threads, each part adding its
// cases' terms into exact sums (estimation/em_state.h) that merge without rounding: the sums,
// and so the estimates, the history and Little's test, are the same bits on any number of
// threads. The final pass goes case by case on the calling thread when it reports outliers or
// writes the completed cases, which print and write in case order.
#include "estimation/em.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "estimation/em_pass.h"
#include "estimation/em_patterns.h"
#include "estimation/em_state.h"
#include "estimation/em_step.h"
#include "measures/power_scaling.h"
#include "module/command_codes.h"
#include "module/kernel_calls.h"
#include "module/module_memory.h"
#include "module/module_messages.h"
#include "reader/case_reader.h"
#include "module/module_state.h"
#include "platform/packed_matrix.h"
#include "platform/kernel_services.h"

namespace {

constexpr int kPassIterating = 0;
constexpr int kPassFinal = 1;
constexpr int kPassDone = 2;
constexpr double kOutlierDeviate = 3.0;
constexpr int kPatternTextWidth = 75;  // variables shown in a pattern row
constexpr int kLabelWidth = 12;

// The scalars of one EstimateEm call (module-wide, as the routine is not reentrant).
struct EmCall {
    double missingCode = 0.0;
    int saveMode = 0;
    float tolerance = 0.0f;
    int pass = 0;  // t
    int passState = kPassIterating;
    double weightSum = 0.0;      // W
    double logLikelihood = 0.0;  // l of the pass
    double change = 0.0;         // of the last convergence test
    double minusTwoLogL = 0.0;   // of the last pass that was tested
    int fullInverseFormed = 0;
    bool historyOpen = false;
    int historyRow = 0;
};
EmCall gEm;

// The M-step's divisor: W (maximum likelihood) or, by default, W - 1.
bool gEmMaximumLikelihood = false;

// The missing-value code of the call (MISD_EX's test, without a kernel call per value).
bool isPresent(const double& value) { return value != gEm.missingCode; }

int printLevel() { return INQPRT_EX(); }

// A heading of the module's catalogue as a table element (the text lives until the next fetch).
void headingElement(int number, int kind, int row, int column, int placement) {
    const char* text = getcstr_ex(kModuleNumber, number);
    const int width = orv_strlen_ex(text);
    const int decimals = 0;
    TABLE_ELEMENT(text, &kind, &width, &decimals, &row, &column, &placement);
}

// ----- step 1: set-up -----

// Pair counts into the AuxMatrix; false (error 12 printed) when a starting covariance is
// undefined. The starting matrix is checked first, then the cases are counted in one sweep over
// the block with the presence of each case's values asked once.
bool countPairs(const double* caseMatrix, int capacity, int cases, int n, const double* covariance,
                double* pairCounts, unsigned char* present) {
    const int p = n * (n + 1) / 2;
    for (int e = 0; e < p; ++e) {
        if (!isPresent(covariance[e])) {
            ModuleError(kModuleNumber, kModuleErrEmNoStartValues);
            return false;
        }
        pairCounts[e] = 0.0;
    }
    for (int c = 1; c <= cases; ++c) {
        for (int j = 1; j <= n; ++j)
            present[j - 1] = isPresent(caseMatrix[columnMajorIndex(c, j, capacity)]) ? 1 : 0;
        std::size_t position = 0;
        for (int i = 0; i < n; ++i) {
            if (!present[i]) {
                position += static_cast<std::size_t>(i) + 1;
                continue;
            }
            for (int j = 0; j <= i; ++j, ++position)
                if (present[j]) pairCounts[position] += 1.0;
        }
    }
    return true;
}

// Keeps the starting means as centring constants and starts the means at 0 on that scale.
bool centreStartingMeans(double* currentMeans, double* meanSums, double* startMeans, int n) {
    for (int j = 0; j < n; ++j) {
        if (!isPresent(currentMeans[j])) {
            ModuleError(kModuleNumber, kModuleErrEmNoStartValues);
            return false;
        }
        meanSums[j] = 0.0;
        startMeans[j] = currentMeans[j];
        currentMeans[j] = 0.0;
    }
    return true;
}

// ----- the iteration history -----

void openHistory() {
    if (printLevel() <= 3) return;
    const int kind = 0;
    BEGIN_TABLE(&kind);
    headingElement(kModuleHeadHistoryTitle, kTableHeading, 0, 0, 0);
    headingElement(kModuleHeadHistoryPass, kTableHeading, 0, 1, 15);
    headingElement(kModuleHeadHistoryChange, kTableHeading, 0, 2, 27);
    headingElement(kModuleHeadHistoryDeviance, kTableLastHeading, 0, 3, 43);
    gEm.historyOpen = true;
    gEm.historyRow = 1;
}

void addHistoryRow() {
    if (!gEm.historyOpen || printLevel() <= 3) return;
    const int integerKind = kTableInteger;
    const int doubleKind = kTableDouble;
    const int passWidth = 6;
    const int valueWidth = 12;
    const int noDecimals = 0;
    const int shortestDecimals = -1;
    const int passColumn = 1, changeColumn = 2, devianceColumn = 3;
    const int passPlacement = 15, changePlacement = 26, deviancePlacement = 45;
    const int row = gEm.historyRow;
    TABLE_ELEMENT(&gEm.pass, &integerKind, &passWidth, &noDecimals, &row, &passColumn,
                  &passPlacement);
    TABLE_ELEMENT(&gEm.change, &doubleKind, &valueWidth, &shortestDecimals, &row, &changeColumn,
                  &changePlacement);
    TABLE_ELEMENT(&gEm.minusTwoLogL, &doubleKind, &valueWidth, &shortestDecimals, &row,
                  &devianceColumn, &deviancePlacement);
    ++gEm.historyRow;
}

// The history is printed as soon as it is complete, so that it stands before the outlier
// messages of the final pass, the limit message and any error that ends the estimation.
void closeHistory() {
    if (!gEm.historyOpen) return;
    END_TABLE();
    gEm.historyOpen = false;
}

// ----- step 3: one pass over the cases -----

struct CaseArrays {
    double* completedCase;
    double* centredCase;
    double* currentMeans;
    double* meanSums;
    const double* startMeans;
    double* covariance;
    double* momentSums;
    double* fullInverse;
    double* stepScratch;
    double* sweepScratch;
    float* sweepFlags;
};

// Reads case c onto the centred scale; returns the number of present values.
int loadCentredCase(const double* caseMatrix, int capacity, int c, int n, const CaseArrays& a) {
    int present = 0;
    for (int j = 1; j <= n; ++j) {
        double value = caseMatrix[columnMajorIndex(c, j, capacity)];
        if (isPresent(value)) {
            ++present;
            value -= a.startMeans[j - 1];
        }
        a.centredCase[j - 1] = value;
    }
    return present;
}

// The workspace of one part of a pass: the case in hand and the exact sums of the part's cases.
struct PartWork {
    EmCaseWork work;
    EmPassState state;
    bool reset(int n) { return work.reset(n) && state.reset(n); }
    // The arrays of the shared ones with this part's case in them (for the outlier report and
    // the saved record of the final pass).
    CaseArrays view(const CaseArrays& a) {
        CaseArrays v = a;
        v.completedCase = work.completed.data();
        v.centredCase = work.centred.data();
        v.stepScratch = work.step.data();
        v.sweepScratch = work.sweep.data();
        v.sweepFlags = work.flags.data();
        return v;
    }
};

// The E-step of case c into the part's sums; the number of its present values. The swept full
// matrix of the pass is formed before the pass (so the parts only read it).
int eStep(const CaseArrays& shared, PartWork& w, const double* caseMatrix, int capacity, int c,
          int n, const EmModel& model) {
    const int k = loadCentredCase(caseMatrix, capacity, c, n, w.view(shared));
    if (k >= 1)
        EmCaseIntoState(w.work, k, n, shared.covariance, shared.fullInverse, shared.currentMeans,
                        gEm.tolerance, model, w.state);
    return k;
}

// Final pass: the case's distance from the means with the full covariance matrix, reported
// when its Wilson-Hilferty deviate exceeds 3.
void reportOutlier(const CaseArrays& a, const char* caseLabels, int c, int k, int n, int p) {
    double distance = 0.0;
    double z = 0.0;
    if (k > 0) {
        FormFullInverse(a.covariance, a.fullInverse, a.sweepFlags, a.sweepScratch, gEm.tolerance, n,
                        p, gEm.fullInverseFormed);
        const int byVariable = 1;
        CaseDistance(a.completedCase, a.currentMeans, a.fullInverse, distance, n, p, byVariable);
        z = WilsonHilfertyDeviate(distance, k);
    }
    if (!(z > kOutlierDeviate) || printLevel() <= 2) return;
    char label[kLabelWidth + 1];
    std::memcpy(label, caseLabels + static_cast<std::size_t>(c - 1) * kLabelWidth, kLabelWidth);
    label[kLabelWidth] = '\0';
    ModuleMessage(kModuleNumber, kModuleMsgEmOutlier, &c, label, &distance, &z);
}

// Final pass in case mode: the completed case on the data scale, or missing values throughout
// for a case without a present value, with its reading number, so that the kernel writes the
// data file's ID of the case beside it. False when the record could not be written.
bool saveCompletedCase(const CaseArrays& a, int c, int k, int n, double* caseRow, int saveUnit) {
    for (int j = 0; j < n; ++j) {
        caseRow[j] = k == 0 ? gEm.missingCode : a.completedCase[j] + a.startMeans[j];
        // A by-group the run driver scaled: the record in data units.
        if (gModule.heldCasesScaled)
            caseRow[j] = unscaledOrMissing(caseRow[j], gModule.buffers.heldCaseExponents[j],
                                           gEm.missingCode);
    }
    int status = 0;
    const int caseNumber = ReadingNumberOf(c);
    WORVCASE_EX(&caseNumber, caseRow, &saveUnit, &status);
    return status == 0;
}

// ----- the pass over the cases, in parts on the kernel's threads -----

// Cases of one round of the pass: between rounds the calling thread looks for Ctrl-C.
constexpr int kCasesPerRound = 1 << 16;
// The fewest cases a part takes: a case costs about n^2 multiply-adds (more with missing
// values), and a part below about a millisecond of work costs more to hand out than it saves.
constexpr std::int64_t kPartWork = std::int64_t{1} << 17;
// Parts of a round for each thread.
constexpr int kPartsPerThread = 4;
// The most bytes the parts' exact sums may take together (at least one part runs).
constexpr std::size_t kMaxPartBytes = std::size_t{64} << 20;

enum class PassOutcome { Done, Interrupted, NoMemory, RecordFailed };

struct PassParts {
    std::vector<PartWork> parts;
    EmPassState total;
    int minimumCases = 1;
    void release() {
        std::vector<PartWork>().swap(parts);
        total = EmPassState();
    }
    bool prepare(int n) {
        const std::size_t stateBytes = EmPassState::bytesFor(n);
        const int byMemory = static_cast<int>(std::max<std::size_t>(kMaxPartBytes / stateBytes, 1));
        // More parts than threads: a thread that the system holds back leaves its parts to the
        // others instead of keeping the round waiting (the sums are the same for any parts).
        const int threads = parallel_threads_ex();
        const int wanted = threads > 1 ? kPartsPerThread * threads : 1;
        const int most = std::max(1, std::min(wanted, byMemory));
        minimumCases = static_cast<int>(
            std::max<std::int64_t>(kPartWork / (static_cast<std::int64_t>(n) * n + 1), 16));
        try {
            parts.resize(static_cast<std::size_t>(most));
        } catch (...) {
            return false;
        }
        for (PartWork& w : parts)
            if (!w.reset(n)) return false;
        return total.reset(n);
    }
};

// The parts of the EM pass in progress (see EstimateEm).
PassParts gEmParts;

struct RoundContext {
    const CaseArrays* shared;
    PassParts* pass;
    const double* caseMatrix;
    int capacity;
    int firstCase;
    int n;
    const EmModel* model;
};

// Runs the E-step of every case with the estimates the pass started from, into the exact sums
// of the pass; in the final pass also the outlier report and the completed cases for SAVE, which
// go case by case on the calling thread, in case order, as they print and write.
PassOutcome runPass(const CaseArrays& a, PassParts& pass, const double* caseMatrix, int capacity,
                    int cases, int n, int p, const EmModel& model, const char* caseLabels,
                    double* caseRow, int saveUnit) {
    gEm.fullInverseFormed = 0;
    FormFullInverse(a.covariance, a.fullInverse, a.sweepFlags, a.sweepScratch, gEm.tolerance, n, p,
                    gEm.fullInverseFormed);
    for (PartWork& w : pass.parts) w.state.clear();
    const bool finalPass = gEm.passState == kPassFinal;
    const bool caseByCase = finalPass && (gEm.saveMode == kSaveModeCases || printLevel() > 2);
    if (caseByCase) {
        PartWork& w = pass.parts.front();
        for (int c = 1; c <= cases; ++c) {
            const int k = eStep(a, w, caseMatrix, capacity, c, n, model);
            const CaseArrays local = w.view(a);
            reportOutlier(local, caseLabels, c, k, n, p);
            if (gEm.saveMode == kSaveModeCases &&
                !saveCompletedCase(local, c, k, n, caseRow, saveUnit))
                return PassOutcome::RecordFailed;
        }
    } else {
        RoundContext context{&a, &pass, caseMatrix, capacity, 1, n, &model};
        const auto body = [](void* raw, int part, std::int64_t first, std::int64_t last) {
            auto& r = *static_cast<RoundContext*>(raw);
            PartWork& w = r.pass->parts[static_cast<std::size_t>(part)];
            for (std::int64_t c = first; c < last; ++c)
                eStep(*r.shared, w, r.caseMatrix, r.capacity, r.firstCase + static_cast<int>(c),
                      r.n, *r.model);
        };
        const int most = static_cast<int>(pass.parts.size());
        for (int first = 1; first <= cases; first += kCasesPerRound) {
            if (first > 1 && InterruptRequested()) return PassOutcome::Interrupted;
            const int round = std::min(kCasesPerRound, cases - first + 1);
            const int parts = std::clamp(round / pass.minimumCases, 1, most);
            context.firstCase = first;
            if (parallel_for_ex(round, parts, body, &context) != 0) return PassOutcome::NoMemory;
        }
    }
    // The parts' sums are exact: their merge, and so the pass, is the same whatever the parts.
    pass.total.clear();
    for (PartWork& w : pass.parts) pass.total.merge(w.state);
    pass.total.finish(gEm.weightSum, gEm.logLikelihood, a.meanSums, a.momentSums);
    return PassOutcome::Done;
}

// ----- step 4: M-step -----

// New covariance (divisor W - 1, or W for the maximum-likelihood estimates) and new means
// from the sums of the pass; false (error 11) when the weight sum is too small.
bool maximisationStep(const CaseArrays& a, int n) {
    if (EmMaximisation(gEm.weightSum, a.momentSums, a.meanSums, a.covariance, gEmMaximumLikelihood,
                       n))
        return true;
    closeHistory();
    ModuleError(kModuleNumber, kModuleErrEmWeightTooSmall);
    return false;
}

// ----- step 5: convergence -----

void convergenceStep(const CaseArrays& a, int n, int iterations, double convergence) {
    if (gEm.passState == kPassFinal) {
        gEm.passState = kPassDone;
        return;
    }
    const double previousChange = gEm.change;
    const double previousMinusTwoLogL = gEm.minusTwoLogL;
    int limitExceeded = 0;
    CheckEmConvergence(a.currentMeans, a.meanSums, n, gEm.pass, iterations, convergence, gEm.change,
                       gEm.passState, limitExceeded);
    if (limitExceeded) gEm.passState = kPassDone;
    gEm.minusTwoLogL = -2.0 * gEm.logLikelihood + gModule.heldMinusTwoLogLShift;
    addHistoryRow();
    if (gEm.passState != kPassIterating) closeHistory();
    if (limitExceeded) {
        const int zero = 0;
        ModuleMessage(kModuleNumber, kModuleMsgEmIterationLimit, &zero, nullptr, &previousChange,
                      &previousMinusTwoLogL);
    }
}

// Step 6: the new estimates become the current ones; the sums start again from zero.
void carryOver(const CaseArrays& a, int n, int p) {
    for (int e = 0; e < p; ++e) a.momentSums[e] = 0.0;
    for (int j = 0; j < n; ++j) {
        a.currentMeans[j] = a.meanSums[j];
        a.meanSums[j] = 0.0;
    }
}

// ----- step 7: missing-data patterns and Little's test -----

struct PatternContext {
    const double* caseMatrix;
    int capacity;
    int n;
    const CaseArrays* arrays;
    bool tableOpen;
    int row;
    int presentTotal;  // K
    double chiSquare;  // X^2
};

void addPatternRow(PatternContext& pc, int count, const char* text, int length) {
    if (printLevel() <= 2) return;
    const int integerKind = kTableInteger, textKind = kTableText;
    const int countWidth = 5, noDecimals = 0;
    const int countColumn = 0, textColumn = 1;
    const int countPlacement = 0, textPlacement = 8;
    TABLE_ELEMENT(&count, &integerKind, &countWidth, &noDecimals, &pc.row, &countColumn,
                  &countPlacement);
    TABLE_ELEMENT(text, &textKind, &length, &noDecimals, &pc.row, &textColumn, &textPlacement);
    ++pc.row;
}

// One pattern: its row of the table and its term n_P d_P of Little's statistic, d_P the
// distance of the pattern's means from the EM means in the metric of the pattern's block of
// the EM covariance matrix.
void visitPattern(void* context, int firstCase, int count, const double* sums) {
    PatternContext& pc = *static_cast<PatternContext*>(context);
    const CaseArrays& a = *pc.arrays;
    const int n = pc.n;
    double* patternVector = a.completedCase;
    int k = 0;
    for (int j = 1; j <= n; ++j) {
        const bool here = isPresent(pc.caseMatrix[columnMajorIndex(firstCase, j, pc.capacity)]);
        if (here) ++k;
        patternVector[j - 1] = here ? sums[j - 1] / count - a.startMeans[j - 1] : gEm.missingCode;
    }

    char text[kPatternTextWidth + 1];
    const int length = n < kPatternTextWidth ? n : kPatternTextWidth;
    for (int j = 0; j < length; ++j) text[j] = isPresent(patternVector[j]) ? 'X' : '.';
    text[length] = '\0';
    addPatternRow(pc, count, text, length);

    pc.presentTotal += k;
    if (k == 0) return;
    const double distance = EmPatternDistance(patternVector, k, n, a.covariance, a.currentMeans,
                                              gEm.tolerance, a.fullInverse, a.sweepFlags,
                                              a.sweepScratch);
    pc.chiSquare += count * distance;
}

void missingPatterns(const double* caseMatrix, int capacity, int cases, int n,
                     const CaseArrays& a) {
    PatternContext pc{caseMatrix, capacity, n, &a, false, 1, 0, 0.0};
    if (printLevel() > 2) {
        const int kind = 0;
        BEGIN_TABLE(&kind);
        headingElement(kModuleHeadPatternCount, kTableHeading, 0, 0, 0);
        headingElement(kModuleHeadPatternText, kTableHeading, 0, 1, 0);
        headingElement(kModuleHeadPatternTable, kTableLastHeading, 0, 2, 0);
        pc.tableOpen = true;
    }
    // The grouped search needs O(N) integers from the kernel; without them the direct scan
    // gives the same report.
    if (!VisitPatternsGrouped(caseMatrix, capacity, cases, n, a.meanSums, visitPattern, &pc) &&
        !VisitPatternsDirect(caseMatrix, capacity, cases, n, a.meanSums, visitPattern, &pc)) {
        if (pc.tableOpen) END_TABLE();
        ModuleError(gModule.commonCatalog, kCommonErrNoMemory);
        return;
    }
    for (int j = 0; j < n; ++j) a.meanSums[j] = 0.0;
    if (pc.tableOpen) END_TABLE();

    int df = pc.presentTotal - n;
    double probability = gEm.missingCode;
    if (df > 0) {
        const double degrees = df;
        const int code = kDistChiSquare;
        // P = 1 - F(X²), asked for as the upper tail so that a tiny P is not rounded to 0.
        probability = CDFC_EX(&pc.chiSquare, &degrees, &degrees, &code);
    }
    if (printLevel() > 1)
        ModuleMessage(kModuleNumber, kModuleMsgEmMcarTest, &df, nullptr, &pc.chiSquare,
                      &probability);
}

// ----- step 9: the matrix the command asked for -----

void convertResult(double* covariance, double* sd, int commandCode, int n, int p) {
    if (commandCode == kCommandSscp) {
        for (int e = 0; e < p; ++e) covariance[e] *= gEm.weightSum;
    } else if (commandCode == kCommandPearson) {
        for (int i = 1; i <= n; ++i) sd[i - 1] = std::sqrt(covariance[packedIndex(i, i)]);
        for (int i = 1; i <= n; ++i) {
            for (int j = 1; j <= i; ++j) {
                double& r = covariance[packedIndex(i, j)];
                const double si = sd[i - 1];
                const double sj = sd[j - 1];
                r = si > 0.0 && sj > 0.0 ? r / (si * sj) : gEm.missingCode;
            }
        }
    }
}

}  // namespace

void SetEmMaximumLikelihood(bool maximumLikelihood) { gEmMaximumLikelihood = maximumLikelihood; }

void EstimateEm(double* completedCase, double* centredCase, double* currentMeans, double* meanSums,
                double* startMeans, double* resultMatrix, double* momentSums, double* fullInverse,
                double* stepScratch, const int& cases, const int& /*ld*/, const int& p,
                const int& n, const int& distributionGiven, const int& normalGiven,
                const double& normalValue1, const double& normalValue2, const double& tDegrees,
                const int& capacity, double* caseMatrix, const int& iterations,
                const double& convergence, const int& commandCode, char* caseLabels,
                double* auxMatrix, double* sweepScratch, float* floatWork, const double& tolerance,
                const int& saveUnit, char* /*nameBuffer*/, double* caseRow,
                const int& /*nameWidth*/, const int& /*maxVariables*/) {
    gEm = EmCall{};
    gEm.missingCode = MissingCode();
    gEm.saveMode = INQSAV_EX();
    gEm.tolerance = static_cast<float>(tolerance);

    // Presence flags of one case, from the module allocator like every other array, so that the
    // memory limit covers them; released on every way out of the routine.
    ModuleArrayHolder<unsigned char> presentFlags(static_cast<std::size_t>(n));
    if (!presentFlags.array) {
        ModuleError(gModule.commonCatalog, kCommonErrNoMemory);
        return;
    }
    if (!countPairs(caseMatrix, capacity, cases, n, resultMatrix, auxMatrix, presentFlags.array))
        return;
    if (!centreStartingMeans(currentMeans, meanSums, startMeans, n)) return;

    const CaseArrays a{completedCase, centredCase,  currentMeans, meanSums,
                       startMeans,    resultMatrix, momentSums,   fullInverse,
                       stepScratch,   sweepScratch, floatWork};
    const EmModel model{distributionGiven, normalGiven, normalValue1, normalValue2, tDegrees};
    // Module-wide, not on this frame: a kernel halt leaves the routine without unwinding it, and
    // the parts' sums must not be lost then (they are released or reused by the next EM).
    PassParts& pass = gEmParts;
    struct ReleaseOnReturn {
        PassParts& parts;
        ~ReleaseOnReturn() { parts.release(); }
    } releaseOnReturn{pass};
    pass.release();
    if (!pass.prepare(n)) {
        ModuleError(gModule.commonCatalog, kCommonErrNoMemory);
        return;
    }
    openHistory();
    while (gEm.passState != kPassDone) {
        ++gEm.pass;
        // One tick per pass out of the iteration limit (and the final pass): convergence
        // before the limit ends the bar early.
        ShowProgress(gEm.pass, iterations + 1, kProgressComputation);
        if (InterruptRequested()) {
            closeHistory();
            ReportInterrupt();
            return;
        }
        const PassOutcome outcome = runPass(a, pass, caseMatrix, capacity, cases, n, p, model,
                                            caseLabels, caseRow, saveUnit);
        if (outcome != PassOutcome::Done) {
            closeHistory();
            if (outcome == PassOutcome::Interrupted) ReportInterrupt();
            if (outcome == PassOutcome::NoMemory)
                ModuleError(gModule.commonCatalog, kCommonErrNoMemory);
            return;
        }
        if (!maximisationStep(a, n)) return;
        convergenceStep(a, n, iterations, convergence);
        carryOver(a, n, p);
    }
    closeHistory();

    missingPatterns(caseMatrix, capacity, cases, n, a);
    for (int j = 0; j < n; ++j) currentMeans[j] += startMeans[j];
    convertResult(resultMatrix, stepScratch, commandCode, n, p);
}
