// The scatterplot matrix document, drawn from data in memory and read back with a strict XML
// reader: panels, marks, missing values, names, axes, histograms and escaping.
#include "orvgraph/scatter_matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "tests/orvgraph/svg_tree.h"

namespace {

using orv::graphics::histogramCounts;
using orv::graphics::PlotVariable;
using orv::graphics::renderScatterMatrix;
using orv::graphics::ScatterMatrixData;
using orv::test::XmlElement;
using orv::test::XmlReader;

// Each test builds a small ScatterMatrixData in memory, passes it to renderScatterMatrix and reads
// the returned string back through parsed(), which yields an element tree or null. The checks then
// find panels, marks, ticks and names by class and compare their text, attributes and positions
// with values worked out by hand. The element pointers they collect point into that tree, so the
// root has to stay alive as long as they are used. The histogram tests skip the document and call
// histogramCounts directly. Tests share only constants and helpers, so they can run in any order.
constexpr double kMissing = -1.0e300;
// A second form of missing value beside kMissing. NaN compares unequal to itself, so an equality
// test against the missing code alone would let it through.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A parse failure is recorded without stopping the test, and null comes back, so callers assert on
// the root before they use it. The tree holds its own copies of names and text, which is why a
// temporary document can be passed in.
std::unique_ptr<XmlElement> parsed(const std::string& document) {
    XmlReader reader(document);
    auto root = reader.parse();
    EXPECT_TRUE(root) << reader.error();
    return root;
}

// "translate(x,y)" -> x, y
std::pair<double, double> translation(const XmlElement& e) {
    // Without a transform the string is empty, sscanf does not return 2, and the expectation fails
    // while the position stays at (0, 0).
    const std::string t = e.attributeOr("transform");
    double x = 0, y = 0;
    EXPECT_EQ(std::sscanf(t.c_str(), "translate(%lf,%lf)", &x, &y), 2) << t;
    return {x, y};
}

// Reads the leading number of an attribute; strtod stops at the first character that does not
// belong to it. An absent attribute fails the test and gives NaN, so later comparisons by order
// fail too instead of passing on a made-up value.
double number(const XmlElement& e, const char* key) {
    const std::string* v = e.attribute(key);
    EXPECT_TRUE(v) << e.name << " has no " << key;
    return v ? std::strtod(v->c_str(), nullptr) : std::nan("");
}

// The search runs depth first, so the texts come in document order, and comparing the whole vector
// checks order and number as well as content.
std::vector<std::string> texts(const XmlElement& root, const char* cls) {
    std::vector<std::string> out;
    for (const XmlElement* e : root.withClass(cls)) out.push_back(e->text);
    return out;
}

// All three variables have six entries, because a case is the same position in each of them.
// Complete pairs are cases 1, 2, 4, 5 for A and B, cases 1 to 4 for A and C, and cases 1, 2, 4 for
// B and C. Several tests rely on these counts and on the case order, so a change here means
// recounting there.
ScatterMatrixData threeVariables() {
    ScatterMatrixData data;
    data.title = "small.csv";
    data.missingCode = kMissing;
    // Case 3 lacks B, case 5 lacks C (NaN counts as missing too), case 6 lacks A and C.
    data.variables = {{"A", {1, 2, 3, 4, 5, kMissing}},
                      {"B", {10, 30, kMissing, 20, 50, 40}},
                      {"C", {-1, -2, -3, -4, kNaN, kMissing}}};
    // Columns and rows hold indices into variables, not names. A panel whose row and column carry
    // the same index lies on the diagonal.
    data.columns = {0, 1, 2};
    data.rows = {0, 1, 2};
    return data;
}

TEST(ScatterMatrix, HasOnePanelPerPairAndOneMarkPerCompleteCase) {
    const ScatterMatrixData data = threeVariables();
    const auto root = parsed(renderScatterMatrix(data));
    ASSERT_TRUE(root);
    const auto panels = root->withClass("panel");
    ASSERT_EQ(panels.size(), 9u);
    // Cases with both values, by pair of variables (counted by hand from the data above).
    const std::map<std::pair<std::string, std::string>, int> expected = {
        {{"A", "B"}, 4}, {{"A", "C"}, 4}, {{"B", "C"}, 3}};
    // Counted so that the final check proves the diagonal branch ran three times, leaving six
    // scatter panels out of nine.
    int diagonals = 0;
    for (const XmlElement* panel : panels) {
        const std::string row = panel->attributeOr("data-row");
        const std::string column = panel->attributeOr("data-column");
        const auto marks = panel->withClass("mark");
        if (row == column) {
            ++diagonals;
            EXPECT_TRUE(panel->hasClass("diagonal")) << row;
            EXPECT_TRUE(marks.empty()) << "the diagonal is no scatterplot";
            continue;
        }
        EXPECT_TRUE(panel->hasClass("scatter"));
        // The expected table holds each pair once in alphabetical order, so both mirror panels
        // look up the same entry: row C against column A becomes {A, C} and wants 4 marks. at()
        // throws for a name outside the table, which fails the test.
        const auto key = row < column ? std::pair{row, column} : std::pair{column, row};
        const int want = expected.at(key);
        EXPECT_EQ(static_cast<int>(marks.size()), want) << row << " against " << column;
        EXPECT_EQ(panel->attributeOr("data-cases"), std::to_string(want));
        for (const XmlElement* m : marks) EXPECT_EQ(m->name, "circle");
    }
    EXPECT_EQ(diagonals, 3);
}

TEST(ScatterMatrix, PlacesPanelsInAGridAndMarksByTheirValues) {
    ScatterMatrixData data = threeVariables();
    const auto root = parsed(renderScatterMatrix(data));
    ASSERT_TRUE(root);
    // Indexed by row name first, then column name. Lookups go through at(), so an absent panel
    // fails the test instead of yielding a null pointer.
    std::map<std::pair<std::string, std::string>, const XmlElement*> byPair;
    for (const XmlElement* p : root->withClass("panel"))
        byPair[{p->attributeOr("data-row"), p->attributeOr("data-column")}] = p;
    // One frame width serves as the side of every panel below, both across and down.
    const double panel = number(*byPair.at({"A", "A"})->withClass("frame")[0], "width");
    // Rows run down in the order given, columns across.
    const auto [ax, ay] = translation(*byPair.at({"A", "A"}));
    const auto [bx, by] = translation(*byPair.at({"A", "B"}));
    const auto [cx, cy] = translation(*byPair.at({"C", "A"}));
    // The small tolerance lets neighbouring panels touch without failing on rounding.
    EXPECT_GT(bx, ax + panel - 1e-9);
    EXPECT_DOUBLE_EQ(by, ay);
    // Row C is two rows below row A, so its top must lie strictly more than two panel heights
    // down.
    EXPECT_GT(cy, ay + 2 * panel);
    EXPECT_DOUBLE_EQ(cx, ax);

    // Row B against column A: A across, B upwards. The cases in order are (1,10), (2,30),
    // (4,20), (5,50): x grows with A, and a larger B sits higher (smaller y).
    const auto marks = byPair.at({"B", "A"})->withClass("mark");
    // Case 3 lacks B and case 6 lacks A, which leaves cases 1, 2, 4 and 5 at indices 0 to 3. The
    // comparisons below depend on marks being written in case order.
    ASSERT_EQ(marks.size(), 4u);
    std::vector<double> xs, ys;
    for (const XmlElement* m : marks) {
        xs.push_back(number(*m, "cx"));
        ys.push_back(number(*m, "cy"));
        // Mark centres are measured from the panel's own corner, since the panel carries the
        // translation, so they must fall between 0 and the panel's side.
        EXPECT_GE(xs.back(), 0);
        EXPECT_LE(xs.back(), panel);
        EXPECT_GE(ys.back(), 0);
        EXPECT_LE(ys.back(), panel);
    }
    EXPECT_LT(xs[0], xs[1]);
    EXPECT_LT(xs[1], xs[2]);
    EXPECT_LT(xs[2], xs[3]);
    EXPECT_GT(ys[0], ys[2]);  // B 10 below B 20
    EXPECT_GT(ys[2], ys[1]);  // B 20 below B 30
    EXPECT_GT(ys[1], ys[3]);  // B 30 below B 50
    // Equal steps of A give equal steps across: the axis is linear.
    EXPECT_NEAR(xs[1] - xs[0], (xs[2] - xs[1]) / 2, 0.11);
    // The same case lines up across its row: A = 2 in column A of row B and of row C.
    const auto rowC = byPair.at({"C", "A"})->withClass("mark");
    ASSERT_EQ(rowC.size(), 4u);
    // Row C keeps cases 1 to 4 and row B keeps 1, 2, 4 and 5, so index 1 is case 2 in both. The
    // attribute strings are compared, which demands the same written number and not just a close
    // one.
    EXPECT_EQ(rowC[1]->attributeOr("cx"), marks[1]->attributeOr("cx"));
}

TEST(ScatterMatrix, NamesTheVariablesOnTheMarginsAndLabelsTheAxes) {
    ScatterMatrixData data = threeVariables();
    data.subtitle = "BY G = 1";
    const auto root = parsed(renderScatterMatrix(data));
    ASSERT_TRUE(root);
    EXPECT_EQ(texts(*root, "column-name"), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(texts(*root, "row-name"), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(texts(*root, "title"), std::vector<std::string>{"small.csv"});
    EXPECT_EQ(texts(*root, "subtitle"), std::vector<std::string>{"BY G = 1"});
    // B runs from 10 to 50: its column shows ticks 10 to 50 by 10 under the bottom row.
    const auto xAxes = root->withClass("x");
    // A single group holds the horizontal ticks of all columns, so its labels form one list that
    // runs through A, B and C.
    ASSERT_EQ(xAxes.size(), 1u);
    std::vector<std::string> labels = texts(*xAxes[0], "tick-label");
    const std::vector<std::string> forB = {"10", "20", "30", "40", "50"};
    // B's five labels must appear as an unbroken run somewhere in that list; the position is left
    // open because the number of ticks before it depends on A's axis.
    EXPECT_NE(std::search(labels.begin(), labels.end(), forB.begin(), forB.end()), labels.end())
        << "no ticks for B";
    // Each column and each row has its own ticks.
    EXPECT_GE(xAxes[0]->withClass("tick").size(), 3u * 3);
    EXPECT_GE(root->withClass("y")[0]->withClass("tick").size(), 3u * 3);
}

TEST(ScatterMatrix, DrawsAHistogramOrTheNameWhereAVariableMeetsItself) {
    // diagonalHistograms is left at its default here, and the bar count below needs that default
    // to be on.
    ScatterMatrixData data = threeVariables();
    auto root = parsed(renderScatterMatrix(data));
    ASSERT_TRUE(root);
    // Adding the counts over all bars makes the check independent of how many bins each histogram
    // has: 5 + 5 + 4 = 14 present values.
    long barsTotal = 0;
    for (const XmlElement* panel : root->withClass("diagonal")) {
        for (const XmlElement* bar : panel->withClass("bar"))
            barsTotal += std::stol(bar->attributeOr("data-count"));
        EXPECT_EQ(panel->withClass("diagonal-name").size(), 1u);
    }
    // A has 5 values, B 5, C 4.
    EXPECT_EQ(barsTotal, 14);

    // Second pass over the same data: without histograms the bars disappear, but each diagonal
    // panel still carries its name.
    data.diagonalHistograms = false;
    root = parsed(renderScatterMatrix(data));
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->withClass("bar").empty());
    EXPECT_EQ(texts(*root, "diagonal-name"), (std::vector<std::string>{"A", "B", "C"}));
}

TEST(ScatterMatrix, RectangularMatrixHasNoDiagonal) {
    ScatterMatrixData data = threeVariables();
    // One row and two columns with no index in common give 1 x 2 = 2 panels, A against B and A
    // against C.
    data.rows = {0};
    data.columns = {1, 2};
    const auto root = parsed(renderScatterMatrix(data));
    ASSERT_TRUE(root);
    const auto panels = root->withClass("panel");
    ASSERT_EQ(panels.size(), 2u);
    for (const XmlElement* p : panels) EXPECT_TRUE(p->hasClass("scatter"));
    EXPECT_EQ(texts(*root, "row-name"), std::vector<std::string>{"A"});
    EXPECT_EQ(texts(*root, "column-name"), (std::vector<std::string>{"B", "C"}));
}

TEST(ScatterMatrix, SurvivesDegenerateData) {
    struct Case {
        const char* fault;
        std::vector<double> a, b;
        // Marks expected in one scatter panel, which is the number of cases where both values are
        // present and finite.
        std::size_t marks;
    };
    // The distance from -big to big overflows a double to infinity, so an axis that simply
    // subtracts its ends could not place these points.
    const double big = std::numeric_limits<double>::max();
    const Case cases[] = {
        {"no case at all", {}, {}, 0},
        {"every value missing", {kMissing, kMissing}, {kMissing, 1}, 0},
        {"a constant variable", {3, 3, 3}, {1, 2, 3}, 3},
        {"a single case", {7}, {8}, 1},
        {"values at the edge of the doubles", {-big, big, 0}, {big, -big, 1}, 3},
        {"infinities", {INFINITY, 1, 2}, {1, -INFINITY, 2}, 1},
    };
    // In the infinities entry the first case has an infinite A and the second an infinite B, so
    // only (2, 2) is left to draw.
    for (const Case& c : cases) {
        ScatterMatrixData data;
        data.missingCode = kMissing;
        data.variables = {{"A", c.a}, {"B", c.b}};
        data.columns = {0, 1};
        data.rows = {0, 1};
        const std::string document = renderScatterMatrix(data);
        // The whole text is searched, so a non-finite number is caught in any attribute or label
        // and not only in the marks.
        EXPECT_EQ(document.find("nan"), std::string::npos) << c.fault;
        EXPECT_EQ(document.find("inf"), std::string::npos) << c.fault;
        const auto root = parsed(document);
        ASSERT_TRUE(root) << c.fault;
        // Two variables on both sides give two scatter panels, B against A and A against B, and
        // each shows the same cases; hence twice the count.
        EXPECT_EQ(root->withClass("mark").size(), 2 * c.marks) << c.fault;
        for (const XmlElement* m : root->withClass("mark")) {
            const double x = number(*m, "cx"), y = number(*m, "cy");
            EXPECT_TRUE(x >= 0 && x <= 200 && y >= 0 && y <= 200)
                << c.fault << " " << x << "," << y;
        }
        // A scatter panel without a complete case must say so with exactly one no-cases element
        // rather than stay blank.
        if (c.marks == 0) {
            for (const XmlElement* p : root->withClass("scatter"))
                EXPECT_EQ(p->withClass("no-cases").size(), 1u) << c.fault;
        }
    }
}

TEST(ScatterMatrix, KeepsHostileTextOutOfTheMarkup) {
    ScatterMatrixData data = threeVariables();
    data.title = "<script>alert(\"x\")</script>.csv";
    data.subtitle = "BY G = a&b</text><svg onload='x'>";
    // This name ends up both as element text and as the value of data-row, so the quote and the
    // angle bracket have to be escaped in both places.
    data.variables[0].name = "A\"><g";
    const std::string document = renderScatterMatrix(data);
    const auto root = parsed(document);
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->named("script").empty());
    // The search covers only elements below the root, so the document's own svg is not counted and
    // the right number is 0.
    EXPECT_EQ(root->named("svg").size(), 0u) << "a nested svg was injected";
    // The reader undoes the escaping, so the texts must equal the raw input character for
    // character.
    EXPECT_EQ(texts(*root, "title"), std::vector<std::string>{data.title});
    EXPECT_EQ(texts(*root, "subtitle"), std::vector<std::string>{data.subtitle});
    EXPECT_EQ(texts(*root, "column-name")[0], data.variables[0].name);
    EXPECT_EQ(root->withClass("panel")[0]->attributeOr("data-row"), data.variables[0].name);
}

TEST(ScatterMatrix, IsAStandaloneDocument) {
    const std::string document = renderScatterMatrix(threeVariables());
    const auto root = parsed(document);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "svg");
    EXPECT_EQ(root->attributeOr("xmlns"), "http://www.w3.org/2000/svg");
    EXPECT_GT(number(*root, "width"), 0);
    EXPECT_GT(number(*root, "height"), 0);
    // Nothing refers outside the file: no links, images, scripts or style sheets.
    for (const char* outside : {"href", "<image", "<script", "@import", "url("})
        EXPECT_EQ(document.find(outside), std::string::npos) << outside;
    // Everything drawn lies on the canvas.
    const double width = number(*root, "width"), height = number(*root, "height");
    // Panels are square, so the frame's width is used for the bottom edge as well as the right
    // one.
    for (const XmlElement* p : root->withClass("panel")) {
        const auto [x, y] = translation(*p);
        const double size = number(*p->withClass("frame")[0], "width");
        EXPECT_GE(x, 0);
        EXPECT_GE(y, 0);
        EXPECT_LE(x + size, width);
        EXPECT_LE(y + size, height);
    }
}

TEST(ScatterMatrix, TickLabelsUnderSmallPanelsDoNotRunIntoEachOther) {
    // Ten variables make the smallest panels; wide ranges make long labels.
    ScatterMatrixData data;
    data.missingCode = kMissing;
    for (int j = 0; j < 10; ++j) {
        // The exponent cycles through 0 to 4 and odd columns flip the sign. For j = 3 the scale is
        // -1000 and the values are 2700, -300 and -3100, so labels differ in length from column to
        // column.
        const double scale = std::pow(10.0, j % 5) * (j % 2 ? -1 : 1);
        // The names run from VARIABLE_10 to VARIABLE_19, 11 characters each. In the last check 11
        // x 0.68 x font size must not exceed 98, which allows a font size of about 13.1 at most.
        data.variables.push_back(
            {"VARIABLE_" + std::to_string(10 + j), {-2.7 * scale, 0.3 * scale, 3.1 * scale}});
        data.columns.push_back(static_cast<std::size_t>(j));
        data.rows.push_back(static_cast<std::size_t>(j));
    }
    const auto root = parsed(renderScatterMatrix(data));
    ASSERT_TRUE(root);
    // Label extents at 10px digits of at most 6.2px, centred on their x.
    std::vector<std::pair<double, double>> extents;
    for (const XmlElement* label : root->withClass("x")[0]->withClass("tick-label")) {
        // A label of five characters, for example, is taken as 31 pixels wide and reaches 15.5
        // pixels to each side.
        const double x = number(*label, "x"), half = label->text.size() * 6.2 / 2;
        extents.push_back({x - half, x + half});
    }
    // Ten columns with two labels each make 20. Without this floor, dropping labels would be an
    // easy way to pass the overlap check.
    ASSERT_GE(extents.size(), 20u) << "fewer than two labels per column";
    // Once sorted by left edge, it is enough to compare neighbours: if each label ends before the
    // next begins, no two labels overlap.
    std::sort(extents.begin(), extents.end());
    for (std::size_t k = 1; k < extents.size(); ++k)
        EXPECT_LE(extents[k - 1].second, extents[k].first)
            << "labels " << k - 1 << " and " << k << " overlap";
    // Long names are set small enough to fit under their panel (90 pixels and the gap).
    for (const XmlElement* name : root->withClass("column-name"))
        EXPECT_LE(name->text.size() * 0.68 * number(*name, "font-size"), 90.0 + 8) << name->text;
}

TEST(HistogramCounts, FollowsSturgesRuleAndCountsEveryPresentValue) {
    struct Case {
        const char* fault;
        std::vector<double> values;
        std::vector<long> counts;
    };
    // In the second entry three values remain, so ceil(log2 3) + 1 = 3 bins cover [0, 1]: 0 falls
    // in the first, both 1s in the last, and the middle stays empty. Constant values share one
    // bin, and no values at all still give one bin holding 0.
    const Case cases[] = {
        // 8 values: ceil(log2 8) + 1 = 4 bins over [0, 8]; the maximum falls in the last bin.
        {"bins or edges wrong", {0, 1, 2, 3, 4, 5, 6, 8}, {2, 2, 2, 2}},
        {"missing values counted", {0, kMissing, 1, kNaN, 1}, {1, 0, 2}},
        {"constant values split", {5, 5, 5}, {3}},
        {"no values", {kMissing}, {0}},
    };
    for (const Case& c : cases) {
        double low = 0, high = 0;
        EXPECT_EQ(histogramCounts(c.values, kMissing, low, high), c.counts) << c.fault;
    }
    // By the rule 2^22 values would ask for 22 + 1 = 23 bins; the result must have
    // kMaxHistogramBins instead.
    std::vector<double> many(1 << 22);
    for (std::size_t k = 0; k < many.size(); ++k) many[k] = static_cast<double>(k);
    double low = 0, high = 0;
    EXPECT_EQ(histogramCounts(many, kMissing, low, high).size(),
              static_cast<std::size_t>(orv::graphics::kMaxHistogramBins))
        << "the number of bins is not bounded";
}

}  // namespace

// The squares of a density path "Mx yhsvsh-sz..." as (x, y) corners, rounded to 0.1 pixel.
std::vector<std::pair<double, double>> squaresOf(const std::string& d) {
    std::vector<std::pair<double, double>> out;
    // Each square starts with a capital M and the other commands are lower case, so every M found
    // is the start of one square.
    for (std::size_t at = d.find('M'); at != std::string::npos; at = d.find('M', at + 1)) {
        double x = 0, y = 0;
        EXPECT_EQ(std::sscanf(d.c_str() + at, "M%lf %lf", &x, &y), 2) << d.substr(at, 20);
        // The expected corners are rounded the same way, which lets the vectors be compared
        // exactly.
        out.emplace_back(std::round(x * 10) / 10, std::round(y * 10) / 10);
    }
    return out;
}

// Three clusters of 300, 100 and 1 cases at (0, 0), (10, 10) and (2, 8), and the bin each
// falls in by the documented axis rule: the values' range with 5% to spare on each side, cut
// into data-bins equal squares, y upwards.
TEST(ScatterMatrix, BeyondTheMarkedCasesEachPanelShowsTheDensityOfItsCases) {
    ScatterMatrixData data;
    data.title = "clusters.csv";
    data.missingCode = kMissing;
    PlotVariable x{"X", {}}, y{"Y", {}};
    const struct {
        double x, y;
        int cases;
    } clusters[] = {{0, 0, 300}, {10, 10, 100}, {2, 8, 1}};
    for (const auto& c : clusters)
        for (int k = 0; k < c.cases; ++k) {
            x.values.push_back(c.x);
            y.values.push_back(c.y);
        }
    // Its Y of 5 lies within 0 to 10, so the case cannot move the axis range, and the panel must
    // still report 300 + 100 + 1 = 401 cases.
    x.values.push_back(kMissing);  // a case without X is no mark and no count
    y.values.push_back(5);
    data.variables = {x, y};
    data.columns = {0, 1};
    data.rows = {0, 1};
    // Guards the setup: if the limit on marked cases were raised past this data, the panels would
    // have no reason to switch to density.
    ASSERT_GT(orv::graphics::drawnCases(data), orv::graphics::kMaxMarkedCases);
    const auto root = parsed(renderScatterMatrix(data));
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->withClass("mark").empty()) << "marks drawn beyond the marked cases";
    // The loop skips panels of other rows, so without this flag it would pass even if the wanted
    // panel were absent.
    bool checkedYAgainstX = false;
    for (const XmlElement* panel : root->withClass("scatter")) {
        if (panel->attributeOr("data-row") != "Y") continue;
        checkedYAgainstX = true;
        EXPECT_EQ(panel->attributeOr("data-cases"), "401");
        const auto grid = panel->withClass("density-bins");
        ASSERT_EQ(grid.size(), 1u);
        const int bins = std::stoi(grid[0]->attributeOr("data-bins"));
        const double side = number(*panel->withClass("frame").at(0), "width") / bins;
        // Both variables run from 0 to 10, so one function serves both axes, with a range of -0.5
        // to 10.5. With 20 bins, 0 falls in bin 0, 2 in bin 4, 8 in bin 15 and 10 in bin 19; min()
        // keeps a value at the upper end in the last bin.
        const auto binOf = [bins](double v) {
            const double low = 0 - 0.05 * 10, high = 10 + 0.05 * 10;
            return std::min(bins - 1,
                            static_cast<int>(std::floor((v - low) / (high - low) * bins)));
        };
        // Each shade's count range, and the square its cluster falls in.
        std::map<long, std::vector<std::pair<double, double>>> squaresByCount;
        for (const XmlElement* path : panel->withClass("density")) {
            // A shade may stand for a range of counts. Here each must cover a single count,
            // because that count is the key that ties a path to its cluster.
            ASSERT_EQ(path->attributeOr("data-count-low"), path->attributeOr("data-count-high"));
            squaresByCount[std::stol(path->attributeOr("data-count-low"))] = squaresOf(
                path->attributeOr("d"));
        }
        ASSERT_EQ(squaresByCount.size(), 3u) << "three clusters, three shades";
        for (const auto& c : clusters) {
            // Bins count upwards but SVG's y runs downwards, so the row is flipped: with 20 bins,
            // bin 0 is drawn in row 19. The corner is the square's top left.
            const std::pair<double, double> corner{
                std::round(binOf(c.x) * side * 10) / 10,
                std::round((bins - 1 - binOf(c.y)) * side * 10) / 10};
            const std::vector<std::pair<double, double>> expected = {corner};
            // A count with no path yields an empty vector from the map, which fails the comparison
            // like a misplaced square does.
            EXPECT_EQ(squaresByCount[c.cases], expected)
                << "the cluster of " << c.cases << " at (" << c.x << ", " << c.y << ")";
        }
        // Darker for more cases: the fill opacity rises with the count.
        std::map<long, double> opacity;
        for (const XmlElement* path : panel->withClass("density"))
            opacity[std::stol(path->attributeOr("data-count-low"))] = number(*path, "fill-opacity");
        EXPECT_LT(opacity[1], opacity[100]);
        EXPECT_LT(opacity[100], opacity[300]);
    }
    EXPECT_TRUE(checkedYAgainstX);
}

TEST(ScatterMatrix, AMillionCasesOfTenVariablesStayUnderOneMegabyte) {
    ScatterMatrixData data;
    data.title = "million.csv";
    data.missingCode = kMissing;
    constexpr std::size_t kCases = 1000000;
    constexpr std::size_t kVariables = 10;
    // Values spread over many bins of every panel: a deterministic walk through [0, 1).
    std::uint64_t state = 12345;
    for (std::size_t v = 0; v < kVariables; ++v) {
        PlotVariable variable{std::to_string(v + 1).insert(0, 1, 'V'), std::vector<double>(kCases)};
        for (double& value : variable.values) {
            // Unsigned arithmetic wraps modulo 2^64, so the sequence is the same on every run. The
            // state carries over from one variable to the next, which keeps the columns from
            // repeating each other.
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            // The shift leaves 53 bits, as many as a double holds exactly, and the divisor is
            // 2^53, so the result is at least 0 and below 1.
            value = static_cast<double>(state >> 11) / 9007199254740992.0;
        }
        data.variables.push_back(std::move(variable));
        data.columns.push_back(v);
        data.rows.push_back(v);
    }
    const std::string document = renderScatterMatrix(data);
    // The limit is 1048576 bytes, little more than one byte per case, so the size has to follow
    // the bins and not the cases.
    EXPECT_LT(document.size(), std::size_t{1} << 20) << document.size() << " bytes";
    const auto root = parsed(document);
    ASSERT_TRUE(root);
    // Ten variables give 10 x 9 = 90 panels off the diagonal, and each of them must hold a density
    // grid.
    EXPECT_EQ(root->withClass("scatter").size(), kVariables * (kVariables - 1));
    EXPECT_EQ(root->withClass("density-bins").size(), kVariables * (kVariables - 1));
}
