// PARTIAL: the matrix of the listed variables given control variables, against R's solve
// (tests/data/make_partial_fixture.R) and, on the HADI and EM estimates, against the same
// formula applied to the estimates of all the variables: S_xx.z = ((S^-1)_xx)^-1.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/matrix_file/matrix_file.h"
#include "module/module_messages.h"
#include "tests/estimation/em_reference.h"
#include "tests/support/module_harness.h"

namespace {

using orv::test::hasNumbered;
using orv::test::linesOf;
using orv::test::matrixValues;
using orv::test::ModuleHarness;

constexpr int kModule = kModuleCatalog;
constexpr int kCommon = orv::kernel::kCommonCatalog;

// A file that cannot be opened gives an empty string, so the failure shows in the callers' checks
// on the data rather than here.
std::string fileText(const std::string& name) {
    std::ifstream in(std::string(ORV_TEST_DATA_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One element of R's result. i and j count from 1 in the order X1, X2, X3, so the tests subtract 1
// to index a printed matrix.
struct Expected {
    int i, j;
    double sscp, covariance, correlation, p;
};

std::vector<Expected> rExpected() {
    std::istringstream in(fileText("partial_r_expected.csv"));
    std::string line;
    std::getline(in, line);  // i,j,sscp,covariance,correlation,p
    std::vector<Expected> rows;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string f[6];
        for (auto& cell : f) std::getline(fields, cell, ',');
        // NA is turned into NaN by hand because std::stod throws on it.
        rows.push_back({std::stoi(f[0]), std::stoi(f[1]), std::stod(f[2]), std::stod(f[3]),
                        std::stod(f[4]), f[5] == "NA" ? std::nan("") : std::stod(f[5])});
    }
    return rows;
}

// The matrices printed by one command, in order.
std::vector<std::vector<std::vector<double>>> matrices(const std::vector<std::string>& lines) {
    std::vector<std::vector<std::vector<double>>> all;
    for (const std::string& m : linesOf(lines, "matrix")) all.push_back(matrixValues(m));
    return all;
}

// The printed matrix of one statistic ("covariance", ...).
std::vector<std::vector<double>> matrixOf(const std::vector<std::string>& lines,
                                          const std::string& statistic) {
    // The closing quote is part of the search, so a statistic whose name merely begins with the
    // wanted one does not match.
    for (const std::string& m : linesOf(lines, "matrix"))
        if (m.find("\"statistic\":\"" + statistic + "\"") != std::string::npos)
            return matrixValues(m);
    // An empty result stands for a statistic that was not printed; the callers assert the size
    // before they index it.
    return {};
}

// Opens partial.csv anew for each test. A fatal failure in SetUp keeps the test body from running,
// so no test goes on without its data.
class Partial : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(h.use("partial.csv", fileText("partial.csv")).empty()); }
    ModuleHarness h;
};

TEST_F(Partial, MatchesRsSolveOverTheCompleteCases) {
    const std::vector<Expected> expected = rExpected();
    // Three variables have 3 * 4 / 2 = 6 elements on and below the diagonal.
    ASSERT_EQ(expected.size(), 6u);
    // The member pointer picks the column of R's results that a command is held against, so one
    // loop serves all the statistics. The last command gives the controls as a range and must
    // agree with the one that names them singly.
    const struct {
        const char* command;
        double Expected::*value;
    } cases[] = {
        {"SSCP X1 X2 X3 / PARTIAL Z1 Z2", &Expected::sscp},
        {"COVARIANCE X1 X2 X3 / PARTIAL Z1 Z2", &Expected::covariance},
        {"PEARSON X1 X2 X3 / PARTIAL Z1 Z2", &Expected::correlation},
        {"PEARSON X1 X2 X3 / PARTIAL Z1 TO Z2 / PROB", &Expected::correlation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto lines = h.run(c.command);
        EXPECT_TRUE(linesOf(lines, "error").empty());
        EXPECT_TRUE(hasNumbered(lines, "message", kModule, kModuleMsgPartialControls));
        const auto printed = matrices(lines);
        ASSERT_FALSE(printed.empty());
        ASSERT_EQ(printed[0].size(), 3u) << "the listed variables only";
        // The tolerance is absolute near 0 and relative for large values: an expected 1000 allows
        // about 1e-9, an expected 0 allows 1e-12.
        for (const Expected& e : expected)
            EXPECT_NEAR(printed[0][e.i - 1].at(e.j - 1), e.*(c.value),
                        1e-12 * (1.0 + std::fabs(e.*(c.value))))
                << e.i << "," << e.j;
        // The case count: the 59 complete cases of all five variables.
        EXPECT_NE(linesOf(lines, "message").back().find("\"integers\":[59]"), std::string::npos);
        // Only the command with PROB prints a second matrix, the probabilities.
        if (std::string(c.command).find("PROB") == std::string::npos) continue;
        ASSERT_GE(printed.size(), 2u);
        for (const Expected& e : expected) {
            if (e.i == e.j) continue;
            // Purely relative, since a fixed tolerance would accept anything for a very small P.
            // With 59 cases and 2 controls the degrees of freedom are 59 - 2 - 2 = 55.
            EXPECT_NEAR(printed[1][e.i - 1].at(e.j - 1), e.p, 1e-10 * e.p)
                << "P on n - 2 - k degrees of freedom, " << e.i << "," << e.j;
        }
    }
}

// The sweep on the estimates of HADI and EM: the partial block of their covariance matrix over
// all five variables, by the inverse formula.
TEST_F(Partial, SweepsTheRobustAndTheEmEstimates) {
    for (const char* method : {"HADI", "EM", "EM ML"}) {
        SCOPED_TRACE(method);
        // The estimates come from all five variables, controls included, because the PARTIAL run
        // must estimate from the same five before it sweeps. A run on X1 X2 X3 alone would give
        // other estimates.
        const auto full = matrixOf(h.run(std::string("COVARIANCE X1 X2 X3 Z1 Z2 / ") + method),
                                   "covariance");
        ASSERT_EQ(full.size(), 5u);
        orv::test::Dense s(25);
        // Only the lower triangle is read from the printed matrix; the inversion needs both
        // halves.
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j <= i; ++j) s[i * 5 + j] = s[j * 5 + i] = full[i][j];
        const orv::test::Dense inverse = orv::test::invert(s, 5);
        orv::test::Dense xx(9);
        // X1 X2 X3 come first in the command, so their block is the top left 3 by 3 corner of the
        // 5 by 5 inverse; the row stride is therefore 5 on the right and 3 on the left.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) xx[i * 3 + j] = inverse[i * 5 + j];
        // Inverting that block gives S_xx - S_xz S_zz^-1 S_zx. The formula has no factor for the
        // number of controls, so the command must keep the divisor of the full covariance matrix.
        const orv::test::Dense partial = orv::test::invert(xx, 3);
        const auto result = matrixOf(
            h.run(std::string("COVARIANCE X1 X2 X3 / PARTIAL Z1 Z2 / ") + method), "covariance");
        ASSERT_EQ(result.size(), 3u);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j <= i; ++j)
                EXPECT_NEAR(result[i][j], partial[i * 3 + j],
                            1e-10 * (1.0 + std::fabs(partial[i * 3 + j])))
                    << i << "," << j;
    }
}

TEST_F(Partial, AFullFileHoldsTheListedVariablesAndTheirOwnMoments) {
    // X1 and X2 over the 59 complete cases: their means and standard deviations, not the
    // controls' nor those of the residuals (the plain mean and SD, divisor 58, computed here).
    std::vector<double> mean(2, 0.0), sd(2, 0.0);
    {
        std::istringstream in(fileText("partial.csv"));
        std::string line;
        std::getline(in, line);
        std::vector<std::vector<double>> rows;
        while (std::getline(in, line)) {
            if (line.back() == ',') continue;  // Z2 missing
            std::istringstream fields(line);
            std::string a, b;
            std::getline(fields, a, ',');
            std::getline(fields, b, ',');
            rows.push_back({std::stod(a), std::stod(b)});
        }
        // The sums below divide by the literals 59 and 58, so the rows kept here must be exactly
        // the complete cases.
        ASSERT_EQ(rows.size(), 59u);
        for (int v = 0; v < 2; ++v) {
            // The mean must be complete before the next loop takes deviations from it.
            for (const auto& r : rows) mean[v] += r[v] / 59.0;
            for (const auto& r : rows) sd[v] += (r[v] - mean[v]) * (r[v] - mean[v]) / 58.0;
            sd[v] = std::sqrt(sd[v]);
        }
    }
    for (const char* command :
         {"PEARSON X1 X2 / PARTIAL Z1 Z2", "COVARIANCE X1 X2 / PARTIAL Z1 Z2"}) {
        SCOPED_TRACE(command);
        const std::string target = h.path("full.csv");
        // The request comes before the command it applies to and is made again for each command,
        // as a run uses it up.
        ASSERT_TRUE(orv::kernel::requestSave(target, false, kSaveFormFull));
        h.run(command);
        std::ifstream saved(target);
        std::vector<std::string> lines;
        for (std::string l; std::getline(saved, l);) lines.push_back(l);
        // The heading, N, means and standard deviations take four lines, which leaves two for the
        // matrix of X1 and X2. Controls in the file would add lines and columns.
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(lines[0], "ROWTYPE_,VARNAME_,X1,X2");
        EXPECT_EQ(lines[1], "N,,59,59");
        for (int row : {2, 3}) {
            std::istringstream fields(lines[row]);
            std::string cell;
            // Two reads pass over ROWTYPE_ and VARNAME_, so that the loop starts at the value for
            // X1.
            std::getline(fields, cell, ',');
            std::getline(fields, cell, ',');
            for (int v = 0; v < 2; ++v) {
                std::getline(fields, cell, ',');
                EXPECT_NEAR(std::stod(cell), row == 2 ? mean[v] : sd[v], 1e-12) << lines[row];
            }
        }
    }
}

TEST_F(Partial, TheListAndItsMistakes) {
    struct Case {
        const char* command;
        const char* type;
        int catalog, number;
        int variables;  // rows of the printed matrix; 0: none printed
    };
    // A control that is also a listed variable and a control given twice share one error number.
    // PAIRWISE is no mistake: the command says that it goes listwise and still prints its matrix.
    const Case cases[] = {
        // The default list leaves the controls out.
        {"PEARSON / PARTIAL Z1 Z2", "message", kModule, kModuleMsgPartialControls, 3},
        {"PEARSON X1 X2 / PAIRWISE PARTIAL Z1", "message", kModule, kModuleMsgPartialForcesListwise,
         2},
        {"PEARSON X1 X2 / PARTIAL", "error", kModule, kModuleErrPartialWithoutControls, 0},
        {"PEARSON X1 X2 / PARTIAL X2 Z1", "error", kModule, kModuleErrPartialControlListed, 0},
        {"PEARSON X1 X2 / PARTIAL Z1 Z1", "error", kModule, kModuleErrPartialControlListed, 0},
        {"PEARSON X1 * X2 / PARTIAL Z1", "error", kModule, kModuleErrPartialWithSection, 0},
        {"PEARSON X1 X2 / PARTIAL NOSUCH", "error", kCommon, -1, 0},
        {"SPEARMAN X1 X2 / PARTIAL Z1", "error", kModule, kModuleErrOptionOther, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const auto lines = h.run(c.command);
        // A number of -1 asks only for some error line, whatever its catalog and number.
        if (c.number >= 0)
            EXPECT_TRUE(hasNumbered(lines, c.type, c.catalog, c.number));
        else
            EXPECT_FALSE(linesOf(lines, "error").empty());
        const auto printed = matrices(lines);
        if (c.variables == 0) {
            // A refused command must print no matrix at all, not even one without the controls.
            EXPECT_TRUE(printed.empty());
        } else {
            ASSERT_FALSE(printed.empty());
            EXPECT_EQ(printed[0].size(), static_cast<std::size_t>(c.variables));
        }
    }
}

TEST_F(Partial, AVariableTheControlsExplainHasNoPartialCorrelations) {
    // W = Z1 + 2 Z2 exactly, so its residual on the controls is 0; a constant control C
    // explains nothing and changes nothing.
    std::istringstream in(fileText("partial.csv"));
    std::string line, text;
    std::getline(in, line);
    text = line + ",W,C\n";
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string f[5];
        for (auto& cell : f) std::getline(fields, cell, ',');
        // f[3] is Z1 and f[4] is Z2. Where Z2 is missing W is missing too, so W leaves the set of
        // complete cases as it was. std::to_string writes six decimals, so the relation stays
        // exact only for data with no more decimals than that.
        const std::string w = f[4].empty()
                                  ? ""
                                  : std::to_string(std::stod(f[3]) + 2.0 * std::stod(f[4]));
        // C is 4 in every row, also in the incomplete ones, so adding it as a control drops no
        // case.
        text += line + "," + w + ",4\n";
    }
    ModuleHarness wide;
    ASSERT_FALSE(wide.use("wide.csv", text).empty());
    const auto withW = matrices(wide.run("PEARSON X1 W / PARTIAL Z1 Z2"));
    ASSERT_EQ(withW.size(), 1u);
    // A residual of 0 has no correlation, so the result must be missing and not a quotient of
    // rounding errors. This holds for the diagonal too, which is 1 for a variable that keeps some
    // spread.
    EXPECT_TRUE(std::isnan(withW[0][1][0])) << "W given Z1 and Z2";
    EXPECT_TRUE(std::isnan(withW[0][1][1]));
    const auto plain = matrices(wide.run("PEARSON X1 X2 / PARTIAL Z1 Z2"));
    const auto withC = matrices(wide.run("PEARSON X1 X2 / PARTIAL Z1 Z2 C"));
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_EQ(withC.size(), 1u);
    // A constant has no variance to sweep on, and dividing by it would spoil the whole matrix; the
    // correlation must come out as it does without C.
    EXPECT_NEAR(withC[0][1][0], plain[0][1][0], 1e-14);
}

}  // namespace
