// Heatmaps of the printed matrices, end to end through CORR: every command (all seventeen,
// HADI and EM, rectangular sections, probability and pair-count matrices) writes a heatmap
// whose cells hold exactly the printed elements, titled with the matrix and its N; the quick
// plot's panels name the coefficient the command computed for each pair.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/core/constants.h"
#include "orvgraph/graphics_messages.h"
#include "tests/orvgraph/svg_tree.h"
#include "tests/support/module_harness.h"

namespace {

namespace fs = std::filesystem;
using orv::test::hasNumbered;
using orv::test::linesOf;
using orv::test::matrixValues;
using orv::test::ModuleHarness;
using orv::test::XmlElement;
using orv::test::XmlReader;

constexpr int kCommon = orv::kernel::kCommonCatalog;
using orv::graphics::kMsgHeatmapWritten;

std::unique_ptr<XmlElement> readSvg(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string document = text.str();
    XmlReader reader(document);
    auto root = reader.parse();
    EXPECT_TRUE(root) << path << ": " << reader.error();
    return root;
}

// Twelve cases: A, B, C positive measurements; X, Y, Z 0/1 variables.
const char* kMixedCsv =
    "A,B,C,X,Y,Z\n"
    "1.2,3.1,2.0,1,0,1\n"
    "2.4,2.9,1.1,0,0,1\n"
    "3.1,4.8,2.7,1,1,0\n"
    "4.0,4.1,0.9,1,1,1\n"
    "5.2,6.3,3.3,0,1,0\n"
    "6.1,5.5,1.8,1,0,0\n"
    "7.3,7.9,2.4,0,0,1\n"
    "8.0,7.2,4.1,1,1,1\n"
    "9.4,9.9,0.7,0,1,0\n"
    "10.1,9.0,3.8,1,0,1\n"
    "11.5,12.2,2.2,0,1,1\n"
    "12.2,11.1,3.0,1,1,0\n";

// The printed matrix, mirrored to a full square when it is a lower triangle.
std::vector<std::vector<double>> fullMatrix(const std::string& line) {
    auto values = matrixValues(line);
    for (std::size_t r = 0; r < values.size(); ++r)
        for (std::size_t c = values[r].size(); c < values.size(); ++c)
            values[r].push_back(values[c][r]);
    return values;
}

// Each cell's value, row by row; NaN for a missing cell.
std::vector<std::vector<double>> cellValues(const XmlElement& root, std::size_t columns) {
    std::vector<std::vector<double>> out;
    for (const XmlElement* cell : root.withClass("cell")) {
        if (out.empty() || out.back().size() == columns) out.emplace_back();
        const std::string value = cell->attributeOr("data-value");
        out.back().push_back(value == "missing" ? std::nan("") : std::stod(value));
    }
    return out;
}

TEST(Heatmaps, EveryCommandDrawsItsPrintedMatricesCellForCell) {
    struct Case {
        const char* fault;
        const char* command;
        std::vector<const char*> files;  // one per printed matrix other than the means
        const char* title;               // the start of the heatmap's title
    };
    const Case cases[] = {
        {"SSCP", "SSCP A B C", {"plot-heatmap.svg"}, "Sums of squares"},
        {"COVARIANCE", "COVARIANCE A B C", {"plot-heatmap.svg"}, "Covariances, N = 12"},
        {"PEARSON",
         "PEARSON A B C",
         {"plot-heatmap.svg"},
         "Pearson correlation coefficients, N = 12"},
        {"EUCLIDEAN", "EUCLIDEAN A B C", {"plot-heatmap.svg"}, "Euclidean"},
        {"CITY", "CITY A B C", {"plot-heatmap.svg"}, "City-block"},
        {"QSK", "QSK A B C", {"plot-heatmap.svg"}, "QSK"},
        {"BC", "BC A B C", {"plot-heatmap.svg"}, "Bray-Curtis"},
        {"TETRACHORIC", "TETRACHORIC X Y Z", {"plot-heatmap.svg"}, "Tetrachoric"},
        {"S2", "S2 X Y Z", {"plot-heatmap.svg"}, "S2"},
        {"S3", "S3 X Y Z", {"plot-heatmap.svg"}, "S3"},
        {"S4", "S4 X Y Z", {"plot-heatmap.svg"}, "S4"},
        {"S5", "S5 X Y Z", {"plot-heatmap.svg"}, "S5"},
        {"S6", "S6 X Y Z", {"plot-heatmap.svg"}, "S6"},
        {"SPEARMAN", "SPEARMAN A B C", {"plot-heatmap.svg"}, "Spearman"},
        {"GAMMA", "GAMMA A B C", {"plot-heatmap.svg"}, "Goodman-Kruskal"},
        {"MU2", "MU2 A B C", {"plot-heatmap.svg"}, "Guttman"},
        {"TAU", "TAU A B C", {"plot-heatmap.svg"}, "Kendall"},
        {"HADI", "COVARIANCE A B C / HADI", {"plot-heatmap.svg"}, "HADI robust covariances"},
        {"EM", "PEARSON A B C / EM", {"plot-heatmap.svg"}, "EM Pearson"},
        {"a rectangular section", "PEARSON A * B C", {"plot-heatmap.svg"}, "Pearson"},
        {"probabilities",
         "PEARSON A B C / PROB",
         {"plot-heatmap.svg", "plot-heatmap-prob.svg"},
         "Pearson"},
        {"Bonferroni",
         "PEARSON A B / BONFERRONI",
         {"plot-heatmap.svg", "plot-heatmap-prob.svg"},
         "Pearson"},
        {"Dunn-Sidak",
         "PEARSON A B / DUNN_SIDAK",
         {"plot-heatmap.svg", "plot-heatmap-prob.svg"},
         "Pearson"},
        {"Holm", "PEARSON A B C / HOLM", {"plot-heatmap.svg", "plot-heatmap-prob.svg"}, "Pearson"},
        {"FDR of ranks",
         "SPEARMAN A B C / FDR",
         {"plot-heatmap.svg", "plot-heatmap-prob.svg"},
         "Spearman"},
        {"confidence limits",
         "PEARSON A B C / CI",
         {"plot-heatmap.svg", "plot-heatmap-lower.svg", "plot-heatmap-upper.svg"},
         "Pearson"},
    };
    for (const Case& c : cases) {
        ModuleHarness h;
        ASSERT_FALSE(h.use("mixed.csv", kMixedCsv).empty());
        orv::kernel::settings().graphics = true;
        orv::kernel::settings().graphicsPath = h.path("plot.svg");
        const auto lines = h.run(c.command);
        std::vector<std::string> matrices;
        for (const std::string& line : linesOf(lines, "matrix"))
            if (line.find("\"rows\":[\"\"]") == std::string::npos) matrices.push_back(line);
        ASSERT_EQ(matrices.size(), c.files.size()) << c.fault << ": the command did not run";
        EXPECT_EQ(linesOf(lines, "message", "The heatmap was written").size(), c.files.size())
            << c.fault;
        for (std::size_t k = 0; k < c.files.size(); ++k) {
            const auto root = readSvg(h.path(c.files[k]));
            ASSERT_TRUE(root) << c.fault << ": " << c.files[k];
            const auto printed = fullMatrix(matrices[k]);
            ASSERT_FALSE(printed.empty()) << c.fault;
            const auto drawn = cellValues(*root, printed.front().size());
            ASSERT_EQ(drawn.size(), printed.size()) << c.fault << ": " << c.files[k];
            for (std::size_t r = 0; r < printed.size(); ++r)
                for (std::size_t col = 0; col < printed[r].size(); ++col) {
                    const std::string where = c.fault + std::string(": ") + c.files[k] + " (" +
                                              std::to_string(r) + ", " + std::to_string(col) + ")";
                    // A missing cell is drawn as missing (both NaN here).
                    if (std::isnan(printed[r][col]))
                        EXPECT_TRUE(std::isnan(drawn[r][col])) << where;
                    else
                        EXPECT_DOUBLE_EQ(drawn[r][col], printed[r][col]) << where;
                }
            const auto titles = root->withClass("title");
            ASSERT_EQ(titles.size(), 1u);
            if (k == 0) {
                EXPECT_EQ(titles[0]->text.rfind(c.title, 0), 0u)
                    << c.fault << ": " << titles[0]->text;
            }
            EXPECT_NE(titles[0]->text.find("N = 12"), std::string::npos)
                << c.fault << ": " << titles[0]->text;
        }
    }
}

// Four cases with A and B both present, five with A and C: the pairwise counts differ.
const char* kGappyCsv =
    "A,B,C\n"
    "1,2,.\n"
    "2,1,5\n"
    "3,5,4\n"
    "4,3,2\n"
    ".,4,1\n"
    "6,.,3\n";

TEST(Heatmaps, PairwiseCountsGetTheirOwnHeatmapAndTheRangeOfNInTheTitle) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("gappy.csv", kGappyCsv).empty());
    orv::kernel::settings().graphics = true;
    orv::kernel::settings().graphicsPath = h.path("pictures") + "/";
    fs::create_directories(h.path("pictures"));
    const auto lines = h.run("PEARSON A B C / PAIRWISE");
    ASSERT_TRUE(hasNumbered(lines, "message", kCommon, kMsgHeatmapWritten));
    const auto counts = readSvg(h.path("pictures/heatmap-counts-001.svg"));
    ASSERT_TRUE(counts);
    // Pairs: A-A 5, B-B 5, C-C 5, A-B 4, A-C 4, B-C 4 (counted by hand from the rows above).
    const std::vector<std::vector<double>> expected = {{5, 4, 4}, {4, 5, 4}, {4, 4, 5}};
    EXPECT_EQ(cellValues(*counts, 3), expected);
    const auto result = readSvg(h.path("pictures/heatmap-001.svg"));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->withClass("title").size(), 1u);
    EXPECT_EQ(result->withClass("title")[0]->text,
              "Pearson correlation coefficients, N = 4 to 5 by pair");
    // The quick plot shows each panel's own cases and the coefficient with the pair's N.
    const auto plot = readSvg(h.path("pictures/quickplot-001.svg"));
    ASSERT_TRUE(plot);
    std::vector<std::string> notes;
    for (const XmlElement* n : plot->withClass("panel-note")) notes.push_back(n->text);
    ASSERT_EQ(notes.size(), 6u);
    // r(A, B) over the cases 1 to 4 that have both, from the textbook formula
    // r = Sab / sqrt(Saa Sbb) of the centred sums.
    const double ax[] = {1, 2, 3, 4}, bx[] = {2, 1, 5, 3};
    double ma = 0, mb = 0;
    for (int k = 0; k < 4; ++k) ma += ax[k] / 4, mb += bx[k] / 4;
    double sab = 0, saa = 0, sbb = 0;
    for (int k = 0; k < 4; ++k) {
        sab += (ax[k] - ma) * (bx[k] - mb);
        saa += (ax[k] - ma) * (ax[k] - ma);
        sbb += (bx[k] - mb) * (bx[k] - mb);
    }
    char expectedNote[64];
    std::snprintf(expectedNote, sizeof expectedNote, "r = %.2f, N = 4", sab / std::sqrt(saa * sbb));
    EXPECT_EQ(notes[0], expectedNote) << "the first scatter panel is B (up) against A (across)";
    const auto captions = plot->withClass("caption");
    ASSERT_EQ(captions.size(), 1u);
    EXPECT_EQ(captions[0]->text, "each panel: the cases with both values (N = 4 to 5 by pair)");
}

TEST(Heatmaps, PrintNoneHidesTheMatricesButNotTheirPictures) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("mixed.csv", kMixedCsv).empty());
    orv::kernel::settings().graphics = true;
    orv::kernel::settings().graphicsPath = h.path("plot.svg");
    orv::kernel::settings().printLevel = 0;
    const auto lines = h.run("PEARSON A B C / PROB");
    EXPECT_TRUE(linesOf(lines, "matrix").empty()) << "PRINT NONE printed a matrix";
    EXPECT_FALSE(hasNumbered(lines, "message", kCommon, kMsgHeatmapWritten));
    for (const char* file : {"plot.svg", "plot-heatmap.svg", "plot-heatmap-prob.svg"})
        EXPECT_TRUE(fs::exists(h.path(file))) << file << " was not written";
    // The title is the matrix's, as at any print level.
    const auto heatmap = readSvg(h.path("plot-heatmap.svg"));
    ASSERT_TRUE(heatmap);
    EXPECT_EQ(heatmap->withClass("title")[0]->text, "Pearson correlation coefficients, N = 12");
}

TEST(Heatmaps, ACoefficientTheCommandCouldNotComputeIsAnEmptyCellAndSaysSoInItsPanel) {
    ModuleHarness h;
    // K is constant: its correlations are missing.
    ASSERT_FALSE(h.use("constant.csv", "A,K\n1,5\n2,5\n4,5\n3,5\n").empty());
    orv::kernel::settings().graphics = true;
    orv::kernel::settings().graphicsPath = h.path("plot.svg");
    h.run("PEARSON A K");
    const auto heatmap = readSvg(h.path("plot-heatmap.svg"));
    ASSERT_TRUE(heatmap);
    std::vector<std::string> missing;
    for (const XmlElement* cell : heatmap->withClass("missing"))
        missing.push_back(cell->attributeOr("data-row") + "/" + cell->attributeOr("data-column"));
    EXPECT_EQ(missing, (std::vector<std::string>{"A/K", "K/A", "K/K"}));
    EXPECT_EQ(heatmap->withClass("legend-missing").size(), 1u);
    const auto plot = readSvg(h.path("plot.svg"));
    ASSERT_TRUE(plot);
    std::vector<std::string> notes;
    for (const XmlElement* n : plot->withClass("panel-note")) notes.push_back(n->text);
    EXPECT_EQ(notes, (std::vector<std::string>{"r missing, N = 4", "r missing, N = 4"}));
}

// Variables renamed from their headers are labelled with the header in the quick plot, and
// their panels still carry the coefficient and N of the matrix, which names them as orv does.
TEST(Heatmaps, PanelsOfRenamedVariablesCarryTheCoefficientAndTheirN) {
    // r of (1, 2, 3, 4) with (1, 3, 2, 4): Sab = 4, Saa = Sbb = 5 about the means 2.5, so
    // r = 4 / 5 = 0.80 over the four rows where both are present.
    const char* complete = "Sepal.Length,Sepal.Width\n1,1\n2,3\n3,2\n4,4\n";
    const char* gappy = "Sepal.Length,Sepal.Width\n1,1\n2,3\n3,2\n4,4\n5,.\n";
    struct Case {
        const char* fault;
        const char* csv;
        const char* command;
        std::size_t panels;  // scatter panels
        const char* note;    // in each of them
        const char* caption;
    };
    const Case cases[] = {
        {"the header used to look the pair up in the matrix: 'r missing'", complete,
         "PEARSON SEPAL_LENGTH SEPAL_WIDTH", 2, "r = 0.80, N = 4",
         "the 4 complete cases the command used (N = 4)"},
        {"the header used to look the pair up in the counts: no N", gappy,
         "PEARSON SEPAL_LENGTH SEPAL_WIDTH / PAIRWISE", 2, "r = 0.80, N = 4",
         "each panel: the cases with both values (N = 4 to 5 by pair)"},
        {"the one count of a rectangular section shown as the range 'N = 4 to 4'", gappy,
         "PEARSON SEPAL_LENGTH * SEPAL_WIDTH / PAIRWISE", 1, "r = 0.80, N = 4",
         "each panel: the cases with both values (N = 4)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ModuleHarness h;
        ASSERT_FALSE(h.use("renamed.csv", c.csv).empty());
        orv::kernel::settings().graphics = true;
        orv::kernel::settings().graphicsPath = h.path("plot.svg");
        h.run(c.command);
        const auto plot = readSvg(h.path("plot.svg"));
        ASSERT_TRUE(plot);
        std::vector<std::string> notes;
        for (const XmlElement* n : plot->withClass("panel-note")) notes.push_back(n->text);
        EXPECT_EQ(notes, std::vector<std::string>(c.panels, c.note)) << c.fault;
        const auto captions = plot->withClass("caption");
        ASSERT_EQ(captions.size(), 1u);
        EXPECT_EQ(captions[0]->text, c.caption) << c.fault;
    }
}

}  // namespace
