// SortIndex and AssignMidranks, and the rank-order measures SPEARMAN, GAMMA, MU2 and TAU in
// both their production and their direct forms: small cases worked by hand, SciPy's
// spearmanr and kendalltau on a fixture with ties and missing values, gamma and mu2 against
// pair counts from their definitions, the AuxMatrix counts, progress, interrupts and memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cmath>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/core/settings.h"
#include "kernel/core/memory.h"
#include "kernel/core/interrupt.h"
#include "kernel/output/output.h"
#include "measures/ranks.h"
#include "measures/rank_plan.h"
#include "measures/ranks_direct.h"
#include "module/module_messages.h"
#include "module/module_state.h"
#include "platform/packed_matrix.h"
#include "platform/kernel_services.h"
#include "tests/measures/rank_test_support.h"

// The progress display, recorded: this definition takes the place of the kernel's in this
// test program, so every call the routines make is seen.
namespace {
std::vector<std::array<int, 3>> gProgressCalls;
}
extern "C" void SHOTIM_EX(const int* counter, const int* total, const int* mode) {
    gProgressCalls.push_back({*counter, *total, *mode});
}

namespace {

using namespace orv::test;

constexpr Measure kAllMeasures[] = {Measure::kSpearman, Measure::kGamma, Measure::kMu2,
                                    Measure::kTau};
constexpr Form kBothForms[] = {Form::kProduction, Form::kDirect};

const char* FormName(Form f) { return f == Form::kProduction ? "production" : "direct"; }

// Quiet JSON output into a string, a clean error state and no interrupt or memory limit left
// behind by a test.
class RankTest : public ::testing::Test {
protected:
    void SetUp() override {
        orv::kernel::setOutputStream(&output_);
        savedJson_ = orv::kernel::settings().jsonOutput;
        orv::kernel::settings().jsonOutput = true;
        const int zero = 0;
        SETERR_EX(&zero);
        gProgressCalls.clear();
    }
    void TearDown() override {
        orv::kernel::scheduleInterrupt(0);
        orv::kernel::settings().memoryLimitBytes = 0;
        orv::kernel::settings().jsonOutput = savedJson_;
        orv::kernel::setOutputStream(nullptr);
        const int zero = 0;
        SETERR_EX(&zero);
    }
    // How often error `number` of the common catalogue was printed.
    int commonErrors(int number) const {
        const std::string key = "{\"type\":\"error\",\"catalog\":" +
                                std::to_string(gModule.commonCatalog) +
                                ",\"number\":" + std::to_string(number) + ",";
        const std::string text = output_.str();
        int count = 0;
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
            ++count;
        return count;
    }
    std::ostringstream output_;
    bool savedJson_ = false;
};

// ----- SortIndex -----

struct SortCase {
    const char* name;  // the fault it would catch
    std::vector<double> values;
};

const SortCase kSortCases[] = {
    {"single value: the loop must not run", {4.0}},
    {"two reversed: the last gap of 1 must run", {2.0, 1.0}},
    {"nine reversed: every gap 4, 2, 1 must sift down its chain", {9, 8, 7, 6, 5, 4, 3, 2, 1}},
    {"ties inside and at both ends", {3, 1, 3, 2, 1, 3, 2, 2}},
    {"already sorted stays sorted", {-2, -1, 0, 1, 2, 3}},
    {"negative values and zero", {0.0, -1e-300, 5.5, -7.25, 1e300, -0.0}},
    {"odd count of 11: count - gap bound", {5, 3, 8, 1, 9, 2, 7, 4, 6, 0, 10}},
};

TEST_F(RankTest, SortIndexOrdersPositionsFromOneWithoutMovingValues) {
    for (const SortCase& c : kSortCases) {
        SCOPED_TRACE(c.name);
        const int count = static_cast<int>(c.values.size());
        const std::vector<double> before = c.values;
        std::vector<int> order(count, -1);
        SortIndex(c.values.data(), order.data(), count);
        EXPECT_EQ(c.values, before);
        std::vector<int> seen = order;
        std::sort(seen.begin(), seen.end());
        std::vector<int> positions(count);
        std::iota(positions.begin(), positions.end(), 1);
        EXPECT_EQ(seen, positions) << "not a permutation of 1..count";
        for (int q = 1; q < count; ++q)
            EXPECT_LE(c.values[order[q - 1] - 1], c.values[order[q] - 1]) << "at " << q;
    }
}

TEST_F(RankTest, SortIndexNeverExchangesEqualValues) {
    const std::vector<double> equal(7, 2.5);
    std::vector<int> order(7, 0);
    SortIndex(equal.data(), order.data(), 7);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(RankTest, SortIndexOnRandomValuesWithTies) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> level(0, 40);
    std::vector<double> values(1000);
    for (double& v : values) v = level(random) * 0.5;
    std::vector<int> order(values.size());
    SortIndex(values.data(), order.data(), static_cast<int>(values.size()));
    for (std::size_t q = 1; q < order.size(); ++q)
        ASSERT_LE(values[order[q - 1] - 1], values[order[q] - 1]);
}

// Shell's method with halving gaps, as SortIndex is defined, written out here as the reference
// for the order of tied values, which that method alone decides.
std::vector<int> ShellOrder(const std::vector<double>& values) {
    const int count = static_cast<int>(values.size());
    std::vector<int> order(values.size());
    std::iota(order.begin(), order.end(), 1);
    for (int gap = count / 2; gap > 0; gap /= 2)
        for (int j = 1; j <= count - gap; ++j)
            for (int i = j; i >= 1 && values[order[i - 1] - 1] > values[order[i + gap - 1] - 1];
                 i -= gap)
                std::swap(order[i - 1], order[i + gap - 1]);
    return order;
}

// SortIndex on long inputs, where distinct values take a quicker sort: the order is Shell's
// in every case (for distinct values the only increasing one), and the polled form gives the
// same order, polling about every 2^20 steps of Shell's method and stopping at an interrupt.
TEST_F(RankTest, SortIndexOfManyValuesIsShellsOrder) {
    std::mt19937 random(17);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> level(0, 30);
    const struct {
        const char* shape;
        int count;
        std::function<double(int)> value;
    } shapes[] = {
        {"distinct", 5000, [&](int) { return unit(random); }},
        {"distinct, decreasing", 5000, [](int k) { return -static_cast<double>(k); }},
        {"ties", 5000, [&](int) { return level(random); }},
        {"one tie among distinct values", 5000, [](int k) { return k == 4000 ? 17.0 : k; }},
        {"zero and negative zero tie", 200,
         [](int k) { return k == 3     ? -0.0
                            : k == 150 ? 0.0
                                       : k + 1; }},
        {"a NaN", 200, [](int k) { return k == 9 ? std::nan("") : 200.0 - k; }},
        {"just below the quick sort's size", 63, [&](int) { return unit(random); }},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.shape);
        std::vector<double> values(static_cast<std::size_t>(shape.count));
        for (int k = 0; k < shape.count; ++k) values[static_cast<std::size_t>(k)] = shape.value(k);
        const std::vector<int> expected = ShellOrder(values);
        std::vector<int> order(values.size(), 0);
        SortIndex(values.data(), order.data(), shape.count);
        EXPECT_EQ(order, expected);
        std::fill(order.begin(), order.end(), 0);
        EXPECT_TRUE(SortIndexPolled(values.data(), order.data(), shape.count));
        EXPECT_EQ(order, expected);
    }
    // 2^21 tied values: Shell's method takes some 40 million steps, so it polls; an interrupt
    // at any of the polls stops it, and without one it gives SortIndex's order.
    std::vector<double> tied(std::size_t{1} << 21);
    for (double& v : tied) v = level(random);
    std::vector<int> order(tied.size()), reference(tied.size());
    SortIndex(tied.data(), reference.data(), static_cast<int>(tied.size()));
    for (const long poll : {1L, 20L}) {
        orv::kernel::scheduleInterrupt(poll);
        EXPECT_FALSE(SortIndexPolled(tied.data(), order.data(), static_cast<int>(tied.size())))
            << "poll " << poll;
        orv::kernel::scheduleInterrupt(0);
    }
    EXPECT_TRUE(SortIndexPolled(tied.data(), order.data(), static_cast<int>(tied.size())));
    EXPECT_EQ(order, reference);
}

// ----- AssignMidranks -----

struct MidrankCase {
    const char* name;
    std::vector<double> values;
    std::vector<double> midranks;  // in the original positions
    float tieSum;                  // sum of t(t - 1)
};

const MidrankCase kMidrankCases[] = {
    {"a tie of two in the middle, ranks back in place", {3, 1, 3, 2}, {3.5, 1, 3.5, 2}, 2.0f},
    {"all tied: one group closed at the last position", {5, 5, 5}, {2, 2, 2}, 6.0f},
    {"last value a singleton gets rank count", {1, 2, 3, 9}, {1, 2, 3, 4}, 0.0f},
    {"tie group at the end", {1, 2, 2}, {1, 2.5, 2.5}, 2.0f},
    {"tie group at the start", {4, 4, 7}, {1.5, 1.5, 3}, 2.0f},
    {"two groups: tie sum adds per group", {2, 1, 2, 1, 2}, {4, 1.5, 4, 1.5, 4}, 8.0f},
    {"two distinct values", {9, 8}, {2, 1}, 0.0f},
    {"negative zero equals zero", {0.0, -0.0, 1.0}, {1.5, 1.5, 3}, 2.0f},
};

TEST_F(RankTest, AssignMidranksGivesMidranksInPlaceAndTheTieSum) {
    for (const MidrankCase& c : kMidrankCases) {
        SCOPED_TRACE(c.name);
        std::vector<double> values = c.values;
        const int count = static_cast<int>(values.size());
        std::vector<int> order(count);
        SortIndex(values.data(), order.data(), count);
        TieSum = -1.0f;
        AssignMidranks(values.data(), order.data(), count);
        EXPECT_EQ(values, c.midranks);
        EXPECT_EQ(TieSum, c.tieSum);
    }
}

TEST_F(RankTest, AssignMidranksMatchesTheCountingDefinition) {
    std::mt19937 random(11);
    for (int trial = 0; trial < 200; ++trial) {
        const int count = 2 + trial % 37;
        std::uniform_int_distribution<int> level(0, 1 + trial % 9);
        std::vector<double> values(count);
        for (double& v : values) v = level(random);
        std::vector<double> ranks = values;
        std::vector<int> order(count);
        SortIndex(ranks.data(), order.data(), count);
        AssignMidranks(ranks.data(), order.data(), count);
        ASSERT_EQ(ranks, MidranksByCounting(values)) << "trial " << trial;
        double tieSum = 0.0;
        for (int v = 0; v <= 10; ++v) {
            const double t = static_cast<double>(std::count(values.begin(), values.end(), v));
            tieSum += t * (t - 1.0);
        }
        ASSERT_EQ(TieSum, static_cast<float>(tieSum)) << "trial " << trial;
    }
}

// ----- the four measures on small cases worked by hand -----

struct HandCase {
    const char* name;
    std::vector<double> x;  // variable 1
    std::vector<double> y;  // variable 2
    // SPEARMAN, GAMMA, MU2, TAU for the pair (2, 1), and the counts each stores.
    std::array<double, 4> expected;
    std::array<double, 4> counts;
};

const double kRoot3Over2 = std::sqrt(3.0) / 2.0;
const double kTwoOverRoot6 = 2.0 / std::sqrt(6.0);

const HandCase kHandCases[] = {
    // C = 2, D = 1; ranks (1,2,3) and (1,3,2): rho = 1 - 6*2/(3*8) = 1/2.
    {"one swap: C = 2, D = 1",
     {1, 2, 3},
     {1, 3, 2},
     {0.5, 1.0 / 3, 3.0 / 5, 1.0 / 3},
     {3, 3, 3, 3}},
    // Tx = 2, Ty = 0, N = 6: tau = 2*2/sqrt(4*6); rho of (1.5,1.5,3) with (1,2,3) = sqrt(3)/2.
    {"tie in x: tau-b corrects for it, gamma ignores it",
     {1, 1, 2},
     {1, 2, 3},
     {kRoot3Over2, 1.0, 1.0, kTwoOverRoot6},
     {3, 3, 3, 3}},
    {"exactly reversed orders", {1, 2, 3, 4}, {4, 3, 2, 1}, {-1, -1, -1, -1}, {4, 4, 4, 4}},
    {"same order, different spacing", {1, 2, 3, 4}, {1, 10, 100, 1000}, {1, 1, 1, 1}, {4, 4, 4, 4}},
    {"one complete case: GAMMA and MU2 count it, SPEARMAN and TAU store 0",
     {1, 2, kMiss},
     {5, kMiss, 7},
     {kMiss, kMiss, kMiss, kMiss},
     {0, 1, 1, 0}},
    {"no complete case", {1, kMiss}, {kMiss, 2}, {kMiss, kMiss, kMiss, kMiss}, {0, 0, 0, 0}},
    {"y constant over the complete cases: no spread, no ordered pair",
     {1, 2, 3, 9},
     {4, 4, 4, kMiss},
     {kMiss, kMiss, kMiss, kMiss},
     {3, 3, 3, 3}},
    // The case missing in y leaves x = (1, 2, 4, 5) ranked (1, 2, 3, 4) against (2, 1, 4, 3):
    // rho = 1 - 6*4/(4*15) = 0.6; C = 4, D = 2; mu2 = S/A = 20/24.
    {"a missing y removes its case from the pair only",
     {1, 2, 3, 4, 5},
     {2, 1, kMiss, 4, 3},
     {0.6, 1.0 / 3, 5.0 / 6, 1.0 / 3},
     {4, 4, 4, 4}},
};

TEST_F(RankTest, HandWorkedPairs) {
    for (const HandCase& c : kHandCases) {
        for (std::size_t m = 0; m < 4; ++m) {
            for (Form form : kBothForms) {
                SCOPED_TRACE(std::string(c.name) + " / " + MeasureName(kAllMeasures[m]) + " / " +
                             FormName(form));
                const Outcome out = RunMeasure(kAllMeasures[m], form, {c.x, c.y});
                const double got = out.result[packedIndex(2, 1)];
                if (c.expected[m] == kMiss)
                    EXPECT_EQ(got, kMiss);
                else
                    EXPECT_NEAR(got, c.expected[m], 1e-14);
                EXPECT_EQ(out.aux[packedIndex(2, 1)], c.counts[m]);
            }
        }
    }
}

// The mu2 of the missing-value case by its definition: S = sum dx*dy = 20 and A = 24 over the
// six pairs of (1,2), (2,1), (4,4), (5,3): products -1, 6, 4, 6, 6, -1.
TEST_F(RankTest, Mu2HandCaseAgreesWithItsDefinition) {
    const PairData d = CompleteCases({1, 2, 3, 4, 5}, {2, 1, kMiss, 4, 3});
    const PairCounts c = CountPairs(d);
    EXPECT_EQ(c.sumS, 20.0);
    EXPECT_EQ(c.sumA, 24.0);
}

TEST_F(RankTest, DiagonalIsOneOrMissingForAConstantVariable) {
    const Columns columns = {
        {3, 1, 2, kMiss, 2}, {7, 7, kMiss, 7, 7}, {kMiss, 1, kMiss, kMiss, kMiss}};
    for (Measure measure : kAllMeasures) {
        for (Form form : kBothForms) {
            SCOPED_TRACE(std::string(MeasureName(measure)) + " / " + FormName(form));
            const Outcome out = RunMeasure(measure, form, columns);
            EXPECT_NEAR(out.result[packedIndex(1, 1)], 1.0, 1e-15);
            EXPECT_EQ(out.result[packedIndex(2, 2)], kMiss);
            EXPECT_EQ(out.result[packedIndex(3, 3)], kMiss);
            EXPECT_EQ(out.aux[packedIndex(1, 1)], 4.0);
            EXPECT_EQ(out.aux[packedIndex(2, 2)], 4.0);
            const bool countsOne = measure == Measure::kGamma || measure == Measure::kMu2;
            EXPECT_EQ(out.aux[packedIndex(3, 3)], countsOne ? 1.0 : 0.0);
        }
    }
}

// Each variable is ranked among the complete cases of its pair: variable 1 gets other ranks in
// the pair (2, 1) than in (1, 1) and (3, 1), and a case missing in variable 2 leaves the pair
// (3, 1) alone.
TEST_F(RankTest, EachPairUsesItsOwnCompleteCases) {
    const Columns columns = {{1, 2, 3, 4, 5}, {2, 1, kMiss, 4, 3}, {5, 3, 4, 1, 2}};
    for (Measure measure : kAllMeasures) {
        for (Form form : kBothForms) {
            SCOPED_TRACE(std::string(MeasureName(measure)) + " / " + FormName(form));
            const Outcome out = RunMeasure(measure, form, columns);
            for (int i = 1; i <= 3; ++i)
                for (int j = 1; j <= i; ++j) {
                    const PairData d = CompleteCases(columns[i - 1], columns[j - 1]);
                    double expected = 0.0;
                    switch (measure) {
                        case Measure::kSpearman: expected = SpearmanByDefinition(d); break;
                        case Measure::kGamma: expected = GammaByDefinition(d); break;
                        case Measure::kMu2: expected = Mu2ByDefinition(d); break;
                        case Measure::kTau: expected = TauByDefinition(d); break;
                    }
                    EXPECT_NEAR(out.result[packedIndex(i, j)], expected, 1e-14)
                        << "pair " << i << "," << j;
                    EXPECT_EQ(out.aux[packedIndex(i, j)], static_cast<double>(d.x.size()));
                }
        }
    }
}

// ----- against SciPy, and gamma and mu2 against their definitions -----

struct Expected {
    std::string dataset;
    int i, j, count;
    double spearman, tau;
};

std::vector<Expected> ReadExpected() {
    std::ifstream in(std::string(ORV_TEST_DATA_DIR) + "/ranks_scipy_expected.csv");
    std::vector<Expected> rows;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::stringstream row(line);
        Expected e;
        std::string cell;
        std::getline(row, e.dataset, ',');
        std::getline(row, cell, ',');
        e.i = std::stoi(cell);
        std::getline(row, cell, ',');
        e.j = std::stoi(cell);
        std::getline(row, cell, ',');
        e.count = std::stoi(cell);
        std::getline(row, cell, ',');
        e.spearman = std::stod(cell);
        std::getline(row, cell, ',');
        e.tau = std::stod(cell);
        rows.push_back(e);
    }
    return rows;
}

// Fixture: tests/data/make_ranks_fixture.py (run once: /usr/bin/python3 make_ranks_fixture.py
// in tests/data) writes ranks_ordinal.csv (300 cases, 4 variables with heavy ties, 8 % missing),
// ranks_sparse.csv (40 cases, 3 variables, 25 % missing) and, for every pair's complete cases,
// scipy.stats.spearmanr and scipy.stats.kendalltau(variant="b") in ranks_scipy_expected.csv.
TEST_F(RankTest, SpearmanAndTauAgreeWithSciPy) {
    const std::vector<Expected> expected = ReadExpected();
    ASSERT_EQ(expected.size(), 16u);
    for (const char* dataset : {"ordinal", "sparse"}) {
        const Columns columns = ReadColumns(std::string(ORV_TEST_DATA_DIR) + "/ranks_" + dataset +
                                            ".csv");
        ASSERT_FALSE(columns.empty());
        for (Form form : kBothForms) {
            SCOPED_TRACE(std::string(dataset) + " / " + FormName(form));
            const Outcome spearman = RunMeasure(Measure::kSpearman, form, columns);
            const Outcome tau = RunMeasure(Measure::kTau, form, columns);
            int checked = 0;
            for (const Expected& e : expected) {
                if (e.dataset != dataset) continue;
                ++checked;
                const std::size_t p = packedIndex(e.i, e.j);
                EXPECT_NEAR(spearman.result[p], e.spearman, 1e-12) << e.i << "," << e.j;
                EXPECT_NEAR(tau.result[p], e.tau, 1e-12) << e.i << "," << e.j;
                EXPECT_EQ(spearman.aux[p], e.count);
                EXPECT_EQ(tau.aux[p], e.count);
            }
            EXPECT_EQ(checked, static_cast<int>(packedSize(static_cast<int>(columns.size()))));
        }
    }
}

TEST_F(RankTest, GammaAndMu2AgreeWithPairCountsOnTheFixture) {
    for (const char* dataset : {"ordinal", "sparse"}) {
        const Columns columns = ReadColumns(std::string(ORV_TEST_DATA_DIR) + "/ranks_" + dataset +
                                            ".csv");
        const int nvar = static_cast<int>(columns.size());
        for (Form form : kBothForms) {
            SCOPED_TRACE(std::string(dataset) + " / " + FormName(form));
            const Outcome gamma = RunMeasure(Measure::kGamma, form, columns);
            const Outcome mu2 = RunMeasure(Measure::kMu2, form, columns);
            for (int i = 1; i <= nvar; ++i)
                for (int j = 1; j <= i; ++j) {
                    const PairData d = CompleteCases(columns[i - 1], columns[j - 1]);
                    const std::size_t p = packedIndex(i, j);
                    // Gamma is a ratio of exact integer counts.
                    EXPECT_EQ(gamma.result[p], GammaByDefinition(d)) << i << "," << j;
                    EXPECT_NEAR(mu2.result[p], Mu2ByDefinition(d), 1e-12) << i << "," << j;
                    EXPECT_EQ(gamma.aux[p], static_cast<double>(d.x.size()));
                    EXPECT_EQ(mu2.aux[p], static_cast<double>(d.x.size()));
                }
        }
    }
}

// ----- progress, interrupts, memory -----

// TAU too: it takes as long as the others on a large by-group. The pairs are the computation
// that follows the reading of the by-group.
TEST_F(RankTest, ProgressOncePerPair) {
    const Columns columns = {{1, 2, 3}, {3, 1, 2}, {2, 2, 1}};
    for (Measure measure : kAllMeasures) {
        for (Form form : kBothForms) {
            SCOPED_TRACE(std::string(MeasureName(measure)) + " / " + FormName(form));
            gProgressCalls.clear();
            RunMeasure(measure, form, columns);
            ASSERT_EQ(gProgressCalls.size(), 6u);
            for (int k = 0; k < 6; ++k)
                EXPECT_EQ(gProgressCalls[k], (std::array<int, 3>{k + 1, 6, kProgressComputation}));
        }
    }
}

// Three variables of five cases: INTCHK is polled once before every case of every pair, so poll
// 5 * 2 + 3 falls on case 3 of pair 3, the pair (2, 2).
TEST_F(RankTest, InterruptStopsAtThePolledCaseAndLeavesLaterPairsToTheDriver) {
    const Columns columns = {{1, 2, 3, 4, 5}, {2, kMiss, 1, 5, 4}, {9, 8, 7, 6, 5}};
    constexpr int kInterruptedPair = 3;
    constexpr long kPoll = 5 * (kInterruptedPair - 1) + 3;
    for (Measure measure : kAllMeasures) {
        for (Form form : kBothForms) {
            SCOPED_TRACE(std::string(MeasureName(measure)) + " / " + FormName(form));
            const Outcome whole = RunMeasure(measure, form, columns);
            const long errorsBefore = orv::kernel::errorCount();
            const int before21 = commonErrors(kCommonMsgInterrupted);
            gProgressCalls.clear();
            orv::kernel::scheduleInterrupt(kPoll);
            const Outcome cut = RunMeasure(measure, form, columns);
            orv::kernel::scheduleInterrupt(0);
            for (int p = 0; p < kInterruptedPair - 1; ++p) {
                EXPECT_EQ(cut.result[p], whole.result[p]) << "pair " << p + 1;
                EXPECT_EQ(cut.aux[p], whole.aux[p]) << "pair " << p + 1;
            }
            const std::size_t cutPair = kInterruptedPair - 1;
            switch (measure) {
                case Measure::kSpearman:  // the driver's zeros
                    EXPECT_EQ(cut.result[cutPair], 0.0);
                    EXPECT_EQ(cut.aux[cutPair], 0.0);
                    break;
                case Measure::kGamma:
                case Measure::kMu2:  // missing, with case 1 counted (case 2 of (2, 2) is missing)
                    EXPECT_EQ(cut.result[cutPair], kMiss);
                    EXPECT_EQ(cut.aux[cutPair], 1.0);
                    break;
                case Measure::kTau:
                    EXPECT_EQ(cut.result[cutPair], kMiss);
                    EXPECT_EQ(cut.aux[cutPair], 0.0);
                    break;
            }
            for (std::size_t p = cutPair + 1; p < 6; ++p) {
                EXPECT_EQ(cut.result[p], 0.0) << "pair " << p + 1;
                EXPECT_EQ(cut.aux[p], 0.0) << "pair " << p + 1;
            }
            EXPECT_EQ(orv::kernel::errorCount() - errorsBefore, 1);
            EXPECT_EQ(commonErrors(kCommonMsgInterrupted) - before21, 1);
            // SETERR_EX(1) follows the message, except for TAU, where the message alone
            // leaves its own number pending.
            EXPECT_EQ(INQERR_EX(), measure == Measure::kTau ? kCommonMsgInterrupted : 1);
            EXPECT_EQ(gProgressCalls.size(), 3u);
            const int zero = 0;
            SETERR_EX(&zero);
        }
    }
}

// Ordering a block of kRankPlanPollCases cases or more polls between variables: with two such
// variables the fast form polls once before it orders the second. An interrupt there leaves the
// arrays as the driver gave them (no pair begun, no progress), reported as in the pair walk;
// after that poll the fast form's poll p + 1 is the direct form's poll p.
TEST_F(RankTest, InterruptWhileOrderingALargeBlockStopsBeforeThePairs) {
    std::mt19937 random(11);
    std::uniform_int_distribution<int> level(0, 999);
    Columns columns(2, std::vector<double>(static_cast<std::size_t>(kRankPlanPollCases)));
    for (auto& column : columns)
        for (double& value : column) value = level(random) == 0 ? kMiss : level(random);
    for (Measure measure : kAllMeasures) {
        SCOPED_TRACE(MeasureName(measure));
        const long errorsBefore = orv::kernel::errorCount();
        const int before21 = commonErrors(kCommonMsgInterrupted);
        gProgressCalls.clear();
        orv::kernel::scheduleInterrupt(1);
        const Outcome cut = RunMeasure(measure, Form::kProduction, columns);
        orv::kernel::scheduleInterrupt(0);
        EXPECT_EQ(cut.result, std::vector<double>(3, 0.0));
        EXPECT_EQ(cut.aux, std::vector<double>(3, 0.0));
        EXPECT_TRUE(gProgressCalls.empty());
        EXPECT_EQ(orv::kernel::errorCount() - errorsBefore, 1);
        EXPECT_EQ(commonErrors(kCommonMsgInterrupted) - before21, 1);
        EXPECT_EQ(INQERR_EX(), measure == Measure::kTau ? kCommonMsgInterrupted : 1);
        const int zero = 0;
        SETERR_EX(&zero);

        // Past the ordering, the case walk of the first pair: the direct state at its first poll.
        std::array<Outcome, 2> outcomes;
        for (int f = 0; f < 2; ++f) {
            orv::kernel::scheduleInterrupt(f == 0 ? 2 : 1);
            outcomes[f] = RunMeasure(measure, f == 0 ? Form::kProduction : Form::kDirect, columns);
            orv::kernel::scheduleInterrupt(0);
            EXPECT_NE(INQERR_EX(), 0);
            SETERR_EX(&zero);
        }
        EXPECT_EQ(outcomes[0].result, outcomes[1].result);
        EXPECT_EQ(outcomes[0].aux, outcomes[1].aux);
    }
}

TEST_F(RankTest, InterruptOnTheLastPollOfTheLastPairStillStops) {
    const Columns columns = {{1, 2, 3}, {3, 1, 2}};
    for (Measure measure : kAllMeasures) {
        for (Form form : kBothForms) {
            SCOPED_TRACE(std::string(MeasureName(measure)) + " / " + FormName(form));
            orv::kernel::scheduleInterrupt(9);  // 3 pairs x 3 cases
            const Outcome cut = RunMeasure(measure, form, columns);
            EXPECT_NE(INQERR_EX(), 0);
            EXPECT_EQ(cut.aux[2],
                      measure == Measure::kGamma || measure == Measure::kMu2 ? 2.0 : 0.0);
            const int zero = 0;
            SETERR_EX(&zero);
            orv::kernel::scheduleInterrupt(10);  // one poll more than there are
            RunMeasure(measure, form, columns);
            EXPECT_EQ(INQERR_EX(), 0);
            orv::kernel::scheduleInterrupt(0);
        }
    }
}

// GAMMA and MU2 keep the complete cases seen so far in scratch; without it they print common
// error 43 and leave it pending, and the driver abandons the by-group.
TEST_F(RankTest, GammaAndMu2WithoutScratchReportCommonError43) {
    const Columns columns = {{1, 2, 3}, {3, 1, 2}};
    for (Measure measure : {Measure::kGamma, Measure::kMu2}) {
        for (Form form : kBothForms) {
            SCOPED_TRACE(std::string(MeasureName(measure)) + " / " + FormName(form));
            orv::kernel::settings().memoryLimitBytes = 1;
            const int before = commonErrors(kCommonErrNoMemory);
            RunMeasure(measure, form, columns);
            orv::kernel::settings().memoryLimitBytes = 0;
            EXPECT_EQ(commonErrors(kCommonErrNoMemory) - before, 1);
            EXPECT_EQ(INQERR_EX(), kCommonErrNoMemory);
            const int zero = 0;
            SETERR_EX(&zero);
        }
    }
}

// SPEARMAN and TAU need no memory of their own in the direct form, which the production routines
// fall back on; nothing may stay allocated after any routine.
TEST_F(RankTest, WithoutScratchSpearmanAndTauStillGiveTheirResults) {
    const Columns columns = {{1, 2, 3, 4}, {3, 1, 4, 2}, {2, 2, 1, kMiss}};
    for (Measure measure : {Measure::kSpearman, Measure::kTau}) {
        SCOPED_TRACE(MeasureName(measure));
        const Outcome free = RunMeasure(measure, Form::kProduction, columns);
        orv::kernel::settings().memoryLimitBytes = 1;
        const Outcome tight = RunMeasure(measure, Form::kProduction, columns);
        orv::kernel::settings().memoryLimitBytes = 0;
        EXPECT_EQ(tight.result, free.result);
        EXPECT_EQ(tight.aux, free.aux);
        EXPECT_EQ(INQERR_EX(), 0);
    }
    for (Measure measure : kAllMeasures)
        for (Form form : kBothForms) {
            RunMeasure(measure, form, columns);
            EXPECT_EQ(orv::kernel::allocationsHeldBy(kModuleNumber), 0u)
                << MeasureName(measure) << " / " << FormName(form);
        }
}

// SPEARMAN's sort keys live in the case matrix's frequency and weight columns: under a limit far
// below a byte per case it still ranks in place (no note of the slow form) and gives the direct
// form's coefficients.
TEST_F(RankTest, SpearmanNeedsNoMemoryPerCaseBeyondTheCaseMatrix) {
    const int cases = 5000;
    Columns columns(3, std::vector<double>(cases));
    for (int k = 0; k < cases; ++k) {
        columns[0][k] = k % 17;                        // many ties
        columns[1][k] = (k * 7919) % 4999;             // nearly distinct
        columns[2][k] = k % 13 == 0 ? kMiss : k % 29;  // ties and missing values
    }
    orv::kernel::settings().memoryLimitBytes = 256;  // the per-variable counts only
    const Outcome tight = RunMeasure(Measure::kSpearman, Form::kProduction, columns);
    orv::kernel::settings().memoryLimitBytes = 0;
    const Outcome direct = RunMeasure(Measure::kSpearman, Form::kDirect, columns);
    EXPECT_EQ(tight.result, direct.result);
    EXPECT_EQ(tight.aux, direct.aux);
    EXPECT_EQ(output_.str().find("\"number\":" + std::to_string(kModuleMsgRanksDirectForm) + ","),
              std::string::npos)
        << output_.str();
}

// A case total beyond the block's capacity reads no further than the block.
TEST_F(RankTest, CaseTotalBeyondCapacityReadsOnlyTheBlock) {
    const Columns columns = {{1, 2, 3}, {1, 3, 2}};
    for (Measure measure : kAllMeasures) {
        for (Form form : kBothForms) {
            SCOPED_TRACE(std::string(MeasureName(measure)) + " / " + FormName(form));
            const Outcome exact = RunMeasure(measure, form, columns);
            const Outcome over = RunMeasure(measure, form, columns, 0, 50);
            EXPECT_EQ(over.result, exact.result);
            EXPECT_EQ(over.aux, exact.aux);
        }
    }
}

}  // namespace
