// What the run driver prints and saves: the matrix-file header and rows, the means, the result
// matrix, the quick plot, the HADI report and the case counts.
#ifndef ORV_MODULE_RESULT_OUTPUT_H
#define ORV_MODULE_RESULT_OUTPUT_H

#include "module/run_state.h"

// The case count that holds for every element of the run's matrix (the listwise count, or the
// pair count when all pairs share it), else kNoCommonCount.
int CommonCaseCount(const RunState& run);
// The kStatistic code of a command's result matrix.
int StatisticFor(int commandCode);
// DESCMTX_EX for the next printed matrix.
void DescribeNextMatrix(int statistic, int caseCount);
// Prints a packed matrix of the run's order through PRTMTX, laid out like the result matrix
// (rows and columns from the row and column lists, a section after '*'), with the field width,
// decimals and line width of the output settings; wholeNumbers prints it without decimals.
void PrintPackedMatrix(const RunState& run, const double* values, bool wholeNumbers = false);
// Matrix type of the saved file for a command (1 in the special save mode 99).
int MatrixTypeFor(int commandCode, int saveMode);
// Writes the header of the matrix file; false when it could not be written.
bool WriteMatrixHeader(RunState& run);
// Whether the matrix file is full or long for SSCP, COVARIANCE or PEARSON: then it holds the
// N, mean and standard deviation of each variable.
bool NeedsVariableMoments(const RunState& run);
// Fills the variable-moments buffer (when sized) from the by-group's sums and means; for a
// listwise PEARSON it runs before the sums become correlations.
void StoreVariableMoments(const RunState& run);
// The full or long rows of the by-group, after its significance; false when a row could not
// be written (the kernel reported it).
bool SaveGroupResults(RunState& run);
// Prints the by-group's names, means, result matrix and quick plot and writes its matrix rows
// (the lower-triangle form; the other forms follow the significance, SaveGroupResults).
// Returns false when a row could not be written (the rest of the group is skipped) or the plot
// buffers could not be obtained (then `stopCommand` is set).
bool PrintGroupResults(RunState& run, bool& stopCommand);
// The HADI report: excluded variables and outlying cases.
void PrintHadiReport(RunState& run);
// Message 21 with the case count, or message 22 and the matrix of pair counts.
void PrintCaseCounts(RunState& run);
// Closes the matrix file; false when closing failed (the command stops).
bool CloseMatrixFile(RunState& run);

#endif  // ORV_MODULE_RESULT_OUTPUT_H
