// The quick plot after the matrix of a small analysis: the row and column variable lists are
// compacted (entries of 0 or below belong to the other list of a '*' split) and handed to the
// graphics library together with a fixed set of settings.
#include "graph/quick_plot.h"

#include "module/kernel_calls.h"
#include "module/module_memory.h"
#include "platform/kernel_services.h"

namespace {

// The cells handed to QUICKP by address (docs/graphics.md lists the 32 arguments). The counts
// and the missing value are refreshed on every call; the graphics library writes no cell.
int gColumnCount = 0;  // args 30 and 31: entries of the column and row lists
int gRowCount = 0;
int gColumnCountCopy = 0;  // args 25 and 26: the counts again, checked against 30 and 31
int gRowCountCopy = 0;
double gMissing = 0.0;                   // args 9 to 14: the MissingCode
const int kModuleCell = kModuleCatalog;  // arg 1
const int kHistogramDiagonal = 1;        // arg 19: a histogram on the diagonal
const int kReservedZero = 0;             // args 4, 5, 15, 16, 18, 20, 28, 29, 32
const int kReservedOne = 1;              // args 23, 24, 27
const double kReservedRealZero = 0.0;    // args 8, 17

}  // namespace

void DrawQuickPlot(const int& fileId, const int& one, const int* columnList, const int* rowList,
                   int* intWorkA, int* intWorkB, const int& nameWidth, const int& maxVariables,
                   const int& v) {
    gMissing = MissingCode();
    if (INQGPH_EX() <= 0) return;
    gColumnCount = 0;
    gRowCount = 0;
    for (int k = 0; k < v; ++k) {
        if (columnList[k] > 0) intWorkA[gColumnCount++] = columnList[k];
        if (rowList[k] > 0) intWorkB[gRowCount++] = rowList[k];
    }
    gColumnCountCopy = gColumnCount;
    gRowCountCopy = gRowCount;
    QUICKP(&kModuleCell, &one, &fileId, &kReservedZero, &kReservedZero, intWorkA, intWorkB,
           &kReservedRealZero, &gMissing, &gMissing, &gMissing, &gMissing, &gMissing, &gMissing,
           &kReservedZero, &kReservedZero, &kReservedRealZero, &kReservedZero, &kHistogramDiagonal,
           &kReservedZero, &nameWidth, &maxVariables, &kReservedOne, &kReservedOne,
           &gColumnCountCopy, &gRowCountCopy, &kReservedOne, &kReservedZero, &kReservedZero,
           &gColumnCount, &gRowCount, &kReservedZero);
}

bool MarkOutlyingCases(const int* caseOrder, const int* readingNumbers, const int& keptCases,
                       const int& heldCases, const int& fileId) {
    if (INQGPH_EX() <= 0) return true;
    const int cases = N_FILE_CASES_EX(&fileId);
    int* outlying = ObtainModuleArray<int>(static_cast<std::size_t>(cases > 0 ? cases : 1));
    if (!outlying) return false;
    for (int k = keptCases + 1; k <= heldCases; ++k) {
        const int number = readingNumbers[caseOrder[k - 1] - 1];
        if (number >= 1 && number <= cases) outlying[number - 1] = 1;
    }
    quickplot_outliers_ex(outlying, &cases);
    ReleaseModuleArray(outlying);
    return true;
}
