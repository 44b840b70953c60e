// Where a quick plot goes and how it gets there. The GRAPH setting names either one file, which
// every plot replaces (it always holds the latest plot), or a folder (a path ending in '/', or
// an existing folder), in which every plot gets a file of its own, numbered on from the highest
// number already there: quickplot-001.svg, quickplot-002.svg, ...
// A plot is written to a temporary file beside its target and renamed into place when
// complete, so a failure leaves any earlier file at the target as it was.
#ifndef ORV_GRAPHICS_PLOT_FILE_H
#define ORV_GRAPHICS_PLOT_FILE_H

#include <string>
#include <string_view>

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

// The name of the plot with the given number in a folder of plots.
std::string numberedPlotName(long number);
// One more than the highest number of a quickplot-N.svg in the folder (1 when there is none).
long nextPlotNumber(const std::string& folder);

// The file for the next plot under the GRAPH setting; dataFile is the open data file, which
// a plot never replaces.
PlotTarget choosePlotTarget(const std::string& setting, const std::string& dataFile);

// Writes content to path through a temporary file and a rename. On failure `error` holds the
// file and the reason, the temporary file is removed, and the target is untouched.
bool writeFileReplacing(const std::string& path, std::string_view content, std::string& error);

}  // namespace orv::graphics

#endif  // ORV_GRAPHICS_PLOT_FILE_H
