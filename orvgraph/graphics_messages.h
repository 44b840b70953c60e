// The graphics library's messages and errors of the kernel's common catalogue (catalogue 1).
#ifndef ORV_GRAPHICS_GRAPHICS_MESSAGES_H
#define ORV_GRAPHICS_GRAPHICS_MESSAGES_H

namespace orv::graphics {

constexpr int kMsgPlotWritten = 450;      // {s} the file
constexpr int kErrNoDataFile = 451;       // the plot names no open data file
constexpr int kErrVariableCounts = 452;   // {i} the largest count allowed
constexpr int kErrNotNumeric = 453;       // {i} the variable number
constexpr int kErrPlotKind = 454;         // {i} the kind asked for
constexpr int kErrMissingArgument = 455;  // an argument it needs is a null address
constexpr int kErrNoPath = 460;
constexpr int kErrFolderMissing = 461;   // {s} the folder
constexpr int kErrIsDataFile = 462;      // {s} the path
constexpr int kErrNotRegularFile = 463;  // {s} the path
constexpr int kErrWriteFailed = 464;     // {s} the file and the reason
constexpr int kErrNoMemory = 465;
constexpr int kMsgHeatmapWritten = 466;  // {s} the file
// Notes on a picture left out or simplified, each saying why.
constexpr int kNoteTooManyForPlot = 467;  // {i} the number of variables
constexpr int kNoteBinaryNoPlot = 468;
constexpr int kNoteDensityPlot = 469;      // {i} the number of cases
constexpr int kNoteNoCellValues = 470;     // {i} the larger dimension
constexpr int kNoteNoNames = 471;          // {i} the larger dimension
constexpr int kNoteTooLargeHeatmap = 472;  // {i} the larger dimension
constexpr int kMsgPngWritten = 473;        // {s} the file
constexpr int kErrPngFailed = 474;         // {s} the file and the reason

}  // namespace orv::graphics

#endif  // ORV_GRAPHICS_GRAPHICS_MESSAGES_H
