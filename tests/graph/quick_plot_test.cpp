// QUICKP end to end: commands run through CORR with graphics on write a scatterplot matrix of
// the open data file (current by-group and sample, missing values left out pair by pair), only
// for small analyses and not for the binary commands; QUICKP called directly refuses what it
// cannot draw and never disturbs the caller's error state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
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
using orv::test::ModuleHarness;
using orv::test::XmlElement;
using orv::test::XmlReader;

constexpr int kCommon = orv::kernel::kCommonCatalog;
using orv::graphics::kMsgPlotWritten;

// Binary mode keeps the bytes as they are on disk, so contents can be compared exactly. A file
// that cannot be opened gives an empty string rather than an error, so a missing plot shows up
// later as a parse failure in readPlot.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns null when the document does not parse. The EXPECT records the failure and its reason but
// does not stop the test, so a caller must ASSERT on the result before dereferencing it.
std::unique_ptr<XmlElement> readPlot(const std::string& path) {
    const std::string document = slurp(path);
    XmlReader reader(document);
    auto root = reader.parse();
    EXPECT_TRUE(root) << path << ": " << reader.error();
    return root;
}

// Marks per panel, keyed "ROW/COLUMN".
std::map<std::string, std::size_t> marksByPanel(const XmlElement& root) {
    std::map<std::string, std::size_t> out;
    // A panel without marks still gets an entry, with count 0, which is how diagonal panels
    // appear. Two panels with the same row and column names would share one key, so the map's size
    // counts distinct pairs.
    for (const XmlElement* p : root.withClass("panel"))
        out[p->attributeOr("data-row") + "/" + p->attributeOr("data-column")] =
            p->withClass("mark").size();
    return out;
}

std::vector<std::string> texts(const XmlElement& root, const char* cls) {
    std::vector<std::string> out;
    for (const XmlElement* e : root.withClass(cls)) out.push_back(e->text);
    return out;
}

// A CSV file of `cases` rows of `variables` columns V1, V2, ... (values i * j mod 17).
std::string gridCsv(int variables, int cases) {
    // gridCsv(3, 2) gives the header V1,V2,V3 and the rows 1,2,3 and 2,4,6. In row 6 the third
    // value wraps: 18 mod 17 is 1. No cell is left empty, so each pair of variables has all the
    // cases.
    std::ostringstream csv;
    for (int j = 1; j <= variables; ++j) csv << (j > 1 ? "," : "") << "V" << j;
    csv << '\n';
    for (int i = 1; i <= cases; ++i) {
        for (int j = 1; j <= variables; ++j) csv << (j > 1 ? "," : "") << (i * j) % 17;
        csv << '\n';
    }
    return csv.str();
}

std::string variableList(int variables) {
    std::string list;
    // Each name brings its own leading space, so the list can be appended straight to a command
    // word: "PEARSON" and two variables give "PEARSON V1 V2".
    for (int j = 1; j <= variables; ++j) list += " V" + std::to_string(j);
    return list;
}

// Six cases; "." is missing. Both A and B: cases 1, 2, 4, 5; A and C: 1, 2, 3, 4; B and C: 1,
// 2, 4, 6.
const char* kSmallCsv =
    "A,B,C,G\n"
    "1,10,-1,1\n"
    "2,30,-2,1\n"
    "3,.,-3,1\n"
    "4,20,-4,2\n"
    "5,50,.,2\n"
    ".,40,-6,2\n";

// Switches graphics on through the kernel's settings, not through the harness, so the tests call
// it after building their ModuleHarness. A path that ends in a slash asks for numbered files in
// that folder; another path names the single plot file.
void graphicsTo(const std::string& path) {
    orv::kernel::settings().graphics = true;
    orv::kernel::settings().graphicsPath = path;
}

TEST(QuickPlot, PearsonDrawsEveryPairFromTheDataFile) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("small.csv", kSmallCsv).empty());
    const std::string plot = h.path("plot.svg");
    graphicsTo(plot);
    const auto lines = h.run("PEARSON A B C");
    ASSERT_TRUE(hasNumbered(lines, "message", kCommon, kMsgPlotWritten));
    EXPECT_EQ(linesOf(lines, "message", plot).size(), 1u) << "the message does not name the file";
    const auto root = readPlot(plot);
    ASSERT_TRUE(root);
    // The matrix is listwise: the panels show the cases the command used (1, 2 and 4), and
    // the caption says so.
    const std::map<std::string, std::size_t> expected = {{"A/A", 0}, {"A/B", 3}, {"A/C", 3},
                                                         {"B/A", 3}, {"B/B", 0}, {"B/C", 3},
                                                         {"C/A", 3}, {"C/B", 3}, {"C/C", 0}};
    EXPECT_EQ(marksByPanel(*root), expected);
    EXPECT_EQ(texts(*root, "caption"),
              std::vector<std::string>{"the 3 complete cases the command used (N = 3)"});
    EXPECT_EQ(texts(*root, "column-name"), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(texts(*root, "row-name"), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(texts(*root, "title"), std::vector<std::string>{"small.csv"});
    // Python's XML parser agrees that the file is well formed, where python3 is at hand.
    if (const auto verdict = orv::test::pythonXmlVerdict(plot)) {
        EXPECT_EQ(*verdict, "ok");
    }
}

TEST(QuickPlot, RowsAgainstColumnsAfterAStar) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("small.csv", kSmallCsv).empty());
    const std::string plot = h.path("plot.svg");
    graphicsTo(plot);
    h.run("COVARIANCE A * B C");
    const auto root = readPlot(plot);
    ASSERT_TRUE(root);
    const auto marks = marksByPanel(*root);
    ASSERT_EQ(marks.size(), 2u) << "one row of two panels expected";
    // The module's row list holds the variables before the star.
    const std::string rows = texts(*root, "row-name").at(0);
    for (const auto& [panel, count] : marks)
        EXPECT_EQ(panel.substr(0, rows.size() + 1), rows + "/");
    EXPECT_TRUE(root->withClass("diagonal").empty());
}

TEST(QuickPlot, FollowsTheSampleAndEachByGroupIntoNumberedFiles) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("small.csv", kSmallCsv).empty());
    const std::string folder = h.path("plots");
    fs::create_directories(folder);
    std::ofstream(folder + "/quickplot-007.svg") << "an earlier plot";
    std::ofstream(folder + "/quickplot-x.svg") << "not a numbered plot";
    graphicsTo(folder + "/");
    orv::kernel::setByVariables({"G"});
    const auto lines = h.run("PEARSON A B / PAIRWISE");
    EXPECT_EQ(linesOf(lines, "message", "quickplot-008.svg").size(), 1u);
    EXPECT_EQ(linesOf(lines, "message", "quickplot-009.svg").size(), 1u);
    EXPECT_EQ(slurp(folder + "/quickplot-007.svg"), "an earlier plot")
        << "an earlier plot was replaced";
    // Group 1: cases 1-3, A and B both present in 1 and 2; group 2: cases 4-6, in 4 and 5.
    for (const auto& [file, group] :
         {std::pair{"quickplot-008.svg", "BY G = 1"}, std::pair{"quickplot-009.svg", "BY G = 2"}}) {
        const auto root = readPlot(folder + "/" + file);
        ASSERT_TRUE(root) << file;
        EXPECT_EQ(texts(*root, "subtitle"), std::vector<std::string>{group}) << file;
        EXPECT_EQ(marksByPanel(*root).at("A/B"), 2u) << file;
        long histogram = 0;
        for (const XmlElement* bar : root->withClass("bar"))
            histogram += std::stol(bar->attributeOr("data-count"));
        // Group 1: A has 3 values, B 2; group 2: A 2, B 3.
        EXPECT_EQ(histogram, 5) << file;
    }

    // A sample of cases 1 to 2 leaves two cases in group 1 and none in group 2.
    orv::kernel::setByVariables({});
    const auto sampled = h.run("PEARSON A C / SAMPLE 1-2");
    ASSERT_EQ(linesOf(sampled, "message", "quickplot-010.svg").size(), 1u);
    const auto root = readPlot(folder + "/quickplot-010.svg");
    ASSERT_TRUE(root);
    EXPECT_EQ(marksByPanel(*root).at("C/A"), 2u);
}

TEST(QuickPlot, ThePanelsShowTheCasesTheCommandUsed) {
    // One row of the table: the data, the command and what the picture must then show. The fault
    // text is printed when a check fails, so it words the wrong behaviour, not the expected one.
    struct Case {
        const char* fault;
        const char* csv;
        const char* command;
        const char* frequency;  // the FREQUENCY variable, or empty
        std::size_t marksAB;    // marks in the panel of B against A
        const char* caption;
    };
    // Each of A, B, C misses one value, in a different case: each variable has 5 values, each
    // pair 4 cases with both, and 3 cases have all three.
    const char* staggered = "A,B,C,F\n.,1,2,1\n2,.,1,2\n3,4,.,1\n4,3,5,3\n5,6,4,1\n6,5,6,2\n";
    // A lacks case 1, B case 2 and C case 3, so cases 4, 5 and 6 are complete. Pairwise, A and B
    // share cases 3 to 6, which gives 4; the 5 in the caption is a variable with itself. With F as
    // frequency the complete cases weigh 3 + 1 + 2 = 6, so N differs from the number of cases.
    const Case cases[] = {
        {"listwise shows incomplete cases", staggered, "PEARSON A B C", "", 3,
         "the 3 complete cases the command used (N = 3)"},
        {"pairwise shows only the complete cases", staggered, "PEARSON A B C / PAIRWISE", "", 4,
         "each panel: the cases with both values (N = 4 to 5 by pair)"},
        {"listwise with frequencies shows incomplete cases", staggered, "PEARSON A B C", "F", 3,
         "the 3 complete cases the command used (N = 6)"},
    };
    for (const Case& c : cases) {
        ModuleHarness h;
        ASSERT_FALSE(h.use("staggered.csv", c.csv).empty()) << c.fault;
        if (*c.frequency) {
            ASSERT_TRUE(orv::kernel::setFrequencyVariable(c.frequency)) << c.fault;
        }
        graphicsTo(h.path("plot.svg"));
        h.run(c.command);
        const auto root = readPlot(h.path("plot.svg"));
        ASSERT_TRUE(root) << c.fault;
        // A frequency weights a case in N but does not multiply its mark: the weighted run still
        // expects 3 marks although its caption says N = 6.
        EXPECT_EQ(marksByPanel(*root).at("B/A"), c.marksAB) << c.fault;
        EXPECT_EQ(texts(*root, "caption"), std::vector<std::string>{c.caption}) << c.fault;
    }
}

// Cases A = i, B = 2i (+ a little), C = i * 3 mod 11, with gross outliers (A = 100 + i,
// B = -100) at the given cases, a missing A at `missingCase` (0: none) and frequency F = 1,
// except 0 at `zeroFrequencyCase`: the missing and the zero-frequency case come before the
// outliers in reading order, so that a mark shifted by a case lands on an ordinary one.
std::string outlierCsv(int cases, std::set<int> outliers, int missingCase, int zeroFrequencyCase) {
    std::ostringstream csv;
    csv << "A,B,C,F,G\n";
    for (int i = 1; i <= cases; ++i) {
        const bool outlier = outliers.count(i) != 0;
        const double a = outlier ? 100.0 + i : i;
        const double b = outlier ? -100.0 : 2.0 * i + ((i * 7) % 5 - 2) / 10.0;
        if (i == missingCase)
            csv << ".";
        else
            csv << a;
        csv << "," << b << "," << (i * 3) % 11 << "," << (i == zeroFrequencyCase ? 0 : 1) << ","
            << (i <= cases / 2 ? 1 : 2) << "\n";
    }
    return csv.str();
}

// The x of each mark of a panel, the outlying cases' and the others' apart.
void markColumns(const XmlElement& panel, std::vector<double>& outlying,
                 std::vector<double>& others) {
    for (const XmlElement* m : panel.withClass("mark")) {
        const std::string cls = m->attributeOr("class");
        if (cls.find("outlier") != std::string::npos)
            outlying.push_back(std::stod(m->attributeOr("d").substr(1)));  // "Mx y..."
        else
            others.push_back(std::stod(m->attributeOr("cx")));
    }
}

// Under HADI the quick plot says that its coefficients are robust estimates and marks the
// outlying cases apart, with a legend line that counts them. The planted outliers lie right of
// every other case in the panels across A, so the outlying marks must be the rightmost ones:
// a flag given to the wrong case (shifted by the missing case, the zero-frequency case or the
// by-group's first cases) puts one among the others.
TEST(QuickPlot, HadiMarksTheOutlyingCasesAndSaysTheEstimateIsRobust) {
    struct Case {
        const char* fault;
        std::string csv;
        const char* command;
        bool byGroup;
        bool frequency;
        std::size_t outlyingPerPanel;  // in the last plot written
        const char* legend;
        const char* symbol;  // the start of each scatter panel's note
    };
    const Case cases[] = {
        {"outliers not marked or r not called robust", outlierCsv(30, {20, 27}, 0, 0),
         "PEARSON A B C / HADI", false, false, 2,
         "2 outlying cases, set aside by the robust estimate", "robust r = "},
        {"a mark shifted past a missing and a zero-frequency case", outlierCsv(30, {20, 27}, 5, 9),
         "COVARIANCE A B C / HADI", false, true, 2,
         "2 outlying cases, set aside by the robust estimate", "robust cov = "},
        {"the second by-group's marks numbered from the file's first case",
         outlierCsv(40, {12, 33}, 0, 0), "PEARSON A B C / HADI", true, false, 1,
         "1 outlying case, set aside by the robust estimate", "robust r = "},
        {"the outlying cases lost in a density", outlierCsv(300, {200, 270}, 0, 0),
         "PEARSON A B C / HADI", false, false, 2,
         "2 outlying cases, set aside by the robust estimate", "robust r = "},
        {"no outlying case and the legend does not say so", outlierCsv(30, {}, 0, 0),
         "PEARSON A B C / HADI", false, false, 0,
         "no outlying case: the robust estimate kept every case", "robust r = "},
        {"a plain command after HADI marks cases", outlierCsv(30, {20, 27}, 0, 0), "PEARSON A B C",
         false, false, 0, "", "r = "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ModuleHarness h;
        ASSERT_FALSE(h.use("outliers.csv", c.csv).empty());
        if (c.frequency) {
            ASSERT_TRUE(orv::kernel::setFrequencyVariable("F"));
        }
        if (c.byGroup) {
            ASSERT_TRUE(orv::kernel::setByVariables({"G"}));
        }
        graphicsTo(h.path("plot.svg"));
        h.run("PEARSON A B C / HADI");  // the plain command must not inherit these marks
        h.run(c.command);
        const auto root = readPlot(h.path("plot.svg"));
        ASSERT_TRUE(root);
        const std::vector<std::string> legend = texts(*root, "legend");
        EXPECT_EQ(legend,
                  *c.legend ? std::vector<std::string>{c.legend} : std::vector<std::string>{});
        std::size_t scatterPanels = 0;
        for (const XmlElement* panel : root->withClass("scatter")) {
            const std::string row = panel->attributeOr("data-row");
            const std::string column = panel->attributeOr("data-column");
            std::vector<double> outlying, others;
            markColumns(*panel, outlying, others);
            EXPECT_EQ(outlying.size(), c.outlyingPerPanel) << row << "/" << column;
            if (column == "A" && !others.empty()) {
                for (double x : outlying) {
                    EXPECT_GT(x, *std::max_element(others.begin(), others.end()))
                        << "an outlying mark among the ordinary cases in " << row << "/A";
                }
            }
            ++scatterPanels;
        }
        EXPECT_EQ(scatterPanels, 6u);
        for (const std::string& note : texts(*root, "panel-note"))
            EXPECT_EQ(note.rfind(c.symbol, 0), 0u) << note;
    }
}

TEST(QuickPlot, OneFileHoldsTheLatestPlot) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("small.csv", kSmallCsv).empty());
    const std::string plot = h.path("plot.svg");
    graphicsTo(plot);
    orv::kernel::setByVariables({"G"});
    const auto lines = h.run("PEARSON B C / PAIRWISE");
    EXPECT_EQ(linesOf(lines, "message", plot).size(), 2u)
        << "each by-group names the file it wrote";
    const auto root = readPlot(plot);
    ASSERT_TRUE(root);
    EXPECT_EQ(texts(*root, "subtitle"), std::vector<std::string>{"BY G = 2"});
    // Nothing but the latest picture of each kind is left in the folder: the temporary files
    // were renamed.
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(h.path("")))
        files.insert(entry.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{"small.csv", "plot.svg", "plot-heatmap.svg",
                                            "plot-heatmap-counts.svg"}));
}

TEST(QuickPlot, EveryAnalysisGetsAHeatmapAndAPlotOrANoteSayingWhyNot) {
    constexpr int kNoteTooMany = orv::graphics::kNoteTooManyForPlot;
    constexpr int kNoteBinary = orv::graphics::kNoteBinaryNoPlot;
    constexpr int kNoteDensity = orv::graphics::kNoteDensityPlot;
    struct Case {
        const char* fault;
        int variables;
        int cases;
        const char* command;
        bool binary;  // the command needs 0/1 data
        bool plotted;
        bool density;  // the scatter panels show binned counts, not marks
        int note;      // the note of the common catalogue expected, 0 for none
    };
    const Case cases[] = {
        {"10 variables and 250 cases not plotted with marks", 10, 250, "PEARSON", false, true,
         false, 0},
        {"11 variables plotted, or no note", 11, 20, "PEARSON", false, false, false, kNoteTooMany},
        {"251 cases not drawn as a density", 2, 251, "PEARSON", false, true, true, kNoteDensity},
        {"SPEARMAN not plotted", 3, 20, "SPEARMAN", false, true, false, 0},
        {"EUCLIDEAN not plotted", 3, 20, "EUCLIDEAN", false, true, false, 0},
        {"TETRACHORIC plotted", 3, 20, "TETRACHORIC", true, false, false, kNoteBinary},
        {"S2 plotted", 3, 20, "S2", true, false, false, kNoteBinary},
        {"S6 plotted", 3, 20, "S6", true, false, false, kNoteBinary},
    };
    for (const Case& c : cases) {
        ModuleHarness h;
        std::string csv = gridCsv(c.variables, c.cases);
        if (c.binary) {
            std::ostringstream zeroOne;
            zeroOne << "V1,V2,V3\n";
            for (int i = 0; i < c.cases; ++i)
                zeroOne << (i % 2) << ',' << (i / 2 % 2) << ',' << (i % 3 == 0) << '\n';
            csv = zeroOne.str();
        }
        ASSERT_FALSE(h.use("data.csv", csv).empty()) << c.fault;
        const std::string plot = h.path("plot.svg");
        graphicsTo(plot);
        const auto lines = h.run(std::string(c.command) + variableList(c.variables));
        EXPECT_EQ(linesOf(lines, "matrix").size(), 1u) << c.fault << ": the command did not run";
        EXPECT_EQ(fs::exists(plot), c.plotted) << c.fault;
        EXPECT_EQ(hasNumbered(lines, "message", kCommon, kMsgPlotWritten), c.plotted) << c.fault;
        for (int note : {kNoteTooMany, kNoteBinary, kNoteDensity})
            EXPECT_EQ(hasNumbered(lines, "message", kCommon, note), note == c.note)
                << c.fault << ": note " << note;
        // Every command draws its matrix, one cell per element.
        const auto heatmap = readPlot(h.path("plot-heatmap.svg"));
        ASSERT_TRUE(heatmap) << c.fault;
        EXPECT_EQ(heatmap->withClass("cell").size(),
                  static_cast<std::size_t>(c.variables * c.variables))
            << c.fault;
        if (c.plotted) {
            const auto root = readPlot(plot);
            ASSERT_TRUE(root) << c.fault;
            EXPECT_EQ(root->withClass("panel").size(),
                      static_cast<std::size_t>(c.variables * c.variables))
                << c.fault;
            // Every case has all its values: each scatter panel holds one mark per case, or
            // squares whose counts add up to the cases.
            for (const XmlElement* p : root->withClass("scatter")) {
                EXPECT_EQ(p->withClass("mark").size(),
                          c.density ? 0u : static_cast<std::size_t>(c.cases))
                    << c.fault;
                EXPECT_EQ(p->withClass("density").empty(), !c.density) << c.fault;
            }
        }
    }
}

TEST(QuickPlot, NothingIsWrittenWhenGraphicsAreOff) {
    ModuleHarness h;  // graphics are off unless switched on
    ASSERT_FALSE(h.use("small.csv", kSmallCsv).empty());
    EXPECT_EQ(INQGPH_EX(), 0);
    const fs::path folder = h.path("");
    auto lines = h.run("PEARSON A B");
    EXPECT_EQ(linesOf(lines, "matrix").size(), 1u);
    EXPECT_FALSE(hasNumbered(lines, "message", kCommon, kMsgPlotWritten));
    // GRAPH NONE after a plot: the setting remembers no path and nothing more is drawn.
    graphicsTo(h.path("plot.svg"));
    EXPECT_EQ(INQGPH_EX(), 1);
    h.run("PEARSON A B");
    ASSERT_TRUE(fs::exists(h.path("plot.svg")));
    ASSERT_TRUE(fs::exists(h.path("plot-heatmap.svg")));
    fs::remove(h.path("plot.svg"));
    fs::remove(h.path("plot-heatmap.svg"));
    orv::kernel::settings().graphics = false;
    orv::kernel::settings().graphicsPath.clear();
    lines = h.run("PEARSON A B");
    EXPECT_FALSE(hasNumbered(lines, "message", kCommon, kMsgPlotWritten));
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        files += entry.path().filename() != "small.csv";
    EXPECT_EQ(files, 0u) << "a file was written with graphics off";
}

TEST(QuickPlot, TargetsThatCannotBeWrittenAreReportedAndTheAnalysisStands) {
    struct Case {
        const char* fault;
        std::string setting;  // "%" stands for the test's folder
        int error;
    };
    const std::string longName(300, 'p');
    const Case cases[] = {
        {"missing folder not reported", "%/no-such-folder/plot.svg", 461},
        {"missing plot folder not reported", "%/no-such-folder/", 461},
        {"data file replaced", "%/small.csv", 462},
        {"data file replaced by another spelling", "%/./small.csv", 462},
        {"a device replaced", "/dev/null", 463},
        {"unwritable place not reported", "/proc/orv-quick-plot.svg", 464},
        {"over-long name not reported", "%/" + longName + ".svg", 464},
        {"no path not reported", "", 460},
    };
    for (const Case& c : cases) {
        ModuleHarness h;
        const std::string data = h.use("small.csv", kSmallCsv);
        ASSERT_FALSE(data.empty());
        std::string setting = c.setting;
        if (setting.rfind("%", 0) == 0) setting = h.path("") + setting.substr(2);
        graphicsTo(setting);
        const auto lines = h.run("PEARSON A B");
        EXPECT_TRUE(hasNumbered(lines, "error", kCommon, c.error)) << c.fault;
        EXPECT_FALSE(hasNumbered(lines, "message", kCommon, kMsgPlotWritten)) << c.fault;
        // The analysis is complete: its matrix and its case count come after the plot.
        EXPECT_EQ(linesOf(lines, "matrix").size(), 1u) << c.fault;
        EXPECT_TRUE(hasNumbered(lines, "message", 6, 21))
            << c.fault << ": the case count is missing";
        EXPECT_TRUE(slurp(data) == kSmallCsv) << c.fault << ": the data file was changed";
        for (const auto& entry : fs::directory_iterator(h.path("")))
            EXPECT_NE(entry.path().filename().string().front(), '.')
                << c.fault << ": a temporary file was left: " << entry.path();
    }
}

// Direct calls of QUICKP with the module's constant cells.
struct QuickCall {
    // QUICKP takes its arguments by address, so each constant needs a cell of its own type. The
    // defaults describe a call that is accepted, and a test changes single fields to break one
    // condition at a time.
    int module = 6, kind = 1, fileId = 0, zero4 = 0;
    std::vector<int> columns, rows;
    double zero8 = 0, missing = -1.0e300;
    int zero4c = 0, zero4d = 0, zero4e = 0;
    double zero8b = 0;
    int diagonal = 1, zero20 = 0, nameWidth = 12, maxVariables = 256, one23 = 1;
    int columnCopy = 0, rowCopy = 0, one27 = 1, zero28 = 0, zero29 = 0;
    int columnCount = 0, rowCount = 0, zero32 = 0;

    QuickCall(std::vector<int> c, std::vector<int> r) : columns(std::move(c)), rows(std::move(r)) {
        fileId = INQKS_EX();
        columnCount = columnCopy = static_cast<int>(columns.size());
        rowCount = rowCopy = static_cast<int>(rows.size());
    }
    void call() const {
        QUICKP(&module, &kind, &fileId, &zero4, &zero4, columns.data(), rows.data(), &zero8,
               &missing, &missing, &missing, &missing, &missing, &missing, &zero4c, &zero4d,
               &zero8b, &zero4e, &diagonal, &zero20, &nameWidth, &maxVariables, &one23, &one23,
               &columnCopy, &rowCopy, &one27, &zero28, &zero29, &columnCount, &rowCount, &zero32);
    }
};

TEST(QuickPlotCall, RefusesWhatItCannotDraw) {
    struct Case {
        const char* fault;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(QuickCall&);
        int error;
    };
    // Each change breaks a call that is otherwise valid. In the data file used here variable 4 is
    // NAME, a string, and 99 lies past the last variable. The case without columns clears the copy
    // too, so that the two counts still agree.
    const Case cases[] = {
        {"another data file accepted", [](QuickCall& q) { q.fileId += 7; }, 451},
        {"no columns accepted", [](QuickCall& q) { q.columnCount = q.columnCopy = 0; }, 452},
        {"more columns than the caller's maximum accepted",
         [](QuickCall& q) { q.maxVariables = 1; }, 452},
        {"a count that differs from its copy accepted", [](QuickCall& q) { q.rowCopy = 1; }, 452},
        {"a string variable accepted", [](QuickCall& q) { q.columns[0] = 4; }, 453},
        {"variable 0 accepted", [](QuickCall& q) { q.rows[1] = 0; }, 453},
        {"a variable beyond the file accepted", [](QuickCall& q) { q.rows[0] = 99; }, 453},
        {"an unknown plot kind accepted", [](QuickCall& q) { q.kind = 2; }, 454},
    };
    for (const Case& c : cases) {
        ModuleHarness h;
        ASSERT_FALSE(h.use("mixed.csv", "A,B,C,NAME\n1,2,3,x\n4,5,6,y\n").empty());
        const std::string plot = h.path("plot.svg");
        graphicsTo(plot);
        QuickCall q({1, 2}, {2, 3});
        c.change(q);
        // Starting with no pending error means that a nonzero value after the call can only come
        // from the call itself.
        orv::kernel::clearPendingError();
        q.call();
        EXPECT_TRUE(hasNumbered(h.lines(), "error", kCommon, c.error)) << c.fault;
        EXPECT_FALSE(fs::exists(plot)) << c.fault;
        EXPECT_EQ(orv::kernel::pendingError(), 0) << c.fault << ": the refusal was left pending";
    }
}

TEST(QuickPlotCall, RefusesANullListOrCount) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("small.csv", kSmallCsv).empty());
    graphicsTo(h.path("plot.svg"));
    const QuickCall q({1, 2}, {1, 2});
    for (int which = 0; which < 2; ++which) {
        const int* columns = which == 0 ? nullptr : q.columns.data();
        const int* columnCount = which == 1 ? nullptr : &q.columnCount;
        QUICKP(&q.module, &q.kind, &q.fileId, &q.zero4, &q.zero4, columns, q.rows.data(), &q.zero8,
               &q.missing, &q.missing, &q.missing, &q.missing, &q.missing, &q.missing, &q.zero4c,
               &q.zero4d, &q.zero8b, &q.zero4e, &q.diagonal, &q.zero20, &q.nameWidth,
               &q.maxVariables, &q.one23, &q.one23, &q.columnCopy, &q.rowCopy, &q.one27, &q.zero28,
               &q.zero29, columnCount, &q.rowCount, &q.zero32);
        EXPECT_EQ(linesOf(h.lines(), "error", "\"number\":455,").size(),
                  static_cast<std::size_t>(which + 1))
            << which;
        EXPECT_FALSE(fs::exists(h.path("plot.svg"))) << which;
    }
}

TEST(QuickPlotCall, KeepsTheCallersPendingErrorAndDrawsTheNameOnTheDiagonalWhenAsked) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("mixed.csv", "ALPHA,BETA,C,NAME\n1,2,3,x\n4,.,6,y\n7,8,9,z\n").empty());
    const std::string plot = h.path("plot.svg");
    graphicsTo(plot);
    QuickCall q({1, 2}, {1, 2});
    q.diagonal = 0;
    q.nameWidth = 3;  // names cut to three characters
    // An error that is already pending must neither stop the plot nor be lost: the picture is
    // drawn and 77 is still there afterwards.
    orv::kernel::setPendingError(77);
    q.call();
    EXPECT_EQ(orv::kernel::pendingError(), 77) << "the caller's error was cleared";
    // The second half of the test needs a clean start, since it checks that a failed plot leaves
    // nothing pending.
    orv::kernel::clearPendingError();
    const auto root = readPlot(plot);
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->withClass("bar").empty());
    EXPECT_EQ(texts(*root, "diagonal-name"), (std::vector<std::string>{"ALP", "BET"}));
    EXPECT_EQ(texts(*root, "column-name"), (std::vector<std::string>{"ALP", "BET"}));
    // The panel keys use the shortened names as well. BETA is missing in the second case, so two
    // of the three cases have a mark.
    EXPECT_EQ(marksByPanel(*root).at("BET/ALP"), 2u);

    // A failed plot while no error is pending leaves none pending.
    graphicsTo(h.path("no-such-folder/plot.svg"));
    q.call();
    EXPECT_EQ(orv::kernel::pendingError(), 0);
    EXPECT_TRUE(hasNumbered(h.lines(), "error", kCommon, 461));
}

TEST(QuickPlotCall, KeepsThePermissionsOfAReplacedPlot) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("small.csv", kSmallCsv).empty());
    const std::string plot = h.path("plot.svg");
    // The unnamed stream is closed at the end of this statement, so the file exists with its
    // contents before its mode is changed.
    std::ofstream(plot) << "old";
    ::chmod(plot.c_str(), 0640);
    graphicsTo(plot);
    QuickCall({1, 2}, {1, 2}).call();
    struct stat status {};
    ASSERT_EQ(::stat(plot.c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also carries. A plot is written to a
    // temporary file and renamed into place, so the old mode survives only if it is carried over
    // to the new file.
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    // Without this check the test would also pass if the old file had simply been left alone.
    EXPECT_NE(slurp(plot), "old");
}

}  // namespace
