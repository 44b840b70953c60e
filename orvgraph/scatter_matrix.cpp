// Layout and drawing of the scatterplot matrix. Every column shares the axis of its variable
// (ticks under the bottom row), every row that of its variable (ticks left of the first
// column), so that the marks of one case line up across a row and down a column.
#include "orvgraph/scatter_matrix.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvgraph/picture_style.h"
#include "orvgraph/plot_scale.h"
#include "orvgraph/svg_writer.h"

namespace orv::graphics {
namespace {

// Sizes in pixels. Text widths are estimated from the character count: the labels are short
// and a generous estimate only widens a margin.
constexpr double kMatrixTarget = 640;  // panels share about this much width
constexpr double kMinPanel = 90;
constexpr double kMaxPanel = 200;
constexpr double kGap = 8;
constexpr double kNameFont = 12;
constexpr double kTickLength = 5;
constexpr double kTickCharWidth = 6.2;  // of kTickFont digits, generously
constexpr double kMarkRadius = 2.4;
constexpr double kSmallMarkRadius = 1.8;
constexpr double kTallestBar = 0.85;  // of the panel height at most,
constexpr double kNameRoom = 22;      // leaving this much above it for the variable's name
constexpr int kTargetTicks = 4;
constexpr int kFewestTicks = 2;       // asked for before labels are left out
constexpr double kLabelSpacing = 4;   // between two tick labels side by side
constexpr double kNameCharEm = 0.68;  // width of a bold capital, in ems, generously
constexpr double kSmallestNameFont = 8;
constexpr double kCaptionFont = 12;
constexpr double kNoteFont = 10;
constexpr double kDensityBinPixels = 6;  // about this many pixels per square
constexpr int kFewestDensityBins = 8;
constexpr int kMostDensityBins = 30;
constexpr int kDensityShades = 6;
constexpr double kLightestShade = 0.15;  // fill opacity of the sparsest squares

constexpr const char* kPanelFill = "#fbfbfb";
constexpr const char* kMarkFill = "#1f5fa8";
// The outlying cases: vermilion diamonds, told apart from the blue circles by shape as well as
// colour (Okabe and Ito's palette, readable with the common colour-vision deficiencies).
constexpr const char* kOutlierFill = "#d55e00";
constexpr double kOutlierRadius = 3.2;
constexpr const char* kBarFill = "#a9bfd8";
constexpr const char* kBarStroke = "#4a6d94";

// A variable's axis as a row shows it (up) and as a column shows it (across): the same range,
// but across may have fewer ticks so that its labels fit side by side under a panel.
struct VariableAxis {
    // Drawn beside the rows and used for the y position of marks, with all its labels shown. The
    // left margin is widened to the longest of them, so nothing needs thinning here.
    AxisScale up;
    AxisScale across;
    // Number of present values. Zero leads to "no cases" on the diagonal and keeps the histogram
    // from being computed.
    long present = 0;
    // Parallel to the variable's values, with -1 for a case without a present value. It stays
    // empty unless renderScatterMatrix chose density panels.
    std::vector<std::int16_t> densityBins;  // of each case, when the panels show a density
};

struct Layout {
    double panel = 0;
    double nameFont = kNameFont;  // of the margin names, smaller when long names meet small panels
    double left = 0;              // x of the first column
    double top = 0;               // y of the first row
    double width = 0;
    double height = 0;
    bool density = false;  // the scatter panels show a binned density
    double panelX(std::size_t column) const { return left + column * (panel + kGap); }
    double panelY(std::size_t row) const { return top + row * (panel + kGap); }
};

// Estimates from the string's size, so "12.5" counts as 4 * 6.2 = 24.8 pixels. Margins and label
// thinning both rest on this estimate.
double labelWidth(const std::string& label) {
    return static_cast<double>(label.size()) * kTickCharWidth;
}

// Which labels of a horizontal axis are drawn: from left to right, each one that keeps clear
// of the one before and of the neighbouring panels.
std::vector<bool> labelsShown(const AxisScale& axis, double panel) {
    std::vector<bool> shown(axis.ticks.size(), false);
    // A label may reach half a gap beyond the panel at either side, so labels of neighbouring
    // panels cannot run into each other. A one-character label centred at 0 starts at -3.1 and is
    // kept; a two-character one starts at -6.2 and is dropped.
    double clearFrom = -kGap / 2;
    for (std::size_t t = 0; t < axis.ticks.size(); ++t) {
        const double centre = toPixel(axis, axis.ticks[t], 0, panel);
        const double half = labelWidth(axis.labels[t]) / 2;
        // A dropped label leaves clearFrom unchanged, so the next one is measured against the last
        // label that is really drawn.
        if (centre - half < clearFrom || centre + half > panel + kGap / 2) continue;
        shown[t] = true;
        // The spacing is added on the right only, since the next label compares its left end with
        // this position.
        clearFrom = centre + half + kLabelSpacing;
    }
    return shown;
}

// Asks labelsShown itself rather than repeating its rule, so the choice of tick count in axisOf
// agrees with what drawColumnAxes later draws. An axis without ticks counts as fitting.
bool allShown(const AxisScale& axis, double panel) {
    for (bool shown : labelsShown(axis, panel))
        if (!shown) return false;
    return true;
}

// Finds the range of the present values, then builds the row axis once and the column axis by
// trial, with fewer ticks as long as labels would be left out at this panel width.
VariableAxis axisOf(const PlotVariable& variable, double missingCode, double panel) {
    VariableAxis result;
    // Starting from the inverted infinite range lets the first present value set both ends without
    // a special case.
    double minimum = std::numeric_limits<double>::infinity();
    double maximum = -minimum;
    for (double x : variable.values) {
        if (!isPresent(x, missingCode)) continue;
        ++result.present;
        minimum = std::min(minimum, x);
        maximum = std::max(maximum, x);
    }
    // A variable without values still gets a frame and an axis, from 0 to 1.
    if (result.present == 0) minimum = 0.0, maximum = 1.0;
    result.up = axisFor(minimum, maximum, kTargetTicks);
    // Tries 4, 3 and then 2 ticks. If even 2 do not fit, the last attempt is kept and labelsShown
    // leaves out the labels that collide.
    for (int target = kTargetTicks; target >= kFewestTicks; --target) {
        result.across = axisFor(minimum, maximum, target);
        if (allShown(result.across, panel)) break;
    }
    return result;
}

// Gives 0 for an axis without labels, so it adds nothing to a margin.
double longestLabel(const AxisScale& axis) {
    double longest = 0;
    for (const std::string& label : axis.labels) longest = std::max(longest, labelWidth(label));
    return longest;
}

// The font size, at most `largest`, at which a name fits in `room` pixels.
double fittingFont(const std::string& name, double room, double largest) {
    // An empty name is treated as one character to avoid dividing by zero.
    const double length = static_cast<double>(std::max<std::size_t>(name.size(), 1));
    // In 90 pixels, a name of 16 characters gets 90 / (0.68 * 16), about 8.3, while one of 8
    // characters would get 16.5 and is cut to `largest`. The size stops at 8 however long the name
    // is. `largest` must not be below 8, as std::clamp requires ordered bounds.
    return std::clamp(room / (kNameCharEm * length), kSmallestNameFont, largest);
}

// Panels are square, and the longer side of the matrix decides their size: 4 variables give 640 /
// 4 = 160, 1 gives the maximum of 200, and 10 give 64, raised to 90. Large matrices therefore grow
// wider than the target.
double panelSize(const ScatterMatrixData& data) {
    const double cells = static_cast<double>(std::max(data.rows.size(), data.columns.size()));
    // The inner maximum keeps an empty matrix from dividing by zero.
    return std::clamp(std::round(kMatrixTarget / std::max(cells, 1.0)), kMinPanel, kMaxPanel);
}

// The legend line starts after room for its sample mark.
constexpr double kLegendIndent = 20;

bool isOutlying(const ScatterMatrixData& data, std::size_t k) {
    return k < data.outlying.size() && data.outlying[k];
}

// The legend has a sample mark when there is a marked case to show.
bool marksAnyCase(const ScatterMatrixData& data) {
    return std::find(data.outlying.begin(), data.outlying.end(), true) != data.outlying.end();
}

std::vector<HeadingLine> headingOf(const ScatterMatrixData& data) {
    return {{"title", data.title, kTitleFont},
            {"subtitle", data.subtitle, kSubtitleFont},
            {"caption", data.casesCaption, kCaptionFont},
            {"legend", data.outlyingLegend, kCaptionFont, marksAnyCase(data) ? kLegendIndent : 0}};
}

// A diamond centred at (x, y) as path data.
std::string diamond(double x, double y, double r) {
    const std::string step = formatCoordinate(r, 1), back = formatCoordinate(-r, 1);
    std::string path(1, 'M');
    path.append(formatCoordinate(x, 1)).append(" ").append(formatCoordinate(y - r, 1));
    path.append("l").append(step).append(" ").append(step);
    path.append("l").append(back).append(" ").append(step);
    path.append("l").append(back).append(" ").append(back).append("z");
    return path;
}

// The sample mark in front of the legend line, on its baseline.
void drawLegendMark(SvgWriter& svg, const ScatterMatrixData& data) {
    if (data.outlyingLegend.empty() || !marksAnyCase(data)) return;
    double bottom = 0;
    headingBaselines(headingOf(data), bottom);
    svg.leaf(
        "path",
        {attribute("class", "legend-mark"), attribute("fill", kOutlierFill),
         attribute("d", diamond(kOuter + 8, bottom - kCaptionFont * 0.35, kOutlierRadius + 1))});
}

Layout layoutFor(const ScatterMatrixData& data, const std::vector<VariableAxis>& axes) {
    Layout layout;
    layout.panel = panelSize(data);
    for (const auto* list : {&data.rows, &data.columns})
        for (std::size_t v : *list)
            layout.nameFont = std::min(
                layout.nameFont, fittingFont(data.variables[v].name, layout.panel, kNameFont));
    double rowLabels = 0;
    for (std::size_t r : data.rows) rowLabels = std::max(rowLabels, longestLabel(axes[r].up));
    double lastColumnLabel = 0;
    if (!data.columns.empty()) lastColumnLabel = longestLabel(axes[data.columns.back()].across);

    double headBottom = 0;
    headingBaselines(headingOf(data), headBottom);
    layout.top = headBottom + 14;
    // Row names (rotated), a gap, the tick labels, the ticks.
    layout.left = kOuter + kNameFont + 8 + rowLabels + 4 + kTickLength;
    const double columns = static_cast<double>(data.columns.size());
    const double rows = static_cast<double>(data.rows.size());
    const double right = std::max(kOuter, lastColumnLabel / 2 + 4);
    layout.width = layout.left + columns * layout.panel + std::max(columns - 1, 0.0) * kGap + right;
    layout.width = std::max(layout.width, headingWidth(headingOf(data)));
    // Ticks, tick labels, a gap, the column names, the margin.
    const double bottom = kTickLength + kTickFont + 6 + kNameFont + 6 + kOuter;
    layout.height = layout.top + rows * layout.panel + std::max(rows - 1, 0.0) * kGap + bottom;
    return layout;
}

// Each panel is drawn in a group moved by this transform, so the code inside a panel works with
// coordinates from 0 to the panel size.
std::string translate(double x, double y) {
    return "translate(" + formatCoordinate(x) + "," + formatCoordinate(y) + ")";
}

// Called before a panel's contents, because later SVG elements cover earlier ones and the filled
// frame would otherwise hide the marks.
void drawFrame(SvgWriter& svg, double panel) {
    svg.leaf("rect", {attribute("class", "frame"), attribute("width", panel),
                      attribute("height", panel), attribute("fill", kPanelFill),
                      attribute("stroke", kFrame), attribute("stroke-width", 1.0)});
}

void drawNoCases(SvgWriter& svg, double panel) {
    svg.textElement("text",
                    {attribute("class", "no-cases"), attribute("x", panel / 2),
                     attribute("y", panel / 2), attribute("text-anchor", "middle"),
                     attribute("font-size", kTickFont), attribute("fill", kFrame)},
                    "no cases");
}

int densityBins(double panel) {
    return std::clamp(static_cast<int>(std::lround(panel / kDensityBinPixels)), kFewestDensityBins,
                      kMostDensityBins);
}

// The shade of a square with `count` cases, 1 ... kDensityShades, on a logarithmic scale of
// the panel's fullest square, so that single cases stay visible beside dense clusters.
int densityShade(long count, long fullest) {
    // With at most one case in any square there is no contrast to show, so the squares take the
    // full shade. This also avoids dividing by log1p(0).
    if (fullest <= 1) return kDensityShades;
    const double share = std::log1p(static_cast<double>(count)) /
                         std::log1p(static_cast<double>(fullest));
    // With 100 cases in the fullest square, a single case has a share of 0.15 and gets shade 1, 10
    // cases have 0.52 and get shade 4, and 100 get shade 6.
    return std::clamp(static_cast<int>(std::ceil(share * kDensityShades)), 1, kDensityShades);
}

// One square of a path, "Mx yhsvsh-sz": a move and three lines, closed.
void appendSquare(std::string& path, double x, double y, double side) {
    // The side must be positive, because the closing horizontal move is written by putting a minus
    // sign in front of this text.
    const std::string length = formatCoordinate(side, 2);
    path.append("M").append(formatCoordinate(x, 1)).append(" ").append(formatCoordinate(y, 1));
    path.append("h").append(length).append("v").append(length).append("h-").append(length);
    path.append("z");
}

// A binned density: one path per shade, each the union of its squares. Row 0 of the grid
// is the top of the panel (the high end of y).
void drawDensity(SvgWriter& svg, const std::vector<std::int16_t>& xBins,
                 const std::vector<std::int16_t>& yBins, double panel) {
    const int bins = densityBins(panel);
    std::vector<long> counts(static_cast<std::size_t>(bins) * bins, 0);
    const std::size_t cases = std::min(xBins.size(), yBins.size());
    for (std::size_t k = 0; k < cases; ++k)
        if (xBins[k] >= 0 && yBins[k] >= 0)
            ++counts[static_cast<std::size_t>(bins - 1 - yBins[k]) * bins + xBins[k]];
    long fullest = 0;
    for (long c : counts) fullest = std::max(fullest, c);
    const double side = panel / bins;
    std::vector<std::string> paths(kDensityShades + 1);
    std::vector<long> lowest(kDensityShades + 1, 0), highest(kDensityShades + 1, 0);
    for (int r = 0; r < bins; ++r) {
        for (int c = 0; c < bins; ++c) {
            const long count = counts[static_cast<std::size_t>(r) * bins + c];
            if (count == 0) continue;
            const int shade = densityShade(count, fullest);
            if (lowest[shade] == 0 || count < lowest[shade]) lowest[shade] = count;
            highest[shade] = std::max(highest[shade], count);
            appendSquare(paths[shade], c * side, r * side, side);
        }
    }
    svg.open("g", {attribute("class", "density-bins"), attribute("data-bins", bins),
                   attribute("fill", kMarkFill)});
    for (int shade = 1; shade <= kDensityShades; ++shade) {
        if (paths[shade].empty()) continue;
        const double opacity = kLightestShade +
                               (1.0 - kLightestShade) * (shade - 1) / (kDensityShades - 1);
        svg.leaf("path", {attribute("class", "density"), attribute("data-count-low", lowest[shade]),
                          attribute("data-count-high", highest[shade]),
                          attribute("fill-opacity", formatCoordinate(opacity, 3)),
                          attribute("d", paths[shade])});
    }
    svg.close();
}

// The marks of one panel: x from the column variable, y from the row variable, upwards.
void drawScatterPanel(SvgWriter& svg, const ScatterMatrixData& data,
                      const std::vector<VariableAxis>& axes, std::size_t rowVariable,
                      std::size_t columnVariable, const Layout& layout, double x, double y,
                      const std::string& note) {
    const std::vector<double>& xs = data.variables[columnVariable].values;
    const std::vector<double>& ys = data.variables[rowVariable].values;
    const std::size_t cases = std::min(xs.size(), ys.size());
    long pairs = 0;
    if (layout.density) {
        const auto& xBins = axes[columnVariable].densityBins;
        const auto& yBins = axes[rowVariable].densityBins;
        for (std::size_t k = 0; k < cases; ++k) pairs += xBins[k] >= 0 && yBins[k] >= 0;
    } else {
        for (std::size_t k = 0; k < cases; ++k)
            if (isPresent(xs[k], data.missingCode) && isPresent(ys[k], data.missingCode)) ++pairs;
    }

    const std::string& rowName = data.variables[rowVariable].name;
    const std::string& columnName = data.variables[columnVariable].name;
    svg.open("g", {attribute("class", "panel scatter"), attribute("data-row", rowName),
                   attribute("data-column", columnName), attribute("data-cases", pairs),
                   attribute("transform", translate(x, y))});
    svg.textElement("title", {},
                    rowName + " (up) against " + columnName +
                        " (across): " + std::to_string(pairs) + (pairs == 1 ? " case" : " cases"));
    drawFrame(svg, layout.panel);
    const double p = layout.panel;
    const double radius = p < 120 ? kSmallMarkRadius : kMarkRadius;
    if (layout.density) {
        drawDensity(svg, axes[columnVariable].densityBins, axes[rowVariable].densityBins, p);
    } else {
        svg.open("g", {attribute("class", "marks"), attribute("fill", kMarkFill),
                       attribute("fill-opacity", 0.6)});
        for (std::size_t k = 0; k < cases; ++k) {
            if (!isPresent(xs[k], data.missingCode) || !isPresent(ys[k], data.missingCode) ||
                isOutlying(data, k))
                continue;
            const double cx = toPixel(axes[columnVariable].across, xs[k], 0, p);
            const double cy = toPixel(axes[rowVariable].up, ys[k], p, 0);
            svg.leaf("circle",
                     {attribute("class", "mark"), attribute("cx", formatCoordinate(cx, 1)),
                      attribute("cy", formatCoordinate(cy, 1)), attribute("r", radius)});
        }
        svg.close();
    }
    // The outlying cases over the other marks (or the density), each a diamond of its own.
    if (!data.outlying.empty()) {
        svg.open("g", {attribute("class", "outliers"), attribute("fill", kOutlierFill)});
        for (std::size_t k = 0; k < cases; ++k) {
            if (!isOutlying(data, k) || !isPresent(xs[k], data.missingCode) ||
                !isPresent(ys[k], data.missingCode))
                continue;
            const double cx = toPixel(axes[columnVariable].across, xs[k], 0, p);
            const double cy = toPixel(axes[rowVariable].up, ys[k], p, 0);
            svg.leaf("path", {attribute("class", "mark outlier"),
                              attribute("d", diamond(cx, cy, kOutlierRadius))});
        }
        svg.close();
    }
    if (pairs == 0) drawNoCases(svg, p);
    if (!note.empty())
        svg.textElement(
            "text",
            {attribute("class", "panel-note"), attribute("x", 4.0), attribute("y", 4.0 + kNoteFont),
             attribute("font-size", kNoteFont), attribute("fill", kInk),
             attribute("stroke", "#ffffff"), attribute("stroke-width", 3.0),
             attribute("stroke-opacity", 0.8), attribute("paint-order", "stroke")},
            note);
    svg.close();
}

// Where a variable meets itself: its histogram over the column's axis, the tallest bar at a
// fixed share of the panel (bar heights are relative: the row's axis does not apply), and its
// name.
void drawDiagonalPanel(SvgWriter& svg, const ScatterMatrixData& data,
                       const std::vector<VariableAxis>& axes, std::size_t variable,
                       const Layout& layout, double x, double y) {
    const PlotVariable& v = data.variables[variable];
    const double p = layout.panel;
    svg.open("g",
             {attribute("class", "panel diagonal"), attribute("data-row", v.name),
              attribute("data-column", v.name), attribute("data-cases", axes[variable].present),
              attribute("transform", translate(x, y))});
    svg.textElement("title", {},
                    v.name + ": " + std::to_string(axes[variable].present) +
                        (axes[variable].present == 1 ? " case" : " cases"));
    drawFrame(svg, p);
    if (data.diagonalHistograms && axes[variable].present > 0) {
        double minimum = 0, maximum = 0;
        const std::vector<long> counts = histogramCounts(v.values, data.missingCode, minimum,
                                                         maximum);
        const long tallest = *std::max_element(counts.begin(), counts.end());
        const AxisScale& axis = axes[variable].across;
        const double tallestHeight = std::min(p * kTallestBar, p - kNameRoom);
        // A single value has no width of its own: give its bar a tenth of the axis.
        double left = toPixel(axis, minimum, 0, p);
        double binWidth = (toPixel(axis, maximum, 0, p) - left) / counts.size();
        if (minimum == maximum) {
            binWidth = p / 10;
            left -= binWidth / 2;
        }
        svg.open("g", {attribute("class", "histogram"), attribute("fill", kBarFill),
                       attribute("stroke", kBarStroke), attribute("stroke-width", 0.8)});
        for (std::size_t b = 0; b < counts.size(); ++b) {
            const double height = tallestHeight * counts[b] / tallest;
            svg.leaf("rect", {attribute("class", "bar"), attribute("data-count", counts[b]),
                              attribute("x", left + b * binWidth), attribute("y", p - height),
                              attribute("width", binWidth), attribute("height", height)});
        }
        svg.close();
        svg.textElement("text",
                        {attribute("class", "diagonal-name"), attribute("x", 5.0),
                         attribute("y", 5.0 + kNameFont),
                         attribute("font-size", fittingFont(v.name, p - 10, kNameFont - 1)),
                         attribute("fill", kInk)},
                        v.name);
    } else {
        svg.textElement(
            "text",
            {attribute("class", "diagonal-name"), attribute("x", p / 2), attribute("y", p / 2),
             attribute("dy", "0.35em"), attribute("text-anchor", "middle"),
             attribute("font-size", fittingFont(v.name, p - 10, kNameFont + 2)),
             attribute("font-weight", "bold"), attribute("fill", kInk)},
            v.name);
        if (axes[variable].present == 0)
            svg.textElement(
                "text",
                {attribute("class", "no-cases"), attribute("x", p / 2),
                 attribute("y", p / 2 + kNameFont + 6), attribute("text-anchor", "middle"),
                 attribute("font-size", kTickFont), attribute("fill", kFrame)},
                "no cases");
    }
    svg.close();
}

// Ticks and labels of every column's axis under the bottom row, then the column names.
void drawColumnAxes(SvgWriter& svg, const ScatterMatrixData& data,
                    const std::vector<VariableAxis>& axes, const Layout& layout) {
    const double base = layout.panelY(data.rows.size() - 1) + layout.panel;
    svg.open("g", {attribute("class", "axis x"), attribute("font-size", kTickFont),
                   attribute("fill", kInk), attribute("text-anchor", "middle")});
    for (std::size_t c = 0; c < data.columns.size(); ++c) {
        const AxisScale& axis = axes[data.columns[c]].across;
        const std::vector<bool> shown = labelsShown(axis, layout.panel);
        const double x0 = layout.panelX(c);
        for (std::size_t t = 0; t < axis.ticks.size(); ++t) {
            const double x = x0 + toPixel(axis, axis.ticks[t], 0, layout.panel);
            svg.leaf("line", {attribute("class", "tick"), attribute("x1", x), attribute("x2", x),
                              attribute("y1", base), attribute("y2", base + kTickLength),
                              attribute("stroke", kFrame)});
            if (!shown[t]) continue;
            svg.textElement("text",
                            {attribute("class", "tick-label"), attribute("x", x),
                             attribute("y", base + kTickLength + kTickFont)},
                            axis.labels[t]);
        }
    }
    svg.close();
    const double nameY = base + kTickLength + kTickFont + 6 + kNameFont;
    for (std::size_t c = 0; c < data.columns.size(); ++c)
        svg.textElement(
            "text",
            {attribute("class", "column-name"), attribute("x", layout.panelX(c) + layout.panel / 2),
             attribute("y", nameY), attribute("text-anchor", "middle"),
             attribute("font-size", layout.nameFont), attribute("font-weight", "bold"),
             attribute("fill", kInk)},
            data.variables[data.columns[c]].name);
}

// Ticks and labels of every row's axis left of the first column, then the row names, turned
// to read upwards.
void drawRowAxes(SvgWriter& svg, const ScatterMatrixData& data,
                 const std::vector<VariableAxis>& axes, const Layout& layout) {
    const double edge = layout.left;
    svg.open("g", {attribute("class", "axis y"), attribute("font-size", kTickFont),
                   attribute("fill", kInk), attribute("text-anchor", "end")});
    for (std::size_t r = 0; r < data.rows.size(); ++r) {
        const AxisScale& axis = axes[data.rows[r]].up;
        const double y0 = layout.panelY(r);
        for (std::size_t t = 0; t < axis.ticks.size(); ++t) {
            const double y = y0 + toPixel(axis, axis.ticks[t], layout.panel, 0);
            svg.leaf("line", {attribute("class", "tick"), attribute("x1", edge - kTickLength),
                              attribute("x2", edge), attribute("y1", y), attribute("y2", y),
                              attribute("stroke", kFrame)});
            svg.textElement(
                "text",
                {attribute("class", "tick-label"), attribute("x", edge - kTickLength - 2),
                 attribute("y", y), attribute("dy", "0.35em")},
                axis.labels[t]);
        }
    }
    svg.close();
    const double nameX = kOuter + kNameFont;
    for (std::size_t r = 0; r < data.rows.size(); ++r) {
        const double y = layout.panelY(r) + layout.panel / 2;
        svg.textElement("text",
                        {attribute("class", "row-name"), attribute("x", nameX), attribute("y", y),
                         attribute("text-anchor", "middle"),
                         attribute("transform", "rotate(-90 " + formatCoordinate(nameX) + " " +
                                                    formatCoordinate(y) + ")"),
                         attribute("font-size", layout.nameFont), attribute("font-weight", "bold"),
                         attribute("fill", kInk)},
                        data.variables[data.rows[r]].name);
    }
}

// Notes are optional: the table may be empty or shorter than the matrix. An empty result makes
// drawScatterPanel leave the note out. The indices are positions in the matrix, not variable
// numbers.
std::string panelNote(const ScatterMatrixData& data, std::size_t r, std::size_t c) {
    if (r >= data.panelNotes.size() || c >= data.panelNotes[r].size()) return "";
    return data.panelNotes[r][c];
}

std::string documentTitle(const ScatterMatrixData& data) {
    std::string title = "Scatterplot matrix";
    if (!data.title.empty()) title += ": " + data.title;
    if (!data.subtitle.empty()) title += ", " + data.subtitle;
    return title;
}

}  // namespace

// The test for finite values also catches NaN, which compares unequal to any missing code. Axes,
// histograms, marks and bins all rely on this one rule, so their case counts agree.
bool isPresent(double value, double missingCode) {
    return value != missingCode && std::isfinite(value);
}

// Counts the cases with a present value in at least one variable, each case once however many of
// its values are present. It looks at all variables, including any that are in neither the rows
// nor the columns.
long drawnCases(const ScatterMatrixData& data) {
    std::size_t cases = 0;
    for (const PlotVariable& v : data.variables) cases = std::max(cases, v.values.size());
    long drawn = 0;
    for (std::size_t k = 0; k < cases; ++k) {
        for (const PlotVariable& v : data.variables) {
            if (k < v.values.size() && isPresent(v.values[k], data.missingCode)) {
                ++drawn;
                break;
            }
        }
    }
    return drawn;
}

// Decided once for the whole matrix, so the scatter panels are all marks or all densities. Exactly
// kMaxMarkedCases cases are still drawn as marks.
bool drawsDensity(const ScatterMatrixData& data) { return drawnCases(data) > kMaxMarkedCases; }

// Bins each variable once, and the result serves the panels of its row and of its column. The
// result is parallel to `values`, with -1 where no value is present.
std::vector<std::int16_t> densityBinIndices(const std::vector<double>& values, double missingCode,
                                            double low, double high, int bins) {
    std::vector<std::int16_t> indices(values.size(), -1);
    // Halved differences stay finite for any pair of doubles.
    const double span = high / 2 - low / 2;
    // Bins per unit of the halved difference. A range without width gives 0, which puts all
    // present values into bin 0.
    const double perHalf = span > 0 ? bins / span : 0.0;
    for (std::size_t k = 0; k < values.size(); ++k) {
        const double v = values[k];
        if (!isPresent(v, missingCode)) continue;
        const double position = (v / 2 - low / 2) * perHalf;
        // With a range of 0 to 10 and 27 bins, the value 3 lies at 1.5 * 5.4 = 8.1 and goes to bin
        // 8. The value 10 lies at 27, one past the end, and the clamp puts it into bin 26.
        indices[k] = static_cast<std::int16_t>(
            std::clamp(static_cast<int>(std::floor(position)), 0, bins - 1));
    }
    return indices;
}

// Makes two passes, one for the range and one for the counts, as the bin width depends on both
// ends. The range is returned through `minimum` and `maximum`, which drawDiagonalPanel needs to
// place the bars.
std::vector<long> histogramCounts(const std::vector<double>& values, double missingCode,
                                  double& minimum, double& maximum) {
    long present = 0;
    minimum = std::numeric_limits<double>::infinity();
    maximum = -minimum;
    for (double x : values) {
        if (!isPresent(x, missingCode)) continue;
        ++present;
        minimum = std::min(minimum, x);
        maximum = std::max(maximum, x);
    }
    if (present == 0) {
        // Replaces the infinities, so that the caller gets finite ends and one empty bin.
        minimum = maximum = 0.0;
        return {0};
    }
    // Equal values share a single bin. Otherwise the number grows with the logarithm of the cases,
    // up to kMaxHistogramBins: 100 cases ask for ceil(6.64) + 1 = 8.
    int bins = 1;
    if (minimum < maximum)
        bins = std::clamp(static_cast<int>(std::ceil(std::log2(static_cast<double>(present)))) + 1,
                          1, kMaxHistogramBins);
    std::vector<long> counts(static_cast<std::size_t>(bins), 0);
    // Halved differences stay finite for any pair of doubles.
    const double span = maximum / 2 - minimum / 2;
    for (double x : values) {
        if (!isPresent(x, missingCode)) continue;
        int bin = 0;
        // From 0 to 10 with 8 bins, the value 5 gives 2.5 / 5 * 8 = 4. The maximum gives 8 and is
        // clamped into the last bin. The check matters besides equal values: halving the tiniest
        // doubles can round to a span of 0.
        if (span > 0) bin = static_cast<int>(std::floor((x / 2 - minimum / 2) / span * bins));
        ++counts[static_cast<std::size_t>(std::clamp(bin, 0, bins - 1))];
    }
    return counts;
}

std::string renderScatterMatrix(const ScatterMatrixData& data) {
    std::vector<VariableAxis> axes;
    axes.reserve(data.variables.size());
    const double panel = panelSize(data);
    for (const PlotVariable& v : data.variables) axes.push_back(axisOf(v, data.missingCode, panel));
    Layout layout = layoutFor(data, axes);
    layout.density = drawsDensity(data);
    if (layout.density) {
        const int bins = densityBins(layout.panel);
        for (std::size_t v = 0; v < data.variables.size(); ++v)
            axes[v].densityBins = densityBinIndices(data.variables[v].values, data.missingCode,
                                                    axes[v].across.low, axes[v].across.high, bins);
    }

    SvgWriter svg(layout.width, layout.height);
    svg.textElement("title", {}, documentTitle(data));
    svg.leaf("rect", {attribute("class", "background"), attribute("width", layout.width),
                      attribute("height", layout.height), attribute("fill", "#ffffff")});
    svg.open("g", {attribute("font-family", kFontFamily)});
    drawHeading(svg, headingOf(data));
    drawLegendMark(svg, data);
    if (!data.rows.empty() && !data.columns.empty()) {
        for (std::size_t r = 0; r < data.rows.size(); ++r) {
            for (std::size_t c = 0; c < data.columns.size(); ++c) {
                const double x = layout.panelX(c), y = layout.panelY(r);
                if (data.rows[r] == data.columns[c])
                    drawDiagonalPanel(svg, data, axes, data.rows[r], layout, x, y);
                else
                    drawScatterPanel(svg, data, axes, data.rows[r], data.columns[c], layout, x, y,
                                     panelNote(data, r, c));
            }
        }
        drawColumnAxes(svg, data, axes, layout);
        drawRowAxes(svg, data, axes, layout);
    }
    return svg.finish();
}

}  // namespace orv::graphics
