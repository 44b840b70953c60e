// DESCRIBE's summaries: counts, mean, standard deviation, range and distinct values of every
// variable over the current by-group, checked against R and against formulas.
#include "kernel/data/variable_summary.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/core/error_state.h"
#include "kernel/core/interrupt.h"
#include "kernel/core/thread_pool.h"
#include "kernel/data/data_file.h"
#include "kernel/output/output.h"
#include "kernel/output/progress_display.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

// Runs the summaries on real files read through the kernel, so reading, by-groups, missing values
// and the printed table are exercised together. A test opens a data file, looks a variable up by
// name or number, summarises it over the cases in force and compares the fields. The kernel's open
// file, pending error and output stream are shared state, which the fixture sets up and puts back
// around each test. M stands in the expected values wherever a statistic does not exist.
constexpr double M = kMissingCode;
// A named constant because GETBY_EX and NEXTBY_EX take the file number by address.
constexpr int kFile = 1;

// Captures the kernel's output in out_ and gives the process its own folder, so test processes
// running at the same time do not overwrite each other's files.
class VariableSummaryTest : public testing::Test {
protected:
    void SetUp() override {
        setOutputStream(&out_);
        folder_ = std::filesystem::temp_directory_path() /
                  ("orv-summary-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        // The file is closed before its folder is deleted, and the stream is reset while out_
        // still exists, because out_ is destroyed with the fixture and the kernel must not be left
        // pointing at it.
        closeDataFile();
        clearPendingError();
        setOutputStream(nullptr);
        // With an error code the removal reports a failure instead of throwing, so a leftover
        // folder cannot fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    bool use(const std::string& csv) {
        const std::string path = (folder_ / "s.csv").string();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before useDataFile reads it. Binary mode keeps the bytes of csv as given.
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
        // Mean and standard deviation are computed, so rounding may differ from R in the last
        // digits. Minimum and maximum are values taken from the file and must match exactly.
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
    // GETBY_EX brings in the first group and each NEXTBY_EX moves one further, so these three
    // calls end on the third species, virginica. The single distinct species checked below
    // confirms that no other group is mixed in.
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
    ASSERT_TRUE(
        use("big,one,none,s\n"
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

// The correctly rounded double of n 2^e / d (n > 0, d > 0): n / d by integer division, then bit
// by bit of long division until 53 bits are in hand, rounded to nearest (ties to even) by the
// next bit and the remainder.
double roundedQuotient(unsigned __int128 n, std::uint64_t d, int e) {
    using U = unsigned __int128;
    U q = n / d, r = n % d;
    const U top = U{1} << 53;
    if (q >= top) {
        // Too many bits already: the ones below the 53 leading ones and the remainder round.
        int drop = 0;
        while ((q >> drop) >= top) ++drop;
        const U kept = q >> drop, below = q & ((U{1} << drop) - 1), half = U{1} << (drop - 1);
        const bool up = below > half || (below == half && (r != 0 || (kept & 1)));
        return std::ldexp(static_cast<double>(kept + (up ? 1 : 0)), e + drop);
    }
    while (q < (top >> 1)) {
        r *= 2;
        q = 2 * q + (r >= d ? 1 : 0);
        if (r >= d) r -= d;
        --e;
    }
    r *= 2;
    const bool up = r > d || (r == d && (q & 1));
    return std::ldexp(static_cast<double>(q + (up ? 1 : 0)), e);
}

// The exact mean and sample SD of doubles that are all integer multiples of 2^unit: with q_k
// = x_k 2^-unit and c = q_0, d_k = q_k - c, the mean is (n c + sum d) / n and the variance
// (n sum d^2 - (sum d)^2) / (n (n - 1)), in units 2^unit and 2^(2 unit), each rounded once;
// the SD is the square root of the rounded variance.
void exactMoments(const std::vector<double>& x, int unit, double& mean, double& sd) {
    const auto n = static_cast<__int128>(x.size());
    const auto c = static_cast<__int128>(std::ldexp(x[0], -unit));
    __int128 sum = 0, squares = 0;
    for (double v : x) {
        const double q = std::ldexp(v, -unit);
        ASSERT_EQ(q, std::floor(q)) << "not a multiple of the unit";
        const __int128 dk = static_cast<__int128>(q) - c;
        sum += dk;
        squares += dk * dk;
    }
    mean = roundedQuotient(static_cast<unsigned __int128>(n * c + sum),
                           static_cast<std::uint64_t>(n), unit);
    const __int128 numerator = n * squares - sum * sum;
    sd = std::sqrt(roundedQuotient(static_cast<unsigned __int128>(numerator),
                                   static_cast<std::uint64_t>(n * (n - 1)), 2 * unit));
}

// The mean is correctly rounded and the SD is the root of the correctly rounded variance, to the
// bit, where the values sit on a large offset: NIST StRD's NumAcc4 construction (10000000.2,
// then 500 pairs 10000000.1 / 10000000.3; certified mean 10000000.2, SD 0.1), and 10^5 values
// 1e9 + N(0, 1) with 6 decimals (epoch seconds). The running update loses the last digits of
// both. A column from 1e-300 to 1e150 spans more than the exact sums hold and keeps the running
// update, within 1e-14 of a long-double two-pass.
TEST_F(VariableSummaryTest, MeanAndDeviationAreCorrectlyRoundedOnLargeOffsets) {
    std::vector<std::string> numAcc4{"10000000.2"};
    for (int k = 0; k < 500; ++k) {
        numAcc4.push_back("10000000.1");
        numAcc4.push_back("10000000.3");
    }
    std::vector<std::string> epoch;
    std::mt19937_64 random(29);
    std::normal_distribution<double> normal(0.0, 1.0);
    char text[64];
    for (int k = 0; k < 100000; ++k) {
        std::snprintf(text, sizeof text, "%.6f", 1e9 + normal(random));
        epoch.push_back(text);
    }
    struct Case {
        const char* data;
        const std::vector<std::string>& texts;
        int unit;  // the last place of the values' binade
        double certifiedMean, certifiedSd;
    };
    const Case cases[] = {
        {"NumAcc4", numAcc4, -29, 10000000.2, 0.1},
        {"1e9 + N(0, 1)", epoch, -23, 1e9, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        std::string csv = "X\n";
        std::vector<double> x;
        for (const std::string& t : c.texts) {
            csv += t + "\n";
            x.push_back(std::strtod(t.c_str(), nullptr));
        }
        ASSERT_TRUE(use(csv));
        double mean = 0.0, sd = 0.0;
        exactMoments(x, c.unit, mean, sd);
        EXPECT_NEAR(mean, c.certifiedMean, 1e-2);
        EXPECT_NEAR(sd, c.certifiedSd, 1e-2);
        const VariableSummary s = summarizeVariable(findVariable("X"));
        ASSERT_EQ(s.valid, x.size());
        EXPECT_EQ(s.mean, mean);
        EXPECT_EQ(s.standardDeviation, sd);
    }
    // The fallback: 1e-300, 1e-150, 1, 1e150 and their negatives, a span of 1500 binary places.
    std::string csv = "W\n";
    std::vector<double> w;
    for (int p = -300; p <= 150; p += 150) {
        for (const double sign : {1.0, -0.5}) {
            std::snprintf(text, sizeof text, "%.17g", sign * std::pow(10.0, p));
            csv += std::string(text) + "\n";
            w.push_back(std::strtod(text, nullptr));
        }
    }
    ASSERT_TRUE(use(csv));
    long double sum = 0, squares = 0;
    for (double v : w) sum += v;
    const long double mean = sum / static_cast<long double>(w.size());
    for (double v : w) squares += (v - mean) * (v - mean);
    const long double sd = std::sqrt(squares / static_cast<long double>(w.size() - 1));
    const VariableSummary s = summarizeVariable(findVariable("W"));
    EXPECT_NEAR(s.mean, static_cast<double>(mean), 1e-14 * std::fabs(static_cast<double>(mean)));
    EXPECT_NEAR(s.standardDeviation, static_cast<double>(sd), 1e-14 * static_cast<double>(sd));
}

// A column of millions of values polls for Ctrl-C as it is summarised: an interrupt at the first
// poll (after 2^20 values) of a numeric or a text column stops the summaries with the one
// interrupt error; without one they complete.
TEST_F(VariableSummaryTest, AnInterruptStopsTheSummaryOfALongColumn) {
    std::string csv = "X,T\n";
    constexpr int kCases = (1 << 20) + 10;
    for (int k = 0; k < kCases; ++k)
        csv += std::to_string(k % 997) + ",t" + std::to_string(k % 13) + "\n";
    ASSERT_TRUE(use(csv));
    ASSERT_EQ(GETBY_EX(&kFile), 1);
    for (const std::vector<int>& variables : {std::vector<int>{1}, std::vector<int>{2}}) {
        SCOPED_TRACE(variables[0] == 1 ? "numeric" : "text");
        out_.str("");
        std::vector<VariableSummary> summaries;
        scheduleInterrupt(1);
        EXPECT_FALSE(summarizeVariables(variables, summaries));
        scheduleInterrupt(0);
        EXPECT_EQ(out_.str(),
                  "Error: Interrupted by the user: the analysis in progress was abandoned.\n");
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

// A long column is summarised on the threads: its distinct values in sets owned by parts, its
// counts and extremes in shares merged in order, its exact sums in parts. Every field must be
// the one-thread summary's to the bit on any thread count, and the counts those counted here.
TEST_F(VariableSummaryTest, ALongColumnOnTheThreadsIsTheOneThreadSummary) {
    constexpr int kCases = 300000;  // above the length that goes to the threads
    std::mt19937_64 random(61);
    std::ostringstream csv;
    csv << "I,D,Z,W,S\n";
    std::vector<std::vector<double>> columns(5);
    for (int k = 0; k < kCases; ++k) {
        const bool gap = random() % 10 == 0;
        const long i = static_cast<long>(random() % 50000) - 25000;  // whole numbers, repeats
        const double d = static_cast<double>(random() % 2000000) / 1024.0 + 1e9;  // an offset
        const double z = k % 3 == 0 ? -0.0 : (k % 3 == 1 ? 0.0 : static_cast<double>(k % 7));
        const double w = k % 2 == 0 ? 1e-300 * (1 + k % 5) : 1e300 * (1 + k % 3);  // Welford's
        csv << i << "," << (gap ? std::string() : std::to_string(d)) << ","
            << (z == 0.0 && std::signbit(z) ? "-0" : std::to_string(static_cast<int>(z))) << ","
            << w << ",s" << k % 11 << "\n";
    }
    ASSERT_TRUE(use(csv.str()));
    ASSERT_EQ(GETBY_EX(&kFile), 1);
    const std::vector<int> variables = {1, 2, 3, 4, 5};
    setPoolThreads(1);
    std::vector<VariableSummary> one;
    ASSERT_TRUE(summarizeVariables(variables, one));
    // Independent counts of the first column: its distinct values and extremes.
    const std::vector<double> column = currentGroupColumn(1);
    const std::set<double> distinct(column.begin(), column.end());
    EXPECT_EQ(one[0].distinct, distinct.size());
    EXPECT_EQ(one[0].minimum, *distinct.begin());
    EXPECT_EQ(one[0].maximum, *distinct.rbegin());
    EXPECT_EQ(one[2].distinct, 7u) << "-0 and 0 are one value (0 to 6)";
    // The mean of whole numbers: their sum is exact in a double, so one division rounds it.
    std::int64_t sum = 0;
    for (const double x : column) sum += static_cast<std::int64_t>(x);
    EXPECT_EQ(one[0].mean, static_cast<double>(sum) / kCases);
    for (const int threads : {2, 3, 8, 15}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        setPoolThreads(threads);
        std::vector<VariableSummary> run;
        ASSERT_TRUE(summarizeVariables(variables, run));
        ASSERT_EQ(run.size(), one.size());
        for (std::size_t v = 0; v < one.size(); ++v) {
            SCOPED_TRACE(one[v].name);
            EXPECT_EQ(run[v].valid, one[v].valid);
            EXPECT_EQ(run[v].missing, one[v].missing);
            EXPECT_EQ(run[v].distinct, one[v].distinct);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(run[v].minimum),
                      std::bit_cast<std::uint64_t>(one[v].minimum));
            EXPECT_EQ(std::bit_cast<std::uint64_t>(run[v].maximum),
                      std::bit_cast<std::uint64_t>(one[v].maximum));
            EXPECT_EQ(std::bit_cast<std::uint64_t>(run[v].mean),
                      std::bit_cast<std::uint64_t>(one[v].mean));
            EXPECT_EQ(std::bit_cast<std::uint64_t>(run[v].standardDeviation),
                      std::bit_cast<std::uint64_t>(one[v].standardDeviation));
        }
    }
    // An interrupt at the first poll stops the summary on the threads too.
    setPoolThreads(4);
    std::vector<VariableSummary> stopped;
    scheduleInterrupt(1);
    EXPECT_FALSE(summarizeVariables({2}, stopped));
    scheduleInterrupt(0);
    setPoolThreads(0);
}

TEST_F(VariableSummaryTest, PrintsOneRowPerVariableWithTheHeaderOfARename) {
    ASSERT_TRUE(use("Sepal.Length,name\n1,a\n3,b\n"));
    // Drops anything printed while the file was opened, leaving only the table to compare.
    out_.str("");
    // Sepal.Length was changed to SEPAL_LENGTH, so its header is shown; name differs from NAME
    // only in case, so that cell stays blank. The text row also leaves mean to maximum blank, and
    // the rule of 111 dashes is as wide as the heading.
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
