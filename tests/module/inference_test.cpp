// Probabilities, adjusted probabilities and confidence limits of PEARSON, SPEARMAN and TAU, run
// through the module and read back from the JSON matrices, against values computed once with R
// (cor.test, qnorm, p.adjust) and SciPy (kendalltau, asymptotic): the table is
// tests/data/inference_r_expected.csv, made by tests/data/make_inference_fixture.R (its command
// is in its first lines) from tests/data/inference_scipy_tau.csv (make_inference_fixture.py).
// The data: inference.csv (ties, missing values; listwise and pairwise), inference_n3.csv and
// inference_n4.csv (the smallest samples with a test and with limits), inference_perfect.csv
// (r = +1 and -1), inference_two_cases.csv (pairs of two cases, r = +1 and -1: no test, and no
// rank among the adjusted ones).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/json_matrices.h"
#include "tests/support/json_reader.h"
#include "tests/support/module_harness.h"

namespace {

using orv::test::Json;
using orv::test::matricesOf;
using orv::test::ModuleHarness;
using orv::test::printedElement;
using orv::test::slurp;

struct Expected {
    std::string row, column, statistic;
    bool defined = true;
    double value = 0.0;
};

// The fixture's rows grouped by data file and command, in file order.
std::vector<std::pair<std::pair<std::string, std::string>, std::vector<Expected>>> fixture() {
    std::ifstream in(std::string(ORV_TEST_DATA_DIR) + "/inference_r_expected.csv");
    std::vector<std::pair<std::pair<std::string, std::string>, std::vector<Expected>>> groups;
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) f.push_back(cell);
        if (f.size() != 6) continue;
        const std::pair<std::string, std::string> key{f[0], f[1]};
        if (groups.empty() || groups.back().first != key) groups.push_back({key, {}});
        Expected e{f[2], f[3], f[4]};
        e.defined = f[5] != "NA";
        if (e.defined) e.value = std::stod(f[5]);
        groups.back().second.push_back(e);
    }
    return groups;
}

TEST(Inference, ProbabilitiesAndLimitsAgreeWithRAndSciPy) {
    const auto groups = fixture();
    ASSERT_GT(groups.size(), 10u) << "the fixture was not read";
    for (const auto& [key, expected] : groups) {
        const auto& [file, command] = key;
        SCOPED_TRACE(file + ": " + command);
        ModuleHarness h;
        ASSERT_FALSE(h.use(file, slurp(std::string(ORV_TEST_DATA_DIR) + "/" + file)).empty());
        const auto matrices = matricesOf(h.run(command));
        for (const Expected& e : expected) {
            const std::string where = e.statistic + " of " + e.row + " with " + e.column;
            ASSERT_EQ(matrices.count(e.statistic), 1u) << "no " << e.statistic << " matrix";
            Json value;
            // A section shows each pair once, with its row variable first.
            ASSERT_TRUE(printedElement(matrices.at(e.statistic), e.row, e.column, value))
                << where << " is not printed";
            if (!e.defined) {
                EXPECT_TRUE(value.isNull()) << where << " should be missing";
                continue;
            }
            ASSERT_FALSE(value.isNull()) << where << " is missing";
            EXPECT_NEAR(value.number(), e.value, 1e-15 + 1e-10 * std::fabs(e.value)) << where;
        }
    }
}

const std::string kData = "A,B,C\n1,2,5\n2,1,3\n3,4,4\n4,3,1\n5,6,2\n6,5,7\n7,9,6\n";

std::string matrixLine(const std::vector<std::string>& lines, const std::string& statistic) {
    for (const std::string& line : lines)
        if (line.find("\"statistic\":\"" + statistic + "\"") != std::string::npos) return line;
    return {};
}

// Each adjustment has its title; two letters name HOLM and FDR; the last adjustment named holds.
TEST(Inference, AdjustmentTitlesAbbreviationsAndTheLastOneNamed) {
    struct Case {
        const char* fault;
        std::string command, sameAs, title;
    } cases[] = {
        {"HO is not HOLM", "PEARSON / HO", "PEARSON / HOLM", "Holm-adjusted"},
        {"FD is not FDR", "TAU / FD", "TAU / FDR", "false discovery rate"},
        {"an earlier adjustment kept", "PEARSON / BONFERRONI HOLM", "PEARSON / HOLM",
         "Holm-adjusted"},
        {"HOLM kept after DUNN_SIDAK", "SPEARMAN / HOLM DUNN_SIDAK", "SPEARMAN / DUNN_SIDAK",
         "Dunn-Sidak-adjusted"},
    };
    for (const Case& c : cases) {
        ModuleHarness h;
        ASSERT_FALSE(h.use("abc.csv", kData).empty());
        const std::string got = matrixLine(h.run(c.command), "probability");
        const std::string want = matrixLine(h.run(c.sameAs), "probability");
        ASSERT_FALSE(got.empty()) << c.fault;
        EXPECT_EQ(got, want) << c.fault;
        EXPECT_NE(got.find(c.title), std::string::npos) << c.fault << ": " << got;
    }
}

// The level forms:
// CI without a number is CI 95, and a fraction is read as the percentage.
TEST(Inference, ConfidenceLevelForms) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("abc.csv", kData).empty());
    const std::string plain = matrixLine(h.run("PEARSON / CI"), "lower");
    EXPECT_EQ(plain, matrixLine(h.run("PEARSON / CI 95"), "lower"));
    EXPECT_EQ(matrixLine(h.run("PEARSON / CI .99"), "lower"),
              matrixLine(h.run("PEARSON / CI 99"), "lower"));
    EXPECT_NE(plain.find("95% confidence"), std::string::npos) << plain;
    // CI alone prints no probabilities and no Bartlett's test.
    const auto lines = h.run("PEARSON / CI");
    EXPECT_TRUE(matrixLine(lines, "probability").empty());
    EXPECT_FALSE(orv::test::hasNumbered(lines, "message", kModuleCatalog, 25));
}

}  // namespace
