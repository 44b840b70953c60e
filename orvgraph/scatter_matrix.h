// The scatterplot matrix of the quick plot, drawn as a standalone SVG document: one panel per
// (row variable, column variable) pair with one mark per case that has both values, the
// variable names on the margins, shared axis ranges with tick labels per column and per row,
// and a histogram (or the name alone) where a variable meets itself.
#ifndef ORV_GRAPHICS_SCATTER_MATRIX_H
#define ORV_GRAPHICS_SCATTER_MATRIX_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orv::graphics {

struct PlotVariable {
    std::string name;             // the label drawn (a renamed variable's header)
    std::vector<double> values;   // one per case, in reading order
    std::string matrixName = {};  // the name the command's matrices give its row and column
};

struct ScatterMatrixData {
    std::string title;                    // shown above the matrix (the data file's name)
    std::string subtitle;                 // shown under it when not empty (the by-group)
    std::vector<PlotVariable> variables;  // all of the same length
    std::vector<std::size_t> columns;     // indices into variables, left to right
    std::vector<std::size_t> rows;        // indices into variables, top to bottom
    double missingCode = 0.0;
    bool diagonalHistograms = true;  // false: a variable meeting itself shows its name only
    std::string casesCaption;        // a line under the titles when not empty: which cases
    // A note in the corner of each panel (the coefficient and its N), [row][column] in the
    // order of rows and columns; empty or missing entries show none.
    std::vector<std::vector<std::string>> panelNotes;
    // Cases marked apart (the outlying cases a robust estimate set aside), one flag per case
    // in reading order; empty: none is. Their marks are drawn in another colour and shape,
    // over a density as well, and a legend line under the caption says what they are.
    std::vector<bool> outlying;
    std::string outlyingLegend;
};

// A value that can be drawn: not the missing code, and finite.
bool isPresent(double value, double missingCode);

// Beyond this many cases the scatter panels show a binned density instead of marks, so that
// a large file draws as fast as a small one and the document stays small.
inline constexpr long kMaxMarkedCases = 250;
// The cases with a value in at least one plotted variable.
long drawnCases(const ScatterMatrixData& data);
bool drawsDensity(const ScatterMatrixData& data);

// The density square of each case along one axis: 0 ... bins - 1 over [low, high] (values
// outside fall in the end squares), -1 for a value that is not present. A panel's squares
// are the pairs of its column variable's and its row variable's indices, so each variable is
// binned once however many panels show it.
std::vector<std::int16_t> densityBinIndices(const std::vector<double>& values, double missingCode,
                                            double low, double high, int bins);

// Histogram bins for the present values (Sturges' rule: ceil(log2 m) + 1 bins for m values,
// at most kMaxHistogramBins) over [minimum, maximum] of the values; the counts add up to m.
inline constexpr int kMaxHistogramBins = 20;
std::vector<long> histogramCounts(const std::vector<double>& values, double missingCode,
                                  double& minimum, double& maximum);

// The whole document. Structure that readers of the file may rely on: every panel is a <g>
// whose class holds "panel" and "scatter" or "diagonal", with data-row, data-column and
// data-cases attributes; each mark is a <circle class="mark"> inside its panel, in panel
// coordinates; an outlying case is a <path class="mark outlier"> inside the panel's <g
// class="outliers">; each histogram bar is a <rect class="bar"> with a data-count attribute. A
// density panel has data-bins (squares per side) and one <path class="density"> per shade,
// with data-count-low and data-count-high, made of one "Mx yhsvsh-sz" square per bin.
std::string renderScatterMatrix(const ScatterMatrixData& data);

}  // namespace orv::graphics

#endif  // ORV_GRAPHICS_SCATTER_MATRIX_H
