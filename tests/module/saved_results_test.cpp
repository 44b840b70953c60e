// The matrix file of each SAVE form, written by the module and read back: the lower-triangle
// rows of today's file, the full square matrix with its N, MEAN, STDDEV, PROB, LOWER and UPPER
// rows, and the long file of one row per pair. Every number of the file equals the printed
// (JSON) value exactly, the file opens again with USE and its columns read back to the same
// doubles, and the N, means and standard deviations agree with R.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/data/data_file.h"
#include "kernel/matrix_file/matrix_file.h"
#include "tests/support/files.h"
#include "tests/support/json_matrices.h"
#include "tests/support/module_harness.h"

namespace {

using orv::kernel::kMissingCode;
using orv::test::Json;
using orv::test::matricesOf;
using orv::test::ModuleHarness;
using orv::test::printedElement;
using orv::test::slurp;

// The saved CSV: its header and rows of fields (the files hold no quoted fields here).
struct Csv {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    int column(const std::string& name) const {
        for (std::size_t k = 0; k < header.size(); ++k)
            if (header[k] == name) return static_cast<int>(k);
        return -1;
    }
};

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::string cell;
    std::stringstream in(line);
    while (std::getline(in, cell, ',')) out.push_back(cell);
    if (!line.empty() && line.back() == ',') out.emplace_back();
    return out;
}

Csv readCsv(const std::string& path) {
    Csv csv;
    std::ifstream in(path);
    std::string line;
    if (std::getline(in, line)) csv.header = fields(line);
    while (std::getline(in, line)) csv.rows.push_back(fields(line));
    return csv;
}

// An empty field is a missing value.
double number(const std::string& field) {
    return field.empty() ? kMissingCode : std::strtod(field.c_str(), nullptr);
}

// The printed value of a JSON element as the file must hold it.
double printed(const Json& value) { return value.isNull() ? kMissingCode : value.number(); }

// R: d <- read.csv("tests/data/inference.csv"); cc <- d[complete.cases(d), ]
//    sapply(cc, mean); sapply(cc, sd)                      (listwise, 9 cases)
//    colSums(!is.na(d)); sapply(d, mean, na.rm = TRUE); sapply(d, sd, na.rm = TRUE)  (pairwise)
struct Moments {
    std::vector<double> n, mean, sd;
};
const Moments kListwise = {
    {9, 9, 9, 9},
    {4.666666666666667, 5.0, 2.8888888888888888, 5.0},
    {2.6925824035672519, 2.8722813232690143, 1.2859281127306887, 3.3911649915626341}};
const Moments kPairwise = {
    {12, 12, 10, 11},
    {4.333333333333333, 4.666666666666667, 2.93, 5.0},
    {2.5346089292516951, 2.9949452365105058, 1.2193349735727987, 3.3166247903553998}};
const std::vector<std::string> kNames = {"X", "Y", "Z", "W"};

void expectMoments(const Csv& csv, const Moments& expected, const std::string& label) {
    const std::vector<double>* wanted[] = {&expected.n, &expected.mean, &expected.sd};
    const char* types[] = {"N", "MEAN", "STDDEV"};
    for (int t = 0; t < 3; ++t) {
        bool found = false;
        for (const auto& row : csv.rows) {
            if (row[0] != types[t]) continue;
            found = true;
            EXPECT_EQ(row[1], "") << label << ": " << types[t] << " names no variable";
            for (std::size_t v = 0; v < kNames.size(); ++v)
                EXPECT_NEAR(number(row[csv.column(kNames[v])]), (*wanted[t])[v],
                            1e-13 * std::fabs((*wanted[t])[v]))
                    << label << ": " << types[t] << " of " << kNames[v];
        }
        EXPECT_TRUE(found) << label << ": no " << types[t] << " row";
    }
}

// The row types of the full file and the printed matrix each must equal.
const std::map<std::string, std::string> kFullRows = {
    {"CORR", "correlation"}, {"COV", "covariance"}, {"SSCP", "sscp"},
    {"PROB", "probability"}, {"LOWER", "lower"},    {"UPPER", "upper"}};

// Every full row of a matrix holds all n values, each the printed element (i, j) exactly.
void expectFullRows(const Csv& csv, const std::map<std::string, Json>& matrices,
                    const std::vector<std::string>& rowTypes, const std::string& label) {
    for (const std::string& type : rowTypes) {
        const Json& matrix = matrices.at(kFullRows.at(type));
        int rows = 0;
        for (const auto& row : csv.rows) {
            if (row[0] != type) continue;
            ++rows;
            for (const std::string& column : kNames) {
                Json value;
                ASSERT_TRUE(printedElement(matrix, row[1], column, value)) << label;
                EXPECT_EQ(number(row[csv.column(column)]), printed(value))
                    << label << ": " << type << " " << row[1] << " " << column;
            }
        }
        EXPECT_EQ(rows, 4) << label << ": " << type << " rows";
    }
}

// The file opens as a data file and every numeric column reads back to the file's doubles.
void expectReadsBack(const std::string& path, const Csv& csv, const std::string& label) {
    ASSERT_TRUE(orv::kernel::useDataFile(path)) << label;
    ASSERT_EQ(orv::kernel::variableCount(), static_cast<int>(csv.header.size())) << label;
    for (int v = 1; v <= orv::kernel::variableCount(); ++v) {
        if (orv::kernel::isStringVariable(v)) continue;
        const std::vector<double> column = orv::kernel::currentGroupColumn(v);
        ASSERT_EQ(column.size(), csv.rows.size()) << label;
        for (std::size_t r = 0; r < column.size(); ++r)
            EXPECT_EQ(column[r], number(csv.rows[r][static_cast<std::size_t>(v - 1)]))
                << label << ": " << csv.header[static_cast<std::size_t>(v - 1)] << " row " << r;
    }
}

struct FullCase {
    const char* fault;
    std::string command;
    std::vector<std::string> rowTypes;
    const Moments* moments;  // null: no N, MEAN, STDDEV rows
};

TEST(SavedResults, FullFileHoldsEveryRowCompleteAndReadsBack) {
    const FullCase cases[] = {
        {"listwise PEARSON with probabilities and limits",
         "PEARSON / PROB CI",
         {"CORR", "PROB", "LOWER", "UPPER"},
         &kListwise},
        {"pairwise PEARSON", "PEARSON / PAIRWISE HOLM", {"CORR", "PROB"}, &kPairwise},
        {"listwise COVARIANCE", "COVARIANCE", {"COV"}, &kListwise},
        {"pairwise COVARIANCE", "COVARIANCE / PAIRWISE", {"COV"}, &kPairwise},
        {"listwise SSCP", "SSCP", {"SSCP"}, &kListwise},
        {"a rank measure has no moments",
         "SPEARMAN / PAIRWISE PROB CI",
         {"CORR", "PROB", "LOWER", "UPPER"},
         nullptr},
    };
    const std::string data = slurp(std::string(ORV_TEST_DATA_DIR) + "/inference.csv");
    for (const FullCase& c : cases) {
        ModuleHarness h;
        ASSERT_FALSE(h.use("inference.csv", data).empty());
        const std::string target = h.path("full.csv");
        ASSERT_TRUE(orv::kernel::requestSave(target, false, kSaveFormFull));
        const auto matrices = matricesOf(h.run(c.command));
        const Csv csv = readCsv(target);
        const std::vector<std::string> header = {"ROWTYPE_", "VARNAME_", "X", "Y", "Z", "W"};
        EXPECT_EQ(csv.header, header) << c.fault;
        const std::size_t expectedRows = 4 * c.rowTypes.size() + (c.moments ? 3 : 0);
        EXPECT_EQ(csv.rows.size(), expectedRows) << c.fault;
        expectFullRows(csv, matrices, c.rowTypes, c.fault);
        if (c.moments) expectMoments(csv, *c.moments, c.fault);
        expectReadsBack(target, csv, c.fault);
    }
}

// The full form does not change the printed coefficients: the listwise PEARSON that keeps its
// sums of squares for the deviations gives the same doubles as a plain run.
TEST(SavedResults, FullFormPrintsTheSameCorrelations) {
    ModuleHarness h;
    ASSERT_FALSE(
        h.use("inference.csv", slurp(std::string(ORV_TEST_DATA_DIR) + "/inference.csv")).empty());
    const auto plain = matricesOf(h.run("PEARSON"));
    ASSERT_TRUE(orv::kernel::requestSave(h.path("full.csv"), false, kSaveFormFull));
    const auto saved = matricesOf(h.run("PEARSON"));
    ASSERT_EQ(plain.count("correlation"), 1u);
    ASSERT_EQ(saved.count("correlation"), 1u);
    EXPECT_EQ(plain.at("correlation")["values"].array().size(), 4u);
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c <= r; ++c)
            EXPECT_EQ(printed(saved.at("correlation")["values"][r][c]),
                      printed(plain.at("correlation")["values"][r][c]))
                << r << "," << c;
}

struct LongCase {
    const char* fault;
    std::string command;
    std::vector<std::string> header;
    std::vector<std::pair<std::string, std::string>> pairs;  // VAR1, VAR2 in file order
    const Moments* moments;
};

const std::vector<std::pair<std::string, std::string>> kTriangle = {
    {"X", "X"}, {"Y", "X"}, {"Y", "Y"}, {"Z", "X"}, {"Z", "Y"},
    {"Z", "Z"}, {"W", "X"}, {"W", "Y"}, {"W", "Z"}, {"W", "W"}};

TEST(SavedResults, LongFileHoldsOneRowPerPairAndReadsBack) {
    const LongCase cases[] = {
        {"listwise PEARSON with everything",
         "PEARSON / PROB CI",
         {"VAR1", "VAR2", "VALUE", "N", "PROB", "LOWER", "UPPER", "MEAN1", "STDDEV1", "MEAN2",
          "STDDEV2"},
         kTriangle,
         &kListwise},
        {"pairwise SPEARMAN: its own pair counts",
         "SPEARMAN / PAIRWISE FDR CI",
         {"VAR1", "VAR2", "VALUE", "N", "PROB_FDR", "LOWER", "UPPER"},
         kTriangle,
         nullptr},
        {"a section shows its pairs only",
         "COVARIANCE X Y * Z W / PAIRWISE",
         {"VAR1", "VAR2", "VALUE", "N", "MEAN1", "STDDEV1", "MEAN2", "STDDEV2"},
         {{"X", "Z"}, {"X", "W"}, {"Y", "Z"}, {"Y", "W"}},
         &kPairwise},
        {"TAU without options", "TAU", {"VAR1", "VAR2", "VALUE", "N"}, kTriangle, nullptr},
    };
    const std::string data = slurp(std::string(ORV_TEST_DATA_DIR) + "/inference.csv");
    const std::map<std::string, std::string> statistics = {
        {"PROB", "probability"}, {"LOWER", "lower"}, {"UPPER", "upper"}};
    for (const LongCase& c : cases) {
        ModuleHarness h;
        ASSERT_FALSE(h.use("inference.csv", data).empty());
        const std::string target = h.path("long.csv");
        ASSERT_TRUE(orv::kernel::requestSave(target, false, kSaveFormLong));
        const auto lines = h.run(c.command);
        const auto matrices = matricesOf(lines);
        const Csv csv = readCsv(target);
        EXPECT_EQ(csv.header, c.header) << c.fault;
        ASSERT_EQ(csv.rows.size(), c.pairs.size()) << c.fault;
        // The coefficients' own matrix: the one that is no probability, limit or count.
        Json coefficients;
        for (const auto& [statistic, matrix] : matrices)
            if (statistic == "correlation" || statistic == "covariance") coefficients = matrix;
        const Json* counts = matrices.count("count") ? &matrices.at("count") : nullptr;
        for (std::size_t r = 0; r < c.pairs.size(); ++r) {
            const auto& row = csv.rows[r];
            const auto& [a, b] = c.pairs[r];
            EXPECT_EQ(row[0], a) << c.fault << " row " << r;
            EXPECT_EQ(row[1], b) << c.fault << " row " << r;
            Json value;
            ASSERT_TRUE(printedElement(coefficients, a, b, value)) << c.fault;
            EXPECT_EQ(number(row[2]), printed(value)) << c.fault << " VALUE " << a << b;
            // N: the printed pair count, or the one count of the whole matrix.
            double n = coefficients["n"].isNull() ? -1.0 : coefficients["n"].number();
            if (counts) {
                ASSERT_TRUE(printedElement(*counts, a, b, value)) << c.fault;
                n = printed(value);
            }
            EXPECT_EQ(number(row[3]), n) << c.fault << " N " << a << b;
            for (const auto& [column, statistic] : statistics) {
                const int at = csv.column(column);
                if (at < 0) continue;
                ASSERT_TRUE(printedElement(matrices.at(statistic), a, b, value)) << c.fault;
                EXPECT_EQ(number(row[static_cast<std::size_t>(at)]), printed(value))
                    << c.fault << " " << column << " " << a << b;
            }
            if (!c.moments) continue;
            const auto index = [](const std::string& name) {
                for (std::size_t v = 0; v < kNames.size(); ++v)
                    if (kNames[v] == name) return v;
                return kNames.size();
            };
            const std::size_t ia = index(a), ib = index(b);
            const double expected[4] = {c.moments->mean[ia], c.moments->sd[ia], c.moments->mean[ib],
                                        c.moments->sd[ib]};
            const char* names[4] = {"MEAN1", "STDDEV1", "MEAN2", "STDDEV2"};
            for (int k = 0; k < 4; ++k)
                EXPECT_NEAR(number(row[static_cast<std::size_t>(csv.column(names[k]))]),
                            expected[k], 1e-13 * std::fabs(expected[k]))
                    << c.fault << " " << names[k] << " " << a << b;
        }
        expectReadsBack(target, csv, c.fault);
    }
}

// By-variables come first, with each group's values, in every form.
TEST(SavedResults, ByVariablesLeadEveryForm) {
    const std::string data = "G,A,B\n1,1,2\n1,2,1\n1,3,3\n2,1,1\n2,2,3\n2,3,2\n2,4,4\n";
    struct Case {
        int form;
        std::string firstHeader;
        std::size_t rowsPerGroup;
    } cases[] = {{kSaveFormLower, "G,ROWTYPE_,VARNAME_,A,B", 2},
                 {kSaveFormFull, "G,ROWTYPE_,VARNAME_,A,B", 5},
                 {kSaveFormLong, "G,VAR1,VAR2,VALUE,N,MEAN1,STDDEV1,MEAN2,STDDEV2", 3}};
    for (const Case& c : cases) {
        ModuleHarness h;
        ASSERT_FALSE(h.use("groups.csv", data).empty());
        ASSERT_TRUE(orv::kernel::setByVariables({"G"}));
        h.notify(kNotifyByChanged);
        const std::string target = h.path("by.csv");
        ASSERT_TRUE(orv::kernel::requestSave(target, false, c.form));
        h.run("PEARSON A B");
        const std::string text = slurp(target);
        EXPECT_EQ(text.substr(0, text.find('\n')), c.firstHeader) << c.form;
        const Csv csv = readCsv(target);
        ASSERT_EQ(csv.rows.size(), 2 * c.rowsPerGroup) << text;
        for (std::size_t r = 0; r < csv.rows.size(); ++r)
            EXPECT_EQ(csv.rows[r][0], r < c.rowsPerGroup ? "1" : "2") << text;
        expectReadsBack(target, csv, "by-groups");
    }
}

}  // namespace
