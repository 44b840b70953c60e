// Where a picture goes and how it gets there. The GRAPH setting names either one file, which
// every picture of a kind replaces (it always holds the latest one: plot.svg the quick plot,
// plot-heatmap.svg the heatmap, ...), or a folder (a path ending in '/', or an existing folder),
// in which every picture gets a file of its own, numbered on from the highest number of its
// kind already there: quickplot-001.svg, quickplot-002.svg, heatmap-001.svg, ...
// A plot is written to a temporary file beside its target and renamed into place when
// complete, so a failure leaves any earlier file at the target as it was.
#ifndef ORV_GRAPHICS_PLOT_FILE_H
#define ORV_GRAPHICS_PLOT_FILE_H

#include <string>
#include <string_view>

#include "kernel/core/replacing_file.h"

namespace orv::graphics {

enum class TargetProblem {
    None,
    NoPath,          // graphics are on but no file or folder is named
    FolderMissing,   // detail: the folder
    IsDataFile,      // detail: the path
    NotRegularFile,  // detail: the path (a device, a socket, ...)
};

struct PlotTarget {
    std::string path;  // the file to write, when problem is None
    TargetProblem problem = TargetProblem::None;
    std::string detail;
};

// The kinds of picture, each with its own file names.
enum class PictureKind {
    QuickPlot,           // the scatterplot matrix
    Heatmap,             // the heatmap of a result matrix
    ProbabilityHeatmap,  // of a matrix of probabilities
    CountHeatmap,        // of the numbers of cases of each pair
    LowerLimitHeatmap,   // of the lower confidence limits of the coefficients
    UpperLimitHeatmap,   // of the upper ones
};

// The name of the picture with the given number in a folder of pictures.
std::string numberedPlotName(long number, PictureKind kind = PictureKind::QuickPlot);
// One more than the highest number of the kind's numbered files in the folder (1 when there
// is none).
long nextPlotNumber(const std::string& folder, PictureKind kind = PictureKind::QuickPlot);
// The file a picture of the kind goes to when GRAPH names one file: the file itself for the
// quick plot, else the name with the kind before its extension (plot.svg: plot-heatmap.svg).
std::string kindFileName(const std::string& file, PictureKind kind);

// The file for the next picture under the GRAPH setting; dataFile is the open data file,
// which a picture never replaces.
PlotTarget choosePlotTarget(const std::string& setting, const std::string& dataFile,
                            PictureKind kind = PictureKind::QuickPlot);

// Pictures are written through the kernel's replacing file: a temporary file and a rename. On
// failure `error` holds the file and the reason, the temporary file is removed, and the target
// is untouched.
using kernel::writeFileReplacing;

}  // namespace orv::graphics

#endif  // ORV_GRAPHICS_PLOT_FILE_H
