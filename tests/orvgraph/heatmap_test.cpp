// The heatmap: colours follow the scales (checked against R's own interpolation of the same
// palettes), every element is a cell where its row and column say, missing elements and
// significance marks are drawn and explained, and large matrices drop what no longer fits.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "orvgraph/colour_scale.h"
#include "orvgraph/heatmap.h"
#include "tests/orvgraph/svg_tree.h"

namespace {

using orv::graphics::cellLabel;
using orv::graphics::colourOf;
using orv::graphics::divergingScale;
using orv::graphics::HeatmapData;
using orv::graphics::hexColour;
using orv::graphics::MatrixStatistic;
using orv::graphics::renderHeatmap;
using orv::graphics::sequentialScale;
using orv::test::XmlElement;
using orv::test::XmlReader;

// Returns the root of the parsed document, or null when parsing fails. The check here is EXPECT
// because gtest's ASSERT macros need a function returning void, so callers must test the returned
// pointer with ASSERT_TRUE before they use it.
std::unique_ptr<XmlElement> parse(const std::string& document) {
    XmlReader reader(document);
    auto root = reader.parse();
    EXPECT_TRUE(root) << reader.error();
    return root;
}

// Expected colours from R (grDevices), which interpolates the palette linearly in RGB:
//   f <- colorRamp(hcl.colors(11, "RdBu"))
//   rgb(round(f((c(-1, -0.8, -0.312, 0, 0.14, 0.77, 1) + 1) / 2)), maxColorValue = 255)
//   g <- colorRamp(hcl.colors(9, "viridis"))
//   rgb(round(g(c(0, 1, 3.3, 4, 7.6, 8) / 8)), maxColorValue = 255)
//   rgb(round(g(c(0.004, 0.03, 0.2, 0.7))), maxColorValue = 255)
TEST(ColourScale, ValuesTakeTheColoursRGivesForTheSamePalettes) {
    // One value to colour on one scale. The text in fault names what has gone wrong when the case
    // fails, and is printed with the failure.
    struct Case {
        const char* fault;
        double low, high;  // the sequential range; low > high: the diverging scale
        double value;
        const char* colour;
    };
    // A value's place among the stops decides its colour. On the diverging scale -0.8 becomes
    // (-0.8 + 1) / 2 = 0.1, which is exactly stop 1 of 0 to 10, while -0.312 becomes 0.344 and
    // falls between stops 3 and 4. The range 0 to 8 puts each whole number on one of nine stops.
    // For the probability 0.004 the place is 0.032 of the way from #4b0055 to #403173: red 75 -
    // 0.35, green 0 + 1.57 and blue 85 + 0.96 round to #4b0256.
    const Case cases[] = {
        {"-1 is not the red end", 1, 0, -1.0, "#611300"},
        {"a stop is missed", 1, 0, -0.8, "#ab2c00"},
        {"between stops not interpolated", 1, 0, -0.312, "#ebb5ad"},
        {"0 is not the centre", 1, 0, 0.0, "#f9f9f9"},
        {"just above 0 wrong", 1, 0, 0.14, "#e3ecf2"},
        {"a strong positive value wrong", 1, 0, 0.77, "#0574ad"},
        {"1 is not the blue end", 1, 0, 1.0, "#003560"},
        {"beyond 1 not the end colour", 1, 0, 1.5, "#003560"},
        {"below -1 not the end colour", 1, 0, -7.0, "#611300"},
        {"the low end of a range wrong", 0, 8, 0.0, "#4b0055"},
        {"a sequential stop wrong", 0, 8, 1.0, "#403173"},
        {"between sequential stops wrong", 0, 8, 3.3, "#008596"},
        {"the middle of a range wrong", 0, 8, 4.0, "#009b95"},
        {"near the high end wrong", 0, 8, 7.6, "#dfe037"},
        {"the high end of a range wrong", 0, 8, 8.0, "#fde333"},
        {"a probability of 0.004 wrong", 0, 1, 0.004, "#4b0256"},
        {"a probability of 0.03 wrong", 0, 1, 0.03, "#480c5c"},
        {"a probability of 0.2 wrong", 0, 1, 0.2, "#1a4881"},
        {"a probability of 0.7 wrong", 0, 1, 0.7, "#32c473"},
    };
    for (const Case& c : cases) {
        // The pair 1, 0 is a marker that picks the diverging scale and is not passed on as a
        // range.
        const auto scale = c.low > c.high ? divergingScale() : sequentialScale(c.low, c.high);
        EXPECT_EQ(hexColour(colourOf(scale, c.value)), c.colour) << c.fault;
    }
}

// A symmetric 3 x 3 matrix with one missing pair, B with C. It holds both ends of the scale's
// positive side and diagonal, a strong negative value and a weak positive one, so neighbouring
// cells differ clearly in colour.
HeatmapData correlations() {
    HeatmapData data;
    data.title = "Pearson correlation coefficients, N = 12";
    data.subtitle = "data.csv";
    data.statistic = MatrixStatistic::Correlation;
    data.rowNames = {"A", "B", "C"};
    data.columnNames = {"A", "B", "C"};
    // NaN is how a missing element is given to the heatmap. It must not be compared with ==, which
    // is false even for NaN against itself.
    const double missing = std::nan("");
    data.values = {{1.0, -0.8, 0.14}, {-0.8, 1.0, missing}, {0.14, missing, 1.0}};
    return data;
}

TEST(Heatmap, EveryElementIsACellWhereItsRowAndColumnSayInItsColour) {
    const HeatmapData data = correlations();
    const auto root = parse(renderHeatmap(data));
    ASSERT_TRUE(root);
    const auto groups = root->withClass("cells");
    // This has to be an ASSERT, since groups[0] is read just below.
    ASSERT_EQ(groups.size(), 1u);
    // The drawing states its own origin and cell size, so the test can check where cells lie
    // relative to each other without fixing the layout in pixels.
    const double x0 = std::stod(groups[0]->attributeOr("data-x0"));
    const double y0 = std::stod(groups[0]->attributeOr("data-y0"));
    const double cell = std::stod(groups[0]->attributeOr("data-cell"));
    const auto cells = root->withClass("cell");
    // Nine cells include the two missing elements, which are drawn as cells too. The count also
    // keeps the indices r and c below within the 3 x 3 tables.
    ASSERT_EQ(cells.size(), 9u);
    // The colours R gives for these values (see the scale test): 1, -0.8 and 0.14.
    const std::vector<std::vector<std::string>> fills = {{"#003560", "#ab2c00", "#e3ecf2"},
                                                         {"#ab2c00", "#003560", "missing"},
                                                         {"#e3ecf2", "missing", "#003560"}};
    // Cells are expected row by row in document order. For example k = 5 gives r = 1 and c = 2,
    // which is row B, column C, a missing element.
    for (std::size_t k = 0; k < cells.size(); ++k) {
        const std::size_t r = k / 3, c = k % 3;
        const XmlElement& e = *cells[k];
        EXPECT_EQ(e.attributeOr("data-row"), data.rowNames[r]) << k;
        EXPECT_EQ(e.attributeOr("data-column"), data.columnNames[c]) << k;
        // The column moves a cell along x and the row moves it along y. Because the matrix is
        // symmetric, swapping the two would not show in the colours, so the position and the names
        // have to catch it.
        EXPECT_DOUBLE_EQ(std::stod(e.attributeOr("x")), x0 + c * cell) << k;
        EXPECT_DOUBLE_EQ(std::stod(e.attributeOr("y")), y0 + r * cell) << k;
        // The word "missing" in the table is a marker and not a fill. Such a cell is recognised by
        // its class and by data-value, and comparing it with the NaN in the data would fail.
        if (fills[r][c] == "missing") {
            EXPECT_TRUE(e.hasClass("missing")) << k;
            EXPECT_EQ(e.attributeOr("data-value"), "missing") << k;
        } else {
            EXPECT_EQ(e.attributeOr("fill"), fills[r][c]) << k;
            EXPECT_DOUBLE_EQ(std::stod(e.attributeOr("data-value")), data.values[r][c]) << k;
        }
    }
    // A small matrix prints its values; a missing element is explained in the legend.
    std::vector<std::string> values;
    // The printed values come in the same row order as the cells. Missing elements print no text,
    // so seven labels are expected from nine cells.
    for (const XmlElement* t : root->withClass("cell-value")) values.push_back(t->text);
    EXPECT_EQ(values,
              (std::vector<std::string>{"1.00", "-0.80", "0.14", "-0.80", "1.00", "0.14", "1.00"}));
    EXPECT_EQ(root->withClass("legend-missing").size(), 1u);
    EXPECT_EQ(root->withClass("row-name").size(), 3u);
    EXPECT_EQ(root->withClass("column-name").size(), 3u);
    // The colour bar runs over the scale, its gradient through the scale's 11 stops.
    const auto bar = root->withClass("colour-bar");
    // The bar is indexed below, so the test has to stop here if it is absent.
    ASSERT_EQ(bar.size(), 1u);
    EXPECT_EQ(bar[0]->attributeOr("data-low"), "-1");
    EXPECT_EQ(bar[0]->attributeOr("data-high"), "1");
    // Stops are counted over the whole document, so a second gradient with stops of its own would
    // break this count.
    EXPECT_EQ(root->named("stop").size(), 11u);
    std::vector<std::string> ticks;
    for (const XmlElement* t : bar[0]->withClass("tick-label")) ticks.push_back(t->text);
    EXPECT_EQ(ticks, (std::vector<std::string>{"-1.0", "-0.5", "0", "0.5", "1.0"}));
}

TEST(Heatmap, ProbabilitiesBelowTheLevelsAreMarkedAndTheDiagonalIsNot) {
    HeatmapData data;
    data.title = "Probabilities";
    data.statistic = MatrixStatistic::Probability;
    data.rowNames = data.columnNames = {"A", "B", "C"};
    // The values lie on each side of the two levels: 0.004 is below 0.01, 0.03 is below 0.05 only,
    // and 0.2 is above both. The diagonal is 0, which would earn two stars if it were treated as a
    // probability.
    data.values = {{0, 0.004, 0.03}, {0.004, 0, 0.2}, {0.03, 0.2, 0}};
    const auto root = parse(renderHeatmap(data));
    ASSERT_TRUE(root);
    std::vector<std::string> marks;
    for (const XmlElement* g : root->named("g")) {
        const auto cells = g->withClass("cell");
        const auto stars = g->withClass("significance");
        // Groups are searched with everything nested in them, so an outer group finds all nine
        // cells and is skipped. What remains is a group holding one cell and at most one mark,
        // which ties each mark to its cell.
        if (cells.size() != 1 || stars.size() > 1) continue;
        // Builds one string per cell, such as "AB ** 0.01" for a marked cell and "BC" for an
        // unmarked one, so a single comparison covers the mark, its level and the cells that must
        // have none.
        marks.push_back(cells[0]->attributeOr("data-row") + cells[0]->attributeOr("data-column") +
                        (stars.empty()
                             ? ""
                             : " " + stars[0]->text + " " + stars[0]->attributeOr("data-level")));
    }
    EXPECT_EQ(marks, (std::vector<std::string>{"AA", "AB ** 0.01", "AC * 0.05", "BA ** 0.01", "BB",
                                               "BC", "CA * 0.05", "CB", "CC"}));
    EXPECT_EQ(root->withClass("untested").size(), 3u) << "the diagonal is coloured as a p-value";
    EXPECT_EQ(root->withClass("legend-significant").size(), 1u);
    EXPECT_EQ(root->withClass("legend-highly-significant").size(), 1u);
    // The colours of the scale 0 ... 1 (R, see the scale test).
    for (const XmlElement* c : root->withClass("cell")) {
        // AC carries a mark and BC does not, so the two fills show that both kinds of cell take
        // the plain colour of their value.
        const std::string at = c->attributeOr("data-row") + c->attributeOr("data-column");
        if (at == "AC") {
            EXPECT_EQ(c->attributeOr("fill"), "#480c5c");
        } else if (at == "BC") {
            EXPECT_EQ(c->attributeOr("fill"), "#1a4881");
        }
    }
}

// A square matrix of n variables named V1 ... Vn, with values in -1 ... 1.
HeatmapData square(std::size_t n) {
    HeatmapData data;
    data.title = "Correlations";
    // Inserting one 'V' at position 0 turns "1" into "V1". Counting starts at 1, so the last name
    // is Vn.
    for (std::size_t k = 1; k <= n; ++k)
        data.rowNames.push_back(std::to_string(k).insert(0, 1, 'V'));
    data.columnNames = data.rowNames;
    for (std::size_t r = 0; r < n; ++r) {
        std::vector<double> row;
        // The product starts with a double, so r * c is never formed as an integer. A cosine stays
        // within -1 ... 1, and no element is missing, so a matrix that shows values has exactly n
        // * n of them.
        for (std::size_t c = 0; c < n; ++c) row.push_back(std::cos(0.1 * r * c));
        data.values.push_back(row);
    }
    return data;
}

TEST(Heatmap, LargeMatricesDropTheValuesThenTheNamesButKeepEveryCell) {
    struct Case {
        const char* fault;
        std::size_t variables;
        bool values, names;
    };
    // Values stop between 15 and 16 variables. Names are still there at 60 and gone at 256; where
    // between those two they stop is left open here.
    const Case cases[] = {
        {"15 variables lose their values", 15, true, true},
        {"16 variables print values", 16, false, true},
        {"60 variables lose their names", 60, false, true},
        {"256 variables print names that cannot fit", 256, false, false},
    };
    for (const Case& c : cases) {
        const HeatmapData data = square(c.variables);
        // The two predicates and the rendered document are held to the same expectations, so code
        // that asks the predicates gets an answer that agrees with the drawing.
        EXPECT_EQ(orv::graphics::heatmapShowsValues(data), c.values) << c.fault;
        EXPECT_EQ(orv::graphics::heatmapShowsNames(data), c.names) << c.fault;
        const auto root = parse(renderHeatmap(data));
        ASSERT_TRUE(root) << c.fault;
        // Cells are never thinned out: 256 variables must still give 65536 of them.
        EXPECT_EQ(root->withClass("cell").size(), c.variables * c.variables) << c.fault;
        EXPECT_EQ(root->withClass("cell-value").size(), c.values ? c.variables * c.variables : 0)
            << c.fault;
        EXPECT_EQ(root->withClass("row-name").size(), c.names ? c.variables : 0) << c.fault;
    }
}

TEST(Heatmap, CellLabelsSuitTheStatistic) {
    struct Case {
        double value;
        MatrixStatistic statistic;
        const char* label;
    };
    // The rounding depends on the statistic. A correlation has two decimals, and -0.004 loses its
    // sign and does not become "-0.00". A probability has three decimals, with "<.001" for 4.5e-8.
    // The other measures are shortened: 63.212 keeps three digits as 63.2, and 123456 becomes
    // 1.2e5 without a plus sign or padding in the exponent.
    const Case cases[] = {
        {-0.1176, MatrixStatistic::Correlation, "-0.12"},
        {-0.004, MatrixStatistic::Correlation, "0.00"},
        {0.15189, MatrixStatistic::Probability, "0.152"},
        {4.5e-8, MatrixStatistic::Probability, "<.001"},
        {147, MatrixStatistic::Count, "147"},
        {0.6856935, MatrixStatistic::Covariance, "0.686"},
        {63.212, MatrixStatistic::Sscp, "63.2"},
        {123456.0, MatrixStatistic::Sscp, "1.2e5"},
        {0.00042, MatrixStatistic::Distance, "0.00042"},
    };
    for (const Case& c : cases) EXPECT_EQ(cellLabel(c.value, c.statistic), c.label) << c.value;
}

}  // namespace
