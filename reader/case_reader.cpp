// Moves the cases of the current data file into one block of the case matrix: the selected
// variables, the frequency and weight columns and the case labels, with listwise deletion and
// replication of a case by its frequency when asked for.
#include "reader/case_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "module/kernel_calls.h"
#include "module/module_messages.h"
#include "module/module_state.h"
#include "platform/packed_matrix.h"
#include "platform/kernel_services.h"

namespace {

constexpr int kProgressEvery = 10;

// Working values of the case in hand, module-wide as the reader is not reentrant.
double gFrequency = 1.0;
double gWeight = 1.0;
int gReplicationCount = 0;
int gReplicateIndex = 0;
int gCasesLeftOut = 0;
int gReadingStage = kProgressWholeWork;
int* gReadingNumbers = nullptr;  // see NumberHeldCases
int gCasesDelivered = 0;

void numberRow(int row) {
    if (gReadingNumbers) gReadingNumbers[row - 1] = gCasesDelivered;
}

// Stores the case in hand as row `row`; false when listwise deletion rejects it.
bool storeCase(const double* caseRow, double* caseMatrix, const int* variableList, int row,
               int capacity, int nvar, int listwiseFlag) {
    for (int c = 1; c <= nvar; ++c) {
        const int v = variableList[c - 1];
        if (v == 0) continue;  // this column receives nothing
        const double value = caseRow[v - 1];
        // The kernel's MissingCode is exactly the value MISD_EX recognises.
        if (listwiseFlag != 0 && value == gModule.missingCode) return false;
        caseMatrix[columnMajorIndex(row, c, capacity)] = value;
    }
    return true;
}

void storeSpecialColumns(double* caseMatrix, int row, int capacity, int nvar, int frequencyFlag,
                         int weightFlag) {
    if (frequencyFlag != 0) caseMatrix[columnMajorIndex(row, nvar + 1, capacity)] = gFrequency;
    if (weightFlag > 0) caseMatrix[columnMajorIndex(row, nvar + 2, capacity)] = gWeight;
}

void storeLabel(const char* caseText, char* caseLabels, int row, int labelSource, int nameWidth,
                int caseCounter) {
    // Without a label source there may be no label array at all.
    if (labelSource == 0) return;
    char* label = caseLabels + static_cast<std::size_t>(row - 1) * nameWidth;
    if (labelSource > 0) {
        std::memcpy(label, caseText + static_cast<std::size_t>(labelSource - 1) * nameWidth,
                    static_cast<std::size_t>(nameWidth));
    } else if (labelSource < 0) {
        const double number = caseCounter;
        const int noDecimals = -1;
        HOLL_EX(&number, &nameWidth, &noDecimals, label);
    }
}

// Stores further replicates of the case in hand (still in caseRow and caseText) while the
// block has room; each gets its own row with the same values, frequency 1 and label. Those that
// find the block full wait for the next call.
void storeReplicates(const char* caseText, const double* caseRow, double* caseMatrix,
                     const int* variableList, char* caseLabels, int frequencyFlag, int weightFlag,
                     int labelSource, int nameWidth, int capacity, int nvar, int& rowsStored,
                     int listwiseFlag, int caseCounter) {
    while (gReplicateIndex < gReplicationCount && rowsStored < capacity) {
        ++gReplicateIndex;
        ++rowsStored;
        storeCase(caseRow, caseMatrix, variableList, rowsStored, capacity, nvar, listwiseFlag);
        storeSpecialColumns(caseMatrix, rowsStored, capacity, nvar, frequencyFlag, weightFlag);
        storeLabel(caseText, caseLabels, rowsStored, labelSource, nameWidth, caseCounter);
        numberRow(rowsStored);
    }
}

// Cases taken from the kernel at a time by the column reader.
constexpr int kColumnBatch = 1024;

// The block read by columns (RORVCOLS_EX), a batch of cases at a time straight into the case
// matrix, for a block with no labels, no replication and no reading numbers: the same rows,
// counts, progress and polls as the case-by-case loop, which reads each case's every variable
// into the case row through four kernel calls. Rows that listwise deletion rejects are closed
// up in place.
void readColumns(double* caseMatrix, const int* variableList, int frequencyFlag, int weightFlag,
                 int capacity, int nvar, int& rowsStored, int listwiseFlag, int& caseCounter,
                 int caseTotal, int fileId) {
    double frequency[kColumnBatch];
    double weight[kColumnBatch];
    const std::int64_t stride = capacity;
    while (rowsStored < capacity) {
        const int want = std::min(kColumnBatch, capacity - rowsStored);
        const int got = RORVCOLS_EX(&fileId, variableList, &nvar, caseMatrix + rowsStored, &stride,
                                    &want, frequency, weight);
        const int first = rowsStored;  // 0-based row of the batch's first case
        for (int k = 0; k < std::max(got, 1); ++k) {
            // The read that met the end counts as the case-by-case loop's last read does.
            if (caseCounter % kProgressEvery == 0)
                SHOTIM_EX(&caseCounter, &caseTotal, &gReadingStage);
            ++caseCounter;
            if (got == 0) return;
            if (PollInterrupt()) return;
            gFrequency = frequency[k];
            gWeight = weight[k];
            const int from = first + k + 1;  // 1-based rows
            const int to = rowsStored + 1;
            bool complete = true;
            for (int c = 1; c <= nvar && complete; ++c) {
                if (variableList[c - 1] == 0) continue;
                double& value = caseMatrix[columnMajorIndex(from, c, capacity)];
                if (listwiseFlag != 0 && value == gModule.missingCode) complete = false;
                if (from != to) caseMatrix[columnMajorIndex(to, c, capacity)] = value;
            }
            if (!complete) {
                gCasesLeftOut += static_cast<int>(gFrequency);
                continue;
            }
            ++rowsStored;
            storeSpecialColumns(caseMatrix, rowsStored, capacity, nvar, frequencyFlag, weightFlag);
        }
    }
}

}  // namespace

void ReadCaseBlock(char* caseText, double* caseRow, double* caseMatrix, const int* variableList,
                   char* caseLabels, const int& frequencyFlag, const int& weightFlag,
                   const int& labelSource, const int& nameWidth, const int& capacity,
                   const int& nvar, int& rowsStored, const int& listwiseFlag, int& caseCounter,
                   const int& caseTotal, const int& expandFlag) {
    const int fileId = INQKS_EX();
    if (INQEOF_EX(&fileId) != 0) return;
    rowsStored = 0;
    // A block smaller than the replicated by-group may end inside a case's replicates: the
    // rest come first in the next block. (A block sized for the whole by-group never does.)
    if (expandFlag != 0)
        storeReplicates(caseText, caseRow, caseMatrix, variableList, caseLabels, frequencyFlag,
                        weightFlag, labelSource, nameWidth, capacity, nvar, rowsStored,
                        listwiseFlag, caseCounter);
    if (expandFlag == 0 && labelSource == 0 && gReadingNumbers == nullptr) {
        readColumns(caseMatrix, variableList, frequencyFlag, weightFlag, capacity, nvar, rowsStored,
                    listwiseFlag, caseCounter, caseTotal, fileId);
        return;
    }
    while (rowsStored < capacity) {
        if (RORVC_EX(caseText, caseRow, &fileId) != 1) return;
        if (gReadingNumbers && INQEOF_EX(&fileId) == 0) ++gCasesDelivered;
        gFrequency = static_cast<double>(INQIFRVAL_EX(&fileId));
        gWeight = DNQIWTVAL_EX(&fileId);
        if (expandFlag != 0 && INQEOF_EX(&fileId) == 0) {
            // A case that would be repeated zero times is not a case at all: no row, no tick,
            // no case number.
            if (!(gFrequency > 0.0 && gWeight > 0.0)) continue;
            gReplicationCount = static_cast<int>(gFrequency);
            gFrequency = 1.0;
            gReplicateIndex = 1;
        }
        if (caseCounter % kProgressEvery == 0) ShowProgress(caseCounter, caseTotal, gReadingStage);
        ++caseCounter;
        if (INQEOF_EX(&fileId) != 0) return;
        if (PollInterrupt()) return;
        ++rowsStored;
        if (!storeCase(caseRow, caseMatrix, variableList, rowsStored, capacity, nvar,
                       listwiseFlag)) {
            --rowsStored;  // the partly written row is overwritten by the next case
            gCasesLeftOut += expandFlag != 0 ? gReplicationCount : static_cast<int>(gFrequency);
            gReplicateIndex = gReplicationCount;  // none of its replicates is stored either
            continue;
        }
        storeSpecialColumns(caseMatrix, rowsStored, capacity, nvar, frequencyFlag, weightFlag);
        storeLabel(caseText, caseLabels, rowsStored, labelSource, nameWidth, caseCounter);
        numberRow(rowsStored);
        if (expandFlag != 0)
            storeReplicates(caseText, caseRow, caseMatrix, variableList, caseLabels, frequencyFlag,
                            weightFlag, labelSource, nameWidth, capacity, nvar, rowsStored,
                            listwiseFlag, caseCounter);
    }
}

int CasesLeftOut() { return gCasesLeftOut; }

void ResetCasesLeftOut() { gCasesLeftOut = 0; }

void SetCasesLeftOut(int cases) { gCasesLeftOut = cases; }

void ForgetReplicates() {
    gReplicationCount = 0;
    gReplicateIndex = 0;
}

void SetReadingStage(int stage) { gReadingStage = stage; }

int ReadingNumberOf(int row) { return gReadingNumbers && row >= 1 ? gReadingNumbers[row - 1] : 0; }

void NumberHeldCases(int* readingNumbers) {
    gReadingNumbers = readingNumbers;
    gCasesDelivered = 0;
}
