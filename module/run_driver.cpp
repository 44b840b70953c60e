// The run driver: derives the run settings from the parsed command, writes the matrix-file
// header, and for every by-group sizes the work arrays, reads the cases block by block, hands
// each block to the one measure routine the command selects, and prints and saves the results.
// It is the only place that knows which routine runs for which command.
#include "module/run_driver.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "estimation/em.h"
#include "estimation/hadi.h"
#include "graph/quick_plot.h"
#include "measures/binary.h"
#include "measures/block_parts.h"
#include "measures/exact_distances.h"
#include "measures/group_state.h"
#include "measures/moments.h"
#include "measures/polychoric.h"
#include "measures/power_scaling.h"
#include "measures/ranks.h"
#include "module/buffer_plan.h"
#include "module/command_codes.h"
#include "module/module_memory.h"
#include "module/module_messages.h"
#include "module/module_state.h"
#include "module/partial_controls.h"
#include "platform/packed_matrix.h"
#include "module/result_output.h"
#include "module/significance.h"
#include "platform/kernel_services.h"
#include "reader/case_reader.h"

namespace {

// TETRACHORIC needs only its pair tables, which are sums of whole counts and so the same to the
// bit whatever the blocks: a by-group of more cases than this is read in blocks of this many
// (its cases replicated by frequency as always), so that its memory does not grow with the
// data. Smaller by-groups keep their one block.
constexpr int kDefaultTetrachoricBlockRows = 1 << 20;
int gTetrachoricBlockRows = kDefaultTetrachoricBlockRows;
// The largest case total of a by-group: what a case count can hold.
constexpr int kMaxCaseTotal = std::numeric_limits<int>::max();

// Settings of the run that follow from the method and the options.
void deriveRunSettings(RunState& run) {
    CommandOptions& o = run.options;
    run.skipIncomplete = o.listwise;
    run.dispatchCode = run.commandCode;
    if (isHadiMethod(o.methodCode)) {
        run.skipIncomplete = 1;
        if (o.listwise == 0) {
            ModuleMessage(kModuleNumber, kModuleMsgHadiForcesListwise);
            o.listwise = 1;
        }
    }
    if (o.partialControls > 0 && o.listwise == 0) {
        ModuleMessage(kModuleNumber, kModuleMsgPartialForcesListwise);
        o.listwise = 1;
        run.skipIncomplete = 1;
    }
    if (isEmMethod(o.methodCode)) {
        run.skipIncomplete = 0;
        run.dispatchCode = kCommandCovariance;
    }
    const int m = o.methodCode;
    run.expandByFrequency = holdsWholeGroup(m) ? 1 : 0;
    if (run.expandByFrequency == 1) run.weightVariable = 0;
    run.p = static_cast<int>(packedSize(run.n));
}

// The form of the matrix file; a listwise PEARSON that saves its variables' standard deviations
// accumulates as SSCP and finishes the correlations itself, so the sums of squares are seen.
void deriveSaveSettings(RunState& run) {
    run.saveForm = run.saveUnit > 0 ? INQSAVEFORM_EX() : kSaveFormLower;
    run.pearsonFromSums = run.options.methodCode == kCommandPearson && run.options.listwise == 1 &&
                                  NeedsVariableMoments(run)
                              ? 1
                              : 0;
    if (run.pearsonFromSums != 0) run.dispatchCode = kCommandSscp;
}

// The notes on the frequency and weight variables in force.
void printVariableNotes(const RunState& run) {
    const int variables[2] = {run.frequencyVariable, run.weightVariable};
    const int notes[2] = {kNoteFrequency, kNoteWeight};
    for (int k = 0; k < 2; ++k) {
        if (variables[k] <= 0) continue;
        char name[16];
        std::memset(name, ' ', sizeof name);
        const int mode = 1;
        INQVARNAME_EX(&variables[k], name, &gModule.nameWidth, &mode, &run.fileId);
        NULLTERM_EX(name, &gModule.nameWidth);
        ModuleMessage(kVariableNoteCatalog, notes[k], nullptr, name);
    }
}

// Sizes and zeroes the work arrays of one by-group; false when memory ran out.
bool sizeGroupBuffers(RunState& run) {
    ModuleBuffers& b = gModule.buffers;
    const std::size_t n = static_cast<std::size_t>(run.n);
    const std::size_t p = static_cast<std::size_t>(run.p);
    // The case row comes first, before N and L are known. It holds one case of the file, one
    // value a file variable (and EM's completed case, of the n selected variables): sized by the
    // file's own variables, not by the most a file may have (over 100,000), which every command
    // would otherwise take.
    const std::size_t rowValues = std::max<std::size_t>(
        {static_cast<std::size_t>(std::max(run.fileVariables, 0)), n, 1});
    if (!ResizeModuleBuffer(b.caseRow, rowValues)) return false;

    run.fileCases = run.expandByFrequency == 1 ? NCASES_EX(&run.fileId)
                                               : N_FILE_CASES_EX(&run.fileId);
    if (INQERR_EX() != 0) return false;  // a case total beyond the limit, reported
    const int m = run.options.methodCode;
    run.blockCapacity = run.fileCases;
    if (run.fileCases > kMaxBlockRows && !holdsWholeGroup(m)) run.blockCapacity = kMaxBlockRows;
    if (m == kCommandTetrachoric && run.fileCases > gTetrachoricBlockRows)
        run.blockCapacity = gTetrachoricBlockRows;
    // S2 to S6 count whole frequencies too, the same to the bit whatever the blocks: with more
    // than one thread their blocks are made large enough to be counted in parts on the threads
    // (measures/block_parts.h); one thread keeps the blocks of 1000 cases.
    if (isSimilarityCommand(m) && run.blockCapacity == kMaxBlockRows && parallel_threads_ex() > 1)
        run.blockCapacity = std::min(run.fileCases,
                                     rowsForAllParts(packedSize(run.n), kMaxBlockRows));
    // SSCP, COVARIANCE and PEARSON of unweighted cases, LISTWISE (and PAIRWISE without a
    // frequency variable), keep exact sums, which merge to the same bits however the cases fall
    // into blocks and parts: with more than one thread their blocks too are made large enough to
    // be summed in parts on the threads.
    const bool exactSums = run.options.listwise != 0 || run.frequencyVariable <= 0;
    // A wide list's part of 2^21 updates is a few hundred cases, and merging a part's exact sums
    // of every pair costs about as much as adding 30 cases to them, on the calling thread: its
    // blocks hold at least 4,096 cases a part (within 64 MB), so the merges stay a few per cent.
    if (isMeanCommand(m) && exactSums && run.weightVariable == 0 &&
        run.blockCapacity == kMaxBlockRows && parallel_threads_ex() > 1) {
        constexpr std::size_t kWideBlockBytes = std::size_t{64} << 20;
        const std::size_t wideRows = std::min<std::size_t>(
            std::size_t{4096} * kMaxBlockParts, kWideBlockBytes / ((n + 2) * sizeof(double)));
        const int minimumRows = static_cast<int>(std::max<std::size_t>(kMaxBlockRows, wideRows));
        run.blockCapacity = std::min(run.fileCases,
                                     rowsForAllParts(packedSize(run.n), minimumRows));
    }
    // The distances' exact sums (LISTWISE and PAIRWISE, with a weight or none) merge so too;
    // their blocks are a quarter as large, since a pass as cheap as CITY's is slower on two
    // processors than on one when it reads a block too large for the caches (measured at
    // 1,000,000 x 10, bench/distance_runs.sh).
    if (isDistanceCommand(m) && run.blockCapacity == kMaxBlockRows && parallel_threads_ex() > 1)
        run.blockCapacity = std::min(
            run.fileCases,
            std::max(kMaxBlockRows, rowsForAllParts(packedSize(run.n), kMaxBlockRows) / 4));
    const bool pairwise = run.options.listwise == 0;
    BufferDimensions d;
    d.n = n;
    d.p = p;
    d.blockCapacity = static_cast<std::size_t>(std::max(run.blockCapacity, 0));
    d.fileCases = static_cast<std::size_t>(std::max(run.fileCases, 0));
    d.pairwise = pairwise;
    if (!SizePlannedBuffers(FamilyOf(m, pairwise), d)) {
        // The large blocks of the parts are a speed-up only: without their memory, the blocks of
        // 1000 cases give the same results.
        if (run.blockCapacity <= kMaxBlockRows || holdsWholeGroup(m)) return false;
        run.blockCapacity = kMaxBlockRows;
        d.blockCapacity = static_cast<std::size_t>(kMaxBlockRows);
        if (!SizePlannedBuffers(FamilyOf(m, pairwise), d)) return false;
    }

    // Buffers of the options rather than of the command family.
    if (NeedsVariableMoments(run) && !ResizeModuleBuffer(b.variableMoments, 3 * n)) return false;
    if (isEstimationMethod(m) && !(ResizeModuleBuffer(b.heldCaseExponents, n) &&
                                   ResizeModuleBuffer(b.heldScaledVariances, n)))
        return false;
    if (run.commandCode == kCommandPolychoric && gModule.prob != 0 &&
        !ResizeModuleBuffer(b.probabilities, p))
        return false;
    if (HasSignificance(run.commandCode)) {
        if (gModule.prob != 0 && !ResizeModuleBuffer(b.probabilities, p)) return false;
        if (gModule.ci != 0 &&
            !(ResizeModuleBuffer(b.lowerLimits, p) && ResizeModuleBuffer(b.upperLimits, p)))
            return false;
    }
    return true;
}

// Hands one block to the measure routine of the command.
void dispatchBlock(RunState& run, int casesInBlock, int blockState) {
    ModuleBuffers& b = gModule.buffers;
    const int m = run.options.methodCode;
    const int L = run.blockCapacity;
    if (isMomentCommand(run.dispatchCode)) {
        if (run.options.listwise == 1) {
            AccumulateListwise(b.resultMatrix, b.caseMatrix, b.workA, b.auxMatrix,
                               run.frequencyVariable, run.weightVariable, casesInBlock, L, run.n,
                               run.dispatchCode, blockState);
            if (run.pearsonFromSums != 0 && blockState > 0 && INQERR_EX() == 0) {
                StoreVariableMoments(run);
                FinishPearsonFromSscp(b.resultMatrix, b.workA, b.auxMatrix, run.n);
            }
        } else {
            AccumulatePairwise(b.resultMatrix, b.caseMatrix, b.workA, b.workC, b.auxMatrix, run.p,
                               run.frequencyVariable, run.weightVariable, casesInBlock, L, run.n,
                               run.commandCode, blockState);
        }
    }
    if (isBinaryCommand(m)) {
        const int selector = run.commandCode - kBinarySelectorOffset;
        AccumulateBinary(b.resultMatrix, b.caseMatrix, b.auxMatrix, b.workA, blockState, L, run.p,
                         casesInBlock, run.n, run.frequencyVariable, selector);
    }
    switch (m) {
        case kCommandSpearman:
            ComputeSpearman(b.resultMatrix, b.caseMatrix, b.workA, b.workB, b.auxMatrix, b.intWorkA,
                            b.intWorkB, L, run.p, run.casesTotal, run.n);
            break;
        case kCommandGamma:
            ComputeGamma(b.resultMatrix, b.caseMatrix, b.auxMatrix, L, run.p, run.casesTotal,
                         run.n);
            break;
        case kCommandMu2:
            ComputeMu2(b.resultMatrix, b.caseMatrix, b.auxMatrix, L, run.p, run.casesTotal, run.n);
            break;
        case kCommandPolychoric:
            ComputePolychoric(b.resultMatrix, b.caseMatrix, b.auxMatrix,
                              gModule.prob != 0 ? b.probabilities : nullptr, L, run.casesTotal,
                              run.n);
            break;
        case kCommandTau:
            ComputeTau(b.resultMatrix, b.caseMatrix, b.workA, b.workB, b.auxMatrix, b.intWorkA,
                       b.intWorkB, L, run.p, run.casesTotal, run.n);
            break;
        default: break;
    }
}

// Outcome of the block loop of one by-group. NoResult: the data of the by-group give no matrix
// (no case, or a HADI search that failed; the reason is printed). Abandoned: an interrupt or a
// failure stopped the by-group.
enum class GroupOutcome { Finished, NoResult, Abandoned, StopCommand };

GroupOutcome runHadi(RunState& run, int casesInBlock) {
    ModuleBuffers& b = gModule.buffers;
    float* floatWork = ObtainModuleArray<float>(static_cast<std::size_t>(run.n));
    if (!floatWork) {
        ModuleError(gModule.commonCatalog, kCommonErrNoMemory);
        return GroupOutcome::StopCommand;
    }
    const int vPlus2 = run.n + 2;
    EstimateHadi(b.caseMatrix, b.workA, b.resultMatrix, b.workB, b.workC, floatWork, b.workE,
                 b.workF, b.intWorkA, run.blockCapacity, casesInBlock, run.n, run.p, vPlus2,
                 run.options.tolerance, run.commandCode, run.hadiCount);
    ReleaseModuleArray(floatWork);
    PrintHadiReport(run);
    // After a failed search the matrix is a swept intermediate, meaningless to the user: the
    // group ends with the message that explains the failure. A search interrupted before its
    // growth has no subset either and abandons the by-group.
    if (run.hadiCount <= 0)
        return INQERR_EX() != 0 ? GroupOutcome::Abandoned : GroupOutcome::NoResult;
    if (!MarkOutlyingCases(b.intWorkA, b.intWorkB, run.hadiCount, casesInBlock, run.fileId)) {
        ModuleError(gModule.commonCatalog, kCommonErrNoMemory);
        return GroupOutcome::StopCommand;
    }
    return GroupOutcome::Finished;
}

// A variable that takes one value over the cases HADI keeps, though not over every case, is an
// exact fit: the kept cases lie on the hyperplane x = c, which is said (as robust estimators
// say it), together with the correlations it leaves undefined under PEARSON. The search gave
// such a variable the mean c and zero sums (so PEARSON's row is missing); a variable constant
// over every case is simply constant and dropped from the distances, and gets no note.
void noteHadiExactFit(const RunState& run, int cases) {
    if (run.hadiCount <= 0) return;
    if (const char* hyperplane = HadiHyperplane())
        ModuleMessage(kModuleNumber, kModuleMsgHadiSingularSubset, &run.hadiCount, hyperplane);
    const ModuleBuffers& b = gModule.buffers;
    for (int j = 1; j <= run.n; ++j) {
        const double diagonal = b.resultMatrix[packedIndex(j, j)];
        const bool noVariance = run.commandCode == kCommandPearson ? diagonal == gModule.missingCode
                                                                   : diagonal == 0.0;
        if (!noVariance) continue;
        const double* column = b.caseMatrix + columnMajorIndex(1, j, run.blockCapacity);
        bool constantOverAll = true;
        for (int c = 1; c < cases && constantOverAll; ++c) constantOverAll = column[c] == column[0];
        if (constantOverAll) continue;
        char name[kNameInsertBytes];
        VariableNameInsert(run.variableList[j - 1], run.fileId, name);
        const int message = run.commandCode == kCommandPearson ? kModuleMsgHadiExactFitPearson
                                                               : kModuleMsgHadiExactFit;
        ModuleMessage(kModuleNumber, message, &run.hadiCount, name, &b.workA[j - 1]);
    }
}

// EM estimates nothing for a variable that has no value in the by-group: false (error printed,
// naming the first such variable) when there is one.
bool everyVariableHasAValue(const RunState& run, int cases) {
    const ModuleBuffers& b = gModule.buffers;
    for (int j = 1; j <= run.n; ++j) {
        bool present = false;
        for (int c = 1; c <= cases && !present; ++c)
            present = b.caseMatrix[columnMajorIndex(c, j, run.blockCapacity)] !=
                      gModule.missingCode;
        if (present) continue;
        char name[64];
        std::memset(name, 0, sizeof name);
        const int mode = 1;
        CVARNAME(&run.variableList[j - 1], name, &gModule.nameWidth, &mode, &run.fileId);
        ModuleError(kModuleNumber, kModuleErrEmVariableWithoutValues, nullptr, name);
        return false;
    }
    return true;
}

GroupOutcome runEm(RunState& run, int casesInBlock) {
    ModuleBuffers& b = gModule.buffers;
    if (!everyVariableHasAValue(run, casesInBlock)) return GroupOutcome::NoResult;
    float* floatWork = ObtainModuleArray<float>(static_cast<std::size_t>(run.n));
    if (!floatWork) {
        ModuleError(gModule.commonCatalog, kCommonErrNoMemory);
        return GroupOutcome::StopCommand;
    }
    const int p = run.p;
    SetEmMaximumLikelihood(run.options.maximumLikelihood != 0);
    EstimateEm(b.workE, b.workF, b.workA, b.workB, b.workC, b.resultMatrix, b.workD, b.workD + p,
               b.workD + 2 * p, casesInBlock, run.n, p, run.n, run.options.distributionGiven,
               run.options.normalGiven, run.options.normalValue1, run.options.normalValue2,
               run.options.tDegrees, run.blockCapacity, b.caseMatrix, run.options.iterations,
               run.options.convergence, run.commandCode, b.caseLabels, b.auxMatrix, b.workD + 3 * p,
               floatWork, run.options.tolerance, run.saveUnit, run.nameBuffer, b.caseRow,
               gModule.nameWidth, gModule.maxVariables);
    ReleaseModuleArray(floatWork);
    return GroupOutcome::Finished;
}

// HADI and EM hold the whole by-group: a variable whose values lie beyond 2^+-256 is scaled
// in place by a power of two (exact) before the estimation, so that its squares and products
// stay in range; the estimates are scaled back by unscaleEstimates. Ordinary data stay as read.
void scaleHeldCases(RunState& run, int cases) {
    ModuleBuffers& b = gModule.buffers;
    gModule.heldCasesScaled = false;
    gModule.heldMinusTwoLogLShift = 0.0;
    long double presentExponents = 0.0L;
    for (int j = 1; j <= run.n; ++j) {
        double* column = b.caseMatrix + columnMajorIndex(1, j, run.blockCapacity);
        double largest = 0.0;
        long present = 0;
        for (int c = 0; c < cases; ++c) {
            if (column[c] == gModule.missingCode) continue;
            largest = std::max(largest, std::fabs(column[c]));
            ++present;
        }
        const int e = scaleExponentOfLargest(largest);
        gModule.buffers.heldCaseExponents[j - 1] = e;
        if (e == 0) continue;
        gModule.heldCasesScaled = true;
        presentExponents += static_cast<long double>(e) * present;
        for (int c = 0; c < cases; ++c)
            if (column[c] != gModule.missingCode) column[c] = scaledBy(column[c], e);
    }
    // -2 log L of the data = -2 log L of the scaled values + 2 ln 2 * sum of their exponents.
    gModule.heldMinusTwoLogLShift = static_cast<double>(2.0L * presentExponents *
                                                        0.693147180559945309417232121458L);
}

// The estimates of a scaled by-group in data units: the means by 2^e_j, SSCP and covariance
// elements by 2^(e_i + e_j) (missing when they do not fit a double); correlations and distances
// do not depend on the scale.
void unscaleEstimates(RunState& run) {
    if (!gModule.heldCasesScaled) return;
    ModuleBuffers& b = gModule.buffers;
    const int* e = b.heldCaseExponents;
    for (int j = 0; j < run.n; ++j)
        b.workA[j] = unscaledOrMissing(b.workA[j], e[j], gModule.missingCode);
    for (int j = 1; j <= run.n; ++j)
        b.heldScaledVariances[j - 1] = b.resultMatrix[packedIndex(j, j)];
    if (run.commandCode == kCommandSscp || run.commandCode == kCommandCovariance)
        for (int i = 1; i <= run.n; ++i)
            for (int j = 1; j <= i; ++j) {
                double& element = b.resultMatrix[packedIndex(i, j)];
                element = unscaledOrMissing(element, e[i - 1] + e[j - 1], gModule.missingCode);
            }
    gModule.heldCasesScaled = false;
}

// Reads the blocks of the current by-group and hands them on until the data end or the
// estimation has run.
GroupOutcome runBlockLoop(RunState& run) {
    ModuleBuffers& b = gModule.buffers;
    const int m = run.options.methodCode;
    int blockState = kBlockMore;
    int caseCounter = 0;
    run.casesTotal = 0;
    run.hadiCount = 0;
    ResetCasesLeftOut();
    ForgetReplicates();
    SetReadingStage(holdsWholeGroup(m) ? kProgressReading : kProgressWholeWork);
    // The quick plot marks HADI's outlying cases, and EM's completed cases carry their ID, by
    // their place among the by-group's cases.
    NumberHeldCases(isEstimationMethod(m) ? b.intWorkB : nullptr);
    for (;;) {
        const int labelSource = isEstimationMethod(m) ? (run.idVariable > 0 ? run.idVariable : -1)
                                                      : 0;
        int casesInBlock = 0;
        ReadCaseBlock(run.nameBuffer, b.caseRow, b.caseMatrix, run.variableList, b.caseLabels,
                      run.frequencyVariable, run.weightVariable, labelSource, gModule.nameWidth,
                      run.blockCapacity, run.n, casesInBlock, run.skipIncomplete, caseCounter,
                      run.fileCases, run.expandByFrequency);
        if (INQERR_EX() != 0) return GroupOutcome::Abandoned;
        run.casesTotal += casesInBlock;
        // A part of the data whose cases of the group all miss a value still hands over its
        // (empty) state and the cases it left out: another part may hold the group's cases.
        if (run.casesTotal <= 0 && INQSTATEIO_EX() != kStatesOut) {
            ModuleError(kModuleNumber, kModuleErrNoCases);
            return GroupOutcome::NoResult;
        }
        if (holdsWholeGroup(m) && run.blockCapacity >= run.fileCases &&
            INQEOF_EX(&run.fileId) == 0) {
            // The block is sized for the whole by-group, so it is full with its last case; but
            // the end of the data is met only by the next read request. That request stores
            // nothing, and the block goes to the measure as the last one: its sums are
            // finished before HADI or EM starts from them, and the rank measures run once.
            int casesAfterEnd = 0;
            ReadCaseBlock(run.nameBuffer, b.caseRow, b.caseMatrix, run.variableList, b.caseLabels,
                          run.frequencyVariable, run.weightVariable, labelSource, gModule.nameWidth,
                          run.blockCapacity, run.n, casesAfterEnd, run.skipIncomplete, caseCounter,
                          run.fileCases, run.expandByFrequency);
            if (INQERR_EX() != 0) return GroupOutcome::Abandoned;
        }
        if (INQEOF_EX(&run.fileId) != 0)
            blockState = blockState == kBlockMore ? kBlockLast : kBlockEstimated;
        if (isEstimationMethod(m)) scaleHeldCases(run, casesInBlock);
        dispatchBlock(run, casesInBlock, blockState);
        if (isHadiMethod(m)) {
            const GroupOutcome outcome = runHadi(run, casesInBlock);
            if (outcome != GroupOutcome::Finished) return outcome;
            blockState = kBlockEstimated;
        }
        if (isEmMethod(m)) {
            const GroupOutcome outcome = runEm(run, casesInBlock);
            if (outcome != GroupOutcome::Finished) return outcome;
            blockState = kBlockEstimated;
        }
        if (isEstimationMethod(m)) unscaleEstimates(run);
        if (isHadiMethod(m)) noteHadiExactFit(run, casesInBlock);
        if (INQERR_EX() != 0) return GroupOutcome::Abandoned;
        if (isFinalBlock(blockState)) return GroupOutcome::Finished;
        // A block that stored no case without meeting the end of the data cannot make progress.
        if (casesInBlock == 0) return GroupOutcome::Abandoned;
    }
}

// ----- a distributed run: the states handed out and in -----

// Only the exact moment passes and the 0/1 measures' tables have a state another process can
// merge.
bool exchangesStates(const RunState& run) {
    const int m = run.options.methodCode;
    return ((isMeanCommand(m) || isDistanceCommand(m)) && m == run.commandCode) ||
           isBinaryCommand(m);
}

// The kind of the by-group states of the run's pass (measures/group_state.h).
int groupStateKind(const RunState& run) {
    if (isBinaryCommand(run.options.methodCode)) return kGroupStateBinary;
    const bool listwise = run.options.listwise != 0;
    if (isDistanceCommand(run.commandCode))
        return listwise ? kGroupStateDistanceListwise : kGroupStateDistancePairwise;
    return listwise ? kGroupStateListwise : kGroupStatePairwise;
}

// Why the pass did not keep exact sums, for the error's insert.
const char* inexactReason(const RunState& run) {
    if (run.weightVariable > 0 && !isDistanceCommand(run.commandCode))
        return "a weight variable is in force";
    if (run.options.listwise == 0 && run.frequencyVariable > 0 &&
        !isDistanceCommand(run.commandCode))
        return "PAIRWISE with a frequency variable";
    if (run.frequencyVariable > 0)
        return "a value is not finite, a frequency is not a whole number from 1 to 2^20, or the "
               "values span more binary places than the sums hold";
    return "a value is not finite, or a variable's values span more binary places than the "
           "sums hold";
}

// Hands the finished pass's state of by-group `group` to the caller instead of its results.
// False stops the command (the error printed).
bool handStateOut(const RunState& run, int group) {
    std::vector<unsigned char> state;
    std::vector<unsigned char> bytes;
    const int listwise = run.options.listwise;
    const bool binary = isBinaryCommand(run.options.methodCode);
    if (binary && !BinaryStateBytes(gModule.buffers.workA, gModule.buffers.auxMatrix, run.n,
                                    run.casesTotal, state)) {
        ModuleError(gModule.commonCatalog, kCommonErrNoMemory);  // its counts are whole
        return false;
    }
    const bool held = binary || (isDistanceCommand(run.commandCode)
                                     ? ExactDistanceStateBytes(listwise == 0 ? 1 : 0, state)
                                     : ExactMomentStateBytes(listwise, state));
    if (!held) {
        ModuleError(kModuleNumber, kModuleErrStateNotExact, nullptr, inexactReason(run));
        return false;
    }
    if (!MakeGroupState(groupStateKind(run), CasesLeftOut(), state, bytes)) {
        ModuleError(gModule.commonCatalog, kCommonErrNoMemory);
        return false;
    }
    const auto size = static_cast<std::int64_t>(bytes.size());
    if (PUTSTATE_EX(&group, bytes.data(), &size) == 0) {
        ModuleError(gModule.commonCatalog, kCommonErrNoMemory);
        return false;
    }
    return true;
}

// Finishes by-group `group` from the state handed in, as its last block would have finished
// it, without reading its cases.
GroupOutcome finishFromState(RunState& run, int group) {
    ModuleBuffers& b = gModule.buffers;
    ResetCasesLeftOut();
    const std::int64_t size = INQSTATESIZE_EX(&group);
    std::vector<unsigned char> bytes;
    GroupStateView view;
    const int listwise = run.options.listwise;
    const bool binary = isBinaryCommand(run.options.methodCode);
    const int kind = groupStateKind(run);
    bool read = false;
    try {
        if (size > 0) {
            bytes.resize(static_cast<std::size_t>(size));
            read = GETSTATE_EX(&group, bytes.data(), &size) != 0 &&
                   ReadGroupState(bytes.data(), bytes.size(), view) && view.kind == kind;
        }
    } catch (const std::bad_alloc&) {
        ModuleError(gModule.commonCatalog, kCommonErrNoMemory);
        return GroupOutcome::StopCommand;
    }
    if (read) {
        SetCasesLeftOut(static_cast<int>(std::min<std::int64_t>(view.leftOut, kMaxCaseTotal)));
        std::int64_t casesRead = 1;
        if (binary) {
            const int selector = run.commandCode - kBinarySelectorOffset;
            read = FinishBinaryFromState(view.state, view.stateSize, b.resultMatrix, b.workA,
                                         b.auxMatrix, run.n, selector, casesRead);
        } else if (isDistanceCommand(run.commandCode)) {
            std::int64_t cases = 0;
            read = FinishDistancesFromState(view.state, view.stateSize, run.commandCode,
                                            listwise == 0 ? 1 : 0, run.n, run.p, b.resultMatrix,
                                            b.workA, b.auxMatrix, cases);
            if (read && cases == 0) {
                ModuleError(kModuleNumber, kModuleErrNoCases);
                return GroupOutcome::NoResult;
            }
        } else if (listwise != 0) {
            std::int64_t cases = 0;
            read = FinishListwiseFromState(view.state, view.stateSize, b.resultMatrix, b.workA,
                                           b.auxMatrix, run.n, run.dispatchCode, cases);
            if (read && cases == 0) {
                ModuleError(kModuleNumber, kModuleErrNoCases);
                return GroupOutcome::NoResult;
            }
            if (read && run.pearsonFromSums != 0) {
                StoreVariableMoments(run);
                FinishPearsonFromSscp(b.resultMatrix, b.workA, b.auxMatrix, run.n);
            }
        } else {
            read = FinishPairwiseFromState(view.state, view.stateSize, b.resultMatrix, b.workA,
                                           b.workC, b.auxMatrix, run.p, run.n, run.commandCode);
        }
        if (read && casesRead == 0) {  // as a by-group of no case read
            ModuleError(kModuleNumber, kModuleErrNoCases);
            return GroupOutcome::NoResult;
        }
    }
    if (!read) {
        ModuleError(kModuleNumber, kModuleErrBadStateIn);
        return GroupOutcome::StopCommand;
    }
    return INQERR_EX() != 0 ? GroupOutcome::Abandoned : GroupOutcome::Finished;
}

// The largest case total behind the by-group's matrix: N, or the largest pair count.
double largestCaseTotal(const RunState& run) {
    const double* aux = gModule.buffers.auxMatrix;
    const bool pairCounts = isBinaryCommand(run.options.methodCode) || run.options.listwise == 0;
    const int totals = pairCounts ? run.p : 1;
    double largest = 0.0;
    for (int k = 0; k < totals; ++k) largest = std::max(largest, aux[k]);
    return largest;
}

// The measures that count frequencies without repeating cases may reach totals beyond what a
// case count can be; such a by-group gets the error of the kernel's frequency-repeated count and
// no result (its counts could not even be printed).
bool caseTotalBeyondLimit(const RunState& run) {
    if (run.expandByFrequency == 1) return false;  // the kernel's count has been checked
    if (!isMomentCommand(run.dispatchCode) && !isBinaryCommand(run.options.methodCode))
        return false;
    if (largestCaseTotal(run) <= static_cast<double>(kMaxCaseTotal)) return false;
    ModuleError(gModule.commonCatalog, kCommonErrCaseCountTooLarge, &kMaxCaseTotal);
    return true;
}

// An interrupt that arrived after the last poll of the by-group's loops still stops it: its
// results are neither printed nor saved.
bool interruptedAtGroupEnd() { return PollInterrupt(); }

// PEARSON (also with HADI or EM), TETRACHORIC and the rank measures are correlations.
bool hasUnitDiagonal(int commandCode) {
    return commandCode == kCommandPearson || commandCode == kCommandTetrachoric ||
           commandCode == kCommandPolychoric || isRankCommand(commandCode);
}

// Output of a finished by-group: results, significance, counts. False stops the command.
bool finishGroup(RunState& run) {
    if (run.pearsonFromSums == 0 && run.options.partialControls == 0) StoreVariableMoments(run);
    if (hasUnitDiagonal(run.commandCode))
        setUnitDiagonal(gModule.buffers.resultMatrix, run.n, gModule.missingCode);
    if (!ComputeSignificance()) return false;
    bool stopCommand = false;
    NotePartialControls(run);
    if (!PrintGroupResults(run, stopCommand)) return !stopCommand;
    PrintSignificance();
    if (run.commandCode == kCommandPolychoric && gModule.prob != 0) {
        ModuleMessage(kModuleNumber, kModuleMsgTitlePolychoricErrors);
        DescribeNextMatrix(kStatisticNone, CommonCaseCount(run));
        PrintPackedMatrix(run, gModule.buffers.probabilities);
    }
    // A full or long row that could not be written ends the by-group as a lower one does.
    if (!SaveGroupResults(run)) return true;
    PrintCaseCounts(run);
    return true;
}

}  // namespace

void RunCommand(RunState& run, const unsigned char* fileState) {
    deriveRunSettings(run);
    const int exchange = INQSTATEIO_EX();
    if (exchange != 0 && !exchangesStates(run)) {
        ModuleError(kModuleNumber, kModuleErrNoStateExchange);
        ReleaseBuffers();
        return;
    }
    if (GETBY_EX(&run.fileId) == 0) {
        const int number = INQERR_EX();
        ModuleError(gModule.commonCatalog, number);
        ReleaseBuffers();
        return;
    }
    run.saveUnit = INQKZ_EX();
    deriveSaveSettings(run);
    bool processGroups = true;
    // Only a file whose header was written is closed; a failed header has been reported.
    bool matrixFileOpen = false;
    if (run.saveUnit > 0 && INQSAV_EX() == kSaveModeCases && !isEmMethod(run.options.methodCode)) {
        // Only EM completes cases: the SAVE waits for a command that does, untouched.
        ModuleError(kModuleNumber, kModuleWarnSaveDataWithoutEm);
        run.saveUnit = -1;
    }
    if (run.saveUnit > 0) {
        // A matrix file holds the listed variables of a PARTIAL run; the cases EM completes
        // hold the controls too.
        if (INQSAV_EX() != kSaveModeCases) ShowListedVariables(run);
        matrixFileOpen = WriteMatrixHeader(run);
        IncludeControls(run);
        processGroups = matrixFileOpen;
    }
    run.frequencyVariable = INQIFR_EX(&run.fileId);
    start_output_batch();
    int group = 0;

    bool incomplete = false;
    while (processGroups) {
        const int clear = 0;
        SETERR_EX(&clear);
        DISPBY_EX(&run.fileId);
        printVariableNotes(run);
        GroupOutcome outcome = GroupOutcome::NoResult;
        IncludeControls(run);
        ++group;
        if (sizeGroupBuffers(run)) {
            outcome = exchange == kStatesIn ? finishFromState(run, group) : runBlockLoop(run);
            NumberHeldCases(nullptr);  // the buffer is the by-group's
        } else if (INQERR_EX() == 0) {
            ModuleError(gModule.commonCatalog, kCommonErrNoMemory);
            return;
        }  // else the by-group counts more cases than the limit: it alone has no result
        if (outcome == GroupOutcome::Finished && caseTotalBeyondLimit(run))
            outcome = GroupOutcome::NoResult;
        if (outcome == GroupOutcome::StopCommand) return;
        if (outcome != GroupOutcome::Abandoned && interruptedAtGroupEnd())
            outcome = GroupOutcome::Abandoned;
        if (outcome == GroupOutcome::Abandoned) incomplete = true;
        if (outcome == GroupOutcome::Finished && exchange == kStatesOut) {
            if (!handStateOut(run, group)) return;
        } else if (outcome == GroupOutcome::Finished) {
            // The listed variables' moments of a FULL or LONG file are taken before the sweep.
            if (run.options.partialControls > 0 && run.pearsonFromSums == 0)
                StoreVariableMoments(run);
            if (!SweepOutControls(run)) return;
            ShowListedVariables(run);
            KeepListedVariableMoments(run);
            if (!finishGroup(run)) return;
        }
        SETERR_EX(&clear);
        if (NEXTBY_EX(&run.fileId) == 0) break;
    }

    // A matrix file that misses an abandoned by-group never takes the place of an earlier file:
    // it stays uncommitted, the next header discards it, and the SAVE stays pending.
    if (matrixFileOpen && !incomplete && !CloseMatrixFile(run)) return;
    SETSTATE_EX(&run.fileId, fileState);
}

void SetTetrachoricBlockRows(int rows) {
    gTetrachoricBlockRows = rows > 0 ? rows : kDefaultTetrachoricBlockRows;
}
