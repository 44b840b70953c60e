// The quick plot after the matrix of a small analysis: the row and column variable lists are
// compacted (entries of 0 or below belong to the other list of a '*' split) and handed to the
// graphics library together with a fixed set of settings.
#include "graph/quick_plot.h"

#include "platform/kernel_services.h"

namespace {

// The cells handed to QUICKP by address. The zero cells are never written by the module.
int gColumnCount = 0;
int gRowCount = 0;
int gColumnCountCopy = 0;
int gRowCountCopy = 0;
const int gZero4a = 0;
const double gZero8a = 0.0;
const int gZero4c = 0;
const int gZero4d = 0;
const double gZero8b = 0.0;
const int gZero4e = 0;
int gArg19 = 0, gArg20 = 0, gArg23 = 0, gArg27 = 0, gArg28 = 0, gArg29 = 0, gArg32 = 0;
double gMissing = 0.0;
const int kModuleNumberCell = 6;

}  // namespace

void DrawQuickPlot(const int& fileId, const int& one, const int* columnList, const int* rowList,
                   int* intWorkA, int* intWorkB, const int& nameWidth, const int& maxVariables,
                   const int& v) {
    const int which = 1;
    gMissing = DMIS_EX(&which);
    if (INQGPH_EX() <= 0) return;
    gColumnCount = 0;
    gRowCount = 0;
    for (int k = 0; k < v; ++k) {
        if (columnList[k] > 0) intWorkA[gColumnCount++] = columnList[k];
        if (rowList[k] > 0) intWorkB[gRowCount++] = rowList[k];
    }
    gArg19 = 1;
    gArg20 = 0;
    gArg23 = 1;
    gArg27 = 1;
    gArg28 = 0;
    gArg29 = 0;
    gArg32 = 0;
    gColumnCountCopy = gColumnCount;
    gRowCountCopy = gRowCount;
    QUICKP(&kModuleNumberCell, &one, &fileId, &gZero4a, &gZero4a, intWorkA, intWorkB, &gZero8a,
           &gMissing, &gMissing, &gMissing, &gMissing, &gMissing, &gMissing, &gZero4c, &gZero4d,
           &gZero8b, &gZero4e, &gArg19, &gArg20, &nameWidth, &maxVariables, &gArg23, &gArg23,
           &gColumnCountCopy, &gRowCountCopy, &gArg27, &gArg28, &gArg29, &gColumnCount,
           &gRowCount, &gArg32);
}
