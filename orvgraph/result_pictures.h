// The pictures of a command's results. With graphics on, the graphics library watches the
// kernel's output (kernel/output/output_watch.h): every printed result, probability and
// pair-count matrix of a module command becomes a heatmap, and the quick plot of the same
// by-group waits for the case counts that follow the matrix, so that its panels can show
// the cases the command used and the coefficient it computed for each pair with its N.
// A by-group's pictures are written when its case count is printed (or its pair counts),
// and at the latest when the next by-group or the end of the command's output comes.
#ifndef ORV_GRAPHICS_RESULT_PICTURES_H
#define ORV_GRAPHICS_RESULT_PICTURES_H

#include "orvgraph/scatter_matrix.h"

namespace orv::graphics {

// Makes the pictures follow the kernel's output from now on (each item is looked at only while
// graphics are on). The host's session calls it when it starts; calling it again does nothing.
void watchResultsForPictures();

// Takes the quick plot of the current by-group when a result matrix of it was printed (true:
// it is written with the by-group's other pictures); false when there is none, and the
// caller writes the plot as it is.
bool holdQuickPlot(ScatterMatrixData& data);

// The cases a robust estimate of the current by-group set aside (one flag per case in reading
// order): the quick plot after its next result matrix names its coefficients "robust" and marks
// them. A new command forgets them, and so does the by-group's result once it used them.
void markOutlyingCases(std::vector<bool> outlying);

// Draws the quick plot, writes it where GRAPH points and reports it (with a note when it
// shows the cases as a density).
void writeQuickPlot(const ScatterMatrixData& data);

}  // namespace orv::graphics

#endif  // ORV_GRAPHICS_RESULT_PICTURES_H
