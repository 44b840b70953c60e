// What the run driver prints and saves for a command: the matrix-file header and rows, the
// means, the result matrix with its title, the quick plot, the HADI report and the case counts.
#include "module/result_output.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "graph/quick_plot.h"
#include "measures/moments.h"
#include "measures/power_scaling.h"
#include "module/command_codes.h"
#include "module/kernel_calls.h"
#include "module/module_memory.h"
#include "module/module_messages.h"
#include "module/module_state.h"
#include "platform/packed_matrix.h"
#include "module/significance.h"
#include "platform/kernel_services.h"
#include "reader/case_reader.h"

namespace {

// Room for the path of a saved matrix file in its message (longer paths are cut).
constexpr int kSavedPathBytes = 1024;
// The limit is exclusive: a run of 10 variables is plotted, a run of 11 is not.
constexpr int kMaxPlotVariables = 11;

// PRTMTX takes its settings by address, so the three values are held in named members for the
// length of a print call. They are read afresh for each printed matrix.
struct OutputSettings {
    int fieldWidth;
    int decimals;
    int lineWidth;
};

OutputSettings readOutputSettings() {
    // The members are filled by position, so the order of these calls must follow the order of
    // declaration.
    return OutputSettings{INQFLW_EX(), INQFLD_EX(), INQLNW_EX()};
}

// The estimation method is kept apart from the command: a PEARSON by HADI has the command code of
// PEARSON and the method code of HADI. Code that depends on how the matrix was formed must
// therefore ask here and not look at commandCode.
bool isHadiRun(const RunState& run) { return isHadiMethod(run.options.methodCode); }
bool isEmRun(const RunState& run) { return isEmMethod(run.options.methodCode); }

// Fills name slots 1..count of the name buffer with the names of the given variables.
void fillNames(const RunState& run, const int* variables, int count) {
    for (int k = 0; k < count; ++k)
        FillNameSlot(run.nameBuffer + static_cast<std::size_t>(k) * gModule.nameWidth, variables[k],
                     gModule.nameWidth, run.fileId);
}

// Slot v of the name buffer holds the name of file variable v.
void fillFileNames(const RunState& run) {
    for (int v = 1; v <= run.fileVariables; ++v)
        FillNameSlot(run.nameBuffer + static_cast<std::size_t>(v - 1) * gModule.nameWidth, v,
                     gModule.nameWidth, run.fileId);
}

void printMeans(RunState& run) {
    ModuleBuffers& b = gModule.buffers;
    const int title = isHadiRun(run) ? kModuleMsgMeansHadi
                      : isEmRun(run) ? kModuleMsgMeansEm
                                     : kModuleMsgMeans;
    ModuleMessage(kModuleNumber, title);
    const OutputSettings s = readOutputSettings();
    const bool pairwise = run.options.listwise == 0;
    if (pairwise) {
        // A variable without any valid case has no mean.
        for (int j = 1; j <= run.n; ++j)
            if (static_cast<long>(b.auxMatrix[packedIndex(j, j)]) == 0)
                b.workA[columnMajorIndex(j, j, run.n)] = gModule.missingCode;
    }
    const int rowLabel = 1;
    char blankName[64];
    std::memset(blankName, ' ', sizeof blankName);
    const int storage = 2;
    const int step = pairwise ? run.n + 1 : 1;
    const int layout = kMatrixOneRow;
    DescribeNextMatrix(kStatisticMeans, CommonCaseCount(run));
    PRTMTX(&kCellOne, &kCellOne, &rowLabel, blankName, &kCellOne, &run.n, &kCellOne,
           run.variableList, run.nameBuffer, &kCellOne, run.nameBuffer, b.intWorkA, &kCellUnit,
           b.workA, &storage, &kCellUnit, &step, &kCellOne, &gModule.nameWidth, &s.fieldWidth,
           &s.decimals, &s.lineWidth, &layout);
}

void printResultMatrix(RunState& run) {
    ModuleBuffers& b = gModule.buffers;
    // The title's message number is the command code itself, moved by a fixed offset for HADI or
    // EM. A new command code therefore needs messages at the matching numbers.
    int title = run.commandCode;
    if (isHadiRun(run)) title += kModuleTitleOffsetHadi;
    if (isEmRun(run)) title += kModuleTitleOffsetEm;
    ModuleMessage(kModuleNumber, title);
    DescribeNextMatrix(StatisticFor(run.commandCode), CommonCaseCount(run));
    PrintPackedMatrix(run, b.resultMatrix);
}

// The quick plot for analyses of fewer than 11 variables of a command with a picture; false
// when its buffers could not be obtained. Any number of cases is plotted: beyond 250 the
// graphics library draws their density instead of a mark for each.
bool drawPlotIfSmall(RunState& run) {
    const int code = run.commandCode;
    if (!(run.n < kMaxPlotVariables && !isBinaryCommand(code))) return true;
    ModuleBuffers& b = gModule.buffers;
    const std::size_t n = static_cast<std::size_t>(run.n);
    if (!ResizeModuleBuffer(b.intWorkA, n, false) || !ResizeModuleBuffer(b.intWorkB, n, false))
        return false;
    DrawQuickPlot(run.fileId, kCellOne, b.columnList, b.rowList, b.intWorkA, b.intWorkB,
                  gModule.nameWidth, gModule.maxVariables, run.n);
    return true;
}

// Row i of the saved matrix: elements (i, 1)..(i, i), the rest the MissingCode. The case
// matrix serves as the row buffer.
bool writeMatrixRows(RunState& run) {
    ModuleBuffers& b = gModule.buffers;
    // Writing here destroys the cases of the block, so the rows may be written only once no later
    // step of the by-group needs them.
    double* row = b.caseMatrix;
    std::size_t next = 0;
    // The packed matrix is stored row by row, so one running index is enough: for n = 3, row 1
    // takes element 0, row 2 takes 1 and 2, and row 3 takes 3 to 5.
    for (int i = 1; i <= run.n; ++i) {
        // The row buffer is shared by all rows and starts out holding case data, so it is reset in
        // full before the i known elements go in.
        for (int j = 0; j < run.n; ++j) row[j] = gModule.missingCode;
        for (int j = 0; j < i; ++j) row[j] = b.resultMatrix[next++];
        int status = 0;
        WORV_EX(run.nameBuffer, row, &run.saveUnit, &status);
        if (status != 0) return false;
    }
    return true;
}

// A positive unit alone is not enough: in the mode kSaveModeCases the file takes completed cases
// from EM, and no matrix rows may be mixed in.
bool savesMatrix(const RunState& run) { return run.saveUnit > 0 && INQSAV_EX() != kSaveModeCases; }

// sizeGroupBuffers sizes the probabilities, and likewise the limits, under the same two
// conditions. If the tests drift apart, the writers below would read buffers that were not sized
// for this run.
bool savesProbabilities(const RunState& run) {
    return HasSignificance(run.commandCode) && gModule.prob != 0;
}
bool savesLimits(const RunState& run) {
    return HasSignificance(run.commandCode) && gModule.ci != 0;
}

double squareRootOrMissing(double value) {
    // The missing code is tested by itself because its sign is not assumed. A negative value or a
    // NaN fails the second test and also gives the missing code; zero gives 0.
    return value != gModule.missingCode && value >= 0.0 ? std::sqrt(value) : gModule.missingCode;
}

// The standard deviation of variable j as the run's own divisor (N - 1) gives it, formed on
// the scale its sums were kept on (values beyond 2^+-256) and scaled back.
double standardDeviation(const RunState& run, int j, double count) {
    const ModuleBuffers& b = gModule.buffers;
    const double diagonal = b.resultMatrix[packedIndex(j, j)];
    if (isHadiRun(run) || isEmRun(run)) {
        // Only the estimated covariance matrix holds the variances.
        if (run.commandCode != kCommandCovariance) return gModule.missingCode;
        const int e = b.heldCaseExponents[j - 1];
        if (e == 0) return squareRootOrMissing(diagonal);
        return unscaledOrMissing(squareRootOrMissing(b.heldScaledVariances[j - 1]), e,
                                 gModule.missingCode);
    }
    if (run.options.listwise == 0) {
        // PAIRWISE: the squared deviations of j over its own cases.
        return PairwiseStandardDeviation(b.workC, j, run.n, b.auxMatrix[packedIndex(j, j)]);
    }
    return ListwiseStandardDeviation(j, count);
}

// The row of a full file: element (i, j) of a packed matrix for every j.
void fillFullRow(const double* packed, int i, int n, double* row) {
    // Only the lower triangle is stored, so an element right of the diagonal is taken from its
    // mirror image: row 1 of a matrix with n = 3 reads (1,1), (2,1) and (3,1), at packed positions
    // 0, 1 and 3.
    for (int j = 1; j <= n; ++j) row[j - 1] = packed[packedIndexAny(i, j)];
}

// The variable number is 1 to n for a row of a matrix and 0 for a row such as MEAN, which belongs
// to no single variable.
bool writeTypedRow(const RunState& run, const char* rowType, int variable, const double* row) {
    int status = 0;
    WORVTYPED_EX(rowType, &variable, row, &run.saveUnit, &status);
    return status == 0;
}

// Rows i = 1..n of a packed matrix, each complete, under a row type (null: the matrix's).
bool writeFullMatrix(const RunState& run, const char* rowType, const double* packed) {
    double* row = gModule.buffers.caseMatrix;
    for (int i = 1; i <= run.n; ++i) {
        fillFullRow(packed, i, run.n, row);
        if (!writeTypedRow(run, rowType, i, row)) return false;
    }
    return true;
}

// Writes one by-group in a fixed order: the N, MEAN and STDDEV rows, the matrix, then PROB, LOWER
// and UPPER as requested. The first row that fails ends it, and the rows already written stay in
// the file.
bool writeFullFile(const RunState& run) {
    const ModuleBuffers& b = gModule.buffers;
    if (b.variableMoments) {
        const char* types[3] = {"N", "MEAN", "STDDEV"};
        // The type names must keep the order in which StoreVariableMoments lays out the buffer:
        // for n = 4 the counts start at 0, the means at 4 and the deviations at 8.
        for (int k = 0; k < 3; ++k)
            if (!writeTypedRow(run, types[k], 0, b.variableMoments + k * run.n)) return false;
    }
    if (!writeFullMatrix(run, nullptr, b.resultMatrix)) return false;
    if (savesProbabilities(run) && !writeFullMatrix(run, "PROB", b.probabilities)) return false;
    if (savesLimits(run)) {
        if (!writeFullMatrix(run, "LOWER", b.lowerLimits)) return false;
        if (!writeFullMatrix(run, "UPPER", b.upperLimits)) return false;
    }
    return true;
}

// The cases behind element k, as the case counts report them.
double elementCount(const RunState& run, std::size_t k) {
    // A listwise run has one count for all elements and keeps it in element 0; otherwise each pair
    // has its own count at its packed position.
    const double* aux = gModule.buffers.auxMatrix;
    return run.skipIncomplete != 0 ? aux[0] : aux[k];
}

// One long row: VALUE, N, then PROB, LOWER, UPPER and the moments of both variables as the
// header has them.
bool writeLongRow(const RunState& run, int i, int j) {
    const ModuleBuffers& b = gModule.buffers;
    const std::size_t k = packedIndexAny(i, j);
    // At most 9 are filled: value and count, one probability, two limits and four moments. The
    // write call gets no count, so the order and the choice here must agree with the columns
    // announced in WriteMatrixHeader.
    double values[11];
    int count = 0;
    values[count++] = b.resultMatrix[k];
    values[count++] = elementCount(run, k);
    if (savesProbabilities(run)) values[count++] = b.probabilities[k];
    if (savesLimits(run)) {
        values[count++] = b.lowerLimits[k];
        values[count++] = b.upperLimits[k];
    }
    if (b.variableMoments) {
        const double* means = b.variableMoments + run.n;
        const double* deviations = b.variableMoments + 2 * run.n;
        const int pair[2] = {i, j};
        // On the diagonal i equals j, and the same mean and deviation are written twice, so that
        // every long row has the same number of columns.
        for (int v : pair) {
            values[count++] = means[v - 1];
            values[count++] = deviations[v - 1];
        }
    }
    int status = 0;
    WORVLONG_EX(&i, &j, values, &run.saveUnit, &status);
    return status == 0;
}

// The pairs as printed: the lower triangle with its diagonal, or the rows and columns of a '*'
// section.
bool writeLongFile(const RunState& run) {
    const ModuleBuffers& b = gModule.buffers;
    const bool section = run.rectangularFlag == kMatrixRectangular;
    for (int i = 1; i <= run.n; ++i) {
        if (section && b.rowList[i - 1] <= 0) continue;
        // A section can lie above the diagonal, so its columns run up to n: with row variable 1
        // and column variables 2 and 3, the rows written are (1,2) and (1,3). Without a section
        // that would repeat each pair, hence the stop at i.
        for (int j = 1; j <= (section ? run.n : i); ++j) {
            if (section && b.columnList[j - 1] <= 0) continue;
            if (!writeLongRow(run, i, j)) return false;
        }
    }
    return true;
}

void addTextCell(const char* text, int width, int row, int column, int placement, int kind) {
    AddTableCell(text, kind, width, 0, row, column, placement);
}

void printExcludedVariables(const RunState& run) {
    ModuleBuffers& b = gModule.buffers;
    bool opened = false;
    int row = 0;
    for (int j = 1; j <= run.n; ++j) {
        if (!(b.workC[j - 1] > 0.0)) continue;
        if (!opened) {
            ModuleMessage(kModuleNumber, kModuleMsgExcludedVariables);
            const int variablesTable = 1;
            BeginTable(variablesTable);
            opened = true;
        }
        char number[16];
        const int numberLength = std::snprintf(number, sizeof number, "%d",
                                               run.variableList[j - 1]);
        addTextCell(number, numberLength, row, 0, 10, kTableText);
        const std::string name = VariableName(run.variableList[j - 1], gModule.nameWidth,
                                              run.fileId);
        addTextCell(name.c_str(), static_cast<int>(name.size()), row, 1, 10 + numberLength + 2,
                    kTableText);
        ++row;
    }
    END_TABLE();
}

void printOutlyingCases(const RunState& run) {
    ModuleBuffers& b = gModule.buffers;
    const int h = run.hadiCount;
    const int outliers = run.casesTotal - h;
    if (outliers < 0) {
        ModuleMessage(kModuleNumber, kModuleMsgNoOutliers, &kCellZero);
        return;
    }
    if (outliers == 0) return;
    ModuleMessage(kModuleNumber, kModuleMsgOutlierCount, &outliers);
    const int outliersTable = 0;
    BeginTable(outliersTable);
    const int headings[3] = {kModuleHeadCase, kModuleHeadLabel, kModuleHeadDistance};
    const int placements[3] = {5, 15, 0};
    const int kinds[3] = {kTableText, kTableText, kTableLastHeading};
    for (int k = 0; k < 3; ++k) {
        const char* text = getcstr_ex(kModuleNumber, headings[k]);
        addTextCell(text, orv_strlen_ex(text), 0, k, placements[k], kinds[k]);
    }
    int row = 1;
    char label[64];
    for (int k = h + 1; k <= run.casesTotal; ++k, ++row) {
        const int c = b.intWorkA[k - 1];
        std::memset(label, 0, sizeof label);
        std::memcpy(label, b.caseLabels + static_cast<std::size_t>(c - 1) * gModule.nameWidth,
                    static_cast<std::size_t>(gModule.nameWidth));
        addTextCell(label, gModule.nameWidth, row, 0, 0, kTableText);
        const int decimals = 5;
        const int column = 1;
        const int placement = 13;
        AddTableCell(&b.workF[c - 1], kTableDouble, gModule.nameWidth, decimals, row, column,
                     placement);
    }
    END_TABLE();
}

}  // namespace

void PrintPackedMatrix(const RunState& run, const double* values, bool wholeNumbers) {
    const ModuleBuffers& b = gModule.buffers;
    const OutputSettings s = readOutputSettings();
    const int decimals = wholeNumbers ? -1 : s.decimals;
    const int packedStorage = 2;
    PRTMTX(&run.n, &kCellOne, b.rowList, run.nameBuffer, &kCellOne, &run.n, &kCellOne, b.columnList,
           run.nameBuffer, &kCellOne, run.nameBuffer, b.intWorkA, &kCellUnit, values,
           &packedStorage, &kCellUnit, &kCellOne, &run.n, &gModule.nameWidth, &s.fieldWidth,
           &decimals, &s.lineWidth, &run.rectangularFlag);
}

// The save mode is tested first because it overrides the command: a file of cases has the same
// type whichever matrix is computed. A command that none of the tests claims is saved as a
// correlation matrix.
int MatrixTypeFor(int commandCode, int saveMode) {
    if (saveMode == kSaveModeCases) return kMatrixTypeCases;
    if (commandCode == kCommandSscp) return kMatrixTypeSscp;
    if (commandCode == kCommandCovariance) return kMatrixTypeCovariance;
    if (isDistanceCommand(commandCode)) return kMatrixTypeDissimilarity;
    if (isSimilarityCommand(commandCode)) return kMatrixTypeSimilarity;
    return kMatrixTypeCorrelation;
}

// The kLongColumn flag of the adjustment in force (the one named last), 0 for none.
static int LongAdjustmentColumn() {
    if (gModule.bonferroni != 0) return kLongColumnBonferroni;
    if (gModule.dunnSidak != 0) return kLongColumnDunnSidak;
    if (gModule.holm != 0) return kLongColumnHolm;
    if (gModule.fdr != 0) return kLongColumnFdr;
    return 0;
}

bool WriteMatrixHeader(RunState& run) {
    const int type = MatrixTypeFor(run.commandCode, INQSAV_EX());
    fillNames(run, run.variableList, run.n);
    int status = 0;
    if (savesMatrix(run) && run.saveForm == kSaveFormLong) {
        int columns = 0;
        if (savesProbabilities(run)) columns += kLongColumnProbability + LongAdjustmentColumn();
        if (savesLimits(run)) columns += kLongColumnLimits;
        if (NeedsVariableMoments(run)) columns += kLongColumnMoments;
        SAVELONGHEADER_EX(&run.saveUnit, &run.n, &columns, run.nameBuffer, &status);
        return status == 0;
    }
    const int nrt = INQNRT_EX(&run.saveUnit);
    SAVEHEADER_EX(&run.saveUnit, &run.n, &type, &nrt, run.nameBuffer, &status);
    return status == 0;
}

// The answer does more than size a buffer: for a listwise PEARSON, deriveSaveSettings uses it to
// choose accumulation as SSCP. It is therefore asked right after saveForm is set.
bool NeedsVariableMoments(const RunState& run) {
    return savesMatrix(run) && run.saveForm != kSaveFormLower && isMeanCommand(run.commandCode);
}

// Lays out three runs of n values: counts, means, deviations. For a PEARSON finished from its
// sums, dispatchBlock calls it between accumulation and the final step; otherwise finishGroup
// calls it before the unit diagonal is set.
void StoreVariableMoments(const RunState& run) {
    ModuleBuffers& b = gModule.buffers;
    if (!b.variableMoments) return;
    double* counts = b.variableMoments;
    double* means = counts + run.n;
    double* deviations = means + run.n;
    const bool pairwise = run.options.listwise == 0;
    for (int j = 1; j <= run.n; ++j) {
        counts[j - 1] = elementCount(run, packedIndex(j, j));
        means[j - 1] = pairwise ? b.workA[columnMajorIndex(j, j, run.n)] : b.workA[j - 1];
        // A variable without any valid case has no mean, as in the printed means.
        if (pairwise && static_cast<long>(counts[j - 1]) == 0) means[j - 1] = gModule.missingCode;
        deviations[j - 1] = standardDeviation(run, j, counts[j - 1]);
    }
}

// Having nothing to write counts as success, so the caller goes on to the case counts. The lower
// form returns here because PrintGroupResults has already written its rows.
bool SaveGroupResults(RunState& run) {
    if (!savesMatrix(run) || run.saveForm == kSaveFormLower) return true;
    return run.saveForm == kSaveFormLong ? writeLongFile(run) : writeFullFile(run);
}

// The names come first, since the printing calls read them from the shared buffer, and the
// lower-form rows come last, since they overwrite the case matrix. A false result with stopCommand
// unset ends only this by-group, and the command goes on with the next.
bool PrintGroupResults(RunState& run, bool& stopCommand) {
    stopCommand = false;
    fillFileNames(run);
    if (isMeanCommand(run.commandCode) && INQPRT_EX() > 2) printMeans(run);
    printResultMatrix(run);
    if (!drawPlotIfSmall(run)) {
        ModuleError(gModule.commonCatalog, kCommonErrNoMemory);
        stopCommand = true;
        return false;
    }
    if (savesMatrix(run) && run.saveForm == kSaveFormLower && !writeMatrixRows(run)) return false;
    return true;
}

// Must run directly after the estimation, while intWorkA, workC and workF still hold HADI's order,
// marks and distances. A count of 0 or less means the search gave no subset to report on.
void PrintHadiReport(RunState& run) {
    if (run.hadiCount <= 0 || INQPRT_EX() <= 2) return;
    printExcludedVariables(run);
    printOutlyingCases(run);
}

int CommonCaseCount(const RunState& run) {
    const double* aux = gModule.buffers.auxMatrix;
    if (!aux) return kNoCommonCount;
    const int count = static_cast<int>(aux[0]);
    if (run.skipIncomplete == 0) {
        // One differing pair is enough to give up the common count: counts of 20, 20 and 19 give
        // kNoCommonCount. The comparison is made on whole numbers, after the fractions are cut.
        for (int k = 0; k < run.p; ++k)
            if (static_cast<int>(aux[k]) != count) return kNoCommonCount;
    }
    return count;
}

int StatisticFor(int commandCode) {
    if (commandCode == kCommandSscp) return kStatisticSscp;
    if (commandCode == kCommandCovariance) return kStatisticCovariance;
    if (isDistanceCommand(commandCode)) return kStatisticDistance;
    if (isSimilarityCommand(commandCode)) return kStatisticSimilarity;
    return kStatisticCorrelation;
}

void DescribeNextMatrix(int statistic, int caseCount) { DESCMTX_EX(&statistic, &caseCount); }

void PrintCaseCounts(RunState& run) {
    ModuleBuffers& b = gModule.buffers;
    const int count = CommonCaseCount(run);
    if (count != kNoCommonCount) {
        // The cases listwise deletion left out, when there were any, follow the count.
        const double leftOut = CasesLeftOut();
        const bool anyLeftOut = run.skipIncomplete != 0 && leftOut > 0.0;
        ModuleMessage(kModuleNumber, kModuleMsgCaseCount, &count, nullptr,
                      anyLeftOut ? &leftOut : nullptr);
        end_group_output();
        return;
    }
    ModuleMessage(kModuleNumber, kModuleMsgPairCounts);
    DescribeNextMatrix(kStatisticCount, kNoCommonCount);
    PrintPackedMatrix(run, b.auxMatrix, true);
    end_group_output();
}

bool CloseMatrixFile(RunState& run) {
    int status = 0;
    SCLOSE_EX(&run.saveUnit, &status);
    if (status == kSaveStatusNothingWritten) {
        IOERR_EX();  // the warning that nothing was saved; the SAVE stays pending
        return true;
    }
    if (status != 0) {
        IOERR_EX();
        return false;
    }
    run.saveUnit = -1;
    SETKZ_EX(&run.saveUnit);
    SETSAV_EX(&kCellZero);  // no SAVE pending any more
    char saved[kSavedPathBytes];
    const int capacity = kSavedPathBytes;
    INQSAVED_EX(saved, &capacity);
    ModuleMessage(kModuleNumber, kModuleMsgMatrixSaved, nullptr, saved);
    return true;
}
