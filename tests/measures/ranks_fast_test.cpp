// The O(N log N) rank measures against their direct O(N^2) forms: random data with ties,
// missing values, constant, empty and tiny pairs (bit for bit for SPEARMAN, GAMMA and TAU,
// 1e-12 for MU2), the same state after an interrupt at any poll, the concordance counts and
// mu2 sums against pair-by-pair definitions, and tau-b, gamma and mu2 at 100,000 cases against
// closed forms of a contingency table.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/core/interrupt.h"
#include "kernel/output/output.h"
#include "measures/concordance.h"
#include "measures/ranks.h"
#include "measures/ranks_direct.h"
#include "measures/spearman_ranks.h"
#include "module/module_state.h"
#include "platform/packed_matrix.h"
#include "platform/kernel_services.h"
#include "tests/measures/rank_test_support.h"

namespace {

using namespace orv::test;

constexpr Measure kAllMeasures[] = {Measure::kSpearman, Measure::kGamma, Measure::kMu2,
                                    Measure::kTau};

class RankFastTest : public ::testing::Test {
protected:
    void SetUp() override {
        orv::kernel::setOutputStream(&output_);
        clearError();
    }
    void TearDown() override {
        orv::kernel::scheduleInterrupt(0);
        orv::kernel::setOutputStream(nullptr);
        clearError();
    }
    static void clearError() {
        const int zero = 0;
        SETERR_EX(&zero);
    }
    std::ostringstream output_;
};

// ----- random data -----

enum class Shape { kFewLevels, kManyLevels, kContinuous, kConstant, kAllMissing };

struct DataPlan {
    int cases;
    int nvar;
    double missingRate;
};

// A column of the given shape; ties come from few levels, and from repeating values.
std::vector<double> RandomColumn(std::mt19937& random, int cases, Shape shape, double missingRate) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> few(1, 4);
    std::uniform_int_distribution<int> many(-30, 30);
    std::normal_distribution<double> normal(100.0, 15.0);
    std::vector<double> column(cases);
    for (double& v : column) {
        switch (shape) {
            case Shape::kFewLevels: v = few(random); break;
            case Shape::kManyLevels: v = many(random) * 0.25; break;
            case Shape::kContinuous: v = normal(random); break;
            case Shape::kConstant: v = 3.5; break;
            case Shape::kAllMissing: v = kMiss; break;
        }
        if (unit(random) < missingRate) v = kMiss;
    }
    return column;
}

Columns RandomColumns(std::mt19937& random, const DataPlan& plan) {
    std::discrete_distribution<int> shape({4, 4, 3, 1, 0.5});
    Columns columns;
    for (int v = 0; v < plan.nvar; ++v)
        columns.push_back(
            RandomColumn(random, plan.cases, static_cast<Shape>(shape(random)), plan.missingRate));
    // Now and then a variable that repeats another one's order, or reverses it.
    if (plan.nvar >= 2 && random() % 3 == 0) {
        columns[1] = columns[0];
        for (double& v : columns[1])
            if (v != kMiss) v = -2.0 * v + 1.0;
    }
    return columns;
}

std::string Describe(const Columns& columns) {
    std::ostringstream text;
    for (const auto& column : columns) {
        text << "[";
        for (double v : column) text << (v == kMiss ? std::string(".") : std::to_string(v)) << " ";
        text << "] ";
    }
    return text.str();
}

// The two forms agree: bits for SPEARMAN, GAMMA and TAU (results formed from equal counts and
// ranks in the same order), 1e-12 for MU2 (its sums are formed differently); counts exactly;
// and TieSum as the last ranking leaves it.
void ExpectSameOutcome(Measure measure, const Columns& columns) {
    TieSum = -5.0f;
    const Outcome direct = RunMeasure(measure, Form::kDirect, columns, 3);
    const float directTieSum = TieSum;
    TieSum = -5.0f;
    const Outcome fast = RunMeasure(measure, Form::kProduction, columns, 3);
    EXPECT_EQ(TieSum, directTieSum);
    ASSERT_EQ(fast.aux, direct.aux) << Describe(columns);
    for (std::size_t p = 0; p < fast.result.size(); ++p) {
        if (measure != Measure::kMu2 || direct.result[p] == kMiss) {
            ASSERT_EQ(fast.result[p], direct.result[p]) << "pair " << p << " " << Describe(columns);
        } else {
            ASSERT_NEAR(fast.result[p], direct.result[p], 1e-12)
                << "pair " << p << " " << Describe(columns);
        }
    }
}

TEST_F(RankFastTest, RandomDataGiveTheDirectResults) {
    std::mt19937 random(20240611);
    const DataPlan plans[] = {
        {0, 3, 0.0},  // no case at all
        {1, 3, 0.0},  // one case: every pair below two
        {2, 2, 0.3},  // the smallest pairs, often incomplete
        {7, 4, 0.2}, {25, 5, 0.1}, {60, 3, 0.4}, {150, 4, 0.05}, {400, 3, 0.0},
    };
    for (const DataPlan& plan : plans) {
        for (int trial = 0; trial < 40; ++trial) {
            const Columns columns = RandomColumns(random, plan);
            for (Measure measure : kAllMeasures) {
                SCOPED_TRACE(std::string(MeasureName(measure)) + " cases " +
                             std::to_string(plan.cases) + " trial " + std::to_string(trial));
                ExpectSameOutcome(measure, columns);
                if (HasFatalFailure()) return;
            }
        }
    }
}

// Larger blocks where the trees grow deep and pairs filter differently.
TEST_F(RankFastTest, ThreeThousandCasesGiveTheDirectResults) {
    std::mt19937 random(99);
    Columns columns = {RandomColumn(random, 3000, Shape::kFewLevels, 0.05),
                       RandomColumn(random, 3000, Shape::kContinuous, 0.0),
                       RandomColumn(random, 3000, Shape::kManyLevels, 0.2)};
    for (Measure measure : kAllMeasures) {
        SCOPED_TRACE(MeasureName(measure));
        ExpectSameOutcome(measure, columns);
    }
}

// An interrupt at any poll leaves the same arrays, the same error state and message.
TEST_F(RankFastTest, InterruptAtAnyPollLeavesTheDirectState) {
    std::mt19937 random(5);
    const Columns columns = RandomColumns(random, {9, 3, 0.25});
    const long polls = 6 * 9;
    for (Measure measure : kAllMeasures) {
        for (long poll = 1; poll <= polls; poll += 4) {
            SCOPED_TRACE(std::string(MeasureName(measure)) + " poll " + std::to_string(poll));
            std::array<Outcome, 2> outcomes;
            std::array<int, 2> errors{};
            std::array<long, 2> printed{};
            std::array<float, 2> tieSums{};
            for (int f = 0; f < 2; ++f) {
                const long before = orv::kernel::errorCount();
                TieSum = -1.0f;
                orv::kernel::scheduleInterrupt(poll);
                outcomes[f] = RunMeasure(measure, f == 0 ? Form::kDirect : Form::kProduction,
                                         columns);
                orv::kernel::scheduleInterrupt(0);
                errors[f] = INQERR_EX();
                printed[f] = orv::kernel::errorCount() - before;
                tieSums[f] = TieSum;
                clearError();
            }
            EXPECT_EQ(outcomes[1].result, outcomes[0].result);
            EXPECT_EQ(outcomes[1].aux, outcomes[0].aux);
            EXPECT_EQ(errors[1], errors[0]);
            EXPECT_NE(errors[1], 0);
            EXPECT_EQ(printed[1], 1);
            EXPECT_EQ(printed[0], 1);
            EXPECT_EQ(tieSums[1], tieSums[0]);
        }
    }
}

// ----- SPEARMAN's ranks in place and by counting -----

// Ranked in place, a column holds the midranks of its present values (0 where missing), and a
// pair's midranks by counting are those of the pair's complete cases; both against the counting
// definition.
TEST_F(RankFastTest, InPlaceAndPairMidranksMatchTheCountingDefinition) {
    std::mt19937 random(31);
    const DataPlan plans[] = {{1, 2, 0.0}, {7, 2, 0.3}, {200, 2, 0.1}, {1000, 2, 0.5}};
    const Shape shapes[] = {Shape::kFewLevels, Shape::kManyLevels, Shape::kContinuous,
                            Shape::kConstant};
    for (const DataPlan& plan : plans) {
        for (Shape shape : shapes) {
            SCOPED_TRACE(std::to_string(plan.cases) + " cases, shape " +
                         std::to_string(static_cast<int>(shape)));
            std::vector<double> own = RandomColumn(random, plan.cases, shape, plan.missingRate);
            std::vector<double> other = RandomColumn(random, plan.cases, Shape::kFewLevels,
                                                     plan.missingRate);
            std::vector<double> presentOwn, completeOwn;
            std::vector<std::size_t> presentAt, completeAt;
            for (std::size_t k = 0; k < own.size(); ++k) {
                if (own[k] == kMiss) continue;
                presentOwn.push_back(own[k]);
                presentAt.push_back(k);
                if (other[k] == kMiss) continue;
                completeOwn.push_back(own[k]);
                completeAt.push_back(k);
            }
            std::vector<KeyedCase> scratch(SpearmanScratchElements(plan.cases));
            int count = 0;
            int otherCount = 0;
            long long orderedSincePoll = 0;
            RankColumnInPlace(own.data(), plan.cases, scratch.data(), orderedSincePoll, count);
            RankColumnInPlace(other.data(), plan.cases, scratch.data(), orderedSincePoll,
                              otherCount);
            ASSERT_EQ(count, static_cast<int>(presentOwn.size()));
            const std::vector<double> expected = MidranksByCounting(presentOwn);
            std::vector<double> onlyMissing(own.size(), 0.0);
            for (std::size_t q = 0; q < presentAt.size(); ++q) {
                EXPECT_EQ(own[presentAt[q]], expected[q]) << "case " << presentAt[q];
                onlyMissing[presentAt[q]] = own[presentAt[q]];
            }
            EXPECT_EQ(own, onlyMissing) << "a missing case is not 0";
            EXPECT_EQ(CountRankedComplete(own.data(), other.data(), plan.cases),
                      static_cast<int>(completeAt.size()));

            std::vector<double> pairRanks(own.size(), -1.0);
            PairMidranksFromOwn(own.data(), other.data(), plan.cases, count,
                                reinterpret_cast<std::uint32_t*>(scratch.data()), pairRanks.data());
            const std::vector<double> pairExpected = MidranksByCounting(completeOwn);
            for (std::size_t q = 0; q < completeAt.size(); ++q)
                EXPECT_EQ(pairRanks[completeAt[q]], pairExpected[q]) << "case " << completeAt[q];
        }
    }
}

// ----- the O(N log N) counts and sums against every pair of cases -----

struct SortedPair {
    std::vector<int> order;  // case numbers in increasing x
    std::vector<int> xRank, yRank;
    int yDistinct = 0;
};

std::vector<int> DenseRanksOf(const std::vector<double>& v, int& distinct) {
    std::vector<double> levels = v;
    std::sort(levels.begin(), levels.end());
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    distinct = static_cast<int>(levels.size());
    std::vector<int> ranks(v.size());
    for (std::size_t k = 0; k < v.size(); ++k)
        ranks[k] = static_cast<int>(std::lower_bound(levels.begin(), levels.end(), v[k]) -
                                    levels.begin());
    return ranks;
}

SortedPair SortPair(const PairData& d, std::mt19937& random) {
    SortedPair s;
    int xDistinct = 0;
    s.xRank = DenseRanksOf(d.x, xDistinct);
    s.yRank = DenseRanksOf(d.y, s.yDistinct);
    s.order.resize(d.x.size());
    std::iota(s.order.begin(), s.order.end(), 0);
    // Ties in x in a shuffled order: the sweep must not depend on it.
    std::shuffle(s.order.begin(), s.order.end(), random);
    std::stable_sort(s.order.begin(), s.order.end(), [&](int a, int b) { return d.x[a] < d.x[b]; });
    return s;
}

struct SweepCase {
    const char* name;
    int cases;
    int xLevels;  // 0: continuous
    int yLevels;
    double offset;  // added to both variables
};

const SweepCase kSweepCases[] = {
    {"ties in both variables", 500, 5, 4, 0.0},
    {"ties in x only", 400, 3, 0, 0.0},
    {"ties in y only", 400, 0, 3, 0.0},
    {"no ties", 300, 0, 0, 0.0},
    {"far from zero: centring keeps the sums exact enough", 500, 7, 0, 1.0e6},
    {"two cases", 2, 0, 0, 0.0},
};

// A column of more present cases than one poll covers is ordered in pieces, with a poll about
// every kRankPlanPollCases cases, to exactly the order one sort gives: present cases by value,
// equal values by case number (the reference here: a stable sort of the case numbers by
// value). Sorted, reversed and constant columns are the hard cases of a partition.
TEST_F(RankFastTest, AHugeColumnIsOrderedInPiecesToTheSameOrder) {
    const int cases = 3 * static_cast<int>(kRankPlanPollCases) + 17;
    std::mt19937 random(29);
    std::uniform_int_distribution<int> level(0, 5000);
    const struct {
        const char* shape;
        std::function<double(int)> value;
    } shapes[] = {
        {"random with ties and missing values",
         [&](int) {
             const int l = level(random);
             return l == 0 ? kMiss : l;
         }},
        {"increasing", [](int k) { return static_cast<double>(k); }},
        {"decreasing", [&](int k) { return static_cast<double>(cases - k); }},
        {"constant", [](int) { return 7.0; }},
        {"organ pipe", [&](int k) { return static_cast<double>(std::min(k, cases - k)); }},
    };
    std::vector<KeyedCase> keyed(static_cast<std::size_t>(cases));
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.shape);
        std::vector<double> column(static_cast<std::size_t>(cases));
        for (int k = 0; k < cases; ++k) column[static_cast<std::size_t>(k)] = shape.value(k);
        std::vector<int> expected;
        for (int k = 0; k < cases; ++k)
            if (column[static_cast<std::size_t>(k)] != kMiss) expected.push_back(k);
        std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) {
            return column[static_cast<std::size_t>(a)] < column[static_cast<std::size_t>(b)];
        });
        long long orderedSincePoll = 0;
        const int count = OrderPresentCases(column.data(), cases, nullptr, keyed.data(),
                                            orderedSincePoll);
        ASSERT_EQ(count, static_cast<int>(expected.size()));
        for (int q = 0; q < count; ++q)
            ASSERT_EQ(keyed[static_cast<std::size_t>(q)].caseNumber,
                      expected[static_cast<std::size_t>(q)])
                << "position " << q;
        // The polls (of the first shape): an interrupt at each of them stops the ordering; one
        // beyond the last does not.
        if (&shape != &shapes[0]) continue;
        int polls = 0;
        for (;; ++polls) {
            orv::kernel::scheduleInterrupt(polls + 1);
            orderedSincePoll = 0;
            const int result = OrderPresentCases(column.data(), cases, nullptr, keyed.data(),
                                                 orderedSincePoll);
            orv::kernel::scheduleInterrupt(0);
            if (result != kOrderingInterrupted) break;
            ASSERT_LT(polls, 1000) << "the ordering never ends without an interrupt";
        }
        EXPECT_GE(polls, count / static_cast<int>(kRankPlanPollCases)) << "too few polls";
    }
}

TEST_F(RankFastTest, ConcordanceCountsAndMu2SumsMatchEveryPairOfCases) {
    std::mt19937 random(3);
    for (const SweepCase& c : kSweepCases) {
        for (int trial = 0; trial < 10; ++trial) {
            SCOPED_TRACE(std::string(c.name) + " trial " + std::to_string(trial));
            std::normal_distribution<double> normal(0.0, 1.0);
            PairData d;
            for (int k = 0; k < c.cases; ++k) {
                const double x = c.xLevels ? static_cast<double>(random() % c.xLevels)
                                           : normal(random);
                const double noise = c.yLevels ? static_cast<double>(random() % c.yLevels)
                                               : normal(random);
                // y depends on x now positively, now negatively, to test both sides of A.
                const double y = (trial % 2 == 0 ? 0.7 : -0.7) * x + noise;
                d.x.push_back(x + c.offset);
                d.y.push_back((c.yLevels ? std::round(y) : y) + c.offset);
            }
            const SortedPair s = SortPair(d, random);
            const PairCounts brute = CountPairs(d);
            const int m = static_cast<int>(d.x.size());
            std::vector<int> tree(s.yDistinct + 1);
            std::int64_t concordant = -1, discordant = -1;
            CountConcordance(s.order.data(), m, s.xRank.data(), s.yRank.data(), s.yDistinct,
                             tree.data(), concordant, discordant);
            EXPECT_EQ(concordant, brute.concordant);
            EXPECT_EQ(discordant, brute.discordant);
            std::vector<Mu2TreeNode> nodes(s.yDistinct + 1);
            double sumS = 0.0, sumA = 0.0;
            ASSERT_TRUE(SumMu2(s.order.data(), m, s.xRank.data(), s.yRank.data(), s.yDistinct,
                               d.x.data(), d.y.data(), nodes.data(), sumS, sumA));
            EXPECT_NEAR(sumS, brute.sumS, 1e-12 * brute.sumA);
            EXPECT_NEAR(sumA, brute.sumA, 1e-12 * brute.sumA);
        }
    }
}

TEST_F(RankFastTest, Mu2SumsOfAConstantVariableAreUndefinedNotRoundingNoise) {
    // A mean of 0.1 repeated is not exactly 0.1, so the centred products are not exactly 0;
    // A must still be recognised as 0.
    PairData d{{0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1}, {1, 5, 2, 8, 3, 9, 4}};
    std::mt19937 random(1);
    for (int flip = 0; flip < 2; ++flip) {
        const SortedPair s = SortPair(d, random);
        std::vector<Mu2TreeNode> nodes(8);
        double sumS = 1.0, sumA = 1.0;
        EXPECT_FALSE(SumMu2(s.order.data(), 7, s.xRank.data(), s.yRank.data(), s.yDistinct,
                            d.x.data(), d.y.data(), nodes.data(), sumS, sumA));
        EXPECT_EQ(sumA, 0.0);
        std::swap(d.x, d.y);
    }
    const Outcome out = RunMeasure(Measure::kMu2, Form::kProduction,
                                   {{0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1}, {1, 5, 2, 8, 3, 9, 4}});
    EXPECT_EQ(out.result[packedIndex(2, 1)], kMiss);
    EXPECT_EQ(out.result[packedIndex(1, 1)], kMiss);
}

// Exactly reversed and exactly monotone orders give -1 and 1 exactly: the sums of one side of
// A are then empty.
TEST_F(RankFastTest, Mu2OfMonotoneOrdersIsExactlyOneOrMinusOne) {
    std::vector<double> x(1000), up(1000), down(1000);
    for (int k = 0; k < 1000; ++k) {
        x[k] = std::sin(k * 0.37) * 1000.0;
        up[k] = std::exp(x[k] / 500.0);
        down[k] = -x[k] * 3.0 + 0.1;
    }
    const Outcome out = RunMeasure(Measure::kMu2, Form::kProduction, {x, up, down});
    EXPECT_EQ(out.result[packedIndex(2, 1)], 1.0);
    EXPECT_EQ(out.result[packedIndex(3, 1)], -1.0);
    EXPECT_EQ(out.result[packedIndex(3, 2)], -1.0);
}

// ----- 100,000 cases: a 2 x 3 table against its closed forms -----

// Cases in cell (a, b) of a table with levels 0..rows-1 and 0..cols-1. For a table,
// C = sum over cells of n(a,b) times the cases in cells (a' > a, b' > b), D likewise with
// b' < b; case pairs tied on x: sum over rows of r(r - 1)/2; S and A are sums over pairs of
// cells of n n' dx dy and n n' |dx dy|.
struct Table {
    std::vector<std::vector<long long>> n;
};

struct TableExpected {
    double gamma, tau, mu2;
};

TableExpected FromTable(const Table& t) {
    const int rows = static_cast<int>(t.n.size());
    const int cols = static_cast<int>(t.n[0].size());
    long double c = 0, d = 0, s = 0, a = 0, total = 0, tiedX = 0, tiedY = 0;
    for (int x = 0; x < rows; ++x)
        for (int y = 0; y < cols; ++y) {
            total += t.n[x][y];
            for (int x2 = 0; x2 < rows; ++x2)
                for (int y2 = 0; y2 < cols; ++y2) {
                    const long double pairs = static_cast<long double>(t.n[x][y]) * t.n[x2][y2];
                    if (x2 > x && y2 > y) c += pairs;
                    if (x2 > x && y2 < y) d += pairs;
                    // Each unordered pair of cells once; pairs within a cell contribute 0.
                    if (x2 * cols + y2 > x * cols + y) {
                        s += pairs * (x2 - x) * (y2 - y);
                        a += pairs * std::fabs(static_cast<long double>((x2 - x) * (y2 - y)));
                    }
                }
        }
    for (int x = 0; x < rows; ++x) {
        long double r = 0;
        for (int y = 0; y < cols; ++y) r += t.n[x][y];
        tiedX += r * (r - 1) / 2;
    }
    for (int y = 0; y < cols; ++y) {
        long double r = 0;
        for (int x = 0; x < rows; ++x) r += t.n[x][y];
        tiedY += r * (r - 1) / 2;
    }
    const long double pairs = total * (total - 1) / 2;
    return {static_cast<double>((c - d) / (c + d)),
            static_cast<double>((c - d) / std::sqrt((pairs - tiedX) * (pairs - tiedY))),
            static_cast<double>(s / a)};
}

Columns ColumnsOfTable(const Table& t, std::mt19937& random) {
    Columns columns(2);
    for (std::size_t x = 0; x < t.n.size(); ++x)
        for (std::size_t y = 0; y < t.n[x].size(); ++y)
            for (long long k = 0; k < t.n[x][y]; ++k) {
                columns[0].push_back(static_cast<double>(x));
                columns[1].push_back(static_cast<double>(y));
            }
    std::vector<std::size_t> shuffle(columns[0].size());
    std::iota(shuffle.begin(), shuffle.end(), 0);
    std::shuffle(shuffle.begin(), shuffle.end(), random);
    Columns shuffled(2);
    for (std::size_t k : shuffle) {
        shuffled[0].push_back(columns[0][k]);
        shuffled[1].push_back(columns[1][k]);
    }
    return shuffled;
}

// Tie sums here reach 5e9, far past the 2^24 where a single-precision sum stops being exact:
// tau-b must still be right to the last digits.
TEST_F(RankFastTest, HundredThousandCasesOfATableMatchTheClosedForms) {
    std::mt19937 random(17);
    const Table table{{{21000, 9000, 10000}, {12000, 18000, 30000}}};
    const TableExpected expected = FromTable(table);
    const Columns columns = ColumnsOfTable(table, random);
    ASSERT_EQ(columns[0].size(), 100000u);
    const std::size_t p = packedIndex(2, 1);
    EXPECT_NEAR(RunMeasure(Measure::kGamma, Form::kProduction, columns).result[p], expected.gamma,
                1e-14);
    EXPECT_NEAR(RunMeasure(Measure::kTau, Form::kProduction, columns).result[p], expected.tau,
                1e-13);
    EXPECT_NEAR(RunMeasure(Measure::kMu2, Form::kProduction, columns).result[p], expected.mu2,
                1e-12);
}

// With a single-precision tie sum, N = m(m - 1) and Tx of a constant variable differ by
// rounding at this size and tau-b would come out 0 (or NaN) instead of undefined.
TEST_F(RankFastTest, TauOfAConstantVariableStaysUndefinedAtHundredThousandCases) {
    const int m = 100000;
    const double pairs = static_cast<double>(m) * (m - 1.0);
    ASSERT_NE(static_cast<double>(static_cast<float>(pairs)), pairs);  // the fault it guards
    std::mt19937 random(2);
    Columns columns = {std::vector<double>(m, 4.0), RandomColumn(random, m, Shape::kFewLevels, 0)};
    const Outcome out = RunMeasure(Measure::kTau, Form::kProduction, columns);
    EXPECT_EQ(out.result[packedIndex(1, 1)], kMiss);
    EXPECT_EQ(out.result[packedIndex(2, 1)], kMiss);
    EXPECT_EQ(out.aux[packedIndex(2, 1)], static_cast<double>(m));
    EXPECT_NEAR(out.result[packedIndex(2, 2)], 1.0, 1e-15);
}

// NaN cannot order; the fast ordering still terminates and counts the cases.
TEST_F(RankFastTest, NaNValuesDoNotBreakTheOrdering) {
    std::vector<double> x(300), y(300);
    for (int k = 0; k < 300; ++k) {
        x[k] = k % 7 == 0 ? std::nan("") : k % 11;
        y[k] = k % 5;
    }
    for (Measure measure : kAllMeasures) {
        const Outcome out = RunMeasure(measure, Form::kProduction, {x, y});
        EXPECT_EQ(out.aux[packedIndex(2, 1)], 300.0) << MeasureName(measure);
    }
}

}  // namespace
