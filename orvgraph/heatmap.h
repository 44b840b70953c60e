// The heatmap of a printed matrix, drawn as a standalone SVG document: one cell per element,
// coloured by its value on a diverging scale (correlations) or a sequential one (everything
// else), the value printed in the cell when the matrix is small enough to read, the variable
// names on both axes when they fit, a colour bar with its scale, and a legend for missing
// elements and for the significance marks of a probability matrix.
#ifndef ORV_GRAPHICS_HEATMAP_H
#define ORV_GRAPHICS_HEATMAP_H

#include <cstddef>
#include <string>
#include <vector>

#include "orvgraph/colour_scale.h"

namespace orv::graphics {

// What the elements of a matrix are; it picks the colour scale and the form of the values.
enum class MatrixStatistic {
    Correlation,
    Covariance,
    Sscp,
    Distance,
    Similarity,
    Probability,
    Count
};

// The matrices a heatmap draws: at most this many rows and columns.
inline constexpr std::size_t kMaxHeatmapVariables = 256;
// Values are printed in the cells up to this many rows and columns.
inline constexpr std::size_t kMaxHeatmapValues = 15;
// A probability below either level is marked ("*" below 0.05, "**" below 0.01).
inline constexpr double kSignificantLevel = 0.05;
inline constexpr double kHighlySignificantLevel = 0.01;

struct HeatmapData {
    std::string title;     // the first line: the command or the matrix, and its N
    std::string subtitle;  // the second line when not empty: the command
    std::string caption;   // the third line when not empty: the data file and by-group
    MatrixStatistic statistic = MatrixStatistic::Correlation;
    std::vector<std::string> rowNames;     // top to bottom
    std::vector<std::string> columnNames;  // left to right
    // values[r][c] for every row and column; NaN is a missing element.
    std::vector<std::vector<double>> values;
};

// The colour scale of the data: -1 ... 1 for correlations; 0 ... 1 for probabilities and
// similarities; from 0 (or the smallest value when it is negative) to the largest value
// for the rest.
ColourScale scaleFor(const HeatmapData& data);

// The text of a value in its cell: two decimals for correlations and similarities, three for
// probabilities ("<.001" below 0.001), whole numbers for counts, three significant digits
// otherwise.
std::string cellLabel(double value, MatrixStatistic statistic);

// Whether the drawing prints the values in the cells and the names on the axes (a large
// matrix shows the colours alone, or without names when its cells are too small for them).
bool heatmapShowsValues(const HeatmapData& data);
bool heatmapShowsNames(const HeatmapData& data);

// The whole document. Structure that readers of the file may rely on: each element is a
// <rect class="cell"> (class "cell missing" for a missing one) with data-row, data-column and
// data-value attributes, in the order of the rows and, within a row, of the columns, at
// x = data-x0 + column * data-cell, y = data-y0 + row * data-cell of the <g class="cells">
// around them; a marked probability has a <text class="significance"> with data-level.
std::string renderHeatmap(const HeatmapData& data);

}  // namespace orv::graphics

#endif  // ORV_GRAPHICS_HEATMAP_H
