// The quick plot that follows the matrix of a small analysis.
#ifndef ORV_GRAPH_QUICK_PLOT_H
#define ORV_GRAPH_QUICK_PLOT_H

void DrawQuickPlot(const int& fileId, const int& one, const int* columnList, const int* rowList,
                   int* intWorkA, int* intWorkB, const int& nameWidth, const int& maxVariables,
                   const int& v);

// HADI's outlying cases for the quick plot of this by-group, which then shows its coefficients
// as robust estimates and marks those cases apart. caseOrder holds the held cases' rows with
// the keptCases of the clean subset first (heldCases in all); readingNumbers the reading number
// of each row (NumberHeldCases). False when the flags' buffer could not be obtained.
bool MarkOutlyingCases(const int* caseOrder, const int* readingNumbers, const int& keptCases,
                       const int& heldCases, const int& fileId);

#endif  // ORV_GRAPH_QUICK_PLOT_H
