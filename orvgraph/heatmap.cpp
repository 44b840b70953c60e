// Layout and drawing of the heatmap. Cells are square and share one size chosen from the
// larger of the two dimensions; names, values and marks are drawn only where they fit, and the
// colour bar is an SVG gradient through the same stops the cells are coloured from.
#include "orvgraph/heatmap.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "orvgraph/picture_style.h"
#include "orvgraph/plot_scale.h"
#include "orvgraph/svg_writer.h"

namespace orv::graphics {
namespace {

// Sizes in pixels; text widths are estimated from the character count, generously.
constexpr double kMatrixTarget = 600;  // the cells share about this much
// Reached by matrices of up to 12 rows and columns: 600 / 12 = 50 is cut to 48, while 600 / 13
// gives 46.
constexpr double kLargestCell = 48;
constexpr double kSmallestCell = 2;
// With a target of 600, this allows names for up to 75 rows or columns (600 / 75 = 8); 76 gives
// cells of 7 and no names.
constexpr double kSmallestNameCell = 8;  // names are shown on cells at least this high
constexpr double kNameFont = 12;
constexpr double kNameGap = 6;
constexpr double kBarGap = 22;
constexpr double kBarWidth = 16;
constexpr double kSmallestBar = 160;
constexpr double kTickLength = 4;
constexpr double kLegendFont = 11;
constexpr double kLegendBox = 12;
constexpr double kLegendLine = 18;
constexpr double kValueFontShare = 0.28;  // of the cell
constexpr double kLargestValueFont = 12;
constexpr int kBarTicks = 5;
constexpr int kCorrelationDecimals = 2;
constexpr double kProbabilityFloor = 0.001;

constexpr const char* kLightInk = "#ffffff";
constexpr const char* kGrid = "#ffffff";
constexpr const char* kMissingFill = "#ffffff";
constexpr const char* kMissingStroke = "#9a9a9a";
// The bar's fill refers to the gradient by this id, so the definition and the reference must both
// use it.
constexpr const char* kGradientId = "colour-scale";
constexpr Rgb kUntestedFill{0xe4, 0xe4, 0xe4};

// All positions are settled here before anything is drawn, because the SVG writer takes the
// picture's width and height when it is constructed. The drawing functions only read it.
struct Layout {
    double cell = 0;
    double nameFont = kNameFont;
    bool names = true;
    bool values = true;
    double left = 0;  // x of the first column
    double top = 0;   // y of the first row
    double width = 0;
    double height = 0;
    double barX = 0;
    double barTop = 0;
    double barHeight = 0;
    double legendY = 0;
};

// Counts bytes, so a name with multi-byte UTF-8 characters is given more room than it needs. No
// names give 0.
double longestName(const std::vector<std::string>& names) {
    std::size_t longest = 0;
    for (const std::string& name : names) longest = std::max(longest, name.size());
    return static_cast<double>(longest);
}

// Whole pixels, so that neighbouring cells meet at even steps: 20 variables give 600 / 20 = 30.
// The 1 in the maximum keeps an empty matrix from dividing by zero.
double cellSize(const HeatmapData& data) {
    const double cells = static_cast<double>(
        std::max({data.rowNames.size(), data.columnNames.size(), std::size_t{1}}));
    return std::clamp(std::floor(kMatrixTarget / cells), kSmallestCell, kLargestCell);
}

// Only NaN counts as missing; an infinite value is still drawn as a coloured cell.
bool anyMissing(const HeatmapData& data) {
    for (const auto& row : data.values)
        for (double v : row)
            if (std::isnan(v)) return true;
    return false;
}

// Must agree with the entries drawLegend draws: one for missing cells and two for the significance
// levels. layoutFor reserves the height from this count, so an entry added there alone would run
// past the bottom of the picture.
int legendLines(const HeatmapData& data) {
    return (anyMissing(data) ? 1 : 0) + (data.statistic == MatrixStatistic::Probability ? 2 : 0);
}

// The layout and the drawing both take their lines from here, so the room reserved matches the
// lines drawn. The title must stay first: the heading functions treat the first line as the bold
// one.
std::vector<HeadingLine> headingOf(const HeatmapData& data) {
    return {{"title", data.title, kTitleFont},
            {"subtitle", data.subtitle, kSubtitleFont},
            {"caption", data.caption, kSubtitleFont}};
}

// Works from the cell size outwards: names set the left and top margins, these place the matrix,
// the bar stands to its right and the legend goes below whichever of the two ends lower.
Layout layoutFor(const HeatmapData& data, const AxisScale& bar) {
    Layout layout;
    layout.cell = cellSize(data);
    layout.values = heatmapShowsValues(data);
    layout.names = heatmapShowsNames(data);
    // Names shrink with the cells so that neighbours do not overlap: a cell of 8 gives 6.4, and
    // from 15 upwards the full 12 is used.
    layout.nameFont = std::min(kNameFont, layout.cell * 0.8);
    const double nameChar = kCharEm * layout.nameFont;
    // Ten characters at font 12 need 10 * 0.62 * 12 + 6 = 80.4 pixels. Column names are turned
    // upright, so their length takes height above the matrix instead of width.
    const double rowNames = layout.names ? longestName(data.rowNames) * nameChar + kNameGap : 0;
    const double columnNames = layout.names ? longestName(data.columnNames) * nameChar + kNameGap
                                            : 0;

    double headBottom = 0;
    headingBaselines(headingOf(data), headBottom);
    layout.top = headBottom + 12 + columnNames;
    layout.left = kOuter + rowNames;
    const double columns = static_cast<double>(data.columnNames.size());
    const double rows = static_cast<double>(data.rowNames.size());
    const double matrixRight = layout.left + columns * layout.cell;
    const double matrixBottom = layout.top + rows * layout.cell;

    layout.barX = matrixRight + kBarGap;
    // The bar can be taller than the matrix: two rows of 48 make 96, but the bar keeps 160 so that
    // its tick labels stay apart.
    layout.barHeight = std::max(rows * layout.cell, kSmallestBar);
    layout.barTop = layout.top;
    double longestTick = 0;
    for (const std::string& label : bar.labels)
        longestTick = std::max(longestTick, static_cast<double>(label.size()));
    // The tick length and the gap of 3 repeat the label position used in drawColourBar; change
    // them together.
    const double barRight = layout.barX + kBarWidth + kTickLength + 3 +
                            longestTick * kCharEm * kTickFont + kOuter;
    layout.legendY = std::max(matrixBottom, layout.barTop + layout.barHeight) + 10;
    // The bar lies to the right of the matrix, so only a long heading can need more width than it
    // does.
    layout.width = std::max(barRight, headingWidth(headingOf(data)));
    layout.height = layout.legendY + legendLines(data) * kLegendLine + kOuter;
    return layout;
}

// The ticks of the colour bar: nice steps over the scale's range.
AxisScale barAxis(const ColourScale& scale) {
    AxisScale axis;
    axis.low = scale.low;
    axis.high = scale.high;
    axis.step = niceStep(scale.high - scale.low, kBarTicks - 1);
    // Ticks are whole multiples of the step inside the range. The small tolerance keeps a tick at
    // either end when the division lands just beside a whole number, such as 1.9999999999 for 2.
    const double first = std::ceil(scale.low / axis.step - 1e-9);
    const double last = std::floor(scale.high / axis.step + 1e-9);
    for (double k = first; k <= last; k += 1.0) {
        // Multiplying the index avoids the drift of adding the step repeatedly. For a low end of 0
        // the ceil above yields negative zero, which is replaced here so that no label can show
        // "-0".
        const double tick = std::fabs(k) < 1e-12 ? 0.0 : k * axis.step;
        axis.ticks.push_back(tick);
        axis.labels.push_back(tickLabel(tick, axis.step));
    }
    return axis;
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string out = text;
    // A small negative value can round to "-0.00"; text made only of zeros, a point and a minus
    // sign loses the sign, so -0.004 with two decimals becomes "0.00".
    if (out.find_first_not_of("-0.") == std::string::npos) out = out.substr(out[0] == '-' ? 1 : 0);
    return out;
}

// The value in full, for programs that read the file.
std::string exactValue(double value) {
    char text[32];
    // Without a precision, to_chars gives the shortest text that reads back as the same double,
    // whatever the locale. That fits in 32 characters; it writes no terminating zero, hence the
    // end pointer.
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

const char* significanceMark(double p) {
    if (p < kHighlySignificantLevel) return "**";
    if (p < kSignificantLevel) return "*";
    return nullptr;
}

// Paints the rectangle first, then the value and the mark, since later SVG elements cover earlier
// ones. Missing takes precedence over untested, and neither gets a printed value or a mark.
void drawCell(SvgWriter& svg, const HeatmapData& data, const ColourScale& scale,
              const Layout& layout, std::size_t r, std::size_t c) {
    const double value = data.values[r][c];
    const double x = layout.left + c * layout.cell;
    const double y = layout.top + r * layout.cell;
    const double size = layout.cell;
    const bool missing = std::isnan(value);
    // A variable's probability with itself is printed as 0 but tests nothing: it is not
    // coloured as if it were significant.
    const bool untested = data.statistic == MatrixStatistic::Probability &&
                          data.rowNames[r] == data.columnNames[c];
    const Rgb fill = untested ? kUntestedFill : colourOf(scale, value);
    std::vector<Attribute> cell = {
        attribute("class", missing    ? "cell missing"
                           : untested ? "cell untested"
                                      : "cell"),
        attribute("data-row", data.rowNames[r]),
        attribute("data-column", data.columnNames[c]),
        attribute("data-value", missing ? std::string("missing") : exactValue(value)),
        attribute("x", x),
        attribute("y", y),
        attribute("width", size),
        attribute("height", size)};
    // The dashed outline is drawn at every cell size, because a white cell has no colour to tell
    // it from the background.
    if (missing) {
        cell.push_back(attribute("fill", kMissingFill));
        cell.push_back(attribute("stroke", kMissingStroke));
        cell.push_back(attribute("stroke-dasharray", "2 2"));
    } else {
        cell.push_back(attribute("fill", hexColour(fill)));
        // Small cells get no grid line: a stroke one pixel wide lies half inside the cell on each
        // side and would hide half the width of a cell of 2.
        if (size >= kSmallestNameCell) cell.push_back(attribute("stroke", kGrid));
    }
    // A matrix small enough to print its values also names each cell on hovering; a large
    // one leaves the tooltips out, which would more than double the size of its file.
    if (layout.values) {
        // An SVG title describes its parent element, so the group makes the tooltip cover the
        // rectangle and the texts on it. The close at the end of the function tests the same
        // condition.
        svg.open("g");
        svg.textElement("title", {},
                        data.rowNames[r] + " with " + data.columnNames[c] + ": " +
                            (missing ? std::string("missing") : cellLabel(value, data.statistic)));
    }
    svg.leaf("rect", cell);
    const char* ink = needsLightText(fill) ? kLightInk : kInk;
    // A cell of 40 gives 11.2; a cell of 48 would give 13.44 and is held at 12.
    const double font = std::min(kLargestValueFont, size * kValueFontShare);
    if (layout.values && !missing && !untested)
        svg.textElement("text",
                        {attribute("class", "cell-value"), attribute("x", x + size / 2),
                         attribute("y", y + size / 2), attribute("dy", "0.35em"),
                         attribute("text-anchor", "middle"), attribute("font-size", font),
                         attribute("fill", ink)},
                        cellLabel(value, data.statistic));
    if (data.statistic == MatrixStatistic::Probability && !missing && !untested) {
        if (const char* mark = significanceMark(value)) {
            // These texts, like those in drawLegend, repeat the values of the level constants, so
            // a changed level must be changed in all three places.
            const std::string level = value < kHighlySignificantLevel ? "0.01" : "0.05";
            // The mark sits in the upper right corner, clear of the centred value, and its font
            // never drops below 7 even where the cell's share would be smaller.
            if (size >= kSmallestNameCell)
                svg.textElement(
                    "text",
                    {attribute("class", "significance"), attribute("data-level", level),
                     attribute("x", x + size - 2), attribute("y", y + 2), attribute("dy", "0.8em"),
                     attribute("text-anchor", "end"), attribute("font-size", std::max(font, 7.0)),
                     attribute("font-weight", "bold"), attribute("fill", ink)},
                    mark);
            else
                svg.textElement("text",
                                {attribute("class", "significance"), attribute("data-level", level),
                                 attribute("x", x + size / 2), attribute("y", y + size),
                                 attribute("font-size", size), attribute("text-anchor", "middle"),
                                 attribute("fill", ink)},
                                "\xC2\xB7");  // a middle dot where a star does not fit
        }
    }
    if (layout.values) svg.close();
}

void drawNames(SvgWriter& svg, const HeatmapData& data, const Layout& layout) {
    if (!layout.names) return;
    svg.open("g", {attribute("class", "names"), attribute("font-size", layout.nameFont),
                   attribute("fill", kInk)});
    // Half a cell is added to reach the middle of the row: with cells of 40, the first name is
    // centred 20 below the top. The text ends at the gap before the matrix.
    for (std::size_t r = 0; r < data.rowNames.size(); ++r)
        svg.textElement("text",
                        {attribute("class", "row-name"), attribute("x", layout.left - kNameGap),
                         attribute("y", layout.top + (r + 0.5) * layout.cell),
                         attribute("dy", "0.35em"), attribute("text-anchor", "end")},
                        data.rowNames[r]);
    for (std::size_t c = 0; c < data.columnNames.size(); ++c) {
        const double x = layout.left + (c + 0.5) * layout.cell;
        const double y = layout.top - kNameGap;
        // Each name is turned about its own starting point and so runs upwards from just above its
        // column. The dy shift turns with it and moves the text sideways, centring it on the
        // column.
        svg.textElement("text",
                        {attribute("class", "column-name"), attribute("x", x), attribute("y", y),
                         attribute("dy", "0.35em"),
                         attribute("transform", "rotate(-90 " + formatCoordinate(x) + " " +
                                                    formatCoordinate(y) + ")")},
                        data.columnNames[c]);
    }
    svg.close();
}

void drawColourBar(SvgWriter& svg, const ColourScale& scale, const AxisScale& axis,
                   const Layout& layout) {
    svg.open("defs");
    // The gradient runs from y = 1, the bottom of the filled rectangle, to y = 0, its top, so the
    // first stop, the low end, is at the bottom.
    svg.open("linearGradient", {attribute("id", kGradientId), attribute("x1", 0),
                                attribute("y1", 1), attribute("x2", 0), attribute("y2", 0)});
    // Stops are spread evenly, as colourOf assumes: 11 stops lie 0.1 apart, 9 stops 0.125. At
    // least two are needed, since the offset divides by the last index.
    const std::size_t last = scale.stops.size() - 1;
    for (std::size_t k = 0; k <= last; ++k)
        svg.leaf("stop", {attribute("offset", formatCoordinate(static_cast<double>(k) / last, 4)),
                          attribute("stop-color", hexColour(scale.stops[k]))});
    svg.close();
    svg.close();
    svg.open("g", {attribute("class", "colour-bar"), attribute("data-low", scale.low),
                   attribute("data-high", scale.high)});
    svg.leaf("rect", {attribute("x", layout.barX), attribute("y", layout.barTop),
                      attribute("width", kBarWidth), attribute("height", layout.barHeight),
                      attribute("fill", std::string("url(#") + kGradientId + ")"),
                      attribute("stroke", kFrame)});
    const double right = layout.barX + kBarWidth;
    for (std::size_t t = 0; t < axis.ticks.size(); ++t) {
        // The bottom of the bar is passed before its top, so that the ticks rise in the same
        // direction as the gradient.
        const double y = toPixel(axis, axis.ticks[t], layout.barTop + layout.barHeight,
                                 layout.barTop);
        svg.leaf("line", {attribute("class", "tick"), attribute("x1", right),
                          attribute("x2", right + kTickLength), attribute("y1", y),
                          attribute("y2", y), attribute("stroke", kFrame)});
        svg.textElement("text",
                        {attribute("class", "tick-label"), attribute("x", right + kTickLength + 3),
                         attribute("y", y), attribute("dy", "0.35em"),
                         attribute("font-size", kTickFont), attribute("fill", kInk)},
                        axis.labels[t]);
    }
    svg.close();
}

void drawLegend(SvgWriter& svg, const HeatmapData& data, const Layout& layout) {
    if (legendLines(data) == 0) return;
    svg.open("g", {attribute("class", "legend"), attribute("font-size", kLegendFont),
                   attribute("fill", kInk)});
    double y = layout.legendY;
    // Draws one line and moves y down for the next. A null key draws a sample of the missing
    // cell's box in place of a bold mark.
    const auto entry = [&](const char* cls, const char* key, const char* text) {
        svg.open("g", {attribute("class", cls)});
        if (key)
            svg.textElement("text",
                            {attribute("x", kOuter), attribute("y", y + kLegendBox - 2),
                             attribute("font-weight", "bold")},
                            key);
        else
            svg.leaf("rect",
                     {attribute("x", kOuter), attribute("y", y), attribute("width", kLegendBox),
                      attribute("height", kLegendBox), attribute("fill", kMissingFill),
                      attribute("stroke", kMissingStroke), attribute("stroke-dasharray", "2 2")});
        svg.textElement(
            "text", {attribute("x", kOuter + kLegendBox + 8), attribute("y", y + kLegendBox - 2)},
            text);
        svg.close();
        y += kLegendLine;
    };
    if (anyMissing(data)) entry("legend-missing", nullptr, "missing (no value)");
    if (data.statistic == MatrixStatistic::Probability) {
        entry("legend-significant", "*", "p < 0.05");
        entry("legend-highly-significant", "**", "p < 0.01");
    }
    svg.close();
}

}  // namespace

ColourScale scaleFor(const HeatmapData& data) {
    // These statistics have a fixed range, whatever values occur, so the same colour means the
    // same value in different matrices.
    switch (data.statistic) {
        case MatrixStatistic::Correlation: return divergingScale();
        case MatrixStatistic::Probability:
        case MatrixStatistic::Similarity: return sequentialScale(0.0, 1.0);
        default: break;
    }
    // Starting low at 0 keeps zero on the scale for data without negative values: 3 and 7 give 0
    // ... 7, while -2 and 5 give -2 ... 5. If every value is negative, the high end stays below 0.
    double low = 0.0;
    double high = -std::numeric_limits<double>::infinity();
    for (const auto& row : data.values)
        for (double v : row) {
            // One infinite value would otherwise stretch the range without limit; such a cell
            // takes the colour of the nearer end instead.
            if (!std::isfinite(v)) continue;
            low = std::min(low, v);
            high = std::max(high, v);
        }
    // With no finite value at all the range becomes 0 ... 0, which sequentialScale widens.
    if (!std::isfinite(high)) high = low;
    return sequentialScale(low, high);
}

std::string cellLabel(double value, MatrixStatistic statistic) {
    switch (statistic) {
        case MatrixStatistic::Correlation:
        case MatrixStatistic::Similarity: return fixed(value, kCorrelationDecimals);
        case MatrixStatistic::Probability:
            return value < kProbabilityFloor ? std::string("<.001") : fixed(value, 3);
        case MatrixStatistic::Count: return fixed(std::round(value), 0);
        default: break;
    }
    // Zero is handled first because its logarithm below would be minus infinity.
    if (value == 0.0) return "0";
    const double magnitude = std::fabs(value);
    if (magnitude >= 0.01 && magnitude < 1e4) {
        // Decimals fall as the size grows: 123.4 has floor(log10) = 2 and prints as "123", 0.0456
        // has -2 and prints with four decimals. For 5678 the result would be -1 and is held at 0.
        const int decimals = std::max(0, 2 - static_cast<int>(std::floor(std::log10(magnitude))));
        return fixed(value, decimals);
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2g", value);
    std::string out = text;
    // 1.2e+05 reads as 1.2e5 and keeps the cell's text short.
    for (const char* drop : {"e+0", "e+", "e-0"}) {
        const std::size_t at = out.find(drop);
        if (at == std::string::npos) continue;
        out.replace(at, std::string(drop).size(), std::string(drop) == "e-0" ? "e-" : "e");
        break;
    }
    return out;
}

// The larger dimension decides, so cells that print values are at least 600 / 15 = 40 pixels wide.
bool heatmapShowsValues(const HeatmapData& data) {
    return std::max(data.rowNames.size(), data.columnNames.size()) <= kMaxHeatmapValues;
}

bool heatmapShowsNames(const HeatmapData& data) { return cellSize(data) >= kSmallestNameCell; }

// The order matters: the scale gives the bar's ticks, the tick labels help to set the width, and
// the finished layout gives the writer its size.
std::string renderHeatmap(const HeatmapData& data) {
    const ColourScale scale = scaleFor(data);
    const AxisScale bar = barAxis(scale);
    const Layout layout = layoutFor(data, bar);
    SvgWriter svg(layout.width, layout.height);
    svg.textElement("title", {}, "Heatmap: " + data.title);
    svg.leaf("rect", {attribute("class", "background"), attribute("width", layout.width),
                      attribute("height", layout.height), attribute("fill", "#ffffff")});
    svg.open("g", {attribute("font-family", kFontFamily)});
    drawHeading(svg, headingOf(data));
    drawColourBar(svg, scale, bar, layout);
    svg.open("g", {attribute("class", "cells"), attribute("data-x0", layout.left),
                   attribute("data-y0", layout.top), attribute("data-cell", layout.cell)});
    // A row shorter than the column names leaves its remaining cells undrawn, but values must hold
    // a row for every row name.
    for (std::size_t r = 0; r < data.rowNames.size(); ++r)
        for (std::size_t c = 0; c < data.columnNames.size() && c < data.values[r].size(); ++c)
            drawCell(svg, data, scale, layout, r, c);
    svg.close();
    drawNames(svg, data, layout);
    drawLegend(svg, data, layout);
    return svg.finish();
}

}  // namespace orv::graphics
