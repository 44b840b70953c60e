// Reading the cases of the current data file into blocks of the case matrix.
#ifndef ORV_READER_CASE_READER_H
#define ORV_READER_CASE_READER_H

// Fills rows 1.. of caseMatrix (column-major, leading dimension `capacity`) with the selected
// variables, then the frequency column (nvar + 1) and the weight column (nvar + 2).
void ReadCaseBlock(char* caseText, double* caseRow, double* caseMatrix, const int* variableList,
                   char* caseLabels, const int& frequencyFlag, const int& weightFlag,
                   const int& labelSource, const int& nameWidth, const int& capacity,
                   const int& nvar, int& rowsStored, const int& listwiseFlag, int& caseCounter,
                   const int& caseTotal, const int& expandFlag);

// The stage the reader's progress reports (SHOTIM_EX's mode): kProgressWholeWork when the
// reading is the command's work, kProgressReading when a computation on the whole by-group
// follows it.
void SetReadingStage(int stage);

// The cases that listwise deletion left out (a selected variable missing) since the last
// ResetCasesLeftOut, each counted as many times as it would have counted (its frequency), for
// the case count's note.
int CasesLeftOut();
void ResetCasesLeftOut();
// The count of a by-group finished from a state handed in by another process, which counted it.
void SetCasesLeftOut(int cases);

// From now on (until the next call) the reader writes into readingNumbers[row - 1] the reading
// number of the case stored in that row: its place among the cases RORVC_EX delivered for the
// by-group (1 for the first, counted from this call), the order in which the graphics library
// sees the by-group's cases. A replicate has the number of its case. Null stops it.
void NumberHeldCases(int* readingNumbers);
// The reading number of the case stored in `row` (1..), 0 when the cases are not numbered.
int ReadingNumberOf(int row);

// Drops the replicates still owed by a case whose block was full (at the start of a by-group).
void ForgetReplicates();

#endif  // ORV_READER_CASE_READER_H
