// DESCRIBE's summaries: counts, mean, standard deviation, range and distinct values of every
// variable over the current by-group, checked against R and against formulas.
#include "kernel/data/variable_summary.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/core/error_state.h"
#include "kernel/core/interrupt.h"
#include "kernel/data/data_file.h"
#include "kernel/output/output.h"
#include "kernel/output/progress_display.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

constexpr double M = kMissingCode;
constexpr int kFile = 1;

class VariableSummaryTest : public testing::Test {
protected:
    void SetUp() override {
        setOutputStream(&out_);
        folder_ = std::filesystem::temp_directory_path() /
                  ("orv-summary-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        closeDataFile();
        clearPendingError();
        setOutputStream(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    bool use(const std::string& csv) {
        const std::string path = (folder_ / "s.csv").string();
        std::ofstream(path, std::ios::binary) << csv;
        return useDataFile(path);
    }
    std::ostringstream out_;
    std::filesystem::path folder_;
};

// R 4.2: d <- read.csv("examples/iris.csv"); sapply(d[1:4], function(x) c(mean(x), sd(x),
// min(x), max(x), length(unique(x)))), printed with digits = 17.
TEST_F(VariableSummaryTest, AgreesWithROnIris) {
    ASSERT_TRUE(useDataFile(std::string(ORV_EXAMPLES_DIR) + "/iris.csv"));
    struct Expected {
        const char* name;
        double mean, sd, min, max;
        std::size_t distinct;
    };
    const Expected expected[] = {
        {"SEPALLEN", 5.84333333333333371, 0.82806612797786294, 4.3, 7.9, 35},
        {"SEPALWID", 3.05733333333333324, 0.43586628493669821, 2.0, 4.4, 23},
        {"PETALLEN", 3.7580000000000000, 1.7652982332594664, 1.0, 6.9, 43},
        {"PETALWID", 1.19933333333333336, 0.76223766896034650, 0.1, 2.5, 22},
    };
    for (const Expected& e : expected) {
        const VariableSummary s = summarizeVariable(findVariable(e.name));
        EXPECT_EQ(s.name, e.name);
        EXPECT_FALSE(s.isText);
        EXPECT_EQ(s.valid, 150u);
        EXPECT_EQ(s.missing, 0u);
        EXPECT_NEAR(s.mean, e.mean, 1e-13) << e.name;
        EXPECT_NEAR(s.standardDeviation, e.sd, 1e-13) << e.name;
        EXPECT_EQ(s.minimum, e.min) << e.name;
        EXPECT_EQ(s.maximum, e.max) << e.name;
        EXPECT_EQ(s.distinct, e.distinct) << e.name;
    }
    const VariableSummary species = summarizeVariable(findVariable("SPECIES"));
    EXPECT_TRUE(species.isText);
    EXPECT_EQ(species.valid, 150u);
    EXPECT_EQ(species.distinct, 3u);
    // The current by-group only: R: s <- d[d$SPECIES == "virginica", ]; mean(s$PETALWID),
    // sd(s$PETALWID) = 2.026, 0.27465005563666733.
    ASSERT_TRUE(setByVariables({"SPECIES"}));
    ASSERT_EQ(GETBY_EX(&kFile), 1);
    ASSERT_EQ(NEXTBY_EX(&kFile), 1);
    ASSERT_EQ(NEXTBY_EX(&kFile), 1);
    const VariableSummary virginica = summarizeVariable(findVariable("PETALWID"));
    EXPECT_EQ(virginica.valid, 50u);
    EXPECT_NEAR(virginica.mean, 2.026, 1e-13);
    EXPECT_NEAR(virginica.standardDeviation, 0.27465005563666733, 1e-13);
    EXPECT_EQ(summarizeVariable(findVariable("SPECIES")).distinct, 1u);
}

TEST_F(VariableSummaryTest, CountsMissingValuesAndKeepsPrecision) {
    // 1e9 + {4, 7, 13, 16}: mean 1e9 + 10, variance (36 + 9 + 9 + 36) / 3 = 30 by the formula;
    // summing squares of numbers near 1e9 would lose the digits that hold it.
    ASSERT_TRUE(use("big,one,none,s\n"
                    "1000000004,5,,a\n1000000007,,.,\n1000000013,,NA,b\n1000000016,,,a\n"));
    struct Case {
        const char* fault;
        const char* name;
        std::size_t valid, missing, distinct;
        double mean, sd, min, max;
    };
    const Case cases[] = {
        {"precision lost near 1e9", "BIG", 4, 0, 4, 1000000010.0, std::sqrt(30.0), 1000000004.0,
         1000000016.0},
        {"a standard deviation of one value", "ONE", 1, 3, 1, 5.0, M, 5.0, 5.0},
        {"statistics of no values", "NONE", 0, 4, 0, M, M, M, M},
    };
    for (const Case& c : cases) {
        const VariableSummary s = summarizeVariable(findVariable(c.name));
        EXPECT_EQ(s.valid, c.valid) << c.fault;
        EXPECT_EQ(s.missing, c.missing) << c.fault;
        EXPECT_EQ(s.distinct, c.distinct) << c.fault;
        if (c.mean == M) {
            EXPECT_EQ(s.mean, M) << c.fault;
        } else {
            EXPECT_NEAR(s.mean, c.mean, 1e-6) << c.fault;
        }
        if (c.sd == M) {
            EXPECT_EQ(s.standardDeviation, M) << c.fault;
        } else {
            EXPECT_NEAR(s.standardDeviation, c.sd, 1e-9) << c.fault;
        }
        EXPECT_EQ(s.minimum, c.min) << c.fault;
        EXPECT_EQ(s.maximum, c.max) << c.fault;
    }
    const VariableSummary text = summarizeVariable(findVariable("S"));
    EXPECT_TRUE(text.isText);
    EXPECT_EQ(text.valid, 3u);
    EXPECT_EQ(text.missing, 1u);
    EXPECT_EQ(text.distinct, 2u) << "a and a are one value";
}

// A column of millions of values polls for Ctrl-C as it is summarised: an interrupt at the first
// poll (after 2^20 values) of a numeric or a text column stops the summaries with the one
// interrupt error; without one they complete.
TEST_F(VariableSummaryTest, AnInterruptStopsTheSummaryOfALongColumn) {
    std::string csv = "X,T\n";
    constexpr int kCases = (1 << 20) + 10;
    for (int k = 0; k < kCases; ++k) csv += std::to_string(k % 997) + ",t" + std::to_string(k % 13) + "\n";
    ASSERT_TRUE(use(csv));
    ASSERT_EQ(GETBY_EX(&kFile), 1);
    for (const std::vector<int>& variables : {std::vector<int>{1}, std::vector<int>{2}}) {
        SCOPED_TRACE(variables[0] == 1 ? "numeric" : "text");
        out_.str("");
        std::vector<VariableSummary> summaries;
        scheduleInterrupt(1);
        EXPECT_FALSE(summarizeVariables(variables, summaries));
        scheduleInterrupt(0);
        EXPECT_EQ(out_.str(), "Error: Interrupted by the user: the analysis in progress was abandoned.\n");
        ASSERT_TRUE(summarizeVariables(variables, summaries));
        ASSERT_EQ(summaries.size(), 1u);
        EXPECT_EQ(summaries[0].valid, static_cast<std::size_t>(kCases));
        EXPECT_EQ(summaries[0].distinct, variables[0] == 1 ? 997u : 13u);
    }
}

// A table of many short columns takes as long as one long column, and is polled as often: the
// polls count the values of all the columns together, so an interrupt is seen within the
// first 2^16 values of the table (here, 200 columns of 1,000 cases: 3 polls), however few each
// column has. The progress display follows the table to its end (100 %), and is ended before
// the error of an interrupted one is printed.
TEST_F(VariableSummaryTest, ManyShortColumnsArePolledAndShowTheirProgress) {
    constexpr int kColumns = 200, kCases = 1000;
    std::string csv;
    std::ostringstream text;
    for (int v = 1; v <= kColumns; ++v) text << (v > 1 ? ",V" : "V") << v;
    text << "\n";
    for (int k = 0; k < kCases; ++k) {
        for (int v = 1; v <= kColumns; ++v) text << (v > 1 ? "," : "") << (k * v) % 101;
        text << "\n";
    }
    csv = text.str();
    ASSERT_TRUE(use(csv));
    ASSERT_EQ(GETBY_EX(&kFile), 1);
    std::vector<int> variables;
    for (int v = 1; v <= kColumns; ++v) variables.push_back(v);
    struct Case {
        const char* fault;
        long interruptAtPoll;  // 0: none
        bool complete;
    } cases[] = {
        {"the first poll of a table of short columns not made", 1, false},
        {"the last poll of the table not made", 3, false},
        {"a poll beyond the table's values interrupts it", 4, true},
        {"no interrupt and the summaries incomplete", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        out_.str("");
        processProgress().beginTask();
        std::vector<VariableSummary> summaries;
        scheduleInterrupt(c.interruptAtPoll);
        EXPECT_EQ(summarizeVariables(variables, summaries), c.complete);
        scheduleInterrupt(0);
        EXPECT_EQ(processProgress().reached(), 100) << "the progress display did not follow";
        if (c.complete) {
            ASSERT_EQ(summaries.size(), static_cast<std::size_t>(kColumns));
            EXPECT_EQ(summaries.back().valid, static_cast<std::size_t>(kCases));
            EXPECT_EQ(out_.str(), "");
        } else {
            EXPECT_LT(summaries.size(), static_cast<std::size_t>(kColumns));
            EXPECT_EQ(out_.str(),
                      "Error: Interrupted by the user: the analysis in progress was abandoned.\n");
        }
    }
}

TEST_F(VariableSummaryTest, PrintsOneRowPerVariableWithTheHeaderOfARename) {
    ASSERT_TRUE(use("Sepal.Length,name\n1,a\n3,b\n"));
    out_.str("");
    printVariableSummaries({summarizeVariable(1), summarizeVariable(2)});
    // sd of {1, 3} = sqrt(2) = 1.4142.
    EXPECT_EQ(out_.str(),
              "Variables of the data file\n"
              "Variable      Header        Type     Valid    Missing  Mean        Std. dev.   "
              "Minimum     Maximum     Distinct\n" +
                  std::string(111, '-') +
                  "\n"
                  "SEPAL_LENGTH  Sepal.Length  numeric        2        0      2.0000      "
                  "1.4142      1.0000      3.0000         2\n"
                  "NAME                        text           2        0                    "
                  "                                     2\n\n");
}

}  // namespace
}  // namespace orv::kernel
