// The quick plot that follows the matrix of a small analysis.
#ifndef ORV_GRAPH_QUICK_PLOT_H
#define ORV_GRAPH_QUICK_PLOT_H

void DrawQuickPlot(const int& fileId, const int& one, const int* columnList, const int* rowList,
                   int* intWorkA, int* intWorkB, const int& nameWidth, const int& maxVariables,
                   const int& v);

#endif  // ORV_GRAPH_QUICK_PLOT_H
