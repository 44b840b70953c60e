// The seven moment commands end to end through CORR: case reading in blocks, the measure, the
// printed matrix, by-groups, frequencies and weights, saving, and the recovery paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/core/constants.h"
#include "module/module_messages.h"
#include "module/module_state.h"
#include "module/run_driver.h"
#include "kernel/core/interrupt.h"
#include "kernel/core/memory.h"
#include "kernel/data/data_file.h"
#include "tests/support/module_harness.h"

namespace {

using orv::test::hasNumbered;
using orv::test::linesOf;
using orv::test::matrixValues;
using orv::test::ModuleHarness;

constexpr int kModule = kModuleCatalog;
constexpr int kCommon = orv::kernel::kCommonCatalog;

struct Row {
    std::vector<double> x;
    double f = 1.0, w = 1.0;
};

// Reference values from textbook formulas: m = f*w weights every sum, N = sum f.
double reference(int code, const std::vector<Row>& rows, int i, int j) {
    double N = 0, W = 0, mi = 0, mj = 0, si = 0, sj = 0;
    for (const Row& r : rows) {
        const double m = r.f * r.w;
        N += r.f;
        W += m;
        si += m * r.x[i];
        sj += m * r.x[j];
    }
    mi = si / W;
    mj = sj / W;
    double cross = 0, sqi = 0, sqj = 0, sq = 0, ab = 0, mn = 0;
    for (const Row& r : rows) {
        const double m = r.f * r.w;
        cross += m * (r.x[i] - mi) * (r.x[j] - mj);
        sqi += m * (r.x[i] - mi) * (r.x[i] - mi);
        sqj += m * (r.x[j] - mj) * (r.x[j] - mj);
        sq += m * (r.x[i] - r.x[j]) * (r.x[i] - r.x[j]);
        ab += m * std::fabs(r.x[i] - r.x[j]);
        mn += m * std::min(r.x[i], r.x[j]);
    }
    switch (code) {
        case 1: return cross;
        case 2: return cross / (N - 1);
        case 3: return i == j ? 1.0 : cross / std::sqrt(sqi * sqj);
        case 4: return std::sqrt(sq / W);
        case 5: return ab / W;
        case 6: return 1 - mn * (1 / si + 1 / sj) / 2;
        default: return ab / (si + sj);
    }
}

std::string csvOf(const std::vector<Row>& rows) {
    std::ostringstream out;
    out << "A,B,C,F,W\n";
    out.precision(17);
    for (const Row& r : rows)
        out << r.x[0] << ',' << r.x[1] << ',' << r.x[2] << ',' << r.f << ',' << r.w << '\n';
    return out.str();
}

void expectMatrix(const std::vector<std::string>& lines, int code, const std::vector<Row>& rows,
                  const std::string& what) {
    const auto matrices = linesOf(lines, "matrix");
    ASSERT_EQ(matrices.size(), 1u) << what;
    const auto values = matrixValues(matrices[0]);
    ASSERT_EQ(values.size(), 3u) << what;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(values[i].size(), static_cast<std::size_t>(i + 1)) << what;
        for (int j = 0; j <= i; ++j) {
            const double expected = reference(code, rows, i, j);
            EXPECT_NEAR(values[i][j], expected, 1e-12 * std::max(1.0, std::fabs(expected)))
                << what << " code " << code << " (" << i + 1 << "," << j + 1 << ")";
        }
    }
}

const char* kCommands[] = {"", "SSCP", "COVARIANCE", "PEARSON", "EUCLIDEAN", "CITY", "QSK", "BC"};

TEST(MomentCommands, AgreeWithTextbookFormulasWithAndWithoutFrequencyAndWeight) {
    const std::vector<Row> rows = {
        {{1.5, 2.0, 3.25}, 2, 1.5}, {{2.0, 1.0, 4.0}, 1, 1.0}, {{3.5, 5.0, 1.0}, 3, 0.5},
        {{4.0, 4.5, 2.5}, 1, 2.0},  {{0.5, 3.0, 6.0}, 2, 1.0}, {{2.5, 2.5, 2.0}, 1, 1.25},
    };
    ModuleHarness h;
    ASSERT_FALSE(h.use("moments.csv", csvOf(rows)).empty());
    std::vector<Row> plain = rows;
    for (Row& r : plain) r.f = r.w = 1.0;
    for (int code = 1; code <= 7; ++code)
        expectMatrix(h.run(std::string(kCommands[code]) + " A B C"), code, plain, "plain");
    orv::kernel::setFrequencyVariable("F");
    std::vector<Row> freq = rows;
    for (Row& r : freq) r.w = 1.0;
    for (int code = 1; code <= 7; ++code) {
        const auto lines = h.run(std::string(kCommands[code]) + " A B C");
        expectMatrix(lines, code, freq, "frequency");
        EXPECT_TRUE(hasNumbered(lines, "message", kVariableNoteCatalog, kNoteFrequency))
            << "the frequency note";
    }
    orv::kernel::setWeightVariable("W");
    for (int code = 1; code <= 7; ++code) {
        const auto lines = h.run(std::string(kCommands[code]) + " A B C");
        expectMatrix(lines, code, rows, "frequency and weight");
        EXPECT_TRUE(hasNumbered(lines, "message", kVariableNoteCatalog, kNoteWeight))
            << "the weight note";
    }
}

std::string generatedFile(int cases) {
    std::ostringstream out;
    out << "X,Y,Z\n";
    for (int k = 1; k <= cases; ++k)
        out << (k % 17) * 0.5 << ',' << (k * 7 % 23) - 3.0 << ',' << std::sin(k) << '\n';
    return out.str();
}

// Complete data generated as in generatedFile, read back as written.
std::vector<Row> generatedRows(int cases) {
    std::vector<Row> rows;
    for (int k = 1; k <= cases; ++k)
        rows.push_back({{(k % 17) * 0.5, (k * 7 % 23) - 3.0, std::sin(k)}});
    // The file is written with 6 significant digits by default; read the values back as they
    // were written.
    for (Row& r : rows)
        for (double& v : r.x) {
            std::ostringstream s;
            s << v;
            v = std::stod(s.str());
        }
    return rows;
}

TEST(Blocks, ManyBlocksGiveTheSameMatrixAsTheFormula) {
    for (const int cases : {999, 1000, 2000, 2500}) {
        ModuleHarness h;
        ASSERT_FALSE(h.use("blocks.csv", generatedFile(cases)).empty());
        const std::vector<Row> rows = generatedRows(cases);
        const auto lines = h.run("COVARIANCE X Y Z");
        expectMatrix(lines, 2, rows, std::to_string(cases) + " cases");
        EXPECT_TRUE(hasNumbered(lines, "message", kModule, kModuleMsgCaseCount));
        EXPECT_NE(linesOf(lines, "message", "\"integers\":[" + std::to_string(cases) + "]").size(),
                  0u);
    }
}

TEST(ByGroups, EachGroupHasItsMatrixAndAGroupWithoutCasesIsSkipped) {
    ModuleHarness h;
    ASSERT_FALSE(
        h.use("groups.csv", "G,A,B\n2,1,2\n1,1,1\n2,2,4\n1,2,3\n3,.,1\n1,3,2\n2,3,7\n3,.,2\n")
            .empty());
    orv::kernel::setByVariables({"G"});
    const auto lines = h.run("PEARSON A B");
    const auto groups = linesOf(lines, "group");
    ASSERT_EQ(groups.size(), 3u);
    const auto matrices = linesOf(lines, "matrix");
    ASSERT_EQ(matrices.size(), 2u) << "group 3 has no complete case";
    EXPECT_TRUE(hasNumbered(lines, "error", kModule, kModuleErrNoCases));
    // Group 1: A = 1 2 3, B = 1 3 2 gives r = 0.5; group 2: B = 2 4 7 gives r = 0.99339927...
    EXPECT_NEAR(matrixValues(matrices[0])[1][0], 0.5, 1e-14);
    // Group 2: Sxy = 5, Sxx = 2, Syy = 38/3.
    EXPECT_NEAR(matrixValues(matrices[1])[1][0], 5.0 / std::sqrt(2.0 * 38.0 / 3.0), 1e-14);
}

TEST(Output, MeansAtLongPrintLevelAndRectangularSection) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("means.csv", "A,B,C,D\n1,2,3,4\n2,4,5,1\n3,3,7,2\n4,8,6,3\n").empty());
    orv::kernel::settings().printLevel = 3;
    auto lines = h.run("PEARSON A B C");
    EXPECT_TRUE(hasNumbered(lines, "message", kModule, kModuleMsgMeans));
    auto matrices = linesOf(lines, "matrix");
    ASSERT_EQ(matrices.size(), 2u);
    const auto means = matrixValues(matrices[0]);
    ASSERT_EQ(means.size(), 1u);
    EXPECT_EQ(means[0], (std::vector<double>{2.5, 4.25, 5.25}));
    lines = h.run("CITY A B C");
    EXPECT_FALSE(hasNumbered(lines, "message", kModule, kModuleMsgMeans))
        << "no means for distances";
    lines = h.run("PEARSON A B * C D");
    matrices = linesOf(lines, "matrix");
    ASSERT_EQ(matrices.size(), 2u);
    const auto section = matrixValues(matrices[1]);
    ASSERT_EQ(section.size(), 2u);
    ASSERT_EQ(section[0].size(), 2u);
}

std::vector<std::string> fileLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(Save, MatrixRowsArePaddedAndTheFileReadsBack) {
    ModuleHarness h;
    ASSERT_FALSE(
        h.use("save.csv", "G,A,B,C\n1,1,2,3\n1,2,1,5\n1,3,4,4\n2,1,1,1\n2,2,3,2\n2,4,4,6\n")
            .empty());
    orv::kernel::setByVariables({"G"});
    const std::string target = h.path("saved.csv");
    ASSERT_TRUE(orv::kernel::requestSave(target, false));
    const auto lines = h.run("PEARSON A B C");
    EXPECT_TRUE(hasNumbered(lines, "message", kModule, kModuleMsgMatrixSaved));
    const auto saved = fileLines(target);
    ASSERT_EQ(saved.size(), 7u) << "one header, three rows per group";
    EXPECT_EQ(saved[1].substr(0, 9), "1,CORR,A,");
    // Row 1 holds r11 and two missing values (empty fields).
    EXPECT_EQ(saved[1], "1,CORR,A,1,,");
    EXPECT_FALSE(orv::kernel::savePending());
    ASSERT_TRUE(orv::kernel::useDataFile(target));
    EXPECT_EQ(orv::kernel::findVariable("ROWTYPE_"), 2);
}

TEST(Failures, AllocationFailureStopsTheCommandWithCommonError43) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("memory.csv", generatedFile(50)).empty());
    orv::kernel::settings().memoryLimitBytes = 64;
    const auto lines = h.run("PEARSON X Y Z");
    orv::kernel::settings().memoryLimitBytes = 0;
    EXPECT_TRUE(hasNumbered(lines, "error", kCommon, kCommonErrNoMemory));
    EXPECT_TRUE(linesOf(lines, "matrix").empty());
    EXPECT_EQ(orv::kernel::bytesHeldBy(kModuleNumber), 0u);
}

TEST(Failures, InterruptAbandonsOneGroupOnly) {
    ModuleHarness h;
    ASSERT_FALSE(
        h.use("interrupt.csv", "G,A,B\n1,1,2\n1,2,1\n1,3,3\n2,1,1\n2,2,3\n2,4,4\n").empty());
    orv::kernel::setByVariables({"G"});
    orv::kernel::scheduleInterrupt(1);
    const auto lines = h.run("PEARSON A B");
    orv::kernel::scheduleInterrupt(0);
    EXPECT_TRUE(hasNumbered(lines, "error", kCommon, kCommonMsgInterrupted));
    EXPECT_EQ(linesOf(lines, "matrix").size(), 1u) << "the second group still runs";
}

// ----- commands that hold the whole by-group in one block -----

// The printed -2 ln L of an EM pass: row `pass` of the iteration history.
double historyMinusTwoLogL(const std::vector<std::string>& lines, int pass) {
    const auto tables = linesOf(lines, "table", "-2 log likelihood");
    if (tables.size() != 1) return std::nan("");
    const std::string key = "[null," + std::to_string(pass) + ",";
    const std::size_t at = tables[0].find(key);
    if (at == std::string::npos) return std::nan("");
    char* end = nullptr;
    std::strtod(tables[0].c_str() + at + key.size(), &end);  // the change in the means
    return std::strtod(end + 1, nullptr);
}

int historyPasses(const std::vector<std::string>& lines) {
    const auto tables = linesOf(lines, "table", "-2 log likelihood");
    int passes = 0;
    if (tables.size() == 1)
        while (tables[0].find("[null," + std::to_string(passes + 1) + ",") != std::string::npos)
            ++passes;
    return passes;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(WholeGroupBlock, EmStartsFromTheCompleteCaseEstimates) {
    // em_incomplete.csv: 40 cases, 15 % of the values missing completely at random. The first
    // pass reports -2 ln L at its starting estimates, which must be the complete-case means and
    // covariance (divisor N - 1); em_start_numpy.csv holds that value from SciPy's normal
    // log-density (tests/data/make_em_fixture.py).
    std::istringstream expected(fileText(std::string(ORV_TEST_DATA_DIR) + "/em_start_numpy.csv"));
    std::string heading, values;
    std::getline(expected, heading);
    std::getline(expected, values);
    const double minusTwoLogL = std::stod(values.substr(values.find(',') + 1));

    ModuleHarness h;
    ASSERT_FALSE(
        h.use("em.csv", fileText(std::string(ORV_TEST_DATA_DIR) + "/em_incomplete.csv")).empty());
    orv::kernel::settings().printLevel = 4;
    for (const char* command :
         {"COVARIANCE X Y Z / EM ITER 1", "PEARSON X Y Z / EM ITER 1", "SSCP X Y Z / EM"}) {
        SCOPED_TRACE(command);
        const auto lines = h.run(command);
        // The module's ln sqrt(2 pi) has nine decimals: 106 present values move -2 ln L by
        // about 4e-8.
        EXPECT_NEAR(historyMinusTwoLogL(lines, 1), minusTwoLogL, 1e-9 * minusTwoLogL);
    }
}

TEST(WholeGroupBlock, EmOnCompleteDataConvergesAtOnceToTheCompleteCaseCovariance) {
    // A full block of 1000 or 2000 cases (or any other count) is the whole by-group.
    for (const int cases : {5, 1000, 2000}) {
        SCOPED_TRACE(std::to_string(cases) + " cases");
        ModuleHarness h;
        ASSERT_FALSE(h.use("complete.csv", generatedFile(cases)).empty());
        orv::kernel::settings().printLevel = 4;
        const auto lines = h.run("COVARIANCE X Y Z / EM");
        EXPECT_EQ(historyPasses(lines), 1) << "the E-step on complete data changes nothing";
        const auto matrices = linesOf(lines, "matrix", "EM covariances");
        ASSERT_EQ(matrices.size(), 1u);
        const auto values = matrixValues(matrices[0]);
        const std::vector<Row> rows = generatedRows(cases);
        double s[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j <= i; ++j) {
                const double expected = reference(2, rows, i, j);
                s[i][j] = s[j][i] = expected;
                EXPECT_NEAR(values[i][j], expected, 1e-12 * std::max(1.0, std::fabs(expected)))
                    << i + 1 << "," << j + 1;
            }
        // At the complete-case mean and covariance S (divisor N - 1) the normal log-likelihood
        // of N cases of p variables is -2 ln L = N p ln(2 pi) + N ln det S + (N - 1) p, as the
        // Mahalanobis terms sum to trace(S^-1 (N - 1) S).
        const double det = s[0][0] * (s[1][1] * s[2][2] - s[1][2] * s[2][1]) -
                           s[0][1] * (s[1][0] * s[2][2] - s[1][2] * s[2][0]) +
                           s[0][2] * (s[1][0] * s[2][1] - s[1][1] * s[2][0]);
        const double n = cases, p = 3.0;
        const double minusTwoLogL = n * p * std::log(2.0 * M_PI) + n * std::log(det) + (n - 1) * p;
        EXPECT_NEAR(historyMinusTwoLogL(lines, 1), minusTwoLogL, 1e-9 * std::fabs(minusTwoLogL));
    }
}

// Midranks of one column, counted from 1.
std::vector<double> midranks(const std::vector<double>& x) {
    std::vector<std::size_t> order(x.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return x[a] < x[b]; });
    std::vector<double> rank(x.size());
    for (std::size_t first = 0; first < order.size();) {
        std::size_t last = first;
        while (last + 1 < order.size() && x[order[last + 1]] == x[order[first]]) ++last;
        for (std::size_t k = first; k <= last; ++k) rank[order[k]] = (first + last) / 2.0 + 1.0;
        first = last + 1;
    }
    return rank;
}

// The rows with every value replaced by its midrank within its variable.
std::vector<Row> rankedRows(std::vector<Row> rows) {
    for (int v = 0; v < 3; ++v) {
        std::vector<double> column;
        for (const Row& r : rows) column.push_back(r.x[v]);
        const std::vector<double> rank = midranks(column);
        for (std::size_t k = 0; k < rows.size(); ++k) rows[k].x[v] = rank[k];
    }
    return rows;
}

// Kendall's tau-b = (C - D) / sqrt((P - Tx)(P - Ty)) over the P unordered case pairs, with Tx
// and Ty the pairs tied on x or on y.
double tauB(const std::vector<Row>& rows, int i, int j) {
    double concordant = 0, discordant = 0, tiesX = 0, tiesY = 0;
    for (std::size_t a = 0; a < rows.size(); ++a)
        for (std::size_t b = 0; b < a; ++b) {
            const double dx = rows[a].x[i] - rows[b].x[i];
            const double dy = rows[a].x[j] - rows[b].x[j];
            tiesX += dx == 0;
            tiesY += dy == 0;
            concordant += dx * dy > 0;
            discordant += dx * dy < 0;
        }
    const double pairs = rows.size() * (rows.size() - 1.0) / 2.0;
    return (concordant - discordant) / std::sqrt((pairs - tiesX) * (pairs - tiesY));
}

// Codes 1 to 7: the moment formulas; 9: S2, the share of 1-1 matches of U = X > 4 and V = Y > 0;
// 16: Pearson's r of the midranks; 19: tau-b.
double familyReference(int measure, const std::vector<Row>& rows, int i, int j) {
    if (measure == 16) return reference(3, rankedRows(rows), i, j);
    if (measure == 19) return i == j ? 1.0 : tauB(rows, i, j);
    if (measure != 9) return reference(measure, rows, i, j);
    const auto one = [](const Row& r, int v) { return v == 0 ? r.x[0] > 4 : r.x[1] > 0; };
    double matches = 0;
    for (const Row& r : rows) matches += one(r, i) && one(r, j);
    return matches / static_cast<double>(rows.size());
}

TEST(WholeGroupBlock, EveryFamilyReadsFilesAndGroupsOfExactBlockSizes) {
    // Sizes that fill the blocks exactly: 1000 and 2000 cases, and by-groups of 1000 and 2000.
    struct Case {
        const char* command;
        int measure;  // as familyReference takes it
    };
    const Case commands[] = {
        {"SSCP X Y Z", 1},
        {"COVARIANCE X Y Z", 2},
        {"PEARSON X Y Z", 3},
        {"PEARSON X Y Z / PAIRWISE", 3},
        {"EUCLIDEAN X Y Z", 4},
        {"CITY X Y Z / PAIRWISE", 5},
        {"S2 U V", 9},
        {"SPEARMAN X Y Z", 16},
        {"SPEARMAN X Y Z / PAIRWISE", 16},
        {"TAU X Y Z", 19},
    };
    for (const std::vector<int>& groups :
         {std::vector<int>{1000}, std::vector<int>{2000}, std::vector<int>{1000, 2000}}) {
        std::ostringstream csv;
        csv << "G,X,Y,Z,U,V\n";
        std::vector<std::vector<Row>> rowsOfGroup;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            const std::vector<Row> rows = generatedRows(groups[g]);
            for (const Row& r : rows)
                csv << g + 1 << ',' << r.x[0] << ',' << r.x[1] << ',' << r.x[2] << ','
                    << (r.x[0] > 4 ? 1 : 0) << ',' << (r.x[1] > 0 ? 1 : 0) << '\n';
            rowsOfGroup.push_back(rows);
        }
        ModuleHarness h;
        ASSERT_FALSE(h.use("exact.csv", csv.str()).empty());
        orv::kernel::setByVariables({"G"});
        for (const Case& c : commands) {
            SCOPED_TRACE(std::string(c.command) + ", groups of " + std::to_string(groups[0]) +
                         (groups.size() > 1 ? " and " + std::to_string(groups[1]) : ""));
            const auto lines = h.run(c.command);
            const auto matrices = linesOf(lines, "matrix");
            ASSERT_EQ(matrices.size(), groups.size());
            for (std::size_t g = 0; g < groups.size(); ++g) {
                const auto values = matrixValues(matrices[g]);
                const int order = c.measure == 9 ? 2 : 3;
                ASSERT_EQ(values.size(), static_cast<std::size_t>(order));
                for (int i = 0; i < order; ++i)
                    for (int j = 0; j <= i; ++j) {
                        const double expected = familyReference(c.measure, rowsOfGroup[g], i, j);
                        EXPECT_NEAR(values[i][j], expected,
                                    1e-11 * std::max(1.0, std::fabs(expected)))
                            << i + 1 << "," << j + 1;
                    }
                const std::string count = "\"integers\":[" + std::to_string(groups[g]) + "]";
                EXPECT_EQ(linesOf(lines, "message", count).size(),
                          std::count(groups.begin(), groups.end(), groups[g]));
            }
        }
    }
}

// A by-group larger than TETRACHORIC's block is read in blocks; the pair tables are sums of
// whole counts, so any blocks give the very lines of one block, also when a block ends inside
// the replicates of a case (frequencies up to 5), with cases of frequency 0 or less or of
// weight 0 left out, and with missing values.
TEST(WholeGroupBlock, TetrachoricInBlocksGivesTheLinesOfOneBlock) {
    const double frequencies[] = {1, 3, 0, 2.7, -1, 5, 1, 2, 4};
    std::ostringstream csv;
    csv << "G,U,V,X,F,W\n";
    for (int k = 0; k < 150; ++k) {
        csv << 1 + k / 60 << ',' << ((k * 7) % 5 < 2 ? 1 : 0) << ','
            << (k % 11 == 0 ? std::string(".") : std::to_string((k * 3) % 4 == 0 ? 1 : 0)) << ','
            << ((k * k) % 7 < 3 ? 1 : 0) << ',' << frequencies[k % 9] << ','
            << (k % 13 == 0 ? 0 : 1) << '\n';
    }
    ModuleHarness h;
    ASSERT_FALSE(h.use("binary.csv", csv.str()).empty());
    ASSERT_TRUE(orv::kernel::setByVariables({"G"}));
    ASSERT_TRUE(orv::kernel::setFrequencyVariable("F"));
    ASSERT_TRUE(orv::kernel::setWeightVariable("W"));
    for (const char* command : {"TETRACHORIC U V X", "TETRACHORIC U V X / LISTWISE"}) {
        SCOPED_TRACE(command);
        const auto oneBlock = h.run(command);
        ASSERT_EQ(linesOf(oneBlock, "matrix").size(), 3u);
        for (const int rows : {1, 2, 3, 7, 64}) {
            SetTetrachoricBlockRows(rows);
            EXPECT_EQ(h.run(command), oneBlock) << "blocks of " << rows;
            SetTetrachoricBlockRows(0);
        }
    }
}

TEST(WholeGroupBlock, OneCaseGivesUndefinedValuesOrTheMethodsReason) {
    // A single case fills its one-row block: no covariance or correlation is defined, so every
    // element between two variables is missing; HADI and EM say why they cannot start.
    struct Case {
        const char* command;
        const char* type;  // of the numbered line expected
        int catalog, number;
    };
    const Case cases[] = {
        {"COVARIANCE X Y Z", "message", kModule, kModuleMsgCaseCount},
        {"PEARSON X Y Z / PAIRWISE", "message", kModule, kModuleMsgCaseCount},
        {"TETRACHORIC U V", "message", kModule, kModuleMsgCaseCount},
        {"SPEARMAN X Y Z", "message", kModule, kModuleMsgCaseCount},
        {"GAMMA X Y Z", "message", kModule, kModuleMsgCaseCount},
        {"PEARSON X Y Z / HADI", "message", kModule, kModuleMsgHadiTooFewCases},  // too few cases
        {"COVARIANCE X Y Z / EM", "error", kModule,
         kModuleErrEmNoStartValues},  // no starting covariance
    };
    ModuleHarness h;
    ASSERT_FALSE(h.use("one.csv", "X,Y,Z,U,V\n1.5,2,-3,1,0\n").empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const auto lines = h.run(c.command);
        EXPECT_TRUE(hasNumbered(lines, c.type, c.catalog, c.number));
        for (const std::string& matrix : linesOf(lines, "matrix")) {
            const auto values = matrixValues(matrix);
            for (std::size_t i = 0; i < values.size(); ++i)
                for (std::size_t j = 0; j < i; ++j)
                    EXPECT_TRUE(std::isnan(values[i][j])) << i << "," << j;
        }
    }
}

TEST(HadiExactFit, TheHyperplaneIsSaidAndOnlyForAFitOfTheKeptCases) {
    // Iris' setosa: 29 of the 50 cases have PETALWID 0.2, and HADI keeps just those. C is 2.5 in
    // every case: constant, not an exact fit, so no note names it.
    std::istringstream iris(fileText(std::string(ORV_TEST_DATA_DIR) + "/iris.csv"));
    std::string line, text = "SEPALLEN,SEPALWID,PETALLEN,PETALWID,C\n";
    while (std::getline(iris, line))
        if (line.find("setosa") != std::string::npos)
            text += line.substr(0, line.rfind(',')) + ",2.5\n";
    ModuleHarness h;
    ASSERT_FALSE(h.use("setosa.csv", text).empty());
    struct Case {
        const char* command;
        int note;
    };
    const Case cases[] = {
        {"PEARSON SEPALLEN SEPALWID PETALLEN PETALWID C / HADI", kModuleMsgHadiExactFitPearson},
        {"COVARIANCE SEPALLEN SEPALWID PETALLEN PETALWID C / HADI", kModuleMsgHadiExactFit},
        {"SSCP SEPALLEN SEPALWID PETALLEN PETALWID C / HADI", kModuleMsgHadiExactFit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const auto lines = h.run(c.command);
        int notes = 0;
        for (const std::string& l : linesOf(lines, "message")) {
            if (l.find("\"number\":" + std::to_string(c.note) + ",") == std::string::npos) continue;
            ++notes;
            EXPECT_NE(l.find("29 cases lie on the hyperplane PETALWID = 0.2"), std::string::npos)
                << l;
        }
        EXPECT_EQ(notes, 1) << "one note, for PETALWID only";
        const auto matrices = linesOf(lines, "matrix");
        ASSERT_EQ(matrices.size(), 1u);
        const auto values = matrixValues(matrices[0]);
        ASSERT_EQ(values.size(), 5u);
        for (int j = 0; j < 4; ++j) {
            if (std::string(c.command).rfind("PEARSON", 0) == 0)
                EXPECT_TRUE(std::isnan(values[3][j])) << "PETALWID with " << j;
            else
                EXPECT_EQ(values[3][j], 0.0) << "PETALWID with " << j;
        }
    }
}

TEST(HadiExactFit, ASingularSubsetNamesItsHyperplane) {
    // 40 cases on X3 = 2 + X1 - 0.5 X2 (X2 even, so X3 is exact in decimal), 4 off it by 3 to 6:
    // the kept cases are the 40, whose SSCP is singular; no variable is constant over them.
    std::string text = "X1,X2,X3\n";
    for (int k = 0; k < 44; ++k) {
        const int x1 = (k * 7) % 19 - 9, x2 = 2 * ((k * 11) % 19 - 9);
        const double off = k < 40 ? 0.0 : 3.0 + (k - 40);
        std::ostringstream row;
        row << x1 << ',' << x2 << ',' << 2.0 + x1 - 0.5 * x2 + off << '\n';
        text += row.str();
    }
    ModuleHarness h;
    ASSERT_FALSE(h.use("plane.csv", text).empty());
    for (const char* command : {"COVARIANCE / HADI", "PEARSON / HADI"}) {
        SCOPED_TRACE(command);
        const auto lines = h.run(command);
        int notes = 0;
        for (const std::string& l : linesOf(lines, "message")) {
            if (l.find("\"number\":" + std::to_string(kModuleMsgHadiSingularSubset) + ",") ==
                std::string::npos)
                continue;
            ++notes;
            EXPECT_NE(l.find("40 cases lie on the hyperplane X3 = 2 + 1 X1 - 0.5 X2:"),
                      std::string::npos)
                << l;
        }
        EXPECT_EQ(notes, 1);
    }
    // A subset that fits no hyperplane says nothing of one.
    ModuleHarness cloud;
    ASSERT_FALSE(
        cloud.use("hbk.csv", fileText(std::string(ORV_TEST_DATA_DIR) + "/hbk.csv")).empty());
    const auto lines = cloud.run("COVARIANCE X1 X2 X3 / HADI");
    EXPECT_FALSE(hasNumbered(lines, "message", kModule, kModuleMsgHadiSingularSubset));
    EXPECT_FALSE(hasNumbered(lines, "message", kModule, kModuleMsgHadiExactFit));
}

// ----- correlations of a variable with itself -----

TEST(CorrelationDiagonal, IsExactlyOnePrintedAndSaved) {
    // Values with ties and about 10 % missing, so that the quotients that give the diagonal
    // round (SPEARMAN's came out as 1.0000000000000002 and EM's as 0.9999999999999998); C has
    // no spread, so its correlations are undefined.
    std::ostringstream csv;
    csv << "X,Y,Z,C,U,V\n";
    for (int k = 1; k <= 137; ++k) {
        const double x = std::round(std::sin(k) * 33.0) / 10.0;
        const double y = x + std::round(std::cos(3.0 * k) * 100.0) / 100.0;
        const double z = std::round(std::sin(7.0 * k) * 700.0) / 1000.0;
        csv << (k % 11 == 0 ? std::string() : std::to_string(x)) << ','
            << (k % 13 == 4 ? std::string() : std::to_string(y)) << ','
            << (k % 9 == 2 ? std::string() : std::to_string(z)) << ",2.5," << (x > 0 ? 1 : 0) << ','
            << (y > 0.3 ? 1 : 0) << '\n';
    }
    const char* commands[] = {
        "PEARSON X Y Z C",    "PEARSON X Y Z C / PAIRWISE",
        "SPEARMAN X Y Z C",   "SPEARMAN X Y Z C / PAIRWISE",
        "TAU X Y Z C",        "GAMMA X Y Z C",
        "MU2 X Y Z C",        "TETRACHORIC U V",
        "PEARSON X Y Z / EM", "PEARSON X Y Z / HADI",
    };
    ModuleHarness h;
    ASSERT_FALSE(h.use("diagonal.csv", csv.str()).empty());
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        const std::string target = h.path("diagonal-saved.csv");
        ASSERT_TRUE(orv::kernel::requestSave(target, false));
        const auto lines = h.run(command);
        const auto matrices = linesOf(lines, "matrix", "\"statistic\":\"correlation\"");
        ASSERT_EQ(matrices.size(), 1u);
        const auto values = matrixValues(matrices[0]);
        const bool constantColumn = std::string(command).find(" C") != std::string::npos;
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (constantColumn && i == 3) {
                EXPECT_TRUE(std::isnan(values[i][i])) << "no spread: undefined";
                continue;
            }
            EXPECT_EQ(values[i][i], 1.0) << "row " << i + 1;
        }
        // Saved rows "CORR,name,r1,...": the diagonal is field i + 2 of row i.
        const auto saved = fileLines(target);
        ASSERT_EQ(saved.size(), values.size() + 1);
        for (std::size_t i = 0; i < values.size(); ++i) {
            std::vector<std::string> fields;
            std::stringstream row(saved[i + 1] + ",");  // keeps a last empty field
            for (std::string f; std::getline(row, f, ',');) fields.push_back(f);
            ASSERT_GT(fields.size(), i + 2);
            EXPECT_EQ(fields[i + 2], constantColumn && i == 3 ? "" : "1") << saved[i + 1];
        }
    }
}

}  // namespace
