// SET THREADS: its answers and refusals, and a file read and analysed on one thread and on
// several giving the very same printed results.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "tests/host/run_orv.h"

namespace {

using orv::test::contains;
using orv::test::runOrv;
using orv::test::TempFolder;

// orv on the commands of `analysis` after SET THREADS threads.
auto withThreads(const std::vector<std::string>& analysis, int threads) {
    std::vector<std::string> args = {"--no-echo", "-e", "SET THREADS " + std::to_string(threads)};
    args.insert(args.end(), analysis.begin(), analysis.end());
    return runOrv(args);
}

// The JSON lines of `analysis` after SET THREADS threads, every number to its last bit, without
// the two lines of SET THREADS itself.
std::string jsonWithThreads(const std::vector<std::string>& analysis, int threads) {
    std::vector<std::string> args = {"--json", "-e", "SET THREADS " + std::to_string(threads)};
    args.insert(args.end(), analysis.begin(), analysis.end());
    const auto run = runOrv(args);
    EXPECT_EQ(run.status, 0) << run.out;
    const std::size_t second = run.out.find('\n', run.out.find('\n') + 1);
    return second == std::string::npos ? run.out : run.out.substr(second + 1);
}

TEST(SetThreads, SetsTheCountOrRefusesWhatIsNoCount) {
    struct Case {
        const char* fault;
        std::string command;
        int status;
        std::string shown;  // on standard output or standard error
    };
    const Case cases[] = {
        {"a count not taken", "SET THREADS 3", 0, "Threads: 3."},
        {"the keyword in lower case refused", "set threads 1", 0, "Threads: 1."},
        {"more threads than the pool has taken", "SET THREADS 257", 1,
         "SET takes THREADS and a whole number from 1 to 256, or 0 for the machine's "
         "(SET THREADS 4), not 257."},
        {"a fraction taken", "SET THREADS 1.5", 1, "not 1.5."},
        {"a negative count taken", "SET THREADS -2", 1, "not -2."},
        {"another setting taken for THREADS", "SET WIDTH 3", 1, "not WIDTH."},
        {"SET without a count accepted", "SET THREADS", 1, "(SET THREADS 4), not ."},
        {"text after the count ignored", "SET THREADS 2 more", 1, "Unexpected more"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const auto run = runOrv({"-e", c.command});
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_TRUE(contains(run.out + run.err, c.shown)) << run.out << run.err;
    }
    // 0 gives the machine's count back: ORV_THREADS here, so the figure is known.
    const auto run = runOrv({"-e", "SET THREADS 5", "-e", "SET THREADS 0"}, {},
                            {{"ORV_THREADS", "7"}});
    EXPECT_TRUE(contains(run.out, "Threads: 5.\n")) << run.out;
    EXPECT_TRUE(contains(run.out, "Threads: 7.\n")) << run.out;
}

// ORV_THREADS that is no positive whole number is said at start-up, not ignored in silence, and
// a count above what a loop may use says that it was capped; a good count says nothing. SET
// THREADS 0 shows the count the setting gave.
TEST(SetThreads, ABadOrTooLargeOrvThreadsIsSaid) {
    const std::string ignored = "is not a positive whole number, so it is ignored";
    const struct Case {
        const char* fault;
        std::string value;
        std::string said;  // empty: no warning
        std::string threads;
    } cases[] = {
        {"AWordIgnoredInSilence", "garbage", "ORV_THREADS=garbage " + ignored, ""},
        {"ANegativeCountIgnoredInSilence", "-3", "ORV_THREADS=-3 " + ignored, ""},
        {"TrailingLettersIgnoredInSilence", "4x", "ORV_THREADS=4x " + ignored, ""},
        {"ZeroIgnoredInSilence", "0", "ORV_THREADS=0 " + ignored, ""},
        {"ACapNotSaid", "10000",
         "ORV_THREADS=10000 asks for more threads than a loop may use: 256 are used.",
         "Threads: 256.\n"},
        {"AGoodCountWarnedAbout", "3", "", "Threads: 3.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const auto run = runOrv({"-e", "SET THREADS 0"}, {}, {{"ORV_THREADS", c.value}});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        if (c.said.empty()) {
            EXPECT_FALSE(contains(run.out + run.err, "Warning")) << run.out << run.err;
        } else {
            EXPECT_TRUE(contains(run.out + run.err, "Warning: " + c.said)) << run.out << run.err;
        }
        if (!c.threads.empty()) {
            EXPECT_TRUE(contains(run.out, c.threads)) << run.out;
        }
    }
}

TEST(SetThreads, ResultsAreTheSameOnAnyNumberOfThreads) {
    // Large enough (about 9 MB) to be read in stretches on several threads, with quoted line
    // breaks in a text column and missing cells, under BY.
    TempFolder folder("threads");
    std::mt19937 engine(23);
    std::uniform_real_distribution<double> value(-50.0, 50.0);
    std::string csv = "g,note,x,y,z\n";
    for (int i = 0; i < 200000; ++i) {
        const double x = value(engine);
        csv += std::to_string(i % 3) + ",";
        csv += i % 1000 == 0 ? "\"two\nlines\"," : "plain,";
        csv += std::to_string(x) + ",";
        csv += (i % 17 == 0 ? std::string() : std::to_string(0.5 * x + value(engine))) + ",";
        csv += std::to_string(value(engine)) + "\n";
    }
    const std::string path = folder.file("wide.csv", csv);
    const std::vector<std::string> analysis = {
        "-e", "USE " + path,      "-e", "PEARSON X Y Z / PAIRWISE", "-e", "BY G",
        "-e", "COVARIANCE X Y Z", "-e", "EUCLIDEAN X Y Z",          "-e", "QSK X Y Z / PAIRWISE",
        "-e", "DESCRIBE"};
    const auto one = withThreads(analysis, 1);
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_TRUE(contains(one.out, "Threads: 1.")) << one.out;
    const std::string reference = one.out.substr(one.out.find('\n') + 1);
    for (int threads : {2, 8}) {
        const auto run = withThreads(analysis, threads);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.substr(run.out.find('\n') + 1), reference) << threads << " threads";
    }
}

// The measures that run on the threads past the reading: the exact moment sums, the binary
// tables of S2 to S6 and TETRACHORIC (S2 to S6 then read in blocks large enough to be counted in
// parts) and the rank measures (ordering and pair walks in rounds), on a file large enough for
// them, with ties and missing values.
TEST(SetThreads, ParallelPassesAreTheSameOnAnyNumberOfThreads) {
    TempFolder folder("threads-ranks");
    std::mt19937 engine(29);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::string csv = "x1,x2,x3,x4,x5,b1,b2,b3,b4,b5,b6,b7,b8,w\n";
    for (int i = 0; i < 300000; ++i) {
        const double common = normal(engine);
        std::string row;
        for (int v = 1; v <= 5; ++v) {
            const double x = std::round((0.6 * common + normal(engine)) *
                                        (v % 2 == 0 ? 3.0 : 100.0));
            row += unit(engine) < 0.03 ? "," : std::to_string(static_cast<long>(x)) + ",";
        }
        for (int v = 1; v <= 8; ++v) {
            const bool one = 0.6 * common + normal(engine) > 0.1 * v - 0.4;
            row += unit(engine) < 0.03 ? "" : (one ? "1" : "0");
            row += ",";
        }
        row += std::to_string(0.5 + 0.25 * (i % 7)) + "\n";  // a weight of a few binary places
        csv += row;
    }
    const std::string path = folder.file("ranks.csv", csv);
    // The exact moment sums of SSCP, COVARIANCE and PEARSON, LISTWISE and PAIRWISE, and
    // DESCRIBE's: on several threads their blocks are summed in parts (DESCRIBE: its columns on
    // the threads), merged exactly; the bits must be those of one thread. 13 variables PAIRWISE
    // make 13 parts of the one block of 300,000 cases, 5 make 2.
    const std::vector<std::string> moments = {"-e", "USE " + path,
                                              "-e", "PEARSON X1 TO X5",
                                              "-e", "COVARIANCE X1 TO X5",
                                              "-e", "SSCP X1 X2 X3",
                                              "-e", "PEARSON X1 TO X5 / PAIRWISE",
                                              "-e", "PEARSON X1 TO X5 B1 TO B8 / PAIRWISE",
                                              "-e", "COVARIANCE X1 TO X5 B1 TO B8 / PAIRWISE",
                                              "-e", "SSCP X1 TO X5 / PAIRWISE",
                                              "-e", "DESCRIBE"};
    const std::string exactOnOne = jsonWithThreads(moments, 1);
    ASSERT_TRUE(contains(exactOnOne, "\"statistic\":\"correlation\"")) << exactOnOne;
    for (int threads : {2, 8, 15})
        EXPECT_EQ(jsonWithThreads(moments, threads), exactOnOne) << threads << " threads";
    // A wide list: its blocks hold at least 4,096 cases a part, here the whole file in one
    // block of 16 parts, LISTWISE and PAIRWISE.
    std::string wide;
    for (int v = 1; v <= 60; ++v) {
        if (v > 1) wide += ',';
        wide += 'w';
        wide += std::to_string(v);
    }
    wide += "\n";
    for (int i = 0; i < 30000; ++i) {
        const double common = normal(engine);
        for (int v = 1; v <= 60; ++v) {
            const double x = std::round((common + normal(engine)) * 1000.0) / 1000.0;
            if (v > 1) wide += ',';
            if (unit(engine) >= 0.02) wide += std::to_string(x);
        }
        wide += "\n";
    }
    const std::string widePath = folder.file("wide.csv", wide);
    const std::vector<std::string> wideMoments = {"-e", "USE " + widePath,      "-e", "PEARSON",
                                                  "-e", "COVARIANCE / PAIRWISE"};
    const std::string wideOnOne = jsonWithThreads(wideMoments, 1);
    ASSERT_TRUE(contains(wideOnOne, "\"statistic\":\"covariance\"")) << wideOnOne;
    for (int threads : {2, 8})
        EXPECT_EQ(jsonWithThreads(wideMoments, threads), wideOnOne) << threads << " threads, wide";

    // A list wide enough that even a block of 1000 cases would be split into parts, with a
    // frequency and then a weight: PAIRWISE sums them on the calling thread (the parts take cases
    // of unit frequency only), so every thread count gives the bits of one.
    std::string counted = "f";
    for (int v = 1; v <= 150; ++v) counted += ",c" + std::to_string(v);
    counted += "\n";
    for (int i = 0; i < 3000; ++i) {
        counted += std::to_string(1 + i % 4);
        for (int v = 1; v <= 150; ++v) {
            counted += ',';
            if (unit(engine) >= 0.05) counted += std::to_string(1000.0 + unit(engine));
        }
        counted += "\n";
    }
    const std::string countedPath = folder.file("counted.csv", counted);
    const std::vector<std::string> countedMoments = {"-e", "USE " + countedPath,
                                                     "-e", "FREQUENCY f",
                                                     "-e", "PEARSON c1 TO c150 / PAIRWISE",
                                                     "-e", "WEIGHT f",
                                                     "-e", "COVARIANCE c1 TO c150 / PAIRWISE"};
    const std::string countedOnOne = jsonWithThreads(countedMoments, 1);
    ASSERT_TRUE(contains(countedOnOne, "\"statistic\":\"covariance\"")) << countedOnOne;
    for (int threads : {8, 15})
        EXPECT_EQ(jsonWithThreads(countedMoments, threads), countedOnOne)
            << threads << " threads, wide with a frequency";

    // The distances' exact sums, LISTWISE and PAIRWISE, with a weight and without: summed in
    // parts of large blocks on several threads, merged exactly.
    const std::vector<std::string> distances = {"-e", "USE " + path,
                                                "-e", "EUCLIDEAN X1 TO X5",
                                                "-e", "CITY X1 TO X5 / PAIRWISE",
                                                "-e", "WEIGHT W",
                                                "-e", "QSK X1 TO X5",
                                                "-e", "BC X1 TO X5 / PAIRWISE",
                                                "-e", "EUCLIDEAN X1 TO X5 / PAIRWISE"};
    const std::string distancesOnOne = jsonWithThreads(distances, 1);
    ASSERT_TRUE(contains(distancesOnOne, "\"statistic\":\"distance\"")) << distancesOnOne;
    for (int threads : {2, 8, 15})
        EXPECT_EQ(jsonWithThreads(distances, threads), distancesOnOne) << threads << " threads";
    const std::vector<std::string> analysis = {"-e", "USE " + path,    "-e", "S2 B1 TO B8",
                                               "-e", "S6 B1 TO B8",    "-e", "TETRACHORIC B1 TO B8",
                                               "-e", "TAU X1 TO X5",   "-e", "SPEARMAN X1 TO X5",
                                               "-e", "GAMMA X1 TO X5", "-e", "MU2 X1 TO X5"};
    const auto one = withThreads(analysis, 1);
    ASSERT_EQ(one.status, 0) << one.err;
    const std::string reference = one.out.substr(one.out.find('\n') + 1);
    ASSERT_TRUE(contains(reference, "Kendall")) << reference;
    for (int threads : {2, 8, 15}) {
        const auto run = withThreads(analysis, threads);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.substr(run.out.find('\n') + 1), reference) << threads << " threads";
    }
}

}  // namespace
